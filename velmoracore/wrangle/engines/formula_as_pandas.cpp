// A formula's column as pandas computes it, on Dask and pandas on Spark (see step_engines.hpp): what
// the step computes, how the column is made and how pandas' types are declared, with the formula's
// pieces on each engine (where an engine answers otherwise than pandas) run in their turn. The
// formula library's column forms on pandas-on-Spark columns run their batches through here too, of
// the type its rule gives for the columns' types.
#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <utility>

#include "dask_expressions.hpp"
#include "executor.hpp"
#include "formula.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/data/made_up_rows.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/threads.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace wrangle {
namespace {

// ---- Column-wise on partitioned engines ----------------------------------------------------------
//
// A formula's column type can depend on the cells: YEAR of dates gives whole numbers, or numbers with
// a fraction where a date is missing; LEN of texts the same where a text is missing; MOD of whole
// numbers gives numbers with a fraction where it meets a zero divisor. Dask declares one type for
// every partition (its shuffles fail on a partition in another), and pandas on Spark one Spark type
// for every batch. So the type is declared by a rule over the input's types, never by the rows a
// step happens to see: the type that holds pandas' answers on a made-up row of those types, on a row
// of missing cells and on the frame's first rows, widened to numbers with a fraction where a form's
// whole numbers depend on the values. Each part's column is given that type where no value changes,
// and fails, naming the step, where one would.

bool numeric_kind(py::handle dtype) {
  if (!vmr::is_instance(dtype, numpy_dtype.get())) return false;
  const std::string kind = py::str(dtype.attr("kind"));
  return kind == "i" || kind == "u" || kind == "b" || kind == "f";
}

std::string kind_of(py::handle dtype) {
  return vmr::is_instance(dtype, numpy_dtype.get()) ? std::string(py::str(dtype.attr("kind"))) : std::string();
}

// The type that holds both a column of type `seen` and one of type `other` (an empty object when
// there is no other).
py::object declared_type(py::handle seen, py::handle other) {
  if (!other || equals(seen, other)) return py::reinterpret_borrow<py::object>(seen);
  if (numeric_kind(seen) && numeric_kind(other)) return numpy_result_type.get()(seen, other);
  if (!vmr::is_instance(seen, numpy_dtype.get()) || !vmr::is_instance(other, numpy_dtype.get())) {
    py::list both;
    both.append(seen);
    both.append(other);
    return pandas_common_type.get()(both);
  }
  return numpy_dtype.get()("O");
}

// pandas' numbers that hold a missing value as such (Int64, Float64, boolean).
bool is_masked(py::handle dtype) { return vmr::is_instance(dtype, masked_dtype.get()); }

// The kind of a type of numbers or truth values ("i", "u", "f", "b"; numpy's or pandas' masked
// ones), "O" for numpy's objects, "" for any other.
std::string number_kind(py::handle dtype) {
  if (numeric_kind(dtype) || is_masked(dtype)) return py::str(dtype.attr("kind"));
  return kind_of(dtype) == "O" ? "O" : "";
}

// Refuses a part whose column of type `own` the declared type cannot hold unchanged.
[[noreturn]] void refuse_part(py::handle step, py::handle own, py::handle dtype) {
  py::str s(step), o(own), d(dtype);
  vmr::raise(PyExc_TypeError, "%U: a part's column holds %U values that its declared type %U cannot hold unchanged",
             s.ptr(), o.ptr(), d.ptr());
}

// Whether every cell of the whole-number column lies where numbers with a fraction of 64 bits
// hold whole numbers exactly.
bool exact_as_float(py::handle column) {
  py::object limit = py::int_(1LL << 53);
  return truthy(column.attr("between")(-limit, limit).attr("all")());
}

// Whether every cell of the column of objects (its missing cells left out) is a number that numbers
// with a fraction of 64 bits hold as it is: a part whose text form read its cells of no text as
// missing (texts_taken) gives pandas' numbers as objects, where pandas gives the whole column's as
// numbers with a fraction. Truth values are no such number.
bool objects_exact_as_float(py::handle values) {
  constexpr long long kExact = 1LL << 53;
  py::list cells = values.attr("tolist")();  // holds every cell while they are looked at
  for (py::handle v : cells) {
    if (PyFloat_Check(v.ptr())) continue;
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow != 0 || n < -kExact || n > kExact) return false;
  }
  return true;
}

}  // namespace

py::object in_declared_type(py::object column, py::handle dtype, py::handle step) {
  py::object own = column.attr("dtype");
  if (equals(own, dtype)) return column;
  const bool to_objects = equals(py::str(dtype), py::str("object"));
  if (to_objects) return column.attr("astype")(dtype);
  const std::string want = number_kind(dtype), have = number_kind(own);
  const bool strict = step && !step.is_none();
  if (strict && !want.empty()) {
    // A column of no values (a part whose cells are all missing) takes any type; numbers change
    // kind only where each value stays as it is.
    if (have == "O" && truthy(column.attr("isna")().attr("all")())) return column.attr("astype")(dtype);
    py::object values = column.attr("dropna")();
    if (have == "O" && want == "f" && objects_exact_as_float(values)) return column.attr("astype")(dtype);
    if (!have.empty() && have != "O") {
      if (want == "b" && have == "b") return column.attr("astype")(dtype);
      if (want == "f" && have != "b" &&
          (py::int_(own.attr("itemsize")).cast<long>() < 8 || have == "f" || exact_as_float(values)))
        return column.attr("astype")(dtype);
      if ((want == "i" || want == "u") && (have == "i" || have == "u" || have == "f")) {
        py::object info = numpy_iinfo.get()(vmr::attr_or(dtype, "numpy_dtype", py::reinterpret_borrow<py::object>(dtype)));
        const bool gaps_held = is_masked(dtype) || !truthy(column.attr("isna")().attr("any")());
        const bool whole = have != "f" || truthy(values.attr("mod")(1).attr("eq")(0).attr("all")());
        if (gaps_held && whole &&
            (py::len(values) == 0 || truthy(values.attr("between")(info.attr("min"), info.attr("max")).attr("all")())))
          return column.attr("astype")(dtype);
      }
    }
    refuse_part(step, own, dtype);
  }
  const std::string kind_own = kind_of(own), kind_want = kind_of(dtype);
  const bool numbers = numeric_kind(own) && numeric_kind(dtype);
  const std::string kind = numbers ? kind_want : std::string();
  // Numbers with a fraction become whole numbers only where every one is whole.
  const bool whole = (kind == "i" || kind == "u") && kind_own == "f" && !truthy(column.attr("isna")().attr("any")()) &&
                     truthy(column.attr("mod")(1).attr("eq")(0).attr("all")());
  if (kind != "f" && !whole) return column;
  return column.attr("astype")(dtype);
}

