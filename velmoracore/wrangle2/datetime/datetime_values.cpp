#include "datetime_values.hpp"
// After Python.h, which the header above brings in.
#include <datetime.h>

#include <climits>
#include <cmath>
#include <string_view>

#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/data/arrow_builder.hpp"
#include "velmoracore/support/data/arrow_columns.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

#if VMR_HAVE_NUMPY_HEADERS
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/ndarraytypes.h>
#include <numpy/arrayscalars.h>
#endif

namespace wrangle2::dt {
namespace {

PyDateTime_CAPI* api() {
  if (!PyDateTimeAPI) {
    // Not PyDateTime_IMPORT: its import looks `__import__` up in the calling frame, which a
    // formula's row loop gives no builtins.
    PyDateTimeAPI = static_cast<PyDateTime_CAPI*>(vmr::import_capsule(PyDateTime_CAPSULE_NAME));
    if (!PyDateTimeAPI) vmr::rethrow();
  }
  return PyDateTimeAPI;
}

bool has_zone(PyObject* v) { return PyDateTime_DATE_GET_TZINFO(v) != Py_None; }

}  // namespace

namespace {

constinit vmr::Import pandas_module{"pandas"};
constinit vmr::Import numpy_module{"numpy"};
constinit vmr::Import pandas_series{"pandas", "Series"};
constinit vmr::Import pandas_timestamp{"pandas", "Timestamp"};
constinit vmr::Import pandas_nat{"pandas", "NaT"};
constinit vmr::Import pandas_na{"pandas", "NA"};
constinit vmr::Import numpy_datetime64{"numpy", "datetime64"};
constinit vmr::Import numpy_generic{"numpy", "generic"};
constinit vmr::Import numpy_ndarray{"numpy", "ndarray"};
constinit vmr::Import out_of_bounds{"pandas.errors", "OutOfBoundsDatetime"};
constinit vmr::Import builtin_range{"builtins", "range"};
constinit vmr::Import relativedelta_type{"dateutil.relativedelta", "relativedelta"};
// datetime's own field descriptors, in the order of DateField.
constinit vmr::Import datetime_fields[] = {{"datetime", "datetime.year"},   {"datetime", "datetime.month"},
                                           {"datetime", "datetime.day"},    {"datetime", "datetime.hour"},
                                           {"datetime", "datetime.minute"}, {"datetime", "datetime.second"}};

}  // namespace

Host host() {
  return {pandas_module.get(),   numpy_module.get(),   pandas_series.get(), pandas_timestamp.get(),
          pandas_nat.get(),      pandas_na.get(),      numpy_datetime64.get(), numpy_generic.get(),
          numpy_ndarray.get(),   out_of_bounds.get()};
}

// Loaded at each call that needs it, as the host's import would be (a parser module taken out of
// sys.modules, or blocked there, is seen at once): a live lookup, not a cache entry.
py::object dateutil_parser() { return vmr::import_module("dateutil.parser"); }

bool is_missing(PyObject* v) {
  if (v == Py_None) return true;
  if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
  const Host& h = host();
  if (v == h.nat.ptr() || v == h.na.ptr()) return true;
  if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(h.datetime64_type.ptr())) {
    // numpy's NaT is the one datetime64 value unequal to itself.
    PyObject* ne = PyObject_RichCompare(v, v, Py_NE);
    if (!ne) vmr::rethrow();
    const int t = PyObject_IsTrue(ne);
    Py_DECREF(ne);
    if (t < 0) vmr::rethrow();
    return t == 1;
  }
  return false;
}

