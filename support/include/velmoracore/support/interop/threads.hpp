// The threads a module starts and keeps, so that its exit hook can give them a bounded join.
#pragma once

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// Starts `thread` and keeps it in `running`, which loses the threads that have ended. Several
// threads may do this at once: `running` is walked only through copies (is_alive runs Python
// code, and so lets another thread in), and the new list is made from `running` as it is at the
// end, with no Python code in between, so no thread another caller added meanwhile is lost.
void start_kept_thread(py::list& running, py::handle thread);

// The host's syntax-tree constructor (ast.parse, and the libraries' expression parsers built on
// it) keeps its depth count in one place for the whole interpreter, and the interpreter lock can
// pass to another thread in the middle of a parse: two threads parsing at once then fail with
// "AST constructor recursion depth mismatch". The package parses, and runs the libraries' own
// expression evaluation that parses, holding one reentrant lock of the process
// (velmoracore._vmrsupport._syntax_lock, made again in a forked child); waiting for it lets the
// interpreter lock go.
py::object syntax_lock();

template <class Work>
decltype(auto) with_syntax_lock(Work&& work) {
  py::object lock = syntax_lock();
  lock.attr("acquire")();
  struct Release {
    py::object& lock;
    ~Release() {
      // Keeps a failure that is on its way out (the release itself does not fail for the owner).
      PyObject *type, *value, *trace;
      PyErr_Fetch(&type, &value, &trace);
      PyObject* done = PyObject_CallMethod(lock.ptr(), "release", nullptr);
      if (!done) PyErr_WriteUnraisable(lock.ptr());
      Py_XDECREF(done);
      PyErr_Restore(type, value, trace);
    }
  } release{lock};
  return work();
}

}  // namespace vmr
