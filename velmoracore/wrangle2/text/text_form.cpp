// The frame of the text forms: arguments read once, then the scalar rule, or the Arrow kernel, the
// object loop or pandas' own call by the column's kind.
#include "text_form.hpp"

#include <string_view>

#include "text_arrow.hpp"
#include "text_forms.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle2::text {
namespace {

constinit vmr::Import numpy_bool{"numpy", "bool_"};
constinit vmr::Import numpy_integer{"numpy", "integer"};

bool is_numpy_bool(PyObject* x) {
  return !PyLong_Check(x) && !PyUnicode_Check(x) && x != Py_None && vmr::is_instance(x, numpy_bool.get());
}

// An integer as pandas' accessor takes one: an int or a numpy integer, no truth value.
bool pandas_integer(PyObject* x) {
  if (PyBool_Check(x)) return false;
  return PyLong_Check(x) || vmr::is_instance(x, numpy_integer.get());
}

// The name of a value's type, as `type(x).__name__` gives it.
py::object type_name(PyObject* x) { return steal(PyType_GetName(Py_TYPE(x))); }

// A text argument as an exact str: a subclass's (numpy's str_, ...) own text.
py::object exact_text(PyObject* x) {
  if (PyUnicode_CheckExact(x)) return borrow(x);
  return steal(PyUnicode_FromObject(x));
}

void set_text(Value& v, PyObject* x) {
  v.object = exact_text(x);
  if (auto u = arrow::utf8_argument(v.object.ptr())) {
    v.utf8 = std::move(*u);
    v.has_utf8 = true;
  }
}

// A truth value (the host's or numpy's) as the int it counts for, an integer as a Python int;
// nothing for any other value.
std::optional<py::object> python_integer(PyObject* x) {
  if (PyBool_Check(x) || is_numpy_bool(x)) {
    const int t = PyObject_IsTrue(x);
    if (t < 0) throw py::error_already_set();
    return steal(PyLong_FromLong(t));
  }
  if (PyLong_CheckExact(x)) return borrow(x);
  if (!PyIndex_Check(x)) return std::nullopt;
  return steal(PyNumber_Index(x));
}

}  // namespace

bool one_per_row(PyObject* x) {
  if (PyList_Check(x) || PyTuple_Check(x) || vmr::is_pandas_series(x)) return true;
  return py::isinstance<py::array>(x) && py::reinterpret_borrow<py::array>(x).ndim() == 1;
}

