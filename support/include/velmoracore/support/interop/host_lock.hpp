// Holding a host lock object (threading.Lock and the like) for a C++ scope. Its own acquire
// lets other threads run while it waits; the release on leaving the scope leaves an error that
// is on its way up as it was.
#pragma once

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/py.hpp"

namespace vmr {

class HostLockHeld {
 public:
  // Waits as long as it takes.
  explicit HostLockHeld(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) {
    lock_.attr("acquire")();
    held_ = true;
  }
  // Waits at most `timeout_sec`; `held()` tells whether the lock was got.
  HostLockHeld(py::handle lock, double timeout_sec) : lock_(py::reinterpret_borrow<py::object>(lock)) {
    held_ = truthy(lock_.attr("acquire")(py::arg("timeout") = timeout_sec));
  }
  ~HostLockHeld() {
    if (!held_) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(lock_.ptr());  // a lock held here always releases
    PyErr_Restore(type, value, trace);
  }
  HostLockHeld(const HostLockHeld&) = delete;
  HostLockHeld& operator=(const HostLockHeld&) = delete;
  bool held() const { return held_; }

 private:
  py::object lock_;
  bool held_ = false;
};

}  // namespace vmr
