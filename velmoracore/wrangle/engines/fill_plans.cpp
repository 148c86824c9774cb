// A fill of missing cells and a replacement of values planned at the step as pandas makes them, on
// Dask and pandas on Spark (see wrangle.hpp: plan_fill, plan_replace): pandas' trial of the change
// on made-up cells of each column type, whether the columns hold the cells the change would touch
// (found in one pass, only where the plan depends on it), and what each engine makes of the change
// in their turn: one table of pieces per engine, for what only it knows (pandas on Spark's one type
// of value per column, categorical ones as codes, and the form a value takes in a Spark column;
// Dask's partitions, each of which would take a column type of its own).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/data/made_up_rows.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle {
namespace {

// pandas' change of the cells of one column type (a fill, a replacement), tried on made-up cells.
struct CellTrial {
  py::object cells;                              // the made-up cells before the change
  py::object changed;                            // the cells as pandas changed them
  std::optional<py::error_already_set> refusal;  // pandas' refusal of them
};
// The fill of one column as the engine makes it.
struct FillTaken {
  py::object value;    // the value in the form the engine fills the column with; empty: the engine
                       // cannot hold it there (refused where the column misses a cell)
  py::object dtype;    // pandas' type of the filled column, where the engine's would differ
  py::object retyped;  // pandas' type of the filled column where pandas changes it, which every part
                       // is to take where the column misses a cell (a part without one keeps its own)
};
// What only one engine makes of a planned fill or replacement.
struct PlanPieces {
  // Whether column `name` misses no cell whatever its rows, so that its fill changes nothing.
  bool (*never_missing)(py::handle df, py::handle name, py::handle dtype);
  // Whether a fill's trial holds a second made-up cell, one the fill leaves: pandas gives a column
  // of several values another type than a column of the filled value alone (objects, where a
  // number goes into texts).
  bool fill_beside;
  // The fill of column `name` with `value`, whose cell pandas' trial filled.
  FillTaken (*fill_taken)(py::handle df, py::handle name, py::handle dtype, const CellTrial& trial, py::handle value);
  // Raises the engine's refusal of a fill it cannot hold (TypeError); nullptr: it holds every fill.
  void (*refuse_fill)(py::handle name, py::handle dtype, py::handle value);
  // The lazy Boolean column of the cells of `column` equal to `value` (the host's own value).
  py::object (*holding)(py::object column, py::handle value);
  // The rest of the plan of a replacement that pandas' trial makes (`holds_old`: whether the column
  // holds the old value, computed at the step where asked).
  void (*replace_planned)(ReplacePlan& plan, py::handle df, py::handle name, py::handle dtype, const CellTrial& trial,
                          const std::function<bool()>& holds_old, py::handle old_value, py::handle new_value);
  // Whether each lazy Boolean column of `marks` holds a true cell, computed at once together; an
  // empty list where the engine does not (its lazy answers are then computed together).
  py::list (*any_together)(const py::list& marks);
};

bool is_category_type(py::handle dtype) { return py::str(dtype).equal(py::str("category")); }
bool is_object_type(py::handle dtype) {
  return vmr::is_instance(dtype, numpy_dtype.get()) && py::str(dtype).equal(py::str("object"));
}

// A change of the cells of one column type (a fill, a replacement) tried by pandas on made-up
// columns of that type: an empty one, whose refusal is pandas' whatever the data (it is raised at
// once), and one holding a single cell (`cell`, or a missing cell when it is empty), whose refusal
// is pandas' only where the column holds such a cell.
//
// With `beside`, the made-up column holds a second cell, a made-up value of the type that the
// change leaves as it is: the type pandas gives a column of several values (objects, where a
// number goes into texts) is not the type it infers for a column of that value alone.
CellTrial try_on_cells(py::handle dtype, py::handle cell, const std::function<py::object(py::object)>& change,
                       bool beside) {
  py::object empty = pandas_series.get()(py::list(), py::arg("dtype") = dtype);
  change(empty);
  py::object one;
  if (cell) {
    py::list cells;
    cells.append(cell);
    one = vmr::guard_exception(
        [&]() -> py::object { return pandas_series.get()(cells, py::arg("dtype") = dtype); },
        [](py::error_already_set&) -> py::object { return py::object(); });
    if (!one) return {};  // no cell of this type holds that value: there is nothing to change
  } else {
    one = empty.attr("reindex")(pandas_range_index.get()(1));
  }
  if (beside) {
    // The first made-up value that is not the cell's own (Dask makes up Booleans all true).
    py::object made_up = vmr::made_up_rows(empty);
    if (py::str(empty.attr("dtype")).equal(py::str("bool")))
      made_up = pandas_concat.get()(py::make_tuple(made_up, made_up.attr("__invert__")()));
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(made_up)); ++i) {
      py::object other = made_up.attr("iloc")[py::slice(i, i + 1, 1)];
      const bool same = cell && vmr::guard_exception(
                                    [&] { return truthy(other.attr("eq")(py::reinterpret_borrow<py::object>(cell)).attr("any")()); },
                                    [](py::error_already_set&) { return false; });
      if (same) continue;
      one = pandas_concat.get()(py::make_tuple(one, other), py::arg("ignore_index") = true);
      break;
    }
  }
  CellTrial trial;
  trial.cells = one;
  try {
    trial.changed = change(one);
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
    trial.refusal = e;
  }
  return trial;
}

