// The edge between host values and the calendar kernels of the date formulas: which host
// objects a kernel reads without calling the host, how moments become host objects again, and
// how column results are built.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "datetime_calendar.hpp"
#include "velmoracore/support/interop/py.hpp"

namespace wrangle2::dt {

using cal::Moment;

// Modules and objects the date formulas use: entries of the import cache, loaded on first use.
struct Host {
  py::handle pandas, numpy;
  py::handle series_type, timestamp_type, nat, na, datetime64_type, generic_type, ndarray_type;
  py::handle out_of_bounds;  // pandas.errors.OutOfBoundsDatetime
};
Host host();

// dateutil.parser, looked up at each call that needs it (a missing python-dateutil fails each
// such call).
py::object dateutil_parser();

// None, a NaN float, NaT (pandas' or numpy's) or pandas' NA.
bool is_missing(PyObject* v);

enum class Kind : std::uint8_t {
  missing,
  date_time,  // a date and a time of day
  date_only,  // a calendar date: midnight
  time_only,  // a time of day without a date
  other,      // anything the kernels do not read themselves
};

struct Reading {
  Kind kind = Kind::other;
  Moment m;
};

// How finely a moment is read: a pandas timestamp's nanoseconds cost a host lookup, which a
// caller that reads no finer than microseconds (the fields of a date) can leave out.
enum class Detail : std::uint8_t { nanoseconds, microseconds };

// Reads the values that need no host call: exact datetime, date and time values, pandas
// timestamps, numpy datetime64 values, texts in an ISO form, and the missing markers. Values
// with a time zone count as `other` unless `wall_clock` (the fields as written are all the
// caller needs).
Reading read_native(PyObject* v, bool wall_clock, Detail detail = Detail::nanoseconds);

// The fields a datetime holds as they are written, from the year to the second.
enum class DateField : std::uint8_t { year, month, day, hour, minute, second };

// The field a datetime holds under the attribute `name`, if it is one of them.
constexpr std::optional<DateField> date_field_named(std::string_view name) {
  if (name == "year") return DateField::year;
  if (name == "month") return DateField::month;
  if (name == "day") return DateField::day;
  if (name == "hour") return DateField::hour;
  if (name == "minute") return DateField::minute;
  if (name == "second") return DateField::second;
  return std::nullopt;
}

// Field `field` of a datetime subclass that reads it as datetime itself does: attribute lookup is
// the host's own and `name` (the field's interned name) resolves to datetime's own descriptor.
// Such a value is read here at once. -1 for any other value: datetime itself and pandas'
// timestamps (read_native's), and subclasses that may give the field another meaning, which the
// caller reads through the attribute.
long own_datetime_field(PyObject* v, DateField field, PyObject* name);

// read_native, then python-dateutil's parser for texts it does not read itself. `other` is left
// for values that are neither dates nor texts and, without `wall_clock`, for zoned results.
// `parsed` receives the parser's result when it ran.
Reading read_with_parser(PyObject* v, bool wall_clock, py::object* parsed = nullptr);

// Runs `second` after the failure `first`; a failure of `second` carries `first` as its context,
// as the host does for an error raised while handling another.
template <class F>
py::object after_failure(py::error_already_set& first, F&& second) {
  try {
    return second();
  } catch (py::error_already_set& e) {
    PyObject* ctx = first.value().ptr();
    if (ctx && e.value().ptr() != ctx) {
      Py_INCREF(ctx);
      PyException_SetContext(e.value().ptr(), ctx);
    }
    throw;
  }
}

// Host values made from moments: a naive datetime (microseconds; nanoseconds are dropped).
py::object make_datetime(const Moment& m);
py::object make_date_time(int year, int month, int day, int hour, int minute, int second);
py::object nan_value();
// The host's datetime and timedelta types.
py::handle datetime_type();
py::handle timedelta_type();

// Raises pandas' OutOfBoundsDatetime for a moment outside datetime64[ns].
[[noreturn]] void raise_out_of_bounds(const Moment& m);

// ---- columns ----

// How a column form's argument is taken.
enum class Shape : std::uint8_t {
  single,  // a single value, widened to the rows
  series,  // a pandas Series (a 1-D numpy array is taken as one indexed 0 .. n-1)
  foreign, // a column of another engine, or anything else with a dtype
};

struct Arg {
  Shape shape = Shape::single;
  py::object value;  // the Series for `series`, the value otherwise
  Py_ssize_t length = 0;
};

Arg classify(py::handle v);

// A date column of another engine: itself when it holds dates already (so it keeps its own
// accessor and arithmetic), else what pandas' to_datetime makes of it.
py::object foreign_dates(py::handle col);

// The rows of the result: the length and labels of the first column argument, or `row_count`
// rows labelled 0 .. row_count - 1 when every argument is a single value. Columns of other
// lengths are refused.
struct Rows {
  Py_ssize_t n = 0;
  py::object index;  // nullptr-object: a RangeIndex of n
  py::object name;
};
Rows rows_of(std::initializer_list<const Arg*> args, py::handle row_count);

// The moments of a date argument over `n` rows, or false when the kernel does not read that
// column (the caller then takes pandas' route). A single value is read as the scalar forms
// read it, parser included.
bool date_rows(const Arg& a, Py_ssize_t n, std::vector<Moment>& out);

// The moments of a date argument: read by the kernel where it can and by pandas otherwise.
// Gives nothing when `out` holds the rows, or pandas' dates by position (labelled 0 .. n-1) where
// the kernel cannot hold them (zoned dates).
py::object read_dates(const Arg& a, Py_ssize_t n, std::vector<Moment>& out);

// Moments of a datetime64 array of any unit (naive), or false for other dtypes.
bool datetime64_rows(py::handle array, std::vector<Moment>& out);

// The host's int(): fractions cut toward zero, numeral texts read, booleans 0 and 1.
py::object host_int(py::handle v);

// How counts are taken: `cut` as int() takes them; `years` as python-dateutil's relativedelta
// takes years (whole numbers only, a float without a fraction included).
enum class Whole : std::uint8_t { cut, years };

// Whole numbers of one argument over `n` rows: integer, boolean and decimal columns (NaN
// missing) and object cells, missing cells missing. Numbers beyond int64 saturate (they are out
// of every calendar's range anyway).
struct Ints {
  std::vector<std::int64_t> v;
  std::vector<char> missing;
};
Ints int_rows(const Arg& a, Py_ssize_t n, Whole mode);

py::object make_series(py::handle values, const Rows& rows);
py::object range_index(Py_ssize_t n);

// datetime64[ns] values of moments (missing ones NaT). Beyond its range: pandas'
// OutOfBoundsDatetime, or `out_of_range` with pandas' words for an overflowing addition.
py::array datetime64_ns(const std::vector<Moment>& rows, PyObject* out_of_range = nullptr);

}  // namespace wrangle2::dt
