// The filter step: rewriting the filter language into query text (quoted literals left alone),
// checking the query against an allow-list with the host's own parser, and evaluating the checked
// expression into a row mask (the library's query serves what the mask does not cover), or on
// pandas on Spark into Spark's own test where Spark answers as pandas does; what the filter alone
// knows on Dask and pandas on Spark, which the engine layer runs (filtered_as_pandas.cpp).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmoracore/support/data/arrays.hpp"
#include "velmoracore/support/data/missing.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/threads.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "formula_tokens.hpp"
#include "step_engines.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

constinit vmr::Import ast_parse{"ast", "parse"};
constinit vmr::Import generate_tokens{"tokenize", "generate_tokens"};
constinit vmr::Import string_io{"io", "StringIO"};
constinit vmr::Import is_keyword{"keyword", "iskeyword"};
constinit vmr::Import is_bool_dtype{"pandas.api.types", "is_bool_dtype"};
constinit vmr::Import infer_dtype{"pandas.api.types", "infer_dtype"};
constinit vmr::Import pandas_series{"pandas", "Series"};
constinit vmr::Import pandas_string_dtype{"pandas", "StringDtype"};
constinit vmr::Import pandas_categorical_dtype{"pandas", "CategoricalDtype"};
constinit vmr::Import pandas_arrow_dtype{"pandas", "ArrowDtype"};
constinit vmr::Import pandas_boolean_dtype{"pandas", "BooleanDtype"};
// The base of pandas' nullable whole-number types (Int64 and its kin), where pandas keeps it.
constinit vmr::Import pandas_integer_dtype{"pandas.core.arrays.integer", "IntegerDtype", vmr::Need::optional};
constinit vmr::Import spark_functions{"pyspark.sql.functions"};
constinit vmr::Import spark_types{"pyspark.sql.types"};
constinit vmr::Import pandas_timestamp{"pandas", "Timestamp"};
constinit vmr::Import clean_column_name{"pandas.core.computation.parsing", "clean_column_name"};
constinit vmr::Import numpy_dtype{"numpy", "dtype"};
constinit vmr::Import numpy_contiguous{"numpy", "ascontiguousarray"};
constinit vmr::Import numpy_float32{"numpy", "float32"};
constinit vmr::Import numpy_datetime64{"numpy", "datetime64"};
constinit vmr::Import datetime_class{"datetime", "datetime"};
constinit vmr::Import filter_part_class{"velmoracore.wrangle", "__filter_part__"};
constinit vmr::Import failing_rows_class{"velmoracore.wrangle", "__filter_failing_rows__"};
constinit vmr::Import dask_known_categories{"dask.dataframe.utils", "has_known_categories"};
constinit vmr::Import ast_walk{"ast", "walk"};

py::object replace_str_index(py::handle text, py::handle index, py::handle replacement) {
  py::object t = py::reinterpret_borrow<py::object>(text);
  py::object i = py::reinterpret_borrow<py::object>(index);
  py::object head = t.attr("__getitem__")(py::slice(py::none(), i, py::none()));
  py::object tail = t.attr("__getitem__")(py::slice(i + py::int_(1), py::none(), py::none()));
  return head + py::reinterpret_borrow<py::object>(replacement) + tail;
}

py::object convert_filter_to_query(py::handle filter_str, py::handle engine) {
  if (filter_str.is_none()) vmr::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'replace'");
  static const std::pair<const char*, const char*> kRewrites[] = {
      {"==  BLANK", "== BLANK"},
      {"!=  BLANK", "!= BLANK"},
      {"== BLANK", ".isnull()"},
      {"!= BLANK", ".notnull()"},
      {".startswith(", ".str.startswith(na=False, pat="},
      {".endswith(", ".str.endswith(na=False, pat="},
      {".contains(", ".str.contains(na=False, pat="},
  };
  std::vector<Token> tokens = split_tokens(to_text(filter_str));
  for (Token& p : tokens) {
    if (p.kind == Token::plain)
      for (const auto& [from, to] : kRewrites) replace_all(p.text, lit(from), lit(to));
    replace_all(p.text, lit("\n"), lit("  "));
  }
  py::object engines = ns("VMREng");
  const bool bare = equals(engine, engines.attr("RAPIDS")) || equals(engine, engines.attr("RAPIDS_DASK"));
  const Text quote = bare ? Text() : lit("`");
  Text out;
  for (const Token& p : tokens) {
    if (p.kind == Token::column) out += quote + p.text + quote;
    else out += p.text;
  }
  // Whitespace around the expression means nothing (a line end after it is no line break inside it).
  size_t start = 0, end = out.size();
  while (start < end && Py_UNICODE_ISSPACE(out[start])) ++start;
  while (end > start && Py_UNICODE_ISSPACE(out[end - 1])) --end;
  return from_text(out.substr(start, end - start));
}

// ---- The allow-list -------------------------------------------------------------------------

constexpr Py_ssize_t kMaxQueryLength = 20000;
constexpr int kMaxDepth = 100;
const char* const kColumnPrefix = "_vmr_column_";
// What pandas' query puts before a column name it had to clean.
const char* const kCleanedPrefix = "BACKTICK_QUOTED_STRING_";

[[noreturn]] void refuse(py::handle reason) {
  py::str text = py::str(reason);
  vmr::raise(PyExc_ValueError, "Filter expression refused: %U", text.ptr());
}
[[noreturn]] void refuse(const char* reason) { refuse(py::str(reason)); }

std::string node_type(py::handle node) { return Py_TYPE(node.ptr())->tp_name; }

struct Checked {
  py::object tree;                                  // the parsed expression
  std::unordered_map<std::string, py::object> names;  // placeholder -> column name
  bool placeholder_clash = false;                     // the query text itself holds a placeholder's prefix
};

}  // namespace

struct FilterQuery {
  const Checked& checked;
  py::str text;  // the query text checked, which each part's work travels as
};

