// The join on Dask as pandas merges it (the join's own plan, merged_as_pandas.cpp, runs these
// pieces): a frame in memory joined with each partition by pandas' own merge (or broadcast, where
// the partitions' merges would stray from pandas' order), a Dask frame by Dask's merge, keys
// compared as pandas compares them (a missing key matches a missing key, a categorical key by the
// values it stands for), the rows of a right or outer join of several partitions in the partitions'
// order, and what pandas' merge refuses for these keys refused at the step.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

py::object dtype_of(py::handle frame, py::handle column) {
  return py::reinterpret_borrow<py::object>(frame).attr("dtypes").attr("__getitem__")(column);
}

// A label of neither frame for a column the join adds: unused by the left frame's labels `left`,
// then with underscores added while the right frame's `right` hold it.
py::str unused_by_both(const std::string& stem, py::handle left, py::handle right) {
  py::str label = unused_label(stem, left);
  while (vmr::contains(right, label)) label = py::str(label + py::str("_"));
  return label;
}

// A cross join as pandas makes it: every left row with every right row, through a key that
// every row holds.
py::object dask_cross(py::object left, py::object right, const py::dict& merge_kw) {
  py::str key = unused_by_both("__vmr_cross", left.attr("columns"), right.attr("columns"));
  py::dict one;
  one[key] = 1;
  py::dict k = merge_kw.attr("copy")();
  k["how"] = "inner";
  k["on"] = key;
  py::object merged = left.attr("assign")(**one).attr("merge")(right.attr("assign")(**one), **k);
  py::list gone;
  gone.append(key);
  py::dict d;
  d["columns"] = gone;
  return merged.attr("drop")(**d);
}

// Texts that Arrow holds and compares: pandas' string types of Arrow storage, Arrow's own.
bool arrow_held_texts(py::handle dtype) {
  if (vmr::is_instance(dtype, pandas_string_dtype.get()))
    return starts_with(vmr::attr_or(dtype, "storage", py::str("")), "pyarrow");
  const std::string text = py::str(dtype);
  return text == "string[pyarrow]" || text == "large_string[pyarrow]";
}

// The right frame of a left join with its key in the left key's type, where pandas would convert
// both keys to objects and compare Python texts (a left key of Arrow's texts, a right key of the
// same name of objects that are all texts, none missing): the same texts compared in Arrow meet
// the same rows, and each part's key is then converted to objects, as pandas gives it. Empty where
// that does not hold.
py::object right_keyed_as_left(py::handle left, py::handle right, const py::dict& k) {
  if (!equals(k["how"], py::str("left")) || !k.contains("left_on") || !k.contains("right_on")) return py::object();
  py::object key = k["left_on"];
  if (!equals(key, k["right_on"]) || PyList_Check(key.ptr()) || PyTuple_Check(key.ptr())) return py::object();
  py::object ld = dtype_of(meta_of(left), key), rd = dtype_of(right, key);
  if (!arrow_held_texts(ld) || !py::str(rd).equal(py::str("object"))) return py::object();
  py::object values = py::reinterpret_borrow<py::object>(right).attr("__getitem__")(key);
  if (!py::str(infer_dtype.get()(values, py::arg("skipna") = false)).equal(py::str("string"))) return py::object();
  py::object keyed = py::reinterpret_borrow<py::object>(right).attr("copy")(py::arg("deep") = false);
  keyed.attr("__setitem__")(key, values.attr("astype")(ld));
  return keyed;
}

// pandas' merge of each part of the left frame with the whole right frame (the one in memory),
// with the frame pandas' merge of no rows gives as Dask's description of the parts.
// The left columns each part's merge reads: its keys, and those the right frame has too (their labels
// depend on both sides); the others it carries (carried_by_parts). Empty where the keys are not
// columns of the left frame named in the keywords.
py::list merge_reads(py::handle left, py::handle right, const py::dict& k) {
  py::list read;
  if (k.contains("left_index") && truthy(k["left_index"])) return read;
  py::set keys;
  for (const char* side : {"on", "left_on"}) {
    if (!k.contains(side) || k[side].is_none()) continue;
    py::object named = k[side];
    if (PyList_Check(named.ptr()) || PyTuple_Check(named.ptr())) {
      for (py::handle key : vmr::snapshot(named)) keys.add(key);
    } else {
      keys.add(named);
    }
  }
  if (py::len(keys) == 0) return read;
  py::set theirs(py::list(right.attr("columns")));
  for (py::handle label : vmr::snapshot(left.attr("columns")))
    if (keys.contains(label) || theirs.contains(label)) read.append(label);
  return read;
}

