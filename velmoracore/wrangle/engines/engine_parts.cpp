// The engines' parts that are no public API, and their checks (see engine_parts.hpp).
#include "engine_parts.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "velmoracore/support/interop/engine_parts.hpp"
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
constinit vmr::Import dask_new_collection{"dask.dataframe.dask_expr._collection", "new_collection",
                                         vmr::Need::optional};
constinit vmr::Import dask_cumulative{"dask.dataframe.dask_expr._cumulative", "CumulativeAggregations",
                                      vmr::Need::optional};
constinit vmr::Import dask_assign{"dask.dataframe.dask_expr._expr", "Assign", vmr::Need::optional};
constinit vmr::Import dask_arrow_strings{"dask.dataframe.dask_expr._expr", "ArrowStringConversion", vmr::Need::optional};
constinit vmr::Import dask_blockwise{"dask.dataframe.dask_expr._expr", "Blockwise", vmr::Need::optional};
constinit vmr::Import dask_dropna_frame{"dask.dataframe.dask_expr._expr", "DropnaFrame", vmr::Need::optional};
constinit vmr::Import dask_dropna_series{"dask.dataframe.dask_expr._expr", "DropnaSeries", vmr::Need::optional};
constinit vmr::Import dask_elemwise{"dask.dataframe.dask_expr._expr", "Elemwise", vmr::Need::optional};
constinit vmr::Import dask_eval{"dask.dataframe.dask_expr._expr", "Eval", vmr::Need::optional};
constinit vmr::Import dask_frame_expr{"dask.dataframe.dask_expr._expr", "Expr", vmr::Need::optional};
constinit vmr::Import dask_filter{"dask.dataframe.dask_expr._expr", "Filter", vmr::Need::optional};
constinit vmr::Import dask_map_overlap{"dask.dataframe.dask_expr._expr", "MapOverlap", vmr::Need::optional};
constinit vmr::Import dask_map_partitions{"dask.dataframe.dask_expr._expr", "MapPartitions", vmr::Need::optional};
constinit vmr::Import dask_nunique_columns{"dask.dataframe.dask_expr._expr", "NUniqueColumns", vmr::Need::optional};
constinit vmr::Import dask_projection{"dask.dataframe.dask_expr._expr", "Projection", vmr::Need::optional};
constinit vmr::Import dask_var_columns{"dask.dataframe.dask_expr._expr", "VarColumns", vmr::Need::optional};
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
constinit vmr::Import dask_backend_data{"dask.dataframe.dask_expr._util", "_BackendData", vmr::Need::optional};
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

using vmr::engine_parts::present;
using vmr::engine_parts::present_with;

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

namespace dp = dask_protocol;

// Whether every Dask expression has what the layer reads of one, and a Dask frame its expression.
bool dask_frames_present() {
  if (!present(dask_new_collection) || !present(dask_frame_class)) return false;
  return present_with(dask_frame_expr, {dp::name, dp::meta, "dependencies", "substitute", "operand",
                                        "lower_completely", "npartitions", dp::parameters, dp::divisions}) &&
         vmr::has_attr(dask_frame_class.get(), "expr") && vmr::has_attr(dask_frame_class.get(), dp::meta);
}

bool expression_kinds_present() {
  for (vmr::Import* entry : {&dask_elemwise, &dask_filter, &dask_dropna_frame, &dask_dropna_series,
                             &dask_map_partitions, &dask_map_overlap, &dask_eval, &dask_nunique_columns,
                             &dask_var_columns})
    if (!present(*entry)) return false;
  return true;
}

// Whether pandas on Spark's frames and columns have the internal frame the steps read of them.
// Whether pandas on Spark's internal frame has what a frame's head is made of (its frame of named
// columns, a frame of other Spark rows under the same names) and its Spark frames their JVM plans.
bool spark_numbering_present() {
  if (!present(spark_frame_class) || !present(spark_internal_frame) || !present(spark_functions)) return false;
  return present_with(spark_internal_frame, {"resolved_copy", "with_new_sdf", "index_spark_column_names"}) &&
         vmr::has_attr(spark_functions.get(), "monotonically_increasing_id");
}