py::object formula_step_named(py::handle name) {
  py::str shown(py::repr(name));
  return py::str("The formula step giving column ") + shown;
}

void check_one_kind(py::handle column, py::handle texts, py::handle step) {
  if (!texts || texts.is_none()) return;
  const bool want_texts = truthy(texts);
  const std::string dtype = py::str(column.attr("dtype"));
  // (a part's column of numbers, dates or truth values is no column of texts either)
  if (dtype != "object" && (!want_texts || dtype.rfind("string", 0) == 0 || dtype == "str")) return;
  py::object values = column.attr("dropna")().attr("tolist")();
  py::object other;  // the first value of the other kind
  bool any_text = false;
  for (py::handle v : values) {
    const bool text = PyUnicode_Check(v.ptr()) != 0;
    any_text = any_text || text;
    if (text != want_texts && !other) other = py::reinterpret_borrow<py::object>(v);
  }
  if (!other) return;
  py::str s(step);
  if (want_texts && !any_text)
    vmr::raise(PyExc_TypeError,
               "%U: pandas on Spark holds the formula's column of objects as texts, and the formula gives %R, which "
               "is no text; change the type of the columns it reads first",
               s.ptr(), other.ptr());
  vmr::raise(PyExc_TypeError,
             "%U: pandas on Spark holds one kind of value in a column, and the formula gives texts and other values "
             "in one",
             s.ptr());
}

void note_failing_step(py::error_already_set& e, py::handle step) {
  if (!step || step.is_none()) return;
  py::object value = e.value();
  if (vmr::has_attr(value, "add_note")) value.attr("add_note")(py::str(step) + py::str(" failed on rows of the frame"));
}

namespace {

// Two made-up rows of the columns `named` of the made-up rows `made_up`, the second with every cell
// that can be missing missing (as a part holding a missing cell among others).
py::object missing_cells_rows(py::handle made_up, py::handle named) {
  py::list names;
  for (py::handle name : py::list(py::reinterpret_borrow<py::object>(named)))  // a copy: __eq__ runs Python code
    if (!vmr::contains(names, name)) names.append(name);
  py::object rows = made_up.attr("__getitem__")(names).attr("iloc")[py::slice(0, 2, 1)].attr("copy")();
  py::object last = rows.attr("index").attr("isin")(rows.attr("index").attr("__getitem__")(py::slice(1, 2, 1)));
  for (py::handle name : names) {
    py::object column = rows.attr("__getitem__")(name);
    if (vmr::is_instance(column.attr("dtype"), numpy_dtype.get())) {
      const std::string kind = py::str(column.attr("dtype").attr("kind"));
      if (kind == "i" || kind == "u" || kind == "b") continue;  // no missing cell in these
    }
    set_column(rows, name, column.attr("mask")(last));
  }
  return rows;
}

// An answer that tells no type: none, no column, or a column of objects whose cells are all
// missing (pandas' LEN of texts that are all missing in the rows seen).
bool tells_no_type(py::handle answer) {
  if (!answer || !vmr::has_attr(answer, "dtype") || !vmr::is_instance(answer, pandas_series.get())) return true;
  return py::str(answer.attr("dtype")).equal(py::str("object")) && truthy(answer.attr("isna")().attr("all")());
}

// The formula's answer on made-up rows of the input's types `types` on which each IF takes both
// ways, in every combination (of up to six IFs): pandas' column of an IF holds what both of its
// ways give, whichever the rows a step happens to see take. An empty object where the formula has
// no IF, or pandas fails on those rows.
// Whether the formula's text can call IF at all (its letters, in any case, anywhere in it): a formula
// without them has no IF to take both ways, and is neither rewritten nor parsed again for one.
bool may_call_if(py::handle formula) {
  const std::string text = py::str(formula);
  for (size_t at = 0; at + 1 < text.size(); ++at)
    if ((text[at] == 'I' || text[at] == 'i') && (text[at + 1] == 'F' || text[at + 1] == 'f')) return true;
  return false;
}

py::object both_ways_answer(py::handle types, py::handle formula) {
  constexpr int kMostIfs = 6;
  constexpr Py_ssize_t kRows = Py_ssize_t{1} << kMostIfs;
  py::str statement = rewrite_formula(ns("VMREng").attr("PANDAS"), py::int_(kRows), formula, true, false);
  py::dict mode;
  mode["mode"] = "eval";
  py::object tree = vmr::guard_exception(
      [&]() -> py::object { return vmr::with_syntax_lock([&] { return ast_parse.get()(statement, **mode); }); },
      [](py::error_already_set&) -> py::object { return py::object(); });
  if (!tree) return py::object();
  py::list calls;
  for (py::handle node : py::list(ast_walk.get()(tree))) {
    if (!vmr::is_instance(node, ast_call.get()) || py::len(node.attr("args")) != 5) continue;
    py::object fn = node.attr("func");
    if (!vmr::is_instance(fn, ast_attribute.get()) || !equals(fn.attr("attr"), py::str("vmr_if_fast"))) continue;
    py::object owner = fn.attr("value");
    if (vmr::is_instance(owner, ast_name.get()) && equals(owner.attr("id"), py::str("WrangleC2"))) calls.append(node);
  }
  if (py::len(calls) == 0) return py::object();
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object made_up = vmr::made_up_rows(types);
        py::list first;
        for (Py_ssize_t r = 0; r < kRows; ++r) first.append(0);
        py::object rows = made_up.attr("iloc")[first].attr("reset_index")(py::arg("drop") = true);
        const Py_ssize_t ifs = std::min<Py_ssize_t>(static_cast<Py_ssize_t>(py::len(calls)), kMostIfs);
        for (Py_ssize_t j = 0; j < ifs; ++j) {
          py::str label = unused_label("__vmr_if_" + std::to_string(j) + "__", rows.attr("columns"));
          py::list ways;
          for (Py_ssize_t r = 0; r < kRows; ++r) ways.append(py::bool_(((r >> j) & 1) == 0));
          set_column(rows, label, pandas_series.get()(ways, py::arg("index") = rows.attr("index")));
          py::object read = ast_parse.get()(py::str("df[{!r}]").format(label), **mode).attr("body");
          calls[j].attr("args").attr("__setitem__")(2, read);
        }
        py::object code = vmr::with_syntax_lock([&] {
          return builtin_compile.get()(ast_fix_locations.get()(tree), "<formula>", "eval");
        });
        return formula_column_on(code, rows);
      },
      [](py::error_already_set&) -> py::object { return py::object(); });
}

