// One-hot encoding, categorical mapping and split column: their pandas and GPU engines' forms; on
// the lazy engines the executor runs their declared work (executor.hpp, encoded_as_pandas.cpp).
#include <pybind11/numpy.h>

#include <limits>
#include <string>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/output.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "executor.hpp"
#include "py_names.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

// ---- pandas and the GPU engines ------------------------------------------------------------------

py::object one_hot(py::object df, py::handle step) {
  // The column check comes before the engines part ways, so a lazy engine refuses an absent column
  // with the same KeyError as pandas does, before any declared work is run.
  py::object column = param(step, "COLUMN_NAME");
  py::object prefix = param(step, "COLUMN_PREFIX");
  py::list wanted;
  wanted.append(column);
  check_columns_exist(df, wanted);  // pandas' KeyError names the column alone
  Eng e = engine_of(df);
  py::dict prefix_kw;
  prefix_kw["prefix"] = prefix;
  py::dict left;
  left["how"] = "left";
  if (lazy_engine(e)) return run_declared(df, e, step);
  switch (e) {
    case Eng::PANDAS: {
      // The indicators carry the index of the column they come from, which is what the join
      // matches on. With prefix "size" and values "S" and "M" the new columns are size_M and
      // size_S; a row whose value is missing has no indicator set.
      py::object dummies = pandas_get_dummies.get()(df.attr("__getitem__")(column), **prefix_kw);
      return df.attr("join")(dummies, **left);
    }
    case Eng::RAPIDS:
    case Eng::RAPIDS_DASK: {
      // The GPU call needs its categories handed to it, so the distinct values are taken first.
      py::object categories = df.attr("__getitem__")(column).attr("unique")();
      return df.attr("one_hot_encoding")(column, prefix, categories);
    }
    default: break;
  }
  py::str shown = formatted(engine_member(df));
  vmr::raise(PyExc_AttributeError, "Unknown engine %U", shown.ptr());
}

// Codes for the pandas engine: one hash pass (factorize) gives the distinct values and a code
// per row; the few distinct values are put in order, then one pass over the codes buffer.
struct Factorized {
  // One entry per row: a position in uniques, or a negative number where the row's value is
  // missing.
  py::array_t<int64_t> codes;
  py::list uniques;  // in order of first appearance, no missing value
  // Decides the type of the result in codes_pandas: int64 without missing rows, float64 with them.
  bool any_missing = false;
};

// The values ["b", None, "a", "b"] give codes [0, -1, 1, 0], uniques ["b", "a"] and any_missing
// true.
Factorized factorize(py::object column) {
  py::dict sentinel;
  // Missing values must come back as -1 and stay out of uniques: the scan below and codes_pandas
  // both recognise them by a negative code.
  sentinel["use_na_sentinel"] = true;
  py::tuple result = pandas_factorize.get()(column, **sentinel);
  Factorized f;
  // ensure converts to int64 where needed and gives an empty handle on failure instead of
  // throwing, hence the test that follows.
  f.codes = py::array_t<int64_t>::ensure(result[0]);
  if (!f.codes) vmr::raise(PyExc_TypeError, "factorize gave no integer codes");
  f.uniques = result[1].attr("tolist")();
  const int64_t* in = f.codes.data();
  const Py_ssize_t n = static_cast<Py_ssize_t>(f.codes.size());
  // The loop reads the raw buffer and touches no Python object, which is what allows it to run
  // without the interpreter lock; f.codes keeps the buffer alive meanwhile. It stops at the first
  // missing row.
  f.any_missing = vmr::without_lock_if(n, [&]() {
    for (Py_ssize_t i = 0; i < n; ++i)
      if (in[i] < 0) return true;
    return false;
  });
  return f;
}

// Turns first-appearance codes into the mapping's codes through a small table, so Python is asked
// once per distinct value and not once per row. With uniques ["b", "a"] and mapping {"a": 1, "b":
// 2} the table is [2, 1], and codes [0, -1, 1, 0] become [2.0, NaN, 1.0, 2.0].
py::object codes_pandas(py::object column, const Factorized& f, const py::dict& mapping) {
  const Py_ssize_t k = static_cast<Py_ssize_t>(f.uniques.size());
  std::vector<int64_t> rank(static_cast<size_t>(k));
  // Each distinct value must be a key of the mapping, or the lookup raises KeyError.
  for (Py_ssize_t i = 0; i < k; ++i) rank[static_cast<size_t>(i)] = py::int_(mapping[f.uniques[i]]).cast<int64_t>();
  const Py_ssize_t n = static_cast<Py_ssize_t>(f.codes.size());
  const int64_t* in = f.codes.data();
  py::dict k_index;
  // With the column's own index on the result, set_column finds the two indexes equal and has
  // nothing to realign.
  k_index["index"] = column.attr("index");
  if (!f.any_missing) {
    py::array_t<int64_t> out(n);
    int64_t* o = out.mutable_data();
    vmr::without_lock_if(n, [&]() {
      // No test for a negative code is needed here: any_missing is false, so each code is a valid
      // position in rank.
      for (Py_ssize_t i = 0; i < n; ++i) o[i] = rank[static_cast<size_t>(in[i])];
    });
    return pandas_series.get()(out, **k_index);
  }
  // An int64 array has no way to hold NaN, so one missing row makes the whole result float64.
  py::array_t<double> out(n);
  double* o = out.mutable_data();
  vmr::without_lock_if(n, [&]() {
    for (Py_ssize_t i = 0; i < n; ++i)
      o[i] = in[i] < 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(rank[static_cast<size_t>(in[i])]);
  });
  return pandas_series.get()(out, **k_index);
}

}  // namespace

