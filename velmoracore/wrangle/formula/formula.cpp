// The formula language: the registry of catalogue functions, rewriting formula text into an
// expression over the formula library, the text checks, and the allow-list screen every
// rewritten expression passes before anything is evaluated.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "formula.hpp"
#include "formula_tokens.hpp"
#include "velmoracore/support/data/text_format.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/threads.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "py_names.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

// The ranges are ASCII, so an accented capital ends a name in call_matches instead of extending
// it. is_word takes Unicode letters and digits too, since it stands in for the word boundary in
// udf_matches.
bool is_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_word(char32_t c) { return c == U'_' || Py_UNICODE_ISALNUM(c); }

// Matches of "[A-Z]+[A-Z0-9\.\_]*\(" in `s`, left to right, not overlapping: [start, end) with
// the "(" included. After a run that is not followed by "(", no later start inside the run can
// match either (each ends at the same place), so the scan goes on after the run.
std::vector<std::pair<size_t, size_t>> call_matches(const Text& s) {
  // SUM(ABS(x)) gives [0,4) and [4,8): a match stops at its own bracket, so a nested call is a
  // match of its own. No word boundary is asked for, so in mySUM( the match starts at the S.
  std::vector<std::pair<size_t, size_t>> found;
  size_t i = 0;
  while (i < s.size()) {
    if (!is_upper(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && is_upper(s[j])) ++j;
    while (j < s.size() && (is_upper(s[j]) || is_digit(s[j]) || s[j] == U'.' || s[j] == U'_')) ++j;
    // The end counts the bracket, so callers take the name as end - 1 - start characters from
    // start.
    if (j < s.size() && s[j] == U'(') {
      found.emplace_back(i, j + 1);
      i = j + 1;
    } else {
      i = j;
    }
  }
  return found;
}

// Matches of "\bUDF_[A-Z0-9\_]+\(" in `s`.
std::vector<std::pair<size_t, size_t>> udf_matches(const Text& s) {
  static const Text kHead = lit("UDF_");
  std::vector<std::pair<size_t, size_t>> found;
  size_t i = 0;
  while ((i = s.find(kHead, i)) != Text::npos) {
    // The pattern's word boundary: in MY_UDF_A( the underscore before UDF_ is a word character, so
    // nothing matches there. The search moves on by one character and looks for the next UDF_.
    if (i > 0 && is_word(s[i - 1])) {
      ++i;
      continue;
    }
    size_t j = i + kHead.size();
    while (j < s.size() && (is_upper(s[j]) || is_digit(s[j]) || s[j] == U'_')) ++j;
    // At least one character must follow UDF_, so UDF_( is no match, while UDF_AB( gives [0,7).
    if (j > i + kHead.size() && j < s.size() && s[j] == U'(') {
      found.emplace_back(i, j + 1);
      i = j + 1;
    } else {
      ++i;
    }
  }
  return found;
}

// Changes ASCII capitals one for one, so the text keeps its length. replace_function_names relies
// on that when it writes into a token whose match positions are already taken.
Text lower_ascii(Text t) {
  for (char32_t& c : t)
    if (is_upper(c)) c = c - U'A' + U'a';
  return t;
}

// The method name of catalogue function `name`: "." becomes "_", then lower case (the host's).
py::str method_name(py::handle name) {
  return py::str(py::reinterpret_borrow<py::object>(name).attr("replace")(".", "_").attr("lower")());
}

py::object library() { return ns("WrangleC2"); }

// The names of the catalogue, read once per catalogue list (the library never changes it).
struct CatalogueNames {
  // Held as a reference, so the list stays alive and the identity test cannot mistake a new list
  // at the same address for it.
  py::object list;  // the catalogue the names were read from
  std::unordered_set<std::string> names;
};

// The names are read again when the catalogue is another list or its length differs from the
// number of names held, so an appended entry is noticed but one replaced in place is not. The
// reference returned is to the module's state, and a later call may refill the set behind it.
const std::unordered_set<std::string>& catalogue_names() {
  CatalogueNames& cached = vmr::module_state<CatalogueNames>();
  py::object arr_fn = library().attr("arr_fn");
  if (!cached.list || !cached.list.is(arr_fn) ||
      static_cast<size_t>(py::len(arr_fn)) != cached.names.size()) {
    // Filled aside and moved in after the loop, so an entry that raises leaves the earlier names
    // and list as they were.
    std::unordered_set<std::string> names;
    for (py::handle entry : arr_fn) {
      py::object name = entry[py::int_(1)];
      if (PyUnicode_Check(name.ptr())) names.insert(py::str(name).cast<std::string>());
    }
    cached.names = std::move(names);
    cached.list = arr_fn;
  }
  return cached.names;
}

// How many arguments a formula takes, read from its method's own signature (the one its
// declaration makes), and the formula's name as the catalogue writes it.
struct Arity {
  std::string formula;
  Py_ssize_t least = 0, most = 0;
  bool repeating = false;
};

// Three tables filled from one catalogue list and cleared together when the list changes. arity_of
// hands out pointers into known: they survive later insertions, as an unordered_map does not move
// its elements, but not a clear.
struct Arities {
  py::object list;  // the catalogue the names were read from
  std::unordered_map<std::string, std::string> formula_of;  // scalar method -> formula name
  // scalar method -> the arguments its catalogue entry marks required or repeating (a repeating
  // one given at least once): the least a formula with a repeating argument takes.
  std::unordered_map<std::string, Py_ssize_t> catalogue_least;
  std::unordered_map<std::string, Arity> known;
};

// The arity of the formula of `method` (vmr_x or vmr_x_fast; the column form's engine and row
// count are the rewriting's, not the formula's), or nothing for a method of no catalogue entry.
const Arity* arity_of(py::handle library, const std::string& method) {
  Arities& cached = vmr::module_state<Arities>();
  py::object arr_fn = library.attr("arr_fn");
  // Only the list's identity is compared here, not its length as in catalogue_names, so an entry
  // added to the same list later is not picked up.
  if (!cached.list || !cached.list.is(arr_fn)) {
    cached.formula_of.clear();
    cached.catalogue_least.clear();
    cached.known.clear();
    for (py::handle entry : arr_fn) {
      py::object name = entry[py::int_(1)];
      if (!PyUnicode_Check(name.ptr())) continue;
      // The key is the scalar method's name: an entry named A.B is filed under vmr_a_b.
      const std::string scalar = py::str(py::str("vmr_") + method_name(name)).cast<std::string>();
      cached.formula_of[scalar] = name.cast<std::string>();
      Py_ssize_t least = 0;
      for (py::handle triple : vmr::snapshot(entry[py::int_(6)])) {
        py::object display = triple[py::int_(0)];
        if (PyUnicode_Check(display.ptr()) && PyUnicode_GET_LENGTH(display.ptr()) > 0) {
          // The first character of the argument's display text carries the mark: displays "!x",
          // "*y" and "z" count as 2. An empty or non-text display counts as unmarked.
          const Py_UCS4 mark = PyUnicode_READ_CHAR(display.ptr(), 0);
          if (mark == '!' || mark == '*') ++least;
        }
      }
      cached.catalogue_least[scalar] = least;
    }
    // Set after the loop, so if an entry raises midway the new list is not taken as read and the
    // next call for it starts over.
    cached.list = arr_fn;
  }
  if (auto it = cached.known.find(method); it != cached.known.end()) return &it->second;
  // The suffix _fast is five characters long, so vmr_x_fast is looked up as vmr_x. The two forms
  // still get separate entries in known, since their signatures differ.
  const bool column = method.size() > 5 && method.compare(method.size() - 5, 5, "_fast") == 0;
  auto name = cached.formula_of.find(column ? method.substr(0, method.size() - 5) : method);
  // No catalogue entry means no count to hold the call to; Screen::call then skips the arity
  // check.
  if (name == cached.formula_of.end()) return nullptr;
  Arity a;
  a.formula = name->second;
  py::object parameters = library.attr(method.c_str()).attr("__signature__").attr("parameters").attr("values")();
  // The host's marker for a parameter without a default. It is compared by identity below, so a
  // default with an equality of its own is not asked.
  py::handle empty = inspect_empty.get();
  Py_ssize_t position = 0;
  for (py::handle p : parameters) {
    const std::string kind = py::str(p.attr("kind").attr("name"));
    // The column form's first two parameters are the engine and the row count, which the rewriting
    // supplies. With (engine, row_count, a, b=1) the formula's least is 1 and its most is 2.
    if (position++ < (column ? 2 : 0)) continue;
    // Keyword-only and ** parameters fall through both branches and count towards neither bound.
    if (kind == "VAR_POSITIONAL") {
      a.repeating = true;
    } else if (kind == "POSITIONAL_OR_KEYWORD" || kind == "POSITIONAL_ONLY") {
      ++a.most;
      if (py::object(p.attr("default")).ptr() == empty.ptr()) ++a.least;
    }
  }
  // A repeating argument's method takes any number, the formula not: AVERAGE() has no answer.
  if (a.repeating) {
    // A method declared as (*values) has a least of 0 by its signature; one marked argument in the
    // catalogue raises that to 1. The larger of the two counts holds.
    auto least = cached.catalogue_least.find(column ? method.substr(0, method.size() - 5) : method);
    if (least != cached.catalogue_least.end()) a.least = std::max(a.least, least->second);
  }
  return &cached.known.emplace(method, std::move(a)).first->second;
}

// Refuses (TypeError) a call of a formula with a number of arguments it does not take, naming the
// formula as written and its own count.
void check_arity(const Arity& a, Py_ssize_t given) {
  // most is left out of the test for a repeating formula, because it counts just the named
  // parameters.
  if (given >= a.least && (a.repeating || given <= a.most)) return;
  const char* name = a.formula.c_str();
  auto plural = [](Py_ssize_t n) { return n == 1 ? "" : "s"; };
  if (a.repeating)
    vmr::raise(PyExc_TypeError, "%s takes at least %zd argument%s (%zd given)", name, a.least, plural(a.least), given);
  // Tested before the equal bounds below, which would also hold for 0 and 0. After it, bounds 2
  // and 2 read "takes 2 arguments", 1 and 2 read "1 or 2", and 2 and 5 read "2 to 5".
  if (a.most == 0) vmr::raise(PyExc_TypeError, "%s takes no arguments (%zd given)", name, given);
  if (a.least == a.most)
    vmr::raise(PyExc_TypeError, "%s takes %zd argument%s (%zd given)", name, a.most, plural(a.most), given);
  if (a.most == a.least + 1)
    vmr::raise(PyExc_TypeError, "%s takes %zd or %zd arguments (%zd given)", name, a.least, a.most, given);
  vmr::raise(PyExc_TypeError, "%s takes %zd to %zd arguments (%zd given)", name, a.least, a.most, given);
}

// ---- Registry -------------------------------------------------------------------------------

// The entry's name is read where VMRFunction reads it (item 1), so only the match is built.
py::object find_f(py::str f_name) {
  // The first entry of that exact name wins, in catalogue order. Case counts, and entries whose
  // name is not text are passed over.
  for (py::handle entry : library().attr("arr_fn")) {
    py::object name = entry[py::int_(1)];
    if (PyUnicode_Check(name.ptr()) && equals(name, f_name)) return ns("VMRFunction")(entry);
  }
  return py::none();
}

// The column form is recognised by its name alone: A.B has one when the library holds
// vmr_a_b_fast.
bool has_fast_f(py::str f_name) {
  py::str member = py::str("vmr_") + method_name(f_name) + py::str("_fast");
  return vmr::has_attr(library(), member);
}

// Answers false at the first known function without a column form, so a formula that calls no
// catalogue function at all gives true.
bool all_f_has_fast(py::str formula_str) {
  // Calls are looked for in the formula's own text, not inside quoted literals or column names.
  for (const Token& p : split_tokens(to_text(formula_str), true)) {
    if (p.kind != Token::plain) continue;
    for (auto [start, end] : call_matches(p.text)) {
      py::str name = from_text(p.text.substr(start, end - 1 - start));
      py::object f = find_f(name);
      if (f.is_none()) continue;
      if (!has_fast_f(py::str(f.attr("name")))) return false;
    }
  }
  return true;
}

// ---- Rewriting ------------------------------------------------------------------------------

// The column name as a single-quoted literal that denotes exactly that name.
Text quoted_name(const Text& name) {
  Text out = lit("'");
  for (char32_t c : name) {
    // Unescaped, a quote would end the literal early and a backslash would start an escape: it's
    // becomes 'it\'s'.
    if (c == U'\\' || c == U'\'') {
      out.push_back(U'\\');
      out.push_back(c);
    } else if (c == U'\n') {
      // A raw line end may not stand inside a single-quoted literal, so it is written as an
      // escape, as is the carriage return below.
      out += lit("\\n");
    } else if (c == U'\r') {
      out += lit("\\r");
    } else if (c == U'\0') {
      // The two-digit hex form has a fixed length, so a digit that follows in the name stays a
      // character of its own; the short octal escape would take it in.
      out += lit("\\x00");
    } else {
      out.push_back(c);
    }
  }
  out.push_back(U'\'');
  return out;
}

// A column token's text is the bare name, so the brackets and quotes are put on here. col[Price] *
// 2 becomes df['Price'] * 2 with use_fast and _vmr_row['Price'] * 2 without; use_fast wins over
// remove_col_names when both are set.
py::str replace_column_names(py::str formula_str, bool use_fast, bool remove_col_names) {
  Text out;
  for (const Token& p : split_tokens(to_text(formula_str), true)) {
    if (p.kind != Token::column) {
      out += p.text;
    } else if (use_fast) {
      out += lit("df[") + quoted_name(p.text) + lit("]");
    } else if (remove_col_names) {
      out += lit("_col_name_");
    } else {
      out += lit("_vmr_row[") + quoted_name(p.text) + lit("]");
    }
  }
  return from_text(out);
}

py::str replace_function_names(py::handle engine, py::handle row_count, py::str formula_str, bool use_fast,
                               bool has_udf) {
  const Text engine_text = to_text(text_of(engine));
  // Passed through int first, so a count given as 2.0 is written into the expression as 2.
  const Text count_text = to_text(text_of(py::int_(py::reinterpret_borrow<py::object>(row_count))));
  std::vector<Token> tokens = split_tokens(to_text(formula_str), false);
  // User-defined calls are lowered before the catalogue pass below, which would otherwise match
  // UDF_X( as a catalogue call and refuse it as unknown. Once it reads udf_x( it holds no capital
  // for call_matches to start on.
  if (has_udf) {
    // Each replacement is as long as the match it replaces, so the positions of later matches in
    // the same token stay right.
    for (Token& p : tokens) {
      if (p.kind != Token::plain) continue;
      for (auto [start, end] : udf_matches(p.text))
        p.text.replace(start, end - start, lower_ascii(p.text.substr(start, end - start - 1)) + lit("("));
    }
  }
  Text out;
  for (const Token& p : tokens) {
    if (p.kind != Token::plain) {
      out += p.text;
      continue;
    }
    // How far the token has been copied out. The matches index the unchanged token and the result
    // grows in out: for 1+SUM(2), the match [2,6) writes "1+" and the new head, and the rest "2)"
    // follows after the loop.
    size_t copied = 0;
    for (auto [start, end] : call_matches(p.text)) {
      py::str name = from_text(p.text.substr(start, end - 1 - start));
      // An unknown name stops the rewriting here, before any screening. This includes UDF_X( when
      // has_udf is false, since it was not lowered.
      if (!catalogue_names().count(name.cast<std::string>()))
        vmr::raise(PyExc_NameError,
                   "Unknown function %U. \nCan't find a function you need? Please consider using UDFs", name.ptr());
      Text head = lit("WrangleC2.vmr_") + to_text(method_name(name));
      // The head ends in a comma, ready for the formula's own arguments. A formula without
      // arguments gives a call ending in ",)", which Python accepts. These two leading arguments
      // are the ones Screen::call takes off again when it counts.
      if (use_fast) head += lit("_fast('") + engine_text + lit("', ") + count_text + lit(",");
      else head += lit("(");
      out += p.text.substr(copied, start - copied) + head;
      copied = end;
    }
    out += p.text.substr(copied);
  }
  return from_text(out);
}

// Column names are replaced by a fixed placeholder first, so a column called import is not refused
// for its name. The engine and the row count -1 just fill the parameters: the row-wise form writes
// neither into the text.
void validate_eval(py::str formula) {
  py::str checked = replace_column_names(formula, false, true);
  checked = replace_function_names(ns("VMREng").attr("PANDAS"), py::int_(-1), checked, false, false);
  Text t = to_text(checked);
  // Quotes, line ends, plus signs and blanks go before the search, so a word put together from
  // pieces is still found: 'im' + 'port' reads import. Quoted texts are searched too, so the
  // literal 'important' is refused.
  remove_chars(t, U"'\"\n+ ");
  struct Rule {
    std::vector<const char*> found;
    const char* message;
  };
  static const Rule kRules[] = {
      {{".__", "__.", ")__", "__("}, "Accessing private members with __ is not supported"},
      {{"import"}, "Importing libraries is not supported"},
      {{"ast."}, "Using ast is not supported"},
      {{"lambda"}, "Using lambda functions is not supported"},
      {{"eval("}, "Using eval is not supported"},
      {{"exec("}, "Using exec is not supported"},
  };
  // The rules are tried in order and the first hit gives the message: __import__( is reported as
  // private access, because "__(" is looked for before "import".
  for (const Rule& rule : kRules)
    for (const char* s : rule.found)
      if (t.find(lit(s)) != Text::npos) vmr::raise(PyExc_RuntimeError, "%s", rule.message);
}

// ---- The allow-list screen --------------------------------------------------------------------

constexpr int kMaxDepth = 200;
// Counts the characters of the rewritten, stripped expression in screen_formula, not of the
// formula as typed; exactly this many still pass.
constexpr Py_ssize_t kMaxFormulaLength = 100000;
// Literal arithmetic that would build a number of more bits, or a text of more characters, than
// these is refused: evaluating it could take minutes or exhaust memory.
constexpr double kMaxLiteralBits = 1e6;
// Both limits are doubles because the estimates compared with them can carry a factor of 2 to the
// 1000, beyond what an integer type holds.
constexpr double kMaxLiteralTextLength = 1e7;

[[noreturn]] void refuse(const std::string& reason) {
  vmr::raise(PyExc_RuntimeError, "Formula refused: %s", reason.c_str());
}
[[noreturn]] void refuse(py::handle reason) {
  py::str text = py::str(reason);
  vmr::raise(PyExc_RuntimeError, "Formula refused: %U", text.ptr());
}
// The same words as validate_eval's first rule, so the user reads one message whichever of the two
// checks finds the name.
[[noreturn]] void refuse_private() { vmr::raise(PyExc_RuntimeError, "Accessing private members with __ is not supported"); }

std::string node_type(py::handle node) { return Py_TYPE(node.ptr())->tp_name; }
bool has_dunder(const std::string& name) { return name.find("__") != std::string::npos; }

// Walks the parsed expression from the root and throws at the first node the allow-list does not
// cover, so returning at all means the tree passed. The columns read through _vmr_row are gathered
// on the way into the caller's shape, which is held by reference and must outlive the walk.
class Screen {
 public:
  Screen(bool has_udf, FormulaShape& shape) : has_udf_(has_udf), shape_(shape), library_(library()) {}

  void node(py::handle n, int depth) {
    // The root is at depth 0, so level 200 passes and 201 is refused. This bounds the recursion of
    // node and the methods it calls back and forth with.
    if (depth > kMaxDepth) refuse("it is nested too deeply");
    const std::string t = node_type(n);
    if (t == "Expression") return node(n.attr("body"), depth + 1);
    if (t == "Constant") return constant(n);
    if (t == "BinOp") return binop(n, depth);
    if (t == "UnaryOp") {
      const std::string op = node_type(n.attr("op"));
      if (op != "Not" && op != "USub" && op != "UAdd" && op != "Invert")
        refuse(py::str("operator {} is not allowed").format(op));
      return node(n.attr("operand"), depth + 1);
    }
    if (t == "BoolOp") {
      for (py::handle v : n.attr("values")) node(v, depth + 1);
      return;
    }
    if (t == "Compare") return compare(n, depth);
    if (t == "IfExp") {
      node(n.attr("test"), depth + 1);
      node(n.attr("body"), depth + 1);
      return node(n.attr("orelse"), depth + 1);
    }
    if (t == "Subscript") return subscript(n);
    if (t == "Call") return call(n, depth);
    // Reached for a name that stands by itself. subscript and call look at df, _vmr_row, WrangleC2
    // and udf_ names themselves without passing them here, so df['a'] is accepted while df alone
    // is refused.
    if (t == "Name") {
      const std::string id = py::str(n.attr("id"));
      if (has_dunder(id)) refuse_private();
      refuse("the name '" + id + "' is not allowed here");
    }
    if (t == "Attribute") {
      const std::string attr = py::str(n.attr("attr"));
      if (has_dunder(attr)) refuse_private();
      refuse("attribute access '." + attr + "' is not allowed");
    }
    // A formula with user-defined functions skips validate_eval, so a lambda in one is first met
    // here; the wording matches that check's.
    if (t == "Lambda") vmr::raise(PyExc_RuntimeError, "Using lambda functions is not supported");
    if (t == "ListComp" || t == "SetComp" || t == "DictComp" || t == "GeneratorExp") refuse("comprehensions are not allowed");
    if (t == "NamedExpr") refuse("assignment expressions are not allowed");
    if (t == "Starred") refuse("starred arguments are not allowed");
    if (t == "JoinedStr" || t == "FormattedValue") refuse("formatted texts (f-strings) are not allowed");
    // The default is refusal: a node type without a branch above, such as a dictionary, ends here.
    // Allowing a new kind of expression takes a branch that also visits its children.
    refuse(t + " is not allowed");
  }

 private:
  void constant(py::handle n) {
    // The node owns its value, so the bare pointer stays good after the temporary object is gone,
    // as long as the tree lives.
    PyObject* v = py::object(n.attr("value")).ptr();
    // True and False pass as well, since the host's bool is a kind of int. Bytes and the ellipsis
    // are refused below.
    if (PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || PyComplex_Check(v) || v == Py_None) return;
    refuse(py::str("the literal {!r} is not allowed").format(py::reinterpret_borrow<py::object>(v)));
  }

  // Bits of the integer a subtree of integer literals makes (an upper estimate), -1 for any other
  // subtree.
  static double literal_bits(py::handle n) {
    const std::string t = node_type(n);
    if (t == "Constant") {
      PyObject* v = py::object(n.attr("value")).ptr();
      if (!PyLong_Check(v)) return -1;
      // The base case: 7 has 3 bits, 10 has 4 and 0 has none.
      return py::int_(py::reinterpret_borrow<py::object>(v).attr("bit_length")()).cast<double>();
    }
    if (t == "UnaryOp") {
      double b = literal_bits(n.attr("operand"));
      return b < 0 ? -1 : b + 1;
    }
    if (t != "BinOp") return -1;
    const double l = literal_bits(n.attr("left")), r = literal_bits(n.attr("right"));
    // One operand that is not an integer literal makes the whole subtree unknown, and -1 is below
    // the limit, so such an expression is not refused for its size.
    if (l < 0 || r < 0) return -1;
    const std::string op = node_type(n.attr("op"));
    if (op == "Mult") return l + r;
    // An exponent of r bits is below 2 to the r, so 10 ** 6 is put at 4 * 2^3 = 32 bits, where the
    // real number has 20. In 9 ** 9 ** 9 the right side is already put at 64 bits, which takes the
    // whole far past the limit. The cap keeps the factor finite, so a base of 0 bits gives 0 and
    // not a NaN.
    if (op == "Pow") return l * std::exp2(std::min(r, 1000.0));
    // Counted although binop refuses shifts, because an outer operation is measured before its
    // operands are visited.
    if (op == "LShift") return l + std::exp2(std::min(r, 1000.0));
    if (op == "FloorDiv" || op == "Mod" || op == "RShift" || op == "Div") return l;
    // A sum can carry into one more bit: 7 + 7 is 14, from 3 bits to 4.
    return std::max(l, r) + 1;
  }

  // Characters of the text a subtree of text literals repeated by literal integers makes, -1 for
  // any other subtree.
  static double literal_text_length(py::handle n) {
    const std::string t = node_type(n);
    if (t == "Constant") {
      PyObject* v = py::object(n.attr("value")).ptr();
      return PyUnicode_Check(v) ? static_cast<double>(PyUnicode_GET_LENGTH(v)) : -1;
    }
    if (t != "BinOp") return -1;
    const std::string op = node_type(n.attr("op"));
    py::handle left = n.attr("left"), right = n.attr("right");
    if (op == "Add") {
      const double l = literal_text_length(left), r = literal_text_length(right);
      return (l < 0 || r < 0) ? -1 : l + r;
    }
    if (op != "Mult") return -1;
    // Both orders are tried, since 3 * 'ab' repeats just as 'ab' * 3 does. The count is known by
    // its bits alone, so 3 is taken as 2^2 and the text is put at 8 characters instead of 6. For
    // the same reason 'a' * 8388608, a count of 24 bits, is put at 16777216 and refused.
    for (auto [text, count] : {std::pair{left, right}, std::pair{right, left}}) {
      const double len = literal_text_length(text), bits = literal_bits(count);
      if (len >= 0 && bits >= 0) return len * std::exp2(std::min(bits, 1000.0));
    }
    return -1;
  }

  // A literal format makes a text as wide as its widths and precisions say, whatever it formats.
  static void literal_format(py::handle left) {
    // A number on the left of % makes it a remainder, and there is no format to measure.
    if (node_type(left) != "Constant") return;
    py::object format = left.attr("value");
    if (!PyUnicode_Check(format.ptr())) return;
    constexpr auto kLimit = static_cast<Py_ssize_t>(kMaxLiteralTextLength);
    if (vmr::format_least_length(format.ptr(), nullptr, kLimit) > kLimit)
      refuse("the format would make a text longer than " + std::to_string(kLimit) + " characters");
  }

  void binop(py::handle n, int depth) {
    const std::string op = node_type(n.attr("op"));
    static const char* const kAllowed[] = {"Add",  "Sub",    "Mult",   "Div",    "FloorDiv", "Mod",
                                           "Pow",  "BitAnd", "BitOr",  "BitXor"};
    bool allowed = false;
    for (const char* a : kAllowed) allowed = allowed || op == a;
    if (!allowed) refuse("operator " + op + " is not allowed");
    // Measured on the whole subtree before its operands are visited, so an oversized outer result
    // is reported ahead of a fault inside it. The sizes are worked out from the literals; the
    // arithmetic itself is not carried out.
    if (literal_bits(n) > kMaxLiteralBits) refuse("a number literal that large is not allowed");
    if (literal_text_length(n) > kMaxLiteralTextLength) refuse("a text literal that long is not allowed");
    if (op == "Mod") literal_format(n.attr("left"));
    node(n.attr("left"), depth + 1);
    node(n.attr("right"), depth + 1);
  }

  void compare(py::handle n, int depth) {
    node(n.attr("left"), depth + 1);
    // A chain such as a < b < c is one node with one left side, two operators and two comparators,
    // so operator i belongs with comparator i.
    py::list ops = n.attr("ops"), rights = n.attr("comparators");
    for (size_t i = 0; i < ops.size(); ++i) {
      const std::string op = node_type(ops[i]);
      if (op == "In" || op == "NotIn") {
        const std::string kind = node_type(rights[i]);
        // The right side of in or not in is the one place a list or tuple is accepted. Its
        // elements are visited directly, two levels down, because node would refuse the list
        // itself. Another right side, such as a text, goes through node below.
        if (kind == "List" || kind == "Tuple") {
          for (py::handle e : rights[i].attr("elts")) node(e, depth + 2);
          continue;
        }
      } else if (op != "Eq" && op != "NotEq" && op != "Lt" && op != "LtE" && op != "Gt" && op != "GtE" &&
                 op != "Is" && op != "IsNot") {
        refuse("comparison " + op + " is not allowed");
      }
      node(rights[i], depth + 1);
    }
  }

  void subscript(py::handle n) {
    py::handle value = n.attr("value");
    py::handle key = n.attr("slice");
    // The type is tested first because the id attribute exists on a Name node and not on other
    // kinds. The name is settled here and not passed to node, which would refuse it.
    const bool on_data = node_type(value) == "Name" && (std::string(py::str(value.attr("id"))) == "df" ||
                                                        std::string(py::str(value.attr("id"))) == "_vmr_row");
    // The key must be a text constant, so df[0], a slice or a computed key is refused.
    const bool text_key = node_type(key) == "Constant" && PyUnicode_Check(py::object(key.attr("value")).ptr());
    if (!on_data || !text_key) refuse("only df['name'] and _vmr_row['name'] subscripts are allowed");
    // Names are kept in the order they are met, repeats included. Columns read through df are not
    // gathered.
    if (std::string(py::str(value.attr("id"))) == "_vmr_row") shape_.row_columns.append(key.attr("value"));
  }

  void call(py::handle n, int depth) {
    py::handle func = n.attr("func");
    const std::string kind = node_type(func);
    // A call may have two forms, WrangleC2.vmr_x(...) and udf_x(...). The function part is judged
    // here and not sent to node, which refuses bare names and attributes.
    if (kind == "Attribute" && node_type(func.attr("value")) == "Name" &&
        std::string(py::str(func.attr("value").attr("id"))) == "WrangleC2") {
      const std::string attr = py::str(func.attr("attr"));
      if (has_dunder(attr)) refuse_private();
      // Searching backwards from position 0 makes this a plain prefix test. The name must also
      // exist on the library, so a misspelt function is refused here and not at evaluation.
      if (attr.rfind("vmr_", 0) != 0 || !vmr::has_attr(library_, attr.c_str()))
        refuse("WrangleC2." + attr + " is not a formula function");
      if (const Arity* arity = arity_of(library_, attr)) {
        const bool column = attr.size() > 5 && attr.compare(attr.size() - 5, 5, "_fast") == 0;
        // Positional and keyword arguments count alike. WrangleC2.vmr_x_fast('E', 5, df['a'])
        // gives 3, less the 2 of the column form, so the formula is held to have been given 1.
        const Py_ssize_t given = static_cast<Py_ssize_t>(py::len(n.attr("args")) + py::len(n.attr("keywords")));
        check_arity(*arity, given - (column ? 2 : 0));
      }
    } else if (kind == "Name") {
      const std::string id = py::str(func.attr("id"));
      if (has_dunder(id)) refuse_private();
      // The prefix is in lower case because replace_function_names has already turned UDF_X( into
      // udf_x(.
      if (!has_udf_ || id.rfind("udf_", 0) != 0) refuse("calling '" + id + "' is not allowed");
    } else if (kind == "Attribute") {
      const std::string attr = py::str(func.attr("attr"));
      if (has_dunder(attr)) refuse_private();
      refuse("calling '." + attr + "' is not allowed");
    } else {
      refuse("only formula functions and user-defined functions can be called");
    }
    // Arguments are visited after the count is checked, so a wrong number of them is reported
    // before a fault inside one. A starred argument is refused by node.
    for (py::handle a : n.attr("args")) node(a, depth + 1);
    for (py::handle k : n.attr("keywords")) {
      // The host's tree marks a ** argument by a keyword without a name.
      if (k.attr("arg").is_none()) refuse("'**' arguments are not allowed");
      node(k.attr("value"), depth + 1);
    }
  }

  bool has_udf_;
  FormulaShape& shape_;
  py::object library_;
};

// Drops the shape, so the method bound to this gives None and speaks through its exception alone.
void screen_formula_op(py::str eval_statement, bool has_udf) { screen_formula(eval_statement, has_udf); }

// Whitespace around a formula means nothing (a line end or a blank in front of it would otherwise
// read as an indented block); the step keeps the text as written, only its reading drops it.
py::str without_surrounding_space(py::handle text) {
  // str's own strip, which gives a str whatever the text's class does.
  PyObject* stripped = PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "strip", "O", text.ptr());
  if (!stripped) vmr::rethrow();
  return py::reinterpret_steal<py::str>(stripped);
}

