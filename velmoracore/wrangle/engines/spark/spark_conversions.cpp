// pandas on Spark's own conversions, where it converts otherwise than pandas: dates to seconds,
// categories through their codes (Spark holds the codes), one type of value per column, numbers with
// a fraction written in Java's words, its own rules for texts; and its rename, which finds names
// blind to case. Each gives pandas' answer for the whole column, made of Spark's own expressions
// where it can; the change of type's table of them (spark_column_pieces) is run by its declaration
// (converted_as_pandas.cpp).
#include <cmath>
#include <functional>
#include <string>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

py::object spark_library() { return py::reinterpret_borrow<py::object>(spark_pandas.get()); }

// pandas on Spark names the Spark column after the new label, so a label the frame has already
// would name two Spark columns alike, which it cannot bring back: the label alone is changed (also
// where labels repeat: pandas on Spark would rename neither of two alike).
py::object spark_renamed(py::object df, py::handle from, py::handle to) {
  py::list labels;
  py::list given = spark_column_labels(df);  // a copy: the comparisons run Python code
  for (py::handle label : given) {
    const bool renamed = py::len(label) == 1 && equals(label[py::int_(0)], from);
    labels.append(renamed ? py::make_tuple(to) : py::reinterpret_borrow<py::object>(label));
  }
  return spark_labelled(df, labels, to);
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
  const char k = type_kind(dtype);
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

// pandas' texts whose missing cell is NaN (its "str" type), not <NA>.
bool nan_marked_texts(py::handle dtype) { return py::str(dtype).equal(py::str("str")); }

// What Spark holds where pandas on Spark declares a column of objects: pandas' objects were texts,
// Booleans or numbers (beside missing cells, None), and Spark holds them in its type for that kind.
enum class HeldAs { texts, booleans, numbers, fractions, other };

HeldAs held_as(py::handle column) {
  if (type_kind(column.attr("dtype")) != 'O' || is_categorical_type(column.attr("dtype"))) return HeldAs::other;
  const std::string name = py::str(py::type::handle_of(column.attr("spark").attr("data_type")).attr("__name__"));
  if (name == "StringType") return HeldAs::texts;
  if (name == "BooleanType") return HeldAs::booleans;
  if (name == "ByteType" || name == "ShortType" || name == "IntegerType" || name == "LongType") return HeldAs::numbers;
  if (name == "FloatType" || name == "DoubleType") return HeldAs::fractions;
  return HeldAs::other;
}

// Whether a column pandas on Spark declares as numpy's whole numbers or Booleans holds missing
// cells (a Spark table's nullable column does): pandas reads it as numbers with a fraction (NaN for
// the missing ones) or as objects (None), and converts those. Computed at the step, where the
// column can hold them.
bool nulls_beside_numpy_type(py::handle column) {
  py::object dtype = column.attr("dtype");
  if (!is_numpy_type(dtype)) return false;
  const char k = type_kind(dtype);
  if (k != 'i' && k != 'u' && k != 'b') return false;
  return truthy(column.attr("spark").attr("nullable")) && misses_a_cell(column);
}

// A pandas-on-Spark categorical column converted as pandas converts its values. Spark holds the
// codes: `convert` turns a pandas column holding each code once (all of them and the missing one,
// or with `held` only those the column holds, found in one pass) into pandas' values, and Spark
// maps each code to its value.
// The codes a pandas-on-Spark categorical column holds, sorted, found in one pass.
py::list spark_held_codes(py::handle column) {
  py::list found = known_at_step(column.attr("cat").attr("codes").attr("unique")()).attr("tolist")();
  found.attr("sort")();
  return found;
}

// (`held_codes`: the codes held, found already; else found here where `held`)
py::object spark_categories(py::object column, const std::function<py::object(py::object)>& convert, bool held,
                            py::handle held_codes = py::handle()) {
  py::object dtype = column.attr("dtype");
  py::list wanted;
  if (held) {
    wanted = held_codes ? py::reinterpret_borrow<py::list>(held_codes) : spark_held_codes(column);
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
  if (type_kind(values.attr("dtype")) == 'O') return declared_as_objects(result);
  return with_type(result, values.attr("dtype"), Eng::SPARK);
}

py::object spark_texts(py::object column) {
  py::object dtype = column.attr("dtype");
  if (type_kind(dtype) == 'O' && !is_categorical_type(dtype) &&
      std::string(py::str(py::type::handle_of(column.attr("spark").attr("data_type")).attr("__name__"))) == "BooleanType") {
    // Booleans held as objects beside a missing cell: Spark holds the missing one as null (None),
    // pandas as NaN (its Boolean readings of texts and categories, and of a file's column), which
    // it writes "nan".
    py::object conversion = conversion_of("text");
    conversion.attr("nan_missing") = py::bool_(true);
    return by_parts_of(column, conversion, py::str("object"));
  }
  if (nulls_beside_numpy_type(column)) {
    if (type_kind(dtype) != 'b')  // pandas writes the numbers with a fraction it reads, and NaN
      return by_parts_of(column.attr("astype")("float64"), conversion_of("text"), py::str("object"));
    py::object f = vmr::import_module("pyspark.sql.functions");
    py::object values = column.attr("spark").attr("column");
    py::object written = f.attr("when")(values.attr("isNull")(), "None")
                             .attr("when")(values, "True")
                             .attr("otherwise")("False");
    return declared_as_objects(spark_transformed(column, written));
  }
  if (held_as(column) == HeldAs::numbers) {
    // Objects Spark holds as whole numbers: pandas writes each as Python does, a missing one (None)
    // "None", where pandas on Spark writes "NaN".
    py::object f = vmr::import_module("pyspark.sql.functions");
    py::object values = column.attr("spark").attr("column");
    py::object written = f.attr("when")(values.attr("isNull")(), "None").attr("otherwise")(values.attr("cast")("string"));
    return declared_as_objects(spark_transformed(column, written));
  }
  if (nan_marked_texts(dtype)) {
    // pandas' texts marked missing by NaN write it "nan"; pandas on Spark writes "<NA>".
    py::object f = vmr::import_module("pyspark.sql.functions");
    py::object values = column.attr("spark").attr("column");
    return declared_as_objects(spark_transformed(column, f.attr("coalesce")(values, f.attr("lit")("nan"))));
  }
  // pandas on Spark writes a missing cell of a nullable number as NaN (pandas: <NA>), and a
  // missing category as None (pandas: nan).
  if (is_categorical_type(dtype))
    return spark_categories(column, [](py::object cells) { return cells.attr("astype")("str"); }, false);
  // Its numbers with a fraction it writes in Java's words (1.0E10, where pandas writes 10000000000.0).
  if (is_nullable_number(dtype) || (is_numpy_type(dtype) && type_kind(dtype) == 'f'))
    return by_parts_of(column, conversion_of("text"), py::str("object"));
  return py::object();
}

// Decimal of a pandas-on-Spark column of texts (which pandas on Spark reads as 32-bit numbers):
// the type pandas gives the whole column (whole numbers where every text reads as one, and for a
// column of objects none is missing; nullable ones for pandas' own texts), from the kinds of its
// batches, found in one pass (where those leave it open, from the whole column's cells); None where
// pandas leaves the texts as they are. A text pandas cannot read is refused at the step with
// pandas' error, for the first such cell. Each batch is then read by pandas in that type.
py::object spark_decimal_read(py::object column) {
  py::object dtype = column.attr("dtype");
  py::list kinds = known_at_step(by_parts_of(column, conversion_of("number kind"), py::str("int64")).attr("unique")())
                       .attr("tolist")();
  if (vmr::contains(kinds, py::int_(3))) {
    py::object marks = by_parts_of(column, conversion_of("unreadable"), py::str("bool"));
    pandas_to_numeric.get()(first_marked(column, marks));
  }
  int kind = whole_column_number_kind(kinds);
  if (kind == 5) {
    py::object read = pandas_to_numeric.get()(known_at_step(column)).attr("dtype");
    if (type_kind(read) == 'O') return py::none();
    return read;
  }
  if (kind == 4) return py::none();
  if (kind < 0) return pandas_to_numeric.get()(pandas_series.get()(py::list(), py::arg("dtype") = dtype)).attr("dtype");
  // (pandas' texts marked missing by NaN read as numpy's numbers)
  const bool nullable = !is_numpy_type(dtype) && !nan_marked_texts(dtype);
  const char* names[][2] = {{"int64", "Int64"}, {"uint64", "UInt64"}, {"float64", "Float64"}};
  return pandas_types.get().attr("pandas_dtype")(names[kind][nullable ? 1 : 0]);
}

// ---- Integer ---------------------------------------------------------------------------------
//
// pandas converts the whole column by int() or refuses it, for a cell it finds from the column's
// values. What that needs is asked of the whole column in one Spark select, computed at the step
// with the step's other questions: the first refused cell in column order (each row's place in it
// is Spark's position of the row in its partition, after its partition's index), and beside it
// whether a text is missing, the codes a categorical column holds, or whether a number overflows
// Spark's cast. pandas' refusal is raised from the answer; the conversion is then pandas on Spark's
// cast, planned without the checks pandas on Spark's astype would run a job for.

// How Integer converts a column, by its type and what Spark holds.
enum class WholeRoute {
  times,    // dates and durations: pandas' nanoseconds, on each batch
  codes,    // categories: int() of the values of the codes held, mapped by Spark
  objects,  // objects Spark holds as numbers or Booleans: int() of each (None, NaN, infinities refused)
  texts,    // texts: int() of each (a missing text, or one that is no whole number, refused)
  numbers,  // numbers with a fraction, pandas' nullable numbers (a missing or infinite one refused)
  whole,    // numpy's whole numbers and Booleans (a missing cell of a nullable Spark column refused)
  other,    // anything else: pandas on Spark's astype, whose cast is checked at the step
};

bool spark_type_named(py::handle column, std::initializer_list<const char*> names) {
  const std::string name = py::str(py::type::handle_of(column.attr("spark").attr("data_type")).attr("__name__"));
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

bool spark_fractions(py::handle column) { return spark_type_named(column, {"FloatType", "DoubleType"}); }

WholeRoute whole_route(py::handle column) {
  py::object dtype = column.attr("dtype");
  const HeldAs held = held_as(column);
  if (held == HeldAs::numbers || held == HeldAs::fractions || held == HeldAs::booleans) return WholeRoute::objects;
  if (has_time_text(dtype)) return WholeRoute::times;
  if (is_categorical_type(dtype)) return WholeRoute::codes;
  if (of_text_type(column)) return WholeRoute::texts;
  const char k = type_kind(dtype);
  if (is_nullable_number(dtype) || (is_numpy_type(dtype) && k == 'f')) return WholeRoute::numbers;
  if (is_numpy_type(dtype) && (k == 'i' || k == 'u' || k == 'b') &&
      spark_type_named(column, {"ByteType", "ShortType", "IntegerType", "LongType", "BooleanType"}))
    return WholeRoute::whole;
  return WholeRoute::other;
}

py::object spark_compared(py::handle a, py::handle b, int op) {
  PyObject* compared = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!compared) vmr::rethrow();
  return py::reinterpret_steal<py::object>(compared);
}

py::object spark_or(py::handle a, py::handle b) { return a.attr("__or__")(b); }

// The column's astype(int) as pandas on Spark plans it (Spark's cast to its whole numbers), without
// the passes its astype would run to check for missing cells, which the step has answered.
py::object spark_cast_to_whole(py::object column) {
  py::object types = vmr::import_module("pyspark.sql.types");
  return spark_transformed(column, column.attr("spark").attr("column").attr("cast")(types.attr("LongType")()));
}

// pandas on Spark's astype(int), refused as pandas refuses it: pandas on Spark refuses a missing
// decimal in words of its own, where pandas raises its IntCastingNaNError.
py::object spark_whole_numbers(py::object column) {
  py::object as_int = py::reinterpret_borrow<py::object>(builtin_int.get());
  if (type_kind(column.attr("dtype")) != 'f') return column.attr("astype")(as_int);
  return vmr::guard_exception(
      [&]() -> py::object { return column.attr("astype")(as_int); },
      [&](py::error_already_set& err) -> py::object {
        if (!err.matches(PyExc_ValueError) || !truthy(text_of(err.value()).attr("__contains__")("missing values")))
          throw;
        py::object cast_error = vmr::import_module("pandas.errors").attr("IntCastingNaNError");
        vmr::raise_object(cast_error.ptr(), py::str("Cannot convert non-finite values (NA or inf) to integer"));
      });
}

// pandas' int() of one cell, in a column of `dtype`: pandas' refusal of it raised.
void pandas_whole_of(py::handle cell, py::handle dtype) {
  py::list one;
  one.append(cell);
  pandas_series.get()(one, py::arg("dtype") = dtype).attr("astype")(py::reinterpret_borrow<py::object>(builtin_int.get()));
}

py::list spark_integer_asked(py::object column) {
  py::list asked;
  const WholeRoute route = whole_route(column);
  if (route == WholeRoute::times || route == WholeRoute::other) return asked;
  if (route == WholeRoute::whole && !truthy(column.attr("spark").attr("nullable"))) return asked;
  py::object frame = spark_frame_of(column);
  if (frame.is_none()) vmr::raise(PyExc_RuntimeError, "a pandas-on-Spark column without its Spark frame");
  py::object f = py::reinterpret_borrow<py::object>(spark_functions.get());
  py::object values = column.attr("spark").attr("column");
  py::list answers;
  if (route == WholeRoute::codes) {
    py::object rows = frame.attr("select")(column.attr("cat").attr("codes").attr("spark").attr("column").attr("alias")("c"));
    answers.append(f.attr("sort_array")(f.attr("collect_set")(f.attr("col")("c"))).attr("alias")("codes"));
    asked.append(rows.attr("select")(*answers));
    return asked;
  }
  // Each row's cell as the refusal tells it, whether pandas refuses it (never null), its place.
  py::object cell = values, refused = values.attr("isNull")();
  if (route == WholeRoute::texts) {
    py::object types = vmr::import_module("pyspark.sql.types");
    refused = spark_or(refused, values.attr("try_cast")(types.attr("LongType")()).attr("isNull")());
  } else if (route == WholeRoute::objects || (route == WholeRoute::numbers && spark_fractions(column))) {
    // (objects: what the refused cell was, 1 None, 2 NaN, 3 infinite, 4 minus infinite, 0 none)
    py::object nan = f.attr("isnan")(values);
    py::object plus = spark_compared(values, f.attr("lit")(py::float_(INFINITY)), Py_EQ);
    py::object minus = spark_compared(values, f.attr("lit")(py::float_(-INFINITY)), Py_EQ);
    if (route == WholeRoute::objects) {
      py::object kind = f.attr("when")(values.attr("isNull")(), 1);
      if (held_as(column) == HeldAs::fractions) kind = kind.attr("when")(nan, 2).attr("when")(plus, 3).attr("when")(minus, 4);
      cell = kind.attr("otherwise")(0);
      refused = spark_compared(cell, f.attr("lit")(0), Py_NE);
    } else {
      refused = f.attr("coalesce")(spark_or(spark_or(spark_or(refused, nan), plus), minus), f.attr("lit")(true));
    }
  }
  py::object rows = frame.attr("select")(cell.attr("alias")("c"), refused.attr("alias")("r"),
                                         f.attr("monotonically_increasing_id")().attr("alias")("o"));
  py::object c = f.attr("col")("c"), r = f.attr("col")("r");
  // (a struct, so that a refused cell that is missing is told from no refused cell)
  answers.append(f.attr("min_by")(f.attr("struct")(c), f.attr("when")(r, f.attr("col")("o"))).attr("alias")("first"));
  if (route == WholeRoute::texts) answers.append(f.attr("max")(c.attr("isNull")().attr("cast")("int")).attr("alias")("gap"));
  if (route == WholeRoute::numbers && spark_fractions(column)) {
    // numbers Spark's cast cannot hold (pandas' cast wraps them; Spark's refuses them)
    py::object edge = f.attr("lit")(py::float_(9223372036854775808.0));
    py::object beyond = spark_or(spark_compared(c, edge, Py_GE), spark_compared(c, edge.attr("__neg__")(), Py_LT));
    answers.append(f.attr("max")(f.attr("when")(r, 0).attr("otherwise")(beyond.attr("cast")("int"))).attr("alias")("beyond"));
  }
  asked.append(rows.attr("select")(*answers));
  return asked;
}

py::object spark_integer_known(py::object column, const py::list& answers) {
  const WholeRoute route = whole_route(column);
  py::object dtype = column.attr("dtype");
  if (route == WholeRoute::other) {
    // pandas on Spark's own refusal, and its cast run at the step (a type no question covers)
    check_computes(spark_whole_numbers(column), Eng::SPARK, PyExc_ValueError);
    return py::none();
  }
  if (answers.empty()) return py::none();
  py::list rows = py::list(answers[0]);
  if (rows.empty()) vmr::raise(PyExc_RuntimeError, "the Spark select of Integer's questions gave no row");
  py::object row = rows[0];
  if (route == WholeRoute::codes) {
    py::object held = row.attr("__getitem__")("codes");
    py::list codes = held.is_none() ? py::list() : py::list(held);
    py::object cells = pandas_series.get()(pandas_categorical.get().attr("from_codes")(codes, py::arg("dtype") = dtype));
    cells.attr("astype")(py::reinterpret_borrow<py::object>(builtin_int.get()));  // pandas' refusal is the step's
    return codes;
  }
  py::object first = row.attr("__getitem__")("first");
  py::object cell = first.is_none() ? py::object() : py::object(first[py::int_(0)]);
  switch (route) {
    case WholeRoute::objects: {
      if (!cell) break;
      const int k = py::int_(cell).cast<int>();
      pandas_whole_of(k == 1 ? py::object(py::none()) : py::object(py::float_(k == 2 ? NAN : k == 3 ? INFINITY : -INFINITY)),
                      py::str("object"));
      break;
    }
    case WholeRoute::texts: {
      const bool gap = truthy(row.attr("__getitem__")("gap"));
      integer_refused_as_pandas(dtype, [&] { return gap; }, [&] {
        if (!cell) return;
        pandas_whole_of(cell, dtype);
        // A text pandas reads as a whole number and Spark does not ("1_000").
        py::str shown = text_of(column.attr("name"));
        vmr::raise(PyExc_ValueError, "Column %U holds %R, a whole number to pandas that pandas on Spark cannot read as one",
                   shown.ptr(), cell.ptr());
      });
      break;
    }
    case WholeRoute::numbers:
      if (cell) pandas_whole_of(cell, dtype);
      if (spark_fractions(column) && truthy(row.attr("__getitem__")("beyond")))
        check_computes(spark_cast_to_whole(column), Eng::SPARK, PyExc_ValueError);  // Spark's refusal, in its words
      break;
    case WholeRoute::whole:
      // pandas reads the missing cell as a number with a fraction (NaN) or, among Booleans, as an
      // object (None), and refuses it
      if (cell) pandas_whole_of(type_kind(dtype) == 'b' ? py::object(py::none()) : py::object(py::float_(NAN)),
                                py::str(type_kind(dtype) == 'b' ? "object" : "float64"));
      break;
    default:
      break;
  }
  return py::none();
}

py::object spark_integer_made(py::object column, py::handle beside) {
  switch (whole_route(column)) {
    case WholeRoute::times:
      // pandas gives nanoseconds (a missing one the smallest int64); pandas on Spark gives seconds.
      return by_parts_of(column, conversion_of("integer"), py::str("int64"));
    case WholeRoute::codes:
      return spark_categories(
          column, [](py::object cells) { return cells.attr("astype")(py::reinterpret_borrow<py::object>(builtin_int.get())); },
          true, beside);
    default:
      return spark_cast_to_whole(column);
  }
}

py::object spark_booleans(py::object column) {
  py::object dtype = column.attr("dtype");
  if (is_categorical_type(dtype))
    return spark_categories(column, [](py::object cells) { return cells.attr("astype")("bool"); }, false);
  if (has_time_text(dtype)) return by_parts_of(column, conversion_of("boolean"), py::str("bool"));
  if (nulls_beside_numpy_type(column)) {
    // pandas' objects stay as they are (its Boolean reading of None is NaN); its numbers with a
    // fraction become Booleans, NaN a true one.
    if (type_kind(dtype) == 'b') return declared_as_objects(column);
    py::object f = vmr::import_module("pyspark.sql.functions");
    py::object values = column.attr("spark").attr("column");
    PyObject* nonzero = PyObject_RichCompare(values.ptr(), f.attr("lit")(0).ptr(), Py_NE);
    if (!nonzero) vmr::rethrow();
    py::object read = f.attr("when")(values.attr("isNull")(), true).attr("otherwise")(py::reinterpret_steal<py::object>(nonzero));
    return with_type(spark_transformed(column, read), py::str("bool"), Eng::SPARK);
  }
  return py::object();
}

// pandas reads each object as a Boolean: a Boolean as it is, a missing cell as missing, a text by
// its words; it refuses any other, the first in column order, which is a number where Spark holds
// numbers (the facts are those of boolean_survey).
py::list spark_boolean_facts(py::object column) {
  const HeldAs held = held_as(column);
  if (held == HeldAs::booleans || held == HeldAs::numbers || held == HeldAs::fractions) {
    py::list facts;
    py::object first;
    if (held != HeldAs::booleans) first = first_marked(column, column.attr("notna")());
    if (first && py::len(first) > 0) {
      py::object value = first.attr("iloc")[py::int_(0)];
      if (vmr::has_attr(value, "item")) value = value.attr("item")();  // numpy's scalar, as pandas' object
      facts.append(py::bool_(true));
      facts.append(py::bool_(false));
      facts.append(value);
      facts.append(first.attr("index")[py::int_(0)]);
      return facts;
    }
    facts.append(py::bool_(false));
    facts.append(py::bool_(held != HeldAs::booleans || misses_a_cell(column)));
    facts.append(py::none());
    facts.append(py::none());
    return facts;
  }
  return mapped_facts(column, booleans_mapped(column, false), Eng::SPARK);
}

py::object spark_booleans_read(py::object column, bool missing) {
  const HeldAs held = held_as(column);
  if (held == HeldAs::booleans) return missing ? declared_as_objects(column) : py::object(column.attr("astype")("bool"));
  if (held == HeldAs::numbers || held == HeldAs::fractions) {
    // Every cell missing: pandas' objects are all missing, Booleans to Spark.
    py::object f = vmr::import_module("pyspark.sql.functions");
    py::object types = vmr::import_module("pyspark.sql.types");
    return declared_as_objects(spark_transformed(column, f.attr("lit")(py::none()).attr("cast")(types.attr("BooleanType")())));
  }
  py::object mapped = booleans_mapped(column, false);
  return missing ? declared_as_objects(mapped) : py::object(mapped.attr("astype")("bool"));
}

}  // namespace

py::tuple spark_decimal_known(py::object column) {
  py::object dtype = column.attr("dtype");
  auto known = [](const char* route, py::handle type, py::handle codes = py::none()) {
    return py::make_tuple(py::str(route), type, codes);
  };
  // pandas reads numbers with a fraction there already, or objects whose numbers are those too.
  if (nulls_beside_numpy_type(column)) return known("fractions", py::str("float64"));
  // pandas' numbers of Booleans are Booleans, or beside a missing cell numbers with a fraction.
  if (held_as(column) == HeldAs::booleans) return known("booleans", py::str(misses_a_cell(column) ? "float64" : "bool"));
  // (a categorical type's kind is the objects' too)
  if (type_kind(dtype) == 'O' && !is_categorical_type(dtype)) {
    py::object read = spark_decimal_read(column);
    return read.is_none() ? known("left", dtype) : known("texts", read);
  }
  // pandas gives nanoseconds (a missing one the smallest int64); pandas on Spark gives seconds.
  if (has_time_text(dtype)) return known("times", py::str("int64"));
  if (is_categorical_type(dtype)) {
    // pandas' numbers of the values of the codes held (Spark maps each code to its number)
    py::list codes = spark_held_codes(column);
    py::object cells = pandas_series.get()(pandas_categorical.get().attr("from_codes")(codes, py::arg("dtype") = dtype));
    return known("codes", pandas_to_numeric.get()(cells).attr("dtype"), codes);
  }
  // pandas on Spark's to_numeric of its numbers and Booleans is the column as it is, as pandas'
  return known("own", dtype);
}

py::object spark_decimal_made(py::object column, py::handle known) {
  const std::string route = py::str(known[py::int_(0)]);
  py::object dtype = known[py::int_(1)];
  if (route == "left") return column;  // pandas leaves the texts as they are
  if (route == "fractions" || route == "booleans") return column.attr("astype")(dtype);
  if (route == "texts" || route == "times") {
    py::object conversion = conversion_of("decimal");
    conversion.attr("dtype") = dtype;
    return by_parts_of(column, conversion, dtype);
  }
  if (route == "codes")
    return spark_categories(column, [](py::object cells) { return pandas_to_numeric.get()(cells); }, true,
                            known[py::int_(2)]);
  return spark_pandas.get().attr("to_numeric")(column);
}

py::object spark_boolean_type(py::object column) {
  py::object dtype = column.attr("dtype");
  if (is_categorical_type(dtype)) {
    // pandas' Booleans of every code's value and of the missing one (spark_booleans' mapping)
    py::list codes;
    codes.append(-1);
    for (Py_ssize_t c = 0; c < static_cast<Py_ssize_t>(py::len(dtype.attr("categories"))); ++c) codes.append(c);
    py::object cells = pandas_series.get()(pandas_categorical.get().attr("from_codes")(codes, py::arg("dtype") = dtype));
    py::object read = cells.attr("astype")("bool").attr("dtype");
    return type_kind(read) == 'O' ? py::object(py::str("object")) : read;
  }
  // pandas' objects stay as they are beside a missing cell (its Boolean reading of None is NaN)
  if (!has_time_text(dtype) && type_kind(dtype) == 'b' && nulls_beside_numpy_type(column)) return py::str("object");
  return py::str("bool");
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

const ColumnPieces spark_column_pieces{
    .library = spark_library,
    .renamed = spark_renamed,
    .texts = spark_texts,
    .integer_asked = spark_integer_asked,
    .integer_known = spark_integer_known,
    .integer_made = spark_integer_made,
    .decimal_type = nullptr,
    .booleans = spark_booleans,
    .boolean_part = nullptr,
    .boolean_facts = spark_boolean_facts,
    .booleans_read = spark_booleans_read,
};

void add_engine_conversion_classes(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder expression(ctx, "__spark_expression__");
  expression.attr("__doc__", py::str("Gives a pandas-on-Spark column's spark.transform the Spark column expression it "
                                     "holds (`expression`)."));
  expression.method({"__call__", {{"self"}, {"column"}}, nullptr, vmr::typed<spark_expression_call>(),
                     "The expression held, whatever column is given."});
  expression.build();
}

}  // namespace wrangle
