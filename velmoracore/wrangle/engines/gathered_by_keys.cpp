// A lazy frame's rows gathered by keys where they are, and the engine's own group by (see
// step_engines.hpp): the one place that decides how a step that works on the complete rows of each
// key (or on the engine's own groups) runs on Dask and on pandas on Spark.
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmoracore/support/data/arrays.hpp"
#include "velmoracore/support/data/columns.hpp"

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "dask_expressions.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"

namespace wrangle {
namespace {

bool is_categorical(py::handle dtype) { return vmr::is_instance(dtype, pandas_categorical_dtype.get()); }

// numpy's numbers, which Spark holds with NaN as a value of its own.
bool numpy_number(py::handle dtype) {
  if (!vmr::is_instance(dtype, numpy_dtype.get())) return false;
  const std::string kind = py::str(dtype.attr("kind"));
  return kind == "i" || kind == "u" || kind == "f";
}

// ---- the rows gathered by keys -----------------------------------------------------------------

// One part of gathered rows as the frame holds them: in the frame's column types (Spark hands
// category codes and floats for whole numbers with missing cells, Dask's shuffle between workers
// pyarrow-backed texts as objects), in the frame's order of the rows.
py::object restored(py::handle self, py::object part) {
  for (py::handle item : vmr::snapshot_items(self.attr("restore"))) {
    py::object label = py::reinterpret_borrow<py::tuple>(item)[0];
    py::object dtype = py::reinterpret_borrow<py::tuple>(item)[1];
    py::object column = part.attr("__getitem__")(label);
    if (equals(column.attr("dtype"), dtype)) continue;
    if (is_categorical(dtype) && !is_categorical(column.attr("dtype"))) {
      py::object codes = column.attr("fillna")(-1).attr("astype")("int64");
      column = pandas_categorical.get().attr("from_codes")(codes, py::arg("dtype") = dtype);
    } else {
      column = column.attr("astype")(dtype);
    }
    set_column(part, label, column);
  }
  py::object order = self.attr("order");
  if (py::len(order) > 0)
    part = part.attr("sort_values")(order, py::arg("kind") = "stable").attr("drop")(py::arg("columns") = order);
  py::object spread = vmr::attr_or(self, "spread", py::list());
  if (py::len(spread) > 0) part = part.attr("drop")(py::arg("columns") = spread);
  return part;
}

py::object keyed_part_call(py::handle self, py::object part) { return self.attr("fn")(restored(self, std::move(part))); }

// Spark hands a partition as batches of rows in its own column types: the part's work is done on
// them joined; its result, or the error it raised, goes back pickled, in one row.
py::object keyed_part_batches(py::handle self, py::object batches) {
  py::list frames = listed(batches);
  py::list out;
  if (py::len(frames) == 0) return builtin_iter.get()(out);
  py::object payload = vmr::guard_exception(
      [&] {
        py::object part = pandas_concat.get()(frames, py::arg("ignore_index") = true);
        part.attr("columns") = self.attr("labels");
        py::object index = self.attr("index");
        if (py::len(index) > 0) {
          part = part.attr("set_index")(index);
          part.attr("index").attr("names") = self.attr("index_names");
        }
        return pickle_dumps.get()(keyed_part_call(self, part));
      },
      [&](py::error_already_set& err) {
        py::object raised = err.value();
        return vmr::guard_exception([&] { return pickle_dumps.get()(raised); },
                                    [&](py::error_already_set&) {
                                      py::str text = text_of(raised);
                                      return pickle_dumps.get()(py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(text));
                                    });
      });
  py::list cell;
  cell.append(payload);
  py::dict column;
  column["payload"] = cell;
  out.append(pandas_frame.get()(column));
  return builtin_iter.get()(out);
}

// Each row of one Dask partition with the partition's number and its own position: after the rows
// are gathered by key, the rows of a key are put back in the frame's order by these.
// A key of objects as the shuffle hashes it: numbers pandas finds equal (1, 1.0, True; 0.0, -0.0)
// by the host's hash of them, which equal numbers share and which is the same in every process
// (that of texts is not), every other cell as it is. The shuffle hashes objects by their texts.
py::object objects_spread(py::handle column) {
  py::object cells = column.attr("to_numpy")(py::arg("dtype") = "object");
  std::optional<vmr::Buffer> b = vmr::buffer_of_array(cells);
  if (!b || b->kind != 'O') return column.attr("astype")("object");
  const Py_ssize_t n = b->size;
  // Texts alone (the usual key of objects) are shuffled as they are.
  Py_ssize_t first = 0;
  while (first < n && (PyUnicode_Check(b->object_at(first)) || b->object_at(first) == Py_None)) ++first;
  if (first == n) return py::reinterpret_borrow<py::object>(column);
  py::array out = vmr::new_object_array(n);
  PyObject** written = static_cast<PyObject**>(out.mutable_data());
  py::handle number = numbers_number.get();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* cell = b->object_at(i);
    bool hashed = false;
    if (PyFloat_Check(cell)) hashed = !std::isnan(PyFloat_AS_DOUBLE(cell));  // (NaN's hash is its identity's)
    else if (PyLong_Check(cell)) hashed = true;
    else if (!PyUnicode_Check(cell) && cell != Py_None) {
      const int is = PyObject_IsInstance(cell, number.ptr());
      if (is < 0) vmr::rethrow();
      if (is) {
        // (a NaN of another number type: its hash is its identity's too)
        const int equal = PyObject_RichCompareBool(cell, cell, Py_EQ);
        if (equal < 0) vmr::rethrow();
        hashed = equal == 1;
      }
    }
    if (!hashed) {
      Py_INCREF(cell);
      written[i] = cell;
      continue;
    }
    const Py_hash_t h = PyObject_Hash(cell);
    if (h == -1 && PyErr_Occurred()) vmr::rethrow();
    written[i] = PyLong_FromSsize_t(h);
    if (!written[i]) vmr::rethrow();
  }
  return pandas_series.get()(out, py::arg("index") = column.attr("index"), py::arg("copy") = false);
}

// Each row of one Dask partition with the partition's number and its own position: after the rows
// are gathered by key, the rows of a key are put back in the frame's order by these. Keys whose
// equal values the shuffle would hash apart get a column to be shuffled on in their place.
py::object keyed_tag_call(py::handle self, py::object part, py::object partition_info) {
  py::object number = partition_info.is_none() ? py::int_(0) : partition_info.attr("__getitem__")("number");
  py::dict more;
  more[self.attr("part")] = number;
  more[self.attr("position")] = numpy_arange.get()(py::len(part));
  for (py::handle item : vmr::snapshot_items(vmr::attr_or(self, "spread", py::dict()))) {
    py::object label = item[py::int_(0)];
    py::object key = item[py::int_(1)];
    py::object column = part.attr("__getitem__")(key);
    const std::string kind = py::str(column.attr("dtype").attr("kind"));
    // -0.0 + 0.0 is 0.0: the two zeros, one value to pandas, become one to the shuffle's hash too.
    // Objects go as the shuffle's own hash of them: a column of texts is not moved twice.
    more[label] = kind == "O" ? hash_pandas_object.get()(objects_spread(column), py::arg("index") = false)
                              : column.attr("__add__")(py::float_(0.0));
  }
  return part.attr("assign")(**more);
}

// ---- the key pandas meets first, for Dask's own group by ----------------------------------------
//
// Dask's own group by labels a group of keys of objects pandas finds equal (1, 1.0 and True) by the
// number type its parts share; pandas labels it by the key it meets first in the column. Each row of
// such a key gets a number whose least is the first row's: its place in the frame (the partition's
// number and the row's place there) times four, plus the kind of its key (a Python truth value,
// whole number or fraction; anything else it is as Dask keeps it). The engine's own `min` of it
// then travels with the groups, lazy as they are.

enum KeyKind : long long { kept_as_is = 0, truth_value = 1, whole_number = 2, fraction = 3 };
constexpr long long kRowsPerPart = 1LL << 40;

py::object key_first_row_call(py::handle, py::object column, py::object partition_info) {
  const long long number = partition_info.is_none() ? 0 : py::int_(partition_info.attr("__getitem__")("number")).cast<long long>();
  py::object cells = column.attr("to_numpy")(py::arg("dtype") = "object");
  std::optional<vmr::Buffer> b = vmr::buffer_of_array(cells);
  const Py_ssize_t n = b ? b->size : 0;
  py::array_t<long long> out(n);
  auto o = out.mutable_unchecked<1>();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* cell = b->object_at(i);
    const long long kind = PyBool_Check(cell) ? truth_value : PyLong_CheckExact(cell) ? whole_number
                           : PyFloat_CheckExact(cell) ? fraction : kept_as_is;
    o(i) = ((number * kRowsPerPart) + i) * 4 + kind;
  }
  return pandas_series.get()(out, py::arg("index") = column.attr("index"), py::arg("name") = column.attr("name"),
                             py::arg("copy") = false);
}

