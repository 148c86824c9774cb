// Handle missing values, the node-only inference refusal, and update values.
#include <string>
#include <vector>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

constinit vmr::Import numpy_module{"numpy"};
constinit vmr::Import datetime_timedelta{"datetime", "timedelta"};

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

bool is_lazy(Eng e) { return e == Eng::DASK || e == Eng::SPARK; }

// The polynomial interpolation of a lazy column: neither engine makes one (pandas on Spark
// interpolates linearly only, a Dask column not at all), and each value depends on every point of
// the column, so the column is computed whole and pandas interpolates it. The result goes back by
// index label (unique: pandas refuses to interpolate with repeated ones): each part's missing
// cells are filled from the values interpolated there.
py::object interpolated_whole(py::object column, const py::dict& k) {
  py::object computed = known_at_step(column);
  py::object done = computed.attr("interpolate")(**k);
  // Interpolation leaves the present cells as they are. The interpolated ones go to the partitions
  // as a dictionary: pandas' own Series, read by the partitions on several threads at once, is not
  // safe to share (its index builds its lookup table on first use).
  py::object found = done.attr("__getitem__")(computed.attr("isna")() & done.attr("notna")());
  // Filled in each part (on pandas on Spark the column stays one of its own frame: a column joined
  // from another frame would turn the frame's categorical columns into their codes).
  return filled_by_parts(column.attr("astype")(done.attr("dtype")), found.attr("to_dict")());
}

// The rows of a pandas-on-Spark frame that miss no cell of the columns `names`. Its dropna does not
// see a missing category (its code, -1, is no missing value to Spark).
py::object spark_rows_without_missing(py::object df, py::handle names) {
  py::list categories, others;
  for (py::handle name : names) {
    const bool category = py::str(df.attr("dtypes").attr("__getitem__")(name)).equal(py::str("category"));
    (category ? categories : others).append(name);
  }
  py::object kept = df;
  if (py::len(others) > 0) kept = df.attr("dropna")(py::arg("subset") = others);
  for (py::handle name : categories) {
    PyObject* present = PyObject_RichCompare(kept.attr("__getitem__")(name).attr("cat").attr("codes").ptr(),
                                             py::int_(-1).ptr(), Py_NE);
    if (!present) vmr::rethrow();
    kept = kept.attr("__getitem__")(py::reinterpret_steal<py::object>(present));
  }
  return kept;
}

