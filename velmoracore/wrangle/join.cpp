// Joins of Dask and pandas-on-Spark frames that give pandas' frame: keys compared as pandas
// compares them (a missing key matches a missing key, a categorical key by the values it stands
// for), the rows numbered 0..n-1 in pandas' order (a right or outer join of several Dask partitions
// in the partitions' order), the cross join and the summary column on every engine. What only the
// data could tell is refused at the step.
#include <string>
#include <vector>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "step_engines.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

constinit vmr::Import pandas_range_index{"pandas", "RangeIndex"};
constinit vmr::Import pandas_frame_merge{"pandas", "DataFrame.merge"};
constinit vmr::Import pandas_frame_astype{"pandas", "DataFrame.astype"};
constinit vmr::Import pandas_frame_drop_duplicates{"pandas", "DataFrame.drop_duplicates"};
constinit vmr::Import pandas_merge{"pandas", "merge"};
constinit vmr::Import pandas_series{"pandas", "Series"};
constinit vmr::Import functools_partial{"functools", "partial"};
constinit vmr::Import numpy_arange{"numpy", "arange"};
constinit vmr::Import dask_concat{"dask.dataframe", "concat", vmr::Need::optional};
constinit vmr::Import pandas_types{"pandas", "api.types"};
constinit vmr::Import numpy_dtype{"numpy", "dtype"};
constinit vmr::Import spark_functions{"pyspark.sql.functions", nullptr, vmr::Need::optional};
constinit vmr::Import spark_frames{"pyspark.pandas", nullptr, vmr::Need::optional};
constinit vmr::Import pandas_string_dtype{"pandas", "StringDtype"};
constinit vmr::Import pandas_infer_dtype{"pandas", "api.types.infer_dtype"};
constinit vmr::Import text_key_merge_class{"velmoracore.wrangle", "__text_key_merge__"};

const char* engine_words(Eng e) { return e == Eng::SPARK ? "pandas on Spark" : "Dask"; }

bool is_categorical(py::handle dtype) { return py::str(dtype).equal(py::str("category")); }

// A column name `columns` does not hold, made from `base`.
py::str fresh_name(py::handle columns, const char* base) {
  py::str name(base);
  while (vmr::contains(columns, name)) name = py::str(name + py::str("_"));
  return name;
}

py::object dtype_of(py::handle frame, py::handle column) {
  return py::reinterpret_borrow<py::object>(frame).attr("dtypes").attr("__getitem__")(column);
}

// pandas joins a categorical key of whole numbers (or Booleans) with another kind of key by
// converting it to its categories' type, which fails where a cell is missing.
[[noreturn]] void refuse_whole_categories(py::handle key, Eng e) {
  py::str shown = text_of(key);
  const char* engine = engine_words(e);
  vmr::raise(PyExc_ValueError,
             "%s cannot join on the categorical key '%U' of whole numbers with a key of another type: pandas joins "
             "such a key only where it has no missing cell, which %s cannot tell without computing the column; "
             "change the key's type first",
             engine, shown.ptr(), engine);
}

bool whole_categories(py::handle dtype) {
  const std::string kind = py::str(dtype.attr("categories").attr("dtype").attr("kind"));
  return kind == "i" || kind == "u" || kind == "b";
}