// The groups' key `key` (a column of the finished groups) as pandas labels it: each value pandas
// finds equal takes the kind of the first row met among the groups of that value (`first`: the
// least of key_first_row_call's numbers of each group's rows).
py::object first_keys_met(py::handle frame, py::handle key, py::handle first) {
  py::object keys = frame.attr("__getitem__")(key).attr("astype")("object");
  py::object least = pandas_series.get()(first.attr("to_numpy")(py::arg("dtype") = "int64"), py::arg("index") = keys.attr("index"))
                         .attr("groupby")(keys.attr("to_numpy")(), py::arg("sort") = false)
                         .attr("transform")("min");
  py::array_t<long long> marks(least.attr("to_numpy")(py::arg("dtype") = "int64"));
  auto m = marks.unchecked<1>();
  py::object cells = keys.attr("to_numpy")(py::arg("dtype") = "object");
  std::optional<vmr::Buffer> b = vmr::buffer_of_array(cells);
  const Py_ssize_t n = b ? b->size : 0;
  py::array out = vmr::new_object_array(n);
  PyObject** written = static_cast<PyObject**>(out.mutable_data());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* cell = b->object_at(i);
    PyObject* made = nullptr;
    switch (m(i) & 3) {
      case truth_value: {
        const int truth = PyObject_IsTrue(cell);
        if (truth < 0) vmr::rethrow();
        made = Py_NewRef(truth ? Py_True : Py_False);
        break;
      }
      case whole_number: made = PyBool_Check(cell) || !PyLong_CheckExact(cell) ? PyNumber_Long(cell) : Py_NewRef(cell); break;
      case fraction: made = PyFloat_CheckExact(cell) ? Py_NewRef(cell) : PyNumber_Float(cell); break;
      default: made = Py_NewRef(cell);
    }
    if (!made) vmr::rethrow();
    written[i] = made;
  }
  return pandas_series.get()(out, py::arg("index") = keys.attr("index"), py::arg("copy") = false);
}

py::object keyed_part(py::handle fn) {
  py::object part = keyed_part_class.get()();
  part.attr("fn") = fn;
  part.attr("order") = py::list();
  part.attr("labels") = py::list();
  part.attr("restore") = py::dict();
  part.attr("index") = py::list();
  part.attr("index_names") = py::list();
  part.attr("spread") = py::list();
  return part;
}

py::list dask_gathered(py::handle df, const ByKeys& by, py::handle fn) {
  py::list needed = listed(by.columns);
  py::object source = df.attr("__getitem__")(needed);
  // Rows with a missing key need not be gathered, unless the work is to see them.
  if (!by.keep_missing) source = source.attr("dropna")(py::arg("subset") = by.keys);
  py::object part = keyed_part(fn);
  py::object parts;
  if (py::int_(source.attr("npartitions")).cast<Py_ssize_t>() > 1) {
    part.attr("restore") = by.columns;
    // The rows of each key are gathered in one partition; the order they come in there is not
    // the frame's, so each row carries its place.
    py::object tag = keyed_tag_class.get()();
    tag.attr("part") = unused_label("__vmr_part__", needed);
    tag.attr("position") = unused_label("__vmr_position__", needed);
    py::list order;
    order.append(tag.attr("part"));
    order.append(tag.attr("position"));
    part.attr("order") = order;
    // Keys of numbers and objects are shuffled on a form of them in which the values pandas finds
    // equal are equal bits (0.0 and -0.0; 1, 1.0 and True), so that their rows meet in one part.
    py::dict spread;
    py::list shuffled_on, spread_labels;
    for (py::handle key : vmr::snapshot(by.keys)) {
      py::object dtype = by.columns[key];
      const std::string kind = is_categorical(dtype) ? std::string() : std::string(py::str(dtype.attr("kind")));
      if (kind != "f" && kind != "c" && kind != "O") {
        shuffled_on.append(key);
        continue;
      }
      py::str label = unused_label("__vmr_spread_" + std::to_string(py::len(spread)) + "__", needed);
      spread[label] = key;
      shuffled_on.append(label);
      spread_labels.append(label);
    }
    tag.attr("spread") = spread;
    part.attr("spread") = spread_labels;
    py::object tagged = source.attr("map_partitions")(tag);
    parts = tagged.attr("shuffle")(py::arg("on") = shuffled_on, py::arg("shuffle_method") = shuffle_method(tagged))
                .attr("to_delayed")();
  } else {
    parts = source.attr("to_delayed")();
  }
  py::object delayed_fn = dask_delayed.get()(part, py::arg("pure") = true);
  py::list tasks;
  for (py::handle one : vmr::snapshot(parts)) tasks.append(delayed_fn(one));
  return listed(dask_compute.get()(*tasks));
}

py::list spark_gathered(py::handle df, const ByKeys& by, py::handle fn) {
  py::handle functions = spark_functions.get();
  py::list needed = listed(by.columns);
  py::object source = df.attr("__getitem__")(needed);
  py::object part = keyed_part(fn);
  py::list labels, index, index_names;
  py::object rows;
  if (by.with_index) {
    py::object names = listed(df.attr("index").attr("names"));
    const Py_ssize_t levels = static_cast<Py_ssize_t>(py::len(names));
    for (Py_ssize_t i = 0; i < levels; ++i) {
      py::str label = unused_label("__vmr_index_" + std::to_string(i) + "__", needed);
      index.append(label);
      labels.append(label);
    }
    index_names = names;
    rows = source.attr("to_spark")(py::arg("index_col") = index);
  } else {
    // Without pandas on Spark's advice that the index is left behind: the work needs none.
    rows = spark_to_spark(source);
  }
  for (py::handle label : vmr::snapshot(needed)) labels.append(label);
  // Spark's own names for the columns are the labels' texts: the work refers to them by place.
  py::list places;
  const Py_ssize_t width = static_cast<Py_ssize_t>(py::len(labels));
  for (Py_ssize_t i = 0; i < width; ++i) places.append(py::str("c" + std::to_string(i)));
  rows = rows.attr("toDF")(*places);
  auto place_of = [&](py::handle key) {
    Py_ssize_t at = 0;
    while (!equals(labels[at], key)) ++at;
    return py::object(places[at]);
  };
  py::list keys_at;
  for (py::handle key : vmr::snapshot(by.keys)) {
    keys_at.append(place_of(key));
    if (by.keep_missing) continue;
    // A missing category is code -1; a number's NaN is a value to Spark.
    py::object cell = functions.attr("col")(place_of(key));
    py::object dtype = by.columns[key];
    py::object kept = is_categorical(dtype) ? cell.attr("__ge__")(0) : cell.attr("isNotNull")();
    if (numpy_number(dtype)) kept = kept.attr("__and__")(functions.attr("isnan")(cell).attr("__invert__")());
    rows = rows.attr("filter")(kept);
  }
  py::str position = unused_label("__vmr_position__", places);
  rows = rows.attr("withColumn")(position, functions.attr("monotonically_increasing_id")())
             .attr("repartition")(*keys_at)
             .attr("sortWithinPartitions")(position)
             .attr("drop")(position);
  part.attr("labels") = labels;
  part.attr("restore") = by.columns;
  part.attr("index") = index;
  part.attr("index_names") = index_names;
  py::list results;
  for (py::handle row : rows.attr("mapInPandas")(part.attr("batches"), py::arg("schema") = "payload binary").attr("collect")()) {
    py::object got = pickle_loads.get()(builtin_bytes.get()(row.attr("__getitem__")(0)));
    if (vmr::is_instance(got, PyExc_BaseException)) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(got.ptr())), got.ptr());
      vmr::rethrow();
    }
    results.append(got);
  }
  return results;
}

// ---- which aggregations the engine's own group by answers as pandas does -----------------------

enum class Kind { number, masked_number, flag, masked_flag, text, date, duration, objects, category, other };

Kind kind_of(py::handle dtype) {
  if (is_categorical(dtype)) return Kind::category;
  if (vmr::is_instance(dtype, pandas_string_dtype.get())) return Kind::text;
  if (vmr::is_instance(dtype, pandas_boolean_dtype.get())) return Kind::masked_flag;
  const bool extension = vmr::is_instance(dtype, extension_dtype.get());
  const std::string kind = py::str(dtype.attr("kind"));
  switch (kind.empty() ? '?' : kind[0]) {
    case 'b': return extension ? Kind::other : Kind::flag;
    case 'i':
    case 'u':
    case 'f': return extension ? (vmr::has_attr(dtype, "numpy_dtype") && !vmr::has_attr(dtype, "pyarrow_dtype")
                                      ? Kind::masked_number : Kind::other)
                               : Kind::number;
    case 'M': return extension ? Kind::other : Kind::date;
    case 'm': return extension ? Kind::other : Kind::duration;
    case 'O': return extension ? Kind::other : Kind::objects;
    default: return Kind::other;
  }
}

