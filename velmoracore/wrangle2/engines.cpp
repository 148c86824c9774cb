#include "engines.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "bounds.hpp"
#include "formulas.hpp"
#include "velmoracore/support/data/made_up_rows.hpp"
#include "velmoracore/support/interop/engine_parts.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle2 {
namespace {

constinit vmr::Import pandas_series{"pandas", "Series"};
constinit vmr::Import pandas_frame{"pandas", "DataFrame"};
constinit vmr::Import numpy_ndarray{"numpy", "ndarray"};
constinit vmr::Import dask_frames{"dask.dataframe"};
constinit vmr::Import spark_pandas{"pyspark.pandas"};
constinit vmr::Import runner_class{"velmoracore.wrangle2", "__partition_run__"};
// This module: velmoracore.wrangle (which stands on it) sets its __step_engine_batches__ when it is
// imported, the callable that runs a call's runner on each batch of a pandas-on-Spark column or
// frame, of the type the call declares.
constinit vmr::Import this_module{"velmoracore.wrangle2"};

enum class Engine { none, dask, spark };

std::string_view text_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (!utf8) vmr::rethrow();
  return {utf8, static_cast<size_t>(size)};
}

// Whether `v` has the attribute; only an ordinary error from the lookup means "no".
bool has_attr(PyObject* v, const char* name) { return vmr::has_attr(v, name); }

// Which engine's column `v` is, judged by the package its class comes from.
Engine engine_of(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  if (t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type || v == Py_None ||
      !(t->tp_flags & Py_TPFLAGS_HEAPTYPE))
    return Engine::none;
  py::object module = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t)).attr("__module__");
  if (!PyUnicode_Check(module.ptr())) return Engine::none;
  std::string_view name = text_of(module.ptr());
  if (name.starts_with("dask") && has_attr(v, "map_partitions")) return Engine::dask;
  if (name.starts_with("pyspark.pandas") && has_attr(v, "pandas_on_spark")) return Engine::spark;
  return Engine::none;
}

bool is_column(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  // A plain pandas Series has its dtype: not read for it (a property, a cost at every call).
  if (t == reinterpret_cast<PyTypeObject*>(pandas_series.ptr())) return true;
  if (t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type || v == Py_None) return false;
  return has_attr(v, "dtype");
}

vmr::Body body_of(py::handle method) {
  vmr::Body body = find_body(text_of(method.ptr()));
  if (!body) vmr::raise(PyExc_RuntimeError, "no body for %R", method.ptr());
  return body;
}

py::object call_body(vmr::Body body, const std::vector<py::object>& values, py::handle varargs) {
  std::vector<PyObject*> raw;
  raw.reserve(values.size());
  for (const py::object& v : values) raw.push_back(v.ptr());
  vmr::Args b{raw.data(), varargs.is_none() ? nullptr : varargs.ptr(), nullptr, nullptr, nullptr,
              static_cast<Py_ssize_t>(raw.size())};
  return body(b);
}

// A two-dimensional array of one column (what CREATE_INDICES gives).
bool is_one_column(py::handle arr) {
  py::tuple shape = arr.attr("shape");
  return shape.size() == 2 && shape[1].cast<Py_ssize_t>() == 1;
}

// What a body gave for one partition of `n` rows labelled `index`, as a pandas column of that
// partition: a column keeps its values and name, a single value is widened.
py::object as_partition(py::object r, py::handle index, Py_ssize_t n) {
  if (vmr::is_instance(r, pandas_series.get()) || vmr::is_instance(r, pandas_frame.get())) {
    if (py::len(r) == static_cast<size_t>(n)) return r.attr("set_axis")(index);
    return r;
  }
  if (vmr::is_instance(r, numpy_ndarray.get())) {
    py::object arr = r;
    if (is_one_column(arr)) arr = arr.attr("ravel")();
    if (py::len(arr.attr("shape")) == 1) return pandas_series.get()(arr, py::arg("index") = index);
    return r;
  }
  return pandas_series.get()(r, py::arg("index") = index);
}

