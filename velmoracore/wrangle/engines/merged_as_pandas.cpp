// A join as pandas merges it, on Dask and pandas on Spark (see step_engines.hpp): what the step
// computes and how pandas' types come back, each engine's pieces (dask_joins.cpp, spark_joins.cpp)
// run in their turn. Keys are compared as pandas compares them (a missing key matches a missing key,
// a categorical key by the values it stands for), the rows numbered 0..n-1 in pandas' order (a right
// or outer join of several Dask partitions in the partitions' order), the cross join and the
// summary column on every engine. What only the data could tell is refused at the step.
#include <string>
#include <vector>

#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle {
namespace {

// The columns of a join whose pandas type depends on rows alone: pandas gives a column of one side
// the type that holds a missing cell (numpy's whole numbers become numbers with a fraction, its
// Booleans objects) where a row of the join has nothing of that side (the right columns of a left
// or outer join where a left row meets no right row, the left columns of a right or outer join
// where a right row meets no left row). Whether a row has nothing of a side depends on the values,
// so a join whose kind may leave one declares those columns of the type with the gap, by rule: the
// type that holds every answer pandas could give on rows of those types.
struct GapColumns {
  std::vector<py::object> types;  // per column of the join: the type with a gap, or empty
  std::vector<int> side;          // 1: a left column, 2: a right one, 0: none
  Alone want;                     // the facts of rows alone that decide them
};

// The gap columns of the join `declared` (the join's declared frame of no rows: its columns in
// pandas' order, the left frame's `left_count` first, then the right ones without a key of one
// name); none where its columns are not the join's.
GapColumns gap_columns(py::handle declared, py::handle df, py::handle right, const JoinArgs& a) {
  GapColumns g;
  const std::string how = py::str(a.technique);
  const bool right_gaps = how == "left" || how == "outer", left_gaps = how == "right" || how == "outer";
  if (a.cross || (!right_gaps && !left_gaps)) return g;
  py::list names = py::list(declared.attr("columns"));
  const bool same_key = equals(a.left_key, a.right_key);
  const size_t left_count = py::len(df.attr("columns"));
  const size_t right_count = py::len(right.attr("columns")) - (same_key ? 1 : 0);
  const size_t summary = truthy(a.merge_kw["indicator"]) ? 1 : 0;
  if (names.size() != left_count + right_count + summary) return g;
  py::object dtypes = declared.attr("dtypes");
  py::object gapped =
      declared.attr("iloc")[py::slice(0, 0, 1)].attr("reindex")(pandas_range_index.get()(1)).attr("dtypes");
  // (a key of one name is both sides' own)
  const Py_ssize_t key_at =
      same_key ? py::int_(py::list(df.attr("columns")).attr("index")(a.left_key)).cast<Py_ssize_t>() : -1;
  g.types.resize(names.size());
  g.side.assign(names.size(), 0);
  for (size_t n = 0; n < left_count + right_count; ++n) {
    if (static_cast<Py_ssize_t>(n) == key_at) continue;
    py::object own = dtypes.attr("iloc")[py::int_(n)], with_gap = gapped.attr("iloc")[py::int_(n)];
    if (equals(own, with_gap) || !vmr::is_instance(own, numpy_dtype.get())) continue;
    const char kind = py::str(own.attr("kind")).cast<std::string>()[0];
    if (kind != 'i' && kind != 'u' && kind != 'b') continue;
    if (n < left_count && left_gaps) {
      g.side[n] = 1;
      g.want.right = true;
    }
    if (n >= left_count && right_gaps) {
      g.side[n] = 2;
      g.want.left = true;
    }
    g.types[n] = with_gap;
  }
  return g;
}

// The Dask join `merged` with each part in the declared `types` (label -> type; a part whose value
// a type cannot hold fails at compute) and its rows numbered 0..n-1 across the frame.
py::object dask_in_declared_types(py::object merged, const py::dict& types) {
  if (py::len(types) > 0)
    merged = by_parts(merged, join_declared_class.get()(), merged.attr("_meta").attr("astype")(types),
                      py::make_tuple(types));
  return numbered_rows(merged);
}

// The type of a key of one name that holds every answer of a join that may keep right rows no
// left row meets (pandas gives the left key's type where every row has a left side, the right
// key's where none has, and else the type both fit): numbers of two types in the type both fit;
// empty where the keys are of one type, or pandas converts them (objects, categories' types).
py::object key_holding_both(py::handle left_dtype, py::handle right_dtype) {
  if (equals(left_dtype, right_dtype) || pandas_converts_keys(left_dtype, right_dtype)) return py::object();
  py::object types = py::reinterpret_borrow<py::object>(pandas_types.get());
  // (numpy's numbers only: pandas' own nullable ones keep the left key's type and refuse a right
  // value it cannot hold, which each partition's cast refuses too)
  auto number = [&](py::handle dtype) {
    return vmr::is_instance(dtype, numpy_dtype.get()) && truthy(types.attr("is_numeric_dtype")(dtype)) &&
           !truthy(types.attr("is_bool_dtype")(dtype));
  };
  if (!number(left_dtype) || !number(right_dtype)) return py::object();
  py::list both;
  both.append(left_dtype);
  both.append(right_dtype);
  return pandas_common_type.get()(both);
}

// The key of one name of a Dask right or outer join, where its two sides are numbers of two types:
// its type with right rows alone (the type both fit, which holds the right key's values where no
// row has a left side too) as `alone`, the left key's as `met`; empty otherwise.
struct KeyTypes {
  py::object alone, met;
};
KeyTypes dask_key_types(py::handle df, py::handle right, const JoinArgs& a) {
  KeyTypes t;
  const std::string how = py::str(a.technique);
  if (a.cross || !(how == "right" || how == "outer") || !equals(a.left_key, a.right_key)) return t;
  py::object ld = df.attr("dtypes").attr("__getitem__")(a.left_key);
  py::object rd = right.attr("dtypes").attr("__getitem__")(a.right_key);
  t.alone = key_holding_both(ld, rd);
  if (t.alone) t.met = ld;
  return t;
}

// The pandas type of each column of a pandas-on-Spark join of pandas' join `shape` (pandas' merge of
// the first rows, `sampled`, gives the type a key of one name takes from both sides, which its merge
// of no rows leaves out) and each column's type with gaps of `gaps` (empty: none).
py::object wanted_type(size_t n, py::handle dtypes, py::handle sampled_dtypes) {
  py::object dtype = dtypes.attr("iloc")[py::int_(n)];
  py::object seen = sampled_dtypes.attr("iloc")[py::int_(n)];
  return restored_type(seen) ? seen : dtype;
}

[[noreturn]] void refuse_objects(py::handle label) {
  py::str shown = text_of(label);
  vmr::raise(PyExc_ValueError,
             "pandas on Spark cannot make column '%U' of this join: pandas makes it of Python objects of "
             "several types, and pandas on Spark keeps one type of value per column",
             shown.ptr());
}

// pandas' type of the join's column `label` of `out` (pandas on Spark's, of its Spark values): a
// column with gaps of `gap`'s type (empty: none), pandas' own type `dtype` given back otherwise
// (nullable numbers and Booleans, texts, categories); a column pandas makes of Python objects must
// be one of texts.
void in_pandas_type(py::handle out, py::handle label, py::handle dtype, const py::object& gap) {
  py::object column = out.attr("__getitem__")(label);
  if (gap) {
    // Whole numbers become numbers with a fraction (Spark's too, so that every batch holds them),
    // Booleans objects.
    set_column(out, label,
               py::str(gap.attr("kind")).equal(py::str("f")) ? py::object(column.attr("astype")(gap))
                                                             : declared_as(column, py::str("O")));
  } else if (restored_type(dtype)) {
    set_column(out, label, column.attr("astype")(dtype));
  } else if (py::str(dtype).equal(py::str("object")) && !spark_holds_text(column)) {
    refuse_objects(label);
  }
}

// The pandas-on-Spark join of `j` (its rows in pandas' order, its columns in the order of pandas'
// join `shape`) with pandas' types and labels.
py::object spark_in_pandas_types(const EngineJoin& j, py::handle shape, py::handle sampled,
                                 const std::vector<py::object>& gaps) {
  py::list shape_columns = py::list(shape.attr("columns"));
  py::object dtypes = shape.attr("dtypes"), sampled_dtypes = sampled.attr("dtypes");
  py::object labels = shape.attr("columns");
  const size_t count = j.spark_columns.size();
  auto gap_of = [&](size_t n) { return n < gaps.size() ? gaps[n] : py::object(); };
  if (truthy(labels.attr("is_unique")) && spark_frames_made_here()) {
    // The frame made with pandas' labels and the types it holds as they are.
    py::list columns, wanted;
    std::vector<bool> as_given(count, false);
    for (size_t n = 0; n < count; ++n) {
      py::object column = j.spark_columns[n];
      py::object dtype = wanted_type(n, dtypes, sampled_dtypes);
      const py::object gap = gap_of(n);
      if (gap) {
        // (a type with gaps the frame is not made of is changed after, as pandas on Spark's own)
        dtype = gap;
        if (py::str(gap).equal(py::str("float64"))) column = column.attr("cast")("double");
        as_given[n] = py::str(gap).equal(py::str("object"));
      }
      columns.append(column);
      wanted.append(dtype);
    }
    std::vector<size_t> unset;
    py::object out = spark_frame_from_columns(j.spark_ordered, columns, shape_columns, wanted, as_given, unset);
    if (out) {
      for (size_t n : unset) in_pandas_type(out, shape_columns[n], wanted[n], gap_of(n));
      return out;
    }
  }
  py::list aliased, outputs;
  for (size_t n = 0; n < count; ++n) {
    py::str name(std::string("__vmr_o") + std::to_string(n));
    outputs.append(name);
    aliased.append(j.spark_columns[n].attr("alias")(name));
  }
  py::object out = j.spark_ordered.attr("select")(*aliased).attr("pandas_api")();
  for (size_t n = 0; n < outputs.size(); ++n)
    in_pandas_type(out, outputs[n], wanted_type(n, dtypes, sampled_dtypes), gap_of(n));
  if (truthy(labels.attr("is_unique"))) {
    out.attr("columns") = shape_columns;
    return out;
  }
  // pandas gives a left column and a right column with its suffix one name where the left frame
  // has that name already: pandas on Spark holds them as labels of its own columns.
  py::list tuples;
  for (py::handle name : shape_columns) tuples.append(py::make_tuple(name));
  return spark_labelled(out, tuples, labels.attr("__getitem__")(labels.attr("duplicated")()).attr("__getitem__")(0));
}

// `frame` (Dask's or pandas') with its column `name`, where it has one, as Python objects; a frame
// of pandas is copied, not changed.
py::object objects_named(py::object frame, py::handle name) {
  if (!vmr::contains(frame.attr("columns"), name)) return frame;
  py::dict to;
  to[name] = py::module_::import("builtins").attr("object");
  return frame.attr("astype")(to);
}

// Whether pandas compares the keys of a Dask join with a right frame in memory as Python objects
// (objects with numbers, say) after judging each key column's values as a whole: a partition, or a
// frame of no rows, judged alone (texts only, or nothing) would be refused where the whole frame is
// not. Categorical keys have their own road.
bool dask_keys_as_objects(py::handle df, py::handle right, const JoinArgs& a) {
  if (a.cross || engine_of(right) != Eng::PANDAS) return false;
  py::object ld = df.attr("dtypes").attr("__getitem__")(a.left_key);
  py::object rd = right.attr("dtypes").attr("__getitem__")(a.right_key);
  py::object types = py::reinterpret_borrow<py::object>(pandas_types.get());
  auto is = [&](const char* test, py::handle dtype) { return truthy(types.attr(test)(dtype)); };
  return !categorical_type(ld) && !categorical_type(rd) && pandas_converts_keys(ld, rd) &&
         ((is("is_object_dtype", ld) && is("is_numeric_dtype", rd)) ||
          (is("is_numeric_dtype", ld) && is("is_object_dtype", rd)));
}

// pandas' join of no rows: the join's columns and their types.
py::object join_of_no_rows(py::handle df, const JoinPieces& p, const JoinRight& r, const JoinArgs& a) {
  py::object right_empty = r.rows ? py::object(r.rows.attr("iloc")[py::slice(0, 0, 1)]) : p.no_rows(r.frame);
  return p.no_rows(df).attr("merge")(right_empty, **a.merge_kw);
}

}  // namespace

