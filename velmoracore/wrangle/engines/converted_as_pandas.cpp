// A column's type changed, and a column renamed, as pandas does it, on Dask and pandas on Spark (see
// step_engines.hpp): what the step computes and keeps, and how pandas' types come back; each
// engine's own pieces (ColumnPieces: dask_conversions.cpp, spark_conversions.cpp; Date Time's in
// lazy_dates.cpp) run in their turn.
#include <string>

#include "executor.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle {
namespace {

// Texts held by Arrow: pandas' "string[pyarrow]" and Arrow's own string type.
bool is_arrow_text(py::handle dtype) {
  const std::string text = py::str(dtype);
  if (text == "string") return starts_with(vmr::attr_or(dtype, "storage", py::str("")), "pyarrow");
  return text == "string[pyarrow]" || text == "large_string[pyarrow]";
}

}  // namespace

// pandas refuses Integer of Arrow texts with a missing cell for that cell, wherever it stands, where
// the engine's first refused cell (of a partition, or of the column) may be another text before it;
// and so for pandas' texts marked missing by NaN, with pandas' own error.
void integer_refused_as_pandas(py::handle dtype, const std::function<bool()>& misses,
                               const std::function<void()>& work) {
  vmr::guard_exception(work, [&](py::error_already_set& err) {
    // pandas' texts marked missing by NaN: pandas refuses the missing cell first, with its own error.
    const bool nan_marked = py::str(dtype).equal(py::str("str"));
    if (!err.matches(PyExc_ValueError) || !(nan_marked || is_arrow_text(dtype)) || !misses()) throw;
    if (nan_marked) {
      py::list gap;
      gap.append(py::none());
      pandas_series.get()(gap, py::arg("dtype") = dtype).attr("astype")(vmr::import_module("builtins").attr("int"));
      throw;
    }
    vmr::raise(PyExc_TypeError, "int() argument must be a string, a bytes-like object or a real number, not 'NAType'");
  });
}

