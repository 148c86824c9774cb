// Inside velmoracore._vmrsupport: the function type and the lookups its pickling uses.
#pragma once

#include "velmoracore/support/interop/function_api.hpp"

namespace vmr::support_module {

// Makes the type ready (once); nullptr with the error set when that fails.
PyTypeObject* ready_function_type();
// The API exported through the capsule.
const function_api::Api& api();

// The object `module`.`qualname` names, found the way unpickling finds it; a static or class
// method's own function, not the wrapper the class holds. New reference, or nullptr with the
// error set.
PyObject* function_by_name(PyObject* module, PyObject* qualname);

// The module's `_function_by_name` (borrowed from module state), which pickles by reference.
PyObject* lookup_function();

}  // namespace vmr::support_module