py::object merged_parts(py::object left, py::object right, const py::dict& k, py::handle no_rows_joined = py::handle()) {
  py::dict kw = k.attr("copy")();
  py::object meta = no_rows_joined && !no_rows_joined.is_none()
                        ? py::reinterpret_borrow<py::object>(no_rows_joined)
                        : py::object(meta_of(left).attr("merge")(right.attr("iloc")[py::slice(0, 0, 1)], **k));
  py::list reads = merge_reads(left, right, k);
  if (py::object keyed = right_keyed_as_left(left, right, k)) {
    if (!reads.empty())
      return carried_by_parts(left, text_key_merge_class.get()(), meta, reads, true, py::make_tuple(in_graph_once(keyed), k));
    return left.attr("map_partitions")(text_key_merge_class.get()(), keyed, k, py::arg("meta") = meta);
  }
  if (!reads.empty())
    return carried_by_parts(left, functools_partial.get()(pandas_frame_merge.get(), **k), meta, reads, true,
                            py::make_tuple(in_graph_once(right)));
  kw["meta"] = meta;
  return left.attr("map_partitions")(pandas_frame_merge.get(), right, **kw);
}

// One part's merge with a right frame keyed as the part is (right_keyed_as_left): the key as
// pandas' merge of objects gives it (`key_read` false: nothing reads the key, which is left as it is).
py::object text_key_merge_call(py::handle, py::object part, py::object right, py::dict k, py::object key_read) {
  py::object merged = part.attr("merge")(right, **k);
  if (!truthy(key_read)) return merged;
  py::object key = k["left_on"];
  merged.attr("__setitem__")(key, merged.attr("__getitem__")(key).attr("astype")("object"));
  return merged;
}

py::dict text_key_merge_getstate(py::handle) { return py::dict(); }

// One part's inner join with the whole right frame in pandas' order for it: the part's rows in
// their order, each with its matches in the right frame's order. pandas' own inner join gives that
// order except where its count of matched pairs equals the part's rows while a row matches twice,
// which only a right frame of repeated keys allows; there it keeps another order, and the part is
// made of its left join's matched rows instead, in the inner join's types.
py::object inner_merge_call(py::handle, py::object part, py::object right, py::dict k, py::object keys_unique) {
  py::object out = part.attr("merge")(right, **k);
  if (truthy(keys_unique) || py::len(out) != py::len(part) || py::len(part) == 0) return out;
  py::dict as_left = k.attr("copy")();
  as_left["how"] = "left";
  py::object summary = k.contains("indicator") ? py::object(k["indicator"]) : py::object(py::bool_(false));
  const bool marked = truthy(summary);
  py::object side = marked ? (PyUnicode_Check(summary.ptr()) ? summary : py::object(py::str("_merge")))
                           : py::object(unused_by_both("__vmr_side", part.attr("columns"), right.attr("columns")));
  as_left["indicator"] = side;
  py::object joined = part.attr("merge")(right, **as_left);
  py::object kept = joined.attr("__getitem__")(joined.attr("__getitem__")(side).attr("__eq__")("both"));
  if (!marked) {
    py::list gone;
    gone.append(side);
    kept = kept.attr("drop")(py::arg("columns") = gone);
  }
  kept = kept.attr("reset_index")(py::arg("drop") = true);
  // (whole numbers and Booleans of the right frame, which the left join's unmatched rows made wider)
  py::list names = py::list(out.attr("columns")), want = py::list(out.attr("dtypes")), have = py::list(kept.attr("dtypes"));
  py::dict to;
  for (size_t n = 0; n < names.size(); ++n)
    if (!equals(want[n], have[n])) to[names[n]] = want[n];
  return py::len(to) == 0 ? kept : py::object(kept.attr("astype")(to));
}

py::dict inner_merge_getstate(py::handle) { return py::dict(); }

// The inner join of several parts with the right frame in memory: one pandas inner join of each
// part (inner_merge_call), no pass that marks and filters rows.
py::object merged_inner_parts(py::object left, py::object right, const py::dict& k) {
  py::object meta = meta_of(left).attr("merge")(right.attr("iloc")[py::slice(0, 0, 1)], **k);
  // (judged once here: the right frame is in memory)
  py::object keys = right.attr("__getitem__")(k["right_on"]);
  py::bool_ unique(!truthy(keys.attr("duplicated")().attr("any")()));
  py::list reads = merge_reads(left, right, k);
  if (!reads.empty())
    return carried_by_parts(left, inner_merge_class.get()(), meta, reads, true,
                            py::make_tuple(in_graph_once(right), k, unique));
  return left.attr("map_partitions")(inner_merge_class.get()(), right, k, unique, py::arg("meta") = meta);
}