// Whether pandas' column `answer` (of objects) holds texts beside other values.
bool texts_beside_others(py::handle answer) {
  if (!answer || !vmr::is_instance(answer, pandas_series.get()) || !equals(py::str(answer.attr("dtype")), py::str("object")))
    return false;
  bool texts = false, others = false;
  for (py::handle v : answer.attr("dropna")().attr("tolist")()) (PyUnicode_Check(v.ptr()) ? texts : others) = true;
  return texts && others;
}

// The type a formula's column is declared of: the one that holds `work`'s answers on a made-up row of
// the input's types `types` (an empty pandas frame), on a row of missing cells of the columns it
// reads, and `seen` (pandas' answer on the frame's first rows, or empty); whole numbers become
// numbers with a fraction where `widen_whole` (their type depends on the values). Objects where no
// answer tells a type.
py::object ruled_type(py::handle types, const std::function<py::object(py::object)>& work, py::handle columns,
                      py::handle seen, bool widen_whole, py::handle both_ways = py::handle()) {
  py::object made_up = vmr::made_up_rows(types);
  auto tried = [&](const std::function<py::object()>& rows) -> py::object {
    return vmr::guard_exception([&]() -> py::object { return work(rows()); },
                                [](py::error_already_set&) -> py::object { return py::object(); });
  };
  py::object answers[4] = {py::reinterpret_borrow<py::object>(seen), tried([&] { return made_up; }), py::object(),
                           py::reinterpret_borrow<py::object>(both_ways)};
  if (py::len(columns) > 0) answers[2] = tried([&] { return missing_cells_rows(made_up, columns); });
  py::object dtype;
  for (const py::object& answer : answers) {
    if (tells_no_type(answer)) continue;
    dtype = dtype ? declared_type(dtype, answer.attr("dtype")) : py::object(answer.attr("dtype"));
  }
  if (!dtype) return numpy_dtype.get()("O");
  const std::string kind = number_kind(dtype);
  if (widen_whole && (kind == "i" || kind == "u")) return is_masked(dtype) ? pandas_float64.get()() : numpy_dtype.get()("f8");
  return dtype;
}

// Whether the formula (`statement`: rewritten for the engine) can give whole numbers or numbers with
// a fraction by its values: it calls a column form declared so (its result annotated
// Union[int, float], as MOD and QUOTIENT are, whose whole numbers meet a zero divisor), or takes `%`
// or `//` of columns (pandas gives numbers with a fraction where a divisor is zero).
bool whole_by_values(py::handle statement) {
  const std::string text = py::str(statement);
  py::object library = ns("WrangleC2");
  bool quoted = false;
  char quote = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (quoted) {
      if (c == '\\') ++at;
      else if (c == quote) quoted = false;
      continue;
    }
    if (c == '\'' || c == '"') {
      quoted = true;
      quote = c;
    } else if (c == '%' || (c == '/' && at + 1 < text.size() && text[at + 1] == '/')) {
      return true;
    } else if (text.compare(at, 14, "WrangleC2.vmr_") == 0) {
      size_t end = at + 10;
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
      py::object form = vmr::attr_or(library, py::str(text.substr(at + 10, end - at - 10)), py::none());
      py::object annotations = vmr::attr_or(form, "__annotations__", py::none());
      if (PyDict_Check(annotations.ptr()) && annotations.contains("return") &&
          std::string(py::str(annotations["return"])) == "typing.Union[int, float]")
        return true;
      at = end - 1;
    }
  }
  return false;
}

py::object typed_call(py::handle self, py::object part) {
  py::dict own = self.attr("__dict__");
  py::object step = own.contains("step") ? py::object(own["step"]) : py::object();
  try {
    py::object work = own["work"];
    py::object column = in_declared_type(work(part), own["dtype"], step);
    if (own.contains("one_kind")) check_one_kind(column, own["one_kind"], step);
    return column;
  } catch (py::error_already_set& e) {
    note_failing_step(e, step);
    throw;
  }
}

py::dict typed_getstate(py::handle self) {
  py::dict state;
  py::dict own = self.attr("__dict__");
  for (const char* name : {"work", "dtype", "step", "one_kind"})
    if (own.contains(name)) state[name] = own[name];
  return state;
}

// ---- The engine's own expression ---------------------------------------------------------------
//
// A formula of number columns and number literals joined by + - * / (and signs) is the same
// expression on every engine: Dask computes it by pandas on each partition, and pandas on Spark by
// Spark's own arithmetic, which answers as pandas does for numbers with a fraction (a missing value
// stays missing, a division by zero gives pandas' infinities; Spark's whole numbers stop at an
// overflow pandas wraps around, so they are not taken). Such a formula is the engine's own
// expression, planned with the rest of the job; anything else is pandas' formula on each part.

// What a formula's tree reads, walked for the engine's own expression: the columns its arithmetic
// reads, and those handed whole to column forms (whose own expression judges their types).
struct OwnTree {
  py::object forms;  // the column forms it may call (their methods' names); empty: none
  py::list arithmetic, handed;
};

