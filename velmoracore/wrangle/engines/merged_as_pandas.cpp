// A join as pandas merges it, on Dask and pandas on Spark, declared for the executor (executor.hpp,
// join_work): the rule of its types over both sides' types, and each engine's pieces
// (dask_joins.cpp, spark_joins.cpp) run in their turn as its own plan. Keys are compared as pandas
// compares them (a missing key matches a missing key, a categorical key by the values it stands
// for), the rows numbered 0..n-1 in pandas' order (a right or outer join of several Dask partitions
// in the partitions' order), the cross join and the summary column on every engine. What only the
// data could tell is refused at the step.
#include <string>
#include <vector>

#include "executor.hpp"
#include "engine_parts.hpp"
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
    if (n < left_count && left_gaps) g.side[n] = 1;
    if (n >= left_count && right_gaps) g.side[n] = 2;
    g.types[n] = with_gap;
  }
  return g;
}

char kind_of(py::handle dtype) { return py::str(dtype.attr("kind")).cast<std::string>()[0]; }

// Whether a part's column of numpy's type `held` takes the declared numpy type `want` with no value
// changed: whole numbers and Booleans as objects, whole numbers as numbers with a fraction (one a
// float cannot hold fails at compute, naming the column), a float as a wider one.
bool widened_to(py::handle held, py::handle want) {
  if (!vmr::is_instance(held, numpy_dtype.get()) || !vmr::is_instance(want, numpy_dtype.get())) return false;
  const char from = kind_of(held), to = kind_of(want);
  if (to == 'O') return from == 'i' || from == 'u' || from == 'b';
  if (to != 'f') return false;
  if (from == 'f') return py::int_(want.attr("itemsize")).cast<long>() >= py::int_(held.attr("itemsize")).cast<long>();
  return from == 'i' || from == 'u';
}

// The Dask join `merged` with each part's columns that its merge gives narrower than `declared`
// in the declared types (a part whose value a type cannot hold fails at compute) and its rows
// numbered 0..n-1 across the frame. Any other difference stays, for the executor's check to tell.
// The column `key` (none: no such column) is given its type in every part whatever Dask's
// description says: a key of one name of right rows alone holds the right key's type there.
py::object dask_in_declared_types(py::object merged, py::handle declared, py::handle key) {
  py::object have = merged.attr("dtypes"), want = declared.attr("dtypes");
  py::list names = py::list(declared.attr("columns"));
  py::dict types;
  if (static_cast<size_t>(py::len(have)) == names.size())
    for (size_t n = 0; n < names.size(); ++n) {
      py::object h = have.attr("iloc")[py::int_(n)], w = want.attr("iloc")[py::int_(n)];
      if ((!equals(h, w) && widened_to(h, w)) || (!key.is_none() && equals(names[n], key))) types[names[n]] = w;
    }
  // Each column given its type on its own, assigned as a column: a result that reads none of them
  // plans none of their changes.
  for (auto [label, type] : types) {
    py::list one;
    one.append(label);
    py::dict to;
    to[label] = type;
    py::object column = merged.attr("__getitem__")(one);
    py::object given = by_parts(column, join_declared_class.get()(), meta_of(column).attr("astype")(to),
                                py::make_tuple(to));
    set_column(merged, label, given.attr("__getitem__")(label));
  }
  return numbered_rows(merged);
}

// The type of a key of one name that holds every answer of a join that may keep right rows no
// left row meets (pandas gives the left key's type where every row has a left side, the right
// key's where none has, and else the type both fit): numbers of two types in the type both fit;
// empty where the keys are of one type, or pandas converts them (objects, categories' types).
py::object key_holding_both(py::handle left_dtype, py::handle right_dtype) {
  if (equals(left_dtype, right_dtype) || pandas_converts_keys(left_dtype, right_dtype)) return py::object();
  py::object types = py::reinterpret_borrow<py::object>(pandas_types.get());
  // (numpy's numbers and pandas' own nullable ones: pandas gives right rows alone the type both fit
  // in either case, Int64 with float64 giving Float64)
  auto number = [&](py::handle dtype) {
    return (vmr::is_instance(dtype, numpy_dtype.get()) || restored_type(dtype)) &&
           truthy(types.attr("is_numeric_dtype")(dtype)) && !truthy(types.attr("is_bool_dtype")(dtype));
  };
  if (!number(left_dtype) || !number(right_dtype)) return py::object();
  py::list both;
  both.append(left_dtype);
  both.append(right_dtype);
  return pandas_common_type.get()(both);
}

