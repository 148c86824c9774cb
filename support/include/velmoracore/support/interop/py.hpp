// The one way every module includes pybind11 and the Python headers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

// A thread that comes back for the interpreter lock while the interpreter shuts down is ended by
// the host by unwinding its stack (glibc's forced unwind). A `catch (...)` that does not rethrow it
// aborts the process, so every `catch (...)` of the package is written
// `VMR_PASS_FORCED_UNWIND catch (...) { ... }`.
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define VMR_PASS_FORCED_UNWIND \
  catch (abi::__forced_unwind&) { throw; }
#else
#define VMR_PASS_FORCED_UNWIND
#endif
