// The one-hot, the categorical map and the split on Dask and pandas on Spark, declared for the
// executor (executor.hpp, LazyWork): what the step must know, the rule of its types, its pandas work
// on a part, and the engines' own expressions where they answer as pandas does. pandas on Spark
// keeps a categorical column as codes, compares its columns with values of their own kind, and
// finds columns by name without regard to case: the indicator columns and the codes are made there
// from Spark's comparisons, as pandas makes them. Dask's partitions each take a type of their own,
// and its text accessor has pandas judge each partition of a column of objects by its own cells.
#include <algorithm>
#include <cmath>
#include <string>

#include "executor.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace wrangle {
namespace {

bool is_category(py::handle dtype) { return py::str(dtype).equal(py::str("category")); }

// A column of numpy's objects, whose partitions pandas' text accessor judges each by its own cells.
bool of_objects(py::handle column) {
  py::object dtype = column.attr("dtype");
  return vmr::is_instance(dtype, numpy_dtype.get()) && equals(dtype.attr("kind"), py::str("O"));
}

// ---- One-hot ------------------------------------------------------------------------------------

// A value of a pandas column in the form Spark compares a cell with.
py::object spark_literal(py::handle value) {
  py::object v = py::reinterpret_borrow<py::object>(value);
  if (vmr::is_instance(v, pandas_timestamp.get())) return v.attr("to_pydatetime")();
  if (vmr::is_instance(v, pandas_timedelta.get())) return v.attr("to_pytimedelta")();
  if (vmr::is_instance(v, numpy_scalar.get())) return v.attr("item")();
  return v;
}

// One indicator column per value of `sample`, each true where the cell holds that value (a missing
// cell holds none), named and typed as `declared`. The columns are given to a copy of the frame,
// which keeps the frame's columns and their types; names that Spark would take for one another
// (P_a and P_A) are labels of Spark columns named apart.
py::object spark_one_hot(py::object df, py::handle name, py::handle sample, py::handle declared) {
  py::object column = df.attr("__getitem__")(name);
  const bool categorical = is_category(column.attr("dtype"));
  py::list names = py::list(declared.attr("columns"));
  py::list levels = py::list(pandas_categorical.get()(sample).attr("categories"));
  if (levels.size() != names.size())
    vmr::raise(PyExc_RuntimeError, "one-hot on pandas on Spark found %zd values for %zd indicator columns", levels.size(),
               names.size());
  py::set seen;
  bool apart = false;
  py::list labels = spark_column_labels(df);  // the frame's own list is not to change
  for (py::handle label : vmr::snapshot(labels))
    if (py::len(label) == 1 && PyUnicode_Check(label[py::int_(0)].ptr())) seen.add(label[py::int_(0)].attr("lower")());
  for (py::handle n : vmr::snapshot(names)) {
    py::object lowered = PyUnicode_Check(n.ptr()) ? py::object(n.attr("lower")()) : py::reinterpret_borrow<py::object>(n);
    apart = apart || seen.contains(lowered);
    seen.add(lowered);
  }
  py::object out = df.attr("copy")();
  py::object codes = categorical ? py::object(column.attr("cat").attr("codes")) : py::object();
  py::object dtypes = declared.attr("dtypes");
  for (size_t i = 0; i < names.size(); ++i) {
    // (pandas on Spark's == of a column of pandas' own texts finds nothing; its isin finds them)
    py::list one;
    one.append(spark_literal(levels[i]));
    py::object hot = categorical ? py::object(codes.attr("__eq__")(py::int_(i)))
                                 : py::object(column.attr("isin")(one).attr("fillna")(false));
    py::object dtype = dtypes.attr("iloc")[py::int_(i)];
    if (!py::str(dtype).equal(py::str("bool"))) hot = hot.attr("astype")(dtype);
    py::object label = names[i];
    if (apart) {
      label = py::str("__vmr_hot_{}__").format(i);
      while (vmr::contains(out.attr("columns"), label)) label = py::str(label + py::str("_"));
    }
    set_column(out, label, hot);
    labels.append(py::make_tuple(names[i]));
  }
  return apart ? spark_labelled(out, labels, names[0]) : out;
}

// ---- Categorical map ----------------------------------------------------------------------------

// The distinct cells of `column` as the distinct values pandas finds (a missing one as None or NaN),
// from `found`, what the step computed of them. A pandas-on-Spark categorical column's cells are
// codes: the distinct codes it holds stand for their categories (-1: missing).
py::list distinct_found(py::handle column, Eng e, py::handle found) {
  const bool codes = e == Eng::SPARK && is_category(column.attr("dtype"));
  if (!codes) return found.attr("tolist")();
  py::list categories = py::list(column.attr("dtype").attr("categories"));
  py::list values;
  const Py_ssize_t known = static_cast<Py_ssize_t>(categories.size());
  for (py::handle code : vmr::snapshot(found.attr("tolist")())) {
    if (!PyLong_Check(code.ptr())) vmr::raise(PyExc_TypeError, "a category's code is no whole number: %R", code.ptr());
    const Py_ssize_t c = py::reinterpret_borrow<py::int_>(code).cast<Py_ssize_t>();
    if (c >= known) vmr::raise(PyExc_ValueError, "the category code %zd is beyond the column's categories", c);
    values.append(c < 0 ? py::object(py::none()) : py::object(categories[static_cast<size_t>(c)]));
  }
  return values;
}

// The codes of a pandas-on-Spark column by `mapping` (its distinct values to their codes): one
// Spark expression, missing where the cell is missing, whole numbers unless a cell is missing.
py::object spark_codes(py::handle column, const py::dict& mapping, const char* dtype) {
  py::object functions = py::reinterpret_borrow<py::object>(spark_functions.get());
  const bool categorical = is_category(column.attr("dtype"));
  py::object source = categorical ? py::object(column.attr("cat").attr("codes")) : py::reinterpret_borrow<py::object>(column);
  // A categorical column's cells are codes of its categories.
  py::list keys, codes;
  py::list categories = categorical ? py::list(column.attr("dtype").attr("categories")) : py::list();
  for (auto [v, code] : mapping) {
    keys.append(categorical ? py::object(categories.attr("index")(v)) : spark_literal(v));
    codes.append(code);
  }
  const char* type = std::string(dtype) == "float64" ? "double" : "long";
  py::cpp_function coded([functions, keys, codes, type](py::object cell) -> py::object {
    py::object lit = functions.attr("lit");
    py::object chosen;
    for (size_t i = 0; i < keys.size(); ++i) {
      py::object test = cell.attr("__eq__")(lit(keys[i]));
      chosen = chosen ? py::object(chosen.attr("when")(test, lit(codes[i]))) : py::object(functions.attr("when")(test, lit(codes[i])));
    }
    py::object none = lit(py::none());
    return (chosen ? py::object(chosen.attr("otherwise")(none)) : none).attr("cast")(type);
  });
  return source.attr("spark").attr("transform")(coded);
}

// ---- Split --------------------------------------------------------------------------------------

// The engine's lazy count of the parts of each value, from `column` (of texts) or `lists` (its split
// at `pat` within `limit` splits; -1: no limit). `texts_seen`: as lists_of's. Spark counts the parts
// of its own split of each value; on Dask the separators counted (a single character taken as it
// is, a longer one as a pattern, as the split takes them) cost less than the lists of parts.
py::object widths_of(Eng e, py::handle column, py::handle lists, py::handle pat, py::handle limit, bool texts_seen) {
  if (e == Eng::SPARK || !PyUnicode_Check(pat.ptr()) || py::len(pat) == 0) return lists.attr("str").attr("len")();
  py::object pattern = py::len(pat) == 1 ? py::reinterpret_borrow<py::object>(re_escape.get())(pat) : py::reinterpret_borrow<py::object>(pat);
  py::object counts;
  if (of_objects(column)) {
    py::dict k;
    k["pat"] = pattern;
    counts = text_method_by_parts(column, "count", k, py::float_(std::nan("")), py::str("float64"), texts_seen);
  } else {
    counts = column.attr("str").attr("count")(pattern);
  }
  if (!equals(limit, py::int_(-1))) counts = counts.attr("clip")(py::arg("upper") = limit);
  return counts.attr("__add__")(1);
}

// pandas on Spark's expanding split, which pads a value of fewer parts as pandas does.
py::list spark_parts(py::handle column, py::handle pat, long count) {
  py::object expanded = column.attr("str").attr("split")(py::arg("pat") = pat, py::arg("n") = py::int_(std::max(1L, count - 1)),
                                            py::arg("expand") = true);
  py::list parts;
  for (long i = 0; i < count; ++i) parts.append(expanded.attr("__getitem__")(py::int_(i)));
  return parts;
}

// Each part by itself: a partition whose values have fewer parts gives the same columns.
py::list dask_parts(py::handle lists, long count, py::handle part_type) {
  const bool texts = starts_with(py::str(part_type), "string");
  py::list parts;
  py::object absent;
  for (long i = 0; i < count; ++i) {
    py::object part = lists.attr("str").attr("get")(py::int_(i));
    if (texts) {
      part = part.attr("astype")(part_type);
    } else {
      // pandas pads a value of fewer parts with None (a missing value stays as it was).
      if (!absent) absent = lists.attr("isna")();
      // (A partition of values without that part would hold it as float: objects first.)
      part = part.attr("astype")("object");
      part = part.attr("where")(part.attr("notnull")().attr("__or__")(absent), py::none());
    }
    parts.append(part);
  }
  return parts;
}

// ---- What a Dask step must know, in the pass that keeps the frame ------------------------------------

// `__distinct_part__`: the distinct cells of a partition's column `name` (without the missing ones
// where `dropna`), in the order they first appear, as objects.
py::object distinct_part_call(py::handle self, py::object part) {
  py::object column = part.attr("__getitem__")(self.attr("name"));
  if (truthy(self.attr("dropna"))) column = column.attr("dropna")();
  return pandas_series.get()(column.attr("unique")()).attr("astype")("object");
}

py::dict distinct_part_getstate(py::handle self) {
  py::dict state;
  state["name"] = self.attr("name");
  state["dropna"] = self.attr("dropna");
  return state;
}

// The distinct cells of the Dask frame's column `name` in the order they first appear, as a pandas
// column of its type, found in the pass that keeps the frame where the step keeps it (kept_at_step:
// the given frame then reads the kept partitions, which the step's kinds that work in place may
// make it do), so that the step and its result read the source once.
py::object distinct_kept(py::handle df, py::handle name, bool dropna) {
  py::object per_part = distinct_part_class.get()();
  per_part.attr("name") = name;
  per_part.attr("dropna") = py::bool_(dropna);
  py::object dtype = df.attr("__getitem__")(name).attr("dtype");
  KeptHere kept = kept_at_step(df, per_part, py::handle(), name);
  py::object found = pandas_series.get()(kept.results, py::arg("dtype") = dtype);
  return found.attr("drop_duplicates")().attr("reset_index")(py::arg("drop") = true);
}

// Whether a Dask step finds the distinct cells of `column` in the pass that keeps the frame: not of
// a categorical column, whose categories Dask may not know (the engine's own unique finds them).
bool kept_for_distinct(py::handle df, Eng e, py::handle column) {
  return e == Eng::DASK && truthy(df.attr("columns").attr("is_unique")) && !is_category(column.attr("dtype"));
}

// ---- The kinds' declared lazy work ----------------------------------------------------------------

// pandas reads a split limit of None or 0 as -1: every separator splits.
bool splits_unlimited(py::handle n) {
  return n.is_none() || equals(n, py::int_(-1)) || equals(n, py::int_(0));
}

py::object column_of(py::handle df, py::handle step) { return df.attr("__getitem__")(param(step, "COLUMN_NAME")); }

// (the frame's columns, then the rows: a part's column by its label)
py::object part_column(py::handle columns, py::handle label) { return columns.attr("__getitem__")(label); }

// One-hot: what it knows is the values pandas makes an indicator column for (levels_found) and
// their categories in pandas' order, the order of its indicator columns.

py::list one_hot_at_step(py::handle df, Eng e, py::handle step) {
  keep_on_cluster(df, e);  // on a cluster the values are read from the kept frame
  py::object column = column_of(df, step);
  const bool spark = e == Eng::SPARK;
  py::list lazy;
  // (Dask's one-hot works in place: its frame may read the partitions kept for its values)
  if (kept_for_distinct(df, e, column)) {
    lazy.append(distinct_kept(df, param(step, "COLUMN_NAME"), true));
    return lazy;
  }
  // (a pandas-on-Spark categorical column's values are the categories its type tells, with no job)
  lazy.append(spark && is_category(column.attr("dtype"))
                  ? py::object(pandas_series.get()(py::list(), py::arg("dtype") = column.attr("dtype")))
                  : py::object(column.attr("dropna")().attr("unique")()));
  return lazy;
}

py::object one_hot_known(py::handle df, Eng e, py::handle step, const py::list& computed) {
  py::object sample = computed[0];
  // pandas on Spark gives the distinct values back in the types it declares: taken again in the
  // column's own
  if (e == Eng::SPARK)
    sample = pandas_series.get()(sample.attr("tolist")(), py::arg("dtype") = column_of(df, step).attr("dtype"));
  // The categories go to the parts as their array, not as an index: a cluster's worker unpickles
  // one index for all its tasks, and pandas fills an index's lookup table on first use without a
  // lock, so two threads that met it at once could find it not unique (each part makes its own).
  return py::make_tuple(sample, pandas_categorical.get()(sample).attr("categories").attr("array"));
}

// pandas' indicator columns of the values: their names, order and types.
py::object one_hot_types(py::handle, py::handle step, py::handle known) {
  return pandas_get_dummies.get()(known[py::int_(0)], py::arg("prefix") = param(step, "COLUMN_PREFIX"))
      .attr("iloc")[py::slice(0, 0, 1)];
}

py::object one_hot_params(py::handle step, Eng) {
  return py::make_tuple(param(step, "COLUMN_NAME"), param(step, "COLUMN_PREFIX"));
}

// A part's indicator columns: its column made of the categories found over the whole column, so
// that every part gives every indicator column, in pandas' order.
py::object one_hot_part(py::handle columns, py::handle params, py::handle known) {
  py::object encoded = part_column(columns, params[py::int_(0)])
                           .attr("astype")(pandas_categorical_dtype.get()(pandas_index.get()(known[py::int_(1)])));
  return pandas_get_dummies.get()(encoded, py::arg("prefix") = params[py::int_(1)]);
}

py::object one_hot_own(py::object df, Eng e, py::handle step, py::handle known, py::handle declared) {
  if (e != Eng::SPARK) return py::object();
  return spark_one_hot(df, param(step, "COLUMN_NAME"), known[py::int_(0)], declared);
}

// Dask's one-hot works in place: the given frame's column takes the category type once the
// encoding has gone through (the result keeps the column as it was, as pandas' does).
void one_hot_after(py::handle df, Eng e, py::handle step, py::handle) {
  if (e != Eng::DASK) return;
  py::object name = param(step, "COLUMN_NAME");
  df.attr("__setitem__")(name, df.attr("__getitem__")(name).attr("astype")("category"));
}

// Categorical map: what it knows is the mapping of the distinct values to their codes, and the
// codes' type: int64, or float64 where a cell is missing, which stays missing.

py::str coded_name(py::handle step) {
  return text_of(param(step, "COLUMN_NAME")) + py::str("_") + text_of(param(step, "COLUMN_SUFFIX"));
}

py::list coded_at_step(py::handle df, Eng e, py::handle step) {
  keep_on_cluster(df, e);  // on a cluster the values are read from the kept frame
  py::object column = column_of(df, step);
  const bool codes = e == Eng::SPARK && is_category(column.attr("dtype"));
  py::list lazy;
  if (kept_for_distinct(df, e, column)) {
    lazy.append(distinct_kept(df, param(step, "COLUMN_NAME"), false));
    return lazy;
  }
  lazy.append(codes ? py::object(column.attr("cat").attr("codes").attr("unique")())
                    : py::object(column.attr("unique")()));
  return lazy;
}

py::object coded_known(py::handle df, Eng e, py::handle step, const py::list& computed) {
  py::list values = distinct_found(column_of(df, step), e, computed[0]);
  bool any_missing = false;
  for (py::handle v : vmr::snapshot(values)) any_missing = any_missing || is_missing(v);
  return py::make_tuple(categorical_codes(values), py::str(any_missing ? "float64" : "int64"));
}

py::object coded_types(py::handle, py::handle step, py::handle known) {
  py::dict columns;
  columns[coded_name(step)] = pandas_series.get()(py::list(), py::arg("dtype") = known[py::int_(1)]);
  return pandas_frame.get()(columns);
}

py::object coded_params(py::handle step, Eng) { return py::make_tuple(param(step, "COLUMN_NAME"), coded_name(step)); }

py::object coded_part(py::handle columns, py::handle params, py::handle known) {
  py::object codes = part_column(columns, params[py::int_(0)]).attr("map")(known[py::int_(0)]);
  return codes.attr("astype")(known[py::int_(1)]).attr("rename")(params[py::int_(1)]).attr("to_frame")();
}

// Both engines' own: Dask's map, its partitions' type declared; Spark's comparisons.
py::object coded_own(py::object df, Eng e, py::handle step, py::handle known, py::handle) {
  py::object column = column_of(df, step);
  py::dict mapping = known[py::int_(0)];
  py::object dtype = known[py::int_(1)];
  py::object codes = e == Eng::SPARK ? spark_codes(column, mapping, std::string(py::str(dtype)).c_str())
                                     : py::object(column.attr("map")(mapping, py::arg("meta") = py::make_tuple(column.attr("name"), dtype)));
  set_column(df, coded_name(step), with_type(codes, dtype, e));
  return df;
}

// Split: what it knows is the widest value's count of parts (within the limit), which only the
// data tells, and whether the whole column is known to hold a text (Dask's parts of objects).

// Where the step gives no limit, a value is split 10 times at most on Dask (the step's rule, as on
// the GPU engines' Dask), at every separator on pandas on Spark.
py::object split_limit(py::handle step, Eng e) {
  py::object n = param_or(step, "NUMBER_OF_SPLITS", py::int_(-1));
  if (!splits_unlimited(n)) return n;
  return py::int_(e == Eng::SPARK ? -1 : 10);
}

// Dask's text accessor has pandas judge each part of a column of objects by its own cells (where
// the whole column is known to hold a text, a part of no text then answers as pandas answers its
// cells in the whole column); pandas on Spark's judges the whole column.
bool split_parts_alone(py::handle df, Eng e, py::handle step) {
  return e == Eng::DASK && of_objects(column_of(df, step));
}

// The column as it is split: Arrow's own texts split into lists of Arrow, which have no text
// accessor: the same texts held as pandas' Arrow texts.
py::object split_source(py::handle df, py::handle step) {
  py::object column = values_as_pandas(column_of(df, step));
  if (vmr::is_instance(column.attr("dtype"), pandas_arrow_dtype.get()))
    column = column.attr("astype")(pandas_string_dtype.get()("pyarrow"));
  return column;
}

// The engine's lazy lists of each value's parts. A partition of a column of objects is split by
// itself, as pandas splits the whole column: where the column is known to hold a text, one of no
// text gives missing lists (Dask's own accessor would have pandas refuse it).
py::object split_lists(py::handle df, Eng e, py::handle step, bool texts_seen) {
  py::object limit = split_limit(step, e);
  py::dict k;
  k["pat"] = param(step, "SPLIT_USING");
  if (!equals(limit, py::int_(-1))) k["n"] = limit;
  py::object column = split_source(df, step);
  if (split_parts_alone(df, e, step))
    return text_method_by_parts(column, "split", k, py::float_(std::nan("")), py::str("object"), texts_seen);
  return column.attr("str").attr("split")(**k);
}

py::list split_at_step(py::handle df, Eng e, py::handle step) {
  py::object column_name = param(step, "COLUMN_NAME");
  // Two columns of that name are a frame on pandas, which has no text accessor (pandas on Spark
  // would pick one of them).
  py::list labels = py::list(df.attr("columns"));  // a copy: the comparisons run Python code
  int named = 0;
  for (py::handle label : labels) named += equals(label, column_name) ? 1 : 0;
  if (named > 1) vmr::raise(PyExc_AttributeError, "'DataFrame' object has no attribute 'str'");
  // pandas' text accessor refuses a column of another kind, with its own error, before any split.
  py::object dtype = column_of(df, step).attr("dtype");
  static_cast<void>(py::object(pandas_series.get()(py::list(), py::arg("dtype") = dtype).attr("str")));
  keep_on_cluster(df, e);
  // Known before the column is read: where it is judged at the step, the pass that judges it keeps
  // the frame, which the split then reads. A part's own cells are judged only where the whole column
  // takes pandas' accessor.
  py::list judged;
  judged.append(column_name);
  const bool texts_seen = split_parts_alone(df, e, step) && whole_columns_take_text(df, e, judged);
  py::object lists = split_lists(df, e, step, texts_seen);
  py::object widths =
      widths_of(e, split_source(df, step), lists, param(step, "SPLIT_USING"), split_limit(step, e), texts_seen);
  py::list lazy;
  lazy.append(py::bool_(texts_seen));
  lazy.append(widths.attr("fillna")(1).attr("max")());
  return lazy;
}

py::object split_known(py::handle, Eng, py::handle, const py::list& computed) {
  py::object widest = computed[1];
  const long count = is_missing(widest) ? 0 : py::int_(widest).cast<long>();
  return py::make_tuple(py::int_(count), computed[0]);
}

// The type pandas' split gives the parts of a column of type `dtype`: objects, or pandas' texts of
// that kind.
py::object parts_type(py::handle dtype, py::handle pat) {
  py::list blank;
  blank.append(py::str(""));
  return pandas_series.get()(blank, py::arg("dtype") = dtype)
      .attr("str")
      .attr("split")(py::arg("pat") = pat, py::arg("expand") = true)
      .attr("dtypes")
      .attr("iloc")[py::int_(0)];
}

// pandas' part columns <column>_1, <column>_2, ..., each of the type pandas' split gives a column
// of the input's type (objects, or pandas' texts of that kind).
py::object split_types(py::handle input_types, py::handle step, py::handle known) {
  py::object column_name = param(step, "COLUMN_NAME");
  py::object part_type = parts_type(input_types.attr("__getitem__")(column_name), param(step, "SPLIT_USING"));
  const long count = py::int_(known[py::int_(0)]).cast<long>();
  py::list names;
  for (long i = 1; i <= count; ++i) names.append(text_of(column_name) + py::str("_") + py::str(py::int_(i)));
  py::object declared = pandas_frame.get()(py::arg("columns") = names);
  return declared.attr("astype")(part_type);
}

py::object split_params(py::handle step, Eng e) {
  return py::make_tuple(param(step, "COLUMN_NAME"), param(step, "SPLIT_USING"), split_limit(step, e));
}

// A part's split, as many part columns as the widest value of the whole column has, as pandas
// splits the whole column: a value of fewer parts has None (pandas' texts: missing) in the others,
// a missing value is missing in each; where the whole column is known to hold a text, a part of
// objects whose own cells pandas' accessor refuses has every cell missing.
py::object split_part(py::handle columns, py::handle params, py::handle known) {
  py::object name = params[py::int_(0)], pat = params[py::int_(1)], limit = params[py::int_(2)];
  py::object column = part_column(columns, name);
  py::object part_type = parts_type(column.attr("dtype"), pat);
  if (vmr::is_instance(column.attr("dtype"), pandas_arrow_dtype.get()))
    column = column.attr("astype")(pandas_string_dtype.get()("pyarrow"));
  py::object accessor = truthy(known[py::int_(1)]) ? part_text_accessor(column) : py::object(column.attr("str"));
  py::object absent = column.attr("isna")();
  py::object parts;
  if (accessor) {
    py::dict k;
    k["pat"] = pat;
    if (!equals(limit, py::int_(-1))) k["n"] = limit;
    k["expand"] = true;
    parts = accessor.attr("split")(**k);
  } else {
    absent = pandas_series.get()(true, py::arg("index") = column.attr("index"));
  }
  const bool texts = starts_with(py::str(part_type), "string");
  const long count = py::int_(known[py::int_(0)]).cast<long>();
  const long made = parts ? py::len(parts.attr("columns")) : 0;
  py::dict out;
  for (long i = 0; i < count; ++i) {
    py::object part = i < made ? py::object(parts.attr("__getitem__")(py::int_(i)))
                               : py::object(pandas_series.get()(py::float_(std::nan("")), py::arg("index") = column.attr("index"),
                                                                py::arg("dtype") = "object"));
    if (texts) {
      part = part.attr("astype")(part_type);
    } else {
      part = part.attr("astype")("object");
      part = part.attr("where")(part.attr("notnull")().attr("__or__")(absent), py::none());
    }
    out[text_of(name) + py::str("_") + py::str(py::int_(i + 1))] = part;
  }
  return pandas_frame.get()(out, py::arg("index") = column.attr("index"));
}

// Both engines' own: Dask's split and each part taken of it, pandas on Spark's expanding split. The
// parts are given to a copy of the frame, which keeps the frame's partitions and column types as
// they are (a join would align the parts by label, and pandas on Spark's join loses the columns'
// pandas types).
py::object split_own(py::object df, Eng e, py::handle step, py::handle known, py::handle declared) {
  py::object out = df.attr("copy")();
  py::list names = py::list(declared.attr("columns"));
  const long count = static_cast<long>(names.size());
  if (count == 0) return out;
  py::list parts;
  if (e == Eng::SPARK) {
    parts = spark_parts(split_source(df, step), param(step, "SPLIT_USING"), count);
  } else {
    py::object lists = split_lists(df, e, step, truthy(known[py::int_(1)]));
    parts = dask_parts(lists, count, declared.attr("dtypes").attr("iloc")[py::int_(0)]);
  }
  for (long i = 0; i < count; ++i) set_column(out, names[static_cast<size_t>(i)], parts[static_cast<size_t>(i)]);
  return out;
}

}  // namespace

const LazyWork one_hot_work{one_hot_at_step, one_hot_known, one_hot_types, one_hot_params,
                            one_hot_part, one_hot_own, one_hot_after, "one-hot"};
const LazyWork categorical_map_work{coded_at_step, coded_known, coded_types, coded_params,
                                    coded_part, coded_own, nullptr, "categorical map"};
const LazyWork split_work{split_at_step, split_known, split_types, split_params,
                          split_part, split_own, nullptr, "split", nullptr, true};

}  // namespace wrangle

namespace wrangle {

void add_distinct_part_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder part(ctx, "__distinct_part__");
  part.attr("__doc__", py::str("The distinct cells of one partition's column, in the order they first appear, as objects; it "
                               "travels to worker processes as the column's label and whether missing cells are left out."));
  part.method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<distinct_part_call>(),
               "The partition's distinct cells of the column."});
  part.method({"__getstate__", {{"self"}}, "dict", vmr::typed<distinct_part_getstate>(), "The label and the choice."});
  part.build();
}

}  // namespace wrangle