namespace {

class Checker {
 public:
  Checker(Checked& checked, py::handle columns) : checked_(checked), columns_(columns) {}

  void node(py::handle n, int depth) {
    if (depth > kMaxDepth) refuse("it is nested too deeply");
    const std::string t = node_type(n);
    if (t == "Expression") return node(n.attr("body"), depth + 1);
    if (t == "BoolOp") {
      for (py::handle v : n.attr("values")) node(v, depth + 1);
      return;
    }
    if (t == "BinOp") {
      const std::string op = node_type(n.attr("op"));
      if (op != "BitAnd" && op != "BitOr") refuse(py::str("operator {} is not allowed").format(op));
      node(n.attr("left"), depth + 1);
      node(n.attr("right"), depth + 1);
      return;
    }
    if (t == "UnaryOp") {
      const std::string op = node_type(n.attr("op"));
      if (op == "Not" || op == "Invert") return node(n.attr("operand"), depth + 1);
      if ((op == "USub" || op == "UAdd") && is_number(n.attr("operand"))) return;
      refuse(py::str("operator {} is not allowed here").format(op));
    }
    if (t == "Compare") {
      node(n.attr("left"), depth + 1);
      py::list ops = n.attr("ops"), rights = n.attr("comparators");
      for (size_t i = 0; i < ops.size(); ++i) {
        const std::string op = node_type(ops[i]);
        if (op == "In" || op == "NotIn") {
          literal_list(rights[i]);
        } else if (op == "Eq" || op == "NotEq" || op == "Lt" || op == "LtE" || op == "Gt" || op == "GtE") {
          node(rights[i], depth + 1);
        } else {
          refuse(py::str("comparison {} is not allowed").format(op));
        }
      }
      return;
    }
    if (t == "Name") return name(n);
    if (t == "Constant") return constant(n);
    if (t == "Call") return call(n, depth);
    if (t == "Attribute") refuse(py::str("attribute access '.{}' is not allowed").format(n.attr("attr")));
    if (t == "Subscript") refuse("subscripts are not allowed");
    refuse(py::str("{} is not allowed").format(t));
  }

 private:
  static bool is_number(py::handle n) {
    if (node_type(n) != "Constant") return false;
    PyObject* v = py::object(n.attr("value")).ptr();
    return (PyLong_Check(v) || PyFloat_Check(v)) && !PyBool_Check(v);
  }

  void constant(py::handle n) {
    PyObject* v = py::object(n.attr("value")).ptr();
    if (PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || v == Py_None) return;
    refuse(py::str("the literal {!r} is not allowed").format(py::reinterpret_borrow<py::object>(v)));
  }

  void literal_list(py::handle n) {
    const std::string t = node_type(n);
    if (t != "List" && t != "Tuple" && t != "Set") refuse("'in' and 'not in' take a list of literals only");
    for (py::handle e : n.attr("elts")) {
      if (node_type(e) == "Constant") constant(e);
      else if (node_type(e) == "UnaryOp" && is_number(e.attr("operand")) && node_type(e.attr("op")) == "USub") continue;
      else refuse("'in' and 'not in' take a list of literals only");
    }
  }

  void name(py::handle n) {
    py::str id = n.attr("id");
    std::string text = id;
    if (checked_.names.count(text)) return;
    if (text.rfind("__", 0) != 0 && (text == "index" || truthy(columns_.attr("__contains__")(id)))) return;
    refuse(py::str("name '{}' is not allowed").format(id));
  }

  // The column a call or a test applies to: a column reference, nothing else.
  void column_operand(py::handle n) {
    if (node_type(n) != "Name") refuse("text tests and BLANK tests apply to a column only");
    name(n);
  }

  void call(py::handle n, int) {
    py::handle func = n.attr("func");
    if (node_type(func) != "Attribute") refuse("calls are not allowed");
    const std::string method = py::str(func.attr("attr"));
    py::list args = n.attr("args"), keywords = n.attr("keywords");
    if (method == "isnull" || method == "notnull") {
      if (args.size() || keywords.size()) refuse(py::str("{}() takes no arguments").format(method));
      return column_operand(func.attr("value"));
    }
    if (method == "startswith" || method == "endswith" || method == "contains") {
      py::handle accessor = func.attr("value");
      if (node_type(accessor) != "Attribute" || std::string(py::str(accessor.attr("attr"))) != "str")
        refuse(py::str("call of '{}' is not allowed").format(method));
      column_operand(accessor.attr("value"));
      if (args.size()) refuse(py::str("{}() takes its arguments by name only").format(method));
      for (py::handle k : keywords) {
        if (k.attr("arg").is_none()) refuse("'**' arguments are not allowed");
        const std::string arg = py::str(k.attr("arg"));
        const bool text_test = method == "contains";
        if (!(arg == "pat" || arg == "na" || (text_test && (arg == "case" || arg == "regex" || arg == "flags"))))
          refuse(py::str("argument '{}' of {}() is not allowed").format(arg, method));
        if (node_type(k.attr("value")) != "Constant") refuse(py::str("argument '{}' must be a literal").format(arg));
        constant(k.attr("value"));
      }
      return;
    }
    refuse(py::str("call of '{}' is not allowed").format(method));
  }

