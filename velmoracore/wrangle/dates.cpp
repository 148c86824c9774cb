// Date Time conversion of a column: one reading of its texts on every engine, however the engine
// cuts the column into partitions or batches, and a word about every value that could not be read.
#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <set>
#include <vector>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "step_engines.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

constinit vmr::Import guess_datetime_format{"pandas.tseries.api", "guess_datetime_format"};
constinit vmr::Import numpy_module{"numpy"};
constinit vmr::Import pandas_series{"pandas", "Series"};
constinit vmr::Import pandas_to_datetime{"pandas", "to_datetime"};
constinit vmr::Import probe_class{"velmoracore.wrangle", "__date_probe__"};
constinit vmr::Import zones_class{"velmoracore.wrangle", "__date_zones__"};
constinit vmr::Import survey_class{"velmoracore.wrangle", "__date_survey__"};
constinit vmr::Import own_reading_class{"velmoracore.wrangle", "__date_own_reading__"};
constinit vmr::Import own_survey_class{"velmoracore.wrangle", "__date_own_survey__"};
constinit vmr::Import pandas_categorical{"pandas", "Categorical"};
constinit vmr::Import is_datetime_dtype{"pandas.api.types", "is_datetime64_any_dtype"};
constinit vmr::Import own_finish_class{"velmoracore.wrangle", "__date_own_finish__"};
constinit vmr::Import own_lost_class{"velmoracore.wrangle", "__date_own_lost__"};
constinit vmr::Import functools_partial{"functools", "partial"};
constinit vmr::Import dask_from_delayed{"dask.dataframe", "from_delayed"};
constinit vmr::Import spark_survey_class{"velmoracore.wrangle", "__date_spark_survey__"};
constinit vmr::Import pyarrow_module{"pyarrow", nullptr, vmr::Need::optional};
constinit vmr::Import spark_arrow_to_pandas{"pyspark.sql.pandas.conversion", "_convert_arrow_table_to_pandas",
                                            vmr::Need::optional};
constinit vmr::Import spark_internal_frame{"pyspark.pandas.internal", "InternalFrame", vmr::Need::optional};
constinit vmr::Import spark_task_context{"pyspark", "TaskContext", vmr::Need::optional};

// Texts pandas reads as a missing date without being told to coerce: they are not lost values,
// and pandas' own search for a format passes over them (with "now" and "today").
const char* const kMissingDateTexts[] = {"", "NaT", "nat", "NAT", "nan", "NaN", "NAN"};

bool passed_over(PyObject* text) {
  for (const char* t : kMissingDateTexts)
    if (PyUnicode_CompareWithASCIIString(text, t) == 0) return true;
  return PyUnicode_CompareWithASCIIString(text, "now") == 0 || PyUnicode_CompareWithASCIIString(text, "today") == 0;
}

// The format pandas' guess gives one text (dayfirst false, as to_datetime's default), or None.
py::object format_of(py::handle text) {
  return vmr::guard_exception([&]() -> py::object { return guess_datetime_format.get()(text); },
                              [](py::error_already_set&) -> py::object { return py::none(); });
}

// Walks the texts of a pandas (or host-memory) column in order; `found` gets the position of each
// text that has a format, and ends the walk by returning true. Each distinct text is guessed once.
// The column is read in slices of growing size: the first text as a rule has the format, and a
// column of another type than object is not turned into objects whole for it.
template <class Found>
void walk_texts(py::handle column, Found&& found) {
  py::object np = py::reinterpret_borrow<py::object>(numpy_module.get());
  py::object series = py::reinterpret_borrow<py::object>(column);
  if (vmr::has_attr(series, "to_pandas") && !PyObject_IsInstance(series.ptr(), pandas_series.ptr()))
    series = series.attr("to_pandas")();
  const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(series));
  py::object positions = series.attr("iloc");
  py::dict seen;  // text -> whether it has a format
  Py_ssize_t slice = 1024;
  for (Py_ssize_t start = 0; start < n; start += slice, slice = std::min<Py_ssize_t>(slice * 4, 1 << 20)) {
    const Py_ssize_t stop = std::min(n, start + slice);
    py::object part = positions[py::slice(start, stop, 1)];
    py::array cells = np.attr("ascontiguousarray")(part.attr("to_numpy")(py::arg("dtype") = np.attr("object_")));
    auto* data = static_cast<PyObject* const*>(cells.data());  // may be a read-only view of the column
    for (Py_ssize_t i = 0; i < stop - start; ++i) {
      py::object cell = py::reinterpret_borrow<py::object>(data[i]);
      if (!PyUnicode_Check(cell.ptr()) || passed_over(cell.ptr())) continue;
      PyObject* known = PyDict_GetItemWithError(seen.ptr(), cell.ptr());
      if (!known && PyErr_Occurred()) vmr::rethrow();
      bool has;
      if (known) {
        has = known == Py_True;
      } else {
        has = !format_of(cell).is_none();
        seen[cell] = py::bool_(has);
      }
      if (has && found(start + i, cell)) return;
    }
  }
}

// The column's first text that has a format, or None.
py::object first_formatted(py::handle column) {
  py::object first = py::none();
  walk_texts(column, [&](Py_ssize_t, py::handle text) {
    first = py::reinterpret_borrow<py::object>(text);
    return true;
  });
  return first;
}

