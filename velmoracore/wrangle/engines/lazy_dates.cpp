// Date Time's reading on the lazy engines: what the step must know of the whole column (its format,
// the values the reading loses, its zone offsets), found in as few passes as each engine allows, the
// frame kept where the step keeps it, and the reading declared in pandas' types: a column not of
// texts, and one of texts on Dask and pandas on Spark, as the executor's declared work (date_work),
// else through dates_converted and each engine's pieces. The kind's own
// reading of a column and of a part (dates.cpp) is pandas'; what each engine reads otherwise than
// pandas reads a column whole is its table of pieces here.
#include <pybind11/numpy.h>

#include <optional>
#include <string>
#include <vector>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "executor.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

// The first text with a format a column of texts takes its format from (None where none has one),
// and where the engine reads each part alone (Dask), each part's own first such text (None) and
// the count of the values its reading with that text's format (else "mixed") loses.
struct FirstDates {
  py::object first;
  std::vector<py::object> part_firsts;
  std::vector<long long> part_lost;
};
// How a lazy engine reads a column as dates where it reads otherwise than pandas reads a column
// whole: the engine's Date Time pieces, which dates_converted runs. A piece left empty is the
// engine's own reading, as pandas'.
struct DatePieces {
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
  // cannot hold; returns where it is none of those.
  void (*refused)(py::error_already_set& err, py::handle name);
};

// The probe that travels to Spark's workers: per batch, whether each value is a text with a format.
py::object probe_call(py::handle, py::handle part) { return formatted_marks(part); }

// The zones probe that travels to Dask's workers: the distinct zone offsets (seconds east of UTC)
// the texts of one partition end with, at most two.
py::object zones_call(py::handle, py::handle part) { return zone_offsets(part); }

// The survey's answer: the first text with a format and the count of values lost by `read`.
py::object survey_of(py::handle first, py::handle texts, py::handle read) {
  py::list out;
  out.append(first);
  out.append(py::int_(lost_count(texts, read)));
  return pandas_series.get()(out, py::arg("dtype") = "object");
}

// The survey that travels to Dask's workers: of one partition's texts (the partition's column
// `name`, or the partition itself where it is the column), its first text that has a format (None
// when none has one), how many of its values are lost when the texts are read with that text's
// format (with "mixed" when none has one; with `format` where it is given), and where that format
// ends with a zone offset the distinct offsets the texts end with (at most two; None), as a column
// of four objects.
py::object survey_call(py::handle, py::handle part, py::handle name, py::handle format) {
  py::object texts = name.is_none() ? py::reinterpret_borrow<py::object>(part) : py::object(part.attr("__getitem__")(name));
  py::object first = py::none();
  py::object read_with = format.is_none() ? own_format(texts, first) : py::reinterpret_borrow<py::object>(format);
  py::list out;
  py::list offsets;
  // (texts of a plain ISO form counted from their bytes, in one pass that reads nothing else;
  // others read by pandas)
  if (std::optional<TextsSurveyed> surveyed = surveyed_in_place(texts, read_with, offset_at_end(read_with))) {
    out.append(first);
    out.append(py::int_(surveyed->lost));
    for (int offset : surveyed->offsets) offsets.append(py::int_(offset));
  } else {
    out = py::list(survey_of(first, texts, read_part(texts, read_with)).attr("tolist")());
    if (offset_at_end(read_with)) offsets = py::list(zone_offsets(texts).attr("tolist")());
  }
  for (size_t i = 0; i < 2; ++i) out.append(i < offsets.size() ? py::object(offsets[i]) : py::object(py::none()));
  return pandas_series.get()(out, py::arg("dtype") = "object");
}

// Whether a part's column holds texts still, not their reading (a part kept with its reading).
bool holds_texts(py::handle column) { return !truthy(is_datetime_dtype.get()(column)); }

// The part a Dask frame on a cluster keeps for the step on its text column `name`: the part with
// that column read with the format of its own first text (its other columns shared, not copied),
// and in the column `into` that first text where a cell held a value (a category, missing where
// the cell held none or a text pandas reads as a missing date). A part whose texts the column's
// format may read otherwise (none has a format, or they hold a zone offset, whose zone the
// column's first text decides) keeps its texts.
py::object kept_reading_call(py::handle, py::handle part, py::handle into, py::handle name) {
  py::object texts = part.attr("__getitem__")(name);
  py::object first = py::none();
  py::object format = own_format(texts, first);
  const bool keep_texts = first.is_none() || has_zone_offset(format);
  py::object out = part.attr("copy")(py::arg("deep") = false);
  py::list categories;
  categories.append(first.is_none() ? py::object(py::str("")) : first);
  py::object np = py::reinterpret_borrow<py::object>(numpy_module.get());
  py::object codes = keep_texts ? py::object(np.attr("full")(py::len(texts), -1, py::arg("dtype") = "int8"))
                                : np.attr("where")(valued_in(texts).attr("to_numpy")(py::arg("dtype") = "bool"), 0, -1)
                                      .attr("astype")("int8");
  if (!keep_texts) out.attr("__setitem__")(name, read_part(texts, format));
  out.attr("__setitem__")(into, pandas_categorical.get().attr("from_codes")(codes, py::arg("categories") = categories));
  return out;
}

// The survey of a part kept so (kept_reading_call): survey_call's four cells (of the texts it
// kept; of its reading: its first text, the values the reading made missing, no zone offsets),
// and whether it holds its reading.
py::object kept_survey_call(py::handle, py::handle part, py::handle into, py::handle name) {
  py::object column = part.attr("__getitem__")(name);
  if (holds_texts(column)) {
    py::list cells = py::list(survey_call(py::none(), column, py::none(), py::none()).attr("tolist")());
    cells.append(py::bool_(false));
    return pandas_series.get()(cells, py::arg("dtype") = "object");
  }
  py::object marks = part.attr("__getitem__")(into);
  py::list cells;
  cells.append(marks.attr("cat").attr("categories")[py::int_(0)]);
  cells.append(py::int_((column.attr("isnull")() & marks.attr("notnull")()).attr("sum")()));
  cells.append(py::none());
  cells.append(py::none());
  cells.append(py::bool_(true));
  return pandas_series.get()(cells, py::arg("dtype") = "object");
}

// ---- pandas on Spark: what the step must know, in one pass ---------------------------------------
//
// One job over the one column's partitions gives, of each, its first text with a format, and the
// values its reading loses with the column's format where that is known already, else with that of
// its own first text (as a rule the column's), and whether the reading holds a fraction finer than
// Spark's microseconds. No shuffle: one stage, its results brought here in partition order; the
// frame's other columns are not read.

