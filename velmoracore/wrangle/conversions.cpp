// Column type changes on the lazy engines. pandas decides some conversions from the whole column
// (how finely dates and durations are written as text, whether numbers read from texts are whole,
// whether a column with a missing cell can become Boolean), where Dask would decide them in each
// partition; pandas on Spark converts some by its own rules (dates to seconds, categories through
// their codes). These give pandas' answer for the whole column: the engines' pieces of the change
// of type (ColumnPieces), which the engine layer runs, and what they run on each part.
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
#include "velmoracore/support/interop/typed.hpp"
#include "step_engines.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

constinit vmr::Import numpy_module{"numpy"};
constinit vmr::Import pandas_series{"pandas", "Series"};
constinit vmr::Import pandas_concat{"pandas", "concat"};
constinit vmr::Import pandas_timestamp{"pandas", "Timestamp"};
constinit vmr::Import pandas_timedelta{"pandas", "Timedelta"};
constinit vmr::Import pandas_categorical{"pandas", "Categorical"};
constinit vmr::Import pandas_to_numeric{"pandas", "to_numeric"};
constinit vmr::Import convert_part_class{"velmoracore.wrangle", "__convert_part__"};
constinit vmr::Import text_level_class{"velmoracore.wrangle", "__text_level__"};
constinit vmr::Import spark_expression_class{"velmoracore.wrangle", "__spark_expression__"};

char kind_of(py::handle dtype) { return py::str(dtype.attr("kind")).cast<std::string>()[0]; }

bool is_numpy_type(py::handle dtype) { return vmr::is_instance(dtype, numpy_module.get().attr("dtype")); }

bool is_category(py::handle dtype) { return py::str(dtype).equal(py::str("category")); }

}  // namespace

bool has_time_text(py::handle dtype) {
  if (!is_numpy_type(dtype)) return false;
  const char k = kind_of(dtype);
  return k == 'M' || k == 'm';
}