namespace {

// The timestamp's nanoseconds beyond its microseconds (an attribute of pandas' own).
std::int64_t timestamp_nanosecond(PyObject* v) {
  static PyObject* const name = PyUnicode_InternFromString("nanosecond");
  if (!name) vmr::rethrow();
  PyObject* ns = PyObject_GetAttr(v, name);
  if (!ns) vmr::rethrow();
  const long long out = PyLong_AsLongLong(ns);
  Py_DECREF(ns);
  if (out == -1 && PyErr_Occurred()) vmr::rethrow();
  return out;
}

#if VMR_HAVE_NUMPY_HEADERS
// A numpy datetime64 value read from the scalar itself, where the moment is what pandas' timestamp
// of it gives: a single unit from weeks to nanoseconds, inside the years 1 to 9999 that a host
// datetime holds. False for anything else (NaT included), which then goes pandas' way.
bool datetime64_moment(PyObject* v, Moment* out) {
  const auto* scalar = reinterpret_cast<const PyDatetimeScalarObject*>(v);
  const std::int64_t value = scalar->obval;
  if (scalar->obmeta.num != 1 || value == NPY_DATETIME_NAT) return false;
  constexpr std::int64_t first_day = cal::days_from_civil(1, 1, 1), last_day = cal::days_from_civil(9999, 12, 31);
  // Beyond these counts no unit lands inside the years a datetime holds (and nothing overflows).
  constexpr std::int64_t most_days = 4 * 1000 * 1000;
  Moment m;
  switch (scalar->obmeta.base) {
    case NPY_FR_W:
      if (value > most_days || value < -most_days) return false;
      m = Moment{value * 7, 0};
      break;
    case NPY_FR_D:
      if (value > most_days || value < -most_days) return false;
      m = Moment{value, 0};
      break;
    case NPY_FR_h: m = cal::from_epoch(value, 3600 * cal::ns_per_second); break;
    case NPY_FR_m: m = cal::from_epoch(value, 60 * cal::ns_per_second); break;
    case NPY_FR_s: m = cal::from_epoch(value, cal::ns_per_second); break;
    case NPY_FR_ms: m = cal::from_epoch(value, 1000 * 1000); break;
    case NPY_FR_us: m = cal::from_epoch(value, 1000); break;
    case NPY_FR_ns: m = cal::from_epoch(value, 1); break;
    default: return false;  // years and months (no fixed length), units finer than nanoseconds
  }
  if (m.days < first_day || m.days > last_day) return false;
  *out = m;
  return true;
}
#endif

}  // namespace

Reading read_native(PyObject* v, bool wall_clock, Detail detail) {
  PyDateTime_CAPI* dt = api();
  PyTypeObject* type = Py_TYPE(v);
  // The host's own date-time values are read before anything else is looked at.
  const bool is_datetime = type == dt->DateTimeType;
  const bool is_timestamp = !is_datetime && type == reinterpret_cast<PyTypeObject*>(pandas_timestamp.ptr());
  if (is_datetime || is_timestamp) {
    if (!wall_clock && has_zone(v)) return {};
    const std::int64_t nanosecond = is_timestamp && detail == Detail::nanoseconds ? timestamp_nanosecond(v) : 0;
    const cal::Fields f{PyDateTime_GET_YEAR(v),        PyDateTime_GET_MONTH(v),       PyDateTime_GET_DAY(v),
                        PyDateTime_DATE_GET_HOUR(v),   PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v),
                        PyDateTime_DATE_GET_MICROSECOND(v)};
    return {Kind::date_time, cal::moment_of(f, nanosecond)};
  }
  if (PyUnicode_CheckExact(v)) {
    if (!PyUnicode_IS_ASCII(v)) return {};
    std::string_view text(static_cast<const char*>(PyUnicode_DATA(v)), static_cast<size_t>(PyUnicode_GET_LENGTH(v)));
    cal::Fields f;
    if (!cal::parse_iso(text, &f)) return {};
    return {Kind::date_time, cal::moment_of(f)};
  }
  if (type == dt->DateType)
    return {Kind::date_only, Moment{cal::days_from_civil(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)), 0}};
  if (type == dt->TimeType) {
    if (!wall_clock && PyDateTime_TIME_GET_TZINFO(v) != Py_None) return {};
    const cal::Fields f{1970, 1, 1, PyDateTime_TIME_GET_HOUR(v), PyDateTime_TIME_GET_MINUTE(v),
                        PyDateTime_TIME_GET_SECOND(v), PyDateTime_TIME_GET_MICROSECOND(v)};
    return {Kind::time_only, cal::moment_of(f)};
  }
  // Another kind of datetime (a subclass, which may read its fields its own way): the host's
  // reading, unless it is pandas' NaT.
  if (PyDateTime_Check(v)) {
    if (v == pandas_nat.ptr()) return {Kind::missing, cal::missing()};
    return {};
  }
  const bool is_datetime64 = type == reinterpret_cast<PyTypeObject*>(numpy_datetime64.ptr());
