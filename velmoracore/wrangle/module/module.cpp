/*
 * Assembles the Python module of the step engine and holds the small helpers that its other
 * sources share. At import the outside names are bound first, then the engine class is built from
 * groups of operations, then the helper classes are added. The shared helpers find those names
 * again through the module at each call, so they work only once the names are bound. Helpers that
 * call the Python C API turn its error results into C++ exceptions, so callers need not check for
 * them. A frame's engine is found by asking the engine class for its member and matching that to a
 * C++ tag.
 */
#include "engine_parts.hpp"
#include "executor.hpp"
#include "formula.hpp"
#include "step_engines.hpp"
#include "step_kinds.hpp"
#include "wrangle.hpp"

#include "velmoracore/support/data/arrays.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace wrangle {

// Looked up afresh at each call and not cached, so a name rebound on the module takes effect at
// once. A name that is not there raises AttributeError.
py::object ns(const char* name) { return vmr::this_module().attr(name); }

// An object's own truth test can raise, which the C API reports as -1; that is checked first,
// since -1 would otherwise read as true.
bool truthy(py::handle value) {
  int t = PyObject_IsTrue(value.ptr());
  if (t < 0) vmr::rethrow();
  return t != 0;
}

// PyObject_RichCompareBool takes identical objects as equal before it calls __eq__, so a NaN
// object equals itself here. A comparison whose result has no single truth value raises.
bool equals(py::handle left, py::handle right) {
  int eq = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_EQ);
  if (eq < 0) vmr::rethrow();
  return eq != 0;
}

// Calls the object's own startswith, so a value without that method raises instead of giving
// false.
bool starts_with(py::handle text, const char* prefix) {
  py::object held = py::reinterpret_borrow<py::object>(text);
  return truthy(held.attr("startswith")(prefix));
}

// PyObject_Str returns a new reference, which the result takes over; borrowing it instead would
// leak one string per call.
py::str text_of(py::handle value) {
  PyObject* s = PyObject_Str(value.ptr());
  if (!s) vmr::rethrow();
  return py::reinterpret_steal<py::str>(s);
}

// Gives what format(value) gives with an empty format spec, which a type may define differently
// from str(); use text_of where the str() text is wanted.
py::str formatted(py::handle value) {
  PyObject* s = PyObject_Format(value.ptr(), nullptr);
  if (!s) vmr::rethrow();
  return py::reinterpret_steal<py::str>(s);
}

py::dict kw() { return py::dict(); }

namespace {
// Step parameters are keyed by StepParam members, so a C++ key such as "UDF_DEF_CODE_LIST" is
// first turned into the member of that name.
py::object key_member(const char* key) { return ns("StepParam").attr(key); }
}  // namespace

// Has no default: a failed lookup goes on as the container's own Python error. Use param_or or
// test has_param first when the key may be absent.
py::object param(py::handle step, const char* key) {
  py::object params = py::reinterpret_borrow<py::object>(step).attr("step_params");
  py::object k = key_member(key);
  PyObject* value = PyObject_GetItem(params.ptr(), k.ptr());
  if (!value) vmr::rethrow();
  return py::reinterpret_steal<py::object>(value);
}

// Tests only that the key is present, so a parameter stored as None still counts as found.
bool has_param(py::handle step, const char* key) {
  py::object params = py::reinterpret_borrow<py::object>(step).attr("step_params");
  py::object k = key_member(key);
  int found = PySequence_Contains(params.ptr(), k.ptr());
  if (found < 0) vmr::rethrow();
  return found != 0;
}

// The fallback serves an absent key only; a stored None or empty value is returned as it is.
py::object param_or(py::handle step, const char* key, py::handle fallback) {
  if (has_param(step, key)) return param(step, key);
  return py::reinterpret_borrow<py::object>(fallback);
}

// Goes through the engine class, whose get_eng asks VMREng in turn, so a replacement set on either
// is honoured.
py::object engine_member(py::handle df) { return ns("WrangleC").attr("get_eng")(df); }

