// Step: one recorded data-preparation step, its dictionary form and the configurations it names.
#include "steps.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/logging.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace steps {
namespace {

using vmr::Check;

constinit vmr::Import path_home{"pathlib", "Path.home"};
constinit vmr::Import path_exists{"os.path", "exists"};

void step_init(py::handle self, py::handle step_type, py::handle step_params, py::handle run_on_node) {
  set_field(self, "step_type", step_type);
  set_field(self, "step_params", step_params);
  set_field(self, "run_on_node", run_on_node);
  if (step_type.is_none()) return;
  validate_step(self);
}

// Whether the stored form's kind is one of this version, or is left to the restore as it stands (no
// form, no kind, None). A kind this version does not know is reported to the log file alone: the
// refusal that follows names it.
bool kind_restorable(py::handle step_dict) {
  if (step_dict.is_none() || !PyDict_Check(step_dict.ptr())) return true;
  py::object read = py::reinterpret_borrow<py::dict>(step_dict).attr("get")("step_type");
  if (read.is_none()) return true;
  return vmr::guard_exception(
      [&] {
        state().step_type_class.attr("from_value")(read);
        return true;
      },
      [](py::error_already_set&) {
        vmr::report_told("error", py::str("Deserialization failed for property step_type"), true);
        return false;
      });
}

py::object create_from_dict(py::handle step_dict) {
  // Only a plain dictionary is the stored form; a subclass could change what a look-up answers.
  if (!step_dict.is_none() && !PyDict_CheckExact(step_dict.ptr()))
    vmr::raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "step_dict",
               "dict", Py_TYPE(step_dict.ptr())->tp_name);
  py::object held = py::reinterpret_borrow<py::object>(step_dict);
  py::object record = state().step_class();
  py::object deserialize = module_global("VmrDeserializer").attr("deserialize");
  py::dict as_kind;
  as_kind["enum_class"] = state().step_type_class;
  if (kind_restorable(held)) deserialize(record, held, py::str("step_type"), **as_kind);
  deserialize(record, held, py::str("step_params"));
  deserialize(record, held, py::str("run_on_node"));
  // A kind this version does not know is restored as None: the refusal names the kind read.
  if (field(record, "step_type").is_none() && !step_dict.is_none()) {
    py::object read = py::reinterpret_borrow<py::dict>(step_dict).attr("get")("step_type");
    if (!read.is_none() && vmr::has_attr(field(record, "step_params"), "keys"))
      raise_unknown_kind(PyUnicode_Check(read.ptr()) ? py::str(read) : py::str(py::repr(read)));
  }
  validate_step(record);
  return record;
}

py::object will_run_on_node(py::handle self) {
  py::str kind_text = py::str(field(self, "step_type"));
  if (truthy(kind_text.attr("startswith")("NODE_"))) set_field(self, "run_on_node", py::bool_(true));
  return field(self, "run_on_node");
}

// The configuration a step names inline under `inline_key`, or in the file named under `file_key`.
py::object configuration(py::handle self, Key inline_key, Key file_key, const char* factory) {
  py::object params = field(self, "step_params");
  if (has_key(params, inline_key)) {
    py::object value = param(params, inline_key);
    return module_global(factory).attr("create_or_get")(value);
  }
  if (!has_key(params, file_key)) return py::none();
  py::str path = py::str(param(params, file_key));
  if (truthy(path.attr("startswith")("~"))) {
    py::str home = py::str(path_home.get()());
    path = py::str(path.attr("replace")("~", home, 1));
  }
  if (!truthy(path_exists.get()(path))) return py::none();
  // A configuration file is small and regular: a FIFO or a device named here is refused.
  py::object text = vmr::read_config_text(path, "rt", py::none());
  return module_global(factory).attr("create_or_get")(text);
}

py::object get_conn_conf(py::handle self) {
  py::object step_type = field(self, "step_type");
  if (!kind_is(step_type, Kind::LOAD) && !kind_is(step_type, Kind::SAVE) && !kind_is(step_type, Kind::JOIN))
    return py::none();
  return configuration(self, Key::CONN_CONF, Key::CONN_CONF_FILE, "ConnConfFactory");
}

py::object get_model_conf(py::handle self) {
  if (!kind_is(field(self, "step_type"), Kind::NODE_MODEL_BUILD)) return py::none();
  return configuration(self, Key::MODEL_CONF, Key::MODEL_CONF_FILE, "ModelConfFactory");
}

void validate_step_method(py::handle self) { validate_step(self); }

py::object remove_code_comments_method(py::handle code) { return remove_code_comments(code); }

py::object get_method_name_method(py::handle code, bool can_start_with_underscore) {
  return get_method_name_in_code(code, can_start_with_underscore);
}