// The right rows a join's parts matched, gathered over the parts in one reduction: each part's
// column of the right rows' numbers (missing where a left row met none) gives one cell of objects, a
// mark for each of the right frame's `rows`; the parts' cells (one row each) give the marks of every
// right row any part matched.
py::object matched_rows_chunk(py::object part, long long rows) {
  py::array_t<bool> marks(rows);
  bool* m = marks.mutable_data();
  std::fill(m, m + rows, false);
  py::array_t<double> numbers(part.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = py::float_(NAN)));
  const double* v = numbers.data();
  const Py_ssize_t n = numbers.size();
  {
    py::gil_scoped_release released;
    for (Py_ssize_t i = 0; i < n; ++i)
      if (v[i] >= 0 && v[i] < static_cast<double>(rows)) m[static_cast<long long>(v[i])] = true;
  }
  py::list cell;
  cell.append(marks);
  return pandas_series.get()(cell, py::arg("dtype") = "object");
}

py::object matched_rows_aggregate(py::object parts, long long rows) {
  py::array_t<bool> marks(rows);
  bool* m = marks.mutable_data();
  std::fill(m, m + rows, false);
  py::list cells = parts.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(0))]
                       .attr("tolist")();
  for (py::handle cell : cells) {
    py::array_t<bool> one = py::reinterpret_borrow<py::object>(cell);
    if (one.size() != rows) vmr::raise(PyExc_RuntimeError, "a part's marks of matched right rows are of another length");
    const bool* o = one.data();
    for (long long i = 0; i < rows; ++i) m[i] = m[i] || o[i];
  }
  return marks;
}

py::object matched_rows_call(py::handle self, py::object part) {
  const long long rows = py::int_(self.attr("rows")).cast<long long>();
  return std::string(py::str(self.attr("stage"))) == "chunk" ? matched_rows_chunk(part, rows)
                                                             : matched_rows_aggregate(part, rows);
}

// The right frame's rows (`part`: all of them, numbered in the column `rid`) that no part matched
// (`matched`: the marks), in the right frame's order, as pandas' right join of no left rows
// (`no_left`, pandas' merge keywords `k`) gives them, with the join's columns `columns`.
py::object right_alone_call(py::handle self, py::object part, py::object matched) {
  py::object numbers = part.attr("__getitem__")(self.attr("rid")).attr("to_numpy")();
  py::object alone = part.attr("__getitem__")(matched.attr("take")(numbers).attr("__invert__")());
  py::dict k = self.attr("k");
  return pandas_merge.get()(self.attr("no_left"), alone, **k).attr("__getitem__")(self.attr("columns"));
}

