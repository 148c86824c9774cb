// TEXTJOIN, TEXTJOIN2, TEXTCONCAT, CONCAT, CONCATENATE; STR, TEXT, CHAR, UNICHAR, CODE, UNICODE,
// T, TYPE, ISTEXT, ISNONTEXT, ISBLANK.
#include <pybind11/numpy.h>

#include <cstring>
#include <vector>

#include "helpers.hpp"
#include "text_arrow.hpp"
#include "text_forms.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/data/arrays.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace wrangle2::text {
namespace {

using vmr::Args;

constinit vmr::Import pandas_nat{"pandas", "NaT"};
constinit vmr::Import builtin_str{"builtins", "str"};

// Missing in any of the forms a cell takes: None, NaN, pd.NA, pd.NaT.
bool is_missing_cell(PyObject* v) { return is_missing_scalar(v) || v == vmr::pandas_na() || v == pandas_nat.ptr(); }

// The text form of a value; a text stays as it is.
PyObject* text_of(PyObject* v) {
  if (PyUnicode_CheckExact(v)) return Py_NewRef(v);
  return PyObject_Str(v);
}

// --- joining -------------------------------------------------------------------------------

// A numpy scalar (np.int64(4), np.str_("a")) joins as one value for every row, as in the scalar
// form: it has a dtype but is no column.
bool numpy_scalar(py::handle item) { return vmr::is_instance(item, imports().numpy.attr("generic")); }

PyObject* empty_text() {
  static PyObject* e = PyUnicode_New(0, 0);
  return e;
}

// The plain join of the text forms; a missing item makes the result missing (nullptr, no error).
PyObject* join_cells(PyObject* const* items, Py_ssize_t n) {
  std::vector<PyObject*> parts;
  parts.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (is_missing_cell(items[i])) {
      for (PyObject* p : parts) Py_DECREF(p);
      return nullptr;
    }
    PyObject* t = text_of(items[i]);
    if (!t) {
      for (PyObject* p : parts) Py_DECREF(p);
      return nullptr;
    }
    parts.push_back(t);
  }
  PyObject* out = vmr::cpython::join_array(empty_text(), parts.data(), static_cast<Py_ssize_t>(parts.size()));
  for (PyObject* p : parts) Py_DECREF(p);
  return out;
}

void need_items(const py::tuple& items) {
  if (items.empty()) vmr::raise(PyExc_IndexError, "tuple index out of range");
}

py::object join_scalar(vmr::Rest rest) {
  const py::tuple& items = rest.values;
  need_items(items);
  PyObject* r = join_cells(&PyTuple_GET_ITEM(items.ptr(), 0), PyTuple_GET_SIZE(items.ptr()));
  if (!r && !PyErr_Occurred()) return py::none();
  return steal(r);
}

// One item of a column join: a column read by position, or one value for every row.
struct JoinItem {
  py::object keep;        // the values, kept alive
  PyObject** cells = nullptr;
  Py_ssize_t size = 0, stride = 0;
  PyObject* value = nullptr;
  PyObject* at(Py_ssize_t i) const { return cells ? cells[i * stride] : value; }
};

bool read_cells(JoinItem& item, py::object values) {
  if (!py::isinstance<py::array>(values)) return false;
  auto arr = py::reinterpret_borrow<py::array>(values);
  if (arr.ndim() != 1) return false;
  if (arr.dtype().kind() != 'O') {
    if (arr.dtype().kind() == 'M' || arr.dtype().kind() == 'm') return false;
    arr = py::reinterpret_steal<py::array>(arr.attr("astype")("O").release());
  }
  item.keep = arr;
  item.cells = static_cast<PyObject**>(const_cast<void*>(arr.data()));
  item.size = arr.shape(0);
  item.stride = arr.strides(0) / static_cast<Py_ssize_t>(sizeof(PyObject*));
  return true;
}

// The largest code point a text's storage admits (the OR of these is the widest of them).
Py_UCS4 storage_max(PyObject* t) {
  if (PyUnicode_IS_ASCII(t)) return 0x7F;
  switch (PyUnicode_KIND(t)) {
    case PyUnicode_1BYTE_KIND: return 0xFF;
    case PyUnicode_2BYTE_KIND: return 0xFFFF;
    default: return 0x10FFFF;
  }
}