std::string node_kind(py::handle node) { return py::str(py::type::handle_of(node).attr("__name__")); }

// Whether `node` is `df[<label>]`, its label appended to `columns`.
bool column_node(py::handle node, py::list& columns) {
  if (node_kind(node) != "Subscript") return false;
  py::object value = node.attr("value");
  py::object key = node.attr("slice");
  if (node_kind(value) != "Name" || !equals(value.attr("id"), py::str("df"))) return false;
  if (node_kind(key) != "Constant" || !PyUnicode_Check(key.attr("value").ptr())) return false;
  columns.append(key.attr("value"));
  return true;
}

// Whether `node` (of the parsed rewritten formula) is such arithmetic, or a call of one of the
// tree's column forms on such arithmetic, columns and single values.
bool own_node(py::handle node, int depth, OwnTree& t) {
  if (depth > 64) return false;
  const std::string kind = node_kind(node);
  if (kind == "Expression") return own_node(node.attr("body"), depth + 1, t);
  if (kind == "BinOp") {
    const std::string op = node_kind(node.attr("op"));
    if (op != "Add" && op != "Sub" && op != "Mult" && op != "Div") return false;
    return own_node(node.attr("left"), depth + 1, t) && own_node(node.attr("right"), depth + 1, t);
  }
  if (kind == "UnaryOp") {
    const std::string op = node_kind(node.attr("op"));
    return (op == "USub" || op == "UAdd") && own_node(node.attr("operand"), depth + 1, t);
  }
  if (kind == "Constant") {
    py::object v = node.attr("value");
    return (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || PyFloat_Check(v.ptr());
  }
  if (kind == "Call" && t.forms) {
    // WrangleC2.<form>(engine, row count, items...)
    py::object fn = node.attr("func");
    if (node_kind(fn) != "Attribute" || !vmr::contains(t.forms, fn.attr("attr"))) return false;
    py::object owner = fn.attr("value");
    if (node_kind(owner) != "Name" || !equals(owner.attr("id"), py::str("WrangleC2"))) return false;
    if (py::len(node.attr("keywords")) != 0) return false;
    py::list args = node.attr("args");
    if (py::len(args) < 3) return false;
    for (size_t i = 0; i < py::len(args); ++i) {
      py::object arg = args[i];
      if (i < 2) {  // the engine's name and the row count (-1: the column's own)
        if (node_kind(arg) == "UnaryOp") arg = arg.attr("operand");
        if (node_kind(arg) != "Constant") return false;
      } else if (node_kind(arg) == "Constant") {
        PyObject* v = arg.attr("value").ptr();
        if (!PyUnicode_Check(v) && !PyLong_Check(v) && !PyFloat_Check(v)) return false;
      } else if (!column_node(arg, t.handed) && !own_node(arg, depth + 1, t)) {
        return false;
      }
    }
    return true;
  }
  return column_node(node, t.arithmetic);
}

// The compiled form of `statement` (the formula rewritten) where it is such arithmetic of `df`'s
// number columns, whose columns are all of types `takes` accepts, or calls of `t`'s forms on it and
// on columns `df` has (`columns` gets those it reads); an empty object otherwise.
py::object formula_arithmetic(py::handle statement, py::handle df, bool (*takes)(py::handle dtype), OwnTree& t,
                              py::list& columns) {
  py::dict mode;
  mode["mode"] = "eval";
  py::object tree = vmr::guard_exception(
      [&]() -> py::object { return vmr::with_syntax_lock([&] { return ast_parse.get()(statement, **mode); }); },
      [](py::error_already_set&) -> py::object { return py::object(); });
  if (!tree || !own_node(tree, 0, t)) return py::object();
  for (py::handle name : t.arithmetic) columns.append(name);
  for (py::handle name : t.handed) columns.append(name);
  if (py::len(columns) == 0) return py::object();
  py::object dtypes = df.attr("dtypes");
  py::object labels = df.attr("columns");
  if (!truthy(labels.attr("is_unique"))) return py::object();
  for (py::handle name : vmr::snapshot(columns))
    if (!vmr::contains(labels, name)) return py::object();
  for (py::handle name : vmr::snapshot(t.arithmetic)) {
    py::object dtype = dtypes.attr("__getitem__")(name);
    if (!vmr::is_instance(dtype, numpy_dtype.get()) || !takes(dtype)) return py::object();
  }
  return vmr::with_syntax_lock([&] { return builtin_compile.get()(tree, "<formula>", "eval"); });
}

}  // namespace

py::object row_type_declared(py::object type) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"String", "object"}, {"Integer", "i8"}, {"Double", "f8"}, {"DateTime", "datetime64[D]"},
      {"Boolean", "bool"},  {"", "object"},    {"None", "object"}};
  for (const auto& [given, declared] : kTypes)
    if (equals(type, py::str(given))) return py::str(declared);
  return type;
}

