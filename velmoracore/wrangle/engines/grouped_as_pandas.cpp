// Group by on Dask and pandas on Spark (the step itself, and pandas' own calls on pandas frames, are
// kinds/groups.cpp's). The groups are
// computed at the step, in one pass over the source: by the engine's own aggregation where it
// answers as pandas does, otherwise by pandas itself on the complete rows of each group (the rows
// gathered by key, in their order). The small result is put in pandas' order and column types,
// with pandas' rows for unused categories, and given back as a frame of the engine. pandas'
// errors are raised at the step: those a column's type decides from a trial on made-up rows,
// those its values decide (a column of objects, a function of the user's) by the computation
// itself. Every form pandas takes goes that way (functions, a text or a tuple for a list, index
// levels for keys, labels that repeat or have levels), or fails as pandas fails on the frame's first
// rows, or is refused, naming the engine: the engine's own group by of the step's form as it stands
// answers otherwise than pandas.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "executor.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "wrangle.hpp"

namespace wrangle {

bool observed_by_default() {
  static signed char known = 0;
  if (known == 0) {
    py::object parameters = inspect_signature.get()(pandas_frame.get().attr("groupby")).attr("parameters");
    py::object given = parameters.attr("get")("observed");
    known = !given.is_none() && py::object(given.attr("default")).is(py::bool_(true)) ? 1 : -1;
  }
  return known > 0;
}

namespace {

// ---- the kinds of columns a group by tells apart -----------------------------------------------

bool is_category(py::handle dtype) { return vmr::is_instance(dtype, pandas_categorical_dtype.get()); }

// numpy's column of Python objects, whose values may be of any type.
bool is_objects(py::handle dtype) {
  return vmr::is_instance(dtype, numpy_dtype.get()) && std::string(py::str(dtype.attr("kind"))) == "O";
}

// Whether the values decide pandas' errors of an aggregation of a column of this type: a column of
// objects (whose values may be of any type), or an aggregation given as a function of the user's.
bool by_values(py::handle dtype, py::handle agg) { return is_objects(dtype) || PyCallable_Check(agg.ptr()); }

// ---- small pandas helpers --------------------------------------------------------------------

// Two made-up rows of one column type: values of the type without missing cells, a category
// code 0 for categorical columns. `distinct`: the second row holds another value (for keys whose
// two rows are to form two groups).
py::object made_up_column(py::handle dtype, bool distinct) {
  if (vmr::is_instance(dtype, pandas_categorical_dtype.get())) {
    const bool has_categories = py::len(dtype.attr("categories")) > 0;
    py::list codes;
    codes.append(has_categories ? 0 : -1);
    codes.append(has_categories ? 0 : -1);
    return pandas_series.get()(pandas_categorical.get().attr("from_codes")(codes, py::arg("dtype") = dtype));
  }
  const std::string kind = py::str(dtype.attr("kind"));
  const char k = kind.empty() ? '?' : kind[0];
  return vmr::guard_exception(
      [&]() -> py::object {
        py::list values;
        py::object column;
        if (k == 'M' || k == 'm') {
          values.append(k == 'M' ? "2000-01-01" : "1s");
          values.append(distinct ? (k == 'M' ? "2000-01-02" : "2s") : (k == 'M' ? "2000-01-01" : "1s"));
          column = pandas_series.get()(k == 'M' ? pandas_to_datetime.get()(values) : pandas_to_timedelta.get()(values));
          py::object zone = vmr::attr_or(dtype, "tz", py::none());
          if (!zone.is_none()) column = column.attr("dt").attr("tz_localize")(zone);
        } else {
          if (k == 'b') {
            values.append(true);
            values.append(!distinct);
          } else if (k == 'i' || k == 'u') {
            values.append(1);
            values.append(distinct ? 2 : 1);
          } else if (k == 'f' || k == 'c') {
            values.append(1.0);
            values.append(distinct ? 2.0 : 1.0);
          } else {
            values.append("foo");
            values.append(distinct ? "bar" : "foo");
          }
          column = pandas_series.get()(values);
        }
        return column.attr("astype")(dtype);
      },
      [&](py::error_already_set&) -> py::object {
        py::list none;
        none.append(py::none());
        none.append(py::none());
        return pandas_series.get()(none, py::arg("dtype") = dtype);
      });
}

// Two made-up rows of the columns `dtypes` names (label -> type). `reduced`: the categorical keys
// keep only the category the rows use, so no group is empty; `distinct`: the keys that are not
// categorical hold two values each.
py::object made_up_rows(py::handle dtypes, py::handle keys, bool reduced, bool distinct) {
  py::list labels, columns;
  for (py::handle item : vmr::snapshot_items(dtypes)) {
    py::object label = py::reinterpret_borrow<py::tuple>(item)[0];
    py::object dtype = py::reinterpret_borrow<py::tuple>(item)[1];
    const bool key = vmr::contains(keys, label);
    py::object column = made_up_column(dtype, distinct && key);
    if (reduced && key && vmr::is_instance(dtype, pandas_categorical_dtype.get()) && py::len(dtype.attr("categories")) > 0)
      column = column.attr("cat").attr("set_categories")(dtype.attr("categories")[py::slice(0, 1, 1)]);
    labels.append(label);
    columns.append(column);
  }
  py::object frame = pandas_concat.get()(columns, py::arg("axis") = 1);
  frame.attr("columns") = labels;
  return frame;
}

// The step's library calls on a pandas frame of its own (made-up rows, computed groups), up to the
// labels: pandas' answer or pandas' error. pandas' choices are given, as pandas makes them, so the
// calls say nothing to the user (pandas' notice that a default will change is for the user's own).
py::object aggregate(py::handle frame, py::handle columns, py::handle aggregations, py::handle names) {
  py::object grouped = frame.attr("groupby")(columns, py::arg("observed") = observed_by_default()).attr("agg")(aggregations);
  grouped.attr("columns") = names;
  return grouped;
}

// ---- the plan of a group by on a lazy engine -------------------------------------------------

struct Plan {
  Eng engine = Eng::OTHER;  // the lazy engine the plan is made for (plan_group_by sets it)
  py::list keys;     // the grouping columns
  py::list needed;   // the grouping columns, then the summarised ones, each once
  py::dict dtypes;   // needed -> its type
  py::list inner;    // one label of the computed groups per (column, aggregation)
  py::list types;    // per aggregation: pandas' column type where every group has rows, or None
  bool values_decide = false;  // the values decide pandas' errors of an aggregation (see by_values)
  bool engine_made = false;    // every aggregation is the engine's own
  bool by_index = false;       // an aggregation gives index labels (idxmin, idxmax)
  // A categorical key beside another: pandas' groups are every combination of the categories and
  // the other keys' values, also those of rows another key of which is missing (phantoms).
  bool phantoms = false;
  bool categorical_key = false;
  // pandas' error of an aggregation its column's type decides, where one fails (and its place);
  // with the aggregations of columns of objects before it, which may fail first.
  py::object doomed;
  Py_ssize_t doomed_at = 0;
  py::dict before;
  py::list before_inner;
};

// What the engine's own group by of `aggregations` reads and makes.
EngineGroups engine_groups_of(const Plan& plan, py::handle aggregations, py::list inner) {
  return EngineGroups{plan.keys, plan.dtypes, py::reinterpret_borrow<py::object>(aggregations), std::move(inner)};
}

// `visit(column, aggregation, place)` for each aggregation of the dictionary, in its order (the
// order of the result's columns), until it returns false.
template <class Visit>
void each_aggregation(py::handle aggregations, Visit&& visit) {
  Py_ssize_t place = 0;
  for (py::handle item : vmr::snapshot_items(aggregations)) {
    py::object column = py::reinterpret_borrow<py::tuple>(item)[0];
    for (py::handle agg : vmr::snapshot(py::reinterpret_borrow<py::tuple>(item)[1]))
      if (!visit(column, py::reinterpret_borrow<py::object>(agg), place++)) return;
  }
}

// One aggregation of one column, as the dictionary the library takes.
py::dict single_aggregation(py::handle column, py::handle agg) {
  py::list single;
  single.append(agg);
  py::dict one;
  one[column] = single;
  return one;
}

// pandas' step with one aggregation on the made-up rows: its one column.
py::object aggregate_one(py::handle rows, py::handle columns, py::handle column, py::handle agg, py::handle name) {
  py::list names;
  names.append(name);
  py::object answer = aggregate(rows, columns, single_aggregation(column, agg), names);
  return answer.attr("iloc")[py::make_tuple(py::slice(0, py::len(answer), 1), py::int_(0))];
}

[[noreturn]] void refuse_no_summary(Eng e, py::handle frame, py::handle columns, py::handle aggregations) {
  py::list rowwise;
  each_aggregation(aggregations, [&](py::handle column, py::handle agg, Py_ssize_t) {
    const bool rows = vmr::guard_exception(
        [&] { return py::len(aggregate_one(frame, columns, column, agg, py::str("x"))) != 1; },
        [](py::error_already_set&) { return false; });
    if (rows && !vmr::contains(rowwise, agg)) rowwise.append(agg);
    return true;
  });
  py::str shown = py::str(", ").attr("join")(rowwise);
  vmr::raise(PyExc_ValueError,
             "Group by with %U gives one value per row, not one per group; on %s the group-by step takes only "
             "aggregations that summarise each group (sum, mean, min, max, count, nunique, first, last, median, ...)",
             shown.ptr(), engine_called(e));
}

// The plan of the step on a frame of the types `types` (its dtypes, by label): its types are a rule
// over the keys' and values' types, pandas' answer on made-up rows of them, never on the frame's rows.
Plan plan_group_by(py::handle types, Eng e, py::handle columns, py::handle aggregations, py::handle names) {
  Plan plan;
  plan.engine = e;
  plan.keys = PyList_Check(columns.ptr()) ? listed(columns) : py::list();
  if (!PyList_Check(columns.ptr())) plan.keys.append(columns);
  for (py::handle key : vmr::snapshot(plan.keys))
    if (!vmr::contains(plan.needed, key)) plan.needed.append(key);
  for (py::handle column : vmr::snapshot(aggregations))
    if (!vmr::contains(plan.needed, column)) plan.needed.append(column);
  // (the types the engine declares: Dask's meta's)
  for (py::handle label : vmr::snapshot(plan.needed)) plan.dtypes[label] = types.attr("__getitem__")(label);
  bool other_key = false;
  for (py::handle key : vmr::snapshot(plan.keys)) (is_category(plan.dtypes[key]) ? plan.categorical_key : other_key) = true;
  plan.phantoms = plan.categorical_key && other_key;
  each_aggregation(aggregations, [&](py::handle column, py::handle agg, Py_ssize_t place) {
    if (by_values(plan.dtypes[column], agg)) plan.values_decide = true;
    const std::string name = py::str(agg);
    if (name == "idxmin" || name == "idxmax") plan.by_index = true;
    plan.inner.append(unused_label("__vmr_agg_" + std::to_string(place) + "__", plan.needed));
    return true;
  });
  // pandas on made-up rows of the same types: the errors the types decide, raised here, and the
  // column types pandas gives.
  py::object rows = made_up_rows(plan.dtypes, plan.keys, true, false);
  std::optional<py::error_already_set> whole_failure;
  bool tried = vmr::guard_exception(
      [&] {
        py::object answer = aggregate(rows, columns, aggregations, names);
        if (py::len(answer) != 1) refuse_no_summary(e, rows, columns, aggregations);
        plan.types = listed(answer.attr("dtypes"));
        answer.attr("reset_index")();  // a label the keys have already: pandas' error
        return true;
      },
      [&](py::error_already_set& err) {
        // Made-up texts say nothing of a column of objects, whose values may be numbers (nor do
        // made-up values of a function's): each aggregation is tried alone, and only those the
        // values do not decide decide here. An empty group (of an unused category) can make an
        // earlier one fail first.
        if (!plan.values_decide && !plan.categorical_key) throw;
        whole_failure = err;
        return false;
      });
  if (!tried) {
    // pandas stops at the first aggregation that fails. One of a column of objects fails or not
    // by the values; where a later one fails by its type, the step fails either way, and which
    // error it raises is told by computing the aggregations of objects before it.
    bool each_answered = true;
    each_aggregation(aggregations, [&](py::handle column, py::handle agg, Py_ssize_t place) {
      const bool objects = by_values(plan.dtypes[column], agg);
      py::object type = vmr::guard_exception(
          [&]() -> py::object {
            py::object answer = aggregate_one(rows, columns, column, agg, names[py::int_(place)]);
            if (py::len(answer) != 1) refuse_no_summary(e, rows, columns, aggregations);
            return answer.attr("dtype");
          },
          [&](py::error_already_set& err) -> py::object {
            each_answered = false;
            if (!objects) {
              plan.doomed = err.value();
              plan.doomed_at = place;
            }
            return py::none();
          });
      if (objects && !plan.doomed) {
        if (!vmr::contains(plan.before, column)) plan.before[column] = py::list();
        plan.before[column].attr("append")(agg);
        plan.before_inner.append(plan.inner[py::int_(place)]);
      }
      plan.types.append(type);
      return !plan.doomed;
    });
    if (plan.doomed) return plan;
    // Each aggregation answers alone where the whole does not: what fails is the step's form (a
    // label the keys have already), whatever the values.
    if (each_answered) throw *whole_failure;
  }
  plan.engine_made = tried && !plan.phantoms && engine_groups_as_pandas(e, engine_groups_of(plan, aggregations, plan.inner));
  if (plan.engine_made) {
    // pandas sums (and multiplies) small whole numbers in 64 bits and gives the column's own type
    // back where every group's answer fits in it: the type that holds every answer is the 64-bit one.
    each_aggregation(aggregations, [&](py::handle column, py::handle agg, Py_ssize_t place) {
      const std::string name = py::str(agg);
      if (name != "sum" && name != "prod") return true;
      py::object dtype = plan.dtypes[column];
      if (is_category(dtype) || vmr::has_attr(dtype, "pyarrow_dtype")) return true;
      const std::string kind = py::str(dtype.attr("kind"));
      if ((kind != "i" && kind != "u") || py::int_(dtype.attr("itemsize")).cast<int>() == 8) return true;
      const bool masked = !vmr::is_instance(dtype, numpy_dtype.get());
      const char* wide = masked ? (kind == "u" ? "UInt64" : "Int64") : (kind == "u" ? "uint64" : "int64");
      plan.types[py::int_(place)] = pandas_series.get()(py::list(), py::arg("dtype") = wide).attr("dtype");
      return true;
    });
  }
  return plan;
}

// ---- the groups of one part, computed where the part is ------------------------------------

// The aggregation of the complete groups of one pandas part (keys, then one column per
// aggregation under the inner labels): pandas' own, on the rows in their order. With `phantoms`
// set, a pair: the groups, and the distinct keys of the rows left out for a missing key.
py::object groups_of_part(py::handle self, py::object part) {
  py::object keys = self.attr("keys");
  auto aggregated = [&](py::handle spec) {
    return part.attr("groupby")(keys, py::arg("observed") = true, py::arg("sort") = false, py::arg("dropna") = true)
        .attr("agg")(spec);
  };
  py::object spec = self.attr("spec");
  py::object grouped = vmr::guard_exception(
      [&] { return aggregated(spec); },
      [&](py::error_already_set& err) -> py::object {
        // Where values decide, the part that fails tells which aggregation failed: pandas on the
        // whole frame raises the error of the first one that fails on any part.
        if (!truthy(self.attr("values_decide"))) throw;
        py::object failure = py::make_tuple("failed", py::len(self.attr("inner")), err.value());
        each_aggregation(spec, [&](py::handle column, py::handle agg, Py_ssize_t place) {
          py::object failed = vmr::guard_exception(
              [&]() -> py::object {
                aggregated(single_aggregation(column, agg));
                return py::object();
              },
              [&](py::error_already_set& one) { return one.value(); });
          if (failed) failure = py::make_tuple("failed", place, failed);
          return !failed;
        });
        return failure;
      });
  if (PyTuple_Check(grouped.ptr())) return grouped;
  grouped.attr("columns") = self.attr("inner");
  grouped = grouped.attr("reset_index")();
  if (!truthy(self.attr("phantoms"))) return grouped;
  py::object key_cells = part.attr("__getitem__")(keys);
  py::object left_out = key_cells.attr("isna")().attr("any")(py::arg("axis") = 1);
  return py::make_tuple(grouped, key_cells.attr("__getitem__")(left_out).attr("drop_duplicates")());
}

py::object group_part_call(py::handle self, py::object part) { return groups_of_part(self, part); }

// What the groups of a step are computed of: the aggregations and their inner labels.
struct Work {
  py::object spec;
  py::list inner;
};

py::object part_function(const Plan& plan, const Work& work) {
  py::object fn = group_part_class.get()();
  fn.attr("keys") = plan.keys;
  fn.attr("spec") = work.spec;
  fn.attr("inner") = work.inner;
  fn.attr("phantoms") = py::bool_(plan.phantoms);
  fn.attr("values_decide") = py::bool_(plan.values_decide);
  return fn;
}

// ---- the groups, computed where the rows are -----------------------------------------------------

// The computed groups: one row per group with rows, in any order; with `phantoms`, the keys of
// the rows left out for a missing key (an empty object otherwise).
struct Groups {
  py::object frame;
  py::object phantoms;
};

// A part's failure: ("failed", the place of the aggregation that failed, pandas' error).
bool failed_part(py::handle part) { return PyTuple_Check(part.ptr()) && py::len(part) == 3; }

Groups joined_groups(py::handle parts, const Plan& plan, const Work& work) {
  py::list frames, phantoms;
  py::object first_failure;
  for (py::handle part : vmr::snapshot(parts)) {
    if (failed_part(part)) {
      if (!first_failure || vmr::compares(py::reinterpret_borrow<py::tuple>(part)[1], first_failure[py::int_(1)], Py_LT))
        first_failure = py::reinterpret_borrow<py::object>(part);
    }
  }
  if (first_failure) {
    py::object raised = first_failure[py::int_(2)];
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
    vmr::rethrow();
  }
  for (py::handle part : vmr::snapshot(parts)) {
    py::object groups = py::reinterpret_borrow<py::object>(part);
    if (plan.phantoms) {
      phantoms.append(py::reinterpret_borrow<py::tuple>(part)[1]);
      groups = py::reinterpret_borrow<py::tuple>(part)[0];
    }
    if (py::len(groups) > 0) frames.append(groups);
  }
  // pandas gives a part's key of objects the type its values share (bool for True alone, int64 for
  // 1): joined, the parts' keys would become numbers (True as 1, 1 as 1.0) where the frame's
  // group keeps the key pandas meets first as it is.
  if (py::len(frames) > 1) {
    for (py::handle key : vmr::snapshot(plan.keys)) {
      if (!equals(py::str(plan.dtypes[key]), py::str("object"))) continue;
      for (py::handle frame : vmr::snapshot(frames)) {
        py::object column = frame.attr("__getitem__")(key);
        if (!equals(py::str(column.attr("dtype")), py::str("object"))) set_column(frame, key, column.attr("astype")("object"));
      }
    }
  }
  Groups out;
  if (py::len(frames) == 0) {
    py::object none = made_up_rows(plan.dtypes, plan.keys, false, false).attr("iloc")[py::slice(0, 0, 1)];
    py::object fn = part_function(plan, work);
    fn.attr("phantoms") = false;
    frames.append(groups_of_part(fn, none));
  }
  out.frame = py::len(frames) == 1 ? py::object(frames[0]) : pandas_concat.get()(frames, py::arg("ignore_index") = true);
  if (py::len(phantoms) > 0) out.phantoms = pandas_concat.get()(phantoms, py::arg("ignore_index") = true);
  return out;
}

// The groups by the engine's own aggregation where each is the engine's own, else by pandas on the
// complete rows of each group, gathered where they are (the rows left out for a missing key only
// where they tell pandas' groups).
Groups computed_groups(py::handle df, const Plan& plan, const Work& work) {
  if (plan.engine_made) return Groups{engine_groups(df, plan.engine, engine_groups_of(plan, work.spec, work.inner)), py::object()};
  const ByKeys by{plan.keys, plan.dtypes, plan.phantoms, plan.by_index};
  return joined_groups(gathered_by_keys(df, plan.engine, by, part_function(plan, work)), plan, work);
}

// ---- pandas' answer from the computed groups ---------------------------------------------------

// pandas' groups of the keys of the computed groups (with the phantoms): the same keys give
// pandas' combinations and their order.
py::object pandas_groups(const Groups& groups, const Plan& plan, py::handle columns) {
  py::object key_rows = groups.frame.attr("__getitem__")(plan.keys);
  if (groups.phantoms)
    key_rows = pandas_concat.get()(py::make_tuple(key_rows, groups.phantoms), py::arg("ignore_index") = true);
  return key_rows.attr("groupby")(columns, py::arg("observed") = observed_by_default(), py::arg("sort") = true, py::arg("dropna") = true)
      .attr("size")()
      .attr("index");
}

// Made-up rows with the keys' real categories and a combination of keys without rows: pandas'
// values for an empty group, and its column types where groups are empty.
py::object rows_with_empty_groups(const Groups& groups, const Plan& plan) {
  py::dict types;
  for (py::handle item : vmr::snapshot_items(plan.dtypes)) {
    py::object label = py::reinterpret_borrow<py::tuple>(item)[0];
    types[label] = vmr::contains(plan.keys, label) ? py::object(groups.frame.attr("__getitem__")(label).attr("dtype"))
                                                    : py::object(py::reinterpret_borrow<py::tuple>(item)[1]);
  }
  return made_up_rows(types, plan.keys, false, true);
}

// The computed groups as pandas gives them: in pandas' order of the keys, with pandas' column
// types, and, where a key is categorical, a row for each combination without rows, holding
// pandas' values for an empty group.
py::object pandas_answer(const Groups& groups, const Plan& plan, py::handle columns, py::handle aggregations,
                         py::handle names) {
  py::object frame = groups.frame;
  py::object index = pandas_groups(groups, plan, columns);
  // The engine's own aggregations give the engine's types (float64 for a mean of float32).
  // pandas' own on the parts give pandas' types: where they differ by part (pandas gives a
  // whole-number type where every value is whole), the parts' columns joined give pandas' type.
  if (py::len(index) == py::len(frame))
    return in_pandas_order(frame, columns, index, plan.inner, plan.engine_made ? plan.types : py::list(), names);
  py::dict data;
  const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(plan.inner));
  {
    py::object rows = rows_with_empty_groups(groups, plan);
    py::object empty =
        rows.attr("groupby")(columns, py::arg("observed") = observed_by_default(), py::arg("sort") = true, py::arg("dropna") = true)
            .attr("size")();
    py::object at = numpy_flatnonzero.get()(empty.attr("to_numpy")().attr("__eq__")(0));
    // Per aggregation: pandas' column (of the made-up groups) where groups are empty, or an empty
    // object where pandas fails on made-up objects (the real ones answered).
    py::list made;
    py::object whole = vmr::guard_exception(
        [&] { return aggregate(rows, columns, aggregations, names); },
        [&](py::error_already_set&) -> py::object {
          if (!plan.values_decide) throw;
          return py::object();
        });
    each_aggregation(aggregations, [&](py::handle column, py::handle agg, Py_ssize_t place) {
      if (whole) {
        made.append(whole.attr("iloc")[py::make_tuple(py::slice(0, py::len(whole), 1), py::int_(place))]);
        return true;
      }
      made.append(vmr::guard_exception(
          [&]() -> py::object { return aggregate_one(rows, columns, column, agg, names[py::int_(place)]); },
          [&](py::error_already_set&) -> py::object {
            if (!by_values(plan.dtypes[column], agg)) throw;
            return py::none();
          }));
      return true;
    });
    py::object by_key = frame.attr("set_index")(plan.keys);
    py::object present = pandas_series.get()(true, py::arg("index") = by_key.attr("index"))
                             .attr("reindex")(index, py::arg("fill_value") = false)
                             .attr("to_numpy")();
    for (Py_ssize_t j = 0; j < count; ++j) {
      py::object column = by_key.attr("__getitem__")(plan.inner[j]).attr("astype")("object").attr("reindex")(index);
      py::object pandas_column = made[j];
      py::object fill = py::float_(NAN);
      if (!pandas_column.is_none() && py::len(at) > 0) fill = pandas_column.attr("iloc")[at[py::int_(0)]];
      column = column.attr("where")(present, fill);
      column = pandas_column.is_none() ? column.attr("infer_objects")() : column.attr("astype")(pandas_column.attr("dtype"));
      data[py::int_(j)] = column.attr("array");
    }
  }
  py::object answer = pandas_frame.get()(data, py::arg("index") = index);
  answer.attr("columns") = names;
  return answer.attr("reset_index")();
}

// ---- groups the engine computes with the frame's later work -------------------------------------
//
// Where every aggregation is the engine's own and no key is categorical (so that pandas has no
// group without rows), pandas' answer is the engine's groups in pandas' order of the keys and in
// pandas' column types. The step then hands back the engine's own group by, put in that order and
// those types, and waits for nothing: the groups are computed with whatever comes after, in the one
// pass that reads the source (on a cluster that pass starts on the workers as the step returns).

bool engine_answers(const Plan& plan) { return plan.engine_made && !plan.categorical_key && !plan.phantoms; }

// A step one aggregation of which pandas refuses by its column's type: pandas' error of the first
// aggregation that fails. Those of objects before it fail first where their values make them fail;
// where the keys leave a group empty (an unused category), one before it may fail for that.
[[noreturn]] void raise_first_failure(py::handle df, Plan& plan, py::handle columns, py::handle aggregations,
                                      py::handle names) {
  Groups groups;
  if (py::len(plan.before) > 0) groups = computed_groups(df, plan, Work{plan.before, plan.before_inner});
  if (plan.categorical_key) {
    if (!groups.frame) {
      py::dict sizes;
      py::list size;
      size.append("size");
      sizes[vmr::snapshot(aggregations)[0]] = size;
      py::list inner;
      inner.append(plan.inner[0]);
      plan.values_decide = false;
      groups = computed_groups(df, plan, Work{sizes, inner});
    }
    if (py::len(pandas_groups(groups, plan, columns)) > py::len(groups.frame)) {
      py::object rows = rows_with_empty_groups(groups, plan);
      each_aggregation(aggregations, [&](py::handle column, py::handle agg, Py_ssize_t place) {
        if (place >= plan.doomed_at) return false;
        aggregate_one(rows, columns, column, agg, names[py::int_(place)]);
        return true;
      });
    }
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(plan.doomed.ptr())), plan.doomed.ptr());
  vmr::rethrow();
}

