// The custom code step: the user's own function applied to the frame.
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/output.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/threads.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "executor.hpp"
#include "py_names.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

py::object remove_indents(py::handle code) {
  if (code.is_none()) vmr::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'splitlines'");
  py::list lines = py::reinterpret_borrow<py::object>(code).attr("splitlines")();
  py::list out;
  py::object indent = py::str("");
  bool marked = false;
  for (py::handle item : lines) {
    py::object line = py::reinterpret_borrow<py::object>(item);
    if (!marked) {
      Py_ssize_t p = py::int_(line.attr("find")("def")).cast<Py_ssize_t>();
      if (p >= 0) {
        marked = true;
        if (p > 0) indent = line.attr("__getitem__")(py::slice(0, p, 1));
      }
    }
    if (py::len(indent) > 0) line = line.attr("replace")(indent, "", 1);
    out.append(line);
    out.append(py::str("\n"));
  }
  return py::str("").attr("join")(out);
}

// The flag's truth, where the texts "False", "false" and "0" (blanks around ignored) count as false.
bool is_encoded(py::handle flag) {
  if (PyUnicode_Check(flag.ptr())) {
    std::string t = py::str(py::reinterpret_borrow<py::object>(flag).attr("strip")().attr("lower")());
    if (t == "false" || t == "0") return false;
  }
  return truthy(flag);
}

// The main function's name: the name search's where the code defines a function of that name at
// its top level. A function defined inside another (a helper of the main function) is not bound
// where the registration line runs, so otherwise the search is made over the code's top-level
// definitions alone. A code that does not parse keeps the search's name: running it raises the
// host's own error.
py::str main_function_name(py::handle code) {
  py::str name = py::str(ns("Step").attr("get_method_name_in_code")(code));
  py::object tree = vmr::guard_exception(
      [&]() -> py::object { return vmr::with_syntax_lock([&] { return ast_parse.get()(code); }); },
      [](py::error_already_set& e) -> py::object {
        if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) throw;
        return py::object();
      });
  if (!tree) return name;
  py::list top;
  for (py::handle statement : vmr::snapshot(tree.attr("body")))
    if (vmr::is_instance(statement, ast_function.get()) || vmr::is_instance(statement, ast_async_function.get()))
      top.append(statement.attr("name"));
  if (py::len(top) == 0 || vmr::contains(top, name)) return name;
  py::list lines;
  for (py::handle defined : top) lines.append(py::str("def {}():").format(defined));
  return py::str(ns("Step").attr("get_method_name_in_code")(py::str("\n").attr("join")(lines)));
}

py::object run_code(py::object df, py::handle step) {
  py::str code = text_of(param(step, "CODE_BLOCK"));
  py::object flag = param(step, "CODE_BLOCK_IS_ENCODED");
  if (is_encoded(flag)) {
    py::bytes raw = b64decode.get()(code);
    code = py::str(raw.attr("decode")("utf-8", "strict"));
  }
  code = py::str(ns("WrangleC").attr("remove_indents")(code));
  py::str name = main_function_name(code);
  if (py::len(name) == 0)
    vmr::raise(PyExc_AttributeError,
               "Could not locate a main function name not starting with underscore (_) e.g.\n def some_function(df): "
               "\n    return df");
  pandas_module.get().attr("options").attr("mode").attr("chained_assignment") = py::none();
  py::list registry;
  code = py::str(code + py::str("\n\n__func_registry.append(") + name + py::str(")"));
  py::dict locals;
  locals["__func_registry"] = registry;
  py::object globals = vmr::this_module().attr("__dict__");
  builtin_exec.get()(code, globals, locals);
  if (py::len(registry) != 1)
    vmr::raise(PyExc_SystemError, "Could not register function %U(). Please try again", name.ptr());
  py::object function = registry[0];
  // The function works on a copy: what it changes in place reaches the step's result only, so a
  // function that fails (or returns no frame) leaves the frame it was given as it was.
  py::object given = vmr::has_attr(df, "copy") ? py::object(df.attr("copy")()) : df;
  py::object result = function(given);
  // Only a frame may become the worksheet's frame.
  vmr::guard_exception([&]() { engine_member(result); },
                       [&](py::error_already_set& e) {
                         if (!e.matches(PyExc_AttributeError)) throw;
                         vmr::raise(PyExc_TypeError, "The custom code function %U() must return a data frame, not %s",
                                    name.ptr(), Py_TYPE(result.ptr())->tp_name);
                       });
  result = with_pandas_sorts(result);
  return vmr::guard_exception(
      [&]() -> py::object { return renumbered_rows(result); },
      [&](py::error_already_set& e) -> py::object {
        py::str text = text_of(e.value());
        vmr::print(vmr::Stream::err, {py::str("Could not reset index. ") + text});
        return result;
      });
}

py::object get_custom_function_code(py::handle custom_function) {
  py::object held = py::reinterpret_borrow<py::object>(custom_function);
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object inspect = py::reinterpret_borrow<py::object>(inspect_module.get());
        if (!PyCallable_Check(held.ptr())) return py::str("");
        return inspect.attr("getsource")(held);
      },
      [&](py::error_already_set& e) -> py::object {
        py::str text = text_of(e.value());
        vmr::print(vmr::Stream::out,
                   {py::str("Could not capture code, and therefore cannot create a step. Code execution completed as "
                            "usual. ") +
                    text});
        return py::str("");
      });
}

}  // namespace

void add_code_ops(vmr::ClassBuilder& cls) {
  vmr::FunctionSpec remove{"remove_indents", {{"code", "str", nullptr, vmr::Check::text}}, "str",
                           vmr::typed<remove_indents>(),
                           "The code with the indentation of its first line holding \"def\" removed once from that "
                           "line and every later line; every line ends with a line break."};
  remove.style = vmr::CallStyle::one_arg;
  cls.static_method(remove).static_method(
      {"_step_run_code", {{"df", kFrame}, {"step", "Step"}}, nullptr, vmr::typed<run_code>(),
       "Handler of RUN_CODE: runs the user's code (Base64-decoded when CODE_BLOCK_IS_ENCODED), calls its main "
       "function with a copy of the frame and returns the data frame it gives, index renumbered; the frame "
       "given to the step is never changed."});
}

void add_custom_source_op(vmr::ClassBuilder& cls) {
  vmr::FunctionSpec source{"_get_custom_function_code", {{"custom_function"}}, "str",
                           vmr::typed<get_custom_function_code>(),
                           "The source text of a function for a custom-code step, or the empty text when it cannot "
                           "be had."};
  source.style = vmr::CallStyle::one_arg;
  cls.static_method(source);
}

}  // namespace wrangle