// Rewriting, screening and compiling depend on the texts alone (the catalogue never changes), so
// what passed once is remembered: a step list replayed again, or a preview asked for row after
// row, does not parse and compile the same formula each time. Refusals are not remembered.
struct FormulaCache {
  py::dict rewritten;  // (engine, row count, formula, use_fast, has_udf) -> expression
  py::dict compiled;   // expression -> code object
  py::dict screened;   // (expression, has_udf) -> names read through _vmr_row
};
// Holds for each table separately.
constexpr size_t kMaxCached = 512;

FormulaCache& cache() { return vmr::module_state<FormulaCache>(); }

void remember(py::dict& table, py::handle key, py::handle value) {
  // A full table is emptied whole and not entry by entry: with 512 held, the next one stored is
  // alone in it. What was dropped is simply worked out again.
  if (table.size() >= kMaxCached) table.clear();
  table[key] = value;
}

py::str convert_to_pandas_function(py::handle engine, py::handle row_count, py::str formula_str, bool use_fast,
                                   bool has_udf) {
  formula_str = without_surrounding_space(formula_str);
  // All five inputs are in the key, because the engine and row count are written into the
  // column-wise text and has_udf decides what the screen lets through.
  py::tuple key = py::make_tuple(text_of(engine), py::int_(py::reinterpret_borrow<py::object>(row_count)), formula_str,
                                 use_fast, has_udf);
  FormulaCache& known = cache();
  if (known.rewritten.contains(key)) return known.rewritten[key];
  // The text check reads the formula as written and is left out when it has user-defined
  // functions. The tree screen below runs in both cases.
  if (!has_udf) validate_eval(formula_str);
  // Columns go first: a column named SUM(x) then sits inside a quoted key, which the function pass
  // leaves alone.
  py::str text = replace_column_names(formula_str, use_fast, false);
  text = replace_function_names(engine, row_count, text, use_fast, has_udf);
  // Throws on refusal, so the line that remembers the text is reached just by an expression that
  // passed.
  screen_formula(text, has_udf);
  remember(known.rewritten, key, text);
  return text;
}