  Checked& checked_;
  py::handle columns_;
};

// Tokenizes the query as the libraries' query parser does (column references between
// back-quotes become names, "&" and "|" the words "and" and "or", which is what gives them their
// precedence in a query), then parses it with the host's parser and walks the allow-list.
Checked check_query(py::handle query, py::handle columns) {
  Checked checked;
  if (PyUnicode_GET_LENGTH(query.ptr()) > kMaxQueryLength)
    refuse(py::str("it is longer than {} characters").format(kMaxQueryLength));
  Text text = to_text(query);
  for (char32_t c : text)
    if (c == U'\r' || c == U'\n' || c == U'\f' || c == U'\v' || c == 0x85 || c == 0x2028 || c == 0x2029)
      refuse("line breaks and carriage returns are not allowed inside the expression");
  checked.placeholder_clash = text.find(lit(kColumnPrefix)) != Text::npos;
  py::list tokens = vmr::guard_exception(
      [&]() -> py::list {
        return py::module_::import("builtins").attr("list")(generate_tokens.get()(string_io.get()(query).attr("readline")));
      },
      [&](py::error_already_set& e) -> py::list { refuse(py::str("it cannot be read ({})").format(e.value())); });
  auto column_of = [&](py::handle tok) { return py::int_(tok.attr("start")[py::int_(1)]).cast<size_t>(); };
  Text rewritten;
  size_t copied = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    py::handle tok = tokens[i];
    const std::string value = py::str(tok.attr("string"));
    if (value == "@") refuse("'@' references are not allowed");
    if (value == "&" || value == "|") {
      const size_t at = column_of(tok);
      rewritten += text.substr(copied, at - copied) + lit(value == "&" ? " and " : " or ");
      copied = at + 1;
      continue;
    }
    if (value != "`") continue;
    const size_t start = column_of(tok) + 1;
    size_t j = i + 1;
    while (j < tokens.size() && std::string(py::str(tokens[j].attr("string"))) != "`") ++j;
    if (j >= tokens.size()) refuse("a back-quoted column name is not closed");
    const size_t end = column_of(tokens[j]);
    const std::string placeholder = kColumnPrefix + std::to_string(checked.names.size());
    checked.names[placeholder] = from_text(text.substr(start, end - start));
    rewritten += text.substr(copied, start - 1 - copied) + lit(placeholder);
    copied = end + 1;
    i = j;
  }
  rewritten += text.substr(std::min(copied, text.size()));
  py::dict mode;
  mode["mode"] = "eval";
  checked.tree = vmr::guard_exception(
      [&]() -> py::object { return vmr::with_syntax_lock([&] { return ast_parse.get()(from_text(rewritten), **mode); }); },
      [&](py::error_already_set& e) -> py::object {
        if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_RecursionError) && !e.matches(PyExc_MemoryError)) throw;
        refuse(py::str("it is not a valid expression ({})").format(e.value()));
      });
  Checker(checked, columns).node(checked.tree, 0);
  return checked;
}

void check_filter_query(py::handle query, py::handle columns) {
  // Its declared `str` lets None through, which has no characters to check.
  if (query.is_none())
    vmr::raise(PyExc_TypeError, "Argument 'query' has incorrect type (expected str, got NoneType)");
  check_query(query, columns);
}

// ---- The checked expression as a row mask ----------------------------------------------------

// The expression leaves the mask path: the library's own query decides the rows, or the error.
struct NotMasked {};

struct Operand {
  py::object value;
  bool series = false;  // a column or a test of the frame's rows; otherwise a literal or a list of them
  bool whole = false;   // a test that answers every row (a text test told what a missing cell gives)
};

py::object call_or_throw(PyObject* result) {
  if (!result) vmr::rethrow();
  return py::reinterpret_steal<py::object>(result);
}

bool plain_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  const int identifier = PyUnicode_IsIdentifier(name.ptr());
  if (identifier < 0) vmr::rethrow();
  if (!identifier || truthy(is_keyword.get()(name))) return false;
  return PyUnicode_Tailmatch(name.ptr(), py::str(kCleanedPrefix).ptr(), 0, PY_SSIZE_T_MAX, -1) == 0;
}

// The query finds a column by its cleaned name (blanks and signs spelled out); only a name
// that is a column of its own, and that no other column's cleaned name meets, is read directly.
void resolvable(py::handle df, py::handle name) {
  if (!PyUnicode_Check(name.ptr())) throw NotMasked{};
  py::object columns = df.attr("columns");
  if (!truthy(columns.attr("is_unique")) || !vmr::contains(columns, name)) throw NotMasked{};
  if (plain_name(name)) return;
  py::object key = clean_column_name.get()(name);
  if (equals(key, name)) throw NotMasked{};  // a name the query cannot spell
  for (py::handle other : vmr::snapshot(columns)) {
    if (PyLong_Check(other.ptr()) || equals(other, name)) continue;  // the query skips whole-number names
    py::object cleaned = plain_name(other) ? py::reinterpret_borrow<py::object>(other)
                                           : py::object(clean_column_name.get()(other));
    if (equals(cleaned, key)) throw NotMasked{};
  }
}

// The frame's column a Name node of the checked tree stands for, where the query reads it as one.
py::object column_name(const Checked& checked, py::handle df, py::handle n) {
  py::object id = n.attr("id");
  auto found = checked.names.find(std::string(py::str(id)));
  py::object name = found != checked.names.end() ? found->second : id;
  resolvable(df, name);
  return name;
}

// The operands of an and / or of the checked tree (a Boolean operation, or & and | between two
// tests), in order; `all` tells an and.
std::vector<py::object> logical_operands(py::handle n, bool& all) {
  const std::string op = node_type(n.attr("op"));
  all = op == "And" || op == "BitAnd";
  std::vector<py::object> operands;
  if (node_type(n) == "BoolOp") {
    for (py::handle v : vmr::snapshot(n.attr("values"))) operands.push_back(py::reinterpret_borrow<py::object>(v));
  } else {
    operands.push_back(n.attr("left"));
    operands.push_back(n.attr("right"));
  }
  return operands;
}

// ---- Text tests of a column of objects, one loop over its cells ------------------------------
//
// pandas compares each cell of a column of objects with a text by the host's comparison (a
// missing cell gives false), and tests equality with a text as membership in a one-text list.
// Where every cell is a text, None or NaN, that answer is the code-point order of two texts; a cell
// of any other kind leaves the loop, and pandas' own operation answers (or raises) for the column.

