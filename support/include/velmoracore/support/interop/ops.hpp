// Small host operations with the host's own errors: comparison, arithmetic, attributes and items
// (truth and == are in errors.hpp). Each raises the host's error of the failing call.
#pragma once

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/py.hpp"

namespace vmr {

bool compares(py::handle left, py::handle right, int op);  // left <op> right (Py_LT, Py_GT, ...), by its truth
py::object get_field(py::handle self, const char* name);  // getattr(self, name)
// `obj.name`, or `fallback` where the lookup fails with an ordinary error (discard_ordinary_error);
// an interrupt or MemoryError raised meanwhile passes, as py::getattr's default would hide it.
py::object attr_or(py::handle obj, const char* name, py::handle fallback);
py::object attr_or(py::handle obj, py::handle name, py::handle fallback);
// `hasattr(obj, name)` where a failing lookup means "no": false where the lookup fails with an
// ordinary error (discard_ordinary_error); an interrupt or MemoryError raised meanwhile passes,
// which py::hasattr would swallow.
bool has_attr(py::handle obj, const char* name);
bool has_attr(py::handle obj, py::handle name);
void set_field(py::handle self, const char* name, py::handle value);
bool contains(py::handle container, py::handle key);    // key in container
py::object get_item(py::handle container, py::handle key);  // container[key]

// The items of `items` (a list, a dict's keys, any iterable) as they are now, held by the tuple.
// A C++ loop whose body can run Python code (or release the lock) walks this rather than a live
// list or dict: that code may change or empty the container, and a list walked by pointer would
// then be read after its items were freed.
py::tuple snapshot(py::handle items);
// The (key, value) pairs of a dict as they are now, each pair held (as snapshot, for a dict whose
// values are used too).
py::list snapshot_items(py::handle dict);

// Whether the program version `saved` is later than `current`, both read as PEP 440 versions;
// false when either is None or no version, or when the packaging library cannot be loaded.
bool is_newer_version(py::handle saved, py::handle current);

// `a + b`.
inline py::object add(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
  if (!r) rethrow();
  return py::reinterpret_steal<py::object>(r);
}

// `isinstance(value, cls)`.
inline bool is_instance(py::handle value, py::handle cls) {
  int r = PyObject_IsInstance(value.ptr(), cls.ptr());
  if (r < 0) rethrow();
  return r != 0;
}

}  // namespace vmr