bool spark_internal_present() {
  if (!present(spark_frame_class) || !present(spark_series)) return false;
  return vmr::has_attr(spark_frame_class.get(), "_internal") &&
         vmr::has_attr(spark_frame_class.get(), "_update_internal_frame") &&
         vmr::has_attr(spark_frame_class.get(), "_to_pandas") && vmr::has_attr(spark_series.get(), "_internal") &&
         vmr::has_attr(spark_series.get(), "_with_new_scol");
}

// Whether pandas' frames remember the frame they were cut from as its warning reads it: None on a
// frame of its own, None or a weak reference to the source on a filter's result, and forgotten when
// set to None.
bool pandas_cut_from_present() {
  return vmr::guard_exception(
      [] {
        py::dict data;
        data["a"] = py::make_tuple(1, 2);
        py::object source = pandas_frame.get()(data);
        if (!vmr::has_attr(source, "_is_copy") || !py::object(source.attr("_is_copy")).is_none()) return false;
        py::object cut = source.attr("__getitem__")(source.attr("__getitem__")("a").attr("__gt__")(1));
        py::object held = cut.attr("_is_copy");
        if (!held.is_none() && !(PyCallable_Check(held.ptr()) && held().is(source))) return false;
        cut.attr("_is_copy") = py::none();
        return py::object(cut.attr("_is_copy")).is_none();
      },
      [](py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
      });
}

// ---- what the layer's tasks and plans are made of, tried on small ones ----------------------------
//
// A name that is there can mean another thing on another Dask release: these try the shape the layer
// builds on, so that a release where it changed takes the fallback instead of failing at a compute.

// Whether an exception here is the part's shape failing (any Python error but an interrupt).
bool failed_shape(py::error_already_set& e) {
  if (!e.matches(PyExc_Exception)) throw;
  return false;
}

// A partition's task as the layer makes one: a function of the partition named by its key, then
// arguments of its own, run with the partitions given by their keys.
bool tasks_run_as_made() {
  return vmr::guard_exception(
      [] {
        py::object highest = vmr::import_module("builtins").attr("max");
        py::tuple part = py::make_tuple(py::str("vmr-part-check"), 0);
        py::object task = dask_task.get()(py::make_tuple(py::str("vmr-task-check"), 0), highest,
                                          dask_task_ref.get()(part), py::int_(5));
        py::dict low, high;
        low[part] = py::int_(3);
        high[part] = py::int_(7);
        return equals(task(low), py::int_(5)) && equals(task(high), py::int_(7)) &&
               vmr::contains(task.attr("dependencies"), part);
      },
      failed_shape);
}

// A plan's tasks read as task objects: a dict of them by key, each naming the keys it reads.
bool legacy_graph_read_as_tasks() {
  return vmr::guard_exception(
      [] {
        py::dict legacy;
        legacy["vmr-read"] = py::make_tuple(vmr::import_module("builtins").attr("max"), py::str("vmr-given"), 5);
        legacy["vmr-given"] = py::int_(7);
        py::object graph = dask_graph_nodes.get()(legacy);
        return PyDict_Check(graph.ptr()) && vmr::contains(graph["vmr-read"].attr("dependencies"), py::str("vmr-given")) &&
               !vmr::contains(graph["vmr-given"].attr("dependencies"), py::str("vmr-read"));
      },
      failed_shape);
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
       return present_with(dask_blockwise, {"operand", dp::simplify_up, dp::simplify_down, dp::task}) && present(dask_task) &&
              present(dask_task_ref) && tasks_run_as_made();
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
    {EnginePart::dask_frames, "new_collection", dask_frames_present},
    {EnginePart::expression_kinds, "Elemwise", expression_kinds_present},
    {EnginePart::from_pandas, "FromPandas",
     [] { return present_with(dask_from_pandas_expr, {"operand"}) && present(dask_backend_data); }},
    {EnginePart::kept_graph, "FromGraph", [] { return present_with(dask_kept_partitions, {"operand"}); }},
    {EnginePart::typed_sources, "FromMap",
     [] { return present_with(dask_from_map, {"substitute_parameters"}) && present(dask_no_default); }},
    {EnginePart::legacy_graph, "convert_legacy_graph",
     [] { return present(dask_graph_nodes) && present(dask_collections_to_expr) && legacy_graph_read_as_tasks(); }},
    {EnginePart::arrow_strings, "ArrowStringConversion",
     [] { return present_with(dask_arrow_strings, {"operation"}) && present_with(dask_projection, {"operand"}); }},
    {EnginePart::spark_internal, "_internal", spark_internal_present},
    {EnginePart::spark_numbering, "AttachDistributedSequence", spark_numbering_present},
    {EnginePart::pandas_cut_from, "_is_copy", pandas_cut_from_present},
};
static_assert(std::size(kParts) == static_cast<size_t>(EnginePart::count_));