namespace {

// ---- The formula's pieces on each engine -----------------------------------------------------------

// Where an engine answers a formula otherwise than pandas, the formula's own functions for it.
struct FormulaPieces {
  // Whether the engine's own arithmetic answers as pandas does on columns of numpy's type `dtype`.
  bool (*own_arithmetic)(py::handle dtype);
  // The type the step's return type (its text, "" where the step gives none; `given`: whether the
  // step has the parameter) declares for a formula worked row by row; empty: the rule's. An
  // engine that takes none refuses it here, before anything is evaluated.
  py::object (*row_type)(py::handle return_type, bool given);
  // Whether the engine's own arithmetic gives the column type the input's types give, whatever the
  // rows, and no row can make it fail: its try on the frame's first rows decides nothing.
  bool arithmetic_by_types;
};

// Dask's arithmetic is pandas' on each partition.
bool dask_own_arithmetic(py::handle dtype) {
  const std::string kind = py::str(dtype.attr("kind"));
  return kind == "i" || kind == "u" || kind == "f";
}

// Spark's whole numbers stop at an overflow pandas wraps around: only its doubles are its own.
bool spark_own_arithmetic(py::handle dtype) {
  return py::str(dtype.attr("kind")).equal(py::str("f")) && py::int_(dtype.attr("itemsize")).cast<long>() == 8;
}

// The declared result type of the Dask engines (their table of the step's types); without a return
// type, the rule's.
py::object dask_row_type(py::handle return_type, bool given) {
  if (!given) return py::object();
  return numpy_dtype.get()(row_type_declared(py::reinterpret_borrow<py::object>(return_type)));
}

// pandas on Spark works a formula row by row in the type of the rule alone.
py::object spark_row_type(py::handle return_type, bool) {
  if (equals(return_type, py::str(""))) return py::object();
  py::str shown = formatted(ns("VMREng").attr("SPARK"));
  vmr::raise(PyExc_AttributeError, "Wrong engine %U", shown.ptr());
}

// Whether each column that `fn` hands a text form as its text (its `texts`, whole columns the text
// accessor takes) holds a text in `rows`.
bool texts_in_rows(py::handle fn, py::handle rows) {
  py::object texts = vmr::attr_or(fn, "texts", py::none());
  if (texts.is_none()) return true;
  for (py::handle label : vmr::snapshot(texts)) {
    if (!vmr::contains(rows.attr("columns"), label)) continue;
    py::object column = rows.attr("__getitem__")(label);
    if (!vmr::is_instance(column, pandas_series.get())) continue;
    bool found = false;
    py::list cells = column.attr("tolist")();  // holds every cell while they are looked at
    for (py::handle v : cells) found = found || PyUnicode_Check(v.ptr());
    if (!found) return false;
  }
  return true;
}

// Dask's arithmetic is numpy's on each partition (+ - * / of numpy's numbers: a zero divisor gives an
// infinity, an overflow wraps around); Spark's is tried on the first rows.
const FormulaPieces dask_formula_pieces{dask_own_arithmetic, dask_row_type, true};
const FormulaPieces spark_formula_pieces{spark_own_arithmetic, spark_row_type, false};

const FormulaPieces& pieces_of(Eng e) { return e == Eng::DASK ? dask_formula_pieces : spark_formula_pieces; }

// The formula as the engine's own expression on `df`, tried on the frame's first rows where the
// input's types do not decide its type (pandas' failure there is the step's); an empty object where
// it is none, or where the engine's column type would not be pandas' answer's there.
py::object own_expression(py::handle df, Eng e, py::handle statement, const FormulaPieces& p) {
  py::list columns;
  OwnTree tree;
  // (pandas on Spark plans the column forms whose declarations give Spark's expression for them)
  if (e == Eng::SPARK) tree.forms = wrangle2_module.get().attr("__spark_forms__");
  py::object code = formula_arithmetic(statement, df, p.own_arithmetic, tree, columns);
  if (!code) return py::object();
  // (read, or kept, for the steps after: the step makes its result's first rows from them)
  FirstRows first = first_rows(df, e, columns);
  py::object answer;
  if (!p.arithmetic_by_types && first.rows && py::len(first.rows) > 0) answer = formula_on(code, first.rows);
  py::list read;
  for (py::handle name : columns)
    if (!vmr::contains(read, name)) read.append(name);
  py::object frame = py::reinterpret_borrow<py::object>(df);
  py::object value;
  if (py::len(tree.handed) == 0 && py::len(tree.arithmetic) == py::len(columns) && e == Eng::DASK) {
    value = formula_on(code, columns_read(frame, read));
  } else if (py::len(tree.handed) == 0) {
    value = formula_on(code, frame);
  } else {
    // Spark's plan of the whole formula or none: a form without Spark's expression for its
    // columns' types (or any failure of the plan) leaves the formula to the batches, which give
    // pandas' answer or its error.
    py::object only = wrangle2_module.get().attr("__spark_expressions_only__");
    py::object token = only.attr("set")(py::bool_(true));
    try {
      value = vmr::guard_exception([&]() -> py::object { return formula_on(code, frame); },
                                   [&](py::error_already_set&) -> py::object { return py::object(); });
    } catch (...) {
      only.attr("reset")(token);  // (an interrupt goes up with the setting as it was)
      throw;
    }
    only.attr("reset")(token);
    if (!value || !vmr::has_attr(value, "spark")) return py::object();
  }
  if (answer && !equals(value.attr("dtype"), answer.attr("dtype"))) return py::object();
  return value;
}

// The columns of objects of the Dask frame `df` that the formula (`statement`: rewritten for the
// engine) hands a text form as its text and that pandas' text accessor takes as whole columns
// (whole_columns_take_text, judged in the pass that keeps the frame): each part then reads a part of
// them the accessor refuses alone as pandas' whole-column answer does (texts_taken). A column the
// accessor refuses as a whole is left out, so each part refuses it with pandas' error. pandas on
// Spark holds texts alone in a column of objects.
py::list whole_text_subjects(py::handle df, Eng e, py::handle statement) {
  py::list taken;
  if (e != Eng::DASK || !truthy(df.attr("columns").attr("is_unique"))) return taken;
  py::list objects;
  py::object meta = meta_of(df);
  for (py::handle label : text_subjects_read(py::str(statement), py::none(), false).labels) {
    if (!vmr::contains(meta.attr("columns"), label)) continue;
    if (kind_of(meta.attr("__getitem__")(label).attr("dtype")) == "O") objects.append(label);
  }
  if (py::len(objects) == 0) return taken;
  if (whole_columns_take_text(df, e, objects)) return objects;
  for (py::handle label : objects) {
    py::list one;
    one.append(label);
    if (whole_columns_take_text(df, e, one)) taken.append(label);
  }
  return taken;
}


// ---- The formula step declared for the executor ----------------------------------------------------
//
// The handler gives the executor a view of its step (formula_step_view) carrying what it made of the
// formula: the rewritten statement, whether it works on whole columns, the formula's work on one
// part, and the type a row function's return type declares. The work sets the formula's column in
// the given frame.

py::object formula_plan(py::handle step, const char* key) {
  py::dict plan = py::reinterpret_borrow<py::object>(step).attr("_vmr_formula");
  return plan[key];
}

// An empty pandas frame of the input's types (`input_types`, by label) of the columns `columns`,
// where it holds each once; else of every column.
py::object empty_of(py::handle input_types, py::handle columns) {
  py::object types = py::reinterpret_borrow<py::object>(input_types);
  py::list read;
  for (py::handle name : vmr::snapshot(columns))
    if (!vmr::contains(read, name)) read.append(name);
  py::object labels = types.attr("index");
  bool narrowed = py::len(read) > 0 && truthy(labels.attr("is_unique"));
  for (py::handle name : read) narrowed = narrowed && vmr::contains(labels, name);
  if (narrowed) types = types.attr("__getitem__")(read);
  py::dict by_position;
  Py_ssize_t i = 0;
  for (py::handle dtype : vmr::snapshot(types.attr("tolist")()))
    by_position[py::int_(i++)] = pandas_series.get()(py::list(), py::arg("dtype") = dtype);
  py::object frame = pandas_frame.get()(by_position, py::arg("index") = pandas_range_index.get()(0));
  return frame.attr("set_axis")(types.attr("index"), py::arg("axis") = 1);
}

// The type the formula's column is declared of: the row function's return type where the step gives
// one the engine takes, else the rule over the input's types with pandas' answer on the frame's first
// rows (ruled_type).
py::object formula_type_by_rule(py::handle input_types, py::handle known) {
  py::dict k = py::reinterpret_borrow<py::dict>(known);
  if (!k["row_dtype"].is_none()) return k["row_dtype"];
  py::object fn = k["fn"];
  py::object columns = k["columns"];
  return ruled_type(empty_of(input_types, columns), [&](py::object rows) { return fn(rows); }, columns, k["told"],
                    truthy(k["widen"]), k["both"].is_none() ? py::handle() : py::handle(k["both"]));
}

// The step's first-rows try (a failure there is the step's, as pandas' on the whole frame) and what
// the rule takes of it; the engine's own arithmetic where it answers as pandas does, made already.
py::object formula_known(py::handle df_, Eng e, py::handle step, const py::list&) {
  py::object df = py::reinterpret_borrow<py::object>(df_);
  py::dict k;
  py::object name = param(step, "NEW_COLUMN_NAME");
  py::object formula = param(step, "FORMULA_EXPRESSION");
  py::object statement = formula_plan(step, "statement");
  const bool use_fast = truthy(formula_plan(step, "use_fast"));
  // (positions are no engine arithmetic: the rows before each part are counted with it)
  const bool positions = use_fast && formula_reads_positions(formula);
  if (use_fast && !positions) {
    py::object value = own_expression(df, e, statement, pieces_of(e));
    if (value) {
      k["own"] = value;
      return k;
    }
  }
  py::object fn = formula_plan(step, "fn");
  py::list columns = formula_columns(formula);
  if (use_fast) {
    py::list texts = whole_text_subjects(df, e, statement);
    if (py::len(texts) > 0) fn.attr("texts") = texts;
  }
  py::object step_named = formula_step_named(name);
  // (a formula of the column forms reads its columns alone: rows whose other columns' cells are
  // not all known serve it)
  FirstRows first = first_rows_across(df, e, use_fast ? py::object(columns) : py::object(py::none()));
  py::object told = py::none();
  if (first.rows && py::len(first.rows) > 0) {
    py::object picked = first.rows;
    if (use_fast && py::len(columns) > 0 && truthy(picked.attr("columns").attr("is_unique"))) {
      py::list read;
      for (py::handle label : vmr::snapshot(columns))
        if (!vmr::contains(read, label) && vmr::contains(picked.attr("columns"), label)) read.append(label);
      if (py::len(read) == py::len(py::set(columns))) picked = picked.attr("__getitem__")(read);
    }
    py::object seen = fn(picked);
    // A text form read the cells of such a column as missing where the rows hold no text: its
    // answer there is no answer of pandas' on the whole column, whose type the rule alone gives.
    if (texts_in_rows(fn, picked)) told = seen;
  }
  k["fn"] = fn;
  k["columns"] = columns;
  k["told"] = told;
  if (!use_fast && !has_param(step, "FORMULA_RETURN_TYPE"))
    k["advice"] = py::str(e == Eng::SPARK
                              ? "pandas on Spark holds one kind of value in a column: make the function give one kind "
                                "(numbers, or texts) for every row"
                              : "set the step's FORMULA_RETURN_TYPE to the type of the function's answers (\"Text\" "
                                "keeps answers of several kinds as objects, as pandas holds them)");
  // A row function's answers are whole numbers or numbers with a fraction as its rows give them.
  k["widen"] = py::bool_(!use_fast || whole_by_values(statement));
  k["row_dtype"] = formula_plan(step, "row_dtype");
  py::object both =
      use_fast && may_call_if(formula) ? both_ways_answer(empty_of(df.attr("dtypes"), columns), formula) : py::object();
  k["both"] = both ? both : py::object(py::none());
  if (positions) k["positions"] = py::bool_(true);
  if (e != Eng::SPARK) return k;
  // Spark holds one kind of value in a column: an IF one way of which gives texts and the other
  // numbers (or dates, or truth values) has no Spark type for pandas' answer, whatever the rows.
  py::object declared = formula_type_by_rule(df.attr("dtypes"), k);
  k["declared"] = declared;
  if (!equals(py::str(declared), py::str("object"))) return k;
  if (texts_beside_others(both)) {
    py::str shown(step_named);
    vmr::raise(PyExc_TypeError,
               "%U: pandas on Spark holds one kind of value in a column, and the formula's IF gives texts one way "
               "and other values the other, as pandas holds them together in one column of objects",
               shown.ptr());
  }
  // Spark holds texts, or else numbers or truth values, in a column: the kind pandas' answer on
  // made-up rows of the input's types gives, whatever the first rows hold (all missing, they tell
  // none); the first rows' where those rows tell none.
  py::object kinds = told.is_none() ? py::object() : told;
  py::object made_up = vmr::guard_exception(
      [&]() -> py::object { return fn(vmr::made_up_rows(empty_of(df.attr("dtypes"), columns))); },
      [](py::error_already_set&) -> py::object { return py::object(); });
  if (made_up && vmr::is_instance(made_up, pandas_series.get()) && py::len(made_up.attr("dropna")()) > 0)
    kinds = made_up.attr("astype")("object");
  if (!kinds) {
    // (pandas on Spark holds a column declared of objects as texts: any other value fails there)
    k["one_kind"] = py::bool_(true);
    return k;
  }
  bool texts = true;
  for (py::handle v : kinds.attr("dropna")().attr("tolist")()) texts = texts && PyUnicode_Check(v.ptr());
  k["one_kind"] = py::bool_(texts);
  k["answer"] = in_declared_type(kinds, declared, step_named);
  return k;
}

py::object formula_types(py::handle input_types, py::handle step, py::handle known) {
  py::dict k = py::reinterpret_borrow<py::dict>(known);
  py::object dtype = k.contains("own")        ? py::object(k["own"].attr("dtype"))
                     : k.contains("declared") ? py::object(k["declared"])
                                              : formula_type_by_rule(input_types, known);
  // (a function's answers its declared type cannot hold are refused with what the user can do)
  if (k.contains("advice")) k["declared_type"] = dtype;
  py::dict columns;
  columns[param(step, "NEW_COLUMN_NAME")] = pandas_series.get()(py::list(), py::arg("dtype") = dtype);
  return pandas_frame.get()(columns);
}

py::object formula_params(py::handle step, Eng) {
  py::object name = param(step, "NEW_COLUMN_NAME");
  return py::make_tuple(name, formula_step_named(name));
}

py::object formula_part(py::handle columns, py::handle params, py::handle known) {
  py::dict k = py::reinterpret_borrow<py::dict>(known);
  py::object column = k["fn"](columns);
  if (k.contains("declared_type")) {
    // A row function whose return type is not given is declared from its input's types: answers of
    // another kind in a part (texts, truth values, dates, whole numbers beyond 64 bits among
    // numbers) are refused saying what the user can do.
    column = vmr::guard_exception([&]() -> py::object { return in_declared_type(column, k["declared_type"], params[py::int_(1)]); },
                                  [&](py::error_already_set& refused) -> py::object {
                                    if (!refused.matches(PyExc_TypeError)) throw;
                                    py::str said = text_of(refused.value()), advice(k["advice"]);
                                    vmr::raise(PyExc_TypeError, "%U; %U", said.ptr(), advice.ptr());
                                  });
  }
  if (k.contains("one_kind")) check_one_kind(column, k["one_kind"], params[py::int_(1)]);
  return column.attr("to_frame")(py::arg("name") = params[py::int_(0)]);
}

py::object formula_own(py::object df, Eng e, py::handle step, py::handle known, py::handle declared) {
  py::dict k = py::reinterpret_borrow<py::dict>(known);
  if (k.contains("positions") && e == Eng::DASK) {
    // The positions of a part's rows follow from the count of the rows of the parts before it,
    // counted in the compute that makes the column: a count known at the step would number the
    // parts as they stood then, where the compute may take some of them only (a tail, a partition
    // picked), which the engine passes below the work.
    py::list reads = declared_reads(df, step);
    py::object parts = columns_read(df, reads);
    if (py::int_(parts.attr("npartitions")).cast<long>() <= 1) return py::object();
    py::object name = param(step, "NEW_COLUMN_NAME");
    py::object dtype = declared.attr("dtypes").attr("iloc")[py::int_(0)];
    py::object fn = k["fn"];
    fn.attr("step") = formula_step_named(name);
    fn.attr("dtype") = dtype;
    py::object answer = pandas_series.get()(py::list(), py::arg("dtype") = dtype);
    set_column(df, name, with_rows_before(parts, fn, answer, true));
    return df;
  }
  if (k.contains("positions") && e == Eng::SPARK) {
    // pandas on Spark's batches know no position of theirs: the positions become a column of the
    // frame itself, let go once the formula's column is set (a column of another frame would be
    // joined to it through the session's setting for work across frames, and that join gives
    // categorical columns back as their codes).
    py::list read = declared_reads(df, step);
    py::str label("__vmr_position__");
    while (vmr::contains(df.attr("columns"), label)) label = py::str(label + py::str("_"));
    py::object whole = df.attr("pandas_on_spark").attr("attach_id_column")("distributed-sequence", label);
    spark_set_internal(df, spark_internal(whole));
    read.append(label);
    py::object name = param(step, "NEW_COLUMN_NAME");
    py::object dtype = declared.attr("dtypes").attr("iloc")[py::int_(0)];
    py::object fn = k["fn"];
    fn.attr("step") = formula_step_named(name);
    fn.attr("dtype") = dtype;
    fn.attr("positions") = label;
    if (k.contains("one_kind")) fn.attr("one_kind") = k["one_kind"];
    py::object parts = df.attr("__getitem__")(read);
    py::object value = k.contains("answer") ? by_parts(parts, fn, k["answer"]) : by_parts_of(parts, fn, dtype, name);
    set_column(df, name, value);
    py::list gone;
    gone.append(label);
    spark_set_internal(df, spark_internal(df.attr("drop")(py::arg("columns") = gone)));
    return df;
  }
  if (!k.contains("own")) return py::object();
  py::list names, values;
  names.append(param(step, "NEW_COLUMN_NAME"));
  values.append(k["own"]);
  if (!set_new_columns(df, names, values)) set_column(df, names[0], values[0]);
  return df;
}

// What formula_part reads of what the step knows: the answer on the first rows and what the rule
// took of it stay at the step.
py::object formula_travels(py::handle known) {
  if (!known || !PyDict_Check(known.ptr())) return py::reinterpret_borrow<py::object>(known);  // (travels whole)
  py::dict k = py::reinterpret_borrow<py::dict>(known), kept;
  for (const char* key : {"fn", "declared_type", "advice", "one_kind"})
    if (k.contains(key)) kept[key] = k[key];
  return kept;
}

py::object formula_told(py::handle known, py::handle, size_t) {
  py::dict k = py::reinterpret_borrow<py::dict>(known);
  return k.contains("answer") ? py::object(k["answer"]) : py::object();
}

}  // namespace