// The key of one name of a right or outer join, where its two sides are numbers of two types: its
// type with right rows alone (the type both fit, which holds the right key's values where no row
// has a left side too) as `alone`; empty otherwise.
struct KeyTypes {
  py::object alone;
};
KeyTypes key_types(py::handle df, py::handle right, const JoinArgs& a) {
  KeyTypes t;
  const std::string how = py::str(a.technique);
  if (a.cross || !(how == "right" || how == "outer") || !equals(a.left_key, a.right_key)) return t;
  py::object ld = df.attr("dtypes").attr("__getitem__")(a.left_key);
  py::object rd = right.attr("dtypes").attr("__getitem__")(a.right_key);
  t.alone = key_holding_both(ld, rd);
  return t;
}

// pandas' type of the join's column `label` of `out` (pandas on Spark's, of its Spark values): a
// column with gaps of `gap`'s type (empty: none), pandas' own type `dtype` given back otherwise
// (nullable numbers and Booleans, texts, categories), a column of objects as its side held it.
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
    // A side's column of objects that Spark holds as numbers or Booleans (one type of value, as the
    // side's frame held it) is declared as that frame declared it.
    set_column(out, label, declared_as(column, py::str("O")));
  }
}

// The Spark column `column` of whole numbers of 64 bits (the join's column `label`) as numbers with
// a fraction, a value those cannot hold unchanged (beyond 2**53) failing the compute with the
// message Dask's join gives, never rounded in silence.
py::object spark_as_doubles(py::handle column, py::handle label) {
  py::object F = py::reinterpret_borrow<py::object>(spark_functions.get());
  py::object c = py::reinterpret_borrow<py::object>(column);
  py::object limit = F.attr("lit")(py::int_(1LL << 53));
  py::object beyond = c.attr("__gt__")(limit).attr("__or__")(c.attr("__lt__")(limit.attr("__neg__")()));
  py::str shown = text_of(label);
  py::object message = F.attr("concat")(
      F.attr("lit")(py::str("Join: column '{}' holds ").format(shown)), c.attr("cast")("string"),
      F.attr("lit")(", which the join's declared type float64 cannot hold unchanged; change the column's type before "
                    "the join"));
  return F.attr("when")(beyond, F.attr("raise_error")(message)).attr("otherwise")(c.attr("cast")("double"));
}

bool of_64_bit_whole_numbers(py::handle dtype) {
  if (!vmr::is_instance(dtype, numpy_dtype.get())) return false;
  const char kind = kind_of(dtype);
  return (kind == 'i' || kind == 'u') && py::int_(dtype.attr("itemsize")).cast<long>() == 8;
}

