// Column type changes where pandas decides from the whole column: how finely dates and durations
// are written as text, whether numbers read from texts are whole, whether a column with a missing
// cell can become Boolean, where a lazy engine would decide them in each part. These give pandas'
// answer for the whole column, and what runs on each part; the engine layer runs them on the lazy
// engines (converted_as_pandas.cpp).
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "velmoracore/support/data/arrays.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "executor.hpp"
#include "py_names.hpp"
#include "wrangle.hpp"

namespace wrangle {
char type_kind(py::handle dtype) { return py::str(dtype.attr("kind")).cast<std::string>()[0]; }

bool is_numpy_type(py::handle dtype) { return vmr::is_instance(dtype, numpy_module.get().attr("dtype")); }

bool is_categorical_type(py::handle dtype) { return py::str(dtype).equal(py::str("category")); }

bool has_time_text(py::handle dtype) {
  if (!is_numpy_type(dtype)) return false;
  const char k = type_kind(dtype);
  return k == 'M' || k == 'm';
}

bool is_nullable_number(py::handle dtype) {
  if (is_numpy_type(dtype) || is_categorical_type(dtype)) return false;
  const char k = type_kind(dtype);
  return k == 'i' || k == 'u' || k == 'f' || k == 'b';
}

namespace {

// ---- the text form of dates and durations -------------------------------------------------
//
// pandas writes a column of dates as dates alone when every one is at midnight, else with the
// time of day, to the finest fraction of a second any of them has; durations as whole days when
// every one is, else each with its time of day. The level of a column says which.

constexpr int kFinestLevel = 4;  // nanoseconds

long long floor_mod(long long v, long long m) {
  long long r = v % m;
  return r < 0 ? r + m : r;
}

// The level of the cells of one pandas column of dates (0 midnight only, 1 to the second, 2
// milliseconds, 3 microseconds, 4 nanoseconds) or durations (0 whole days only, 1 any other).
int text_level(py::handle column) {
  py::object np = py::reinterpret_borrow<py::object>(numpy_module.get());
  py::object dtype = column.attr("dtype");
  const bool durations = type_kind(dtype) == 'm';
  const std::string unit = py::str(np.attr("datetime_data")(dtype)[py::int_(0)]);
  const long long per_second = unit == "s" ? 1 : unit == "ms" ? 1000 : unit == "us" ? 1000000 : 1000000000;
  const long long per_day = 86400 * per_second;
  py::array_t<int64_t> ticks = np.attr("ascontiguousarray")(column.attr("to_numpy")().attr("view")("i8"));
  const int64_t* v = ticks.data();
  const Py_ssize_t n = ticks.size();
  const int64_t not_a_time = INT64_MIN;
  int level = 0;
  vmr::without_lock_if(n, [&] {
    for (Py_ssize_t i = 0; i < n && level < (durations ? 1 : kFinestLevel); ++i) {
      if (v[i] == not_a_time) continue;
      if (durations) {
        if (v[i] % per_day != 0) level = 1;
        continue;
      }
      const long long fraction = floor_mod(v[i], per_second);
      int here = 0;
      if (per_second == 1000000000 && fraction % 1000 != 0) here = 4;
      else if (per_second >= 1000000 && (fraction / (per_second / 1000000)) % 1000 != 0) here = 3;
      else if (per_second >= 1000 && fraction != 0) here = 2;
      else if (floor_mod(v[i], per_day) != 0) here = 1;
      level = std::max(level, here);
    }
  });
  return level;
}

// One cell that makes pandas write a part of a column as it writes the whole column at `level`,
// in the column's type; None where the part needs none (level 0: no cell of the column needs
// more than any part has).
py::object sentinel_for(py::handle dtype, int level) {
  if (level == 0) return py::none();
  py::object step;
  const char* units[] = {"s", "s", "ms", "us", "ns"};
  step = pandas_timedelta.get()(1, units[type_kind(dtype) == 'm' ? 1 : level]);
  py::object cell = type_kind(dtype) == 'm' ? step : py::object(pandas_timestamp.get()(0) + step);
  py::list cells;
  cells.append(cell);
  return pandas_series.get()(cells, py::arg("dtype") = dtype);
}

// ---- pandas' text of dates and durations, written here -----------------------------------
//
// pandas writes each date or duration through Python-level formatting (a strftime or a format()
// call per cell). The same texts are written here in one pass over the column's ticks.

struct TicksUnit {
  long long per_second;
  long long per_day;
};

TicksUnit unit_of(py::handle dtype) {
  const std::string unit = py::str(numpy_module.get().attr("datetime_data")(dtype)[py::int_(0)]);
  const long long per_second = unit == "s" ? 1 : unit == "ms" ? 1000 : unit == "us" ? 1000000 : 1000000000;
  return {per_second, 86400 * per_second};
}

long long floor_div(long long v, long long m) { return (v - floor_mod(v, m)) / m; }

// The civil date of a count of days since 1970-01-01 (proleptic Gregorian calendar).
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// `v` (not negative) in decimal digits, at least `width` of them.
void append_padded(std::string& out, long long v, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) out += digits[--n];
}

// The text of one date, as pandas writes a column of naive dates at `level` (see text_level);
// false where pandas' writing of the year is not plain digits (years before 1000 or after 9999).
bool date_text(long long v, const TicksUnit& u, int level, std::string& out) {
  const long long day = floor_div(v, u.per_day);
  const long long in_day = v - day * u.per_day;
  long long y;
  unsigned m, d;
  civil_from_days(day, y, m, d);
  if (y < 1000 || y > 9999) return false;
  append_padded(out, y, 4);
  out += '-';
  append_padded(out, m, 2);
  out += '-';
  append_padded(out, d, 2);
  if (level == 0) return true;
  const long long seconds = in_day / u.per_second;
  const long long fraction_ns = (in_day % u.per_second) * (1000000000 / u.per_second);
  out += ' ';
  append_padded(out, seconds / 3600, 2);
  out += ':';
  append_padded(out, seconds / 60 % 60, 2);
  out += ':';
  append_padded(out, seconds % 60, 2);
  if (level == 2) {
    out += '.';
    append_padded(out, fraction_ns / 1000000, 3);
  } else if (level == 3) {
    out += '.';
    append_padded(out, fraction_ns / 1000, 6);
  } else if (level == 4) {
    out += '.';
    append_padded(out, fraction_ns, 9);
  }
  return true;
}

// The text of one duration as pandas writes it: whole days alone unless `long_form` (a column
// with any other duration) or the duration has a time of day; a negative one as its days below
// it and the time of day after them ("-1 days +23:00:00").
void duration_text(long long v, const TicksUnit& u, bool long_form, std::string& out) {
  const long long days = floor_div(v, u.per_day);
  const long long in_day = v - days * u.per_day;
  const long long seconds = in_day / u.per_second;
  const long long fraction_ns = (in_day % u.per_second) * (1000000000 / u.per_second);
  const long long h = seconds / 3600, mi = seconds / 60 % 60, sec = seconds % 60;
  const long long ms = fraction_ns / 1000000, us = fraction_ns / 1000 % 1000, ns = fraction_ns % 1000;
  out += std::to_string(days);
  out += " days";
  if (!(long_form || h || mi || sec || ms || us || ns)) return;
  out += v < 0 ? " +" : " ";
  append_padded(out, h, 2);
  out += ':';
  append_padded(out, mi, 2);
  out += ':';
  append_padded(out, sec, 2);
  if (ms || us || ns) {
    out += '.';
    append_padded(out, ms, 3);
    append_padded(out, us, 3);
    if (ns) append_padded(out, ns, 3);
  }
}

// What pandas' astype("str") makes of a missing date: its cell (the text "NaT" on the 2.x line, a
// missing cell of its text type from 3.0) and the type of its column of texts. Asked of pandas once.
struct MissingTimeText {
  py::object cell;
  py::object dtype;
  bool text = true;  // the cell is a text, written as it is in the pass
};

const MissingTimeText& missing_time_text() {
  MissingTimeText& known = vmr::module_state<MissingTimeText>();
  if (!known.dtype) {
    py::list cells;
    cells.append(py::none());
    py::object written = pandas_series.get()(cells, py::arg("dtype") = "datetime64[ns]").attr("astype")("str");
    known.cell = written.attr("iloc")[py::int_(0)];
    known.text = PyUnicode_Check(known.cell.ptr()) && py::str(known.cell).equal(py::str("NaT"));
    known.dtype = written.attr("dtype");
  }
  return known;
}

// pandas' texts of a pandas column of naive dates or durations at `level`, as a column of
// the type pandas writes them in, labelled like it; empty where a date's year is one pandas writes
// otherwise.
py::object time_texts(py::handle column, int level) {
  py::object np = py::reinterpret_borrow<py::object>(numpy_module.get());
  py::object dtype = column.attr("dtype");
  const bool durations = type_kind(dtype) == 'm';
  const TicksUnit u = unit_of(dtype);
  py::array_t<int64_t> ticks = np.attr("ascontiguousarray")(column.attr("to_numpy")().attr("view")("i8"));
  const int64_t* v = ticks.data();
  const Py_ssize_t n = ticks.size();
  std::string text;
  std::vector<size_t> ends;
  ends.reserve(static_cast<size_t>(n));
  bool written = true;
  vmr::without_lock_if(n, [&] {
    text.reserve(static_cast<size_t>(n) * 20);
    for (Py_ssize_t i = 0; i < n && written; ++i) {
      if (v[i] == INT64_MIN) text += "NaT";
      else if (durations) duration_text(v[i], u, level > 0, text);
      else written = date_text(v[i], u, level, text);
      ends.push_back(text.size());
    }
  });
  if (!written) return py::object();
  const MissingTimeText& missing = missing_time_text();
  py::array cells = vmr::new_object_array(n);
  PyObject** out = static_cast<PyObject**>(cells.mutable_data());
  size_t start = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* cell = nullptr;
    if (v[i] == INT64_MIN && !missing.text) {
      cell = Py_NewRef(missing.cell.ptr());
    } else {
      cell = PyUnicode_FromStringAndSize(text.data() + start, static_cast<Py_ssize_t>(ends[i] - start));
      if (!cell) vmr::rethrow();
    }
    out[i] = cell;
    start = ends[i];
  }
  py::object texts = pandas_series.get()(cells, py::arg("index") = column.attr("index"),
                                         py::arg("name") = column.attr("name"), py::arg("dtype") = "object",
                                         py::arg("copy") = false);
  // (a pandas whose texts are of a type of its own holds them so)
  if (!missing.dtype.equal(numpy_module.get().attr("dtype")("O"))) texts = texts.attr("astype")(missing.dtype);
  return texts;
}

}  // namespace