// A result made from single values only, in the column type of the engine the formula runs on.
py::object for_engine(py::handle engine, py::object r) {
  if (!PyUnicode_Check(engine.ptr())) return r;
  std::string_view name = text_of(engine.ptr());
  const bool dask = name == "DASK", spark = name == "SPARK";
  if (!dask && !spark) return r;
  py::object column;
  if (vmr::is_instance(r, pandas_series.get())) {
    column = r;
  } else if (vmr::is_instance(r, numpy_ndarray.get())) {
    if (py::len(r.attr("shape")) == 1 || is_one_column(r)) column = pandas_series.get()(r.attr("ravel")());
  }
  if (!column) return r;
  if (dask) return dask_frames.get().attr("from_pandas")(column, py::arg("npartitions") = 1);
  return spark_pandas.get().attr("from_pandas")(column);
}

// The runner of one column-form call on the partitions of its engine columns. Its state (all
// picklable) is the method's name, the call's arguments with the engine columns left out, and
// where those columns go; a worker process finds the body by the name.
py::object make_runner(py::handle method, const vmr::Args& a, const std::vector<Py_ssize_t>& slots, py::object names) {
  static std::uint64_t serial = 0;
  py::list values;
  for (Py_ssize_t i = 0; i < a.count; ++i) values.append(py::reinterpret_borrow<py::object>(a[i]));
  values[0] = py::str("PANDAS");  // inside a partition every argument is a pandas value
  py::list rest;
  if (a.varargs)
    for (py::handle v : a.rest()) rest.append(v);
  py::list slot_list;
  for (Py_ssize_t s : slots) {
    slot_list.append(py::int_(s));
    // The engine columns themselves stay behind: each run gets its partitions instead.
    if (s < a.count) values[static_cast<size_t>(s)] = py::none();
    else rest[static_cast<size_t>(s - a.count)] = py::none();
  }
  py::object runner = runner_class.get()();
  runner.attr("method") = method;
  runner.attr("values") = py::tuple(values);
  runner.attr("varargs") = a.varargs ? py::object(py::tuple(rest)) : py::object(py::none());
  runner.attr("slots") = py::tuple(slot_list);
  runner.attr("names") = names;
  runner.attr("key") = py::make_tuple(method, ++serial);
  return runner;
}

py::object engine_column(const vmr::Args& a, Py_ssize_t slot) {
  if (slot < a.count) return py::reinterpret_borrow<py::object>(a[slot]);
  return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(a.varargs, slot - a.count));
}

// ---- The type a column form declares on the lazy engines ----------------------------------------
//
// Dask declares one type for every partition and pandas on Spark one Spark type for every batch, so
// a call's type comes from a rule over its columns' types, never from the rows a call happens to
// see: the type that holds pandas' answers on made-up rows of those types (Dask's) and on the same
// rows with a missing cell where the type holds one, widened to numbers with a fraction where the
// form's whole numbers depend on the values (MOD, QUOTIENT: a zero divisor), then the form's own
// declaration for its arguments (a text form's counts on objects). Both engines take it.

constinit vmr::Import numpy_dtype{"numpy", "dtype"};
constinit vmr::Import numpy_result_type{"numpy", "result_type"};
constinit vmr::Import common_type{"pandas.core.dtypes.cast", "find_common_type"};
constinit vmr::Import masked_dtype{"pandas.core.dtypes.dtypes", "BaseMaskedDtype"};

// The numpy kind of a type ('?' for pandas' own types).
char numpy_kind(py::handle dtype) {
  if (!vmr::is_instance(dtype, numpy_dtype.get())) return '?';
  py::str kind(dtype.attr("kind"));
  const std::string_view shown = text_of(kind.ptr());
  return shown.empty() ? '?' : shown[0];
}

// The empty pandas column of the type a lazy column's parts hold. Dask: its meta. pandas on Spark:
// its declared type as pandas holds its batches: numpy's texts as objects, dates and durations of
// no unit in nanoseconds, and whole numbers and truth values that Spark holds nullable (they may
// hold a missing cell, as after a join or in a Spark frame of the user's) as float64 and objects,
// as the batches and pandas' own copy of the column hold them.
py::object part_type(py::handle column, Engine engine) {
  if (engine == Engine::dask) return vmr::engine_parts::dask_meta(column);
  py::object dtype = column.attr("dtype");
  const char kind = numpy_kind(dtype);
  if (kind == 'U') {
    dtype = numpy_dtype.get()("O");
  } else if (kind == 'M' || kind == 'm') {
    const std::string shown = py::str(dtype);
    if (shown == "datetime64" || shown == "timedelta64") dtype = numpy_dtype.get()(shown + "[ns]");
  } else if ((kind == 'i' || kind == 'u' || kind == 'b') && vmr::truthy(column.attr("spark").attr("nullable"))) {
    dtype = numpy_dtype.get()(kind == 'b' ? "O" : "f8");
  }
  return pandas_series.get()(py::list(), py::arg("dtype") = dtype, py::arg("name") = column.attr("name"));
}