// The probe that travels to Spark's workers: per batch, whether each value is a text with a format.
py::object probe_call(py::handle, py::handle part) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(part));
  py::array_t<bool> marks(n);
  bool* out = marks.mutable_data();
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = false;
  walk_texts(part, [&](Py_ssize_t i, py::handle) {
    out[i] = true;
    return false;
  });
  return pandas_series.get()(marks, py::arg("index") = part.attr("index"), py::arg("name") = part.attr("name"));
}

// The column's first text that has a format, the column taken whole (None when none has one): on
// a partitioned engine each partition would otherwise guess from its own first text. A pandas
// column, or a GPU library's.
py::object column_first_formatted(py::object column, Eng e) {
  if (e != Eng::RAPIDS_DASK) return first_formatted(column);
  const Py_ssize_t parts = py::int_(column.attr("npartitions")).cast<Py_ssize_t>();
  for (Py_ssize_t i = 0; i < parts; ++i) {
    py::object first = first_formatted(column.attr("get_partition")(i).attr("compute")());
    if (!first.is_none()) return first;
  }
  return py::none();
}

// pandas' reading of one Dask partition on its own, as the step reads a pandas column.
// Texts with a zone offset are read in UTC: the same dates found or lost, without pandas' warning
// about several offsets (the step itself reads them in their zone where they share one).
py::object read_part(py::handle part, py::handle format) {
  const bool zoned = !format.is_none() && truthy(py::reinterpret_borrow<py::object>(format).attr("__contains__")("%z"));
  return pandas_to_datetime.get()(part, py::arg("errors") = "coerce", py::arg("format") = format,
                                  py::arg("utc") = zoned);
}

// ---- zone offsets ------------------------------------------------------------------------------
//
// pandas reads texts of one zone offset as dates of that zone; texts of several offsets it makes a
// column of objects, each date with its own offset, and warns that this will become an error unless
// the dates are read as UTC. The step reads them as UTC and says so. Which offsets a column holds is
// read from the texts themselves, ahead of pandas' reading, so that pandas is asked once, in the
// form it answers without a warning.

constexpr int kNoOffset = INT_MIN;

bool digits(const char* s, int n) {
  for (int i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int two_digits(const char* s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

// The zone offset a date text ends with, in seconds east of UTC (Z: 0), as the %z of pandas' formats
// reads it: +HH, +HHMM, +HH:MM, +HHMMSS or +HH:MM:SS; kNoOffset where it ends with none.
int trailing_offset(PyObject* text) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text, &n);
  if (!s) {
    // A text of lone surrogates ends with no offset pandas reads; any other failure is raised.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set();
    PyErr_Clear();
    return kNoOffset;
  }
  if (n >= 1 && (s[n - 1] == 'Z' || s[n - 1] == 'z')) return 0;
  struct Form {
    int length;
    int colons;
  };
  static constexpr Form kForms[] = {{9, 2}, {7, 0}, {6, 1}, {5, 0}, {3, 0}};
  for (const Form& form : kForms) {
    if (n < form.length) continue;
    const char* at = s + n - form.length;
    if (*at != '+' && *at != '-') continue;
    const char* p = at + 1;
    int parts[3] = {0, 0, 0};
    const int count = form.colons == 0 ? (form.length - 1) / 2 : form.colons + 1;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      if (i > 0 && form.colons > 0) {
        if (*p != ':') ok = false;
        ++p;
      }
      if (ok && !digits(p, 2)) ok = false;
      if (ok) parts[i] = two_digits(p);
      p += 2;
    }
    if (!ok) continue;
    const int seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    return *at == '-' ? -seconds : seconds;
  }
  return kNoOffset;
}

// Whether pandas' formats put the zone offset at the end of the text, where trailing_offset finds it.
bool offset_at_end(py::handle format) {
  if (format.is_none()) return false;
  const std::string f = py::str(format);
  return f.size() >= 2 && f.compare(f.size() - 2, 2, "%z") == 0;
}

// The distinct offsets the texts of a pandas column end with (at most `enough` of them).
std::set<int> offsets_of(py::handle column, size_t enough = 2) {
  std::set<int> seen;
  py::object cells = py::reinterpret_borrow<py::object>(column).attr("to_numpy")(py::arg("dtype") = "object",
                                                                                 py::arg("na_value") = py::none());
  // (a column of objects as one buffer of object pointers, whatever the column gave)
  py::array values = py::array::ensure(cells, py::array::c_style);
  if (!values || values.dtype().kind() != 'O' || values.ndim() != 1)
    vmr::raise(PyExc_TypeError, "the texts of column %R are not one column of objects", column.attr("name").ptr());
  const Py_ssize_t n = values.size();
  PyObject** items = static_cast<PyObject**>(values.mutable_data());
  for (Py_ssize_t i = 0; i < n && seen.size() < enough; ++i) {
    PyObject* cell = items[i];
    if (!PyUnicode_Check(cell)) continue;
    const int offset = trailing_offset(cell);
    if (offset != kNoOffset) seen.insert(offset);
  }
  return seen;
}

// The zones probe that travels to Dask's workers: the distinct zone offsets (seconds east of UTC)
// the texts of one partition end with, at most two.
py::object zones_call(py::handle, py::handle part) {
  py::list out;
  for (int offset : offsets_of(part)) out.append(py::int_(offset));
  return pandas_series.get()(out, py::arg("dtype") = "object");
}

// The texts pandas reads as missing dates (kMissingDateTexts) as a list, for isin.
py::list missing_date_texts() {
  py::list missing;
  for (const char* t : kMissingDateTexts) missing.append(py::str(t));
  return missing;
}

// The cells of `texts` that hold a value: not missing, nor a text pandas reads as a missing date.
py::object valued_in(py::handle texts) {
  return texts.attr("notnull")() & ~texts.attr("isin")(missing_date_texts());
}