// ---- the step ----------------------------------------------------------------------------------

// The grouping columns and the aggregations in the forms the lazy engines' path serves: names of
// columns (one, or a list) that name no index level, a dictionary from columns to lists of
// aggregation names, on a frame whose column labels are unique.
bool plain_form(py::handle df, py::handle columns, py::handle aggregations) {
  if (!PyDict_CheckExact(aggregations.ptr()) || PyDict_Size(aggregations.ptr()) == 0) return false;
  py::object labels = df.attr("columns");
  if (!truthy(labels.attr("is_unique")) || py::int_(labels.attr("nlevels")).cast<int>() != 1) return false;
  for (py::handle item : vmr::snapshot_items(aggregations)) {
    py::object column = py::reinterpret_borrow<py::tuple>(item)[0];
    py::object list = py::reinterpret_borrow<py::tuple>(item)[1];
    if (!vmr::contains(labels, column) || !PyList_Check(list.ptr()) || py::len(list) == 0) return false;
    for (py::handle agg : vmr::snapshot(list))
      if (!PyUnicode_Check(agg.ptr())) return false;
  }
  py::list keys;
  if (PyList_Check(columns.ptr())) keys = listed(columns);
  else keys.append(columns);
  if (py::len(keys) == 0) return false;
  py::list seen;
  py::list levels = index_level_names(df);
  for (py::handle key : vmr::snapshot(keys)) {
    if (PyObject_Hash(key.ptr()) == -1) {
      vmr::discard_ordinary_error();
      return false;
    }
    // (a key that names a level too is one pandas finds ambiguous)
    if (!vmr::contains(labels, key) || vmr::contains(seen, key) || vmr::contains(levels, key)) return false;
    seen.append(key);
  }
  return true;
}

