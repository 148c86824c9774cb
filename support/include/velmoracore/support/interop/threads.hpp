// The threads a module starts and keeps, so that its exit hook can give them a bounded join.
#pragma once

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// Starts `thread` and keeps it in `running`, which loses the threads that have ended. Several
// threads may do this at once: `running` is walked only through copies (is_alive runs Python
// code, and so lets another thread in), and the new list is made from `running` as it is at the
// end, with no Python code in between, so no thread another caller added meanwhile is lost.
void start_kept_thread(py::list& running, py::handle thread);

}  // namespace vmr
