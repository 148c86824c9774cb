// The step kinds' declarations (see step_kinds.hpp), in one table.
#include "step_kinds.hpp"

#include <iterator>

#include "executor.hpp"
#include "filter_query.hpp"
#include "formula.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace wrangle {
namespace {

// A parameter of the step where it has one, else None.
py::object given(py::handle step, const char* key) { return has_param(step, key) ? param(step, key) : py::none(); }

// The labels of `names` (a list, or one label) the input has, in the input's order.
py::list of_input(py::handle names, const py::list& input) {
  py::list out;
  if (names.is_none()) return out;
  py::list listed;
  if (PyList_Check(names.ptr()) || PyTuple_Check(names.ptr())) {
    for (py::handle n : names) listed.append(n);
  } else {
    listed.append(names);
  }
  for (py::handle label : input)
    if (vmr::contains(listed, label) && !vmr::contains(out, label)) out.append(label);
  return out;
}

StepColumns every_column(py::handle, const py::list&, py::handle) {
  StepColumns c;
  c.every = true;
  c.made_known = false;
  return c;
}

StepColumns nothing_read(py::handle, const py::list&, py::handle) {
  StepColumns c;
  c.keeps_others = false;
  c.made_known = false;
  return c;
}

StepColumns deleted(py::handle step, const py::list& input, py::handle) {
  StepColumns c;
  c.drops = of_input(given(step, "COLUMN_LIST"), input);
  return c;
}

StepColumns renamed(py::handle step, const py::list&, py::handle) {
  StepColumns c;
  c.renames[given(step, "FROM_COLUMN_NAME")] = given(step, "TO_COLUMN_NAME");
  return c;
}

// One column read and changed in place.
StepColumns one_changed(py::handle step, const py::list& input, py::handle) {
  StepColumns c;
  c.reads = of_input(given(step, "COLUMN_NAME"), input);
  c.writes = c.reads;
  return c;
}

// The query as the filter step runs it on the frame (the engine's rewriting of the expression), or
// with the labels alone as pandas runs it.
StepColumns filtered(py::handle step, const py::list& input, py::handle frame) {
  StepColumns c;
  py::object query = frame.is_none() ? py::object(ns("WrangleC").attr("_convert_filter_to_query")(
                                           given(step, "FILTER_EXPRESSION"), ns("VMREng").attr("PANDAS")))
                                     : py::object(step_query_text(frame, step));
  c.reads = query_reads(query, input, c.every);
  return c;
}

StepColumns formula(py::handle step, const py::list& input, py::handle) {
  StepColumns c;
  c.reads = of_input(formula_columns(given(step, "FORMULA_EXPRESSION")), input);
  c.writes.append(given(step, "NEW_COLUMN_NAME"));
  return c;
}

// A one-hot or a split: the column read, the columns made known only from its values.
StepColumns made_from_values(py::handle step, const py::list& input, py::handle) {
  StepColumns c;
  c.reads = of_input(given(step, "COLUMN_NAME"), input);
  c.made_known = false;
  return c;
}

StepColumns categories_mapped(py::handle step, const py::list& input, py::handle) {
  StepColumns c;
  c.reads = of_input(given(step, "COLUMN_NAME"), input);
  py::object name = given(step, "COLUMN_NAME"), suffix = given(step, "COLUMN_SUFFIX");
  if (!name.is_none() && !suffix.is_none()) c.writes.append(py::str(name) + py::str("_") + py::str(suffix));
  return c;
}

// Where the frame is given, the columns as the step fills them by their types (missing_choice:
// without a value of the user's, a custom fill reads and fills the number columns alone); with the
// labels alone, the columns it names.
StepColumns missing(py::handle step, const py::list& input, py::handle frame) {
  StepColumns c;
  const std::string technique = py::str(given(step, "HANDLE_MISSING_TECHNIQUE"));
  if (!frame.is_none()) {
    const MissingChoice choice = missing_choice(frame.attr("dtypes"), step, false);
    c.reads = choice.every ? input : of_input(choice.columns, input);
  } else {
    py::object listed = given(step, "COLUMN_LIST");
    const bool none_listed = listed.is_none() || py::len(listed) == 0;
    // delete and custom without a list read every column; the statistics without one change none
    c.reads = none_listed && (technique == "delete" || technique == "custom") ? input : of_input(listed, input);
  }
  if (technique != "delete") c.writes = c.reads;
  return c;
}

// A delete of missing values drops rows, and a custom fill of every column with a value of the
// user's fills the whole frame: each makes a frame of its own; the other techniques set the columns
// they fill in the given frame.
GivenFrame missing_given(py::handle step) {
  const std::string technique = py::str(given(step, "HANDLE_MISSING_TECHNIQUE"));
  if (technique == "delete") return GivenFrame::untouched;
  py::object listed = given(step, "COLUMN_LIST");
  const bool none_listed = listed.is_none() || py::len(listed) == 0;
  const bool valued = !given(step, "HANDLE_MISSING_CUSTOM_VALUE").is_none();
  return technique == "custom" && none_listed && valued ? GivenFrame::untouched : GivenFrame::in_place;
}

// The sort's keys as pandas' sort_values takes them: a list's labels, anything else one label (a
// tuple labels a column of levels).
StepColumns sorted_by(py::handle step, const py::list& input, py::handle) {
  StepColumns c;
  py::object keys = given(step, "COLUMN_LIST");
  if (keys.is_none()) return c;
  py::list listed;
  if (PyList_Check(keys.ptr())) {
    for (py::handle key : keys) listed.append(key);
  } else {
    listed.append(keys);
  }
  for (py::handle label : vmr::snapshot(input))  // (labels' == may run Python code)
    if (vmr::contains(listed, label) && !vmr::contains(c.reads, label)) c.reads.append(label);
  return c;
}

StepColumns grouped(py::handle step, const py::list& input, py::handle) {
  StepColumns c;
  c.keeps_others = false;
  py::object aggregations = given(step, "GROUP_BY_AGG_DICT");
  if (!py::isinstance<py::dict>(aggregations)) {
    c.every = true;
    return c;
  }
  py::list named;
  for (py::handle key : given(step, "COLUMN_LIST")) named.append(key);
  for (auto [column, names] : py::reinterpret_borrow<py::dict>(aggregations)) {
    named.append(column);
    for (py::handle agg : names) c.writes.append(py::str(column) + py::str("_") + py::str(agg));
  }
  c.reads = of_input(named, input);
  for (py::handle label : input)
    if (!vmr::contains(c.reads, label)) c.drops.append(label);
  return c;
}

// The left key (none in a cross join); the left columns the right frame has too are read as well
// (their labels depend on both sides), where the step holds its right frame.
StepColumns joined(py::handle step, const py::list& input, py::handle) {
  StepColumns c;
  c.made_known = false;
  py::object right = vmr::guard_exception([&] { return join_right_of(step); },
                                          [](py::error_already_set& e) -> py::object {
                                            if (!e.matches(PyExc_Exception)) throw;
                                            return py::none();
                                          });
  const bool cross = vmr::guard_exception([&] { return join_args_of(step).cross; },
                                          [](py::error_already_set& e) {
                                            if (!e.matches(PyExc_Exception)) throw;
                                            return false;
                                          });
  py::object key = cross ? py::object(py::none()) : given(step, "LEFT_KEY_COLUMN_NAME");
  py::object theirs = vmr::has_attr(right, "columns") ? py::object(right.attr("columns")) : py::object(py::list());
  for (py::handle label : input)
    if (((!key.is_none() && equals(label, key)) || vmr::contains(theirs, label)) && !vmr::contains(c.reads, label))
      c.reads.append(label);
  return c;
}

const StepKind kKinds[] = {
    // Lazy engines: the engine's own read.
    {.kind = "LOAD",
     .rows = KindRows::whole,
     .given = GivenFrame::untouched,
     .columns = nothing_read,
     .handled = false,
     .types = {"the source's own", TypesRead::none},
     .verb = R"~(`load(conn_conf_file=None, conn_conf_json=None, engine='PANDAS')`)~",
     .parameters = R"~(`CONN_CONF`: a connection configuration or its dictionary form, or `CONN_CONF_FILE`: the path of a file holding its JSON (see "Connections and joins"); `NODE_ENG_CONF` (optional): the engine configuration on a node)~"},
    // Lazy engines: the engine's own write.
    {.kind = "SAVE",
     .rows = KindRows::whole,
     .given = GivenFrame::untouched,
     .columns = every_column,
     .types = {"its input's", TypesRead::every},
     .verb = R"~(none: `dp.run_step(Step(StepType.SAVE, {...}))` (`save(conn_conf_file=None, conn_conf_json=None, timeout_min=600)` has a node export the data without recording a step))~",
     .parameters = R"~(`CONN_CONF` or `CONN_CONF_FILE`: where the data goes; locally a `DiskioConnConf` gets one CSV file (UTF-8, no index), an `InMemoryConnConf` a copy of the frame)~"},
    // At the step: nothing: a side's columns a row may lack are declared with the gap whatever the rows; the first rows
    // tell what pandas refuses. Lazy engines: the executor, the whole result its own: Dask merges each partition with a
    // small right frame as carried parts, else Dask's merge; pandas on Spark's join of Spark's own expressions.
    {.kind = "JOIN",
     .rows = KindRows::joined,
     .given = GivenFrame::untouched,
     .columns = joined,
     .work = &join_work,
     .types = {"pandas' merge of no rows of both sides' types, widened where rows may meet none (merged_as_pandas.cpp)", TypesRead::every},
     .verb = R"~(`join(left_key_col_name, right_key_col_name, conn_conf_file=None, conn_conf_json=None, right_sheetmodel_name=None, join_technique='Left', suffix_for_overlap='_right', summary_column=False)`)~",
     .parameters = R"~(`CONN_CONF` or `CONN_CONF_FILE`: the right-hand data (locally an `InMemoryConnConf` only); `LEFT_KEY_COLUMN_NAME`, `RIGHT_KEY_COLUMN_NAME`: the key columns; `JOIN_TECHNIQUE`: `left`, `right`, `inner`, `outer` or `cross`, in any case; `JOIN_SUFFIX_FOR_OVERLAP`: added to the right-hand labels the left has too; `JOIN_SUMMARY_COLUMN`: `False`, `True` (a column `_join_summary`) or a column name, holding `both`, `left_only` or `right_only`; optional: `RIGHT_SHEETMODEL_NAME`, `RIGHT_SHEETMODEL_UUID`, `NODE_ENG_CONF`)~"},
    // Lazy engines: the engine's own drop.
    {.kind = "DELETE_COLUMNS",
     .rows = KindRows::each_row,
     .given = GivenFrame::untouched,
     .columns = deleted,
     .types = {"its input's", TypesRead::every},
     .verb = R"~(`delete_columns(column_list)`)~",
     .parameters = R"~(`COLUMN_LIST`: the labels of the columns to drop)~"},
    // Lazy engines: the engine's own rename.
    {.kind = "RENAME_COLUMN",
     .rows = KindRows::each_row,
     .given = GivenFrame::untouched,
     .columns = renamed,
     .types = {"its input's", TypesRead::every},
     .verb = R"~(`rename_column(from_column_name, to_column_name)`)~",
     .parameters = R"~(`FROM_COLUMN_NAME`, `TO_COLUMN_NAME`)~"},
    // At the step: Date Time of texts: the column's format (its first text that has one), the dates its reading loses,
    // whether its texts end with several zone offsets; Boolean of texts: whether a text is no Boolean; Text of dates or
    // durations: how finely the whole column is written; Integer: that every part converts; Decimal: the type pandas
    // gives the whole column. Lazy engines: the executor: Text, Integer, Decimal, Boolean: the engine's own conversion
    // (Dask's astype, Spark's casts), else pandas' on each part of the column; Date Time of texts: pandas' reading with
    // the column's format on each part of the column.
    {.kind = "CHANGE_COLUMN_TYPE",
     .rows = KindRows::each_row,
     .given = GivenFrame::in_place,
     .columns = one_changed,
     .work = &change_type_work,
     .types = {"the conversion's declared type (converted_as_pandas.cpp, lazy_dates.cpp)", TypesRead::read},
     .verb = R"~(`change_column_type(column_name, column_type)`)~",
     .parameters = R"~(`COLUMN_NAME`; `COLUMN_TYPE`: `Text` (or `String`), `Integer`, `Decimal` (or `Double`), `Date Time` (or `DateTime`), `Boolean` (texts true/false, 1/0, yes/no in any case))~"},
    // At the step: where rows after the first could fail the test: pandas' test of the first rows; where other rows
    // could fail, a row that fails marked in one pass (pandas on Spark), or every row, the frame below its formula
    // columns kept (Dask). Lazy engines: the executor, whole: Spark's own test where it answers as pandas does, else
    // pandas' test on the columns it reads, the others carried.
    {.kind = "RUN_FILTER",
     .rows = KindRows::each_row,
     .given = GivenFrame::untouched,
     .columns = filtered,
     .work = &filter_work,
     .types = {"its input's (the executor checks the plan's types against them)", TypesRead::every},
     .verb = R"~(`filter(filter_expression)`)~",
     .parameters = R"~(`FILTER_EXPRESSION`: the condition of the rows kept, over `col[name]`, for example `col[channel] != 'test' and col[qty] > 0`)~"},
    // Lazy engines: the executor: the engine's own arithmetic, else the formula on each part of the columns it reads,
    // set as the column in place; a formula of the rows' positions its own.
    {.kind = "RUN_FORMULA",
     .rows = KindRows::each_row,
     .given = GivenFrame::in_place,
     .columns = formula,
     .work = &formula_work,
     .types = {"the rule over the input's types, with pandas' answer on the frame's first rows (formula_as_pandas.cpp)", TypesRead::read, true},
     .verb = R"~(`run_formula(new_column_name, formula_expression)` (the functions given to `register_udf_code(udf)` go along))~",
     .parameters = R"~(`NEW_COLUMN_NAME`; `FORMULA_EXPRESSION`: a formula of the formula list below, for example `ROUND(col[qty] * col[price], 2)`; optional: `UDF_DEF_CODE_LIST` (the sources of user-defined functions it calls), `FORMULA_RETURN_TYPE` (the type Dask declares for the new column before computing it: `Text`, `Integer`, `Decimal`, `Date Time`, `Boolean` or a numpy type name; pandas ignores it))~"},
    // At the step: the column's categories. Lazy engines: the executor: pandas' indicators on each part of the column
    // read, beside the frame (Dask); Spark's own comparisons (pandas on Spark).
    {.kind = "ONE_HOT",
     .rows = KindRows::each_row_of_all_values,
     .given = GivenFrame::beside,
     .columns = made_from_values,
     .work = &one_hot_work,
     .types = {"pandas' indicator columns of the categories found, from the prefix (encoded_as_pandas.cpp)", TypesRead::read},
     .verb = R"~(`one_hot(column_name, column_prefix)`)~",
     .parameters = R"~(`COLUMN_NAME`; `COLUMN_PREFIX`: the indicator columns are named `<prefix>_<value>`, one per distinct value; the column stays)~"},
    // At the step: the column's sorted distinct values. Lazy engines: the executor: the engine's own map (Dask) or
    // comparisons (pandas on Spark), assigned as a column.
    {.kind = "CATEGORICAL_MAP",
     .rows = KindRows::each_row_of_all_values,
     .given = GivenFrame::in_place,
     .columns = categories_mapped,
     .work = &categorical_map_work,
     .types = {"int64, float64 where a distinct value is missing (encoded_as_pandas.cpp)", TypesRead::none},
     .verb = R"~(`categorical_map(column_name, column_suffix)`)~",
     .parameters = R"~(`COLUMN_NAME`; `COLUMN_SUFFIX`: a column `<column>_<suffix>` holds the codes 1, 2, ... of the sorted distinct values (a missing value stays missing); the mapping is printed)~"},
    // At the step: the split's width. Lazy engines: the executor: the engine's own split, each part assigned as a
    // column.
    {.kind = "SPLIT_COLUMN",
     .rows = KindRows::each_row_of_all_values,
     .given = GivenFrame::untouched,
     .columns = made_from_values,
     .work = &split_work,
     .types = {"the type pandas' split gives the parts of a column of the input's type (encoded_as_pandas.cpp)", TypesRead::read},
     .verb = R"~(`split_column(column_name, split_using)`)~",
     .parameters = R"~(`COLUMN_NAME`; `SPLIT_USING`: the separator; the parts become `<column>_1`, `<column>_2`, ...; optional: `NUMBER_OF_SPLITS` (default -1: at every separator; on Dask at most 10))~"},
    // At the step: whether a filled column misses a cell, where pandas' fill refuses or retypes it; the statistics a
    // fill takes (pandas on Spark's in one job; on Dask the average of nullable whole numbers); the columns an
    // interpolation reads, whole. Lazy engines: the executor: the engine's own dropna and fillna, pandas' interpolation
    // of the columns computed whole (missing_cells.cpp).
    {.kind = "HANDLE_MISSING",
     .rows = KindRows::technique,
     .given = GivenFrame::in_place,
     .columns = missing,
     .work = &missing_work,
     .given_for = missing_given,
     .types = {"pandas' fill's type over the input's types (fill_plans.cpp)", TypesRead::read},
     .verb = R"~(`handle_missing(technique, column_list, custom_value)`: all three required, so a `delete` takes a custom value too (`dp.handle_missing("delete", ["city"], "")`))~",
     .parameters = R"~(`HANDLE_MISSING_TECHNIQUE`: `delete` (the rows with a missing value), `custom` (fill in the custom value), `minimum`, `average`, `maximum` (of the column), `polynomial` (interpolation of order 3); optional: `COLUMN_LIST` (default `[]`: every column for `delete` and `custom`, none for the others), `HANDLE_MISSING_CUSTOM_VALUE` (read by `custom` only; without it, or `None`, 0 fills the number columns and the others keep their gaps, with a note; a text of a whole number fills an integer, of another number a decimal, any other text itself))~"},
    // At the step: whether the column holds the old value (or misses a cell), where pandas' type depends on it. Lazy
    // engines: the executor: the engine's own replace and fillna; on Dask pandas' replace on each part of a column of
    // objects.
    {.kind = "UPDATE_VALUES",
     .rows = KindRows::each_row,
     .given = GivenFrame::in_place,
     .columns = one_changed,
     .work = &update_work,
     .types = {"pandas' replace's or fill's type over the input's type (fill_plans.cpp)", TypesRead::read},
     .verb = R"~(`update_values(column_name, old_value, new_value)`)~",
     .parameters = R"~(`COLUMN_NAME`; `OLD_VALUE`, `NEW_VALUE`: texts, read in the column's type; `OLD_VALUE` None fills the missing cells with `NEW_VALUE`, `NEW_VALUE` None makes the `OLD_VALUE` cells missing)~"},
    // Lazy engines: the user's code.
    {.kind = "RUN_CODE",
     .rows = KindRows::whole,
     .given = GivenFrame::beside,
     .columns = every_column,
     .types = {"the user's code's answer", TypesRead::none},
     .verb = R"~(`run_custom_code(custom_function)`)~",
     .parameters = R"~(`CODE_BLOCK`: the source of a function that takes the frame and returns the new one (it imports what it uses; see "Worth knowing"); `CODE_BLOCK_IS_ENCODED`: `True` when the source is Base64 of its UTF-8 text)~"},
    // At the step: Dask: the first key's ranges and the frame's rows (a sort in one task), in one pass over the frame
    // kept. Lazy engines: the executor, whole: Dask's ranged sort or its sort in one task (sort_ranges.cpp), pandas on
    // Spark's sort with missing cells last.
    {.kind = "SORT",
     .rows = KindRows::reordered,
     .given = GivenFrame::untouched,
     .columns = sorted_by,
     .work = &sort_work,
     .types = {"its input's (the executor checks the plan's types against them)", TypesRead::every},
     .verb = R"~(`sort_column(column_list, ascending)`)~",
     .parameters = R"~(`COLUMN_LIST`; optional: `ASCENDING_LIST`, one `True` or `False` per column (default `[]`: all ascending); missing cells come last)~"},
    // At the step: the groups pandas answers itself, computed from the rows gathered by key; the refusals its form and
    // types decide. Lazy engines: the executor: the engine's own group by in pandas' order and the rule's types, else
    // pandas' answer on the rows gathered by key, as a frame of the engine.
    {.kind = "GROUP_BY",
     .rows = KindRows::gathered,
     .given = GivenFrame::untouched,
     .columns = grouped,
     .work = &group_by_work,
     .types = {"the rule over the keys' and values' types: pandas' aggregations of made-up rows of them, sums of small whole numbers in 64 bits (grouped_as_pandas.cpp); pandas' answer's where computed at the step", TypesRead::read},
     .verb = R"~(`group_by_column(columns, aggregation)`)~",
     .parameters = R"~(`COLUMN_LIST`: the key columns; `GROUP_BY_AGG_DICT`: a column name to a list of aggregations, by pandas' names: `count`, `size`, `sum`, `mean`, `median`, `min`, `max`, `std`, `var`, `sem`, `prod`, `first`, `last`, `nunique`, `skew`, `any`, `all`, `idxmin`, `idxmax`; the result has the keys and one column `<column>_<aggregation>` per pair)~"},
};

}  // namespace