// ---- the step's other forms on the lazy engines ---------------------------------------------------
//
// pandas takes more than plain_form: aggregations given as functions, as one text or as a tuple,
// keys that are index levels, a frame whose other labels repeat or have several levels. These are
// put in the plain form (the grouped columns and index levels under labels of their own, each
// aggregation a list of them), and pandas' labels given to the answer. Any other form (no key, a key
// the frame lacks or has twice, an aggregation of a label that repeats) fails as pandas fails on the
// frame's first rows, or, where pandas answers there, is refused, naming the engine.

struct Form {
  py::object frame;            // the frame grouped; empty: a form the lazy path does not serve
  py::object columns;          // its grouping
  py::dict aggregations;       // its columns, each to a list of aggregations
  bool labelled = false;       // the answer takes pandas' labels, not the plan's (see answer_labels)
  bool by_text = false;        // an aggregation is one text, which the step's names take letter by letter
  bool none_asked = false;     // no aggregation is asked (pandas' answer holds no group)
};

// Where the frame's column labels `labels` hold `label`: its position where one column does, -1
// where none does, -2 where several do or it is no label at all.
Py_ssize_t place_of(py::handle labels, py::handle label) {
  if (PyObject_Hash(label.ptr()) == -1) {
    vmr::discard_ordinary_error();
    return -2;
  }
  if (!vmr::contains(labels, label)) return -1;
  py::object at = labels.attr("get_loc")(label);  // (a slice or a mask where several hold it)
  return PyLong_Check(at.ptr()) || vmr::is_instance(at, numpy_integer.get()) ? py::int_(at).cast<Py_ssize_t>() : -2;
}