#if VMR_HAVE_NUMPY_HEADERS
  if (Moment m; is_datetime64 && datetime64_moment(v, &m)) return {Kind::date_time, m};
#endif
  if (is_missing(v)) return {Kind::missing, cal::missing()};
  if (is_datetime64) {
    // Through pandas' timestamp, which knows every unit; a value it cannot hold stays `other`.
    const Host& h = host();
    PyObject* ts = PyObject_CallOneArg(h.timestamp_type.ptr(), v);
    if (!ts) {
      vmr::discard_ordinary_error();
      return {};
    }
    py::object owned = py::reinterpret_steal<py::object>(ts);
    if (Py_TYPE(ts) == reinterpret_cast<PyTypeObject*>(h.timestamp_type.ptr())) return read_native(ts, wall_clock, detail);
  }
  return {};
}

long own_datetime_field(PyObject* v, DateField field, PyObject* name) {
  // Loaded before the value's type is read: a first load imports, and runs Python code.
  PyDateTime_CAPI* dt = api();
  PyObject* timestamp = pandas_timestamp.ptr();
  PyObject* own_descriptor = datetime_fields[static_cast<int>(field)].ptr();
  PyTypeObject* type = Py_TYPE(v);
  // datetime itself and pandas' timestamps are read_native's, at less cost.
  if (type == dt->DateTimeType || type == reinterpret_cast<PyTypeObject*>(timestamp)) return -1;
  if (!PyObject_TypeCheck(v, dt->DateTimeType) || type->tp_getattro != PyObject_GenericGetAttr) return -1;
  // A data descriptor found on the type is what the host's lookup answers with, whatever the
  // instance's own dictionary holds.
  if (vmr::cpython::type_lookup(type, name) != own_descriptor) return -1;
  switch (field) {
    case DateField::year: return PyDateTime_GET_YEAR(v);
    case DateField::month: return PyDateTime_GET_MONTH(v);
    case DateField::day: return PyDateTime_GET_DAY(v);
    case DateField::hour: return PyDateTime_DATE_GET_HOUR(v);
    case DateField::minute: return PyDateTime_DATE_GET_MINUTE(v);
    case DateField::second: return PyDateTime_DATE_GET_SECOND(v);
  }
  return -1;
}

Reading read_with_parser(PyObject* v, bool wall_clock, py::object* parsed) {
  Reading r = read_native(v, wall_clock);
  if (r.kind != Kind::other || !PyUnicode_Check(v)) return r;
  py::object p = dateutil_parser().attr("parse")(py::handle(v));
  Reading q = read_native(p.ptr(), wall_clock);
  if (parsed) *parsed = std::move(p);
  return q;
}

py::object make_datetime(const Moment& m) {
  const cal::Fields f = cal::fields_of(m);
  PyDateTime_CAPI* dt = api();
  PyObject* v = dt->DateTime_FromDateAndTime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.microsecond,
                                             Py_None, dt->DateTimeType);
  if (!v) vmr::rethrow();
  return py::reinterpret_steal<py::object>(v);
}

py::object make_date_time(int year, int month, int day, int hour, int minute, int second) {
  PyDateTime_CAPI* dt = api();
  PyObject* v = dt->DateTime_FromDateAndTime(year, month, day, hour, minute, second, 0, Py_None, dt->DateTimeType);
  if (!v) vmr::rethrow();
  return py::reinterpret_steal<py::object>(v);
}

py::object nan_value() {
  static PyObject* nan = PyFloat_FromDouble(std::nan(""));
  return py::reinterpret_borrow<py::object>(nan);
}

py::handle datetime_type() { return reinterpret_cast<PyObject*>(api()->DateTimeType); }
py::handle timedelta_type() { return reinterpret_cast<PyObject*>(api()->DeltaType); }

