// Handle missing values, the node-only inference refusal, and update values: pandas' own calls on
// pandas (and the GPU engines); on the lazy engines the kinds' declared work (missing_cells.cpp),
// which the executor runs.
#include <string>

#include "executor.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "py_names.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

// The spellings a step may use, compared exactly, case included; the refusal in technique_of lists
// them in this order.
const char* const kTechniques[] = {"delete", "custom", "minimum", "average", "maximum", "polynomial"};

// The fill value of "custom": a whole number when the value reads as one, else a decimal number,
// else the value as stored.
py::object custom_fill(py::handle custom_value) {
  // Going through float first lets a text such as "3.0" end as the whole number 3, while "2.5"
  // stays 2.5. A value float refuses, such as "abc", is returned as it came, and so is one that
  // int refuses afterwards, such as "nan" or "inf".
  py::object builtins = py::reinterpret_borrow<py::object>(builtins_module.get());
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object as_float = builtins.attr("float")(custom_value);
        py::object as_int = builtins.attr("int")(as_float);
        return equals(as_int, as_float) ? as_int : as_float;
      },
      [&](py::error_already_set&) -> py::object { return py::reinterpret_borrow<py::object>(custom_value); });
}

// The technique named, refused before any column changes where it is none of the six.
std::string technique_of(py::handle step) {
  // The result is a std::string copy of the matching entry, so callers can compare it with
  // literals by content.
  py::object technique = param(step, "HANDLE_MISSING_TECHNIQUE");
  for (const char* t : kTechniques)
    if (equals(technique, py::str(t))) return t;
  py::str shown = text_of(technique);
  py::list choices;
  for (const char* t : kTechniques) choices.append(py::str(t));
  py::str listed_choices = py::str(", ").attr("join")(choices);
  vmr::raise(PyExc_AttributeError, "Unknown technique %U (the techniques are: %U)", shown.ptr(), listed_choices.ptr());
}

py::object handle_missing(py::object df, py::handle step) {
  // Called for its refusal alone: an unknown technique is reported ahead of an absent column.
  // missing_choice asks for the technique again and keeps it.
  technique_of(step);
  py::object listed = param_or(step, "COLUMN_LIST", py::list());
  // An empty list names no column and leaves the choice of columns to missing_choice, so there is
  // nothing to check.
  if (py::len(listed) > 0) check_columns_exist(df, listed);
  // Made before the lazy engines branch off, so the note on unfilled columns is given on those
  // engines too.
  const MissingChoice c = missing_choice(df.attr("dtypes"), step, true);
  const Eng e = engine_of(df);
  if (lazy_engine(e)) return run_declared(df, e, step);
  // With columns listed, a row goes only if one of those cells is missing; gaps in other columns
  // do not count.
  if (c.technique == "delete")
    return c.every ? df.attr("dropna")() : df.attr("dropna")(py::arg("subset") = c.columns);
  if (c.technique == "custom") {
    if (c.every) return df.attr("fillna")(py::arg("value") = c.fill);
    // Reached when no custom value was given and no column in question holds numbers: nothing can
    // be filled, and the frame goes back unchanged.
    if (py::len(c.columns) == 0) return df;
    // The listed columns are filled together and written back into the caller's own frame, whereas
    // the whole-frame fill above returns a new one.
    df.attr("__setitem__")(c.columns, df.attr("__getitem__")(c.columns).attr("fillna")(py::arg("value") = c.fill));
    return df;
  }
  // What remains is minimum, average, maximum and polynomial.
  return missing_treated(df, e, c, py::dict());
}

py::object node_handle_missing_infer(py::handle, py::handle) {
  // Neither the frame nor the step is looked at; the call fails whatever they hold.
  vmr::raise(PyExc_SystemError, "Handling missing values using AI (infer) requires a Worker Node");
}

// The conversion update_choice applies to the step's old and new values; none leaves a value as
// stored.
enum class Cast { real, whole, boolean, none };

// Finds the conversion by comparing the column's type for equality with Python's and numpy's
// number types. A text column's type equals none of them, so its values stay as they are.
Cast cast_for(py::handle d_type) {
  py::object np = py::reinterpret_borrow<py::object>(numpy_module.get());
  py::object builtins = py::reinterpret_borrow<py::object>(builtins_module.get());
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

// None passes through untouched because update_values gives it a meaning: as the old value it
// selects the missing cells, as the new one it blanks.
py::object cast_value(py::object value, Cast c) {
  if (value.is_none()) return value;
  py::object builtins = py::reinterpret_borrow<py::object>(builtins_module.get());
  switch (c) {
    case Cast::real: return builtins.attr("float")(value);
    // Python's int refuses a text such as "3.5" with a ValueError, which update_choice words anew.
    case Cast::whole: return builtins.attr("int")(value);
    case Cast::boolean: {
      // Expects text, since it calls lower(). "False" and "0" become false; all other text, the
      // empty one included, becomes true.
      py::object lowered = value.attr("lower")();
      return py::bool_(!(equals(lowered, py::str("false")) || equals(lowered, py::str("0"))));
    }
    case Cast::none: break;
  }
  return value;
}

py::object update_values(py::object df, py::handle step) {
  py::object column_name = param(step, "COLUMN_NAME");
  param(step, "OLD_VALUE");
  param(step, "NEW_VALUE");
  py::list named;
  named.append(column_name);
  check_columns_exist(df, named);
  // Both values are cast before the engines part ways, so a value that does not fit the column
  // fails at this step on lazy engines as well.
  const UpdateChoice u = update_choice(df.attr("dtypes"), step);
  const Eng e = engine_of(df);
  if (lazy_engine(e)) return run_declared(df, e, step);
  py::object column = df.attr("__getitem__")(column_name);
  py::object result;
  // No old value means the missing cells are the ones to replace. Otherwise matching cells are
  // replaced: on an int64 column, old "5" and new None are cast to 5 and None, and on pandas each
  // 5 becomes NaN.
  if (u.old_value.is_none()) {
    result = column.attr("fillna")(py::arg("value") = u.new_value);
  } else {
    // The GPU engines blank with None, the others with NaN.
    py::object by = u.new_value;
    if (by.is_none() && e != Eng::RAPIDS && e != Eng::RAPIDS_DASK) by = py::reinterpret_borrow<py::object>(numpy_nan.get());
    result = column.attr("replace")(u.old_value, by);
  }
  set_column(df, column_name, result);
  return df;
}

}  // namespace