const LazyWork formula_work{.known = formula_known,
                            .types = formula_types,
                            .params = formula_params,
                            .part = formula_part,
                            .own = formula_own,
                            .called = "formula",
                            .told = formula_told,
                            .travels = formula_travels};

py::object formula_step_view(py::handle step, py::handle statement, py::handle fn, bool use_fast, py::handle row_dtype) {
  py::dict plan;
  plan["statement"] = statement;
  plan["fn"] = fn;
  plan["use_fast"] = py::bool_(use_fast);
  plan["row_dtype"] = row_dtype ? py::reinterpret_borrow<py::object>(row_dtype) : py::object(py::none());
  py::object view = simple_namespace.get()();
  view.attr("step_type") = step.attr("step_type");
  view.attr("step_params") = step.attr("step_params");
  view.attr("_vmr_formula") = plan;
  return view;
}

py::object formula_row_dtype(Eng e, py::handle return_type, bool given) { return pieces_of(e).row_type(return_type, given); }

FirstPartRead first_part_read_in_place(py::handle df, Eng e, bool across) {
  FirstPartRead moved;
  moved.given = rows_place(df, e);
  moved.expr = has_expr(df) ? expr_of(df) : py::none();
  py::object read = with_first_part_read(py::reinterpret_borrow<py::object>(df), e, across);
  if (read.ptr() == df.ptr()) return moved;
  set_expr(py::reinterpret_borrow<py::object>(df), expr_of(read));
  moved.reading = rows_place(df, e);
  return moved;
}