// The pandas-on-Spark join of `j` (its rows in pandas' order, its columns in the order of the
// declared join `declared`) with the declared types and pandas' labels: a column declared wider than
// pandas' join of no rows `shape` gives it holds the gap.
py::object spark_in_pandas_types(const EngineJoin& j, py::handle declared, py::handle shape) {
  py::list shape_columns = py::list(declared.attr("columns"));
  py::object dtypes = declared.attr("dtypes"), own_dtypes = shape.attr("dtypes");
  py::object labels = declared.attr("columns");
  const size_t count = j.spark_columns.size();
  auto gap_of = [&](size_t n) {
    py::object want = dtypes.attr("iloc")[py::int_(n)];
    return equals(want, own_dtypes.attr("iloc")[py::int_(n)]) ? py::object() : want;
  };
  if (truthy(labels.attr("is_unique")) && spark_frames_made_here()) {
    // The frame made with pandas' labels and the types it holds as they are.
    py::list columns, wanted;
    std::vector<bool> as_given(count, false);
    for (size_t n = 0; n < count; ++n) {
      py::object column = j.spark_columns[n];
      py::object dtype = dtypes.attr("iloc")[py::int_(n)];
      const py::object gap = gap_of(n);
      if (gap) {
        // (a type with gaps the frame is not made of is changed after, as pandas on Spark's own)
        dtype = gap;
        if (py::str(gap).equal(py::str("float64")))
          column = of_64_bit_whole_numbers(own_dtypes.attr("iloc")[py::int_(n)]) ? spark_as_doubles(column, shape_columns[n])
                                                                                 : py::object(column.attr("cast")("double"));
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
    py::object column = j.spark_columns[n];
    const py::object gap = gap_of(n);
    if (gap && py::str(gap).equal(py::str("float64")) && of_64_bit_whole_numbers(own_dtypes.attr("iloc")[py::int_(n)]))
      column = spark_as_doubles(column, shape_columns[n]);
    aliased.append(column.attr("alias")(name));
  }
  py::object out = j.spark_ordered.attr("select")(*aliased).attr("pandas_api")();
  for (size_t n = 0; n < outputs.size(); ++n)
    in_pandas_type(out, outputs[n], dtypes.attr("iloc")[py::int_(n)], gap_of(n));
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
  to[name] = py::reinterpret_borrow<py::object>(builtin_object.get());
  return frame.attr("astype")(to);
}

// Whether pandas compares the keys of a Dask join with a right frame in memory as Python objects
// (objects with numbers, say) after judging each key column's values as a whole: a partition, or a
// frame of no rows, judged alone (texts only, or nothing) would be refused where the whole frame is
// not. Categorical keys have their own road.
bool dask_keys_as_objects(py::handle df, py::handle right, bool right_here, const JoinArgs& a) {
  if (a.cross || !right_here) return false;
  py::object ld = df.attr("dtypes").attr("__getitem__")(a.left_key);
  py::object rd = right.attr("dtypes").attr("__getitem__")(a.right_key);
  py::object types = py::reinterpret_borrow<py::object>(pandas_types.get());
  auto is = [&](const char* test, py::handle dtype) { return truthy(types.attr(test)(dtype)); };
  return !categorical_type(ld) && !categorical_type(rd) && pandas_converts_keys(ld, rd) &&
         ((is("is_object_dtype", ld) && is("is_numeric_dtype", rd)) ||
          (is("is_numeric_dtype", ld) && is("is_object_dtype", rd)));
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

namespace {

// ---- The join's declared work (executor.hpp) ------------------------------------------------------

// A pandas frame of no rows of the types `dtypes` (a pandas Series by label; labels may repeat).
// pandas on Spark (`spark`) gives its texts of pandas' NaN-marked string type back as objects.
py::object no_rows_of(py::handle dtypes, bool spark = false) {
  if (!spark) return input_types_frame(dtypes);
  py::list types = py::list(py::reinterpret_borrow<py::object>(dtypes));
  py::dict by_position;
  for (size_t n = 0; n < types.size(); ++n) {
    py::object type = types[n];
    if (spark && py::str(type).equal(py::str("str"))) type = py::str("object");
    by_position[py::int_(n)] = pandas_series.get()(py::list(), py::arg("dtype") = type);
  }
  py::object frame = pandas_frame.get()(by_position);
  frame.attr("columns") = dtypes.attr("index");
  return frame;
}

Eng engine_known(py::handle known) { return static_cast<Eng>(py::int_(known["engine"]).cast<int>()); }

// The right frame as the engine joins it, as the step knows it.
JoinRight right_known(py::handle known) {
  py::object rows = known["rows"];
  return JoinRight{known["right"], rows.is_none() ? py::object() : rows};
}

// The right frame's columns of no rows in its types.
py::object right_of_no_rows(const JoinRight& r) {
  if (r.rows && engine_of(r.rows) == Eng::PANDAS && engine_of(r.frame) == Eng::PANDAS)
    return r.rows.attr("iloc")[py::slice(0, 0, 1)];
  return no_rows_of(r.frame.attr("dtypes"), engine_of(r.frame) == Eng::SPARK);
}

// pandas' join of no rows of the two sides' types: the join's columns and pandas' own types (the
// column of the left key's name as objects on each side where Dask joins the keys as pandas
// compares Python objects).
py::object join_of_no_rows(py::object left, py::object right, bool right_here, const JoinArgs& a, Eng e) {
  if (e == Eng::DASK && dask_keys_as_objects(left, right, right_here, a)) {
    left = objects_named(left, a.left_key);
    right = objects_named(right, a.left_key);
  }
  return left.attr("merge")(right, **a.merge_kw);
}

// The rule of the join's types: pandas' join of no rows of the two sides' types, each column of a
// side a row may lack in the type that holds the gap (whatever the rows: no pass reads the keys),
// a key of one name of two kinds of numbers in a right or outer join in the type both fit.
py::object types_by_rule(py::object left, const JoinRight& r, const JoinArgs& a, Eng e, py::object* joined = nullptr) {
  py::object right = right_of_no_rows(r);
  const bool right_here = e == Eng::DASK && engine_of(r.frame) == Eng::PANDAS;
  py::object shape = join_of_no_rows(left, right, right_here, a, e);
  if (joined) *joined = shape.attr("copy")(py::arg("deep") = false);
  GapColumns g = gap_columns(shape, left, right, a);
  // (a column of a side no row of this kind of join lacks keeps its type)
  std::vector<py::object> types(py::len(shape.attr("columns")));
  for (size_t n = 0; n < g.types.size(); ++n)
    if (g.side[n] != 0) types[n] = g.types[n];
  // (pandas gives the key the left key's type where every row has a left side)
  const KeyTypes key = key_types(left, right, a);
  if (key.alone) types[py::int_(py::list(left.attr("columns")).attr("index")(a.left_key)).cast<size_t>()] = key.alone;
  py::object declared;
  for (size_t n = 0; n < types.size(); ++n) {
    if (!types[n]) continue;
    if (!declared) declared = shape.attr("copy")();
    py::object every = py::slice(py::none(), py::none(), py::none());
    py::object column = declared.attr("iloc")[py::make_tuple(every, py::int_(n))];
    declared.attr("isetitem")(py::int_(n), column.attr("astype")(types[n]));
  }
  return declared ? declared : shape;
}

// The join on Dask of `df` and the right frame `r`, its types `declared` by the rule.
py::object dask_joined(py::object df, JoinRight r, const JoinArgs& a, py::handle declared);

// The join of `df` and `right` (a namesake's own names) on Dask, its types by the rule.
py::object dask_joined_by_rule(py::object df, py::object right, const JoinArgs& a) {
  JoinRight r = dask_join_pieces.right(std::move(right));
  py::object declared = types_by_rule(no_rows_of(df.attr("dtypes")), r, a, Eng::DASK);
  return dask_joined(std::move(df), std::move(r), a, declared);
}

py::object dask_joined(py::object df, JoinRight r, const JoinArgs& a, py::handle declared) {
  const JoinRight given_right = r;
  py::object given = df;
  if (dask_keys_as_objects(df, r.frame, engine_of(r.frame) == Eng::PANDAS, a)) {
    // The column of the left key's name on each side, as pandas converts it once it lets the keys
    // through (which the first rows, as they are, tell at the step).
    df = objects_named(df, a.left_key);
    r.frame = objects_named(r.frame, a.left_key);
    r.rows = r.frame;
  }
  py::object labels = declared.attr("columns");
  if (!truthy(labels.attr("is_unique")))
    return dask_join_pieces.namesakes(given, given_right.frame, a, labels, dask_joined_by_rule);
  dask_join_pieces.checked(given, given_right, a);
  EngineJoin j = dask_join_pieces.merged(df, r.frame, declared, a);
  const KeyTypes key = key_types(df, r.frame, a);
  return dask_in_declared_types(j.merged, declared, key.alone ? py::object(a.left_key) : py::object(py::none()));
}

// The right frame as the engine joins it (pandas on Spark: one of its frames, its first row read;
// a frame of another engine refused), and the engine, which the rule of the types tells apart.
// pandas on Spark makes no frame of numpy's unsigned whole numbers (Spark has none): a right frame
// in memory holding one is refused at the step, naming the column.
void check_spark_holds_right(py::handle right) {
  if (engine_of(right) != Eng::PANDAS) return;
  py::list items = py::list(right.attr("dtypes").attr("items")());  // held while their labels are shown
  for (py::handle item : items) {
    py::object label = py::reinterpret_borrow<py::tuple>(item)[0], dtype = py::reinterpret_borrow<py::tuple>(item)[1];
    if (!vmr::is_instance(dtype, numpy_dtype.get()) || kind_of(dtype) != 'u') continue;
    py::str shown = text_of(label), type = py::str(dtype);
    vmr::raise(PyExc_TypeError,
               "pandas on Spark cannot join the right frame's column '%U' (%U): Spark holds no unsigned whole "
               "numbers; change the column's type (to int64) before the join",
               shown.ptr(), type.ptr());
  }
}

py::object join_known(py::handle, Eng e, py::handle step, const py::list&) {
  const JoinPieces& p = e == Eng::DASK ? dask_join_pieces : spark_join_pieces;
  if (e == Eng::SPARK) check_spark_holds_right(join_right_of(step));
  JoinRight r = p.right(join_right_of(step));
  py::dict known;
  known["engine"] = py::int_(static_cast<int>(e));
  known["right"] = r.frame;
  known["rows"] = r.rows ? r.rows : py::object(py::none());
  return known;
}

py::object join_types(py::handle input_types, py::handle step, py::handle known) {
  const Eng e = engine_known(known);
  // (Dask: the join of no rows is kept with what the step knows, for its plan)
  py::object joined;
  py::object declared = types_by_rule(no_rows_of(input_types, e == Eng::SPARK), right_known(known), join_args_of(step), e,
                                      e == Eng::DASK ? &joined : nullptr);
  if (joined && PyDict_Check(known.ptr())) {
    py::dict k = py::reinterpret_borrow<py::dict>(known);
    k["no_rows_joined"] = joined;
    k["no_rows_left_types"] = input_types;
  }
  return declared;
}

py::object join_params(py::handle, Eng) { return py::none(); }

// The engine's own join: Dask's merge (a right frame in memory merged with each partition, carried
// parts), pandas on Spark's join of Spark's own expressions; pandas' refusals for these keys made
// on the first rows, which the join then reads as computed, not its source a second time (the
// given frame is left as it is).
py::object join_own(py::object df, Eng e, py::handle step, py::handle known, py::handle declared) {
  JoinArgs a = join_args_of(step);
  JoinRight r = right_known(known);
  // (the rule's join of no rows of these types, where the join's types were ruled on them)
  if (e == Eng::DASK && PyDict_Check(known.ptr())) {
    py::dict k = py::reinterpret_borrow<py::dict>(known);
    if (k.contains("no_rows_joined") && truthy(df.attr("dtypes").attr("equals")(k["no_rows_left_types"])))
      a.no_rows_joined = k["no_rows_joined"];
  }
  // (each partition merged with a frame in memory reads the values of its key alone)
  py::list key;
  if (!a.cross) key.append(a.left_key);
  py::object reads = a.cross ? py::object() : py::object(key);
  df = with_first_part_read(std::move(df), e, false, reads);
  if (e == Eng::DASK) {
    const std::string how = py::str(a.technique);
    const bool in_memory = static_cast<bool>(r.rows);
    py::object joined = dask_joined(df, std::move(r), a, declared);
    // Each partition merged with the frame in memory alone, in its rows' order: the result's first
    // rows are made from the input's, never by computing the steps before again.
    if (in_memory && !a.cross && (how == "left" || how == "inner")) first_rows_made_from_input(joined, df, reads);
    return joined;
  }
  a.right_keys_unique = spark_right_keys_unique(join_right_of(step), a);
  spark_join_pieces.checked(df, r, a);
  py::object shape = join_of_no_rows(no_rows_of(df.attr("dtypes"), true), right_of_no_rows(r), false, a, e);
  EngineJoin j = spark_join_pieces.merged(df, r.frame, declared, a);
  py::object joined = spark_in_pandas_types(j, declared, shape);
  spark_joined_first_rows(df, joined, join_right_of(step), a);
  return joined;
}

}  // namespace

const LazyWork join_work{nullptr, join_known, join_types, join_params, nullptr, join_own, nullptr,
                         "join", nullptr, false, true};

}  // namespace wrangle