// A right or outer join of several parts with the right frame in memory, made of pandas' left join
// of each part with the whole right frame and the right rows that no part matched, as pandas gives
// them. Dask's own merge of such frames sends the rows of each key to one part by a hash of the key,
// which differs for keys of unlike types that pandas matches (a missing text and a missing number),
// so those rows would not meet.
py::object dask_broadcast(py::object df, py::object right, const JoinArgs& a) {
  const std::string how = py::str(a.technique);
  py::object columns = df.attr("columns");
  py::str rid = unused_by_both("__vmr_right_row", columns, right.attr("columns")),
          side = unused_by_both("__vmr_side", columns, right.attr("columns"));
  const bool same_key = equals(a.left_key, a.right_key);
  const bool adds_right = how == "right" || how == "outer";
  py::dict numbering;
  numbering[rid] = numpy_arange.get()(py::len(right));
  py::object tagged = right.attr("assign")(**numbering);
  py::object summary = a.merge_kw["indicator"];
  const bool marked = truthy(summary);
  py::dict k = a.merge_kw.attr("copy")();
  k["indicator"] = marked ? py::object(side) : py::object(py::bool_(false));
  py::dict as_left = k.attr("copy")();
  as_left["how"] = "left";
  py::object kept = merged_parts(df, tagged, as_left);
  // An inner join keeps the rows that found a match, a right join the rows of right rows: those
  // with the number of a right row.
  if (how != "outer") kept = kept.attr("__getitem__")(kept.attr("__getitem__")(rid).attr("notnull")());
  py::object added;
  if (adds_right) {
    // The right rows no part matched, in the right frame's order, in one part: the matched ones
    // marked by every part in the same pass that makes the parts (one reduction, no shuffle), left
    // out of the right frame.
    auto stage = [&](const char* which) {
      py::object fn = matched_rows_class.get()();
      fn.attr("stage") = which;
      fn.attr("rows") = py::int_(py::len(right));
      return fn;
    };
    py::object matched = kept.attr("__getitem__")(rid).attr("reduction")(
        stage("chunk"), py::arg("aggregate") = stage("aggregate"), py::arg("split_every") = false,
        py::arg("meta") = py::none());
    py::object whole = engine_frame_of(tagged, Eng::DASK, "Join");
    py::object no_left = meta_of(df);
    py::dict as_right = k.attr("copy")();
    as_right["how"] = "right";
    py::list columns = py::list(kept.attr("columns"));
    py::object meta = no_left.attr("merge")(tagged.attr("iloc")[py::slice(0, 0, 1)], **as_right).attr("__getitem__")(columns);
    py::object alone = right_alone_class.get()();
    alone.attr("no_left") = no_left;
    alone.attr("k") = as_right;
    alone.attr("rid") = rid;
    alone.attr("columns") = columns;
    added = whole.attr("map_partitions")(alone, matched, py::arg("meta") = meta, py::arg("enforce_metadata") = false);
  }
  // The parts are given pandas' column types where they could differ in kind (categories, objects,
  // pandas' nullable types), and the right columns of a join that keeps only matched right rows
  // (which miss no cell) the right frame's.
  py::object shape = meta_of(df).attr("merge")(tagged.attr("iloc")[py::slice(0, 0, 1)], **k);
  py::object shape_dtypes = shape.attr("dtypes");
  const size_t left_count = py::len(df.attr("columns"));
  const bool converted = same_key && pandas_converts_keys(dtype_of(df, a.left_key), dtype_of(right, a.right_key));
  py::list names = py::list(kept.attr("columns"));
  py::dict kept_types, added_types;
  for (size_t n = 0; n < names.size(); ++n) {
    py::object dtype = shape_dtypes.attr("__getitem__")(names[n]);
    // Right columns that miss no cell: those of numpy's whole numbers and Booleans took another type
    // in parts where some row found no match.
    const std::string kind = py::str(dtype.attr("kind"));
    const bool right_side = how != "outer" && n >= left_count && !restored_type(dtype) &&
                            (kind == "i" || kind == "u" || kind == "b");
    if (!right_side && !restored_type(dtype) && !py::str(dtype).equal(py::str("object"))) continue;
    // A key of one name that pandas converts comes out of its merge of rows as objects (its merge
    // of no rows keeps the type of one side).
    if (same_key && equals(names[n], a.left_key) && converted) dtype = py::reinterpret_borrow<py::object>(builtin_object.get());
    // Dask's description of the parts already says `dtype` for the right columns: each part is cast.
    if (right_side || !equals(dtype_of(kept, names[n]), dtype)) kept_types[names[n]] = dtype;
    // The added rows' parts are cast whatever their declaration says: a left column of no left rows
    // keeps the left frame's type there (a key of another name than the right key too), where pandas
    // gives the whole join's.
    if (added && !right_side) added_types[names[n]] = dtype;
  }
  // One pass over each part for all of them.
  if (py::len(kept_types) > 0)
    kept = kept.attr("map_partitions")(pandas_frame_astype.get(), kept_types,
                                       py::arg("meta") = meta_of(kept).attr("astype")(kept_types));
  if (py::len(added_types) > 0)
    added = added.attr("map_partitions")(pandas_frame_astype.get(), added_types,
                                         py::arg("meta") = meta_of(added).attr("astype")(added_types));
  py::object merged = kept;
  if (added) {
    py::list parts;
    parts.append(kept);
    parts.append(added);
    merged = dask_concat.get()(parts);
  }
  py::list helpers;
  helpers.append(rid);
  if (marked) {
    py::dict names_to;
    names_to[side] = PyUnicode_Check(summary.ptr()) ? summary : py::object(py::str("_merge"));
    merged = merged.attr("drop")(py::arg("columns") = helpers).attr("rename")(py::arg("columns") = names_to);
  } else {
    merged = merged.attr("drop")(py::arg("columns") = helpers);
  }
  return merged;
}