void read_offset(Value& v, PyObject* x) {
  if (x == Py_None) {
    v.absent = true;
    v.object = py::none();
    return;
  }
  std::optional<py::object> i = python_integer(x);
  if (!i) vmr::raise(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
  v.object = std::move(*i);
  v.index = PyNumber_AsSsize_t(v.object.ptr(), nullptr);
  if (v.index == -1 && PyErr_Occurred()) throw py::error_already_set();
}

namespace {

// The error set now, kept as the one every text meets (Read::text_error) and cleared.
void keep_text_error(Read& r) {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  r.text_error = steal(value);
  Py_XDECREF(type);
  Py_XDECREF(trace);
}

void read_width(Read& r, Value& v, PyObject* x) {
  if (r.column && !pandas_integer(x)) {
    py::object name = type_name(x);
    vmr::raise(PyExc_TypeError, "width must be of integer type, not %U", name.ptr());
  }
  v.object = steal(PyNumber_Index(x));  // the scalar form: the host's own error for a non-integer
  v.index = PyNumber_AsSsize_t(v.object.ptr(), PyExc_OverflowError);
  if (v.index != -1 || !PyErr_Occurred()) return;
  // Past the Py_ssize_t range: the host's method refuses it at each text it is given.
  if (!r.column || !PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
  keep_text_error(r);
  v.index = 0;
}

void read_fill(Read& r, Value& v, PyObject* x) {
  if (!PyUnicode_Check(x)) {
    if (r.column) {
      py::object name = type_name(x);
      vmr::raise(PyExc_TypeError, "fillchar must be a character, not %U", name.ptr());
    }
    vmr::raise(PyExc_TypeError, "The fill character must be a unicode character, not %.100s", Py_TYPE(x)->tp_name);
  }
  if (PyUnicode_GET_LENGTH(x) != 1) {
    vmr::raise(PyExc_TypeError,
               r.column ? "fillchar must be a character, not str" : "The fill character must be exactly one character long");
  }
  set_text(v, x);
}

// PAD's side as the fill it asks for: 0 on the right (ljust), 1 on the left (rjust), 2 both.
void read_side(Read& r, Value& v, PyObject* x) {
  int mode = -1;
  if (PyUnicode_Check(x)) {
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(x, &n);
    if (!utf8) {
      vmr::discard_ordinary_error();  // lone surrogates: no side
    } else {
      const std::string_view s(utf8, static_cast<size_t>(n));
      mode = s == "right" ? 0 : s == "left" ? 1 : s == "both" ? 2 : -1;
    }
  }
  if (mode < 0) vmr::raise(PyExc_ValueError, "Invalid side");
  v.index = mode;
  r.mode = mode;
}

void read_strip_set(Read& r, Value& v, PyObject* x) {
  if (x == Py_None) {
    v.absent = true;
    v.object = py::none();
    return;
  }
  if (!PyUnicode_Check(x)) vmr::raise(PyExc_TypeError, "%s arg must be None or str", r.form.name[0] == 'L' ? "lstrip" : "rstrip");
  set_text(v, x);
}

void read_number(Value& v, PyObject* x) {
  std::optional<py::object> i = python_integer(x);
  v.object = i ? std::move(*i) : borrow(x);
}

void read_affix(Read& r, Value& v, PyObject* x) {
  if (is_missing_scalar(x)) {
    r.every_missing = true;
    return;
  }
  if (PyUnicode_Check(x)) return set_text(v, x);
  const bool end = r.form.name[0] == 'E';
  if (!PyTuple_Check(x)) {
    py::object name = type_name(x);
    if (r.column) vmr::raise(PyExc_TypeError, "expected a string or tuple, not %U", name.ptr());
    vmr::raise(PyExc_TypeError, "%s first arg must be str or a tuple of str, not %U", end ? "endswith" : "startswith",
               name.ptr());
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(x);
  py::tuple texts(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* member = PyTuple_GET_ITEM(x, i);
    if (!PyUnicode_Check(member)) {
      // The host's method refuses it at each text it is given.
      py::object name = type_name(member);
      PyErr_Format(PyExc_TypeError, "tuple for %s must only contain str, not %U", end ? "endswith" : "startswith",
                   name.ptr());
      keep_text_error(r);
      if (!r.column) r.raise_text_error();
      v.object = borrow(x);
      return;
    }
    PyTuple_SET_ITEM(texts.ptr(), i, exact_text(member).release().ptr());
  }
  v.object = texts;
}

void read_one(Read& r, Value& v, const ArgSpec& spec, PyObject* x) {
  v.given = x;
  switch (spec.kind) {
    case Arg::width: return read_width(r, v, x);
    case Arg::fill: return read_fill(r, v, x);
    case Arg::side: return read_side(r, v, x);
    case Arg::strip_set: return read_strip_set(r, v, x);
    case Arg::offset: return read_offset(v, x);
    case Arg::step:
      read_offset(v, x);
      if (!v.absent && v.index == 0) vmr::raise(PyExc_ValueError, "slice step cannot be zero");
      return;
    case Arg::number: return read_number(v, x);
    case Arg::text:
      if (is_missing_scalar(x)) {
        r.every_missing = true;
        return;
      }
      if (!PyUnicode_Check(x)) {
        py::object name = type_name(x);
        vmr::raise(PyExc_TypeError, "Argument '%s' has incorrect type (expected str, got %U)", spec.name, name.ptr());
      }
      return set_text(v, x);
    case Arg::pattern:
      if (is_missing_scalar(x)) {
        r.every_missing = true;
        return;
      }
      v.object = PyUnicode_Check(x) ? exact_text(x) : borrow(x);
      r.pattern.emplace(v.object.ptr(), r.column);
      return;
    case Arg::affix: return read_affix(r, v, x);
    case Arg::max_count: {
      if (x == Py_None) {
        v.absent = true;
        v.index = -1;
        return;
      }
      v.object = steal(PyNumber_Index(x));
      v.index = PyNumber_AsSsize_t(v.object.ptr(), nullptr);
      if (v.index == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (v.index < 0) v.index = -1;
      return;
    }
    case Arg::repeats:
      v.object = borrow(x);
      // Counts one per row beside a single text (or another engine's column) must be one for each
      // of its rows; a pandas column's own rows are counted where the counts are taken.
      if (r.column && r.rows >= 0 && one_per_row(x) && !vmr::is_pandas_series(r.subject)) {
        const Py_ssize_t n = PyObject_Length(x);
        if (n < 0) throw py::error_already_set();
        if (n != r.rows) vmr::raise(PyExc_ValueError, "%s needs one count per row: %zd rows, %zd counts", r.form.name, r.rows, n);
      }
      return;
    case Arg::replacement:
      if (x == Py_None) {
        v.object = steal(PyUnicode_New(0, 0));
        v.has_utf8 = true;
        return;
      }
      if (is_nan_float(x)) {
        r.every_missing = true;
        return;
      }
      if (!PyUnicode_Check(x))
        vmr::raise(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(x)->tp_name);
      return set_text(v, x);
  }
}

// The column's cells that are not missing: none means no text meets an error of the arguments.
bool holds_a_value(py::handle col) {
  if (!vmr::has_attr(col, "notna")) return true;
  return vmr::truthy(col.attr("notna")().attr("any")());
}

py::object arrow_path(const TextForm& f, ArrowTextColumn& c, const Read& r) {
  if (r.text_error) {
    if (c.present > 0) r.raise_text_error();
    return arrow_all_missing(c, f.answer);
  }
  if (r.every_missing) return arrow_all_missing(c, f.answer);
  return f.arrow ? f.arrow(c, r) : py::object();
}

py::object object_path(const TextForm& f, const TextColumn& c, const Read& r) {
  if (f.cells && !r.every_missing && !r.text_error) return f.cells(c, r);
  switch (f.answer) {
    case Answer::texts:
      return map_text(c, f.others, [&](PyObject* s) -> PyObject* {
        if (r.every_missing) return nullptr;
        if (r.text_error) return r.set_text_error();
        return f.texts(s, r);
      });
    case Answer::truths:
      return map_bool(c, f.others, [&](PyObject* s) -> int {
        if (r.every_missing) return -2;
        if (r.text_error) return r.set_text_error(), -1;
        return f.truths(s, r);
      });
    case Answer::counts:
    case Answer::positions:
      return map_int(
          c, f.others,
          [&](PyObject* s, std::int64_t& out) {
            if (r.every_missing) return false;
            if (r.text_error) return r.set_text_error(), false;
            return f.counts(s, r, out);
          },
          f.answer);
  }
  return py::object();
}

// Whether an argument that may hold one value per row (REPT's counts) does.
bool given_per_row(const TextForm& f, const vmr::Args& a) {
  for (size_t k = 0, at = 0; k < f.args.size(); ++k, ++at) {
    if (static_cast<int>(at) == f.text_at) ++at;
    if (f.args[k].kind == Arg::repeats && one_per_row(a[static_cast<Py_ssize_t>(at) + 2].ptr())) return true;
  }
  return false;
}

py::object column_on(const TextForm& f, const vmr::Args& a, py::handle row_count) {
  py::object col = text_argument(row_count, a[f.text_at + 2]);
  std::optional<ArrowTextColumn> arrow = vmr::view_arrow_text(col);
  std::optional<TextColumn> cells;
  if (!arrow) {
    cells = view_text_column(col);
    // A column neither path takes fails first as pandas' accessor fails for it.
    if (!cells) py::object accessor = col.attr("str");
  }
  Read r(f, true);
  read_arguments(r, a);
  if (arrow) {
    if (py::object x = arrow_path(f, *arrow, r)) return x;
    cells = view_text_column(col);  // the cells as host texts
  }
  if (cells) {
    if (py::object x = object_path(f, *cells, r)) return x;
  }
  // pandas' own accessor, for the columns the loops do not take; it gets the arguments as read.
  if (r.text_error && holds_a_value(col)) r.raise_text_error();
  py::object x = f.pandas(col, r);
  if (auto holder = vmr::arrow_holder_of(col.attr("dtype"))) return vmr::as_arrow_answer(*holder, f.answer, std::move(x));
  return x;
}

}  // namespace

void Read::raise_text_error() const {
  set_text_error();
  throw py::error_already_set();
}

PyObject* Read::set_text_error() const {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(text_error.ptr())), text_error.ptr());
  return nullptr;
}

void read_arguments(Read& r, const vmr::Args& a) {
  const Py_ssize_t first = r.column ? 2 : 0;
  r.subject = a[first + r.form.text_at].ptr();
  if (r.column && PyLong_Check(a[1].ptr())) r.rows = vmr::checked_row_count(a[1], 1);
  size_t k = 0;
  for (Py_ssize_t i = 0; k < r.form.args.size(); ++i) {
    if (i == r.form.text_at) continue;
    read_one(r, r.v[k], r.form.args[k], a[first + i].ptr());
    ++k;
    // An argument that makes every answer missing: the ones after it are not read (the scalar
    // form answers None at once, the column form a column of missing answers).
    if (r.every_missing) return;
  }
  if (r.form.derive && !r.every_missing) r.form.derive(r);
}

py::object scalar_form(const TextForm& f, const vmr::Args& a) {
  PyObject* t = a[f.text_at].ptr();
  if (is_missing_scalar(t)) return py::none();
  Read r(f, false);
  read_arguments(r, a);
  if (r.every_missing) return py::none();
  if (r.text_error) r.raise_text_error();
  switch (f.answer) {
    case Answer::texts: {
      PyObject* x = f.texts(t, r);
      if (!x && !PyErr_Occurred()) return py::none();
      return steal(x);
    }
    case Answer::truths: {
      const int x = f.truths(t, r);
      if (x == -1) throw py::error_already_set();
      if (x < 0) return py::none();
      return py::bool_(x != 0);
    }
    case Answer::counts:
    case Answer::positions: {
      std::int64_t n = 0;
      if (!f.counts(t, r, n)) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
      }
      return steal(PyLong_FromLongLong(n));
    }
  }
  return py::none();
}

py::object column_form(const TextForm& f, const vmr::Args& a) {
  if (f.shaped) {
    Read r(f, true);
    read_arguments(r, a);
    if (py::object x = f.shaped(a[f.text_at + 2], r)) return x;
  }
  if (!vmr::has_attr(a[f.text_at + 2], "dtype") && !given_per_row(f, a)) {
    // A single text is worked once and the answer widened: every row would work on the same text.
    const Py_ssize_t n = vmr::checked_row_count(a[1], sizeof(PyObject*));
    if (n > 1) {
      py::object one = column_on(f, a, py::int_(1));
      if (vmr::is_pandas_series(one) && py::len(one) == 1)
        return one.attr("repeat")(n).attr("reset_index")(py::arg("drop") = true);
    }
  }
  return column_on(f, a, a[1]);
}

void check_column_arguments(const TextForm& f, const vmr::Args& a) {
  Read r(f, true);
  read_arguments(r, a);
}

}  // namespace wrangle2::text