// Compiles and does not screen; the screening is done in convert_to_pandas_function. The code
// object is shared by all callers that ask for the same text.
py::object get_lambda_compiled(py::str eval_statement) {
  eval_statement = without_surrounding_space(eval_statement);
  FormulaCache& known = cache();
  if (known.compiled.contains(eval_statement)) return known.compiled[eval_statement];
  // The lock covers both building the tree and compiling it, as both happen inside the function it
  // runs.
  py::object code = vmr::with_syntax_lock(
      [&] { return builtin_compile.get()(bounded_operators_tree(eval_statement), "<formula>", "eval"); });
  remember(known.compiled, eval_statement, code);
  return code;
}

// "Net Price (USD)" becomes Net_Price_USD_: the blank and bracket together make one underscore.
// Different texts can give the same name ("a b" and "a-b" both give a_b), the result may start
// with a digit, and an empty text stays empty.
py::str get_python_safe_name(py::str statement) {
  Text out;
  bool in_run = false;
  for (char32_t c : to_text(statement)) {
    const bool keep = (c < 128) && (is_digit(c) || is_upper(c) || (c >= U'a' && c <= U'z'));
    if (keep) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back(U'_');
      in_run = true;
    }
  }
  return from_text(out);
}

}  // namespace

FormulaShape screen_formula(py::handle given, bool has_udf) {
  py::str eval_statement = without_surrounding_space(given);
  FormulaShape shape;
  // has_udf belongs to the key, since an expression that calls udf_x( passes with it and is
  // refused without.
  py::tuple key = py::make_tuple(eval_statement, has_udf);
  FormulaCache& known = cache();
  if (known.screened.contains(key)) {
    // A new list is made from the stored tuple, so a caller that changes its list does not change
    // what is remembered.
    shape.row_columns = py::list(known.screened[key]);
    return shape;
  }
  if (PyUnicode_GET_LENGTH(eval_statement.ptr()) > kMaxFormulaLength)
    refuse("it is longer than " + std::to_string(kMaxFormulaLength) + " characters");
  py::dict mode;
  // Eval mode takes a single expression; a statement such as an assignment is a syntax error.
  mode["mode"] = "eval";
  py::object tree = vmr::guard_exception(
      [&]() -> py::object { return vmr::with_syntax_lock([&] { return ast_parse.get()(eval_statement, **mode); }); },
      [&](py::error_already_set& e) -> py::object {
        // Not an expression: compiling it says so in the host's own words, and nothing runs.
        if (e.matches(PyExc_SyntaxError)) return py::object();
        // The host's parser gives up on deep nesting with one of these, which is reported in the
        // same words as the depth limit in Screen::node.
        if (e.matches(PyExc_RecursionError) || e.matches(PyExc_MemoryError)) refuse("it is nested too deeply");
        throw;
      });
  // A text that does not parse comes back with an empty shape and is not remembered, so it is
  // parsed again next time. An empty row_columns therefore does not prove that the expression
  // passed.
  if (!tree) return shape;
  Screen(has_udf, shape).node(tree, 0);
  remember(known.screened, key, py::tuple(shape.row_columns));
  return shape;
}

