// A column's type changed, and a column renamed, as pandas does it, on Dask and pandas on Spark (see
// step_engines.hpp): what the step computes and keeps, and how pandas' types come back; each
// engine's own pieces (ColumnPieces: dask_conversions.cpp, spark_conversions.cpp; Date Time's in
// lazy_dates.cpp) run in their turn.
#include <string>

#include "executor.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle {
namespace {

const ColumnPieces* pieces_of(Eng e) {
  if (e == Eng::DASK) return &dask_column_pieces;
  if (e == Eng::SPARK) return &spark_column_pieces;
  return nullptr;
}

// Texts held by Arrow: pandas' "string[pyarrow]" and Arrow's own string type.
bool is_arrow_text(py::handle dtype) {
  const std::string text = py::str(dtype);
  if (text == "string") return starts_with(vmr::attr_or(dtype, "storage", py::str("")), "pyarrow");
  return text == "string[pyarrow]" || text == "large_string[pyarrow]";
}

// `work` refused as pandas refuses Integer of Arrow texts with a missing cell: for that cell,
// wherever it stands, where the engine's first refused cell (of a partition, or of the column) may
// be another text before it; and so for pandas' texts marked missing by NaN, with pandas' own error.
void refused_as_pandas(py::handle column, bool whole, const std::function<void()>& work) {
  vmr::guard_exception(work, [&](py::error_already_set& err) {
    py::object dtype = column.attr("dtype");
    // pandas' texts marked missing by NaN: pandas refuses the missing cell first, with its own error.
    const bool nan_marked = py::str(dtype).equal(py::str("str"));
    if (!whole || !err.matches(PyExc_ValueError) || !(nan_marked || is_arrow_text(dtype)) || !misses_a_cell(column))
      throw;
    if (nan_marked) {
      py::list gap;
      gap.append(py::none());
      pandas_series.get()(gap, py::arg("dtype") = dtype).attr("astype")(vmr::import_module("builtins").attr("int"));
      throw;
    }
    vmr::raise(PyExc_TypeError, "int() argument must be a string, a bytes-like object or a real number, not 'NAType'");
  });
}

py::object texts_converted(py::object column, const ColumnPieces& p) {
  if (has_time_text(column.attr("dtype"))) return times_as_texts(column);
  py::object texts = p.texts ? p.texts(column) : py::object();
  return texts ? texts : py::object(column.attr("astype")("str"));
}

void numbers_given(py::object df, py::handle name, py::object column, bool whole, Eng e, const ColumnPieces& p) {
  py::object converted;
  refused_as_pandas(column, whole, [&] {
    if (p.numbers) converted = p.numbers(column, whole);
  });
  if (converted) {
    set_column(df, name, converted);  // pandas' conversion made, or refused, already
    return;
  }
  py::object values;
  if (!whole) values = p.library().attr("to_numeric")(column);
  else if (p.whole_numbers) values = p.whole_numbers(column);
  else values = column.attr("astype")(py::module_::import("builtins").attr("int"));
  // (On a cluster the whole numbers are checked as any computed column is, below: the frame is kept
  // on the workers where its work costs more than the partitions they keep, and else the check
  // computes the column alone, first without the rows a dropna before it lets go.)
  if (whole ? p.whole_parts_kept && !dask_on_cluster(df) : p.decimal_type != nullptr) {
    // The pass that checks the numbers gives each part's type, and keeps the frame: its later
    // computations read the kept partitions, not the source.
    py::object changed = df.attr("copy")();
    set_column(changed, name, values);
    KeptHere kept;
    refused_as_pandas(column, whole, [&] { kept = kept_at_step(changed, part_column_type(name), df, name); });
    if (whole) return;
    py::object common = p.decimal_type(kept.results, df.attr("dtypes").attr("__getitem__")(name));
    if (common) set_column(df, name, df.attr("__getitem__")(name).attr("astype")(common));
    return;
  }
  refused_as_pandas(column, whole, [&] { assign_computed(df, name, values, py::handle(), e, PyExc_ValueError); });
}

py::object booleans_converted(py::object df, py::handle name, py::object column, const ColumnPieces& p) {
  if (!of_text_type(column)) {
    py::object converted = nullable_booleans(column);
    if (!converted && p.booleans) converted = p.booleans(column);
    return converted ? converted : py::object(column.attr("astype")("bool"));
  }
  py::list facts;
  if (p.boolean_part) {
    // Each part is surveyed in the pass that keeps the frame: the reading computed later reads the
    // kept partitions, not the source.
    facts = kept_at_step(df, p.boolean_part(name), py::handle(), name).results;
    column = df.attr("__getitem__")(name);
  } else {
    facts = p.boolean_facts(column);
  }
  return p.booleans_read(column, booleans_checked(facts));
}

// ---- Text, declared for the executor ------------------------------------------------------------
//
// A change to Text of a column of one label: what it knows at the step is how finely pandas writes
// the whole column's dates or durations (their level, in one pass), where it holds them.

bool text_declared(py::handle df, py::handle step) {
  py::object to = param(step, "COLUMN_TYPE");
  if (!equals(to, py::str("Text")) && !equals(to, py::str("String"))) return false;
  return truthy(df.attr("columns").attr("is_unique"));
}

py::list text_read(py::handle, py::handle step) {
  py::list reads;
  reads.append(param(step, "COLUMN_NAME"));
  return reads;
}

py::list text_at_step(py::handle df, Eng, py::handle step) {
  py::object column = df.attr("__getitem__")(param(step, "COLUMN_NAME"));
  py::list lazy;
  if (!has_time_text(column.attr("dtype"))) return lazy;
  // each part's level for each of its rows, and their largest: a pass that keeps nothing
  py::object levels = text_level_class.get()();
  levels.attr("rows") = py::bool_(true);
  lazy.append(by_parts_of(column, levels, py::str("int64")).attr("max")());
  return lazy;
}

py::object text_known(py::handle, Eng, py::handle, const py::list& computed) {
  if (computed.empty()) return py::none();
  py::object most = computed[0];
  return py::int_(is_missing(most) ? 0 : py::int_(most).cast<int>());
}

// pandas' texts of a column of the input's type: objects.
py::object text_types(py::handle input_types, py::handle step, py::handle) {
  py::object name = param(step, "COLUMN_NAME");
  py::object empty = pandas_series.get()(py::list(), py::arg("dtype") = input_types.attr("__getitem__")(name));
  py::dict columns;
  columns[name] = empty.attr("astype")("str");
  return pandas_frame.get()(columns);
}

py::object text_params(py::handle step, Eng) { return py::make_tuple(param(step, "COLUMN_NAME")); }

py::object text_part(py::handle columns, py::handle params, py::handle known) {
  py::object name = params[py::int_(0)];
  py::object column = columns.attr("__getitem__")(name);
  py::object texts = known.is_none() ? py::object(column.attr("astype")("str"))
                                     : py::object(conversion_of("text", known)(column));
  return texts.attr("rename")(name).attr("to_frame")();
}

// The engine's own texts of a column of no dates or durations (pandas on Spark's where it writes
// others than pandas, pandas' own of its dates and durations on each batch); Dask's dates and
// durations are the work on each part.
py::object text_own(py::object df, Eng e, py::handle step, py::handle known, py::handle) {
  const ColumnPieces* p = pieces_of(e);
  if (!known.is_none() && e != Eng::SPARK) return py::object();
  py::object name = param(step, "COLUMN_NAME");
  py::object column = df.attr("__getitem__")(name);
  py::object texts;
  if (!known.is_none()) texts = by_parts_of(column, conversion_of("text", known), py::str("object"));
  else if (p && p->texts) texts = p->texts(column);
  if (!texts) texts = column.attr("astype")("str");
  set_column(df, name, texts);
  return df;
}

}  // namespace

