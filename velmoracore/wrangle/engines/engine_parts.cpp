// The engines' parts that are no public API, and their checks (see engine_parts.hpp).
#include "engine_parts.hpp"

#include <array>
#include <cstdlib>
#include <string>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/function.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "py_names.hpp"

namespace wrangle {

// ---- Dask's expressions: dask.dataframe.dask_expr and dask._task_spec ----------------------------
constinit vmr::Import dask_graph_nodes{"dask._task_spec", "convert_legacy_graph", vmr::Need::optional};
constinit vmr::Import dask_collections_to_expr{"dask.base", "collections_to_expr", vmr::Need::optional};
constinit vmr::Import dask_new_collection{"dask.dataframe.dask_expr._collection", "new_collection"};
constinit vmr::Import dask_cumulative{"dask.dataframe.dask_expr._cumulative", "CumulativeAggregations",
                                      vmr::Need::optional};
constinit vmr::Import dask_assign{"dask.dataframe.dask_expr._expr", "Assign", vmr::Need::optional};
constinit vmr::Import dask_arrow_strings{"dask.dataframe.dask_expr._expr", "ArrowStringConversion", vmr::Need::optional};
constinit vmr::Import dask_blockwise{"dask.dataframe.dask_expr._expr", "Blockwise", vmr::Need::optional};
constinit vmr::Import dask_dropna_frame{"dask.dataframe.dask_expr._expr", "DropnaFrame"};
constinit vmr::Import dask_dropna_series{"dask.dataframe.dask_expr._expr", "DropnaSeries"};
constinit vmr::Import dask_elemwise{"dask.dataframe.dask_expr._expr", "Elemwise"};
constinit vmr::Import dask_eval{"dask.dataframe.dask_expr._expr", "Eval"};
constinit vmr::Import dask_frame_expr{"dask.dataframe.dask_expr._expr", "Expr", vmr::Need::optional};
constinit vmr::Import dask_filter{"dask.dataframe.dask_expr._expr", "Filter"};
constinit vmr::Import dask_map_overlap{"dask.dataframe.dask_expr._expr", "MapOverlap"};
constinit vmr::Import dask_map_partitions{"dask.dataframe.dask_expr._expr", "MapPartitions"};
constinit vmr::Import dask_nunique_columns{"dask.dataframe.dask_expr._expr", "NUniqueColumns"};
constinit vmr::Import dask_projection{"dask.dataframe.dask_expr._expr", "Projection", vmr::Need::optional};
constinit vmr::Import dask_var_columns{"dask.dataframe.dask_expr._expr", "VarColumns"};
constinit vmr::Import dask_quantiles{"dask.dataframe.dask_expr._quantiles", "RepartitionQuantiles",
                                     vmr::Need::optional};
constinit vmr::Import dask_repartition{"dask.dataframe.dask_expr._repartition", "Repartition", vmr::Need::optional};
constinit vmr::Import dask_ranged_sort{"dask.dataframe.dask_expr._shuffle", "BaseSetIndexSortValues",
                                       vmr::Need::optional};
constinit vmr::Import dask_shuffle{"dask.dataframe.dask_expr._shuffle", "Shuffle", vmr::Need::optional};
constinit vmr::Import dask_sort_values{"dask.dataframe.dask_expr._shuffle", "SortValues", vmr::Need::optional};
constinit vmr::Import dask_sort_parts{"dask.dataframe.dask_expr._shuffle", "SortValuesBlockwise", vmr::Need::optional};
constinit vmr::Import dask_partitions_of{"dask.dataframe.dask_expr._shuffle", "_SetPartitionsPreSetIndex",
                                         vmr::Need::optional};
constinit vmr::Import dask_backend_data{"dask.dataframe.dask_expr._util", "_BackendData"};
constinit vmr::Import dask_kept_partitions{"dask.dataframe.dask_expr.io", "FromGraph", vmr::Need::optional};
constinit vmr::Import dask_from_map{"dask.dataframe.dask_expr.io", "FromMap", vmr::Need::optional};
constinit vmr::Import dask_from_pandas_expr{"dask.dataframe.dask_expr.io.io", "FromPandas", vmr::Need::optional};
// An object of the graph as an expression of one key, which Dask's test of frames that line up
// partition by partition passes over (as its map_partitions holds a delayed argument).
constinit vmr::Import dask_delayed_expr{"dask.dataframe.dask_expr._expr", "_DelayedExpr", vmr::Need::optional};
constinit vmr::Import dask_column_projection{"dask.dataframe.dask_expr._expr", "determine_column_projection",
                                            vmr::Need::optional};
constinit vmr::Import dask_task{"dask._task_spec", "Task", vmr::Need::optional};
constinit vmr::Import dask_task_ref{"dask._task_spec", "TaskRef", vmr::Need::optional};
constinit vmr::Import dask_co_aligned{"dask.dataframe.dask_expr._expr", "are_co_aligned", vmr::Need::optional};
constinit vmr::Import dask_concat_expr{"dask.dataframe.dask_expr._concat", "Concat", vmr::Need::optional};
constinit vmr::Import dask_partition_concat{"dask.dataframe.methods", "concat", vmr::Need::optional};
// Dask's quantiles of partitions, its default marker and random states
constinit vmr::Import dask_dtype_info{"dask.dataframe.partitionquantiles", "dtype_info", vmr::Need::optional};
constinit vmr::Import dask_merge_summaries{"dask.dataframe.partitionquantiles", "merge_and_compress_summaries",
                                           vmr::Need::optional};
constinit vmr::Import dask_percentiles_summary{"dask.dataframe.partitionquantiles", "percentiles_summary",
                                               vmr::Need::optional};
constinit vmr::Import dask_val_weights{"dask.dataframe.partitionquantiles", "process_val_weights", vmr::Need::optional};
constinit vmr::Import dask_no_default{"dask.typing", "no_default", vmr::Need::optional};
constinit vmr::Import dask_random_states{"dask.utils", "random_state_data", vmr::Need::optional};

// ---- pandas on Spark's internals ----------------------------------------------------------------
constinit vmr::Import internal_field{"pyspark.pandas.internal", "InternalField", vmr::Need::optional};
constinit vmr::Import spark_internal_frame{"pyspark.pandas.internal", "InternalFrame", vmr::Need::optional};
constinit vmr::Import order_column_name{"pyspark.pandas.internal", "NATURAL_ORDER_COLUMN_NAME", vmr::Need::optional};
constinit vmr::Import index_column_name{"pyspark.pandas.internal", "SPARK_DEFAULT_INDEX_NAME", vmr::Need::optional};
constinit vmr::Import spark_type_of{"pyspark.pandas.typedef.typehints", "pandas_on_spark_type", vmr::Need::optional};
constinit vmr::Import label_name{"pyspark.pandas.utils", "name_like_string", vmr::Need::optional};

namespace {

// Whether the entry imports (a missing module or attribute is no error here).
bool present(vmr::Import& entry) {
  return vmr::guard_exception([&] { return static_cast<bool>(entry.get_optional()); },
                              [](py::error_already_set& e) {
                                if (!e.matches(PyExc_Exception)) throw;
                                return false;
                              });
}

// Whether the entry imports and has every attribute of `attrs`.
bool present_with(vmr::Import& entry, std::initializer_list<const char*> attrs) {
  if (!present(entry)) return false;
  for (const char* attr : attrs)
    if (!vmr::has_attr(entry.get(), attr)) return false;
  return true;
}

// Whether Dask's concatenation has what the kept one's frame of no rows reads: its frames, options
// and its own rule of types.
bool concat_rule_present() {
  if (!present_with(dask_concat_expr, {"_frames", "__dict__"}) || !present(dask_partition_concat)) return false;
  py::object own = py::dict(dask_concat_expr.get().attr("__dict__")).attr("get")("_meta");
  return !own.is_none() && vmr::has_attr(own, "func");
}

// Whether pandas on Spark has the internals a frame is made with here: what the steps read of a
// frame's internal frame, and what a frame is made with.
bool spark_frames_present() {
  for (vmr::Import* entry : {&spark_internal_frame, &internal_field, &order_column_name, &index_column_name,
                             &spark_type_of, &label_name, &spark_frame_class, &struct_field, &long_type})
    if (!present(*entry)) return false;
  return present_with(spark_internal_frame, {"attach_default_index", "spark_frame", "data_spark_columns", "data_fields",
                                             "column_labels", "column_labels_level"}) &&
         present_with(internal_field, {"from_struct_field"});
}

struct PartCheck {
  EnginePart part;
  const char* name;
  bool (*check)();
};

// (an expression class the layer subclasses has Dask's operands, frame and simplification)
const PartCheck kParts[] = {
    {EnginePart::cumulative, "CumulativeAggregations",
     [] { return present_with(dask_cumulative, {"operand", "_simplify_up", "_lower", "_layer"}); }},
    {EnginePart::column_projection, "determine_column_projection", [] { return present(dask_column_projection); }},
    {EnginePart::blockwise, "Blockwise",
     [] {
       return present_with(dask_blockwise, {"operand", "_simplify_up", "_task"}) && present(dask_task) &&
              present(dask_task_ref);
     }},
    {EnginePart::assign, "Assign",
     [] {
       return present_with(dask_assign, {"keys", "_simplify_up", "_simplify_down"}) &&
              present_with(dask_projection, {"operand"}) && present(dask_co_aligned);
     }},
    {EnginePart::concat, "Concat", concat_rule_present},
    {EnginePart::sort_parts, "SortValuesBlockwise",
     [] {
       return present(dask_quantiles) && present(dask_partitions_of) && present(dask_shuffle) &&
              present_with(dask_sort_parts, {"operand", "_simplify_up"}) && present(dask_repartition) &&
              present(dask_random_states) && present(dask_percentiles_summary) && present(dask_merge_summaries) &&
              present(dask_val_weights) && present(dask_dtype_info);
     }},
    {EnginePart::ranged_sort, "BaseSetIndexSortValues",
     [] { return present(dask_ranged_sort) && present_with(dask_sort_values, {"operand"}); }},
    {EnginePart::frame_expr, "Expr", [] { return present_with(dask_frame_expr, {"_lower", "_divisions"}); }},
    {EnginePart::delayed_expr, "_DelayedExpr", [] { return present_with(dask_delayed_expr, {"operand"}); }},
    {EnginePart::spark_frames, "InternalFrame", spark_frames_present},
};
static_assert(std::size(kParts) == static_cast<size_t>(EnginePart::count_));

struct PartsState {
  std::array<signed char, static_cast<size_t>(EnginePart::count_)> known{};  // 0: not checked yet, 1, -1
  bool removed_read = false;
  std::string removed;  // ",name,name," of VMR_ENGINE_PARTS_REMOVED
};

PartsState& parts_state() { return vmr::module_state<PartsState>(); }

bool removed(const char* name) {
  PartsState& state = parts_state();
  if (!state.removed_read) {
    const char* text = std::getenv("VMR_ENGINE_PARTS_REMOVED");
    state.removed = std::string(",") + (text ? text : "") + ",";
    for (char& c : state.removed)
      if (c == ' ') c = ',';
    state.removed_read = true;
  }
  return state.removed.find(std::string(",") + name + ",") != std::string::npos;
}

py::dict engine_parts_op() {
  py::dict out;
  for (const PartCheck& p : kParts) out[py::str(p.name)] = py::bool_(engine_part(p.part));
  return out;
}

}  // namespace

bool engine_part(EnginePart part) {
  const size_t at = static_cast<size_t>(part);
  signed char& known = parts_state().known[at];
  if (known == 0) known = !removed(kParts[at].name) && kParts[at].check() ? 1 : -1;
  return known > 0;
}

const char* engine_part_name(EnginePart part) { return kParts[static_cast<size_t>(part)].name; }

py::object projection_wanted(py::handle self, py::handle parent, py::handle dependents) {
  if (!engine_part(EnginePart::column_projection)) return py::object();
  return dask_column_projection.get()(self, parent, dependents);
}

void add_engine_parts_function(vmr::ModuleContext& ctx) {
  ctx.module().attr("__engine_parts__") = vmr::make_function(
      {"__engine_parts__", {}, "dict", vmr::typed<engine_parts_op>(),
       "The parts of Dask and pandas on Spark that are no public API of theirs which the step engine builds on, by "
       "name: whether each "
       "is there as the engine reads it (checked once per process; VMR_ENGINE_PARTS_REMOVED takes parts away)."},
      vmr::Binding::function, ctx.name(), "", ctx.scope());
}

}  // namespace wrangle