// The cells of `texts` that held a value and are missing in `read`, their reading.
py::object lost_in(py::handle texts, py::handle read) { return read.attr("isnull")() & valued_in(texts); }

// The survey that travels to Dask's workers: of one partition of a text column, its first text
// that has a format (None when none has one) and how many of its values are lost when the partition
// is read with that text's format (with "mixed" when none has one), as a column of two objects.
// The format a partition's texts are read with on their own: that of their first text with one,
// else "mixed". `first` gets that text (None when none has one).
py::object own_format(py::handle texts, py::object& first) {
  first = first_formatted(texts);
  return first.is_none() ? py::object(py::str("mixed")) : format_of(first);
}

// The survey's answer: the first text with a format and the count of values lost by `read`.
py::object survey_of(py::handle first, py::handle texts, py::handle read) {
  py::list out;
  out.append(first);
  out.append(py::int_(lost_in(texts, read).attr("sum")()));
  return pandas_series.get()(out, py::arg("dtype") = "object");
}

py::object survey_call(py::handle, py::handle part) {
  py::object first;
  py::object format = own_format(part, first);
  return survey_of(first, part, read_part(part, format));
}

bool has_zone_offset(py::handle format) {
  return !format.is_none() && truthy(py::reinterpret_borrow<py::object>(format).attr("__contains__")("%z"));
}

// The partition kept of a Dask frame whose text column `name` is read: the partition with that
// column read with the format of its own first text (its other columns shared, not copied) and,
// in the column `into`, the format each text was read with, a category missing where the cell
// held no value (a missing cell, or a text pandas reads as a missing date). It holds what the
// survey of the partition needs, in a byte a row, and not the texts. A partition whose texts are
// read otherwise as a rule (none has a format, or they hold a zone offset, which the column's
// first text decides) keeps its texts in `name`.
py::object own_reading_call(py::handle, py::handle part, py::handle name, py::handle into, py::handle given) {
  py::object texts = part.attr("__getitem__")(name);
  py::object first;
  py::object format = own_format(texts, first);
  bool keep_texts = first.is_none() || has_zone_offset(format);
  // A partition read again with the column's format (its own first text had another).
  if (!given.is_none()) {
    format = py::reinterpret_borrow<py::object>(given);
    keep_texts = false;
  }
  py::object valued = valued_in(texts);
  py::object np = py::reinterpret_borrow<py::object>(numpy_module.get());
  py::object codes = np.attr("where")(valued.attr("to_numpy")(py::arg("dtype") = "bool"), 0, -1).attr("astype")("int8");
  py::list categories;
  categories.append(format);
  py::object read_with = pandas_categorical.get().attr("from_codes")(codes, py::arg("categories") = categories);
  py::object out = part.attr("copy")(py::arg("deep") = false);
  if (!keep_texts) out.attr("__setitem__")(name, read_part(texts, format));
  out.attr("__setitem__")(into, read_with);
  return out;
}

// Whether a kept partition's column holds its texts (own_reading_call), not their reading.
bool holds_texts(py::handle column) {
  return !truthy(is_datetime_dtype.get()(column));
}

// The survey of a kept partition (own_reading_call) of the column `name` and its formats `into`:
// the format its texts were read with ("mixed" where none has one), the count of values the
// reading made missing (-1 where the texts are kept), the reading's type as a text, and whether
// the texts are kept.
py::object own_survey_call(py::handle, py::handle part, py::handle name, py::handle into) {
  py::object read = part.attr("__getitem__")(name);
  py::object read_with = part.attr("__getitem__")(into);
  const bool texts = holds_texts(read);
  py::list out;
  out.append(read_with.attr("cat").attr("categories")[py::int_(0)]);
  out.append(texts ? py::int_(-1) : py::int_((read.attr("isnull")() & read_with.attr("notnull")()).attr("sum")()));
  out.append(text_of(read.attr("dtype")));
  out.append(py::bool_(texts));
  return pandas_series.get()(out, py::arg("dtype") = "object");
}

// A kept partition (own_reading_call) as the frame's: its dates, the texts it kept read with the
// column's `format` (kept as texts where `format` is None); and `into` no longer there.
py::object own_finish_call(py::handle, py::handle part, py::handle name, py::handle into, py::handle format) {
  py::object out = part.attr("copy")(py::arg("deep") = false);
  py::object column = part.attr("__getitem__")(name);
  if (!format.is_none() && holds_texts(column)) out.attr("__setitem__")(name, read_part(column, format));
  out.attr("__delitem__")(into);
  return out;
}

// Of a kept partition that holds its texts, the values lost by their reading with the column's
// `format`, as a column of one number.
py::object own_lost_call(py::handle, py::handle part, py::handle name, py::handle format) {
  py::object texts = part.attr("__getitem__")(name);
  py::list out;
  out.append(py::int_(lost_in(texts, read_part(texts, format)).attr("sum")()));
  return pandas_series.get()(out, py::arg("dtype") = "int64");
}

// The survey of each partition's own reading of the dates of column `name` (held in `into`), for
// the pass that keeps the partitions here.
py::object own_survey(py::handle name, py::handle into) {
  py::dict k;
  k["name"] = name;
  k["into"] = into;
  return functools_partial.get()(own_survey_class.get()(), **k);
}

// Whether the texts of a pandas column (read with `format`) end with more than one zone offset.
bool several_offsets(py::handle column, py::handle format) {
  return offset_at_end(format) && offsets_of(column).size() > 1;
}

