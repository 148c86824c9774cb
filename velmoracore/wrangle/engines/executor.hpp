// The one executor of the step kinds' lazy work on Dask and pandas on Spark: a kind declares its
// work once (step_kinds.hpp, LazyWork), and run_declared turns that into the engine's plan.
#pragma once

#include "step_kinds.hpp"
#include "wrangle.hpp"

namespace wrangle {

// The step `step` (of a kind whose StepKind points at its LazyWork) on the lazy frame `df` of the
// engine `e`: what the step must know computed at the step in one pass (known_together), the types
// of the columns it writes declared by the kind's rule, then the plan: the engine's own expression
// where the kind gives one, else its pandas work on each part of the columns it reads (Dask's
// partitions, pandas on Spark's batches; each part's columns given their declared type where no
// value changes, else the compute fails naming the step and the column), added as the columns it
// writes, so that the engine's optimiser drops what nothing reads (Dask: a frame of them beside the
// frame's, which a projection passes by; pandas on Spark: a column function over the columns read,
// one a column). A kind whose `own` makes the whole result (LazyWork::whole: a filter, a sort, a group
// by, a join) gives that, its types checked against the rule's. Gives the result.
py::object run_declared(py::object df, Eng e, py::handle step);

// Whether the step on `df` is one its kind declares for run_declared.
bool runs_declared(py::handle df, py::handle step);

// The declared lazy work of the encodings (encoded_as_pandas.cpp), and of a change of type to Text
// (converted_as_pandas.cpp).
extern const LazyWork one_hot_work, categorical_map_work, split_work, text_work;
// The join's declared lazy work: its own plan makes the whole result (merged_as_pandas.cpp).
extern const LazyWork join_work;

// The categorical map's codes: the sorted distinct values of `values` to 1..N, the mapping printed
// as the step prints it (encoding.cpp).
py::dict categorical_codes(const py::list& values);

void add_declared_work_class(vmr::ModuleContext& ctx);  // the picklable work of a part
void add_distinct_part_class(vmr::ModuleContext& ctx);  // a partition's distinct cells (encoded_as_pandas.cpp)

}  // namespace wrangle
