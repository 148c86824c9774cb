// How a step runs on the lazy engines (Dask, pandas on Spark): one layer between the step kinds and
// the engines. This header is what the layer's own files share; the step kinds' files reach the
// layer through executor.hpp alone.
//
// A step kind states its pandas work and what it must know at the step; this layer decides how that
// runs on each engine:
// - the frame's first rows are kept here, with the frame, from step to step: every check at the step
//   and every declared type comes from pandas' own answer on them, and a step that makes its rows
//   row by row makes its result's first rows here from its input's (pandas' step on them), so no
//   step computes them again through the steps before it;
// - a step's pandas work on each part (a Dask partition, a pandas-on-Spark batch) runs with the types
//   of pandas' answer on the first rows declared: Dask's `meta`, pandas on Spark's return type (so
//   pandas on Spark runs no job to find it); a formula's types by a rule over the input's types
//   (formula_as_pandas.cpp), which holds every answer pandas could give there.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "executor.hpp"
#include "wrangle.hpp"

namespace wrangle {

// How many first rows of a frame are kept here.
constexpr Py_ssize_t kFirstRows = 1024;

// The first rows of a lazy frame, as a pandas frame with the frame's columns and column types.
struct FirstRows {
  py::object rows;          // empty: not known
  bool part_whole = false;  // the rows are every row of the partitions they come from (pandas on
                            // Spark: of the frame)
  Py_ssize_t part = 0;      // Dask: the last partition they come from; the rows are of it and the
                            // partitions before it (first_rows_across takes them across partitions)
  bool texts_apart = false;  // pandas' text accessor takes a column of them only for the texts of the
                             // rows after them (whole_columns_take_text): pandas' row-by-row step on
                             // them alone would refuse what it takes on the frame
  py::object unknown{};  // a list of the labels whose cells in the rows are not the frame's (a fill by a
                         // statistic of the whole column, which the step does not compute, of the
                         // cells missing in them); empty: every cell is the frame's. Only a step that
                         // reads none of them takes such rows (the `reads` overloads below).
};

// Whether a step that reads the columns `reads` (a list; none: every column) takes `rows`: known, and
// none of their unknown columns read.
bool rows_serve(const FirstRows& rows, py::handle reads);

// pandas' own default of a group by's `observed` (whether only the categories a categorical key
// holds make its groups): False up to 2.x, given so because its notice of the change is the user's to
// see, True from 3.0.
bool observed_by_default();

// The frame's first rows as kept here, or an empty FirstRows.
FirstRows known_first_rows(py::handle df, Eng e);
// Where a frame's first rows are kept, taken before a step changes the frame in place (which gives
// it another place), and the rows kept there.
struct RowsPlace {
  std::string key;      // empty: a frame whose rows are not kept here
  py::object internal;  // pandas on Spark: the internal frame the key stands for, held meanwhile
};
RowsPlace rows_place(py::handle df, Eng e);
FirstRows known_first_rows(const RowsPlace& place);
// The frame's first rows: kept here, made here from those of the frame it was made from row by row,
// or else read from the frame (its first partition that has rows; pandas on Spark: its first rows).
FirstRows first_rows(py::handle df, Eng e);
// Whether first_rows gives the frame's first rows without reading the frame: kept here, or made
// here from those of the frame it was made from row by row.
bool first_rows_found_here(py::handle df, Eng e);
// The same, for a step that reads the columns `reads` alone (rows_serve).
FirstRows known_first_rows(const RowsPlace& place, py::handle reads);
FirstRows first_rows(py::handle df, Eng e, py::handle reads);
bool first_rows_found_here(py::handle df, Eng e, py::handle reads);
FirstRows first_rows_across(py::handle df, Eng e, py::handle reads);
// The frame's first kFirstRows rows across its partitions, as pandas' step on the frame meets them
// first (first_rows, and on Dask those of the partitions after while the ones read hold fewer), kept
// as the frame's first rows.
FirstRows first_rows_across(py::handle df, Eng e);
// On Dask's local schedulers, a frame read from a source of unknown ranges (a file, a reader of
// one's own) whose first rows are not known yet: its first partition is computed whole here (its
// first rows are cut from it whole all the same), its first rows kept, and the frame the step
// reads is made of that partition and the source's others, so that the result's computation does
// not read the first partition of the source a second time (where the partition fits the share of
// memory kept here). Else the frame as it is. `across`: the partitions that hold its first kFirstRows
// rows so (first_rows_across).
// `reads`: the columns the step reads (first rows whose unknown columns it does not read serve).
py::object with_first_part_read(py::object df, Eng e, bool across = false, py::handle reads = py::handle());
// Keeps `rows` as the frame's first rows.
void keep_first_rows(py::handle df, Eng e, const FirstRows& rows);
// `rows` (a pandas frame) in buffers of their own: a cut of a partition holds the partition's
// buffers, which every frame of no rows made of the cut holds too (each step's declared columns),
// hashed whole each time a plan holding one is named.
py::object in_own_buffers(py::object rows);
// Dask: where `result`'s partitions are each made from the same partition of `input` alone, their
// rows in the order of the input rows they come from (a left or inner join of each partition with a
// frame in memory), its first rows made here by its own tasks on the input's first rows kept here,
// and kept; nothing of the frames before is computed again. False where the input's are not known
// here or those tasks fail on them (the result's first rows are then read as any frame's).
// `reads`: the columns the result's tasks read of the input (rows_serve).
bool first_rows_made_from_input(py::handle result, py::handle input, py::handle reads = py::handle());
// Keeps `rows` as the first rows of the frame that was at `place` (taken before the frame was
// changed in place), whose expression then was `expr`.
void keep_first_rows(const RowsPlace& place, py::handle expr, const FirstRows& rows);
// The frame's first real row (a pandas frame of one row), or an empty object where it has none.
// `columns` (a list) picks the columns it has; `reads`, the columns the work on it reads (rows_serve).
py::object first_row(py::handle df, Eng e, py::handle columns = py::handle(), py::handle reads = py::handle());

// Steps run by run_step on a lazy frame: the handler's result, and its first rows made here from
// the input's by pandas' own step, where the step kind makes its rows row by row.
py::object run_on_lazy(py::handle engine, py::object df, py::handle step, const std::function<py::object()>& run);
// Keeps `made` (a pandas frame) as the first rows of the lazy result `result`, in the types its
// parts hold (`whole`: every row of the frame); false where they cannot be held so.
bool keep_made_first_rows(py::handle result, Eng e, py::object made, bool whole);
// Whether the step fills missing cells with a statistic of their column (minimum, average, maximum),
// and whether it fills none of `rows` (pandas frame): those rows then come out of it as they went in,
// whatever the statistic (missing_cells.cpp).
bool fills_with_statistic(py::handle step);
bool fills_no_cell_of(py::handle step, py::handle rows);
// The labels of the columns the statistic fill `step` treats that hold a missing cell in `rows`
// (a pandas frame), whose cells there only the whole column's statistic gives; none where it is no
// fill by a statistic.
py::object cells_filled_in(py::handle step, py::handle rows);

// pandas on Spark's return type for batches whose pandas answer is `answer` (a Series or a frame,
// of the declared types), or an empty object where pandas on Spark has none for it (a column of
// Python objects that are neither all texts nor all truth values, dates of a zone, Arrow's own types).
py::object spark_return_type(py::handle answer);
// `fn` (a callable object of this module) with `type` as its return type, the form pandas on Spark
// reads (a signature and annotations of its own), so that it runs no job to find the type.
py::object with_return_type(py::handle fn, py::handle type);

// A pandas-on-Spark column declared of the numpy type `dtype` (its name, or the type), its Spark
// column unchanged: pandas on Spark declares numpy's texts (`<U`) for the texts pandas holds as
// objects, and dates of no unit for pandas' dates of nanoseconds.
py::object declared_as(py::object column, py::handle dtype);
// The labels of a pandas-on-Spark frame's columns, a tuple each (pandas on Spark's own, through
// its internal frame where it has one; else made from the frame's columns), in a list of ours.
py::list spark_column_labels(py::handle df);
// A pandas-on-Spark frame of `df`'s columns with the labels `labels` (a list of label tuples, which
// may repeat one; `shown`: the name a refusal names): pandas on Spark names a Spark column after its label, and
// two Spark columns alike cannot be brought back, so only the labels are changed.
py::object spark_labelled(py::handle df, py::handle labels, py::handle shown);
// ---- pandas-on-Spark frames made from Spark's own (spark_frames.cpp) ----------------------------
//
// Whether this pandas on Spark has the internals spark_frame_from_columns makes a frame with.
bool spark_frames_made_here();
// A pandas-on-Spark frame's column types by label (a pandas Series; labels may repeat), read from
// the types its internal frame holds: its own `dtypes` makes a column object of each label first,
// each of which asks Spark for its type.
py::object spark_frame_types(py::handle df);
// The name of the column of pandas on Spark's internal frames that numbers the rows in their order
// (where spark_frames_made_here).
py::object spark_order_column();
// A pandas-on-Spark frame made of the Spark frame `sdf` with the Spark columns `columns` (of sdf, in
// order), labelled `labels` (pandas labels of one level, one a column), of pandas' types `dtypes`
// (None: the type pandas on Spark gives the column's Spark type), its rows numbered 0..n-1 in sdf's
// order as pandas on Spark numbers a frame it makes: two plans of Spark's for the frame (its
// columns, its index), where pandas on Spark's own making of it analyses one for its index, its
// order, its columns' types and each change of labels and types. A type is declared where pandas on Spark holds it in the column's Spark type as
// it is (the nullable numbers and Booleans of numpy's numbers and Booleans), or where
// `as_given` says so for that column (as pandas on Spark's own column of that Spark type holds it);
// `unset` gets the columns whose type is not (they keep pandas on Spark's own for their Spark type,
// for the caller to change). Empty where this pandas on Spark lacks the internals used.
py::object spark_frame_from_columns(py::handle sdf, const py::list& columns, const py::list& labels,
                                    const py::list& dtypes, const std::vector<bool>& as_given,
                                    std::vector<size_t>& unset);

// declared_as pandas' column of objects (pandas on Spark declares one of its Spark type: Booleans
// for Booleans with a missing cell, which pandas holds as objects).
py::object declared_as_objects(py::object column);

// `fn` run on each batch of the pandas-on-Spark frame `df` (its transform_batch), where `answer` is
// fn's pandas answer on the frame's first rows (a Series): pandas on Spark is told its type, and
// runs no job to find it. Without an answer (a frame of no rows), or one whose type pandas on Spark
// has no hint for, pandas on Spark finds the type itself.
py::object spark_batches(py::handle df, py::handle fn, py::handle answer);
// spark_batches where fn's answer is known to be a column of `dtype` whatever the rows.
py::object spark_batches_of(py::handle df, py::handle fn, py::handle dtype);

// ---- A step's pandas work on each part, and what it must know at the step ----------------------
//
// A step kind gives its pandas function and the answer it declares; what it must know at the step
// it gives as the engine's lazy value. These decide how that runs on each engine (part_work.cpp).

// `fn` (a picklable callable) run by pandas on each part of the lazy frame or column `lazy`: Dask's
// partitions, pandas on Spark's batches. `answer` is fn's pandas answer in the types every part's
// answer holds (pandas' answer on the frame's first rows, or an empty one of a type known whatever
// the rows): Dask declares its empty form as the meta, and checks no part against it; pandas on
// Spark is told its type (a column's: its batches keep their rows), so it runs no job to find it.
// pandas on Spark without an answer (a frame of no rows kept here) finds the type itself. `args`
// (Dask only) are given to fn after each part, as Dask gives a task's arguments (bound into a
// partial, they made a whole job measurably slower on a cluster).
py::object by_parts(py::handle lazy, py::handle fn, py::handle answer, const py::tuple& args = py::tuple());
// A pandas frame or column of no rows in the types, labels and kind of row labels of `rows`, holding
// none of its data: a slice of no rows of Arrow's columns keeps the whole buffers they were cut
// from, which Dask hashes whole each time it names an expression holding it as its meta (many times
// over in one optimisation of a job's plan).
py::object no_rows_like(py::handle rows);
// by_parts where fn's answer is a column of `dtype` whatever the rows, named `name` (by default
// as the column `lazy` is; a frame's: no name).
py::object by_parts_of(py::handle lazy, py::handle fn, py::handle dtype, py::handle name = py::handle(),
                       const py::tuple& args = py::tuple());

// by_parts where `fn` reads only the columns `reads` (a list) of each part and gives every other
// column of the part as it is, with its own columns after (Dask: an expression of its own, so that
// a projection of the result reaches the frame it reads and the optimiser drops the columns nothing
// reads, a formula's column among them; `labels_kept`: fn keeps each part's row labels, and the
// result the frame's divisions). `answer` is a frame. pandas on Spark: by_parts.
py::object carried_by_parts(py::handle lazy, py::handle fn, py::handle answer, py::handle reads, bool labels_kept,
                            const py::tuple& args = py::tuple());
// A pandas frame as a Dask expression of one key, for the arguments of carried_by_parts: each part's
// task then refers to that one key of the graph, as Dask's own merge holds a frame in memory, where
// the frame itself would be copied into every task (which it is where Dask lacks that expression).
// Anything else as it is. Such a key reads no source (in_memory_leaf).
py::object in_graph_once(py::handle frame);

// For the `_simplify_up` of an expression of ours whose operands start with `frame`, its function
// and `declared` (its meta), where the function reads the columns `reads` of each part and carries
// the others: under a projection `parent`, the same expression over the frame's columns it reads
// and those the expressions that read it keep, under that projection; None where nothing is dropped.
py::object projection_through(py::handle self, py::handle parent, py::handle dependents, py::handle reads);


// `answer` (a pandas frame) as a Dask frame of one partition holding pandas' own column types (its
// texts stay objects whatever the process's Dask setting for texts): the setting is given to this
// frame alone, never changed for the process.
py::object dask_frame_of(py::handle answer);

// The Dask frame (or column) `lazy` with each partition given to `fn` with the count of the rows of
// the partitions before it (an int), counted in the same pass that makes the partitions; `declared`
// is the result's meta, and `labels_kept` whether fn keeps each partition's row labels (the result
// then keeps the frame's divisions, so that it lines up with the frame partition by partition). One
// expression of its own, which reads `lazy` once: Dask's optimizer copies what an expression reads
// by two paths for each path, which doubles with every such step after.
py::object with_rows_before(py::object lazy, py::handle fn, py::handle declared, bool labels_kept);
// The rows of a Dask frame of several partitions numbered 0..n-1, as pandas numbers the rows of a
// frame it makes: each partition's rows from the count of the rows before it (with_rows_before). A
// frame of one partition is given back as it is.
py::object numbered_rows(py::object df);
// `df` without the numbering of its rows where numbered_rows made it, for work that reads no row
// label (a group by of columns): the numbering is a pass of its own between the partitions' work
// before and after it, which Dask then cannot fuse into one task a partition.
py::object without_numbered_rows(py::object df);

// How a Dask frame (or expression) is to be shuffled between worker processes: Dask's default
// there (p2p) carries the partitions through Arrow, which refuses a column of objects holding
// values of several kinds (numbers and texts, as pandas keeps them), and gives back the texts of
// pd.ArrowDtype(pa.string()) as objects; a frame with a column of either is shuffled by tasks,
// which carry the partitions as they are; None (Dask's default) for any other.
py::object shuffle_method(py::handle lazy);

// A pass over every partition of a Dask frame, computed at the step: `per_part` (picklable, or
// None) gives each partition's own result (a pandas Series; the results come back joined, in
// partition order), and where the partitions are computed in this process (Dask's local schedulers)
// they are kept here while they fit a quarter of the machine's memory (with what the frames of
// earlier steps keep so, as long as those frames live): `frame` is then the frame
// made of them, which reads its source no more (empty where they were not kept). The first
// partition that fails raises its error.
struct KeptHere {
  py::list results;
  py::object frame;
};
KeptHere kept_here(py::object lazy, py::handle per_part);
void add_kept_part_class(vmr::ModuleContext& ctx);
// A step that keeps or drops each row of a Dask frame and carries every column as it is, computed
// and kept at the step, need not keep the columns the frame assigns row by row from the frame below
// (formula columns, the engine's arithmetic): the step's rows are made of `given` (the frame below,
// with the assigned columns the step reads, `reads`), kept, and the frame's assignments are made
// again over the kept rows (remade_over), so that what the result never reads is never computed.
// `given` is empty where the frame assigns nothing so, or the step reads an assigned column that
// takes the label of a column below.
struct LeanFrame {
  py::object given;
  py::object below;  // the expression of the frame below the assignments
};
LeanFrame lean_frame(py::handle frame, py::handle reads);
// `frame`'s columns made over `kept` (the step's kept rows of lean.given), in `frame`'s order.
py::object remade_over(py::handle frame, const LeanFrame& lean, py::handle kept);

// Whether the Dask frame reads a source beyond this process's memory (a file, a reader of one's
// own): a frame of a pandas frame is read again at no cost worth a copy of its partitions.
bool reads_a_source(py::handle df);

// About the memory the rows of a pandas frame take (a column of objects by a few of its cells).
long long rows_size(py::handle part);
// Whether `bytes` more fit the share of memory the partitions kept here take together.
bool fits_kept_share(long long bytes);

// ---- A step's answer made here, handed back as a frame of the engine (step_engines.cpp) ----------

// `answer` (a pandas frame a step computed here) as a frame of the engine `e`. Dask: one partition
// holding pandas' own column types (its texts stay objects), kept on the workers where it computes
// on a cluster, so that the small answer is not sent with each computation. pandas on Spark: its
// times cut to the microsecond (Spark's unit), and a TypeError naming the column where pandas gives
// values of several types in one column of objects, which Spark cannot hold; `step` names the step
// the errors speak of ("Group by"). pandas: `answer` as it is.
py::object engine_frame_of(py::object answer, Eng e, const char* step);

// ---- A frame made by the user's own code, in the package's forms (step_engines.cpp) --------------


// ---- A frame sorted as pandas sorts it (sorted_as_pandas.cpp, sort_ranges.cpp) ---------------------
//
// The sort is declared for the executor (executor.hpp, sort_work): pandas on Spark's sort with its
// NaN and missing categories put last; on Dask the ranged sort below.

// A Dask frame sorted by its columns `by` (a list; `ascending` one truth value per column) as
// pandas sorts it: missing cells last, also of texts, rows whose keys tie in the frame's order, the
// first key's ranges found now (or `known`: what dask_sort_ranges_pass gave for this frame), a frame
// holding objects shuffled by tasks (sort_ranges.cpp). An empty object where this dask's parts for
// it are unknown.
py::object dask_sorted(py::object df, py::handle by, py::handle ascending, py::handle known = py::handle());
// The frame a Dask sort by `by` reads: where it shuffles by ranges, `df` kept first (on a cluster's
// workers, else here where it reads a source and fits), the frame below its formula columns, so that
// the ranges' pass and the shuffle read the source once; else `df`.
py::object dask_sort_frame(py::object df, py::handle by);
// The pass of the first key's ranges of the frame dask_sort_frame gives (a Dask delayed value: each
// partition's summary, least and greatest cell, missing mark and rows), or None where the sort finds
// no ranges.
py::object dask_sort_ranges_pass(py::handle df, py::handle by);

// ---- Rows gathered by keys, and the engine's own group by (gathered_by_keys.cpp) -----------------

// What a frame's rows are gathered by: the key columns, and the columns the work reads (keys
// first, each label to its type in the frame: the parts are given back these types).
struct ByKeys {
  py::list keys;
  py::dict columns;
  bool keep_missing = false;  // the rows with a missing key are given to the work too
  bool with_index = false;    // the work reads the frame's row labels
};
// `fn` (picklable: a callable of this module) run where the rows are, on each part of the frame's
// rows gathered so that the rows of each key are all in one part, in the frame's order and column
// types: the parts' results, in no particular order. The first part that fails raises its error.
py::list gathered_by_keys(py::handle df, Eng e, const ByKeys& by, py::handle fn);

// The engine's own group by of `aggregations` (column -> aggregation names, each one the engine
// answers as pandas does) of the frame's rows whose keys are all present.
struct EngineGroups {
  py::list keys;
  py::dict columns;         // the columns the groups read, keys first, each to its type
  py::object aggregations;  // the dictionary the engine's agg takes
  py::list inner;           // one label per (column, aggregation), in the dictionary's order
};
// Whether the engine's own group by answers as pandas does: of each aggregation of its column's
// type (once the groups are put in pandas' order and the columns in pandas' types), and by keys of
// these types. Any other is made by pandas on the complete rows of each group (gathered_by_keys).
bool engine_groups_as_pandas(Eng e, const EngineGroups& g);
// The groups computed here: a pandas frame of the keys and then the `inner` columns, one row per
// group, in no particular order, of the engine's column types.
py::object engine_groups(py::handle df, Eng e, const EngineGroups& g);
// How pandas gives the groups: grouped `by` (the grouping as the step names it), the aggregations'
// columns labelled `names`, of pandas' `types`.
struct PandasGroups {
  py::object by;
  py::object names;
  py::list types;
  // The answer's frame of no rows as the step declares it (the keys, then `names`), which Dask's
  // description of the groups takes; empty: made by the finishing work on the groups' own.
  py::object declared = py::object();
};
// The groups as a lazy frame of the engine in pandas' order of the keys and pandas' types, which
// computes nothing here (every group has rows: no key is categorical): the keys, then the columns.
// Dask's gathers the groups in one partition, each key of objects labelled by the first row of its
// group, as pandas labels it; pandas on Spark's is one Spark frame of its own expressions.
py::object dask_groups_ordered(py::handle df, const EngineGroups& g, const PandasGroups& pandas);
py::object spark_groups_ordered(py::handle df, const EngineGroups& g, const PandasGroups& pandas);
// The groups `frame` (keys, then the `inner` columns, one row per group, in any order) as pandas
// gives them where each of pandas' groups `index` has rows: in pandas' order of the keys grouped
// `by`, the columns labelled `names` and of `types` (an empty list: as they are), keys as columns.
py::object in_pandas_order(py::handle frame, py::handle by, py::handle index, py::handle inner, py::handle types,
                           py::handle names);
// The Dask groups `groups` computed on a cluster (else as they are): planned fused in the plan of
// the computation that reads them, which then runs each partition's steps as one task, where
// nothing is planned or computed at the step.
py::object fused_where_computed(py::object groups, Eng e);
void add_by_keys_classes(vmr::ModuleContext& ctx);
void add_float_mean_class(vmr::ModuleContext& ctx);

// ---- A join as pandas merges it (merged_as_pandas.cpp) -------------------------------------------
//
// The join is declared for the executor (executor.hpp, join_work): its types by a rule over both
// sides' types (pandas' join of no rows, a side's columns a row may lack in the type with the gap),
// its plan the engine's own join of the pieces below (JoinPieces: the right frame as the engine
// joins it, its checks of the keys at the step, the engine's own merge), each Dask part's columns
// given the declared types, its rows numbered 0..n-1 across the frame; pandas on Spark's columns
// declared of those types, pandas' labels set. pandas: its own merge.

// Whether a pandas-on-Spark column holds Spark's texts.
bool spark_holds_text(py::handle column);
// pandas' own types that pandas on Spark gives as the type of their Spark values (categories,
// nullable numbers and Booleans, pandas' texts), which a step's answer is given back.
bool restored_type(py::handle dtype);

// What only one engine knows of a join, which the join's own plan runs in its turn: Dask's pieces
// (dask_joins.cpp), pandas on Spark's (spark_joins.cpp).
struct JoinRight {
  py::object frame;  // the right frame as the engine joins it
  py::object rows;   // its first rows as pandas holds them (Dask: a frame in memory whole), or empty
};
// The engine's own join, before pandas' types of columns with gaps are given, and (pandas on
// Spark) the Spark join with the ids of each row's left and right row, missing where it has none
// of that side.
struct EngineJoin {
  py::object merged;
  py::object spark_joined, lid, rid;
  // pandas on Spark: the join's rows in pandas' order (a Spark frame) and its columns there, in
  // pandas' order of the join's columns; `merged` is empty until the frame is made of them
  py::object spark_ordered;
  py::list spark_columns;
};
struct JoinPieces {
  // The right frame as the engine joins it (pandas on Spark: one of its frames; a frame of another
  // engine is refused), and its first rows.
  JoinRight (*right)(py::object right);
  // A frame of the engine as pandas' frame of no rows in its column types, from which pandas' join of
  // no rows gives the join's columns and their types (Dask: its description; pandas on Spark: of
  // its first rows).
  py::object (*no_rows)(py::handle frame);
  // Refuses at the step what pandas refuses for these keys, or what the engine cannot join as
  // pandas does (pandas' merge of the first rows raises pandas' error); gives that merge where the
  // types come from it (pandas on Spark: those a key of one name takes from both sides), or empty.
  py::object (*checked)(py::handle df, const JoinRight& r, const JoinArgs& a);
  // Where pandas gives two of the join's columns the name one of `labels` repeats and the engine
  // finds columns by name (Dask): the join made by `join` under names of their own, pandas' names
  // set afterwards. None: the engine holds such labels itself.
  py::object (*namesakes)(py::object df, py::object right, const JoinArgs& a, py::handle labels,
                          py::object (*join)(py::object df, py::object right, const JoinArgs& a));
  // The engine's own join (Dask: its rows not numbered yet; pandas on Spark: in pandas' order of
  // rows, its columns those of pandas' join `shape` in their order, named by position).
  EngineJoin (*merged)(py::object df, py::object right, py::handle shape, const JoinArgs& a);
};
extern const JoinPieces dask_join_pieces, spark_join_pieces;
// The first rows of pandas on Spark's join `joined` of `df` with the pandas frame `given` (the
// right frame handed over in memory), kept from pandas' merge of `df`'s first rows with it where the
// join keeps the left rows in their order: a join after a join runs no Spark job at the step.
void spark_joined_first_rows(py::handle df, py::handle joined, py::handle given, const JoinArgs& a);
// Whether the right frame `given`, where it is a pandas frame, holds each key of the join `a` once.
bool spark_right_keys_unique(py::handle given, const JoinArgs& a);
// pandas joins a categorical key of whole numbers (or Booleans) with another kind of key by
// converting it to its categories' type, which fails where a cell is missing: a lazy engine `e`
// cannot tell that at the step, and refuses the key.
[[noreturn]] void refuse_whole_categories(py::handle key, Eng e);

// ---- The encodings as pandas makes them (encoded_as_pandas.cpp) -----------------------------------
//
// The one-hot, the categorical map and the split are declared for the executor (executor.hpp): the
// frame kept on a cluster's workers before what the step must know is computed, what pandas refuses
// at the step, and what only one engine answers otherwise than pandas (pandas on Spark's
// categorical codes, its comparisons and its case-blind names; Dask's parts judged each by their
// own cells).

// ---- The filter's rows as pandas keeps them (filtered_as_pandas.cpp) -------------------------------
//
// The filter is declared for the executor (executor.hpp, filter_work): the rows of `df` that the
// filter's query keeps, as pandas' query keeps them, or pandas' error at the step: the engine's own
// test where it answers as pandas does, else pandas' mask of each part (filter.cpp's filter_part),
// tried at the step on the frame's first rows; where other rows could fail, every row is tried at
// the step (Dask: the rows kept computed once, and kept on the cluster or here; pandas on Spark: the
// rows that fail found, pandas' error raised for them).

// The rows of the pandas-on-Spark frame `df` that Spark's own test of the query keeps, where Spark
// answers as pandas does and no row can fail it; else empty (spark_comparisons.cpp).
py::object spark_tested_rows(py::handle df, const FilterQuery& q);
// Whether Spark's own test of the query answers for the frame's rows (spark_tested_rows gives them),
// found without a plan of the rows.
bool spark_tests_rows(py::handle df, const FilterQuery& q);
// __filter_failing_rows__, which finds in a pandas-on-Spark batch a row the query fails on alone.
void add_failing_rows_class(vmr::ModuleContext& ctx);

// ---- A column's type changed, and a column renamed, as pandas does it (converted_as_pandas.cpp) ----

// A change of type to Text, Integer, Decimal or Boolean is declared for the executor (executor.hpp:
// change_type_work), also on a frame whose labels repeat (by position): what it must know at the
// step (how finely dates are written, that every part converts, the type pandas gives the whole
// column, the texts' Boolean facts) found in the pass that keeps the frame where the engine decides
// types per part, its declared type, and the engine's own conversion or pandas' on each part.
// Date Time, a rename and a drop are entries of the kinds' (executor.hpp: converted_as_pandas,
// renamed_as_pandas, dropped_as_pandas). A drop where the frame's labels repeat: dask_dropped,
// pandas' drop of each partition; spark_dropped, the columns kept picked by position; empty where
// they do not.
py::object dask_dropped(py::object df, py::handle names);
py::object spark_dropped(py::object df, py::handle names);

// What a change of type and a rename do on one lazy engine where it answers otherwise than pandas
// (pandas on Spark converts some types by its own rules, holds one type of value per column and
// finds names blind to case; Dask decides some types per partition), which the change of type's
// declaration and renamed_as_pandas run. A piece left empty is the engine's own operation.
struct ColumnPieces {
  // The library whose to_numeric and to_datetime serve the engine.
  py::object (*library)();
  // The frame with `from` renamed `to` where the frame has a column `to` already, or repeats a
  // label: renamed as the engine can, or refused; empty: the engine's own rename.
  py::object (*renamed)(py::object df, py::handle from, py::handle to);
  // Text: pandas' texts where the engine writes others (beside dates and durations), or empty.
  py::object (*texts)(py::object column);
  // Integer where the engine converts by rules of its own (null: the change of type's own): what
  // pandas' refusal must know of the whole column, as the engine's lazy values the step computes
  // with its others (`integer_asked`); pandas' refusal raised from their answers, which gives what
  // the conversion needs beside (`integer_known`); and the conversion, planned only
  // (`integer_made`).
  py::list (*integer_asked)(py::object column);
  py::object (*integer_known)(py::object column, const py::list& answers);
  py::object (*integer_made)(py::object column, py::handle beside);
  // Decimal where the engine declares each part's type of numbers: the one type pandas gives the
  // whole column, from each part's (`types`), or empty where `declared` is it.
  py::object (*decimal_type)(py::handle types, py::handle declared);
  // Boolean of a column that holds no texts, or empty.
  py::object (*booleans)(py::object column);
  // Boolean of texts: what the reading must know at the step, four cells for each part (whether
  // a text is no Boolean, whether a cell is missing, the first text that is no Boolean and its row
  // label, else None): asked of each part of the frame with the column `name` by the callable
  // `boolean_part` gives (the frame kept in the same pass), or else of the whole column by
  // `boolean_facts`.
  py::object (*boolean_part)(py::handle name);
  py::list (*boolean_facts)(py::object column);
  // The reading of the texts, which holds Booleans as objects where a cell is `missing`.
  py::object (*booleans_read)(py::object column, bool missing);
};
// Dask's (dask_conversions.cpp) and pandas on Spark's (spark_conversions.cpp).
extern const ColumnPieces dask_column_pieces, spark_column_pieces;

// Decimal of a pandas-on-Spark column, as pandas reads the whole column: what the reading must know,
// found at the step (spark_conversions.cpp), as a tuple of its route ("fractions", "booleans",
// "texts", "left": texts pandas leaves as they are, "times", "codes", or "own": pandas on Spark's own
// to_numeric), the type pandas gives the
// whole column, and the codes a categorical column holds (else None); pandas' refusal of a text it
// cannot read is raised there. spark_decimal_made makes the column it knows.
py::tuple spark_decimal_known(py::object column);
py::object spark_decimal_made(py::object column, py::handle known);
// The type pandas' Boolean reading gives a pandas-on-Spark column of no texts and no nullable
// numbers, as spark_column_pieces' booleans (else its astype) make it.
py::object spark_boolean_type(py::object column);

// Column of texts `name` of the lazy frame `df` (its column `column`) read as dates by `library` as
// pandas reads the whole column, where the declared work does not read it (lazy_dates.cpp): what the step must know (the format, the values lost,
// the zone offsets) found in one pass over the parts where the engine allows, the frame kept where
// the step keeps it, the lost values told in the step's notes.
void dates_converted(py::object df, py::handle name, py::object column, Eng e, py::handle library);

// A pandas-on-Spark column of durations with `old_value` (a duration) replaced by `new_value` (a
// duration, or None to blank), computed by Spark (spark_conversions.cpp).
py::object spark_durations_replaced(py::object column, py::handle old_value, py::handle new_value);
// A pandas-on-Spark column of durations with its missing cells filled with `value` (a duration),
// computed by Spark (pandas on Spark's fillna takes no durations).
py::object spark_durations_filled(py::object column, py::handle value);
// The classes of the engines' own conversions that travel to their workers (add_conversion_classes
// adds them).
void add_engine_conversion_classes(vmr::ModuleContext& ctx);

// ---- Missing cells: rows without them, their fill, replaced values (missing_cells.cpp) ------------
//
// The missing-values and update-values kinds declare their lazy work there (missing_work,
// update_work: the executor runs it), with what only one lazy engine knows beside it (pandas on
// Spark's categorical codes and durations, Dask's types decided per partition); pandas (and the GPU
// engines) take pandas' own calls. A fill and a replacement are planned at the step by plan_fill and
// plan_replace (fill_plans.cpp), with one table of pieces per lazy engine there.

// Several values a step must know at the step (as known_at_step gives each), computed together:
// Dask's in one pass, which reads what they come from once.
py::list known_together(const py::list& values);

// ---- A lazy column's cells as pandas reads them (pandas_cells.cpp) ---------------------------------
//
// What pandas on Spark holds otherwise than pandas (a category's code for its value, one type of
// value per column), asked through these, so that a step kind never tells the engines apart.

// Whether `lazy` (a frame, a column, an index) is pandas on Spark's.
bool of_pandas_on_spark(py::handle lazy);
// The engine's lazy Boolean column of the cells of `column` pandas finds missing: its isna, save
// pandas on Spark's categorical columns, whose isna finds none (a missing cell is the code -1).
py::object missing_marks(py::handle column);
// Whether the lazy column misses a cell, computed at the step.
bool misses_a_cell(py::handle column);
// The Spark frame a pandas-on-Spark column reads, through its internal frame; None where it has
// none (another pandas on Spark's columns).
py::object spark_frame_of(py::handle column);
// pandas' refusal of Integer of texts of `dtype`, raised by `work` (which refuses the first cell the
// engine finds, of a part or of the column): Arrow's texts and pandas' texts marked missing by NaN
// are refused for a missing cell, wherever it stands, where the column `misses` one.
void integer_refused_as_pandas(py::handle dtype, const std::function<bool()>& misses,
                               const std::function<void()>& work);
// `column` declared as pandas' column of objects: Dask's parts converted to objects (a part without
// a missing cell would keep another type), pandas on Spark's Spark column unchanged and declared so.
py::object objects_declared(py::object column);
// `column` holding the values pandas holds: a pandas-on-Spark categorical column as the values its
// codes stand for (missing stays missing); any other as it is.
py::object values_as_pandas(py::object column);
// A pass over every partition of the Dask frame `df` at the step, each given to `per_part` (as
// kept_here's), the frame kept so that its source is read once for the pass and its later
// computations: on a cluster on the workers first (keep_on_cluster), on Dask's local schedulers here
// (kept_here), its expression then reading the kept partitions (replaced in place, as Dask's own
// assignment replaces it), and so does the expression of `into` where it is given (the frame a step
// changes, whose change `df` holds). The first partition in the frame's order that fails raises its
// error, and `into` is left as it was. `reads`, where given, is the one column `per_part` reads of
// each part: a pass that keeps nothing computes that column alone.
KeptHere kept_at_step(py::handle df, py::handle per_part, py::handle into = py::handle(),
                      py::handle reads = py::handle());
// The lazy engine `e` as a message names it to the user ("Dask", "pandas on Spark").
const char* engine_called(Eng e);
// A label none of `taken` (a frame's labels, a list) is: `stem`, with underscores added as needed.
py::str unused_label(const std::string& stem, py::handle taken);
// The lazy frame `df` with its columns labelled `labels` (a list, one label a column, in their
// order), where a label of `df` may repeat; `df` is left as it is.
py::object relabelled(py::object df, py::handle labels);
// Refuses (ValueError naming the engine) `work`, a function of the user's that `step` (its name in
// the message) runs on each part of the lazy frame `df`, where it cannot be sent to the processes
// that compute the parts (pandas on Spark's Python workers, a Dask cluster's worker processes): one
// that the engine's cloudpickle, which sends it there, cannot pickle. Dask's local schedulers run it
// here.
void check_work_travels(py::handle df, py::handle work, const char* step);
// The lazy column of pandas' text method `method` of each part of the lazy `column`, called with
// `keywords`, of type `dtype`. With `texts_seen` (the whole column is known to hold a text:
// first_rows_hold_text), a part whose own cells pandas' accessor refuses gives `missing` for each
// cell (part_text_accessor); without, pandas' accessor refuses it, with its own error.
py::object text_method_by_parts(py::handle column, const char* method, const py::dict& keywords, py::handle missing,
                                py::handle dtype, bool texts_seen);
void add_text_part_class(vmr::ModuleContext& ctx);
// Whether the column `label` of the lazy frame's first rows (first_rows) holds a Python text, so
// that pandas' text accessor takes the whole column, whatever its other parts hold.
bool first_rows_hold_text(py::handle df, Eng e, py::handle label);

// ---- Text accessors judged on whole Dask columns (pandas_cells.cpp) ----------------------------

// Whether pandas' text accessor takes every one of the whole columns `labels` (a list of columns of
// objects, at least one) of the lazy frame `df`, as pandas judges a column by all its cells: nothing
// is computed where the first rows hold a text in each (first_rows_hold_text), nor where they are
// every row of the frame; else Dask's frame is judged at the step on a cell of each type every part
// holds, in the pass that keeps the frame (kept_at_step), which the step's later computations then
// read in place of its source. pandas on Spark's columns of objects hold texts alone: its first rows
// tell.
bool whole_columns_take_text(py::handle df, Eng e, const py::list& labels);

// ---- A formula's column as pandas computes it (formula_as_pandas.cpp) -----------------------------
//
// The formula step states its work (formula.hpp); these decide how that runs on Dask and pandas on
// Spark, with the formula's pieces on each engine where one answers otherwise than pandas.

// The formula step as the executor runs it (formula_work): a view of `step` carrying what the handler
// made of the formula (`statement`: rewritten for the engine; `fn`: the formula's work on one part,
// on whole columns where `use_fast`, else its row function's; `row_dtype`: the type the step's return
// type declares for a row function, or empty for the rule's).
py::object formula_step_view(py::handle step, py::handle statement, py::handle fn, bool use_fast, py::handle row_dtype);
// The type the step's return type (its text, "" where the step gives none; `given`: whether the step
// has the parameter) declares for a formula worked row by row on the engine `e`; empty: the rule's.
// pandas on Spark takes none, and refuses it here, before anything is evaluated.
py::object formula_row_dtype(Eng e, py::handle return_type, bool given);
// The formula sets its column in the given frame, which it tries on its first rows: where they are
// read at the step, the frame then reads the first partitions computed for them (with_first_part_read;
// `across`: those of its first kFirstRows rows, which a formula worked row by row is tried on), not
// its source a second time. Where the frame was before, and where it reads the computed partitions:
// the rows the step finds there (its try on the first rows across the partitions) are kept as the
// given frame's too (carry_back, once the step's plan is made), which its result's first rows are
// made from, so that no later step reads the partitions after the first again for them.
struct FirstPartRead {
  RowsPlace given, reading;
  py::object expr;  // the given frame's expression
  void carry_back() const;
};
FirstPartRead first_part_read_in_place(py::handle df, Eng e, bool across = false);
// The private callable of velmoracore.wrangle that runs the formula library's column forms on the
// batches of pandas-on-Spark columns (__column_form_batches__, by by_parts), handed to
// velmoracore.wrangle2 as its __step_engine_batches__.
void add_column_form_callables(vmr::ModuleContext& ctx);
// A column computed on one part in the type `dtype` declared for it, where it holds the values
// (numbers as numbers with a fraction, whole ones as whole numbers, anything as objects). Where
// `step` (the step's name, as formula_step_named gives it) is given, a column of numbers, or for a
// number type, that would change a value is refused (TypeError naming the step); else it is left as
// it is (a value the declared type cannot hold is the data's).
py::object in_declared_type(py::object column, py::handle dtype, py::handle step = py::handle());
// The formula step giving the column `name`, as its errors name it.
py::object formula_step_named(py::handle name);
// Adds to the error `e` of a part's work a note naming the step (`step`: formula_step_named's) that
// failed on it, where the failure is in rows the step could not see.
void note_failing_step(py::error_already_set& e, py::handle step);
// Refuses (TypeError naming the step `step`) a part's column of objects that mixes texts with other
// values, where `texts` (True: texts alone; False: no text; an empty handle or None: anything) says
// which kind pandas on Spark, which holds one kind of value in a column, holds it as.
void check_one_kind(py::handle column, py::handle texts, py::handle step);
// `work` (picklable) with its answer on each part given in the type `dtype` (in_declared_type): where
// `step` is given, a part whose values that type cannot hold unchanged fails naming it (a failure of
// the work itself gets a note naming it), and `one_kind` set on it checks the kind of its objects
// (check_one_kind).
py::object typed_work(py::handle work, py::handle dtype, py::handle step = py::handle());
void add_typed_work_class(vmr::ModuleContext& ctx);  // the picklable typed_work
// The formula's picklable work on each part, on whole columns and row by row, and what travels with
// it (formula_parts.cpp).
void add_formula_part_classes(vmr::ModuleContext& ctx);

// The classes of Dask expressions of the layer's own (an assignment of new columns, a concatenation
// of frames of one type: dask/carried_parts.cpp), which pickles of Dask's plans find by name.
py::object set_columns_type();
py::object kept_concat_type();

}  // namespace wrangle
