// The DATETIME formulas: the fields and calendar facts of a date (this file), building dates and
// serial values (datetime_build.cpp) and date arithmetic (datetime_shift.cpp).
//
// Every scalar form reads its date the same way: values that carry a date are used as they
// are, a text goes through python-dateutil's parser (ISO texts are read here, with the parser's
// result), a missing cell gives a missing result. Column forms read datetime64 columns and
// object columns of those values in one C++ loop and give the scalar form's answer row by row;
// any other column goes through pandas' to_datetime as before.
#include <cmath>
#include <cstdint>
#include <vector>

#include "datetime_bodies.hpp"
#include "datetime_values.hpp"
#include "formulas.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace wrangle2 {
namespace dt {
namespace {

constinit vmr::Import calendar_monthrange{"calendar", "monthrange"};
constinit vmr::Import calendar_isleap{"calendar", "isleap"};

using cal::Moment;

enum class Op {
  year, month, day, hour, minute, second, millisecond,
  days_in_month, day_of_year, day_of_week, week_of_year, is_leap_year, month_name, day_name,
};

constexpr bool needs_date(Op op) { return op != Op::hour && op != Op::minute && op != Op::second && op != Op::millisecond; }
constexpr bool is_name(Op op) { return op == Op::month_name || op == Op::day_name; }

// The names are English in every locale, as pandas gives them.
PyObject* name_text(Op op, int i) {
  static PyObject* months[12];
  static PyObject* days[7];
  static const bool made = [] {
    const char* m[12] = {"January", "February", "March",     "April",   "May",      "June",
                         "July",    "August",   "September", "October", "November", "December"};
    const char* d[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    for (int k = 0; k < 12; ++k) months[k] = PyUnicode_InternFromString(m[k]);
    for (int k = 0; k < 7; ++k) days[k] = PyUnicode_InternFromString(d[k]);
    return true;
  }();
  (void)made;
  return op == Op::month_name ? months[i - 1] : days[i];
}

template <Op op>
std::int64_t field(const Moment& m) {
  if constexpr (op == Op::hour) return m.nsod / (3600 * cal::ns_per_second);
  else if constexpr (op == Op::minute) return m.nsod / (60 * cal::ns_per_second) % 60;
  else if constexpr (op == Op::second) return m.nsod / cal::ns_per_second % 60;
  else if constexpr (op == Op::millisecond) return m.nsod % cal::ns_per_second / (1000 * 1000);
  else if constexpr (op == Op::day_of_week || op == Op::day_name) return cal::weekday(m.days);
  else if constexpr (op == Op::week_of_year) return cal::iso_week(m.days);
  else {
    const cal::Civil c = cal::civil_from_days(m.days);
    if constexpr (op == Op::year) return c.year;
    else if constexpr (op == Op::month || op == Op::month_name) return c.month;
    else if constexpr (op == Op::day) return c.day;
    else if constexpr (op == Op::days_in_month) return cal::days_in_month(c.year, c.month);
    else if constexpr (op == Op::day_of_year) return cal::day_of_year(c);
    else return cal::is_leap(c.year);
  }
}

template <Op op>
py::object scalar_of(const Moment& m) {
  const std::int64_t v = field<op>(m);
  if constexpr (is_name(op)) return py::reinterpret_borrow<py::object>(name_text(op, static_cast<int>(v)));
  else if constexpr (op == Op::is_leap_year) return py::bool_(v != 0);
  else return py::reinterpret_steal<py::object>(PyLong_FromLongLong(v));
}

constexpr bool is_field(Op op) {
  return op == Op::year || op == Op::month || op == Op::day || op == Op::hour || op == Op::minute || op == Op::second;
}

// The field attributes by interned names, made once: the host's own lookups share them.
PyObject* field_name(Op op) {
  static PyObject* const names[] = {PyUnicode_InternFromString("year"),   PyUnicode_InternFromString("month"),
                                    PyUnicode_InternFromString("day"),    PyUnicode_InternFromString("hour"),
                                    PyUnicode_InternFromString("minute"), PyUnicode_InternFromString("second")};
  return names[static_cast<int>(op)];
}

// The operation on a value the kernels do not read: a date-like object of another kind.
template <Op op>
py::object host_op(py::handle v) {
  if constexpr (is_field(op)) {
    PyObject* name = field_name(op);
    if (!name) vmr::rethrow();
    return v.attr(py::handle(name));
  } else if constexpr (op == Op::millisecond) return v.attr("microsecond").attr("__floordiv__")(1000);
  else if constexpr (op == Op::days_in_month)
    return calendar_monthrange.get()(v.attr("year"), v.attr("month"))[py::int_(1)];
  else if constexpr (op == Op::day_of_year) return v.attr("timetuple")().attr("tm_yday");
  else if constexpr (op == Op::day_of_week) return v.attr("weekday")();
  else if constexpr (op == Op::week_of_year) return v.attr("isocalendar")()[py::int_(1)];
  else if constexpr (op == Op::is_leap_year) return calendar_isleap.get()(v.attr("year"));
  else if constexpr (op == Op::month_name) return v.attr("strftime")("%B");
  else return v.attr("strftime")("%A");
}

// A value that carries its date is answered without looking anything up; only a value the
// parser must read looks python-dateutil up (at that call, so a missing or replaced parser is seen
// at once).
template <Op op>
py::object scalar_body(const vmr::Args& a) {
  py::handle t = a[0];
  if constexpr (is_field(op)) {
    // A datetime subclass that reads the field as datetime does: the field as it is held.
    PyObject* name = field_name(op);
    if (!name) vmr::rethrow();
    const long own = own_datetime_field(t.ptr(), static_cast<DateField>(op), name);
    if (own >= 0) {
      PyObject* value = PyLong_FromLong(own);
      if (!value) vmr::rethrow();
      return py::reinterpret_steal<py::object>(value);
    }
  }
  // No field read here is finer than microseconds.
  const Reading r = read_native(t.ptr(), true, Detail::microseconds);
  switch (r.kind) {
    case Kind::missing: return nan_value();
    case Kind::date_time:
    case Kind::date_only: return scalar_of<op>(r.m);  // a calendar date reads as midnight
    case Kind::time_only:
      if (!needs_date(op)) return scalar_of<op>(r.m);
      break;
    case Kind::other: break;
  }
  try {
    return host_op<op>(t);
  } catch (py::error_already_set& first) {
    if (!vmr::is_ordinary_error(first)) throw;
    return after_failure(first, [&]() -> py::object {
      py::object parsed = dateutil_parser().attr("parse")(t);
      const Reading q = read_native(parsed.ptr(), true, Detail::microseconds);
      if (q.kind == Kind::date_time) return scalar_of<op>(q.m);
      return host_op<op>(parsed);
    });
  }
}

// ---- column forms ----

template <Op op>
py::object kernel(const std::vector<Moment>& rows, const Rows& out_rows) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(rows.size());
  bool any_missing = false;
  if constexpr (is_name(op) || op == Op::is_leap_year) {
    for (const Moment& m : rows) any_missing |= cal::is_missing(m);
    if (op == Op::is_leap_year && !any_missing) {
      py::array_t<bool> out(n);
      bool* data = out.mutable_data();
      vmr::without_lock_if(n, [&] {
        for (Py_ssize_t i = 0; i < n; ++i) data[i] = field<op>(rows[i]) != 0;
      });
      return make_series(out, out_rows);
    }
    // Object cells, with NaN where the date is missing as pandas marks it.
    py::array out = host().numpy.attr("empty")(n, py::arg("dtype") = "O");
    auto** cells = static_cast<PyObject**>(out.mutable_data());
    PyObject* nan = nan_value().ptr();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* v;
      if (cal::is_missing(rows[i])) v = nan;
      else if constexpr (op == Op::is_leap_year) v = field<op>(rows[i]) ? Py_True : Py_False;
      else v = name_text(op, static_cast<int>(field<op>(rows[i])));
      Py_INCREF(v);
      Py_XSETREF(cells[i], v);
    }
    return make_series(out, out_rows);
  } else {
    // pandas gives int32 fields, and int64 ISO weeks (after astype(int)).
    using Int = std::conditional_t<op == Op::week_of_year, std::int64_t, std::int32_t>;
    py::array_t<Int> out(n);
    Int* data = out.mutable_data();
    any_missing = vmr::without_lock_if(n, [&] {
      bool missing = false;
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (cal::is_missing(rows[i])) {
          missing = true;
          data[i] = 0;
        } else {
          data[i] = static_cast<Int>(field<op>(rows[i]));
        }
      }
      return missing;
    });
    if (!any_missing) return make_series(out, out_rows);
    py::array_t<double> real(n);
    double* r = real.mutable_data();
    vmr::without_lock_if(n, [&] {
      for (Py_ssize_t i = 0; i < n; ++i) r[i] = cal::is_missing(rows[i]) ? std::nan("") : static_cast<double>(data[i]);
    });
    return make_series(real, out_rows);
  }
}

