#include "velmoracore/support/interop/ops.hpp"

#include "velmoracore/support/interop/errors.hpp"

namespace vmr {

bool compares(py::handle left, py::handle right, int op) {
  int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), op);
  if (result < 0) rethrow();
  return result != 0;
}

py::object get_field(py::handle self, const char* name) {
  PyObject* value = PyObject_GetAttrString(self.ptr(), name);
  if (!value) rethrow();
  return py::reinterpret_steal<py::object>(value);
}

py::object attr_or(py::handle obj, const char* name, py::handle fallback) {
  if (PyObject* value = PyObject_GetAttrString(obj.ptr(), name)) return py::reinterpret_steal<py::object>(value);
  discard_ordinary_error();
  return py::reinterpret_borrow<py::object>(fallback);
}

py::object attr_or(py::handle obj, py::handle name, py::handle fallback) {
  if (PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr())) return py::reinterpret_steal<py::object>(value);
  discard_ordinary_error();
  return py::reinterpret_borrow<py::object>(fallback);
}

bool has_attr(py::handle obj, const char* name) {
  if (PyObject* value = PyObject_GetAttrString(obj.ptr(), name)) {
    Py_DECREF(value);
    return true;
  }
  discard_ordinary_error();
  return false;
}

bool has_attr(py::handle obj, py::handle name) {
  if (PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr())) {
    Py_DECREF(value);
    return true;
  }
  discard_ordinary_error();
  return false;
}

py::tuple snapshot(py::handle items) {
  PyObject* copy = PySequence_Tuple(items.ptr());
  if (!copy) rethrow();
  return py::reinterpret_steal<py::tuple>(copy);
}

py::list snapshot_items(py::handle dict) {
  PyObject* pairs = PyDict_Items(dict.ptr());
  if (!pairs) rethrow();
  return py::reinterpret_steal<py::list>(pairs);
}

void set_field(py::handle self, const char* name, py::handle value) {
  if (PyObject_SetAttrString(self.ptr(), name, value.ptr()) < 0) rethrow();
}

bool contains(py::handle container, py::handle key) {
  int found = PySequence_Contains(container.ptr(), key.ptr());
  if (found < 0) rethrow();
  return found != 0;
}

py::object get_item(py::handle container, py::handle key) {
  PyObject* value = PyObject_GetItem(container.ptr(), key.ptr());
  if (!value) rethrow();
  return py::reinterpret_steal<py::object>(value);
}

bool is_newer_version(py::handle saved, py::handle current) {
  return guard_exception(
      [&] {
        py::object parse = py::module_::import("packaging.version").attr("parse");
        return compares(parse(saved), parse(current), Py_GT);
      },
      [](py::error_already_set&) { return false; });
}

}  // namespace vmr