struct PartsState {
  std::array<signed char, static_cast<size_t>(EnginePart::count_)> known{};  // 0: not checked yet, 1, -1
};

PartsState& parts_state() { return vmr::module_state<PartsState>(); }

py::dict engine_parts_op() {
  py::dict out;
  for (const PartCheck& p : kParts) out[py::str(p.name)] = py::bool_(engine_part(p.part));
  // (and those the formulas read too, checked here as there)
  for (size_t at = 0; at < static_cast<size_t>(vmr::engine_parts::Shared::count_); ++at) {
    const auto part = static_cast<vmr::engine_parts::Shared>(at);
    out[py::str(vmr::engine_parts::shared_name(part))] = py::bool_(vmr::engine_parts::shared(part));
  }
  return out;
}

}  // namespace

bool engine_part(EnginePart part) {
  const size_t at = static_cast<size_t>(part);
  return vmr::engine_parts::checked_once(parts_state().known[at], kParts[at].name, kParts[at].check);
}

void refuse_without_core_parts(Eng e) {
  const EnginePart part = e == Eng::DASK ? EnginePart::dask_frames : EnginePart::spark_internal;
  if ((e != Eng::DASK && e != Eng::SPARK) || engine_part(part)) return;
  vmr::raise(PyExc_RuntimeError,
             "%s lacks its part %s, which every step on it is planned with and which has no public form: install "
             "the version velmoracore supports (pip install \"velmoracore[%s]\"), or run the step on pandas",
             e == Eng::DASK ? "this Dask" : "this pandas on Spark", engine_part_name(part),
             e == Eng::DASK ? "dask" : "spark");
}

// ---- the engines' private attributes -------------------------------------------------------------

bool has_expr(py::handle frame) { return vmr::has_attr(frame, "_expr"); }
py::object expr_of(py::handle frame) { return frame.attr("expr"); }
void set_expr(py::handle frame, py::handle expr) { frame.attr("_expr") = expr; }
py::object expr_name(py::handle expr) { return expr.attr(dp::name); }
py::object meta_of(py::handle frame_or_expr) { return frame_or_expr.attr(dp::meta); }
py::object divisions_of(py::handle expr) { return expr.attr(dp::divisions)(); }
py::object as_frame(py::handle expr) { return dask_new_collection.get()(expr); }

py::object one_part_frame(py::object rows, bool sorted) {
  if (engine_part(EnginePart::from_pandas))
    // Dask's from_pandas reads the process's setting into the expression it makes; the expression
    // made here carries its own.
    return as_frame(dask_from_pandas_expr.get()(
        dask_data_named(rows), py::arg("npartitions") = 1, py::arg("sort") = sorted,
        py::arg("chunksize") = py::none(), py::arg("columns") = py::none(), py::arg("pyarrow_strings_enabled") = false));
  py::dict setting;
  setting["dataframe.convert-string"] = false;
  return within(dask_config_set.get()(setting), [&] {
    return dask_from_pandas.get()(rows, py::arg("npartitions") = 1, py::arg("sort") = sorted);
  });
}

py::handle kept_graph_kind() { return engine_part(EnginePart::kept_graph) ? dask_kept_partitions.get() : py::handle(); }
py::handle typed_source_kind() { return engine_part(EnginePart::typed_sources) ? dask_from_map.get() : py::handle(); }

py::object spark_internal(py::handle frame) { return frame.attr("_internal"); }
py::object spark_internal_or_none(py::handle frame) { return vmr::attr_or(frame, "_internal", py::none()); }