// `rows` (made-up rows of one column) with their last cell missing, or an empty object where the
// column's type holds no missing cell (numpy's whole numbers and truth values).
py::object last_missing(py::handle rows) {
  const char kind = numpy_kind(rows.attr("dtype"));
  if (kind == 'i' || kind == 'u' || kind == 'b' || py::len(rows) == 0) return py::object();
  py::list marks;
  for (size_t i = 0; i < py::len(rows); ++i) marks.append(py::bool_(i + 1 == py::len(rows)));
  return rows.attr("mask")(pandas_series.get()(marks, py::arg("index") = rows.attr("index")));
}

// The type that holds columns of both types: numbers by numpy's promotion (truth values stay apart:
// pandas holds them beside numbers as objects), pandas' own types by pandas', anything else objects.
py::object wider_type(py::handle a, py::handle b) {
  if (py::reinterpret_borrow<py::object>(a).equal(b)) return py::reinterpret_borrow<py::object>(a);
  const char ka = numpy_kind(a), kb = numpy_kind(b);
  auto number = [](char k) { return k == 'i' || k == 'u' || k == 'f'; };
  if (number(ka) && number(kb)) return numpy_result_type.get()(a, b);
  if (ka != '?' && kb != '?') return numpy_dtype.get()("O");
  py::list both;
  both.append(a);
  both.append(b);
  return common_type.get()(both);
}

// Whether an answer tells a type: a column, not one of objects whose cells are all missing.
bool tells_type(py::handle answer) {
  if (!answer || !vmr::is_instance(answer, pandas_series.get())) return false;
  if (numpy_kind(answer.attr("dtype")) != 'O') return true;
  return !vmr::truthy(answer.attr("isna")().attr("all")());
}

// `a` with each engine column at `slots` replaced by the empty pandas column of its parts' type, as
// a form's declaration reads its arguments (their types alone).
struct TypedArgs {
  std::vector<py::object> held;
  std::vector<PyObject*> raw;
  py::object varargs;
  vmr::Args args{};
  TypedArgs(const vmr::Args& a, const std::vector<Py_ssize_t>& slots, const std::vector<py::object>& parts) {
    for (Py_ssize_t i = 0; i < a.count; ++i) held.push_back(py::reinterpret_borrow<py::object>(a[i]));
    py::list rest;
    for (py::handle v : a.rest()) rest.append(v);
    for (size_t k = 0; k < slots.size(); ++k) {
      if (slots[k] < a.count) held[static_cast<size_t>(slots[k])] = parts[k];
      else rest[static_cast<size_t>(slots[k] - a.count)] = parts[k];
    }
    for (const py::object& v : held) raw.push_back(v.ptr());
    if (a.varargs) varargs = py::tuple(rest);
    args = vmr::Args{raw.data(), a.varargs ? varargs.ptr() : nullptr, a.varkw, a.reals, a.data, a.count, a.params};
  }
};

