#include "sheetmodel.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/state.hpp"

namespace sheetmodel {

State& state() { return vmr::module_state<State>(); }

constinit vmr::Import step_class{"velmoracore.steps", "Step"};
constinit vmr::Import step_type_class{"velmoracore.steps", "StepType"};
constinit vmr::Import step_param_class{"velmoracore.steps", "StepParam"};
constinit vmr::Import deserializer{"velmoracore.bedrock", "VmrDeserializer.deserialize"};
constinit vmr::Import vmr_eng{"velmoracore.bedrock", "VMREng"};
constinit vmr::Import conn_conf_factory{"velmoracore.msgbase", "ConnConfFactory.create_or_get"};
constinit vmr::Import eng_conf_factory{"velmoracore.msgbase", "EngConfFactory.create_or_get"};
constinit vmr::Import model_conf_factory{"velmoracore.msgdefs", "ModelConfFactory.create_or_get"};
constinit vmr::Import mask_secret{"velmoracore.msgbase", "mask_secret"};

py::object step_param(const char* name) { return step_param_class.get().attr(name); }
py::object step_kind(const char* name) { return step_type_class.get().attr(name); }

void check_dict_or_none(py::handle value, const char* name, bool exact) {
  if (value.is_none()) return;
  // The saved form is a plain dictionary; a subclass could change what a look-up answers.
  const bool ok = exact ? PyDict_CheckExact(value.ptr()) : PyDict_Check(value.ptr());
  if (!ok)
    vmr::raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, "dict",
               Py_TYPE(value.ptr())->tp_name);
}

void restore(py::handle target, py::handle stored, const char* key, py::dict hints) {
  py::object held_target = py::reinterpret_borrow<py::object>(target);
  py::object held_stored = py::reinterpret_borrow<py::object>(stored);
  deserializer.get()(held_target, held_stored, py::str(key), **hints);
}

namespace {

// The names the module takes from the modules it stands on, bound in its namespace as an import
// statement would bind them (the annotations of its callables name them).
void bind_imports(vmr::ModuleContext& ctx) {
  struct Imported {
    const char* module;
    const char* name;
  };
  static const Imported kImports[] = {
      {"velmoracore.steps", "Step"},
      {"velmoracore.steps", "StepType"},
      {"velmoracore.steps", "StepParam"},
      {"velmoracore.bedrock", "Bedrock"},
      {"velmoracore.bedrock", "VMREng"},
      {"velmoracore.bedrock", "VmrDeserializer"},
      {"velmoracore.msgbase", "ConnConf"},
      {"velmoracore.msgbase", "ConnConfFactory"},
      {"velmoracore.msgbase", "EngConf"},
      {"velmoracore.util", "MathUtil"},
      {"velmoracore.util", "NumberUtil"},
  };
  for (const Imported& entry : kImports) {
    py::object module = py::module_::import(entry.module);
    ctx.bind(entry.name, module.attr(entry.name));
  }
}

}  // namespace
}  // namespace sheetmodel

VMR_MODULE(sheetmodel,
           "Worksheet data model: the worksheet of one data tab, its saved form, column view state and statistics, "
           "sampling settings and the activity log.",
           ctx) {
  sheetmodel::bind_imports(ctx);
  sheetmodel::build_col_view(ctx);
  sheetmodel::build_sampling(ctx);
  sheetmodel::build_activity(ctx);
  sheetmodel::build_worksheet(ctx);
}