Form served_form(py::handle df, py::handle columns, py::handle aggregations) {
  Form f;
  if (!PyDict_Check(aggregations.ptr())) return f;
  py::object labels = df.attr("columns");
  py::list levels = index_level_names(df);
  py::list keys;
  if (PyList_Check(columns.ptr())) keys = listed(columns);
  else keys.append(columns);
  if (py::len(keys) == 0) return f;
  std::vector<Py_ssize_t> key_places;  // each key's column, or -1: an index level
  bool by_level = false;
  py::list seen;
  for (py::handle key : vmr::snapshot(keys)) {
    const Py_ssize_t at = place_of(labels, key);
    if (at == -2 || vmr::contains(seen, key)) return f;
    const bool level = !key.is_none() && vmr::contains(levels, key);
    if ((at >= 0) == level) return f;  // none, or both (pandas finds it ambiguous)
    seen.append(key);
    key_places.push_back(at);
    by_level = by_level || level;
  }
  py::list summarised, lists;
  std::vector<Py_ssize_t> places;
  for (py::handle item : vmr::snapshot_items(aggregations)) {
    py::object column = py::reinterpret_borrow<py::tuple>(item)[0];
    py::object value = py::reinterpret_borrow<py::tuple>(item)[1];
    const Py_ssize_t at = place_of(labels, column);
    if (at < 0) return f;
    py::list aggs;
    if (PyUnicode_Check(value.ptr())) {
      aggs.append(value);
      f.by_text = true;
    } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
      aggs = listed(value);
    } else {
      return f;
    }
    if (py::len(aggs) == 0) continue;  // pandas leaves the column out
    summarised.append(column);
    lists.append(aggs);
    places.push_back(at);
  }
  if (places.empty()) {
    f.none_asked = true;
    return f;
  }
  if (truthy(labels.attr("is_unique")) && py::int_(labels.attr("nlevels")).cast<int>() == 1 && !by_level) {
    f.frame = py::reinterpret_borrow<py::object>(df);
    f.columns = py::reinterpret_borrow<py::object>(columns);
    for (size_t i = 0; i < places.size(); ++i) f.aggregations[summarised[i]] = lists[i];
    return f;
  }
  // Every column under a label of its own, the index levels grouped by beside them; the frame of
  // the columns the step reads.
  py::list own;
  const Py_ssize_t width = static_cast<Py_ssize_t>(py::len(labels));
  for (Py_ssize_t i = 0; i < width; ++i) own.append(py::str("__vmr_column_" + std::to_string(i) + "__"));
  py::object frame = relabelled(py::reinterpret_borrow<py::object>(df), own);
  py::list grouping, needed;
  for (size_t i = 0; i < key_places.size(); ++i) {
    if (key_places[i] >= 0) {
      grouping.append(own[key_places[i]]);
      continue;
    }
    py::str label("__vmr_level_" + std::to_string(i) + "__");
    // (the level's values beside the frame's rows, as both engines give them)
    set_column(frame, label, frame.attr("index").attr("to_frame")().attr("__getitem__")(keys[i]));
    grouping.append(label);
  }
  for (py::handle key : grouping) needed.append(key);
  for (size_t i = 0; i < places.size(); ++i) {
    py::object label = own[places[i]];
    if (!vmr::contains(needed, label)) needed.append(label);
    f.aggregations[label] = lists[i];
  }
  f.frame = frame.attr("__getitem__")(needed);
  f.columns = grouping;
  f.labelled = true;
  return f;
}

