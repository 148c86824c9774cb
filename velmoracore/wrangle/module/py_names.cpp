// The import cache's entries the step engine calls (see py_names.hpp).
#include "py_names.hpp"

namespace wrangle {

// The host and its standard library
constinit vmr::Import ast_node{"ast", "AST"};
// AsyncFunctionDef is a class of its own in Python's ast, no subclass of FunctionDef, so a test
// that is to take `async def` as well as `def` needs both entries.
constinit vmr::Import ast_async_function{"ast", "AsyncFunctionDef"};
constinit vmr::Import ast_attribute{"ast", "Attribute"};
constinit vmr::Import ast_binop{"ast", "BinOp"};
constinit vmr::Import ast_call{"ast", "Call"};
constinit vmr::Import ast_constant{"ast", "Constant"};
constinit vmr::Import ast_function{"ast", "FunctionDef"};
constinit vmr::Import ast_load{"ast", "Load"};
constinit vmr::Import ast_mod{"ast", "Mod"};
constinit vmr::Import ast_mult{"ast", "Mult"};
constinit vmr::Import ast_name{"ast", "Name"};
constinit vmr::Import ast_pow{"ast", "Pow"};
constinit vmr::Import ast_unaryop{"ast", "UnaryOp"};
constinit vmr::Import ast_copy_location{"ast", "copy_location"};
constinit vmr::Import ast_parse{"ast", "parse"};
constinit vmr::Import ast_walk{"ast", "walk"};
// compile() refuses a tree whose statements and expressions lack line numbers. copy_location gives
// one new node the place of the node it stands for; this function fills what is still missing
// through the whole tree, from each node's parent, so it belongs after the last change to the tree
// and before compiling.
constinit vmr::Import ast_fix_locations{"ast", "fix_missing_locations"};
constinit vmr::Import ast_unparse{"ast", "unparse"};
constinit vmr::Import b64decode{"base64", "b64decode"};
// With one argument the entry is the module itself; a second argument names an attribute in it.
// What the first lookup found is kept, so a builtin replaced afterwards is not seen through these
// entries until __reset_import_cache__ has run, unlike a name read through ns(), which is looked
// up at each call.
constinit vmr::Import builtins_module{"builtins"};
constinit vmr::Import builtin_bool{"builtins", "bool"};
constinit vmr::Import builtin_bytes{"builtins", "bytes"};
constinit vmr::Import builtin_compile{"builtins", "compile"};
constinit vmr::Import builtin_eval{"builtins", "eval"};
constinit vmr::Import builtin_exec{"builtins", "exec"};
constinit vmr::Import builtin_id{"builtins", "id"};
constinit vmr::Import builtin_int{"builtins", "int"};
constinit vmr::Import builtin_iter{"builtins", "iter"};
constinit vmr::Import builtin_len{"builtins", "len"};
constinit vmr::Import builtin_list{"builtins", "list"};
constinit vmr::Import builtin_object{"builtins", "object"};
constinit vmr::Import builtin_property{"builtins", "property"};
constinit vmr::Import builtin_sorted{"builtins", "sorted"};
constinit vmr::Import builtin_str{"builtins", "str"};
constinit vmr::Import builtin_zip{"builtins", "zip"};
constinit vmr::Import datetime_date{"datetime", "date"};
constinit vmr::Import datetime_class{"datetime", "datetime"};
constinit vmr::Import datetime_timedelta{"datetime", "timedelta"};
constinit vmr::Import cached_property{"functools", "cached_property"};
constinit vmr::Import functools_partial{"functools", "partial"};
constinit vmr::Import glob_module{"glob"};
// Makes a path literal for glob by wrapping its *, ? and [ in brackets: data[1].csv becomes
// data[[]1].csv, which finds that very file, where the plain text as a pattern would find
// data1.csv instead.
constinit vmr::Import glob_escape{"glob", "escape"};
constinit vmr::Import glob_glob{"glob", "glob"};
constinit vmr::Import inspect_module{"inspect"};
constinit vmr::Import inspect_getsource{"inspect", "getsource"};
constinit vmr::Import inspect_parameter{"inspect", "Parameter"};
// The attribute can be a dotted path: Parameter is found in inspect, then empty in Parameter. It
// marks a parameter without a default or annotation and is compared by identity, since None is
// itself a valid default.
constinit vmr::Import inspect_empty{"inspect", "Parameter.empty"};
constinit vmr::Import inspect_signature_class{"inspect", "Signature"};
constinit vmr::Import inspect_signature{"inspect", "signature"};
constinit vmr::Import string_io{"io", "StringIO"};
constinit vmr::Import is_keyword{"keyword", "iskeyword"};
constinit vmr::Import numbers_number{"numbers", "Number"};
constinit vmr::Import item_getter{"operator", "itemgetter"};
constinit vmr::Import operator_add{"operator", "add"};
constinit vmr::Import method_caller{"operator", "methodcaller"};
constinit vmr::Import os_module{"os"};
constinit vmr::Import os_fspath{"os", "fspath"};
constinit vmr::Import os_expanduser{"os.path", "expanduser"};
constinit vmr::Import os_path_join{"os.path", "join"};
// Calling Path gives a PosixPath or a WindowsPath, so a type is tested with isinstance against
// this class, not by equality of types.
constinit vmr::Import path_class{"pathlib", "Path"};
// pickle writes functions and classes by module and name, not by their code, so a lambda or a
// function defined inside another fails here. This is why work sent to other processes is given a
// type that can be found by name in a module.
constinit vmr::Import pickle_dumps{"pickle", "dumps"};
constinit vmr::Import pickle_loads{"pickle", "loads"};
constinit vmr::Import re_escape{"re", "escape"};
constinit vmr::Import sys_getsizeof{"sys", "getsizeof"};
// Takes a readline that gives str lines (tokenize.tokenize takes bytes), so source text held in
// memory is passed as the readline of a StringIO.
constinit vmr::Import generate_tokens{"tokenize", "generate_tokens"};
constinit vmr::Import weak_ref{"weakref", "ref"};

// numpy
constinit vmr::Import numpy_module{"numpy"};
constinit vmr::Import numpy_arange{"numpy", "arange"};
// numpy's default sort is not stable: rows with equal keys may change places unless kind="stable"
// is passed. NaN goes to the end.
constinit vmr::Import numpy_argsort{"numpy", "argsort"};
// Copies only when the array is not already one C-ordered block, so the result may share memory
// with its input and a write to it may show there.
constinit vmr::Import numpy_contiguous{"numpy", "ascontiguousarray"};
constinit vmr::Import numpy_datetime64{"numpy", "datetime64"};
constinit vmr::Import numpy_dtype{"numpy", "dtype"};
// Unlike numpy.maximum, fmax passes over NaN: fmax(NaN, 3) is 3, and the result is NaN only where
// both sides are.
constinit vmr::Import numpy_fmax{"numpy", "fmax"};
constinit vmr::Import numpy_logical_not{"numpy", "logical_not"};
constinit vmr::Import numpy_flatnonzero{"numpy", "flatnonzero"};
// Holds 24 significant bits, so whole numbers above 16777216 are no longer all exact: 16777217
// becomes 16777216.
constinit vmr::Import numpy_float32{"numpy", "float32"};
constinit vmr::Import numpy_scalar{"numpy", "generic"};
// The limits of an integer type, such as -128 and 127 for int8; it raises ValueError for a
// floating-point type, so the kind is to be known first.
constinit vmr::Import numpy_iinfo{"numpy", "iinfo"};
constinit vmr::Import numpy_integer{"numpy", "integer"};
constinit vmr::Import numpy_linspace{"numpy", "linspace"};
constinit vmr::Import numpy_nan{"numpy", "nan"};
constinit vmr::Import numpy_ndarray{"numpy", "ndarray"};
// numpy's rule for a common type can leave the integers: int64 with uint64 gives float64, which is
// not exact above 2^53.
constinit vmr::Import numpy_result_type{"numpy", "result_type"};

// pandas
constinit vmr::Import pandas_module{"pandas"};
constinit vmr::Import pandas_arrow_dtype{"pandas", "ArrowDtype"};
constinit vmr::Import pandas_boolean_dtype{"pandas", "BooleanDtype"};
constinit vmr::Import pandas_categorical{"pandas", "Categorical"};
constinit vmr::Import pandas_categorical_dtype{"pandas", "CategoricalDtype"};
constinit vmr::Import pandas_frame{"pandas", "DataFrame"};
// Looked up on the class, the three DataFrame entries are plain functions, not bound methods: a
// call must pass the frame as its first argument. pandas.merge further down is the separate
// module-level function.
constinit vmr::Import pandas_frame_astype{"pandas", "DataFrame.astype"};
constinit vmr::Import pandas_frame_merge{"pandas", "DataFrame.merge"};
constinit vmr::Import pandas_sort_values{"pandas", "DataFrame.sort_values"};
constinit vmr::Import pandas_float64{"pandas", "Float64Dtype"};
constinit vmr::Import pandas_index{"pandas", "Index"};
constinit vmr::Import pandas_multi_index{"pandas", "MultiIndex"};
constinit vmr::Import pandas_range_index{"pandas", "RangeIndex"};
constinit vmr::Import pandas_series{"pandas", "Series"};
constinit vmr::Import pandas_string_dtype{"pandas", "StringDtype"};
constinit vmr::Import pandas_timedelta{"pandas", "Timedelta"};
constinit vmr::Import pandas_timestamp{"pandas", "Timestamp"};
constinit vmr::Import pandas_concat{"pandas", "concat"};
// Codes values in order of appearance, with -1 for a missing one: b, a, missing, b gives 0, 1, -1,
// 0 and the distinct values b, a. A -1 used as an index would silently take the last value.
constinit vmr::Import pandas_factorize{"pandas", "factorize"};
constinit vmr::Import pandas_get_dummies{"pandas", "get_dummies"};
constinit vmr::Import pandas_get_option{"pandas", "get_option"};
constinit vmr::Import pandas_isna{"pandas", "isna"};
constinit vmr::Import pandas_merge{"pandas", "merge"};
constinit vmr::Import pandas_to_datetime{"pandas", "to_datetime"};
constinit vmr::Import pandas_to_numeric{"pandas", "to_numeric"};
constinit vmr::Import pandas_to_timedelta{"pandas", "to_timedelta"};
constinit vmr::Import extension_dtype{"pandas.api.extensions", "ExtensionDtype"};
constinit vmr::Import pandas_types{"pandas.api.types"};
constinit vmr::Import infer_dtype{"pandas.api.types", "infer_dtype"};
constinit vmr::Import is_bool_dtype{"pandas.api.types", "is_bool_dtype"};
constinit vmr::Import is_datetime_dtype{"pandas.api.types", "is_datetime64_any_dtype"};
constinit vmr::Import is_scalar{"pandas.api.types", "is_scalar"};
// The third argument marks an entry as one that may be absent. The path lies in pandas.core, which
// is not pandas' public interface, so the place of the class can differ between pandas releases.
constinit vmr::Import pandas_integer_dtype{"pandas.core.arrays.integer", "IntegerDtype", vmr::Need::optional};
// Gives the identifier under which pandas' query and eval know a column whose name is no Python
// identifier, such as one with a space written in backticks; a query handled outside pandas has to
// use the same one for the names to meet.
constinit vmr::Import clean_column_name{"pandas.core.computation.parsing", "clean_column_name"};
// pandas' own rule, which differs from numpy's: bool with int64 gives object here, where
// numpy.result_type gives int64. Use this one to foretell the type pandas leaves.
constinit vmr::Import pandas_common_type{"pandas.core.dtypes.cast", "find_common_type"};
constinit vmr::Import masked_dtype{"pandas.core.dtypes.dtypes", "BaseMaskedDtype"};
constinit vmr::Import is_sequence{"pandas.core.dtypes.inference", "is_sequence"};
constinit vmr::Import series_group_by{"pandas.core.groupby", "SeriesGroupBy"};
constinit vmr::Import guess_datetime_format{"pandas.tseries.api", "guess_datetime_format"};
// Gives one uint64 for each row and by default mixes the index label in, so equal values under
// different labels hash differently unless index=False is passed.
constinit vmr::Import hash_pandas_object{"pandas.util", "hash_pandas_object"};

// pyarrow
constinit vmr::Import pyarrow_module{"pyarrow", nullptr, vmr::Need::optional};

// Dask
constinit vmr::Import dask_compute{"dask", "compute"};
constinit vmr::Import dask_delayed{"dask", "delayed"};
constinit vmr::Import dask_get_scheduler{"dask.base", "get_scheduler"};
constinit vmr::Import dask_tokenize{"dask.base", "tokenize"};
constinit vmr::Import dask_config_set{"dask.config", "set"};
// nullptr fills the attribute's place so that the third argument can be given: the entry is the
// module dask.dataframe itself, as with the one-argument entries, and optional.
constinit vmr::Import dask_dataframe{"dask.dataframe", nullptr, vmr::Need::optional};
constinit vmr::Import dask_aggregation{"dask.dataframe", "Aggregation"};
constinit vmr::Import dask_concat{"dask.dataframe", "concat", vmr::Need::optional};
constinit vmr::Import dask_frame_class{"dask.dataframe", "DataFrame", vmr::Need::optional};
constinit vmr::Import dask_from_delayed{"dask.dataframe", "from_delayed"};
// Sorts the frame by its index unless sort=False is passed, so a caller that must keep the rows in
// their order has to pass it.
constinit vmr::Import dask_from_pandas{"dask.dataframe", "from_pandas"};
constinit vmr::Import dask_known_categories{"dask.dataframe.utils", "has_known_categories"};
constinit vmr::Import dask_meta_nonempty{"dask.dataframe.utils", "meta_nonempty"};
constinit vmr::Import dask_get_sync{"dask.local", "get_sync"};
constinit vmr::Import dask_is_collection{"dask.base", "is_dask_collection"};

// Dask's distributed scheduler
constinit vmr::Import distributed_client{"distributed", "Client", vmr::Need::optional};
constinit vmr::Import distributed_future{"distributed", "Future", vmr::Need::optional};
constinit vmr::Import distributed_futures_of{"distributed", "futures_of"};
constinit vmr::Import distributed_wait{"distributed", "wait"};
constinit vmr::Import distributed_cancelled_one{"distributed.client", "CancelledError", vmr::Need::optional};
constinit vmr::Import distributed_cancelled{"distributed.client", "FuturesCancelledError"};
constinit vmr::Import dask_pickle_dumps{"distributed.protocol.pickle", "dumps"};

// pandas on Spark and Spark
constinit vmr::Import spark_pickle_dumps{"pyspark.cloudpickle", "dumps"};
constinit vmr::Import spark_failures{"pyspark.errors", nullptr, vmr::Need::optional};
constinit vmr::Import spark_pandas{"pyspark.pandas", nullptr, vmr::Need::optional};
constinit vmr::Import spark_frame_class{"pyspark.pandas", "DataFrame", vmr::Need::optional};
constinit vmr::Import spark_series{"pyspark.pandas", "Series"};
constinit vmr::Import spark_from_pandas{"pyspark.pandas", "from_pandas"};
constinit vmr::Import spark_functions{"pyspark.sql.functions", nullptr, vmr::Need::optional};
constinit vmr::Import spark_types{"pyspark.sql.types"};
constinit vmr::Import long_type{"pyspark.sql.types", "LongType", vmr::Need::optional};
constinit vmr::Import struct_field{"pyspark.sql.types", "StructField", vmr::Need::optional};

// The GPU libraries (cuDF, Dask on cuDF), where installed
constinit vmr::Import cudf_module{"cudf", nullptr, vmr::Need::optional};
constinit vmr::Import dask_cudf_module{"dask_cudf", nullptr, vmr::Need::optional};

// This module's own helper types, found by their names in the module (module.cpp)
constinit vmr::Import convert_part_class{"velmoracore.wrangle", "__convert_part__"};
// These strings must equal the names the types have in the module. The compiler cannot check them,
// so a name changed on one side only comes to light when the entry is first looked up.
constinit vmr::Import kept_reading_class{"velmoracore.wrangle", "__date_kept_reading__"};
constinit vmr::Import kept_survey_class{"velmoracore.wrangle", "__date_kept_survey__"};
constinit vmr::Import probe_class{"velmoracore.wrangle", "__date_probe__"};
constinit vmr::Import spark_survey_class{"velmoracore.wrangle", "__date_spark_survey__"};
constinit vmr::Import survey_class{"velmoracore.wrangle", "__date_survey__"};
constinit vmr::Import value_marks_class{"velmoracore.wrangle", "__date_value_marks__"};
constinit vmr::Import zones_class{"velmoracore.wrangle", "__date_zones__"};
constinit vmr::Import engine_groups_finish_class{"velmoracore.wrangle", "__engine_groups_finish__"};
constinit vmr::Import failing_rows_class{"velmoracore.wrangle", "__filter_failing_rows__"};
// The type behind filter_part. It travels to the workers as its query text, `mask` and
// `texts_seen` (filter_part_getstate), not as a parsed FilterQuery, so what a part needs beyond
// these three has to be added to that state.
constinit vmr::Import filter_part_class{"velmoracore.wrangle", "__filter_part__"};
constinit vmr::Import float_sum_stage_class{"velmoracore.wrangle", "__float_sum_stage__"};
constinit vmr::Import float_mean_stage_class{"velmoracore.wrangle", "__float_mean_stage__"};
constinit vmr::Import formula_part_class{"velmoracore.wrangle", "__formula_part__"};
constinit vmr::Import row_class{"velmoracore.wrangle", "__formula_row__"};
constinit vmr::Import rows_class{"velmoracore.wrangle", "__formula_rows__"};
constinit vmr::Import formula_typed_class{"velmoracore.wrangle", "__formula_typed__"};
constinit vmr::Import declared_work_class{"velmoracore.wrangle", "__declared_work__"};
constinit vmr::Import distinct_part_class{"velmoracore.wrangle", "__distinct_part__"};
constinit vmr::Import group_part_class{"velmoracore.wrangle", "__group_part__"};
constinit vmr::Import join_declared_class{"velmoracore.wrangle", "__join_declared__"};
constinit vmr::Import kept_part_class{"velmoracore.wrangle", "__kept_part__"};
constinit vmr::Import keyed_part_class{"velmoracore.wrangle", "__keyed_part__"};
constinit vmr::Import keyed_tag_class{"velmoracore.wrangle", "__keyed_tag__"};
constinit vmr::Import key_first_row_class{"velmoracore.wrangle", "__key_first_row__"};
constinit vmr::Import placed_sort_class{"velmoracore.wrangle", "__placed_sort__"};
// Not a fixed type like its neighbours: rows_before_type() makes the class on first use, as its
// base is Dask's, and a pickle finds it again under this name.
constinit vmr::Import rows_before_by_name{"velmoracore.wrangle", "__rows_before__"};
constinit vmr::Import rows_from_class{"velmoracore.wrangle", "__rows_from__"};
constinit vmr::Import key_ranges_class{"velmoracore.wrangle", "__sort_key_ranges__"};
constinit vmr::Import sort_places_class{"velmoracore.wrangle", "__sort_places__"};
constinit vmr::Import spark_expression_class{"velmoracore.wrangle", "__spark_expression__"};
constinit vmr::Import inner_merge_class{"velmoracore.wrangle", "__inner_merge__"};
constinit vmr::Import matched_rows_class{"velmoracore.wrangle", "__matched_rows__"};
constinit vmr::Import right_alone_class{"velmoracore.wrangle", "__right_alone__"};
constinit vmr::Import text_key_merge_class{"velmoracore.wrangle", "__text_key_merge__"};
constinit vmr::Import text_kinds_class{"velmoracore.wrangle", "__text_kinds__"};
constinit vmr::Import text_level_class{"velmoracore.wrangle", "__text_level__"};
constinit vmr::Import text_part_class{"velmoracore.wrangle", "__text_part__"};
constinit vmr::Import texts_taken_fn{"velmoracore.wrangle", "__texts_taken__"};

// The formula library
constinit vmr::Import wrangle2_module{"velmoracore.wrangle2"};
// A name looked up in the formula library's module, not in velmoracore.wrangle, so it has to stay
// bound there.
constinit vmr::Import text_subjects_of{"velmoracore.wrangle2", "__text_subjects__"};

// Added with the step kinds' declarations and the carried parts
constinit vmr::Import carried_parts_class{"velmoracore.wrangle", "__carried_parts__"};
constinit vmr::Import builtin_type{"builtins", "type"};
constinit vmr::Import abc_mapping{"collections.abc", "Mapping"};
constinit vmr::Import simple_namespace{"types", "SimpleNamespace"};
// The entry is the function uuid4, despite its name: a call gives a UUID object, and the text of
// 32 hexadecimal digits is that object's `hex` attribute.
constinit vmr::Import uuid_hex{"uuid", "uuid4"};
constinit vmr::Import inheritable_thread{"pyspark.util", "InheritableThread", vmr::Need::optional};
constinit vmr::Import futures_future{"concurrent.futures", "Future"};

}  // namespace wrangle
