// Missing cells on the lazy engines: the rows that miss none, their fill, a replacement of values,
// the statistics a fill takes and what it must know at the step (see step_engines.hpp). One sequence
// for every engine, with what only one lazy engine knows beside it: pandas on Spark's categorical
// columns as codes, its fills and replacements of durations (which it does not take), its fill of a
// frame with each column's own form of the value and its reductions in one job; Dask's partitions,
// each of which would take a column type of its own.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "executor.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace wrangle {
namespace {

bool is_category_type(py::handle dtype) { return py::str(dtype).equal(py::str("category")); }
bool is_object_type(py::handle dtype) {
  return vmr::is_instance(dtype, numpy_dtype.get()) && py::str(dtype).equal(py::str("object"));
}

// A column of nullable whole numbers in the 64-bit type of its sign, whose cells it holds as they are.
py::object in_64_bits(py::handle column) {
  const bool unsigned_kind = py::str(column.attr("dtype").attr("kind")).equal(py::str("u"));
  return column.attr("astype")(unsigned_kind ? "UInt64" : "Int64");
}

// ---- pandas' average of a column of floats, on Dask --------------------------------------------
//
// pandas averages a column of floats by numpy's pairwise sum over all its rows (a missing cell as
// 0): large values far apart may cancel there where a partition's own sum overflows, or overflow
// where the partitions' sums cancel. Each partition gives its sum and count, and where its values
// are large enough for a sum of them to overflow, the values themselves: the column's sum is then
// made again by numpy's pairwise order over the column's rows, those values in their rows and each
// other partition's sum in its first row (they are too small to overflow anything).

// A partition's values at most this large (their count times the largest) overflow no sum across
// 2**31 partitions.
constexpr double kSafePartBound = 1.7976931348623157e308 / 4294967296.0;

using Cells = std::vector<std::pair<long long, double>>;  // (row, value), by row; the other rows hold 0

// numpy's pairwise sum of rows [lo, lo + n) of a column whose only cells other than 0 are
// [first, last): eight running sums over blocks of up to 128 rows, halves above that.
double pairwise_sum(long long lo, long long n, Cells::const_iterator first, Cells::const_iterator last) {
  if (first == last) return 0.0;
  if (n < 8) {
    double res = 0.0;
    for (auto it = first; it != last; ++it) res += it->second;
    return res;
  }
  if (n <= 128) {
    const long long blocked = n - n % 8;
    double r[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    bool started[8] = {false, false, false, false, false, false, false, false};
    auto it = first;
    for (; it != last && it->first - lo < blocked; ++it) {
      const int j = static_cast<int>((it->first - lo) % 8);
      if (!started[j] && it->first - lo < 8) r[j] = it->second;
      else r[j] += it->second;
      started[j] = true;
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; it != last; ++it) res += it->second;
    return res;
  }
  long long n2 = n / 2;
  n2 -= n2 % 8;
  auto mid = std::lower_bound(first, last, lo + n2, [](const std::pair<long long, double>& c, long long row) { return c.first < row; });
  return pairwise_sum(lo, n2, first, mid) + pairwise_sum(lo + n2, n - n2, mid, last);
}

// One partition: its sum (numpy's), its count, its values where they may overflow a sum (else
// None), its rows.
py::object float_mean_chunk(py::handle part) {
  // (pandas' own sum of the partition is numpy's pairwise one, a missing cell as 0)
  const double sum = py::float_(part.attr("sum")()).cast<double>();
  const long long count = py::int_(part.attr("count")()).cast<long long>();
  const double largest = count > 0 ? py::float_(part.attr("abs")().attr("max")()).cast<double>() : 0.0;
  const long long rows = static_cast<long long>(py::len(part));
  const bool risky = !(largest * static_cast<double>(count) < kSafePartBound) || !std::isfinite(sum);
  py::object kept = py::none();
  if (risky) {
    py::array_t<double> values(part.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = py::float_(NAN)));
    auto v = values.unchecked<1>();
    py::list held;
    for (long long i = 0; i < rows; ++i)
      if (!std::isnan(v(i)) && v(i) != 0.0) held.append(py::make_tuple(i, v(i)));
    kept = held;
  }
  py::list out;
  out.append(py::float_(sum));
  out.append(py::int_(count));
  out.append(kept);
  out.append(py::int_(rows));
  return pandas_series.get()(out, py::arg("dtype") = "object");
}

// The column's average from its partitions' answers (one row each, in order).
py::object float_mean_aggregate(py::handle parts) {
  py::list rows = parts.attr("values").attr("tolist")();
  long long count = 0, offset = 0;
  bool replayed = false;
  for (py::handle row : rows) replayed = replayed || !py::reinterpret_borrow<py::list>(row)[2].is_none();
  Cells cells;
  std::vector<double> sums;
  for (py::handle r : rows) {
    py::list row = py::reinterpret_borrow<py::list>(r);
    const double sum = row[0].cast<double>();
    count += row[1].cast<long long>();
    if (!replayed) {
      sums.push_back(sum);
    } else if (row[2].is_none()) {
      if (sum != 0.0) cells.emplace_back(offset, sum);
    } else {
      for (py::handle cell : py::reinterpret_borrow<py::list>(row[2])) {
        py::tuple c = py::reinterpret_borrow<py::tuple>(cell);
        cells.emplace_back(offset + c[0].cast<long long>(), c[1].cast<double>());
      }
    }
    offset += row[3].cast<long long>();
  }
  double total = 0.0;
  if (replayed) {
    total = pairwise_sum(0, offset, cells.begin(), cells.end());
  } else {
    Cells each;
    for (size_t i = 0; i < sums.size(); ++i)
      if (sums[i] != 0.0) each.emplace_back(static_cast<long long>(i), sums[i]);
    total = pairwise_sum(0, static_cast<long long>(sums.size()), each.begin(), each.end());
  }
  return py::float_(count > 0 ? total / static_cast<double>(count) : NAN);
}

py::object float_mean_stage_call(py::handle self, py::object part) {
  return std::string(py::str(self.attr("stage"))) == "chunk" ? float_mean_chunk(part) : float_mean_aggregate(part);
}

// pandas' average of the Dask column of floats `column`, lazy.
py::object dask_float_mean(py::handle column) {
  auto stage = [](const char* which) {
    py::object fn = float_mean_stage_class.get()();
    fn.attr("stage") = which;
    return fn;
  };
  return column.attr("reduction")(stage("chunk"), py::arg("aggregate") = stage("aggregate"), py::arg("split_every") = false,
                                  py::arg("meta") = py::float_(0.0));
}

bool numpy_float_type(py::handle dtype) {
  return vmr::is_instance(dtype, numpy_dtype.get()) && py::str(dtype.attr("kind")).equal(py::str("f"));
}

// The averages of the columns `names` of the Dask frame `df`, computed in the pass that keeps its
// partitions here (kept_here: each partition's sums and counts of the columns), which the frame then
// reads in place of its source; empty where the frame is not computed here: on a cluster it is kept
// on the workers instead (keep_on_cluster), and the averages are to be computed from there.
py::list averages_kept_here(py::handle df, const py::list& names) {
  if (keep_on_cluster(df, Eng::DASK)) return py::list();
  py::object columns = df.attr("columns");
  py::dict counts, sums;
  py::list extra;
  // Each column (of whole numbers) is summed as its high and low 32 bits, whose sums no partition
  // overflows: the sum of the column itself wraps in its type where pandas' average does not.
  py::int_ low_bits(std::int64_t{1} << 32);
  for (size_t i = 0; i < py::len(names); ++i) {
    py::object column = in_64_bits(df.attr("__getitem__")(names[i]));
    py::str high = unused_label("__vmr_high_" + std::to_string(i) + "__", columns);
    py::str low = unused_label("__vmr_low_" + std::to_string(i) + "__", columns);
    py::str count = unused_label("__vmr_count_" + std::to_string(i) + "__", columns);
    counts[high] = column.attr("__floordiv__")(low_bits);
    counts[low] = column.attr("__mod__")(low_bits);
    counts[count] = column.attr("notnull")();
    for (py::handle label : {high.ptr(), low.ptr(), count.ptr()}) {
      sums[label] = "sum";
      extra.append(label);
    }
  }
  py::object counted = df.attr("assign")(**counts);
  KeptHere here = kept_here(counted, method_caller.get()("agg", sums));
  if (here.frame)
    set_expr(df, expr_of(here.frame.attr("drop")(py::arg("columns") = extra)));
  // Each partition's sums in the order of `sums`: a column's high bits', its low bits', its count's.
  const size_t width = 3 * py::len(names);
  std::vector<py::object> total(width, py::int_(0));
  for (size_t i = 0; i < py::len(here.results); ++i) {
    PyObject* added = PyNumber_Add(total[i % width].ptr(), py::int_(here.results[i]).ptr());
    if (!added) vmr::rethrow();
    total[i % width] = py::reinterpret_steal<py::object>(added);
  }
  py::list averages;
  for (size_t i = 0; i < py::len(names); ++i) {
    if (py::int_(total[3 * i + 2]).cast<long long>() == 0) {
      averages.append(numpy_nan.get());
      continue;
    }
    // (the exact sum, of the host's whole numbers, divided once: the average rounded once)
    py::object exact = total[3 * i].attr("__mul__")(low_bits).attr("__add__")(total[3 * i + 1]);
    PyObject* average = PyNumber_TrueDivide(exact.ptr(), total[3 * i + 2].ptr());
    if (!average) vmr::rethrow();
    averages.append(py::reinterpret_steal<py::object>(average));
  }
  return averages;
}

// pandas on Spark's fill of a frame: each column the plan changes with its own form of the value.
py::object spark_frame_filled(py::object frame, const FillPlan& plan) {
  py::dict plain;
  py::list durations;
  for (auto [name, v] : plan.values) {
    if (vmr::is_instance(v, datetime_timedelta.get())) durations.append(name);
    else plain[name] = v;
  }
  py::object filled = py::len(plain) > 0 ? frame.attr("fillna")(py::arg("value") = plain) : frame.attr("copy")();
  // Its fillna takes no durations: they are filled by Spark.
  for (py::handle name : durations)
    filled.attr("__setitem__")(name, spark_durations_filled(filled.attr("__getitem__")(name), plan.values[name]));
  return filled;
}

// Each pandas-on-Spark column's own reduction (Spark's of the column), in one Spark job for them all
// (pandas on Spark runs one a column), its value as pandas on Spark gives it (a missing one NaN);
// empty where the columns are not several of one frame.
py::list spark_statistics_together(const py::list& columns, const char* statistic) {
  if (py::len(columns) < 2) return py::list();
  py::object source = spark_frame_of(columns[0]);
  bool together = !source.is_none();
  for (py::handle column : vmr::snapshot(columns)) together = together && spark_frame_of(column).is(source);
  if (!together) return py::list();
  py::object functions = py::reinterpret_borrow<py::object>(spark_functions.get());
  py::list reductions;
  for (size_t i = 0; i < py::len(columns); ++i)
    reductions.append(functions.attr(statistic)(columns[i].attr("spark").attr("column"))
                          .attr("alias")(py::str("_" + std::to_string(i))));
  py::object row = source.attr("select")(*reductions).attr("limit")(2).attr("toPandas")();
  py::object nan = py::reinterpret_borrow<py::object>(numpy_nan.get());
  py::list values;
  for (size_t i = 0; i < py::len(columns); ++i) {
    py::object value = py::list(row.attr("__getitem__")(py::str("_" + std::to_string(i))).attr("tolist")())[0];
    values.append(value.is_none() ? nan : value);
  }
  return values;
}

// ---- pandas' average of a column of floats, on pandas on Spark ----------------------------------
//
// Spark sums each partition's values from 0 and adds the partitions' sums, where pandas sums the
// whole column pairwise over its rows (see above): they overflow apart. Values below kSmallFloat
// cannot overflow a sum of fewer than 2**32 of them, so Spark's average is pandas' where a column
// holds no larger one (the usual case, one job for the columns together); the larger ones come back
// with their places in the frame, and the column's sum is made again in numpy's pairwise order
// over its rows, those values in their rows and the sum of the others in the first.
constexpr double kSmallFloat = 9.7453140114e288;  // 2**960

bool spark_doubles(py::handle column) {
  py::object dtype = column.attr("dtype");
  if (!numpy_float_type(dtype) || py::int_(dtype.attr("itemsize")).cast<int>() != 8) return false;
  return py::str(column.attr("spark").attr("data_type").attr("typeName")()).equal(py::str("double"));
}

// The averages of the columns `columns` (each of the frame `source`, its Spark frame), as pandas
// takes them, in one Spark job where no float column holds a large value: those `floats` marks
// (spark_doubles) by the sum made again where one does, the others by Spark's own average.
py::list spark_float_averages(py::handle source, const py::list& columns, const std::vector<bool>& floats) {
  py::object F = py::reinterpret_borrow<py::object>(spark_functions.get());
  py::object order = F.attr("col")(spark_order_column());
  py::object none = F.attr("lit")(py::none()).attr("cast")("double");
  py::list reductions;
  reductions.append(F.attr("count")(F.attr("lit")(1)).attr("alias")("rows"));
  for (size_t i = 0; i < py::len(columns); ++i) {
    const std::string at = "_" + std::to_string(i);
    if (!floats[i]) {
      reductions.append(F.attr("mean")(columns[i].attr("spark").attr("column")).attr("alias")(at + "_own"));
      continue;
    }
    py::object v = F.attr("nanvl")(columns[i].attr("spark").attr("column"), none);
    py::object size = F.attr("abs")(v);
    reductions.append(F.attr("avg")(v).attr("alias")(at + "_own"));
    reductions.append(F.attr("count")(v).attr("alias")(at + "_count"));
    reductions.append(F.attr("sum")(F.attr("when")(size.attr("__lt__")(py::float_(kSmallFloat)), v)).attr("alias")(at + "_small"));
    reductions.append(F.attr("collect_list")(F.attr("when")(size.attr("__ge__")(py::float_(kSmallFloat)),
                                                             F.attr("struct")(order.attr("alias")("o"), v.attr("alias")("v"))))
                          .attr("alias")(at + "_large"));
  }
  py::object row = source.attr("select")(*reductions).attr("collect")()[py::int_(0)];
  const long long rows = row.attr("__getitem__")("rows").cast<long long>();
  py::object nan = py::reinterpret_borrow<py::object>(numpy_nan.get());
  py::list values;
  for (size_t i = 0; i < py::len(columns); ++i) {
    const std::string at = "_" + std::to_string(i);
    py::list large = floats[i] ? py::list(row.attr("__getitem__")(at + "_large")) : py::list();
    if (py::len(large) == 0) {
      py::object own = row.attr("__getitem__")(at + "_own");
      values.append(own.is_none() ? nan : own);
      continue;
    }
    // The rows of the large values: how many rows come before each in the frame's order.
    py::list before;
    for (py::handle cell : large)
      before.append(F.attr("sum")(F.attr("when")(order.attr("__lt__")(cell.attr("__getitem__")("o")), 1).attr("otherwise")(0)));
    py::object counted = source.attr("select")(*before).attr("collect")()[py::int_(0)];
    Cells cells;
    py::object small = row.attr("__getitem__")(at + "_small");
    if (!small.is_none()) cells.emplace_back(0, small.cast<double>());
    for (size_t j = 0; j < py::len(large); ++j)
      cells.emplace_back(py::int_(counted[py::int_(j)]).cast<long long>(), large[j].attr("__getitem__")("v").cast<double>());
    std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const long long count = row.attr("__getitem__")(at + "_count").cast<long long>();
    values.append(py::float_(pairwise_sum(0, rows, cells.begin(), cells.end()) / static_cast<double>(count)));
  }
  return values;
}

py::object rows_without_missing(py::object df, Eng e, py::handle names) {
  if (e != Eng::SPARK) return names ? df.attr("dropna")(py::arg("subset") = names) : df.attr("dropna")();
  // A pandas-on-Spark categorical column's missing cells (the code -1) are no missing values to
  // Spark: their rows go by their codes.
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

py::object column_filled(py::object column, Eng e, py::handle value, py::handle dtype) {
  py::object filled;
  // pandas on Spark's fillna takes no durations: they are filled by Spark.
  if (e == Eng::SPARK && vmr::is_instance(value, datetime_timedelta.get()))
    filled = spark_durations_filled(std::move(column), value);
  else
    filled = column.attr("fillna")(py::arg("value") = value);
  return with_type(filled, dtype, e);
}

py::object filled_as_planned(py::object df, Eng e, py::handle names, py::handle value, const FillPlan& plan) {
  const bool all = !names;
  // pandas on Spark fills only the columns its plan changes (else every column named).
  const bool planned_only = e == Eng::SPARK;
  py::object columns = planned_only ? py::object(plan.columns)
                       : all        ? py::object(df.attr("columns"))
                                    : py::reinterpret_borrow<py::object>(names);
  if (planned_only && py::len(columns) == 0) return all ? py::object(df.attr("copy")()) : df;
  py::object frame = all ? df : py::object(df.attr("__getitem__")(columns));
  py::object filled = planned_only ? spark_frame_filled(frame, plan)
                                   : py::object(frame.attr("fillna")(py::arg("value") = value));
  for (auto [name, dtype] : plan.dtypes) set_column(filled, name, with_type(filled.attr("__getitem__")(name), dtype, e));
  if (all) return filled;
  df.attr("__setitem__")(columns, filled);
  return df;
}

py::object column_replaced(py::object column, Eng e, py::handle old_value, py::handle new_value) {
  if (e == Eng::SPARK) {
    // Its replace takes no durations.
    if (py::str(column.attr("dtype")).cast<std::string>().rfind("timedelta", 0) == 0)
      return spark_durations_replaced(std::move(column), old_value, new_value);
    // (None blanks: NaN would go into a text column as the text "NaN")
    return column.attr("replace")(old_value, new_value);
  }
  py::object by = py::reinterpret_borrow<py::object>(new_value);
  if (by.is_none()) by = py::reinterpret_borrow<py::object>(numpy_nan.get());
  return column.attr("replace")(old_value, by);
}

py::list column_statistics(const py::list& columns, Eng e, const char* statistic) {
  if (e == Eng::SPARK && std::string(statistic) == "mean") {
    // The float columns are averaged as pandas averages them; with the other columns of their frame
    // in the same job.
    py::object source;
    bool one_frame = true, any_float = false;
    std::vector<bool> floats;
    for (py::handle column : vmr::snapshot(columns)) {
      py::object frame = spark_frame_of(column);
      if (frame.is_none() || (source && !frame.is(source))) one_frame = false;
      if (!source && !frame.is_none()) source = frame;
      floats.push_back(spark_doubles(column));
      any_float = any_float || floats.back();
    }
    if (any_float && one_frame) return spark_float_averages(source, columns, floats);
    if (any_float) {
      // Columns of several frames: each alone.
      py::list values;
      for (size_t i = 0; i < py::len(columns); ++i) {
        py::list one;
        one.append(columns[i]);
        py::object frame = spark_frame_of(columns[i]);
        if (floats[i] && !frame.is_none()) values.append(spark_float_averages(frame, one, {true})[0]);
        else values.append(column_statistics(one, e, statistic)[0]);
      }
      return values;
    }
  }
  if (e == Eng::SPARK) {
    py::list together = spark_statistics_together(columns, statistic);
    if (py::len(together) > 0) return together;
  }
  py::list values;
  for (py::handle column : vmr::snapshot(columns)) {
    py::object dtype = column.attr("dtype");
    if (e == Eng::DASK && std::string(statistic) == "mean" && !vmr::is_instance(dtype, numpy_dtype.get()) &&
        std::string("iu").find(py::str(dtype.attr("kind")).cast<std::string>()) != std::string::npos) {
      // Dask's average of nullable whole numbers sums them in their type, which wraps where pandas'
      // average does not: the sums of their high and low 32 bits do not.
      py::int_ low_bits(std::int64_t{1} << 32);
      py::object wide = in_64_bits(column);
      py::object high = wide.attr("__floordiv__")(low_bits).attr("sum")().attr("__mul__")(py::float_(4294967296.0));
      py::object low = wide.attr("__mod__")(low_bits).attr("sum")();
      values.append(high.attr("__add__")(low).attr("__truediv__")(column.attr("count")()));
      continue;
    }
    if (e == Eng::DASK && std::string(statistic) == "mean" && numpy_float_type(dtype) &&
        py::int_(dtype.attr("itemsize")).cast<int>() == 8) {
      values.append(dask_float_mean(column));
      continue;
    }
    py::object value = column.attr(statistic)();
    if (e == Eng::DASK) {
      // Dask takes the average of 32-bit numbers in 64 bits, which its partitions' fill would keep;
      // pandas' average, and its fill, keep the column's type.
      if (!value.is_none() && vmr::is_instance(dtype, numpy_dtype.get())) value = value.attr("astype")(dtype);
    }
    values.append(value);
  }
  return values;
}

// A lazy column with its missing cells at the labels of `values` (a dictionary) filled with their
// values in each part (on pandas on Spark the column stays one of its own frame).
py::object filled_by_parts(py::object column, py::handle values) {
  py::object fill = conversion_of("fill");
  fill.attr("values") = values;
  return by_parts_of(column, fill, column.attr("dtype"));
}

// Neither engine makes a polynomial interpolation (pandas on Spark interpolates linearly only, a
// Dask column not at all), and each value depends on every point of the column, so the column is
// computed whole (`computed`) and pandas interpolates it (`done`). The result goes back by index
// label (unique: pandas refuses to interpolate with repeated ones): each part's missing cells are
// filled from the values interpolated there.
py::object interpolated_as_pandas(py::object column, py::object done, py::handle computed) {
  // Interpolation leaves the present cells as they are. The interpolated ones go to the partitions
  // as a dictionary: pandas' own Series, read by the partitions on several threads at once, is not
  // safe to share (its index builds its lookup table on first use).
  py::object found = done.attr("__getitem__")(computed.attr("isna")() & done.attr("notna")());
  // Filled in each part (on pandas on Spark the column stays one of its own frame: a column joined
  // from another frame would turn the frame's categorical columns into their codes).
  return filled_by_parts(column.attr("astype")(done.attr("dtype")), found.attr("to_dict")());
}

py::list statistics_at_step(py::handle df, Eng e, const py::list& names, const char* statistic,
                            const std::vector<bool>& at_step) {
  py::list marked;
  std::vector<size_t> at;
  for (size_t i = 0; i < at_step.size(); ++i)
    if (at_step[i]) {
      marked.append(names[i]);
      at.push_back(i);
    }
  // The source is read once, for these and the frame's later computations: Dask's frame is kept
  // where the step keeps it before the statistics are made of it.
  py::list known;
  if (!at.empty() && e == Eng::DASK && std::string(statistic) == "mean") known = averages_kept_here(df, marked);
  py::list columns;
  for (py::handle name : vmr::snapshot(names)) columns.append(df.attr("__getitem__")(name));
  py::list values = column_statistics(columns, e, statistic);
  if (at.empty()) return values;
  if (py::len(known) == 0) {
    py::list lazy;
    for (size_t i : at) lazy.append(values[i]);
    known = known_together(lazy);
  }
  for (size_t j = 0; j < at.size(); ++j) values[at[j]] = known[j];
  return values;
}


// ---- Missing values and update values, declared for the executor ---------------------------------
//
// What a fill or a replacement must know at the step is what its plan asks of the data (whether a
// column misses a cell, holds the old value: plan_fill, plan_replace), a fill's statistics (pandas
// on Spark's in one job, Dask's average of nullable whole numbers, which pandas takes only where it
// is whole), and the columns an interpolation reads whole; the executor computes them together.
// Their types are pandas' fill's or replacement's over the input's types and what is known; the
// work is the engine's own dropna, fillna and replace, save Dask's replacement in a column of
// objects, pandas' on each part (a partition whose objects all became numbers would hold numbers).

// The step's plan of a custom fill or of an update, asked (`q.asking`) or answered.
FillPlan custom_planned(py::handle df, Eng e, const MissingChoice& c, PlanQuestions& q) {
  return plan_fill(df, e, c.every ? py::object(df.attr("columns")) : py::object(c.columns), c.fill, &q);
}

// The number columns a statistic fill or an interpolation treats, each once.
py::list treated_numbers(py::handle dtypes, const MissingChoice& c) {
  py::list names;
  for (py::handle name : c.columns) {
    if (vmr::contains(names, name)) continue;
    if (missing_number_type(py::str(dtypes.attr("__getitem__")(name)))) names.append(name);
  }
  return names;
}

// Whether the fill must know the column's statistic at the step: nullable whole numbers take their
// average only where it is whole (pandas takes 2.0, refuses 2.5), so a refusal is the step's.
bool statistic_at_step(const MissingChoice& c, py::handle dtype) {
  return c.technique == "average" && !vmr::is_instance(dtype, numpy_dtype.get()) &&
         std::string("iu").find(py::str(dtype.attr("kind")).cast<std::string>()) != std::string::npos;
}

bool missing_whole(py::handle step) {
  // (a custom fill of the whole frame without a value of the user's fills its number columns in place)
  const bool unlisted = !has_param(step, "COLUMN_LIST") || py::len(param(step, "COLUMN_LIST")) == 0;
  py::object technique = param(step, "HANDLE_MISSING_TECHNIQUE");
  if (equals(technique, py::str("delete"))) return unlisted;
  return equals(technique, py::str("custom")) && unlisted && has_param(step, "HANDLE_MISSING_CUSTOM_VALUE") &&
         !param(step, "HANDLE_MISSING_CUSTOM_VALUE").is_none();
}

py::list missing_at_step(py::handle df, Eng e, py::handle step) {
  const MissingChoice c = missing_choice(df.attr("dtypes"), step, false);
  if (c.technique == "delete" || (c.technique == "custom" && !c.every && py::len(c.columns) == 0)) return py::list();
  if (c.technique == "custom") {
    PlanQuestions q;
    custom_planned(df, e, c, q);
    return q.asked;
  }
  py::object dtypes = df.attr("dtypes");
  py::list names = treated_numbers(dtypes, c);
  py::list lazy;
  if (py::len(names) == 0) return lazy;
  if (!c.statistic) {
    // the columns pandas interpolates, computed whole together
    lazy.append(df.attr("__getitem__")(names));
    return lazy;
  }
  std::vector<bool> at_step;
  bool any = false;
  for (py::handle name : names) {
    at_step.push_back(statistic_at_step(c, dtypes.attr("__getitem__")(name)));
    any = any || at_step.back();
  }
  // pandas on Spark's statistics are computed at once (one job for the columns together); Dask's the
  // fill computes, save those the step must know.
  if (e != Eng::SPARK && !any) return lazy;
  py::list values = statistics_at_step(df, e, names, c.statistic, at_step);
  if (e == Eng::SPARK) return values;
  for (size_t i = 0; i < at_step.size(); ++i)
    if (at_step[i]) lazy.append(values[i]);
  return lazy;
}

// Where the step reads the data at the step (a custom fill's plan asks it, an interpolation reads
// its columns whole, a fill of the empty text asks whether a column misses a cell), a Dask frame's
// partitions are kept first, so that the step and its result read the source once.
bool missing_reads_kept(py::handle df, Eng e, py::handle step) {
  if (e != Eng::DASK) return false;
  const MissingChoice c = missing_choice(df.attr("dtypes"), step, false);
  if (c.technique == "delete") return false;
  if (c.technique == "custom" || c.technique == "polynomial") return py::len(missing_at_step(df, e, step)) > 0;
  PlanQuestions q;
  py::object dtypes = df.attr("dtypes");
  py::list blanked;
  for (py::handle name : c.columns) {
    const std::string type = py::str(dtypes.attr("__getitem__")(name));
    if (!missing_number_type(type) && type != "boolean" && !vmr::contains(blanked, name)) blanked.append(name);
  }
  for (py::handle name : blanked) {
    py::list one;
    one.append(name);
    plan_fill(df, e, one, py::str(""), &q);
  }
  return py::len(q.asked) > 0;
}

// A fill's plan as the step knows it: (its columns, their values, their types).
py::object plan_known(const FillPlan& plan) { return py::make_tuple(plan.columns, plan.values, plan.dtypes); }
FillPlan plan_of(py::handle known) {
  FillPlan plan;
  plan.columns = py::reinterpret_borrow<py::list>(known[py::int_(0)]);
  plan.values = py::reinterpret_borrow<py::dict>(known[py::int_(1)]);
  plan.dtypes = py::reinterpret_borrow<py::dict>(known[py::int_(2)]);
  return plan;
}

py::object missing_known(py::handle df, Eng e, py::handle step, const py::list& computed) {
  const MissingChoice c = missing_choice(df.attr("dtypes"), step, false);
  if (c.technique == "delete" || (c.technique == "custom" && !c.every && py::len(c.columns) == 0)) return py::none();
  if (c.technique == "custom") {
    PlanQuestions q;
    q.asking = false;
    q.answers = computed;
    return plan_known(custom_planned(df, e, c, q));
  }
  py::object dtypes = df.attr("dtypes");
  py::list names = treated_numbers(dtypes, c);
  py::dict known;  // column -> its statistic, or (its cells computed whole, interpolated)
  if (py::len(names) == 0) return known;
  if (!c.statistic) {
    py::dict k;
    k["method"] = "polynomial";
    k["order"] = 3;
    py::object whole = computed[0];
    for (py::handle name : names) {
      py::object column = whole.attr("__getitem__")(name);
      // (a curve the library cannot fit is refused by the step's own loop, naming the column)
      py::object done = vmr::guard_exception([&]() -> py::object { return column.attr("interpolate")(**k); },
                                             [](py::error_already_set&) -> py::object { return py::none(); });
      known[name] = py::make_tuple(column, done);
    }
    return known;
  }
  if (e == Eng::SPARK) {
    for (size_t i = 0; i < py::len(names); ++i) known[names[i]] = computed[i];
    return known;
  }
  size_t next = 0;
  for (py::handle name : names) {
    if (statistic_at_step(c, dtypes.attr("__getitem__")(name))) {
      known[name] = computed[next++];
      continue;
    }
    py::list one;
    one.append(df.attr("__getitem__")(name));
    known[name] = column_statistics(one, e, c.statistic)[0];
  }
  return known;
}

// An empty pandas frame of `dtypes` (by label, labels that may repeat).
py::object empty_of_types(py::handle dtypes) {
  if (py::len(dtypes) > 0) return input_types_frame(dtypes);
  py::dict columns;
  py::list types = py::list(py::reinterpret_borrow<py::object>(dtypes));
  for (size_t i = 0; i < py::len(types); ++i)
    columns[py::int_(i)] = pandas_series.get()(py::list(), py::arg("dtype") = types[i]);
  py::object frame = pandas_frame.get()(columns, py::arg("index") = pandas_range_index.get()(0));
  return frame.attr("set_axis")(dtypes.attr("index"), py::arg("axis") = 1);
}

// The input's types, each column a fill changes in pandas' type after it: a custom fill's as its plan
// gives them (the type pandas' fill leaves where the engine's would differ), an interpolation's as
// pandas' interpolation gave it; a statistic of a column's own numbers fits it.
py::object missing_types(py::handle input_types, py::handle step, py::handle known) {
  const MissingChoice c = missing_choice(input_types, step, false);
  py::object types = input_types.attr("copy")();
  if (c.technique == "custom" && !known.is_none()) {
    for (auto [name, dtype] : plan_of(known).dtypes) types.attr("__setitem__")(name, dtype);
  } else if (!c.statistic && c.technique != "delete" && !known.is_none()) {
    for (auto [name, pair] : py::reinterpret_borrow<py::dict>(known)) {
      py::object done = py::reinterpret_borrow<py::tuple>(pair)[1];
      if (!done.is_none()) types.attr("__setitem__")(name, done.attr("dtype"));
    }
  }
  if (missing_whole(step)) return empty_of_types(types);
  py::object none = empty_of_types(input_types);
  py::list written = step_columns(step, py::list(none.attr("columns")), none).reads;
  py::list kept;
  for (py::handle name : written) kept.append(types.attr("__getitem__")(name));
  py::object wanted = pandas_series.get()(kept, py::arg("index") = written, py::arg("dtype") = "object");
  return empty_of_types(wanted);
}

py::object missing_own(py::object df, Eng e, py::handle step, py::handle known, py::handle) {
  const MissingChoice c = missing_choice(df.attr("dtypes"), step, false);
  if (c.technique == "delete") return rows_without_missing(df, e, c.every ? py::handle() : py::handle(c.columns));
  if (c.technique == "custom") {
    if (!c.every && py::len(c.columns) == 0) return df;
    return filled_as_planned(df, e, c.every ? py::handle() : py::handle(c.columns), c.fill, plan_of(known));
  }
  return missing_treated(df, e, c, known);
}

// The update's plan, asked (`q.asking`) or answered: ("replace" or "fill", whether it changes a
// cell, the old and the new value in the engine's form, pandas' type where the engine's differs).
py::object update_planned(py::handle df, Eng e, py::handle step, PlanQuestions& q) {
  const UpdateChoice u = update_choice(df.attr("dtypes"), step);
  py::object nan = py::reinterpret_borrow<py::object>(numpy_nan.get());
  if (!u.old_value.is_none()) {
    // A replacement pandas refuses for the column's type fails at the step on the lazy engines
    // too, before the column is given back; one that changes no cell on pandas changes none here.
    ReplacePlan plan = plan_replace(df, e, u.column, u.old_value, u.new_value.is_none() ? nan : u.new_value, &q);
    py::object by = u.new_value.is_none() ? u.new_value : plan.new_value;
    return py::make_tuple("replace", py::bool_(plan.changes), plan.old_value, by,
                          plan.dtype ? plan.dtype : py::object(py::none()));
  }
  if (u.new_value.is_none()) return py::make_tuple("fill", py::bool_(true), py::none(), py::none(), py::none());
  py::list one;
  one.append(u.column);
  FillPlan plan = plan_fill(df, e, one, u.new_value, &q);
  const bool changes = py::len(plan.columns) > 0;
  py::object value = changes ? py::object(plan.values[u.column]) : u.new_value;
  py::object dtype = plan.dtypes.contains(u.column) ? py::object(plan.dtypes[u.column]) : py::object(py::none());
  return py::make_tuple("fill", py::bool_(changes), py::none(), value, dtype);
}

py::list update_at_step(py::handle df, Eng e, py::handle step) {
  PlanQuestions q;
  update_planned(df, e, step, q);
  return q.asked;
}

bool update_reads_kept(py::handle df, Eng e, py::handle step) {
  return e == Eng::DASK && py::len(update_at_step(df, e, step)) > 0;
}

py::object update_known(py::handle df, Eng e, py::handle step, const py::list& computed) {
  PlanQuestions q;
  q.asking = false;
  q.answers = computed;
  return update_planned(df, e, step, q);
}

// The column's type after the update: pandas' where the plan gives it, else the input's.
py::object update_types(py::handle input_types, py::handle step, py::handle known) {
  py::object name = param(step, "COLUMN_NAME");
  py::object dtype = known[py::int_(4)];
  if (dtype.is_none()) dtype = input_types.attr("__getitem__")(name);
  py::list names, types;
  names.append(name);
  types.append(dtype);
  return empty_of_types(pandas_series.get()(types, py::arg("index") = names, py::arg("dtype") = "object"));
}

py::object update_params(py::handle step, Eng) { return py::make_tuple(param(step, "COLUMN_NAME")); }

// pandas' replacement (NaN blanks) or fill on one part of the column.
py::object update_part(py::handle columns, py::handle params, py::handle known) {
  py::object name = params[py::int_(0)];
  py::object column = columns.attr("__getitem__")(name);
  py::object changed;
  if (py::str(known[py::int_(0)]).equal(py::str("replace"))) {
    py::object by = known[py::int_(3)];
    if (by.is_none()) by = py::reinterpret_borrow<py::object>(numpy_nan.get());
    if (is_object_type(column.attr("dtype"))) {
      // (pandas' replace would make a part whose objects all became numbers one of numbers, and its
      // missing texts NaN: the part's cells are replaced, and it stays one of objects)
      py::object replace = conversion_of("replace");
      replace.attr("old") = known[py::int_(2)];
      replace.attr("new") = by;
      changed = replace(column);
    } else {
      changed = column.attr("replace")(known[py::int_(2)], by);
    }
  } else {
    changed = column.attr("fillna")(py::arg("value") = known[py::int_(3)]);
  }
  return changed.attr("rename")(name).attr("to_frame")();
}

py::object update_own(py::object df, Eng e, py::handle step, py::handle known, py::handle) {
  if (!truthy(known[py::int_(1)])) return df;
  py::object name = param(step, "COLUMN_NAME");
  py::object column = df.attr("__getitem__")(name);
  const bool replace = py::str(known[py::int_(0)]).equal(py::str("replace"));
  // A Dask partition whose objects all became numbers would hold a column of numbers: pandas'
  // replacement on each part, in the declared type.
  if (replace && e == Eng::DASK && is_object_type(column.attr("dtype"))) return py::object();
  py::object result = replace ? column_replaced(column, e, known[py::int_(2)], known[py::int_(3)])
                              : column_filled(column, e, known[py::int_(3)], py::handle());
  py::object dtype = known[py::int_(4)];
  set_column(df, name, with_type(result, dtype.is_none() ? py::handle() : py::handle(dtype), e));
  return df;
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

}  // namespace

py::object missing_treated(py::object df, Eng e, const MissingChoice& c, py::handle known) {
  const bool lazy = lazy_engine(e);
  py::dict k;
  k["method"] = "polynomial";
  k["order"] = 3;
  // Every column is treated before any goes back into the frame: a failure on a later column (an
  // interpolation the library refuses) leaves the frame as it was.
  py::dict treated;  // column name -> its new values, in list order
  py::list skipped;
  for (py::handle col_name : c.columns) {
    PyObject* pending = PyDict_GetItemWithError(treated.ptr(), col_name.ptr());
    if (!pending && PyErr_Occurred()) vmr::rethrow();
    py::object column = pending ? py::reinterpret_borrow<py::object>(pending) : df.attr("__getitem__")(col_name);
    py::object dtype = column.attr("dtype");
    const std::string col_type = py::str(dtype);
    py::object fill_with = py::none();
    py::object pandas_type;  // pandas' column type after the fill, where the engine gives another
    if (missing_number_type(col_type)) {
      if (c.statistic) {
        // (a column named again takes the statistic of what its first treatment made)
        py::list one;
        one.append(column);
        fill_with = pending || !lazy ? py::object(column_statistics(one, e, c.statistic)[0])
                                     : py::object(known.attr("__getitem__")(col_name));
        if (pending && lazy && statistic_at_step(c, dtype)) fill_with = known_at_step(fill_with);
      } else if (c.technique == "polynomial") {
        py::object whole = column, done;
        if (lazy && pending) {
          whole = known_at_step(column);
        } else if (lazy) {
          py::tuple pair = known.attr("__getitem__")(col_name);
          whole = pair[0];
          if (!pair[1].is_none()) done = pair[1];
        }
        check_polynomial_fill(whole, col_name);
        if (!lazy) column = column.attr("interpolate")(**k);
        else column = interpolated_as_pandas(column, done ? done : py::object(whole.attr("interpolate")(**k)), whole);
        treated[col_name] = column;
      } else {
        vmr::raise(PyExc_AttributeError, "Unknown technique %s", c.technique.c_str());
      }
    } else if (col_type == "boolean") {
      skipped.append(col_name);  // nullable Booleans cannot hold the empty text
    } else {
      fill_with = py::str("");
    }
    if (!fill_with.is_none() && lazy && !vmr::has_attr(fill_with, "compute")) {
      // A value known at the step is checked there, as the custom fill is; a statistic the engine
      // computes later is of the column's own numbers and fits it.
      py::list one;
      one.append(col_name);
      FillPlan plan = plan_fill(df, e, one, fill_with);
      if (py::len(plan.columns) == 0) continue;
      fill_with = plan.values[col_name];
      if (plan.dtypes.contains(col_name)) pandas_type = plan.dtypes[col_name];
    }
    if (fill_with.is_none()) continue;
    if (lazy) treated[col_name] = column_filled(column, e, fill_with, pandas_type);
    else treated[col_name] = column.attr("fillna")(py::arg("value") = fill_with);
  }
  for (auto [col_name, values] : treated) set_column(df, col_name, values);
  if (py::len(skipped) > 0) {
    py::list names;
    for (py::handle s : skipped) names.append(text_of(s));
    step_note(py::str("Missing values not filled in Boolean columns (text cannot go into them): ") +
              py::str(", ").attr("join")(names));
  }
  return df;
}

const LazyWork missing_work{.at_step = missing_at_step,
                            .known = missing_known,
                            .types = missing_types,
                            .own = missing_own,
                            .called = "missing values",
                            .whole_for = missing_whole,
                            .reads_kept_for = missing_reads_kept};
const LazyWork update_work{.at_step = update_at_step,
                           .known = update_known,
                           .types = update_types,
                           .params = update_params,
                           .part = update_part,
                           .own = update_own,
                           .called = "update values",
                           .reads_kept_for = update_reads_kept};

py::list known_together(const py::list& values) {
  py::list known;
  py::list lazy;
  const py::tuple held = vmr::snapshot(values);
  for (py::handle v : held)
    if (vmr::has_attr(v, "compute")) lazy.append(v);
  if (py::len(lazy) < 2) {
    for (py::handle v : held) known.append(known_at_step(v));
    return known;
  }
  // Dask computes them in one pass, which reads each partition they come from once.
  py::tuple computed = computed_fused_together(lazy);
  size_t next = 0;
  for (py::handle v : held)
    known.append(vmr::has_attr(v, "compute") ? py::object(computed[next++]) : known_at_step(v));
  return known;
}

void add_float_mean_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder stage(ctx, "__float_mean_stage__");
  stage.attr("__doc__", py::str("One stage (chunk, aggregate) of pandas' average of a Dask column of floats, summed in "
                                "numpy's pairwise order over the column's rows; it travels to Dask's workers as its "
                                "state."));
  stage.method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<float_mean_stage_call>(),
                "A partition's sum, count, values that may overflow a sum and rows; or the average of the partitions'."});
  stage.method({"__getstate__", {{"self"}}, "dict", vmr::typed<instance_state>(), "The stage."});
  stage.build();
}