const StepKind* step_kinds_table(size_t& count) {
  count = std::size(kKinds);
  return kKinds;
}

const StepKind* step_kind_of(py::handle step) {
  py::object kind = py::reinterpret_borrow<py::object>(step).attr("step_type");
  py::object kinds = ns("StepType");
  for (const StepKind& k : kKinds)
    if (vmr::has_attr(kinds, k.kind) && equals(kind, kinds.attr(k.kind))) return &k;
  return nullptr;
}

StepColumns step_columns(py::handle step, const py::list& input, py::handle frame) {
  const StepKind* k = step_kind_of(step);
  if (!k) return every_column(step, input, frame);
  return k->columns(step, input, frame);
}

GivenFrame step_given_frame(const StepKind& k, py::handle step) { return k.given_for ? k.given_for(step) : k.given; }

GivenFrame step_given_frame(py::handle step) {
  const StepKind* k = step_kind_of(step);
  return k ? step_given_frame(*k, step) : GivenFrame::beside;
}

bool step_made_row_by_row(py::handle step) {
  const StepKind* k = step_kind_of(step);
  if (!k) return false;
  if (k->rows == KindRows::each_row) return true;
  if (k->rows != KindRows::technique || !has_param(step, "HANDLE_MISSING_TECHNIQUE")) return false;
  py::object technique = param(step, "HANDLE_MISSING_TECHNIQUE");
  // a fill with a column's statistic reads every row
  return equals(technique, py::str("delete")) || equals(technique, py::str("custom"));
}