// pandas' answer of the runner on made-up rows of the column types `parts` (empty pandas columns,
// one an engine column of the call), in the type the rule declares for every part. On no rows where
// the made-up ones are refused (a body that refuses both answers objects); what is refused on no
// rows at all is an argument that no declaration checks (a divisor that is a text): refused at the
// call, as pandas refuses it, not once the parts are computed.
py::object ruled_answer(py::handle runner, const std::vector<py::object>& parts, const BodyDef* def,
                        const vmr::Args& typed) {
  auto tried = [&](const std::vector<py::object>& columns, bool empty) -> py::object {
    try {
      py::list given;
      for (const py::object& c : columns) given.append(c);
      return runner(*py::tuple(given));
    } catch (py::error_already_set& e) {
      if (!vmr::is_ordinary_error(e)) throw;
      if (empty && (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError))) throw;
      return py::object();
    }
  };
  std::vector<py::object> made, missing;
  bool any_missing = false;
  for (const py::object& p : parts) {
    made.push_back(vmr::made_up_rows(p));
    py::object gaps = last_missing(made.back());
    any_missing = any_missing || gaps;
    missing.push_back(gaps ? gaps : made.back());
  }
  py::object answer = tried(made, false);
  // Refused on the made-up rows (dates read from made-up texts), the answer on no rows tells the
  // type of a part without a gap alone.
  const bool on_no_rows = !answer;
  if (!answer) answer = tried(parts, true);
  if (!answer) answer = pandas_series.get()(py::list(), py::arg("dtype") = "object");
  if (!vmr::is_instance(answer, pandas_series.get())) return answer;  // a frame: its own types
  py::object dtype = answer.attr("dtype");
  if (any_missing) {
    py::object other = tried(missing, false);
    if (tells_type(other)) {
      dtype = wider_type(dtype, other.attr("dtype"));
    } else if (on_no_rows && (numpy_kind(dtype) == 'i' || numpy_kind(dtype) == 'u')) {
      // a part with a gap answers numbers with a fraction there (pandas' whole numbers hold none)
      dtype = numpy_dtype.get()("f8");
    } else if (on_no_rows && numpy_kind(dtype) == 'b') {
      // and truth values beside a missing answer (numpy's Booleans hold none: NaN would be true)
      dtype = numpy_dtype.get()("O");
    }
  }
  const char kind = numpy_kind(dtype);
  const bool whole = kind == 'i' || kind == 'u' ||
                     (vmr::is_instance(dtype, masked_dtype.get()) && std::string(py::str(dtype.attr("kind"))) != "f" &&
                      std::string(py::str(dtype.attr("kind"))) != "b");
  if (whole && def && def->returns && std::string_view(def->returns) == "Union[int, float]") {
    py::list both;
    both.append(dtype);
    both.append(numpy_dtype.get()("f8"));
    dtype = kind == '?' ? py::object(common_type.get()(both)) : numpy_dtype.get()("f8");
  }
  py::object declared = answer.attr("iloc")[py::slice(0, 0, 1)].attr("astype")(dtype);
  if (def && def->declared) declared = def->declared(typed, declared);
  dtype = declared.attr("dtype");
  // The made-up answer in that type, which tells the kind of its objects (texts or truth values).
  return vmr::guard_exception([&]() -> py::object { return answer.attr("astype")(dtype); },
                              [&](py::error_already_set&) -> py::object { return declared; });
}

// Values one per row held here (a list, a tuple, a 1-d numpy array, a pandas Series), as REPT's
// counts may be given beside a Dask column.
bool host_rows(PyObject* v) {
  if (PyList_Check(v) || PyTuple_Check(v) || vmr::is_instance(v, pandas_series.get())) return true;
  return vmr::is_instance(v, numpy_ndarray.get()) && py::len(py::handle(v).attr("shape")) == 1;
}

// Host values one per row cut into a Dask column of the partitions of `column` (one piece of the
// rows of each, in order), read by position beside it.
py::object pieces_of(py::handle values, py::handle column) {
  static constinit vmr::Import builtin_len{"builtins", "len"};
  static constinit vmr::Import delayed{"dask", "delayed"};
  py::object lengths = column.attr("map_partitions")(builtin_len.get()).attr("compute")();
  const bool series = vmr::is_instance(values, pandas_series.get());
  py::object rows = series ? py::reinterpret_borrow<py::object>(values) : pandas_series.get()(values);
  // The pieces of a list or tuple hold its values as they are (pandas makes a None among numbers
  // NaN, a missing count, where the form on pandas refuses it as the scalar form does); their type
  // declared is pandas' own for the values.
  py::object held = rows;
  if (PyList_Check(values.ptr()) || PyTuple_Check(values.ptr()))
    held = pandas_series.get()(py::reinterpret_steal<py::object>(PySequence_List(values.ptr())), py::arg("dtype") = "object");
  py::list parts;
  Py_ssize_t at = 0;
  for (py::handle n : lengths) {
    const Py_ssize_t to = at + n.cast<Py_ssize_t>();
    py::object piece = held.attr("iloc")[py::slice(at, to, 1)].attr("reset_index")(py::arg("drop") = true);
    parts.append(delayed.get()(piece));
    at = to;
  }
  return dask_frames.get().attr("from_delayed")(parts, py::arg("meta") = rows.attr("iloc")[py::slice(0, 0, 1)],
                                                py::arg("verify_meta") = false);
}

