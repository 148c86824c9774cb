// User-defined functions: validation, the registration code a formula step runs, the description
// read from a UDF file, the UDF files under the working folder, and the Spark formula helpers.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "formula.hpp"
#include "formula_tokens.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/output.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "py_names.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

// Checks, describes, stores and lists user-defined functions, and rewrites formulas for Spark. A
// saved text becomes a file in the UDF folder; listing reads each file there, validates it, runs
// it to inspect its signature and docstring, and gives a description list paired with the code.
// The engine object is refilled from those two lists, and the registration code is built from a
// list of codes. No state is kept here between calls, but describing a function defines it in this
// module's own namespace. The Spark helpers are separate and share one numbering of the formula's
// columns.
py::str S(const char* text) { return py::str(text); }
py::object method(py::handle obj, const char* name) { return py::reinterpret_borrow<py::object>(obj).attr(name); }
// Gives -1 when `needle` is absent, as Python's str.find does; callers test the sign before using
// the result as a position.
Py_ssize_t find(py::handle text, py::handle needle, Py_ssize_t start = 0) {
  return py::int_(method(text, "find")(needle, start)).cast<Py_ssize_t>();
}
// Follows Python's slice rules: without `stop` the text runs to its end, and a negative `stop`
// counts back from the end, which describe_udf relies on for signatures without an arrow.
py::str slice(py::handle text, Py_ssize_t start, std::optional<Py_ssize_t> stop = std::nullopt) {
  py::object s = stop ? py::object(py::int_(*stop)) : py::object(py::none());
  return py::str(method(text, "__getitem__")(py::slice(py::int_(start), s, py::none())));
}
py::str strip(py::handle text) { return py::str(method(text, "strip")()); }
// Validation, registration and description all take the name from this one lookup, so they agree
// on what a piece of code defines.
py::object method_name_in(py::handle code) { return ns("Step").attr("get_method_name_in_code")(code); }

// ---- Validation and registration code ---------------------------------------------------------

py::str validate_udf(py::str code) {
  // Only lines that begin with "def " in the first column count, so an indented helper function
  // inside the UDF does not raise the number.
  long def_count = 0;
  bool outside = false;
  for (py::handle line : py::list(code.attr("splitlines")())) {
    const bool is_def = starts_with(line, "def ");
    if (is_def) ++def_count;
    // A line belongs to the function when it is empty or starts with white space; anything else in
    // the first column counts as outside. For "import os", "def udf_a(x):", "  return x" the count
    // is 1 and `outside` is set by the first line, so one message results.
    if (py::len(line) > 0 && !is_def && !truthy(slice(line, 0, 1).attr("isspace")())) outside = true;
  }
  py::str name = py::str(method_name_in(code));
  std::string err;
  if (def_count != 1)
    err += "UDFs can should have one function defined. " + std::to_string(def_count) + " was found\n";
  if (outside) err += "UDFs cannot have code or comments outside of function definition\n";
  // Messages add up instead of stopping at the first broken rule. The empty text means valid, and
  // get_udf_function_metadata tests just its length.
  py::str out = py::str(err);
  if (!starts_with(name, "udf_")) out = py::str(out + S("UDFs need to start with the name udf_\n"));
  return out;
}

// The functions are entered under their names in lower case: formulas call them that way
// (UDF_SCORE( becomes udf_score(), whatever case the definition uses.
py::str get_udf_registration_code(py::handle arr_udf_code) {
  // Copied into a list first, so any iterable will do. For one function udf_Tax the result is its
  // code, two line ends, then "__udf_dict['udf_tax'] = udf_Tax". The text fills `__udf_dict`
  // without creating it, so that must exist where the text runs. Names differing only in case
  // share one key, and the later function wins.
  py::list codes = py::reinterpret_borrow<py::object>(builtin_list.get())(arr_udf_code);
  py::list code_parts, dict_lines;
  for (py::handle code : codes) {
    code_parts.append(code);
    code_parts.append(S("\n\n"));
    py::str name = py::str(method_name_in(code));
    dict_lines.append(S("__udf_dict['") + py::str(name.attr("lower")()) + S("'] = ") + name + S("\n"));
  }
  py::str all_code = py::str(S("").attr("join")(code_parts));
  // validate_udf refuses an import line above the function, so the import is supplied here once
  // for all the codes. Code that starts with "def " cannot have the word at position 0, hence the
  // test for more than 0.
  if (find(all_code, S("datetime")) > 0) all_code = py::str(S("from datetime import datetime\n") + all_code);
  // The dictionary lines come after all the definitions, since each one refers to a function that
  // must already exist when it runs.
  return py::str(all_code + py::str(S("").attr("join")(dict_lines)));
}