// Whether each of the columns `names` of a lazy frame has a cell that `marks` (a column to its
// Boolean column) picks, computed together; or asked of `questions` (see PlanQuestions).
std::vector<bool> columns_holding(py::handle df, const std::vector<py::object>& names,
                                  const std::function<py::object(py::object)>& marks, PlanQuestions* questions,
                                  py::list (*any_together)(const py::list&)) {
  std::vector<bool> held;
  if (questions && !questions->asking) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (questions->next >= py::len(questions->answers))
        vmr::raise(PyExc_RuntimeError, "a plan asked other questions of the data than it was answered");
      held.push_back(truthy(questions->answers[questions->next++]));
    }
    return held;
  }
  py::list answers, marked;
  for (const py::object& name : names) marked.append(marks(df.attr("__getitem__")(name)));
  if (any_together && py::len(marked) > 1) answers = any_together(marked);
  if (py::len(answers) == 0)
    for (py::handle m : vmr::snapshot(marked)) answers.append(m.attr("any")());
  if (questions) {
    for (py::handle a : vmr::snapshot(answers)) questions->asked.append(a);
    return std::vector<bool>(names.size(), false);
  }
  for (py::handle a : vmr::snapshot(known_together(answers))) held.push_back(truthy(a));
  return held;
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
  if (spark_kind(column) == SparkKind::categorical) return false;
  if (truthy(column.attr("spark").attr("nullable"))) {
    // A Spark table's nullable column declared as numpy's whole numbers or Booleans: pandas reads
    // it as they are where no cell is missing, and its fill leaves them so.
    py::object dtype = column.attr("dtype");
    const std::string kind = py::str(vmr::attr_or(dtype, "kind", py::str("")));
    const bool numpy_kind = vmr::is_instance(dtype, numpy_dtype.get()) && (kind == "i" || kind == "u" || kind == "b");
    return numpy_kind && !misses_a_cell(column);
  }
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

// pandas on Spark runs a job (two) for each column's any: the columns of one frame are asked in one
// Spark select.
py::list spark_any_together(const py::list& marks) {
  auto frame_of = [](py::handle column) {
    py::object internal = spark_internal_or_none(column);
    return internal.is_none() ? internal : vmr::attr_or(internal, "spark_frame", py::none());
  };
  py::object source = frame_of(marks[0]);
  if (source.is_none()) return py::list();
  for (py::handle m : vmr::snapshot(marks))
    if (!frame_of(m).is(source)) return py::list();
  py::object F = py::reinterpret_borrow<py::object>(spark_functions.get());
  py::list reductions;
  for (size_t i = 0; i < py::len(marks); ++i)
    reductions.append(F.attr("max")(F.attr("coalesce")(marks[i].attr("spark").attr("column").attr("cast")("int"),
                                                       F.attr("lit")(0)))
                          .attr("alias")(py::str("_" + std::to_string(i))));
  py::object row = source.attr("select")(*reductions).attr("collect")()[py::int_(0)];
  py::list answers;
  for (size_t i = 0; i < py::len(marks); ++i) {
    py::object v = row[py::int_(i)];
    answers.append(py::bool_(!v.is_none() && py::int_(v).cast<long long>() > 0));
  }
  return answers;
}

// Dask's partitions each decide a column type of their own; pandas on Spark casts values to its
// columns' types and holds one type of value per column.
const PlanPieces dask_plan_pieces{.never_missing = dask_never_missing,
                                  .fill_beside = true,
                                  .fill_taken = dask_fill_taken,
                                  .refuse_fill = nullptr,
                                  .holding = dask_holding,
                                  .replace_planned = dask_replace_planned,
                                  .any_together = nullptr};
const PlanPieces spark_plan_pieces{.never_missing = spark_never_missing,
                                   .fill_beside = false,
                                   .fill_taken = spark_fill_taken,
                                   .refuse_fill = spark_refuse_fill,
                                   .holding = spark_holding,
                                   .replace_planned = spark_replace_planned,
                                   .any_together = spark_any_together};

const PlanPieces& plan_pieces(Eng e) { return e == Eng::SPARK ? spark_plan_pieces : dask_plan_pieces; }

}  // namespace

