// StepType and StepParam: the vocabulary of every recorded step.
#include <vector>

#include "steps.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace steps {

const char* const kKeyNames[kKeyCount] = {
    "CONN_CONF",
    "CONN_CONF_FILE",
    "NODE_ENG_CONF",
    "COLUMN_NAME",
    "NEW_COLUMN_NAME",
    "COLUMN_LIST",
    "FROM_COLUMN_NAME",
    "TO_COLUMN_NAME",
    "COLUMN_TYPE",
    "FILTER_EXPRESSION",
    "FORMULA_EXPRESSION",
    "FORMULA_RETURN_TYPE",
    "UDF_DEF_CODE_LIST",
    "COLUMN_PREFIX",
    "COLUMN_SUFFIX",
    "SPLIT_USING",
    "NUMBER_OF_SPLITS",
    "HANDLE_MISSING_TECHNIQUE",
    "HANDLE_MISSING_CUSTOM_VALUE",
    "OLD_VALUE",
    "NEW_VALUE",
    "CODE_BLOCK",
    "TABLE_NAME",
    "CODE_BLOCK_IS_ENCODED",
    "ASCENDING_LIST",
    "GROUP_BY_AGG_DICT",
    "LEFT_KEY_COLUMN_NAME",
    "RIGHT_SHEETMODEL_UUID",
    "RIGHT_SHEETMODEL_NAME",
    "RIGHT_KEY_COLUMN_NAME",
    "JOIN_TECHNIQUE",
    "JOIN_SUFFIX_FOR_OVERLAP",
    "JOIN_SUMMARY_COLUMN",
    "NODE_MODEL_CONF_PATH",
    "NODE_MODEL_MLFLOW_TRACKING_URI",
    "NODE_MODEL_MLFLOW_MODEL_URI",
    "MODEL_CONF",
    "MODEL_CONF_FILE",
};

namespace {

bool is_load_step(py::handle step_type) {
  py::str text = py::str(step_type);
  py::str load = py::str(member(Kind::LOAD));
  return equals(text, load);
}

template <std::size_t N, class Slots>
py::object build_enum(vmr::ModuleContext& ctx, const char* name, const char* const (&names)[N], const char* doc,
                      Slots& slots) {
  std::vector<const char*> members(names, names + N);
  vmr::StrEnumBuilder builder(ctx, name, members);
  builder.upper_text_form().from_value(" is not a valid step");
  builder.attr("__doc__", py::str(doc));
  if constexpr (N == kKindCount) {
    builder.static_method({"is_load_step",
                           {{"step_type"}},
                           "bool",
                           vmr::typed<is_load_step>(),
                           "True when the text form of `step_type` is \"LOAD\" (a member, a text or any object)."});
  }
  py::object cls = builder.build();
  for (std::size_t i = 0; i < N; ++i) slots[i] = cls.attr(names[i]);
  return cls;
}

}  // namespace

void build_kinds(vmr::ModuleContext& ctx) {
  State& s = state();
  s.step_type_class = build_enum(ctx, "StepType", kKindNames,
                                 "The kinds of recorded steps. A kind whose value begins with \"NODE_\" runs only on "
                                 "a worker node.",
                                 s.kinds);
  s.step_param_class = build_enum(ctx, "StepParam", kKeyNames,
                                  "The keys of a step's parameter dictionary. A member equals and hashes as its "
                                  "text, so look-ups by member and by text agree.",
                                  s.keys);
}

}  // namespace steps
