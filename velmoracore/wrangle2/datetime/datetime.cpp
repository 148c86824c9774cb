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
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "datetime_bodies.hpp"
#include "datetime_values.hpp"
#include "families.hpp"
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

// What a field form answers.
enum class Gives : std::uint8_t {
  number,       // an integer; int32 on a column, as pandas gives its fields
  wide_number,  // an integer; int64 on a column
  truth,        // a truth value; on a column bool, or objects with NaN where a date is missing
  month_name,   // the English name of the month read (1 to 12)
  day_name,     // the English name of the weekday read (0 Monday to 6 Sunday)
};

// One field form of a date (YEAR, HOUR, DAY_NAME ...): both of its methods are made from its
// entry, so a new one is one entry of kFieldForms (and its catalogue entry).
struct FieldForm {
  const char* name;  // the formula
  // The field of a moment, from the calendar: what the column form's kernel and the scalar form
  // of the values read natively answer (no field is finer than microseconds).
  std::int64_t (*read)(const Moment& m);
  Gives gives = Gives::number;
  bool needs_date = true;  // false: a time of day without a date has the field too
  // The datetime attribute holding the field as it is written (read at once from a datetime and
  // from the subclasses that read it as datetime does); nullptr: `host` gives it.
  const char* attribute = nullptr;
  // The field of a date-like value of another kind (and of what the parser makes of a text).
  py::object (*host)(py::handle v) = nullptr;
  // pandas' own way on a column the kernel does not read (zoned, of another engine): the
  // attribute `accessor` of its .dt, or `pandas` (`mend_missing`: a missing date gives a missing
  // row, where pandas' own answer would fail or differ).
  const char* accessor = nullptr;
  py::object (*pandas)(py::object s, bool mend_missing) = nullptr;
  const char* answer_name = nullptr;     // the column answer's name where pandas gives it one of its own
  const char* column_returns = nullptr;  // the column form's declared result, where it has one
};

// The names are English in every locale, as pandas gives them.
PyObject* name_text(Gives gives, int i) {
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
  return gives == Gives::month_name ? months[i - 1] : days[i];
}

constexpr bool is_name(Gives g) { return g == Gives::month_name || g == Gives::day_name; }

constexpr const char* declared_result(Gives g) {
  return g == Gives::truth ? "bool" : is_name(g) ? "str" : "int";
}

std::int64_t civil_year(const Moment& m) { return cal::civil_from_days(m.days).year; }
std::int64_t civil_month(const Moment& m) { return cal::civil_from_days(m.days).month; }
std::int64_t weekday(const Moment& m) { return cal::weekday(m.days); }

// pandas' ISO week: its calendar table's "week", which has missing rows as UInt32 has them.
py::object pandas_week(py::object s, bool mend_missing) {
  py::object week = s.attr("dt").attr("isocalendar")()[py::str("week")];
  if (mend_missing && week.attr("isna")().attr("any")().cast<bool>()) return week.attr("astype")("float64");
  return week.attr("astype")(py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)));
}

py::object pandas_leap(py::object s, bool mend_missing) {
  py::object leap = s.attr("dt").attr("is_leap_year");
  if (!mend_missing) return leap;
  py::object gone = s.attr("isna")();
  if (!gone.attr("any")().cast<bool>()) return leap;
  return leap.attr("astype")("O").attr("mask")(gone, nan_value());
}