py::object on_dask(py::handle method, const vmr::Args& a, std::vector<Py_ssize_t> slots, const BodyDef* def) {
  const int rows_at = def ? def->rows_at : -1;
  // Values one per row held here go to the partitions by position, each its own rows' piece.
  py::object pieces;
  if (rows_at >= 0 && rows_at < a.count && host_rows(a.values[rows_at])) {
    pieces = pieces_of(a[rows_at], engine_column(a, slots.front()));
    slots.insert(std::lower_bound(slots.begin(), slots.end(), rows_at), rows_at);
  }
  py::object runner = make_runner(method, a, slots, py::none());
  runner.attr("by_position") = py::bool_(static_cast<bool>(pieces));
  std::vector<py::object> columns;
  py::list args;
  args.append(runner);
  for (Py_ssize_t s : slots) {
    columns.push_back(s == rows_at && pieces ? pieces : engine_column(a, s));
    args.append(columns.back());
  }
  std::vector<py::object> parts;
  for (const py::object& c : columns) parts.push_back(part_type(c, Engine::dask));
  const TypedArgs typed(a, slots, parts);
  py::object meta = ruled_answer(runner, parts, def, typed.args).attr("iloc")[py::slice(0, 0, 1)];
  // Each partition's answer is given the declared type (a text form's counts of an object column
  // without a missing cell: float64 all the same).
  if (vmr::is_instance(meta, pandas_series.get())) runner.attr("declared") = meta.attr("dtype");
  py::dict options;
  options["meta"] = meta;
  options["enforce_metadata"] = false;
  if (pieces) options["align_dataframes"] = false;  // pieces pair with the partitions by their order
  return dask_frames.get().attr("map_partitions")(*py::tuple(args), **options);
}

// The pandas-on-Spark columns `columns` as one frame. Columns of one frame (its own, or made from
// them) are that frame's columns, with no job: pandas on Spark's concat runs two to line them up
// even so. Columns of different frames (a nested form's widened value beside a frame column) are
// lined up on their labels by its concat.
py::object columns_together(const py::list& columns) {
  py::object frame = vmr::guard_exception([&] { return vmr::engine_parts::spark_frame_of_columns(columns); },
                                          [](py::error_already_set&) { return py::object(); });
  if (frame) return frame;
  return spark_pandas.get().attr("concat")(columns, py::arg("axis") = 1);
}

// The batches run through velmoracore.wrangle's work on each part of a lazy frame (its
// __step_engine_batches__: this library stands below it and imports nothing of it), told the type
// the rule gives for the columns' types: pandas on Spark runs no job to find it, and each batch's
// answer is given that type where no value changes, or fails naming the form and its columns.
py::object on_spark(py::handle method, const vmr::Args& a, const std::vector<Py_ssize_t>& slots, const BodyDef* def) {
  if (def && def->spark) {
    py::object own = def->spark(a);
    if (own) return own;
  }
  // A formula step that wants Spark's own plan or none (velmoracore.wrangle) asks for no batches.
  if (vmr::truthy(this_module.get().attr("__spark_expressions_only__").attr("get")()))
    vmr::raise(PyExc_NotImplementedError, "WrangleC2.%U has no Spark expression for these columns", method.ptr());
  py::list columns;
  std::vector<py::object> parts;
  py::list shown;
  for (Py_ssize_t s : slots) {
    columns.append(engine_column(a, s));
    parts.push_back(part_type(columns[columns.size() - 1], Engine::spark));
    shown.append(py::repr(columns[columns.size() - 1].attr("name")));
  }
  const TypedArgs typed(a, slots, parts);
  py::object answer = ruled_answer(make_runner(method, a, slots, py::none()), parts, def, typed.args);
  py::str step = py::str("WrangleC2.{} on column {}").format(method, py::str(", ").attr("join")(shown));
  // Without velmoracore.wrangle (never imported), pandas on Spark finds the batches' type itself.
  py::object engine = this_module.get().attr("__step_engine_batches__");
  auto batches = [&](py::handle lazy, py::handle runner) -> py::object {
    if (engine.is_none()) return lazy.attr("pandas_on_spark").attr("transform_batch")(runner);
    return engine(lazy, runner, answer, step);
  };
  if (slots.size() == 1) return batches(columns[0], make_runner(method, a, slots, py::none()));
  // Several columns of one frame travel together as one frame of batches, under names of their
  // own; each batch is split again and the columns get their names back.
  py::list renamed, names;
  for (size_t i = 0; i < slots.size(); ++i) {
    py::object c = columns[i];
    py::str label("__vmr_" + std::to_string(i));
    names.append(c.attr("name"));
    renamed.append(c.attr("rename")(label));
  }
  return batches(columns_together(renamed), make_runner(method, a, slots, py::tuple(names)));
}

