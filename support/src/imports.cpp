/*
 * Returns a module by name, taking an already loaded one before importing it; a failure throws the
 * pending Python error.
 */
#include "velmoracore/support/imports.hpp"

#include "velmoracore/support/errors.hpp"

namespace vmr {

py::object import_module(const char* name) {
  PyObject* m = PyImport_GetModule(py::str(name).ptr());
  if (!m) {
    if (PyErr_Occurred()) rethrow();
    m = PyImport_ImportModule(name);
    if (!m) rethrow();
  }
  return py::reinterpret_steal<py::object>(m);
}

}  // namespace vmr