// The join on Dask, its rows not numbered yet: pandas' merge of each part with a right frame in
// memory, Dask's merge with a Dask frame.
py::object dask_merge(py::object df, py::object right, const JoinArgs& a) {
  const bool right_lazy = engine_of(right) != Eng::PANDAS;
  if (!right_lazy) {
    const std::string how = py::str(a.technique);
    const bool one_part = py::int_(df.attr("npartitions")).cast<long>() <= 1;
    if (!one_part && (how == "right" || how == "outer")) return dask_broadcast(df, right, a);
    if (one_part || how != "inner") return merged_parts(df, right, a.merge_kw, a.no_rows_joined);
    py::object merged = merged_inner_parts(df, right, a.merge_kw);
    // A key of one name that pandas converts (keys that are not whole numbers) comes out of its
    // merge of rows as objects, where its merge of no rows keeps one side's own type of pandas (a
    // categorical one, a nullable one).
    py::object ld = dtype_of(df, a.left_key);
    const std::string kind = py::str(ld.attr("kind"));
    const bool whole_keys = !restored_type(ld) && (kind == "i" || kind == "u" || kind == "b");
    if (!whole_keys && equals(a.left_key, a.right_key) && pandas_converts_keys(ld, dtype_of(right, a.right_key)) &&
        restored_type(dtype_of(merged, a.left_key))) {
      py::dict to;
      to[a.left_key] = py::reinterpret_borrow<py::object>(builtin_object.get());
      merged = merged.attr("map_partitions")(pandas_frame_astype.get(), to,
                                             py::arg("meta") = meta_of(merged).attr("astype")(to));
    }
    return merged;
  }
  py::object left = df;
  py::dict k = a.merge_kw.attr("copy")();
  const bool same_key = !a.cross && equals(a.left_key, a.right_key);
  // A key of one name on both sides, one of them categorical, that pandas compares by value: Dask
  // would make both sides of each part categorical alike first. The right key is joined under a
  // name of its own; the key pandas gives each row is made from both afterwards.
  py::object apart, present, key_dtype;
  if (!a.cross) {
    py::object ld = dtype_of(left, a.left_key), rd = dtype_of(right, a.right_key);
    if (pandas_converts_keys(ld, rd)) {
      // pandas converts the left key to its categories' type, which fails where a cell is missing.
      if (same_key && (categorical_type(ld) || categorical_type(rd))) {
        py::object right_meta = right_lazy ? py::object(meta_of(right)) : py::object(right.attr("iloc")[py::slice(0, 0, 1)]);
        key_dtype = dtype_of(meta_of(left).attr("merge")(right_meta, **a.merge_kw), a.left_key);
        apart = unused_by_both("__vmr_right_key", left.attr("columns"), right.attr("columns"));
        py::dict names;
        names[a.right_key] = apart;
        right = right.attr("rename")(py::arg("columns") = names);
        k["right_on"] = apart;
        present = unused_label("__vmr_left", left.attr("columns"));
        py::dict one;
        one[present] = 1;
        left = left.attr("assign")(**one);
      }
    }
  }
  // Dask's merge of two parts makes a column of one name categorical on both sides where the
  // merged frame holds it as categorical: the right columns are given their suffix first, as
  // pandas' merge gives them, so that no other column meets a namesake.
  py::object left_columns = left.attr("columns");
  py::dict renamed;
  for (py::handle name : py::list(right.attr("columns"))) {
    if (same_key && !apart && equals(name, a.right_key)) continue;
    if (vmr::contains(left_columns, name)) renamed[name] = text_of(name) + text_of(a.merge_kw["suffixes"][py::int_(1)]);
  }
  if (py::len(renamed) > 0) {
    if (!a.cross) {
      py::object on = k["right_on"];
      if (renamed.contains(on)) k["right_on"] = renamed[on];
    }
    right = right.attr("rename")(py::arg("columns") = renamed);
  }
  if (a.cross) return dask_cross(left, right, k);
  py::object merged = left.attr("merge")(right, **k);
  if (apart) {
    const std::string how = py::str(a.technique);
    py::object key = merged.attr("__getitem__")(a.left_key);
    py::object other = merged.attr("__getitem__")(k["right_on"]);
    if (how == "right") key = other;
    else if (how == "outer") key = key.attr("where")(merged.attr("__getitem__")(present).attr("notnull")(), other);
    set_column(merged, a.left_key, key.attr("astype")(key_dtype));
    py::list helpers;
    helpers.append(k["right_on"]);
    helpers.append(present);
    merged = merged.attr("drop")(py::arg("columns") = helpers);
  }
  return merged;
}

// One partition with its rows numbered from `before` (the count of the rows ahead of it).
py::object rows_from_call(py::handle, py::object part, py::object before) {
  const long long first = py::int_(before).cast<long long>();
  py::object out = part.attr("copy")(py::arg("deep") = false);
  out.attr("index") = pandas_range_index.get()(first, first + static_cast<long long>(py::len(part)));
  return out;
}

py::dict rows_from_getstate(py::handle) { return py::dict(); }

}  // namespace