// The name of the type of a pandas-on-Spark column's Spark values (StringType, LongType, ...).
std::string spark_type_name(py::handle column) {
  py::object type = column.attr("spark").attr("data_type");
  return py::str(py::type::handle_of(type).attr("__name__"));
}

// Whether a column type holds whole numbers only: numpy's integers, pandas' nullable and Arrow's.
bool whole_number_type(py::handle dtype) {
  const char kind = numpy_kind(dtype);
  if (kind == 'i' || kind == 'u') return true;
  if (kind != '?' || !vmr::has_attr(dtype, "kind")) return false;
  const std::string k = py::str(dtype.attr("kind"));
  return k == "i" || k == "u";
}

// A partition's answer in the type declared for every partition. Where the values decide pandas'
// type (POWER of whole numbers answers floats beside a negative exponent), a partition's numbers
// with a fraction would lose it in whole numbers: refused, never cut.
py::object in_declared_type(py::handle self, py::handle part, py::handle declared) {
  py::object cast = part.attr("astype")(declared);
  if (!whole_number_type(declared) || whole_number_type(part.attr("dtype"))) return cast;
  py::object kept = cast.attr("eq")(part).attr("fillna")(true).attr("all")();
  if (vmr::truthy(kept)) return cast;
  vmr::raise(PyExc_ValueError,
             "WrangleC2.%S answers numbers with a fraction in a partition where every partition holds %S; change "
             "the column to float first",
             py::object(self.attr("method")).ptr(), declared.ptr());
}

// __partition_run__.__call__(self, *parts)
py::object run_call(const vmr::Args& a) {
  py::handle self = a[0];
  py::tuple given = a.rest();
  py::object names = self.attr("names");
  std::vector<py::object> parts;
  if (!names.is_none()) {
    py::handle frame = given[0];
    size_t i = 0;
    for (py::handle name : names) {
      parts.push_back(frame.attr("__getitem__")(py::str("__vmr_" + std::to_string(i))).attr("rename")(name));
      ++i;
    }
  } else {
    for (py::handle p : given) parts.push_back(py::reinterpret_borrow<py::object>(p));
  }
  if (parts.empty()) vmr::raise(PyExc_TypeError, "a partition run needs its columns");
  // Dask hands a one-partition column (a nested form's widened value) whole to every partition:
  // the partition is the shortest part, and the others are taken at its labels. Pieces of values
  // held here are taken by position.
  size_t shortest = 0;
  for (size_t k = 1; k < parts.size(); ++k)
    if (py::len(parts[k]) < py::len(parts[shortest])) shortest = k;
  py::object index = parts[shortest].attr("index");
  const bool by_position = vmr::has_attr(self, "by_position") && vmr::truthy(self.attr("by_position"));
  for (size_t k = 0; k < parts.size() && !by_position; ++k) {
    py::object own_index = parts[k].attr("index");
    if (!own_index.is(index) && !vmr::truthy(own_index.attr("equals")(index))) parts[k] = parts[k].attr("reindex")(index);
  }
  const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(index));
  py::tuple values_t = self.attr("values");
  std::vector<py::object> values;
  for (py::handle v : values_t) values.push_back(py::reinterpret_borrow<py::object>(v));
  py::object varargs = self.attr("varargs");
  py::list rest;
  if (!varargs.is_none())
    for (py::handle v : varargs) rest.append(v);
  values[1] = py::int_(n);
  // Each partition is worked as a frame of its own, labelled 0 .. n - 1 like the widened single
  // values beside it; the partition's labels go back on the result.
  size_t k = 0;
  for (py::handle s : py::tuple(self.attr("slots"))) {
    const Py_ssize_t slot = s.cast<Py_ssize_t>();
    py::object part = parts[k++].attr("reset_index")(py::arg("drop") = true);
    if (slot < static_cast<Py_ssize_t>(values.size())) values[static_cast<size_t>(slot)] = part;
    else rest[static_cast<size_t>(slot) - values.size()] = part;
  }
  py::object r = call_body(body_of(self.attr("method")), values, varargs.is_none() ? py::object(py::none()) : py::object(py::tuple(rest)));
  py::object part = as_partition(std::move(r), index, n);
  // The type the call declared for every partition (counts of an object column: float64).
  if (vmr::has_attr(self, "declared") && vmr::is_instance(part, pandas_series.get())) {
    py::object declared = self.attr("declared");
    if (!py::object(part.attr("dtype")).equal(declared)) part = in_declared_type(self, part, declared);
  }
  return part;
}

