#include "velmoracore/support/interop/imports.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/state.hpp"

namespace vmr {

PyObject* import_module_ref(const char* name) {
  PyObject* key = PyUnicode_FromString(name);
  if (!key) return nullptr;
  PyObject* m = PyImport_GetModule(key);
  if (m == Py_None) Py_CLEAR(m);  // a blocked module: the import machinery raises its ImportError
  if (!m && !PyErr_Occurred()) {
    // The import machinery itself, not builtins.__import__; for a dotted name it answers with the
    // top-level package, so the module is then taken from sys.modules.
    PyObject* top = PyImport_ImportModuleLevelObject(key, nullptr, nullptr, nullptr, 0);
    if (top) {
      Py_DECREF(top);
      m = PyImport_GetModule(key);
      if (!m && !PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "No module named %R", key);
    }
  }
  Py_DECREF(key);
  return m;
}

void* import_capsule(const char* name) {
  // The longest leading part of the name that imports is the module; the rest are attributes.
  std::string path(name);
  std::string::size_type end = path.rfind('.');
  PyObject* object = nullptr;
  while (end != std::string::npos && end > 0) {
    object = import_module_ref(path.substr(0, end).c_str());
    if (object) break;
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
    PyErr_Clear();
    end = path.rfind('.', end - 1);
  }
  if (!object) {
    PyErr_Format(PyExc_ImportError, "could not import the module of the capsule \"%s\"", name);
    return nullptr;
  }
  while (end != std::string::npos) {
    const std::string::size_type next = path.find('.', end + 1);
    const std::string attr = path.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1);
    PyObject* child = PyObject_GetAttrString(object, attr.c_str());
    Py_DECREF(object);
    if (!child) return nullptr;
    object = child;
    end = next;
  }
  void* pointer = PyCapsule_IsValid(object, name) ? PyCapsule_GetPointer(object, name) : nullptr;
  if (!pointer && !PyErr_Occurred())
    PyErr_Format(PyExc_AttributeError, "\"%s\" is not a capsule of that name", name);
  Py_DECREF(object);  // the module that holds the capsule is kept in sys.modules
  return pointer;
}

py::object import_module(const char* name) {
  PyObject* m = import_module_ref(name);
  if (!m) rethrow();
  return py::reinterpret_steal<py::object>(m);
}

namespace {

// Follows a dotted attribute path from `root`.
py::object follow(py::object root, const char* path) {
  const char* start = path;
  while (true) {
    const char* dot = std::strchr(start, '.');
    size_t len = dot ? static_cast<size_t>(dot - start) : std::strlen(start);
    PyObject* name = PyUnicode_FromStringAndSize(start, static_cast<Py_ssize_t>(len));
    if (!name) rethrow();
    PyObject* next = PyObject_GetAttr(root.ptr(), name);
    Py_DECREF(name);
    if (!next) rethrow();
    root = py::reinterpret_steal<py::object>(next);
    if (!dot) return root;
    start = dot + 1;
  }
}

}  // namespace

py::object live_attr(const char* module, const char* attr) { return follow(import_module(module), attr); }

namespace {

// The install command of the extra that brings `module`'s package, or nullptr for a package
// that no extra brings.
const char* extra_of(const char* module) {
  const std::string_view name(module);
  const std::string_view root = name.substr(0, name.find('.'));
  if (root == "dask" || root == "distributed") return "pip install \"velmoracore[dask]\"";
  if (root == "pyspark") return "pip install \"velmoracore[spark]\"";
  if (root == "pyarrow") return "pip install \"velmoracore[dask]\" or pip install \"velmoracore[spark]\"";
  return nullptr;
}

// With a ModuleNotFoundError set for `module`, one of an engine that is not installed: the same
// error whose text also names the extra to install.
void name_the_missing_extra(const char* module) {
  const char* command = extra_of(module);
  if (!command || !PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // The import's own error again, unless what failed since is no Exception (an interrupt), which
  // goes up in its place.
  auto restore_import_error = [&] {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) {
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(traceback);
    } else {
      PyErr_Clear();
      PyErr_Restore(type, value, traceback);
    }
    type = value = traceback = nullptr;
  };
  PyObject* missing = value ? PyObject_GetAttrString(value, "name") : nullptr;
  if (!missing || !PyUnicode_Check(missing)) {
    Py_XDECREF(missing);
    restore_import_error();
    return;
  }
  PyObject* text = PyUnicode_FromFormat("No module named '%U': this engine's extra is not installed (%s)", missing,
                                        command);
  PyObject* error = text ? PyObject_CallOneArg(PyExc_ModuleNotFoundError, text) : nullptr;
  Py_XDECREF(text);
  if (error && PyObject_SetAttrString(error, "name", missing) == 0) {
    if (traceback) PyException_SetTraceback(error, traceback);
    PyException_SetCause(error, value);  // the import's own error, kept as the cause
    value = nullptr;
    PyErr_SetObject(PyExc_ModuleNotFoundError, error);
  } else {
    restore_import_error();
  }
  Py_XDECREF(error);
  Py_DECREF(missing);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

}  // namespace

py::handle Import::load(bool swallow_missing) {
  if (value_) return value_;
  if (missing_ && swallow_missing) return py::handle();
  PyObject* m = import_module_ref(module_);
  if (!m) {
    if (swallow_missing && need_ == Need::optional && PyErr_ExceptionMatches(PyExc_ImportError)) {
      PyErr_Clear();
      missing_ = true;
      state_registry().imports.push_back(this);  // so a reset tries again
      return py::handle();
    }
    name_the_missing_extra(module_);
    rethrow();
  }
  py::object value = py::reinterpret_steal<py::object>(m);
  if (attr_) value = follow(std::move(value), attr_);
  // Importing may let another thread in that filled the entry meanwhile: keep the first value.
  if (value_) return value_;
  value_ = value.release().ptr();
  state_registry().imports.push_back(this);
  return value_;
}

py::handle Import::get() { return load(false); }

py::handle Import::get_optional() { return load(true); }

void reset_import_cache() {
  // Taken out first: dropping a value may run code that fills the cache again.
  std::vector<Import*> entries;
  entries.swap(state_registry().imports);
  std::vector<PyObject*> values;
  values.reserve(entries.size());
  for (Import* entry : entries) {
    values.push_back(entry->value_);
    entry->value_ = nullptr;
    entry->missing_ = false;
  }
  for (PyObject* value : values) Py_XDECREF(value);
}

}  // namespace vmr
