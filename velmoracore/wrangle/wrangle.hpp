// The step engine of module velmoracore.wrangle: the class WrangleC and the helpers its step
// handlers share.
#pragma once

#include <functional>
#include <optional>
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
// Dask's made-up rows of a frame (its meta with values), for the columns the frame has now.
py::object made_up_rows(py::handle df);
// `work` on a sample of the frame's rows: the frame's first real row on every engine (a failure
// there is the step's), on Dask also a made-up row of its meta, whose failure alone decides
// nothing (made-up values may not fit a column of objects). Gives what `work` gave on the made-up
// row where it succeeded, else on the real row; empty for a frame without rows where the
// made-up row failed too. `columns` (when given, a list of names the frame has): the only columns
// `work` reads; on Dask the real row is then found from those columns alone, so that what the
// frame computes for its other columns is not computed for it.
py::object check_on_sample(py::handle df, Eng e, const std::function<py::object(py::object)>& work,
                           py::handle columns = py::handle());
// The first rows of the first partition of `kept` (a frame kept on the workers), as a lazy frame
// of one partition: a step that computes from the kept frame anyway fetches them in the same
// computation, and `keep_first_rows` keeps them here, where the later steps' tries on a sample
// start from them (as from those check_on_sample fetches itself) instead of a round trip.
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
FillPlan plan_fill(py::handle df, Eng e, py::handle names, py::handle value);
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
ReplacePlan plan_replace(py::handle df, Eng e, py::handle name, py::handle old_value, py::handle new_value);
// `column` in pandas' column type `dtype` where the engine gave another (nothing to do for an empty
// `dtype`; on pandas on Spark, where pandas' type is the one of objects, which Spark columns are not,
// the column is declared so).
py::object with_type(py::object column, py::handle dtype, Eng e);

// Whether a frame holds a categorical column.
bool has_categorical_column(py::handle df);
// Dask cannot compute a frame of several partitions with a categorical column and two columns of
// one name (`name`): the step refuses it with this ValueError, ending with `remedy`.
[[noreturn]] void refuse_dask_namesakes(py::handle name, const char* remedy);
// A pandas-on-Spark frame of `df`'s columns with the labels `labels` (a list of label tuples, which
// may repeat one; `shown`: the name a refusal names): pandas on Spark names a Spark column after its label, and
// two Spark columns alike cannot be brought back, so only the labels are changed.
py::object spark_labelled(py::handle df, py::handle labels, py::handle shown);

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
};

// Whether `dtype` is pandas' categorical type.
bool categorical_type(py::handle dtype);
// Whether a categorical type's categories are whole numbers or Booleans.
bool whole_categories(py::handle dtype);
// Whether pandas' merge converts keys of these types before it compares them (join.cpp).
bool pandas_converts_keys(py::handle left_dtype, py::handle right_dtype);

// ---- The filter's pandas work, which the engine layer's filtered_as_pandas runs (filter.cpp) ------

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
void add_order_ops(vmr::ClassBuilder& cls);      // sort, group by (group_by.cpp), custom function source
void add_sample_ops(vmr::ClassBuilder& cls);     // sample
void add_formula_ops(vmr::ClassBuilder& cls);    // registered UDF code lists
void add_node_ops(vmr::ClassBuilder& cls);       // node-only analysis
void add_filter_part_class(vmr::ModuleContext& ctx);  // the picklable filter of one partition
void add_group_part_classes(vmr::ModuleContext& ctx);  // the picklable group-by work of one partition
void add_rows_from_class(vmr::ModuleContext& ctx);
void add_text_key_merge_class(vmr::ModuleContext& ctx);  // the picklable join of one partition keyed by texts
// The Dask expression classes made on first use (their base is Dask's), found by name by pickles:
// the sort of ranged partitions, and the partitions given the count of the rows before them.
py::object ranged_sort_type();
py::object rows_before_type();    // the picklable numbering of one partition's rows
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
// The first text with a format a column of texts takes its format from (None where none has one),
// and where the engine reads each part alone (Dask), each part's own first such text (None) and
// the count of the values its reading with that text's format (else "mixed") loses.
struct FirstDates {
  py::object first;
  std::vector<py::object> part_firsts;
  std::vector<long long> part_lost;
};
// On a cluster, where the step would keep the frame on the workers: keeps it with its text column
// `name` read by each partition with the format of its own first text (with its texts where that
// format is none, or holds a zone offset), so that the source is read once for the reading, its
// survey and the later computations. `read`: the reading is the column's, `reading` is set (its
// values empty: the frame holds them already) and the frame reads the kept partitions. `texts_kept`:
// every partition kept its texts, and the frame reads them from the kept partitions (read_dates
// reads them from there). `not_kept`: the frame is left as it is (it is not kept here, or a
// partition read with a format of its own is to be read with another: what was kept is let go).
enum class OwnDates { read, texts_kept, not_kept };
// How a lazy engine reads a column as dates where it reads otherwise than pandas reads a column
// whole: the Date Time pieces of the engine's table (ColumnPieces), which read_dates and the engine
// layer run. A piece left empty is the engine's own reading, as pandas'.
struct DatePieces {
  // The frame kept with its texts read by each part (Dask: own_dates_read), or what the step must
  // know found in one pass over the parts (pandas on Spark: spark_dates_read).
  OwnDates (*kept)(py::handle df, py::handle name, py::handle library, DateReading& reading);
  // `first` is given the column's first texts, from the frame's first rows kept here.
  bool from_first_rows;
  // The column's first text with a format (`first_texts`: the column's first texts, or empty).
  FirstDates (*first)(py::object column, py::handle first_texts);
  // Refuses texts with a zone offset (`first`: the first text with a format), which the engine
  // cannot keep.
  void (*zoned)(py::handle column, py::handle first);
  // Whether texts read with `format` end with more than one zone offset (empty: not asked).
  bool (*several_zones)(py::object column, py::handle format);
  // Each part reads its texts alone: texts with one zone offset are read in the zone of the
  // column's first date.
  bool parts_alone;
  // The library's to_datetime of a column, declared in the type pandas' reading gives.
  py::object (*to_dates)(py::handle library, py::handle column, const py::dict& k);
  // A failure of the reading (computed with its count), raised in the words of what the engine
  // cannot hold (`texts`: the column held texts); returns where it is none of those.
  void (*refused)(py::error_already_set& err, py::handle name, bool texts);
};
// `lazy`: the engine's pieces, empty for a pandas column (and the GPU libraries').
// `first_texts`: the column's first texts (a pandas column), where they are known.
DateReading read_dates(py::object column, py::handle library, Eng e, bool texts, const DatePieces* lazy,
                       py::handle first_texts = py::handle());