// Names come in the order written, with repeats kept, and without the brackets or quotes the
// rewriting adds.
py::list formula_columns(py::handle formula) {
  py::list names;
  for (const Token& p : split_tokens(to_text(formula), true))
    if (p.kind == Token::column) names.append(from_text(p.text));
  return names;
}

// True at the first known name. Unlike replace_function_names it passes over unknown ones without
// raising, so it can be asked about a formula that has not been checked.
bool calls_catalogue(py::handle formula) {
  for (const Token& p : split_tokens(to_text(formula), true)) {
    if (p.kind != Token::plain) continue;
    for (auto [start, end] : call_matches(p.text))
      if (catalogue_names().count(from_text(p.text.substr(start, end - 1 - start)).cast<std::string>())) return true;
  }
  return false;
}

// Looks the method up on WrangleC at each call instead of calling the function above directly, so
// a method replaced on the class is the one that runs. formula_has_fast and compile_formula do the
// same; python_safe_name does not.
py::str rewrite_formula(py::handle engine, py::handle row_count, py::handle formula, bool use_fast, bool has_udf) {
  return py::str(ns("WrangleC").attr("_convert_to_pandas_function")(engine, row_count, formula, use_fast, has_udf));
}

bool formula_has_fast(py::handle formula) { return truthy(ns("WrangleC").attr("_all_f_has_fast")(formula)); }

