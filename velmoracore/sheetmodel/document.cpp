// The worksheet's saved document: the trimmed worksheet that is written (no frames, no lock, no
// secrets), the JSON writer's fallback conversion and the rebuilding from the parsed document.
#include <cctype>
#include <string>

#include "sheetmodel.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace sheetmodel {
namespace {

constinit vmr::Import shallow_copy{"copy", "copy"};
constinit vmr::Import datetime_class{"datetime", "datetime"};

// Deeper parameter values than this are refused rather than written unchecked.
constexpr int kMaxParamDepth = 64;

// Configuration objects (of a class with `copy_secure`) know how to drop their secrets. The class
// is asked, not the object, so a frame's column of that name is not taken for the method.
bool has_copy_secure(py::handle value) {
  if (PyType_Check(value.ptr())) return false;
  PyObject* method = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), "copy_secure");
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) vmr::rethrow();
    PyErr_Clear();
    return false;
  }
  Py_DECREF(method);
  return true;
}

// The secure copy of a configuration object, or an empty object for any other value.
py::object secure_copy_of(py::handle value) {
  if (!has_copy_secure(value)) return py::object();
  PyObject* secured = PyObject_CallMethod(value.ptr(), "copy_secure", nullptr);
  if (!secured) vmr::rethrow();
  return py::reinterpret_steal<py::object>(secured);
}

py::object secured(py::handle value, int depth);

// A secure copy is shallow: configurations held in its fields are secured as well, on the copy
// only (a copy that is the original itself is copied first, so the live object never changes).
py::object secured_fields(py::handle original, py::object copy, int depth) {
  if (copy.is(original)) copy = shallow_copy.get()(copy);
  PyObject* fields = PyObject_GetAttrString(copy.ptr(), "__dict__");
  if (!fields) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) vmr::rethrow();
    PyErr_Clear();
    return copy;
  }
  py::object held_fields = py::reinterpret_steal<py::object>(fields);
  if (!PyDict_Check(fields)) return copy;
  py::list pairs = vmr::snapshot_items(fields);
  for (py::handle pair : pairs) {
    py::object name = pair[py::int_(0)];
    py::object inner = pair[py::int_(1)];
    py::object safe = secured(inner, depth + 1);
    if (!safe.is(inner) && PyObject_SetAttr(copy.ptr(), name.ptr(), safe.ptr()) < 0) vmr::rethrow();
  }
  return copy;
}

// `value` with every configuration inside it (in dictionaries, lists and tuples too) replaced by
// its secure copy; the value itself when nothing inside needed it.
py::object secured(py::handle value, int depth) {
  if (depth > kMaxParamDepth) vmr::raise(PyExc_ValueError, "Step parameters nest too deeply to be saved");
  py::object held = py::reinterpret_borrow<py::object>(value);
  if (py::object copy = secure_copy_of(held)) return secured_fields(held, copy, depth);
  if (PyDict_Check(held.ptr())) {
    py::list pairs = vmr::snapshot_items(held);
    py::dict result;
    bool changed = false;
    for (py::handle pair : pairs) {
      py::object key = pair[py::int_(0)];
      py::object inner = pair[py::int_(1)];
      py::object safe = secured(inner, depth + 1);
      changed = changed || !safe.is(inner);
      result[key] = safe;
    }
    return changed ? py::object(result) : held;
  }
  if (PyList_Check(held.ptr()) || PyTuple_Check(held.ptr())) {
    py::list items = py::reinterpret_steal<py::list>(PySequence_List(held.ptr()));
    if (!items) vmr::rethrow();
    bool changed = false;
    const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
      py::object inner = items[i];
      py::object safe = secured(inner, depth + 1);
      if (!safe.is(inner)) {
        changed = true;
        items[i] = safe;
      }
    }
    if (!changed) return held;
    if (PyTuple_Check(held.ptr())) return py::tuple(items);
    return items;
  }
  return held;
}

// The step parameters that hold a configuration, with the factory that reads the configuration's
// stored form (a dictionary, or its JSON text, as a reopened worksheet file holds it).
struct ConfigParam {
  const char* key;
  vmr::Import& factory;
};
const ConfigParam kConfigParams[] = {
    {"CONN_CONF", conn_conf_factory},
    {"NODE_ENG_CONF", eng_conf_factory},
    {"MODEL_CONF", model_conf_factory},
};

// Texts that are secrets themselves: a prediction step's tracking-store connection text can
// carry a database password. They are written masked.
const char* const kSecretTexts[] = {"NODE_MODEL_MLFLOW_TRACKING_URI"};

