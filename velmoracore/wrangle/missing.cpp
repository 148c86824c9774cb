// Handle missing values, the node-only inference refusal, and update values; and what each lazy
// engine alone knows of missing cells and replaced values (the tables the engine layer picks).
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
constinit vmr::Import numpy_dtype{"numpy", "dtype"};
constinit vmr::Import numpy_scalar{"numpy", "generic"};
constinit vmr::Import datetime_date{"datetime", "date"};
constinit vmr::Import datetime_timedelta{"datetime", "timedelta"};
constinit vmr::Import pandas_timedelta{"pandas", "Timedelta"};

bool is_category_type(py::handle dtype) { return py::str(dtype).equal(py::str("category")); }
bool is_object_type(py::handle dtype) {
  return vmr::is_instance(dtype, numpy_dtype.get()) && py::str(dtype).equal(py::str("object"));
}

// ---- Dask: partitions, each of which would take a column type of its own -------------------------

bool dask_never_missing(py::handle, py::handle, py::handle dtype) {
  // numpy's whole numbers and Booleans hold no missing cell.
  return vmr::is_instance(dtype, numpy_dtype.get()) &&
         std::string("iub").find(py::str(dtype.attr("kind")).cast<std::string>()) != std::string::npos;
}

FillTaken dask_fill_taken(py::handle, py::handle, py::handle dtype, const CellTrial& trial, py::handle value) {
  FillTaken taken;
  taken.value = py::reinterpret_borrow<py::object>(value);
  py::object filled_type = trial.changed.attr("dtype");
  // pandas gives the whole column another type (objects, as a rule) where it fills a cell, and keeps
  // the column's where it has none to fill: each partition would decide for itself.
  if (!equals(filled_type, dtype)) taken.retyped = filled_type;
  // A partition whose objects are all numbers once filled would become a column of numbers.
  else if (is_object_type(dtype)) taken.dtype = py::reinterpret_borrow<py::object>(dtype);
  return taken;
}

py::object dask_holding(py::object column, py::handle value) {
  PyObject* equal = PyObject_RichCompare(column.ptr(), value.ptr(), Py_EQ);
  if (!equal) vmr::rethrow();
  return py::reinterpret_steal<py::object>(equal);
}

void dask_replace_planned(ReplacePlan& plan, py::handle, py::handle, py::handle dtype, const CellTrial& trial,
                          const std::function<bool()>& holds_old, py::handle, py::handle) {
  py::object replaced_type = trial.changed.attr("dtype");
  if (is_category_type(dtype)) {
    // The categories a replacement leaves are those of the column's type, whatever its cells hold,
    // save in a partition of no rows (and Dask's declaration, one of no rows), which keeps its own:
    // every partition is given pandas' categories.
    plan.dtype = replaced_type;
  } else if (!equals(replaced_type, dtype)) {
    // pandas changes the whole column's type where it replaces a cell, and keeps it where it
    // replaces none: each partition would decide for itself.
    if (!holds_old()) plan.changes = false;
    else plan.dtype = replaced_type;
  } else if (is_object_type(dtype)) {
    plan.dtype = py::reinterpret_borrow<py::object>(dtype);  // a partition whose objects are all blanked would become one of numbers
  }
}

py::object dask_rows_without(py::object df, py::handle names) {
  return names ? df.attr("dropna")(py::arg("subset") = names) : df.attr("dropna")();
}

py::object dask_column_filled(py::object column, py::handle value) { return column.attr("fillna")(py::arg("value") = value); }

py::object dask_frame_filled(py::object frame, py::handle value, const FillPlan&) {
  return frame.attr("fillna")(py::arg("value") = value);
}

py::object dask_column_replaced(py::object column, py::handle old_value, py::handle new_value) {
  py::object by = new_value.is_none() ? py::object(numpy_module.get().attr("nan")) : py::reinterpret_borrow<py::object>(new_value);
  // A partition whose objects all became numbers would hold a column of numbers.
  if (is_object_type(column.attr("dtype"))) return objects_replaced(std::move(column), old_value, by);
  return column.attr("replace")(old_value, by);
}

py::list dask_statistics(const py::list& columns, const char* statistic) {
  py::list values;
  for (py::handle column : vmr::snapshot(columns)) {
    py::object value = column.attr(statistic)();
    py::object dtype = column.attr("dtype");
    // Dask takes the average of 32-bit numbers in 64 bits, which its partitions' fill would keep;
    // pandas' average, and its fill, keep the column's type.
    if (!value.is_none() && vmr::is_instance(dtype, numpy_dtype.get())) value = value.attr("astype")(dtype);
    values.append(value);
  }
  return values;
}