// The aggregations each engine makes itself with pandas' answer for a column of each kind (once
// the groups are put in pandas' order and the columns in pandas' types). Anything else is made by
// pandas on the complete groups. Dask's mean, std and var of masked numbers give NaN where pandas
// gives a missing value; pandas on Spark's first and last depend on the order Spark's tasks end in,
// its median is approximate, and it sums neither flags nor texts as pandas does.
struct EngineAggregations {
  Eng engine;
  Kind kind;
  const char* names;  // separated by blanks
};
constexpr EngineAggregations kEngineAggregations[] = {
    {Eng::DASK, Kind::number, "sum count size min max first last mean std var prod"},
    {Eng::DASK, Kind::masked_number, "sum count size min max first last prod"},
    {Eng::DASK, Kind::flag, "sum count size min max first last mean"},
    {Eng::DASK, Kind::masked_flag, "sum count size min max first last"},
    {Eng::DASK, Kind::text, "sum count size min max first last"},
    {Eng::DASK, Kind::date, "count size min max first last"},
    {Eng::DASK, Kind::duration, "sum count size min max first last mean"},
    {Eng::DASK, Kind::objects, "count size"},
    {Eng::DASK, Kind::category, "count size"},
    {Eng::SPARK, Kind::number, "sum count size min max mean std var"},
    {Eng::SPARK, Kind::masked_number, "sum count size min max"},
    {Eng::SPARK, Kind::flag, "count size"},
    {Eng::SPARK, Kind::masked_flag, "count size"},
    {Eng::SPARK, Kind::text, "count size min max"},
    {Eng::SPARK, Kind::date, "count size min max"},
    {Eng::SPARK, Kind::duration, "count size"},
    {Eng::SPARK, Kind::objects, "count size"},
    {Eng::SPARK, Kind::category, "size"},  // (Spark holds a missing cell's code, -1, and would count it)
};

bool engine_makes(Eng e, Kind kind, std::string_view aggregation) {
  for (const EngineAggregations& row : kEngineAggregations) {
    if (row.engine != e || row.kind != kind) continue;
    std::string_view names(row.names);
    while (!names.empty()) {
      const size_t blank = names.find(' ');
      if (names.substr(0, blank) == aggregation) return true;
      if (blank == std::string_view::npos) break;
      names.remove_prefix(blank + 1);
    }
  }
  return false;
}

// ---- the engine's own group by -------------------------------------------------------------------

// The rows of pandas on Spark's group by: its group by leaves out a key Spark holds as missing; a
// number key's NaN Spark holds as a number, so those rows are masked first (a mask costs pandas on
// Spark less than dropna, and each costs a plan of its own).
py::object spark_grouped_rows(py::object source, const EngineGroups& g) {
  py::object kept;
  for (py::handle key : vmr::snapshot(g.keys)) {
    py::object column = source.attr("__getitem__")(key);
    py::object dtype = column.attr("dtype");
    if (!vmr::is_instance(dtype, numpy_dtype.get()) || std::string(py::str(dtype.attr("kind"))) != "f") continue;
    py::object present = column.attr("notna")();
    kept = kept ? py::object(kept.attr("__and__")(present)) : present;
  }
  return kept ? py::object(source.attr("__getitem__")(kept)) : source;
}

// pandas on Spark's groupby(keys).agg(aggregations) of `rows`, its columns in the order of the
// aggregations. It takes size for Spark's size (of arrays, refused for any other column): a group's
// size is made as the count of a column of ones, which every row of the group holds (one such
// column for each size asked, so that no two columns are alike).
py::object spark_aggregated(py::object rows, const EngineGroups& g) {
  py::dict spec, ones;
  py::list picked;  // the aggregated column of each aggregation, in their order
  Py_ssize_t place = 0;
  for (py::handle item : vmr::snapshot_items(g.aggregations)) {
    py::object column = py::reinterpret_borrow<py::tuple>(item)[0];
    for (py::handle agg : vmr::snapshot(py::reinterpret_borrow<py::tuple>(item)[1])) {
      py::object of = column, taken = py::reinterpret_borrow<py::object>(agg);
      if (std::string(py::str(agg)) == "size") {
        of = unused_label("__vmr_ones_" + std::to_string(place) + "__", g.columns);
        taken = py::str("count");
        ones[of] = 1;
      }
      if (!spec.contains(of)) spec[of] = py::list();
      py::list listed_here = spec[of];
      if (!vmr::contains(listed_here, taken)) listed_here.append(taken);
      picked.append(py::make_tuple(of, taken));
      ++place;
    }
  }
  py::object grouped =
      py::len(ones) == 0
          ? py::object(rows.attr("groupby")(g.keys).attr("agg")(g.aggregations))
          : py::object(rows.attr("assign")(**ones).attr("groupby")(g.keys).attr("agg")(spec).attr("__getitem__")(picked));
  // pandas sums a group without a value to 0, Spark to a missing value (a NaN among the values
  // Spark keeps: it is a value there).
  py::list labels = py::list(grouped.attr("columns"));
  for (py::handle label : labels) {
    if (!PyTuple_Check(label.ptr()) || PyTuple_GET_SIZE(label.ptr()) < 2 ||
        !equals(PyTuple_GET_ITEM(label.ptr(), 1), py::str("sum")))
      continue;
    py::object column = grouped.attr("__getitem__")(label);
    py::object scol = column.attr("spark").attr("column");
    py::object filled = spark_functions.get().attr("coalesce")(scol, spark_functions.get().attr("lit")(0));
    grouped.attr("__setitem__")(label, column.attr("spark").attr("transform")(
                                           py::cpp_function([filled](py::handle) { return filled; })));
  }
  return grouped;
}

// The aggregations below are written as Spark SQL texts over the columns of one projection (named
// `__vmr_k<i>` for the keys, `__vmr_v<at>` for an aggregated column, `__vmr_o` for the order of the
// rows): each Spark function or column method called from here costs several round trips to the
// JVM (the session, its settings and the call site it records), a text one for all it holds.

std::string quoted(const std::string& name) { return "`" + name + "`"; }

// Spark's sum of a column of 64-bit whole numbers as pandas gives it: pandas' sum wraps around where
// it leaves the type, Spark's fails the job (ARITHMETIC_OVERFLOW). The column's high and low 32
// bits are summed apart, as whole numbers no group of fewer than 2**31 rows overflows (as fast as
// the plain sum; a sum of decimals takes three times as long), and joined and wrapped into 64 bits
// once per group, as decimals.
// (`high`, `low`: the sums of the high and of the low 32 bits)
std::string wrapped_long_sum_of(const std::string& high, const std::string& low) {
  const std::string half = "CAST('9223372036854775808' AS DECIMAL(38,0))";
  const std::string whole = "CAST('18446744073709551616' AS DECIMAL(38,0))";
  return "CAST(pmod(CAST(" + high + " AS DECIMAL(38,0)) * 4294967296L + " + low + " + " + half + ", " + whole +
         ") - " + half + " AS BIGINT)";
}

std::string high_bits(const std::string& v) { return "shiftright(" + v + ", 32)"; }
std::string low_bits(const std::string& v) { return "(" + v + " & 4294967295L)"; }

std::string wrapped_long_sum(const std::string& v) {
  return wrapped_long_sum_of("sum(" + high_bits(v) + ")", "sum(" + low_bits(v) + ")");
}

// pandas' running sum of a group's floats on Spark. pandas sums a group's values in the frame's
// order with a compensated running sum, which overflows to inf, or to NaN where any later value
// meets the inf its sum became by a finite value; Spark sums each partition's values from 0 and
// adds the partitions' sums in any order, which overflows elsewhere or not at all. Values below
// kSmallFloat cannot overflow a sum of fewer than 2**32 of them, nor move a sum near overflow by
// more than 2**-30 of it: Spark's own sum is pandas' where a group holds no larger value (the usual
// case). The larger ones are collected with their place in the frame (from a first aggregation in
// which each is a group of its own, float_sum_partials, where the step's other aggregations can be
// made again of their parts) and summed again as pandas sums them, in order; the smaller ones are added after as their sum, save that where the running
// sum became inf by a finite value, a later value of any size makes it NaN.
constexpr const char* kSmallFloat = "9.7453140114e288D";  // 2**960

struct FloatReplay {
  std::string at;     // the aggregation's column
  std::string parts;  // the start of the names of its column's float_sum_parts
  bool mean = false;
};

std::string large_of(const std::string& v) { return "abs(" + v + ") >= " + kSmallFloat; }
std::string small_of(const std::string& v) { return "abs(" + v + ") < " + kSmallFloat; }
std::string as_named(const std::string& text, const std::string& name) { return text + " AS " + quoted(name); }

// The Spark aggregations a float sum or mean of `v` (NaN read as missing) is made again from,
// under names starting with `parts`: its large values with their places, the sum of the others, the
// place of its last value and its count (once for a column's sum and mean).
void float_sum_parts(const std::string& v, const std::string& order, const std::string& parts,
                     std::vector<std::string>& aggregated) {
  const std::string cell = "named_struct('o', " + order + ", 'v', " + v + ")";
  aggregated.push_back(as_named("collect_list(CASE WHEN " + large_of(v) + " THEN " + cell + " END)", parts + "_large"));
  aggregated.push_back(as_named("sum(CASE WHEN " + small_of(v) + " THEN " + v + " END)", parts + "_small"));
  aggregated.push_back(as_named("max(CASE WHEN " + v + " IS NOT NULL THEN " + order + " END)", parts + "_last"));
  aggregated.push_back(as_named("count(" + v + ")", parts + "_count"));
}