namespace {

const char* given_text(GivenFrame given) {
  return given == GivenFrame::untouched ? "untouched" : given == GivenFrame::in_place ? "in place" : "beside";
}

const char* rows_text(KindRows rows) {
  switch (rows) {
    case KindRows::each_row: return "each row";
    case KindRows::each_row_of_all_values: return "each row, by every row's values";
    case KindRows::technique: return "each row for some techniques";
    case KindRows::reordered: return "reordered";
    case KindRows::gathered: return "gathered";
    case KindRows::joined: return "joined";
    case KindRows::whole: return "whole";
  }
  return "";
}

py::dict step_columns_op(py::handle step, py::handle columns) {
  // a frame: its labels, and the frame itself for its types and engine
  const bool frame = vmr::has_attr(columns, "columns") && vmr::has_attr(columns, "dtypes");
  py::list input;
  for (py::handle label : frame ? py::object(columns.attr("columns")) : py::reinterpret_borrow<py::object>(columns))
    input.append(label);
  StepColumns c = step_columns(step, input, frame ? columns : py::handle(py::none()));
  const StepKind* k = step_kind_of(step);
  py::dict out;
  out["reads"] = c.every ? py::object(py::none()) : py::object(c.reads);
  out["writes"] = c.writes;
  out["drops"] = c.drops;
  out["renames"] = c.renames;
  out["made_known"] = py::bool_(c.made_known);
  out["keeps_others"] = py::bool_(c.keeps_others);
  out["row_by_row"] = py::bool_(step_made_row_by_row(step));
  out["given"] = py::str(given_text(step_given_frame(step)));
  out["lazy_work"] = py::bool_(k && k->work);
  return out;
}

const char* types_read_text(TypesRead reads) {
  return reads == TypesRead::none ? "none" : reads == TypesRead::read ? "the columns it reads" : "every column";
}

py::object step_types_op(py::object df, py::handle step) { return rule_types(df, engine_of(df), step); }

py::list step_kinds_op() {
  py::list out;
  for (const StepKind& k : kKinds) {
    py::dict kind;
    kind["kind"] = py::str(k.kind);
    kind["rows"] = py::str(rows_text(k.rows));
    kind["given"] = py::str(given_text(k.given));
    kind["given_by_step"] = py::bool_(k.given_for != nullptr);
    kind["lazy_work"] = py::bool_(k.work != nullptr);
    kind["types"] = py::str(k.types.rule);
    kind["types_read"] = py::str(types_read_text(k.types.reads));
    kind["types_by_handler"] = py::bool_(k.types.by_handler);
    kind["verb"] = py::str(k.verb);
    kind["parameters"] = py::str(k.parameters);
    out.append(kind);
  }
  return out;
}

}  // namespace