void raise_out_of_bounds(const Moment& m) {
  const cal::Fields f = cal::fields_of(m);
  vmr::raise(host().out_of_bounds.ptr(), "Out of bounds nanosecond timestamp: %04d-%02d-%02d %02d:%02d:%02d", f.year,
             f.month, f.day, f.hour, f.minute, f.second);
}

// ---- columns ----

Arg classify(py::handle v) {
  const Host& h = host();
  PyObject* o = v.ptr();
  auto is_instance = [&](py::handle type) {
    const int r = PyObject_IsInstance(o, type.ptr());
    if (r < 0) vmr::rethrow();
    return r == 1;
  };
  if (is_instance(h.series_type)) return {Shape::series, py::reinterpret_borrow<py::object>(v), static_cast<Py_ssize_t>(py::len(v))};
  if (is_instance(h.ndarray_type)) {
    const int ndim = v.attr("ndim").cast<int>();
    // A 1-D array (what the array-shaped text formulas give) is a column labelled by position;
    // a 0-d one is the single value it holds.
    if (ndim == 1) {
      py::object s = h.series_type(v);
      return {Shape::series, s, static_cast<Py_ssize_t>(py::len(s))};
    }
    if (ndim == 0) return {Shape::single, v[py::tuple()], 0};
    return {Shape::foreign, py::reinterpret_borrow<py::object>(v), 0};
  }
  if (is_instance(h.generic_type) || !vmr::has_attr(v, "dtype")) return {Shape::single, py::reinterpret_borrow<py::object>(v), 0};
  return {Shape::foreign, py::reinterpret_borrow<py::object>(v), 0};
}

namespace {

// pandas' text types: "string" of either storage and the NaN-marked "str" (what pandas infers
// under `future.infer_string`), whose cells are read alike.
bool is_text_dtype(py::handle dtype) {
  const std::string text = py::str(dtype);
  return text == "str" || text.rfind("string", 0) == 0;
}

// Text cells read one by one as the scalar forms read them; false at the first cell that gives
// no naive date.
bool parsed_rows(const Arg& a, std::vector<Moment>& out) {
  py::object dtype = a.value.attr("dtype");
  const bool object = py::isinstance<py::dtype>(dtype) && dtype.attr("kind").cast<std::string>() == "O";
  if (!object && !is_text_dtype(dtype)) return false;
  py::list cells = a.value.attr("tolist")();
  out.resize(static_cast<size_t>(py::len(cells)));
  try {
    for (size_t i = 0; i < out.size(); ++i) {
      const Reading r = read_with_parser(PyList_GET_ITEM(cells.ptr(), static_cast<Py_ssize_t>(i)), false);
      if (r.kind == Kind::date_time || r.kind == Kind::date_only) out[i] = r.m;
      else if (r.kind == Kind::missing) out[i] = cal::missing();
      else return false;
    }
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
    return false;
  }
  return true;
}

}  // namespace

py::object read_dates(const Arg& a, Py_ssize_t n, std::vector<Moment>& out) {
  if (date_rows(a, n, out)) return py::object();
  const Host& h = host();
  py::object s;
  try {
    s = a.shape == Shape::single ? h.series_type(a.value, py::arg("dtype") = "datetime64[ns]",
                                                 py::arg("index") = builtin_range.get()(n))
                                 : h.pandas.attr("to_datetime")(a.value);
  } catch (py::error_already_set& e) {
    // pandas reads a whole text column in the one layout it infers from its first text; a column
    // of several layouts is read cell by cell instead. A text no reader takes keeps pandas' error.
    if (!e.matches(PyExc_ValueError) || a.shape != Shape::series || !parsed_rows(a, out)) throw;
    return py::object();
  }
  if (datetime64_rows(s.attr("to_numpy")(), out)) return py::object();
  return h.series_type(s.attr("array"), py::arg("index") = range_index(n));
}

py::object foreign_dates(py::handle col) {
  if (py::str(col.attr("dtype")).cast<std::string>().rfind("datetime64", 0) == 0) return py::reinterpret_borrow<py::object>(col);
  return host().pandas.attr("to_datetime")(col);
}

