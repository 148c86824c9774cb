// The filter's rows on Dask and pandas on Spark (see step_engines.hpp): what is tried and computed
// at the step and what is kept, the filter's own pieces (filter.cpp) run in their turn.
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle {
namespace {

// Whether the first rows are every row of the frame (Dask: every row of the last partition, the
// partitions before it holding none).
bool every_row_of(const FirstRows& first, py::handle df, Eng e) {
  if (!first.rows || !first.part_whole) return false;
  return e != Eng::DASK || first.part + 1 == py::int_(df.attr("npartitions")).cast<Py_ssize_t>();
}

// The lazy frame `rows` computed at the step, so that a failing part raises its error here, and
// kept so that its source is read once: on a cluster's workers, else here while it fits.
py::object computed_and_kept(py::object rows, Eng e) {
  if (keep_on_cluster(rows, e)) {
    check_computes(rows, e, nullptr);
    return rows;
  }
  KeptHere here = kept_here(rows, py::none());
  return here.frame ? here.frame : rows;
}

}  // namespace

py::object filtered_as_pandas(py::object df, Eng e, const FilterQuery& q) {
  const FilterPieces& p = e == Eng::SPARK ? spark_filter_pieces : dask_filter_pieces;
  // The engine's own test: nothing is computed at the step.
  if (p.own) {
    py::object own = p.own(df, q);
    if (own) return own;
  }
  // Known before anything is tried: pandas takes a text test of a whole column that holds a text
  // beyond the first rows, which it refuses on the first rows alone.
  py::list text_columns = p.text_columns ? p.text_columns(df, q) : py::list();
  const bool texts_seen = py::len(text_columns) > 0 && whole_columns_take_text(df, e, text_columns);
  bool rows_decide = p.told_unread && p.told_unread(df, q);
  bool seen_all = false;
  py::object answer;
  if (!rows_decide) {
    // pandas' failure on the first rows is the step's; where none are known every row is tried.
    FirstRows first = first_rows(df, e);
    seen_all = every_row_of(first, df, e);
    rows_decide = true;
    if (first.rows && py::len(first.rows) > 0) answer = filter_rows_mask(first.rows, q, &rows_decide, texts_seen);
  }
  py::object picked = p.picked(df, q, answer, texts_seen);
  if (!rows_decide || seen_all) return picked;
  if (!p.failing) return computed_and_kept(std::move(picked), e);
  py::object marks = p.failing(df, q);
  if (truthy(known_at_step(marks.attr("any")()))) filter_failed_on(first_marked(df, marks), q);
  return picked;
}

}  // namespace wrangle