void add_step_kind_ops(vmr::ClassBuilder& cls) {
  cls.static_method({"step_columns", {{"step", "Step"}, {"columns"}}, "dict", vmr::typed<step_columns_op>(),
                     "What the step's kind declares for a frame with the labels `columns`, or for the frame `columns` "
                     "(its types and engine decide some kinds' columns: a fill without a value of the user's, the "
                     "filter's query as the engine rewrites it): `reads` (the columns "
                     "it reads; None: every one, or known only as it runs), `writes`, `drops`, `renames`, "
                     "`made_known` (its new columns are known before it runs), `keeps_others`, `row_by_row`, "
                     "`given` (what it does to the lazy frame it is given: 'untouched', 'in place': its columns "
                     "set there, or 'beside' a frame of its own) and `lazy_work` (the one executor runs it on "
                     "Dask and pandas on Spark)."});
  cls.static_method({"step_types", {{"df"}, {"step", "Step"}}, nullptr, vmr::typed<step_types_op>(),
                     "The answer of the type rule of the step's kind over the types of the lazy frame `df` (Dask, "
                     "pandas on Spark), with what the step knows at the step (computed): a pandas frame of no rows "
                     "of the columns the step writes, or of every column of its result where the kind makes the "
                     "whole result, in the types the engine declares for them; None where the rule reads nothing "
                     "of the input's types (a load, the user's code), or its answer reads what the kind's handler makes "
                     "of the step (`types_by_handler` of step_kinds: a formula's, of the formula as compiled)."});
  cls.static_method({"step_kinds", {}, "list", vmr::typed<step_kinds_op>(),
                     "Every declared step kind, in StepType's order: `kind` (its StepType name), `rows` (how it "
                     "makes its rows: 'each row', 'each row, by every row's values', 'each row for some "
                     "techniques', 'reordered', 'gathered', 'joined' or 'whole'), `given` (as step_columns gives it, "
                     "for the kind's steps unless `given_by_step`: then it depends on the step), `lazy_work`, `types` "
                     "(the rule of its result's types), `types_read` (what the rule reads of the input's types: "
                     "'none', 'the columns it reads' or 'every column'), `types_by_handler` (the rule reads what the kind's "
                     "handler makes of the step), `verb` (the facade's verb that records it) "
                     "and `parameters` (its parameters and the values they accept)."});
}

}  // namespace wrangle
