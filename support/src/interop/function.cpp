#include "velmoracore/support/interop/function.hpp"

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/function_api.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/state.hpp"

namespace vmr {

py::tuple Args::rest() const {
  if (varargs) return py::reinterpret_borrow<py::tuple>(varargs);
  return py::tuple();
}

py::dict Args::keywords() const {
  if (varkw) return py::reinterpret_borrow<py::dict>(varkw);
  return py::dict();
}

Scope::Scope() {
  names_["__builtins__"] = py::module_::import("builtins");
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"Optional", "Union", "Any", "List", "Dict", "Tuple", "Callable", "TYPE_CHECKING"})
    names_[name] = typing.attr(name);
  names_["datetime"] = py::module_::import("datetime").attr("datetime");
}

void Scope::add(const char* name, py::handle value) { names_[name] = value; }

py::object Scope::eval(const char* expression) const {
  PyObject* result = PyRun_String(expression, Py_eval_input, names_.ptr(), names_.ptr());
  if (!result) rethrow();
  return py::reinterpret_steal<py::object>(result);
}

namespace function_api {
namespace {

// Points into velmoracore._vmrsupport's static data, which lives as long as the process (the
// interpreter never unloads an extension module); the module itself is held in the state registry.
const Api* g_api = nullptr;

bool same_layout(const Api& a) {
  constexpr Api want = expected_layout();
  return a.version == want.version && a.spec_size == want.spec_size && a.param_size == want.param_size &&
         a.args_size == want.args_size && a.type && a.make && a.note_temp && a.note_child && a.note_socket && a.forget &&
         a.open_watch;
}

}  // namespace

void install(const Api* own) { g_api = own; }

const Api* api_if_loaded() { return g_api; }

const Api& api() {
  if (g_api) return *g_api;
  py::object module = import_module("velmoracore._vmrsupport");
  void* p = import_capsule(kCapsuleName);
  if (!p) rethrow();
  const Api* loaded = static_cast<const Api*>(p);
  if (!same_layout(*loaded))
    raise(PyExc_ImportError, "velmoracore._vmrsupport was built from other headers than this module; rebuild the package");
  state_registry().support_module = std::move(module);
  state_registry().function_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(loaded->type));
  g_api = loaded;
  return *g_api;
}

}  // namespace function_api

namespace {

// Bodies run here, in the module that owns them, so their C++ exceptions never leave it.
PyObject* run_body(Body body, const Args& args) {
  try {
    py::object result = body(args);
    if (!result) Py_RETURN_NONE;
    return result.release().ptr();
  } VMR_PASS_FORCED_UNWIND catch (...) {
    set_python_error(PyExc_SystemError);
  }
  return nullptr;
}

}  // namespace

py::handle function_type() { return reinterpret_cast<PyObject*>(function_api::api().type); }

py::object make_function(const FunctionSpec& spec, Binding binding, const char* module_name,
                         const std::string& qualname_prefix, const Scope& scope, py::handle data) {
  const function_api::Api& api = function_api::api();
  PyObject* f = api.make(&spec, binding, module_name, qualname_prefix.c_str(), scope.names().ptr(), data.ptr(),
                         run_body);
  if (!f) rethrow();
  return py::reinterpret_steal<py::object>(f);
}

}  // namespace vmr