// The step as it is written: a shallow copy with secure parameters when any parameter holds a
// configuration or a secret text, the step itself otherwise. A configuration kept in its stored
// form is read with its factory and secured too.
py::object secured_step(py::handle step) {
  py::object held = py::reinterpret_borrow<py::object>(step);
  if (held.is_none()) return held;
  py::object params = field(held, "step_params");
  if (!PyDict_Check(params.ptr())) return held;
  py::object safe = secured(params, 0);
  auto replace = [&](py::handle key, py::handle value) {
    if (safe.is(params)) {
      safe = py::reinterpret_steal<py::object>(PyDict_Copy(params.ptr()));
      if (!safe) vmr::rethrow();
    }
    if (PyObject_SetItem(safe.ptr(), key.ptr(), value.ptr()) < 0) vmr::rethrow();
  };
  for (const ConfigParam& config : kConfigParams) {
    py::object key = step_param(config.key);
    if (!contains(params, key)) continue;
    py::object conf = item(params, key);
    if (conf.is_none() || has_copy_secure(conf)) continue;  // objects are secured above
    replace(key, config.factory.get()(conf).attr("copy_secure")());
  }
  for (const char* name : kSecretTexts) {
    py::object key = step_param(name);
    if (!contains(params, key)) continue;
    py::object text = item(params, key);
    if (truthy(text)) replace(key, mask_secret.get()(text));
  }
  if (safe.is(params)) return held;
  py::object copy = shallow_copy.get()(held);
  set_field(copy, "step_params", safe);
  return copy;
}

}  // namespace

py::object trimmed_for_json(py::handle self) {
  py::object live = py::reinterpret_borrow<py::object>(self);
  py::object trimmed = state().worksheet_class();
  set_field(trimmed, "sheetmodel_uuid", field(live, "sheetmodel_uuid"));
  // The live steps keep their own configurations with their secrets; the document gets copies.
  py::list steps;
  for (py::handle step : field(live, "step_list")) steps.append(secured_step(step));
  set_field(trimmed, "step_list", steps);
  set_field(trimmed, "activity_log_list", field(live, "activity_log_list"));
  set_field(trimmed, "export_data_step", secured_step(field(live, "export_data_step")));
  set_field(trimmed, "build_model_step", secured_step(field(live, "build_model_step")));
  set_field(trimmed, "col_view_stat_list", field(live, "col_view_stat_list"));
  set_field(trimmed, "sampling_settings", field(live, "sampling_settings"));
  for (const char* name : {"df", "original_df", "busy_internal", "busy_internal_lock"})
    set_field(trimmed, name, py::none());
  return trimmed;
}

py::object json_converter(py::handle, py::handle o) {
  py::object held = py::reinterpret_borrow<py::object>(o);
  int is_date = PyObject_IsInstance(held.ptr(), datetime_class.ptr());
  if (is_date < 0) vmr::rethrow();
  if (is_date) return held.attr("timestamp")();
  std::string type_text = py::str(reinterpret_cast<PyObject*>(Py_TYPE(held.ptr())));
  for (char& c : type_text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"dataframe", "thread", "logging"})
    if (type_text.find(word) != std::string::npos) return py::str("");
  return field(held, "__dict__");
}

py::object worksheet_from_dict(py::handle sheetmodel_dict) {
  check_dict_or_none(sheetmodel_dict, "sheetmodel_dict", true);
  py::object held = py::reinterpret_borrow<py::object>(sheetmodel_dict);
  py::object sheet = state().worksheet_class();
  struct Key {
    const char* name;
    py::object child;
    bool is_list;
  };
  const Key keys[] = {
      {"sheetmodel_uuid", py::object(), false},
      {"step_list", py::reinterpret_borrow<py::object>(step_class.get()), true},
      {"export_data_step", py::reinterpret_borrow<py::object>(step_class.get()), false},
      {"build_model_step", py::reinterpret_borrow<py::object>(step_class.get()), false},
      {"sampling_settings", state().sampling_settings_class, false},
      {"activity_log_list", state().activity_log_class, true},
      {"col_view_stat_list", state().col_view_stat_class, true},
  };
  for (const Key& key : keys) {
    py::dict hints;
    if (key.child) hints["child_class"] = key.child;
    if (key.is_list) hints["is_list"] = py::bool_(true);
    restore(sheet, held, key.name, hints);
  }
  set_field(sheet, "original_df", py::none());
  set_field(sheet, "df", py::none());
  return sheet;
}

}  // namespace sheetmodel