constexpr const char* kSparkSurvey = "first string, lost long, fine boolean, valued long";

// Whether a reading holds a date with a fraction finer than microseconds, which Spark's Arrow
// conversion refuses ("would lose data").
bool finer_than_microseconds(py::handle read) {
  py::object nanos = read.attr("dt").attr("nanosecond").attr("fillna")(0);
  return truthy(nanos.attr("__ne__")(0).attr("any")());
}

// The survey of one partition of a pandas-on-Spark column, as Arrow batches: column `texts` holds the
// texts read; `format`, where given, is the column's format.
py::object spark_survey_call(py::handle, py::handle batches, py::handle texts, py::handle format) {
  py::object pa = py::reinterpret_borrow<py::object>(pyarrow_module.get());
  py::tuple held = vmr::snapshot(batches);
  py::list firsts, lost, fine, valued;
  if (held.empty()) {
    firsts.append(py::none());
    lost.append(py::int_(0));
    fine.append(py::bool_(false));
    valued.append(py::int_(0));
  } else {
    py::object table = pa.attr("Table").attr("from_batches")(held);
    py::object column = table.attr("column")(texts).attr("to_pandas")();
    py::object first;
    py::object own = own_format(column, first);
    py::object read = read_part(column, format.is_none() ? own : py::reinterpret_borrow<py::object>(format));
    firsts.append(first);
    lost.append(py::int_(lost_count(column, read)));
    fine.append(py::bool_(finer_than_microseconds(read)));
    valued.append(py::int_(valued_in(column).attr("sum")()));
  }
  py::dict cells;
  cells["first"] = firsts;
  cells["lost"] = lost;
  cells["fine"] = fine;
  cells["valued"] = valued;
  py::list fields;
  fields.append(py::make_tuple("first", pa.attr("string")()));
  fields.append(py::make_tuple("lost", pa.attr("int64")()));
  fields.append(py::make_tuple("fine", pa.attr("bool_")()));
  fields.append(py::make_tuple("valued", pa.attr("int64")()));
  py::list out;
  out.append(pa.attr("RecordBatch").attr("from_pydict")(cells, py::arg("schema") = pa.attr("schema")(fields)));
  return out.attr("__iter__")();
}

