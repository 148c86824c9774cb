#include "velmoracore/support/data/arrays.hpp"

#include "velmoracore/support/interop/errors.hpp"

namespace vmr {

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

py::array object_array_filled(Py_ssize_t n, py::handle value) {
  py::array arr = new_object_array(n);
  auto** cells = static_cast<PyObject**>(arr.mutable_data());
  PyObject* v = value.ptr();
  for (Py_ssize_t i = 0; i < n; ++i) cells[i] = Py_NewRef(v);
  return arr;
}

}  // namespace vmr
