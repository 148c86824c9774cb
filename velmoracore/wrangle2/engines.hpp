// Column forms on every engine. A column form's body works on pandas columns; on a Dask or a
// pandas-on-Spark column it runs on each partition (Dask `map_partitions`) or batch (pandas-on-
// Spark `transform_batch`) through a picklable runner, so workers of either engine compute what
// pandas computes. A result built from single values only comes back in the engine's column type.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/function.hpp"

namespace wrangle2 {

// The body every column-form method is registered with; `data` holds the method's name, whose
// own body (formulas.hpp) does the work.
py::object engine_form(const vmr::Args& a);

// Runs `body` from a frame that has the interpreter's own builtins: C code that imports (numpy's,
// pybind11's) looks `__import__` up in the calling frame, and formulas are evaluated with none.
void run_with_own_builtins(const std::function<void()>& body);

// A scalar form's host operation on a Dask column of objects or texts (a `slot` among `a`'s
// arguments, or any one when `slot` is -1): the lazy column that runs the form `method` itself on
// each partition, so that the bounds it keeps on pandas columns hold when the column is computed.
// Nothing when no such column is there.
std::optional<py::object> on_dask_partitions(const char* method, const vmr::Args& a, Py_ssize_t slot = -1);

// How the cells of a pandas-on-Spark column reach pandas, where its types alone decide it: texts
// (numpy objects that Spark holds as strings: a text, or missing) or whole numbers of a column declared
// of numpy's whole numbers (Spark may hold one nullable: a missing cell there makes pandas' copy of the
// column numbers with a fraction).
// `other` for anything else, and for what is no pandas-on-Spark column.
enum class SparkCells { other, texts, whole };
SparkCells spark_cells(py::handle v);

// The pandas-on-Spark column of Spark's column expression `expression` over the columns `columns`
// (pandas-on-Spark columns, the first of which it is named after); an empty object where they are
// not all columns of one frame.
py::object spark_column_of(const std::vector<py::object>& columns, py::handle expression);

// Binds the partition runner class in the module (under a private name, so pickle finds it).
void add_partition_runner(vmr::ModuleContext& ctx);

}  // namespace wrangle2
