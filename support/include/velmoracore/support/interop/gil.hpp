// The interpreter lock. The rule for every kernel:
//   1. with the lock held, read the buffers' pointers, classify the input, allocate the result;
//   2. release it for the pure C++ pass (no Python object is touched; the first bad row is noted
//      in a local);
//   3. take it back, then raise or build the result once.
// Loops over Python objects keep the lock. Blocking file and socket work always releases it.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "velmoracore/support/interop/py.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#include <unistd.h>
#endif

namespace vmr {

// Below this many elements releasing the lock costs more than the pass it would free.
inline constexpr Py_ssize_t kReleaseLockFrom = 20000;

// Takes the lock back. A thread that comes back while the interpreter shuts down is ended by the
// host from inside this call, by unwinding its stack. That unwinding cannot leave a destructor
// (the process would abort), and the frames above must not run their clean-ups without the lock
// either, so such a thread is parked here instead.
inline void take_lock_back(PyThreadState* state) {
#if defined(__GLIBCXX__)
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    for (;;) ::pause();  // holds nothing; ends with the process
  }
#else
  PyEval_RestoreThread(state);
#endif
}

// A Python object made once and kept for the life of the process, without a C++ static guard.
// `make` runs with the lock held and returns a new reference (or throws). Making it may run
// Python code, which can let another thread take the lock; a guard would leave that thread
// waiting for the maker while it holds the lock the maker needs. Two threads may both make the
// object: the first one kept is the answer and the other is dropped.
template <class Make>
PyObject* made_once(std::atomic<PyObject*>& slot, Make&& make) {
  PyObject* kept = slot.load(std::memory_order_acquire);
  if (kept) return kept;
  PyObject* mine = make();
  if (slot.compare_exchange_strong(kept, mine, std::memory_order_acq_rel)) return mine;
  Py_DECREF(mine);
  return kept;
}

// Releases the lock for its scope (the caller must hold it); takes it back on every exit.
class LockReleased {
 public:
  LockReleased() : state_(PyEval_SaveThread()) {}
  ~LockReleased() { take_lock_back(state_); }
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `work` without the lock. A C++ exception thrown by `work` is carried across and rethrown
// once the lock is held again (so it may become a Python error). `work` must not touch Python.
template <class Work>
auto without_lock(Work&& work) -> decltype(work()) {
  using R = decltype(work());
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    {
      LockReleased released;
      try {
        work();
      } VMR_PASS_FORCED_UNWIND catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;  // any movable result, default-constructible or not
    {
      LockReleased released;
      try {
        result.emplace(work());
      } VMR_PASS_FORCED_UNWIND catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

// As without_lock, but only for passes of at least kReleaseLockFrom elements; shorter ones run
// with the lock held.
template <class Work>
auto without_lock_if(Py_ssize_t elements, Work&& work) -> decltype(work()) {
  if (elements < kReleaseLockFrom) return work();
  return without_lock(std::forward<Work>(work));
}

}  // namespace vmr
