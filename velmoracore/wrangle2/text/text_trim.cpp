// TRIM, LTRIM, RTRIM, ZFILL, LJUST, RJUST, PAD and CLEAN.
#include <pybind11/numpy.h>

#include <optional>
#include <string_view>
#include <vector>

#include "text_forms.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle2::text {
namespace {

using vmr::Args;

py::object trim_scalar(const Args& a) {
  PyObject* t = a[0].ptr();
  if (is_missing_scalar(t)) return py::none();
  return steal(trim(t));
}

// TRIM of an Arrow-held column by its buffers; an empty object where they do not hold together (the
// other paths then decide).
py::object trim_arrow(py::handle col) {
  auto a = vmr::view_arrow_text(col);
  return a ? arrow_trim(*a) : py::object();
}

py::object trim_on_pandas(py::handle col) {
  if (py::object r = trim_arrow(col)) return r;
  if (auto c = view_text_column(col)) return map_text(*c, Others::missing, trim);
  return str_call(str_call(col, "strip"), "replace", " {2,}", " ", py::arg("regex") = true);
}

// TRIM keeps the array shape for arrays and single values (numpy's fixed-width texts in, the
// same width out) and works on pandas text columns cell by cell, missing cells kept.
py::object trim_column(const Args& a) {
  py::handle col = a[2];
  const Imports& im = imports();
  if (PyUnicode_CheckExact(col.ptr())) {
    py::object shaped = im.numpy.attr("array")(col);
    return im.numpy.attr("array")(steal(trim(col.ptr())), py::arg("dtype") = shaped.attr("dtype"));
  }
  if (is_missing_scalar(col.ptr())) return py::none();
  if (py::object r = trim_arrow(col)) return r;  // before the view that copies cells out
  if (view_text_column(col) || vmr::has_attr(col, "str")) return trim_on_pandas(col);
  if (py::isinstance<py::array>(col)) {
    auto arr = py::reinterpret_borrow<py::array>(col);
    const char kind = arr.dtype().kind();
    if (kind == 'U' || kind == 'O') {
      py::list cells = arr.attr("ravel")().attr("tolist")();
      const Py_ssize_t n = py::len(cells);
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyList_GET_ITEM(cells.ptr(), i);
        if (PyUnicode_Check(v)) {
          PyObject* r = trim(v);
          if (!r) throw py::error_already_set();
          PyList_SetItem(cells.ptr(), i, r);
        } else if (kind == 'O' && !is_missing_scalar(v)) {
          PyList_SetItem(cells.ptr(), i, PyFloat_FromDouble(NAN));
        }
      }
      return im.numpy.attr("array")(cells, py::arg("dtype") = arr.dtype()).attr("reshape")(arr.attr("shape"));
    }
  }
  return im.numpy.attr("char").attr("strip")(col, py::arg("chars") = py::none());
}

template <Side S>
void check_strip_set(PyObject* chars) {
  if (chars != Py_None && !PyUnicode_Check(chars))
    vmr::raise(PyExc_TypeError, "%s arg must be None or str", S == Side::left ? "lstrip" : "rstrip");
}

template <Side S>
py::object strip_scalar(const Args& a) {
  PyObject* t = a[0].ptr();
  PyObject* chars = a[1].ptr();
  if (is_missing_scalar(t)) return py::none();
  check_strip_set<S>(chars);
  return steal(strip(t, chars, S));
}

template <Side S>
py::object strip_column(const Args& a) {
  py::handle chars = a[3];
  const char* method = S == Side::left ? "lstrip" : "rstrip";
  // pandas would answer missing in every row for such a set; it is refused as in the scalar form
  check_strip_set<S>(chars.ptr());
  return arrow_accessor_form(
      a[1], a[2],
      [&](ArrowTextColumn& c) -> py::object {
        if (!chars.is_none() && !PyUnicode_CheckExact(chars.ptr())) return py::object();
        return arrow_strip(c, chars.ptr(), S);
      },
      [&](const TextColumn& c) -> py::object {
        if (!chars.is_none() && !PyUnicode_CheckExact(chars.ptr())) return py::object();
        return map_text(c, Others::fallback, [&](PyObject* s) { return strip(s, chars.ptr(), S); });
      },
      [&](py::handle col) { return str_call(col, method, chars); });
}