// pandas' own accessor on a date column the kernel does not read (a zoned column, another engine).
template <Op op>
py::object pandas_op(py::object s, bool mend_missing) {
  py::object acc = s.attr("dt");
  if constexpr (op == Op::millisecond) return acc.attr("microsecond").attr("__floordiv__")(1000);
  else if constexpr (op == Op::week_of_year) {
    py::object week = acc.attr("isocalendar")()[py::str("week")];
    if (mend_missing && week.attr("isna")().attr("any")().cast<bool>()) return week.attr("astype")("float64");
    return week.attr("astype")(py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)));
  } else if constexpr (op == Op::is_leap_year) {
    py::object leap = acc.attr("is_leap_year");
    if (!mend_missing) return leap;
    py::object gone = s.attr("isna")();
    if (!gone.attr("any")().cast<bool>()) return leap;
    return leap.attr("astype")("O").attr("mask")(gone, nan_value());
  } else if constexpr (op == Op::month_name) return acc.attr("month_name")();
  else if constexpr (op == Op::day_name) return acc.attr("day_name")();
  else {
    constexpr const char* fields[] = {"year", "month", "day", "hour", "minute", "second", "", "daysinmonth",
                                      "dayofyear", "dayofweek"};
    return acc.attr(fields[static_cast<int>(op)]);
  }
}