bool restored_type(py::handle dtype) {
  const std::string name = py::str(dtype);
  return name == "category" || name == "boolean" || name.rfind("Int", 0) == 0 || name.rfind("UInt", 0) == 0 ||
         name.rfind("Float", 0) == 0 || name.rfind("string", 0) == 0;
}

void refuse_whole_categories(py::handle key, Eng e) {
  py::str shown = text_of(key);
  const char* engine = engine_called(e);
  vmr::raise(PyExc_ValueError,
             "%s cannot join on the categorical key '%U' of whole numbers with a key of another type: pandas joins "
             "such a key only where it has no missing cell, which %s cannot tell without computing the column; "
             "change the key's type first",
             engine, shown.ptr(), engine);
}

py::object merged_as_pandas(py::object df, py::object right, const JoinArgs& a) {
  const Eng e = engine_of(df);
  if (e != Eng::DASK && e != Eng::SPARK) return df.attr("merge")(right, **a.merge_kw);
  const JoinPieces& p = e == Eng::DASK ? dask_join_pieces : spark_join_pieces;
  JoinRight r = p.right(std::move(right));
  // The first rows the join is tried on are read at the step: the join then reads that partition as
  // computed, not its source a second time (the given frame is left as it is).
  df = with_first_part_read(std::move(df), e);
  py::object given = df;
  const JoinRight given_right = r;
  if (e == Eng::DASK && dask_keys_as_objects(df, r.frame, a)) {
    // The column of the left key's name on each side, as pandas converts it once it lets the keys
    // through (which the first rows, as they are, tell at the step).
    df = objects_named(df, a.left_key);
    r.frame = objects_named(r.frame, a.left_key);
    r.rows = r.frame;
  }
  py::object shape = join_of_no_rows(df, p, r, a);
  py::object labels = shape.attr("columns");
  if (p.namesakes && !truthy(labels.attr("is_unique"))) return p.namesakes(given, given_right.frame, a, labels);
  py::object sampled = p.checked(given, given_right, a);
  EngineJoin j = p.merged(df, r.frame, shape, a);
  // Dask declares the types of its parts' merges of no rows; pandas on Spark is declared pandas'.
  py::object declared = e == Eng::DASK ? py::object(j.merged.attr("_meta")) : shape;
  GapColumns g;
  if (e == Eng::SPARK || truthy(declared.attr("columns").attr("is_unique")))
    g = gap_columns(declared, df, r.frame, a);
  // pandas gives the key the left key's type where every row has a left side, else one both fit.
  const KeyTypes key = e == Eng::DASK ? dask_key_types(df, r.frame, a) : KeyTypes{};
  if (key.alone) g.want.right = true;
  // A join that may leave a row without one side declares that side's columns of the type that
  // holds the gap, whatever the rows: the facts asked for are taken as true, no pass reads them.
  const Alone alone = g.want;
  std::vector<py::object> gaps(g.types.size());
  for (size_t n = 0; n < g.types.size(); ++n)
    if ((g.side[n] == 2 && alone.left) || (g.side[n] == 1 && alone.right)) gaps[n] = g.types[n];
  if (e == Eng::SPARK) return spark_in_pandas_types(j, shape, sampled, gaps);
  py::dict types;
  py::list names = py::list(declared.attr("columns"));
  for (size_t n = 0; n < gaps.size(); ++n)
    if (gaps[n]) types[names[n]] = gaps[n];
  if (key.alone) types[a.left_key] = alone.right ? key.alone : key.met;
  return dask_in_declared_types(j.merged, types);
}

}  // namespace wrangle
