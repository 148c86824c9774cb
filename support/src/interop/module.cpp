#include "velmoracore/support/interop/module.hpp"

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/function_api.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/state.hpp"

namespace vmr {

namespace {

py::object reset_imports_body(const Args&) {
  reset_import_cache();
  return py::none();
}

}  // namespace

bool refuse_other_interpreter(const char* module) {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
  PyErr_Format(PyExc_ImportError,
               "%s cannot be loaded in a subinterpreter: the package's modules keep state of the whole process "
               "and run in the process's main interpreter only",
               module);
  return true;
}

PyObject* init_module(PyModuleDef* def, void (*body)(ModuleContext&)) {
  if (refuse_other_interpreter(def->m_name)) return nullptr;
  PyObject* m = PyModule_Create(def);
  if (!m) return nullptr;
  try {
    // The shared function type first: every function the body makes is one of its objects.
    function_api::api();
    ModuleContext ctx(py::reinterpret_borrow<py::module_>(m));
    StateRegistry& registry = state_registry();
    registry.module = py::reinterpret_borrow<py::object>(m);
    ctx.function({"__reset_import_cache__", {}, nullptr, reset_imports_body,
                  "Drops the module's cached imports (a test hook: the next use imports again)."});
    body(ctx);
    return m;
  } VMR_PASS_FORCED_UNWIND catch (...) {
    set_python_error(PyExc_ImportError);
  }
  state_registry().module = py::object();
  Py_DECREF(m);
  return nullptr;
}

}  // namespace vmr
