#include "velmoracore/support/data/arrays.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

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

py::object fixed_texts_as_objects(py::handle value) {
  if (!py::isinstance<py::array>(value)) return py::object();
  auto arr = py::reinterpret_borrow<py::array>(value);
  if (arr.ndim() != 1) return py::object();
  py::dtype type = arr.dtype();
  if (type.kind() != 'U' || !truthy(type.attr("isnative"))) return py::object();
  const Py_ssize_t chars = type.itemsize() / static_cast<Py_ssize_t>(sizeof(Py_UCS4));
  const Py_ssize_t n = arr.shape(0);
  const Py_ssize_t stride = arr.strides(0);
  const auto* base = static_cast<const char*>(arr.data());
  py::array out = new_object_array(n);
  auto** cells = static_cast<PyObject**>(out.mutable_data());
  // A small table of texts made already, by a hash of their code points: a hit is checked against
  // the cell it was made of, so a collision costs a new object, never a wrong one.
  struct Seen {
    const Py_UCS4* at = nullptr;
    Py_ssize_t length = -1;
    PyObject* text = nullptr;  // borrowed: `out` holds it
  };
  std::array<Seen, 64> seen{};
  std::vector<Py_UCS4> aligned;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char* cell = base + i * stride;
    const Py_UCS4* points = reinterpret_cast<const Py_UCS4*>(cell);
    if (reinterpret_cast<std::uintptr_t>(cell) % alignof(Py_UCS4) != 0) {
      // A cell off its alignment (an array viewed out of a record) is read through a copy.
      aligned.resize(static_cast<size_t>(chars));
      std::memcpy(aligned.data(), cell, static_cast<size_t>(chars) * sizeof(Py_UCS4));
      points = aligned.data();
    }
    // numpy's own reading of a cell: its text ends at the last code point that is not zero.
    Py_ssize_t length = chars;
    while (length > 0 && points[length - 1] == 0) --length;
    std::uint64_t h = 1469598103934665603ULL ^ static_cast<std::uint64_t>(length);
    for (Py_ssize_t k = 0; k < length; ++k) h = (h ^ points[k]) * 1099511628211ULL;
    Seen& slot = seen[static_cast<size_t>((h ^ (h >> 29)) & (seen.size() - 1))];
    if (slot.text && slot.length == length && points != aligned.data() &&
        std::memcmp(slot.at, points, static_cast<size_t>(length) * sizeof(Py_UCS4)) == 0) {
      cells[i] = Py_NewRef(slot.text);
      continue;
    }
    // The same constructor numpy's astype(object) calls, with its errors (a code point past
    // U+10FFFF).
    PyObject* text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, points, length);
    if (!text) rethrow();
    cells[i] = text;
    if (points != aligned.data()) slot = Seen{points, length, text};
  }
  return out;
}

}  // namespace vmr
