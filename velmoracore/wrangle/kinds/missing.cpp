// Handle missing values, the node-only inference refusal, and update values.
#include <string>
#include <vector>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

const char* const kTechniques[] = {"delete", "custom", "minimum", "average", "maximum", "polynomial"};

// The fill value of "custom": a whole number when the value reads as one, else a decimal number,
// else the value as stored.
py::object custom_fill(py::handle custom_value) {
  py::object builtins = py::module_::import("builtins");
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object as_float = builtins.attr("float")(custom_value);
        py::object as_int = builtins.attr("int")(as_float);
        return equals(as_int, as_float) ? as_int : as_float;
      },
      [&](py::error_already_set&) -> py::object { return py::reinterpret_borrow<py::object>(custom_value); });
}

// A number column: its type text names whole or floating-point numbers, nullable ones (Int64,
// UInt8, Float64) among them.
bool is_number_type(std::string dtype) {
  for (char& c : dtype) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return dtype.find("int") != std::string::npos || dtype.find("float") != std::string::npos;
}

// A curve of degree 3 needs 4 known points: with fewer (and a cell to fill) scipy refuses in words
// about derivatives that name no column.
void check_polynomial_fill(py::handle whole, py::handle name) {
  const Py_ssize_t present = py::int_(whole.attr("count")()).cast<Py_ssize_t>();
  const Py_ssize_t missing = py::len(whole) - present;
  if (present == 0 || present >= 4 || missing == 0) return;
  vmr::raise_object(PyExc_ValueError,
                    py::str("the polynomial fill of column {} needs at least 4 values that are not missing to fit its "
                            "curve of degree 3, and the column has {}: fill it with the average, minimum, maximum or "
                            "a custom value instead")
                        .format(py::repr(name), present));
}