enum class TextTest { lt, le, gt, ge, eq, ne };

// Writes the test of each cell against `literal` (an exact text) into `out`; false where a cell
// is neither a text nor None or NaN.
bool text_test_cells(PyObject* const* cells, Py_ssize_t n, PyObject* literal, TextTest test, bool* out) {
  // Cells read from files often share their objects: the last answer is kept by object.
  PyObject* last = nullptr;
  bool last_answer = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = cells[i];
    if (v == last) {
      out[i] = last_answer;
      continue;
    }
    bool answer;
    if (PyUnicode_CheckExact(v)) {
      if (test == TextTest::eq || test == TextTest::ne) {
        const bool same = v == literal || (PyUnicode_GET_LENGTH(v) == PyUnicode_GET_LENGTH(literal) &&
                                           PyUnicode_Compare(v, literal) == 0);
        answer = (test == TextTest::eq) == same;
      } else {
        const int c = PyUnicode_Compare(v, literal);  // two exact texts: no failure
        answer = test == TextTest::lt ? c < 0 : test == TextTest::le ? c <= 0 : test == TextTest::gt ? c > 0 : c >= 0;
      }
    } else if (v == Py_None || (PyFloat_CheckExact(v) && vmr::is_nan_float(v))) {
      answer = test == TextTest::ne;
    } else {
      return false;
    }
    out[i] = answer;
    last = v;
    last_answer = answer;
  }
  return true;
}

// The test of a column of numpy objects against a text literal, as a Series of Booleans like
// pandas', or an empty object where a cell leaves the loop.
py::object text_test_column(py::handle series, py::handle literal, TextTest test) {
  py::object dtype = series.attr("dtype");
  if (!PyUnicode_CheckExact(literal.ptr()) || !vmr::is_instance(dtype, numpy_dtype.get()) ||
      !equals(dtype.attr("kind"), py::str("O")))
    return py::object();
  py::array cells = numpy_contiguous.get()(series.attr("to_numpy")());
  const Py_ssize_t n = static_cast<Py_ssize_t>(cells.size());
  py::array_t<bool> marks(n);
  if (!text_test_cells(static_cast<PyObject* const*>(cells.data()), n, literal.ptr(), test, marks.mutable_data()))
    return py::object();
  py::dict k;
  k["index"] = series.attr("index");
  k["name"] = series.attr("name");
  k["copy"] = false;
  return pandas_series.get()(marks, **k);
}

// Evaluates the checked tree on a pandas frame's columns (a whole frame, one Dask partition or
// one batch of pandas on Spark) into the row mask pandas' query would compute: the same
// operations on the same column Series, with the query's own rewrites (== and != of a text are
// membership tests, texts compared with date-time columns are read as Timestamps, numbers beside
// a float32 column are float32); anything beyond that leaves the path.
class MaskBuilder {
 public:
  // `part`: `df` is a part of a lazy frame whose columns the text tests read are known to hold a
  // text (pandas, judging each whole column, takes it).
  MaskBuilder(const Checked& checked, py::handle df, bool part) : checked_(checked), df_(df), part_(part) {}

  py::object mask() {
    if (checked_.placeholder_clash) throw NotMasked{};
    Operand r = eval(checked_.tree);
    if (!r.series || !truthy(is_bool_dtype.get()(r.value.attr("dtype")))) throw NotMasked{};
    return r.value;
  }

  // Whether other rows than these could fail where these do not: an order or a text test of a
  // column of objects (one of its cells may not compare), a comparison of a text column with
  // anything but a text, a comparison of two columns of which one is not numpy's, or a Boolean
  // operation on a test that can hold missing cells (the query's Boolean operations may then ask a
  // missing cell for its truth).
  bool rows_decide() const { return rows_decide_; }

 private:
  Operand eval(py::handle n) {
    const std::string t = node_type(n);
    if (t == "Expression") return eval(n.attr("body"));
    if (t == "BoolOp" || t == "BinOp") {
      bool all = false;
      std::vector<py::object> parts;
      for (py::handle v : logical_operands(n, all)) parts.push_back(test(v));
      py::object acc = parts[0];
      for (size_t i = 1; i < parts.size(); ++i)
        acc = call_or_throw(all ? PyNumber_And(acc.ptr(), parts[i].ptr()) : PyNumber_Or(acc.ptr(), parts[i].ptr()));
      return {acc, true};
    }
    if (t == "UnaryOp") {
      const std::string op = node_type(n.attr("op"));
      Operand x = eval(n.attr("operand"));
      if (op == "USub") return {call_or_throw(PyNumber_Negative(x.value.ptr())), x.series};
      if (op == "UAdd") return x;
      if (!x.series) throw NotMasked{};
      if (!x.whole) note_missing_truth(x.value);
      return {call_or_throw(PyNumber_Invert(x.value.ptr())), true, x.whole};
    }
    if (t == "Compare") return compare(n);
    if (t == "Name") return {column(n), true};
    if (t == "Constant") return {n.attr("value"), false};
    if (t == "Call") return call(n);
    throw NotMasked{};
  }

  // An operand of and, or: a test of the rows, a column of Booleans.
  py::object test(py::handle n) {
    Operand x = eval(n);
    if (!x.series || !truthy(is_bool_dtype.get()(x.value.attr("dtype")))) throw NotMasked{};
    if (!x.whole) note_missing_truth(x.value);
    return x.value;
  }

  // A Boolean column that is not numpy's can hold missing cells.
  void note_missing_truth(py::handle series) { note_extension(series); }

  void note_extension(py::handle series) {
    if (!vmr::is_instance(series.attr("dtype"), numpy_dtype.get())) rows_decide_ = true;
  }