void FirstPartRead::carry_back() const {
  if (reading.key.empty()) return;
  FirstRows rows = known_first_rows(reading);
  if (rows.rows) keep_first_rows(given, expr, rows);
}

py::object engine_column_of(py::object column, Eng e) {
  if (e == Eng::DASK) return dask_frame_of(column);
  if (e == Eng::SPARK) return spark_from_pandas.get()(column);
  return column;
}

py::object row_brought_here(py::handle df, Eng e, long long row_no) {
  if (e != Eng::DASK) return py::object();
  long long position = row_no;
  if (position < 0) position += static_cast<long long>(py::len(df));
  if (position < 0) return meta_of(df);  // no such row: an empty frame of the same columns
  py::object rows = df.attr("head")(py::int_(position + 1), py::arg("npartitions") = -1, py::arg("compute") = true);
  py::slice one(py::int_(position), py::int_(position + 1), py::none());
  return rows.attr("iloc")[one];
}

// ---- The column forms on pandas-on-Spark columns ---------------------------------------------------
//
// A column form called on pandas-on-Spark columns runs on their batches (velmoracore.wrangle2), by
// the same work on each part as a step's, told the type the formula library's rule gives for the
// columns' types: told none, pandas on Spark would run a job through the column's whole lineage at
// every call to find it, from its first rows.