// Row `i` joined when every item of it is a host text: one new text of the summed length, the
// pieces copied in. No Python code runs, so nothing needs holding. nullptr without an error when
// some item is no text (the general path takes the row); with an error when allocation fails.
PyObject* join_texts(const std::vector<JoinItem>& parts, Py_ssize_t i) {
  Py_ssize_t total = 0;
  Py_UCS4 widest = 0;
  for (const JoinItem& p : parts) {
    PyObject* v = p.at(i);
    if (!PyUnicode_CheckExact(v)) return nullptr;
    total += PyUnicode_GET_LENGTH(v);
    widest |= storage_max(v);
  }
  PyObject* out = PyUnicode_New(total, widest);
  if (!out) return nullptr;
  const int kind = PyUnicode_KIND(out);
  auto* w = static_cast<char*>(PyUnicode_DATA(out));
  Py_ssize_t at = 0;
  for (const JoinItem& p : parts) {
    PyObject* v = p.at(i);
    const Py_ssize_t len = PyUnicode_GET_LENGTH(v);
    if (PyUnicode_KIND(v) == kind) {
      std::memcpy(w + at * kind, PyUnicode_DATA(v), static_cast<size_t>(len) * kind);
    } else if (PyUnicode_CopyCharacters(out, at, v, 0, len) < 0) {  // widened on the way
      Py_DECREF(out);
      return nullptr;
    }
    at += len;
  }
  return out;
}

// The join when every column among the items is held by Arrow: the rows are written into Arrow
// buffers. An empty object where the general join decides (other columns, a single value whose
// text form is not plain).
py::object join_arrow(const py::tuple& items) {
  const Imports& im = imports();
  std::vector<ArrowTextColumn> columns;
  columns.reserve(items.size());  // the parts point into it
  std::vector<ArrowJoinPart> parts(items.size());
  py::object first_series, name = py::none();
  bool same_name = true, missing = false;
  Py_ssize_t rows = -1;
  for (size_t k = 0; k < items.size(); ++k) {
    py::handle item = items[k];
    if (Py_TYPE(item.ptr()) == reinterpret_cast<PyTypeObject*>(im.Series.ptr())) {
      auto c = vmr::view_arrow_text(item);
      if (!c || (rows >= 0 && c->size != rows)) return py::object();
      rows = c->size;
      columns.push_back(std::move(*c));
      parts[k].column = &columns.back();
      if (!first_series) {
        first_series = py::reinterpret_borrow<py::object>(item);
        name = item.attr("name");
      } else if (!name.equal(item.attr("name"))) {
        same_name = false;
      }
    } else if (vmr::has_attr(item, "dtype") && !numpy_scalar(item)) {
      return py::object();  // an array, or a column of another kind
    } else if (is_missing_cell(item.ptr())) {
      missing = true;  // every row is missing
    } else {
      PyObject* t = text_of(item.ptr());
      if (!t) {
        vmr::discard_ordinary_error();
        return py::object();
      }
      py::object text = steal(t);
      auto u = arrow::utf8_argument(text.ptr());
      if (!u) return py::object();
      parts[k].text = std::move(*u);
    }
  }
  if (!first_series) return py::object();
  if (missing) parts.push_back(ArrowJoinPart{nullptr, {}, true});
  return arrow_join(parts, rows, first_series.attr("index"), same_name ? name : py::none());
}

