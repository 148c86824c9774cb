// The parts of Dask and of pandas on Spark that are no public API of theirs, in one place: the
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