// float_sum_parts made in two aggregations, so that Spark aggregates the frame's rows by its own
// hash aggregation (a list collected per group makes it take a slower way): the first, by key and
// `bucket` (a row's place where any replayed column holds a large value there, else -1), gives each
// large value a group of its own and the others their sums, counts and last place; the second, by
// key, over the first's few rows, collects the large values with their places.
void float_sum_partials(const std::string& v, const std::string& order, const std::string& bucket,
                        const std::string& parts, std::vector<std::string>& partial, std::vector<std::string>& merged) {
  auto col = [&](const char* end) { return quoted(parts + end); };
  partial.push_back(as_named("sum(CASE WHEN " + small_of(v) + " THEN " + v + " END)", parts + "_ps"));
  partial.push_back(as_named("max(CASE WHEN " + v + " IS NOT NULL THEN " + order + " END)", parts + "_pl"));
  partial.push_back(as_named("count(" + v + ")", parts + "_pc"));
  partial.push_back(as_named("max(CASE WHEN " + large_of(v) + " THEN " + v + " END)", parts + "_pv"));
  const std::string cell = "named_struct('o', " + bucket + ", 'v', " + col("_pv") + ")";
  merged.push_back(as_named("collect_list(CASE WHEN " + col("_pv") + " IS NOT NULL THEN " + cell + " END)", parts + "_large"));
  merged.push_back(as_named("sum(" + col("_ps") + ")", parts + "_small"));
  merged.push_back(as_named("max(" + col("_pl") + ")", parts + "_last"));
  merged.push_back(as_named("sum(" + col("_pc") + ")", parts + "_count"));
}

// A mean of a sum and a count (no value: missing, as Spark's own average gives it).
std::string mean_of(const std::string& sum, const std::string& count) {
  return "CASE WHEN " + count + " > 0 THEN " + sum + " / " + count + " END";
}

// The group's sum (or mean) from its own Spark sum (`at` + "_own") and float_sum_parts' columns:
// Spark's own where no value is large.
std::string float_sum_replayed(const FloatReplay& r) {
  const std::string& a = r.parts;
  const std::string step =
      "(acc, x) -> named_struct('s', acc.s + (x.v - acc.c), "
      "'c', CASE WHEN isnan(acc.s + (x.v - acc.c) - acc.s - (x.v - acc.c)) THEN CAST(0 AS DOUBLE) "
      "ELSE acc.s + (x.v - acc.c) - acc.s - (x.v - acc.c) END, 'at', x.o)";
  const std::string finish =
      "acc -> CASE WHEN isnan(acc.s) THEN acc.s "
      "WHEN abs(acc.s) = double('inf') THEN CASE WHEN abs(acc.c) = double('inf') AND `" + a + "_last` > acc.at "
      "THEN double('NaN') ELSE acc.s END "
      "ELSE acc.s + coalesce(`" + a + "_small`, CAST(0 AS DOUBLE)) END";
  std::string sum = "aggregate(array_sort(`" + a + "_large`), named_struct('s', CAST(0 AS DOUBLE), 'c', CAST(0 AS DOUBLE), "
                    "'at', CAST(-1 AS BIGINT)), " + step + ", " + finish + ")";
  if (r.mean) sum = "(" + sum + ") / `" + a + "_count`";
  return as_named("CASE WHEN size(`" + a + "_large`) = 0 THEN `" + r.at + "_own` ELSE " + sum + " END", r.at);
}

// Spark columns of SQL texts, in their order.
py::list expressions(py::handle functions, const std::vector<std::string>& texts) {
  py::list made;
  for (const std::string& text : texts) made.append(functions.attr("expr")(py::str(text)));
  return made;
}