// The pandas-on-Spark frame `frame` with the missing cells of the columns of `values` (a dictionary
// from a column to its value, in the form pandas on Spark writes) filled. Its fillna takes no
// durations: a column filled with one is filled by Spark.
py::object spark_filled(py::object frame, const py::dict& values) {
  py::dict plain;
  py::list durations;
  for (auto [name, value] : values) {
    if (vmr::is_instance(value, datetime_timedelta.get())) durations.append(name);
    else plain[name] = value;
  }
  py::object filled = py::len(plain) > 0 ? frame.attr("fillna")(py::arg("value") = plain) : frame.attr("copy")();
  for (py::handle name : durations)
    filled.attr("__setitem__")(name, spark_durations_filled(filled.attr("__getitem__")(name), values[name]));
  return filled;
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
  const bool listed = py::len(arr_column_name) > 0;
  if (listed) check_columns_exist(df, arr_column_name);
  const Eng e = engine_of(df);
  if (chosen == "delete") {
    if (e == Eng::SPARK) return spark_rows_without_missing(df, listed ? arr_column_name : df.attr("columns"));
    if (!listed) return df.attr("dropna")();
    py::dict k;
    k["subset"] = arr_column_name;
    return df.attr("dropna")(**k);
  }
  if (chosen == "custom") {
    py::object fill = custom_fill(custom_value);
    py::dict k;
    k["value"] = fill;
    // On the lazy engines the fill is checked before anything is assigned: a fill pandas refuses
    // fails here, and the frame the caller gave stays as it was.
    if (!listed) {
      if (!is_lazy(e)) return df.attr("fillna")(**k);
      FillPlan plan = plan_fill(df, e, df.attr("columns"), fill);
      py::object filled;
      if (e == Eng::DASK) {
        filled = df.attr("fillna")(**k);
      } else {
        if (py::len(plan.columns) == 0) return df.attr("copy")();
        filled = spark_filled(df, plan.values);
      }
      for (auto [name, dtype] : plan.dtypes)
        set_column(filled, name, with_type(filled.attr("__getitem__")(name), dtype, e));
      return filled;
    }
    py::object columns = arr_column_name;
    FillPlan plan;
    if (is_lazy(e)) {
      plan = plan_fill(df, e, arr_column_name, fill);
      if (e == Eng::SPARK) {
        if (py::len(plan.columns) == 0) return df;
        columns = plan.columns;
      }
    }
    py::object filled = e == Eng::SPARK ? spark_filled(df.attr("__getitem__")(columns), plan.values)
                                        : py::object(df.attr("__getitem__")(columns).attr("fillna")(**k));
    for (auto [name, dtype] : plan.dtypes)
      set_column(filled, name, with_type(filled.attr("__getitem__")(name), dtype, e));
    df.attr("__setitem__")(columns, filled);
    return df;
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
      if (chosen == "minimum") fill_with = column.attr("min")();
      else if (chosen == "average") fill_with = column.attr("mean")();
      else if (chosen == "maximum") fill_with = column.attr("max")();
      // Dask takes the average of 32-bit numbers in 64 bits, which its partitions' fill would keep;
      // pandas' average, and its fill, keep the column's type.
      if (e == Eng::DASK && !fill_with.is_none() && vmr::is_instance(dtype, numpy_module.get().attr("dtype")))
        fill_with = fill_with.attr("astype")(dtype);
      if (chosen == "average" && e == Eng::DASK && !vmr::is_instance(dtype, numpy_module.get().attr("dtype")) &&
          std::string("iu").find(py::str(dtype.attr("kind")).cast<std::string>()) != std::string::npos) {
        // Whether nullable whole numbers take their average depends on its value (pandas takes 2.0,
        // refuses 2.5): it is computed at the step, so a refusal is the step's.
        fill_with = known_at_step(fill_with);
      }
      if (chosen == "polynomial") {
        py::dict k;
        k["method"] = "polynomial";
        k["order"] = 3;
        column = is_lazy(e) ? interpolated_whole(column, k) : py::object(column.attr("interpolate")(**k));
        treated[col_name] = column;
      }
    } else if (col_type == "boolean") {
      skipped.append(col_name);  // nullable Booleans cannot hold the empty text
    } else {
      fill_with = py::str("");
    }
    if (!fill_with.is_none() && is_lazy(e) && !vmr::has_attr(fill_with, "compute")) {
      // A value known at the step is checked there, as the custom fill is; a statistic Dask computes
      // later is of the column's own numbers and fits it.
      py::list one;
      one.append(col_name);
      FillPlan plan = plan_fill(df, e, one, fill_with);
      if (py::len(plan.columns) == 0) continue;
      if (e == Eng::SPARK) fill_with = plan.values[col_name];
      if (plan.dtypes.contains(col_name)) pandas_type = plan.dtypes[col_name];
    }
    if (!fill_with.is_none()) {
      py::dict k;
      k["value"] = fill_with;
      treated[col_name] = with_type(column.attr("fillna")(**k), pandas_type, e);
    }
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
  // The column type pandas leaves, where the engine would give another (pandas on Spark its own
  // types, Dask partitions each their own).
  py::object pandas_type;
  if (is_lazy(e) && !old_value.is_none()) {
    // A replacement pandas refuses for the column's type fails at the step on the lazy engines
    // too, before the column is given back; one that changes no cell on pandas changes none here.
    ReplacePlan plan = plan_replace(df, e, column_name, old_value, new_value.is_none() ? nan : new_value);
    if (!plan.changes) return df;
    old_value = plan.old_value;
    if (e == Eng::SPARK && !new_value.is_none()) new_value = plan.new_value;
    pandas_type = plan.dtype;
  } else if (is_lazy(e) && !new_value.is_none()) {
    // The same for a fill of the missing cells.
    py::list one;
    one.append(column_name);
    FillPlan plan = plan_fill(df, e, one, new_value);
    if (e == Eng::SPARK) {
      if (py::len(plan.columns) == 0) return df;
      new_value = plan.values[column_name];
    }
    if (plan.dtypes.contains(column_name)) pandas_type = plan.dtypes[column_name];
  }
  py::object column = df.attr("__getitem__")(column_name);
  py::object result;
  auto replaced = [&](py::handle by) -> py::object {
    if (e == Eng::DASK && py::str(column.attr("dtype")).equal(py::str("object")))
      return objects_replaced(column, old_value, by);
    if (e == Eng::SPARK && py::str(column.attr("dtype")).attr("startswith")("timedelta").cast<bool>())
      return spark_durations_replaced(column, old_value, by);
    return column.attr("replace")(old_value, by);
  };
  if (!old_value.is_none() && !new_value.is_none()) {
    result = replaced(new_value);
  } else if (!old_value.is_none()) {
    // pandas on Spark would write NaN into a text column as the text "NaN": it blanks with None too.
    py::object blank = (e == Eng::RAPIDS || e == Eng::RAPIDS_DASK || e == Eng::SPARK) ? py::none() : nan;
    result = replaced(blank);
  } else {
    py::dict k;
    k["value"] = new_value;
    result = column.attr("fillna")(**k);
  }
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
