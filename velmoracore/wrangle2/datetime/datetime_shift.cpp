// EDATE_M, EDATE_Y and EDATE_D: a date moved by calendar months, calendar years or days.
//
// Months and years are calendar ones in both forms, as python-dateutil's relativedelta counts
// them: the day of the month is kept where the target month has it and becomes its last day
// otherwise, and the time of day stays. Days are whole 24-hour days in the column form and any
// day count (fractions too) in the scalar form.
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "datetime_bodies.hpp"
#include "datetime_values.hpp"
// After Python.h, which the headers above bring in.
#include <datetime.h>
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace wrangle2::dt {
namespace {

using cal::Moment;

enum class Unit { months, years, days };

void datetime_api() {
  if (!PyDateTimeAPI) {
    // Not PyDateTime_IMPORT: its import looks `__import__` up in the calling frame, which a
    // formula's row loop gives no builtins.
    PyDateTimeAPI = static_cast<PyDateTime_CAPI*>(vmr::import_capsule(PyDateTime_CAPSULE_NAME));
    if (!PyDateTimeAPI) vmr::rethrow();
  }
}

// Taken on every call, as the host's import would hand it out: a live lookup, not a cache entry.
py::object relativedelta() { return vmr::live_attr("dateutil.relativedelta", "relativedelta"); }

bool is_exact_datetime(PyObject* v) { return Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(datetime_type().ptr()); }

py::object nat() { return py::reinterpret_borrow<py::object>(host().nat); }

// The calendar move of a moment, or nothing when the target leaves the years 1 .. 9999 (the
// host then says so in its own words).
std::optional<Moment> shift_moment(const Moment& m, std::int64_t count, Unit unit) {
  if (unit == Unit::days) {
    constexpr std::int64_t first = cal::days_from_civil(1, 1, 1), last = cal::days_from_civil(9999, 12, 31);
    if (count < first - m.days || count > last - m.days) return std::nullopt;
    return Moment{m.days + count, m.nsod};
  }
  if (count > 120000 || count < -120000) return std::nullopt;
  const std::int64_t months = unit == Unit::years ? count * 12 : count;
  std::int64_t year = 0;
  const std::int64_t days = cal::add_months(cal::civil_from_days(m.days), months, &year);
  if (year < 1 || year > 9999) return std::nullopt;
  return Moment{days, m.nsod};
}

// The count as the fast path takes it: a host integer (booleans too), and for years a float
// without a fraction.
bool fast_count(PyObject* c, Unit unit, std::int64_t* out) {
  if (PyLong_Check(c)) {
    int overflow = 0;
    *out = PyLong_AsLongLongAndOverflow(c, &overflow);
    if (*out == -1 && PyErr_Occurred()) vmr::rethrow();
    return !overflow;
  }
  if (unit == Unit::years && PyFloat_Check(c)) {
    const double d = PyFloat_AS_DOUBLE(c);
    if (d != std::trunc(d) || std::fabs(d) > 1e6) return false;
    *out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

// The move as the host makes it, for values the fast path does not take (timestamps, calendar
// dates, zoned values, fractional days).
py::object host_shift(py::handle v, py::handle count, Unit unit) {
  if (unit == Unit::days) return v + timedelta_type()(py::arg("days") = count);
  py::object delta = unit == Unit::months ? relativedelta()(py::arg("months") = count)
                                          : relativedelta()(py::arg("years") = count);
  py::object moved = v + delta;
  if (unit == Unit::months && PyDate_Check(moved.ptr()) && !PyDateTime_Check(moved.ptr())) {
    // EDATE_M gives a date and time: a calendar date moves to midnight of its new day.
    return make_date_time(PyDateTime_GET_YEAR(moved.ptr()), PyDateTime_GET_MONTH(moved.ptr()),
                          PyDateTime_GET_DAY(moved.ptr()), 0, 0, 0);
  }
  return moved;
}

py::object shift_value(py::handle t, py::handle count, Unit unit) {
  PyObject* v = t.ptr();
  std::int64_t n = 0;
  if (is_exact_datetime(v) || PyUnicode_CheckExact(v)) {
    const Reading r = read_native(v, false);
    if (r.kind == Kind::date_time && fast_count(count.ptr(), unit, &n))
      if (auto moved = shift_moment(r.m, n, unit)) return make_datetime(*moved);
  }
  try {
    return host_shift(t, count, unit);
  } catch (py::error_already_set& first) {
    // Only a text is worth reading as a date; any other value's failure is its own.
    if (!vmr::is_ordinary_error(first) || !PyUnicode_Check(v)) throw;
    return after_failure(first, [&]() -> py::object {
      py::object parsed = dateutil_parser().attr("parse")(t);
      const Reading q = read_native(parsed.ptr(), false);
      if (q.kind == Kind::date_time && fast_count(count.ptr(), unit, &n))
        if (auto moved = shift_moment(q.m, n, unit)) return make_datetime(*moved);
      return host_shift(parsed, count, unit);
    });
  }
}

// A numpy count as the host number of its value (timedelta and relativedelta refuse numpy's
// integers); any other count as it is.
py::object own_index(py::handle v) {
  PyObject* r = PyNumber_Index(v.ptr());
  if (!r) vmr::rethrow();
  return py::reinterpret_steal<py::object>(r);
}

py::object host_number(py::handle count) {
  static constinit vmr::Import integer{"numpy", "integer"}, floating{"numpy", "floating"};
  if (PyLong_Check(count.ptr()) || PyFloat_Check(count.ptr())) return py::reinterpret_borrow<py::object>(count);
  if (vmr::is_instance(count, integer.get())) return own_index(count);
  if (vmr::is_instance(count, floating.get())) {
    PyObject* f = PyNumber_Float(count.ptr());
    if (!f) vmr::rethrow();
    return py::reinterpret_steal<py::object>(f);
  }
  return py::reinterpret_borrow<py::object>(count);
}

// Scalar forms: a missing start date or count gives NaT.
py::object shift_scalar(const vmr::Args& a, Unit unit) {
  datetime_api();
  dateutil_parser();
  if (unit != Unit::days) relativedelta();
  py::handle t = a[0], count = a[1];
  if (is_missing(count.ptr())) return nat();
  py::object taken = unit == Unit::months ? host_int(count) : host_number(count);
  if (is_missing(t.ptr())) return nat();
  return shift_value(t, taken, unit);
}

// ---- column forms ----

bool numeric_column(const Arg& a) {
  if (a.shape != Shape::series) return a.shape == Shape::single;
  py::object dtype = a.value.attr("dtype");
  if (!py::isinstance<py::dtype>(dtype)) return false;
  const char kind = dtype.attr("kind").cast<std::string>()[0];
  return kind == 'i' || kind == 'u' || kind == 'f';
}

constinit vmr::Import builtin_range{"builtins", "range"};

py::object range_of(py::handle row_count) { return builtin_range.get()(row_count); }

// The part of each count of days past its whole days (cut toward zero), in nanoseconds, as the
// scalar form's timedelta(days=count) makes it (to the microsecond, halves to even); empty where
// no count has a fraction. Only the counts of floats can.
std::vector<std::int64_t> day_fractions(const Arg& counts, Py_ssize_t n) {
  std::vector<std::int64_t> out;
  auto fraction_of = [](double c) -> std::int64_t {
    py::object td = timedelta_type()(py::arg("days") = c);
    const std::int64_t days = PyDateTime_DELTA_GET_DAYS(td.ptr()), seconds = PyDateTime_DELTA_GET_SECONDS(td.ptr()),
                       micros = PyDateTime_DELTA_GET_MICROSECONDS(td.ptr());
    return ((days - static_cast<std::int64_t>(c)) * 86400 + seconds) * 1000000000 + micros * 1000;
  };
  auto has_fraction = [](double c) { return std::isfinite(c) && c != std::trunc(c) && std::fabs(c) < 9.2e18; };
  if (counts.shape == Shape::single) {
    PyObject* c = counts.value.ptr();
    if (!PyFloat_Check(c) && !vmr::is_instance(counts.value, vmr::import_module("numpy").attr("floating"))) return out;
    const double d = PyFloat_AsDouble(c);
    if (d == -1.0 && PyErr_Occurred()) vmr::rethrow();
    if (has_fraction(d)) out.assign(1, fraction_of(d));
    return out;
  }
  py::object dtype = counts.value.attr("dtype");
  if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'f') return out;
  auto values = vmr::checked_array_of<double>(counts.value.attr("to_numpy")(), "float64", n, "counts");
  const double* d = values.data();
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!has_fraction(d[i])) continue;
    if (out.empty()) out.assign(static_cast<size_t>(n), 0);
    out[static_cast<size_t>(i)] = fraction_of(d[i]);
  }
  return out;
}

py::object shift_column(const vmr::Args& a, Unit unit) {
  datetime_api();
  const Host& h = host();
  const Arg dates = classify(a[2]), counts = classify(a[3]);
  if (dates.shape == Shape::foreign || counts.shape == Shape::foreign) {
    // Other engines: their own arithmetic with pandas' fixed day length.
    if (unit != Unit::days) vmr::raise(PyExc_TypeError, "Calendar months and years need a pandas column, not %.200s",
                                       Py_TYPE((dates.shape == Shape::foreign ? dates : counts).value.ptr())->tp_name);
    auto column = [&](const Arg& x, const char* dtype) {
      return x.shape == Shape::single ? h.series_type(x.value, py::arg("dtype") = dtype, py::arg("index") = range_of(a[1]))
                                      : x.value;
    };
    py::object d = column(dates, "datetime64[ns]");
    if (dates.shape != Shape::single) d = foreign_dates(d);
    return foreign_dates(d + column(counts, "int").attr("astype")("timedelta64[D]"));
  }
  const Rows rows = rows_of({&dates, &counts}, a[1]);
  const Py_ssize_t n = rows.n;

  std::vector<Moment> moments;
  py::object zoned = read_dates(dates, n, moments);

  if (unit == Unit::days && (!numeric_column(counts) || zoned)) {
    // Counts pandas converts itself, and zoned dates: pandas' procedure, row by row by position.
    const bool float_count = counts.shape == Shape::single && !day_fractions(counts, 1).empty();
    py::object c = counts.shape == Shape::single
                       ? h.series_type(counts.value, py::arg("dtype") = float_count ? "float64" : "int",
                                       py::arg("index") = range_of(py::int_(n)))
                       : h.series_type(counts.value.attr("array"), py::arg("index") = range_index(n));
    py::object d = zoned ? zoned : h.series_type(datetime64_ns(moments), py::arg("index") = range_index(n));
    // Whole and fractional days, as the scalar form's timedelta keeps a fraction; what that
    // refuses (a text) gets pandas' own conversion and its error.
    py::object delta;
    try {
      // To the microsecond, as timedelta rounds: a third of a day is 8 hours, not 7:59:59.999999997.
      delta = h.pandas.attr("to_timedelta")(c, py::arg("unit") = "D").attr("dt").attr("round")("us");
    } catch (py::error_already_set& e) {
      if (!vmr::is_ordinary_error(e)) throw;
      delta = c.attr("astype")("timedelta64[D]");
    }
    py::object sum = h.pandas.attr("to_datetime")(d + delta);
    return make_series(sum.attr("array"), rows);
  }

  // A single count is read once and stands for every row.
  const bool one_count = counts.shape == Shape::single;
  const Ints steps = int_rows(counts, one_count ? 1 : n, unit == Unit::years ? Whole::years : Whole::cut);
  auto step = [&](Py_ssize_t i) { return one_count ? 0 : static_cast<size_t>(i); };
  const std::vector<std::int64_t> fractions =
      unit == Unit::days ? day_fractions(counts, one_count ? 1 : n) : std::vector<std::int64_t>();

  if (zoned) {
    // Zoned dates move on their own wall clock, one by one as the scalar form moves them.
    py::list out;
    bool any_moment = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::object d = zoned[py::int_(i)];
      if (steps.missing[step(i)] || is_missing(d.ptr())) {
        out.append(nat());
      } else {
        out.append(shift_value(d, py::int_(steps.v[step(i)]), unit));
        any_moment = true;
      }
    }
    // Rows that are all missing keep the dates' zone, which nothing in them tells.
    py::object shifted = any_moment ? h.series_type(out, py::arg("index") = range_index(n))
                                    : h.series_type(out, py::arg("index") = range_index(n), py::arg("dtype") = zoned.attr("dtype"));
    return make_series(shifted.attr("array"), rows);
  }

  py::array_t<std::int64_t> out(n);
  std::int64_t* data = out.mutable_data();
  for (Py_ssize_t i = 0; i < n; ++i) {
    const size_t k = step(i);
    if (steps.missing[k] || cal::is_missing(moments[i])) {
      data[i] = std::numeric_limits<std::int64_t>::min();
      continue;
    }
    const std::optional<Moment> m = shift_moment(moments[i], steps.v[k], unit);
    if (m && cal::to_epoch_ns(*m, &data[i]) &&
        (fractions.empty() || !__builtin_add_overflow(data[i], fractions[k], &data[i])))
      continue;
    if (unit == Unit::days) vmr::raise(PyExc_OverflowError, "Overflow in int64 addition");
    if (m) raise_out_of_bounds(*m);
    // Beyond the calendar: the host's own error for this row.
    shift_value(make_datetime(moments[i]), py::int_(steps.v[k]), unit);
    vmr::raise(PyExc_OverflowError, "date value out of range");
  }
  return make_series(out.attr("view")("M8[ns]"), rows);
}

}  // namespace

py::object vmr_edate_m(const vmr::Args& a) { return shift_scalar(a, Unit::months); }
py::object vmr_edate_y(const vmr::Args& a) { return shift_scalar(a, Unit::years); }
py::object vmr_edate_d(const vmr::Args& a) { return shift_scalar(a, Unit::days); }
py::object vmr_edate_m_fast(const vmr::Args& a) { return shift_column(a, Unit::months); }
py::object vmr_edate_y_fast(const vmr::Args& a) { return shift_column(a, Unit::years); }
py::object vmr_edate_d_fast(const vmr::Args& a) { return shift_column(a, Unit::days); }

}  // namespace wrangle2::dt