// Whether pandas' merge converts the keys before it compares them (the keys that it refuses
// aside, which its merge of the first rows raises): keys of unlike types that its rules do not
// let through, among them a categorical key met by another kind of key or by other categories.
// It then converts the column of the left key's name on each side: a categorical one to its
// categories' type, any other to objects (a right key of that name is not converted).
bool pandas_converts_keys(py::handle left_dtype, py::handle right_dtype) {
  const bool lcat = is_categorical(left_dtype), rcat = is_categorical(right_dtype);
  if (lcat || rcat) return !(lcat && rcat && equals(left_dtype, right_dtype));
  if (equals(left_dtype, right_dtype)) return false;
  py::object types = py::reinterpret_borrow<py::object>(pandas_types.get());
  auto is = [&](const char* test, py::handle dtype) { return truthy(types.attr(test)(dtype)); };
  const bool lnum = is("is_numeric_dtype", left_dtype), rnum = is("is_numeric_dtype", right_dtype);
  if (lnum && rnum) {
    const std::string l = py::str(left_dtype.attr("kind")), r = py::str(right_dtype.attr("kind"));
    if (l == r) return false;
    if ((is("is_integer_dtype", right_dtype) && is("is_float_dtype", left_dtype)) ||
        (is("is_float_dtype", right_dtype) && is("is_integer_dtype", left_dtype)))
      return false;
    // Whole numbers of either sign are inferred alike.
    return !((l == "i" || l == "u") && (r == "i" || r == "u"));
  }
  const bool lobj = is("is_object_dtype", left_dtype), robj = is("is_object_dtype", right_dtype);
  const bool ltext = lobj || is("is_string_dtype", left_dtype), rtext = robj || is("is_string_dtype", right_dtype);
  if ((ltext && (rnum || is("is_bool_dtype", right_dtype))) || (rtext && (lnum || is("is_bool_dtype", left_dtype))))
    return true;
  const std::string l = py::str(left_dtype.attr("kind")), r = py::str(right_dtype.attr("kind"));
  if (l == "M" && r == "M") return false;
  return !(lobj && robj);
}

// A cross join as pandas makes it: every left row with every right row, through a key that
// every row holds.
py::object dask_cross(py::object left, py::object right, const py::dict& merge_kw) {
  py::str key = fresh_name(left.attr("columns"), "__vmr_cross");
  while (vmr::contains(right.attr("columns"), key)) key = py::str(key + py::str("_"));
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

// ---- pandas on Spark ----------------------------------------------------------------------

// What a key holds, as far as pandas' comparison of keys goes.
enum class Domain { number, boolean, text, datetime, duration, other };

Domain domain_of(py::handle dtype, bool spark_text) {
  py::object types = py::reinterpret_borrow<py::object>(pandas_types.get());
  if (truthy(types.attr("is_bool_dtype")(dtype))) return Domain::boolean;
  if (truthy(types.attr("is_numeric_dtype")(dtype))) return Domain::number;
  if (truthy(types.attr("is_datetime64_any_dtype")(dtype))) return Domain::datetime;
  if (truthy(types.attr("is_timedelta64_dtype")(dtype))) return Domain::duration;
  if (truthy(types.attr("is_string_dtype")(dtype)) || truthy(types.attr("is_object_dtype")(dtype)))
    return spark_text ? Domain::text : Domain::other;
  return Domain::other;
}

}  // namespace

bool spark_holds_text(py::handle column) {
  return py::str(py::type::handle_of(column.attr("spark").attr("data_type")).attr("__name__")).equal(py::str("StringType"));
}

