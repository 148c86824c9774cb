// Date Time conversion of a column: one reading of its texts on every engine, however the engine
// cuts the column into partitions or batches, and a word about every value that could not be read.
#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "velmoracore/support/data/arrow_columns.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/data/missing.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "executor.hpp"
#include "py_names.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

// Texts pandas reads as a missing date without being told to coerce: they are not lost values,
// and pandas' own search for a format passes over them (with "now" and "today").
const char* const kMissingDateTexts[] = {"", "NaT", "nat", "NAT", "nan", "NaN", "NAN"};

bool passed_over(PyObject* text) {
  for (const char* t : kMissingDateTexts)
    if (PyUnicode_CompareWithASCIIString(text, t) == 0) return true;
  return PyUnicode_CompareWithASCIIString(text, "now") == 0 || PyUnicode_CompareWithASCIIString(text, "today") == 0;
}

}  // namespace

// The format pandas' guess gives one text (dayfirst false, as to_datetime's default), or None.
py::object format_of(py::handle text) {
  return vmr::guard_exception([&]() -> py::object { return guess_datetime_format.get()(text); },
                              [](py::error_already_set&) -> py::object { return py::none(); });
}

namespace {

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

}  // namespace

// The column's first text that has a format, or None.
py::object first_formatted(py::handle column) {
  py::object first = py::none();
  walk_texts(column, [&](Py_ssize_t, py::handle text) {
    first = py::reinterpret_borrow<py::object>(text);
    return true;
  });
  return first;
}