namespace {

// The first whole number of `values` (of numpy's 64-bit whole numbers, signed or not) that a
// 64-bit float does not hold as it is, or empty (the smaller whole numbers all fit).
template <class T>
py::object first_not_held(py::handle values) {
  py::array_t<T, py::array::c_style | py::array::forcecast> a = py::reinterpret_borrow<py::object>(values);
  const T* v = a.data();
  const Py_ssize_t n = a.size();
  // (2**63 and 2**64 as floats: the first past either type's range)
  const double past = sizeof(T) == 8 && std::is_signed_v<T> ? 9223372036854775808.0 : 18446744073709551616.0;
  Py_ssize_t bad = -1;
  {
    py::gil_scoped_release unlocked;
    for (Py_ssize_t i = 0; i < n; ++i) {
      const double d = static_cast<double>(v[i]);
      if (d >= past || static_cast<T>(d) != v[i]) {
        bad = i;
        break;
      }
    }
  }
  if (bad < 0) return py::object();
  return py::int_(v[bad]);
}

// One partition with the columns of `types` (label -> the join's declared type) in those types:
// a change that keeps every value (whole numbers to numbers with a fraction where the float holds
// them, anything to objects); a whole number a float cannot hold fails, naming the column.
py::object join_declared_call(py::handle, py::object part, py::dict types) {
  py::dict changed;
  py::object dtypes = part.attr("dtypes");
  for (auto item : types) {
    py::object label = py::reinterpret_borrow<py::object>(item.first);
    py::object want = py::reinterpret_borrow<py::object>(item.second);
    py::object held = dtypes.attr("__getitem__")(label);
    if (equals(held, want)) continue;
    const std::string from = py::str(held), to_kind = py::str(vmr::attr_or(want, "kind", py::str("")));
    const bool nullable = from == "Int64" || from == "UInt64";
    if ((from == "int64" || from == "uint64" || nullable) && to_kind == "f") {
      // (pandas' nullable whole numbers read with their missing cells as 0, which a float holds)
      py::object column = part.attr("__getitem__")(label);
      const bool is_signed = from == "int64" || from == "Int64";
      py::object values = nullable ? column.attr("to_numpy")(py::arg("dtype") = is_signed ? "int64" : "uint64",
                                                             py::arg("na_value") = 0)
                                   : column.attr("to_numpy")();
      py::object bad = is_signed ? first_not_held<int64_t>(values) : first_not_held<uint64_t>(values);
      if (bad) {
        py::str shown = text_of(label), type = py::str(want);
        vmr::raise(PyExc_ValueError,
                   "Join: column '%U' holds %S, which the join's declared type %U cannot hold unchanged; change "
                   "the column's type before the join",
                   shown.ptr(), bad.ptr(), type.ptr());
      }
    }
    changed[label] = want;
  }
  if (py::len(changed) == 0) return part;
  return part.attr("astype")(changed);
}

py::dict join_declared_getstate(py::handle) { return py::dict(); }

}  // namespace

void add_join_declared_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder cast(ctx, "__join_declared__");
  cast.attr("__doc__", py::str("Gives one partition of a Dask join the column types the join declares, changing no value; "
                               "it travels to worker processes as it is."));
  cast.method({"__call__", {{"self"}, {"part"}, {"types"}}, nullptr, vmr::typed<join_declared_call>(),
               "The partition with the columns of `types` (label -> type) in those types."});
  cast.method({"__getstate__", {{"self"}}, "dict", vmr::typed<join_declared_getstate>(), "Nothing: it holds no state."});
  cast.build();
}

void add_rows_from_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder rows(ctx, "__rows_from__");
  rows.attr("__doc__", py::str("Numbers the rows of one partition of a Dask frame from the count of the rows before it; "
                               "it travels to worker processes as it is."));
  rows.method({"__call__", {{"self"}, {"part"}, {"before"}}, nullptr, vmr::typed<rows_from_call>(),
               "The partition with the row labels first, first + 1, ... (first: the value of `before`)."});
  rows.method({"__getstate__", {{"self"}}, "dict", vmr::typed<rows_from_getstate>(), "Nothing: it holds no state."});
  rows.build();
}

void add_matched_rows_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder stage(ctx, "__matched_rows__");
  stage.attr("__doc__", py::str("One stage (chunk, aggregate) of the marks of the right rows that a Dask join's parts "
                                "matched (`rows`: the right frame's rows); it travels to Dask's workers as its state."));
  stage.method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<matched_rows_call>(),
                "A part's marks, as one cell of objects; or the marks of every right row any part matched."});
  stage.method({"__getstate__", {{"self"}}, "dict", vmr::typed<instance_state>(), "The stage and the rows."});
  stage.build();
}