// The labels pandas gives the answer grouped `by` (the step's own grouping) whose aggregations'
// columns are labelled `names`: the keys first, as its reset_index puts them, which raises pandas'
// error for a label the keys have already.
py::object answer_labels(py::handle by, py::handle names) {
  py::list keys;
  if (PyList_Check(by.ptr())) keys = listed(by);
  else keys.append(by);
  py::object index;
  if (py::len(keys) == 1) {
    index = pandas_index.get()(py::list(), py::arg("name") = keys[0]);
  } else {
    py::list arrays;
    for (size_t i = 0; i < py::len(keys); ++i) arrays.append(py::list());
    index = pandas_multi_index.get().attr("from_arrays")(arrays, py::arg("names") = keys);
  }
  return pandas_frame.get()(py::arg("index") = index, py::arg("columns") = names).attr("reset_index")().attr("columns");
}

// A step whose answer pandas fails to label, once every aggregation has answered (`error`: its
// failure): one given as a text, whose names the step takes letter by letter where pandas makes one
// column, or a name the keys have already. Those the values decide may fail before.
void doomed_by_labels(Plan& plan, py::handle aggregations, py::object error) {
  plan.doomed = std::move(error);
  each_aggregation(aggregations, [&](py::handle column, py::handle agg, Py_ssize_t place) {
    plan.doomed_at = place + 1;
    if (by_values(plan.dtypes[column], agg)) {
      if (!vmr::contains(plan.before, column)) plan.before[column] = py::list();
      plan.before[column].attr("append")(agg);
      plan.before_inner.append(plan.inner[py::int_(place)]);
    }
    return true;
  });
}

