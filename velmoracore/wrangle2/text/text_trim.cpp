// TRIM, LTRIM, RTRIM, ZFILL, LJUST, RJUST, PAD and CLEAN.
#include <pybind11/numpy.h>

#include <optional>
#include <string_view>
#include <vector>

#include "text_forms.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle2::text {
namespace {

// --- TRIM --------------------------------------------------------------------------------------

PyObject* trim_rule(PyObject* t, const Read&) { return trim(t); }
py::object trim_arrow(ArrowTextColumn& c, const Read&) { return arrow_trim(c); }
py::object trim_pandas(py::handle col, const Read&) {
  return str_call(str_call(col, "strip"), "replace", " {2,}", " ", py::arg("regex") = true);
}

// TRIM keeps the shape of what is no pandas column: a single text gives a 0-d array of its numpy
// text width, a numpy array of texts an array of its shape and dtype (cells that are neither
// texts nor missing become NaN), anything else numpy's own strip. Pandas columns take the frame's
// paths, missing cells kept.
py::object trim_shaped(py::handle col, const Read&) {
  const Imports& im = imports();
  if (PyUnicode_CheckExact(col.ptr())) {
    py::object shaped = im.numpy.attr("array")(col);
    return im.numpy.attr("array")(steal(trim(col.ptr())), py::arg("dtype") = shaped.attr("dtype"));
  }
  if (is_missing_scalar(col.ptr())) return py::none();
  if (vmr::has_attr(col, "str")) return py::object();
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

const TextForm kTrim{.name = "TRIM", .scalar = "vmr_trim", .column = "vmr_trim_fast", .text_at = 0, .args = {},
                     .answer = Answer::texts, .texts = trim_rule, .arrow = trim_arrow, .pandas = trim_pandas,
                     .shaped = trim_shaped, .others = Others::missing};

// --- LTRIM, RTRIM ------------------------------------------------------------------------------

template <Side S>
PyObject* strip_rule(PyObject* t, const Read& r) {
  return strip(t, r.v[0].object.ptr(), S);
}
template <Side S>
py::object strip_arrow(ArrowTextColumn& c, const Read& r) {
  return arrow_strip(c, r.v[0].object.ptr(), S);
}
template <Side S>
py::object strip_pandas(py::handle col, const Read& r) {
  return str_call(col, S == Side::left ? "lstrip" : "rstrip", r.v[0].object);
}

const TextForm kLtrim{.name = "LTRIM", .scalar = "vmr_ltrim", .column = "vmr_ltrim_fast", .text_at = 0,
                      .args = {{"to_strip", Arg::strip_set}}, .answer = Answer::texts, .texts = strip_rule<Side::left>,
                      .arrow = strip_arrow<Side::left>, .pandas = strip_pandas<Side::left>};
const TextForm kRtrim{.name = "RTRIM", .scalar = "vmr_rtrim", .column = "vmr_rtrim_fast", .text_at = 0,
                      .args = {{"to_strip", Arg::strip_set}}, .answer = Answer::texts, .texts = strip_rule<Side::right>,
                      .arrow = strip_arrow<Side::right>, .pandas = strip_pandas<Side::right>};

// --- ZFILL, LJUST, RJUST, PAD --------------------------------------------------------------------

PyObject* interned(const char* name) {
  PyObject* s = PyUnicode_InternFromString(name);
  if (!s) throw py::error_already_set();
  return s;
}

// Padding is bounded as REPT's copies are: a text is not padded to more than kMaxRepeatLength
// characters; a text already that long stays.
[[noreturn]] void refuse_width(const char* formula) {
  vmr::raise(PyExc_ValueError, "%s would make a text longer than %zd characters", formula, kMaxRepeatLength);
}
bool too_wide(PyObject* text, Py_ssize_t width) {
  return width > kMaxRepeatLength && PyUnicode_GET_LENGTH(text) < width;
}

// The fill each form asks for (PAD by its side), in the order of the host's methods below.
enum Fill : int { ljust_fill = 0, rjust_fill = 1, center_fill = 2, zeros_fill = 3 };
constexpr Padding kPaddings[4] = {Padding::ljust, Padding::rjust, Padding::center, Padding::zeros};
constexpr const char* kFillMethods[4] = {"ljust", "rjust", "center", "zfill"};

// ZFILL's width is its first argument; the others' width and fill character stand before or
// after PAD's side.
struct PadArgs {
  const Value& width;
  const Value* fill;
  int fill_kind;
};
template <int F>
PadArgs pad_args(const Read& r) {
  if constexpr (F == zeros_fill) return {r.v[0], nullptr, F};
  else if constexpr (F == center_fill) return {r.v[0], &r.v[2], r.mode};  // PAD: width, side, fill
  else return {r.v[0], &r.v[1], F};
}

// The host's own method, which pandas' accessor calls too, with the width and fill as read.
template <int F>
PyObject* pad_rule(PyObject* t, const Read& r) {
  const PadArgs p = pad_args<F>(r);
  if (too_wide(t, p.width.index)) {
    PyErr_Format(PyExc_ValueError, "%s would make a text longer than %zd characters", r.form.name, kMaxRepeatLength);
    return nullptr;
  }
  static PyObject* names[4] = {interned("ljust"), interned("rjust"), interned("center"), interned("zfill")};
  PyObject* stack[3] = {t, p.width.object.ptr(), p.fill ? p.fill->object.ptr() : nullptr};
  return PyObject_VectorcallMethod(names[p.fill_kind], stack, p.fill ? 3 : 2, nullptr);
}

template <int F>
py::object pad_arrow(ArrowTextColumn& c, const Read& r) {
  const PadArgs p = pad_args<F>(r);
  return arrow_pad(c, kPaddings[p.fill_kind], p.width.index, p.fill ? p.fill->object.ptr() : nullptr, r.form.name);
}

// pandas' accessor on the other columns (a Series subclass, the NaN-marked "str" dtype, whose
// pad is Arrow's own): given the width as a non-negative int (a width at most a text's length
// leaves it as it is, and Arrow's pad must never see a negative one) and the fill as a str.
template <int F>
py::object pad_pandas(py::handle col, const Read& r) {
  const PadArgs p = pad_args<F>(r);
  if (p.width.index > kMaxRepeatLength) refuse_width(r.form.name);
  py::int_ width(std::max<Py_ssize_t>(p.width.index, 0));
  if constexpr (F == zeros_fill) return str_call(col, "zfill", width);
  else if constexpr (F == center_fill) {
    constexpr const char* sides[3] = {"right", "left", "both"};
    return str_call(col, "pad", width, py::str(sides[r.mode]), p.fill->object);
  } else {
    return str_call(col, kFillMethods[F], width, p.fill->object);
  }
}

template <int F>
TextForm pad_form(const char* name, const char* scalar, const char* column, std::vector<ArgSpec> args) {
  return {.name = name, .scalar = scalar, .column = column, .text_at = 0, .args = std::move(args),
          .answer = Answer::texts, .texts = pad_rule<F>, .arrow = pad_arrow<F>, .pandas = pad_pandas<F>};
}

const TextForm kZfill = pad_form<zeros_fill>("ZFILL", "vmr_zfill", "vmr_zfill_fast", {{"width", Arg::width}});
const TextForm kLjust =
    pad_form<ljust_fill>("LJUST", "vmr_ljust", "vmr_ljust_fast", {{"width", Arg::width}, {"fillchar", Arg::fill}});
const TextForm kRjust =
    pad_form<rjust_fill>("RJUST", "vmr_rjust", "vmr_rjust_fast", {{"width", Arg::width}, {"fillchar", Arg::fill}});
// PAD: the side read (before the fill character) chooses the fill of the other two.
const TextForm kPad = pad_form<center_fill>("PAD", "vmr_pad", "vmr_pad_fast",
                                            {{"width", Arg::width}, {"side", Arg::side}, {"fillchar", Arg::fill}});

// --- CLEAN (scalar form only) ------------------------------------------------------------------

PyObject* clean_rule(PyObject* t, const Read&) { return clean(t); }
const TextForm kClean{.name = "CLEAN", .scalar = "vmr_clean", .column = nullptr, .text_at = 0, .args = {},
                      .answer = Answer::texts, .texts = clean_rule};

const std::vector<BodyDef> kBodies = [] {
  return bodies_of<kTrim, kLtrim, kRtrim, kZfill, kLjust, kRjust, kPad, kClean>();
}();

}  // namespace

std::span<const BodyDef> trim_bodies() { return kBodies; }

}  // namespace wrangle2::text