void add_right_alone_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder alone(ctx, "__right_alone__");
  alone.attr("__doc__", py::str("The right rows of a Dask join that no part matched, as pandas' right join of no left "
                                "rows gives them; it travels to worker processes as its state."));
  alone.method({"__call__", {{"self"}, {"part"}, {"matched"}}, nullptr, vmr::typed<right_alone_call>(),
                "The rows of `part` (numbered in `rid`) that `matched` does not mark, merged with `no_left` by pandas' "
                "merge keywords `k`, with the columns `columns`."});
  alone.method({"__getstate__", {{"self"}}, "dict", vmr::typed<instance_state>(),
                "The left frame of no rows, the merge keywords, the column of the right rows' numbers, the columns."});
  alone.build();
}

void add_inner_merge_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder merge(ctx, "__inner_merge__");
  merge.attr("__doc__", py::str("pandas' inner join of one partition of a Dask frame with a frame in memory, its rows in "
                                "the partition's order, each with its matches in the right frame's order; it travels "
                                "to worker processes as it is."));
  merge.method({"__call__", {{"self"}, {"part"}, {"right"}, {"k"}, {"keys_unique"}}, nullptr,
                vmr::typed<inner_merge_call>(),
                "The partition's inner join with `right` (pandas' merge keywords `k`; `keys_unique`: no right key "
                "repeats)."});
  merge.method({"__getstate__", {{"self"}}, "dict", vmr::typed<inner_merge_getstate>(), "Nothing: it holds no state."});
  merge.build();
}

void add_text_key_merge_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder merge(ctx, "__text_key_merge__");
  merge.attr("__doc__", py::str("pandas' left join of one partition of a Dask frame keyed by Arrow's texts with a frame in "
                                "memory keyed alike, its key given as objects as pandas gives it; it travels to worker "
                                "processes as it is."));
  merge.method({"__call__", {{"self"}, {"part"}, {"right"}, {"k"}, {"key_read", nullptr, "True"}}, nullptr,
                vmr::typed<text_key_merge_call>(),
                "The partition's merge with `right` (pandas' merge keywords `k`), its key column as objects "
                "(`key_read` false: as the merge gives it, where nothing reads it)."});
  merge.method({"__getstate__", {{"self"}}, "dict", vmr::typed<text_key_merge_getstate>(), "Nothing: it holds no state."});
  merge.build();
}

