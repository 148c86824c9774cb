// The frame of the text forms: arguments read once, then the scalar rule, or the Arrow kernel, the
// object loop or pandas' own call by the column's kind.
#include "text_form.hpp"

#include <string_view>

#include "arguments.hpp"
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

// A missing text as the scalar form's check lets it through: None, a float NaN, pandas' NA.
bool is_missing_text(PyObject* x) { return is_missing_scalar(x) || x == vmr::pandas_na(); }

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
  // A truth value counts as the int it is, as the host's method takes it; pandas' accessor refuses
  // it, so the column form reads it as the scalar form does.
  if (r.column && !pandas_integer(x) && !PyBool_Check(x)) {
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

// PAD's side as the fill it asks for, a row of the pad family's table of fills.
void read_side(Read& r, Value& v, PyObject* x) {
  int mode = -1;
  if (PyUnicode_Check(x)) {
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(x, &n);
    if (!utf8) {
      vmr::discard_ordinary_error();  // lone surrogates: no side
    } else {
      mode = fill_of_side(std::string_view(utf8, static_cast<size_t>(n)));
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

void read_one(Read& r, Value& v, const FormParam& spec, PyObject* x) {
  v.given = x;
  switch (spec.kind) {
    case Arg::subject:
    case Arg::items:
      return;  // read by the frame
    case Arg::value: v.object = borrow(x); return;
    case Arg::whole: v.object = steal(PyNumber_Long(x)); return;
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
    case Arg::text:  // checked by the frame
      if (is_missing_text(x)) {
        r.every_missing = true;
        return;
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
      // A count the rule cannot compare is refused at each text; beside another engine's column,
      // whose texts are read only once it is computed, it is refused at the call, as the other
      // forms' arguments are.
      if (r.column && is_single_value(x) && !one_per_row(x) && !vmr::is_pandas_series(r.subject) &&
          !is_single_value(r.subject)) {
        bool missing = false;
        if (repeat_count(x, 0, missing) < 0) throw py::error_already_set();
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
  for (size_t k = 0; k < f.params.size(); ++k)
    if (f.params[k].kind == Arg::repeats && one_per_row(a[static_cast<Py_ssize_t>(k) + 2].ptr())) return true;
  return false;
}

// Every row missing in the kind of answer pandas' accessor gives for `col`: an answer of that
// kind with every cell made missing.
py::object all_missing_like(py::handle col, Answer kind) {
  py::object probe = kind == Answer::texts    ? str_call(col, "slice", 0, 0)
                     : kind == Answer::truths ? str_call(col, "isspace")
                                              : str_call(col, "len");
  return probe.attr("where")(col.attr("isna")());
}

// The column form on a pandas column `col` (or another library's), its arguments read as `r`.
py::object column_on(const TextForm& f, py::handle col, std::optional<ArrowTextColumn> arrow,
                     std::optional<TextColumn> cells, const Read& r) {
  if (f.bound && !r.every_missing) f.bound(col, r);
  if (arrow) {
    if (py::object x = arrow_path(f, *arrow, r)) return x;
    cells = view_text_column(col);  // the cells as host texts
  }
  if (cells) {
    if (py::object x = object_path(f, *cells, r)) return x;
  }
  // pandas' own accessor, for the columns the loops do not take; it gets the arguments as read.
  if (r.text_error && holds_a_value(col)) r.raise_text_error();
  py::object x = r.every_missing ? all_missing_like(col, f.answer) : f.pandas(col, r);
  if (auto holder = vmr::arrow_holder_of(col.attr("dtype"))) return vmr::as_arrow_answer(*holder, f.answer, std::move(x));
  return x;
}

// A column's own views; a column neither path takes fails first as pandas' accessor fails for it.
struct Views {
  std::optional<ArrowTextColumn> arrow;
  std::optional<TextColumn> cells;
};
Views views_of(py::handle col) {
  Views v;
  v.arrow = vmr::view_arrow_text(col);
  if (!v.arrow) {
    v.cells = view_text_column(col);
    if (!v.cells) py::object accessor = col.attr("str");
  }
  return v;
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

const Value* Read::find(Arg kind) const {
  size_t k = 0;
  for (const FormParam& p : form.params) {
    if (p.kind == Arg::subject) continue;
    if (p.kind == kind) return &v[k];
    ++k;
  }
  return nullptr;
}

const Value& Read::of(Arg kind) const {
  const Value* x = find(kind);
  if (!x) vmr::raise(PyExc_SystemError, "%s declares no argument of the kind its rule reads", form.name);
  return *x;
}

int TextForm::text_at() const {
  for (size_t k = 0; k < params.size(); ++k)
    if (params[k].kind == Arg::subject) return static_cast<int>(k);
  return -1;
}

void refuse_text(const char* param, PyObject* v) {
  vmr::raise(PyExc_TypeError, "Argument '%s' has incorrect type (expected str, got %.200s)", param,
             Py_TYPE(v)->tp_name);
}

bool is_single_value(PyObject* v) {
  static constinit vmr::Import numpy_generic{"numpy", "generic"};
  if (PyUnicode_CheckExact(v) || v == Py_None || PyFloat_CheckExact(v) || PyLong_CheckExact(v)) return true;
  return !vmr::has_attr(v, "dtype") || vmr::is_instance(v, numpy_generic.get());
}

namespace {

// Whether the text worked on holds a text: a single text, a pandas column with a present cell;
// another engine's column is taken to hold one (its cells are read only once it is computed).
bool meets_a_text(PyObject* subject) {
  if (is_single_value(subject)) return !is_missing_text(subject);
  return !vmr::is_pandas_series(subject) || holds_a_value(subject);
}

}  // namespace

void read_arguments(Read& r, const vmr::Args& a) {
  const Py_ssize_t first = r.column ? 2 : 0;
  r.subject = a[first + r.form.text_at()].ptr();
  if (r.column && PyLong_Check(a[1].ptr())) r.rows = vmr::checked_row_count(a[1], 1);
  size_t k = 0;
  for (size_t i = 0; i < r.form.params.size(); ++i) {
    const FormParam& p = r.form.params[i];
    PyObject* x = a[first + static_cast<Py_ssize_t>(i)].ptr();
    const bool checked = p.kind == Arg::subject || p.kind == Arg::text;
    if (checked && (p.kind == Arg::text || (r.column && is_single_value(x))) && !PyUnicode_CheckExact(x) &&
        !is_missing_text(x)) {
      // A text, and a single value in place of the text worked on, meet the scalar form's check
      // at the call, where they stand, whatever the arguments before them made of the answer.
      refuse_text(p.name, x);
    }
    // An argument that made every answer missing: the ones after it are only checked (the scalar
    // form answers None, the column form a column of missing answers).
    if (p.kind == Arg::subject || r.every_missing) continue;
    // A refusal the host's method makes at each text (a width past the index range) is kept for
    // the column form, but where a text meets it, it stands before any argument after it: the
    // scalar form, which raises it where it stands, names that argument first, and so does the
    // column form. Without a text only the later argument's own refusal is left.
    const bool kept_before = static_cast<bool>(r.text_error);
    try {
      read_one(r, r.v[k++], p, x);
    } catch (py::error_already_set& e) {
      if (!vmr::is_ordinary_error(e)) throw;
      if (kept_before && meets_a_text(r.subject)) r.raise_text_error();
      name_argument(e, r.form.name, p.name);
      throw;
    }
    if (!kept_before && r.text_error) name_argument(r.text_error, r.form.name, p.name);
  }
  if (r.form.derive && !r.every_missing) r.form.derive(r);
}

py::object scalar_form(const TextForm& f, const vmr::Args& a) {
  PyObject* t = a[f.text_at()].ptr();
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

// The answer of an array-shaped column form (STR, CHAR, TRIM, CONCAT) nested in a text form: its
// cells, one per row in order, as a column of objects labelled as the formula's rows.
namespace {
py::object nested_array_as_column(py::handle given) {
  if (!py::isinstance<py::array>(given) || py::reinterpret_borrow<py::array>(given).ndim() != 1)
    return py::reinterpret_borrow<py::object>(given);
  py::object pandas = vmr::import_module("pandas");
  return vmr::series_of_values(given, pandas.attr("RangeIndex")(py::len(given)), py::none());
}

// A categorical column of texts as the column of its cells, host texts and missing values: pandas'
// accessor answers it by its own rules (capitalize for PROPER), where the scalar form answers each
// cell by the form's.
py::object categories_as_cells(py::object col) {
  if (!vmr::is_pandas_series(col)) return col;
  py::object dtype = col.attr("dtype");
  if (std::string_view(Py_TYPE(dtype.ptr())->tp_name) != "CategoricalDtype") return col;
  return col.attr("astype")("object");
}
}  // namespace

namespace {

// The type a refusing column is of, in the user's words (the accessor takes objects where a text
// is among them).
py::object type_of_refused(py::handle col) {
  py::object dtype = col.attr("dtype");
  py::str shown(dtype);
  if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') return shown;
  return py::str("{}, holding no text").format(shown);
}

// A column pandas' text accessor refuses (numbers, dates, objects that hold no text) is refused
// by the form in words a user acts on: the form, the column (or, unnamed, its argument) and its
// type, and what to do; the accessor's own words and its class stay. Returns where the accessor
// takes `given`: the error was another.
void refuse_non_text(const TextForm& f, py::handle given, py::error_already_set& e) {
  if (!vmr::is_pandas_series(given) || vmr::has_attr(given, "str")) return;
  const int at = f.text_at();
  const char* param = f.column_text ? f.column_text : f.params[static_cast<size_t>(at)].name;
  py::object name = given.attr("name");
  py::object type = type_of_refused(given);
  py::object what, remedy;
  if (name.is_none()) {
    what = steal(PyUnicode_FromFormat("argument '%s' is a column of type %U", param, type.ptr()));
    remedy = py::str("use STR on it");
  } else {
    what = steal(PyUnicode_FromFormat("column %R is of type %U", name.ptr(), type.ptr()));
    remedy = py::isinstance<py::str>(name) ? py::object(steal(PyUnicode_FromFormat("use STR(col[%U]) in its place", name.ptr())))
                                           : py::object(py::str("use STR on it"));
  }
  py::object own = steal(PyUnicode_FromFormat("%s takes texts, but %U (%S): change the column's type to Text first, or %U",
                                              f.name, what.ptr(), e.value().ptr(), remedy.ptr()));
  py::object error = py::reinterpret_borrow<py::object>(PyExc_AttributeError)(own);
  PyException_SetCause(error.ptr(), py::object(e.value()).release().ptr());
  vmr::raise_object(PyExc_AttributeError, error);
}

py::object column_form_given(const TextForm& f, const vmr::Args& a) {
  py::object held = categories_as_cells(nested_array_as_column(a[f.text_at() + 2]));
  py::handle given = held;
  const bool single = is_single_value(given.ptr());
  // A NaN-marked "str" column or a Series subclass is read as the plain column of its texts.
  const std::optional<vmr::PlainText> plain = single ? std::nullopt : vmr::plain_text_column(given);
  if (plain) given = plain->col;
  // A column's accessor fails first, as pandas' does, then the arguments are read in their order.
  Views views;
  if (!single && !f.shaped) views = views_of(given);
  Read r(f, true);
  read_arguments(r, a);
  if (f.shaped) {
    if (py::object x = f.shaped(given, r)) return x;
    if (!single) views = views_of(given);
  }
  if (plain) return vmr::in_kind(*plain, f.answer, column_on(f, given, std::move(views.arrow), std::move(views.cells), r));
  if (!single) return column_on(f, given, std::move(views.arrow), std::move(views.cells), r);
  // A single text: worked once and the answer widened, unless a count per row is given beside it.
  const Py_ssize_t n = vmr::checked_row_count(a[1], sizeof(PyObject*));
  const bool once = n > 1 && !given_per_row(f, a);
  py::object col = text_argument(py::int_(once ? 1 : n), given);
  Views one = views_of(col);
  py::object x = column_on(f, col, std::move(one.arrow), std::move(one.cells), r);
  if (once && vmr::is_pandas_series(x) && py::len(x) == 1)
    return x.attr("repeat")(n).attr("reset_index")(py::arg("drop") = true);
  return x;
}

}  // namespace

py::object column_form(const TextForm& f, const vmr::Args& a) {
  try {
    return column_form_given(f, a);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    refuse_non_text(f, a[f.text_at() + 2], e);
    throw;
  }
}

void check_column_arguments(const TextForm& f, const vmr::Args& a) {
  Read r(f, true);
  read_arguments(r, a);
}

// --- signatures ---------------------------------------------------------------------------------

namespace {

bool checked_text(Arg kind) { return kind == Arg::subject || kind == Arg::text; }

vmr::Param declared(const FormParam& p, const char* name, bool typed, vmr::Check check) {
  vmr::Param out{name, typed ? p.annotation : nullptr, p.default_value, check};
  if (p.kind == Arg::items) out.kind = vmr::ParamKind::var_positional;
  return out;
}

}  // namespace

std::vector<vmr::Param> scalar_signature(const std::vector<FormParam>& params) {
  std::vector<vmr::Param> out;
  for (const FormParam& p : params)
    out.push_back(declared(p, p.name, true, checked_text(p.kind) ? vmr::Check::text_or_missing : vmr::Check::none));
  return out;
}

std::vector<vmr::Param> column_signature(const std::vector<FormParam>& params, int text_at, const char* column_text) {
  std::vector<vmr::Param> out = {{"engine"}, {"row_count"}};
  for (size_t k = 0; k < params.size(); ++k) {
    const FormParam& p = params[k];
    const char* name = static_cast<int>(k) == text_at && column_text ? column_text : p.name;
    out.push_back(declared(p, name, p.column_annotated, vmr::Check::none));
  }
  return out;
}

const char* declared_result(Answer kind) {
  switch (kind) {
    case Answer::texts: return "str";
    case Answer::truths: return "bool";
    case Answer::counts:
    case Answer::positions: return "int";
  }
  return nullptr;
}

}  // namespace wrangle2::text
