// The entry point of an extension module. A failure while the module body runs reaches the
// importer as the exception it is (ImportError of a missing dependency, the failing call's own
// error), not wrapped into a generic "initialization failed".
#pragma once

#include "velmoracore/support/interop/classes.hpp"

namespace vmr {

PyObject* init_module(PyModuleDef* def, void (*body)(ModuleContext&));

// The package's modules keep process-wide state (caches, locks, exit work) that one interpreter
// owns: in any interpreter but the process's main one this sets ImportError naming `module` and
// gives true. Checked as a module loads and as the package loads (a second interpreter gets a
// copy of a module loaded already, without its loading running again).
bool refuse_other_interpreter(const char* module);

}  // namespace vmr

#define VMR_MODULE(name, doc, ctx)                                                       \
  static void vmr_module_body_##name(::vmr::ModuleContext&);                             \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                 \
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, doc, -1, nullptr, nullptr,   \
                              nullptr, nullptr, nullptr};                                \
    return ::vmr::init_module(&def, &vmr_module_body_##name);                            \
  }                                                                                      \
  static void vmr_module_body_##name(::vmr::ModuleContext& ctx)