// pandas on Spark's own group by of `g` in pandas' order of the keys and pandas' `types` (keys as
// columns, then the aggregations labelled `names`), made of the same Spark expressions as its agg
// (and the same handling of sums and sizes as spark_aggregated) in one Spark frame: pandas on
// Spark's agg, its dropna of missing keys, its sort of the keys and its reset of the index each
// have Spark analyse plans of their own, on a frame of many steps each about as costly as the
// step. Empty where the frame's labels are not of one level and one a column, or this pandas on
// Spark lacks what it is made with.
py::object spark_groups_in_order(py::handle df, const EngineGroups& g, const PandasGroups& pandas) {
  if (!spark_frames_made_here()) return py::object();
  py::object functions = py::reinterpret_borrow<py::object>(spark_functions.get());
  py::object call_function = vmr::attr_or(functions, "call_function", py::none());
  py::object internal = spark_internal_or_none(df);
  if (call_function.is_none() || internal.is_none()) return py::object();
  if (py::int_(internal.attr("column_labels_level")).cast<int>() != 1 ||
      !truthy(df.attr("columns").attr("is_unique")))
    return py::object();
  py::list labels = py::list(internal.attr("column_labels"));
  py::list scols = py::list(internal.attr("data_spark_columns"));
  py::list fields = py::list(internal.attr("data_fields"));
  auto place_of = [&](py::handle label) -> Py_ssize_t {
    for (size_t n = 0; n < labels.size(); ++n)
      if (equals(labels[n], py::make_tuple(label))) return static_cast<Py_ssize_t>(n);
    return -1;
  };
  auto of_floats = [&](Py_ssize_t at) {
    py::object dtype = fields[at].attr("dtype");
    return vmr::is_instance(dtype, numpy_dtype.get()) && std::string(py::str(dtype.attr("kind"))) == "f";
  };
  // The projection the aggregations read: the keys, each aggregated column once, the rows' order.
  py::list projected, projected_names;
  std::vector<std::string> key_names, present;
  py::list out_labels, dtypes;
  std::vector<bool> as_given;
  const py::list keys = vmr::snapshot(g.keys);
  for (size_t i = 0; i < keys.size(); ++i) {
    const Py_ssize_t at = place_of(keys[i]);
    if (at < 0) return py::object();
    const std::string name = "__vmr_k" + std::to_string(i);
    projected.append(scols[at]);
    projected_names.append(py::str(name));
    key_names.push_back(name);
    // pandas leaves out the rows of a missing key: Spark's missing value, and a number's NaN, which
    // Spark holds as a value.
    present.push_back(quoted(name) + " IS NOT NULL");
    if (of_floats(at)) present.push_back("NOT isnan(" + quoted(name) + ")");
    out_labels.append(keys[i]);
    dtypes.append(fields[at].attr("dtype"));
    as_given.push_back(true);  // (the key's own type, over its own Spark type)
  }
  std::vector<Py_ssize_t> valued;  // the places of the aggregated columns, as projected
  auto value_of = [&](Py_ssize_t at) {
    bool projected_here = false;
    for (Py_ssize_t before : valued) projected_here = projected_here || before == at;
    if (!projected_here) {
      valued.push_back(at);
      projected.append(scols[at]);
      projected_names.append(py::str("__vmr_v" + std::to_string(at)));
    }
    const std::string v = quoted("__vmr_v" + std::to_string(at));
    // A NaN (a formula's 0/0) is a value to Spark and missing to pandas: the aggregations read it
    // as Spark's missing value.
    return of_floats(at) ? "nanvl(" + v + ", CAST(NULL AS DOUBLE))" : v;
  };
  const std::string order = quoted("__vmr_o");
  // Which of the two plans the aggregations take, known before any is made.
  auto of_doubles = [&](Py_ssize_t at) {
    py::object dtype = fields[at].attr("dtype");
    return std::string(py::str(fields[at].attr("spark_type").attr("typeName")())) == "double" &&
           vmr::is_instance(dtype, numpy_dtype.get()) && py::int_(dtype.attr("itemsize")).cast<int>() == 8;
  };
  bool mergeable = true, any_replay = false;
  for (py::handle item : vmr::snapshot_items(g.aggregations)) {
    const Py_ssize_t at = place_of(py::reinterpret_borrow<py::tuple>(item)[0]);
    if (at < 0) return py::object();
    for (py::handle agg : vmr::snapshot(py::reinterpret_borrow<py::tuple>(item)[1])) {
      const std::string name = py::str(agg);
      if (of_doubles(at) && (name == "sum" || name == "mean")) any_replay = true;
      else if (name != "size" && name != "count" && name != "min" && name != "max" && name != "sum" && name != "mean")
        mergeable = false;
    }
  }
  const bool two_stage = any_replay && mergeable;
  std::vector<std::string> aggregated, partial, merged, large;
  std::vector<FloatReplay> replays;
  const std::string bucket = quoted("__vmr_b");
  size_t place = 0;
  for (py::handle item : vmr::snapshot_items(g.aggregations)) {
    py::object label = py::reinterpret_borrow<py::tuple>(item)[0];
    const Py_ssize_t at = place_of(label);
    if (at < 0) return py::object();
    const std::string v = value_of(at);
    const std::string spark_type = py::str(fields[at].attr("spark_type").attr("typeName")());
    const bool longs = spark_type == "long";
    const bool doubles = of_doubles(at);
    for (py::handle agg : vmr::snapshot(py::reinterpret_borrow<py::tuple>(item)[1])) {
      const std::string name = py::str(agg);
      if (doubles && (name == "sum" || name == "mean")) {
        FloatReplay r{"__vmr_a" + std::to_string(place), "__vmr_f" + std::to_string(at), name == "mean"};
        bool made_parts = false;
        for (const FloatReplay& before : replays) made_parts = made_parts || before.parts == r.parts;
        if (!made_parts && !two_stage) float_sum_parts(v, order, r.parts, aggregated);
        if (!made_parts && two_stage) {
          float_sum_partials(v, order, bucket, r.parts, partial, merged);
          large.push_back(large_of(v));
        }
        if (!two_stage) {
          aggregated.push_back(as_named(r.mean ? "avg(" + v + ")" : "coalesce(sum(" + v + "), 0)", r.at + "_own"));
          replays.push_back(r);
          ++place;
          continue;
        }
        const std::string p = r.at + "_p";
        partial.push_back(as_named("sum(" + v + ")", p));
        merged.push_back(as_named(r.mean ? mean_of("sum(" + quoted(p) + ")", "sum(" + quoted(r.parts + "_pc") + ")")
                                         : "coalesce(sum(" + quoted(p) + "), 0)",
                                  r.at + "_own"));
        replays.push_back(r);
        ++place;
        continue;
      }
      const std::string a = "__vmr_a" + std::to_string(place);
      if (!two_stage) {
        std::string made = name == "size"            ? std::string("count(1)")
                           : name == "sum" && longs ? wrapped_long_sum(v)
                                                    : name + "(" + v + ")";
        // pandas sums a group without a value to 0, Spark to a missing value.
        if (name == "sum") made = "coalesce(" + made + ", 0)";
        aggregated.push_back(as_named(made, a));
        ++place;
        continue;
      }
      // (in two aggregations: counts and sizes summed, least and greatest of the least and greatest,
      // sums of sums, a mean of the sums and counts; a spread is made of the rows only)
      const std::string p = "__vmr_p" + std::to_string(place);
      std::string again;
      if (name == "size" || name == "count") {
        partial.push_back(as_named(name == "size" ? std::string("count(1)") : "count(" + v + ")", p));
        again = "sum(" + quoted(p) + ")";
      } else if (name == "min" || name == "max") {
        partial.push_back(as_named(name + "(" + v + ")", p));
        again = name + "(" + quoted(p) + ")";
      } else if (name == "sum" && longs) {
        partial.push_back(as_named("sum(" + high_bits(v) + ")", p + "h"));
        partial.push_back(as_named("sum(" + low_bits(v) + ")", p + "l"));
        again = wrapped_long_sum_of("sum(" + quoted(p + "h") + ")", "sum(" + quoted(p + "l") + ")");
      } else if (name == "sum") {
        partial.push_back(as_named("sum(" + v + ")", p));
        again = "sum(" + quoted(p) + ")";
      } else if (name == "mean") {
        partial.push_back(as_named("sum(CAST(" + v + " AS DOUBLE))", p + "s"));
        partial.push_back(as_named("count(" + v + ")", p + "c"));
        again = mean_of("sum(" + quoted(p + "s") + ")", "sum(" + quoted(p + "c") + ")");
      } else {
        mergeable = false;
      }
      if (!again.empty()) {
        if (name == "sum") again = "coalesce(" + again + ", 0)";
        merged.push_back(as_named(again, a));
      }
      ++place;
    }
  }
  const Py_ssize_t names_count = static_cast<Py_ssize_t>(py::len(pandas.names));
  if (static_cast<Py_ssize_t>(place) != names_count || pandas.types.size() != place) return py::object();
  py::list columns;
  for (const std::string& key : key_names) columns.append(py::str(key));
  for (size_t j = 0; j < place; ++j) {
    columns.append(py::str("__vmr_a" + std::to_string(j)));
    out_labels.append(pandas.names[py::int_(j)]);
    dtypes.append(pandas.types[j]);
    as_given.push_back(false);
  }
  if (!replays.empty()) {
    projected.append(spark_order_column());
    projected_names.append(py::str("__vmr_o"));
  }
  // (one projection named by one renaming: an alias given to each column is a call of Spark's each)
  py::object sdf = internal.attr("spark_frame").attr("select")(*projected).attr("toDF")(*projected_names);
  std::string kept_rows;
  for (const std::string& condition : present) kept_rows += (kept_rows.empty() ? "" : " AND ") + condition;
  if (!kept_rows.empty()) sdf = sdf.attr("where")(py::str(kept_rows));
  py::list key_columns;
  for (const std::string& key : key_names) key_columns.append(py::str(key));
  py::object grouped;
  if (!replays.empty() && mergeable) {
    std::string any_large;
    for (const std::string& one : large) any_large += (any_large.empty() ? "(" : " OR (") + one + ")";
    py::list by = listed(key_columns);
    by.append(functions.attr("expr")(py::str(as_named("CASE WHEN " + any_large + " THEN " + order + " ELSE -1 END", "__vmr_b"))));
    // (the first's rows ranged by key: the second aggregation and the sort by key read them so, with no
    // shuffle of their own)
    grouped = sdf.attr("groupBy")(*by).attr("agg")(*expressions(functions, partial)).attr("repartitionByRange")(*key_columns);
    grouped = grouped.attr("groupBy")(*key_columns).attr("agg")(*expressions(functions, merged));
  } else {
    grouped = sdf.attr("groupBy")(*key_columns).attr("agg")(*expressions(functions, aggregated));
  }
  if (!replays.empty()) {
    // (one projection: each withColumn would have Spark analyse the plan again)
    py::list kept;
    for (const std::string& key : key_names) kept.append(py::str(quoted(key)));
    for (size_t j = 0; j < place; ++j) {
      const std::string label = "__vmr_a" + std::to_string(j);
      std::string column = quoted(label);
      for (const FloatReplay& r : replays)
        if (r.at == label) column = float_sum_replayed(r);
      kept.append(py::str(column));
    }
    grouped = grouped.attr("selectExpr")(*kept);
  }
  // (ascending, missing values first, as a column's own order)
  py::object ordered = grouped.attr("orderBy")(*key_columns);
  std::vector<size_t> unset;
  py::object answer = spark_frame_from_columns(ordered, columns, out_labels, dtypes, as_given, unset);
  if (!answer) return answer;
  for (size_t n : unset) {
    if (n < keys.size()) return py::object();
    py::object name = out_labels[n];
    set_column(answer, name, answer.attr("__getitem__")(name).attr("astype")(dtypes[n]));
  }
  return answer;
}

// The type pandas sums (or multiplies, or takes the mean, spread or variance of) a column of
// `dtype` in, where Dask's own aggregation in the column's type would give another answer: small
// whole numbers are summed in 64 bits (Dask sums each partition's sums in the column's type, and
// wraps), whole numbers' means and spreads in float64 (Dask's sums of values and of squares wrap).
// An empty object where the column's own type gives pandas' answer.
py::object dask_wider_type(py::handle dtype, std::string_view aggregation) {
  const bool sums = aggregation == "sum" || aggregation == "prod";
  const bool moments = aggregation == "mean" || aggregation == "std" || aggregation == "var";
  if (!sums && !moments) return py::object();
  const Kind kind = kind_of(dtype);
  if (kind != Kind::number && kind != Kind::masked_number) return py::object();
  const std::string k = py::str(dtype.attr("kind"));
  if (k != "i" && k != "u") return py::object();
  const bool masked = kind == Kind::masked_number;
  if (moments) return masked ? py::object() : py::object(py::str("float64"));
  if (py::int_(dtype.attr("itemsize")).cast<int>() == 8) return py::object();
  return py::str(masked ? (k == "u" ? "UInt64" : "Int64") : (k == "u" ? "uint64" : "int64"));
}

// A sum (or mean) of floats as pandas makes it on the whole frame: pandas sums each group's values
// in the frame's order with a compensated running sum, which overflows to inf, or to NaN where a
// later value meets the inf it became; Dask's sum of each partition's sums overflows elsewhere (a
// partition's running sum starts from 0) or not at all. Each partition gives its groups' sums and,
// where a group's values there are large enough for a running sum to overflow (or its sum is no
// finite number), the values themselves: such a group's sum is then made again as pandas makes it,
// over those values and the other partitions' sums, in the frame's order. Each stage travels to
// Dask's workers as its state.

// Values of a group in one partition at most this large (their count times the largest) give no
// overflow on any running sum across 2**31 partitions.
constexpr double kSafeGroupBound = 1.7976931348623157e308 / 4294967296.0;

// pandas' running sum of a group's values: compensated, NaN passed over, the compensation dropped
// where an infinity made it NaN.
struct RunningSum {
  double sum = 0.0, compensation = 0.0;
  void add(double value) {
    if (std::isnan(value)) return;
    const double y = value - compensation;
    const double t = sum + y;
    compensation = t - sum - y;
    if (std::isnan(compensation)) compensation = 0.0;
    sum = t;
  }
};

