// Step validation: which parameter keys a step of each kind must or may hold, and how many.
// The rules are checked in every interpreter mode: steps arrive from worksheet files and worker
// nodes, and the engine relies on the keys they require.
#include <climits>
#include <initializer_list>
#include <vector>

#include "steps.hpp"
#include "velmoracore/support/interop/errors.hpp"

namespace steps {
namespace {

constexpr long kNoLimit = LONG_MAX;

struct Rule {
  enum Type { either, required, count, optional, model_source } type;
  std::vector<Key> keys;
  long lo = 0, hi = kNoLimit;  // count: the accepted numbers; optional: the numbers it applies to
  const char* text = nullptr;  // count: the piece between kind and number; optional: the message
  bool show_count = true;
};

Rule either(Key a, Key b) { return {Rule::either, {a, b}}; }
Rule required(Key a) { return {Rule::required, {a}}; }
Rule count(long lo, long hi, const char* text, bool show_count = true) {
  return {Rule::count, {}, lo, hi, text, show_count};
}
// When the number of keys lies in [from, to], one of `keys` must be present.
Rule optional(long from, long to, std::initializer_list<Key> keys, const char* message) {
  return {Rule::optional, keys, from, to, message};
}

struct KindRules {
  Kind kind;
  std::vector<Rule> rules;
};

using K = Key;

// In the order in which the kinds are compared; each kind's checks in the order they are made.
const std::vector<KindRules>& rule_table() {
  static const std::vector<KindRules> kTable = {
      {Kind::LOAD,
       {either(K::CONN_CONF, K::CONN_CONF_FILE), count(0, 2, " step expects 1 or 2 parameters, got "),
        optional(2, 2, {K::NODE_ENG_CONF}, "Optional second load parameter can only be NODE_ENG_CONF")}},
      {Kind::NODE_MODEL_BUILD,
       {either(K::MODEL_CONF, K::MODEL_CONF_FILE), count(1, 1, " step expects 1 parameter(s), got ")}},
      {Kind::SAVE, {either(K::CONN_CONF, K::CONN_CONF_FILE), count(1, 1, " step expects 1 parameter(s), got ")}},
      {Kind::JOIN,
       {either(K::CONN_CONF, K::CONN_CONF_FILE), required(K::LEFT_KEY_COLUMN_NAME), required(K::RIGHT_KEY_COLUMN_NAME),
        required(K::JOIN_TECHNIQUE), required(K::JOIN_SUFFIX_FOR_OVERLAP), required(K::JOIN_SUMMARY_COLUMN),
        count(6, 9, " step expects 6 to 9 parameters, got "),
        optional(7, kNoLimit, {K::NODE_ENG_CONF, K::RIGHT_SHEETMODEL_UUID, K::RIGHT_SHEETMODEL_NAME},
                 "Optional parameter(s) can only be NODE_ENG_CONF, RIGHT_SHEETMODEL_UUID or RIGHT_SHEETMODEL_NAME")}},
      {Kind::DELETE_COLUMNS, {required(K::COLUMN_LIST), count(1, 1, " step expects 1 parameter(s), got ")}},
      {Kind::RENAME_COLUMN,
       {required(K::FROM_COLUMN_NAME), required(K::TO_COLUMN_NAME), count(2, 2, " step expects 2 parameters, got ")}},
      {Kind::CHANGE_COLUMN_TYPE,
       {required(K::COLUMN_NAME), required(K::COLUMN_TYPE), count(2, 2, " step expects 2 parameters, got ")}},
      {Kind::RUN_FILTER, {required(K::FILTER_EXPRESSION), count(1, 1, " step expects 1 parameter, got ")}},
      {Kind::RUN_FORMULA,
       {required(K::NEW_COLUMN_NAME), required(K::FORMULA_EXPRESSION),
        count(0, 4, " step expects 4 or less parameters, got "),
        optional(3, kNoLimit, {K::UDF_DEF_CODE_LIST, K::FORMULA_RETURN_TYPE},
                 "2nd or 3rd parameters need to be UDF_DEF_CODE_LIST or FORMULA_RETURN_TYPE")}},
      {Kind::ONE_HOT,
       {required(K::COLUMN_NAME), required(K::COLUMN_PREFIX), count(2, 2, " step expects 2 parameters, got ")}},
      {Kind::CATEGORICAL_MAP,
       {required(K::COLUMN_NAME), required(K::COLUMN_SUFFIX), count(2, 2, " step expects 2 parameters, got ")}},
      {Kind::SPLIT_COLUMN,
       {required(K::COLUMN_NAME), required(K::SPLIT_USING), count(0, 3, " step expects 3 or less parameters, got "),
        optional(3, 3, {K::NUMBER_OF_SPLITS}, "3rd step parameter can be NUMBER_OF_SPLITS")}},
      {Kind::HANDLE_MISSING,
       {required(K::HANDLE_MISSING_TECHNIQUE), count(0, 3, " step expects 3 or less parameters, got "),
        optional(2, kNoLimit, {K::COLUMN_LIST, K::HANDLE_MISSING_CUSTOM_VALUE},
                 "2nd or 3rd parameters need to be COLUMN_LIST or HANDLE_MISSING_CUSTOM_VALUE")}},
      {Kind::NODE_HANDLE_MISSING_INFER,
       {count(0, 2, " step expects 2 or less parameters, got "),
        optional(2, 2, {K::COLUMN_LIST},
                 "2nd parameters need to be COLUMN_LIST, or there shouldn't be a 2nd parameter to apply to all "
                 "columns")}},
      {Kind::NODE_PREDICT,
       {{Rule::model_source, {}}, required(K::NEW_COLUMN_NAME), required(K::COLUMN_LIST),
        count(3, 4, " step expects 3 or 4 parameters", false)}},
      {Kind::UPDATE_VALUES,
       {required(K::COLUMN_NAME), required(K::OLD_VALUE), required(K::NEW_VALUE),
        count(3, 3, " step expects 3 parameters, got ")}},
      {Kind::RUN_CODE,
       {required(K::CODE_BLOCK), required(K::CODE_BLOCK_IS_ENCODED),
        count(2, 2, " step expects 2 or less parameters, got ")}},
      {Kind::NODE_RUN_SQL,
       {required(K::CODE_BLOCK), required(K::TABLE_NAME), count(2, 2, " step expects 2 parameters, got ")}},
      {Kind::SORT,
       {required(K::COLUMN_LIST), count(0, 2, " step expects 2 or less parameters, got "),
        optional(2, 2, {K::ASCENDING_LIST}, "Second parameter can only be ASCENDING_LIST")}},
      {Kind::GROUP_BY,
       {required(K::COLUMN_LIST), required(K::GROUP_BY_AGG_DICT), count(2, 2, " step expects 2 parameters, got ")}},
  };
  return kTable;
}

[[noreturn]] void broken(py::object message) { vmr::raise_object(PyExc_AssertionError, message); }

void check(const Rule& rule, py::handle step_type, py::handle params, Py_ssize_t param_count) {
  switch (rule.type) {
    case Rule::either:
      if (!has_key(params, rule.keys[0]) && !has_key(params, rule.keys[1]))
        broken(py::str("Must have step parameter {} or {}").format(name_of(rule.keys[0]), name_of(rule.keys[1])));
      return;
    case Rule::required:
      if (!has_key(params, rule.keys[0])) broken(py::str("Step parameter {} is missing").format(name_of(rule.keys[0])));
      return;
    case Rule::count: {
      if (param_count >= rule.lo && param_count <= rule.hi) return;
      py::str kind = vmr::text_form(step_type);
      PyObject* message = rule.show_count ? PyUnicode_FromFormat("%U%s%zd", kind.ptr(), rule.text, param_count)
                                          : PyUnicode_FromFormat("%U%s", kind.ptr(), rule.text);
      if (!message) vmr::rethrow();
      broken(py::reinterpret_steal<py::object>(message));
    }
    case Rule::optional: {
      if (param_count < rule.lo || param_count > rule.hi) return;
      for (Key key : rule.keys)
        if (has_key(params, key)) return;
      broken(py::str(rule.text));
    }
    case Rule::model_source:
      if (has_key(params, Key::NODE_MODEL_CONF_PATH)) return;
      if (has_key(params, Key::NODE_MODEL_MLFLOW_TRACKING_URI) && has_key(params, Key::NODE_MODEL_MLFLOW_MODEL_URI))
        return;
      broken(py::str("Must have step parameter NODE_MODEL_CONF_PATH or both NODE_MODEL_MLFLOW_TRACKING_URI and "
                     "NODE_MODEL_MLFLOW_MODEL_URI"));
  }
}

}  // namespace

void validate_step(py::handle self) {
  py::object params = field(self, "step_params");
  // Counting through keys() first: a step without a parameter dictionary fails here, whatever its kind.
  py::object keys = params.attr("keys")();
  Py_ssize_t param_count = PyObject_Size(keys.ptr());
  if (param_count < 0) vmr::rethrow();
  py::object step_type = field(self, "step_type");
  for (const KindRules& kind : rule_table()) {
    if (!kind_is(step_type, kind.kind)) continue;
    for (const Rule& rule : kind.rules) check(rule, step_type, params, param_count);
    return;
  }
  PyObject* text = PyObject_Str(step_type.ptr());
  if (!text) vmr::rethrow();
  raise_unknown_kind(py::reinterpret_steal<py::object>(text));
}

void raise_unknown_kind(py::handle shown) {
  py::list names;
  for (const char* name : kKindNames) names.append(py::str(name));
  py::str kinds = py::str(", ").attr("join")(names);
  vmr::raise(PyExc_AttributeError, "Unknown step type %U (the kinds are: %U)", shown.ptr(), kinds.ptr());
}

}  // namespace steps