namespace {

// Where pandas compares the two keys as Python objects (keys of unlike kinds that it does not
// refuse, a categorical key against a key of numbers), pandas on Spark, whose columns hold one
// type of value each, cannot do the same.
void check_spark_keys(py::handle left, py::handle right, const JoinArgs& a) {
  py::object lcol = py::reinterpret_borrow<py::object>(left).attr("__getitem__")(a.left_key);
  py::object rcol = py::reinterpret_borrow<py::object>(right).attr("__getitem__")(a.right_key);
  py::object ld = lcol.attr("dtype"), rd = rcol.attr("dtype");
  const bool lcat = is_categorical(ld), rcat = is_categorical(rd);
  Domain l, r;
  if (lcat || rcat) {
    if (!pandas_converts_keys(ld, rd)) return;
    if (lcat && whole_categories(ld)) refuse_whole_categories(a.left_key, Eng::SPARK);
    if (rcat && whole_categories(rd)) refuse_whole_categories(a.right_key, Eng::SPARK);
    // Both become objects: only texts stay one type of value.
    l = domain_of(lcat ? ld.attr("categories").attr("dtype") : ld, true);
    r = domain_of(rcat ? rd.attr("categories").attr("dtype") : rd, true);
    if (!lcat && !spark_holds_text(lcol)) l = Domain::other;
    if (!rcat && !spark_holds_text(rcol)) r = Domain::other;
    if (l == Domain::text && r == Domain::text) return;
  } else {
    l = domain_of(ld, spark_holds_text(lcol));
    r = domain_of(rd, spark_holds_text(rcol));
    if (l == r && l != Domain::other) return;
  }
  py::str lt = py::str(ld), rt = py::str(rd);
  py::str ln = text_of(a.left_key), rn = text_of(a.right_key);
  vmr::raise(PyExc_ValueError,
             "pandas on Spark cannot join the key '%U' (%U) with the key '%U' (%U): pandas compares such keys as "
             "Python objects, and pandas on Spark keeps one type of value per column; change the type of one key "
             "first",
             ln.ptr(), lt.ptr(), rn.ptr(), rt.ptr());
}

bool spark_holds_categories(py::handle frame) {
  for (py::handle dtype : py::list(frame.attr("dtypes")))
    if (is_categorical(dtype)) return true;
  return false;
}

// The frame with each categorical column as the values it stands for.
py::object values_frame(py::object frame) {
  py::object out;
  for (py::handle name : py::list(frame.attr("columns"))) {
    py::object column = frame.attr("__getitem__")(name);
    if (!is_categorical(column.attr("dtype"))) continue;
    if (!out) out = frame.attr("copy")();
    set_column(out, name, spark_decoded(column));
  }
  return out ? out : frame;
}

// The Spark frame of a pandas-on-Spark frame's columns, named `prefix` and their position, and a
// column `id` numbering its rows in their order.
py::object spark_rows(py::object frame, const std::string& prefix, const char* id, py::list& names) {
  py::object functions = py::reinterpret_borrow<py::object>(spark_functions.get());
  const size_t count = py::len(frame.attr("columns"));
  if (spark_frames_made_here() && !spark_holds_categories(frame)) {
    // The frame's own Spark columns, numbered by its own order of the rows: one plan, where its
    // conversion to a Spark frame and the renaming and numbering make three.
    py::object internal = frame.attr("_internal");
    py::list columns = py::list(internal.attr("data_spark_columns"));
    if (columns.size() == count) {
      py::list picked;
      for (size_t i = 0; i < count; ++i) {
        names.append(py::str(prefix + std::to_string(i)));
        picked.append(columns[i].attr("alias")(names[i]));
      }
      py::object sdf = internal.attr("spark_frame");
      picked.append(sdf.attr("__getitem__")(spark_order_column()).attr("alias")(id));
      return sdf.attr("select")(*picked);
    }
  }
  py::dict k;
  k["index_col"] = py::none();
  py::object rows = values_frame(frame).attr("to_spark")(**k);
  for (size_t i = 0; i < count; ++i) names.append(py::str(prefix + std::to_string(i)));
  return rows.attr("toDF")(*names).attr("withColumn")(id, functions.attr("monotonically_increasing_id")());
}

// Spark's NaN is a value of its own; pandas takes it for a missing value.
py::object missing_for_nan(py::object column, py::handle frame, py::handle name) {
  const std::string type = py::str(py::type::handle_of(frame.attr("schema").attr("__getitem__")(name).attr("dataType"))
                                       .attr("__name__"));
  if (type != "DoubleType" && type != "FloatType") return column;
  py::object functions = py::reinterpret_borrow<py::object>(spark_functions.get());
  return functions.attr("when")(functions.attr("isnan")(column), functions.attr("lit")(py::none())).attr("otherwise")(column);
}

}  // namespace

bool restored_type(py::handle dtype) {
  const std::string name = py::str(dtype);
  return name == "category" || name == "boolean" || name.rfind("Int", 0) == 0 || name.rfind("UInt", 0) == 0 ||
         name.rfind("Float", 0) == 0 || name.rfind("string", 0) == 0;
}

namespace {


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
  py::object ld = dtype_of(left.attr("_meta"), key), rd = dtype_of(right, key);
  if (!arrow_held_texts(ld) || !py::str(rd).equal(py::str("object"))) return py::object();
  py::object values = py::reinterpret_borrow<py::object>(right).attr("__getitem__")(key);
  if (!py::str(pandas_infer_dtype.get()(values, py::arg("skipna") = false)).equal(py::str("string"))) return py::object();
  py::object keyed = py::reinterpret_borrow<py::object>(right).attr("copy")(py::arg("deep") = false);
  keyed.attr("__setitem__")(key, values.attr("astype")(ld));
  return keyed;
}

