#include "velmoracore/support/module.hpp"

#include <new>

namespace vmr {

PyObject* init_module(PyModuleDef* def, void (*body)(ModuleContext&)) {
  PyObject* m = PyModule_Create(def);
  if (!m) return nullptr;
  try {
    ModuleContext ctx(py::reinterpret_borrow<py::module_>(m));
    body(ctx);
    return m;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  Py_DECREF(m);
  return nullptr;
}

}  // namespace vmr
