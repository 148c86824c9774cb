// The filter step: rewriting the filter language into query text (quoted literals left alone),
// checking the query against an allow-list with the host's own parser, and running it.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "formula_tokens.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

constinit vmr::Import ast_parse{"ast", "parse"};
constinit vmr::Import generate_tokens{"tokenize", "generate_tokens"};
constinit vmr::Import string_io{"io", "StringIO"};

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
  size_t start = 0;
  while (start < out.size() && Py_UNICODE_ISSPACE(out[start])) ++start;
  return from_text(out.substr(start));
}

// ---- The allow-list -------------------------------------------------------------------------

constexpr Py_ssize_t kMaxQueryLength = 20000;
constexpr int kMaxDepth = 100;
const char* const kColumnPrefix = "_vmr_column_";

[[noreturn]] void refuse(py::handle reason) {
  py::str text = py::str(reason);
  vmr::raise(PyExc_ValueError, "Filter expression refused: %U", text.ptr());
}
[[noreturn]] void refuse(const char* reason) { refuse(py::str(reason)); }

std::string node_type(py::handle node) { return Py_TYPE(node.ptr())->tp_name; }

struct Checked {
  py::object tree;                                  // the parsed expression
  std::unordered_map<std::string, py::object> names;  // placeholder -> column name
};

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
// back-quotes become names), then parses it with the host's parser and walks the allow-list.
Checked check_query(py::handle query, py::handle columns) {
  Checked checked;
  if (PyUnicode_GET_LENGTH(query.ptr()) > kMaxQueryLength)
    refuse(py::str("it is longer than {} characters").format(kMaxQueryLength));
  Text text = to_text(query);
  for (char32_t c : text)
    if (c == U'\r' || c == U'\n' || c == U'\f' || c == U'\v' || c == 0x85 || c == 0x2028 || c == 0x2029)
      refuse("line breaks and carriage returns are not allowed inside the expression");
  py::list tokens = vmr::guard_exception(
      [&]() -> py::list {
        return py::module_::import("builtins").attr("list")(generate_tokens.get()(string_io.get()(query).attr("readline")));
      },
      [&](py::error_already_set& e) -> py::list { refuse(py::str("it cannot be read ({})").format(e.value())); });
  Text rewritten;
  size_t copied = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    py::handle tok = tokens[i];
    const std::string value = py::str(tok.attr("string"));
    if (value == "@") refuse("'@' references are not allowed");
    if (value != "`") continue;
    const size_t start = py::int_(tok.attr("start")[py::int_(1)]).cast<size_t>() + 1;
    size_t j = i + 1;
    while (j < tokens.size() && std::string(py::str(tokens[j].attr("string"))) != "`") ++j;
    if (j >= tokens.size()) refuse("a back-quoted column name is not closed");
    const size_t end = py::int_(tokens[j].attr("start")[py::int_(1)]).cast<size_t>();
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
      [&]() -> py::object { return ast_parse.get()(from_text(rewritten), **mode); },
      [&](py::error_already_set& e) -> py::object {
        if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_RecursionError) && !e.matches(PyExc_MemoryError)) throw;
        refuse(py::str("it is not a valid expression ({})").format(e.value()));
      });
  Checker(checked, columns).node(checked.tree, 0);
  return checked;
}

void check_filter_query(py::handle query, py::handle columns) { check_query(query, columns); }

// ---- Evaluation for engines whose query speaks another language (pandas on Spark) ------------

class MaskBuilder {
 public:
  MaskBuilder(const Checked& checked, py::handle df) : checked_(checked), df_(df) {}

