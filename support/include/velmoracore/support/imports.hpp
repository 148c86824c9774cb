// Modules the C++ code calls into, taken from sys.modules at each use (so a module replaced there,
// by a test or a caller, is the one used) and imported on first need.
#pragma once

#include "velmoracore/support/py.hpp"

namespace vmr {

py::object import_module(const char* name);

}  // namespace vmr
