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
// by, a join) gives that, its types checked against the rule's. On a Dask cluster, where the step
// keeps the frame on the workers, a kind that declares LazyWork::kept_written keeps it with its
// written columns made in place of those read, what it must know and the first rows found from the
// kept parts in one computation. Gives the result.
py::object run_declared(py::object df, Eng e, py::handle step);

// The columns the step reads of the frame `df` its work runs on: where its kind's work declares
// no reads of its own (LazyWork::reads), what its kind declares (step_kinds.cpp) over the input's
// labels, each at its places in `df` (labels_at); every column where the kind reads every one, or
// its work on parts reads none (the parts' rows are still read).
py::list declared_reads(py::handle df, py::handle step);

// Whether the step on `df` is one its kind declares for run_declared.
bool runs_declared(py::handle df, py::handle step);

// The labels that the places of the input's label `name` have in the frame the work runs on: [name]
// but where the executor runs a kind that works by position (LazyWork::by_position) on a frame whose
// labels repeat, and `step` is its view of the step: there, the label of each of `name`'s places.
py::list labels_at(py::handle step, py::handle name);
// Whether `name` is a label at more than one place of the input the step's work runs for.
bool label_repeats(py::handle step, py::handle name);
// A pandas frame of no rows of the columns and types of the frame `df` the work runs on, under the
// input's labels (which repeat where the work runs by position).
py::object input_of_no_rows(py::handle df, py::handle step);

// The declared lazy work of the encodings (encoded_as_pandas.cpp).
extern const LazyWork one_hot_work, categorical_map_work, split_work;
// A change of type to Date Time of a column of texts (lazy_dates.cpp), and the change of type's
// work by the type it changes to: Date Time's, or Text's, Integer's, Decimal's and Boolean's
// (converted_as_pandas.cpp).
extern const LazyWork date_work, change_type_work;
// The declared lazy work of missing values and of update values (missing_cells.cpp).
extern const LazyWork missing_work, update_work;
// The declared lazy work of the group by (group_by.cpp).
extern const LazyWork group_by_work;
// The declared lazy work of the filter (filtered_as_pandas.cpp) and of the sort (sorted_as_pandas.cpp).
extern const LazyWork filter_work, sort_work;

// A pandas frame of no rows of the input's columns and types (`input_types`: a frame's dtypes), the
// rule of a kind whose result holds the input's columns as they are (a filter, a sort).
py::object input_types_frame(py::handle input_types);
// The formula step's (formula_as_pandas.cpp).
extern const LazyWork formula_work;

// The columns `reads` (a list of labels `df` holds) of the lazy frame `df`: on Dask taken from below
// the frame's column assignments that write none of them (a formula's column, the engine's
// arithmetic), so that the plan of a step's work reads the frame below them once, and the engine's
// optimiser need not pass the projection down through each assignment again for each step's work
// (which grew the compute's planning with every formula column before the step, read or not).
py::object columns_read(py::object df, const py::list& reads);

// Dask turns a source's texts into Arrow's as it reads each partition, every column of them; a
// computation that reads a few columns converts only those (a projection passes the conversion by).
// Where only row filters that read no cell's type (dropna) and projections stand between the frame
// and that conversion, the frame without it, whose partitions a step keeps: the conversion is made
// again over them (`conversion`, the conversion's expression type), so that the result's
// computation converts the columns it reads alone. Empty where the frame is made otherwise, or the
// conversion made again would give another frame's types.
py::object texts_unconverted(py::handle df, py::object& conversion);

// Whether `fn` is a declared kind's work on a part (of run_declared) whose kind makes each row of its
// result from the same row of its input, whatever the other rows hold.
bool declared_work_row_wise(py::handle fn);
// The join's declared lazy work: its own plan makes the whole result (merged_as_pandas.cpp).
extern const LazyWork join_work;

// The categorical map's codes: the sorted distinct values of `values` to 1..N, the mapping printed
// as the step prints it (encoding.cpp).
py::dict categorical_codes(const py::list& values);

void add_declared_work_class(vmr::ModuleContext& ctx);  // the picklable work of a part
void add_distinct_part_class(vmr::ModuleContext& ctx);  // a partition's distinct cells (encoded_as_pandas.cpp)

}  // namespace wrangle