  py::object eval(py::handle n) {
    const std::string t = node_type(n);
    py::object op = py::module_::import("operator");
    if (t == "Expression") return eval(n.attr("body"));
    if (t == "BoolOp") {
      const bool all = node_type(n.attr("op")) == "And";
      py::object acc;
      for (py::handle v : n.attr("values")) {
        py::object x = eval(v);
        acc = acc ? (all ? op.attr("and_")(acc, x) : op.attr("or_")(acc, x)) : x;
      }
      return acc;
    }
    if (t == "BinOp") {
      const bool all = node_type(n.attr("op")) == "BitAnd";
      return op.attr(all ? "and_" : "or_")(eval(n.attr("left")), eval(n.attr("right")));
    }
    if (t == "UnaryOp") {
      const std::string o = node_type(n.attr("op"));
      py::object x = eval(n.attr("operand"));
      if (o == "USub") return op.attr("neg")(x);
      if (o == "UAdd") return x;
      return op.attr("invert")(x);
    }
    if (t == "Compare") {
      py::object left = eval(n.attr("left"));
      py::list ops = n.attr("ops"), rights = n.attr("comparators");
      py::object acc;
      for (size_t i = 0; i < ops.size(); ++i) {
        const std::string o = node_type(ops[i]);
        py::object part, right;
        if (o == "In" || o == "NotIn") {
          py::list values;
          for (py::handle e : rights[i].attr("elts")) values.append(eval(e));
          part = left.attr("isin")(values);
          if (o == "NotIn") part = op.attr("invert")(part);
          right = left;
        } else {
          static const std::pair<const char*, const char*> kOps[] = {{"Eq", "eq"}, {"NotEq", "ne"}, {"Lt", "lt"},
                                                                      {"LtE", "le"}, {"Gt", "gt"},    {"GtE", "ge"}};
          right = eval(rights[i]);
          for (const auto& [name, fn] : kOps)
            if (o == name) part = op.attr(fn)(left, right);
        }
        acc = acc ? op.attr("and_")(acc, part) : part;
        left = right;
      }
      return acc;
    }
    if (t == "Name") {
      const std::string id = py::str(n.attr("id"));
      auto found = checked_.names.find(id);
      py::object column = found != checked_.names.end() ? found->second : py::object(n.attr("id"));
      return df_.attr("__getitem__")(column);
    }
    if (t == "Constant") return n.attr("value");
    if (t == "Call") {
      py::handle func = n.attr("func");
      const std::string method = py::str(func.attr("attr"));
      if (method == "isnull" || method == "notnull") return eval(func.attr("value")).attr(method.c_str())();
      py::object column = eval(func.attr("value").attr("value"));
      py::object pattern = py::none();
      py::dict k;
      for (py::handle kwd : n.attr("keywords")) {
        const std::string arg = py::str(kwd.attr("arg"));
        if (arg == "pat") pattern = kwd.attr("value").attr("value");
        else k[py::str(arg)] = kwd.attr("value").attr("value");
      }
      py::object result = column.attr("str").attr(method.c_str())(pattern, **k);
      return result.attr("fillna")(false);
    }
    refuse(py::str("{} is not allowed").format(t));
  }

 private:
  const Checked& checked_;
  py::handle df_;
};

py::object run_query(py::handle frame, py::str text) {
  if (truthy(text.attr("__contains__")(".str."))) {
    py::dict k;
    k["engine"] = "python";
    return frame.attr("query")(text, **k);
  }
  return frame.attr("query")(text);
}

py::object run_filter(py::object df, py::handle step) {
  py::object expression = param(step, "FILTER_EXPRESSION");
  py::object engine = engine_member(df);
  py::object query = ns("WrangleC").attr("_convert_filter_to_query")(expression, engine);
  Checked checked = check_query(query, df.attr("columns"));
  py::str text = py::str(query);
  const Eng e = engine_of(df);
  // A lazy result would show a failing comparison only when computed: the query runs on a
  // sample of the rows first, with pandas.
  if (e == Eng::DASK || e == Eng::SPARK)
    check_on_sample(df, e, [&](py::object rows) -> py::object { return run_query(rows, text); });
  if (e == Eng::SPARK) {
    // Its query takes Spark SQL, not this language: the checked expression becomes a row mask.
    py::object mask = MaskBuilder(checked, df).eval(checked.tree);
    return df.attr("__getitem__")(mask);
  }
  return run_query(df, text);
}

}  // namespace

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

}  // namespace wrangle
