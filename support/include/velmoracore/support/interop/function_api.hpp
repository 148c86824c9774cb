// The C API of the package's one function type, exported by velmoracore._vmrsupport through a
// capsule (as the interpreter's datetime module exports its own) and taken by every other
// extension module when it loads. Only plain pointers cross the boundary; C++ exceptions never
// do: a body runs through its own module's runner, which turns failures into Python errors there.
#pragma once

#include <cstdint>

#include "velmoracore/support/interop/function.hpp"

namespace vmr::function_api {

inline constexpr const char* kCapsuleName = "velmoracore._vmrsupport.function_api";
inline constexpr std::uint32_t kVersion = 3;

// Runs `body` inside the module that owns it; returns a new reference, or nullptr with the
// error set.
using Runner = PyObject* (*)(Body body, const Args& args);

struct Api {
  std::uint32_t version;
  // Sizes of the declaration types both sides were compiled with: a module built against other
  // headers is refused at load instead of misreading a FunctionSpec.
  std::uint32_t spec_size;
  std::uint32_t param_size;
  std::uint32_t args_size;
  PyTypeObject* type;
  // A new function object (new reference), or nullptr with the error set. `scope_names` is the
  // dictionary annotations and defaults are evaluated in.
  PyObject* (*make)(const FunctionSpec* spec, Binding binding, const char* module_name, const char* qualname_prefix,
                    PyObject* scope_names, PyObject* data, Runner runner);
  // Work a call notes while it does it, undone at the end of the process's exit if the call never
  // finishes it (exit_notes.hpp). Usable without the interpreter lock.
  std::uint64_t (*note_temp)(const char* path, int folder);
  std::uint64_t (*note_child)(int pid);
  std::uint64_t (*note_socket)(int fd);
  void (*forget)(std::uint64_t token);
  // A pipe whose write end stays with this process: closed in a forked child (the fork waits for
  // the pipe's making), and by forget(token), which the caller owes it; 0 with errno set on failure.
  std::uint64_t (*open_watch)(int* fds);
};

inline constexpr Api expected_layout() {
  return Api{kVersion, sizeof(FunctionSpec), sizeof(Param), sizeof(Args), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

// The API this extension module uses: imported from velmoracore._vmrsupport on first use (a
// module's loading does it), raising ImportError when the support module is missing or was
// built from other headers.
const Api& api();

// Used by velmoracore._vmrsupport itself, which cannot import itself while it loads.
void install(const Api* own);

// The API once this module has taken it (it does while it loads), else nullptr; no import, no lock.
const Api* api_if_loaded();

}  // namespace vmr::function_api
