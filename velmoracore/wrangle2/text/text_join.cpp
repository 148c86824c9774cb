// TEXTJOIN, TEXTJOIN2, TEXTCONCAT, CONCAT, CONCATENATE; STR, TEXT, CHAR, UNICHAR, CODE, UNICODE,
// T, TYPE, ISTEXT, ISNONTEXT, ISBLANK.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engines.hpp"
#include "helpers.hpp"
#include "text_arrow.hpp"
#include "text_forms.hpp"
#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/data/arrays.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/engine_parts.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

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

PyObject* join_rule(const ItemsRead& r, PyObject* const* row) {
  return join_cells(row, static_cast<Py_ssize_t>(r.items.size()));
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
PyObject* join_texts(const std::vector<Item>& parts, Py_ssize_t i) {
  Py_ssize_t total = 0;
  Py_UCS4 widest = 0;
  for (const Item& p : parts) {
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
  for (const Item& p : parts) {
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

// The join's name and labels, as pandas' addition gives them: the first column's labels, and the
// columns' name where they all carry the same.
struct JoinShape {
  py::object first, name = py::none();
  bool same_name = true;
  void see(const Item& item) {
    if (item.kind != ItemKind::series) return;
    if (!first) {
      first = item.given;
      name = item.given.attr("name");
    } else if (!name.equal(item.given.attr("name"))) {
      same_name = false;
    }
  }
  py::object answer_name() const { return same_name ? name : py::none(); }
};

// The join when every column among the items is held by Arrow: the rows are written into Arrow
// buffers. An empty object where the general join decides (columns of different lengths, a single
// value whose text form is not plain).
py::object join_arrow_path(ItemsRead& r) {
  std::vector<ArrowJoinPart> parts(r.items.size());
  JoinShape shape;
  Py_ssize_t rows = -1;
  for (size_t k = 0; k < r.items.size(); ++k) {
    Item& item = r.items[k];
    if (item.column()) {
      if (rows >= 0 && item.arrow->size != rows) return py::object();
      rows = item.arrow->size;
      parts[k].column = &*item.arrow;
      shape.see(item);
    } else if (!item.missing) {
      PyObject* t = text_of(item.given.ptr());
      if (!t) {
        vmr::discard_ordinary_error();  // the general join meets it again at its first row
        return py::object();
      }
      py::object text = steal(t);
      auto u = arrow::utf8_argument(text.ptr());
      if (!u) return py::object();
      parts[k].text = std::move(*u);
    }
  }
  if (r.any_missing) parts.push_back(ArrowJoinPart{nullptr, {}, true});  // every row is missing
  return arrow_join(parts, rows, shape.first.attr("index"), shape.answer_name());
}

// The text dtype pandas' addition gives the join of `parts`, pair by pair from the left: within one
// kind of missing marker the Arrow-held storage wins; across the two pd.NA's marker does, but for a
// NaN-marked column held by Arrow on the left, whose own addition answers; None where no column is
// of pandas' text dtype.
py::object joined_text_dtype(const std::vector<Item>& parts) {
  const Imports& im = imports();
  auto by_arrow = [](py::handle dtype) { return py::str(dtype.attr("storage")).equal(py::str("pyarrow")); };
  py::object joined = py::none();
  for (const Item& p : parts) {
    if (p.kind != ItemKind::series) continue;
    py::object dtype = p.given.attr("dtype");
    if (!py::isinstance(dtype, im.StringDtype)) continue;
    if (joined.is_none()) {
      joined = dtype;
      continue;
    }
    const bool left_na = py::object(joined.attr("na_value")).is(im.NA);
    const bool right_na = py::object(dtype.attr("na_value")).is(im.NA);
    if (left_na == right_na) {
      if (by_arrow(dtype)) joined = dtype;
    } else if (!left_na && !by_arrow(joined)) {
      joined = dtype;
    }
  }
  return joined;
}

// The join of columns read by position, row by row by the plain join's rule.
py::object join_cells_path(ItemsRead& r) {
  const Imports& im = imports();
  const std::vector<Item>& parts = r.items;
  JoinShape shape;
  bool string_result = false;
  py::object arrow_dtype;  // the dtype of an Arrow-held item: the result is held by Arrow too
  Py_ssize_t n = -1;
  for (const Item& p : parts) {
    if (!p.column()) continue;
    shape.see(p);
    if (p.cells->string_dtype) string_result = true;
    if (p.cells->arrow && !arrow_dtype) arrow_dtype = p.given.attr("dtype");
    if (n >= 0 && p.cells->size != n)
      vmr::raise(PyExc_ValueError, "columns of %zd and %zd rows cannot be joined", n, p.cells->size);
    n = p.cells->size;
  }
  // Columns of pandas' text dtype (either marker, either storage) make the answer of their dtype.
  py::object text_dtype = arrow_dtype ? py::none() : joined_text_dtype(parts);
  if (!text_dtype.is_none()) string_result = true;
  py::object marker = text_dtype.is_none() ? py::reinterpret_borrow<py::object>(im.NA) : py::object(text_dtype.attr("na_value"));
  py::array out = detail::object_array(n);
  auto** res = static_cast<PyObject**>(out.mutable_data());
  PyObject* missing = string_result ? marker.ptr() : nullptr;
  // A single value's text form is made once, when a row first needs it, and used for every row.
  std::vector<py::object> single_text(parts.size());
  std::vector<py::object> row(parts.size()), texts(parts.size());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyObject* x = join_texts(parts, i)) {
      res[i] = x;
      continue;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // Every cell of the row is held first: a cell's __str__ may replace another cell of the row.
    for (size_t k = 0; k < parts.size(); ++k)
      if (parts[k].column()) row[k] = py::reinterpret_borrow<py::object>(parts[k].at(i));
    bool row_missing = false;
    size_t made = 0;
    for (size_t k = 0; k < parts.size() && !row_missing; ++k, ++made) {
      PyObject* v = parts[k].column() ? row[k].ptr() : parts[k].given.ptr();
      if (is_missing_cell(v)) {
        row_missing = true;
        break;
      }
      if (!parts[k].column()) {
        if (!single_text[k]) single_text[k] = steal(text_of(v));
        texts[k] = single_text[k];
      } else {
        texts[k] = steal(text_of(v));
      }
    }
    PyObject* x;
    if (row_missing) {
      x = missing ? Py_NewRef(missing) : PyFloat_FromDouble(NAN);
    } else {
      static_assert(sizeof(py::object) == sizeof(PyObject*), "a row of objects is read as a row of pointers");
      x = vmr::cpython::join_array(empty_text(), reinterpret_cast<PyObject**>(texts.data()),
                                   static_cast<Py_ssize_t>(made));
      if (!x) throw py::error_already_set();
    }
    res[i] = x;
  }
  if (!shape.first) return out;
  py::object dtype = arrow_dtype ? arrow_dtype : !text_dtype.is_none() ? text_dtype : py::object(py::str("string"));
  py::object values = string_result ? im.pandas.attr("array")(out, py::arg("dtype") = dtype) : py::object(out);
  return vmr::series_of_values(values, shape.first.attr("index"), shape.answer_name());
}

// Columns the loops do not read (another library's, a Series subclass, a numpy array of dates):
// their own element-wise addition of the items, the first copied so the caller's is not changed.
py::object join_other(ItemsRead& r) {
  py::object result = r.items[0].given;
  if (vmr::has_attr(result, "copy")) result = result.attr("copy")();
  for (size_t k = 1; k < r.items.size(); ++k) result = steal(PyNumber_InPlaceAdd(result.ptr(), r.items[k].given.ptr()));
  return result;
}

constinit vmr::Import spark_concat{"pyspark.sql.functions", "concat"};
constinit vmr::Import spark_lit{"pyspark.sql.functions", "lit"};
constinit vmr::Import spark_when{"pyspark.sql.functions", "when"};
constinit vmr::Import spark_raise_error{"pyspark.sql.functions", "raise_error"};

// The digits of a column of whole numbers as Spark's texts. Where Spark holds the column nullable (a
// file's column, which pandas on Spark declares int64 all the same), a missing cell makes pandas' copy
// of the column numbers with a fraction, whose texts ("7.0") no row's digits give: the compute fails
// there, never answering other texts in silence.
py::object whole_number_texts(py::handle column) {
  py::object expression = column.attr("spark").attr("column");
  py::object texts = expression.attr("cast")("string");
  if (!vmr::truthy(column.attr("spark").attr("nullable"))) return texts;
  py::str message = py::str("CONCAT of column '{}': a missing cell among its whole numbers makes pandas read them "
                            "as numbers with a fraction, whose texts end in '.0'; change the column's type to "
                            "Decimal first").format(py::str(column.attr("name")));
  return spark_when.get()(expression.attr("isNull")(), spark_raise_error.get()(message)).attr("otherwise")(texts);
}

// The join on pandas-on-Spark columns of one frame as Spark's concat, which answers as the plain
// join does where every item's text form is known from its type: a missing item makes the row
// missing in both; a text is itself, a whole number of a column declared of numpy's whole numbers its
// digits (a missing cell of one fails the compute: whole_number_texts), a single value its own text form. Columns of numbers with a fraction, truth values, dates or
// pandas' nullable whole numbers (pandas' text forms of these differ from Spark's) and missing single
// values are left to the batches.
py::object join_spark(const vmr::Args& a) {
  std::vector<py::object> columns;
  py::list parts;
  py::object first_name;
  bool same_name = true;
  for (py::handle v : a.rest()) {
    const SparkCells cells = spark_cells(v);
    if (cells != SparkCells::other) {
      py::object column = py::reinterpret_borrow<py::object>(v);
      py::object name = column.attr("name");
      if (columns.empty()) first_name = name;
      else same_name = same_name && name.equal(first_name);
      columns.push_back(column);
      parts.append(cells == SparkCells::texts ? py::object(column.attr("spark").attr("column")) : whole_number_texts(column));
      continue;
    }
    PyObject* p = v.ptr();
    const bool single = PyUnicode_Check(p) || PyLong_Check(p) || (PyFloat_Check(p) && std::isfinite(PyFloat_AS_DOUBLE(p)));
    if (!single) return py::object();
    parts.append(spark_lit.get()(steal(text_of(p))));
  }
  if (columns.empty()) return py::object();
  py::object joined = spark_column_of(columns, spark_concat.get()(*parts));
  if (joined && !same_name) joined = joined.attr("rename")(py::none());
  return joined;
}

ItemsForm join_form(const char* name, const char* items_type = nullptr) {
  return {.name = name, .params = {{"args", Arg::items, items_type}}, .answer = Answer::texts, .rule = join_rule,
          .arrow = join_arrow_path, .cells = join_cells_path, .other = join_other, .spark = join_spark};
}

const ItemsForm kTextjoin2 = join_form("TEXTJOIN2");
const ItemsForm kTextconcat = join_form("TEXTCONCAT");
const ItemsForm kConcat = join_form("CONCAT", "str");
const ItemsForm kConcatenate = join_form("CONCATENATE");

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
//
// The one-value forms: a ValueForm entry names the formula's methods, its rule for one value (the
// scalar form's answer, which the column form applies to every cell) and how its column form
// gives its answer back. The value is read once, by the rule.

// The answer for one value: a new reference; nullptr with the error set, or nullptr without one
// for a missing answer (None in the scalar form).
using ValueRule = PyObject* (*)(PyObject* v);

enum class ValueShape : std::uint8_t {
  none,    // a scalar form only
  array,   // an array of the array module, of the column's shape, None where the answer is missing
  series,  // a pandas column of the host's texts (a single value widened), missing cells kept
  isna,    // pandas' isna of the column as it comes, whose rule for a cell is the scalar rule's
};

struct ValueForm {
  const char* name;               // the formula; its methods are named from it
  std::vector<FormParam> params;  // the value (kind subject where the scalar form checks it as a text)
  const char* returns;            // the scalar form's declared result
  ValueRule rule;
  ValueShape shape = ValueShape::none;
};

PyObject* str_rule(PyObject* v) {
  if (is_missing_cell(v)) return nullptr;
  return text_of(v);
}

// The character of one code point: integers and whole floats; a missing value gives nullptr
// without an error.
PyObject* char_rule(PyObject* n) {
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

PyObject* code_rule(PyObject* t) {
  if (is_missing_scalar(t)) return nullptr;
  if (PyUnicode_GET_LENGTH(t) == 0) {
    PyErr_Format(PyExc_ValueError, "only single character unicode strings can be converted to Py_UCS4, got length %zd",
                 static_cast<Py_ssize_t>(0));
    return nullptr;
  }
  return PyLong_FromUnsignedLong(PyUnicode_READ_CHAR(t, 0));
}

PyObject* t_rule(PyObject* t) {
  if (is_missing_cell(t)) return nullptr;
  if (PyUnicode_Check(t)) return text_of(t);
  return Py_NewRef(empty_text());
}

PyObject* type_rule(PyObject* t) { return PyType_GetName(Py_TYPE(t)); }
PyObject* istext_rule(PyObject* t) { return Py_NewRef(PyUnicode_Check(t) ? Py_True : Py_False); }
PyObject* isnontext_rule(PyObject* t) { return Py_NewRef(PyUnicode_Check(t) ? Py_False : Py_True); }

PyObject* isblank_rule(PyObject* t) {
  if (PyUnicode_Check(t)) return Py_NewRef(Py_False);
  if (is_missing_cell(t)) return Py_NewRef(Py_True);
  py::handle v(t);
  py::object keep = borrow(v);  // pandas' isna may run the value's own code
  py::object r = imports().pandas.attr("isna")(v);
  const bool blank = (PyBool_Check(r.ptr()) || py::isinstance(r, imports().numpy.attr("bool_"))) && r.cast<bool>();
  return Py_NewRef(blank ? Py_True : Py_False);
}

// Every cell answered by `rule`; a missing answer as `missing` (the cell's own marker when nullptr).
py::list answers_of(py::list cells, ValueRule rule, PyObject* missing) {
  const Py_ssize_t n = PyList_GET_SIZE(cells.ptr());
  PyObject* previous_in = nullptr;  // a repeated cell (a widened value) is answered once
  PyObject* previous_out = nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyList_GET_ITEM(cells.ptr(), i);
    if (v == previous_in && previous_out) {
      PyList_SetItem(cells.ptr(), i, Py_NewRef(previous_out));
      continue;
    }
    py::object held = borrow(v);  // the rule may run the cell's own code (__str__, __index__)
    PyObject* x = rule(v);
    if (!x) {
      if (PyErr_Occurred()) throw py::error_already_set();
      x = Py_NewRef(missing ? missing : v);
    }
    PyList_SetItem(cells.ptr(), i, x);  // drops the list's reference to the cell; `held` keeps it
    previous_in = v;
    previous_out = x;
  }
  return cells;
}

py::object array_module(py::handle v) { return borrow(vmr::array_module(v)); }

// The cells of a column as numpy holds them; a pandas column of one of pandas' own dtypes (nullable
// integers, Arrow's) gives its cells as host objects, never through floats (2**53 + 1 stays itself).
py::object numpy_values(py::handle col) {
  if (vmr::is_pandas_series(col) && !py::isinstance<py::dtype>(col.attr("dtype")))
    return col.attr("to_numpy")(py::arg("dtype") = vmr::object_dtype());
  return imports().numpy.attr("array")(col);
}

// The array shape: the array module's array of `col` (a pandas column its values, a single value
// a 0-d array), every cell answered, None where the answer is missing. Another array module keeps
// its own text conversion (STR's), and a 0-d answer is the one value's (CHAR's).
py::object array_answer(py::handle col, ValueRule rule, bool one_value_alone) {
  py::object xp = array_module(col);
  const Imports& im = imports();
  if (!xp.is(im.numpy)) {
    py::object arr = py::isinstance(col, xp.attr("ndarray")) ? borrow(col) : xp.attr("array")(col);
    return arr.attr("astype")(builtin_str.get());
  }
  if (one_value_alone && !py::isinstance<py::array>(col) && !vmr::has_attr(col, "__len__")) {
    // One value (a number, a numpy scalar) is answered as the scalar form answers it: numpy's
    // conversion would make np.True_ the int 1.
    PyObject* x = rule(col.ptr());
    if (!x && !PyErr_Occurred()) return py::none();
    return steal(x);
  }
  py::object arr = one_value_alone ? im.numpy.attr("asarray")(col)
                                   : (py::isinstance<py::array>(col) ? borrow(col) : numpy_values(col));
  auto view = py::reinterpret_borrow<py::array>(arr);
  const char kind = view.dtype().kind();
  if (!one_value_alone && (kind == 'M' || kind == 'm') && view.ndim() == 1) {
    // Dates and durations are written as the scalar form writes pandas' Timestamp and Timedelta
    // cells ('2012-01-05 00:00:00', not numpy's '2012-01-05T00:00:00.000000000'), NaT missing.
    py::list cells = im.pandas.attr("Series")(arr).attr("tolist")();
    return im.numpy.attr("array")(answers_of(cells, rule, Py_None), py::arg("dtype") = "O");
  }
  if (one_value_alone && view.ndim() == 0) {
    py::object item = arr.attr("item")();
    PyObject* x = rule(item.ptr());
    if (!x && !PyErr_Occurred()) return py::none();
    return steal(x);
  }
  py::list cells = arr.attr("astype")("O").attr("ravel")().attr("tolist")();
  py::object out = im.numpy.attr("array")(answers_of(cells, rule, Py_None), py::arg("dtype") = "O");
  return out.attr("reshape")(arr.attr("shape"));
}

// TEXT's column: a single value widened to a column of the host's texts; a pandas column's cells
// answered in place of its own, its labels and name kept.
py::object series_answer(const Args& a, ValueRule rule) {
  const Imports& im = imports();
  py::object col = get_column(im.pandas, a[1], py::str(""), a[2]);
  if (vmr::is_instance(col, im.Series)) {
    py::list cells = col.attr("to_numpy")(py::arg("dtype") = "O").attr("tolist")();
    py::object out = im.numpy.attr("array")(answers_of(cells, rule, nullptr), py::arg("dtype") = "O");
    py::object answer = im.Series(out, py::arg("index") = col.attr("index"), py::arg("name") = col.attr("name"),
                                  py::arg("dtype") = vmr::object_dtype(), py::arg("copy") = false);
    if (Py_TYPE(col.ptr()) == reinterpret_cast<PyTypeObject*>(im.Series.ptr())) return answer;
    return vmr::engine_parts::pandas_constructor(col)(answer, py::arg("copy") = false);  // a subclass's, as pandas makes it
  }
  if (py::isinstance<py::array>(col)) return array_answer(col, rule, false);
  if (vmr::is_instance(col, imports().numpy.attr("generic"))) {
    // A numpy scalar has a dtype, so it comes back unwidened; it is answered as the scalar form
    // answers it (its NaN missing, not 'nan').
    PyObject* x = rule(col.ptr());
    if (!x && !PyErr_Occurred()) return py::none();
    return steal(x);
  }
  return col.attr("astype")(builtin_str.get());  // another library's column: its own conversion
}

py::object value_scalar(const ValueForm& f, const Args& a) {
  PyObject* x = f.rule(a[0].ptr());
  if (!x && !PyErr_Occurred()) return py::none();
  return steal(x);
}

py::object value_column(const ValueForm& f, const Args& a) {
  switch (f.shape) {
    case ValueShape::array: return array_answer(a[2], f.rule, f.rule == char_rule);
    case ValueShape::series: return series_answer(a, f.rule);
    case ValueShape::isna: return imports().pandas.attr("isna")(a[2]);
    case ValueShape::none: break;
  }
  return py::none();
}

template <const ValueForm& F>
py::object value_scalar_body(const Args& a) {
  return value_scalar(F, a);
}
template <const ValueForm& F>
py::object value_column_body(const Args& a) {
  return value_column(F, a);
}

const std::vector<FormParam> kAnyValue = {{"t", Arg::value}};
const std::vector<FormParam> kAnyTyped = {{"t", Arg::value, "Any"}};
const std::vector<FormParam> kTextValue = {{"t", Arg::subject, "str"}};
const std::vector<FormParam> kCodePoint = {{"n", Arg::value, "int"}};

const ValueForm kStr{"STR", kAnyValue, "str", str_rule, ValueShape::array};
const ValueForm kText{"TEXT", {{"x", Arg::value, "str"}, {"format_ignored", Arg::value, nullptr, "None"}}, "str",
                      str_rule, ValueShape::series};
const ValueForm kChar{"CHAR", kCodePoint, "str", char_rule, ValueShape::array};
const ValueForm kUnichar{"UNICHAR", kCodePoint, "str", char_rule, ValueShape::array};
const ValueForm kCode{"CODE", kTextValue, "int", code_rule};
const ValueForm kUnicode{"UNICODE", kTextValue, "int", code_rule};
const ValueForm kT{"T", {{"t", Arg::value, "str"}}, "str", t_rule};
const ValueForm kType{"TYPE", kAnyTyped, "str", type_rule};
const ValueForm kIstext{"ISTEXT", kAnyTyped, "bool", istext_rule};
const ValueForm kIsnontext{"ISNONTEXT", kAnyTyped, "bool", isnontext_rule};
const ValueForm kIsblank{"ISBLANK", kAnyValue, nullptr, isblank_rule, ValueShape::isna};

template <const ValueForm&... F>
std::vector<BodyDef> value_bodies_of() {
  std::vector<BodyDef> out;
  auto add = [&](const ValueForm& f, vmr::Body scalar, vmr::Body column) {
    out.push_back({.method = method_name(f.name, false), .body = scalar,
                   .params = scalar_signature(f.params), .returns = f.returns});
    if (f.shape != ValueShape::none)
      out.push_back({.method = method_name(f.name, true), .body = column,
                     .params = column_signature(f.params, 0, "col")});
  };
  (add(F, value_scalar_body<F>, value_column_body<F>), ...);
  return out;
}

// TEXTJOIN, a scalar form only: its delimiter, its flag and its items read by its body.
const BodyDef kTextjoin{.method = method_name("TEXTJOIN", false), .body = textjoin_scalar,
                        .params = scalar_signature({{"delimiter", Arg::subject, "str"},
                                                    {"ignore_empty", Arg::value, "bool"},
                                                    {"args", Arg::items, "str"}}),
                        .returns = "str"};

const std::vector<BodyDef> kBodies = [] {
  std::vector<BodyDef> all = items_bodies_of<kTextjoin2, kTextconcat, kConcat, kConcatenate>();
  all.push_back(kTextjoin);
  for (BodyDef& b : value_bodies_of<kStr, kText, kChar, kUnichar, kCode, kUnicode, kT, kType, kIstext, kIsnontext,
                                    kIsblank>())
    all.push_back(std::move(b));
  return all;
}();

}  // namespace

std::span<const BodyDef> join_bodies() { return kBodies; }

}  // namespace wrangle2::text