bool is_valid_method_name_method(py::handle method_name) { return is_valid_method_name(method_name); }

py::object get_developer_friendly_type(py::handle data_type) {
  static const char* const kTypes[][2] = {{"Text", "String"}, {"Decimal", "Double"}, {"Date Time", "DateTime"}};
  for (const auto& row : kTypes)
    if (equals(data_type, py::str(row[0]))) return py::str(row[1]);
  return py::reinterpret_borrow<py::object>(data_type);
}

py::object rename_col_for_spark(py::handle col_name) {
  py::object held = py::reinterpret_borrow<py::object>(col_name);
  if (truthy(held.attr("startswith")("Unnamed: ")))
    return py::str(held).attr("replace")("Unnamed: ", "_c");
  return held;
}

py::object friendly_name_method(py::handle self) { return get_friendly_name(self); }

}  // namespace

void build_step(vmr::ModuleContext& ctx) {
  const Check text = Check::text;
  py::object cls =
      vmr::ClassBuilder(ctx, "Step")
          .attr("__doc__", py::str("One recorded data-preparation step: its kind (`step_type`), its parameters "
                                   "(`step_params`, keyed by StepParam) and whether it runs on a worker node "
                                   "(`run_on_node`). Its attribute dictionary is its dictionary form."))
          .method({"__init__",
                   {{"self"},
                    {"step_type", "Optional[StepType]", "None"},
                    {"step_params", "Optional[dict]", "None"},
                    {"run_on_node", "Optional[bool]", "None"},
                    vmr::star_args("args"),
                    vmr::star_kwargs("kwargs")},
                   nullptr,
                   vmr::typed<step_init>(),
                   "Sets the three fields as given; a step made with a kind is validated at once."})
          .static_method({"create_from_dict",
                          {{"step_dict", "Optional[dict]"}},
                          "'Step'",
                          vmr::typed<create_from_dict>(),
                          "Rebuilds a step from its dictionary form (the parameter dictionary itself is shared, "
                          "not copied) and validates it."})
          .property("will_run_on_node",
                    {"will_run_on_node", {{"self"}}, "bool", vmr::typed<will_run_on_node>(),
                     "Whether the step runs on a worker node; a node-only kind sets `run_on_node` to True."})
          .method({"validate_step", {{"self"}}, nullptr, vmr::typed<validate_step_method>(),
                   "Checks the parameter keys and their number against the step's kind; raises AssertionError "
                   "with the broken rule, in every interpreter mode."})
          .static_method({"is_valid_method_name",
                          {{"method_name", "str", nullptr, text}},
                          "bool",
                          vmr::typed<is_valid_method_name_method>(),
                          "True when `method_name` is an ASCII name of at least two characters."})
          .static_method({"remove_code_comments",
                          {{"code", "str", nullptr, text}},
                          "str",
                          vmr::typed<remove_code_comments_method>(),
                          "The code without comments: each line unindented and ending in one newline, comment "
                          "lines dropped; a \"#\" inside a quoted text is kept."})
          .static_method({"get_method_name_in_code",
                          {{"code", "str", nullptr, text}, {"can_start_with_underscore", "bool", "True"}},
                          "str",
                          vmr::typed<get_method_name_method>(),
                          "The name of the first function the code defines that is accepted as a method name; "
                          "without one, the last one-letter name it defines, else the empty text."})
          .method({"get_conn_conf", {{"self"}}, "Optional[ConnConf]", vmr::typed<get_conn_conf>(),
                   "The connection configuration of a LOAD, SAVE or JOIN step, inline or from its file (a "
                   "regular file of at most 4 MiB); None when there is none."})
          .method({"get_model_conf", {{"self"}}, "Optional[ModelConfig]", vmr::typed<get_model_conf>(),
                   "The model configuration of a NODE_MODEL_BUILD step, inline or from its file (a regular "
                   "file of at most 4 MiB); None when there is none."})
          .method({"get_friendly_name", {{"self"}}, "str", vmr::typed<friendly_name_method>(),
                   "The one-line description of the step shown in activity logs and step lists."})
          .static_method({"get_developer_friendly_type",
                          {{"data_type", "str", nullptr, text}},
                          "str",
                          vmr::typed<get_developer_friendly_type>(),
                          "The developer's name of a result type: Text is String, Decimal is Double, Date Time is "
                          "DateTime; others unchanged."})
          .static_method({"rename_col_for_spark",
                          {{"col_name"}},
                          "str",
                          vmr::typed<rename_col_for_spark>(),
                          "Replaces the \"Unnamed: \" prefix of header-less column names by \"_c\" for Spark."})
          .build();
  state().step_class = cls;
}

}  // namespace steps
