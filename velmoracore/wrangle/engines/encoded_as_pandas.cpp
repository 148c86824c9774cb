// The one-hot, the categorical map and the split on Dask and pandas on Spark (see step_engines.hpp):
// what the step computes, what it keeps and how pandas' types come back, with what only one engine
// answers otherwise than pandas beside it. pandas on Spark keeps a categorical column as codes,
// compares its columns with values of their own kind, and finds columns by name without regard to
// case: the indicator columns and the codes are made there from Spark's comparisons, as pandas makes
// them. Dask's partitions each take a type of their own, and its text accessor has pandas judge each
// partition of a column of objects by its own cells.
#include <algorithm>
#include <cmath>
#include <string>

#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle {
namespace {

bool is_category(py::handle dtype) { return py::str(dtype).equal(py::str("category")); }

// A column of numpy's objects, whose partitions pandas' text accessor judges each by its own cells.
bool of_objects(py::handle column) {
  py::object dtype = column.attr("dtype");
  return vmr::is_instance(dtype, numpy_dtype.get()) && equals(dtype.attr("kind"), py::str("O"));
}

// ---- One-hot ------------------------------------------------------------------------------------

// The values pandas makes an indicator column for, the distinct values of `column` that are there (a
// categorical's categories, whichever it holds), computed at the step as a pandas column of the
// column's type. A pandas-on-Spark categorical column's values are the categories its type tells,
// with no job; another of its columns' are its distinct values, which pandas on Spark gives back in
// the types it declares: they are taken again in the column's own.
py::object levels_found(py::handle column, Eng e) {
  const bool spark = e == Eng::SPARK;
  py::object levels = spark && is_category(column.attr("dtype"))
                          ? py::object(pandas_series.get()(py::list(), py::arg("dtype") = column.attr("dtype")))
                          : py::object(column.attr("dropna")().attr("unique")());
  py::object found = known_at_step(levels);
  if (!spark) return found;
  return pandas_series.get()(found.attr("tolist")(), py::arg("dtype") = column.attr("dtype"));
}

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
  for (py::handle label : labels)
    if (py::len(label) == 1 && PyUnicode_Check(label[py::int_(0)].ptr())) seen.add(label[py::int_(0)].attr("lower")());
  for (py::handle n : names) {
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

// The indicator columns of a Dask frame: the column's type made the categories of `sample`, in
// pandas' order (the indicator columns come in it), and Dask's own get_dummies of it, of the type
// pandas gives them. (Dask's categorize leaves an expression that a later step reading only some
// of the frame's columns cannot be planned through.)
py::object dask_one_hot(py::object df, py::handle column, py::handle prefix, py::handle sample, py::handle declared) {
  py::object dd = py::reinterpret_borrow<py::object>(dask_dataframe.get());
  py::object categories = df.attr("__getitem__")(column).attr("astype")("category");
  py::object found = pandas_categorical.get()(sample).attr("categories");
  py::object encoded = df.attr("__getitem__")(column).attr("astype")(pandas_categorical_dtype.get()(found));
  py::dict dummies_kw;
  dummies_kw["prefix"] = prefix;
  dummies_kw["dtype"] = py::len(declared.attr("columns")) > 0 ? py::object(declared.attr("dtypes").attr("iloc")[py::int_(0)])
                                                              : py::module_::import("builtins").attr("bool");
  py::object dummies = dd.attr("get_dummies")(encoded, **dummies_kw);
  // The result keeps the column as it was, as pandas' does; the given frame's column takes the
  // category type only once the encoding has gone through.
  // The indicator columns stand beside the frame's part by part, made from its own partitions: one
  // concatenation, where an assign of each would build its part one column at a time.
  py::list both;
  both.append(df.attr("copy")());
  both.append(dummies);
  py::object result = dd.attr("concat")(both, py::arg("axis") = 1, py::arg("ignore_unknown_divisions") = true);
  df.attr("__setitem__")(column, categories);
  return result;
}

// ---- Categorical map ----------------------------------------------------------------------------

// The distinct cells of `column`, computed at the step, as the distinct values pandas finds (a
// missing one as None or NaN). A pandas-on-Spark categorical column's cells are codes: the distinct
// codes it holds stand for their categories (-1: missing).
py::list distinct_found(py::handle column, Eng e) {
  const bool codes = e == Eng::SPARK && is_category(column.attr("dtype"));
  py::object found = known_at_step(codes ? py::object(column.attr("cat").attr("codes").attr("unique")())
                                         : py::object(column.attr("unique")()));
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
  py::object pattern = py::len(pat) == 1 ? py::module_::import("re").attr("escape")(pat) : py::reinterpret_borrow<py::object>(pat);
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

// ---- What the kinds share ------------------------------------------------------------------------

// pandas' join of the columns a step adds (`added`, a pandas frame of them) to the frame refuses
// names the frame has already, in its own words, before anything is made.
void check_names_free(py::handle df, py::handle added) {
  py::object own = pandas_frame.get()(py::arg("columns") = df.attr("columns"));
  static_cast<void>(py::object(own.attr("join")(added, py::arg("how") = "left")));
}

// pandas reads a split limit of None or 0 as -1: every separator splits.
bool splits_unlimited(py::handle n) {
  return n.is_none() || equals(n, py::int_(-1)) || equals(n, py::int_(0));
}

}  // namespace

py::object one_hot_as_pandas(py::object df, Eng e, py::handle column, py::handle prefix) {
  keep_on_cluster(df, e);  // on a cluster the values are read from the kept frame
  py::object values = df.attr("__getitem__")(column);
  py::object sample = levels_found(values, e);
  // pandas' indicator columns of these values: their names, order and types.
  py::object declared =
      pandas_get_dummies.get()(sample, py::arg("prefix") = prefix).attr("iloc")[py::slice(0, 0, 1)];
  check_names_free(df, declared);
  return e == Eng::SPARK ? spark_one_hot(df, column, sample, declared) : dask_one_hot(df, column, prefix, sample, declared);
}

py::object coded_as_pandas(py::object df, Eng e, py::handle name, py::handle new_name,
                           py::dict (*mapped)(const py::list& values)) {
  keep_on_cluster(df, e);  // on a cluster the values are read from the kept frame
  py::object column = df.attr("__getitem__")(name);
  py::list values = distinct_found(column, e);
  bool any_missing = false;
  for (py::handle v : vmr::snapshot(values)) any_missing = any_missing || is_missing(v);
  py::dict mapping = mapped(values);
  const char* dtype = any_missing ? "float64" : "int64";
  // (Dask: its own map, its partitions' type declared)
  py::object codes = e == Eng::SPARK ? spark_codes(column, mapping, dtype)
                                     : py::object(column.attr("map")(mapping, py::arg("meta") = py::make_tuple(column.attr("name"), dtype)));
  set_column(df, new_name, with_type(codes, py::str(dtype), e));
  return df;
}

// pandas makes one part column per part of the widest value (within the limit), which only the data
// tells: the widest value is found first (on a cluster the frame is kept on the workers for it, so
// its source is read once). The parts are given to a copy of the frame, which keeps the frame's
// partitions and column types as they are (a join would align the parts by label, and pandas on
// Spark's join loses the columns' pandas types).
py::object split_as_pandas(py::object df, Eng e, py::handle column_name, py::handle split_using, py::handle n) {
  // Where the step gives no limit, a value is split 10 times at most on Dask (the step's rule, as on
  // the GPU engines' Dask), at every separator on pandas on Spark.
  const int unlimited_splits = e == Eng::SPARK ? -1 : 10;
  py::object limit = splits_unlimited(n) ? py::object(py::int_(unlimited_splits)) : py::reinterpret_borrow<py::object>(n);
  const bool limited = !equals(limit, py::int_(-1));
  // Two columns of that name are a frame on pandas, which has no text accessor (pandas on Spark
  // would pick one of them).
  py::list labels = py::list(df.attr("columns"));  // a copy: the comparisons run Python code
  int named = 0;
  for (py::handle label : labels) named += equals(label, column_name) ? 1 : 0;
  if (named > 1) vmr::raise(PyExc_AttributeError, "'DataFrame' object has no attribute 'str'");
  py::object dtype = df.attr("__getitem__")(column_name).attr("dtype");
  // pandas' text accessor refuses a column of another kind, with its own error, before any split.
  static_cast<void>(py::object(pandas_series.get()(py::list(), py::arg("dtype") = dtype).attr("str")));
  keep_on_cluster(df, e);
  // Known before the column is read: where it is judged at the step, the pass that judges it keeps
  // the frame, which the split then reads. A part's own cells are judged only where the whole column
  // takes pandas' accessor.
  py::list judged;
  judged.append(column_name);
  // Dask's text accessor has pandas judge each part of a column of objects by its own cells (where
  // the whole column is known to hold a text, a part of no text then answers as pandas answers its
  // cells in the whole column); pandas on Spark's judges the whole column.
  const bool parts_alone = e == Eng::DASK && of_objects(df.attr("__getitem__")(column_name));
  const bool texts_seen = parts_alone && whole_columns_take_text(df, e, judged);
  py::object column = values_as_pandas(df.attr("__getitem__")(column_name));
  // Arrow's own texts split into lists of Arrow, which have no text accessor: the parts are made of
  // the same texts held as pandas' Arrow texts, each part in the type pandas gives it.
  py::object part_type = dtype;
  if (vmr::is_instance(dtype, pandas_arrow_dtype.get())) {
    py::list blank;
    blank.append(py::str(""));
    part_type = pandas_series.get()(blank, py::arg("dtype") = dtype)
                    .attr("str")
                    .attr("split")(py::arg("pat") = split_using, py::arg("expand") = true)
                    .attr("dtypes")
                    .attr("iloc")[py::int_(0)];
    column = column.attr("astype")(pandas_string_dtype.get()("pyarrow"));
  }
  py::dict k;
  k["pat"] = split_using;
  if (limited) k["n"] = limit;
  // A partition of a column of objects is split by itself, as pandas splits the whole column: where
  // the column is known to hold a text, one of no text gives missing lists (Dask's own accessor would
  // have pandas refuse it).
  py::object lists = parts_alone ? text_method_by_parts(column, "split", k, py::float_(std::nan("")), py::str("object"), texts_seen)
                                 : py::object(column.attr("str").attr("split")(**k));
  py::object widths = widths_of(e, column, lists, split_using, limit, texts_seen);
  py::object widest = known_at_step(widths.attr("fillna")(1).attr("max")());
  const long count = is_missing(widest) ? 0 : py::int_(widest).cast<long>();
  py::list names;
  for (long i = 1; i <= count; ++i) names.append(text_of(column_name) + py::str("_") + py::str(py::int_(i)));
  check_names_free(df, pandas_frame.get()(py::arg("columns") = names));
  py::object out = df.attr("copy")();
  if (count == 0) return out;
  py::list parts = e == Eng::SPARK ? spark_parts(column, split_using, count) : dask_parts(lists, count, part_type);
  for (long i = 0; i < count; ++i) set_column(out, names[static_cast<size_t>(i)], parts[static_cast<size_t>(i)]);
  return out;
}

}  // namespace wrangle