// Filling runs the host's own text methods, which the pandas accessor calls too.
py::object call_method(PyObject* s, PyObject* name, std::initializer_list<PyObject*> args) {
  PyObject* stack[4] = {s};
  size_t n = 1;
  for (PyObject* x : args) stack[n++] = x;
  return steal(PyObject_VectorcallMethod(name, stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

PyObject* interned(const char* name) {
  PyObject* s = PyUnicode_InternFromString(name);
  if (!s) throw py::error_already_set();
  return s;
}

// The host's own str method, looked up once; called with the text first.
PyObject* str_method(PyObject* name) {
  PyObject* m = PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyUnicode_Type), name);
  if (!m) throw py::error_already_set();
  return m;
}

// Padding is bounded as REPT's copies are: a text is not padded to more than kMaxRepeatLength
// characters. `width` as an index, or -1 when it is none (or too large to be one: the host's
// own method then refuses it at once).
Py_ssize_t width_of(PyObject* width) {
  if (!PyIndex_Check(width)) return -1;
  const Py_ssize_t n = PyNumber_AsSsize_t(width, PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) {
    vmr::discard_ordinary_error();
    return -1;
  }
  return n;
}

// A width pandas takes as an integer (an int or a numpy integer, not a truth value) that is an
// index; nothing for any other (pandas' own check then refuses it, on the other path).
std::optional<Py_ssize_t> integer_width(PyObject* width) {
  if (PyBool_Check(width)) return std::nullopt;
  if (!PyLong_Check(width) && !vmr::is_instance(width, imports().numpy.attr("integer"))) return std::nullopt;
  const Py_ssize_t n = PyNumber_AsSsize_t(width, PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) {
    vmr::discard_ordinary_error();
    return std::nullopt;
  }
  return n;
}

[[noreturn]] void refuse_width(const char* formula) {
  vmr::raise(PyExc_ValueError, "%s would make a text longer than %zd characters", formula, kMaxRepeatLength);
}

// Refuses a pad of `text` to `width` characters past the bound (a text already that long stays).
void check_width(PyObject* text, Py_ssize_t width, const char* formula) {
  if (width > kMaxRepeatLength && (!PyUnicode_Check(text) || PyUnicode_GET_LENGTH(text) < width))
    refuse_width(formula);
}

py::object zfill_scalar(const Args& a) {
  PyObject* t = a[0].ptr();
  if (is_missing_scalar(t)) return py::none();
  static PyObject* name = interned("zfill");
  check_width(t, width_of(a[1].ptr()), "ZFILL");
  return call_method(t, name, {a[1].ptr()});
}

py::object zfill_column(const Args& a) {
  py::handle width = a[3];
  static PyObject* name = interned("zfill");
  return arrow_accessor_form(
      a[1], a[2],
      [&](ArrowTextColumn& c) -> py::object {
        const auto w = integer_width(width.ptr());
        return w ? arrow_pad(c, Padding::zeros, *w, nullptr, "ZFILL") : py::object();
      },
      [&](const TextColumn& c) -> py::object {
        if (!integer_width(width.ptr())) return py::object();
        static PyObject* method = str_method(name);
        const Py_ssize_t w = width_of(width.ptr());
        PyObject* stack[2] = {nullptr, width.ptr()};
        return map_text(c, Others::fallback, [&](PyObject* s) {
          check_width(s, w, "ZFILL");
          stack[0] = s;
          return PyObject_Vectorcall(method, stack, 2, nullptr);
        });
      },
      [&](py::handle col) {
        if (width_of(width.ptr()) > kMaxRepeatLength) refuse_width("ZFILL");
        return str_call(col, "zfill", width);
      });
}

enum class Fill : std::uint8_t { ljust, rjust, center, invalid };

Fill fill_of_side(PyObject* side) {
  if (!PyUnicode_Check(side)) return Fill::invalid;
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(side, &n);
  if (!utf8) throw py::error_already_set();
  const std::string_view s(utf8, static_cast<size_t>(n));
  if (s == "right") return Fill::ljust;
  if (s == "left") return Fill::rjust;
  if (s == "both") return Fill::center;
  return Fill::invalid;
}

PyObject* fill_name(Fill f) {
  static PyObject* names[3] = {interned("ljust"), interned("rjust"), interned("center")};
  return names[static_cast<int>(f)];
}

const char* formula_of(Fill f) { return f == Fill::ljust ? "LJUST" : f == Fill::rjust ? "RJUST" : "PAD"; }

py::object fill_scalar(PyObject* t, Fill f, PyObject* width, PyObject* fillchar) {
  if (is_missing_scalar(t)) return py::none();
  if (f == Fill::invalid) vmr::raise(PyExc_ValueError, "Invalid side");
  check_width(t, width_of(width), formula_of(f));
  return call_method(t, fill_name(f), {width, fillchar});
}

py::object fill_column(const Args& a, Fill f, py::handle width, py::handle side, py::handle fillchar) {
  return arrow_accessor_form(
      a[1], a[2],
      [&](ArrowTextColumn& c) -> py::object {
        const auto w = integer_width(width.ptr());
        if (f == Fill::invalid || !w || !PyUnicode_CheckExact(fillchar.ptr()) || PyUnicode_GET_LENGTH(fillchar.ptr()) != 1)
          return py::object();
        constexpr Padding paddings[3] = {Padding::ljust, Padding::rjust, Padding::center};
        return arrow_pad(c, paddings[static_cast<int>(f)], *w, fillchar.ptr(), side ? "PAD" : formula_of(f));
      },
      [&](const TextColumn& c) -> py::object {
        if (f == Fill::invalid || !integer_width(width.ptr()) || !PyUnicode_CheckExact(fillchar.ptr()) ||
            PyUnicode_GET_LENGTH(fillchar.ptr()) != 1)
          return py::object();
        static PyObject* methods[3] = {str_method(fill_name(Fill::ljust)), str_method(fill_name(Fill::rjust)),
                                       str_method(fill_name(Fill::center))};
        PyObject* method = methods[static_cast<int>(f)];
        const Py_ssize_t w = width_of(width.ptr());
        PyObject* stack[3] = {nullptr, width.ptr(), fillchar.ptr()};
        return map_text(c, Others::fallback, [&](PyObject* s) {
          check_width(s, w, side ? "PAD" : formula_of(f));
          stack[0] = s;
          return PyObject_Vectorcall(method, stack, 3, nullptr);
        });
      },
      [&](py::handle col) -> py::object {
        if (width_of(width.ptr()) > kMaxRepeatLength) refuse_width(side ? "PAD" : formula_of(f));
        if (side) return str_call(col, "pad", width, side, fillchar);
        return str_call(col, f == Fill::ljust ? "ljust" : "rjust", width, fillchar);
      });
}

py::object ljust_scalar(const Args& a) { return fill_scalar(a[0].ptr(), Fill::ljust, a[1].ptr(), a[2].ptr()); }
py::object rjust_scalar(const Args& a) { return fill_scalar(a[0].ptr(), Fill::rjust, a[1].ptr(), a[2].ptr()); }
py::object pad_scalar(const Args& a) {
  if (is_missing_scalar(a[0].ptr())) return py::none();
  return fill_scalar(a[0].ptr(), fill_of_side(a[2].ptr()), a[1].ptr(), a[3].ptr());
}
py::object ljust_column(const Args& a) { return fill_column(a, Fill::ljust, a[3], py::handle(), a[4]); }
py::object rjust_column(const Args& a) { return fill_column(a, Fill::rjust, a[3], py::handle(), a[4]); }
py::object pad_column(const Args& a) { return fill_column(a, fill_of_side(a[4].ptr()), a[3], a[4], a[5]); }

py::object clean_scalar(const Args& a) {
  PyObject* t = a[0].ptr();
  if (is_missing_scalar(t)) return py::none();
  return steal(clean(t));
}

const std::vector<BodyDef> kBodies = {
    {"vmr_trim", trim_scalar},       {"vmr_trim_fast", trim_column},
    {"vmr_ltrim", strip_scalar<Side::left>},   {"vmr_ltrim_fast", strip_column<Side::left>},
    {"vmr_rtrim", strip_scalar<Side::right>},  {"vmr_rtrim_fast", strip_column<Side::right>},
    {"vmr_zfill", zfill_scalar},     {"vmr_zfill_fast", zfill_column},
    {"vmr_ljust", ljust_scalar},     {"vmr_ljust_fast", ljust_column},
    {"vmr_rjust", rjust_scalar},     {"vmr_rjust_fast", rjust_column},
    {"vmr_pad", pad_scalar},         {"vmr_pad_fast", pad_column},
    {"vmr_clean", clean_scalar},
};

}  // namespace

std::span<const BodyDef> trim_bodies() { return kBodies; }

}  // namespace wrangle2::text