// A form the lazy path does not serve: pandas' own step on the frame's first rows, whose failure is
// the step's; where pandas answers there, the form is refused, save one that asks no aggregation,
// whose answer (no groups) is pandas' whatever the rows.
py::object unserved(py::handle df, Eng e, py::handle columns, py::handle aggregations, py::handle names, bool none_asked) {
  py::object rows = first_rows(df, e).rows;
  py::object answer = aggregate(rows, columns, aggregations, names).attr("reset_index")();
  if (none_asked) return answer;
  py::object shown_columns = py::reinterpret_borrow<py::object>(columns);
  py::object shown_aggregations = py::reinterpret_borrow<py::object>(aggregations);
  vmr::raise(PyExc_ValueError,
             "Group by of COLUMN_LIST %R with GROUP_BY_AGG_DICT %R cannot run on %s: the group-by step takes, as "
             "its grouping, the names of columns or index levels of the frame, each once, and each aggregation "
             "as a list of names or functions",
             shown_columns.ptr(), shown_aggregations.ptr(), engine_called(e));
}

// ---- the step's declared lazy work (executor.hpp) -------------------------------------------------
//
// What the step knows at the step: its form, its plan, and, where pandas answers itself (or the step
// fails by its form or its types), the answer, computed here from the groups gathered where the rows
// are. Where the engine's own group by answers as pandas does, nothing is computed here: its plan is
// the result, in the rule's types.