// pandas' merge of each part of the left frame with the whole right frame (the one in memory),
// with the frame pandas' merge of no rows gives as Dask's description of the parts.
py::object merged_parts(py::object left, py::object right, const py::dict& k) {
  py::dict kw = k.attr("copy")();
  py::object meta = left.attr("_meta").attr("merge")(right.attr("iloc")[py::slice(0, 0, 1)], **k);
  if (py::object keyed = right_keyed_as_left(left, right, k))
    return left.attr("map_partitions")(text_key_merge_class.get()(), keyed, k, py::arg("meta") = meta);
  kw["meta"] = meta;
  return left.attr("map_partitions")(pandas_frame_merge.get(), right, **kw);
}

// One part's merge with a right frame keyed as the part is (right_keyed_as_left): the key as
// pandas' merge of objects gives it.
py::object text_key_merge_call(py::handle, py::object part, py::object right, py::dict k) {
  py::object merged = part.attr("merge")(right, **k);
  py::object key = k["left_on"];
  merged.attr("__setitem__")(key, merged.attr("__getitem__")(key).attr("astype")("object"));
  return merged;
}

py::dict text_key_merge_getstate(py::handle) { return py::dict(); }

// A join of several parts with the right frame in memory, made of pandas' left join of each part
// with the whole right frame: an inner join keeps the rows that found a match (pandas' own inner
// join of a part strays from the left rows' order where keys are missing), a right or outer join
// adds the right rows that no part matched, as pandas gives them. Dask's own merge of such frames
// sends the rows of each key to one part by a hash of the key, which differs for keys of unlike
// types that pandas matches (a missing text and a missing number), so those rows would not meet.
py::object dask_broadcast(py::object df, py::object right, const JoinArgs& a) {
  const std::string how = py::str(a.technique);
  py::object columns = df.attr("columns");
  py::str rid = fresh_name(columns, "__vmr_right_row"), side = fresh_name(columns, "__vmr_side");
  for (py::str* name : {&rid, &side})
    while (vmr::contains(right.attr("columns"), *name)) *name = py::str(*name + py::str("_"));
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
    // The right rows no part matched: the matched ones' numbers, gathered from every part in the
    // same pass that makes the parts, left out of the right frame.
    py::object matched = kept.attr("__getitem__")(rid).attr("dropna")().attr("unique")().attr("to_frame")();
    py::object whole = engine_frame_of(tagged, Eng::DASK, "Join");
    py::str flag = fresh_name(tagged.attr("columns"), "__vmr_matched");
    py::object looked =
        whole.attr("merge")(matched, py::arg("on") = rid, py::arg("how") = "left", py::arg("indicator") = flag);
    py::object alone = looked.attr("__getitem__")(looked.attr("__getitem__")(flag).attr("__eq__")("left_only"));
    py::list gone;
    gone.append(flag);
    alone = alone.attr("drop")(py::arg("columns") = gone);
    py::object no_left = df.attr("_meta");
    py::dict as_right = k.attr("copy")();
    as_right["how"] = "right";
    as_right["meta"] = no_left.attr("merge")(tagged.attr("iloc")[py::slice(0, 0, 1)], **k);
    added = alone.attr("map_partitions")(functools_partial.get()(pandas_merge.get(), no_left), **as_right);
    added = added.attr("__getitem__")(py::list(kept.attr("columns")));
  }
  // The parts are given pandas' column types where they could differ in kind (categories, objects,
  // pandas' nullable types), and the right columns of a join that keeps only matched right rows
  // (which miss no cell) the right frame's.
  py::object shape = df.attr("_meta").attr("merge")(tagged.attr("iloc")[py::slice(0, 0, 1)], **k);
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
    if (same_key && equals(names[n], a.left_key) && converted) dtype = py::module_::import("builtins").attr("object");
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
                                       py::arg("meta") = kept.attr("_meta").attr("astype")(kept_types));
  if (py::len(added_types) > 0)
    added = added.attr("map_partitions")(pandas_frame_astype.get(), added_types,
                                         py::arg("meta") = added.attr("_meta").attr("astype")(added_types));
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
    // pandas' inner join of a part keeps the left rows' order where no left key can be missing.
    bool whole_keys = false;
    if (how == "inner") {
      py::object ld = dtype_of(df, a.left_key);
      const std::string kind = py::str(ld.attr("kind"));
      whole_keys = !restored_type(ld) && (kind == "i" || kind == "u" || kind == "b");
    }
    if (!one_part && !whole_keys && (how == "inner" || how == "right" || how == "outer"))
      return dask_broadcast(df, right, a);
    return merged_parts(df, right, a.merge_kw);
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
      if (same_key && (is_categorical(ld) || is_categorical(rd))) {
        py::object right_meta = right_lazy ? py::object(right.attr("_meta")) : py::object(right.attr("iloc")[py::slice(0, 0, 1)]);
        key_dtype = dtype_of(left.attr("_meta").attr("merge")(right_meta, **a.merge_kw), a.left_key);
        apart = fresh_name(left.attr("columns"), "__vmr_right_key");
        while (vmr::contains(right.attr("columns"), apart)) apart = py::str(apart + py::str("_"));
        py::dict names;
        names[a.right_key] = apart;
        right = right.attr("rename")(py::arg("columns") = names);
        k["right_on"] = apart;
        present = fresh_name(left.attr("columns"), "__vmr_left");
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

void add_rows_from_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder rows(ctx, "__rows_from__");
  rows.attr("__doc__", py::str("Numbers the rows of one partition of a Dask frame from the count of the rows before it; "
                               "it travels to worker processes as it is."));
  rows.method({"__call__", {{"self"}, {"part"}, {"before"}}, nullptr, vmr::typed<rows_from_call>(),
               "The partition with the row labels first, first + 1, ... (first: the value of `before`)."});
  rows.method({"__getstate__", {{"self"}}, "dict", vmr::typed<rows_from_getstate>(), "Nothing: it holds no state."});
  rows.build();
}