bool has_spark_internal(py::handle frame) { return vmr::has_attr(frame, "_internal"); }
void spark_set_internal(py::handle frame, py::handle internal) { frame.attr("_update_internal_frame")(internal); }

void spark_update_in_place(py::handle given, py::handle answer) {
  if (vmr::has_attr(given, "_psseries") && PyObject_GenericSetAttr(given.ptr(), py::str("_psseries").ptr(), nullptr) < 0)
    vmr::rethrow();
  spark_set_internal(given, spark_internal(answer));
}

py::object spark_with_field(py::handle column, py::handle scol, py::handle field) {
  return column.attr("_with_new_scol")(scol, py::arg("field") = field);
}

py::object spark_to_pandas(py::handle frame) {
  return frame.attr(vmr::has_attr(frame, "_to_pandas") ? "_to_pandas" : "to_pandas")();
}

py::object spark_to_spark(py::handle frame) {
  return frame.attr(vmr::has_attr(frame, "_to_spark") ? "_to_spark" : "to_spark")();
}

// ---- a pandas-on-Spark frame's first rows under its default index's numbering -------------------
//
// A frame read from Spark's own sources (a file, a table) numbers its rows in order with Spark's
// AttachDistributedSequence: to number a row it counts the rows of every partition before the row's
// and keeps the partitions it counted (pandas on Spark's default index cache). Its head does the
// same: reading a frame's first rows costs a pass over every partition but the last, and a copy of
// them. A row of the first partition is numbered by its place in that partition, which Spark's
// monotonically_increasing_id gives it too, and that number rises with the row's place across the
// partitions, as the numbering's does: the plan with that id in the numbering's place, under the
// same attribute, gives the first partition's rows as the frame holds them, the others in their order
// (their ids from 2**33 on, which the index shows). Where the frame's one index then reads below
// 2**33 (every row read came from the first partition, or the index is no longer the numbering) the
// rows are the frame's; where it is the numbering itself, a later partition's rows are numbered from
// the count of the rows of the partitions before theirs, counted without a column; else, and where
// the plan holds other than one numbering, the frame's head reads them.
namespace {

constexpr long long kFirstPartitionIds = 1LL << 33;
constexpr int kPlanNodesWalked = 400;  // a plan wider than this has its head read by pandas on Spark

struct NumberingPath {
  std::vector<std::pair<py::object, Py_ssize_t>> above;  // (node, the place of its child on the path)
  py::object numbering;
};

bool find_numbering(py::handle node, NumberingPath& path, int& budget) {
  if (--budget < 0) return false;
  if (py::str(node.attr("nodeName")()).equal(py::str("AttachDistributedSequence"))) {
    path.numbering = py::reinterpret_borrow<py::object>(node);
    return true;
  }
  py::object children = node.attr("children")();
  const Py_ssize_t count = py::int_(children.attr("size")()).cast<Py_ssize_t>();
  for (Py_ssize_t i = 0; i < count && budget >= 0; ++i) {
    path.above.emplace_back(py::reinterpret_borrow<py::object>(node), i);
    if (find_numbering(children.attr("apply")(i), path, budget)) return true;
    path.above.pop_back();
  }
  return false;
}

size_t occurrences(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++count;
  return count;
}

// The JVM class of Spark's frames of the session's kind (classic Spark 4's, or Spark 3's), by the
// class name of `jdf`: py4j finds a class by asking the JVM at each part of its name.
struct SparkDatasetClass {
  std::string name;
  py::object jvm, cls;
};

py::object dataset_class(py::handle session, py::handle jdf) {
  SparkDatasetClass& kept = vmr::module_state<SparkDatasetClass>();
  py::object jvm = session.attr("_jvm");
  std::string name = py::str(jdf.attr("getClass")().attr("getName")());
  if (kept.cls && kept.name == name && kept.jvm.is(jvm)) return kept.cls;
  py::object cls = jvm;
  for (size_t from = 0; from <= name.size();) {
    size_t to = name.find('.', from);
    if (to == std::string::npos) to = name.size();
    cls = cls.attr(py::str(name.substr(from, to - from)));
    from = to + 1;
  }
  kept = SparkDatasetClass{name, jvm, cls};
  return cls;
}

// Whether the plan's first column (the frame's index) is the numbering itself: the numbering's own
// attribute, or the one the projection over it names it by (pandas on Spark's default index).
bool index_is_numbering(py::handle plan, const NumberingPath& path) {
  auto id_of = [](py::handle named) { return py::int_(named.attr("exprId")().attr("id")()).cast<long long>(); };
  const long long index = id_of(plan.attr("output")().attr("apply")(0));
  py::object numbered = path.numbering.attr("sequenceAttr")();
  if (index == id_of(numbered)) return true;
  if (path.above.empty()) return false;
  py::object above = path.above.back().first;
  if (!py::str(above.attr("nodeName")()).equal(py::str("Project"))) return false;
  py::object first = above.attr("projectList")().attr("apply")(0);
  if (!py::str(first.attr("nodeName")()).equal(py::str("Alias")) || id_of(first) != index) return false;
  py::object named = first.attr("child")();
  return py::str(named.attr("nodeName")()).equal(py::str("AttributeReference")) && id_of(named) == id_of(numbered);
}

// `rows` with their index of ids numbered as the numbering numbers them: a row of partition p (its
// id p * 2**33 plus its place there) after the rows of the partitions before it, counted in `child`
// (the numbering's input) in one job that reads no column.
py::object renumbered(py::object rows, py::handle child, long long last_part) {
  py::object F = py::reinterpret_borrow<py::object>(spark_functions.get());
  py::str at("__vmr_part");
  py::object counted = py::reinterpret_borrow<py::object>(child)
                           .attr("select")(F.attr("spark_partition_id")().attr("alias")(at))
                           .attr("where")(F.attr("col")(at).attr("__lt__")(py::int_(last_part)))
                           .attr("groupBy")(at).attr("count")().attr("collect")();
  std::vector<long long> before(static_cast<size_t>(last_part) + 1, 0);
  for (py::handle row : vmr::snapshot(counted)) {
    const long long p = py::int_(row[py::int_(0)]).cast<long long>();
    if (p >= 0 && p < last_part) before[static_cast<size_t>(p) + 1] = py::int_(row[py::int_(1)]).cast<long long>();
  }
  for (size_t p = 1; p < before.size(); ++p) before[p] += before[p - 1];
  py::list starts;
  for (long long b : before) starts.append(py::int_(b));
  py::object np = py::reinterpret_borrow<py::object>(numpy_module.get());
  py::object index = rows.attr("index");
  py::object ids = index.attr("to_numpy")(py::arg("dtype") = "int64");
  py::object parts = np.attr("right_shift")(ids, 33);
  py::object places = np.attr("bitwise_and")(ids, py::int_(kFirstPartitionIds - 1));
  py::object numbers =
      np.attr("asarray")(starts, py::arg("dtype") = "int64").attr("__getitem__")(parts).attr("__add__")(places);
  py::object numbered = pandas_index.get()(numbers, py::arg("name") = index.attr("name"), py::arg("dtype") = index.attr("dtype"));
  return rows.attr("set_axis")(numbered, py::arg("axis") = 0);
}

py::object first_rows_unnumbered(py::handle frame, Py_ssize_t count) {
  py::object internal = spark_internal(frame);
  if (py::len(internal.attr("index_spark_column_names")) != 1) return py::object();
  py::object sdf = internal.attr("resolved_copy").attr("spark_frame");
  py::object jdf = vmr::attr_or(sdf, "_jdf", py::none());  // (a Spark Connect frame has no JVM plan here)
  if (jdf.is_none()) return py::object();
  py::object plan = jdf.attr("queryExecution")().attr("analyzed")();
  if (occurrences(py::str(plan.attr("treeString")()), "AttachDistributedSequence") != 1) return py::object();
  NumberingPath path;
  int budget = kPlanNodesWalked;
  if (!find_numbering(plan, path, budget)) return py::object();
  py::object session = sdf.attr("sparkSession");
  py::object datasets = dataset_class(session, jdf);
  py::object jsession = session.attr("_jsparkSession");
  py::object frame_type = py::reinterpret_borrow<py::object>(py::type::handle_of(sdf));
  auto frame_of = [&](py::handle logical) { return frame_type(datasets.attr("ofRows")(jsession, logical), session); };
  py::object child = path.numbering.attr("child")();
  py::object numbered_as = path.numbering.attr("sequenceAttr")();
  // The id under the numbering's own attribute (its expression id), so that the plan above reads it.
  py::object id = spark_functions.get().attr("monotonically_increasing_id")().attr("alias")(numbered_as.attr("name")());
  py::object probe = frame_of(child).attr("select")(id, py::str("*")).attr("_jdf").attr("queryExecution")().attr("analyzed")();
  py::object listed = probe.attr("projectList")();
  py::object aliased = listed.attr("apply")(0).attr("withExprId")(numbered_as.attr("exprId")());
  py::object replaced = probe.attr("copy")(listed.attr("updated")(0, aliased), child);
  for (auto at = path.above.rbegin(); at != path.above.rend(); ++at)
    replaced = at->first.attr("withNewChildren")(at->first.attr("children")().attr("updated")(at->second, replaced));
  py::object cut = frame_of(replaced).attr("limit")(count);
  py::object rows = spark_to_pandas(spark_frame_class.get()(internal.attr("with_new_sdf")(cut)));
  py::object index = rows.attr("index");
  if (py::len(index) == 0 || !truthy(pandas_types.get().attr("is_integer_dtype")(index.attr("dtype")))) return rows;
  const long long top = py::int_(index.attr("max")()).cast<long long>();
  if (top < kFirstPartitionIds) return rows;
  if (!index_is_numbering(plan, path)) return py::object();
  return renumbered(std::move(rows), frame_of(child), top / kFirstPartitionIds);
}

}  // namespace

