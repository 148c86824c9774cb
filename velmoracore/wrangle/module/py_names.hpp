// The Python names the step engine calls, each declared once for the whole module: the import
// cache's entries (velmoracore/support/interop/imports.hpp), each looked up on first use, kept in
// the module state, dropped by __reset_import_cache__ and safe across fork and exit. A name the
// module needs is added here, never declared again beside its use; a part of Dask or pandas on
// Spark that is no public API of theirs goes to the engine layer's adapter (engine_parts.hpp).
#pragma once

#include "velmoracore/support/interop/imports.hpp"

namespace wrangle {

// The host and its standard library
extern constinit vmr::Import ast_node;
// constinit has to stand on this first declaration too, as C++ asks when a definition has it. It
// makes the compiler reject an entry that would need code to run at load time, so no entry depends
// on the order in which source files are initialised. A new name needs its line here and its
// definition in py_names.cpp, or the link fails.
extern constinit vmr::Import ast_async_function;
extern constinit vmr::Import ast_attribute;
extern constinit vmr::Import ast_binop;
extern constinit vmr::Import ast_call;
extern constinit vmr::Import ast_constant;
extern constinit vmr::Import ast_function;
// The context of a Name or Attribute that is read; targets of an assignment carry Store and those
// of del carry Del, so this tells a use of a name from its binding.
extern constinit vmr::Import ast_load;
extern constinit vmr::Import ast_mod;
extern constinit vmr::Import ast_mult;
extern constinit vmr::Import ast_name;
extern constinit vmr::Import ast_pow;
extern constinit vmr::Import ast_unaryop;
extern constinit vmr::Import ast_copy_location;
extern constinit vmr::Import ast_parse;
// Yields a node and all its descendants in no promised order, so code that needs source order must
// sort by position or visit the tree itself.
extern constinit vmr::Import ast_walk;
extern constinit vmr::Import ast_fix_locations;
extern constinit vmr::Import ast_unparse;
extern constinit vmr::Import b64decode;
extern constinit vmr::Import builtins_module;
extern constinit vmr::Import builtin_bool;
extern constinit vmr::Import builtin_bytes;
extern constinit vmr::Import builtin_compile;
// eval takes one expression and gives its value; exec takes statements and gives None. Code
// compiled beforehand needs the mode that fits: "eval" for the first, "exec" for a body of
// statements.
extern constinit vmr::Import builtin_eval;
extern constinit vmr::Import builtin_exec;
// An id is unique only while its object lives; a later object can get the same number, so a key
// made of an id needs the object kept alive.
extern constinit vmr::Import builtin_id;
// bool is a subclass of int in Python: isinstance(True, int) holds, so where the two are treated
// differently Booleans must be tested first.
extern constinit vmr::Import builtin_int;
extern constinit vmr::Import builtin_iter;
extern constinit vmr::Import builtin_len;
extern constinit vmr::Import builtin_list;
extern constinit vmr::Import builtin_object;
extern constinit vmr::Import builtin_property;
// Stable, but raises TypeError for values that do not compare, such as 1 and "a"; sorted_distinct
// is the helper that orders such a mixture, by type name and then text.
extern constinit vmr::Import builtin_sorted;
extern constinit vmr::Import builtin_str;
extern constinit vmr::Import builtin_zip;
extern constinit vmr::Import datetime_date;
// datetime is a subclass of date, so a test for date also takes datetimes; test for this one first
// where a time of day matters.
extern constinit vmr::Import datetime_class;
extern constinit vmr::Import datetime_timedelta;
extern constinit vmr::Import cached_property;
extern constinit vmr::Import functools_partial;
extern constinit vmr::Import glob_module;
extern constinit vmr::Import glob_escape;
extern constinit vmr::Import glob_glob;
extern constinit vmr::Import inspect_module;
// Reads the text from the source file, so it raises OSError where that cannot be found, as for
// functions made by exec, and TypeError for builtins.
extern constinit vmr::Import inspect_getsource;
extern constinit vmr::Import inspect_parameter;
extern constinit vmr::Import inspect_empty;
extern constinit vmr::Import inspect_signature_class;
extern constinit vmr::Import inspect_signature;
extern constinit vmr::Import string_io;
extern constinit vmr::Import is_keyword;
extern constinit vmr::Import numbers_number;
extern constinit vmr::Import item_getter;
extern constinit vmr::Import operator_add;
extern constinit vmr::Import method_caller;
extern constinit vmr::Import os_module;
extern constinit vmr::Import os_fspath;
extern constinit vmr::Import os_expanduser;
extern constinit vmr::Import os_path_join;
extern constinit vmr::Import path_class;
extern constinit vmr::Import pickle_dumps;
extern constinit vmr::Import pickle_loads;
extern constinit vmr::Import re_escape;
// Counts the object alone, not what it refers to: a list's size leaves out its items.
extern constinit vmr::Import sys_getsizeof;
extern constinit vmr::Import generate_tokens;
// Calling the reference gives the object, or None once it has died, so the result must be held and
// tested before use. An int, str or list cannot be referenced this way.
extern constinit vmr::Import weak_ref;

// numpy
extern constinit vmr::Import numpy_module;
extern constinit vmr::Import numpy_arange;
extern constinit vmr::Import numpy_argsort;
extern constinit vmr::Import numpy_contiguous;
extern constinit vmr::Import numpy_datetime64;
extern constinit vmr::Import numpy_dtype;
extern constinit vmr::Import numpy_fmax;
extern constinit vmr::Import numpy_logical_not;
extern constinit vmr::Import numpy_flatnonzero;
extern constinit vmr::Import numpy_float32;
// numpy.generic, the base of numpy's scalars. It is needed beside Python's number types, as
// numpy.int64 is no subclass of int, though numpy.float64 is one of float.
extern constinit vmr::Import numpy_scalar;
extern constinit vmr::Import numpy_iinfo;
extern constinit vmr::Import numpy_integer;
extern constinit vmr::Import numpy_linspace;
extern constinit vmr::Import numpy_nan;
extern constinit vmr::Import numpy_ndarray;
extern constinit vmr::Import numpy_result_type;

// pandas
extern constinit vmr::Import pandas_module;
extern constinit vmr::Import pandas_arrow_dtype;
extern constinit vmr::Import pandas_boolean_dtype;
extern constinit vmr::Import pandas_categorical;
extern constinit vmr::Import pandas_categorical_dtype;
extern constinit vmr::Import pandas_frame;
extern constinit vmr::Import pandas_frame_astype;
extern constinit vmr::Import pandas_frame_merge;
extern constinit vmr::Import pandas_sort_values;
extern constinit vmr::Import pandas_float64;
extern constinit vmr::Import pandas_index;
// A subclass of Index, as RangeIndex is, so a test for Index takes it too and code that treats
// several levels apart has to ask for this type first.
extern constinit vmr::Import pandas_multi_index;
extern constinit vmr::Import pandas_range_index;
extern constinit vmr::Import pandas_series;
extern constinit vmr::Import pandas_string_dtype;
extern constinit vmr::Import pandas_timedelta;
// A subclass of datetime. The missing date NaT is not an instance of it, so a test for this type
// does not cover missing cells.
extern constinit vmr::Import pandas_timestamp;
extern constinit vmr::Import pandas_concat;
extern constinit vmr::Import pandas_factorize;
extern constinit vmr::Import pandas_get_dummies;
extern constinit vmr::Import pandas_get_option;
// Gives one Boolean for a scalar but an array for a list or column, whose truth value raises an
// error when it has several items; hence a test by is_scalar comes first where either may arrive.
extern constinit vmr::Import pandas_isna;
extern constinit vmr::Import pandas_merge;
extern constinit vmr::Import pandas_to_datetime;
extern constinit vmr::Import pandas_to_numeric;
extern constinit vmr::Import pandas_to_timedelta;
extern constinit vmr::Import extension_dtype;
extern constinit vmr::Import pandas_types;
extern constinit vmr::Import infer_dtype;
extern constinit vmr::Import is_bool_dtype;
extern constinit vmr::Import is_datetime_dtype;
extern constinit vmr::Import is_scalar;
// The base of pandas' nullable whole-number types (Int64 and its kin), where pandas keeps it.
extern constinit vmr::Import pandas_integer_dtype;
extern constinit vmr::Import clean_column_name;
extern constinit vmr::Import pandas_common_type;
extern constinit vmr::Import masked_dtype;
extern constinit vmr::Import is_sequence;
extern constinit vmr::Import series_group_by;
extern constinit vmr::Import guess_datetime_format;
extern constinit vmr::Import hash_pandas_object;

// pyarrow
extern constinit vmr::Import pyarrow_module;

// Dask
extern constinit vmr::Import dask_compute;
extern constinit vmr::Import dask_delayed;
extern constinit vmr::Import dask_get_scheduler;
extern constinit vmr::Import dask_tokenize;
// Changes the configuration when called and puts the old one back when left as a context manager,
// the shape that `within` takes as its scope.
extern constinit vmr::Import dask_config_set;
extern constinit vmr::Import dask_dataframe;
extern constinit vmr::Import dask_aggregation;
extern constinit vmr::Import dask_concat;
extern constinit vmr::Import dask_frame_class;
extern constinit vmr::Import dask_from_delayed;
extern constinit vmr::Import dask_from_pandas;
extern constinit vmr::Import dask_known_categories;
// Turns a Dask meta, which has no rows, into one with made-up values of the same types, because
// many operations fail only when there is a cell to work on.
extern constinit vmr::Import dask_meta_nonempty;
// Runs a graph in the calling thread, one task after another, without a pool or a cluster.
extern constinit vmr::Import dask_get_sync;
extern constinit vmr::Import dask_is_collection;

// Dask's distributed scheduler
extern constinit vmr::Import distributed_client;
extern constinit vmr::Import distributed_future;
// Finds the futures held in a collection's graph; one that has not been persisted has none, and
// the result is then empty.
extern constinit vmr::Import distributed_futures_of;
extern constinit vmr::Import distributed_wait;
extern constinit vmr::Import distributed_cancelled_one;
extern constinit vmr::Import distributed_cancelled;
extern constinit vmr::Import dask_pickle_dumps;

// pandas on Spark and Spark
// What sends a function to the workers: pandas on Spark's own copy of cloudpickle, a Dask
// cluster's pickler (pickle, and cloudpickle where pickle cannot).
extern constinit vmr::Import spark_pickle_dumps;
extern constinit vmr::Import spark_failures;
extern constinit vmr::Import spark_pandas;
extern constinit vmr::Import spark_frame_class;
extern constinit vmr::Import spark_series;
extern constinit vmr::Import spark_from_pandas;
extern constinit vmr::Import spark_functions;
extern constinit vmr::Import spark_types;
// Spark's 64-bit whole number, the counterpart of int64.
extern constinit vmr::Import long_type;
extern constinit vmr::Import struct_field;

// The GPU libraries (cuDF, Dask on cuDF), where installed
extern constinit vmr::Import cudf_module;
extern constinit vmr::Import dask_cudf_module;

// This module's own helper types, found by their names in the module (module.cpp)
extern constinit vmr::Import convert_part_class;
extern constinit vmr::Import kept_reading_class;
extern constinit vmr::Import kept_survey_class;
extern constinit vmr::Import probe_class;
extern constinit vmr::Import spark_survey_class;
extern constinit vmr::Import survey_class;
extern constinit vmr::Import value_marks_class;
extern constinit vmr::Import zones_class;
extern constinit vmr::Import engine_groups_finish_class;
extern constinit vmr::Import failing_rows_class;
extern constinit vmr::Import filter_part_class;
extern constinit vmr::Import float_sum_stage_class;
extern constinit vmr::Import float_mean_stage_class;
extern constinit vmr::Import formula_part_class;
extern constinit vmr::Import row_class;
extern constinit vmr::Import rows_class;
extern constinit vmr::Import formula_typed_class;
extern constinit vmr::Import declared_work_class;
extern constinit vmr::Import distinct_part_class;
extern constinit vmr::Import group_part_class;
extern constinit vmr::Import join_declared_class;
extern constinit vmr::Import kept_part_class;
extern constinit vmr::Import keyed_part_class;
extern constinit vmr::Import keyed_tag_class;
extern constinit vmr::Import key_first_row_class;
extern constinit vmr::Import placed_sort_class;
extern constinit vmr::Import rows_before_by_name;
extern constinit vmr::Import rows_from_class;
extern constinit vmr::Import key_ranges_class;
extern constinit vmr::Import sort_places_class;
extern constinit vmr::Import spark_expression_class;
extern constinit vmr::Import inner_merge_class;
extern constinit vmr::Import matched_rows_class;
extern constinit vmr::Import right_alone_class;
extern constinit vmr::Import text_key_merge_class;
extern constinit vmr::Import text_kinds_class;
extern constinit vmr::Import text_level_class;
extern constinit vmr::Import text_part_class;
extern constinit vmr::Import texts_taken_fn;

// The formula library
extern constinit vmr::Import wrangle2_module;
extern constinit vmr::Import text_subjects_of;

// Added with the step kinds' declarations and the carried parts
extern constinit vmr::Import carried_parts_class;
extern constinit vmr::Import builtin_type;
// Takes dict and other mappings alike, where a test for dict would turn away a mapping of another
// type.
extern constinit vmr::Import abc_mapping;
extern constinit vmr::Import simple_namespace;
extern constinit vmr::Import uuid_hex;
// A thread that takes over the Spark local properties of the one that starts it, such as its job
// group, which a plain Python thread may not.
extern constinit vmr::Import inheritable_thread;
// The standard library's Future; distributed's Future is an unrelated class, so an isinstance test
// against one does not cover the other.
extern constinit vmr::Import futures_future;

}  // namespace wrangle