namespace {

// pandas' column types whose missing cell is NA (Int64, Float64, boolean, ...), numbers or Booleans.
bool is_nullable_number(py::handle dtype) {
  if (is_numpy_type(dtype) || is_category(dtype)) return false;
  const char k = kind_of(dtype);
  return k == 'i' || k == 'u' || k == 'f' || k == 'b';
}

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
  const bool durations = kind_of(dtype) == 'm';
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
  step = pandas_timedelta.get()(1, units[kind_of(dtype) == 'm' ? 1 : level]);
  py::object cell = kind_of(dtype) == 'm' ? step : py::object(pandas_timestamp.get()(0) + step);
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

// pandas' texts of a pandas column of naive dates or durations at `level`, as a column of
// objects labelled like it; empty where a date's year is one pandas writes otherwise.
py::object time_texts(py::handle column, int level) {
  py::object np = py::reinterpret_borrow<py::object>(numpy_module.get());
  py::object dtype = column.attr("dtype");
  const bool durations = kind_of(dtype) == 'm';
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
  py::array cells = vmr::new_object_array(n);
  PyObject** out = static_cast<PyObject**>(cells.mutable_data());
  size_t start = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* cell = PyUnicode_FromStringAndSize(text.data() + start, static_cast<Py_ssize_t>(ends[i] - start));
    if (!cell) vmr::rethrow();
    out[i] = cell;
    start = ends[i];
  }
  return pandas_series.get()(cells, py::arg("index") = column.attr("index"), py::arg("name") = column.attr("name"),
                             py::arg("copy") = false);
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

// `__text_level__`: the level of one Dask partition, or with `rows` set, a column of the batch's
// level for each of its rows (pandas on Spark's batches must keep their length).
py::object text_level_call(py::handle self, py::object part) {
  const int level = text_level(part);
  if (!truthy(vmr::attr_or(self, "rows", py::bool_(false)))) return py::int_(level);
  return pandas_series.get()(level, py::arg("index") = part.attr("index"), py::arg("dtype") = "int64");
}

// `__convert_part__`: pandas' conversion of one part (`to`: "text", "integer", "decimal" or
// "boolean"); a text conversion with a `level` writes the part's dates or durations as pandas
// writes the whole column of that level;
// "boolean texts" reads texts as Booleans, held as objects with `objects`;
// "fill" fills the missing cells of the labels of `values` (a dictionary) with their values;
// "replace" replaces `old` by `new`, a part of objects staying one of objects. Of a part of a
// frame: "boolean survey" gives the Boolean facts of its column `name` (boolean_survey), "type" the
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
  if (to == "integer") return part.attr("astype")(py::module_::import("builtins").attr("int"));
  if (to == "decimal") {
    py::object read = pandas_to_numeric.get()(part);
    py::object dtype = vmr::attr_or(self, "dtype", py::none());
    return dtype.is_none() ? read : py::object(read.attr("astype")(dtype));
  }
  if (to == "number kind") {
    // How pandas reads the part's texts as numbers, for each of its rows: 0 whole numbers, 1 whole
    // numbers beyond int64, 2 numbers with a fraction, 3 a text it cannot read.
    const int kind = vmr::guard_exception(
        [&] {
          const char k = kind_of(pandas_to_numeric.get()(part).attr("dtype"));
          return k == 'i' ? 0 : k == 'u' ? 1 : 2;
        },
        [](py::error_already_set& e) {
          if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
          return 3;
        });
    return pandas_series.get()(kind, py::arg("index") = part.attr("index"), py::arg("dtype") = "int64");
  }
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

py::object conversion_of(const char* to, py::handle level = py::none()) {
  py::object part = convert_part_class.get()();
  part.attr("to") = py::str(to);
  part.attr("level") = level;
  return part;
}

// The level of a whole lazy column, in one pass that keeps nothing: each part's level for each of
// its rows, and their largest.
int whole_text_level(py::object column) {
  py::object levels = text_level_class.get()();
  levels.attr("rows") = py::bool_(true);
  py::object most = known_at_step(by_parts_of(column, levels, py::str("int64")).attr("max")());
  return is_missing(most) ? 0 : py::int_(most).cast<int>();
}

// `__spark_expression__`: the Spark column expression it holds, whatever column it is given (for
// a pandas-on-Spark column's spark.transform).
py::object spark_expression_call(py::handle self, py::handle) { return self.attr("expression"); }

// The pandas-on-Spark column that a Spark column expression over `column`'s frame computes.
py::object spark_transformed(py::object column, py::handle expression) {
  py::object maker = spark_expression_class.get()();
  maker.attr("expression") = expression;
  return column.attr("spark").attr("transform")(maker);
}

// The Spark type of pandas' converted values (of numpy type `dtype`, as objects `values`).
py::object spark_type_of(py::handle dtype, py::handle values) {
  py::object types = vmr::import_module("pyspark.sql.types");
  const char k = kind_of(dtype);
  if (k == 'i' || k == 'u') return types.attr("LongType")();
  if (k == 'f') return types.attr("DoubleType")();
  if (k == 'b') return types.attr("BooleanType")();
  bool texts = true, booleans = true;
  for (py::handle v : values) {
    if (is_missing(v)) continue;
    texts = texts && PyUnicode_Check(v.ptr());
    booleans = booleans && PyBool_Check(v.ptr());
  }
  if (texts) return types.attr("StringType")();
  if (booleans) return types.attr("BooleanType")();
  return py::object();
}

// A pandas-on-Spark categorical column converted as pandas converts its values. Spark holds the
// codes: `convert` turns a pandas column holding each code once (all of them and the missing one,
// or with `held` only those the column holds, found in one pass) into pandas' values, and Spark
// maps each code to its value.
py::object spark_categories(py::object column, const std::function<py::object(py::object)>& convert, bool held) {
  py::object dtype = column.attr("dtype");
  py::list wanted;
  if (held) {
    py::list found = known_at_step(column.attr("cat").attr("codes").attr("unique")()).attr("tolist")();
    found.attr("sort")();
    wanted = found;
  } else {
    wanted.append(-1);
    for (Py_ssize_t c = 0; c < static_cast<Py_ssize_t>(py::len(dtype.attr("categories"))); ++c) wanted.append(c);
  }
  py::object cells = pandas_series.get()(pandas_categorical.get().attr("from_codes")(wanted, py::arg("dtype") = dtype));
  py::object values = convert(cells);  // pandas' refusal is the step's
  py::list as_list = values.attr("tolist")();
  py::object spark_type = spark_type_of(values.attr("dtype"), as_list);
  if (!spark_type) {
    py::str shown = text_of(column.attr("name"));
    vmr::raise(PyExc_TypeError,
               "Column %U (category) converts to values of several types, which pandas on Spark cannot hold in "
               "one column",
               shown.ptr());
  }
  py::object functions = vmr::import_module("pyspark.sql.functions");
  py::object codes = column.attr("spark").attr("column");
  py::object none = functions.attr("lit")(py::none()).attr("cast")(spark_type);
  py::object mapped;
  for (size_t i = 0; i < wanted.size(); ++i) {
    py::object v = as_list[i];
    py::object value = is_missing(v) ? none : py::object(functions.attr("lit")(v).attr("cast")(spark_type));
    PyObject* is_code = PyObject_RichCompare(codes.ptr(), functions.attr("lit")(wanted[i]).ptr(), Py_EQ);
    if (!is_code) vmr::rethrow();
    py::object condition = py::reinterpret_steal<py::object>(is_code);
    mapped = mapped ? py::object(mapped.attr("when")(condition, value)) : py::object(functions.attr("when")(condition, value));
  }
  py::object expression = mapped ? py::object(mapped.attr("otherwise")(none)) : none;
  py::object result = spark_transformed(column, expression);
  // Spark holds one type in place of pandas' objects (Booleans beside a missing cell, as a rule).
  if (kind_of(values.attr("dtype")) == 'O') return declared_as_objects(result);
  return with_type(result, values.attr("dtype"), Eng::SPARK);
}

}  // namespace