// The library's to_datetime of a column, as the engine reads it in pandas' type (`lazy`: the
// engine's pieces; none: the library's own).
py::object dates_of(py::handle library, py::handle column, const py::dict& k, const DatePieces* lazy) {
  if (lazy && lazy->to_dates) return lazy->to_dates(library, column, k);
  return py::reinterpret_borrow<py::object>(library).attr("to_datetime")(column, **k);
}


// ---- pandas on Spark: what the step must know, in one pass ---------------------------------------
//
// One job over the frame's partitions gives, of each, its first rows (the frame's first rows are
// the first of them, in partition order), its first text with a format, and the values its reading
// loses with the column's format where that is known already, else with that of its own first text
// (as a rule the column's), and whether the reading holds a fraction finer than Spark's
// microseconds. No shuffle: one stage, its results brought here in partition order.

constexpr const char* kSparkSurvey = "rows binary, first string, lost long, fine boolean";
// How many of the first partitions send their first rows along: a frame of many partitions would
// otherwise bring the first rows of each here. Where these few hold fewer than the first rows and
// more partitions follow, no first rows are kept (a later step reads them as before).
constexpr long kRowParts = 8;

// Whether a reading holds a date with a fraction finer than microseconds, which Spark's Arrow
// conversion refuses ("would lose data").
bool finer_than_microseconds(py::handle read) {
  py::object nanos = read.attr("dt").attr("nanosecond").attr("fillna")(0);
  return truthy(nanos.attr("__ne__")(0).attr("any")());
}

// The rows a partition sends along, as Arrow's own stream of them (read back by Arrow alone).
py::bytes arrow_stream_of(py::handle pa, py::handle table) {
  py::object sink = pa.attr("BufferOutputStream")();
  py::object writer = pa.attr("ipc").attr("new_stream")(sink, table.attr("schema"));
  writer.attr("write_table")(table);
  writer.attr("close")();
  return sink.attr("getvalue")().attr("to_pybytes")();
}

py::object pa_read_stream(py::handle stream) {
  py::object pa = py::reinterpret_borrow<py::object>(pyarrow_module.get());
  return pa.attr("ipc").attr("open_stream")(pa.attr("py_buffer")(stream)).attr("read_all")();
}

// The survey of one partition of a pandas-on-Spark frame, as Arrow batches: column `texts` holds the
// texts read; `format`, where given, is the column's format.
py::object spark_survey_call(py::handle, py::handle batches, py::handle texts, py::handle format, long row_parts) {
  py::object pa = py::reinterpret_borrow<py::object>(pyarrow_module.get());
  py::tuple held = vmr::snapshot(batches);
  py::list rows, firsts, lost, fine;
  if (held.empty()) {
    rows.append(py::none());
    firsts.append(py::none());
    lost.append(py::int_(0));
    fine.append(py::bool_(false));
  } else {
    py::object table = pa.attr("Table").attr("from_batches")(held);
    const long part = py::int_(spark_task_context.get().attr("get")().attr("partitionId")()).cast<long>();
    rows.append(part < row_parts ? py::object(arrow_stream_of(pa, table.attr("slice")(0, kFirstRows)))
                                 : py::object(py::none()));
    py::object column = table.attr("column")(texts).attr("to_pandas")();
    py::object first;
    py::object own = own_format(column, first);
    py::object read = read_part(column, format.is_none() ? own : py::reinterpret_borrow<py::object>(format));
    firsts.append(first);
    lost.append(py::int_(lost_in(column, read).attr("sum")()));
    fine.append(py::bool_(finer_than_microseconds(read)));
  }
  py::dict cells;
  cells["rows"] = rows;
  cells["first"] = firsts;
  cells["lost"] = lost;
  cells["fine"] = fine;
  py::list fields;
  fields.append(py::make_tuple("rows", pa.attr("binary")()));
  fields.append(py::make_tuple("first", pa.attr("string")()));
  fields.append(py::make_tuple("lost", pa.attr("int64")()));
  fields.append(py::make_tuple("fine", pa.attr("bool_")()));
  py::list out;
  out.append(pa.attr("RecordBatch").attr("from_pydict")(cells, py::arg("schema") = pa.attr("schema")(fields)));
  return out.attr("__iter__")();
}

// The frame's first rows from the partitions' own (Arrow tables of the internal Spark frame
// `internal_sdf`), converted as pandas on Spark's to_pandas converts them; empty where there are none.
py::object spark_first_rows_of(py::handle df, py::handle internal_sdf, const py::list& tables) {
  if (tables.empty()) return py::object();
  py::object pa = py::reinterpret_borrow<py::object>(pyarrow_module.get());
  py::object table = pa.attr("concat_tables")(tables).attr("slice")(0, kFirstRows);
  if (py::len(table) == 0) return py::object();
  py::object zone = internal_sdf.attr("sparkSession").attr("conf").attr("get")("spark.sql.session.timeZone");
  py::object rows = spark_arrow_to_pandas.get()(table, py::arg("schema") = internal_sdf.attr("schema"),
                                                py::arg("timezone") = zone, py::arg("struct_handling_mode") = "row",
                                                py::arg("date_as_object") = true);
  py::object restoring = vmr::attr_or(df.attr("_internal"), "arguments_for_restore_index", py::none());
  if (!PyDict_Check(restoring.ptr())) return py::object();
  py::dict k = py::reinterpret_borrow<py::dict>(restoring);
  return spark_internal_frame.get().attr("restore_index")(rows, **k);
}