py::object range_index(Py_ssize_t n) { return host().pandas.attr("RangeIndex")(n); }

Rows rows_of(std::initializer_list<const Arg*> args, py::handle row_count) {
  Rows rows;
  bool first = true, have_column = false;
  for (const Arg* a : args) {
    py::object name = a->shape == Shape::series ? py::object(a->value.attr("name")) : py::object(py::none());
    if (first) {
      rows.name = name;
      first = false;
    } else if (!rows.name.is_none()) {
      // pandas' rule for the name of a combination: kept only where every operand has it.
      const int same = PyObject_RichCompareBool(rows.name.ptr(), name.ptr(), Py_EQ);
      if (same < 0) vmr::discard_ordinary_error();
      if (same != 1) rows.name = py::none();
    }
    if (a->shape != Shape::series) continue;
    if (!have_column) {
      rows.n = a->length;
      rows.index = a->value.attr("index");
      have_column = true;
    } else if (a->length != rows.n) {
      vmr::raise(PyExc_ValueError, "The columns have different lengths (%zd and %zd)", rows.n, a->length);
    }
  }
  // Every row holds a moment: a count no process could hold is refused before anything is made.
  if (!have_column) rows.n = vmr::checked_row_count(row_count, sizeof(Moment));
  return rows;
}

bool datetime64_rows(py::handle array, std::vector<Moment>& out) {
  const Host& h = host();
  py::object dtype = array.attr("dtype");
  if (!py::isinstance<py::dtype>(dtype) || dtype.attr("kind").cast<std::string>() != "M") return false;
  py::tuple unit = h.numpy.attr("datetime_data")(dtype);
  const std::string name = unit[0].cast<std::string>();
  const std::int64_t count = unit[1].cast<std::int64_t>();
  std::int64_t ns_per_unit = 0;
  if (name == "ns") ns_per_unit = 1;
  else if (name == "us") ns_per_unit = 1000;
  else if (name == "ms") ns_per_unit = 1000 * 1000;
  else if (name == "s") ns_per_unit = cal::ns_per_second;
  else if (name == "m") ns_per_unit = 60 * cal::ns_per_second;
  else if (name == "h") ns_per_unit = 3600 * cal::ns_per_second;
  else if (name == "D") ns_per_unit = cal::ns_per_day;
  else if (name == "W") ns_per_unit = 7 * cal::ns_per_day;
  else return false;  // months and years have no fixed length
  if (count < 1 || count > 1000) return false;
  ns_per_unit *= count;
  const bool whole_days = ns_per_unit % cal::ns_per_day == 0;
  if (!whole_days && cal::ns_per_day % ns_per_unit != 0) return false;

  auto values = vmr::checked_array_of<std::int64_t>(array.attr("view")("i8"), "int64", -1, "dates");
  const std::int64_t* data = values.data();
  const Py_ssize_t n = values.shape(0);
  constexpr std::int64_t nat = std::numeric_limits<std::int64_t>::min();
  // Pure arithmetic over the buffer (kept alive by `values`): without the interpreter lock.
  vmr::without_lock_if(n, [&] {
  out.resize(static_cast<size_t>(n));
  if (whole_days) {
    const std::int64_t days_per_unit = ns_per_unit / cal::ns_per_day;
    for (Py_ssize_t i = 0; i < n; ++i)
      out[i] = data[i] == nat ? cal::missing() : Moment{data[i] * days_per_unit, 0};
  } else {
    // The common units get their own loops, where the divisions are by constants.
    auto convert = [&](auto unit) {
      for (Py_ssize_t i = 0; i < n; ++i) out[i] = data[i] == nat ? cal::missing() : cal::from_epoch(data[i], unit());
    };
    if (ns_per_unit == 1) convert([] { return std::int64_t{1}; });
    else if (ns_per_unit == 1000) convert([] { return std::int64_t{1000}; });
    else if (ns_per_unit == 1000 * 1000) convert([] { return std::int64_t{1000 * 1000}; });
    else if (ns_per_unit == cal::ns_per_second) convert([] { return cal::ns_per_second; });
    else convert([&] { return ns_per_unit; });
  }
  });
  return true;
}

