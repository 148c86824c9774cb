// Raising host exceptions with exact texts, assertion checks that follow the
// interpreter's -O switch, and guards that catch ordinary exceptions only.
#pragma once

#include <utility>

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// Sets the host exception `type` with a PyUnicode_FromFormat text and throws,
// so the error travels up the C++ stack to the calling function object.
[[noreturn]] void raise(PyObject* type, const char* format, ...);
[[noreturn]] void raise_object(PyObject* type, py::handle value);
[[noreturn]] void raise_none(PyObject* type);
// Throws for an error already set in the interpreter.
[[noreturn]] void rethrow();

// After a failed C-API call whose failure the caller can do without (it then takes another
// route): clears the error when it is an ordinary one, of the host's Exception family but not
// MemoryError; anything else (KeyboardInterrupt, SystemExit, MemoryError) is thrown on.
void discard_ordinary_error();

// Inside a catch block: turns the C++ exception being handled into the interpreter's error
// indicator (a Python error passes as it is; other C++ failures become `fallback_type`).
void set_python_error(PyObject* fallback_type);

// The host's truth test and == of two objects; a failure raises as it is.
inline bool truthy(py::handle value) {
  int t = PyObject_IsTrue(value.ptr());
  if (t < 0) rethrow();
  return t != 0;
}
inline bool equal(py::handle a, py::handle b) {
  int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (eq < 0) rethrow();
  return eq != 0;
}

// True unless the interpreter runs with assertions disabled (-O).
bool assertions_enabled();
// `assert cond` / `assert cond, message`.
void check_assert(bool cond, const char* message = nullptr);

// The host's "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)" check for
// parameters declared as text: a text or None passes.
void check_text_arg(py::handle value, const char* name);
// The same check for parameters declared as a dictionary: exactly a dict, or None.
void check_dict_arg(py::handle value, const char* name);

// The same check for parameters declared as an instance of a class: an instance of `cls` (or of
// a class derived from it), or None when `allow_none`.
void check_instance_arg(py::handle value, py::handle cls, const char* name, bool allow_none = true);
// The host's text form used in messages: a text stands as it is, anything else is formatted.
py::str text_form(py::handle value);

// Makes `exc` the exception being handled (as inside an except block) for the scope's life,
// so traceback.format_exc() and logging's exc_info see it.
class HandlingScope {
 public:
  explicit HandlingScope(py::handle exc);
  // The caught error with its traceback attached (the error set keeps the traceback beside the
  // exception, so without this formatting it shows only the exception's last line).
  explicit HandlingScope(const py::error_already_set& e);
  ~HandlingScope();
  HandlingScope(const HandlingScope&) = delete;
  HandlingScope& operator=(const HandlingScope&) = delete;

 private:
  PyObject* saved_;
};

// Whether a caught error is an ordinary one, as discard_ordinary_error means it: of the host's
// Exception family but not MemoryError.
inline bool is_ordinary_error(const py::error_already_set& e) {
  return e.matches(PyExc_Exception) && !e.matches(PyExc_MemoryError);
}

// Runs `body`; an ordinary exception (is_ordinary_error) is handed to `on_error` (with the
// exception being handled set to it), anything else (KeyboardInterrupt, SystemExit, MemoryError)
// propagates.
template <class Body, class OnError>
auto guard_exception(Body&& body, OnError&& on_error) -> decltype(body()) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    if (!is_ordinary_error(e)) throw;
    HandlingScope scope(e);
    return on_error(e);
  }
}

}  // namespace vmr