FillPlan plan_fill(py::handle df, Eng e, py::handle names, py::handle value, PlanQuestions* questions) {
  const PlanPieces& pieces = plan_pieces(e);
  FillPlan plan;
  py::dict k;
  k["value"] = value;
  auto fill = [&](py::object cells) -> py::object { return cells.attr("fillna")(**k); };
  py::object dtypes = df.attr("dtypes");
  // Columns whose fill pandas refuses (or the engine cannot hold) where they miss a cell.
  std::vector<py::object> doubtful;
  std::vector<std::optional<py::error_already_set>> refusals;  // pandas' refusal; none: the engine's
  // Columns whose fill pandas makes by changing the column's type, and that type.
  std::vector<py::object> retyping;
  std::vector<py::object> retyped_as;
  // The trial depends on the column type alone: a frame of many columns of few types makes few.
  std::vector<CellTrial> trials;
  py::dict trial_of_type;  // dtype -> its place in `trials`
  auto trial_for = [&](py::handle dtype) -> const CellTrial& {
    PyObject* known = PyDict_GetItemWithError(trial_of_type.ptr(), dtype.ptr());
    if (known) return trials[py::reinterpret_borrow<py::int_>(known).cast<size_t>()];
    const bool keyed = !PyErr_Occurred();
    if (!keyed) vmr::discard_ordinary_error();  // a type that cannot be a key is tried each time
    trials.push_back(try_on_cells(dtype, py::handle(), fill, pieces.fill_beside));
    if (keyed) trial_of_type[dtype] = py::int_(trials.size() - 1);
    return trials.back();
  };
  for (py::handle name : vmr::snapshot(names)) {  // the step's own list: the lookups run Python code
    py::object dtype = dtypes.attr("__getitem__")(name);
    if (pieces.never_missing(df, name, dtype)) continue;
    const CellTrial trial = trial_for(dtype);
    if (trial.refusal) {
      doubtful.push_back(py::reinterpret_borrow<py::object>(name));
      refusals.push_back(trial.refusal);
      continue;
    }
    if (is_missing(trial.changed.attr("iloc")[py::int_(0)])) continue;  // the value reads as missing there
    FillTaken taken = pieces.fill_taken(df, name, dtype, trial, value);
    if (!taken.value) {
      doubtful.push_back(py::reinterpret_borrow<py::object>(name));
      refusals.emplace_back();
      continue;
    }
    if (taken.retyped) {
      retyping.push_back(py::reinterpret_borrow<py::object>(name));
      retyped_as.push_back(taken.retyped);
    }
    plan.columns.append(name);
    plan.values[name] = taken.value;
    if (taken.dtype) plan.dtypes[name] = taken.dtype;
  }
  if (doubtful.empty() && retyping.empty()) return plan;
  // Whether each of them misses a cell, found in one pass for all.
  std::vector<py::object> looked_at = doubtful;
  looked_at.insert(looked_at.end(), retyping.begin(), retyping.end());
  const std::vector<bool> missing =
      columns_holding(df, looked_at, [](py::object column) -> py::object { return missing_marks(column); }, questions,
                      pieces.any_together);
  for (size_t i = 0; i < retyping.size(); ++i)
    if (missing[doubtful.size() + i]) plan.dtypes[retyping[i]] = retyped_as[i];
  for (size_t i = 0; i < doubtful.size(); ++i) {
    if (!missing[i]) continue;  // nothing to fill there, as pandas finds
    if (refusals[i]) throw *refusals[i];
    pieces.refuse_fill(doubtful[i], dtypes.attr("__getitem__")(doubtful[i]), value);
  }
  return plan;
}

ReplacePlan plan_replace(py::handle df, Eng e, py::handle name, py::handle old_value, py::handle new_value,
                         PlanQuestions* questions) {
  const PlanPieces& pieces = plan_pieces(e);
  ReplacePlan plan;
  plan.old_value = py::reinterpret_borrow<py::object>(old_value);
  plan.new_value = py::reinterpret_borrow<py::object>(new_value);
  py::object dtype = df.attr("dtypes").attr("__getitem__")(name);
  CellTrial trial = try_on_cells(
      dtype, old_value, [&](py::object cells) -> py::object { return cells.attr("replace")(old_value, new_value); },
      true);
  auto holds_old = [&]() -> bool {
    std::vector<py::object> names{py::reinterpret_borrow<py::object>(name)};
    // The old value as a cell of the column's type holds it (a date, not its text).
    py::object looked_for = trial.cells ? py::object(trial.cells.attr("iloc")[py::int_(0)]) : plan.old_value;
    // (as the host's own value: pandas on Spark compares its Boolean columns with those only)
    if (vmr::is_instance(looked_for, numpy_scalar.get())) looked_for = looked_for.attr("item")();
    return columns_holding(df, names, [&](py::object column) { return pieces.holding(std::move(column), looked_for); },
                           questions, pieces.any_together)[0];
  };
  if (trial.refusal) {
    if (holds_old()) throw *trial.refusal;
    plan.changes = false;  // pandas refuses only the cells it would change, and there are none
    return plan;
  }
  // No cell of the column's type holds the old value: pandas finds nothing to replace.
  if (!trial.changed) {
    plan.changes = false;
    return plan;
  }
  pieces.replace_planned(plan, df, name, dtype, trial, holds_old, old_value, new_value);
  return plan;
}

}  // namespace wrangle