py::array_t<double> float_values(py::handle series) {
  return py::array_t<double>(series.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = py::float_(NAN)));
}

py::array_t<long long> group_numbers(py::handle grouped) {
  return py::array_t<long long>(grouped.attr("ngroup")().attr("to_numpy")(py::arg("dtype") = "int64"));
}

// Where a stage hands a group's values on, its sum is NaN in their place (a sum that is NaN itself
// is handed on as values too), and the values, a tuple of floats in the frame's order, are in a
// column of objects that holds False for every other group: Dask joins the stages' answers as
// frames, where pandas checks each cell of a column of objects that are all missing.

py::object values_column(py::handle index, const std::vector<std::pair<Py_ssize_t, py::object>>& tuples) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(index));
  py::array cells = vmr::new_object_array(n);
  PyObject** out = static_cast<PyObject**>(cells.mutable_data());
  for (Py_ssize_t g = 0; g < n; ++g) out[g] = Py_NewRef(Py_False);
  for (const auto& [g, t] : tuples) Py_SETREF(out[g], Py_NewRef(t.ptr()));
  return pandas_series.get()(cells, py::arg("index") = index, py::arg("copy") = false);
}
py::object no_values(py::handle sums) { return values_column(sums.attr("index"), {}); }

// A partition's groups' sums and the values of those whose running sum may overflow.
std::pair<py::object, py::object> chunk_values(py::handle grouped, py::object sums) {
  // The partition's values as a whole first: where they are too small to overflow any sum, so are
  // each group's (the usual case, one pass over the column).
  py::object column = grouped.attr("obj");
  py::array_t<double> all = float_values(column);
  auto w = all.unchecked<1>();
  double count = 0.0, whole = 0.0;
  for (Py_ssize_t i = 0; i < w.shape(0); ++i) {
    if (std::isnan(w(i))) continue;
    count += 1.0;
    whole = std::fmax(whole, std::fabs(w(i)));
  }
  py::array_t<double> own = float_values(sums);
  auto o = own.unchecked<1>();
  bool finite = true;
  for (Py_ssize_t g = 0; g < o.shape(0) && finite; ++g) finite = !std::isnan(o(g));
  if (whole * count < kSafeGroupBound && finite) return {sums, no_values(sums)};
  const Py_ssize_t groups = static_cast<Py_ssize_t>(py::len(sums));
  py::object largest = numpy_fmax.get()(grouped.attr("max")().attr("abs")(), grouped.attr("min")().attr("abs")());
  py::object bound = largest.attr("fillna")(0.0).attr("__mul__")(grouped.attr("count")());
  py::object risky = bound.attr("lt")(kSafeGroupBound).attr("__invert__")().attr("__or__")(sums.attr("isna")());
  py::array_t<bool> flagged(risky.attr("to_numpy")(py::arg("dtype") = "bool"));
  auto f = flagged.unchecked<1>();
  py::array_t<long long> numbers = group_numbers(grouped);
  auto n = numbers.unchecked<1>();
  std::vector<std::vector<double>> kept(static_cast<size_t>(groups));
  for (Py_ssize_t i = 0; i < n.shape(0); ++i) {
    const long long g = n(i);
    if (g >= 0 && g < groups && f(g) && !std::isnan(w(i))) kept[static_cast<size_t>(g)].push_back(w(i));
  }
  std::vector<std::pair<Py_ssize_t, py::object>> cells;
  for (Py_ssize_t g = 0; g < groups; ++g) {
    if (!f(g)) continue;
    const std::vector<double>& values_of = kept[static_cast<size_t>(g)];
    py::tuple t(values_of.size());
    for (size_t j = 0; j < values_of.size(); ++j) t[j] = py::float_(values_of[j]);
    cells.emplace_back(g, t);
  }
  return {sums.attr("mask")(risky), values_column(sums.attr("index"), cells)};
}

// The places in `index` (the groups) of the labels of `series`.
py::array_t<long long> places_in(py::handle index, py::handle series) {
  return py::array_t<long long>(index.attr("get_indexer")(series.attr("index")).attr("astype")("int64"));
}

// The groups' sums of the stages' sums (`sums`, grouped) and values (`values`, grouped alike): a
// group one stage handed values on for is summed again, in the frame's order, of those values and
// the other stages' sums, and handed on as the values that make it.
std::pair<py::object, py::object> joined_sums(py::handle sums, py::handle values) {
  py::object total = sums.attr("sum")();
  py::object cells = values.attr("obj");
  py::object held = cells.attr("to_numpy")(py::arg("dtype") = "object");
  std::optional<vmr::Buffer> b = vmr::buffer_of_array(held);
  bool any = false;
  for (Py_ssize_t i = 0; b && i < b->size && !any; ++i) any = PyTuple_Check(b->object_at(i));
  if (!any) return {total, no_values(total)};
  py::object index = total.attr("index");
  const Py_ssize_t groups = static_cast<Py_ssize_t>(py::len(total));
  py::object parts = sums.attr("obj");
  py::array_t<double> own = float_values(parts);
  auto s = own.unchecked<1>();
  py::array_t<long long> sum_at = places_in(index, parts), value_at = places_in(index, cells);
  auto sg = sum_at.unchecked<1>();
  auto vg = value_at.unchecked<1>();
  // Each group's handed-on values in order, and which groups have any.
  std::vector<std::vector<PyObject*>> handed(static_cast<size_t>(groups));
  for (Py_ssize_t i = 0; b && i < b->size; ++i)
    if (vg(i) >= 0 && vg(i) < groups && PyTuple_Check(b->object_at(i)))
      handed[static_cast<size_t>(vg(i))].push_back(b->object_at(i));
  std::vector<size_t> next(static_cast<size_t>(groups), 0);
  std::vector<std::vector<double>> fed(static_cast<size_t>(groups));
  for (Py_ssize_t i = 0; i < sg.shape(0); ++i) {
    const long long g = sg(i);
    if (g < 0 || g >= groups || handed[static_cast<size_t>(g)].empty()) continue;
    std::vector<double>& into = fed[static_cast<size_t>(g)];
    if (!std::isnan(s(i))) {
      into.push_back(s(i));
      continue;
    }
    std::vector<PyObject*>& from = handed[static_cast<size_t>(g)];
    if (next[static_cast<size_t>(g)] >= from.size()) continue;
    PyObject* cell = from[next[static_cast<size_t>(g)]++];
    const Py_ssize_t count = PyTuple_GET_SIZE(cell);
    for (Py_ssize_t j = 0; j < count; ++j) into.push_back(PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(cell, j)));
  }
  py::array_t<double> sums_out(total.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("copy") = true));
  auto o = sums_out.mutable_unchecked<1>();
  std::vector<std::pair<Py_ssize_t, py::object>> made;
  for (Py_ssize_t g = 0; g < groups; ++g) {
    if (handed[static_cast<size_t>(g)].empty()) continue;
    const std::vector<double>& values_of = fed[static_cast<size_t>(g)];
    o(g) = NAN;
    py::tuple t(values_of.size());
    for (size_t j = 0; j < values_of.size(); ++j) t[j] = py::float_(values_of[j]);
    made.emplace_back(g, t);
  }
  return {pandas_series.get()(sums_out, py::arg("index") = index, py::arg("name") = total.attr("name")),
          values_column(index, made)};
}

// The groups' sums, those handed on as values summed as pandas sums them.
py::object finished_sums(py::object sums, py::handle values) {
  py::object held = values.attr("to_numpy")(py::arg("dtype") = "object");
  std::optional<vmr::Buffer> b = vmr::buffer_of_array(held);
  bool any = false;
  for (Py_ssize_t i = 0; b && i < b->size && !any; ++i) any = PyTuple_Check(b->object_at(i));
  if (!any) return sums;
  py::array_t<double> out(sums.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("copy") = true));
  auto o = out.mutable_unchecked<1>();
  py::array_t<long long> at = places_in(sums.attr("index"), values);
  auto a = at.unchecked<1>();
  for (Py_ssize_t i = 0; b && i < b->size; ++i) {
    PyObject* cell = b->object_at(i);
    if (a(i) < 0 || !PyTuple_Check(cell)) continue;
    RunningSum r;
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(cell); ++j) r.add(PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(cell, j)));
    o(a(i)) = r.sum;
  }
  return pandas_series.get()(out, py::arg("index") = sums.attr("index"), py::arg("name") = sums.attr("name"));
}