  // A column of objects (numpy's kinds O, S and U, and pandas' kinds of the same letters that hold
  // values of no one type) may hold a cell that does not compare where the sample's cells do. The
  // cells of pandas' and Arrow's text columns are all texts, which compare with a text whatever
  // they hold (with anything else only where they are missing), and a categorical compares by
  // categories, which are the same for all its cells.
  void note_objects(py::handle series, bool with_text) {
    py::object dtype = series.attr("dtype");
    py::object kind = vmr::attr_or(dtype, "kind", py::str("O"));
    if (!vmr::is_instance(dtype, numpy_dtype.get())) {
      if (vmr::is_instance(dtype, pandas_categorical_dtype.get())) return;
      const bool texts = vmr::is_instance(dtype, pandas_string_dtype.get()) ||
                         (vmr::is_instance(dtype, pandas_arrow_dtype.get()) && equals(kind, py::str("U")));
      if (texts && with_text) return;
    }
    if (!PyUnicode_Check(kind.ptr()) || truthy(py::str("OSU").attr("__contains__")(kind))) rows_decide_ = true;
  }

  Operand compare(py::handle n) {
    Operand left = eval(n.attr("left"));
    py::list ops = n.attr("ops"), rights = n.attr("comparators");
    py::object acc;
    for (size_t i = 0; i < ops.size(); ++i) {
      const std::string o = node_type(ops[i]);
      Operand right;
      py::object part;
      if (o == "In" || o == "NotIn") {
        if (node_type(rights[i]) == "Set") throw NotMasked{};  // the query has no sets
        py::list values;
        for (py::handle e : rights[i].attr("elts")) values.append(eval(e).value);
        right = {values, false};
        if (!left.series) throw NotMasked{};
        part = membership(left.value, values, o == "NotIn");
      } else {
        right = eval(rights[i]);
        part = binary(left, o, right);
      }
      if (acc) {
        note_missing_truth(acc);
        note_missing_truth(part);
      }
      acc = acc ? call_or_throw(PyNumber_And(acc.ptr(), part.ptr())) : part;
      left = right;
    }
    return {acc, true};
  }

  static py::object membership(py::handle series, py::handle values, bool negated) {
    py::object found = series.attr("isin")(values);
    return negated ? call_or_throw(PyNumber_Invert(found.ptr())) : found;
  }

  py::object binary(const Operand& left, const std::string& o, const Operand& right) {
    if (!left.series && !right.series) throw NotMasked{};
    const bool text_left = !left.series && PyUnicode_Check(left.value.ptr());
    const bool text_right = !right.series && PyUnicode_Check(right.value.ptr());
    if ((o == "Eq" || o == "NotEq") && (text_left || text_right)) {
      // The query tests membership in a one-text list here: a missing cell of a text column is
      // then unequal to the text, not unknown.
      py::handle literal = text_left ? left.value : right.value;
      py::handle series = text_left ? right.value : left.value;
      py::object tested = text_test_column(series, literal, o == "NotEq" ? TextTest::ne : TextTest::eq);
      if (tested) return tested;
      py::list one;
      one.append(literal);
      return membership(series, one, o == "NotEq");
    }
    py::object a = left.value, b = right.value;
    if (left.series != right.series) {
      py::object& literal = left.series ? b : a;
      py::object dtype = (left.series ? a : b).attr("dtype");
      if (equals(dtype, float32_dtype())) literal = numpy_float32.get()(literal);
      if (is_date_time(dtype)) literal = as_timestamp(literal);
    }
    if (o != "Eq" && o != "NotEq") {
      if (left.series) note_objects(left.value, text_right);
      if (right.series) note_objects(right.value, text_left);
    }
    if (left.series && right.series) {
      // Two columns of which one is not numpy's: pandas compares some of their cells and refuses
      // others (a missing text beside a categorical or a nullable column), whatever the operator.
      note_extension(left.value);
      note_extension(right.value);
    }
    if ((text_left || text_right) && o != "Eq" && o != "NotEq") {
      // The column's order against the text (a text on the left reads the order the other way).
      static const std::pair<const char*, TextTest> kTests[] = {
          {"Lt", TextTest::lt}, {"LtE", TextTest::le}, {"Gt", TextTest::gt}, {"GtE", TextTest::ge}};
      static const std::pair<const char*, TextTest> kSwapped[] = {
          {"Lt", TextTest::gt}, {"LtE", TextTest::ge}, {"Gt", TextTest::lt}, {"GtE", TextTest::le}};
      for (const auto& [name, test] : text_right ? kTests : kSwapped) {
        if (o != name) continue;
        py::object tested = text_test_column(text_right ? a : b, text_right ? b : a, test);
        if (tested) return tested;
      }
    }
    static const std::pair<const char*, int> kOps[] = {{"Eq", Py_EQ}, {"NotEq", Py_NE}, {"Lt", Py_LT},
                                                       {"LtE", Py_LE}, {"Gt", Py_GT},   {"GtE", Py_GE}};
    for (const auto& [name, op] : kOps)
      if (o == name) return call_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    throw NotMasked{};
  }

  static py::object float32_dtype() { return numpy_dtype.get()("float32"); }

  // What the query takes a date-time column's dtype to be: its values datetimes or datetime64s.
  static bool is_date_time(py::handle dtype) {
    py::object type = vmr::has_attr(dtype, "type") ? py::object(dtype.attr("type")) : py::reinterpret_borrow<py::object>(dtype);
    if (!PyType_Check(type.ptr())) return false;
    return PyObject_IsSubclass(type.ptr(), datetime_class.ptr()) == 1 ||
           PyObject_IsSubclass(type.ptr(), numpy_datetime64.ptr()) == 1;
  }

  // A literal beside a date-time column, read as the query reads it: a text (or None) as a
  // Timestamp, in UTC when it names a zone. Numbers take the query's own road.
  static py::object as_timestamp(py::handle literal) {
    if (PyLong_Check(literal.ptr()) || PyFloat_Check(literal.ptr())) throw NotMasked{};
    py::object stamp = pandas_timestamp.get()(literal);
    if (!stamp.attr("tz").is_none()) stamp = stamp.attr("tz_convert")("UTC");
    return stamp;
  }