namespace {

// The ISO texts of an Arrow-held column read from their bytes, without the interpreter lock on
// long columns; false at the first text in another form (the general reading then decides).
bool arrow_rows(vmr::ArrowTextColumn& c, std::vector<Moment>& out) {
  out.resize(static_cast<size_t>(c.size));
  return vmr::without_lock_if(c.size, [&] {
    if (!c.check(false)) return false;
    bool all = true;
    c.for_each([&](Py_ssize_t row, std::string_view t, bool valid, const vmr::ArrowTextColumn::Chunk&) {
      cal::Fields f;
      Moment& m = out[static_cast<size_t>(row)];
      if (!valid) m = cal::missing();
      else if (all && cal::parse_iso(t, &f)) m = cal::moment_of(f);
      else all = false;
    });
    return all;
  });
}

bool object_rows(py::handle array, std::vector<Moment>& out) {
  if (!vmr::is_ndarray(array)) return false;
  auto cells = py::reinterpret_borrow<py::array>(array);
  if (cells.ndim() != 1 || cells.dtype().kind() != 'O') return false;
  const Py_ssize_t n = cells.shape(0);
  const Py_ssize_t stride = cells.strides(0) / static_cast<Py_ssize_t>(sizeof(PyObject*));
  auto* data = static_cast<PyObject* const*>(cells.data());
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = data[i * stride];
    if (v && PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v)) {
      // The common cell of a text column: read here, as read_native reads it.
      cal::Fields f;
      const std::string_view text(static_cast<const char*>(PyUnicode_DATA(v)), static_cast<size_t>(PyUnicode_GET_LENGTH(v)));
      if (!cal::parse_iso(text, &f)) return false;
      out[static_cast<size_t>(i)] = cal::moment_of(f);
      continue;
    }
    const Reading r = read_native(v ? v : Py_None, false);
    if (r.kind == Kind::date_time || r.kind == Kind::date_only) out[i] = r.m;
    else if (r.kind == Kind::missing) out[i] = cal::missing();
    else return false;
  }
  return true;
}

}  // namespace

bool date_rows(const Arg& a, Py_ssize_t n, std::vector<Moment>& out) {
  if (a.shape == Shape::single) {
    const Reading r = read_with_parser(a.value.ptr(), false);
    if (r.kind != Kind::date_time && r.kind != Kind::date_only && r.kind != Kind::missing) return false;
    out.assign(static_cast<size_t>(n), r.m);
    return true;
  }
  if (a.shape != Shape::series) return false;
  py::object dtype = a.value.attr("dtype");
  if (py::isinstance<py::dtype>(dtype)) {
    const char kind = dtype.attr("kind").cast<std::string>()[0];
    if (kind == 'M') return datetime64_rows(a.value.attr("to_numpy")(), out);
    if (kind == 'O') return object_rows(a.value.attr("to_numpy")(), out);
    return false;
  }
  if (is_text_dtype(dtype)) {
    if (auto c = vmr::view_arrow_text(a.value); c && arrow_rows(*c, out)) return true;
    return object_rows(a.value.attr("to_numpy")(py::arg("dtype") = "O", py::arg("na_value") = py::none()), out);
  }
  return false;
}

py::object host_int(py::handle v) {
  PyObject* r = PyNumber_Long(v.ptr());
  if (!r) vmr::rethrow();
  return py::reinterpret_steal<py::object>(r);
}

namespace {

constexpr const char* non_integer_years = "Non-integer years and months are ambiguous and not currently supported.";

void cell_int(PyObject* cell, Ints& out, size_t i, Whole mode) {
  if (!cell || is_missing(cell)) {
    out.missing[i] = 1;
    return;
  }
  py::object n;
  if (mode == Whole::cut || PyLong_Check(cell)) {
    n = host_int(cell);
  } else if (PyFloat_Check(cell)) {
    const double d = PyFloat_AS_DOUBLE(cell);
    if (d != std::trunc(d)) vmr::raise(PyExc_ValueError, non_integer_years);
    n = host_int(cell);
  } else {
    // Anything else as relativedelta itself judges it.
    n = relativedelta_type.get()(py::arg("years") = py::handle(cell)).attr("years");
  }
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (x == -1 && PyErr_Occurred()) vmr::rethrow();
  out.v[i] = overflow ? (overflow > 0 ? LLONG_MAX : LLONG_MIN) : x;
}

}  // namespace