const LazyWork text_work{text_read, text_at_step, text_known, text_types, text_params, text_part, text_own,
                         nullptr, true, "change of type", text_declared};

namespace {

// ---- The change of type, by the type it changes to ----------------------------------------------
//
// Each type's own declaration; what travels to the parts names it by its place here.

const LazyWork* const kTypeWorks[] = {&text_work, &date_work};

size_t type_work_at(py::handle step) {
  py::object to = param(step, "COLUMN_TYPE");
  auto is = [&](const char* a, const char* b) { return equals(to, py::str(a)) || equals(to, py::str(b)); };
  if (is("Date Time", "DateTime")) return 1;
  return 0;
}

const LazyWork& type_work(py::handle step) { return *kTypeWorks[type_work_at(step)]; }

bool type_declared(py::handle df, py::handle step) {
  const LazyWork& w = type_work(step);
  return !w.declared_for || w.declared_for(df, step);
}

py::list type_reads(py::handle df, py::handle step) { return type_work(step).reads(df, step); }

py::list type_at_step(py::handle df, Eng e, py::handle step) {
  const LazyWork& w = type_work(step);
  return w.at_step ? w.at_step(df, e, step) : py::list();
}

py::object type_known(py::handle df, Eng e, py::handle step, const py::list& computed) {
  const LazyWork& w = type_work(step);
  return w.known ? w.known(df, e, step, computed) : py::object(computed);
}

py::object type_types(py::handle input_types, py::handle step, py::handle known) {
  return type_work(step).types(input_types, step, known);
}

py::object type_params(py::handle step, Eng e) {
  return py::make_tuple(py::int_(type_work_at(step)), type_work(step).params(step, e));
}

py::object type_part(py::handle columns, py::handle params, py::handle known) {
  const size_t at = py::int_(params[py::int_(0)]).cast<size_t>();
  return kTypeWorks[at]->part(columns, params[py::int_(1)], known);
}

py::object type_own(py::object df, Eng e, py::handle step, py::handle known, py::handle declared) {
  const LazyWork& w = type_work(step);
  return w.own ? w.own(df, e, step, known, declared) : py::object();
}

void type_after(py::handle df, Eng e, py::handle step, py::handle known) {
  const LazyWork& w = type_work(step);
  if (w.after) w.after(df, e, step, known);
}

}  // namespace