py::object handle_missing(py::object df, py::handle step) {
  py::object technique = param(step, "HANDLE_MISSING_TECHNIQUE");
  py::object arr_column_name = param_or(step, "COLUMN_LIST", py::list());
  py::object custom_value = param_or(step, "HANDLE_MISSING_CUSTOM_VALUE", py::str("0"));
  std::string chosen;
  for (const char* t : kTechniques)
    if (chosen.empty() && equals(technique, py::str(t))) chosen = t;
  // Refused before any column changes.
  if (chosen.empty()) {
    py::str shown = text_of(technique);
    py::list choices;
    for (const char* t : kTechniques) choices.append(py::str(t));
    py::str listed_choices = py::str(", ").attr("join")(choices);
    vmr::raise(PyExc_AttributeError, "Unknown technique %U (the techniques are: %U)", shown.ptr(), listed_choices.ptr());
  }
  bool listed = py::len(arr_column_name) > 0;
  if (listed) check_columns_exist(df, arr_column_name);
  const Eng e = engine_of(df);
  if (chosen == "delete") return rows_without_missing(df, e, listed ? arr_column_name : py::handle());
  if (chosen == "custom") {
    py::object columns = listed ? py::reinterpret_borrow<py::object>(arr_column_name) : py::object(df.attr("columns"));
    // Without a value of the user's the stand-in 0 is a number's: text and other columns keep
    // their missing cells, and the note says so.
    const bool no_value = !has_param(step, "HANDLE_MISSING_CUSTOM_VALUE") || custom_value.is_none();
    if (no_value) {
      py::list numbers, others;
      for (py::handle name : columns) {
        if (vmr::contains(numbers, name) || vmr::contains(others, name)) continue;
        const bool number = is_number_type(py::str(df.attr("__getitem__")(name).attr("dtype")));
        (number ? numbers : others).append(name);
      }
      if (py::len(others) > 0) {
        py::list names;
        for (py::handle s : others) names.append(text_of(s));
        step_note(py::str("Missing values not filled in columns that are not numbers (no custom value was given; "
                          "its stand-in 0 fills number columns only): ") + py::str(", ").attr("join")(names));
      }
      if (py::len(numbers) == 0) return df;
      columns = numbers;
      listed = true;
      custom_value = py::str("0");
    }
    py::object fill = custom_fill(custom_value);
    // On the lazy engines the fill is checked before anything is assigned: a fill pandas refuses
    // fails here, and the frame the caller gave stays as it was.
    FillPlan plan = lazy_engine(e) ? plan_fill(df, e, columns, fill) : FillPlan();
    return filled_as_planned(df, e, listed ? columns : py::handle(), fill, plan);
  }
  const char* statistic = chosen == "minimum" ? "min" : chosen == "average" ? "mean" : chosen == "maximum" ? "max" : nullptr;
  // Whether the fill must know a column's statistic at the step: nullable whole numbers take their
  // average only where it is whole (pandas takes 2.0, refuses 2.5), so a refusal is the step's.
  auto known_here = [&](py::handle dtype) {
    return chosen == "average" && !vmr::is_instance(dtype, numpy_dtype.get()) &&
           std::string("iu").find(py::str(dtype.attr("kind")).cast<std::string>()) != std::string::npos;
  };
  py::dict known_of;  // column name -> its statistic, or its cells computed whole (of the frame's own column)
  if (statistic || (chosen == "polynomial" && lazy_engine(e))) {
    py::list names;
    std::vector<bool> at_step;
    for (py::handle col_name : arr_column_name) {
      if (vmr::contains(names, col_name)) continue;
      py::object dtype = df.attr("__getitem__")(col_name).attr("dtype");
      if (!is_number_type(py::str(dtype))) continue;
      names.append(col_name);
      at_step.push_back(known_here(dtype));
    }
    if (statistic) {
      // Found for the columns named together.
      py::list values = statistics_at_step(df, e, names, statistic, at_step);
      for (size_t i = 0; i < py::len(names); ++i) known_of[names[i]] = values[i];
    } else if (py::len(names) > 0) {
      // The columns pandas interpolates are computed whole together.
      py::object whole = known_at_step(df.attr("__getitem__")(names));
      for (py::handle name : names) known_of[name] = whole.attr("__getitem__")(name);
    }
  }
  // Every column is treated before any goes back into the frame: a failure on a later column (one
  // the frame lacks, an interpolation the library refuses) leaves the frame as it was.
  py::dict treated;  // column name -> its new values, in list order
  py::list skipped;
  for (py::handle col_name : arr_column_name) {
    PyObject* pending = PyDict_GetItemWithError(treated.ptr(), col_name.ptr());
    if (!pending && PyErr_Occurred()) vmr::rethrow();
    py::object column = pending ? py::reinterpret_borrow<py::object>(pending) : df.attr("__getitem__")(col_name);
    py::object dtype = column.attr("dtype");
    const std::string col_type = py::str(dtype);
    py::object fill_with = py::none();
    py::object pandas_type;  // pandas' column type after the fill, where the engine gives another
    if (is_number_type(col_type)) {
      if (statistic) {
        // (a column named again takes the statistic of what its first treatment made)
        py::list one;
        one.append(column);
        fill_with = pending ? py::object(column_statistics(one, e, statistic)[0]) : py::object(known_of[col_name]);
        if (pending && known_here(dtype)) fill_with = known_at_step(fill_with);
      }
      if (chosen == "polynomial") {
        py::dict k;
        k["method"] = "polynomial";
        k["order"] = 3;
        py::object whole = !lazy_engine(e) ? column : pending ? known_at_step(column) : py::object(known_of[col_name]);
        check_polynomial_fill(whole, col_name);
        if (lazy_engine(e))
          column = interpolated_as_pandas(column, whole, k);
        else
          column = column.attr("interpolate")(**k);
        treated[col_name] = column;
      }
    } else if (col_type == "boolean") {
      skipped.append(col_name);  // nullable Booleans cannot hold the empty text
    } else {
      fill_with = py::str("");
    }
    if (!fill_with.is_none() && lazy_engine(e) && !vmr::has_attr(fill_with, "compute")) {
      // A value known at the step is checked there, as the custom fill is; a statistic the engine
      // computes later is of the column's own numbers and fits it.
      py::list one;
      one.append(col_name);
      FillPlan plan = plan_fill(df, e, one, fill_with);
      if (py::len(plan.columns) == 0) continue;
      fill_with = plan.values[col_name];
      if (plan.dtypes.contains(col_name)) pandas_type = plan.dtypes[col_name];
    }
    if (!fill_with.is_none()) treated[col_name] = column_filled(column, e, fill_with, pandas_type);
  }
  for (auto [col_name, values] : treated) {
    set_column(df, col_name, values);
  }
  if (py::len(skipped) > 0) {
    py::list names;
    for (py::handle s : skipped) names.append(text_of(s));
    step_note(py::str("Missing values not filled in Boolean columns (text cannot go into them): ") +
              py::str(", ").attr("join")(names));
  }
  return df;
}

py::object node_handle_missing_infer(py::handle, py::handle) {
  vmr::raise(PyExc_SystemError, "Handling missing values using AI (infer) requires a Worker Node");
}

enum class Cast { real, whole, boolean, none };