py::object formatted_marks(py::handle part) {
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

namespace {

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

}  // namespace

// pandas' reading of one part of a column on its own, as the step reads a pandas column.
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

namespace {

constexpr int kNoOffset = INT_MIN;

bool digits(const char* s, int n) {
  for (int i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int two_digits(const char* s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

// The zone offset a date text ends with, in seconds east of UTC (Z: 0), as the %z of pandas' formats
// reads it: +HH, +HHMM, +HH:MM, +HHMMSS or +HH:MM:SS; kNoOffset where it ends with none.
// (of its UTF-8 bytes `s`, `n` of them)
int trailing_offset(const char* s, Py_ssize_t n) {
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

int trailing_offset(PyObject* text) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text, &n);
  if (!s) {
    // A text of lone surrogates ends with no offset pandas reads; any other failure is raised.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set();
    PyErr_Clear();
    return kNoOffset;
  }
  return trailing_offset(s, n);
}

}  // namespace

bool offset_at_end(py::handle format) {
  if (format.is_none()) return false;
  const std::string f = py::str(format);
  return f.size() >= 2 && f.compare(f.size() - 2, 2, "%z") == 0;
}

namespace {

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
  // (read only: pandas may hand out its own buffer, which it keeps unwriteable)
  auto* items = static_cast<PyObject* const*>(values.data());
  for (Py_ssize_t i = 0; i < n && seen.size() < enough; ++i) {
    PyObject* cell = items[i];
    if (!PyUnicode_Check(cell)) continue;
    const int offset = trailing_offset(cell);
    if (offset != kNoOffset) seen.insert(offset);
  }
  return seen;
}

// The texts pandas reads as missing dates (kMissingDateTexts) as a list, for isin.
py::list missing_date_texts() {
  py::list missing;
  for (const char* t : kMissingDateTexts) missing.append(py::str(t));
  return missing;
}

// Whether the texts of a pandas column (read with `format`) end with more than one zone offset.
bool several_offsets(py::handle column, py::handle format) {
  return offset_at_end(format) && offsets_of(column).size() > 1;
}

}  // namespace

py::object zone_offsets(py::handle part) {
  py::list out;
  for (int offset : offsets_of(part)) out.append(py::int_(offset));
  return pandas_series.get()(out, py::arg("dtype") = "object");
}

// The cells of `texts` that hold a value: not missing, nor a text pandas reads as a missing date.
py::object valued_in(py::handle texts) {
  return texts.attr("notnull")() & ~texts.attr("isin")(missing_date_texts());
}

// The cells of `texts` that held a value and are missing in `read`, their reading.
py::object lost_in(py::handle texts, py::handle read) { return read.attr("isnull")() & valued_in(texts); }

long long lost_count(py::handle texts, py::handle read) {
  auto by_pandas = [&] { return py::int_(lost_in(texts, read).attr("sum")()).cast<long long>(); };
  std::optional<vmr::Buffer> cells = vmr::buffer_of(texts);
  if (!cells || cells->kind != 'O') return by_pandas();
  py::array_t<bool> missing(read.attr("isnull")().attr("to_numpy")(py::arg("dtype") = "bool"));
  if (missing.ndim() != 1 || missing.shape(0) != cells->size) return by_pandas();
  auto m = missing.unchecked<1>();
  long long lost = 0;
  // Only the cells the reading left missing are looked at: a text is lost unless pandas reads it as
  // a missing date; None and NaN held no value. Any other kind of cell is pandas' to judge.
  for (Py_ssize_t i = 0; i < cells->size; ++i) {
    if (!m(i)) continue;
    PyObject* cell = cells->object_at(i);
    if (cell == Py_None) continue;
    if (PyUnicode_CheckExact(cell)) {
      bool passed = false;
      for (const char* t : kMissingDateTexts) passed = passed || PyUnicode_CompareWithASCIIString(cell, t) == 0;
      if (!passed) ++lost;
      continue;
    }
    if (PyFloat_CheckExact(cell)) {
      if (!std::isnan(PyFloat_AS_DOUBLE(cell))) ++lost;
      continue;
    }
    return by_pandas();
  }
  return lost;
}

// ---- the survey of a part's texts in one pass ------------------------------------------------
//
// Most columns of dates hold texts of one plain ISO form. For those forms the pass tells from the
// bytes alone which texts pandas' reading with the column's format reads: the year, month, day and
// time in their digits, where every field is in range, the year one whose dates nanoseconds hold
// whatever the offset, and the zone in one of the forms %z reads. Every other text (another form, a
// day the month lacks, a space, a leap second, a year near the ends of that range) is pandas' to
// judge: those alone are read by pandas, with the column's format, as the whole part would be.

namespace {

// The plain ISO forms: "%Y-%m-%d", then a separator (space or T) and "%H", ":%M", ":%S", ".%f", each
// of the time's fields present only where the one before it is, and "%z" after the time.
struct IsoForm {
  char separator = 0;  // 0: the date alone
  int time_fields = 0;  // of %H, %M, %S: how many
  bool fraction = false;
  bool zone = false;

  // Whether pandas' reading with the form reads the UTF-8 text `s` of `n` bytes, as far as the
  // bytes alone tell (false: pandas is asked).
  bool reads(const char* s, size_t n) const;
};

std::optional<IsoForm> iso_form_of(py::handle format) {
  if (!format || !PyUnicode_Check(format.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* f = PyUnicode_AsUTF8AndSize(format.ptr(), &size);
  if (!f) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string_view rest(f, static_cast<size_t>(size));
  auto take = [&](std::string_view part) {
    if (rest.substr(0, part.size()) != part) return false;
    rest.remove_prefix(part.size());
    return true;
  };
  IsoForm form;
  if (!take("%Y-%m-%d")) return std::nullopt;
  if (!rest.empty()) {
    if (rest[0] != ' ' && rest[0] != 'T') return std::nullopt;
    form.separator = rest[0];
    rest.remove_prefix(1);
    if (!take("%H")) return std::nullopt;
    form.time_fields = 1;
    if (take(":%M")) {
      form.time_fields = 2;
      if (take(":%S")) {
        form.time_fields = 3;
        form.fraction = take(".%f");
      }
    }
    form.zone = take("%z");
  }
  if (!rest.empty()) return std::nullopt;
  return form;
}

bool all_digits(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int number_of(const char* s, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

int days_in(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The years whose every date, shifted by any offset, lies within the dates of nanoseconds
// (1677-09-21 to 2262-04-11).
constexpr int kFirstSafeYear = 1678, kLastSafeYear = 2261;

bool IsoForm::reads(const char* s, size_t n) const {
  if (n < 10 || !all_digits(s, 4) || s[4] != '-' || !all_digits(s + 5, 2) || s[7] != '-' || !all_digits(s + 8, 2))
    return false;
  const int year = number_of(s, 4), month = number_of(s + 5, 2), day = number_of(s + 8, 2);
  if (year < kFirstSafeYear || year > kLastSafeYear || month < 1 || month > 12 || day < 1 || day > days_in(year, month))
    return false;
  size_t at = 10;
  if (separator) {
    if (n < at + 3 || s[at] != separator || !all_digits(s + at + 1, 2) || number_of(s + at + 1, 2) > 23) return false;
    at += 3;
    for (int field = 1; field < time_fields; ++field) {
      if (n < at + 3 || s[at] != ':' || !all_digits(s + at + 1, 2) || number_of(s + at + 1, 2) > 59) return false;
      at += 3;
    }
    if (fraction) {
      if (n < at + 2 || s[at] != '.') return false;
      size_t digits = 0;
      while (at + 1 + digits < n && digits < 10 && s[at + 1 + digits] >= '0' && s[at + 1 + digits] <= '9') ++digits;
      if (digits < 1 || digits > 9) return false;
      at += 1 + digits;
    }
  }
  if (zone) {
    if (n == at + 1 && s[at] == 'Z') return true;
    if (n < at + 5 || (s[at] != '+' && s[at] != '-') || !all_digits(s + at + 1, 2) || number_of(s + at + 1, 2) > 23)
      return false;
    const char* minutes = s + at + 3;
    size_t end = at + 5;
    if (*minutes == ':') {
      ++minutes;
      ++end;
    }
    if (n != end || !all_digits(minutes, 2) || number_of(minutes, 2) > 59) return false;
    return true;
  }
  return n == at;
}

bool passed_over_bytes(std::string_view text) {
  for (const char* t : kMissingDateTexts)
    if (text == t) return true;
  return false;
}

// The column itself, or where Arrow holds its texts with NaN for a missing cell (pandas' "str" of
// Arrow storage), the same chunks as a column of pandas' Arrow texts, nothing copied.
py::object arrow_held(const py::object& column) {
  py::object dtype = column.attr("dtype");
  py::object string_dtype = pandas_module.get().attr("StringDtype");
  if (!py::isinstance(dtype, string_dtype) || !equals(vmr::attr_or(dtype, "storage", py::none()), py::str("pyarrow")) ||
      !PyFloat_Check(vmr::attr_or(dtype, "na_value", py::none()).ptr()))
    return column;
  py::object chunked = column.attr("array").attr("__arrow_array__")();
  py::object array = pandas_module.get().attr("arrays").attr("ArrowStringArray")(chunked);
  return pandas_series.get()(array, py::arg("index") = column.attr("index"), py::arg("copy") = false);
}

}  // namespace

std::optional<TextsSurveyed> surveyed_in_place(py::handle texts, py::handle format, bool offsets) {
  const std::optional<IsoForm> form = iso_form_of(format);
  if (!form) return std::nullopt;
  TextsSurveyed out;
  std::vector<Py_ssize_t> asked;  // the texts pandas judges
  auto judged = [&](Py_ssize_t i, std::string_view text) {
    if (offsets && out.offsets.size() < 2) {
      const int offset = trailing_offset(text.data(), static_cast<Py_ssize_t>(text.size()));
      if (offset != kNoOffset) out.offsets.insert(offset);
    }
    if (!form->reads(text.data(), text.size()) && !passed_over_bytes(text)) asked.push_back(i);
  };
  py::object column = py::reinterpret_borrow<py::object>(texts);
  if (std::optional<vmr::ArrowTextColumn> arrow = vmr::view_arrow_text(arrow_held(column))) {
    // The bytes are read in place, without the lock on long parts (a missing cell holds no value).
    const bool held_together = vmr::without_lock_if(arrow->size, [&] {
      if (!arrow->check(false)) return false;
      arrow->for_each([&](Py_ssize_t i, std::string_view text, bool valid, const auto&) {
        if (valid) judged(i, text);
      });
      return true;
    });
    if (!held_together) return std::nullopt;
  } else {
    py::object values = column;
    if (!py::isinstance<py::array>(values)) {
      std::optional<vmr::Buffer> held = vmr::buffer_of(column);
      values = held && held->kind == 'O' ? held->owner : column.attr("to_numpy")(py::arg("dtype") = "object");
    }
    std::optional<vmr::Buffer> cells = vmr::buffer_of_array(values);
    if (!cells || cells->kind != 'O' || cells->size != static_cast<Py_ssize_t>(py::len(column))) return std::nullopt;
    for (Py_ssize_t i = 0; i < cells->size; ++i) {
      PyObject* cell = cells->object_at(i);
      if (vmr::is_missing_scalar(cell)) continue;
      // Any cell but a text (a number, a date) is pandas' to judge along with the whole part.
      if (!PyUnicode_CheckExact(cell)) return std::nullopt;
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(cell, &n);
      if (!s) {
        // (a text of lone surrogates: pandas' to judge, and it ends with no offset)
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set();
        PyErr_Clear();
        asked.push_back(i);
        continue;
      }
      judged(i, std::string_view(s, static_cast<size_t>(n)));
    }
  }
  if (!asked.empty()) {
    py::array_t<Py_ssize_t> at(static_cast<py::ssize_t>(asked.size()), asked.data());
    py::object some = column.attr("iloc").attr("__getitem__")(at);
    out.lost = lost_count(some, read_part(some, format));
  }
  return out;
}

// The format a partition's texts are read with on their own: that of their first text with one,
// else "mixed". `first` gets that text (None when none has one).
py::object own_format(py::handle texts, py::object& first) {
  first = first_formatted(texts);
  return first.is_none() ? py::object(py::str("mixed")) : format_of(first);
}

bool has_zone_offset(py::handle format) {
  return !format.is_none() && truthy(py::reinterpret_borrow<py::object>(format).attr("__contains__")("%z"));
}

DateReading dates_read(py::object column, Eng e, bool texts, py::handle first, py::handle format, bool several,
                       bool in_first_zone, const std::function<py::object(const py::dict&)>& to_dates) {
  py::dict k;
  k["errors"] = "coerce";
  if (texts) {
    // Texts none of which has a format are read one by one, as pandas itself then reads them; the
    // GPU libraries know no such setting and read them so of themselves.
    if (!format.is_none()) k["format"] = format;
    else if (e != Eng::RAPIDS && e != Eng::RAPIDS_DASK) k["format"] = "mixed";
  }
  DateReading reading;
  if (several) {
    // Several offsets: the dates in UTC, as pandas reads them when told to (it would otherwise
    // keep each date's own offset in a column of objects, no dates, and warn that this goes).
    k["utc"] = true;
    reading.values = to_dates(k);
    reading.offsets_differed = true;
  } else if (in_first_zone) {
    // A part read alone makes its texts with an offset dates of that zone, without one (only
    // unreadable texts) dates of none, and the column's type would depend on where the parts
    // begin. Every part is read in the zone of the column's first date, as pandas reads a column
    // of one zone whole.
    py::object zone = pandas_to_datetime.get()(first, py::arg("format") = format).attr("tz");
    k["utc"] = true;
    reading.values = to_dates(k).attr("dt").attr("tz_convert")(zone);
  } else {
    reading.values = to_dates(k);
  }
  reading.lost_cells = texts ? lost_in(column, reading.values)
                              : py::object(reading.values.attr("isnull")() & column.attr("notnull")());
  reading.format = py::reinterpret_borrow<py::object>(format);
  return reading;
}

DateReading read_dates(py::object column, py::handle library, Eng e, bool texts) {
  py::object first = texts ? column_first_formatted(column, e) : py::object(py::none());
  py::object format = first.is_none() ? py::object(py::none()) : format_of(first);
  // (the GPU libraries are not asked)
  const bool several = has_zone_offset(format) && e == Eng::PANDAS && several_offsets(column, format);
  py::object to_datetime = py::reinterpret_borrow<py::object>(library).attr("to_datetime");
  return dates_read(column, e, texts, first, format, several, false,
                    [&](const py::dict& k) -> py::object { return to_datetime(column, **k); });
}

void dates_given(py::handle df, py::handle name, const DateReading& reading) {
  long long lost = reading.lost;
  if (lost < 0) lost = py::int_(known_at_step(reading.lost_cells.attr("sum")())).cast<long long>();
  if (reading.values) set_column(df, name, reading.values);
  if (reading.offsets_differed)
    step_note(py::str("The dates of column {} have more than one zone offset: they are kept in UTC").format(text_of(name)));
  if (lost > 0) {
    py::str read_with = reading.format.is_none() ? py::str("") : py::str(" with the format ") + text_of(reading.format);
    // Texts lost to a month-first format guessed from the first one are the mark of a day-first
    // column: its other dates were read, with day and month swapped.
    py::str ambiguous("");
    if (!reading.format.is_none()) {
      const std::string f = py::str(reading.format).cast<std::string>();
      const auto m = f.find("%m"), d = f.find("%d"), y = f.find("%Y");
      // (a year first, as ISO's, leaves no doubt)
      if (m != std::string::npos && d != std::string::npos && m < d && (y == std::string::npos || y > d))
        ambiguous = py::str("; the format was ambiguous: month first was taken from the first value, so if the "
                            "column's dates are day first, the dates read have day and month swapped");
    }
    step_note(py::str("{} {} of column {} could not be read as dates{} and became missing{}")
                  .format(lost, lost == 1 ? "value" : "values", text_of(name), read_with, ambiguous));
  }
}

}  // namespace wrangle
