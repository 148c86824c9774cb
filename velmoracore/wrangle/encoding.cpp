// One-hot encoding, categorical mapping and split column: their pandas and GPU engines' forms, and
// what only each of them knows on Dask and pandas on Spark, which the engine layer runs
// (encoded_as_pandas.cpp).
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/output.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "step_engines.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

constinit vmr::Import dask_dataframe{"dask.dataframe", nullptr, vmr::Need::optional};
constinit vmr::Import spark_functions{"pyspark.sql.functions", nullptr, vmr::Need::optional};
constinit vmr::Import numpy_scalar{"numpy", "generic"};
constinit vmr::Import pandas_timestamp{"pandas", "Timestamp"};
constinit vmr::Import pandas_timedelta{"pandas", "Timedelta"};
constinit vmr::Import pandas_factorize{"pandas", "factorize"};
constinit vmr::Import pandas_categorical{"pandas", "Categorical"};
constinit vmr::Import pandas_categorical_dtype{"pandas", "CategoricalDtype"};
constinit vmr::Import numpy_dtype{"numpy", "dtype"};

// ---- pandas on Spark --------------------------------------------------------------------------
//
// pandas on Spark keeps a categorical column as codes, compares its columns with values of their
// own kind, and finds columns by name without regard to case: the indicator columns and the codes
// are made here from Spark's comparisons, as pandas makes them.

// A value of a pandas column in the form Spark compares a cell with.
py::object spark_literal(py::handle value) {
  py::object v = py::reinterpret_borrow<py::object>(value);
  if (vmr::is_instance(v, pandas_timestamp.get())) return v.attr("to_pydatetime")();
  if (vmr::is_instance(v, pandas_timedelta.get())) return v.attr("to_pytimedelta")();
  if (vmr::is_instance(v, numpy_scalar.get())) return v.attr("item")();
  return v;
}

bool is_category(py::handle dtype) { return py::str(dtype).equal(py::str("category")); }

// A categorical column's values are the categories its type tells, with no job; another column's
// are its distinct values, which pandas on Spark gives back in the types it declares: they are
// taken again in the column's own.
py::object spark_levels(py::handle column) {
  if (is_category(column.attr("dtype"))) return ns("pd").attr("Series")(py::list(), py::arg("dtype") = column.attr("dtype"));
  return column.attr("dropna")().attr("unique")();
}

py::object spark_levels_read(py::handle found, py::handle column) {
  return ns("pd").attr("Series")(found.attr("tolist")(), py::arg("dtype") = column.attr("dtype"));
}