constexpr FieldForm kFieldForms[] = {
    {.name = "YEAR", .read = civil_year, .attribute = "year", .accessor = "year"},
    {.name = "MONTH", .read = civil_month, .attribute = "month", .accessor = "month"},
    {.name = "DAY",
     .read = [](const Moment& m) -> std::int64_t { return cal::civil_from_days(m.days).day; },
     .attribute = "day",
     .accessor = "day"},
    {.name = "DAYS_IN_MONTH",
     .read = [](const Moment& m) -> std::int64_t {
       const cal::Civil c = cal::civil_from_days(m.days);
       return cal::days_in_month(c.year, c.month);
     },
     .host = [](py::handle v) -> py::object { return calendar_monthrange.get()(v.attr("year"), v.attr("month"))[py::int_(1)]; },
     .accessor = "daysinmonth"},
    {.name = "DAY_OF_YEAR",
     .read = [](const Moment& m) -> std::int64_t { return cal::day_of_year(cal::civil_from_days(m.days)); },
     .host = [](py::handle v) -> py::object { return v.attr("timetuple")().attr("tm_yday"); },
     .accessor = "dayofyear"},
    {.name = "DAY_OF_WEEK",
     .read = weekday,
     .host = [](py::handle v) -> py::object { return v.attr("weekday")(); },
     .accessor = "dayofweek"},
    // pandas gives int64 ISO weeks (after astype(int)), in a column named "week".
    {.name = "WEEK_OF_YEAR",
     .read = [](const Moment& m) -> std::int64_t { return cal::iso_week(m.days); },
     .gives = Gives::wide_number,
     .host = [](py::handle v) -> py::object { return v.attr("isocalendar")()[py::int_(1)]; },
     .pandas = pandas_week,
     .answer_name = "week",
     .column_returns = "int"},
    {.name = "HOUR",
     .read = [](const Moment& m) -> std::int64_t { return m.nsod / (3600 * cal::ns_per_second); },
     .needs_date = false,
     .attribute = "hour",
     .accessor = "hour"},
    {.name = "MINUTE",
     .read = [](const Moment& m) -> std::int64_t { return m.nsod / (60 * cal::ns_per_second) % 60; },
     .needs_date = false,
     .attribute = "minute",
     .accessor = "minute"},
    {.name = "SECOND",
     .read = [](const Moment& m) -> std::int64_t { return m.nsod / cal::ns_per_second % 60; },
     .needs_date = false,
     .attribute = "second",
     .accessor = "second"},
    {.name = "IS_LEAP_YEAR",
     .read = [](const Moment& m) -> std::int64_t { return cal::is_leap(cal::civil_from_days(m.days).year); },
     .gives = Gives::truth,
     .host = [](py::handle v) -> py::object { return calendar_isleap.get()(v.attr("year")); },
     .pandas = pandas_leap},
    {.name = "MONTH_NAME",
     .read = civil_month,
     .gives = Gives::month_name,
     .host = [](py::handle v) -> py::object { return v.attr("strftime")("%B"); },
     .pandas = [](py::object s, bool) -> py::object { return s.attr("dt").attr("month_name")(); }},
    {.name = "DAY_NAME",
     .read = weekday,
     .gives = Gives::day_name,
     .host = [](py::handle v) -> py::object { return v.attr("strftime")("%A"); },
     .pandas = [](py::object s, bool) -> py::object { return s.attr("dt").attr("day_name")(); }},
    {.name = "MILLISECOND",
     .read = [](const Moment& m) -> std::int64_t { return m.nsod % cal::ns_per_second / (1000 * 1000); },
     .needs_date = false,
     .host = [](py::handle v) -> py::object { return v.attr("microsecond").attr("__floordiv__")(1000); },
     .pandas = [](py::object s, bool) -> py::object { return s.attr("dt").attr("microsecond").attr("__floordiv__")(1000); }},
};

template <const FieldForm& F>
py::object scalar_of(const Moment& m) {
  const std::int64_t v = F.read(m);
  if constexpr (is_name(F.gives)) return py::reinterpret_borrow<py::object>(name_text(F.gives, static_cast<int>(v)));
  else if constexpr (F.gives == Gives::truth) return py::bool_(v != 0);
  else return py::reinterpret_steal<py::object>(PyLong_FromLongLong(v));
}

// The field's attribute by its interned name, made once: the host's own lookups share it.
template <const FieldForm& F>
PyObject* attribute_name() {
  static PyObject* const name = PyUnicode_InternFromString(F.attribute);
  return name;
}

// The field of a value the kernels do not read: a date-like object of another kind.
template <const FieldForm& F>
py::object host_op(py::handle v) {
  if constexpr (F.attribute != nullptr) {
    PyObject* name = attribute_name<F>();
    if (!name) vmr::rethrow();
    return v.attr(py::handle(name));
  } else {
    return F.host(v);
  }
}

// A value that carries its date is answered without looking anything up; only a value the
// parser must read looks python-dateutil up (at that call, so a missing or replaced parser is seen
// at once).
// The date field a form reads through its datetime attribute, where it has one.
constexpr std::optional<DateField> attribute_field(const char* attribute) {
  if (attribute == nullptr) return std::nullopt;
  return date_field_named(attribute);
}

