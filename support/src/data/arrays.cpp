#include "velmoracore/support/data/arrays.hpp"

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace vmr {
namespace {

constinit Import numpy_float64_type{"numpy", "float64"};

}  // namespace

void make_numpy_api() { py::detail::npy_api::get(); }

py::array new_object_array(Py_ssize_t n) {
  auto& api = py::detail::npy_api::get();
  PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_OBJECT_);
  if (!descr) rethrow();
  const Py_intptr_t dims[1] = {n};
  // Object arrays are zero-filled by numpy on creation; the descriptor reference is stolen.
  PyObject* arr = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, dims, nullptr, nullptr, 0, nullptr);
  if (!arr) rethrow();
  return py::reinterpret_steal<py::array>(arr);
}

py::dtype object_dtype() {
  // numpy hands out its one builtin descriptor for the type: no Python call, no allocation.
  PyObject* descr = py::detail::npy_api::get().PyArray_DescrFromType_(py::detail::npy_api::NPY_OBJECT_);
  if (!descr) rethrow();
  return py::reinterpret_steal<py::dtype>(descr);
}

py::object numpy_float64(double d) {
  py::handle type = numpy_float64_type.get();
  auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
  if (PyType_Check(type.ptr()) && PyType_IsSubtype(t, &PyFloat_Type) && t->tp_basicsize == sizeof(PyFloatObject) &&
      t->tp_itemsize == 0) {
    PyObject* scalar = t->tp_alloc(t, 0);
    if (!scalar) rethrow();
    reinterpret_cast<PyFloatObject*>(scalar)->ob_fval = d;
    return py::reinterpret_steal<py::object>(scalar);
  }
  return type(py::float_(d));  // a numpy whose scalar is laid out otherwise: its own constructor
}

py::array object_array_filled(Py_ssize_t n, py::handle value) {
  py::array arr = new_object_array(n);
  auto** cells = static_cast<PyObject**>(arr.mutable_data());
  PyObject* v = value.ptr();
  for (Py_ssize_t i = 0; i < n; ++i) cells[i] = Py_NewRef(v);
  return arr;
}

}  // namespace vmr
