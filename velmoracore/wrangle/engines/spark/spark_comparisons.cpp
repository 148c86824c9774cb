// The filter's checked query as Spark's own test of a pandas-on-Spark frame's rows (see
// step_engines.hpp), where Spark answers as pandas does: no rows cross to Python.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "filter_query.hpp"
#include "formula_tokens.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"

namespace wrangle {
namespace {

// Spark compares a column with a literal (or with a column) as pandas does for these kinds of
// column, once a missing cell is given pandas' answer: numbers (a missing or NaN cell is unequal to
// everything and in no order), float32 columns beside literals read as float32, nullable numbers
// and Booleans (a missing cell answers missing), texts (Spark orders them by their UTF-8 bytes,
// which is the order of their code points, as Python orders them), and categoricals of texts,
// which Spark holds as their codes; dates and times beside a text pandas reads as a naive date and
// time to the microsecond (Spark's finest), compared as the wall-clock times pandas sees. What else the expression holds leaves this path, and pandas
// tests each batch of rows instead.

// A column of the frame, as far as its comparisons go.
enum class SparkKind { number, float32, nullable_number, boolean, nullable_boolean, object_text, string_text, categorical,
                       date_time, other };

// What a test answers: a truth for every row (numpy's Booleans), or a missing truth for some
// (pandas' own nullable Booleans, which its Boolean operations combine as Spark does; Arrow's,
// which pandas refuses to combine with those where a truth is missing, so they stand alone).
enum class Answer { whole, masked, arrow };

struct SparkOperand {
  py::object column;                  // a Spark column: the frame's column, or a test
  py::object literal;                 // or a literal
  SparkKind kind = SparkKind::other;  // of the frame's column
  bool test = false;
  bool fractional = false;            // the frame's column holds Spark floating-point numbers (NaN too)
  Answer answer = Answer::whole;
  py::object dtype;                   // of the frame's column
  py::object spark_type;              // of the frame's column
};

class SparkBuilder {
 public:
  SparkBuilder(const Checked& checked, py::handle df)
      : checked_(checked),
        df_(df),
        f_(py::reinterpret_borrow<py::object>(spark_functions.get())),
        types_(py::reinterpret_borrow<py::object>(spark_types.get())) {}

  // The expression as a Spark test of the rows (missing where pandas' truth is missing, which
  // keeps no row, as in pandas), or NotMasked.
  py::object test() {
    if (checked_.placeholder_clash) throw NotMasked{};
    SparkOperand r = as_test(eval(checked_.tree));
    return r.column;
  }

  // A column of the frame the test reads.
  py::object anchor() const {
    if (!anchor_) throw NotMasked{};
    return anchor_;
  }

 private:
  SparkOperand eval(py::handle n) {
    const std::string t = node_type(n);
    if (t == "Expression") return eval(n.attr("body"));
    if (t == "BoolOp" || t == "BinOp") {
      bool all = false;
      std::vector<SparkOperand> parts;
      for (py::handle v : logical_operands(n, all)) parts.push_back(as_test(eval(v)));
      SparkOperand acc = parts[0];
      for (size_t i = 1; i < parts.size(); ++i) acc = combined(acc, parts[i], all);
      return acc;
    }
    if (t == "UnaryOp") {
      const std::string op = node_type(n.attr("op"));
      SparkOperand x = eval(n.attr("operand"));
      if (op == "USub" || op == "UAdd") {
        if (!x.literal || !number(x.literal)) throw NotMasked{};
        if (op == "USub") x.literal = call_or_throw(PyNumber_Negative(x.literal.ptr()));
        return x;
      }
      x = as_test(x);
      x.column = call_or_throw(PyNumber_Invert(x.column.ptr()));
      return x;
    }
    if (t == "Compare") return compare(n);
    if (t == "Name") return column(n);
    if (t == "Constant") {
      SparkOperand x;
      x.literal = n.attr("value");
      if (x.literal.is_none()) throw NotMasked{};
      return x;
    }
    if (t == "Call") return call(n);
    throw NotMasked{};
  }