  py::object column(py::handle n) { return df_.attr("__getitem__")(column_name(checked_, df_, n)); }

  Operand call(py::handle n) {
    py::handle func = n.attr("func");
    const std::string method = py::str(func.attr("attr"));
    if (method == "isnull" || method == "notnull") {
      Operand x = eval(func.attr("value"));
      if (!x.series) throw NotMasked{};
      return {x.value.attr(method.c_str())(), true};
    }
    Operand x = eval(func.attr("value").attr("value"));
    if (!x.series) throw NotMasked{};
    note_objects(x.value, true);
    py::dict k;
    for (py::handle kwd : n.attr("keywords")) k[py::str(kwd.attr("arg"))] = kwd.attr("value").attr("value");
    // Told what a missing cell gives (a Boolean), the test holds no missing cell, whatever its type.
    const bool whole = k.contains("na") && PyBool_Check(py::object(k["na"]).ptr());
    py::object texts = part_ ? part_text_accessor(x.value) : py::object(x.value.attr("str"));
    if (texts) return {texts.attr(method.c_str())(**k), true, whole};
    // A part of no text: pandas' answer for a cell that is no text in a column that holds texts.
    py::object missing = k.contains("na") ? py::object(k["na"]) : py::object(py::float_(std::nan("")));
    py::dict cells;
    cells["index"] = x.value.attr("index");
    cells["name"] = x.value.attr("name");
    cells["dtype"] = whole ? "bool" : "object";
    return {pandas_series.get()(missing, **cells), true, whole};
  }

  const Checked& checked_;
  py::handle df_;
  const bool part_;
  bool rows_decide_ = false;
};

// The query's keywords for the text: its text tests need the python expression engine.
py::dict query_options(py::str text) {
  py::dict k;
  if (truthy(text.attr("__contains__")(".str."))) k["engine"] = "python";
  return k;
}

py::object run_query(py::handle frame, py::str text) {
  // The query parses the text with the host's syntax trees (threads.hpp).
  return vmr::with_syntax_lock([&] { return frame.attr("query")(text, **query_options(text)); });
}

// Runs `body`; an ordinary failure (of the host's Exception family, not MemoryError) is handed
// to `on_error`, anything else propagates.
template <class Body, class OnError>
auto unless_failed(Body&& body, OnError&& on_error) -> decltype(body()) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
    return on_error(e);
  }
}

// The mask builder's mask of a pandas frame, or an empty object where the expression leaves its
// path or its evaluation fails (the query then decides, with its own error).
py::object built_mask(py::handle df, const Checked& checked, bool* rows_decide, bool part) {
  MaskBuilder builder(checked, df, part);
  py::object mask;
  try {
    mask = unless_failed([&] { return builder.mask(); }, [](py::error_already_set&) { return py::object(); });
  } catch (NotMasked&) {
  }
  if (rows_decide) *rows_decide = !mask || builder.rows_decide();
  return mask;
}

// The rows of a pandas frame (or Dask partition) the checked query keeps: through the mask where
// the expression allows it, through the library's query otherwise, and also where the mask fails,
// so the error is the query's own. `part`: as MaskBuilder's.
py::object filter_pandas(py::object df, const Checked& checked, py::str text, bool part = false) {
  py::object mask = built_mask(df, checked, nullptr, part);
  if (!mask) return run_query(df, text);
  return df.attr("loc")[mask];
}

// The row mask (numpy Booleans) by which the query picks the rows of a pandas frame, for the
// lazy engines, which filter each part of a frame with it. The query indexes the frame with its
// evaluation of the text: a column of Booleans (a missing cell picks no row) is a test of the
// rows; a column of anything else it reads as row labels, which the lazy engines do not follow,
// so such an expression is refused. The query's errors are its own.
py::object rows_mask(py::object df, const Checked& checked, py::str text, bool* rows_decide, bool part = false) {
  py::object mask = built_mask(df, checked, rows_decide, part);
  if (!mask) {
    mask = vmr::with_syntax_lock([&] { return df.attr("eval")(text, **query_options(text)); });
    const bool column = vmr::is_instance(mask, pandas_series.get());
    if (!column || !(truthy(is_bool_dtype.get()(mask.attr("dtype"))) ||
                     equals(infer_dtype.get()(mask, py::arg("skipna") = false), py::str("boolean")))) {
      run_query(df, text);  // the query's own error, where it fails
      py::object kind = column ? py::str(mask.attr("dtype")) : py::str(py::type::handle_of(mask).attr("__name__"));
      refuse(py::str("it is not a test of the rows (it gives {} values, which the query reads as row labels)").format(kind));
    }
  }
  if (vmr::is_instance(mask.attr("dtype"), numpy_dtype.get()) && equals(mask.attr("dtype"), py::str("bool"))) return mask;
  return mask.attr("fillna")(false).attr("astype")("bool");
}

// Whether `self`, a part's work, was told that the columns the text tests read hold a text.
bool texts_seen_of(py::handle self) { return truthy(vmr::attr_or(self, "texts_seen", py::bool_(false))); }

// The filter step on one pandas part of a lazy frame, picklable by its query text: the rows the
// query keeps (Dask partitions), or with `mask` set the row mask (batches of pandas on Spark).
py::object filter_part_call(py::handle self, py::object part) {
  py::str text = self.attr("query");
  Checked checked = check_query(text, part.attr("columns"));
  const bool seen = texts_seen_of(self);
  if (!truthy(vmr::attr_or(self, "mask", py::bool_(false)))) return filter_pandas(part, checked, text, seen);
  bool rows_decide = false;
  py::object mask = rows_mask(part, checked, text, &rows_decide, seen);
  // What the step reads back from the call it makes on the first rows itself.
  self.attr("rows_seen") = py::len(part);
  self.attr("rows_decide") = py::bool_(rows_decide);
  return mask;
}