void spark_check_whole_texts(py::object column) {
  // pandas refuses the first cell, in column order, that is missing or no whole number (Spark's
  // cast would make the one missing and fail for the other): that cell is found by Spark and
  // refused by pandas, with pandas' own error.
  py::object types = vmr::import_module("pyspark.sql.types");
  py::object values = column.attr("spark").attr("column");
  py::object refused = values.attr("isNull")().attr("__or__")(
      values.attr("try_cast")(types.attr("LongType")()).attr("isNull")());
  py::object marks = spark_transformed(column, refused);
  py::object first = first_marked(column, marks);
  if (py::len(first) == 0) return;
  first.attr("astype")(py::module_::import("builtins").attr("int"));
  // A text pandas reads as a whole number and Spark does not ("1_000").
  py::str shown = text_of(column.attr("name"));
  py::object cell = first.attr("iloc")[py::int_(0)];
  vmr::raise(PyExc_ValueError, "Column %U holds %R, a whole number to pandas that pandas on Spark cannot read as one",
             shown.ptr(), cell.ptr());
}

py::object spark_durations_replaced(py::object column, py::handle old_value, py::handle new_value) {
  // Its replace takes no durations.
  py::object functions = vmr::import_module("pyspark.sql.functions");
  py::object values = column.attr("spark").attr("column");
  py::object type = column.attr("spark").attr("data_type");
  py::object by = new_value.is_none() ? functions.attr("lit")(py::none()).attr("cast")(type)
                                      : functions.attr("lit")(new_value).attr("cast")(type);
  PyObject* found = PyObject_RichCompare(values.ptr(), functions.attr("lit")(old_value).attr("cast")(type).ptr(), Py_EQ);
  if (!found) vmr::rethrow();
  py::object expression =
      functions.attr("when")(py::reinterpret_steal<py::object>(found), by).attr("otherwise")(values);
  return spark_transformed(column, expression).attr("rename")(column.attr("name"));
}

py::object spark_durations_filled(py::object column, py::handle value) {
  py::object functions = vmr::import_module("pyspark.sql.functions");
  py::object values = column.attr("spark").attr("column");
  py::object type = column.attr("spark").attr("data_type");
  py::object expression = functions.attr("coalesce")(values, functions.attr("lit")(value).attr("cast")(type));
  return spark_transformed(column, expression).attr("rename")(column.attr("name"));
}