// Gives column `name` of `df` the reading's values (where it has them: else the frame holds them
// already), its lost values counted at the step where they are still to be counted, and tells the
// step's notes of them (and of several zone offsets). `lazy`: as read_dates'.
void dates_given(py::handle df, py::handle name, const DateReading& reading, bool texts, const DatePieces* lazy);
OwnDates own_dates_read(py::handle df, py::handle name, py::handle library, DateReading& reading);
// The Date Time pieces of Dask and pandas on Spark (see DatePieces).
FirstDates dask_first_dates(py::object column, py::handle first_texts);
bool dask_several_zones(py::object column, py::handle format);
py::object dask_to_dates(py::handle library, py::handle column, const py::dict& k);
FirstDates spark_first_dates(py::object column, py::handle first_texts);
void spark_zone_refused(py::handle column, py::handle first);
void spark_dates_refused(py::error_already_set& err, py::handle name, bool texts);
OwnDates spark_dates_read(py::handle df, py::handle name, py::handle library, DateReading& reading);
void add_date_probe_class(vmr::ModuleContext& ctx);

// ---- Change of type and rename: the pieces of each engine (columns.cpp gathers them) ------------

// The types a column's type is changed to.
enum class ColumnType { text, integer, decimal, date_time, boolean };

// What a change of type and a rename do on one lazy engine where it answers otherwise than pandas
// (pandas on Spark converts some types by its own rules, holds one type of value per column and
// finds names blind to case; Dask decides some types per partition), which the engine layer's
// converted_as_pandas and renamed_as_pandas run. A piece left empty is the engine's own operation.
struct ColumnPieces {
  // The library whose to_numeric and to_datetime serve the engine.
  py::object (*library)();
  // The frame with `from` renamed `to` where the frame has a column `to` already, or repeats a
  // label: renamed as the engine can, or refused; empty: the engine's own rename.
  py::object (*renamed)(py::object df, py::handle from, py::handle to);
  // Text: pandas' texts where the engine writes others (beside dates and durations), or empty.
  py::object (*texts)(py::object column);
  // Integer (`whole`) or Decimal where the engine converts by rules of its own: pandas'
  // conversion, checked (pandas' refusal raised), or empty.
  py::object (*numbers)(py::object column, bool whole);
  // The column's astype(int), refused as pandas refuses it.
  py::object (*whole_numbers)(py::object column);
  // Integer where the engine checks the whole numbers part by part: each part is converted in the
  // pass that keeps the frame (kept_at_step), so the frame's later computations read the kept parts.
  bool whole_parts_kept;
  // Decimal where the engine declares each part's type of numbers: the one type pandas gives the
  // whole column, from each part's (`types`), or empty where `declared` is it.
  py::object (*decimal_type)(py::handle types, py::handle declared);
  DatePieces dates;
  // Boolean of a column that holds no texts, or empty.
  py::object (*booleans)(py::object column);
  // Boolean of texts: what the reading must know at the step, four cells for each part (whether
  // a text is no Boolean, whether a cell is missing, the first text that is no Boolean and its row
  // label, else None): asked of each part of the frame with the column `name` by the callable
  // `boolean_part` gives (the frame kept in the same pass), or else of the whole column by
  // `boolean_facts`.
  py::object (*boolean_part)(py::handle name);
  py::list (*boolean_facts)(py::object column);
  // The reading of the texts, which holds Booleans as objects where a cell is `missing`.
  py::object (*booleans_read)(py::object column, bool missing);
};
extern const ColumnPieces dask_column_pieces, spark_column_pieces;