  static bool number(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

  SparkOperand combined(const SparkOperand& a, const SparkOperand& b, bool all) {
    if (a.answer == Answer::arrow || b.answer == Answer::arrow) throw NotMasked{};
    SparkOperand r;
    r.test = true;
    r.answer = a.answer == Answer::masked || b.answer == Answer::masked ? Answer::masked : Answer::whole;
    r.column = call_or_throw(all ? PyNumber_And(a.column.ptr(), b.column.ptr()) : PyNumber_Or(a.column.ptr(), b.column.ptr()));
    return r;
  }

  // A test, or a Boolean column read as one.
  SparkOperand as_test(SparkOperand x) {
    if (x.test) return x;
    if (x.literal || (x.kind != SparkKind::boolean && x.kind != SparkKind::nullable_boolean)) throw NotMasked{};
    x.test = true;
    x.answer = x.kind == SparkKind::boolean ? Answer::whole : Answer::masked;
    return x;
  }

  SparkOperand column(py::handle n) {
    py::object name = column_name(checked_, df_, n);
    py::object series = df_.attr("__getitem__")(name);
    if (!anchor_) anchor_ = series;
    SparkOperand x;
    py::object spark = series.attr("spark");
    x.column = spark.attr("column");
    x.dtype = series.attr("dtype");
    py::object type = spark.attr("data_type");
    x.spark_type = type;
    x.fractional = vmr::is_instance(type, types_.attr("FractionalType"));
    x.kind = kind_of(x.dtype, type, truthy(spark.attr("nullable")));
    return x;
  }

  SparkKind kind_of(py::handle dtype, py::handle type, bool nullable) {
    const bool integral = vmr::is_instance(type, types_.attr("IntegralType"));
    const bool boolean = vmr::is_instance(type, types_.attr("BooleanType"));
    if (vmr::is_instance(dtype, numpy_dtype.get())) {
      const std::string kind = py::str(dtype.attr("kind"));
      if ((kind == "i" || kind == "u") && integral) return SparkKind::number;
      if (kind == "f" && vmr::is_instance(type, types_.attr("DoubleType"))) {
        return equals(dtype, float32_dtype()) ? SparkKind::other : SparkKind::number;
      }
      if (kind == "f" && vmr::is_instance(type, types_.attr("FloatType")) && equals(dtype, float32_dtype()))
        return SparkKind::float32;
      if (kind == "b" && boolean && !nullable) return SparkKind::boolean;
      if (kind == "M" && (vmr::is_instance(type, types_.attr("TimestampType")) ||
                          vmr::is_instance(type, types_.attr("TimestampNTZType"))))
        return SparkKind::date_time;
      if (kind == "O" && plain_text_type(type)) return SparkKind::object_text;
      return SparkKind::other;
    }
    py::handle nullable_whole = pandas_integer_dtype.get_optional();
    if (nullable_whole && vmr::is_instance(dtype, nullable_whole) && integral) return SparkKind::nullable_number;
    if (vmr::is_instance(dtype, pandas_boolean_dtype.get()) && boolean) return SparkKind::nullable_boolean;
    if (vmr::is_instance(dtype, pandas_string_dtype.get()) && plain_text_type(type)) return SparkKind::string_text;
    if (vmr::is_instance(dtype, pandas_categorical_dtype.get()) && integral &&
        equals(infer_dtype.get()(dtype.attr("categories"), py::arg("skipna") = false), py::str("string")))
      return SparkKind::categorical;
    return SparkKind::other;
  }

  // Spark's text type in its default collation (by the bytes of the texts).
  bool plain_text_type(py::handle type) { return equals(type, types_.attr("StringType")()); }

  static py::object float32_dtype() { return numpy_dtype.get()("float32"); }

  SparkOperand test_of(py::object column, Answer answer = Answer::whole) {
    SparkOperand r;
    r.column = std::move(column);
    r.test = true;
    r.answer = answer;
    return r;
  }

  py::object spark_literal(py::handle v) { return f_.attr("lit")(v); }

  // `then` where `when` holds, else `otherwise`.
  py::object choose(py::handle when, py::handle then, py::handle otherwise) {
    return f_.attr("when")(when, then).attr("otherwise")(otherwise);
  }

  // Whether the frame's cell is missing, as pandas tells: NaN too in a column of numpy numbers.
  py::object missing(const SparkOperand& x) {
    py::object none = x.column.attr("isNull")();
    if (x.kind == SparkKind::categorical) {
      py::object no_code = call_or_throw(PyObject_RichCompare(x.column.ptr(), spark_literal(py::int_(-1)).ptr(), Py_EQ));
      return call_or_throw(PyNumber_Or(none.ptr(), no_code.ptr()));
    }
    if (x.fractional && (x.kind == SparkKind::number || x.kind == SparkKind::float32))
      return call_or_throw(PyNumber_Or(none.ptr(), py::object(f_.attr("isnan")(x.column)).ptr()));
    return none;
  }

  static int rich_op(const std::string& o) {
    static const std::pair<const char*, int> kOps[] = {{"Eq", Py_EQ}, {"NotEq", Py_NE}, {"Lt", Py_LT},
                                                       {"LtE", Py_LE}, {"Gt", Py_GT},   {"GtE", Py_GE}};
    for (const auto& [name, op] : kOps)
      if (o == name) return op;
    throw NotMasked{};
  }

  // The operator with its operands swapped (1 < x is x > 1).
  static int swapped(int op) {
    switch (op) {
      case Py_LT: return Py_GT;
      case Py_LE: return Py_GE;
      case Py_GT: return Py_LT;
      case Py_GE: return Py_LE;
      default: return op;
    }
  }

  SparkOperand compare(py::handle n) {
    SparkOperand left = eval(n.attr("left"));
    py::list ops = n.attr("ops"), rights = n.attr("comparators");
    std::optional<SparkOperand> acc;
    for (size_t i = 0; i < ops.size(); ++i) {
      const std::string o = node_type(ops[i]);
      SparkOperand part;
      SparkOperand right;
      if (o == "In" || o == "NotIn") {
        if (i + 1 < ops.size()) throw NotMasked{};  // a list compared again
        part = membership(left, rights[i], o == "NotIn");
      } else {
        right = eval(rights[i]);
        part = binary(left, rich_op(o), right);
      }
      acc = acc ? combined(*acc, part, true) : part;
      left = right;
    }
    return *acc;
  }

  // A whole-row test: `answer` where the cell (either cell) is missing, else `test`.
  SparkOperand unless_missing(py::handle missing_cell, bool answer, py::handle test) {
    return test_of(choose(missing_cell, spark_literal(py::bool_(answer)), test));
  }

  SparkOperand binary(const SparkOperand& a, int op, const SparkOperand& b) {
    if (a.literal && b.literal) throw NotMasked{};
    if (a.test || b.test) throw NotMasked{};
    const bool unequal = op == Py_NE;
    if (!a.literal && !b.literal) return columns_compared(a, op, b);
    const SparkOperand& x = a.literal ? b : a;
    py::object v = a.literal ? a.literal : b.literal;
    if (a.literal) op = swapped(op);
    const bool text = PyUnicode_Check(v.ptr());
    switch (x.kind) {
      case SparkKind::number:
      case SparkKind::float32:
      case SparkKind::nullable_number: {
        if (!number(v)) throw NotMasked{};
        py::object value = spark_number(v, x.kind == SparkKind::float32);
        py::object test = call_or_throw(PyObject_RichCompare(x.column.ptr(), spark_literal(value).ptr(), op));
        if (x.kind == SparkKind::nullable_number) return test_of(test, Answer::masked);
        return unless_missing(missing(x), unequal, test);
      }
      case SparkKind::boolean:
      case SparkKind::nullable_boolean: {
        if (!number(v)) throw NotMasked{};
        // Two cells only: pandas' answer for each, as the host compares them.
        py::object if_true = call_or_throw(PyObject_RichCompare(Py_True, v.ptr(), op));
        py::object if_false = call_or_throw(PyObject_RichCompare(Py_False, v.ptr(), op));
        if (x.kind == SparkKind::boolean) return test_of(choose(x.column, spark_literal(if_true), spark_literal(if_false)));
        py::object test = f_.attr("when")(x.column, spark_literal(if_true))
                              .attr("when")(call_or_throw(PyNumber_Invert(x.column.ptr())), spark_literal(if_false));
        return test_of(test, Answer::masked);
      }
      case SparkKind::object_text:
      case SparkKind::string_text: {
        if (!text) throw NotMasked{};
        py::object test = call_or_throw(PyObject_RichCompare(x.column.ptr(), spark_literal(v).ptr(), op));
        // == and != of a text are tests of membership, which a missing cell fails.
        if (x.kind == SparkKind::object_text || op == Py_EQ || op == Py_NE)
          return unless_missing(x.column.attr("isNull")(), unequal, test);
        return test_of(test, text_answer(x));
      }
      case SparkKind::date_time: {
        if (!text) throw NotMasked{};
        py::object stamp = wall_clock_literal(v);
        // pandas' comparisons make nothing of a missing date but "unequal".
        return unless_missing(x.column.attr("isNull")(), unequal, call_or_throw(PyObject_RichCompare(
                                                                          wall_clock(x).ptr(), stamp.ptr(), op)));
      }
      case SparkKind::categorical: {
        if (!text || (op != Py_EQ && op != Py_NE)) throw NotMasked{};
        py::list one;
        one.append(v);
        return categories_in(x, one, unequal);
      }
      default:
        throw NotMasked{};
    }
  }

  // A number as Spark is to compare it: a whole number of 64 bits, or a float (read as float32
  // first beside a float32 column, as the query reads it).
  py::object spark_number(py::handle v, bool float32) {
    if (float32) {
      py::object narrowed = unless_failed([&] { return py::object(numpy_float32.get()(v)); },
                                          [](py::error_already_set&) { return py::object(); });
      if (!narrowed) throw NotMasked{};
      return py::float_(narrowed);
    }
    if (PyBool_Check(v.ptr())) return py::int_(v.ptr() == Py_True ? 1 : 0);
    if (PyLong_Check(v.ptr())) {
      int overflow = 0;
      PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
      if (overflow) throw NotMasked{};
    }
    return py::reinterpret_borrow<py::object>(v);
  }

  // A text beside a date-time column, read as pandas' query reads it (a Timestamp), as a Spark
  // literal of that wall-clock time. A text pandas cannot read, one that names a zone (pandas
  // compares it in UTC, and refuses to order naive dates by it), or one finer than Spark's
  // microseconds leaves Spark's path: pandas answers, or refuses, in each batch.
  py::object wall_clock_literal(py::handle text) {
    py::object stamp = unless_failed([&] { return py::object(pandas_timestamp.get()(text)); },
                                     [](py::error_already_set&) { return py::object(); });
    if (!stamp || is_missing(stamp) || !stamp.attr("tz").is_none() || !equals(stamp.attr("nanosecond"), py::int_(0)))
      throw NotMasked{};
    py::str written = stamp.attr("isoformat")(py::arg("sep") = " ", py::arg("timespec") = "microseconds");
    return spark_literal(written).attr("cast")(types_.attr("TimestampNTZType")());
  }

  // A date-time column as the wall-clock times pandas reads from it: Spark's instants in the
  // session's zone, which is how pandas on Spark hands them to pandas.
  py::object wall_clock(const SparkOperand& x) {
    if (vmr::is_instance(x.spark_type, types_.attr("TimestampNTZType"))) return x.column;
    return x.column.attr("cast")(types_.attr("TimestampNTZType")());
  }

  Answer text_answer(const SparkOperand& x) {
    if (x.kind == SparkKind::string_text && equals(x.dtype.attr("storage"), py::str("python"))) return Answer::masked;
    return Answer::arrow;
  }

  SparkOperand columns_compared(const SparkOperand& a, int op, const SparkOperand& b) {
    const bool unequal = op == Py_NE;
    auto numeric = [](SparkKind k) { return k == SparkKind::number || k == SparkKind::float32; };
    if (numeric(a.kind) && numeric(b.kind)) {
      // numpy compares two number columns in the wider of their types, which Spark would not
      // (a float32 beside 64-bit whole numbers): both are compared as doubles, unless both are whole.
      const bool whole = !a.fractional && !b.fractional;
      py::object left = whole ? a.column : py::object(a.column.attr("cast")("double"));
      py::object right = whole ? b.column : py::object(b.column.attr("cast")("double"));
      py::object test = call_or_throw(PyObject_RichCompare(left.ptr(), right.ptr(), op));
      return unless_missing(call_or_throw(PyNumber_Or(missing(a).ptr(), missing(b).ptr())), unequal, test);
    }
    auto texts = [](SparkKind k) { return k == SparkKind::object_text || k == SparkKind::string_text; };
    if (texts(a.kind) && texts(b.kind)) {
      py::object test = call_or_throw(PyObject_RichCompare(a.column.ptr(), b.column.ptr(), op));
      if (a.kind == SparkKind::object_text && b.kind == SparkKind::object_text)
        return unless_missing(call_or_throw(PyNumber_Or(py::object(a.column.attr("isNull")()).ptr(),
                                                        py::object(b.column.attr("isNull")()).ptr())),
                              unequal, test);
      // Beside pandas' text type a missing cell gives a missing truth.
      return test_of(test, Answer::arrow);
    }
    throw NotMasked{};
  }

  // `x` in (or, negated, not in) a list of literals.
  SparkOperand membership(const SparkOperand& x, py::handle list, bool negated) {
    if (x.literal || x.test) throw NotMasked{};
    const std::string t = node_type(list);
    if (t != "List" && t != "Tuple") throw NotMasked{};
    py::list values;
    const bool texts = x.kind == SparkKind::object_text || x.kind == SparkKind::string_text ||
                       x.kind == SparkKind::categorical;
    const bool numbers = x.kind == SparkKind::number || x.kind == SparkKind::nullable_number;
    if (!texts && !numbers) throw NotMasked{};
    for (py::handle e : vmr::snapshot(list.attr("elts"))) {
      SparkOperand v = eval(e);
      if (!v.literal || PyBool_Check(v.literal.ptr())) throw NotMasked{};
      if (texts ? !PyUnicode_Check(v.literal.ptr()) : !number(v.literal)) throw NotMasked{};
      values.append(texts ? v.literal : spark_number(v.literal, false));
    }
    if (x.kind == SparkKind::categorical) return categories_in(x, values, negated);
    // A missing cell is in no list.
    if (values.empty()) return test_of(spark_literal(py::bool_(negated)));
    py::object found = x.column.attr("isin")(*values);
    if (negated) found = call_or_throw(PyNumber_Invert(found.ptr()));
    return unless_missing(missing(x), negated, found);
  }

  // A categorical's cells among `values` (texts), by their codes; a missing cell is among none.
  SparkOperand categories_in(const SparkOperand& x, py::handle values, bool negated) {
    py::object categories = x.dtype.attr("categories");
    py::list codes;
    for (py::handle v : vmr::snapshot(values))
      if (vmr::contains(categories, v)) codes.append(categories.attr("get_loc")(v));
    if (codes.empty()) return test_of(spark_literal(py::bool_(negated)));
    py::object found = x.column.attr("isin")(*codes);
    if (negated) found = call_or_throw(PyNumber_Invert(found.ptr()));
    return unless_missing(missing(x), negated, found);
  }

  SparkOperand call(py::handle n) {
    py::handle func = n.attr("func");
    const std::string method = py::str(func.attr("attr"));
    if (method == "isnull" || method == "notnull") {
      SparkOperand x = eval(func.attr("value"));
      if (x.literal || x.test || x.kind == SparkKind::other) throw NotMasked{};
      py::object gone = missing(x);
      return test_of(method == "isnull" ? gone : call_or_throw(PyNumber_Invert(gone.ptr())));
    }
    SparkOperand x = eval(func.attr("value").attr("value"));
    if (x.literal || x.test || (x.kind != SparkKind::object_text && x.kind != SparkKind::string_text)) throw NotMasked{};
    py::object pattern;
    bool told_missing = false;
    for (py::handle kwd : vmr::snapshot(n.attr("keywords"))) {
      const std::string arg = py::str(kwd.attr("arg"));
      py::object value = kwd.attr("value").attr("value");
      if (arg == "pat" && PyUnicode_Check(value.ptr())) pattern = value;
      else if (arg == "na" && value.ptr() == Py_False) told_missing = true;
      else if (arg == "case" && value.ptr() == Py_True) continue;
      else if (arg == "regex" && value.ptr() == Py_False) continue;
      else throw NotMasked{};
    }
    if (!pattern || !told_missing) throw NotMasked{};
    if (method == "contains" && !plain_pattern(n, pattern)) throw NotMasked{};
    py::object test = x.column.attr(method.c_str())(pattern);
    return unless_missing(x.column.attr("isNull")(), false, test);
  }

  // Whether contains() reads the pattern as the text it is: told so, or a pattern in which no
  // character means anything to a regular expression.
  static bool plain_pattern(py::handle call, py::handle pattern) {
    for (py::handle kwd : vmr::snapshot(call.attr("keywords")))
      if (std::string(py::str(kwd.attr("arg"))) == "regex") return true;
    for (char32_t c : to_text(pattern))
      if (c == U'\\' || Text(lit(".^$*+?{}[]|()")).find(c) != Text::npos) return false;
    return true;
  }

  const Checked& checked_;
  py::handle df_;
  py::object f_, types_;
  py::object anchor_;
};

// The Spark test of the checked expression on a pandas-on-Spark frame and a column of the frame
// it is made from, or empty objects where the expression leaves Spark's own path.
std::pair<py::object, py::object> spark_test(py::handle df, const Checked& checked) {
  SparkBuilder builder(checked, df);
  try {
    return unless_failed([&] { py::object test = builder.test(); return std::make_pair(test, builder.anchor()); },
                         [](py::error_already_set&) { return std::make_pair(py::object(), py::object()); });
  } catch (NotMasked&) {
    return {py::object(), py::object()};
  }
}

}  // namespace

bool spark_tests_rows(py::handle df, const FilterQuery& q) { return static_cast<bool>(spark_test(df, q.checked).first); }

py::object spark_tested_rows(py::handle df, const FilterQuery& q) {
  auto [test, anchor] = spark_test(df, q.checked);
  if (!test) return py::object();
  py::object given = test;
  py::cpp_function same([given](py::handle) { return given; });
  return df.attr("__getitem__")(anchor.attr("spark").attr("transform")(same));
}

}  // namespace wrangle