py::object join_column(const Args& a) {
  py::tuple items = a.rest();
  need_items(items);
  if (py::object r = join_arrow(items)) return r;
  const Imports& im = imports();
  std::vector<JoinItem> parts(items.size());
  py::object first_series;
  bool any_column = false, string_result = false, same_name = true;
  py::object arrow_dtype;  // the dtype of an Arrow-held item: the result is held by Arrow too
  py::object name = py::none();
  for (size_t k = 0; k < items.size(); ++k) {
    py::handle item = items[k];
    JoinItem& p = parts[k];
    if (Py_TYPE(item.ptr()) == reinterpret_cast<PyTypeObject*>(im.Series.ptr())) {
      auto c = view_text_column(item);
      py::object values = c ? c->values : item.attr("to_numpy")(py::arg("dtype") = "O");
      if (!read_cells(p, values)) return py::object();
      if (c && c->string_dtype) string_result = true;
      if (c && c->arrow && !arrow_dtype) arrow_dtype = item.attr("dtype");
      if (!first_series) {
        first_series = py::reinterpret_borrow<py::object>(item);
        name = item.attr("name");
      } else if (!name.equal(item.attr("name"))) {
        same_name = false;
      }
      any_column = true;
    } else if (py::isinstance<py::array>(item) && py::reinterpret_borrow<py::array>(item).ndim() >= 1) {
      if (!read_cells(p, py::reinterpret_borrow<py::object>(item))) return py::object();
      any_column = true;
    } else if (vmr::has_attr(item, "dtype") && !py::isinstance<py::array>(item) && !numpy_scalar(item)) {
      return py::object();  // a column of another engine
    } else {
      p.value = item.ptr();
    }
  }
  if (!any_column) return join_scalar(vmr::Rest{items});
  Py_ssize_t n = -1;
  for (const JoinItem& p : parts) {
    if (!p.cells) continue;
    if (n >= 0 && p.size != n) vmr::raise(PyExc_ValueError, "columns of %zd and %zd rows cannot be joined", n, p.size);
    n = p.size;
  }
  py::array out = detail::object_array(n);
  auto** res = static_cast<PyObject**>(out.mutable_data());
  PyObject* missing = string_result ? im.NA.ptr() : nullptr;
  // A single value's text form is made once, when a row first needs it, and used for every row.
  std::vector<py::object> single_text(parts.size());
  std::vector<py::object> row(parts.size()), texts(parts.size());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyObject* r = join_texts(parts, i)) {
      res[i] = r;
      continue;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // Every cell of the row is held first: a cell's __str__ may replace another cell of the row.
    for (size_t k = 0; k < parts.size(); ++k)
      if (parts[k].cells) row[k] = py::reinterpret_borrow<py::object>(parts[k].at(i));
    bool row_missing = false;
    size_t made = 0;
    for (size_t k = 0; k < parts.size() && !row_missing; ++k, ++made) {
      PyObject* v = parts[k].cells ? row[k].ptr() : parts[k].value;
      if (is_missing_cell(v)) {
        row_missing = true;
        break;
      }
      if (!parts[k].cells) {
        if (!single_text[k]) single_text[k] = steal(text_of(v));
        texts[k] = single_text[k];
      } else {
        texts[k] = steal(text_of(v));
      }
    }
    PyObject* r;
    if (row_missing) {
      r = missing ? Py_NewRef(missing) : PyFloat_FromDouble(NAN);
    } else {
      static_assert(sizeof(py::object) == sizeof(PyObject*), "a row of objects is read as a row of pointers");
      r = vmr::cpython::join_array(empty_text(), reinterpret_cast<PyObject**>(texts.data()),
                               static_cast<Py_ssize_t>(made));
      if (!r) throw py::error_already_set();
    }
    res[i] = r;
  }
  if (!first_series) return out;
  py::object dtype = arrow_dtype ? arrow_dtype : py::object(py::str("string"));
  py::object values = string_result ? im.pandas.attr("array")(out, py::arg("dtype") = dtype) : py::object(out);
  return vmr::series_of_values(values, first_series.attr("index"), same_name ? name : py::none());
}

py::object join_fallback(const Args& a) {
  py::object r = join_column(a);
  if (r) return r;
  // Columns of another engine: their own element-wise addition of the items.
  py::tuple items = a.rest();
  py::object result = py::reinterpret_borrow<py::object>(items[0]);
  if (vmr::has_attr(result, "copy")) result = result.attr("copy")();
  for (size_t k = 1; k < items.size(); ++k) result = steal(PyNumber_InPlaceAdd(result.ptr(), items[k].ptr()));
  return result;
}

py::object textjoin_scalar(const Args& a) {
  PyObject* delimiter = a[0].ptr();
  if (is_missing_scalar(delimiter)) return py::none();
  const int ignore_empty = PyObject_IsTrue(a[1].ptr());
  if (ignore_empty < 0) throw py::error_already_set();
  const Py_ssize_t n = a.varargs ? PyTuple_GET_SIZE(a.varargs) : 0;
  // Missing items stand for empty texts; every other item joins as its text form.
  std::vector<PyObject*> parts;
  parts.reserve(static_cast<size_t>(n));
  struct Release {
    std::vector<PyObject*>& p;
    ~Release() {
      for (PyObject* o : p) Py_DECREF(o);
    }
  } release{parts};
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* v = PyTuple_GET_ITEM(a.varargs, k);
    PyObject* t = is_missing_cell(v) ? Py_NewRef(empty_text()) : text_of(v);
    if (!t) throw py::error_already_set();
    if (ignore_empty && PyUnicode_GET_LENGTH(t) == 0) {
      Py_DECREF(t);
      continue;
    }
    parts.push_back(t);
  }
  return steal(vmr::cpython::join_array(delimiter, parts.data(), static_cast<Py_ssize_t>(parts.size())));
}

