#include "velmoracore/support/module.hpp"

#include "velmoracore/support/errors.hpp"

namespace vmr {

PyObject* init_module(PyModuleDef* def, void (*body)(ModuleContext&)) {
  PyObject* m = PyModule_Create(def);
  if (!m) return nullptr;
  try {
    ModuleContext ctx(py::reinterpret_borrow<py::module_>(m));
    body(ctx);
    return m;
  } catch (...) {
    set_python_error(PyExc_ImportError);
  }
  Py_DECREF(m);
  return nullptr;
}

}  // namespace vmr