// What the step knows once planned: `answer` (pandas' answer computed at the step, or None) and
// `labels` (pandas' labels of the result where they are not the plan's, or None); where the engine
// answers, the plan the result is made of: the frame grouped, its grouping, aggregations, names and
// the rule's types of its keys and aggregations.
py::dict known_answer(py::object answer, py::handle labels) {
  py::dict known;
  known["answer"] = answer;
  known["labels"] = labels ? py::reinterpret_borrow<py::object>(labels) : py::object(py::none());
  return known;
}

py::dict known_of_plan(Plan& plan, py::handle df, py::handle columns, py::handle aggregations, py::handle names,
                       py::handle labels) {
  if (plan.doomed) raise_first_failure(df, plan, columns, aggregations, names);
  if (!engine_answers(plan)) {
    Groups groups = computed_groups(df, plan, Work{py::reinterpret_borrow<py::object>(aggregations), plan.inner});
    return known_answer(pandas_answer(groups, plan, columns, aggregations, names), labels);
  }
  py::dict known = known_answer(py::none(), labels);
  known["frame"] = df;
  known["columns"] = columns;
  known["aggregations"] = aggregations;
  known["names"] = names;
  py::list key_types;
  for (py::handle key : vmr::snapshot(plan.keys)) key_types.append(plan.dtypes[key]);
  known["key_types"] = key_types;
  known["types"] = plan.types;
  return known;
}

// The frame's types by label: on pandas on Spark those its fields hold already (its dtypes asks
// Spark for each column's).
py::object types_of(py::handle df, Eng e) { return e == Eng::SPARK ? spark_frame_types(df) : df.attr("dtypes"); }

py::object group_by_known(py::handle given, Eng e, py::handle step, const py::list&) {
  py::object df = py::reinterpret_borrow<py::object>(given);
  py::object columns = param(step, "COLUMN_LIST");
  py::object aggregations = param(step, "GROUP_BY_AGG_DICT");
  py::list names = group_by_names(aggregations);
  if (plain_form(df, columns, aggregations)) {
    Plan plan = plan_group_by(types_of(df, e), e, columns, aggregations, names);
    return known_of_plan(plan, df, columns, aggregations, names, py::handle());
  }
  Form f = served_form(df, columns, aggregations);
  if (!f.frame) return known_answer(unserved(df, e, columns, aggregations, names, f.none_asked), py::handle());
  // A function of the user's runs where the parts are.
  each_aggregation(f.aggregations, [&](py::handle, py::handle agg, Py_ssize_t) {
    if (PyCallable_Check(agg.ptr())) check_work_travels(df, agg, "Group by");
    return true;
  });
  // The plan names one column per aggregation (one given as a text too, as a list of it).
  py::list plan_names = names;
  if (f.by_text) {
    plan_names = py::list();
    py::list keys;
    if (PyList_Check(f.columns.ptr())) keys = listed(f.columns);
    else keys.append(f.columns);
    py::dict types;
    py::object dtypes = f.frame.attr("dtypes");
    for (py::handle label : keys) types[label] = dtypes.attr("__getitem__")(label);
    each_aggregation(f.aggregations, [&](py::handle column, py::handle, Py_ssize_t) {
      types[column] = dtypes.attr("__getitem__")(column);
      plan_names.append(py::str("__vmr_named_{}__").format(py::len(plan_names)));
      return true;
    });
    // An aggregation that gives several columns (ohlc) can make as many as the letters, and pandas
    // then answers: the plain path makes one column of each.
    py::object rows = made_up_rows(types, keys, true, false);
    const bool one_each = vmr::guard_exception(
        [&] {
          return py::len(rows.attr("groupby")(f.columns, py::arg("observed") = observed_by_default()).attr("agg")(f.aggregations).attr("columns")) ==
                 py::len(plan_names);
        },
        [](py::error_already_set&) { return true; });
    if (!one_each) return known_answer(unserved(df, e, columns, aggregations, names, false), py::handle());
  }
  Plan plan = plan_group_by(f.frame.attr("dtypes"), e, f.columns, f.aggregations, plan_names);
  py::object labels;
  if (!plan.doomed && py::len(plan_names) != py::len(names)) {
    py::object error = vmr::guard_exception(
        [&]() -> py::object {
          pandas_frame.get()(py::arg("columns") = plan_names).attr("columns") = names;
          return py::none();
        },
        [](py::error_already_set& err) -> py::object { return err.value(); });
    doomed_by_labels(plan, f.aggregations, error);
  }
  if (!plan.doomed && f.labelled) {
    labels = vmr::guard_exception([&]() -> py::object { return answer_labels(columns, names); },
                                  [&](py::error_already_set& err) -> py::object {
                                    doomed_by_labels(plan, f.aggregations, err.value());
                                    return py::object();
                                  });
  }
  return known_of_plan(plan, f.frame, f.columns, f.aggregations, plan_names, labels);
}