py::dict filter_part_getstate(py::handle self) {
  py::dict state;
  state["query"] = self.attr("query");
  state["mask"] = vmr::attr_or(self, "mask", py::bool_(false));
  state["texts_seen"] = py::bool_(texts_seen_of(self));
  return state;
}

py::object filter_checked(py::object df, const Checked& checked, py::str text);

// `texts_seen`: the columns the query's text tests read are known to hold a text (MaskBuilder).
py::object filter_part(py::str text, bool mask, bool texts_seen = false) {
  py::object fn = filter_part_class.get()();
  fn.attr("query") = text;
  fn.attr("mask") = py::bool_(mask);
  fn.attr("texts_seen") = py::bool_(texts_seen);
  return fn;
}

// Whether the mask of each of a pandas on Spark frame's batches computes: where one fails, the
// rows of the frame that fail alone are looked for (halving the batch), one is taken back and its
// failure raised here, pandas' error for the same rows.
py::object failing_rows_part_call(py::handle self, py::object part) {
  py::str text = self.attr("query");
  Checked checked = check_query(text, part.attr("columns"));
  const bool seen = texts_seen_of(self);
  auto fails = [&](py::object rows) {
    return unless_failed([&] { rows_mask(rows, checked, text, nullptr, seen); return false; },
                         [](py::error_already_set&) { return true; });
  };
  const Py_ssize_t n = py::len(part);
  py::object marks = pandas_series.get()(false, py::arg("index") = part.attr("index"), py::arg("dtype") = "bool");
  if (n == 0 || !fails(part)) return marks;
  Py_ssize_t lo = 0, hi = n;
  while (hi - lo > 1) {
    const Py_ssize_t mid = lo + (hi - lo) / 2;
    if (fails(part.attr("iloc")[py::slice(lo, mid, 1)])) hi = mid;
    else lo = mid;
  }
  marks.attr("iloc").attr("__setitem__")(py::int_(lo), true);
  return marks;
}

py::object run_filter(py::object df, py::handle step) {
  py::object expression = param(step, "FILTER_EXPRESSION");
  py::object engine = engine_member(df);
  py::object answer = ns("WrangleC").attr("_convert_filter_to_query")(expression, engine);
  // The rewriting can be replaced: only a text is read as one, and the text checked is the text run.
  if (!PyUnicode_Check(answer.ptr()))
    vmr::raise(PyExc_TypeError, "_convert_filter_to_query returned non-str (type %.200s)", Py_TYPE(answer.ptr())->tp_name);
  PyObject* exact = PyUnicode_FromObject(answer.ptr());
  if (!exact) vmr::rethrow();
  py::str text = py::reinterpret_steal<py::str>(exact);
  Checked checked = check_query(text, df.attr("columns"));
  try {
    return filter_checked(df, checked, text);
  } catch (py::error_already_set& e) {
    // A column the expression names and the frame lacks: say so, with the columns there are.
    py::list referred;  // in the order the expression names them
    for (size_t k = 0; k < checked.names.size(); ++k) {
      auto found = checked.names.find(kColumnPrefix + std::to_string(k));
      if (found != checked.names.end()) referred.append(found->second);
    }
    name_missing_column(e, df, referred);
    throw;
  }
}

// ---- The checked expression as Spark's own --------------------------------------------------
//
// Spark compares a column with a literal (or with a column) as pandas does for these kinds of
// column, once a missing cell is given pandas' answer: numbers (a missing or NaN cell is unequal to
// everything and in no order), float32 columns beside literals read as float32, nullable numbers
// and Booleans (a missing cell answers missing), texts (Spark orders them by their UTF-8 bytes,
// which is the order of their code points, as Python orders them), and categoricals of texts,
// which Spark holds as their codes. What else the expression holds leaves this path, and pandas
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

// The columns the checked expression reads.
py::set columns_read(const Checked& checked) {
  py::set read;
  for (py::handle n : vmr::snapshot(ast_walk.get()(checked.tree))) {
    if (node_type(n) != "Name") continue;
    py::object id = n.attr("id");
    auto found = checked.names.find(std::string(py::str(id)));
    read.add(found != checked.names.end() ? found->second : id);
  }
  return read;
}

// Whether a column the expression reads is a categorical whose categories Dask does not know:
// each partition then has categories of its own, and compares by them.
bool reads_unknown_categories(py::handle df, const Checked& checked) {
  py::object meta = df.attr("_meta");
  py::object columns = meta.attr("columns");
  for (py::handle name : vmr::snapshot(columns_read(checked))) {
    if (!vmr::contains(columns, name) || !truthy(columns.attr("is_unique"))) continue;
    py::object column = meta.attr("__getitem__")(name);
    if (vmr::is_instance(column.attr("dtype"), pandas_categorical_dtype.get()) &&
        !truthy(dask_known_categories.get()(column)))
      return true;
  }
  return false;
}

// ---- Dask ----------------------------------------------------------------------------------------

// A column read of categories Dask does not know, or a made-up row of the frame's types whose test
// tells already that other rows could fail: the pass over every row follows, and the first rows are
// not read for it.
bool dask_told_unread(py::handle df, const FilterQuery& q) {
  if (reads_unknown_categories(df, q.checked)) return true;
  bool rows_decide = false;
  py::object made_up = made_up_rows(df).attr("iloc")[py::slice(0, 1, 1)];
  const bool tried = unless_failed([&] { rows_mask(made_up, q.checked, q.text, &rows_decide); return true; },
                                   [](py::error_already_set&) { return false; });
  return tried && rows_decide;
}