// Whether this pandas on Spark has the internals the one-pass reading uses (its internal Spark
// frame and its columns' names there): a version without them reads as before.
bool spark_internals_known() {
  if (!engine_part(EnginePart::spark_frames)) return false;
  return vmr::guard_exception(
      [] {
        for (const char* name : {"to_internal_spark_frame", "data_spark_column_names"})
          static_cast<void>(py::object(spark_internal_frame.get().attr(name)));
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


void refuse_finer_numbers(py::handle name) {
  py::str shown = text_of(name);
  vmr::raise(PyExc_ValueError,
             "Column %U holds numbers, which pandas reads as nanoseconds since 1970-01-01: dates finer "
             "than the microseconds pandas on Spark can keep",
             shown.ptr());
}

// The refusal of values pandas reads finer than microseconds, by what the column's first readable
// value is: a text whose fraction of a second is finer, or a number (of nanoseconds).
void refuse_finer(py::handle name, py::handle first) {
  if (first && PyUnicode_Check(first.ptr())) refuse_finer_fractions(name);
  refuse_finer_numbers(name);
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

FirstDates dask_first_dates(py::object column, py::handle) {
  // One pass over the column's partitions finds the column's first text with a format and counts,
  // of each partition, the values lost by its reading with its own first text's format: the
  // column's format as a rule, so the count is known without a second pass.
  FirstDates found;
  found.first = py::none();
  py::list cells = known_at_step(by_parts_of(column, survey_class.get()(), py::str("object"), py::none())).attr("tolist")();
  for (size_t i = 0; i + 3 < cells.size(); i += 4) {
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
  py::object declared = pandas_to_datetime.get()(meta_of(column), **k);
  py::object own = meta_of(values);
  if (py::len(own) == 0 && equals(declared.attr("dtype"), own.attr("dtype"))) return values;
  return to_datetime(column, py::arg("meta") = declared, **k);
}

void spark_dates_refused(py::error_already_set& err, py::handle name) {
  // Spark's timestamps hold microseconds: pandas' reading of a finer fraction fails deep in the
  // Arrow conversion of its workers, where it would lose the digits.
  py::str text = text_of(err.value());
  if (!truthy(text.attr("__contains__")("would lose data"))) return;
  refuse_finer_fractions(name);
}

const DatePieces dask_date_pieces{
    .from_first_rows = false,
    .first = dask_first_dates,
    .zoned = nullptr,
    .several_zones = dask_several_zones,
    .parts_alone = true,
    .to_dates = dask_to_dates,
    .refused = nullptr,
};

const DatePieces spark_date_pieces{
    .from_first_rows = true,
    .first = spark_first_dates,
    .zoned = spark_zone_refused,
    .several_zones = nullptr,
    .parts_alone = false,
    .to_dates = nullptr,
    .refused = spark_dates_refused,
};

// The reading of the lazy column of texts `column` by `library` as pandas reads the column whole,
// with what the engine's pieces `p` find of it (`first_texts`: the column's first texts, where they
// are known).
DateReading read_lazily(py::object column, py::handle library, Eng e, const DatePieces& p, py::handle first_texts) {
  FirstDates found = p.first(column, first_texts);
  const py::object& first = found.first;
  py::object format = first.is_none() ? py::object(py::none()) : format_of(first);
  if (has_zone_offset(format) && p.zoned) p.zoned(column, first);
  const bool several = has_zone_offset(format) && p.several_zones && p.several_zones(column, format);
  DateReading reading = dates_read(column, e, true, first, format, several, has_zone_offset(format) && p.parts_alone,
                                   [&](const py::dict& k) -> py::object {
                                     if (p.to_dates) return p.to_dates(library, column, k);
                                     return py::reinterpret_borrow<py::object>(library).attr("to_datetime")(column, **k);
                                   });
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

}  // namespace

void dates_converted(py::object df, py::handle name, py::object column, Eng e, py::handle library) {
  const DatePieces& p = e == Eng::DASK ? dask_date_pieces : spark_date_pieces;
  // The step reads the whole column once for its format and the values it loses: on a cluster
  // the frame is kept on the workers first, so that its source is read once for that pass and the
  // frame's later computations (a column of texts on Dask, and any column not of texts, is the
  // declared work's, date_work).
  if (keep_on_cluster(df, e)) column = df.attr("__getitem__")(name);
  py::object first_texts;
  if (p.from_first_rows) {
    FirstRows first = first_rows(df, e);
    if (first.rows && py::len(first.rows) > 0) first_texts = first.rows.attr("__getitem__")(name);
  }
  DateReading reading = read_lazily(column, library, e, p, first_texts);
  vmr::guard_exception([&] { dates_given(df, name, reading); },
                       [&](py::error_already_set& err) {
                         if (p.refused) p.refused(err, name);
                         throw;
                       });
}

// ---- Date Time of a text column, declared for the executor -------------------------------------
//
// What the step knows at the step, found in one pass over the column's parts: the format of the
// column's first text that has one (None where none has: each text read alone), that text, whether
// texts read with a format ending with a zone offset end with several (the dates then in UTC), and
// the count of the values the reading loses. Each part is then read with the column's format.

namespace {

// The survey of each part of `name` (survey_call), read with `format` (None: each part's own).
py::object date_survey(py::handle name, py::handle format) {
  py::dict k;
  k["name"] = name;
  k["format"] = format;
  return functools_partial.get()(survey_class.get()(), **k);
}

// ---- Date Time of a column not of texts ---------------------------------------------------------
//
// pandas reads each value alone: numbers as nanoseconds since 1970, dates as they are, anything else
// as a missing date. A categorical column's values are read with the format of the column's first
// value where that is a text (found before the pass, and given to every part); what the pass finds
// is the count of values the reading loses, whether a date is finer than Spark's microseconds, and
// whether any value is read; where the format ends with a zone offset, the offsets the texts end with.

// What the reading makes of a value, a bit a fact (a part's marks, one a row).
constexpr int kValueLost = 1, kValueFiner = 2, kValueRead = 4, kValueMissing = 8;

// pandas' reading of one part of a column not of texts: with `read_with` where it is given (a
// categorical column's format, or "mixed"), in UTC where `utc` (texts with a zone offset), then in
// the zone `zone` where it is given. (pandas' reading of a column of many repeated values reads each
// distinct value once, which makes a categorical column's dates categories where the first rows
// decide so: a part is read value by value, and the whole column decides that at the step.)
py::object values_read(py::handle column, py::handle read_with, bool utc, py::handle zone) {
  py::dict k;
  k["errors"] = "coerce";
  k["cache"] = false;
  if (!read_with.is_none()) k["format"] = read_with;
  if (utc) k["utc"] = true;
  py::object read = pandas_to_datetime.get()(column, **k);
  if (!zone.is_none()) read = read.attr("dt").attr("tz_convert")(zone);
  return read;
}

// The marks that travel to the parts: of each value of one part, kValueLost where it is lost,
// kValueFiner where its date is finer than microseconds, kValueRead where a date is read.
py::object value_marks_call(py::handle, py::handle part, py::handle read_with, bool utc) {
  py::object read = values_read(part, read_with, utc, py::none());
  py::object np = py::reinterpret_borrow<py::object>(numpy_module.get());
  py::object read_ok = read.attr("notnull")();
  py::object lost = read.attr("isnull")() & part.attr("notnull")();
  py::object marks = lost.attr("astype")("int8") * py::int_(kValueLost) + read_ok.attr("astype")("int8") * py::int_(kValueRead) +
                     part.attr("isnull")().attr("astype")("int8") * py::int_(kValueMissing);
  if (type_kind(read.attr("dtype")) == 'M') {
    py::object finer = read.attr("dt").attr("nanosecond").attr("fillna")(0).attr("__ne__")(0);
    marks = marks + finer.attr("astype")("int8") * py::int_(kValueFiner);
  }
  return marks.attr("astype")(np.attr("int8"));
}

py::object value_marks(py::handle read_with, bool utc) {
  py::dict k;
  k["read_with"] = read_with;
  k["utc"] = py::bool_(utc);
  return functools_partial.get()(value_marks_class.get()(), **k);
}

// The zone of a categorical column's categories (dates of a zone), or None.
py::object categories_zone(py::handle dtype) {
  if (!is_categorical_type(dtype)) return py::none();
  return vmr::attr_or(dtype.attr("categories").attr("dtype"), "tz", py::none());
}

// What the step knows of a column not of texts (date_known): its own tuple, longer than the texts'.
namespace ValuesKnown {
constexpr size_t format = 0, first = 1, several = 2, lost = 3, read_with = 4, zone = 5, objects = 6, any_read = 7,
                 utc = 8, categories = 9, categories_zone = 10, size = 11;
}  // namespace ValuesKnown

// As many of a column's first values as pandas looks at to decide whether it reads each distinct
// value once.
constexpr long kCacheLooks = 500;

// Whether pandas' reading of a column of the type `dtype` fails where it reads each distinct value
// once: numbers of half precision, which its index of the distinct values cannot hold.
bool read_once_fails(py::handle dtype) { return is_numpy_type(dtype) && py::str(dtype).equal(py::str("float16")); }

// Whether pandas reads each distinct value of a column of `rows` rows once (its first values
// `firsts`, kCacheLooks of them at most, decide it), before it counts the distinct values.
bool first_values_repeat(long long rows, py::handle firsts) {
  const long long looks = rows <= 5000 ? rows / 10 : kCacheLooks;
  if (rows <= 50 || looks <= 0) return false;
  py::object looked = vmr::import_module("itertools").attr("islice")(firsts, py::int_(looks));
  const long long distinct = static_cast<long long>(py::len(vmr::import_module("builtins").attr("set")(looked)));
  return static_cast<double>(distinct) <= static_cast<double>(looks) * 0.7;
}

py::object known_at(py::handle known, size_t i) { return known[py::int_(i)]; }

// The pass over the column's parts (the marks' counts), the column's first value and its format
// where the column is categorical, and where that format ends with a zone offset, the offsets.
py::list values_at_step(Eng e, py::object column) {
  py::object first = py::none(), read_with = py::none(), zones = py::none();
  bool utc = false;
  // (a Dask column of categories not known yet: its categories found first)
  if (is_categorical_type(column.attr("dtype")) && !of_pandas_on_spark(column) &&
      !truthy(column.attr("cat").attr("known")))
    column = column.attr("cat").attr("as_known")();
  py::object dtype = column.attr("dtype");
  if (is_categorical_type(dtype)) {
    py::object valued = missing_marks(column).attr("__invert__")();
    py::object firsts = first_marked(column, valued);
    if (py::len(firsts) > 0) first = firsts.attr("iloc")[py::int_(0)];
    py::object format = PyUnicode_Check(first.ptr()) ? format_of(first) : py::object(py::none());
    read_with = format.is_none() ? py::object(py::str("mixed")) : format;
    utc = has_zone_offset(format);
    if (utc && e == Eng::SPARK) spark_zone_refused(column, first);
    if (utc && offset_at_end(format)) zones = by_parts_of(column, zones_class.get()(), py::str("object"), py::none());
  }
  py::list lazy;
  // (the three counts in one reduction: one job on Spark)
  py::object marks = by_parts_of(column, value_marks(read_with, utc), py::str("int8"), py::str("marks")).attr("astype")("int64");
  py::object facts = marks.attr("__mod__")(2).attr("to_frame")(py::arg("name") = "lost");
  facts.attr("__setitem__")("finer", marks.attr("__floordiv__")(kValueFiner).attr("__mod__")(2));
  facts.attr("__setitem__")("read", marks.attr("__floordiv__")(kValueRead).attr("__mod__")(2));
  facts.attr("__setitem__")("missing", marks.attr("__floordiv__")(kValueMissing));
  facts.attr("__setitem__")("rows", marks.attr("__ge__")(0).attr("astype")("int64"));
  lazy.append(facts.attr("sum")());
  lazy.append(first);
  lazy.append(read_with);
  lazy.append(zones);
  lazy.append(py::bool_(utc));
  if (is_categorical_type(dtype)) {
    // whether pandas' dates are categories: the categories used, and the column's first values
    py::object codes = column.attr("cat").attr("codes");
    lazy.append(codes.attr("__getitem__")(codes.attr("__ge__")(0)).attr("nunique")());
    lazy.append(of_pandas_on_spark(column)
                    ? py::object(column.attr("head")(kCacheLooks))
                    : py::object(column.attr("head")(kCacheLooks, py::arg("npartitions") = -1, py::arg("compute") = false)));
    lazy.append(dtype);
  } else if (read_once_fails(dtype)) {
    // whether pandas reads each distinct value once: the distinct values, and the first ones
    lazy.append(column.attr("nunique")(py::arg("dropna") = false));
    lazy.append(of_pandas_on_spark(column)
                    ? py::object(column.attr("head")(kCacheLooks))
                    : py::object(column.attr("head")(kCacheLooks, py::arg("npartitions") = -1, py::arg("compute") = false)));
  }
  return lazy;
}

py::object values_known(py::handle name, Eng e, py::handle given_type, const py::list& computed) {
  // (a categorical column's categories as the step found them)
  py::object dtype = computed.size() > 7 ? py::object(computed[7]) : py::reinterpret_borrow<py::object>(given_type);
  py::object counts = computed[0];
  auto count_of = [&](const char* fact) { return py::int_(counts.attr("__getitem__")(fact)).cast<long long>(); };
  const long long lost = count_of("lost");
  const bool finer = count_of("finer") > 0, any_read = count_of("read") > 0;
  py::object first = computed[1], read_with = computed[2];
  const bool utc = truthy(computed[4]);
  if (finer && e == Eng::SPARK) {
    if (is_categorical_type(dtype) && PyUnicode_Check(first.ptr())) refuse_finer_fractions(name);
    refuse_finer_numbers(name);
  }
  // Texts of one zone offset are dates of that zone; of several, pandas keeps each date with its own
  // offset, as objects.
  py::object zone = py::none();
  bool objects = false;
  if (utc) {
    py::set offsets;
    if (!computed[3].is_none())
      for (py::handle offset : vmr::snapshot(computed[3].attr("tolist")())) offsets.add(offset);
    objects = py::len(offsets) > 1;
    if (!objects && any_read) zone = pandas_to_datetime.get()(first, py::arg("format") = read_with).attr("tz");
  }
  // pandas reads each distinct value of a column once where few of its first values differ; a
  // categorical column's dates are then categories where every category is used, read as a date
  // of its own, and no cell is missing.
  py::object categories = py::none();
  if (is_categorical_type(dtype)) {
    const long long rows = count_of("rows");
    const long long used = py::int_(computed[5]).cast<long long>();
    py::object cats = dtype.attr("categories");
    const bool once = first_values_repeat(rows, computed[6]);
    const long long count = static_cast<long long>(py::len(cats));
    if (once && count_of("missing") == 0 && count < rows && used == count) {
      py::dict k;
      k["errors"] = "coerce";
      k["format"] = read_with;
      py::object read = pandas_to_datetime.get()(cats, **k);
      if (truthy(read.attr("is_unique")) && !truthy(read.attr("hasnans")))
        categories = pandas_module.get().attr("CategoricalDtype")(read, py::arg("ordered") = dtype.attr("ordered"));
    }
  }
  // Where that reading fails, pandas' reading of a column of the type whose values repeat fails as
  // pandas fails on the whole column.
  if (!is_categorical_type(dtype) && read_once_fails(dtype)) {
    const long long rows = count_of("rows");
    if (first_values_repeat(rows, computed[6]) && py::int_(computed[5]).cast<long long>() < rows) {
      py::list repeated;
      for (int i = 0; i < 60; ++i) repeated.append(py::int_(0));
      static_cast<void>(pandas_to_datetime.get()(pandas_series.get()(repeated, py::arg("dtype") = dtype),
                                                 py::arg("errors") = "coerce"));
    }
  }
  py::list known;
  for (size_t i = 0; i < ValuesKnown::size; ++i) known.append(py::none());
  known[ValuesKnown::categories] = categories;
  known[ValuesKnown::categories_zone] = categories_zone(dtype);
  known[ValuesKnown::several] = py::bool_(false);
  known[ValuesKnown::lost] = py::int_(lost);
  known[ValuesKnown::first] = first;
  known[ValuesKnown::read_with] = read_with;
  known[ValuesKnown::zone] = zone;
  known[ValuesKnown::objects] = py::bool_(objects);
  known[ValuesKnown::any_read] = py::bool_(any_read);
  known[ValuesKnown::utc] = py::bool_(utc);
  return py::tuple(known);
}

// The type pandas' reading of a column of the type `dtype` gives: dates as they are (of any unit, of
// a zone), Arrow's dates in nanoseconds (of their zone), categories of dates of a zone in that zone
// where a date is read, texts of one zone offset in that zone, of several as objects; else dates of
// nanoseconds of no zone.
py::object values_type(py::handle dtype, py::handle known) {
  py::object pd = py::reinterpret_borrow<py::object>(pandas_module.get());
  auto zoned = [&](py::handle zone) -> py::object {
    return pd.attr("DatetimeTZDtype")(py::arg("unit") = "ns", py::arg("tz") = zone);
  };
  if (is_categorical_type(dtype)) {
    if (!known_at(known, ValuesKnown::categories).is_none()) return known_at(known, ValuesKnown::categories);
    if (truthy(known_at(known, ValuesKnown::objects))) return numpy_module.get().attr("dtype")("object");
    if (!known_at(known, ValuesKnown::zone).is_none()) return zoned(known_at(known, ValuesKnown::zone));
    py::object zone = known_at(known, ValuesKnown::categories_zone);
    if (!zone.is_none() && truthy(known_at(known, ValuesKnown::any_read))) return zoned(zone);
    return py::str("datetime64[ns]");
  }
  py::object arrow = vmr::attr_or(dtype, "pyarrow_dtype", py::none());
  if (!arrow.is_none()) {
    if (!truthy(pyarrow_module.get().attr("types").attr("is_timestamp")(arrow))) return py::str("datetime64[ns]");
    py::object zone = arrow.attr("tz");
    return zone.is_none() ? py::object(py::str("datetime64[ns]")) : zoned(zone);
  }
  if (type_kind(dtype) == 'M') return py::reinterpret_borrow<py::object>(dtype);
  return py::str("datetime64[ns]");
}

// pandas' reading of one part of a column not of texts, as it reads the whole column.
py::object values_part(py::handle column, py::handle known) {
  py::object categories = known_at(known, ValuesKnown::categories);
  if (!categories.is_none()) {
    py::object codes = column.attr("cat").attr("codes").attr("to_numpy")();
    py::object dates = pandas_categorical.get().attr("from_codes")(codes, py::arg("dtype") = categories);
    return pandas_series.get()(dates, py::arg("index") = column.attr("index"), py::arg("name") = column.attr("name"));
  }
  const bool utc = truthy(known_at(known, ValuesKnown::utc));
  const bool objects = truthy(known_at(known, ValuesKnown::objects));
  py::object read = values_read(column, known_at(known, ValuesKnown::read_with), utc && !objects,
                                objects ? py::object(py::none()) : py::object(known_at(known, ValuesKnown::zone)));
  // (a part of categories of dates of a zone that reads none has dates of no zone)
  py::object zone = known_at(known, ValuesKnown::categories_zone);
  if (!zone.is_none() && type_kind(read.attr("dtype")) == 'M' &&
      vmr::attr_or(read.attr("dtype"), "tz", py::none()).is_none())
    read = read.attr("dt").attr("tz_localize")(zone);
  return read;
}

// A frame whose labels repeat: where `name` repeats, pandas' own refusal, before a cell is read;
// else on pandas on Spark, which cannot pick a column of such a frame, a refusal naming them.
void refuse_repeated_labels(py::handle df, Eng e, py::handle name) {
  py::object labels = df.attr("columns");
  if (truthy(labels.attr("is_unique"))) return;
  py::object empty = pandas_frame.get()(py::arg("columns") = labels);
  static_cast<void>(of_text_type(empty.attr("__getitem__")(name)));
  if (e != Eng::SPARK) return;
  py::list shown;
  for (py::handle label : vmr::snapshot(labels[labels.attr("duplicated")()].attr("unique")())) shown.append(py::repr(label));
  py::str names = py::str(", ").attr("join")(shown);
  vmr::raise(PyExc_ValueError, "Change of type: pandas on Spark cannot work on a frame whose column labels repeat: %U",
             names.ptr());
}

bool date_declared(py::handle df, py::handle step) {
  py::object to = param(step, "COLUMN_TYPE");
  if (!equals(to, py::str("Date Time")) && !equals(to, py::str("DateTime"))) return false;
  py::object name = param(step, "COLUMN_NAME");
  // (the executor's frame of labels of their own, where the changed label repeats: refused at the
  // step as pandas refuses it, date_at_step)
  if (label_repeats(step, name)) return true;
  // (a frame whose labels repeat is refused at the step where pandas refuses it, and on pandas on
  // Spark where the executor cannot give it labels of their own)
  py::object labels = df.attr("columns");
  if (!truthy(labels.attr("is_unique")) &&
      (of_pandas_on_spark(df) || py::int_(labels.attr("tolist")().attr("count")(name)).cast<long>() > 1))
    return true;
  py::object column = df.attr("__getitem__")(name);
  if (!of_text_type(column)) return true;
  if (!of_pandas_on_spark(df)) return true;
  // pandas on Spark's one pass reads its internal frame's Arrow batches.
  if (!spark_internals_known() || !pyarrow_module.available()) return false;
  py::object internal = spark_internal_or_none(df);
  py::object column_internal = spark_internal_or_none(column);
  if (internal.is_none() || column_internal.is_none()) return false;
  py::object names = vmr::attr_or(column_internal, "data_spark_column_names", py::none());
  return PyList_Check(names.ptr()) && PyList_GET_SIZE(names.ptr()) == 1 &&
         vmr::contains(internal.attr("to_internal_spark_frame").attr("columns"), py::reinterpret_borrow<py::list>(names)[0]);
}

// pandas on Spark: one job over the column's partitions (spark_survey_call) gives what the step
// knows; a second only where a partition's own first text has another format than the column's. The
// frame's first rows (read where they are not kept yet: the later steps are tried on them) tell the
// column's format ahead. Texts with a zone offset, and fractions finer than Spark's microseconds,
// are refused here.
// The survey's pass over `column_sdf` (its texts in `texts`), read with `format` where it is given,
// as Spark plans it: nothing runs until it is collected.
py::object survey_pass(py::handle column_sdf, py::handle texts, py::handle format) {
  py::dict k;
  k["texts"] = texts;
  k["format"] = format;
  py::object survey = functools_partial.get()(spark_survey_class.get()(), **k);
  return column_sdf.attr("mapInArrow")(survey, kSparkSurvey);
}

// The frame's first rows read while the survey's pass `pass` runs beside them, on a thread of its
// own that carries the caller's Spark properties (its job group among them): the two jobs share the
// cores where each alone leaves some idle. Where the thread cannot be had, one after the other. The
// thread is always waited for; a failure of the first rows wins over the survey's, whose outcome is
// the future returned.
py::object first_rows_beside(py::handle frame, py::handle pass, FirstRows& rows) {
  py::object done = futures_future.get()();
  if (!inheritable_thread.available()) {
    rows = first_rows(frame, Eng::SPARK);
    done.attr("set_result")(pass.attr("collect")());
    return done;
  }
  py::object collect = pass.attr("collect");
  py::cpp_function work([done, collect]() {
    try {
      done.attr("set_result")(collect());
    } catch (py::error_already_set& err) {
      done.attr("set_exception")(err.value());
    } catch (const std::exception& err) {
      done.attr("set_exception")(py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(err.what()));
    }
  });
  py::object thread = inheritable_thread.get()(py::arg("target") = work, py::arg("daemon") = true);
  thread.attr("start")();
  try {
    rows = first_rows(frame, Eng::SPARK);
  } catch (py::error_already_set&) {
    thread.attr("join")();
    throw;
  }
  thread.attr("join")();
  // (a thread that ended without running its work leaves the future pending)
  if (!truthy(done.attr("done")())) vmr::raise(PyExc_RuntimeError, "Change of type: the survey of the dates did not run");
  return done;
}

py::tuple spark_date_known(py::handle df, py::handle name) {
  py::object frame = py::reinterpret_borrow<py::object>(df);
  py::object column = frame.attr("__getitem__")(name);
  py::object texts = py::list(spark_internal(column).attr("data_spark_column_names"))[0];
  // (the column alone, by its name in the frame's Spark frame: Spark reads nothing else for it)
  py::object column_sdf = spark_internal(frame).attr("to_internal_spark_frame").attr("select")(
      py::str("`{}`").format(py::str(texts).attr("replace")("`", "``")));
  auto surveyed = [&](py::handle format) { return vmr::snapshot(survey_pass(column_sdf, texts, format).attr("collect")()); };
  FirstRows known = known_first_rows(frame, Eng::SPARK);
  // Where the first rows are to be read, the survey runs beside them, each partition read with its
  // own first text's format (as a rule the column's): `given` is the format the survey read with.
  const bool beside = !known.rows;
  py::object outcome;
  if (beside) outcome = first_rows_beside(frame, survey_pass(column_sdf, texts, py::none()), known);
  py::object first = py::none();
  if (known.rows && py::len(known.rows) > 0) first = first_formatted(known.rows.attr("__getitem__")(name));
  py::object given = first.is_none() || beside ? py::object(py::none()) : format_of(first);
  if (has_zone_offset(first.is_none() ? py::object(py::none()) : format_of(first))) spark_zone_refused(column, first);
  py::tuple cells = beside ? vmr::snapshot(outcome.attr("result")()) : surveyed(given);
  for (py::handle cell : cells)
    if (first.is_none() && !cell.attr("__getitem__")("first").is_none()) first = cell.attr("__getitem__")("first");
  py::object format = first.is_none() ? py::object(py::none()) : format_of(first);
  if (has_zone_offset(format)) spark_zone_refused(column, first);
  py::object read_with = format.is_none() ? py::object(py::str("mixed")) : format;
  long long lost = 0;
  bool alike = true;
  for (py::handle cell : cells) {
    // (a partition of no values, an empty one among them, loses none whatever it is read with)
    if (py::int_(cell.attr("__getitem__")("valued")).cast<long long>() == 0) continue;
    py::object own = cell.attr("__getitem__")("first");
    py::object own_format = given.is_none() ? (own.is_none() ? py::object(py::str("mixed")) : format_of(own)) : given;
    if (!equals(own_format, read_with)) {
      alike = false;
      continue;
    }
    if (truthy(cell.attr("__getitem__")("fine"))) refuse_finer(name, first);
    lost += py::int_(cell.attr("__getitem__")("lost")).cast<long long>();
  }
  if (!alike) {
    // A partition read with a format of its own other than the column's: every count made again
    // with the column's.
    lost = 0;
    for (py::handle cell : surveyed(read_with)) {
      if (truthy(cell.attr("__getitem__")("fine"))) refuse_finer(name, first);
      lost += py::int_(cell.attr("__getitem__")("lost")).cast<long long>();
    }
  }
  return py::make_tuple(format, first, false, lost);
}

// Dask's local schedulers: the survey of the column `name` of `df` alone, in a pass that keeps
// nothing (the result's computation reads the source's columns it reads, and nothing more, as plain
// Dask's own count of the lost dates does), its cells as kept_at_step's; where the input's first rows
// (whose place is `input`) are not known yet, the first partitions that hold them read whole here once
// and kept (with_first_part_read across them: the steps after are tried on as many rows), the given
// frame then reading them, so that neither the pass nor the result reads them from the source again.
py::list surveyed_alone(py::handle df, py::handle name, const RowsPlace& input) {
  py::object given = py::reinterpret_borrow<py::object>(df);
  if (!known_first_rows(input).rows) {
    py::object read = with_first_part_read(given, Eng::DASK, true);
    if (!read.is(given)) set_expr(given, expr_of(read));
    FirstRows rows = first_rows(given, Eng::DASK);
    // (watched by the plan that reads the kept partition: the input's own plan may go with the step)
    if (rows.rows) keep_first_rows(input, expr_of(given), rows);
  }
  py::list one;
  one.append(name);
  py::object column = given.attr("__getitem__")(one);
  py::object survey = date_survey(name, py::none());
  try {
    return py::list(known_at_step(by_parts_of(column, survey, py::str("object"))).attr("tolist")());
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_Exception)) throw;
    // The partitions computed together raise the failure that came first in time; pandas raises for
    // the first failing cell. Computed again one by one, in order, until one fails.
    partition_results(column, survey);
    throw;
  }
}

// The survey's answers (Dask: survey_call's four cells a part, in partition order; pandas on Spark:
// what the step knows already). On a cluster the frame is kept first where the step keeps it
// (kept_at_step: its expression then reads the kept partitions), so that the source is read once for
// the pass and the result's computations; on Dask's local schedulers the pass reads the column alone
// (surveyed_alone).
py::list date_at_step(py::handle df, Eng e, py::handle step) {
  py::object name = param(step, "COLUMN_NAME");
  // pandas reads a label that repeats as the frame of its columns, and refuses it whatever its rows.
  if (label_repeats(step, name)) {
    static_cast<void>(of_text_type(input_of_no_rows(df, step).attr("__getitem__")(name)));
    vmr::raise(PyExc_RuntimeError, "change of type: the label %R repeats", name.ptr());
  }
  refuse_repeated_labels(df, e, name);
  py::object column = df.attr("__getitem__")(name);
  if (!of_text_type(column)) return values_at_step(e, column);
  py::list out;
  if (e == Eng::SPARK) {
    // Its one pass reads the rows of the frame's Spark columns, which must have names of their own:
    // the executor's own labels for a frame whose labels repeat are pandas on Spark's, not Spark's.
    py::list spark_names = py::list(spark_internal(df).attr("to_internal_spark_frame").attr("columns"));
    if (py::len(py::set(spark_names)) != py::len(spark_names)) {
      py::object labels = input_of_no_rows(df, step).attr("columns");
      py::list shown;
      for (py::handle label : vmr::snapshot(labels[labels.attr("duplicated")()].attr("unique")()))
        shown.append(py::repr(label));
      py::str names = py::str(", ").attr("join")(shown);
      vmr::raise(PyExc_ValueError,
                 "Change of type: pandas on Spark cannot work on a frame whose column labels repeat: %U", names.ptr());
    }
    out.append(spark_date_known(df, name));
    return out;
  }
  // (where the input's first rows were kept, taken before the pass gives the frame another place)
  const RowsPlace input = rows_place(df, Eng::DASK);
  if (!dask_on_cluster(df) && truthy(df.attr("columns").attr("is_unique"))) {
    out.append(surveyed_alone(df, name, input));
    return out;
  }
  py::object conversion;
  py::object below = texts_unconverted(df, conversion);
  KeptHere kept = kept_at_step(below ? below : py::reinterpret_borrow<py::object>(df), date_survey(name, py::none()),
                               py::handle(), name);
  if (below && kept.frame) set_expr(py::reinterpret_borrow<py::object>(df), conversion(below.attr("expr")));
  if (kept.frame && !known_first_rows(input).rows) {
    // The input's first rows from the partitions kept here, at no cost worth a pass: the step's own
    // reading of them gives the result's (run_on_lazy), which the next steps are tried on.
    // (watched by the plan that reads the kept partitions: the input's own plan may go with the step)
    FirstRows rows = first_rows_across(df, Eng::DASK);
    if (rows.rows) keep_first_rows(input, expr_of(df), rows);
  }
  out.append(kept.results);
  return out;
}

// What the step knows of a column of texts from its survey (date_at_step's, or the kept parts':
// date_kept_known, whose frame may hold the reading in place of the texts).
py::object texts_known(py::handle df, Eng e, py::handle step, const py::list& computed) {
  py::object name = param(step, "COLUMN_NAME");
  if (e == Eng::SPARK) return computed[0];
  py::list cells = computed[0];
  py::object first = py::none();
  for (size_t i = 0; i + 3 < cells.size() && first.is_none(); i += 4) first = cells[i];
  py::object format = first.is_none() ? py::object(py::none()) : format_of(first);
  py::object read_with = format.is_none() ? py::object(py::str("mixed")) : format;
  long long lost = 0;
  py::set offsets;
  auto counted = [&](const py::list& of, size_t i) {
    lost += py::int_(of[i + 1]).cast<long long>();
    for (size_t k = 2; k < 4; ++k)
      if (!of[i + k].is_none()) offsets.add(of[i + k]);
  };
  py::list again;
  for (size_t i = 0; i + 3 < cells.size(); i += 4) {
    py::object own = cells[i].is_none() ? py::object(py::str("mixed")) : format_of(cells[i]);
    if (equals(own, read_with)) counted(cells, i);
    else again.append(py::int_(i / 4));
  }
  if (py::len(again) > 0) {
    // Parts whose own first text has another format than the column's (or none) are read with the
    // column's: their lost values counted again, from them alone (the kept partitions, where kept).
    py::list read;
    read.append(name);
    py::object parts = py::reinterpret_borrow<py::object>(df).attr("partitions")[again].attr("__getitem__")(read);
    py::list more = py::list(known_at_step(by_parts_of(parts, date_survey(name, read_with), py::str("object"))).attr("tolist")());
    for (size_t i = 0; i + 3 < more.size(); i += 4) counted(more, i);
  }
  const bool several = has_zone_offset(format) && offset_at_end(format) && py::len(offsets) > 1;
  return py::make_tuple(format, first, several, lost);
}

py::object date_known(py::handle df, Eng e, py::handle step, const py::list& computed) {
  py::object name = param(step, "COLUMN_NAME");
  py::object column = df.attr("__getitem__")(name);
  if (!of_text_type(column)) return values_known(name, e, column.attr("dtype"), computed);
  return texts_known(df, e, step, computed);
}

// The type pandas' reading gives: dates of no zone; with a format that reads a zone offset, dates in
// UTC where the texts end with several, else of the zone of the column's first date.
py::object date_types(py::handle input_types, py::handle step, py::handle known) {
  py::object format = known[py::int_(0)];
  py::object dtype = py::str("datetime64[ns]");
  if (py::len(known) == ValuesKnown::size) {
    dtype = values_type(input_types.attr("__getitem__")(param(step, "COLUMN_NAME")), known);
  } else if (has_zone_offset(format)) {
    py::object zone = truthy(known[py::int_(2)])
                          ? py::object(py::str("UTC"))
                          : py::object(pandas_to_datetime.get()(known[py::int_(1)], py::arg("format") = format).attr("tz"));
    dtype = pandas_module.get().attr("DatetimeTZDtype")(py::arg("unit") = "ns", py::arg("tz") = zone);
  }
  py::dict columns;
  columns[param(step, "COLUMN_NAME")] = pandas_series.get()(py::list(), py::arg("dtype") = dtype);
  return pandas_frame.get()(columns);
}

py::object date_params(py::handle step, Eng) { return py::make_tuple(param(step, "COLUMN_NAME")); }

// pandas' reading of one part with the column's format: texts with a zone offset read in UTC, then
// in the zone of the column's first date unless they end with several offsets.
py::object date_part(py::handle columns, py::handle params, py::handle known) {
  py::object name = params[py::int_(0)];
  if (py::len(known) == ValuesKnown::size)
    return values_part(columns.attr("__getitem__")(name), known).attr("rename")(name).attr("to_frame")();
  py::object format = known[py::int_(0)];
  py::object texts = columns.attr("__getitem__")(name);
  // (a part kept on a cluster holds its reading already: date_kept)
  if (!holds_texts(texts)) return texts.attr("rename")(name).attr("to_frame")();
  py::object read_with = format.is_none() ? py::object(py::str("mixed")) : format;
  py::object read = read_part(texts, read_with);
  if (has_zone_offset(format) && !truthy(known[py::int_(2)])) {
    py::object zone = pandas_to_datetime.get()(known[py::int_(1)], py::arg("format") = format).attr("tz");
    read = read.attr("dt").attr("tz_convert")(zone);
  }
  return read.attr("rename")(name).attr("to_frame")();
}

// The step's notes: the values its reading lost, several zone offsets.
void date_after(py::handle df, Eng, py::handle step, py::handle known) {
  DateReading reading;
  reading.format = known[py::int_(0)];
  reading.offsets_differed = truthy(known[py::int_(2)]);
  reading.lost = py::int_(known[py::int_(3)]).cast<long long>();
  dates_given(df, param(step, "COLUMN_NAME"), reading);
}

// ---- On a cluster: the frame kept on the workers with the column read ------------------------

py::object date_keeping(py::handle step, Eng, py::handle into) {
  py::dict k;
  k["into"] = into;
  k["name"] = param(step, "COLUMN_NAME");
  return functools_partial.get()(kept_reading_class.get()(), **k);
}

// (a part reads its texts with a format of no zone offset where it reads them: kept_reading_call)
py::object date_made_types(py::handle, py::handle step) {
  py::dict columns;
  columns[param(step, "COLUMN_NAME")] = pandas_series.get()(py::list(), py::arg("dtype") = "datetime64[ns]");
  return pandas_frame.get()(columns);
}

py::object date_kept_survey(py::handle step, Eng, py::handle into) {
  py::dict k;
  k["into"] = into;
  k["name"] = param(step, "COLUMN_NAME");
  return functools_partial.get()(kept_survey_class.get()(), **k);
}

// What the step knows from the kept parts' surveys (kept_survey_call's five cells a part), as
// date_known tells it; empty where a part read with its own first text's format is to be read
// with another (the column's first text has another format): its texts are not kept.
py::object date_kept_known(py::handle kept, Eng e, py::handle step, const py::list& cells, bool& made) {
  py::object first = py::none();
  for (size_t i = 0; i + 4 < cells.size() && first.is_none(); i += 5) first = cells[i];
  py::object format = first.is_none() ? py::object(py::none()) : format_of(first);
  py::list surveyed;
  made = true;
  for (size_t i = 0; i + 4 < cells.size(); i += 5) {
    made = made && truthy(cells[i + 4]);
    if (truthy(cells[i + 4]) && !equals(format_of(cells[i]), format)) return py::object();
    for (size_t k = 0; k < 4; ++k) surveyed.append(cells[i + k]);
  }
  py::list computed;
  computed.append(surveyed);
  return texts_known(kept, e, step, computed);
}

// (a column of texts of a frame whose labels are its own: a column of other values is read by its
// parts alone, with nothing to survey of the texts)
bool date_keeps_written(py::handle df, py::handle step) {
  py::object labels = df.attr("columns");
  py::object name = param(step, "COLUMN_NAME");
  return truthy(labels.attr("is_unique")) && vmr::contains(labels, name) && of_text_type(df.attr("__getitem__")(name));
}

const KeptWritten date_kept{
    .keeps_for = date_keeps_written,
    .keeping = date_keeping,
    .made_types = date_made_types,
    .surveying = date_kept_survey,
    .known = date_kept_known,
};

}  // namespace

const LazyWork date_work{.at_step = date_at_step,
                         .known = date_known,
                         .types = date_types,
                         .params = date_params,
                         .part = date_part,
                         .own = nullptr,
                         .after = date_after,
                         .called = "change of type",
                         .declared_for = date_declared,
                         .kept_written = &date_kept};

void add_date_probe_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder(ctx, "__date_probe__")
      .doc("Marks the values of one batch of a pandas-on-Spark column that are texts with a date "
           "format of their own; it travels to Spark's worker processes.")
      .method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<probe_call>(),
               "A Boolean column labelled like the batch: true where the value is a text with a date format."})
      .build();
  vmr::ClassBuilder(ctx, "__date_spark_survey__")
      .doc("Surveys one partition of a pandas-on-Spark column of texts read as dates: its first text with a date "
           "format and the values its reading loses; it travels to Spark's worker processes.")
      .method({"__call__", {{"self"}, {"batches"}, {"texts"}, {"format", nullptr, "None"}},
               nullptr, vmr::typed<spark_survey_call>(),
               "One Arrow batch of one row: the partition's first text with a format, the count of values its "
               "reading loses, and whether that reading is finer than microseconds."})
      .build();
  vmr::ClassBuilder(ctx, "__date_value_marks__")
      .doc("Marks what pandas' reading as dates makes of each value of one part of a column not of texts "
           "(lost, finer than microseconds, read); it travels to the workers.")
      .method({"__call__", {{"self"}, {"part"}, {"read_with", nullptr, "None"}, {"utc", nullptr, "False"}}, nullptr,
               vmr::typed<value_marks_call>(),
               "A column of small numbers labelled like the part, a bit a fact: 1 lost, 2 finer than "
               "microseconds, 4 read."})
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
      .method({"__call__", {{"self"}, {"part"}, {"name", nullptr, "None"}, {"format", nullptr, "None"}}, nullptr,
               vmr::typed<survey_call>(),
               "A column of four objects: the partition's first text with a format (None when none has one), the "
               "count of its values that reading (or one with `format`) makes missing, and the zone offsets its "
               "texts end with where that format reads one at the end (two at most, else None)."})
      .build();
  vmr::ClassBuilder(ctx, "__date_kept_reading__")
      .doc("Makes one partition of a Dask frame that a cluster keeps for a Date Time step on its text "
           "column: the column read with the format of its own first text in place of its texts; it travels "
           "to Dask's workers.")
      .method({"__call__", {{"self"}, {"part"}, {"into"}, {"name"}}, nullptr, vmr::typed<kept_reading_call>(),
               "The partition with column `name` read as dates (or its texts kept), and in column `into` its first "
               "text with a format where a cell held a value."})
      .build();
  vmr::ClassBuilder(ctx, "__date_kept_survey__")
      .doc("The survey of one partition a cluster keeps for a Date Time step, from its reading or the texts "
           "it kept; it travels to Dask's workers.")
      .method({"__call__", {{"self"}, {"part"}, {"into"}, {"name"}}, nullptr, vmr::typed<kept_survey_call>(),
               "A column of five objects: the partition's first text with a format (None when none has one), the "
               "count of values its reading makes missing, the zone offsets its texts end with (two at most, else "
               "None), and whether it holds its reading."})
      .build();
}

}  // namespace wrangle