// The result's labels where pandas labels it otherwise than the plan, on a frame of the engine.
py::object labelled_as_pandas(py::object out, Eng e, py::handle labels) {
  if (labels.is_none()) return out;
  return vmr::guard_exception(
      [&] {
        out.attr("columns") = labels;
        return out;
      },
      [&](py::error_already_set&) -> py::object {
        py::object shown = listed(labels);
        vmr::raise(PyExc_ValueError, "%s cannot label this group by's columns as pandas labels them: %R",
                   engine_called(e), shown.ptr());
      });
}

// The result's types: those of pandas' answer where it is computed at the step; else the rule's,
// keys first (their own types: pandas gives no group of a missing key), then the aggregations'.
py::object group_by_types(py::handle, py::handle, py::handle known) {
  py::object answer = known["answer"];
  py::object labels = known["labels"];
  py::object declared;
  if (!answer.is_none()) {
    declared = answer.attr("iloc")[py::slice(0, 0, 1)];
  } else {
    py::dict data;
    Py_ssize_t at = 0;
    for (py::handle dtype : known["key_types"])
      data[py::int_(at++)] = pandas_series.get()(py::list(), py::arg("dtype") = dtype);
    for (py::handle dtype : known["types"])
      data[py::int_(at++)] = pandas_series.get()(py::list(), py::arg("dtype") = dtype);
    declared = pandas_frame.get()(data);
    py::list keys;
    py::object columns = known["columns"];
    if (PyList_Check(columns.ptr())) keys = listed(columns);
    else keys.append(columns);
    for (py::handle name : known["names"]) keys.append(name);
    declared.attr("columns") = keys;
  }
  if (!labels.is_none()) {
    declared = declared.attr("copy")(py::arg("deep") = false);
    declared.attr("columns") = labels;
  }
  return declared;
}

// The result: the engine's own group by of the plan, in pandas' order of the keys and the rule's
// types, or pandas' answer computed at the step as a frame of the engine.
py::object group_by_own(py::object, Eng e, py::handle, py::handle known, py::handle declared) {
  py::object answer = known["answer"];
  if (!answer.is_none()) return labelled_as_pandas(engine_frame_of(answer, e, "Group by"), e, known["labels"]);
  py::object frame = known["frame"];
  py::object columns = known["columns"], aggregations = known["aggregations"], names = known["names"];
  py::list keys;
  if (PyList_Check(columns.ptr())) keys = listed(columns);
  else keys.append(columns);
  EngineGroups g{keys, py::dict(), aggregations, py::list()};
  py::object dtypes = types_of(frame, e);
  for (py::handle label : vmr::snapshot(keys)) g.columns[label] = dtypes.attr("__getitem__")(label);
  for (py::handle column : vmr::snapshot(aggregations))
    if (!g.columns.contains(column)) g.columns[column] = dtypes.attr("__getitem__")(column);
  py::list needed = listed(g.columns);
  each_aggregation(aggregations, [&](py::handle, py::handle, Py_ssize_t place) {
    g.inner.append(unused_label("__vmr_agg_" + std::to_string(place) + "__", needed));
    return true;
  });
  PandasGroups pandas{columns, names, listed(known["types"])};
  // (the declared frame of no rows with the plan's labels, where pandas labels the answer otherwise)
  pandas.declared = py::reinterpret_borrow<py::object>(declared);
  if (!known["labels"].is_none()) {
    py::list labels = listed(keys);
    for (py::handle name : vmr::snapshot(names)) labels.append(name);
    pandas.declared = pandas.declared.attr("copy")(py::arg("deep") = false);
    pandas.declared.attr("columns") = labels;
  }
  py::object out = e == Eng::SPARK ? spark_groups_ordered(frame, g, pandas)
                                   // On a cluster each partition's work is one task where the groups
                                   // are computed: Dask's compute would run every step of it as a
                                   // task of its own.
                                   : fused_where_computed(dask_groups_ordered(frame, g, pandas), e);
  return labelled_as_pandas(out, e, known["labels"]);
}

}  // namespace

const LazyWork group_by_work{nullptr, group_by_known, group_by_types, nullptr,
                             nullptr, group_by_own, nullptr, "group-by", nullptr, false, true};

void add_group_part_classes(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder part(ctx, "__group_part__");
  part.attr("__doc__", py::str("The aggregation of the complete groups of one part of a lazy frame (a Dask partition, a "
                               "Spark partition's batches); it travels to worker processes as its state."));
  part.method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<group_part_call>(),
               "The groups of one pandas part: the keys, then one column per aggregation."});
  part.method({"__getstate__", {{"self"}}, "dict", vmr::typed<instance_state>(), "The keys and aggregations."});
  part.build();
}

}  // namespace wrangle