// Codes follow the sorted distinct values, so every sample, partition and full run agree: the
// values in code order, each to its code 1..N, printed.
py::dict categorical_codes(const py::list& values) {
  // sorted_distinct leaves out missing values and orders the rest, but removes no duplicates: the
  // values must already be distinct. Given ["a", "a"], the later position would win and "a" would
  // get code 2, with no code 1.
  py::list ordered = sorted_distinct(values);
  py::dict mapping;
  for (size_t i = 0; i < ordered.size(); ++i) mapping[ordered[i]] = py::int_(i + 1);
  vmr::print(vmr::Stream::out, {py::str("Categorical mapping used: \n") + py::str(mapping)});
  return mapping;
}

namespace {

// The distinct values of a column of the GPU engines (brought here) or of another library's frame.
py::list distinct_values(py::object column, Eng e) {
  py::object unique = column.attr("unique")();
  if (e == Eng::RAPIDS || e == Eng::RAPIDS_DASK) return unique.attr("to_pandas")().attr("to_list")();
  unique = known_at_step(unique);
  // A result without tolist is walked by Python's own list instead.
  if (vmr::has_attr(unique, "tolist")) return unique.attr("tolist")();
  return py::reinterpret_borrow<py::object>(builtin_list.get())(unique);
}

// Pandas takes one factorize pass, whose codes are reused for the rows; the other engines handled
// here fetch the distinct values and then map the column through the same dict. Both get their
// codes from categorical_codes, so equal values give equal codes.
py::object categorical_map(py::object df, py::handle step) {
  py::object name = param(step, "COLUMN_NAME");
  py::object suffix = param(step, "COLUMN_SUFFIX");
  Eng e = engine_of(df);
  if (lazy_engine(e)) return run_declared(df, e, step);
  py::object column = df.attr("__getitem__")(name);
  Factorized factorized;
  py::list values;
  bool any_missing = false;
  if (e == Eng::PANDAS) {
    factorized = factorize(column);
    // These values never include a missing one, so the flag has to come from factorize, not from a
    // look at the list as below.
    values = factorized.uniques;
    any_missing = factorized.any_missing;
  } else {
    values = distinct_values(column, e);
    for (py::handle v : values) any_missing |= is_missing(v);
  }
  // A column with nothing but missing values gives an empty mapping, and its new column is all
  // missing.
  py::dict mapping = categorical_codes(values);
  py::str new_name = text_of(name) + py::str("_") + text_of(suffix);
  py::object codes;
  // Same rule as in codes_pandas: codes are whole numbers unless a missing value forces a floating
  // type.
  const char* dtype = any_missing ? "float64" : "int64";
  if (e == Eng::PANDAS) codes = codes_pandas(column, factorized, mapping);
  else if (e == Eng::RAPIDS_DASK)  // its own map, its partitions' type declared
    codes = column.attr("map")(mapping, py::arg("meta") = py::make_tuple(column.attr("name"), dtype)).attr("astype")(dtype);
  else codes = column.attr("map")(mapping).attr("astype")(dtype);
  // The frame passed in is itself changed and returned; a column that already has the new name is
  // overwritten.
  set_column(df, new_name, codes);
  return df;
}

py::object split_column(py::object df, py::handle step) {
  Eng e = engine_of(df);
  py::object column_name = param(step, "COLUMN_NAME");
  py::object split_using = param(step, "SPLIT_USING");
  // In pandas -1 sets no limit, so the text is split at each occurrence.
  py::object number_of_splits = param_or(step, "NUMBER_OF_SPLITS", py::int_(-1));
  py::list wanted;
  wanted.append(column_name);
  check_columns_exist(df, wanted);
  if (lazy_engine(e)) return run_declared(df, e, step);
  // Dask must know the number of columns before it sees the data, so an unlimited split gets a
  // bound here: 10 splits, hence up to 11 parts, the last holding whatever text is left.
  if (equals(number_of_splits, py::int_(-1)) && e == Eng::RAPIDS_DASK) number_of_splits = py::int_(10);
  py::dict k;
  k["pat"] = split_using;
  // Counts splits, not parts: 2 gives up to three columns.
  k["n"] = number_of_splits;
  k["expand"] = true;
  py::object df_split = df.attr("__getitem__")(column_name).attr("str").attr("split")(**k);
  py::list split_columns, split_columns_new;
  py::dict split_columns_rename_dict;
  for (py::handle split_col_name : df_split.attr("columns")) {
    py::object label = py::reinterpret_borrow<py::object>(split_col_name);
    split_columns.append(label);
    // The expanded parts are labelled with whole numbers from 0, and the names count from 1:
    // column "full" with labels 0 and 1 gives full_1 and full_2.
    py::str new_name = text_of(column_name) + py::str("_") + text_of(label + py::int_(1));
    split_columns_new.append(new_name);
    split_columns_rename_dict[label] = new_name;
  }
  py::dict rk;
  rk["columns"] = split_columns_rename_dict;
  df_split = df_split.attr("rename")(**rk);
  // Unlike categorical_map, this gives back a new frame and leaves df as it was.
  return with_columns_of(df, df_split, e);
}

}  // namespace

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