py::object float_sum_stage_call(py::handle self, py::object a, py::object b, py::object c) {
  // (a sum's stages take its sums and values, a mean's its sums, counts and values)
  const std::string stage = py::str(self.attr("stage"));
  const bool mean = truthy(self.attr("mean"));
  if (stage == "chunk") {
    auto [sums, values] = chunk_values(a, a.attr("sum")());
    return mean ? py::object(py::make_tuple(sums, a.attr("count")(), values)) : py::object(py::make_tuple(sums, values));
  }
  if (stage == "combine") {
    // (Dask's agg, on the partitions' answers grouped: once, or at each level of its tree)
    auto [sums, values] = joined_sums(a, mean ? c : b);
    return mean ? py::object(py::make_tuple(sums, b.attr("sum")(), values)) : py::object(py::make_tuple(sums, values));
  }
  // (Dask's finalize, on the groups' answers)
  py::object sums = finished_sums(a, mean ? c : b);
  return mean ? sums.attr("__truediv__")(b) : sums;
}

py::object float_sum(const char* name) {
  const bool mean = std::string_view(name) == "mean";
  auto stage = [&](const char* which) {
    py::object fn = float_sum_stage_class.get()();
    fn.attr("stage") = which;
    fn.attr("mean") = py::bool_(mean);
    return fn;
  };
  return dask_aggregation.get()(name, stage("chunk"), stage("combine"), stage("finish"));
}

bool numpy_floats(py::handle dtype) {
  return vmr::is_instance(dtype, numpy_dtype.get()) && std::string(py::str(dtype.attr("kind"))) == "f";
}

// Dask's own group by of `g`'s aggregations, which leaves out the rows with a missing key, as
// pandas does: its columns those of the aggregations in their order. An aggregation whose column
// Dask would sum in too narrow a type reads a copy of the column in pandas' type (dask_wider_type).
py::object dask_aggregated(py::handle df, const EngineGroups& g, bool one_part) {
  py::object source = df.attr("__getitem__")(listed(g.columns));
  py::dict spec, copies;
  py::list picked;  // the aggregated column of each aggregation, in their order
  bool widened = false;
  for (py::handle item : vmr::snapshot_items(g.aggregations)) {
    py::object column = py::reinterpret_borrow<py::tuple>(item)[0];
    for (py::handle agg : vmr::snapshot(py::reinterpret_borrow<py::tuple>(item)[1])) {
      py::object of = column;
      py::object wider = dask_wider_type(g.columns[column], std::string(py::str(agg)));
      if (wider) {
        of = unused_label("__vmr_wide_" + std::string(py::str(wider)) + "_" + std::to_string(py::len(copies)) + "__", g.columns);
        for (py::handle item2 : vmr::snapshot_items(copies)) {
          py::tuple made = py::reinterpret_borrow<py::tuple>(item2)[1];
          if (equals(made[0], column) && equals(made[1], wider)) of = py::reinterpret_borrow<py::tuple>(item2)[0];
        }
        if (!copies.contains(of)) copies[of] = py::make_tuple(column, wider);
        widened = true;
      }
      if (!spec.contains(of)) spec[of] = py::list();
      py::list listed_here = spec[of];
      if (!vmr::contains(listed_here, agg)) listed_here.append(agg);
      picked.append(py::make_tuple(of, agg));
    }
  }
  if (widened) {
    py::dict assigned;
    for (py::handle item : vmr::snapshot_items(copies)) {
      py::tuple made = py::reinterpret_borrow<py::tuple>(item)[1];
      assigned[py::reinterpret_borrow<py::tuple>(item)[0]] = source.attr("__getitem__")(made[0]).attr("astype")(made[1]);
    }
    source = source.attr("assign")(**assigned);
  }
  py::object grouped = source.attr("groupby")(g.keys, py::arg("observed") = true, py::arg("dropna") = true);
  py::object aggregations = widened ? py::object(spec) : g.aggregations;
  // (a float sum or mean in the form that keeps a partition's NaN, under its own name)
  py::dict own;
  bool floats = false;
  for (py::handle item : vmr::snapshot_items(aggregations)) {
    py::object column = py::reinterpret_borrow<py::tuple>(item)[0];
    py::list made;
    const bool of_floats = g.columns.contains(column) && numpy_floats(g.columns[column]);
    for (py::handle agg : vmr::snapshot(py::reinterpret_borrow<py::tuple>(item)[1])) {
      const std::string name = py::str(agg);
      if (of_floats && (name == "sum" || name == "mean")) {
        made.append(float_sum(name.c_str()));
        floats = true;
      } else {
        made.append(agg);
      }
    }
    own[column] = made;
  }
  if (floats) aggregations = own;
  py::object out = one_part ? grouped.attr("agg")(aggregations, py::arg("split_out") = 1) : grouped.attr("agg")(aggregations);
  return widened ? py::object(out.attr("__getitem__")(picked)) : out;
}

// pandas' answer of the engine's groups of a Dask frame (one partition holding every group); the
// columns after the `inner` ones are the first rows of the keys `relabelled` (first_keys_met).
py::object engine_groups_finish_call(py::handle self, py::object part) {
  py::list relabelled = vmr::attr_or(self, "relabelled", py::list());
  py::list firsts = vmr::attr_or(self, "firsts", py::list());
  py::list labels = listed(self.attr("inner"));
  for (py::handle label : firsts) labels.append(label);
  part.attr("columns") = labels;
  py::object frame = part.attr("reset_index")();
  for (size_t i = 0; i < py::len(relabelled); ++i)
    set_column(frame, relabelled[i], first_keys_met(frame, relabelled[i], frame.attr("__getitem__")(firsts[i])));
  if (py::len(firsts) > 0) frame = frame.attr("drop")(py::arg("columns") = firsts);
  py::object by = self.attr("by");
  py::object index = frame.attr("__getitem__")(self.attr("keys"))
                         .attr("groupby")(by, py::arg("observed") = observed_by_default(), py::arg("sort") = true, py::arg("dropna") = true)
                         .attr("size")()
                         .attr("index");
  py::object out = in_pandas_order(frame, by, index, self.attr("inner"), self.attr("types"), self.attr("names"));
  // A key of objects is declared as objects: pandas infers its groups' keys from the values where
  // a cell is missing (Booleans, whole numbers), which the plan cannot know.
  for (py::handle key : relabelled) {
    py::object column = out.attr("__getitem__")(key);
    if (!equals(py::str(column.attr("dtype")), py::str("object"))) set_column(out, key, column.attr("astype")("object"));
  }
  return out;
}

// ---- groups fused where they are computed ----------------------------------------------------------
//
// On a cluster Dask's compute runs each step of each partition as a task of its own, with a round
// trip to the scheduler between them; planned fused, each partition's steps are one task. Planning
// it at the step takes about as long as the rest of the step (and keeping it there sends it off):
// the groups are handed back as an expression of their own whose lowering, in the compute's plan,
// is the groups planned fused. A fused plan that lacks a task one of its tasks reads (Dask plans one
// so where a renamed frame's column reads a reduction's value) is left unfused.

struct FusedGroupsState {
  py::object cls;  // made on first use: its base is Dask's
};

py::object fused_groups_meta(py::handle self) { return self.attr("operand")("frame").attr(dask_protocol::meta); }
py::object fused_groups_divisions(py::handle self) { return self.attr("operand")("frame").attr(dask_protocol::divisions)(); }

py::object fused_groups_lowered(py::handle self) {
  py::object frame = self.attr("operand")("frame");
  py::object fused = frame.attr("optimize")(py::arg("fuse") = true);
  if (!engine_part(EnginePart::legacy_graph)) return frame;
  {
    py::dict graph = dask_graph_nodes.get()(fused.attr("__dask_graph__")());
    const py::set held = kept_keys(frame);
    for (auto task : graph)
      for (py::handle read : task.second.attr("dependencies"))
        if (!graph.contains(read) && !held.contains(read)) return frame;
  }
  return fused;
}

py::object fused_groups_class() {
  FusedGroupsState& state = vmr::module_state<FusedGroupsState>();
  if (state.cls) return state.cls;
  py::object cls = dask_expression_class("__fused_groups__",
                                         "A group by's groups, planned fused where the computation that reads them is "
                                         "planned.",
                                         dask_frame_expr.get(), {"frame"});
  cls.attr(dask_protocol::meta) = builtin_property.get()(py::cpp_function(fused_groups_meta, py::name(dask_protocol::meta), py::is_method(cls)));
  cls.attr(dask_protocol::divisions) = py::cpp_function(fused_groups_divisions, py::name(dask_protocol::divisions), py::is_method(cls));
  cls.attr(dask_protocol::lower) = py::cpp_function(fused_groups_lowered, py::name(dask_protocol::lower), py::is_method(cls));
  state.cls = cls;
  return cls;
}

}  // namespace

py::object fused_where_computed(py::object groups, Eng e) {
  if (!engine_part(EnginePart::frame_expr) || !would_keep_on_cluster(groups, e)) return groups;
  return as_frame(fused_groups_class()(groups.attr("expr")));
}

py::list gathered_by_keys(py::handle df, Eng e, const ByKeys& by, py::handle fn) {
  return e == Eng::SPARK ? spark_gathered(df, by, fn) : dask_gathered(df, by, fn);
}

