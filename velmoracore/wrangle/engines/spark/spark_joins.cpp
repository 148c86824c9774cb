// The join on pandas on Spark as pandas merges it (the join's own plan, merged_as_pandas.cpp, runs
// these pieces): one Spark join of the two frames' own Spark columns, keys compared as pandas
// compares them (a missing key matches a missing key, NaN is missing, a categorical key by the
// values it stands for), its rows put in pandas' order; keys pandas compares as Python objects,
// which a Spark column cannot hold, are refused at the step.
#include <string>
#include <vector>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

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
  const bool lcat = categorical_type(ld), rcat = categorical_type(rd);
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
    if (categorical_type(dtype)) return true;
  return false;
}

// The frame with each categorical column as the values it stands for.
py::object values_frame(py::object frame) {
  py::object out;
  for (py::handle name : py::list(frame.attr("columns"))) {
    py::object column = frame.attr("__getitem__")(name);
    if (!categorical_type(column.attr("dtype"))) continue;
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
    py::object internal = spark_internal(frame);
    py::list columns = py::list(internal.attr("data_spark_columns"));
    if (columns.size() == count) {
      // (one select, its columns named by one renaming: a name given to each is a call of Spark's)
      py::list picked, named;
      for (size_t i = 0; i < count; ++i) {
        names.append(py::str(prefix + std::to_string(i)));
        picked.append(columns[i]);
        named.append(names[i]);
      }
      py::object sdf = internal.attr("spark_frame");
      picked.append(sdf.attr("__getitem__")(spark_order_column()));
      named.append(py::str(id));
      return sdf.attr("select")(*picked).attr("toDF")(*named);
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

// The first row of a pandas-on-Spark frame as a pandas frame (no rows for an empty one).
py::object right_first_row(py::handle frame) {
  return py::reinterpret_borrow<py::object>(frame).attr("head")(1).attr("to_pandas")();
}

// The first row of the left frame as pandas holds it (pandas on Spark).
py::object left_first_row(py::handle df) {
  return first_rows(df, Eng::SPARK).rows.attr("iloc")[py::slice(0, 1, 1)];
}

// A pandas frame handed over in memory is made a pandas-on-Spark one (its merge joins only its
// own kind); a frame of another engine is refused.
JoinRight spark_join_right(py::object right) {
  const Eng r = engine_of(right);
  if (r == Eng::SPARK) return JoinRight{right, right_first_row(right)};
  if (r == Eng::PANDAS) return JoinRight{spark_pandas.get().attr("from_pandas")(right), right.attr("head")(1)};
  py::str shown = formatted(engine_member(right));
  vmr::raise(PyExc_TypeError,
             "A pandas-on-Spark frame can be joined with a pandas or pandas-on-Spark frame only, not with a %U frame",
             shown.ptr());
}

py::object spark_no_rows(py::handle frame) { return left_first_row(frame).attr("iloc")[py::slice(0, 0, 1)]; }

py::object spark_checked_keys(py::handle df, const JoinRight& r, const JoinArgs& a) {
  // pandas' merge of the first rows raises what pandas raises for such keys (whole numbers with
  // texts).
  py::object sampled = left_first_row(df).attr("merge")(r.rows, **a.merge_kw);
  if (!a.cross) check_spark_keys(df, r.frame, a);
  return sampled;
}

EngineJoin spark_merged(py::object df, py::object right, py::handle shape, const JoinArgs& a) {
  py::object functions = py::reinterpret_borrow<py::object>(spark_functions.get());
  py::list lnames, rnames;
  py::object lrows = spark_rows(df, "__vmr_l", "__vmr_lid", lnames);
  py::object rrows = spark_rows(right, "__vmr_r", "__vmr_rid", rnames);
  py::object lid = lrows.attr("__getitem__")("__vmr_lid"), rid = rrows.attr("__getitem__")("__vmr_rid");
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
    lkey = missing_for_nan(lrows.attr("__getitem__")(lnames[li]), lrows, lnames[li]);
    rkey = missing_for_nan(rrows.attr("__getitem__")(rnames[ri]), rrows, rnames[ri]);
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
  if (sent && !a.cross && a.right_keys_unique) {
    // Spark's join with a right frame sent whole keeps each part's left rows in their order, and a
    // left row meets one right row at most: the rows are in pandas' order as they come.
    ordered = joined;
  } else if (sent) {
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
    picked.append(same_key && i == li ? key : py::object(lrows.attr("__getitem__")(lnames[i])));
  for (Py_ssize_t j = 0; j < static_cast<Py_ssize_t>(rcolumns.size()); ++j)
    if (!(same_key && j == ri)) picked.append(rrows.attr("__getitem__")(rnames[j]));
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

bool spark_right_keys_unique(py::handle given, const JoinArgs& a) {
  if (a.cross || engine_of(given) != Eng::PANDAS) return false;
  py::object keys = py::reinterpret_borrow<py::object>(given).attr("__getitem__")(a.right_key);
  // (a label that repeats picks a frame)
  return vmr::is_instance(keys, pandas_series.get()) && truthy(keys.attr("is_unique"));
}

void spark_joined_first_rows(py::handle df, py::handle joined, py::handle given, const JoinArgs& a) {
  // The left rows in their order, each with its right rows in theirs, as pandas' merge gives them:
  // the result's first rows are that merge of the left's first rows (for an inner join, only where
  // they give as many rows, or are every left row).
  const std::string how = py::str(a.technique);
  if (!(a.cross || how == "left" || how == "inner") || engine_of(given) != Eng::PANDAS) return;
  const FirstRows left = known_first_rows(df, Eng::SPARK);
  if (!left.rows) return;
  py::object made = vmr::guard_exception(
      [&]() -> py::object { return left.rows.attr("merge")(given, **a.merge_kw); },
      [](py::error_already_set& e) -> py::object {
        if (!e.matches(PyExc_Exception)) throw;
        return py::object();
      });
  if (!made) return;
  const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(made));
  if (count < kFirstRows && !left.part_whole) return;
  const bool whole = left.part_whole && count < kFirstRows;
  keep_made_first_rows(joined, Eng::SPARK, made.attr("iloc")[py::slice(0, kFirstRows, 1)], whole);
}

const JoinPieces spark_join_pieces{spark_join_right, spark_no_rows, spark_checked_keys, nullptr, spark_merged};

}  // namespace wrangle
