// Column forms on every engine. A column form's body works on pandas columns; on a Dask or a
// pandas-on-Spark column it runs on each partition (Dask `map_partitions`) or batch (pandas-on-
// Spark `transform_batch`) through a picklable runner, so workers of either engine compute what
// pandas computes. A result built from single values only comes back in the engine's column type.
#pragma once

#include <functional>

#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/function.hpp"

namespace wrangle2 {

// The body every column-form method is registered with; `data` holds the method's name, whose
// own body (formulas.hpp) does the work.
py::object engine_form(const vmr::Args& a);

// Runs `body` from a frame that has the interpreter's own builtins: C code that imports (numpy's,
// pybind11's) looks `__import__` up in the calling frame, and formulas are evaluated with none.
void run_with_own_builtins(const std::function<void()>& body);

// Binds the partition runner class in the module (under a private name, so pickle finds it).
void add_partition_runner(vmr::ModuleContext& ctx);

}  // namespace wrangle2