// ---- Metadata of one UDF file -----------------------------------------------------------------

// The whole file as text, in the platform's default encoding, every line end read as "\n".
py::str read_text(py::handle path) { return py::str(path_class.get()(path).attr("read_text")()); }

// Gets the signature and docstring by running the code and asking Python, then cuts both texts
// apart. Any Python error on the way, from the code itself or from the type lookup, leaves this
// function; get_udf_function_metadata turns it into a refused file.
py::object describe_udf(py::str /*path: the caller names the file; the code is what is described*/, py::str udf_code,
                        py::str method_name) {
  py::dict globals = vmr::this_module().attr("__dict__");
  // Must come before the two evaluations below, which find the function by name in these same
  // globals. The definition stays in the module afterwards, and a later one of the same name
  // replaces it.
  builtin_exec.get()(udf_code, globals);
  // Passed as the locals of the evaluation, so `signature` can be resolved without being added to
  // the module's globals.
  py::dict names;
  names["signature"] = inspect_signature.get();
  py::str func_signature = py::str(builtin_eval.get()(S("signature(") + method_name + S(")"), globals, names));
  // A function without a docstring gives the text "None", which holds no colon and no marker, so
  // the "No description" defaults below remain.
  py::str func_doc = py::str(builtin_eval.get()(method_name + S(".__doc__"), globals, names));
  py::object to_type = ns("VMRCoreType").attr("python_to_vmr_type");

  const Py_ssize_t arrow_loc = find(func_signature, S("->"));
  py::object return_type = S("Any");
  if (arrow_loc > 0) return_type = to_type(slice(func_signature, arrow_loc + 2));
  // With "(a: int) -> str" the arrow is at 9 and the slice keeps "(a: int) ". With "(a, b=2)"
  // there is no arrow, so the stop of -1 drops just the closing parenthesis, which the next step
  // would remove anyway.
  py::str params = slice(func_signature, 0, arrow_loc);
  params = strip(py::str(params.attr("replace")("(", "").attr("replace")(")", "")));
  py::list arr_param;
  if (py::len(params) > 0) {
    for (py::handle item : py::list(params.attr("split")(","))) {
      py::str raw = py::reinterpret_borrow<py::str>(item);
      py::str default_value = S("");
      const Py_ssize_t equals_loc = find(raw, S("="));
      // The default is cut off before the colon is looked for, so a colon inside a default is not
      // taken for an annotation: " sep=':'" gives the default "':'" and leaves " sep", of type
      // Any. Likewise " n: int = 3" gives "3" and leaves " n: int ".
      if (equals_loc > 0) {
        default_value = strip(slice(raw, equals_loc + 1));
        raw = slice(raw, 0, equals_loc);
      }
      py::str name;
      py::object type_text = S("Any");
      const Py_ssize_t colon_loc = find(raw, S(":"));
      if (colon_loc > 0) {
        name = strip(slice(raw, 0, colon_loc));
        type_text = to_type(strip(slice(raw, colon_loc + 1)));
      } else {
        name = strip(raw);
      }
      py::str param_doc = S(":param ") + name + S(":");
      // The closing colon is part of the marker, so looking for parameter `n` does not stop at
      // ":param name:".
      const Py_ssize_t doc_loc = find(func_doc, param_doc);
      py::str description = S("No description");
      if (doc_loc > 0) {
        const Py_ssize_t from = doc_loc + static_cast<Py_ssize_t>(py::len(param_doc));
        const Py_ssize_t line_end = find(func_doc, S("\n"), doc_loc);
        // A last line without a line end runs to the end of the text.
        description = strip(line_end >= 0 ? slice(func_doc, from, line_end) : slice(func_doc, from));
      }
      py::str display = name;
      // A leading "!" marks a parameter that has no default. The default is the text shown in the
      // signature, so an empty string appears as two quotes and still counts as a default.
      if (py::len(default_value) > 0) description = S("(Default=") + default_value + S(") ") + description;
      else display = S("!") + name;
      py::list entry;
      entry.append(display);
      entry.append(type_text);
      entry.append(description);
      arr_param.append(entry);
    }
  }
  // The description is the docstring up to its first colon, normally the one opening the first
  // marker: "Adds tax.", a line end and ":param x: rate" give "Adds tax.". A docstring with a
  // colon in its own first sentence is cut there.
  py::str description = S("No description");
  if (py::len(func_doc) > 0) {
    const Py_ssize_t colon = find(func_doc, S(":"));
    if (colon > 0) description = strip(slice(func_doc, 0, colon));
  }
  // The 8 added to this position below is the length of ":return:", so the text taken starts right
  // after the marker.
  const Py_ssize_t returns = find(func_doc, S(":return:"));
  if (returns >= 0) {
    const Py_ssize_t line_end = find(func_doc, S("\n"), returns + 8);
    if (line_end >= 0) description = description + S("\nReturns: ") + strip(slice(func_doc, returns + 8, line_end));
  }
  py::list meta;
  // The order is fixed: populate_arr_udf_related sorts on position 1, the upper-case name, and
  // passes the whole list to the record class.
  for (py::object v : {py::object(S("UDF")), py::object(method_name.attr("upper")()), py::object(description),
                       py::object(S("")), py::object(S("")), py::object(S("")), py::object(arr_param), return_type})
    meta.append(v);
  return py::make_tuple(meta, udf_code);
}