py::object compile_formula(py::handle statement) { return ns("WrangleC").attr("_get_lambda_compiled")(statement); }

py::str python_safe_name(py::str statement) { return get_python_safe_name(statement); }

// Binds the functions above as static methods. The names given here must stay those that
// rewrite_formula, formula_has_fast and compile_formula look up as text, since a mismatch would
// show only when they are called.
void add_formula_language_ops(vmr::ClassBuilder& cls) {
  using vmr::Check;
  cls.static_method({"_find_f", {{"f_name", "str", nullptr, Check::text}}, "VMRFunction", vmr::typed<find_f>(),
                      "A new VMRFunction of the catalogue function of exactly that name, or None."})
      .static_method({"_has_fast_f", {{"f_name", "str", nullptr, Check::text}}, "bool", vmr::typed<has_fast_f>(),
                      "Whether the formula library has a column form for that function name."})
      .static_method({"_all_f_has_fast", {{"formula_str", "str", nullptr, Check::text}}, "bool",
                      vmr::typed<all_f_has_fast>(),
                      "Whether every catalogue function the formula calls has a column form (calls inside "
                      "quoted texts and column names do not count); unknown names are skipped."})
      .static_method({"_convert_to_pandas_function",
                      {{"engine", "VMREng"},
                       {"row_count", "int"},
                       {"formula_str", "str", nullptr, Check::text},
                       {"use_fast", "bool", "False"},
                       {"has_udf", "bool", "False"}},
                      "str", vmr::typed<convert_to_pandas_function>(),
                      "Checks the formula, rewrites it into an expression over WrangleC2 (column-wise or "
                      "row-wise) and screens the result against the allow-list."})
      .static_method({"_validate_eval", {{"formula", "str", nullptr, Check::text}}, nullptr,
                      vmr::typed<validate_eval>(),
                      "Refuses (RuntimeError) formula text holding private-member access, imports, ast, lambda, "
                      "eval or exec."})
      .static_method({"_screen_formula",
                      {{"eval_statement", "str", nullptr, Check::text}, {"has_udf", "bool", "False"}}, nullptr,
                      vmr::typed<screen_formula_op>(),
                      "Refuses (RuntimeError) a rewritten expression that holds anything beyond literals, "
                      "df['name'] and _vmr_row['name'], calls of WrangleC2.vmr_* functions (and of user-defined "
                      "functions when the formula has them), arithmetic, comparison, boolean and unary "
                      "operators and conditional expressions; refuses (ValueError) a literal format text whose "
                      "widths and precisions alone make a text longer than 10000000 characters."})
      .static_method({"_replace_column_names_for_pandas",
                      {{"formula_str", "str", nullptr, Check::text},
                       {"use_fast", "bool", "False"},
                       {"remove_col_names", "bool", "False"}},
                      "str", vmr::typed<replace_column_names>(),
                      "The formula with every col[Name] outside quoted texts rewritten (df['Name'], "
                      "_vmr_row['Name'] or the placeholder _col_name_)."})
      .static_method({"_replace_function_names",
                      {{"engine", "VMREng"},
                       {"row_count", "int"},
                       {"formula_str", "str", nullptr, Check::text},
                       {"use_fast", "bool", "False"},
                       {"has_udf", "bool", "False"}},
                      "str", vmr::typed<replace_function_names>(),
                      "The formula with every catalogue call outside quoted texts rewritten into a call of "
                      "WrangleC2 (and UDF_X( into udf_x( when it has user-defined functions); an unknown name "
                      "raises NameError."})
      .static_method({"_get_lambda_compiled", {{"eval_statement", "str", nullptr, Check::text}}, nullptr,
                      vmr::typed<get_lambda_compiled>(),
                      "The expression compiled (file name \"<formula>\"); its products, powers and remainders are "
                      "made by WrangleC2.vmr_multiply, WrangleC2.__formula_power__ and WrangleC2.vmr_mod, which "
                      "refuse to repeat a text or list, build an exact number or format a text past the bound of a "
                      "cell."})
      .static_method({"_get_python_safe_name", {{"statement", "str", nullptr, Check::text}}, "str",
                      vmr::typed<get_python_safe_name>(),
                      "The text with every run of characters other than ASCII letters and digits made one \"_\"."});
}

}  // namespace wrangle