namespace {

// `fn` (a column form's call on one batch) run on each batch of the pandas-on-Spark frame or column
// `lazy` (by_parts), declared of the type of `answer` (fn's answers on made-up rows of the columns'
// types, in the type the rule declares); each batch's answer is given that type where no value
// changes, else it fails naming `step` (the form and its columns). Objects are told Spark's texts or
// truth values, whichever `answer` holds; holding neither alone, pandas on Spark finds the type.
py::object column_form_batches(py::handle lazy, py::handle fn, py::handle answer, py::handle step) {
  py::object dtype = answer.attr("dtype");
  py::object typed = typed_work(fn, dtype, step);
  bool told = true;
  if (vmr::is_instance(dtype, numpy_dtype.get()) && py::str(dtype).equal(py::str("object"))) {
    bool texts = true, booleans = true, any = false;
    for (py::handle v : py::reinterpret_borrow<py::object>(answer).attr("dropna")().attr("tolist")()) {
      any = true;
      texts = texts && PyUnicode_Check(v.ptr());
      booleans = booleans && PyBool_Check(v.ptr());
    }
    told = any && (texts || booleans);
    if (told) typed.attr("one_kind") = py::bool_(texts);
  }
  py::object column = by_parts(lazy, typed, told ? answer : py::handle());
  // A frame's batches told of a column give it no name: the answer's is given back.
  py::object named = answer.attr("name");
  if (vmr::has_attr(lazy, "columns") && !equals(column.attr("name"), named)) column = column.attr("rename")(named);
  return column;
}

}  // namespace

py::object typed_work(py::handle work, py::handle dtype, py::handle step) {
  py::object typed = formula_typed_class.get()();
  typed.attr("work") = work;
  typed.attr("dtype") = dtype;
  if (step && !step.is_none()) typed.attr("step") = step;
  return typed;
}

void add_typed_work_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder typed(ctx, "__formula_typed__");
  typed.attr("__doc__", py::str("A work on one part of a lazy column (a Spark batch), its column given the type declared "
                                "for it where the two differ by kind only; it travels to worker processes as its work "
                                "and that type."));
  typed.method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<typed_call>(),
                "The work's column for the part, in the declared type."});
  typed.method({"__getstate__", {{"self"}}, "dict", vmr::typed<typed_getstate>(), "The work and the declared type."});
  typed.build();
}

void add_column_form_callables(vmr::ModuleContext& ctx) {
  py::object batches = ctx.function({"__column_form_batches__", {{"lazy"}, {"fn"}, {"answer"}, {"step"}}, nullptr,
                vmr::typed<column_form_batches>(),
                "`fn` (picklable: a column form's call on one batch) run on each batch of the pandas-on-Spark frame "
                "or column `lazy` by the work on each part the steps use, told the type of `answer` (fn's answers on "
                "made-up rows of the columns' types, in the type the formula library's rule declares), so that "
                "pandas on Spark runs no job to find it. Each batch's answer is given that type where no value "
                "changes; else the batch fails naming `step`. Objects are told as Spark's texts or truth values, "
                "whichever `answer` holds; holding neither alone, pandas on Spark finds the type itself."});
  // The formula library stands below this module and imports nothing of it: it is handed this
  // here, and where this module was never imported pandas on Spark finds the batches' type.
  py::reinterpret_borrow<py::object>(wrangle2_module.get()).attr("__step_engine_batches__") = batches;
}

}  // namespace wrangle