namespace {

const ColumnPieces* pieces_of(Eng e) {
  if (e == Eng::DASK) return &dask_column_pieces;
  if (e == Eng::SPARK) return &spark_column_pieces;
  return nullptr;
}

// `whole`: Integer, refused as pandas refuses it (integer_refused_as_pandas), where the column
// misses a cell (asked only then).
void refused_as_pandas(py::handle column, bool whole, const std::function<void()>& work) {
  if (!whole) return work();
  integer_refused_as_pandas(column.attr("dtype"), [&] { return misses_a_cell(column); }, work);
}

// ---- Text, declared for the executor ------------------------------------------------------------
//
// A change to Text: what it knows at the step is how finely pandas writes the whole column's dates
// or durations (their level, in one pass), where it holds them.

// (the places of the column's label: one but for Integer, where pandas changes every column of it)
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

// (`params`: the column first)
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

// ---- Integer, Decimal and Boolean, declared for the executor -------------------------------------
//
// What each knows at the step is what pandas decides from the whole column: Integer, that every
// part converts (Dask: each part converted in the pass that keeps the frame; pandas on Spark: the
// cell pandas refuses, asked of the whole column in one Spark select); Decimal, the one type pandas gives
// the whole column (Dask: each part's, in that pass; pandas on Spark: its reading of the texts, the
// codes a categorical column holds); Boolean, whether a text is no Boolean and whether a cell is
// missing (Booleans are held as objects beside a missing one; nullable numbers with one stay as they
// are). What is known is a tuple of the route the conversion takes, the type it declares, and what
// the route needs beside (a missing cell, the codes held). The column is changed in place.

enum class Changed { integer, decimal, boolean, other };

Changed changed_to(py::handle step) {
  py::object to = param(step, "COLUMN_TYPE");
  if (equals(to, py::str("Integer"))) return Changed::integer;
  if (equals(to, py::str("Decimal")) || equals(to, py::str("Double"))) return Changed::decimal;
  if (equals(to, py::str("Boolean"))) return Changed::boolean;
  return Changed::other;
}

py::object known_as(const char* route, py::handle dtype, py::handle beside = py::none()) {
  return py::make_tuple(py::str(route), dtype, beside);
}

// Decimal of a Dask column of texts: where its parts' types of numbers (`types`) leave pandas' type
// for the whole column open (whole numbers beyond int64 beside others, which pandas reads as uint64,
// as float64, or leaves as texts beside a negative whole number or a gap), pandas' answer's type on
// the whole column, computed here; else None (the parts' types tell it). The objects' type: a part
// whose texts pandas leaves makes the whole column's left.
py::object whole_column_read(py::handle column, const py::list& types) {
  py::list kinds;
  for (py::handle t : vmr::snapshot(types)) {
    const char k = type_kind(t);
    if (k != 'i' && k != 'u' && k != 'f' && k != 'O') return py::none();
    kinds.append(py::int_(k == 'i' ? 0 : k == 'u' ? 1 : k == 'O' ? 4 : 2));
  }
  const int kind = whole_column_number_kind(kinds);
  if (kind == 4) return numpy_module.get().attr("dtype")("object");
  if (kind != 5) return py::none();
  return pandas_to_numeric.get()(known_at_step(column)).attr("dtype");
}

py::list changed_at_step(py::handle df, Eng e, py::handle step) {
  const ColumnPieces& p = *pieces_of(e);
  py::object name = param(step, "COLUMN_NAME");
  py::object column = df.attr("__getitem__")(labels_at(step, name)[0]);
  py::list lazy;
  switch (changed_to(step)) {
    case Changed::integer:
    case Changed::decimal: {
      const bool whole = changed_to(step) == Changed::integer;
      // pandas on Spark: what pandas' refusal of Integer must know, asked of the whole column;
      // Decimal's reading of the texts
      if (e != Eng::DASK) {
        if (!whole) {
          lazy.append(spark_decimal_known(column));
        } else {
          // (each column of a label that repeats asked in turn: pandas refuses the first in the
          // frame's order of columns)
          for (py::handle place : vmr::snapshot(labels_at(step, name)))
            for (py::handle asked : p.integer_asked(df.attr("__getitem__")(place))) lazy.append(asked);
        }
        break;
      }
      // Dask: every part converted, and its type of numbers given, in the pass that keeps the frame
      // with the column converted (on a cluster, where its work costs more than the partitions
      // kept); the given frame, changed in place, then reads the kept partitions.
      py::object changed = df.attr("copy")();
      py::list places = labels_at(step, name);
      py::object to_int = py::reinterpret_borrow<py::object>(builtin_int.get());
      if (places.size() > 1) {
        // (pandas converts the columns of a label that repeats as one frame: the cell it refuses is
        // the first in the frame's order of columns, then of rows)
        py::object values = df.attr("__getitem__")(places).attr("astype")(to_int);
        for (py::handle place : vmr::snapshot(places)) set_column(changed, place, values.attr("__getitem__")(place));
      } else {
        set_column(changed, name, whole ? py::object(column.attr("astype")(to_int))
                                        : py::object(dask_dataframe.get().attr("to_numeric")(column)));
      }
      KeptHere kept;
      // (a pass that keeps nothing computes the one column it reads: so it does where there is one)
      py::object read = places[0];
      refused_as_pandas(df.attr("__getitem__")(read), whole, [&] {
        kept = kept_at_step(changed, part_column_type(read), py::handle(), places.size() == 1 ? read : py::handle());
      });
      py::object whole_read = whole ? py::object(py::none()) : whole_column_read(column, kept.results);
      // (where pandas leaves the texts as they are, so is the given frame)
      if (whole_read.is_none() || type_kind(whole_read) != 'O') set_expr(df, expr_of(changed));
      if (!whole) {
        lazy.append(kept.results);
        lazy.append(whole_read);
      }
      break;
    }
    case Changed::boolean:
      if (of_text_type(column)) {
        // the texts' Boolean facts: each part's in the pass that keeps the frame (Dask), or the column's
        lazy.append(p.boolean_part ? py::object(kept_at_step(df, p.boolean_part(name), py::handle(), name).results)
                                   : py::object(p.boolean_facts(column)));
      } else if (is_nullable_number(column.attr("dtype")) || (e == Eng::DASK && is_categorical_type(column.attr("dtype")))) {
        lazy.append(e == Eng::DASK ? py::object(missing_marks(column).attr("any")()) : py::object(py::bool_(misses_a_cell(column))));
      }
      break;
    case Changed::other:
      break;
  }
  return lazy;
}

py::object changed_known(py::handle df, Eng e, py::handle step, const py::list& computed) {
  py::object column = df.attr("__getitem__")(labels_at(step, param(step, "COLUMN_NAME"))[0]);
  py::object dtype = column.attr("dtype");
  switch (changed_to(step)) {
    case Changed::integer:
      // Dask: int() of every part that converts; pandas on Spark: pandas' refusal raised here, from
      // the answers, and what the conversion needs beside (the codes a categorical column holds)
      if (e == Eng::SPARK) {
        py::list places = labels_at(step, param(step, "COLUMN_NAME"));
        if (places.size() == 1)
          return known_as("integer", py::str("int64"), spark_column_pieces.integer_known(column, computed));
        py::list besides;
        size_t at = 0;
        for (py::handle place : vmr::snapshot(places)) {
          py::object one = df.attr("__getitem__")(place);
          const size_t asked = py::len(spark_column_pieces.integer_asked(one));  // (planned only: no job)
          py::list answers;
          for (size_t i = at; i < at + asked && i < computed.size(); ++i) answers.append(computed[i]);
          at += asked;
          besides.append(spark_column_pieces.integer_known(one, answers));
        }
        return known_as("integer", py::str("int64"), py::tuple(besides));
      }
      return known_as("integer", py::str("int64"));
    case Changed::decimal: {
      if (e == Eng::SPARK) return computed[0];
      // pandas reads the whole column as decimals where any part of it needs them (the column is
      // Dask's to_numeric of the given one now)
      if (!computed[1].is_none()) {
        py::object read = computed[1];
        return type_kind(read) == 'O' ? known_as("left", dtype) : known_as("parts", read);
      }
      py::object common = dask_column_pieces.decimal_type(computed[0], dtype);
      return known_as("parts", common ? common : dtype);
    }
    case Changed::boolean: {
      if (of_text_type(column)) {
        const bool missing = booleans_checked(py::list(computed[0]));  // pandas' refusal of a text that is none
        return known_as("texts", py::str(missing ? "object" : "bool"), py::bool_(missing));
      }
      if (is_nullable_number(dtype)) {
        // pandas cannot make Booleans of a missing cell, and leaves the column as it is
        const bool missing = truthy(computed[0]);
        return known_as("nullable", missing ? dtype : py::object(py::str("bool")), py::bool_(missing));
      }
      if (e == Eng::DASK && is_categorical_type(dtype)) {
        // pandas keeps a missing category missing, among the Booleans as objects
        const bool missing = truthy(computed[0]);
        return known_as("categories", py::str(missing ? "object" : "bool"), py::bool_(missing));
      }
      if (e == Eng::SPARK) return known_as("own", spark_boolean_type(column));
      py::object empty = pandas_series.get()(py::list(), py::arg("dtype") = dtype);
      return known_as("own", empty.attr("astype")("bool").attr("dtype"));
    }
    case Changed::other:
      break;
  }
  return py::none();
}

py::object changed_types(py::handle, py::handle step, py::handle known) {
  py::dict columns;
  for (py::handle place : vmr::snapshot(labels_at(step, param(step, "COLUMN_NAME"))))
    columns[place] = pandas_series.get()(py::list(), py::arg("dtype") = known[py::int_(1)]);
  return pandas_frame.get()(columns);
}

// A part's column changed as pandas changes the whole column: Dask's Boolean reading of texts, each
// part holding Booleans as objects where the whole column misses a cell.
py::object changed_part(py::handle columns, py::handle params, py::handle known) {
  py::object name = params[py::int_(0)];
  py::object changed = booleans_of_texts(columns.attr("__getitem__")(name), truthy(known[py::int_(2)]));
  return changed.attr("rename")(name).attr("to_frame")();
}

// The engine's own conversion where it answers as pandas does (Dask's astype and to_numeric, Spark's
// casts and the pieces of pandas on Spark's own rules); empty where Dask's parts are pandas' work
// (Booleans of texts).
py::object changed_own(py::object df, Eng e, py::handle step, py::handle known, py::handle) {
  const ColumnPieces& p = *pieces_of(e);
  py::object name = param(step, "COLUMN_NAME");
  py::object column = df.attr("__getitem__")(labels_at(step, name)[0]);
  const std::string route = py::str(known[py::int_(0)]);
  py::object changed;
  switch (changed_to(step)) {
    case Changed::integer:
      if (e == Eng::DASK) return df;  // converted in the pass at the step
      // (each column of the label, in the frame's order; refused at the step already)
      {
        py::list places = labels_at(step, name);
        for (size_t j = 0; j < places.size(); ++j) {
          py::object place = places[j];
          py::object beside = places.size() == 1 ? py::object(known[py::int_(2)])
                                                 : py::object(known[py::int_(2)][py::int_(j)]);
          set_column(df, place, p.integer_made(df.attr("__getitem__")(place), beside));
        }
      }
      return df;
    case Changed::decimal:
      if (e == Eng::DASK) {
        // converted in the pass at the step; in the whole column's type where a part's differs
        if (equals(column.attr("dtype"), known[py::int_(1)])) return df;
        changed = column.attr("astype")(known[py::int_(1)]);
        break;
      }
      changed = spark_decimal_made(column, known);
      break;
    case Changed::boolean:
      if (route == "texts") {
        if (e == Eng::DASK) return py::object();
        changed = p.booleans_read(column, truthy(known[py::int_(2)]));
      } else if (route == "nullable") {
        if (truthy(known[py::int_(2)])) return df;
        changed = column.attr("astype")("bool");
      } else if (route == "categories") {
        changed = column.attr("astype")("bool");
        if (truthy(known[py::int_(2)])) changed = changed.attr("astype")("object");
      } else {
        if (p.booleans) changed = p.booleans(column);
        if (!changed) changed = column.attr("astype")("bool");
      }
      break;
    case Changed::other:
      return py::object();
  }
  set_column(df, name, changed);
  return df;
}

// ---- The change of type to Text, Integer, Decimal or Boolean ---------------------------------

bool to_text(py::handle step) {
  py::object to = param(step, "COLUMN_TYPE");
  return equals(to, py::str("Text")) || equals(to, py::str("String"));
}

// pandas changes the type of a label that repeats on the frame of its columns: Integer converts each
// of them, and Text, Decimal and Boolean refuse the frame whatever its rows, so pandas' work on a
// frame of no rows of the input's labels and types refuses as pandas does.
void refused_as_pandas_of_repeats(py::handle df, py::handle step) {
  py::object name = param(step, "COLUMN_NAME");
  if (!label_repeats(step, name)) return;
  const ColumnType to = to_text(step)                           ? ColumnType::text
                        : changed_to(step) == Changed::integer ? ColumnType::integer
                        : changed_to(step) == Changed::decimal ? ColumnType::decimal
                                                               : ColumnType::boolean;
  changed_on_pandas(input_of_no_rows(df, step), name, to);
}

py::list typed_at_step(py::handle df, Eng e, py::handle step) {
  refused_as_pandas_of_repeats(df, step);
  return to_text(step) ? text_at_step(df, e, step) : changed_at_step(df, e, step);
}

py::object typed_known(py::handle df, Eng e, py::handle step, const py::list& computed) {
  return to_text(step) ? text_known(df, e, step, computed) : changed_known(df, e, step, computed);
}

py::object typed_types(py::handle input_types, py::handle step, py::handle known) {
  return to_text(step) ? text_types(input_types, step, known) : changed_types(input_types, step, known);
}

// (the column, and whether the work is Text's)
py::object typed_params(py::handle step, Eng) { return py::make_tuple(param(step, "COLUMN_NAME"), py::bool_(to_text(step))); }

py::object typed_part(py::handle columns, py::handle params, py::handle known) {
  return truthy(params[py::int_(1)]) ? text_part(columns, params, known) : changed_part(columns, params, known);
}

py::object typed_own(py::object df, Eng e, py::handle step, py::handle known, py::handle declared) {
  return to_text(step) ? text_own(df, e, step, known, declared) : changed_own(df, e, step, known, declared);
}

const LazyWork typed_work{.at_step = typed_at_step,
                          .known = typed_known,
                          .types = typed_types,
                          .params = typed_params,
                          .part = typed_part,
                          .own = typed_own,
                          .called = "change of type"};

// ---- The change of type, by the type it changes to ----------------------------------------------
//
// Each type's own declaration; what travels to the parts names it by its place here.

const LazyWork* const kTypeWorks[] = {&typed_work, &date_work};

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

// (the type's own way of keeping a frame on a cluster with its column made, where it has one)
const KeptWritten& type_kept(py::handle step) { return *type_work(step).kept_written; }

bool type_keeps_written(py::handle df, py::handle step) {
  const KeptWritten* kw = type_work(step).kept_written;
  return kw && (!kw->keeps_for || kw->keeps_for(df, step));
}

py::object type_keeping(py::handle step, Eng e, py::handle into) { return type_kept(step).keeping(step, e, into); }

py::object type_kept_survey(py::handle step, Eng e, py::handle into) {
  return type_kept(step).surveying(step, e, into);
}

py::object type_made_types(py::handle input_types, py::handle step) {
  return type_kept(step).made_types(input_types, step);
}

py::object type_kept_known(py::handle kept, Eng e, py::handle step, const py::list& cells, bool& made) {
  return type_kept(step).known(kept, e, step, cells, made);
}

const KeptWritten type_written_kept{
    .keeps_for = type_keeps_written,
    .keeping = type_keeping,
    .made_types = type_made_types,
    .surveying = type_kept_survey,
    .known = type_kept_known,
};

}  // namespace

const LazyWork change_type_work{.at_step = type_at_step,
                                .known = type_known,
                                .types = type_types,
                                .params = type_params,
                                .part = type_part,
                                .own = type_own,
                                .after = type_after,
                                .called = "change of type",
                                .declared_for = type_declared,
                                .by_position = true,
                                .kept_written = &type_written_kept};

py::object converted_as_pandas(py::object df, py::handle name, ColumnType to) {
  const Eng e = engine_of(df);
  const ColumnPieces* p = pieces_of(e);
  if (!p || to != ColumnType::date_time) return py::object();
  dates_converted(df, name, df.attr("__getitem__")(name), e, p->library());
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

py::object dropped_as_pandas(py::object df, py::handle names, const py::list& listed) {
  const Eng e = engine_of(df);
  if (e == Eng::DASK || e == Eng::SPARK) {
    py::object dropped = e == Eng::DASK ? dask_dropped(df, listed) : spark_dropped(df, listed);
    if (dropped) return dropped;
  }
  py::dict k;
  k["columns"] = names;
  return df.attr("drop")(**k);
}

}  // namespace wrangle
