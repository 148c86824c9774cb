// DATE, TIME, DATEVALUE, TIMEVALUE, NOW, TODAY and DAYS.
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "datetime_bodies.hpp"
#include "datetime_values.hpp"
#include "engines.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace wrangle2::dt {
namespace {

using cal::Moment;

bool small_int(py::handle v, int* out) {
  int overflow = 0;
  const long x = PyLong_AsLongAndOverflow(v.ptr(), &overflow);
  if (x == -1 && PyErr_Occurred()) vmr::rethrow();
  if (overflow || x < INT_MIN || x > INT_MAX) return false;
  *out = static_cast<int>(x);
  return true;
}

// datetime(year, month, day, hour, minute, second) from host integers, with the host's range
// errors for values it refuses.
py::object datetime_of(py::handle y, py::handle mo, py::handle d, py::handle h, py::handle mi, py::handle s) {
  int v[6];
  py::handle parts[6] = {y, mo, d, h, mi, s};
  bool fits = true;
  for (int i = 0; i < 6 && fits; ++i) fits = small_int(parts[i], &v[i]);
  if (fits) return make_date_time(v[0], v[1], v[2], v[3], v[4], v[5]);
  return datetime_type()(y, mo, d, h, mi, s);
}

py::object vmr_date_impl(const vmr::Args& a) {
  py::object y = host_int(a[0]), m = host_int(a[1]), d = host_int(a[2]);
  py::int_ zero(0);
  return datetime_of(y, m, d, zero, zero, zero);
}

py::object vmr_time_impl(const vmr::Args& a) {
  py::object h = host_int(a[0]), m = host_int(a[1]), s = host_int(a[2]);
  return datetime_of(py::int_(2000), py::int_(1), py::int_(1), h, m, s);
}

// ---- DATE and TIME columns ----

// Columns of DATE (`is_time` false: year, month, day) or TIME (hour, minute, second on 2000-01-01).
py::object build_column(const vmr::Args& a, bool is_time) {
  const Arg args[3] = {classify(a[2]), classify(a[3]), classify(a[4])};
  for (const Arg& x : args)
    if (x.shape == Shape::foreign) {
      // Columns of other engines: the texts pandas reads, built by that engine; single values
      // stay single texts, so no pandas column meets the engine's own.
      const Host& h = host();
      py::object txt[3];
      for (int i = 0; i < 3; ++i) {
        if (args[i].shape == Shape::single) {
          py::str text(host_int(args[i].value));
          txt[i] = !is_time && i > 0 ? py::object(text.attr("zfill")(2)) : py::object(text);
        } else {
          txt[i] = args[i].value.attr("astype")(py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
          if (!is_time && i > 0) txt[i] = txt[i].attr("str").attr("zfill")(2);
        }
      }
      py::object joined = is_time ? py::object(py::str("2000-01-01 ") + txt[0] + py::str(":") + txt[1] + py::str(":") + txt[2])
                                  : py::object(txt[0] + txt[1] + txt[2]);
      return h.pandas.attr("to_datetime")(joined);
    }
  // A single value the scalar form refuses (None, NaN, pandas' NA) refuses every row: refused
  // here in its words, not made a column of missing dates.
  for (const Arg& x : args)
    if (x.shape == Shape::single) host_int(x.value);
  const Rows rows = rows_of({&args[0], &args[1], &args[2]}, a[1]);
  Ints parts[3] = {int_rows(args[0], rows.n, Whole::cut), int_rows(args[1], rows.n, Whole::cut),
                  int_rows(args[2], rows.n, Whole::cut)};
  std::vector<Moment> moments(static_cast<size_t>(rows.n));
  for (size_t i = 0; i < moments.size(); ++i) {
    if (parts[0].missing[i] || parts[1].missing[i] || parts[2].missing[i]) {
      moments[i] = cal::missing();
      continue;
    }
    const std::int64_t x = parts[0].v[i], y = parts[1].v[i], z = parts[2].v[i];
    bool valid;
    if (is_time) valid = x >= 0 && x <= 23 && y >= 0 && y <= 59 && z >= 0 && z <= 59;
    else valid = x >= 1 && x <= 9999 && y >= 1 && y <= 12 && z >= 1 && z <= cal::days_in_month(x, static_cast<int>(y));
    if (!valid) {
      // The host's own words for the row it refuses, as the scalar form raises them.
      py::int_ px(x), py_(y), pz(z), zero(0);
      if (is_time) datetime_of(py::int_(2000), py::int_(1), py::int_(1), px, py_, pz);
      else datetime_of(px, py_, pz, zero, zero, zero);
      vmr::raise(PyExc_ValueError, "date out of range");  // not reached: the host refuses first
    }
    moments[i] = is_time ? Moment{cal::days_from_civil(2000, 1, 1), ((x * 60 + y) * 60 + z) * cal::ns_per_second}
                         : Moment{cal::days_from_civil(x, static_cast<int>(y), static_cast<int>(z)), 0};
  }
  return make_series(datetime64_ns(moments), rows);
}

// ---- DATEVALUE and TIMEVALUE ----

constexpr std::string_view default_date_format = "%Y-%m-%d %H:%M:%S";

bool ascii_view(PyObject* v, std::string_view* out) {
  if (!PyUnicode_CheckExact(v) || !PyUnicode_IS_ASCII(v)) return false;
  *out = std::string_view(static_cast<const char*>(PyUnicode_DATA(v)), static_cast<size_t>(PyUnicode_GET_LENGTH(v)));
  return true;
}

// The separator of the format: strptime reads a blank as one or more white-space characters.
bool skip_blanks(std::string_view s, std::size_t* pos, bool required) {
  const std::size_t start = *pos;
  while (*pos < s.size() && (s[*pos] == ' ' || s[*pos] == '\t')) ++*pos;
  return !required || *pos > start;
}

// datetime's strptime imports its Python half on first use, through the calling frame's
// `__import__`; a formula's row loop has no builtins, so the call is made from a frame with them.
py::object strptime(py::handle text, py::handle format) {
  py::object value;
  run_with_own_builtins([&] { value = datetime_type().attr("strptime")(text, format); });
  return value;
}

py::object datevalue_impl(const vmr::Args& a) {
  PyObject* s = a[0].ptr();
  PyObject* f = a[1].ptr();
  std::string_view text, format;
  if (ascii_view(s, &text) && ascii_view(f, &format) && format == default_date_format) {
    // The default layout with a four-digit year and two-digit month and day; everything else,
    // errors included, is strptime's.
    cal::Fields d{};
    std::size_t pos = 10;
    if (text.size() > 10 && cal::parse_iso(text.substr(0, 10), &d) && skip_blanks(text, &pos, true) &&
        cal::parse_hms(text, &pos, &d.hour, &d.minute, &d.second) && pos == text.size())
      return py::int_(cal::days_from_civil(d.year, d.month, d.day) - cal::days_from_civil(1900, 1, 1) + 2);
  }
  py::object value = strptime(a[0], a[1]);
  py::object base = make_date_time(1900, 1, 1, 0, 0, 0);
  return py::object((value - base).attr("days")) + py::int_(2);
}

py::object timevalue_impl(const vmr::Args& a) {
  std::string_view text;
  if (ascii_view(a[0].ptr(), &text)) {
    std::size_t pos = 0;
    int h = 0, m = 0, s = 0;
    skip_blanks(text, &pos, false);
    if (cal::parse_hms(text, &pos, &h, &m, &s) && pos == text.size())
      return py::float_(((h * 60 + m) * 60 + s) / 86400.0);
  }
  PyObject* joined = PyUnicode_FromFormat("2000-01-01 %S", a[0].ptr());
  if (!joined) vmr::rethrow();
  py::object value = strptime(py::reinterpret_steal<py::object>(joined), py::str(default_date_format.data()));
  py::object seconds = (value - make_date_time(2000, 1, 1, 0, 0, 0)).attr("seconds");
  return py::float_(seconds.cast<double>() / 86400.0);
}

// ---- NOW and TODAY: the local wall clock in both forms ----

py::object local_now() { return datetime_type().attr("now")(); }

py::object midnight_of(py::handle now) {
  return make_date_time(now.attr("year").cast<int>(), now.attr("month").cast<int>(), now.attr("day").cast<int>(), 0, 0, 0);
}

// ---- DAYS ----

std::int64_t whole_days(const Moment& end, const Moment& start) {
  return end.days - start.days - (end.nsod < start.nsod ? 1 : 0);
}

py::object days_impl(const vmr::Args& a) {
  py::object parsed_end, parsed_start;
  const Reading e = read_with_parser(a[0].ptr(), false, &parsed_end);
  const Reading s = read_with_parser(a[1].ptr(), false, &parsed_start);
  if (e.kind == Kind::missing || s.kind == Kind::missing) return nan_value();
  auto dated = [](const Reading& r) { return r.kind == Kind::date_time || r.kind == Kind::date_only; };
  if (dated(e) && dated(s)) return py::int_(whole_days(e.m, s.m));
  py::object end = parsed_end ? parsed_end : py::reinterpret_borrow<py::object>(a[0]);
  py::object start = parsed_start ? parsed_start : py::reinterpret_borrow<py::object>(a[1]);
  return (end - start).attr("days");
}

bool is_ns_column(const Arg& x) {
  if (x.shape != Shape::series) return false;
  py::object dtype = x.value.attr("dtype");
  return py::isinstance<py::dtype>(dtype) && py::str(dtype).cast<std::string>() == "datetime64[ns]";
}

// Two datetime64[ns] columns: the day counts straight from the nanoseconds. Empty when another
// reading is needed, or when a difference leaves int64 (the exact route then counts it).
py::object days_of_ns_columns(const Arg& end, const Arg& start, const Rows& rows) {
  if (!is_ns_column(end) || !is_ns_column(start)) return py::object();
  const Py_ssize_t n = rows.n;
  auto e = vmr::checked_array_of<std::int64_t>(end.value.attr("to_numpy")().attr("view")("i8"), "int64", n, "end dates");
  auto s = vmr::checked_array_of<std::int64_t>(start.value.attr("to_numpy")().attr("view")("i8"), "int64", n,
                                               "start dates");
  const std::int64_t* ed = e.data();
  const std::int64_t* sd = s.data();
  constexpr std::int64_t nat = std::numeric_limits<std::int64_t>::min();
  py::array_t<std::int64_t> out(n);
  std::int64_t* data = out.mutable_data();
  enum class Pass { whole, missing, overflow };
  const Pass pass = vmr::without_lock_if(n, [&] {
    bool any_missing = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (ed[i] == nat || sd[i] == nat) {
        any_missing = true;
        data[i] = 0;
        continue;
      }
      std::int64_t diff;
      if (__builtin_sub_overflow(ed[i], sd[i], &diff)) return Pass::overflow;
      std::int64_t q = diff / cal::ns_per_day;
      if (diff % cal::ns_per_day < 0) --q;
      data[i] = q;
    }
    return any_missing ? Pass::missing : Pass::whole;
  });
  if (pass == Pass::overflow) return py::object();
  if (pass == Pass::whole) return make_series(out, rows);
  py::array_t<double> real(n);
  double* r = real.mutable_data();
  vmr::without_lock_if(n, [&] {
    for (Py_ssize_t i = 0; i < n; ++i) r[i] = ed[i] == nat || sd[i] == nat ? std::nan("") : static_cast<double>(data[i]);
  });
  return make_series(real, rows);
}

py::object days_column(const vmr::Args& a) {
  const Host& h = host();
  const Arg end = classify(a[2]), start = classify(a[3]);
  if (end.shape == Shape::foreign || start.shape == Shape::foreign) {
    auto column = [&](const Arg& x) {
      if (x.shape != Shape::single) return foreign_dates(x.value);
      return h.series_type(x.value, py::arg("dtype") = "datetime64[ns]",
                           py::arg("index") = py::handle(reinterpret_cast<PyObject*>(&PyRange_Type))(a[1]));
    };
    return (column(end) - column(start)).attr("dt").attr("days");
  }
  const Rows rows = rows_of({&end, &start}, a[1]);
  if (py::object fast = days_of_ns_columns(end, start, rows)) return fast;
  std::vector<Moment> me, ms;
  auto read = [&](const Arg& x, std::vector<Moment>& out) { return read_dates(x, rows.n, out); };
  py::object zoned_end = read(end, me), zoned_start = read(start, ms);
  if (zoned_end || zoned_start) {
    // Row by row by position, with pandas' arithmetic for zoned dates.
    py::object index = range_index(rows.n);
    auto by_position = [&](const py::object& zoned, const std::vector<Moment>& m) {
      py::object values = zoned ? py::object(zoned.attr("array")) : py::object(datetime64_ns(m));
      return h.series_type(values, py::arg("index") = index);
    };
    py::object days = (by_position(zoned_end, me) - by_position(zoned_start, ms)).attr("dt").attr("days");
    return make_series(days.attr("to_numpy")(), rows);
  }
  const Py_ssize_t n = rows.n;
  py::array_t<std::int64_t> out(n);
  std::int64_t* data = out.mutable_data();
  bool any_missing = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (cal::is_missing(me[i]) || cal::is_missing(ms[i])) {
      any_missing = true;
      data[i] = 0;
    } else {
      data[i] = whole_days(me[i], ms[i]);
    }
  }
  if (!any_missing) return make_series(out, rows);
  py::array_t<double> real(n);
  double* r = real.mutable_data();
  for (Py_ssize_t i = 0; i < n; ++i)
    r[i] = cal::is_missing(me[i]) || cal::is_missing(ms[i]) ? std::nan("") : static_cast<double>(data[i]);
  return make_series(real, rows);
}

}  // namespace

py::object vmr_date(const vmr::Args& a) { return vmr_date_impl(a); }
py::object vmr_date_fast(const vmr::Args& a) { return build_column(a, false); }
py::object vmr_time(const vmr::Args& a) { return vmr_time_impl(a); }
py::object vmr_time_fast(const vmr::Args& a) { return build_column(a, true); }
py::object vmr_datevalue(const vmr::Args& a) { return datevalue_impl(a); }
py::object vmr_timevalue(const vmr::Args& a) { return timevalue_impl(a); }
py::object vmr_now(const vmr::Args&) { return local_now(); }
py::object vmr_now_fast(const vmr::Args&) { return host().numpy.attr("datetime64")(local_now()); }
py::object vmr_today(const vmr::Args&) { return midnight_of(local_now()); }
py::object vmr_today_fast(const vmr::Args&) { return host().numpy.attr("datetime64")(local_now().attr("date")()); }
py::object vmr_days(const vmr::Args& a) { return days_impl(a); }
py::object vmr_days_fast(const vmr::Args& a) { return days_column(a); }

}  // namespace wrangle2::dt