py::object run_token(const vmr::Args& a) { return a[0].attr("key"); }

// True when the calling frame runs with the interpreter's own builtins. A formula evaluated with
// an empty `__builtins__` would make every import done by C code (numpy's str() of a dtype,
// pybind11's lookups) look `__import__` up in that empty mapping.
bool with_own_builtins() {
  static std::atomic<PyObject*> own{nullptr};
  PyObject* dict = vmr::made_once(own, [] {
    PyObject* m = vmr::import_module_ref("builtins");
    if (!m) vmr::rethrow();
    PyObject* d = PyModule_GetDict(m);  // borrowed from the module, kept with a reference of ours
    Py_INCREF(d);
    Py_DECREF(m);
    return d;
  });
  return PyEval_GetBuiltins() == dict;
}

// Calls its first argument with the rest from a frame that has the interpreter's builtins.
py::handle trampoline() {
  static std::atomic<PyObject*> fn{nullptr};
  return vmr::made_once(fn, [] {
    py::object globals = py::reinterpret_steal<py::object>(PyDict_New());
    if (!globals) vmr::rethrow();
    py::object b = py::reinterpret_steal<py::object>(vmr::import_module_ref("builtins"));
    if (!b || PyDict_SetItemString(globals.ptr(), "__builtins__", b.ptr()) < 0) vmr::rethrow();
    py::object code = py::reinterpret_steal<py::object>(
        Py_CompileString("def run(f, *args):\n    return f(*args)\n", "<velmoracore.wrangle2>", Py_file_input));
    if (!code) vmr::rethrow();
    py::object done = py::reinterpret_steal<py::object>(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
    if (!done) vmr::rethrow();
    PyObject* run = PyDict_GetItemString(globals.ptr(), "run");  // borrowed
    if (!run) vmr::raise(PyExc_RuntimeError, "the formula library's call helper could not be made");
    Py_INCREF(run);
    return run;
  });
}

py::object again_with_own_builtins(const vmr::Args& a) {
  py::object method = vmr::import_module("velmoracore.wrangle2").attr("WrangleC2").attr(a.data);
  py::list args;
  args.append(method);
  for (Py_ssize_t i = 0; i < a.count; ++i) args.append(a[i]);
  for (py::handle v : a.rest()) args.append(v);
  return trampoline()(*py::tuple(args));
}

}  // namespace