// Whether this pandas on Spark has the internals the one-pass reading uses (its Arrow conversion
// and index restoring, the task's partition): a version without them reads as before.
bool spark_internals_known() {
  return vmr::guard_exception(
      [] {
        static_cast<void>(spark_arrow_to_pandas.get());
        static_cast<void>(py::object(spark_internal_frame.get().attr("restore_index")));
        static_cast<void>(spark_task_context.get());
        return true;
      },
      [](py::error_already_set&) { return false; });
}

void refuse_finer_fractions(py::handle name) {
  py::str shown = text_of(name);
  vmr::raise(PyExc_ValueError,
             "Column %U holds date texts with fractions of a second finer than microseconds, which "
             "pandas on Spark cannot keep",
             shown.ptr());
}

}  // namespace

OwnDates spark_dates_read(py::handle df, py::handle name, py::handle library, DateReading& reading) {
  py::object frame = py::reinterpret_borrow<py::object>(df);
  if (!truthy(frame.attr("columns").attr("is_unique"))) return OwnDates::not_kept;
  py::object column = frame.attr("__getitem__")(name);
  if (!spark_internals_known() || !pyarrow_module.available()) return OwnDates::not_kept;
  py::object internal = vmr::attr_or(frame, "_internal", py::none());
  py::object column_internal = vmr::attr_or(column, "_internal", py::none());
  if (internal.is_none() || column_internal.is_none()) return OwnDates::not_kept;
  py::object internal_sdf = vmr::attr_or(internal, "to_internal_spark_frame", py::none());
  py::object names = vmr::attr_or(column_internal, "data_spark_column_names", py::none());
  if (internal_sdf.is_none() || !PyList_Check(names.ptr()) || PyList_GET_SIZE(names.ptr()) != 1) return OwnDates::not_kept;
  py::object texts = py::reinterpret_borrow<py::list>(names)[0];
  if (!vmr::contains(internal_sdf.attr("columns"), texts)) return OwnDates::not_kept;
  // The column's format is known ahead where the frame's first rows kept here hold a text with one.
  FirstRows known = known_first_rows(frame, Eng::SPARK);
  py::object first = py::none();
  if (known.rows && py::len(known.rows) > 0) first = first_formatted(known.rows.attr("__getitem__")(name));
  py::object given = first.is_none() ? py::object(py::none()) : format_of(first);
  if (has_zone_offset(given)) spark_zone_refused(column, first);
  py::dict k;
  k["texts"] = texts;
  k["format"] = given;
  k["row_parts"] = py::int_(known.rows ? 0L : kRowParts);
  py::object survey = functools_partial.get()(spark_survey_class.get()(), **k);
  py::tuple cells = vmr::snapshot(internal_sdf.attr("mapInArrow")(survey, kSparkSurvey).attr("collect")());
  py::list tables;
  for (py::handle cell : cells) {
    py::object rows = cell.attr("__getitem__")("rows");
    if (!rows.is_none()) tables.append(pa_read_stream(rows));
    if (first.is_none() && !cell.attr("__getitem__")("first").is_none()) first = cell.attr("__getitem__")("first");
  }
  if (!known.rows) {
    py::object rows = spark_first_rows_of(frame, internal_sdf, tables);
    const bool all_first = static_cast<long>(py::len(cells)) <= kRowParts;
    const bool enough = rows && static_cast<Py_ssize_t>(py::len(rows)) >= kFirstRows;
    if (rows && (all_first || enough)) keep_first_rows(frame, Eng::SPARK, FirstRows{rows, !enough, 0});
  }
  py::object format = first.is_none() ? py::object(py::none()) : format_of(first);
  if (has_zone_offset(format)) spark_zone_refused(column, first);
  py::object read_with = format.is_none() ? py::object(py::str("mixed")) : format;
  // A partition read with a format of its own other than the column's has its count made again,
  // with the whole column's (a second pass, where its first text has another format or none).
  long long lost = 0;
  bool alike = true;
  for (py::handle cell : cells) {
    py::object own = cell.attr("__getitem__")("first");
    py::object own_format = given.is_none() ? (own.is_none() ? py::object(py::str("mixed")) : format_of(own)) : given;
    if (!equals(own_format, read_with)) {
      alike = false;
      continue;
    }
    if (truthy(cell.attr("__getitem__")("fine"))) refuse_finer_fractions(name);
    lost += py::int_(cell.attr("__getitem__")("lost")).cast<long long>();
  }
  k = py::dict();
  k["errors"] = "coerce";
  k["format"] = read_with;
  reading.values = py::reinterpret_borrow<py::object>(library).attr("to_datetime")(column, **k);
  reading.format = format;
  reading.lost = alike ? lost : -1;
  reading.lost_cells = alike ? py::object(py::none()) : lost_in(column, reading.values);
  return OwnDates::read;
}

FirstDates dask_first_dates(py::object column, py::handle) {
  // One pass over the column's partitions finds the column's first text with a format and counts,
  // of each partition, the values lost by its reading with its own first text's format: the
  // column's format as a rule, so the count is known without a second pass.
  FirstDates found;
  found.first = py::none();
  py::list cells = known_at_step(by_parts_of(column, survey_class.get()(), py::str("object"), py::none())).attr("tolist")();
  for (size_t i = 0; i + 1 < cells.size(); i += 2) {
    found.part_firsts.push_back(cells[i]);
    found.part_lost.push_back(py::int_(cells[i + 1]).cast<long long>());
  }
  for (const py::object& f : found.part_firsts)
    if (!f.is_none()) {
      found.first = f;
      break;
    }
  return found;
}