// Reading the file and finding the name happen outside the guard, so their errors reach the
// caller. A broken rule or a Python error handed on by the guard is printed instead and gives
// (None, None), which get_udf_lists skips, so one bad UDF does not hide the others.
py::object get_udf_function_metadata(py::str udf_file_path) {
  py::str udf_code = read_text(udf_file_path);
  // Called through the class and not directly, so a replacement set on WrangleC is the one used.
  // It must pass before describe_udf, which executes the code.
  py::str err = py::str(ns("WrangleC").attr("validate_udf")(udf_code));
  if (py::len(err) > 0) {
    vmr::print(vmr::Stream::out, {S("UDF not valid ") + udf_file_path + S("\n") + err});
    return py::make_tuple(py::none(), py::none());
  }
  py::str method_name = py::str(method_name_in(udf_code));
  return vmr::guard_exception([&]() -> py::object { return describe_udf(udf_file_path, udf_code, method_name); },
                              [&](py::error_already_set& e) -> py::object {
                                vmr::print(vmr::Stream::out,
                                           {S("UDF not valid ") + udf_file_path + S("\n") + text_of(e.value())});
                                return py::make_tuple(py::none(), py::none());
                              });
}

// ---- UDF files ----------------------------------------------------------------------------------

py::object udf_folder() {
  py::object bedrock = ns("Bedrock");
  return os_module.get().attr("path").attr("join")(bedrock.attr("WORKING_DIR"), bedrock.attr("UDF_PATH"));
}

bool exists(py::handle path) { return truthy(os_module.get().attr("path").attr("exists")(path)); }

// The file of a UDF name: the name in lower case (one case everywhere, so what was saved is found
// and removed again) with ".py", directly in the UDF folder.
py::object udf_file(py::str udf_name) {
  // Saving, reading and deleting all get their path here, so a refused name raises ValueError
  // before any of them touches a file.
  py::object os = py::reinterpret_borrow<py::object>(os_module.get());
  py::str name = udf_name;
  // The leading dot rules out ".." as well as hidden names, which the listing would not find
  // again.
  bool outside = py::len(name) == 0 || starts_with(name, ".") || truthy(name.attr("__contains__")("/")) ||
                 truthy(name.attr("__contains__")(os.attr("sep")));
  // None on platforms with a single separator, where the containment test would fail with a
  // TypeError.
  py::object altsep = os.attr("altsep");
  if (!altsep.is_none()) outside = outside || truthy(name.attr("__contains__")(altsep));
  // A Windows name such as "C:udf_a" holds no separator, yet joining it would discard the UDF
  // folder; hence the separate drive test. Python's file calls reject a null character with an
  // error of their own, so it is refused here with the same message as the rest.
  outside = outside || py::len(os.attr("path").attr("splitdrive")(name)[py::int_(0)]) > 0 ||
            truthy(name.attr("__contains__")(py::str(std::string(1, '\0'))));
  if (outside)
    vmr::raise(PyExc_ValueError, "UDF name %R is not a plain file name (no folders, drives or leading dots)",
               name.ptr());
  return os.attr("path").attr("join")(udf_folder(), py::str(name.attr("lower")()) + S(".py"));
}

// Written beside the target under a temporary hidden name and moved over it, so a reader never
// sees a half-written file and a failed write leaves the former one; the file gets the
// permissions a plain write would give it.
void save_udf(py::str udf_name, py::str udf_code) {
  // Resolved first, so a bad name raises before the folder is created.
  py::object target = udf_file(udf_name);
  py::object folder = udf_folder();
  // mkdir makes one level only: the parent of the UDF folder must already exist.
  if (!exists(folder)) os_module.get().attr("mkdir")(folder);
  // The code is stored as given, without validation; its rules are checked when the file is
  // listed.
  vmr::write_file_beside(target, udf_code, vmr::kPlainWriteMode);
}