py::object engine_form(const vmr::Args& a) {
  if (!with_own_builtins()) return again_with_own_builtins(a);
  std::vector<Py_ssize_t> slots;
  Engine engine = Engine::none;
  auto look = [&](PyObject* v, Py_ssize_t slot) {
    Engine e = engine_of(v);
    if (e == Engine::none) return;
    if (engine == Engine::none) engine = e;
    if (e == engine) slots.push_back(slot);
  };
  bool any_column = false;
  for (Py_ssize_t i = 2; i < a.count; ++i) {
    look(a.values[i], i);
    any_column = any_column || is_column(a.values[i]);
  }
  if (a.varargs)
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(a.varargs); ++j) {
      look(PyTuple_GET_ITEM(a.varargs, j), a.count + j);
      any_column = any_column || is_column(PyTuple_GET_ITEM(a.varargs, j));
    }
  py::handle method = a.data;
  const BodyDef* def = find_def(text_of(method.ptr()));
  // The declaration's checks, once at the call on every engine, as the scalar form makes them.
  if (def && def->form) check_arguments(*def->form, a, 2);
  if (engine != Engine::none) {
    // A form that reads its own arguments checks them once here, as it does on pandas, so that a
    // bad one fails at the call and not once the partitions are computed.
    if (def && def->check) def->check(a);
    if (engine == Engine::dask) return on_dask(method, a, slots, def);
    return on_spark(method, a, slots, def);
  }
  py::object r = body_of(method)(a);
  // Only a result made from single values alone is widened into the engine's type; columns of
  // another kind handed in keep theirs.
  if (any_column || a.count < 1) return r;
  return for_engine(a[0], std::move(r));
}

SparkCells spark_cells(py::handle v) {
  if (engine_of(v.ptr()) != Engine::spark || has_attr(v.ptr(), "columns") || !has_attr(v.ptr(), "spark"))
    return SparkCells::other;
  const char kind = numpy_kind(v.attr("dtype"));
  const std::string type = spark_type_name(v);
  if (kind == 'O') return type == "StringType" ? SparkCells::texts : SparkCells::other;
  // Declared of numpy's whole numbers: a column Spark holds nullable (every column read from a file)
  // is one too, its cells whole numbers where it misses none (a form on them says what a missing cell
  // does: pandas' copy of the column then holds numbers with a fraction).
  const bool whole = type == "LongType" || type == "IntegerType" || type == "ShortType" || type == "ByteType";
  if (kind == 'i' && whole) return SparkCells::whole;
  return SparkCells::other;
}

py::object spark_column_of(const std::vector<py::object>& columns, py::handle expression) {
  if (!vmr::engine_parts::spark_one_frame(columns)) return py::object();
  const py::object& first = columns.front();
  py::object made = py::reinterpret_borrow<py::object>(expression);
  return first.attr("spark").attr("transform")(py::cpp_function([made](py::handle) { return made; }));
}

std::optional<py::object> on_dask_partitions(const char* method, const vmr::Args& a, Py_ssize_t slot) {
  py::list args, metas;
  args.append(py::none());  // the form, once it is known to be needed
  bool objects = false;
  auto take = [&](PyObject* v, Py_ssize_t at) {
    py::handle value(v);
    args.append(value);
    if (engine_of(v) != Engine::dask) return metas.append(value);
    py::object meta = vmr::engine_parts::dask_meta(value);
    metas.append(meta);
    objects = objects || ((slot < 0 || slot == at) && operand_of(meta) == Operand::objects);
  };
  for (Py_ssize_t i = 0; i < a.count; ++i) take(a.values[i], i);
  if (a.varargs)
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(a.varargs); ++j) take(PyTuple_GET_ITEM(a.varargs, j), a.count + j);
  if (!objects) return std::nullopt;
  py::object form = vmr::import_module("velmoracore.wrangle2").attr("WrangleC2").attr(method);
  py::object result;
  args[0] = form;
  run_with_own_builtins([&] {
    // The result type is the form's own on the empty partitions.
    py::object meta = form(*metas);
    result = dask_frames.get().attr("map_partitions")(*args, py::arg("meta") = meta);
  });
  return result;
}

void run_with_own_builtins(const std::function<void()>& body) {
  if (with_own_builtins()) return body();
  trampoline()(py::cpp_function([&body] { body(); }));
}

void add_partition_runner(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder cls(ctx, "__partition_run__");
  cls.attr("__doc__", py::str("One column-form call run on the partitions of a Dask or pandas-on-Spark column."));
  cls.method({"__call__", {{"self"}, vmr::star_args("parts")}, nullptr, run_call,
              "Runs the column form on one partition (or batch) of each engine column."});
  cls.method({"__dask_tokenize__", {{"self"}}, nullptr, run_token, "The key Dask names this call's tasks by."});
  cls.build();
}

}  // namespace wrangle2