Eng engine_of(py::handle df) { return engine_tag(engine_member(df)); }

// Compares the member with each VMREng member by name and returns the first match. A member that
// matches none gives OTHER, not an error.
Eng engine_tag(py::handle member) {
  // A new engine needs an entry here as well as a case in engine_name; left out here, its frames
  // would be tagged OTHER.
  static const Eng kAll[] = {Eng::PANDAS, Eng::DASK, Eng::RAPIDS, Eng::RAPIDS_DASK, Eng::SPARK};
  py::object engines = ns("VMREng");
  for (Eng e : kAll)
    if (equals(member, engines.attr(engine_name(e)))) return e;
  return Eng::OTHER;
}

// These texts must be the exact names of the VMREng members, because engine_tag fetches the
// members by them.
const char* engine_name(Eng e) {
  switch (e) {
    case Eng::PANDAS: return "PANDAS";
    case Eng::DASK: return "DASK";
    case Eng::RAPIDS: return "RAPIDS";
    case Eng::RAPIDS_DASK: return "RAPIDS_DASK";
    case Eng::SPARK: return "SPARK";
    case Eng::OTHER: break;
  }
  return "OTHER";
}

namespace {

// The module namespace, in the order the module body binds it.
void bind_imports(vmr::ModuleContext& ctx) {
  struct Imported {
    const char* module;
    const char* name;   // nullptr: the module itself
    const char* bound;  // the name it is bound under
  };
  // The names bound here are the ones ns() looks up by text, such as StepType, StepParam and
  // VMREng, so renaming a bound name breaks those lookups when they run, not when the code is
  // built.
  static const Imported kImports[] = {
      {"os", nullptr, "os"},
      {"sys", nullptr, "sys"},
      {"datetime", "datetime", "datetime"},
      {"typing", "List", "List"},
      {"typing", "Tuple", "Tuple"},
      {"typing", "Union", "Union"},
      {"typing", "Optional", "Optional"},
      {"typing", "cast", "cast"},
      {"typing", "TYPE_CHECKING", "TYPE_CHECKING"},
      {"pandas", nullptr, "pd"},
      {"velmoracore.msgbase", "ConnConfFactory", "ConnConfFactory"},
      {"velmoracore.msgbase", "InMemoryConnConf", "InMemoryConnConf"},
      {"velmoracore.msgbase", "DiskioConnConf", "DiskioConnConf"},
      {"velmoracore.bedrock", "VMRCoreType", "VMRCoreType"},
      {"velmoracore.bedrock", "VMRFunction", "VMRFunction"},
      {"velmoracore.bedrock", "VMREng", "VMREng"},
      {"velmoracore.bedrock", "Bedrock", "Bedrock"},
      {"velmoracore.wrangle2", "WrangleC2", "WrangleC2"},
      {"velmoracore.steps", "Step", "Step"},
      {"velmoracore.steps", "StepType", "StepType"},
      {"velmoracore.steps", "StepParam", "StepParam"},
  };
  for (const Imported& entry : kImports) {
    // An import or attribute that fails throws from here, so the rest of the module body does not
    // run.
    py::object module = py::module_::import(entry.module);
    py::object value = entry.name ? py::object(module.attr(entry.name)) : module;
    ctx.bind(entry.bound, value);
  }
  vmr::make_numpy_api();  // a formula's row and part objects are called from frames without builtins
}

// The groups of operations all add to one builder, and build() comes last, once everything has
// been added.
void build_engine_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder cls(ctx, "WrangleC");
  cls.attr("__doc__", py::str("The local step engine: applies one recorded step to a data frame in the frame's own "
                              "engine (pandas, Dask, cuDF, Dask on cuDF or pandas on Spark), tells whether a step "
                              "list needs a worker node, and cuts frames to samples."));
  // This finds a name in capitals up to its bracket: "SUM(" in "SUM(A)", but nothing in "sum(A)".
  // The second pattern needs at least one character after "UDF_", and its word boundary keeps it
  // from matching inside "MY_UDF_X(", since an underscore is a word character.
  cls.attr("FORMULA_REGEX", py::str("[A-Z]+[A-Z0-9\\.\\_]*\\("));
  cls.attr("UDF_FORMULA_REGEX", py::str("\\bUDF_[A-Z0-9\\_]+\\("));
  add_engine_ops(cls);
  add_column_ops(cls);
  add_filter_ops(cls);
  add_io_ops(cls);
  add_encoding_ops(cls);
  add_missing_ops(cls);
  add_code_ops(cls);
  add_order_ops(cls);
  add_sample_ops(cls);
  add_formula_ops(cls);
  add_formula_language_ops(cls);
  add_formula_eval_ops(cls);
  add_udf_ops(cls);
  add_spark_formula_ops(cls);
  add_node_ops(cls);
  add_step_kind_ops(cls);
  cls.build();
}