Ints int_rows(const Arg& a, Py_ssize_t n, Whole mode) {
  Ints out;
  out.v.assign(static_cast<size_t>(n), 0);
  out.missing.assign(static_cast<size_t>(n), 0);
  if (a.shape == Shape::single) {
    Ints one{{0}, {0}};
    cell_int(a.value.ptr(), one, 0, mode);
    std::fill(out.v.begin(), out.v.end(), one.v[0]);
    std::fill(out.missing.begin(), out.missing.end(), one.missing[0]);
    return out;
  }
  py::object dtype = a.value.attr("dtype");
  const char kind = py::isinstance<py::dtype>(dtype) ? dtype.attr("kind").cast<std::string>()[0] : 'X';
  if (kind == 'i' || kind == 'u' || kind == 'b') {
    auto values = vmr::checked_array_of<std::int64_t>(a.value.attr("to_numpy")(), "int64", n, "counts");
    std::copy_n(values.data(), n, out.v.begin());
    return out;
  }
  if (kind == 'f') {
    auto values = vmr::checked_array_of<double>(a.value.attr("to_numpy")(), "float64", n, "counts");
    const double* d = values.data();
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (std::isnan(d[i])) {
        out.missing[i] = 1;
      } else if (std::isinf(d[i]) || std::fabs(d[i]) >= 9.2e18 || (mode == Whole::years && d[i] != std::trunc(d[i]))) {
        py::float_ cell(d[i]);
        cell_int(cell.ptr(), out, static_cast<size_t>(i), mode);  // the host's own refusal
      } else {
        out.v[i] = static_cast<std::int64_t>(d[i]);  // toward zero, as int() cuts
      }
    }
    return out;
  }
  py::object cells_obj = kind == 'O' ? a.value.attr("to_numpy")()
                                     : a.value.attr("to_numpy")(py::arg("dtype") = "O", py::arg("na_value") = py::none());
  py::array cells = vmr::checked_array(cells_obj, "O", n, "counts");
  const Py_ssize_t stride = cells.strides(0) / static_cast<Py_ssize_t>(sizeof(PyObject*));
  auto* data = static_cast<PyObject* const*>(cells.data());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Held across the conversion, which may run the cell's own code.
    const py::object cell = py::reinterpret_borrow<py::object>(data[i * stride]);
    cell_int(cell.ptr(), out, static_cast<size_t>(i), mode);
  }
  return out;
}

py::object make_series(py::handle values, const Rows& rows) {
  py::object index = rows.index ? rows.index : range_index(rows.n);
  return host().series_type(values, py::arg("index") = index, py::arg("name") = rows.name, py::arg("copy") = false);
}

py::array datetime64_ns(const std::vector<Moment>& rows, PyObject* out_of_range) {
  py::array_t<std::int64_t> out(static_cast<Py_ssize_t>(rows.size()));
  std::int64_t* data = out.mutable_data();
  const Py_ssize_t n = static_cast<Py_ssize_t>(rows.size());
  // The first row beyond the range is noted without the lock and raised once it is held again.
  const Py_ssize_t bad = vmr::without_lock_if(n, [&] {
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (cal::is_missing(rows[i])) data[i] = std::numeric_limits<std::int64_t>::min();
      else if (!cal::to_epoch_ns(rows[i], &data[i])) return i;
    }
    return Py_ssize_t{-1};
  });
  if (bad >= 0) {
    if (out_of_range) vmr::raise(out_of_range, "Overflow in int64 addition");
    raise_out_of_bounds(rows[static_cast<size_t>(bad)]);
  }
  return out.attr("view")("M8[ns]");
}

}  // namespace wrangle2::dt