// ---- pandas on Spark: one type of value per column, categorical columns as codes ------------------

// What a column of pandas on Spark holds.
enum class SparkKind { text, boolean, number, time, duration, categorical, other };

SparkKind spark_kind(py::handle column) {
  if (is_category_type(column.attr("dtype"))) return SparkKind::categorical;
  py::object type = column.attr("spark").attr("data_type");
  const std::string name = py::str(py::type::handle_of(type).attr("__name__"));
  if (name == "StringType" || name == "VarcharType" || name == "CharType") return SparkKind::text;
  if (name == "BooleanType") return SparkKind::boolean;
  if (name == "ByteType" || name == "ShortType" || name == "IntegerType" || name == "LongType" ||
      name == "FloatType" || name == "DoubleType" || name == "DecimalType")
    return SparkKind::number;
  if (name == "TimestampType" || name == "TimestampNTZType" || name == "DateType") return SparkKind::time;
  if (name == "DayTimeIntervalType") return SparkKind::duration;
  return SparkKind::other;
}

// The changed cell as pandas read the value, in the form pandas on Spark writes into a column of
// that kind; empty when such a column cannot hold it.
py::object spark_form(SparkKind kind, py::handle cell, py::handle given) {
  py::object v = py::reinterpret_borrow<py::object>(cell);
  if (vmr::is_instance(v, numpy_scalar.get())) v = v.attr("item")();
  switch (kind) {
    case SparkKind::text: return PyUnicode_Check(v.ptr()) ? v : py::object();
    case SparkKind::boolean: return PyBool_Check(v.ptr()) ? v : py::object();
    case SparkKind::number:
      return (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || PyFloat_Check(v.ptr()) ? v : py::object();
    case SparkKind::time:
      return vmr::is_instance(cell, datetime_date.get()) ? py::object(py::str(cell)) : py::object();
    case SparkKind::duration:
      return vmr::is_instance(cell, pandas_timedelta.get()) ? py::object(cell.attr("to_pytimedelta")()) : py::object();
    case SparkKind::categorical: return py::object();
    case SparkKind::other: break;
  }
  return py::reinterpret_borrow<py::object>(given);
}

bool spark_never_missing(py::handle df, py::handle name, py::handle) {
  // Spark leaves a column that cannot be null as it is (floating point ones may hold NaN).
  py::object column = df.attr("__getitem__")(name);
  if (spark_kind(column) == SparkKind::categorical || truthy(column.attr("spark").attr("nullable"))) return false;
  const std::string type = py::str(py::type::handle_of(column.attr("spark").attr("data_type")).attr("__name__"));
  return type != "FloatType" && type != "DoubleType";
}

FillTaken spark_fill_taken(py::handle df, py::handle name, py::handle dtype, const CellTrial& trial, py::handle value) {
  FillTaken taken;
  taken.value = spark_form(spark_kind(df.attr("__getitem__")(name)), trial.changed.attr("iloc")[py::int_(0)], value);
  // pandas keeps the column's type where the value fits it (what a one-cell trial of a column of
  // objects gives is that cell's own type, not the column's); pandas on Spark gives its own.
  if (taken.value && equals(trial.changed.attr("dtype"), dtype)) taken.dtype = py::reinterpret_borrow<py::object>(dtype);
  return taken;
}

void spark_refuse_fill(py::handle name, py::handle dtype, py::handle value) {
  py::str shown = text_of(name), type = py::str(dtype);
  const char* why = is_category_type(dtype) ? "keeps categorical columns as codes" : "keeps one type of value per column";
  vmr::raise(PyExc_TypeError, "Missing values of column %U (%U) cannot be filled with %R on pandas on Spark, which %s",
             shown.ptr(), type.ptr(), value.ptr(), why);
}

py::object spark_holding(py::object column, py::handle value) {
  // (its == of a column of pandas' own texts finds nothing; its isin finds them)
  py::list one;
  one.append(value);
  return column.attr("isin")(one);
}

void spark_replace_planned(ReplacePlan& plan, py::handle df, py::handle name, py::handle dtype, const CellTrial& trial,
                           const std::function<bool()>& holds_old, py::handle old_value, py::handle new_value) {
  // pandas on Spark compares the values after casting them to the column's type ("1" finds True
  // and 1, "True" finds every true cell): only what pandas itself finds equal is replaced.
  if (truthy(trial.changed.attr("equals")(trial.cells))) {
    plan.changes = false;
    return;
  }
  const SparkKind kind = spark_kind(df.attr("__getitem__")(name));
  if (kind == SparkKind::categorical) {
    // Its replace works on the codes and gives them back in place of the values: refused here,
    // as its fills of categorical columns are.
    py::str shown = text_of(name);
    vmr::raise(PyExc_TypeError,
               "Values of column %U (category) cannot be replaced (%R) on pandas on Spark, which keeps categorical "
               "columns as codes",
               shown.ptr(), old_value.ptr());
  }
  if (kind == SparkKind::other) return;
  py::object old_form = spark_form(kind, trial.cells.attr("iloc")[py::int_(0)], old_value);
  if (old_form) plan.old_value = old_form;
  py::object cell = trial.changed.attr("iloc")[py::int_(0)];
  if (is_missing(cell)) {
    plan.new_value = py::none();  // Spark blanks with None: NaN would go into a text column as "NaN"
  } else {
    py::object taken = spark_form(kind, cell, new_value);
    if (!taken) {
      if (!holds_old()) {
        plan.changes = false;
        return;
      }
      py::str shown = text_of(name), type = py::str(dtype);
      vmr::raise(PyExc_TypeError,
                 "Values of column %U (%U) cannot be replaced by %R on pandas on Spark, which keeps one type of "
                 "value per column",
                 shown.ptr(), type.ptr(), new_value.ptr());
    }
    plan.new_value = taken;
  }
  // pandas' column type, where pandas on Spark keeps its own (whole numbers blanked are numbers with
  // a fraction to pandas, Booleans blanked objects).
  plan.dtype = trial.changed.attr("dtype");
}

py::object spark_rows_without(py::object df, py::handle names) {
  // A categorical column's missing cells (the code -1) are no missing values to Spark: their rows
  // go by their codes.
  py::list seen, coded;
  py::object dtypes = df.attr("dtypes");
  for (py::handle name : vmr::snapshot(names ? py::reinterpret_borrow<py::object>(names) : py::object(df.attr("columns"))))
    (is_category_type(dtypes.attr("__getitem__")(name)) ? coded : seen).append(name);
  py::object kept = df;
  if (py::len(seen) > 0) kept = df.attr("dropna")(py::arg("subset") = seen);
  for (py::handle name : coded) {
    PyObject* present = PyObject_RichCompare(kept.attr("__getitem__")(name).attr("cat").attr("codes").ptr(),
                                             py::int_(-1).ptr(), Py_NE);
    if (!present) vmr::rethrow();
    kept = kept.attr("__getitem__")(py::reinterpret_steal<py::object>(present));
  }
  return kept;
}

py::object spark_column_filled(py::object column, py::handle value) {
  // Its fillna takes no durations: they are filled by Spark.
  if (vmr::is_instance(value, datetime_timedelta.get())) return spark_durations_filled(std::move(column), value);
  return column.attr("fillna")(py::arg("value") = value);
}

py::object spark_frame_filled(py::object frame, py::handle, const FillPlan& plan) {
  // Each column with its own form of the value.
  py::dict plain;
  py::list durations;
  for (auto [name, v] : plan.values) {
    if (vmr::is_instance(v, datetime_timedelta.get())) durations.append(name);
    else plain[name] = v;
  }
  py::object filled = py::len(plain) > 0 ? frame.attr("fillna")(py::arg("value") = plain) : frame.attr("copy")();
  for (py::handle name : durations)
    filled.attr("__setitem__")(name, spark_column_filled(filled.attr("__getitem__")(name), plan.values[name]));
  return filled;
}

py::object spark_column_replaced(py::object column, py::handle old_value, py::handle new_value) {
  // (None blanks: NaN would go into a text column as the text "NaN")
  // Its replace takes no durations.
  if (py::str(column.attr("dtype")).cast<std::string>().rfind("timedelta", 0) == 0)
    return spark_durations_replaced(std::move(column), old_value, new_value);
  return column.attr("replace")(old_value, new_value);
}

// The Spark frame a pandas-on-Spark column reads, through its internal frame; None where it has
// none (another pandas on Spark's columns).
py::object spark_frame_of(py::handle column) {
  py::object internal = vmr::attr_or(column, "_internal", py::none());
  return internal.is_none() ? internal : vmr::attr_or(internal, "spark_frame", py::none());
}

py::list spark_statistics(const py::list& columns, const char* statistic) {
  py::list values;
  const bool several = py::len(columns) > 1;
  py::object source = several ? spark_frame_of(columns[0]) : py::object();
  bool together = several && !source.is_none();
  for (py::handle column : vmr::snapshot(columns)) together = together && spark_frame_of(column).is(source);
  if (!together) {
    for (py::handle column : vmr::snapshot(columns)) values.append(column.attr(statistic)());
    return values;
  }
  // Each column's own reduction (Spark's of the column), in one Spark job for them all (pandas on
  // Spark runs one a column), its value as pandas on Spark gives it (a missing one NaN).
  py::object functions = vmr::import_module("pyspark.sql.functions");
  py::list reductions;
  for (size_t i = 0; i < py::len(columns); ++i)
    reductions.append(functions.attr(statistic)(columns[i].attr("spark").attr("column"))
                          .attr("alias")(py::str("_" + std::to_string(i))));
  py::object row = source.attr("select")(*reductions).attr("limit")(2).attr("toPandas")();
  py::object nan = numpy_module.get().attr("nan");
  for (size_t i = 0; i < py::len(columns); ++i) {
    py::object value = py::list(row.attr("__getitem__")(py::str("_" + std::to_string(i))).attr("tolist")())[0];
    values.append(value.is_none() ? nan : value);
  }
  return values;
}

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

// The polynomial interpolation of a lazy column: neither engine makes one (pandas on Spark
// interpolates linearly only, a Dask column not at all), and each value depends on every point of
// the column, so the column is computed whole and pandas interpolates it. The result goes back by
// index label (unique: pandas refuses to interpolate with repeated ones): each part's missing
// cells are filled from the values interpolated there. `computed` is the column computed whole.
py::object interpolated_whole(py::object column, py::object computed, const py::dict& k) {
  py::object done = computed.attr("interpolate")(**k);
  // Interpolation leaves the present cells as they are. The interpolated ones go to the partitions
  // as a dictionary: pandas' own Series, read by the partitions on several threads at once, is not
  // safe to share (its index builds its lookup table on first use).
  py::object found = done.attr("__getitem__")(computed.attr("isna")() & done.attr("notna")());
  // Filled in each part (on pandas on Spark the column stays one of its own frame: a column joined
  // from another frame would turn the frame's categorical columns into their codes).
  return filled_by_parts(column.attr("astype")(done.attr("dtype")), found.attr("to_dict")());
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
  if (chosen == "delete") return rows_without_missing(df, e, listed ? arr_column_name : py::handle());
  if (chosen == "custom") {
    py::object fill = custom_fill(custom_value);
    // On the lazy engines the fill is checked before anything is assigned: a fill pandas refuses
    // fails here, and the frame the caller gave stays as it was.
    FillPlan plan = lazy_engine(e) ? plan_fill(df, e, listed ? arr_column_name : py::object(df.attr("columns")), fill)
                                   : FillPlan();
    return filled_as_planned(df, e, listed ? arr_column_name : py::handle(), fill, plan);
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
        if (lazy_engine(e))
          column = interpolated_whole(column, pending ? known_at_step(column) : py::object(known_of[col_name]), k);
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
      // A value known at the step is checked there, as the custom fill is; a statistic Dask computes
      // later is of the column's own numbers and fits it.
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
  // The column type pandas leaves, where the engine would give another (pandas on Spark its own
  // types, Dask partitions each their own).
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

const MissingPieces dask_missing_pieces{.never_missing = dask_never_missing,
                                        .fill_beside = true,
                                        .fill_taken = dask_fill_taken,
                                        .refuse_fill = nullptr,
                                        .holding = dask_holding,
                                        .replace_planned = dask_replace_planned,
                                        .rows_without = dask_rows_without,
                                        .column_filled = dask_column_filled,
                                        .planned_columns_only = false,
                                        .frame_filled = dask_frame_filled,
                                        .column_replaced = dask_column_replaced,
                                        .statistics = dask_statistics};
const MissingPieces spark_missing_pieces{.never_missing = spark_never_missing,
                                         .fill_beside = false,
                                         .fill_taken = spark_fill_taken,
                                         .refuse_fill = spark_refuse_fill,
                                         .holding = spark_holding,
                                         .replace_planned = spark_replace_planned,
                                         .rows_without = spark_rows_without,
                                         .column_filled = spark_column_filled,
                                         .planned_columns_only = true,
                                         .frame_filled = spark_frame_filled,
                                         .column_replaced = spark_column_replaced,
                                         .statistics = spark_statistics};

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
