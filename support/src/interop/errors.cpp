/*
 * Carries errors between C++ and Python: a Python error is set first and then thrown as
 * py::error_already_set, and set_python_error() turns a caught C++ exception back into a pending
 * Python error. The argument checks report through the same raising helpers, and HandlingScope
 * makes an exception the one being handled for as long as the scope lives.
 */
#include "velmoracore/support/interop/errors.hpp"

#include <atomic>
#include <cstdarg>
#include <new>

namespace vmr {

void raise(PyObject* type, const char* format, ...) {
  va_list vargs;
  va_start(vargs, format);
  PyObject* text = PyUnicode_FromFormatV(format, vargs);
  va_end(vargs);
  if (text) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  throw py::error_already_set();
}

void raise_object(PyObject* type, py::handle value) {
  PyErr_SetObject(type, value.ptr());
  throw py::error_already_set();
}

void raise_none(PyObject* type) {
  PyErr_SetNone(type);
  throw py::error_already_set();
}

void rethrow() { throw py::error_already_set(); }

// Interrupts and exits lie outside Exception, and MemoryError is singled out too, so these go up
// instead of being dropped.
void discard_ordinary_error() {
  if (!PyErr_Occurred()) return;
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) rethrow();
  PyErr_Clear();
}

// Call only while a C++ exception is being handled: the bare throw raises it again to sort it by
// type, and terminates the program when there is none. The specific handlers come first because
// their types also derive from std::exception.
void set_python_error(PyObject* fallback_type) {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(fallback_type, e.what());
  } VMR_PASS_FORCED_UNWIND catch (...) {
    PyErr_SetString(fallback_type, "unknown C++ failure");
  }
}

bool assertions_enabled() {
  // read once, without a static guard: reading it runs Python code
  static std::atomic<int> optimize{-1};
  // -1 means not read yet. Level 0 enables assertions; Python run with -O has level 1, which
  // disables them.
  int level = optimize.load(std::memory_order_relaxed);
  if (level < 0) {
    py::gil_scoped_acquire gil;
    PyObject* flags = PySys_GetObject("flags");  // borrowed; no import in the caller's frame
    level = flags ? py::handle(flags).attr("optimize").cast<int>() : 0;
    optimize.store(level, std::memory_order_relaxed);
  }
  return level == 0;
}

void check_assert(bool cond, const char* message) {
  if (cond || !assertions_enabled()) return;
  if (message) {
    PyErr_SetString(PyExc_AssertionError, message);
    throw py::error_already_set();
  }
  raise_none(PyExc_AssertionError);
}

void check_text_arg(py::handle value, const char* name) {
  if (value.is_none() || PyUnicode_CheckExact(value.ptr())) return;
  raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
        "str", Py_TYPE(value.ptr())->tp_name);
}

void check_dict_arg(py::handle value, const char* name) {
  if (value.is_none() || PyDict_CheckExact(value.ptr())) return;
  raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
        "dict", Py_TYPE(value.ptr())->tp_name);
}

void check_instance_arg(py::handle value, py::handle cls, const char* name, bool allow_none) {
  if (allow_none && value.is_none()) return;
  int is = PyObject_IsInstance(value.ptr(), cls.ptr());
  if (is < 0) rethrow();
  if (is) return;
  const char* expected = PyType_Check(cls.ptr()) ? reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name : "class";
  raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
        Py_TYPE(value.ptr())->tp_name);
}

// A text enumeration member of value "red" gives "red" whatever its own __str__ or __format__
// returns, as the subclass branch copies the characters without calling either.
py::str text_form(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  if (PyUnicode_Check(value.ptr())) {
    // A text subclass (an enumeration member) stands for its plain text.
    PyObject* plain = PyUnicode_FromObject(value.ptr());
    if (!plain) rethrow();
    return py::reinterpret_steal<py::str>(plain);
  }
  PyObject* formatted = PyObject_Format(value.ptr(), nullptr);
  if (!formatted) rethrow();
  return py::reinterpret_steal<py::str>(formatted);
}

HandlingScope::HandlingScope(py::handle exc) : saved_(PyErr_GetHandledException()) {
  PyErr_SetHandledException(exc.ptr());
}

// The traceback held by `e` is attached only when the exception object has none of its own; `own`
// is a new reference needed just for that test.
HandlingScope::HandlingScope(const py::error_already_set& e) : HandlingScope(e.value()) {
  PyObject* own = PyException_GetTraceback(e.value().ptr());
  if (own) Py_DECREF(own);
  else if (e.trace()) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
}

// saved_ is a reference of our own, which setting it does not take over. It is null when nothing
// was being handled, and the state is then cleared.
HandlingScope::~HandlingScope() {
  PyErr_SetHandledException(saved_);
  Py_XDECREF(saved_);
}

}  // namespace vmr