// --- conversion ----------------------------------------------------------------------------

py::object str_scalar(const Args& a) {
  PyObject* t = a[0].ptr();
  if (is_missing_cell(t)) return py::none();
  return steal(text_of(t));
}

// Every cell as its text form, missing cells as `missing` (their own marker when nullptr).
py::list texts_of(py::list cells, PyObject* missing) {
  const Py_ssize_t n = PyList_GET_SIZE(cells.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyList_GET_ITEM(cells.ptr(), i);
    if (is_missing_cell(v)) {
      if (missing) PyList_SetItem(cells.ptr(), i, Py_NewRef(missing));
      continue;
    }
    PyObject* t = text_of(v);
    if (!t) throw py::error_already_set();
    PyList_SetItem(cells.ptr(), i, t);
  }
  return cells;
}

py::object array_module(py::handle v) { return borrow(vmr::array_module(v)); }

// STR's column form keeps the array shape: an object array of texts, None where a cell is missing.
py::object str_column(py::handle, py::handle, py::handle col) {
  py::object xp = array_module(col);
  const Imports& im = imports();
  if (!xp.is(im.numpy)) {
    py::object arr = py::isinstance(col, xp.attr("ndarray")) ? borrow(col) : xp.attr("array")(col);
    return arr.attr("astype")(builtin_str.get());
  }
  py::object arr = py::isinstance<py::array>(col) ? borrow(col) : im.numpy.attr("array")(col);
  const char kind = py::reinterpret_borrow<py::array>(arr).dtype().kind();
  if (kind == 'M' || kind == 'm') return arr.attr("astype")(builtin_str.get());
  py::list cells = arr.attr("astype")("O").attr("ravel")().attr("tolist")();
  py::object out = im.numpy.attr("array")(texts_of(cells, Py_None), py::arg("dtype") = "O");
  return out.attr("reshape")(arr.attr("shape"));
}

py::object text_scalar(const Args& a) { return str_scalar(a); }

py::object text_column(const Args& a) {
  const Imports& im = imports();
  py::object col = get_column(im.pandas, a[1], py::str(""), a[2]);
  if (Py_TYPE(col.ptr()) == reinterpret_cast<PyTypeObject*>(im.Series.ptr())) {
    py::list cells = col.attr("to_numpy")(py::arg("dtype") = "O").attr("tolist")();
    py::object out = im.numpy.attr("array")(texts_of(cells, nullptr), py::arg("dtype") = "O");
    return im.Series(out, py::arg("index") = col.attr("index"), py::arg("name") = col.attr("name"),
                     py::arg("dtype") = vmr::object_dtype(), py::arg("copy") = false);
  }
  if (py::isinstance<py::array>(col)) {
    return str_column(py::none(), py::none(), col);
  }
  return col.attr("astype")(builtin_str.get());
}

// The character of one code point: integers and whole floats; a missing value gives nullptr
// without an error.
PyObject* char_of(PyObject* n) {
  if (is_missing_cell(n)) return nullptr;
  py::object code;
  if (PyFloat_Check(n)) {
    const double d = PyFloat_AS_DOUBLE(n);
    if (d != std::floor(d) || std::isinf(d)) {
      PyErr_SetString(PyExc_TypeError, "integer argument expected, got float");
      return nullptr;
    }
    PyObject* as_int = PyLong_FromDouble(d);
    if (!as_int) return nullptr;
    code = py::reinterpret_steal<py::object>(as_int);
    n = as_int;
  }
  PyObject* index = PyNumber_Index(n);
  if (!index) return nullptr;
  const int c = vmr::cpython::long_as_int(index);
  Py_DECREF(index);
  if (c == -1 && PyErr_Occurred()) return nullptr;
  return PyUnicode_FromOrdinal(c);
}

py::object char_scalar(const Args& a) {
  PyObject* r = char_of(a[0].ptr());
  if (!r && !PyErr_Occurred()) return py::none();
  return steal(r);
}