// Whether a column's type is one of texts: objects, pandas' texts.
bool of_text_type(py::handle column);
// pandas' Boolean reading of a pandas column of texts true/false, 1/0, yes/no in any case (and of
// Booleans): pandas' error for the first cell that is none; missing stays missing (NaN), the
// Booleans then held as objects, as they are where `objects`.
py::object booleans_of_texts(py::handle column, bool objects);
// Of a pandas column of texts, the four cells of ColumnPieces' Boolean facts, as a pandas column of
// objects.
py::object boolean_survey(py::handle column);
// Raises pandas' error for the first text that is no Boolean in the facts (ColumnPieces); whether a
// cell is missing.
bool booleans_checked(const py::list& facts);
// The reading of texts as Booleans through the column's own text operations (pandas on Spark's,
// the GPU libraries'): missing where a text is none (`with_meta`: declared to Dask as objects).
py::object booleans_mapped(py::object column, bool with_meta);
// The Boolean facts (ColumnPieces) of `column` whose reading is `mapped` (booleans_mapped), of one
// pass over the column; the first text that is no Boolean found in another only where there is one.
py::list mapped_facts(py::object column, py::object mapped, Eng e);

// Change column type on the lazy engines (conversions.cpp), where pandas decides from the whole
// column or pandas on Spark converts by its own rules. Each gives pandas' column, or an empty
// object where the engine's own conversion gives it.
// Text of dates and durations, written as pandas writes the whole column (one pass for how finely).
py::object times_as_texts(py::object column);
// pandas' astype("str") of a pandas column of dates without a zone, or of durations, written as
// pandas writes a whole column of that text level (text_level_of: how finely its dates are written,
// 0 to 4, or whether any duration is no whole number of days, 0 or 1).
py::object written_times(py::handle column, int level);
int text_level_of(py::handle column);
// Whether a column's type is numpy's dates (without a zone) or durations.
bool has_time_text(py::handle dtype);
// Boolean of nullable numbers and Booleans: a column with a missing cell stays as it is, as pandas
// leaves it (found in one pass), else the engine's astype; empty for any other type.
py::object nullable_booleans(py::object column);
// A picklable callable giving a part of a lazy frame's type of column `name`, as a column of one
// object.
py::object part_column_type(py::handle name);
// pandas on Spark's pieces (ColumnPieces). Text: nullable numbers, numbers with a fraction,
// Booleans beside a missing cell and categories. Integer (`whole`) or Decimal: dates and durations
// as nanoseconds, categories by their values (the codes the column holds found in one pass;
// pandas' refusal raised there), Decimal of texts in the type pandas gives them, Integer of texts
// with pandas' refusal of the first that is missing or no whole number. Boolean: dates, durations
// and categories as pandas converts them; of texts, by Spark's own text operations.
py::object spark_texts(py::object column);
py::object spark_numbers(py::object column, bool whole);
py::object spark_whole_numbers(py::object column);
py::object spark_booleans(py::object column);
// Integer of a pandas-on-Spark column of texts: pandas' refusal of the first cell that is missing
// or no whole number, raised (one pass that stops there); nothing where every cell converts.
void spark_check_whole_texts(py::object column);
// Dask's pieces (ColumnPieces). Decimal: the type of numbers any part needs. Boolean: categories
// with a missing cell give objects (found in one pass); texts surveyed and read by pandas' own
// reading (booleans_of_texts) in each part.
py::object dask_decimal_type(py::handle types, py::handle declared);
py::object dask_booleans(py::object column);
py::object dask_boolean_part(py::handle name);
py::object dask_booleans_read(py::object column, bool missing);
// A pandas-on-Spark column of durations with `old_value` (a duration) replaced by `new_value` (a
// duration, or None to blank), computed by Spark.
py::object spark_durations_replaced(py::object column, py::handle old_value, py::handle new_value);
// A pandas-on-Spark column of durations with its missing cells filled with `value` (a duration),
// computed by Spark (pandas on Spark's fillna takes no durations).
py::object spark_durations_filled(py::object column, py::handle value);
// A lazy column of objects with `old_value` replaced by `new_value` in each part, which stays one
// of objects (pandas would make a part whose objects all became numbers a column of numbers).
py::object objects_replaced(py::object column, py::handle old_value, py::handle new_value);
// A lazy column with its missing cells at the labels of `values` (a dictionary) filled with their
// values in each part (on pandas on Spark the column stays one of its own frame).
py::object filled_by_parts(py::object column, py::handle values);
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