// One indicator column per value of `sample`, each true where the cell holds that value (a missing
// cell holds none), named and typed as `declared`. The columns are given to a copy of the frame,
// which keeps the frame's columns and their types; names that Spark would take for one another
// (P_a and P_A) are labels of Spark columns named apart.
py::object spark_one_hot(py::object df, py::handle name, py::handle, py::handle sample, py::handle declared) {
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

// A categorical column's cells are codes: the distinct codes it holds stand for their categories
// (-1: missing).
py::object spark_distinct(py::handle column) {
  if (is_category(column.attr("dtype"))) return column.attr("cat").attr("codes").attr("unique")();
  return column.attr("unique")();
}

py::list spark_distinct_read(py::handle found, py::handle column) {
  if (!is_category(column.attr("dtype"))) return found.attr("tolist")();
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

// Spark counts the parts of its own split of each value.
py::object spark_widths(py::handle, py::handle lists, py::handle, py::handle, bool) { return lists.attr("str").attr("len")(); }

// pandas on Spark's expanding split, which pads a value of fewer parts as pandas does.
py::list spark_parts(py::handle column, py::handle, py::handle pat, long count, py::handle) {
  py::object expanded = column.attr("str").attr("split")(py::arg("pat") = pat, py::arg("n") = py::int_(std::max(1L, count - 1)),
                                            py::arg("expand") = true);
  py::list parts;
  for (long i = 0; i < count; ++i) parts.append(expanded.attr("__getitem__")(py::int_(i)));
  return parts;
}

py::object spark_lists(py::handle column, const py::dict& k, bool) { return column.attr("str").attr("split")(**k); }

// ---- Dask ----------------------------------------------------------------------------------------

// A column of numpy's objects, whose partitions pandas' text accessor judges each by its own cells.
bool of_objects(py::handle column) {
  py::object dtype = column.attr("dtype");
  return vmr::is_instance(dtype, numpy_dtype.get()) && equals(dtype.attr("kind"), py::str("O"));
}

py::object dask_levels(py::handle column) { return column.attr("dropna")().attr("unique")(); }

py::object dask_levels_read(py::handle found, py::handle) { return py::reinterpret_borrow<py::object>(found); }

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
  py::object result = with_columns_of(df.attr("copy")(), dummies, Eng::DASK);
  df.attr("__setitem__")(column, categories);
  return result;
}

py::object dask_distinct(py::handle column) { return column.attr("unique")(); }

py::list dask_distinct_read(py::handle found, py::handle) { return found.attr("tolist")(); }

// Dask's own map, its partitions' type declared.
py::object dask_codes(py::handle column, const py::dict& mapping, const char* dtype) {
  return column.attr("map")(mapping, py::arg("meta") = py::make_tuple(column.attr("name"), dtype));
}

// The separators counted (a single character taken as it is, a longer one as a pattern, as the
// split takes them) cost less than the lists of parts.
py::object dask_widths(py::handle column, py::handle lists, py::handle pat, py::handle limit, bool texts_seen) {
  if (!PyUnicode_Check(pat.ptr()) || py::len(pat) == 0) return lists.attr("str").attr("len")();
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

// A partition of a column of objects is split by itself, as pandas splits the whole column: where
// the column is known to hold a text, one of no text gives missing lists (Dask's own accessor would
// have pandas refuse it).
py::object dask_lists(py::handle column, const py::dict& k, bool texts_seen) {
  if (!of_objects(column)) return column.attr("str").attr("split")(**k);
  return text_method_by_parts(column, "split", k, py::float_(std::nan("")), py::str("object"), texts_seen);
}

// Each part by itself: a partition whose values have fewer parts gives the same columns.
py::list dask_parts(py::handle, py::handle lists, py::handle, long count, py::handle part_type) {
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

// ---- pandas and the GPU engines ------------------------------------------------------------------

py::object one_hot(py::object df, py::handle step) {
  py::object column = param(step, "COLUMN_NAME");
  py::object prefix = param(step, "COLUMN_PREFIX");
  Eng e = engine_of(df);
  py::dict prefix_kw;
  prefix_kw["prefix"] = prefix;
  py::dict left;
  left["how"] = "left";
  switch (e) {
    case Eng::PANDAS: {
      py::object dummies = ns("pd").attr("get_dummies")(df.attr("__getitem__")(column), **prefix_kw);
      return df.attr("join")(dummies, **left);
    }
    case Eng::RAPIDS:
    case Eng::RAPIDS_DASK: {
      py::object categories = df.attr("__getitem__")(column).attr("unique")();
      return df.attr("one_hot_encoding")(column, prefix, categories);
    }
    case Eng::SPARK:
    case Eng::DASK:
      return one_hot_as_pandas(df, e, column, prefix);
    case Eng::OTHER: break;
  }
  py::str shown = formatted(engine_member(df));
  vmr::raise(PyExc_AttributeError, "Unknown engine %U", shown.ptr());
}

// Codes for the pandas engine: one hash pass (factorize) gives the distinct values and a code
// per row; the few distinct values are put in order, then one pass over the codes buffer.
struct Factorized {
  py::array_t<int64_t> codes;
  py::list uniques;  // in order of first appearance, no missing value
  bool any_missing = false;
};

Factorized factorize(py::object column) {
  py::dict sentinel;
  sentinel["use_na_sentinel"] = true;
  py::tuple result = pandas_factorize.get()(column, **sentinel);
  Factorized f;
  f.codes = py::array_t<int64_t>::ensure(result[0]);
  if (!f.codes) vmr::raise(PyExc_TypeError, "factorize gave no integer codes");
  f.uniques = result[1].attr("tolist")();
  const int64_t* in = f.codes.data();
  const Py_ssize_t n = static_cast<Py_ssize_t>(f.codes.size());
  f.any_missing = vmr::without_lock_if(n, [&]() {
    for (Py_ssize_t i = 0; i < n; ++i)
      if (in[i] < 0) return true;
    return false;
  });
  return f;
}

py::object codes_pandas(py::object column, const Factorized& f, const py::dict& mapping) {
  const Py_ssize_t k = static_cast<Py_ssize_t>(f.uniques.size());
  std::vector<int64_t> rank(static_cast<size_t>(k));
  for (Py_ssize_t i = 0; i < k; ++i) rank[static_cast<size_t>(i)] = py::int_(mapping[f.uniques[i]]).cast<int64_t>();
  const Py_ssize_t n = static_cast<Py_ssize_t>(f.codes.size());
  const int64_t* in = f.codes.data();
  py::dict k_index;
  k_index["index"] = column.attr("index");
  if (!f.any_missing) {
    py::array_t<int64_t> out(n);
    int64_t* o = out.mutable_data();
    vmr::without_lock_if(n, [&]() {
      for (Py_ssize_t i = 0; i < n; ++i) o[i] = rank[static_cast<size_t>(in[i])];
    });
    return ns("pd").attr("Series")(out, **k_index);
  }
  py::array_t<double> out(n);
  double* o = out.mutable_data();
  vmr::without_lock_if(n, [&]() {
    for (Py_ssize_t i = 0; i < n; ++i)
      o[i] = in[i] < 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(rank[static_cast<size_t>(in[i])]);
  });
  return ns("pd").attr("Series")(out, **k_index);
}

// Codes follow the sorted distinct values, so every sample, partition and full run agree: the
// values in code order, each to its code 1..N, printed.
py::dict code_map(const py::list& values) {
  py::list ordered = sorted_distinct(values);
  py::dict mapping;
  for (size_t i = 0; i < ordered.size(); ++i) mapping[ordered[i]] = py::int_(i + 1);
  vmr::print(vmr::Stream::out, {py::str("Categorical mapping used: \n") + py::str(mapping)});
  return mapping;
}

// The distinct values of a column of the GPU engines (brought here) or of another library's frame.
py::list distinct_values(py::object column, Eng e) {
  py::object unique = column.attr("unique")();
  if (e == Eng::RAPIDS || e == Eng::RAPIDS_DASK) return unique.attr("to_pandas")().attr("to_list")();
  unique = known_at_step(unique);
  if (vmr::has_attr(unique, "tolist")) return unique.attr("tolist")();
  return py::module_::import("builtins").attr("list")(unique);
}

py::object categorical_map(py::object df, py::handle step) {
  py::object name = param(step, "COLUMN_NAME");
  py::object suffix = param(step, "COLUMN_SUFFIX");
  Eng e = engine_of(df);
  switch (e) {
    case Eng::DASK:
    case Eng::SPARK:
      return coded_as_pandas(df, e, name, text_of(name) + py::str("_") + text_of(suffix), code_map);
    default:
      break;
  }
  py::object column = df.attr("__getitem__")(name);
  Factorized factorized;
  py::list values;
  bool any_missing = false;
  if (e == Eng::PANDAS) {
    factorized = factorize(column);
    values = factorized.uniques;
    any_missing = factorized.any_missing;
  } else {
    values = distinct_values(column, e);
    for (py::handle v : values) any_missing |= is_missing(v);
  }
  py::dict mapping = code_map(values);
  py::str new_name = text_of(name) + py::str("_") + text_of(suffix);
  py::object codes;
  const char* dtype = any_missing ? "float64" : "int64";
  if (e == Eng::PANDAS) codes = codes_pandas(column, factorized, mapping);
  else if (e == Eng::RAPIDS_DASK) codes = dask_codes(column, mapping, dtype).attr("astype")(dtype);
  else codes = column.attr("map")(mapping).attr("astype")(dtype);
  set_column(df, new_name, codes);
  return df;
}

py::object split_column(py::object df, py::handle step) {
  Eng e = engine_of(df);
  py::object column_name = param(step, "COLUMN_NAME");
  py::object split_using = param(step, "SPLIT_USING");
  py::object number_of_splits = param_or(step, "NUMBER_OF_SPLITS", py::int_(-1));
  py::list wanted;
  wanted.append(column_name);
  check_columns_exist(df, wanted);
  switch (e) {
    case Eng::DASK:
    case Eng::SPARK:
      return split_as_pandas(df, e, column_name, split_using, number_of_splits);
    default:
      break;
  }
  if (equals(number_of_splits, py::int_(-1)) && e == Eng::RAPIDS_DASK) number_of_splits = py::int_(10);
  py::dict k;
  k["pat"] = split_using;
  k["n"] = number_of_splits;
  k["expand"] = true;
  py::object df_split = df.attr("__getitem__")(column_name).attr("str").attr("split")(**k);
  py::list split_columns, split_columns_new;
  py::dict split_columns_rename_dict;
  for (py::handle split_col_name : df_split.attr("columns")) {
    py::object label = py::reinterpret_borrow<py::object>(split_col_name);
    split_columns.append(label);
    py::str new_name = text_of(column_name) + py::str("_") + text_of(label + py::int_(1));
    split_columns_new.append(new_name);
    split_columns_rename_dict[label] = new_name;
  }
  py::dict rk;
  rk["columns"] = split_columns_rename_dict;
  df_split = df_split.attr("rename")(**rk);
  return with_columns_of(df, df_split, e);
}

}  // namespace

// Where the step gives no limit, a value is split 10 times at most on Dask (the step's rule, as on
// the GPU engines' Dask), at every separator on pandas on Spark.
const EncodingPieces dask_encoding_pieces{dask_levels, dask_levels_read, dask_one_hot, dask_distinct,
                                          dask_distinct_read, dask_codes, 10, dask_widths, dask_parts,
                                          dask_lists, of_objects};
const EncodingPieces spark_encoding_pieces{spark_levels, spark_levels_read, spark_one_hot, spark_distinct,
                                           spark_distinct_read, spark_codes, -1, spark_widths, spark_parts,
                                           spark_lists, nullptr};

void add_encoding_ops(vmr::ClassBuilder& cls) {
  cls.static_method({"_step_one_hot", {{"df", kFrame}, {"step", "Step"}}, nullptr, vmr::typed<one_hot>(),
                     "Handler of ONE_HOT: the frame joined with one indicator column per distinct value of "
                     "COLUMN_NAME, named from COLUMN_PREFIX."})
      .static_method({"_step_categorical_map", {{"df", kFrame}, {"step", "Step"}}, nullptr,
                      vmr::typed<categorical_map>(),
                      "Handler of CATEGORICAL_MAP: adds <column>_<suffix> holding codes 1..N of the sorted "
                      "distinct values (missing stays missing); prints the mapping used."})
      .static_method({"_step_split_column", {{"df", kFrame}, {"step", "Step"}}, nullptr, vmr::typed<split_column>(),
                      "Handler of SPLIT_COLUMN: the frame joined with the parts <column>_1, <column>_2, ... of "
                      "the text split at SPLIT_USING."});
}

}  // namespace wrangle
