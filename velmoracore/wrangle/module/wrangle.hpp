// The step engine of module velmoracore.wrangle: the class WrangleC and the helpers its step
// handlers share.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/function.hpp"

namespace wrangle {

// The engines a frame can belong to, as VMREng names them.
enum class Eng { PANDAS, DASK, RAPIDS, RAPIDS_DASK, SPARK, OTHER };

// A name bound in the module's namespace, looked up at the call (a replaced binding is seen).
py::object ns(const char* name);
// WrangleC.get_eng(df), called through the class, and the C++ tag of its result.
py::object engine_member(py::handle df);
Eng engine_of(py::handle df);
// The C++ tag of a VMREng member.
Eng engine_tag(py::handle member);
const char* engine_name(Eng e);

// step.step_params[StepParam.<key>] (the dictionary's KeyError when absent), and `key in params`.
py::object param(py::handle step, const char* key);
bool has_param(py::handle step, const char* key);
// The optional parameter, or `fallback` when the key is absent.
py::object param_or(py::handle step, const char* key, py::handle fallback);

bool truthy(py::handle value);
// Whether `frame` is a Dask frame of an expression (the engines' adapter reads it, engine_parts.cpp).
bool has_expr(py::handle frame);
// The source a pandas frame remembers it was cut from (pandas' mark for its warning on writes into a
// copy of a slice), or None where it remembers none or pandas keeps no such mark; and that source set
// to `was` (None: forgotten), nothing where pandas keeps none. (The engine parts' part _is_copy.)
py::object pandas_cut_from(py::handle frame);
void pandas_set_cut_from(py::handle frame, py::handle was);
bool equals(py::handle left, py::handle right);
bool starts_with(py::handle text, const char* prefix);
// str(value) / format(value, "") as the host's message texts use them.
py::str text_of(py::handle value);
py::str formatted(py::handle value);
// A one-entry keyword dictionary helper for library calls.
py::dict kw();

// Gives `values` back to column `name` of `df`. A pandas Series whose index differs from the
// frame's (after filter, sort, sample or dropna the frame keeps its labels) is placed by position,
// not aligned by label.
void set_column(py::handle df, py::handle name, py::handle values);
// The items of `items` (a list, an Index, any iterable) in a list of ours.
py::list listed(py::handle items);
// The attributes of an instance of one of this module's picklable classes, the state it travels
// with (its __getstate__).
py::dict instance_state(py::handle self);
// `df` with the columns of `other` (made from `df` row for row) after its own, as a left join on the
// index gives them. A Dask frame read from files numbers each partition's rows from 0, where such a
// join would give each row the columns of every row of its label: there they are given partition by
// partition. (Overlapping names are the join's error.)
py::object with_columns_of(py::object df, py::object other, Eng e);

// Steps on the lazy engines (Dask, pandas on Spark) check their work at the step, so a failure is
// raised there, with the kind of error pandas raises, not when the result is computed.
// Dask's made-up rows of a frame (its meta with values), for the columns the frame has now
// (`columns`, a list: those alone).
py::object made_up_rows(py::handle df, py::handle columns = py::handle());
// `work` on the frame's first real row alone (of every column), for a check whose answer is not
// used: a made-up row's tells nothing of it. `reads` (a list): the columns whose values `work`
// reads (a join reads its key's), from first rows whose other cells may not all be known.
void check_on_first_row(py::handle df, Eng e, const std::function<py::object(py::object)>& work, py::handle reads);
// The first rows of the first partition of `kept` (a frame kept on the workers), as a lazy frame
// of one partition: a step that computes from the kept frame anyway fetches them in the same
// computation, and `keep_first_rows` keeps them here, where the later steps' tries on a sample
// start from them instead of a round trip.
py::object first_rows_of(py::handle kept);
void keep_first_rows(py::handle kept, py::handle rows);
// KeyError of the first of `names` the frame has no column of, "no column named ... exists" with the
// frame's columns.
void check_columns_exist(py::handle df, py::handle names);
// When `e` is the failed lookup of one of `names` (the columns a step refers to) that the frame has
// no column of (a KeyError of that name, or the query's NameError), its message becomes "no column
// named ... exists" with the frame's columns (the first ones of a long list); its kind stays.
void name_missing_column(py::error_already_set& e, py::handle df, py::handle names);
// One pass over a lazy column or frame that keeps nothing, so a cell that fails to convert fails
// the step; Spark's conversion failures are raised as `pandas_error`, pandas' kind for them.
void check_computes(py::handle lazy, Eng e, PyObject* pandas_error);
// What `per_part` (a picklable callable) gives for each partition of a Dask column or frame, in
// partition order, from one pass that keeps nothing; where the work fails, the first failing
// partition in column order raises its own error (pandas raises for the first failing cell).
py::list partition_results(py::handle lazy, py::handle per_part);
// Whether a Dask frame is computed by a distributed cluster.
bool dask_on_cluster(py::handle df);
// A Dask collection with its tasks fused, as its persist fuses them (anything else as it is).
py::object fused(py::handle lazy);
// `value` computed where it is lazy (a Dask collection fused first), else `value` itself.
py::object computed_fused(py::handle value);
// Several Dask values computed in one pass (each partition they read is read once), their shuffles
// planned as computed_fused plans them.
py::tuple computed_fused_together(const py::list& values);
// Gives `values` to column `name` of `df` at a step that must compute them: with `check_as`, once
// they compute (check_computes, failures raised as that kind); with a `tally` (a Boolean column of
// the frame's rows), counting its true cells, which is returned (-1 without one). A Dask frame
// computed by a distributed cluster is computed once for both and holds the result, kept on the
// workers, so the frame's later computations do not make that pass again.
long long assign_computed(py::handle df, py::handle name, py::handle values, py::handle tally, Eng e,
                          PyObject* check_as);
// A Dask frame whose sorts and set_index of dask's own (made by a user's code) have their partition
// ranges found now, at the step: dask finds them with a computation it starts while it plans a later
// one, which on a distributed scheduler running in this process can wait forever (see sort_ranges.cpp).
py::object with_sort_ranges(py::object df);
// Keeps a Dask frame computed by a distributed cluster on the workers, in place (its expression
// then reads the kept partitions), unless it is made from kept partitions partition by partition
// already (costs_more_than_kept: a frame sorted from kept partitions is kept, or each step after
// the sort would shuffle them again): for a step that looks at the data before it builds its work
// on it, so the source is read once. True when it was kept now.
bool keep_on_cluster(py::handle df, Eng e);
// Whether keep_on_cluster would keep the frame (it is left as it is).
bool would_keep_on_cluster(py::handle df, Eng e);
// Dask's persist of `planned` (a frame planned already) on its cluster, the plan held until the
// cluster has read it (see lazy.cpp): every persist of this layer goes through here.
py::object persisted(py::handle planned);

// A fill of the missing cells of columns `names` of a lazy frame with one value, checked at the step
// as pandas checks it, on made-up cells of each column's type: where pandas refuses the value for
// the type (and the column has a missing cell, found in one pass only then) its error is raised.
// On pandas on Spark, whose columns hold one type of value each (categorical ones as codes), a
// value its column cannot hold is refused the same way (TypeError), and the plan gives the
// columns the fill changes, each with the value in the form pandas reads it (2.0 into whole
// numbers is 2). Columns without a cell to fill, and cells the value leaves missing, are not in it.
// On pandas on Spark, which gives back its own column types after a fill (int64 for Int64), the plan
// also gives the type pandas' fill leaves (see with_type); on Dask, where pandas' fill changes the
// column's type (and the column misses a cell), that type, which every partition is to take.
struct FillPlan {
  py::list columns;
  py::dict values;  // column -> its value
  py::dict dtypes;  // column -> the type pandas' fill leaves, where the engine's would differ
};
// What a plan asks of the data (whether columns hold cells it would change), apart from its making,
// so that a step computes it with what else it must know, in one pass: `asking`, the plan gives the
// questions as the lazy answers to compute (`asked`) and takes none of the cells held (its plan is
// then of no use); else it takes `answers`, those computed, in the order asked.
struct PlanQuestions {
  bool asking = true;
  py::list asked;
  py::list answers;
  size_t next = 0;
};
FillPlan plan_fill(py::handle df, Eng e, py::handle names, py::handle value, PlanQuestions* questions = nullptr);
// The replacement of `old_value` by `new_value` (pandas' value: NaN to blank) in column `name` of a
// lazy frame, refused at the step where pandas refuses it for the column's type (and the column
// holds `old_value`). `changes` is false where pandas changes no cell. On pandas on Spark, which
// casts the values to the column's type before comparing, the plan gives the values in the form
// the column holds (None to blank) and the column's type where pandas keeps it; a new value of
// another type than the column's, which pandas takes by turning the column into one of objects,
// is refused (TypeError) where the column holds the old value. On Dask, where pandas' replacement
// changes the column's type, the plan gives that type (every partition is to take it), found with
// whether the column holds the old value at all.
struct ReplacePlan {
  bool changes = true;
  py::object old_value;
  py::object new_value;
  py::object dtype;  // empty: the engine's own
};
ReplacePlan plan_replace(py::handle df, Eng e, py::handle name, py::handle old_value, py::handle new_value,
                         PlanQuestions* questions = nullptr);
// `column` in pandas' column type `dtype` where the engine gave another (nothing to do for an empty
// `dtype`; on pandas on Spark, where pandas' type is the one of objects, which Spark columns are not,
// the column is declared so).
py::object with_type(py::object column, py::handle dtype, Eng e);

// Whether a frame holds a categorical column.
bool has_categorical_column(py::handle df);
// Dask cannot compute a frame of several partitions with a categorical column and two columns of
// one name (`name`): the step refuses it with this ValueError, ending with `remedy`.
[[noreturn]] void refuse_dask_namesakes(py::handle name, const char* remedy);

// A pandas-on-Spark categorical column as the values it stands for (its Spark column holds codes;
// missing stays missing).
py::object spark_decoded(py::handle column);

// A join's keys and the keywords of pandas' merge for it (`how`, `suffixes`, `indicator`, and
// `left_on`/`right_on` unless it is a cross join).
struct JoinArgs {
  py::object left_key;
  py::object right_key;
  py::str technique;
  bool cross = false;
  py::dict merge_kw;
  // pandas on Spark: the right frame, handed over in memory, holds each key once (a left row meets
  // one right row at most)
  bool right_keys_unique = false;
  // Dask: pandas' join of no rows of both sides' types as the rule of the join's types made it (the
  // merge keywords, the left frame's types and the right frame as they are here), which Dask's
  // description of each partition's merge is; empty: made again
  py::object no_rows_joined = py::object();
};
// The join step's keys and merge keywords, its parameters read in their order (io.cpp).
JoinArgs join_args_of(py::handle step);
// The join step's right frame: its in-memory connection's `df` (io.cpp).
py::object join_right_of(py::handle step);

// Whether `dtype` is pandas' categorical type.
bool categorical_type(py::handle dtype);
// Whether a categorical type's categories are whole numbers or Booleans.
bool whole_categories(py::handle dtype);
// Whether pandas' merge converts keys of these types before it compares them (join.cpp).
bool pandas_converts_keys(py::handle left_dtype, py::handle right_dtype);

// ---- The filter's pandas work, which the engine layer's declared filter runs (filter.cpp) --------

// The filter step's query, checked (filter.cpp; its structure in filter_query.hpp).
struct FilterQuery;
// pandas' row mask (numpy Booleans) by which the query picks rows of the pandas frame `rows`, or
// pandas' error where the query fails on them; `rows_decide` (when given) tells whether other rows
// could fail where these do not.
// `texts_seen`: the columns the query's text tests read are known to take pandas' text accessor
// as whole columns (whole_columns_take_text), so a part of no text answers as its cells do there.
py::object filter_rows_mask(py::object rows, const FilterQuery& q, bool* rows_decide, bool texts_seen = false);
// The step's failure on `rows`, rows of the frame that the query fails on: pandas' own error.
[[noreturn]] void filter_failed_on(py::object rows, const FilterQuery& q);
// The filter step on one pandas part of a lazy frame (a __filter_part__, picklable by its query
// text): the rows the query keeps, or with `mask` the part's row mask. `texts_seen`: as
// filter_rows_mask's.
py::object filter_part(py::str text, bool mask, bool texts_seen = false);
// Whether `self`, a part's work, was told that the columns the text tests read hold a text.
bool texts_seen_of(py::handle self);
// The state a part's work travels with: the query text, `mask` and `texts_seen`.
py::dict filter_part_getstate(py::handle self);

// What a missing-values step treats, from its parameters and the input's types (`dtypes`, by label;
// missing.cpp): its technique (an unknown one refused, AttributeError), the columns listed (in list
// order), whether it treats the whole frame (delete and custom without a list), and a custom fill's
// value. A custom fill without a value of the user's fills the number columns only, in place
// (`note`: the step's note names the others).
struct MissingChoice {
  std::string technique;
  py::list columns;
  bool every = false;
  py::object fill;
  const char* statistic = nullptr;  // pandas' name of a fill's statistic: "min", "mean", "max"
};
MissingChoice missing_choice(py::handle dtypes, py::handle step, bool note);
// A column type the missing-values step fills as numbers (its text names whole or floating-point
// numbers, nullable ones among them).
bool missing_number_type(std::string dtype);
// The column an update of values changes and its old and new value cast as the column holds its
// values (missing.cpp).
struct UpdateChoice {
  py::object column;
  py::object old_value;
  py::object new_value;
};
UpdateChoice update_choice(py::handle dtypes, py::handle step);
// The group by's column names, <column>_<aggregation>, in the order of its dictionary of
// aggregations (groups.cpp).
py::list group_by_names(py::handle aggregations);

// The order in which distinct values are coded: the host's sort, and for values of unlike types
// that do not compare, by type name and then text form. Missing values are left out.
py::list sorted_distinct(py::handle values);
bool is_missing(py::handle value);

// Building the class, one group of operations per source file, in the order of the class.
void add_engine_ops(vmr::ClassBuilder& cls);     // __init__, get_eng, formula seam, run_step
void add_column_ops(vmr::ClassBuilder& cls);     // delete, rename, change type
void add_filter_ops(vmr::ClassBuilder& cls);     // filter rewriting, checking and running
void add_io_ops(vmr::ClassBuilder& cls);         // save, join
void add_encoding_ops(vmr::ClassBuilder& cls);   // one-hot, categorical map, split
void add_missing_ops(vmr::ClassBuilder& cls);    // handle missing, node-only infer, update values
void add_code_ops(vmr::ClassBuilder& cls);       // remove_indents, custom code
void add_order_ops(vmr::ClassBuilder& cls);      // sort, group by (groups.cpp), custom function source
void add_sample_ops(vmr::ClassBuilder& cls);     // sample
void add_formula_ops(vmr::ClassBuilder& cls);    // registered UDF code lists
void add_node_ops(vmr::ClassBuilder& cls);       // node-only analysis
void add_filter_part_class(vmr::ModuleContext& ctx);  // the picklable filter of one partition
void add_group_part_classes(vmr::ModuleContext& ctx);  // the picklable group-by work of one partition
void add_rows_from_class(vmr::ModuleContext& ctx);
void add_inner_merge_class(vmr::ModuleContext& ctx);  // the picklable inner join of one partition
void add_matched_rows_class(vmr::ModuleContext& ctx);  // the right rows a Dask join's parts matched
void add_right_alone_class(vmr::ModuleContext& ctx);   // the right rows no part matched
void add_text_key_merge_class(vmr::ModuleContext& ctx);  // the picklable join of one partition keyed by texts
void add_join_declared_class(vmr::ModuleContext& ctx);  // a Dask join's partition in its declared types
// The Dask expression classes made on first use (their base is Dask's), found by name by pickles:
// the sort of ranged partitions, and the partitions given the count of the rows before them.
py::object ranged_sort_type();
py::object rows_before_type();    // the picklable numbering of one partition's rows
py::object carried_parts_type();  // the picklable work on each partition that carries the columns it does not read
void add_sort_ranges_class(vmr::ModuleContext& ctx);  // the picklable range pass of one partition of a sort key

// The declared type of a data-frame argument.
inline constexpr const char* kFrame =
    "Union[pd.DataFrame, 'DaskDataFrame', 'RapidsDataFrame', 'RapidsDaskDataFrame', 'SparkPandasDataFrame']";

// WrangleC.run_step_with_notes: the frame `engine.run_step` gives and the notes of the step.
py::tuple run_step_with_notes(py::handle engine, py::object df, py::object step);

// A remark about a step that succeeds (values it could not keep, columns it left alone): while
// WrangleC.run_step_with_notes runs the step it goes with the step's outcome, otherwise to
// standard output.
void step_note(py::handle text);

// The Date Time reading of one column (dates.cpp): the converted column, the format every part of
// the column was read with (None: the library's own reading), and the cells of values that were
// there and are missing now (a Boolean column, not computed). `texts`: the column holds texts,
// whose format is inferred from the whole column. `lost`: the count of those cells where the
// reading found it on the way (-1 where they are still to be counted).
struct DateReading {
  py::object values;
  py::object format;
  py::object lost_cells;
  long long lost = -1;
  bool offsets_differed = false;  // the texts held several zone offsets: the dates are in UTC
};
// The reading of a pandas column (or a GPU library's) by `library`, as pandas reads the column whole.
DateReading read_dates(py::object column, py::handle library, Eng e, bool texts);
// The reading of `column` by `to_dates` (the library's to_datetime of the column, given its
// keywords): texts with `format` (None: each text read alone, "mixed"), that of `first`, the
// column's first text with one; in UTC where they end with `several` zone offsets; each part in
// the zone of `first` where `in_first_zone`.
DateReading dates_read(py::object column, Eng e, bool texts, py::handle first, py::handle format, bool several,
                       bool in_first_zone, const std::function<py::object(const py::dict&)>& to_dates);
// Gives column `name` of `df` the reading's values (where it has them: else the frame holds them
// already), its lost values counted at the step where they are still to be counted, and tells the
// step's notes of them (and of several zone offsets).
void dates_given(py::handle df, py::handle name, const DateReading& reading);
// pandas' own reading of date texts, by parts (dates.cpp). The format pandas' guess gives one text
// (None where it has none); a pandas column's first text that has one (None); whether each cell of
// a part is a text with one (a Boolean column labelled like it); and the format a part's texts are
// read with on their own (its first text's, else "mixed"; `first` gets that text).
py::object format_of(py::handle text);
py::object first_formatted(py::handle column);
py::object formatted_marks(py::handle part);
py::object own_format(py::handle texts, py::object& first);
// pandas' reading of one part of a column on its own with `format` (texts with a zone offset in UTC).
py::object read_part(py::handle part, py::handle format);
// Whether a format reads a zone offset; whether it reads one at the end of the text.
bool has_zone_offset(py::handle format);
bool offset_at_end(py::handle format);
// The distinct zone offsets (seconds east of UTC) the texts of a pandas column end with, at most
// two, as a column of objects.
py::object zone_offsets(py::handle part);
// The cells of `texts` that hold a value (not missing, nor a text pandas reads as a missing date),
// and of those the ones missing in `read`, their reading.
py::object valued_in(py::handle texts);
py::object lost_in(py::handle texts, py::handle read);
// How many cells lost_in marks, counted over the buffers where the texts are objects.
long long lost_count(py::handle texts, py::handle read);
// What one pass over a part's texts finds of their reading with `format`: the values lost (as
// lost_count counts them) and the distinct zone offsets the texts end with (at most two, where
// asked), found from the texts' bytes for the plain ISO forms, pandas reading only the texts the
// bytes do not decide. Nothing where the format is of another form or the part holds other cells
// than texts and missing ones: pandas reads it whole.
struct TextsSurveyed {
  long long lost = 0;
  std::set<int> offsets;
};
std::optional<TextsSurveyed> surveyed_in_place(py::handle texts, py::handle format, bool offsets);
// The classes of Date Time's reading that travel to the engines' workers (lazy_dates.cpp).
void add_date_probe_class(vmr::ModuleContext& ctx);

// ---- Change of type and rename (columns.cpp, conversions.cpp) ------------------------------------

// The types a column's type is changed to.
enum class ColumnType { text, integer, decimal, date_time, boolean };
// The pandas frame `df` with its column `name` changed to `to` as the pandas engine's step changes
// it, in place (columns.cpp).
void changed_on_pandas(py::object df, py::handle name, ColumnType to);

// Whether a column's type is one of texts: objects, pandas' texts.
bool of_text_type(py::handle column);
// pandas' Boolean reading of a pandas column of texts true/false, 1/0, yes/no in any case (and of
// Booleans): pandas' error for the first cell that is none; missing stays missing (NaN), the
// Booleans then held as objects, as they are where `objects`.
py::object booleans_of_texts(py::handle column, bool objects);
// Of a pandas column of texts, the four cells of the Boolean facts (whether a text is no Boolean,
// whether a cell is missing, the first text that is no Boolean and its row label, else None), as a
// pandas column of objects.
py::object boolean_survey(py::handle column);
// Raises pandas' error for the first text that is no Boolean in the facts; whether a cell is
// missing.
bool booleans_checked(const py::list& facts);
// The reading of texts as Booleans through the column's own text operations (pandas on Spark's,
// the GPU libraries'): missing where a text is none (`with_meta`: declared to Dask as objects).
py::object booleans_mapped(py::object column, bool with_meta);
// The Boolean facts of `column` whose reading is `mapped` (booleans_mapped), of one pass over the
// column; the first text that is no Boolean found in another only where there is one.
py::list mapped_facts(py::object column, py::object mapped, Eng e);

// pandas' conversions where pandas decides from the whole column (conversions.cpp), which the
// engine layer runs on the lazy engines.
// pandas' astype("str") of a pandas column of dates without a zone, or of durations, written as
// pandas writes a whole column of that text level (text_level_of: how finely its dates are written,
// 0 to 4, or whether any duration is no whole number of days, 0 or 1).
py::object written_times(py::handle column, int level);
int text_level_of(py::handle column);
// Whether a column's type is numpy's dates (without a zone) or durations.
bool has_time_text(py::handle dtype);
// A column type's kind (numpy's letter: 'i', 'f', 'O', ...); whether it is numpy's, pandas'
// categorical type, or one of pandas' types whose missing cell is NA (Int64, Float64, boolean, ...),
// numbers or Booleans.
char type_kind(py::handle dtype);
bool is_numpy_type(py::handle dtype);
bool is_categorical_type(py::handle dtype);
bool is_nullable_number(py::handle dtype);
// A picklable callable giving a part of a lazy frame's type of column `name`, as a column of one
// object.
py::object part_column_type(py::handle name);
// The kind of numbers pandas reads a whole column of texts as, from its parts' kinds (the codes of
// conversion_of("number kind") and ("number facts")): 0 int64, 1 uint64, 2 float64, 4 the texts left
// as they are, 5 known only from the whole column's cells; -1 where there are none.
int whole_column_number_kind(const py::list& kinds);
// pandas' conversion of one part of a lazy column (a picklable callable: __convert_part__) to `to`
// ("text", "integer", "decimal", "boolean", ...; see its call), written at `level` for dates and
// durations as text.
py::object conversion_of(const char* to, py::handle level = py::none());
void add_conversion_classes(vmr::ModuleContext& ctx);

// The Boolean reading of a text cell: 1 true, 0 false, -1 not a Boolean text.
int parse_boolean_text(PyObject* text);

// `work()` inside the context manager `scope` (a with statement): left as it is left whether
// `work` returns or raises.
template <class Work>
py::object within(py::object scope, Work&& work) {
  scope.attr("__enter__")();
  py::object done;
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      done = py::none();
    } else {
      done = work();
    }
  } VMR_PASS_FORCED_UNWIND catch (...) {
    // Whatever ends the work (a Python error, a C++ one), the scope is left.
    scope.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  scope.attr("__exit__")(py::none(), py::none(), py::none());
  return done;
}

}  // namespace wrangle