template <const FieldForm& F>
py::object scalar_body(const vmr::Args& a) {
  py::handle t = a[0];
  if constexpr (constexpr std::optional<DateField> field = attribute_field(F.attribute); field) {
    // A datetime subclass that reads the field as datetime does: the field as it is held.
    PyObject* name = attribute_name<F>();
    if (!name) vmr::rethrow();
    const long own = own_datetime_field(t.ptr(), *field, name);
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
    case Kind::date_only: return scalar_of<F>(r.m);  // a calendar date reads as midnight
    case Kind::time_only:
      if (!F.needs_date) return scalar_of<F>(r.m);
      break;
    case Kind::other: break;
  }
  try {
    return host_op<F>(t);
  } catch (py::error_already_set& first) {
    if (!vmr::is_ordinary_error(first)) throw;
    return after_failure(first, [&]() -> py::object {
      py::object parsed = dateutil_parser().attr("parse")(t);
      const Reading q = read_native(parsed.ptr(), true, Detail::microseconds);
      if (q.kind == Kind::date_time) return scalar_of<F>(q.m);
      return host_op<F>(parsed);
    });
  }
}

// ---- column forms ----

template <const FieldForm& F>
py::object kernel(const std::vector<Moment>& rows, const Rows& out_rows) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(rows.size());
  bool any_missing = false;
  if constexpr (is_name(F.gives) || F.gives == Gives::truth) {
    for (const Moment& m : rows) any_missing |= cal::is_missing(m);
    if (F.gives == Gives::truth && !any_missing) {
      py::array_t<bool> out(n);
      bool* data = out.mutable_data();
      vmr::without_lock_if(n, [&] {
        for (Py_ssize_t i = 0; i < n; ++i) data[i] = F.read(rows[i]) != 0;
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
      else if constexpr (F.gives == Gives::truth) v = F.read(rows[i]) ? Py_True : Py_False;
      else v = name_text(F.gives, static_cast<int>(F.read(rows[i])));
      Py_INCREF(v);
      Py_XSETREF(cells[i], v);
    }
    return make_series(out, out_rows);
  } else {
    using Int = std::conditional_t<F.gives == Gives::wide_number, std::int64_t, std::int32_t>;
    py::array_t<Int> out(n);
    Int* data = out.mutable_data();
    any_missing = vmr::without_lock_if(n, [&] {
      bool missing = false;
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (cal::is_missing(rows[i])) {
          missing = true;
          data[i] = 0;
        } else {
          data[i] = static_cast<Int>(F.read(rows[i]));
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
template <const FieldForm& F>
py::object pandas_op(py::object s, bool mend_missing) {
  if constexpr (F.pandas != nullptr) return F.pandas(s, mend_missing);
  else return s.attr("dt").attr(F.accessor);
}

template <const FieldForm& F>
py::object column_body(const vmr::Args& a) {
  const Arg col = classify(a[2]);
  if (col.shape == Shape::foreign) {
    // A column of another engine keeps its own accessor when it holds dates already.
    return pandas_op<F>(foreign_dates(col.value), false);
  }
  Rows rows = rows_of({&col}, a[1]);
  if constexpr (F.answer_name != nullptr) rows.name = py::str(F.answer_name);
  std::vector<Moment> moments;
  py::object zoned = read_dates(col, rows.n, moments);
  if (!zoned) return kernel<F>(moments, rows);
  return make_series(pandas_op<F>(zoned, true).attr("array"), rows);
}

// The declarations of the field forms: each scalar form takes the date as `t`, its column form
// as `col`.
template <std::size_t... I>
std::vector<Form> field_forms(std::index_sequence<I...>) {
  return {Form{.name = kFieldForms[I].name, .params = {{"t"}}, .returns = declared_result(kFieldForms[I].gives),
               .rule = scalar_body<kFieldForms[I]>, .kernel = column_body<kFieldForms[I]>, .column = {{"col"}},
               .column_returns = kFieldForms[I].column_returns}...};
}

using vmr::Check;

// Each other DATETIME formula, one declaration apiece: its name, its parameters and result, its
// rule and its column form.
const Form kForms[] = {
    {"DATE", {{"year", "int"}, {"month", "int"}, {"day", "int"}}, "datetime", vmr_date, vmr_date_fast},
    {"TIME", {{"hour", "int"}, {"minute", "int"}, {"second", "int"}}, "datetime", vmr_time, vmr_time_fast},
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
  static const std::vector<BodyDef> bodies = [] {
    std::vector<BodyDef> all = bodies_of(dt::kForms);
    // The bodies point at their declarations (their checks run at each call): kept for the process.
    static const std::vector<Form> fields = dt::field_forms(std::make_index_sequence<std::size(dt::kFieldForms)>{});
    for (BodyDef& b : bodies_of(fields)) all.push_back(std::move(b));
    return all;
  }();
  return bodies;
}

std::vector<const char*> date_field_formulas() {
  std::vector<const char*> names;
  for (const dt::FieldForm& f : dt::kFieldForms) names.push_back(f.name);
  return names;
}

}  // namespace wrangle2