FirstDates spark_first_dates(py::object column, py::handle first_texts) {
  // The column's first texts kept here, when one of them has a format; else one pass that stops at
  // the first that has.
  FirstDates found;
  if (first_texts) {
    found.first = first_formatted(first_texts);
    if (!found.first.is_none()) return found;
  }
  py::object marks = by_parts_of(column, probe_class.get()(), py::str("bool"));
  py::object first = first_marked(column, marks);
  found.first = py::len(first) == 0 ? py::object(py::none()) : py::object(first.attr("iloc")[py::int_(0)]);
  return found;
}

void spark_zone_refused(py::handle column, py::handle first) {
  // Spark's timestamps keep no zone offset: pandas' reading (each value with its offset) cannot be
  // held, and Spark would give other clock times in its place.
  py::str shown = text_of(column.attr("name"));
  vmr::raise(PyExc_ValueError,
             "Column %U holds date texts with a zone offset (%R), which pandas on Spark cannot keep: its "
             "timestamps have no zone",
             shown.ptr(), first.ptr());
}

bool dask_several_zones(py::object column, py::handle format) {
  // Only each partition's offsets travel back.
  if (!offset_at_end(format)) return false;
  py::object zones = known_at_step(by_parts_of(column, zones_class.get()(), py::str("object"), py::none()));
  py::set seen;
  for (py::handle zone : py::list(zones.attr("tolist")())) seen.add(zone);
  return py::len(seen) > 1;
}

py::object dask_to_dates(py::handle library, py::handle column, const py::dict& k) {
  // Dask's reading declares a meta of a made-up row (an assignment of it then aligns the frame's
  // other columns, whole numbers becoming numbers with a fraction) and dates of no zone for a column
  // of dates of a zone, which pandas' reading keeps (and every partition holds): the meta declared
  // is pandas' reading of the column's own, empty, meta.
  py::object to_datetime = py::reinterpret_borrow<py::object>(library).attr("to_datetime");
  py::object values = to_datetime(column, **k);
  py::object declared = pandas_to_datetime.get()(column.attr("_meta"), **k);
  py::object own = values.attr("_meta");
  if (py::len(own) == 0 && equals(declared.attr("dtype"), own.attr("dtype"))) return values;
  return to_datetime(column, py::arg("meta") = declared, **k);
}

void spark_dates_refused(py::error_already_set& err, py::handle name, bool texts) {
  // Spark's timestamps hold microseconds: pandas' reading of a finer fraction fails deep in the
  // Arrow conversion of its workers, where it would lose the digits.
  py::str text = text_of(err.value());
  if (!truthy(text.attr("__contains__")("would lose data"))) return;
  py::str shown = text_of(name);
  if (!texts)
    vmr::raise(PyExc_ValueError,
               "Column %U holds numbers, which pandas reads as nanoseconds since 1970-01-01: dates finer "
               "than the microseconds pandas on Spark can keep",
               shown.ptr());
  refuse_finer_fractions(name);
}

DateReading read_dates(py::object column, py::handle library, Eng e, bool texts, const DatePieces* lazy,
                       py::handle first_texts) {
  py::dict k;
  k["errors"] = "coerce";
  py::object format = py::none();
  FirstDates found;
  found.first = py::none();
  if (texts) found = lazy ? lazy->first(column, first_texts) : FirstDates{column_first_formatted(column, e), {}, {}};
  const py::object& first = found.first;
  if (texts) {
    format = first.is_none() ? py::object(py::none()) : format_of(first);
    // Texts none of which has a format are read one by one, as pandas itself then reads them; the
    // GPU libraries know no such setting and read them so of themselves.
    if (!format.is_none()) k["format"] = format;
    else if (e != Eng::RAPIDS && e != Eng::RAPIDS_DASK) k["format"] = "mixed";
  }
  DateReading reading;
  if (has_zone_offset(format) && lazy && lazy->zoned) lazy->zoned(column, first);
  // (the GPU libraries are not asked)
  const bool several = has_zone_offset(format) &&
                       (lazy ? lazy->several_zones && lazy->several_zones(column, format)
                             : e == Eng::PANDAS && several_offsets(column, format));
  if (several) {
    // Several offsets: the dates in UTC, as pandas reads them when told to (it would otherwise
    // keep each date's own offset in a column of objects, no dates, and warn that this goes).
    k["utc"] = true;
    reading.values = dates_of(library, column, k, lazy);
    reading.offsets_differed = true;
  } else if (has_zone_offset(format) && lazy && lazy->parts_alone) {
    // A part read alone makes its texts with an offset dates of that zone, without one (only
    // unreadable texts) dates of none, and the column's type would depend on where the parts
    // begin. Every part is read in the zone of the column's first date, as pandas reads a column
    // of one zone whole.
    py::object zone = ns("pd").attr("to_datetime")(first, py::arg("format") = format).attr("tz");
    k["utc"] = true;
    reading.values = dates_of(library, column, k, lazy).attr("dt").attr("tz_convert")(zone);
  } else {
    reading.values = dates_of(library, column, k, lazy);
  }
  reading.lost_cells = texts ? lost_in(column, reading.values)
                              : py::object(reading.values.attr("isnull")() & column.attr("notnull")());
  reading.format = format;
  if (found.part_firsts.empty() || has_zone_offset(format)) return reading;
  // Parts whose own first text has another format than the column's (or none) are read with the
  // column's: their lost values are counted again, from them alone.
  long long lost = 0;
  py::list again;
  for (size_t i = 0; i < found.part_firsts.size(); ++i) {
    py::object own = found.part_firsts[i].is_none() ? py::object(py::none()) : format_of(found.part_firsts[i]);
    if (equals(own, format)) lost += found.part_lost[i];
    else again.append(py::int_(i));
  }
  if (py::len(again) > 0)
    lost += py::int_(known_at_step(reading.lost_cells.attr("partitions")[again].attr("sum")())).cast<long long>();
  reading.lost = lost;
  return reading;
}