template <Op op>
py::object column_body(const vmr::Args& a) {
  const Arg col = classify(a[2]);
  if (col.shape == Shape::foreign) {
    // A column of another engine keeps its own accessor when it holds dates already.
    return pandas_op<op>(foreign_dates(col.value), false);
  }
  Rows rows = rows_of({&col}, a[1]);
  // pandas names the ISO week column of its calendar table "week", and so the result.
  if constexpr (op == Op::week_of_year) rows.name = py::str("week");
  std::vector<Moment> moments;
  py::object zoned = read_dates(col, rows.n, moments);
  if (!zoned) return kernel<op>(moments, rows);
  return make_series(pandas_op<op>(zoned, true).attr("array"), rows);
}

using vmr::Check;

// Each DATETIME formula, one declaration apiece: its name, its parameters and result, its rule and
// its column form.
const Form kForms[] = {
    {"DATE", {{"year", "int"}, {"month", "int"}, {"day", "int"}}, "datetime", vmr_date, vmr_date_fast},
    {"TIME", {{"hour", "int"}, {"minute", "int"}, {"second", "int"}}, "datetime", vmr_time, vmr_time_fast},
    {"YEAR", {{"t"}}, "int", scalar_body<Op::year>, column_body<Op::year>, {{"col"}}},
    {"MONTH", {{"t"}}, "int", scalar_body<Op::month>, column_body<Op::month>, {{"col"}}},
    {"DAY", {{"t"}}, "int", scalar_body<Op::day>, column_body<Op::day>, {{"col"}}},
    {"DAYS_IN_MONTH", {{"t"}}, "int", scalar_body<Op::days_in_month>, column_body<Op::days_in_month>, {{"col"}}},
    {"DAY_OF_YEAR", {{"t"}}, "int", scalar_body<Op::day_of_year>, column_body<Op::day_of_year>, {{"col"}}},
    {"DAY_OF_WEEK", {{"t"}}, "int", scalar_body<Op::day_of_week>, column_body<Op::day_of_week>, {{"col"}}},
    {"WEEK_OF_YEAR", {{"t"}}, "int", scalar_body<Op::week_of_year>, column_body<Op::week_of_year>, {{"col"}}, false, "int"},
    {"HOUR", {{"t"}}, "int", scalar_body<Op::hour>, column_body<Op::hour>, {{"col"}}},
    {"MINUTE", {{"t"}}, "int", scalar_body<Op::minute>, column_body<Op::minute>, {{"col"}}},
    {"SECOND", {{"t"}}, "int", scalar_body<Op::second>, column_body<Op::second>, {{"col"}}},
    {"IS_LEAP_YEAR", {{"t"}}, "bool", scalar_body<Op::is_leap_year>, column_body<Op::is_leap_year>, {{"col"}}},
    {"MONTH_NAME", {{"t"}}, "str", scalar_body<Op::month_name>, column_body<Op::month_name>, {{"col"}}},
    {"DAY_NAME", {{"t"}}, "str", scalar_body<Op::day_name>, column_body<Op::day_name>, {{"col"}}},
    {"MILLISECOND", {{"t"}}, "int", scalar_body<Op::millisecond>, column_body<Op::millisecond>, {{"col"}}},
    {"NOW", {}, "datetime", vmr_now, vmr_now_fast},
    {"TODAY", {}, "datetime", vmr_today, vmr_today_fast},
    {"DATEVALUE", {{"s", "str", nullptr, Check::text}, {"date_format", "str", "'%Y-%m-%d %H:%M:%S'", Check::text}}, "int", vmr_datevalue},
    {"TIMEVALUE", {{"s", "str", nullptr, Check::text}}, "float", vmr_timevalue},
    {"EDATE_M", {{"dt", "datetime"}, {Takes::count, "m", "int"}}, "datetime", vmr_edate_m, vmr_edate_m_fast},
    {"EDATE_Y", {{"t"}, {"y", "int"}}, "datetime", vmr_edate_y, vmr_edate_y_fast, {{"dt"}}},
    {"EDATE_D", {{"t"}, {Takes::days, "d", "int"}}, "datetime", vmr_edate_d, vmr_edate_d_fast, {{"dt"}}},
    {"DAYS", {{"dt_end", "datetime"}, {"dt_start", "datetime"}}, "int", vmr_days, vmr_days_fast},

};

}  // namespace
}  // namespace dt

std::span<const BodyDef> datetime_bodies() {
  static const std::vector<BodyDef> bodies = bodies_of(dt::kForms);
  return bodies;
}

}  // namespace wrangle2
