// The step model of module velmoracore.steps: the kinds and parameter keys, the record Step and
// the helpers its methods share.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>

#include "velmoracore/support/interop/classes.hpp"

namespace steps {

// The step kinds, in the definition order of StepType: each named once here, the enum and the
// members' texts made from the one list.
#define VMR_STEP_KINDS(X) \
  X(LOAD) \
  X(SAVE) \
  X(JOIN) \
  X(DELETE_COLUMNS) \
  X(RENAME_COLUMN) \
  X(CHANGE_COLUMN_TYPE) \
  X(RUN_FILTER) \
  X(RUN_FORMULA) \
  X(ONE_HOT) \
  X(CATEGORICAL_MAP) \
  X(SPLIT_COLUMN) \
  X(HANDLE_MISSING) \
  X(UPDATE_VALUES) \
  X(RUN_CODE) \
  X(SORT) \
  X(GROUP_BY) \
  X(NODE_HANDLE_MISSING_INFER) \
  X(NODE_PREDICT) \
  X(NODE_MODEL_BUILD) \
  X(NODE_RUN_SQL)

enum class Kind : int {
#define VMR_STEP_KIND_MEMBER(name) name,
  VMR_STEP_KINDS(VMR_STEP_KIND_MEMBER)
#undef VMR_STEP_KIND_MEMBER
};

inline constexpr const char* kKindNames[] = {
#define VMR_STEP_KIND_NAME(name) #name,
    VMR_STEP_KINDS(VMR_STEP_KIND_NAME)
#undef VMR_STEP_KIND_NAME
};
inline constexpr std::size_t kKindCount = std::size(kKindNames);

// The parameter keys, in the definition order of StepParam.
enum class Key : int {
  CONN_CONF,
  CONN_CONF_FILE,
  NODE_ENG_CONF,
  COLUMN_NAME,
  NEW_COLUMN_NAME,
  COLUMN_LIST,
  FROM_COLUMN_NAME,
  TO_COLUMN_NAME,
  COLUMN_TYPE,
  FILTER_EXPRESSION,
  FORMULA_EXPRESSION,
  FORMULA_RETURN_TYPE,
  UDF_DEF_CODE_LIST,
  COLUMN_PREFIX,
  COLUMN_SUFFIX,
  SPLIT_USING,
  NUMBER_OF_SPLITS,
  HANDLE_MISSING_TECHNIQUE,
  HANDLE_MISSING_CUSTOM_VALUE,
  OLD_VALUE,
  NEW_VALUE,
  CODE_BLOCK,
  TABLE_NAME,
  CODE_BLOCK_IS_ENCODED,
  ASCENDING_LIST,
  GROUP_BY_AGG_DICT,
  LEFT_KEY_COLUMN_NAME,
  RIGHT_SHEETMODEL_UUID,
  RIGHT_SHEETMODEL_NAME,
  RIGHT_KEY_COLUMN_NAME,
  JOIN_TECHNIQUE,
  JOIN_SUFFIX_FOR_OVERLAP,
  JOIN_SUMMARY_COLUMN,
  NODE_MODEL_CONF_PATH,
  NODE_MODEL_MLFLOW_TRACKING_URI,
  NODE_MODEL_MLFLOW_MODEL_URI,
  MODEL_CONF,
  MODEL_CONF_FILE,
};
inline constexpr std::size_t kKeyCount = 38;

extern const char* const kKeyNames[kKeyCount];

// What the module keeps across calls: its classes and their members (strong references).
struct State {
  py::object step_type_class;
  py::object step_param_class;
  py::object step_class;
  std::array<py::object, kKindCount> kinds;
  std::array<py::object, kKeyCount> keys;
};
State& state();

inline py::handle member(Kind k) { return state().kinds[static_cast<std::size_t>(k)]; }
inline py::handle member(Key k) { return state().keys[static_cast<std::size_t>(k)]; }
inline const char* name_of(Key k) { return kKeyNames[static_cast<std::size_t>(k)]; }

// Small host operations with the host's own errors.
bool truthy(py::handle value);
bool equals(py::handle left, py::handle right);  // left == right, by the truth of the result
bool has_key(py::handle params, Key key);        // key in params
py::object param(py::handle params, Key key);    // params[key]; KeyError when absent
py::object field(py::handle self, const char* name);
void set_field(py::handle self, const char* name, py::handle value);
// The step's kind compared with a member, the kind on the left.
bool kind_is(py::handle step_type, Kind kind);
// A name bound in the module's namespace, looked up at the call (so a replaced binding is seen).
py::object module_global(const char* name);

// Custom-code helpers (also used by the description of RUN_CODE).
py::object remove_code_comments(py::handle code);
py::object get_method_name_in_code(py::handle code, bool can_start_with_underscore);
bool is_valid_method_name(py::handle method_name);

void validate_step(py::handle self);
// Raises AttributeError "Unknown step type <shown>" with the kinds there are.
[[noreturn]] void raise_unknown_kind(py::handle shown);
py::object get_friendly_name(py::handle self);

void build_kinds(vmr::ModuleContext& ctx);  // StepType, StepParam
void build_step(vmr::ModuleContext& ctx);   // Step

}  // namespace steps