py::object objects_replaced(py::object column, py::handle old_value, py::handle new_value) {
  py::object replace = conversion_of("replace");
  replace.attr("old") = old_value;
  replace.attr("new") = new_value;
  return by_parts_of(column, replace, py::str("object"));
}

py::object filled_by_parts(py::object column, py::handle values) {
  py::object fill = conversion_of("fill");
  fill.attr("values") = values;
  return by_parts_of(column, fill, column.attr("dtype"));
}

py::object times_as_texts(py::object column) {
  py::int_ level(whole_text_level(column));
  return by_parts_of(column, conversion_of("text", level), py::str("object"));
}

py::object spark_texts(py::object column) {
  py::object dtype = column.attr("dtype");
  if (kind_of(dtype) == 'O' && !is_category(dtype) &&
      std::string(py::str(py::type::handle_of(column.attr("spark").attr("data_type")).attr("__name__"))) == "BooleanType") {
    // Booleans held as objects beside a missing cell: Spark holds the missing one as null (None),
    // pandas as NaN (its Boolean readings of texts and categories, and of a file's column), which
    // it writes "nan".
    py::object conversion = conversion_of("text");
    conversion.attr("nan_missing") = py::bool_(true);
    return by_parts_of(column, conversion, py::str("object"));
  }
  // pandas on Spark writes a missing cell of a nullable number as NaN (pandas: <NA>), and a
  // missing category as None (pandas: nan).
  if (is_category(dtype))
    return spark_categories(column, [](py::object cells) { return cells.attr("astype")("str"); }, false);
  // Its numbers with a fraction it writes in Java's words (1.0E10, where pandas writes 10000000000.0).
  if (is_nullable_number(dtype) || (is_numpy_type(dtype) && kind_of(dtype) == 'f'))
    return by_parts_of(column, conversion_of("text"), py::str("object"));
  return py::object();
}

namespace {

// Decimal of a pandas-on-Spark column of texts (which pandas on Spark reads as 32-bit numbers):
// pandas' reading of each batch, in the type pandas gives the whole column (whole numbers where
// every text reads as one, and for a column of objects none is missing; nullable ones for pandas'
// own texts), found in one pass. A text pandas cannot read is refused at the step with pandas'
// error, for the first such cell.
py::object spark_decimals(py::object column) {
  py::object dtype = column.attr("dtype");
  py::object most = by_parts_of(column, conversion_of("number kind"), py::str("int64")).attr("max")();
  if (!is_missing(most) && py::int_(most).cast<int>() == 3) {
    py::object marks = by_parts_of(column, conversion_of("unreadable"), py::str("bool"));
    pandas_to_numeric.get()(first_marked(column, marks));
  }
  py::object read;
  if (is_missing(most)) {
    read = pandas_to_numeric.get()(pandas_series.get()(py::list(), py::arg("dtype") = dtype)).attr("dtype");
  } else {
    const bool nullable = !is_numpy_type(dtype);
    const int kind = py::int_(most).cast<int>();
    const char* names[][2] = {{"int64", "Int64"}, {"uint64", "UInt64"}, {"float64", "Float64"}};
    read = ns("pd").attr("api").attr("types").attr("pandas_dtype")(names[kind == 3 ? 2 : kind][nullable ? 1 : 0]);
  }
  py::object conversion = conversion_of("decimal");
  conversion.attr("dtype") = read;
  return by_parts_of(column, conversion, read);
}

}  // namespace


py::object spark_numbers(py::object column, bool whole) {
  py::object dtype = column.attr("dtype");
  // (a categorical type's kind is the objects' too)
  if (!whole && kind_of(dtype) == 'O' && !is_category(dtype)) return spark_decimals(column);
  if (has_time_text(dtype)) {
    // pandas gives nanoseconds (a missing one the smallest int64); pandas on Spark gives seconds.
    return by_parts_of(column, conversion_of(whole ? "integer" : "decimal"), py::str("int64"));
  }
  if (is_category(dtype)) {
    return spark_categories(
        column,
        [whole](py::object cells) -> py::object {
          if (whole) return cells.attr("astype")(py::module_::import("builtins").attr("int"));
          return pandas_to_numeric.get()(cells);
        },
        true);
  }
  if (whole && of_text_type(column)) {
    // Spark's cast makes a missing text missing, where pandas refuses it; the first refused cell is
    // found once, and a column without one needs no other pass.
    spark_check_whole_texts(column);
    return spark_whole_numbers(column);
  }
  return py::object();
}