bool fills_with_statistic(py::handle step) {
  const StepKind* k = step_kind_of(step);
  if (!k || k->rows != KindRows::technique || !has_param(step, "HANDLE_MISSING_TECHNIQUE")) return false;
  const std::string technique = py::str(param(step, "HANDLE_MISSING_TECHNIQUE"));
  return technique == "minimum" || technique == "average" || technique == "maximum";
}

bool fills_no_cell_of(py::handle step, py::handle rows) {
  if (!fills_with_statistic(step)) return false;
  const MissingChoice c = missing_choice(rows.attr("dtypes"), step, false);
  if (!c.statistic) return false;
  py::object treated = c.every ? py::reinterpret_borrow<py::object>(rows) : rows.attr("__getitem__")(c.columns);
  return !truthy(treated.attr("isna")().attr("to_numpy")().attr("any")());
}

py::object cells_filled_in(py::handle step, py::handle rows) {
  if (!fills_with_statistic(step)) return py::object();
  const MissingChoice c = missing_choice(rows.attr("dtypes"), step, false);
  if (!c.statistic || !truthy(rows.attr("columns").attr("is_unique"))) return py::object();
  py::list treated = c.every ? py::list(rows.attr("columns")) : c.columns;
  py::list filled;
  for (py::handle label : vmr::snapshot(treated)) {
    if (!vmr::contains(rows.attr("columns"), label)) return py::object();
    if (truthy(rows.attr("__getitem__")(label).attr("isna")().attr("to_numpy")().attr("any")())) filled.append(label);
  }
  return filled;
}

}  // namespace wrangle