// Works on a lowercased copy of the type's name, so "Int64" and "uint8" both match "int", while
// "bool" and "object" do not match.
bool missing_number_type(std::string dtype) {
  // (nullable ones, Int64, UInt8, Float64, among them)
  for (char& c : dtype) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return dtype.find("int") != std::string::npos || dtype.find("float") != std::string::npos;
}

// Reads the step into one description of the work, from the columns' types alone and without
// touching any data. The flag note lets a caller ask for the same choice without the message being
// given.
MissingChoice missing_choice(py::handle dtypes, py::handle step, bool note) {
  MissingChoice c;
  c.technique = technique_of(step);
  py::object listed = param_or(step, "COLUMN_LIST", py::list());
  py::object custom_value = param_or(step, "HANDLE_MISSING_CUSTOM_VALUE", py::str("0"));
  for (py::handle name : vmr::snapshot(listed)) c.columns.append(name);
  const bool none_listed = py::len(c.columns) == 0;
  if (c.technique == "delete") {
    // Without a list, rows are dropped for a gap in any column; fill and statistic play no part
    // here.
    c.every = none_listed;
    return c;
  }
  if (c.technique == "custom") {
    // The index of dtypes holds the column names, so this is the whole frame when none is listed.
    py::list columns = none_listed ? py::list(dtypes.attr("index")) : c.columns;
    c.every = none_listed;
    // Without a value of the user's the stand-in 0 is a number's: text and other columns keep
    // their missing cells, and the note says so.
    const bool no_value = !has_param(step, "HANDLE_MISSING_CUSTOM_VALUE") || custom_value.is_none();
    // With columns a (int64) and b (object), none listed and no value given, numbers becomes [a],
    // others [b], and the result is columns [a], every false, fill 0.
    if (no_value) {
      py::list numbers, others;
      for (py::handle name : columns) {
        // A column listed twice is sorted in once, so it is neither filled nor named in the note
        // twice.
        if (vmr::contains(numbers, name) || vmr::contains(others, name)) continue;
        const bool number = missing_number_type(py::str(dtypes.attr("__getitem__")(name)));
        (number ? numbers : others).append(name);
      }
      if (note && py::len(others) > 0) {
        py::list names;
        for (py::handle s : others) names.append(text_of(s));
        step_note(py::str("Missing values not filled in columns that are not numbers (no custom value was given; "
                          "its stand-in 0 fills number columns only): ") + py::str(", ").attr("join")(names));
      }
      c.columns = numbers;
      // Must be cleared even when no column was listed, or the caller would fill the whole frame,
      // text columns included.
      c.every = false;
      // Needed for a value that is present but None, which the default above does not replace.
      custom_value = py::str("0");
    }
    c.fill = custom_fill(custom_value);
    return c;
  }
  // Polynomial has no statistic; the null pointer tells it apart from the other three.
  c.statistic = c.technique == "minimum" ? "min" : c.technique == "average" ? "mean" : c.technique == "maximum" ? "max" : nullptr;
  return c;
}

UpdateChoice update_choice(py::handle dtypes, py::handle step) {
  UpdateChoice u;
  u.column = param(step, "COLUMN_NAME");
  // Looks the type up by column name, so the column must exist; update_values has checked that
  // before it calls.
  py::object d_type = dtypes.attr("__getitem__")(u.column);
  const Cast c = cast_for(d_type);
  // A value the column's type cannot take fails as the cast fails, of its kind, its words followed
  // by the value, the column and its type.
  auto cast_named = [&](const char* key) {
    py::object value = param(step, key);
    try {
      return cast_value(value, c);
    } catch (py::error_already_set& e) {
      // Only these two kinds are worded anew; any other error passes on unchanged. For "abc" on an
      // int64 column price, int's own message is followed by (OLD_VALUE 'abc' of UPDATE_VALUES is
      // no value of column 'price', of type int64).
      const bool bad_value = e.matches(PyExc_ValueError);
      if (!bad_value && !e.matches(PyExc_TypeError)) throw;
      py::str said = py::str(e.value());
      py::str type_name = py::str(d_type);
      vmr::raise(bad_value ? PyExc_ValueError : PyExc_TypeError,
                 "%U (%s %R of UPDATE_VALUES is no value of column %R, of type %U)", said.ptr(), key, value.ptr(),
                 u.column.ptr(), type_name.ptr());
    }
  };
  // The old value is cast first, so when both are bad the error names OLD_VALUE.
  u.old_value = cast_named("OLD_VALUE");
  u.new_value = cast_named("NEW_VALUE");
  return u;
}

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
