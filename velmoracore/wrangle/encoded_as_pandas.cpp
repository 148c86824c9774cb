// The one-hot, the categorical map and the split on Dask and pandas on Spark (see step_engines.hpp):
// what the step computes, what it keeps and how pandas' types come back, the kinds' own pieces
// (encoding.cpp) run in their turn.
#include <string>

#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle {
namespace {

constinit vmr::Import pandas_frame{"pandas", "DataFrame"};
constinit vmr::Import pandas_series{"pandas", "Series"};
constinit vmr::Import pandas_get_dummies{"pandas", "get_dummies"};
constinit vmr::Import pandas_string_dtype{"pandas", "StringDtype"};
constinit vmr::Import pandas_arrow_dtype{"pandas", "ArrowDtype"};

const EncodingPieces& pieces_of(Eng e) { return e == Eng::SPARK ? spark_encoding_pieces : dask_encoding_pieces; }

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
  const EncodingPieces& p = pieces_of(e);
  keep_on_cluster(df, e);  // on a cluster the values are read from the kept frame
  py::object values = df.attr("__getitem__")(column);
  py::object sample = p.levels_read(known_at_step(p.levels(values)), values);
  // pandas' indicator columns of these values: their names, order and types.
  py::object declared =
      pandas_get_dummies.get()(sample, py::arg("prefix") = prefix).attr("iloc")[py::slice(0, 0, 1)];
  check_names_free(df, declared);
  return p.hot(df, column, prefix, sample, declared);
}

py::object coded_as_pandas(py::object df, Eng e, py::handle name, py::handle new_name,
                           py::dict (*mapped)(const py::list& values)) {
  const EncodingPieces& p = pieces_of(e);
  keep_on_cluster(df, e);  // on a cluster the values are read from the kept frame
  py::object column = df.attr("__getitem__")(name);
  py::list values = p.distinct_read(known_at_step(p.distinct(column)), column);
  bool any_missing = false;
  for (py::handle v : vmr::snapshot(values)) any_missing = any_missing || is_missing(v);
  py::dict mapping = mapped(values);
  const char* dtype = any_missing ? "float64" : "int64";
  set_column(df, new_name, with_type(p.codes(column, mapping, dtype), py::str(dtype), e));
  return df;
}

// pandas makes one part column per part of the widest value (within the limit), which only the data
// tells: the widest value is found first (on a cluster the frame is kept on the workers for it, so
// its source is read once). The parts are given to a copy of the frame, which keeps the frame's
// partitions and column types as they are (a join would align the parts by label, and pandas on
// Spark's join loses the columns' pandas types).
py::object split_as_pandas(py::object df, Eng e, py::handle column_name, py::handle split_using, py::handle n) {
  const EncodingPieces& p = pieces_of(e);
  py::object limit = splits_unlimited(n) ? py::object(py::int_(p.unlimited_splits)) : py::reinterpret_borrow<py::object>(n);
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
  const bool texts_seen = p.parts_alone && p.parts_alone(df.attr("__getitem__")(column_name)) &&
                          whole_columns_take_text(df, e, judged);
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
  py::object lists = p.lists(column, k, texts_seen);
  py::object widths = p.widths(column, lists, split_using, limit, texts_seen);
  py::object widest = known_at_step(widths.attr("fillna")(1).attr("max")());
  const long count = is_missing(widest) ? 0 : py::int_(widest).cast<long>();
  py::list names;
  for (long i = 1; i <= count; ++i) names.append(text_of(column_name) + py::str("_") + py::str(py::int_(i)));
  check_names_free(df, pandas_frame.get()(py::arg("columns") = names));
  py::object out = df.attr("copy")();
  if (count == 0) return out;
  py::list parts = p.parts(column, lists, split_using, count, part_type);
  for (long i = 0; i < count; ++i) set_column(out, names[static_cast<size_t>(i)], parts[static_cast<size_t>(i)]);
  return out;
}

}  // namespace wrangle