// An empty file and a missing one both give the empty text, so the result does not tell them
// apart.
py::str get_udf_code(py::str udf_name) {
  py::object path = udf_file(udf_name);
  if (!exists(path)) return S("");
  return read_text(path);
}

bool delete_udf(py::str udf_name) {
  py::object path = udf_file(udf_name);
  if (!exists(path)) return false;
  os_module.get().attr("remove")(path);
  return true;
}

py::str get_udf_name(py::str udf_code) {
  // The name starts at 4, just after "def ". In "def udf_tax(x):" the parenthesis is at 11, so
  // characters 4 to 10 give "udf_tax". With no parenthesis, one before position 4, or one right at
  // 4, the name is empty and AttributeError is raised.
  const Py_ssize_t paren = find(udf_code, S("("));
  py::str name = paren >= 4 ? slice(udf_code, 4, paren) : S("");
  if (py::len(name) == 0) vmr::raise(PyExc_AttributeError, "Could not parse UDF code:\n%U", udf_code.ptr());
  return name;
}

py::tuple get_udf_lists() {
  py::list arr_udf_f, arr_udf_code;
  py::object folder = udf_folder();
  if (!exists(folder)) return py::make_tuple(arr_udf_f, arr_udf_code);
  py::object glob = py::reinterpret_borrow<py::object>(glob_module.get());
  // The folder is escaped because a path containing brackets, such as "data[1]", would otherwise
  // be read as a pattern and match nothing in it.
  py::object pattern = os_module.get().attr("path").attr("join")(glob.attr("escape")(folder), "*.py");
  py::object describe = ns("WrangleC").attr("_get_udf_function_metadata");
  // glob leaves out hidden files (our own temporary files among them); folders are no UDFs.
  for (py::handle path : glob.attr("glob")(pattern)) {
    if (!truthy(os_module.get().attr("path").attr("isfile")(path))) continue;
    py::tuple pair = describe(py::str(path));
    py::object meta = pair[0], code = pair[1];
    // A refused file adds to neither list, which keeps the two aligned by position.
    if (meta.is_none() || code.is_none() || py::len(meta) == 0) continue;
    arr_udf_f.append(meta);
    arr_udf_code.append(code);
  }
  return py::make_tuple(arr_udf_f, arr_udf_code);
}

void populate_arr_udf_related(py::handle self) {
  py::object engine = py::reinterpret_borrow<py::object>(self);
  py::tuple lists = ns("WrangleC").attr("_get_udf_lists")();
  py::object metadata = lists[0];
  engine.attr("arr_udf_code") = lists[1];
  // Emptied and refilled in place, so others holding the engine's list see the new functions. It
  // has to be a real list: converting another sequence would make a copy, and the engine's own
  // would stay unchanged.
  py::list functions = engine.attr("arr_udf");
  functions.attr("clear")();
  // By now the old functions are cleared and the code list replaced, so an empty folder leaves
  // both empty.
  if (py::len(metadata) == 0) return;
  // Only the descriptions are sorted; `arr_udf_code` keeps the order the files were found in. Do
  // not pair the engine's two lists by index.
  py::object ordered = builtin_sorted.get()(metadata, py::arg("key") = item_getter.get()(1));
  py::object record_class = ns("VMRFunction");
  for (py::handle meta : ordered) functions.append(record_class(meta));
}

// ---- Spark helpers ------------------------------------------------------------------------------

const char* const kSparkUnclosed = "Formula does not have closing ] for column statement col[";

// The distinct column names of the formula in order of first appearance, and each one's number.
struct ColumnNumbers {
  // Points at the keys of `number`, which stay in place when an unordered_map grows. A copy of
  // this struct would still point into the original's map, so do not let a copy outlive it.
  std::vector<const Text*> names;
  std::unordered_map<Text, size_t> number;

  explicit ColumnNumbers(const std::vector<Token>& tokens) {
    for (const Token& p : tokens) {
      if (p.kind != Token::column) continue;
      // The next number is the count of names so far, and a repeated column keeps its first one:
      // "col[b] + col[a] * col[b]" gives b 0 and a 1.
      auto [at, added] = number.try_emplace(p.text, names.size());
      if (added) names.push_back(&at->first);
    }
  }
};