// The module's attributes made on first use: a process that reads a pickled Dask expression of the
// package's own (a scheduler, a worker) finds its class by name before this process has made it.
py::object module_getattr(py::handle name) {
  // Python calls a module's __getattr__ only after the ordinary lookup has failed, so names
  // already bound on the module do not come here.
  const std::string wanted = py::str(name);
  if (wanted == "__ranged_sort__") return ranged_sort_type();
  if (wanted == "__rows_before__") return rows_before_type();
  if (wanted == "__carried_parts__") return carried_parts_type();
  if (wanted == "__set_columns__") return set_columns_type();
  if (wanted == "__kept_concat__") return kept_concat_type();
  // It has to be AttributeError: hasattr() and getattr() with a default take only that error to
  // mean the name is absent.
  vmr::raise(PyExc_AttributeError, "module 'velmoracore.wrangle' has no attribute %R", name.ptr());
}

}  // namespace
}  // namespace wrangle

// The imports come first because ns() finds them as attributes of this module; a class added
// before them could not rely on those names.
VMR_MODULE(wrangle, "Step engine: replays recorded data-preparation steps on pandas, Dask, cuDF and pandas-on-Spark frames.",
           ctx) {
  wrangle::bind_imports(ctx);
  wrangle::build_engine_class(ctx);
  wrangle::add_formula_row_class(ctx);
  wrangle::add_formula_part_classes(ctx);
  wrangle::add_filter_part_class(ctx);
  wrangle::add_failing_rows_class(ctx);
  wrangle::add_kept_part_class(ctx);
  wrangle::add_text_part_class(ctx);
  wrangle::add_group_part_classes(ctx);
  wrangle::add_by_keys_classes(ctx);
  wrangle::add_float_mean_class(ctx);
  wrangle::add_date_probe_class(ctx);
  wrangle::add_conversion_classes(ctx);
  wrangle::add_engine_conversion_classes(ctx);
  wrangle::add_rows_from_class(ctx);
  wrangle::add_inner_merge_class(ctx);
  wrangle::add_matched_rows_class(ctx);
  wrangle::add_right_alone_class(ctx);
  wrangle::add_text_key_merge_class(ctx);
  wrangle::add_join_declared_class(ctx);
  wrangle::add_sort_ranges_class(ctx);
  wrangle::add_declared_work_class(ctx);
  wrangle::add_distinct_part_class(ctx);
  wrangle::add_engine_parts_function(ctx);
  // Set on the module object itself, which is where Python looks for the hook when a module
  // attribute is missing.
  ctx.module().attr("__getattr__") = vmr::make_function(
      {"__getattr__", {{"name"}}, nullptr, vmr::typed<wrangle::module_getattr>(),
       "The module's attributes made on first use (Dask expression classes of its own)."},
      vmr::Binding::function, ctx.name(), "", ctx.scope());
}