const LazyWork change_type_work{type_reads, type_at_step, type_known, type_types, type_params, type_part, type_own,
                                type_after, true, "change of type", type_declared};

py::object converted_as_pandas(py::object df, py::handle name, ColumnType to) {
  const Eng e = engine_of(df);
  const ColumnPieces* p = pieces_of(e);
  if (!p) return py::object();
  py::object column = df.attr("__getitem__")(name);
  switch (to) {
    case ColumnType::text: set_column(df, name, texts_converted(column, *p)); break;
    case ColumnType::integer:
    case ColumnType::decimal: numbers_given(df, name, column, to == ColumnType::integer, e, *p); break;
    case ColumnType::date_time: dates_converted(df, name, column, e, p->library()); break;
    case ColumnType::boolean: set_column(df, name, booleans_converted(df, name, column, *p)); break;
  }
  return df;
}

py::object renamed_as_pandas(py::object df, py::handle from, py::handle to) {
  const ColumnPieces* p = pieces_of(engine_of(df));
  if (p && !equals(from, to)) {
    py::object columns = df.attr("columns");
    if (vmr::contains(columns, from) && (vmr::contains(columns, to) || !truthy(columns.attr("is_unique")))) {
      py::object renamed = p->renamed(df, from, to);
      if (renamed) return renamed;
    }
  }
  py::dict mapping;
  mapping[from] = to;
  py::dict k;
  k["columns"] = mapping;
  return df.attr("rename")(**k);
}

}  // namespace wrangle