// "col[b] + col[a] * col[b]" becomes "args[0] + args[1] * args[0]". Quoted literals are copied as
// they stand, and the lookup cannot miss because the numbers come from these same tokens.
py::str get_spark_eval(py::str formula_str) {
  std::vector<Token> tokens = split_tokens(to_text(formula_str), true, kSparkUnclosed);
  const ColumnNumbers columns(tokens);
  Text out;
  for (const Token& p : tokens) {
    if (p.kind != Token::column) out += p.text;
    else out += lit("args[" + std::to_string(columns.number.at(p.text)) + "]");
  }
  return from_text(out);
}

py::str get_formula_col_args(py::str formula_str) {
  // The tokens are gone after this statement, but the map holds its own copies of the names.
  // Splitting and numbering must stay the same as in get_spark_eval: for its example this gives
  // "b, a", the order in which `args` has to be filled.
  const ColumnNumbers columns(split_tokens(to_text(formula_str), true, kSparkUnclosed));
  Text out;
  for (const Text* name : columns.names) {
    if (!out.empty()) out += lit(", ");
    out += *name;
  }
  return from_text(out);
}

py::str get_spark_final_formula_name(py::str new_column_name) {
  return S("_vmr_formula_") + py::str(python_safe_name(new_column_name).attr("lower")());
}

}  // namespace

// The functions above look up validate_udf, _get_udf_function_metadata and _get_udf_lists on
// WrangleC by these strings, so a rename here must be made there too; the compiler will not notice
// a mismatch.
void add_udf_ops(vmr::ClassBuilder& cls) {
  using vmr::Check;
  cls.static_method({"validate_udf", {{"code", "str", nullptr, Check::text}}, "str", vmr::typed<validate_udf>(),
                     "The messages of the rules a user-defined function's code breaks (one definition, nothing "
                     "outside it, a name starting with udf_), the empty text when it keeps them all."})
      .static_method({"_get_udf_registration_code", {{"arr_udf_code", "list"}}, "str",
                      vmr::typed<get_udf_registration_code>(),
                      "The code that defines the given user-defined functions and records each in `__udf_dict` "
                      "under its name in lower case."})
      .static_method({"_get_udf_function_metadata", {{"udf_file_path", "str", nullptr, Check::text}}, "tuple",
                      vmr::typed<get_udf_function_metadata>(),
                      "The description list of the user-defined function in that file and the file's code, or "
                      "(None, None) when the file is refused (reported on standard output)."})
      .static_method({"save_udf", {{"udf_name", "str"}, {"udf_code", "str"}}, nullptr, vmr::typed<save_udf>(),
                      "Writes the code as the UDF file of that name (in lower case) in the UDF folder, replacing "
                      "the former file in one move."})
      .static_method({"get_udf_code", {{"udf_name", "str"}}, "str", vmr::typed<get_udf_code>(),
                      "The code of the UDF file of that name (any case), or \"\" when there is none."})
      .static_method({"delete_udf", {{"udf_name", "str"}}, "bool", vmr::typed<delete_udf>(),
                      "Removes the UDF file of that name (any case); False when there was none."})
      .static_method({"_get_udf_name", {{"udf_code", "str"}}, "str", vmr::typed<get_udf_name>(),
                      "The function name written after \"def \" in the code, up to the first \"(\"."})
      .static_method({"_get_udf_lists", {}, "tuple", vmr::typed<get_udf_lists>(),
                      "The description lists and codes of the valid UDF files of the UDF folder (hidden files "
                      "left out), aligned by position."})
      .method({"populate_arr_udf_related", {{"self"}}, nullptr, vmr::typed<populate_arr_udf_related>(),
               "Refills `arr_udf` (in place, by function name) and `arr_udf_code` from the UDF folder."});
}

void add_spark_formula_ops(vmr::ClassBuilder& cls) {
  using vmr::Check;
  cls.static_method({"_get_spark_eval", {{"formula_str", "str", nullptr, Check::text}}, "str",
                     vmr::typed<get_spark_eval>(),
                     "The formula reading its columns from the argument list `args`, numbered by first "
                     "appearance."})
      .static_method({"_get_formula_col_args", {{"formula_str", "str", nullptr, Check::text}}, "str",
                      vmr::typed<get_formula_col_args>(),
                      "The formula's distinct column names in order of first appearance, joined by \", \"."})
      .static_method({"_get_spark_final_formula_name", {{"new_column_name", "str", nullptr, Check::text}}, "str",
                      vmr::typed<get_spark_final_formula_name>(),
                      "\"_vmr_formula_\" followed by the new column's name made safe, in lower case."});
}

}  // namespace wrangle