// The columns of objects the query's text tests read: pandas judges each whole column, where Dask
// has it judge each partition by its own cells.
py::list dask_text_columns(py::handle df, const FilterQuery& q) {
  py::object meta = df.attr("_meta");
  py::list labels;
  for (py::handle n : vmr::snapshot(ast_walk.get()(q.checked.tree))) {
    if (node_type(n) != "Call") continue;
    py::handle func = n.attr("func");
    const std::string method = py::str(func.attr("attr"));
    if (method == "isnull" || method == "notnull") continue;
    py::object label;
    try {
      label = column_name(q.checked, meta, func.attr("value").attr("value"));
    } catch (NotMasked&) {
      return py::list();
    }
    py::object column = meta.attr("__getitem__")(label);
    if (!vmr::is_instance(column, pandas_series.get())) return py::list();
    py::object dtype = column.attr("dtype");
    if (!vmr::is_instance(dtype, numpy_dtype.get()) || !equals(dtype.attr("kind"), py::str("O"))) continue;
    labels.append(label);
  }
  return labels;
}

// Each partition is filtered as a pandas frame is, and keeps the frame's types.
py::object dask_picked(py::handle df, const FilterQuery& q, py::handle, bool texts_seen) {
  return by_parts(df, filter_part(q.text, false, texts_seen), df.attr("_meta"));
}

// ---- pandas on Spark -----------------------------------------------------------------------------

// Spark's own test where it answers as pandas does: no rows cross to Python.
py::object spark_own(py::handle df, const FilterQuery& q) {
  auto [test, anchor] = spark_test(df, q.checked);
  if (!test) return py::object();
  py::object given = test;
  py::cpp_function same([given](py::handle) { return given; });
  return df.attr("__getitem__")(anchor.attr("spark").attr("transform")(same));
}

// Its query takes Spark SQL, whose comparisons read values otherwise: each batch of rows is tested
// by pandas, as a pandas frame is, pandas on Spark told the mask's type.
py::object spark_picked(py::handle df, const FilterQuery& q, py::handle answer, bool) {
  return df.attr("__getitem__")(by_parts(df, filter_part(q.text, true), answer));
}

// A failing batch's job raises Spark's error: each batch marks a row that fails alone.
py::object spark_failing(py::handle df, const FilterQuery& q) {
  py::object finder = failing_rows_class.get()();
  finder.attr("query") = q.text;
  return by_parts_of(df, finder, py::str("bool"));
}

py::object filter_checked(py::object df, const Checked& checked, py::str text) {
  const Eng e = engine_of(df);
  switch (e) {
    case Eng::PANDAS:
      return filter_pandas(df, checked, text);
    case Eng::DASK:
    case Eng::SPARK:
      return filtered_as_pandas(df, e, FilterQuery{checked, text});
    default:
      return run_query(df, text);
  }
}

}  // namespace

py::object filter_rows_mask(py::object rows, const FilterQuery& q, bool* rows_decide, bool texts_seen) {
  return rows_mask(std::move(rows), q.checked, q.text, rows_decide, texts_seen);
}

void filter_failed_on(py::object rows, const FilterQuery& q) {
  rows_mask(std::move(rows), q.checked, q.text, nullptr);
  vmr::raise(PyExc_ValueError, "Filter expression failed on rows of the frame: %U", q.text.ptr());
}

const FilterPieces dask_filter_pieces{nullptr, dask_told_unread, dask_picked, nullptr, dask_text_columns};
const FilterPieces spark_filter_pieces{spark_own, nullptr, spark_picked, spark_failing, nullptr};

void add_filter_ops(vmr::ClassBuilder& cls) {
  cls.static_method({"_replace_str_index", {{"text"}, {"index", nullptr, "0"}, {"replacement", nullptr, "''"}}, nullptr,
                     vmr::typed<replace_str_index>(),
                     "The text with the one character at `index` replaced by `replacement`."})
      .static_method({"_convert_filter_to_query", {{"filter_str", "str", nullptr, vmr::Check::text}, {"engine", "VMREng"}},
                      "str", vmr::typed<convert_filter_to_query>(),
                      "Rewrites a filter expression into query text for the engine: col[Name] references, "
                      "== BLANK / != BLANK tests, .startswith/.endswith/.contains text tests and line breaks; "
                      "quoted literals are left as written."})
      .static_method({"_check_filter_query", {{"query", "str", nullptr, vmr::Check::text}, {"columns"}}, nullptr,
                      vmr::typed<check_filter_query>(),
                      "Refuses (ValueError naming what) a query text that holds anything beyond column references, "
                      "literals, comparisons, boolean operators, in/not in of literal lists and the text and BLANK "
                      "tests the rewriting produces."})
      .static_method({"_step_run_filter", {{"df", kFrame}, {"step", "Step"}}, nullptr, vmr::typed<run_filter>(),
                      "Handler of RUN_FILTER: the rows of the frame for which the checked filter expression holds."});
}

void add_filter_part_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder part(ctx, "__filter_part__");
  part.attr("__doc__", py::str("The filter step on one pandas part of a lazy frame (a Dask partition, a batch of pandas on "
                               "Spark); it travels to worker processes as its query text."));
  part.method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<filter_part_call>(),
               "The rows of one pandas part the query keeps, or with `mask` set their row mask."});
  part.method({"__getstate__", {{"self"}}, "dict", vmr::typed<filter_part_getstate>(),
               "The query text, `mask` and `texts_seen`."});
  part.build();
  vmr::ClassBuilder failing(ctx, "__filter_failing_rows__");
  failing.attr("__doc__", py::str("Marks, in one batch of pandas on Spark whose row mask fails to compute, one row that "
                                  "fails alone; it travels to worker processes as its query text."));
  failing.method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<failing_rows_part_call>(),
                  "A Boolean column of the batch's rows, true at most at one row that fails alone."});
  failing.method({"__getstate__", {{"self"}}, "dict", vmr::typed<filter_part_getstate>(),
                  "The query text (and `mask`, `texts_seen`)."});
  failing.build();
}

}  // namespace wrangle