py::object written_times(py::handle column, int level) {
  py::object texts = time_texts(column, level);
  if (texts) return texts;
  // pandas' own writing, of the column and one cell that needs `level` (see sentinel_for).
  py::object part = py::reinterpret_borrow<py::object>(column);
  py::object sentinel = sentinel_for(part.attr("dtype"), level);
  if (sentinel.is_none()) return part.attr("astype")("str");
  py::object both = pandas_concat.get()(py::make_tuple(part, sentinel));
  texts = both.attr("astype")("str").attr("iloc")[py::slice(py::none(), py::int_(-1), py::none())];
  texts.attr("name") = part.attr("name");
  return texts;
}

int text_level_of(py::handle column) { return text_level(column); }

namespace {

// `__text_level__`: the level of one part of a lazy column, or with `rows` set, a column of the
// part's level for each of its rows (for parts that must keep their length).
py::object text_level_call(py::handle self, py::object part) {
  const int level = text_level(part);
  if (!truthy(vmr::attr_or(self, "rows", py::bool_(false)))) return py::int_(level);
  return pandas_series.get()(level, py::arg("index") = part.attr("index"), py::arg("dtype") = "int64");
}

// pandas' reading of a column as numbers (`read`): 0 whole numbers, 1 whole numbers beyond int64,
// 2 numbers with a fraction, 4 the texts left as they are (whole numbers beyond int64 beside a
// negative one or a gap).
int number_kind(py::handle read) {
  const char k = type_kind(read.attr("dtype"));
  return k == 'i' ? 0 : k == 'u' ? 1 : k == 'O' ? 4 : 2;
}

// `__convert_part__`: pandas' conversion of one part (`to`: "text", "integer", "decimal" or
// "boolean"); a text conversion with a `level` writes the part's dates or durations as pandas
// writes the whole column of that level;
// "boolean texts" reads texts as Booleans, held as objects with `objects`;
// "fill" fills the missing cells of the labels of `values` (a dictionary) with their values;
// "replace" replaces `old` by `new`, a part of objects staying one of objects; "number kind"
// how pandas reads the part as numbers, for each row (number_kind). Of a part of a frame:
// "number facts" how its column `name`, read as numbers already, was read (number_kind); "boolean survey" gives the Boolean facts of its column `name` (boolean_survey), "type" the
// column's type.
py::object convert_part_call(py::handle self, py::object part) {
  const std::string to = py::str(self.attr("to"));
  if (to == "fill") return part.attr("fillna")(py::arg("value") = self.attr("values"));
  if (to == "replace") {
    // pandas' replace of a single value in a column of objects: each cell equal to it (a missing
    // value: each missing cell) takes the new value. pandas' replace would make a part whose
    // objects all became numbers a column of numbers (and its missing texts NaN), where pandas
    // keeps the whole column's objects because its other cells stay texts: the part's cells are
    // replaced here, and it stays one of objects.
    py::object old_value = self.attr("old");
    py::object hit = is_missing(old_value) ? part.attr("isna")() : part.attr("__eq__")(old_value);
    py::object cells = part.attr("to_numpy")(py::arg("dtype") = "object", py::arg("copy") = true);
    cells.attr("__setitem__")(hit.attr("to_numpy")(py::arg("dtype") = "bool"), self.attr("new"));
    return pandas_series.get()(cells, py::arg("index") = part.attr("index"), py::arg("name") = part.attr("name"),
                               py::arg("dtype") = "object");
  }
  if (to == "integer") return part.attr("astype")(py::reinterpret_borrow<py::object>(builtin_int.get()));
  if (to == "decimal") {
    py::object read = pandas_to_numeric.get()(part);
    py::object dtype = vmr::attr_or(self, "dtype", py::none());
    return dtype.is_none() ? read : py::object(read.attr("astype")(dtype));
  }
  if (to == "number kind") {
    // How pandas reads the part's texts as numbers, for each of its rows: its kind (number_kind), 3
    // a text it cannot read.
    const int kind = vmr::guard_exception(
        [&] { return number_kind(pandas_to_numeric.get()(part)); },
        [](py::error_already_set& e) {
          if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
          return 3;
        });
    return pandas_series.get()(kind, py::arg("index") = part.attr("index"), py::arg("dtype") = "int64");
  }
  if (to == "number facts") return pandas_series.get()(py::make_tuple(number_kind(part.attr("__getitem__")(self.attr("name")))),
                                                       py::arg("dtype") = "int64");
  if (to == "unreadable") {
    py::object read = pandas_to_numeric.get()(part, py::arg("errors") = "coerce");
    return part.attr("notna")().attr("__and__")(read.attr("isna")());
  }
  if (to == "boolean") return part.attr("astype")("bool");
  if (to == "boolean texts") return booleans_of_texts(part, truthy(self.attr("objects")));
  if (to == "boolean survey") return boolean_survey(part.attr("__getitem__")(self.attr("name")));
  if (to == "type") {
    py::list type;
    type.append(part.attr("__getitem__")(self.attr("name")).attr("dtype"));
    return pandas_series.get()(type, py::arg("dtype") = "object");
  }
  py::object level = vmr::attr_or(self, "level", py::none());
  if (truthy(vmr::attr_or(self, "nan_missing", py::bool_(false))))
    part = part.attr("where")(part.attr("notna")(), numpy_module.get().attr("nan"));
  if (level.is_none()) return part.attr("astype")("str");
  return written_times(part, py::reinterpret_borrow<py::int_>(level).cast<int>());
}

}  // namespace