void dates_given(py::handle df, py::handle name, const DateReading& reading, bool texts, const DatePieces* lazy) {
  const long long lost = vmr::guard_exception(
      [&]() -> long long {
        long long count = reading.lost;
        if (count < 0) count = py::int_(known_at_step(reading.lost_cells.attr("sum")())).cast<long long>();
        if (reading.values) set_column(df, name, reading.values);
        return count;
      },
      [&](py::error_already_set& err) -> long long {
        if (lazy && lazy->refused) lazy->refused(err, name, texts);
        throw;
      });
  if (reading.offsets_differed)
    step_note(py::str("The dates of column {} have more than one zone offset: they are kept in UTC").format(text_of(name)));
  if (lost > 0) {
    py::str read_with = reading.format.is_none() ? py::str("") : py::str(" with the format ") + text_of(reading.format);
    step_note(py::str("{} {} of column {} could not be read as dates{} and became missing")
                  .format(lost, lost == 1 ? "value" : "values", text_of(name), read_with));
  }
}

OwnDates own_dates_read(py::handle df, py::handle name, py::handle library, DateReading& reading) {
  py::object frame = py::reinterpret_borrow<py::object>(df);
  // On a cluster the frame is kept on the workers; on Dask's local schedulers in this process.
  const bool cluster = would_keep_on_cluster(frame, Eng::DASK);
  if (!cluster && (!vmr::has_attr(frame, "_expr") || dask_on_cluster(frame))) return OwnDates::not_kept;
  py::object meta = frame.attr("_meta");
  py::object columns = meta.attr("columns");
  if (!truthy(columns.attr("is_unique"))) return OwnDates::not_kept;
  py::str into("__vmr_read__");
  while (vmr::contains(columns, into)) into = py::str(into + py::str("_"));
  py::object no_dates = pandas_series.get()(py::list(), py::arg("dtype") = "datetime64[ns]", py::arg("index") = meta.attr("index"));
  py::object dates_meta = meta.attr("copy")(py::arg("deep") = false);
  dates_meta.attr("__setitem__")(name, no_dates);
  py::object kept_meta = dates_meta.attr("copy")(py::arg("deep") = false);
  kept_meta.attr("__setitem__")(into, pandas_series.get()(py::list(), py::arg("dtype") = "category",
                                                          py::arg("index") = meta.attr("index")));
  py::object reading_parts = by_parts(frame, own_reading_class.get()(), kept_meta, py::make_tuple(name, into));
  py::list gone;
  gone.append(into);
  // The pass that reads each partition's dates surveys it too, and keeps it: on a cluster on the
  // workers, here where it fits; the frame of the reading then reads the kept partitions.
  KeptHere here = kept_at_step(reading_parts, own_survey(name, into));
  if (!cluster && !here.frame) return OwnDates::not_kept;
  py::list cells = here.results;
  py::object kept = reading_parts;
  py::object dates = kept.attr("drop")(py::arg("columns") = gone);
  // The first rows of the frame, from the kept partitions: the later steps' tries start from them.
  py::object first = cluster ? known_at_step(first_rows_of(dates))
                             : py::object(first_rows_of(dates).attr("compute")(py::arg("scheduler") = "sync"));
  // The column's format is that of its first text with one ("mixed" where none has one, as pandas
  // reads such texts). A partition read with its own is the column's where that format is the
  // column's and the reading has the declared type.
  py::str mixed("mixed");
  py::object format = mixed;
  for (size_t i = 0; equals(format, mixed) && i + 3 < cells.size(); i += 4) format = cells[i];
  py::str dtype = text_of(no_dates.attr("dtype"));
  long long lost = 0;
  bool alike = true, texts_only = true;
  py::list again, reread;
  for (size_t i = 0; i + 3 < cells.size(); i += 4) {
    if (truthy(cells[i + 3])) {
      alike = false;
      again.append(py::int_(i / 4));
      continue;
    }
    texts_only = false;
    if (!equals(cells[i], format) || !equals(cells[i + 2], dtype)) {
      // Kept on a cluster, the texts are let go; kept here, the partition alone is read again.
      if (cluster) return OwnDates::not_kept;
      reread.append(py::int_(i / 4));
      continue;
    }
    lost += py::int_(cells[i + 1]).cast<long long>();
  }
  if (py::len(reread) > 0) {
    // A partition whose own first text has another format than the column's is read from its source
    // again with the column's, kept in place of its first reading, and its lost values counted.
    if (has_zone_offset(format)) return OwnDates::not_kept;
    py::object redo = by_parts(frame.attr("partitions")[reread], own_reading_class.get()(), kept_meta,
                               py::make_tuple(name, into, format));
    KeptHere redone = kept_at_step(redo, own_survey(name, into));
    if (!redone.frame) return OwnDates::not_kept;
    for (size_t i = 0; i + 3 < redone.results.size(); i += 4) lost += py::int_(redone.results[i + 1]).cast<long long>();
    py::list parts = py::list(kept.attr("to_delayed")());
    py::list fresh = py::list(redo.attr("to_delayed")());
    for (size_t k = 0; k < reread.size(); ++k) parts[reread[k]] = fresh[k];
    kept = dask_from_delayed.get()(parts, py::arg("meta") = kept.attr("_meta"), py::arg("divisions") = kept.attr("divisions"),
                                   py::arg("verify_meta") = false);
    dates = kept.attr("drop")(py::arg("columns") = gone);
  }
  if (texts_only) {
    // Every partition kept its texts (none has a format, or they hold a zone offset): the frame
    // reads them from the kept partitions as they were.
    frame.attr("_expr") = by_parts(kept, own_finish_class.get()(), meta, py::make_tuple(name, into, py::none())).attr("_expr");
    return OwnDates::texts_kept;
  }
  // Partitions read with the column's format into the declared type; those that kept their texts
  // (without a format of their own) are read with it now.
  if (has_zone_offset(format)) return OwnDates::not_kept;
  py::dict k;
  k["errors"] = "coerce";
  k["format"] = format;
  py::object declared = dask_to_dates(library, frame.attr("__getitem__")(name), k).attr("_meta");
  if (!equals(declared.attr("dtype"), no_dates.attr("dtype"))) return OwnDates::not_kept;
  if (alike) {
    keep_first_rows(dates, first);
  } else {
    py::object counts = by_parts_of(kept.attr("partitions")[again], own_lost_class.get()(), py::str("int64"), py::none(),
                                    py::make_tuple(name, format));
    lost += py::int_(known_at_step(counts.attr("sum")())).cast<long long>();
    dates = by_parts(kept, own_finish_class.get()(), dates_meta, py::make_tuple(name, into, format));
  }
  // Dask's own assignment into a frame replaces the frame's expression the same way.
  frame.attr("_expr") = dates.attr("_expr");
  reading.values = py::object();
  reading.format = format;
  reading.lost_cells = py::none();
  reading.lost = lost;
  return OwnDates::read;
}