py::object char_column(const Args& a) {
  py::handle col = a[2];
  const Imports& im = imports();
  py::object arr = im.numpy.attr("asarray")(col);
  auto view = py::reinterpret_borrow<py::array>(arr);
  if (view.ndim() == 0) {
    py::object item = arr.attr("item")();
    PyObject* r = char_of(item.ptr());
    if (!r && !PyErr_Occurred()) return py::none();
    return steal(r);
  }
  py::list cells = arr.attr("ravel")().attr("tolist")();
  const Py_ssize_t n = PyList_GET_SIZE(cells.ptr());
  py::array out = detail::object_array(n);
  auto** res = static_cast<PyObject**>(out.mutable_data());
  PyObject* previous_in = nullptr;
  PyObject* previous_out = nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyList_GET_ITEM(cells.ptr(), i);
    PyObject* r = nullptr;
    if (v == previous_in) {
      r = Py_NewRef(previous_out);
    } else {
      r = char_of(v);
      if (!r) {
        if (PyErr_Occurred()) throw py::error_already_set();
        r = Py_NewRef(Py_None);
      }
      previous_in = v;
      previous_out = r;
    }
    res[i] = r;
  }
  return out.attr("reshape")(arr.attr("shape"));
}

py::object code_scalar(const Args& a) {
  PyObject* t = a[0].ptr();
  if (is_missing_scalar(t)) return py::none();
  if (PyUnicode_GET_LENGTH(t) == 0)
    vmr::raise(PyExc_ValueError, "only single character unicode strings can be converted to Py_UCS4, got length %zd",
               static_cast<Py_ssize_t>(0));
  return py::int_(PyUnicode_READ_CHAR(t, 0));
}

py::object t_scalar(const Args& a) {
  PyObject* t = a[0].ptr();
  if (is_missing_cell(t)) return py::none();
  if (PyUnicode_Check(t)) return steal(text_of(t));
  return py::str("");
}

py::object type_scalar(const Args& a) { return steal(PyType_GetName(Py_TYPE(a[0].ptr()))); }
py::object istext_scalar(const Args& a) { return py::bool_(PyUnicode_Check(a[0].ptr())); }
py::object isnontext_scalar(const Args& a) { return py::bool_(!PyUnicode_Check(a[0].ptr())); }

py::object isblank_scalar(const Args& a) {
  PyObject* t = a[0].ptr();
  if (PyUnicode_Check(t)) return py::bool_(false);
  if (is_missing_cell(t)) return py::bool_(true);
  py::object r = imports().pandas.attr("isna")(py::handle(t));
  if (PyBool_Check(r.ptr()) || py::isinstance(r, imports().numpy.attr("bool_"))) return py::bool_(r.cast<bool>());
  return py::bool_(false);
}

py::object isblank_column(const Args& a) { return imports().pandas.attr("isna")(a[2]); }

const std::vector<BodyDef> kBodies = {
    {"vmr_textjoin", textjoin_scalar},
    {"vmr_textjoin2", vmr::typed<join_scalar>()},         {"vmr_textjoin2_fast", join_fallback},
    {"vmr_textconcat", vmr::typed<join_scalar>()},        {"vmr_textconcat_fast", join_fallback},
    {"vmr_concat", vmr::typed<join_scalar>()},            {"vmr_concat_fast", join_fallback},
    {"vmr_concatenate", vmr::typed<join_scalar>()},       {"vmr_concatenate_fast", join_fallback},
    {"vmr_str", str_scalar},                {"vmr_str_fast", vmr::typed<str_column>()},
    {"vmr_text", text_scalar},              {"vmr_text_fast", text_column},
    {"vmr_char", char_scalar},              {"vmr_char_fast", char_column},
    {"vmr_unichar", char_scalar},           {"vmr_unichar_fast", char_column},
    {"vmr_code", code_scalar},              {"vmr_unicode", code_scalar},
    {"vmr_t", t_scalar},                    {"vmr_type", type_scalar},
    {"vmr_istext", istext_scalar},          {"vmr_isnontext", isnontext_scalar},
    {"vmr_isblank", isblank_scalar},        {"vmr_isblank_fast", isblank_column},
};

}  // namespace

std::span<const BodyDef> join_bodies() { return kBodies; }

}  // namespace wrangle2::text