py::object spark_whole_numbers(py::object column) {
  py::object as_int = py::module_::import("builtins").attr("int");
  if (kind_of(column.attr("dtype")) != 'f') return column.attr("astype")(as_int);
  // pandas on Spark refuses a missing decimal in words of its own, where pandas raises its
  // IntCastingNaNError.
  return vmr::guard_exception(
      [&]() -> py::object { return column.attr("astype")(as_int); },
      [&](py::error_already_set& err) -> py::object {
        if (!err.matches(PyExc_ValueError) || !truthy(text_of(err.value()).attr("__contains__")("missing values")))
          throw;
        py::object cast_error = vmr::import_module("pandas.errors").attr("IntCastingNaNError");
        vmr::raise_object(cast_error.ptr(), py::str("Cannot convert non-finite values (NA or inf) to integer"));
      });
}

py::object nullable_booleans(py::object column) {
  if (!is_nullable_number(column.attr("dtype"))) return py::object();
  // pandas cannot make Booleans of a missing cell, and leaves the column as it is.
  return misses_a_cell(column) ? column : py::object(column.attr("astype")("bool"));
}

py::object spark_booleans(py::object column) {
  py::object dtype = column.attr("dtype");
  if (is_category(dtype))
    return spark_categories(column, [](py::object cells) { return cells.attr("astype")("bool"); }, false);
  if (has_time_text(dtype)) return by_parts_of(column, conversion_of("boolean"), py::str("bool"));
  return py::object();
}

py::object dask_booleans(py::object column) {
  if (!is_category(column.attr("dtype"))) return py::object();
  // pandas keeps a missing category missing, among the Booleans as objects.
  py::object booleans = column.attr("astype")("bool");
  return misses_a_cell(column) ? py::object(booleans.attr("astype")("object")) : booleans;
}

py::object dask_decimal_type(py::handle types, py::handle declared) {
  // pandas reads the whole column as decimals where any part of it needs them.
  py::object common;
  bool alike = true;
  for (py::handle t : types) {
    if (!common) common = py::reinterpret_borrow<py::object>(t);
    if (equals(t, common)) continue;
    alike = false;
    if (kind_of(t) == 'f' && kind_of(common) != 'f') common = py::reinterpret_borrow<py::object>(t);
    else if (kind_of(common) != 'f' && is_numpy_type(t) && is_numpy_type(common))
      common = numpy_module.get().attr("result_type")(common, t);
  }
  if (!common || (alike && equals(common, declared))) return py::object();
  return common;
}

py::object part_column_type(py::handle name) {
  py::object conversion = conversion_of("type");
  conversion.attr("name") = name;
  return conversion;
}

py::object dask_boolean_part(py::handle name) {
  py::object survey = conversion_of("boolean survey");
  survey.attr("name") = name;
  return survey;
}

py::object dask_booleans_read(py::object column, bool missing) {
  // Every part holds the type of the whole column's reading: one without a missing cell would
  // hold Booleans where another holds objects.
  py::object reading = conversion_of("boolean texts");
  reading.attr("objects") = py::bool_(missing);
  return by_parts_of(column, reading, py::str(missing ? "object" : "bool"));
}

void add_conversion_classes(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder part(ctx, "__convert_part__");
  part.attr("__doc__", py::str("pandas' conversion of one part of a lazy column (a Dask partition, a batch of pandas on "
                               "Spark) to another type, or its fill by labels; it travels to worker processes with `to` and its values."));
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
  vmr::ClassBuilder expression(ctx, "__spark_expression__");
  expression.attr("__doc__", py::str("Gives a pandas-on-Spark column's spark.transform the Spark column expression it "
                                     "holds (`expression`)."));
  expression.method({"__call__", {{"self"}, {"column"}}, nullptr, vmr::typed<spark_expression_call>(),
                     "The expression held, whatever column is given."});
  expression.build();
}

}  // namespace wrangle
