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

const TextForm kTrim{.name = "TRIM", .params = {{"t", Arg::subject, "str"}}, .answer = Answer::texts,
                     .texts = trim_rule, .arrow = trim_arrow, .pandas = trim_pandas, .shaped = trim_shaped,
                     .others = Others::missing};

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

const TextForm kLtrim{.name = "LTRIM", .params = {{"args", Arg::subject, "str"}, {"to_strip", Arg::strip_set}},
                      .answer = Answer::texts, .texts = strip_rule<Side::left>, .arrow = strip_arrow<Side::left>,
                      .pandas = strip_pandas<Side::left>};
const TextForm kRtrim{.name = "RTRIM", .params = {{"args", Arg::subject, "str"}, {"to_strip", Arg::strip_set}},
                      .answer = Answer::texts, .texts = strip_rule<Side::right>, .arrow = strip_arrow<Side::right>,
                      .pandas = strip_pandas<Side::right>};

// --- ZFILL, LJUST, RJUST, PAD --------------------------------------------------------------------

// Padding is bounded as REPT's copies are: a text is not padded to more than kMaxRepeatLength
// characters; a text already that long stays.
[[noreturn]] void refuse_width(const char* formula) {
  vmr::raise(PyExc_ValueError, "%s would make a text longer than %zd characters", formula, kMaxRepeatLength);
}
bool too_wide(PyObject* text, Py_ssize_t width) {
  return width > kMaxRepeatLength && PyUnicode_GET_LENGTH(text) < width;
}

// The fills, one row each: how the Arrow kernel pads, the host's method (which pandas' accessor
// calls too), and PAD's side that asks for it. ZFILL, LJUST and RJUST take one fill; PAD the one of
// the side read.
struct Fill {
  Padding how;
  const char* method;
  const char* side;  // nullptr: no side asks for it
};
constexpr Fill kFills[] = {
    {Padding::ljust, "ljust", "right"},
    {Padding::rjust, "rjust", "left"},
    {Padding::center, "center", "both"},
    {Padding::zeros, "zfill", nullptr},
};
constexpr int kBySide = -1;  // the fill of PAD's side

// The row of the fill that pads `how`.
constexpr int row_of(Padding how) {
  for (size_t k = 0; k < std::size(kFills); ++k)
    if (kFills[k].how == how) return static_cast<int>(k);
  return kBySide;
}

template <int F>
const Fill& fill_of(const Read& r) {
  return kFills[F == kBySide ? r.mode : F];
}

// The width and fill character as read, wherever the form declares them.
const Value& width_of(const Read& r) { return r.of(Arg::width); }
PyObject* fillchar_of(const Read& r) {
  const Value* v = r.find(Arg::fill);
  return v ? v->object.ptr() : nullptr;
}

// The host's own method, which pandas' accessor calls too, with the width and fill as read.
template <int F>
PyObject* pad_rule(PyObject* t, const Read& r) {
  const Value& width = width_of(r);
  if (too_wide(t, width.index)) {
    PyErr_Format(PyExc_ValueError, "%s would make a text longer than %zd characters", r.form.name, kMaxRepeatLength);
    return nullptr;
  }
  const Fill& fill = fill_of<F>(r);
  static PyObject* names[std::size(kFills)] = {};
  const size_t at = static_cast<size_t>(&fill - kFills);
  if (!names[at] && !(names[at] = PyUnicode_InternFromString(fill.method))) return nullptr;
  PyObject* fillchar = fillchar_of(r);
  PyObject* stack[3] = {t, width.object.ptr(), fillchar};
  return PyObject_VectorcallMethod(names[at], stack, fillchar ? 3 : 2, nullptr);
}

template <int F>
py::object pad_arrow(ArrowTextColumn& c, const Read& r) {
  return arrow_pad(c, fill_of<F>(r).how, width_of(r).index, fillchar_of(r), r.form.name);
}

// pandas' accessor on the other columns (a Series subclass, the NaN-marked "str" dtype, whose
// pad is Arrow's own): given the width as a non-negative int (a width at most a text's length
// leaves it as it is, and Arrow's pad must never see a negative one) and the fill as a str.
template <int F>
py::object pad_pandas(py::handle col, const Read& r) {
  const Value& width = width_of(r);
  if (width.index > kMaxRepeatLength) refuse_width(r.form.name);
  py::int_ w(std::max<Py_ssize_t>(width.index, 0));
  const Fill& fill = fill_of<F>(r);
  if (fill.how == Padding::zeros) return str_call(col, "zfill", w);
  if (F == kBySide) return str_call(col, "pad", w, py::str(fill.side), borrow(fillchar_of(r)));
  return str_call(col, fill.method, w, borrow(fillchar_of(r)));
}

template <int F>
TextForm pad_form(const char* name, std::vector<FormParam> params) {
  return {.name = name, .params = std::move(params), .answer = Answer::texts, .texts = pad_rule<F>,
          .arrow = pad_arrow<F>, .pandas = pad_pandas<F>};
}

const TextForm kPads[] = {
    pad_form<row_of(Padding::zeros)>("ZFILL", {{"args", Arg::subject, "str"}, {"width", Arg::width, "int"}}),
    pad_form<row_of(Padding::ljust)>("LJUST",
                                     {{"args", Arg::subject, "str"}, {"width", Arg::width}, {"fillchar", Arg::fill}}),
    pad_form<row_of(Padding::rjust)>("RJUST",
                                     {{"args", Arg::subject, "str"}, {"width", Arg::width}, {"fillchar", Arg::fill}}),
    // PAD: the side read chooses the fill.
    pad_form<kBySide>("PAD", {{"args", Arg::subject, "str"}, {"width", Arg::width}, {"side", Arg::side},
                              {"fillchar", Arg::fill}}),
};

}  // namespace

int fill_of_side(std::string_view side) {
  for (size_t k = 0; k < std::size(kFills); ++k)
    if (kFills[k].side && side == kFills[k].side) return static_cast<int>(k);
  return -1;
}

namespace {

// --- CLEAN (scalar form only) ------------------------------------------------------------------

PyObject* clean_rule(PyObject* t, const Read&) { return clean(t); }
const TextForm kClean{.name = "CLEAN", .params = {{"t", Arg::subject, "str"}}, .answer = Answer::texts,
                      .texts = clean_rule, .column = false};

const std::vector<BodyDef> kBodies = [] {
  std::vector<BodyDef> all = bodies_of<kTrim, kLtrim, kRtrim>();
  for (BodyDef& b : array_bodies_of<kPads>()) all.push_back(std::move(b));
  for (BodyDef& b : bodies_of<kClean>()) all.push_back(std::move(b));
  return all;
}();

}  // namespace

std::span<const BodyDef> trim_bodies() { return kBodies; }

}  // namespace wrangle2::text