namespace {

// A frame in memory is sent whole to each part; its rows are known here.
JoinRight dask_join_right(py::object right) {
  const bool here = engine_of(right) == Eng::PANDAS;
  return JoinRight{right, here ? right : py::object()};
}

py::object dask_no_rows(py::handle frame) { return meta_of(frame); }

// Whether pandas judges a left key of objects against a right one of numbers by the kinds of value
// in the whole left column.
bool keys_judged_whole(py::handle left_dtype, py::handle right_dtype) {
  py::object types = py::reinterpret_borrow<py::object>(pandas_types.get());
  if (categorical_type(left_dtype) || categorical_type(right_dtype)) return false;
  return truthy(types.attr("is_object_dtype")(left_dtype)) && truthy(types.attr("is_numeric_dtype")(right_dtype));
}

py::object dask_checked_keys(py::handle df, const JoinRight& r, const JoinArgs& a) {
  if (!a.cross) {
    py::object ld = dtype_of(df, a.left_key);
    // pandas converts the left key to its categories' type, which fails where a cell is missing.
    if (categorical_type(ld) && whole_categories(ld) && pandas_converts_keys(ld, dtype_of(r.frame, a.right_key)))
      refuse_whole_categories(a.left_key, Eng::DASK);
  }
  // pandas' merge of the first rows (with the whole right frame when it is in memory) raises
  // what pandas raises for these keys and values.
  py::object right_rows = r.rows ? r.rows : py::object(r.frame.attr("head")(5));
  // Keys pandas compares as objects are tried as a left join: pandas refuses such keys alike for
  // every kind of join, and its outer join of a few rows of objects fails where its join of the
  // whole frame does not.
  py::dict k = a.merge_kw.attr("copy")();
  const std::string how = py::str(a.technique);
  if (!a.cross && (how == "right" || how == "outer") &&
      pandas_converts_keys(dtype_of(df, a.left_key), dtype_of(r.frame, a.right_key)))
    k["how"] = "left";
  auto tried = [&](py::object rows) -> py::object { return rows.attr("merge")(right_rows, **k); };
  // (pandas' merge reads the values of the key alone: rows whose other cells are not all known serve)
  py::list key;
  if (!a.cross) key.append(a.left_key);
  py::object reads = a.cross ? py::object() : py::object(key);
  if (a.cross || !r.rows || !keys_judged_whole(dtype_of(df, a.left_key), dtype_of(r.frame, a.right_key))) {
    check_on_first_row(df, Eng::DASK, tried, reads);
    return py::object();
  }
  // pandas judges keys of objects against numbers by the kinds of value the whole column holds
  // (texts first and whole numbers later it joins): where the first rows would refuse them, the
  // key column's kinds of value are read, a cell of each kind from each partition, and pandas'
  // merge of those decides.
  vmr::guard_exception(
      [&]() -> py::object {
        check_on_first_row(df, Eng::DASK, tried, reads);
        return py::none();
      },
      [&](py::error_already_set& refused) -> py::object {
        if (!refused.matches(PyExc_ValueError)) throw;
        py::object keys = py::reinterpret_borrow<py::object>(df).attr("__getitem__")(a.left_key);
        py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
        py::object kinds = keys.attr("map")(type, py::arg("meta") = py::make_tuple(a.left_key, "object"));
        py::object firsts = kinds.attr("map_partitions")(method_caller.get()("duplicated"),
                                                         py::arg("meta") = py::make_tuple(a.left_key, "bool"));
        py::object cells = computed_fused(keys.attr("__getitem__")(firsts.attr("__invert__")()));
        py::dict column;
        column[a.left_key] = cells.attr("to_numpy")(py::arg("dtype") = "object");
        py::list right_key;
        right_key.append(a.right_key);
        py::dict on = k.attr("copy")();
        on["how"] = "left";
        pandas_frame.get()(column).attr("merge")(right_rows.attr("__getitem__")(right_key), **on);
        return py::none();
      });
  return py::object();
}

py::object dask_join_namesakes(py::object df, py::object right, const JoinArgs& a, py::handle labels,
                               py::object (*join)(py::object, py::object, const JoinArgs&)) {
  const bool same_key = !a.cross && equals(a.left_key, a.right_key);
  py::object columns = df.attr("columns");
  py::dict own;
  size_t j = 0;
  for (py::handle name : py::list(right.attr("columns"))) {
    if (same_key && equals(name, a.right_key)) continue;
    py::str apart = unused_by_both("__vmr_right_" + std::to_string(j++), columns, right.attr("columns"));
    own[name] = apart;
  }
  JoinArgs b = a;
  b.merge_kw = a.merge_kw.attr("copy")();
  b.no_rows_joined = py::object();  // (of other names)
  if (!a.cross && !same_key) {
    b.right_key = own[a.right_key];
    b.merge_kw["right_on"] = b.right_key;
  }
  // A left frame whose own labels repeat is joined with a label of its own at each place but the
  // key's (Dask's rename would give every place of a label one name, and the join would meet the
  // same labels again): pandas' labels come back by position below.
  if (!truthy(columns.attr("is_unique"))) {
    py::list apart;
    size_t i = 0;
    for (py::handle name : py::list(columns)) {
      if (!a.cross && equals(name, a.left_key)) apart.append(name);
      else apart.append(unused_by_both("__vmr_left_" + std::to_string(i++), columns, right.attr("columns")));
    }
    df = df.attr("copy")();
    df.attr("columns") = apart;
  }
  py::object joined = join(df, right.attr("rename")(py::arg("columns") = own), b);
  py::object names = py::reinterpret_borrow<py::object>(labels);
  py::object twice = names.attr("__getitem__")(names.attr("duplicated")()).attr("__getitem__")(0);
  if (py::int_(joined.attr("npartitions")).cast<long>() > 1 && has_categorical_column(joined))
    refuse_dask_namesakes(twice, "give the join a suffix that makes names the left frame does not have");
  // Renamed by Dask's rename, whose description keeps each column's type (a description made anew
  // finds the columns by name, and would give two of one name one type).
  py::list made = py::list(joined.attr("columns"));
  if (made.size() != static_cast<size_t>(py::len(names)))
    vmr::raise(PyExc_RuntimeError, "Dask's join made %zd columns where pandas makes %zd", made.size(),
               static_cast<size_t>(py::len(names)));
  py::dict to;
  for (size_t n = 0; n < made.size(); ++n)
    if (!equals(made[n], names[py::int_(n)])) to[made[n]] = names[py::int_(n)];
  return joined.attr("rename")(py::arg("columns") = to);
}

EngineJoin dask_merged(py::object df, py::object right, py::handle, const JoinArgs& a) {
  return EngineJoin{dask_merge(std::move(df), std::move(right), a), py::object(), py::object(), py::object(), py::object(), py::list()};
}

}  // namespace

const JoinPieces dask_join_pieces{dask_join_right, dask_no_rows, dask_checked_keys, dask_join_namesakes, dask_merged};

}  // namespace wrangle