py::object spark_first_rows_unnumbered(py::handle frame, Py_ssize_t count) {
  if (!engine_part(EnginePart::spark_numbering)) return py::object();
  // (a plan this Spark reads otherwise, or rows it fails on, are read by the frame's head, which
  // raises what the frame raises)
  return vmr::guard_exception([&] { return first_rows_unnumbered(frame, count); },
                              [](py::error_already_set&) { return py::object(); });
}

py::object pandas_cut_from(py::handle frame) {
  if (!engine_part(EnginePart::pandas_cut_from)) return py::none();
  return frame.attr("_is_copy");
}

void pandas_set_cut_from(py::handle frame, py::handle was) {
  if (engine_part(EnginePart::pandas_cut_from)) frame.attr("_is_copy") = was;
}

void pandas_set_cut_from_keeping_error(py::handle frame, py::handle was) noexcept {
  // (the part was checked when the source was read; a failure to set it, only a lack of memory,
  // leaves it as it is; an interrupt while it is set takes the place of the error on its way out)
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  if (PyObject_SetAttrString(frame.ptr(), "_is_copy", was.ptr()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(trace);
      return;
    }
    PyErr_Clear();
  }
  PyErr_Restore(type, value, trace);
}

const char* engine_part_name(EnginePart part) { return kParts[static_cast<size_t>(part)].name; }

py::object dask_data_named(py::object frame) {
  py::object data = dask_backend_data.get()(std::move(frame));
  // (Dask keeps the hash it makes as this attribute of the data, and reads it from there after)
  vmr::guard_exception([&] { data.attr("_token") = uuid_hex.get()().attr("hex"); },
                       [](py::error_already_set& e) {
                         if (!e.matches(PyExc_AttributeError)) throw;
                       });
  return data;
}

py::object projection_wanted(py::handle self, py::handle parent, py::handle dependents) {
  if (!engine_part(EnginePart::column_projection)) return py::object();
  return dask_column_projection.get()(self, parent, dependents);
}

void add_engine_parts_function(vmr::ModuleContext& ctx) {
  ctx.module().attr("__engine_parts__") = vmr::make_function(
      {"__engine_parts__", {}, "dict", vmr::typed<engine_parts_op>(),
       "The parts of Dask, pandas on Spark and pandas that are no public API of theirs which the step engine builds on, by "
       "name: whether each "
       "is there as the engine reads it (checked once per process; VMR_ENGINE_PARTS_REMOVED takes parts away)."},
      vmr::Binding::function, ctx.name(), "", ctx.scope());
}

}  // namespace wrangle