void add_date_probe_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder(ctx, "__date_probe__")
      .doc("Marks the values of one batch of a pandas-on-Spark column that are texts with a date "
           "format of their own; it travels to Spark's worker processes.")
      .method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<probe_call>(),
               "A Boolean column labelled like the batch: true where the value is a text with a date format."})
      .build();
  vmr::ClassBuilder(ctx, "__date_spark_survey__")
      .doc("Surveys one partition of a pandas-on-Spark frame whose text column is read as dates: its first "
           "rows, its first text with a date format and the values its reading loses; it travels to Spark's "
           "worker processes.")
      .method({"__call__", {{"self"}, {"batches"}, {"texts"}, {"format", nullptr, "None"}, {"row_parts", nullptr, "0"}},
               nullptr, vmr::typed<spark_survey_call>(),
               "One Arrow batch of one row: the partition's first rows (a pickled Arrow table), its first text with "
               "a format, the count of values its reading loses, and whether that reading is finer than microseconds."})
      .build();
  vmr::ClassBuilder(ctx, "__date_zones__")
      .doc("Tells the zone offsets the date texts of one partition of a Dask text column end with; it "
           "travels to Dask's workers.")
      .method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<zones_call>(),
               "A column of the partition's distinct offsets in seconds east of UTC, at most two."})
      .build();
  vmr::ClassBuilder(ctx, "__date_survey__")
      .doc("Finds, in one partition of a Dask text column, its first text with a date format and the "
           "values lost when the partition is read with that format; it travels to Dask's workers.")
      .method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<survey_call>(),
               "A column of two objects: the partition's first text with a format (None when none has one) and the "
               "count of its values that reading makes missing."})
      .build();
  vmr::ClassBuilder(ctx, "__date_own_reading__")
      .doc("Reads one column of one partition of a Dask frame as dates with the format of its own "
           "first text, in place of its texts; it travels to Dask's workers.")
      .method({"__call__", {{"self"}, {"part"}, {"name"}, {"into"}, {"format", nullptr, "None"}}, nullptr,
               vmr::typed<own_reading_call>(),
               "The partition with column `name` read as dates (or its texts kept), and the format each text was read "
               "with in column `into`."})
      .build();
  vmr::ClassBuilder(ctx, "__date_own_finish__")
      .doc("Makes one kept partition of a Dask frame whose text column was read as dates the frame's: "
           "the texts it kept are read with the column's format (or kept, without one); it travels to Dask's workers.")
      .method({"__call__", {{"self"}, {"part"}, {"name"}, {"into"}, {"format"}}, nullptr, vmr::typed<own_finish_call>(),
               "The partition with column `name` as dates, without column `into`."})
      .build();
  vmr::ClassBuilder(ctx, "__date_own_lost__")
      .doc("Counts the values of one kept partition's texts that a reading with the column's format "
           "makes missing; it travels to Dask's workers.")
      .method({"__call__", {{"self"}, {"part"}, {"name"}, {"format"}}, nullptr, vmr::typed<own_lost_call>(),
               "A column of one number: the values lost."})
      .build();
  vmr::ClassBuilder(ctx, "__date_own_survey__")
      .doc("The survey of one kept partition of a Dask text column read as dates, from its "
           "reading and the format each text was read with; it travels to Dask's workers.")
      .method({"__call__", {{"self"}, {"part"}, {"name"}, {"into"}}, nullptr, vmr::typed<own_survey_call>(),
               "A column of four objects: the format the texts were read with (\"mixed\" where none has one), "
               "the count of values the reading made missing (-1 where the texts are kept), the reading's "
               "type as a text, and whether the texts are kept."})
      .build();
}

}  // namespace wrangle