int whole_column_number_kind(const py::list& kinds) {
  bool whole = false, beyond = false, fraction = false;
  for (py::handle code : kinds) {
    const int kind = code.cast<int>();
    if (kind == 4) return 4;  // a part's texts pandas leaves: the whole column's too
    whole = whole || kind == 0;
    beyond = beyond || kind == 1;
    fraction = fraction || kind == 2;
  }
  // Whole numbers beyond int64 beside others: pandas' answer depends on the cells (uint64, float64,
  // or the texts left beside a negative whole number or a gap), which only the whole column tells.
  if (beyond && (whole || fraction)) return 5;
  if (beyond) return 1;
  if (fraction) return 2;
  return whole ? 0 : -1;
}

py::object conversion_of(const char* to, py::handle level) {
  py::object part = convert_part_class.get()();
  part.attr("to") = py::str(to);
  part.attr("level") = level;
  return part;
}

py::object part_column_type(py::handle name) {
  py::object conversion = conversion_of("type");
  conversion.attr("name") = name;
  return conversion;
}

void add_conversion_classes(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder part(ctx, "__convert_part__");
  part.attr("__doc__", py::str("pandas' conversion of one part of a lazy column (a partition, a "
                               "batch) to another type, or its fill by labels; it travels to worker processes with `to` and its values."));
  part.method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<convert_part_call>(),
               "The part converted as pandas converts the whole column."});
  part.build();
  vmr::ClassBuilder level(ctx, "__text_level__");
  level.attr("__doc__", py::str("How finely pandas writes the dates or durations of one part of a lazy column as text; it "
                                "travels to worker processes."));
  level.method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<text_level_call>(),
                "The part's level (0 whole days; for dates 1 seconds, 2 to 4 milli-, micro-, nanoseconds), or with "
                "`rows` a column of it for each row."});
  level.build();
}

}  // namespace wrangle