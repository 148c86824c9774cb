// The parts of Dask, of pandas on Spark and of pandas that are no public API of theirs, in one place: the
// classes the layer's own expressions are made of, the functions of theirs it calls and the names it
// reads. Each is an entry of the import cache declared here alone; the layer asks engine_part
// before it builds on one, which checks it once per process (it imports, and has what the layer
// reads of it), and where a part is missing takes the engine's public API, which gives the same
// values (the plan may prune less, or compute a count at the step instead of in the compute).
// The environment variable VMR_ENGINE_PARTS_REMOVED (names, separated by commas, read at the first
// check) takes parts away, so that every fallback can be tried.
#pragma once

#include "velmoracore/support/interop/imports.hpp"
#include "wrangle.hpp"

namespace wrangle {

// The parts the layer checks before it builds on them, each with a fallback of the public API.
enum class EnginePart : unsigned char {
  cumulative,         // Dask's CumulativeAggregations, the base of the count of the rows before each
                      // partition (fallback: the partitions as delayed values, counted in the compute)
  column_projection,  // Dask's determine_column_projection: the columns the readers of a projection
                      // want (fallback: no projection is passed below the layer's expressions)
  blockwise,          // Dask's Blockwise, Task and TaskRef: the work on each partition that carries the
                      // columns it does not read (fallback: map_partitions of the columns read)
  assign,             // Dask's Assign, Projection and are_co_aligned: new columns set without folding
                      // the assignments under them (fallback: Dask's own assignment)
  concat,             // Dask's Concat and its rule of types: partitions read here before the source's
                      // others (fallback: Dask's own concatenation)
  sort_parts,         // Dask's quantiles, shuffle and sort of each partition: the sort by ranges found
                      // at the step (fallback: Dask's own sort_values)
  ranged_sort,        // Dask's SortValues and BaseSetIndexSortValues: a sort in a user's code planned as
                      // the sort step's (fallback: Dask's own plan of it)
  frame_expr,         // Dask's Expr: a group by's groups planned where the computation reads them
                      // (fallback: the groups as computed at the step)
  delayed_expr,       // Dask's _DelayedExpr: a join's frame in memory as one key of the graph that every
                      // partition's task refers to (fallback: the frame carried in each task)
  spark_frames,       // pandas on Spark's InternalFrame and InternalField: a frame made of Spark's own
                      // expressions in one plan (fallback: pandas on Spark's own calls, a plan each)
  dask_frames,        // Dask's new_collection and what every expression has (its name, its frame of no
                      // rows, its operands and dependencies, a part substituted): the layer's steps on
                      // Dask are plans of expressions, read and made here. No fallback: Dask's public
                      // API gives a frame's expression but makes no frame of one, nor reads one, so
                      // without it a step on Dask is refused, naming the part.
  expression_kinds,   // Dask's Elemwise, Filter, DropnaFrame, DropnaSeries, MapPartitions, MapOverlap,
                      // Eval, NUniqueColumns and VarColumns: the kinds told apart to know which work
                      // partition by partition or row by row (fallback: none is taken to, and the first
                      // rows of what is made of one are made from the frame itself)
  from_pandas,        // Dask's FromPandas and _BackendData: a pandas frame of one partition as an
                      // expression (fallback: Dask's from_pandas)
  kept_graph,         // Dask's FromGraph: partitions kept on a cluster's workers, read from its graph
                      // (fallback: a frame is taken to read more than what is kept)
  typed_sources,      // Dask's FromMap and no_default: a reader given the types it found once
                      // (fallback: the reader is left to find them again)
  legacy_graph,       // dask._task_spec's convert_legacy_graph: a plan's tasks read as task objects
                      // (fallback: the plan is taken as it is, unfused)
  arrow_strings,      // Dask's ArrowStringConversion (and Projection): a frame's texts read before Dask
                      // turns them into Arrow's, and converted as it would for the rows read (fallback:
                      // the converted texts are read)
  spark_internal,     // pandas on Spark's _internal of a frame or column, its _update_internal_frame and
                      // _with_new_scol: the Spark columns, fields and labels every step on pandas on
                      // Spark reads, and a frame changed in place. No fallback: pandas on Spark's public
                      // API gives no column's field nor changes a frame in place, so without it a step
                      // on pandas on Spark is refused, naming the part.
  spark_numbering,    // Spark's AttachDistributedSequence, the node that numbers a pandas-on-Spark frame's
                      // default index, read in the JVM plan under the frame's internal frame: a frame's
                      // first rows read with the rows of its first partition numbered where they are,
                      // which the numbering gives them too (fallback: pandas on Spark's head, which
                      // counts the rows of every partition before the last and keeps them)
  pandas_cut_from,    // pandas' _is_copy of a frame, the source a frame cut from another remembers for its
                      // warning on writes into a copy of a slice, which a step's own writes forget while
                      // the step runs (fallback: nothing is forgotten; a pandas that always copies on
                      // write has neither the warning nor the attribute)
  count_
};

// Whether the part is there and has what the layer reads of it (checked once per process).
bool engine_part(EnginePart part);
// Its name, as VMR_ENGINE_PARTS_REMOVED and __engine_parts__ give it.
const char* engine_part_name(EnginePart part);
// The columns the readers of the projection `parent` of `self` want (a label or a list), or an
// empty object where Dask's part that finds them is missing.
py::object projection_wanted(py::handle self, py::handle parent, py::handle dependents);

void add_engine_parts_function(vmr::ModuleContext& ctx);  // __engine_parts__()
// Refuses a step on a frame of `e` whose engine lacks a part the layer has no fallback for (a
// RuntimeError naming the part and what to do).
void refuse_without_core_parts(Eng e);

// ---- the engines' private attributes, read and set here alone ------------------------------------
//
// Dask (the part dask_frames): a frame's expression, an expression's name, its frame of no rows,
// its divisions, a frame made of an expression, and a frame changed in place.
// (has_expr, whether a frame is Dask's of an expression, is declared in wrangle.hpp for the kinds)
py::object expr_of(py::handle frame);
void set_expr(py::handle frame, py::handle expr);
py::object expr_name(py::handle expr);
py::object meta_of(py::handle frame_or_expr);
py::object divisions_of(py::handle expr);
py::object as_frame(py::handle expr);
// `rows` (a pandas frame) as a Dask frame of one partition, its texts as they are whatever Dask's
// setting of the process says (`sorted`: its index taken as sorted).
py::object one_part_frame(py::object rows, bool sorted);
// The kinds of Dask's expressions told apart here (empty where the part expression_kinds is missing).
py::handle kept_graph_kind();    // FromGraph (the part kept_graph)
py::handle typed_source_kind();  // FromMap (the part typed_sources)
// The names of Dask's expression protocol a class of the layer's own defines (its parts check them).
namespace dask_protocol {
inline constexpr const char meta[] = "_meta";
inline constexpr const char name[] = "_name";
inline constexpr const char parameters[] = "_parameters";
inline constexpr const char defaults[] = "_defaults";
inline constexpr const char simplify_up[] = "_simplify_up";
inline constexpr const char simplify_down[] = "_simplify_down";
inline constexpr const char task[] = "_task";
inline constexpr const char layer[] = "_layer";
inline constexpr const char lower[] = "_lower";
inline constexpr const char divisions[] = "_divisions";
inline constexpr const char kwargs[] = "_kwargs";
inline constexpr const char broadcast_dep[] = "_broadcast_dep";
inline constexpr const char frames[] = "_frames";
// the column Dask's shuffles read each row's partition from
inline constexpr const char partitions_column[] = "_partitions";
}  // namespace dask_protocol

// pandas on Spark (the part spark_internal): a frame's or column's internal frame (None for an
// object without one), a frame changed in place to another's, a column of another field, and a
// frame's pandas or Spark rows without pandas on Spark's warnings.
py::object spark_internal(py::handle frame);
py::object spark_internal_or_none(py::handle frame);
bool has_spark_internal(py::handle frame);
void spark_set_internal(py::handle frame, py::handle internal);
// (dropping the frame's columns kept for labels that repeat, which stand for some of them only)
void spark_update_in_place(py::handle given, py::handle answer);
py::object spark_with_field(py::handle column, py::handle scol, py::handle field);
py::object spark_to_pandas(py::handle frame);
py::object spark_to_spark(py::handle frame);
// The first `count` rows of a pandas-on-Spark frame as pandas holds them (its head's), read with the
// rows numbered below the frame's plan in the partition that holds them (the part spark_numbering),
// or an empty object where they cannot be read so (the caller then takes pandas on Spark's head).
py::object spark_first_rows_unnumbered(py::handle frame, Py_ssize_t count);

// pandas (the part pandas_cut_from; its reading and setting are declared in wrangle.hpp for the
// formula's assignment): the source set back at the end of a step, keeping any error already
// raised and never raising, whatever ends the step.
void pandas_set_cut_from_keeping_error(py::handle frame, py::handle was) noexcept;

// `frame` (a pandas frame held here) as Dask's in-memory data of a FromPandas expression, named by a
// token of its own: Dask names it by hashing every cell, a whole partition's at a step that keeps
// one. Where Dask's data has no such token to give, it is named as Dask names it.
py::object dask_data_named(py::object frame);

// ---- Dask's expressions: dask.dataframe.dask_expr and dask._task_spec ----------------------------
extern constinit vmr::Import dask_graph_nodes;
extern constinit vmr::Import dask_collections_to_expr;
extern constinit vmr::Import dask_new_collection;
extern constinit vmr::Import dask_cumulative;
extern constinit vmr::Import dask_assign;
extern constinit vmr::Import dask_co_aligned;
extern constinit vmr::Import dask_arrow_strings;
extern constinit vmr::Import dask_blockwise;
extern constinit vmr::Import dask_concat_expr;
extern constinit vmr::Import dask_partition_concat;
extern constinit vmr::Import dask_dropna_frame;
extern constinit vmr::Import dask_dropna_series;
extern constinit vmr::Import dask_elemwise;
extern constinit vmr::Import dask_eval;
extern constinit vmr::Import dask_frame_expr;
extern constinit vmr::Import dask_filter;
extern constinit vmr::Import dask_map_overlap;
extern constinit vmr::Import dask_map_partitions;
extern constinit vmr::Import dask_nunique_columns;
extern constinit vmr::Import dask_projection;
extern constinit vmr::Import dask_column_projection;
extern constinit vmr::Import dask_var_columns;
extern constinit vmr::Import dask_quantiles;
extern constinit vmr::Import dask_repartition;
extern constinit vmr::Import dask_ranged_sort;
extern constinit vmr::Import dask_shuffle;
extern constinit vmr::Import dask_sort_values;
extern constinit vmr::Import dask_sort_parts;
extern constinit vmr::Import dask_partitions_of;
extern constinit vmr::Import dask_backend_data;
extern constinit vmr::Import dask_kept_partitions;
extern constinit vmr::Import dask_from_map;
extern constinit vmr::Import dask_from_pandas_expr;
extern constinit vmr::Import dask_delayed_expr;
extern constinit vmr::Import dask_task;
extern constinit vmr::Import dask_task_ref;
// Dask's quantiles of partitions, its default marker and random states
extern constinit vmr::Import dask_dtype_info;
extern constinit vmr::Import dask_merge_summaries;
extern constinit vmr::Import dask_percentiles_summary;
extern constinit vmr::Import dask_val_weights;
extern constinit vmr::Import dask_no_default;
extern constinit vmr::Import dask_random_states;

// ---- pandas on Spark's internals ----------------------------------------------------------------
extern constinit vmr::Import internal_field;
extern constinit vmr::Import spark_internal_frame;
extern constinit vmr::Import order_column_name;
extern constinit vmr::Import index_column_name;
extern constinit vmr::Import spark_type_of;
extern constinit vmr::Import label_name;

}  // namespace wrangle