void add_text_key_merge_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder merge(ctx, "__text_key_merge__");
  merge.attr("__doc__", py::str("pandas' left join of one partition of a Dask frame keyed by Arrow's texts with a frame in "
                                "memory keyed alike, its key given as objects as pandas gives it; it travels to worker "
                                "processes as it is."));
  merge.method({"__call__", {{"self"}, {"part"}, {"right"}, {"k"}}, nullptr, vmr::typed<text_key_merge_call>(),
                "The partition's merge with `right` (pandas' merge keywords `k`), its key column as objects."});
  merge.method({"__getstate__", {{"self"}}, "dict", vmr::typed<text_key_merge_getstate>(), "Nothing: it holds no state."});
  merge.build();
}

namespace {

// pandas' merge of `keys` (a frame of the left key) with `distinct` (the right frame's distinct keys,
// numbered in column `id`): the number of the right key each left row met, NaN where it met none.
py::object met_keys(py::object keys, py::handle distinct, py::handle id, const JoinArgs& a, bool lazy) {
  py::dict k;
  k["how"] = "left";
  k["left_on"] = a.left_key;
  k["right_on"] = a.right_key;
  if (!lazy) return keys.attr("merge")(distinct, **k).attr("__getitem__")(id).attr("astype")("float64");
  k["meta"] = keys.attr("_meta").attr("merge")(distinct.attr("iloc")[py::slice(0, 0, 1)], **k);
  py::object met = keys.attr("map_partitions")(pandas_frame_merge.get(), distinct, **k);
  return met.attr("__getitem__")(id).attr("astype")("float64");
}

// The first row of a pandas-on-Spark frame as a pandas frame (no rows for an empty one).
py::object right_first_row(py::handle frame) {
  return py::reinterpret_borrow<py::object>(frame).attr("head")(1).attr("to_pandas")();
}

// The first row of the left frame as pandas holds it (pandas on Spark).
py::object left_first_row(py::handle df) {
  return first_rows(df, Eng::SPARK).rows.attr("iloc")[py::slice(0, 1, 1)];
}

// ---- the join's pieces on Dask ----

// A frame in memory is sent whole to each part; its rows are known here.
JoinRight dask_join_right(py::object right) {
  const bool here = engine_of(right) == Eng::PANDAS;
  return JoinRight{right, here ? right : py::object()};
}

py::object dask_empty_join(py::handle df, const JoinRight& r, const JoinArgs& a) {
  py::object right_empty = r.rows ? py::object(r.rows.attr("iloc")[py::slice(0, 0, 1)]) : py::object(r.frame.attr("_meta"));
  return df.attr("_meta").attr("merge")(right_empty, **a.merge_kw);
}

py::object dask_checked_keys(py::handle df, const JoinRight& r, const JoinArgs& a) {
  if (!a.cross) {
    py::object ld = dtype_of(df, a.left_key);
    // pandas converts the left key to its categories' type, which fails where a cell is missing.
    if (is_categorical(ld) && whole_categories(ld) && pandas_converts_keys(ld, dtype_of(r.frame, a.right_key)))
      refuse_whole_categories(a.left_key, Eng::DASK);
  }
  // pandas' merge of the first rows (with the whole right frame when it is in memory) raises
  // what pandas raises for these keys and values.
  py::object right_rows = r.rows ? r.rows : py::object(r.frame.attr("head")(5));
  check_on_sample(df, Eng::DASK, [&](py::object rows) -> py::object {
    return rows.attr("merge")(right_rows, **a.merge_kw);
  });
  return py::object();
}

// ---- the join's pieces on pandas on Spark ----

// A pandas frame handed over in memory is made a pandas-on-Spark one (its merge joins only its
// own kind); a frame of another engine is refused.
JoinRight spark_join_right(py::object right) {
  const Eng r = engine_of(right);
  if (r == Eng::SPARK) return JoinRight{right, right_first_row(right)};
  if (r == Eng::PANDAS) return JoinRight{spark_frames.get().attr("from_pandas")(right), right.attr("head")(1)};
  py::str shown = formatted(engine_member(right));
  vmr::raise(PyExc_TypeError,
             "A pandas-on-Spark frame can be joined with a pandas or pandas-on-Spark frame only, not with a %U frame",
             shown.ptr());
}

py::object spark_empty_join(py::handle df, const JoinRight& r, const JoinArgs& a) {
  py::object none = py::slice(0, 0, 1);
  return left_first_row(df).attr("iloc")[none].attr("merge")(r.rows.attr("iloc")[none], **a.merge_kw);
}

py::object spark_checked_keys(py::handle df, const JoinRight& r, const JoinArgs& a) {
  // pandas' merge of the first rows raises what pandas raises for such keys (whole numbers with
  // texts).
  py::object sampled = left_first_row(df).attr("merge")(r.rows, **a.merge_kw);
  if (!a.cross) check_spark_keys(df, r.frame, a);
  return sampled;
}

py::object dask_join_namesakes(py::object df, py::object right, const JoinArgs& a, py::handle labels) {
  const bool same_key = !a.cross && equals(a.left_key, a.right_key);
  py::object columns = df.attr("columns");
  py::dict own;
  size_t j = 0;
  for (py::handle name : py::list(right.attr("columns"))) {
    if (same_key && equals(name, a.right_key)) continue;
    py::str apart = fresh_name(columns, ("__vmr_right_" + std::to_string(j++)).c_str());
    while (vmr::contains(right.attr("columns"), apart)) apart = py::str(apart + py::str("_"));
    own[name] = apart;
  }
  JoinArgs b = a;
  b.merge_kw = a.merge_kw.attr("copy")();
  if (!a.cross && !same_key) {
    b.right_key = own[a.right_key];
    b.merge_kw["right_on"] = b.right_key;
  }
  py::object joined = merged_as_pandas(df, right.attr("rename")(py::arg("columns") = own), b);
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

AloneAsked dask_alone_asked(py::object df, py::object right, const EngineJoin&, const JoinArgs& a, Alone want) {
  AloneAsked q;
  py::list lk, rk;
  lk.append(a.left_key);
  rk.append(a.right_key);
  if (engine_of(right) != Eng::PANDAS) {
    // Dask's own merge of the two key columns' distinct values, as the join itself is Dask's merge.
    q.value = [df, right, a, lk, rk] {
      py::str flag = fresh_name(df.attr("columns"), "__vmr_side");
      while (vmr::contains(right.attr("columns"), flag)) flag = py::str(flag + py::str("_"));
      py::dict k;
      k["how"] = "outer";
      k["left_on"] = a.left_key;
      k["right_on"] = a.right_key;
      k["indicator"] = flag;
      py::object sides = df.attr("__getitem__")(lk).attr("drop_duplicates")().attr("merge")(
          right.attr("__getitem__")(rk).attr("drop_duplicates")(), **k);
      return sides.attr("__getitem__")(flag).attr("astype")("object").attr("value_counts")();
    };
    q.read = [want](py::handle counts) {
      Alone out;
      out.left = want.left && vmr::contains(counts.attr("index"), py::str("left_only"));
      out.right = want.right && vmr::contains(counts.attr("index"), py::str("right_only"));
      return out;
    };
    return q;
  }
  py::str id = fresh_name(df.attr("columns"), "__vmr_right_key");
  while (vmr::contains(right.attr("columns"), id)) id = py::str(id + py::str("_"));
  // A right row meets a left row where its key does: its distinct keys stand for its rows.
  py::dict numbering;
  py::object distinct = right.attr("__getitem__")(rk).attr("drop_duplicates")();
  const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(distinct));
  numbering[id] = numpy_arange.get()(count);
  distinct = distinct.attr("assign")(**numbering);
  bool left_known = !want.left, right_known = !want.right;
  // The first rows tell a left row alone, and that every right key is met.
  FirstRows first = first_rows(df, Eng::DASK);
  if (first.rows && py::len(first.rows) > 0) {
    py::object met = met_keys(first.rows.attr("__getitem__")(lk), distinct, id, a, false);
    if (want.left && truthy(met.attr("isna")().attr("any")())) q.found.left = left_known = true;
    if (want.right && py::int_(met.attr("nunique")()).cast<Py_ssize_t>() == count) right_known = true;
  }
  if (left_known && right_known) return q;
  q.value = [df, distinct, id, a, lk] {
    // Each part's distinct keys stand for its rows.
    py::object keys = df.attr("__getitem__")(lk);
    keys = keys.attr("map_partitions")(pandas_frame_drop_duplicates.get(), py::arg("meta") = keys.attr("_meta"));
    return met_keys(keys, distinct, id, a, true).attr("unique")();
  };
  q.read = [left_known, right_known, count](py::handle ids) {
    py::object met = pandas_series.get()(ids);
    Alone out;
    if (!left_known) out.left = truthy(met.attr("isna")().attr("any")());
    if (!right_known) out.right = py::int_(met.attr("nunique")()).cast<Py_ssize_t>() < count;
    return out;
  };
  return q;
}

AloneAsked spark_alone_asked(py::object, py::object, const EngineJoin& j, const JoinArgs&, Alone want) {
  AloneAsked q;
  // One Spark job over the join: whether some row has no right row, some row no left row.
  py::object joined = j.spark_joined, lid = j.lid, rid = j.rid;
  q.value = [joined, lid, rid] {
    py::handle functions = spark_functions.get();
    py::object found = joined.attr("agg")(
        functions.attr("max")(rid.attr("isNull")()).attr("alias")("left_alone"),
        functions.attr("max")(lid.attr("isNull")()).attr("alias")("right_alone"),
        functions.attr("lit")(0).attr("alias")("row"));
    return found.attr("pandas_api")(py::arg("index_col") = "row");
  };
  q.read = [want](py::handle found) {
    auto fact = [&](const char* name) {
      return truthy(found.attr("__getitem__")(name).attr("iloc")[py::int_(0)]);
    };
    Alone out;
    out.left = want.left && fact("left_alone");
    out.right = want.right && fact("right_alone");
    return out;
  };
  return q;
}

EngineJoin spark_merged(py::object df, py::object right, py::handle shape, const JoinArgs& a) {
  py::object functions = py::reinterpret_borrow<py::object>(spark_functions.get());
  py::list lnames, rnames;
  py::object lrows = spark_rows(df, "__vmr_l", "__vmr_lid", lnames);
  py::object rrows = spark_rows(right, "__vmr_r", "__vmr_rid", rnames);
  py::object col = functions.attr("col");
  py::object lid = col("__vmr_lid"), rid = col("__vmr_rid");
  const std::string how = py::str(a.technique);
  // A right frame that is in memory is sent whole to each part of the left frame, which keeps
  // the left rows where they are (and so their order) for a join that keeps all of them.
  const bool sent = a.cross || how == "inner" || how == "left";
  py::object other = sent ? functions.attr("broadcast")(rrows) : rrows;
  py::list lcolumns = py::list(df.attr("columns")), rcolumns = py::list(right.attr("columns"));
  py::object joined;
  py::object lkey, rkey;
  Py_ssize_t li = -1, ri = -1;
  if (a.cross) {
    joined = lrows.attr("crossJoin")(other);
  } else {
    li = py::int_(lcolumns.attr("index")(a.left_key)).cast<Py_ssize_t>();
    ri = py::int_(rcolumns.attr("index")(a.right_key)).cast<Py_ssize_t>();
    lkey = missing_for_nan(col(lnames[li]), lrows, lnames[li]);
    rkey = missing_for_nan(col(rnames[ri]), rrows, rnames[ri]);
    // pandas matches a missing key with a missing key.
    py::object matched = lkey.attr("eqNullSafe")(rkey);
    joined = lrows.attr("join")(other, matched, how == "outer" ? py::str("full") : py::str(how));
  }
  // The key pandas gives a row: the left one where the row has a left side, else the right one.
  py::object key;
  if (!a.cross) {
    if (how == "right" || how == "outer")
      key = functions.attr("when")(lid.attr("isNotNull")(), lkey).attr("otherwise")(rkey);
    else key = lkey;
  }
  // pandas' order: the left rows in their order (each with its right rows in theirs); the right
  // rows first for a right join; the keys in order, missing ones last, for an outer join.
  py::object ordered;
  if (sent) {
    ordered = joined.attr("sortWithinPartitions")(lid, rid);
  } else if (how == "right") {
    ordered = joined.attr("orderBy")(rid, lid);
  } else {
    // pandas sorts missing dates and durations first (as the smallest value), other missing keys last.
    const std::string kind = py::str(df.attr("dtypes").attr("iloc")[py::int_(li)].attr("kind"));
    py::object by = key.attr(kind == "M" || kind == "m" ? "asc_nulls_first" : "asc_nulls_last")();
    ordered = joined.attr("orderBy")(by, lid.attr("asc_nulls_last")(), rid.attr("asc_nulls_last")());
  }
  const bool same_key = !a.cross && equals(a.left_key, a.right_key);
  py::list picked;
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(lcolumns.size()); ++i)
    picked.append(same_key && i == li ? key : col(lnames[i]));
  for (Py_ssize_t j = 0; j < static_cast<Py_ssize_t>(rcolumns.size()); ++j)
    if (!(same_key && j == ri)) picked.append(col(rnames[j]));
  py::list shape_columns = py::list(shape.attr("columns"));
  if (a.merge_kw.contains("indicator") && truthy(a.merge_kw["indicator"])) {
    py::object both = lid.attr("isNotNull")().attr("__and__")(rid.attr("isNotNull")());
    picked.append(functions.attr("when")(both, "both")
                      .attr("when")(lid.attr("isNotNull")(), "left_only")
                      .attr("otherwise")("right_only"));
  }
  if (picked.size() != shape_columns.size())
    vmr::raise(PyExc_RuntimeError, "pandas on Spark's join made %zd columns where pandas makes %zd", picked.size(),
               shape_columns.size());
  return EngineJoin{py::object(), joined, lid, rid, ordered, picked};
}

}  // namespace

const JoinPieces dask_join_pieces{dask_join_right, dask_empty_join, dask_checked_keys, dask_join_namesakes, dask_merged,
                                  dask_alone_asked};
const JoinPieces spark_join_pieces{spark_join_right, spark_empty_join, spark_checked_keys, nullptr, spark_merged,
                                   spark_alone_asked};

}  // namespace wrangle
