// The filter step: rewriting the filter language into query text (quoted literals left alone),
// checking the query against an allow-list with the host's own parser, and evaluating the checked
// expression into a row mask (the library's query serves what the mask does not cover), which the
// engine layer runs on each part of a lazy frame (the filter's declared work: filtered_as_pandas.cpp).
#include <unistd.h>

#include <algorithm>
#include <cmath>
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
#include "executor.hpp"
#include "filter_query.hpp"
#include "formula_tokens.hpp"
#include "py_names.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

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

}  // namespace

std::string node_type(py::handle node) { return Py_TYPE(node.ptr())->tp_name; }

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

}  // namespace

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
        return py::reinterpret_borrow<py::object>(builtin_list.get())(generate_tokens.get()(string_io.get()(query).attr("readline")));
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

namespace {

void check_filter_query(py::handle query, py::handle columns) {
  // Its declared `str` lets None through, which has no characters to check.
  if (query.is_none())
    vmr::raise(PyExc_TypeError, "Argument 'query' has incorrect type (expected str, got NoneType)");
  check_query(query, columns);
}

// ---- The checked expression as a row mask ----------------------------------------------------

struct Operand {
  py::object value;
  bool series = false;  // a column or a test of the frame's rows; otherwise a literal or a list of them
  bool whole = false;   // a test that answers every row (a text test told what a missing cell gives)
};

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

}  // namespace

py::object call_or_throw(PyObject* result) {
  if (!result) vmr::rethrow();
  return py::reinterpret_steal<py::object>(result);
}

py::object column_name(const Checked& checked, py::handle df, py::handle n) {
  py::object id = n.attr("id");
  auto found = checked.names.find(std::string(py::str(id)));
  py::object name = found != checked.names.end() ? found->second : id;
  resolvable(df, name);
  return name;
}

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

namespace {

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

// Evaluates the checked tree on a pandas frame's columns (a whole frame, or one part of a lazy
// frame) into the row mask pandas' query would compute: the same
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

// The rows of a pandas frame (or a part of a lazy frame) the checked query keeps: through the mask
// where the expression allows it, through the library's query otherwise, and also where the mask
// fails, so the error is the query's own. `part`: as MaskBuilder's.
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

// The filter step on one pandas part of a lazy frame, picklable by its query text: the rows the
// query keeps, or with `mask` set the row mask (for an engine whose parts keep their rows).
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

py::object filter_checked(py::object df, py::handle step, const Checked& checked, py::str text);

}  // namespace

bool texts_seen_of(py::handle self) { return truthy(vmr::attr_or(self, "texts_seen", py::bool_(false))); }

py::dict filter_part_getstate(py::handle self) {
  py::dict state;
  state["query"] = self.attr("query");
  state["mask"] = vmr::attr_or(self, "mask", py::bool_(false));
  state["texts_seen"] = py::bool_(texts_seen_of(self));
  return state;
}

// `texts_seen`: the columns the query's text tests read are known to hold a text (MaskBuilder).
py::object filter_part(py::str text, bool mask, bool texts_seen) {
  py::object fn = filter_part_class.get()();
  fn.attr("query") = text;
  fn.attr("mask") = py::bool_(mask);
  fn.attr("texts_seen") = py::bool_(texts_seen);
  return fn;
}

namespace {

}  // namespace

py::str step_query_text(py::handle df, py::handle step) {
  py::object expression = param(step, "FILTER_EXPRESSION");
  py::object engine = engine_member(df);
  py::object answer = ns("WrangleC").attr("_convert_filter_to_query")(expression, engine);
  // The rewriting can be replaced: only a text is read as one, and the text checked is the text run.
  if (!PyUnicode_Check(answer.ptr()))
    vmr::raise(PyExc_TypeError, "_convert_filter_to_query returned non-str (type %.200s)", Py_TYPE(answer.ptr())->tp_name);
  PyObject* exact = PyUnicode_FromObject(answer.ptr());
  if (!exact) vmr::rethrow();
  return py::reinterpret_steal<py::str>(exact);
}

namespace {

py::object run_filter(py::object df, py::handle step) {
  py::str text = step_query_text(df, step);
  Checked checked = check_query(text, df.attr("columns"));
  try {
    return filter_checked(df, step, checked, text);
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


py::object filter_checked(py::object df, py::handle step, const Checked& checked, py::str text) {
  const Eng e = engine_of(df);
  if (e == Eng::PANDAS) return filter_pandas(df, checked, text);
  if (lazy_engine(e)) return run_declared(df, e, step);
  return run_query(df, text);
}

}  // namespace

py::object filter_rows_mask(py::object rows, const FilterQuery& q, bool* rows_decide, bool texts_seen) {
  return rows_mask(std::move(rows), q.checked, q.text, rows_decide, texts_seen);
}

void filter_failed_on(py::object rows, const FilterQuery& q) {
  rows_mask(std::move(rows), q.checked, q.text, nullptr);
  vmr::raise(PyExc_ValueError, "Filter expression failed on rows of the frame: %U", q.text.ptr());
}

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
  part.attr("__doc__", py::str("The filter step on one pandas part of a lazy frame (a partition, a batch); it travels to "
                               "worker processes as its query text."));
  part.method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<filter_part_call>(),
               "The rows of one pandas part the query keeps, or with `mask` set their row mask."});
  part.method({"__getstate__", {{"self"}}, "dict", vmr::typed<filter_part_getstate>(),
               "The query text, `mask` and `texts_seen`."});
  part.build();
}

}  // namespace wrangle