Cast cast_for(py::handle d_type) {
  py::object np = py::reinterpret_borrow<py::object>(numpy_module.get());
  py::object builtins = py::module_::import("builtins");
  auto any_of = [&](std::initializer_list<py::object> types) {
    for (const py::object& t : types)
      if (equals(d_type, t)) return true;
    return false;
  };
  if (any_of({builtins.attr("float"), np.attr("double"), np.attr("longdouble")})) return Cast::real;
  if (any_of({builtins.attr("int"), np.attr("int_"), np.attr("int8"), np.attr("int16"), np.attr("int32"),
              np.attr("int64"), np.attr("uint"), np.attr("uint8"), np.attr("uint16"), np.attr("uint32"),
              np.attr("uint64")}))
    return Cast::whole;
  if (equals(d_type, builtins.attr("bool"))) return Cast::boolean;
  return Cast::none;
}

py::object cast_value(py::object value, Cast c) {
  if (value.is_none()) return value;
  py::object builtins = py::module_::import("builtins");
  switch (c) {
    case Cast::real: return builtins.attr("float")(value);
    case Cast::whole: return builtins.attr("int")(value);
    case Cast::boolean: {
      py::object lowered = value.attr("lower")();
      return py::bool_(!(equals(lowered, py::str("false")) || equals(lowered, py::str("0"))));
    }
    case Cast::none: break;
  }
  return value;
}

py::object update_values(py::object df, py::handle step) {
  py::object column_name = param(step, "COLUMN_NAME");
  py::object old_value = param(step, "OLD_VALUE");
  py::object new_value = param(step, "NEW_VALUE");
  py::list named;
  named.append(column_name);
  check_columns_exist(df, named);
  py::object d_type = df.attr("dtypes").attr("__getitem__")(column_name);
  Cast c = cast_for(d_type);
  old_value = cast_value(old_value, c);
  new_value = cast_value(new_value, c);
  const Eng e = engine_of(df);
  py::object nan = py::reinterpret_borrow<py::object>(numpy_module.get()).attr("nan");
  // The column type pandas leaves, where the engine would give another (its own types, or each
  // part its own).
  py::object pandas_type;
  if (lazy_engine(e) && !old_value.is_none()) {
    // A replacement pandas refuses for the column's type fails at the step on the lazy engines
    // too, before the column is given back; one that changes no cell on pandas changes none here.
    ReplacePlan plan = plan_replace(df, e, column_name, old_value, new_value.is_none() ? nan : new_value);
    if (!plan.changes) return df;
    old_value = plan.old_value;
    if (!new_value.is_none()) new_value = plan.new_value;
    pandas_type = plan.dtype;
  } else if (lazy_engine(e) && !new_value.is_none()) {
    // The same for a fill of the missing cells.
    py::list one;
    one.append(column_name);
    FillPlan plan = plan_fill(df, e, one, new_value);
    if (py::len(plan.columns) == 0) return df;
    new_value = plan.values[column_name];
    if (plan.dtypes.contains(column_name)) pandas_type = plan.dtypes[column_name];
  }
  py::object column = df.attr("__getitem__")(column_name);
  py::object result = !old_value.is_none() ? column_replaced(column, e, old_value, new_value)
                                           : column_filled(column, e, new_value, py::handle());
  set_column(df, column_name, with_type(result, pandas_type, e));
  return df;
}

}  // namespace

void add_missing_ops(vmr::ClassBuilder& cls) {
  cls.static_method({"_step_handle_missing", {{"df", kFrame}, {"step", "Step"}}, nullptr, vmr::typed<handle_missing>(),
                     "Handler of HANDLE_MISSING: drops rows with missing values, or fills them (custom value, "
                     "column minimum/average/maximum, polynomial interpolation); a step that fails changes no column. "
                     "Nullable Boolean columns, which cannot hold the empty text, are named in a note."})
      .static_method({"_step_node_handle_missing_infer", {{"df", kFrame}, {"step", "Step"}}, nullptr,
                      vmr::typed<node_handle_missing_infer>(),
                      "Refuses NODE_HANDLE_MISSING_INFER: missing-value inference runs on a worker node only."})
      .static_method({"_step_update_values", {{"df", kFrame}, {"step", "Step"}}, nullptr, vmr::typed<update_values>(),
                      "Handler of UPDATE_VALUES: replaces OLD_VALUE by NEW_VALUE in one column (values cast to "
                      "the column's type), blanks OLD_VALUE, or fills missing cells with NEW_VALUE."});
}

}  // namespace wrangle