bool engine_groups_as_pandas(Eng e, const EngineGroups& g) {
  // pandas on Spark groups a categorical key by its codes, the missing one (-1) among them, and a
  // mask on it does not leave those rows out: Spark's own aggregations take other keys only.
  if (e == Eng::SPARK)
    for (py::handle key : vmr::snapshot(g.keys))
      if (is_categorical(g.columns[key])) return false;
  for (py::handle item : vmr::snapshot_items(g.aggregations)) {
    const Kind kind = kind_of(g.columns[py::reinterpret_borrow<py::tuple>(item)[0]]);
    for (py::handle agg : vmr::snapshot(py::reinterpret_borrow<py::tuple>(item)[1]))
      if (!engine_makes(e, kind, std::string(py::str(agg)))) return false;
  }
  return true;
}

py::object engine_groups(py::handle df, Eng e, const EngineGroups& g) {
  py::object grouped;
  if (e == Eng::SPARK) {
    py::object rows = spark_grouped_rows(df.attr("__getitem__")(listed(g.columns)), g);
    // pandas on Spark's own conversion, without its advice that the answer is brought here whole.
    grouped = spark_to_pandas(spark_aggregated(rows, g));
  } else {
    grouped = computed_fused(dask_aggregated(df, g, false));
  }
  grouped.attr("columns") = g.inner;
  return grouped.attr("reset_index")();
}

py::object dask_groups_ordered(py::handle df, const EngineGroups& g, const PandasGroups& pandas) {
  // The groups are gathered in one partition, which is put in pandas' order. Each key of objects
  // brings the first row of each group, by which the group is labelled as pandas labels it.
  py::list relabelled, firsts;
  // (the groups read no row label: a numbering of the rows is left out)
  py::object frame = without_numbered_rows(py::reinterpret_borrow<py::object>(df));
  EngineGroups with_firsts = g;
  // (every key's column of first rows assigned at once: each assignment to a wide frame makes its
  // meta again)
  py::dict assigned;
  for (py::handle key : vmr::snapshot(g.keys)) {
    py::object dtype = g.columns[key];
    if (!vmr::is_instance(dtype, numpy_dtype.get()) || std::string(py::str(dtype.attr("kind"))) != "O") continue;
    if (relabelled.empty()) {
      // (copies: the step's own are left as they are)
      with_firsts.columns = g.columns.attr("copy")();
      with_firsts.aggregations = g.aggregations.attr("copy")();
      with_firsts.inner = listed(g.inner);
    }
    py::str first = unused_label("__vmr_first_row_" + std::to_string(py::len(firsts)) + "__", with_firsts.columns);
    assigned[first] = frame.attr("__getitem__")(key).attr("map_partitions")(
        key_first_row_class.get()(), py::arg("meta") = pandas_series.get()(py::list(), py::arg("dtype") = "int64", py::arg("name") = key));
    with_firsts.columns[first] = numpy_dtype.get()("int64");
    py::list least;
    least.append("min");
    with_firsts.aggregations[first] = least;
    with_firsts.inner.append(first);
    relabelled.append(key);
    firsts.append(first);
  }
  // (assigned to the columns the groups read alone: an assignment to a wide frame makes the wide
  // frame's meta again)
  if (py::len(assigned) > 0) frame = frame.attr("__getitem__")(listed(g.columns)).attr("assign")(**assigned);
  py::object grouped = dask_aggregated(frame, with_firsts, true);
  py::object finish = engine_groups_finish_class.get()();
  finish.attr("relabelled") = relabelled;
  finish.attr("firsts") = firsts;
  finish.attr("by") = pandas.by;
  finish.attr("keys") = g.keys;
  finish.attr("inner") = g.inner;
  finish.attr("types") = pandas.types;
  finish.attr("names") = pandas.names;
  // (Dask's description of the answer is the frame of no rows the step declares, which the work
  // gives on every part: made by the work from the groups' own description, it costs a pandas
  // group by)
  py::object meta = pandas.declared ? pandas.declared : finish(meta_of(grouped).attr("copy")());
  return grouped.attr("map_partitions")(finish, py::arg("meta") = meta);
}

py::object spark_groups_ordered(py::handle df, const EngineGroups& g, const PandasGroups& pandas) {
  if (py::object here = spark_groups_in_order(df, g, pandas)) return here;
  py::object rows = spark_grouped_rows(df.attr("__getitem__")(listed(g.columns)), g);
  py::object answer = spark_aggregated(rows, g).attr("sort_index")().attr("reset_index")();
  py::list labels = listed(g.keys);
  for (py::handle name : vmr::snapshot(pandas.names)) labels.append(name);
  answer.attr("columns") = labels;
  const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(g.inner));
  for (Py_ssize_t j = 0; j < count; ++j) {
    py::object name = pandas.names[py::int_(j)];
    py::object column = answer.attr("__getitem__")(name);
    py::object want = pandas.types[py::int_(j)];
    if (!equals(column.attr("dtype"), want)) set_column(answer, name, column.attr("astype")(want));
  }
  return answer;
}

py::object in_pandas_order(py::handle frame, py::handle by, py::handle index, py::handle inner, py::handle types,
                           py::handle names) {
  py::object number =
      frame.attr("groupby")(by, py::arg("observed") = true, py::arg("sort") = true, py::arg("dropna") = true)
          .attr("ngroup")();
  py::object ordered = frame.attr("take")(numpy_argsort.get()(number.attr("to_numpy")(), py::arg("kind") = "stable"));
  py::dict data;
  const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(inner));
  const bool typed = py::len(types) > 0;
  for (Py_ssize_t j = 0; j < count; ++j) {
    py::object column = ordered.attr("__getitem__")(inner[py::int_(j)]);
    if (typed) {
      py::object want = types[py::int_(j)];
      if (!equals(column.attr("dtype"), want)) column = column.attr("astype")(want);
    }
    data[py::int_(j)] = column.attr("array");
  }
  py::object answer = pandas_frame.get()(data, py::arg("index") = index);
  answer.attr("columns") = names;
  return answer.attr("reset_index")();
}

void add_by_keys_classes(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder part(ctx, "__keyed_part__");
  part.attr("__doc__", py::str("A step's work on the complete rows of each key of one part of a lazy frame (a Dask "
                               "partition, a Spark partition's batches), in the frame's types and order of the rows; "
                               "it travels to worker processes as its state."));
  part.method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<keyed_part_call>(),
               "The step's work on one pandas part of gathered rows."});
  part.method({"batches", {{"self"}, {"batches"}}, nullptr, vmr::typed<keyed_part_batches>(),
               "The step's work on one Spark partition given as batches of rows: one row holding its result pickled "
               "(or the error it raised)."});
  part.method({"__getstate__", {{"self"}}, "dict", vmr::typed<instance_state>(), "The work and the frame's types."});
  part.build();
  vmr::ClassBuilder tag(ctx, "__keyed_tag__");
  tag.attr("__doc__", py::str("Gives each row of one Dask partition the partition's number and its position; it travels "
                              "to Dask's workers."));
  tag.method({"__call__", {{"self"}, {"part"}, {"partition_info", nullptr, "None"}}, nullptr, vmr::typed<keyed_tag_call>(),
              "The partition with two more columns: its number and each row's position."});
  tag.method({"__getstate__", {{"self"}}, "dict", vmr::typed<instance_state>(), "The two column labels."});
  tag.build();
  vmr::ClassBuilder first(ctx, "__key_first_row__");
  first.attr("__doc__", py::str("Numbers each row of a Dask partition's key of objects by its place in the frame and the "
                                "kind of its key, whose least in a group tells the key pandas meets first; it travels "
                                "to Dask's workers."));
  first.method({"__call__", {{"self"}, {"column"}, {"partition_info", nullptr, "None"}}, nullptr,
                vmr::typed<key_first_row_call>(), "One number (int64) per row of the partition's key column."});
  first.method({"__getstate__", {{"self"}}, "dict", vmr::typed<instance_state>(), "Nothing of its own."});
  first.build();
  vmr::ClassBuilder sums(ctx, "__float_sum_stage__");
  sums.attr("__doc__", py::str("One stage (chunk, combine, finish) of a Dask group-by sum or mean of floats that gives "
                               "pandas' running sum where a partition's values may overflow one; it travels to Dask's "
                               "workers as its state."));
  sums.method({"__call__", {{"self"}, {"a"}, {"b", nullptr, "None"}, {"c", nullptr, "None"}}, nullptr,
               vmr::typed<float_sum_stage_call>(), "The stage's answer: the groups' sums, counts and the values that may overflow, or the value."});
  sums.method({"__getstate__", {{"self"}}, "dict", vmr::typed<instance_state>(), "The stage and whether it is a mean."});
  sums.build();
  vmr::ClassBuilder finish(ctx, "__engine_groups_finish__");
  finish.attr("__doc__", py::str("Puts the groups a Dask group by gathered in one partition in pandas' order of the keys and "
                                 "pandas' column types; it travels to Dask's workers as its state."));
  finish.method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<engine_groups_finish_call>(),
                 "pandas' answer of the groups of the partition (keys as its index, one column per aggregation)."});
  finish.method({"__getstate__", {{"self"}}, "dict", vmr::typed<instance_state>(), "The keys, aggregations and types."});
  finish.build();
}

}  // namespace wrangle
