// The one executor of the step kinds' lazy work on Dask and pandas on Spark: a kind declares its
// work once (step_kinds.hpp, LazyWork), and run_declared turns that into the engine's plan.
#pragma once

#include <functional>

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

// The columns the step reads of the frame `df` its work runs on: what its kind declares
// (step_kinds.cpp, StepKind::columns) over the input's labels and the frame `df` (whose types and
// engine some kinds' reads depend on), each at its places in `df` (labels_at); every column where
// the kind reads every one, or its work on parts reads none (the parts' rows are still read).
py::list declared_reads(py::handle df, py::handle step);

// The answer of the type rule of the step's kind (StepKind::types) over the types of the lazy frame
// `df` of the engine `e`, with what the step knows at the step: a pandas frame of no rows of the
// columns the step writes (of every column of its result, where the kind makes the whole result or
// declares no lazy work), in their types; None where the rule reads nothing of the input's types,
// or reads what the kind's handler makes of the step (TypeRule::by_handler).
py::object rule_types(py::object df, Eng e, py::handle step);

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
// The declared lazy work of the group by (grouped_as_pandas.cpp).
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

// ---- What the step kinds' own files reach of the lazy engines ------------------------------------
//
// A kind's handler hands the lazy engines' frames to run_declared; these are the other entries its
// files (kinds/, formula/, filter/, io/) call, which include no other header of the engine layer.

// Whether frames of `e` are this layer's to run (Dask, pandas on Spark); a step kind keeps its own
// path for the others (pandas, the GPU engines).
bool lazy_engine(Eng e);

// The names of the levels of the lazy frame's index, as pandas names them, read without a plan of
// the engine's.
py::list index_level_names(py::handle df);

// What a step must know at the step (distinct values, a width, a count, whether a cell is missing),
// computed from the engine's lazy `value`: a Dask value in one fused pass (the frame it reads kept
// on the cluster where the step kept it), a pandas-on-Spark frame or column brought here as pandas'
// (its scalars are computed already), a select of Spark's own as its rows (a list of Spark's rows);
// anything else is given back as it is.
py::object known_at_step(py::handle value);
// The first row of the lazy frame or column `lazy`, in its order, that the lazy Boolean column
// `marks` picks, as pandas' (empty where none is), computed at the step.
py::object first_marked(py::handle lazy, py::handle marks);
// pandas' text accessor of `part` (a pandas Series, a part of a lazy column), or an empty object
// where the part is of objects and pandas refuses its own cells (numbers alone, say): pandas judges
// the whole column, which may hold its texts in other parts, and answers a cell of no text there
// as missing.
py::object part_text_accessor(py::handle part);

// `df` with its column `name` changed to Date Time as pandas changes it, on Dask and pandas on Spark
// where its declaration does not run it (lazy_dates.cpp; an empty object on any other engine, or for
// another type); the other changes of type are declared (change_type_work).
py::object converted_as_pandas(py::object df, py::handle name, ColumnType to);
// `df` with its column `from` renamed `to` as pandas renames it, on every engine: the engine's own
// rename, save where the frame has a column `to` already or repeats labels (the engine's piece:
// pandas on Spark changes the labels alone, Dask refuses what it cannot compute).
py::object renamed_as_pandas(py::object df, py::handle from, py::handle to);
// `df` without the columns `names` (as given; `listed`: their list) as pandas' drop leaves it, on
// every engine: the engine's own drop, save on the lazy engines where the frame's labels repeat.
py::object dropped_as_pandas(py::object df, py::handle names, const py::list& listed);
// The engine's own sort of `df` by the sort step's columns and directions, as pandas' sort_values
// takes them (a column the frame lacks named with the frame's columns), on the engines this layer
// does not run (the lazy engines' is the declared sort).
py::object engine_sorted(py::object df, py::handle step);
// `frame` (of any engine) with its sorts sorting as pandas sorts (Dask: its sorts by columns
// replaced by the package's, with_sort_ranges); any other frame as it is.
py::object with_pandas_sorts(py::object frame);
// `frame`'s rows numbered 0..n-1 across the frame, as pandas' reset_index(drop=True) numbers them;
// the engine's own error where it cannot.
py::object renumbered_rows(py::object frame);
// The columns of `df` a statistic fill or an interpolation treats, set in `df` once every one is
// treated (a failure on a later one leaves the frame as it was): `known` (lazy engines) holds, by
// label, each column's statistic or its interpolation, as the step knows it.
py::object missing_treated(py::object df, Eng e, const MissingChoice& c, py::handle known);

// The formula step on the lazy frame `df` of the engine `e` (formula_parts.cpp): run by run_declared
// on a view of `step` carrying what the handler made of the formula (`statement`: rewritten for the
// engine), worked on whole columns where `use_fast`, else row by row by the row function
// `row_function` makes, in the type the step's return type declares (`return_type`: its text, ""
// where the step gives none; `return_type_given`: whether the step has the parameter; pandas on
// Spark refuses one, before anything is evaluated). Gives `df`, its column set.
py::object formula_run_declared(py::object df, Eng e, py::handle step, py::handle statement, bool use_fast,
                                py::handle return_type, bool return_type_given,
                                const std::function<py::object()>& row_function);
// The numpy type (its name) that the formula step's return type (its text) declares where the
// engine takes one for a formula worked row by row; a type it does not name is given back as it is.
py::object row_type_declared(py::object type);
// For the formula's preview: `column` (a pandas column made here from a single value) as a column of
// the engine `e` (Dask's of one partition holding pandas' own type, its texts staying objects
// whatever the process's Dask setting, not kept on a cluster; pandas on Spark's from_pandas; any
// other as it is); and the row at position `row_no` (counted from the end where negative) of `df`,
// brought here as a pandas frame of that row (of none where `df` has no such row), where the engine
// has no positional row access (Dask: only the partitions up to the row are computed), an empty
// object for any other.
py::object engine_column_of(py::object column, Eng e);
py::object row_brought_here(py::handle df, Eng e, long long row_no);

void add_declared_work_class(vmr::ModuleContext& ctx);  // the picklable work of a part
void add_distinct_part_class(vmr::ModuleContext& ctx);  // a partition's distinct cells (encoded_as_pandas.cpp)

}  // namespace wrangle
