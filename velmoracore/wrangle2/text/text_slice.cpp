// LEFT, RIGHT, MID, SLICE, SLICE_REPL, REPT; REPLACE, REPLACE2, SUBSTITUTE, SUBSTITUTE2.
#include <pybind11/numpy.h>

#include <vector>

#include "text_forms.hpp"
#include "bounds.hpp"

namespace wrangle2::text {
namespace {

struct Cut {
  Py_ssize_t start = 0, stop = PY_SSIZE_T_MAX, step = 1;
};

// Bounds read once for every row, with the host's errors for values that are no slice index.
Cut read_cut(PyObject* start, PyObject* stop, PyObject* step = Py_None) {
  Cut c;
  auto plain = [](PyObject* v) { return v == Py_None || PyLong_CheckExact(v); };
  if (plain(start) && plain(stop) && step == Py_None) {
    // The common bounds are read without building a slice object.
    if (!slice_index(start, c.start) || !slice_index(stop, c.stop)) throw py::error_already_set();
    return c;
  }
  py::object sl = steal(PySlice_New(start, stop, step));
  if (PySlice_Unpack(sl.ptr(), &c.start, &c.stop, &c.step) < 0) throw py::error_already_set();
  return c;
}

py::object sum(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object less_one(py::handle a) { return steal(PyNumber_Subtract(a.ptr(), py::int_(1).ptr())); }

PyObject* repeat_one(PyObject* s, PyObject* n) {
  bool missing = false;
  const Py_ssize_t copies = repeat_count(n, PyUnicode_GET_LENGTH(s), missing);
  if (copies < 0 || missing) return nullptr;
  return repeat(s, copies);
}

Py_ssize_t as_index(PyObject* v) {
  py::object i = steal(PyNumber_Index(v));
  return PyNumber_AsSsize_t(i.ptr(), nullptr);
}

// Replacing many occurrences by a longer text grows a text by their product: a replacement that
// would make one cell longer than the bound is refused (the error set, true returned).
bool replacement_refused(PyObject* s, PyObject* old_text, PyObject* new_text, Py_ssize_t count, const char* formula) {
  if (!PyUnicode_Check(s) || !PyUnicode_Check(old_text) || !PyUnicode_Check(new_text)) return false;
  const int r = replacement_too_long(s, old_text, new_text, count);
  if (r > 0) PyErr_Format(PyExc_ValueError, "%s would make a text longer than %zd characters", formula, kMaxRepeatLength);
  return r != 0;
}

// --- LEFT, MID, SLICE ---------------------------------------------------------------------------

// The slice of the bounds read, built once: its bounds for the rules and kernels, the slice for
// pandas' subscript.
void slice_of(Read& r, PyObject* start, PyObject* stop, PyObject* step) {
  r.extra = steal(PySlice_New(start, stop, step));
  if (PySlice_Unpack(r.extra.ptr(), &r.start, &r.stop, &r.step) < 0) throw py::error_already_set();
}

void left_derive(Read& r) { slice_of(r, Py_None, r.v[0].object.ptr(), Py_None); }

// MID's bounds: the host's `start - 1` and `start - 1 + how_many`, of Python numbers.
void mid_derive(Read& r) {
  py::object from = less_one(r.v[0].object);
  py::object to = sum(from, r.v[1].object);
  Value a, b;
  read_offset(a, from.ptr());
  read_offset(b, to.ptr());
  slice_of(r, a.object.ptr(), b.object.ptr(), Py_None);
}

void slice_derive(Read& r) { slice_of(r, r.v[0].object.ptr(), r.v[1].object.ptr(), r.v[2].object.ptr()); }

// RIGHT's start: the last `chars` characters, as the host's t[-chars:] takes them (no characters
// asked for give the empty text).
void right_derive(Read& r) {
  PyObject* chars = r.v[0].object.ptr();
  if (PyLong_CheckExact(chars)) {
    const Py_ssize_t n = PyNumber_AsSsize_t(chars, nullptr);
    r.start = n == PY_SSIZE_T_MIN ? PY_SSIZE_T_MAX : -n;
  } else {
    py::object from = steal(PyNumber_Negative(chars));
    r.start = read_cut(from.ptr(), Py_None).start;
  }
  r.stop = PY_SSIZE_T_MAX;
  r.step = 1;
}

PyObject* cut_rule(PyObject* t, const Read& r) { return slice(t, r.start, r.stop, r.step); }
PyObject* right_rule(PyObject* t, const Read& r) {
  if (r.start == 0) return PyUnicode_New(0, 0);
  return cut_rule(t, r);
}
py::object cut_arrow(ArrowTextColumn& c, const Read& r) { return arrow_cut(c, r.start, r.stop, r.step); }
py::object cut_pandas(py::handle col, const Read& r) { return col.attr("str").attr("__getitem__")(r.extra); }

TextForm cut_form(const char* name, std::vector<FormParam> params, Derive derive) {
  return {.name = name, .params = std::move(params), .answer = Answer::texts, .texts = cut_rule, .arrow = cut_arrow,
          .pandas = cut_pandas, .derive = derive};
}

const TextForm kLeft =
    cut_form("LEFT", {{"t", Arg::subject, "str"}, {"chars", Arg::offset, "int", "1", true}}, left_derive);
TextForm mid_form() {
  TextForm f = cut_form("MID",
                        {{"s", Arg::subject, "str"},
                         {"start", Arg::number, "int", nullptr, true},
                         {"how_many", Arg::number, "int", nullptr, true}},
                        mid_derive);
  f.column_text = "s";
  f.column_returns = "str";
  return f;
}
const TextForm kMid = mid_form();
const TextForm kSlice = cut_form(
    "SLICE", {{"args", Arg::subject, "str"}, {"start", Arg::offset}, {"stop", Arg::offset}, {"step", Arg::step}},
    slice_derive);
// RIGHT turns its count into a start itself; a scalar form only.
const TextForm kRight{.name = "RIGHT", .params = {{"t", Arg::subject, "str"}, {"chars", Arg::value, "int", "1"}},
                      .answer = Answer::texts, .texts = right_rule, .derive = right_derive, .column = false};

// --- SLICE_REPL ---------------------------------------------------------------------------------

PyObject* slice_repl_rule(PyObject* t, const Read& r) {
  return slice_replace(t, r.v[0].object.ptr(), r.v[1].object.ptr(), r.v[2].object.ptr());
}
py::object slice_repl_arrow(ArrowTextColumn& c, const Read& r) {
  return arrow_slice_replace(c, r.v[0].object.ptr(), r.v[1].object.ptr(), r.v[2].object.ptr());
}
py::object slice_repl_pandas(py::handle col, const Read& r) {
  return str_call(col, "slice_replace", r.v[0].object, r.v[1].object, borrow(r.v[2].given));
}

const TextForm kSliceRepl{
    .name = "SLICE_REPL",
    .params = {{"args", Arg::subject, "str"},
               {"start", Arg::offset},
               {"stop", Arg::offset},
               {"repl", Arg::replacement}},
    .answer = Answer::texts, .texts = slice_repl_rule, .arrow = slice_repl_arrow, .pandas = slice_repl_pandas};

// --- REPT ----------------------------------------------------------------------------------------

PyObject* rept_rule(PyObject* t, const Read& r) { return repeat_one(t, r.v[0].object.ptr()); }
py::object rept_arrow(ArrowTextColumn& c, const Read& r) { return arrow_repeat(c, r.v[0].object.ptr()); }
// The copies of each row's text REPT makes, as floats: one count for every row, or one per row
// by position; nothing for counts of no number, which the rule refuses at their text.
std::optional<py::object> copies_of(py::handle counts) {
  const Imports& im = imports();
  try {
    py::object times;
    if (one_per_row(counts.ptr())) {
      times = im.numpy.attr("asarray")(counts, py::arg("dtype") = "float64");
    } else {
      PyObject* f = PyNumber_Float(counts.ptr());
      if (!f) throw py::error_already_set();
      times = py::reinterpret_steal<py::object>(f);
    }
    // The loop's count of copies: the whole numbers from 0 below the count.
    return im.numpy.attr("nan_to_num")(im.numpy.attr("ceil")(im.numpy.attr("clip")(times, 0.0, py::none())));
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
    return std::nullopt;
  }
}

// REPT's answer bounded in each cell and in all, before any row is made: its longest text and its
// total are known from the texts' lengths and the counts.
void rept_bound(py::handle col, const Read& r) {
  py::handle counts = r.v[0].object;
  const bool per_row = one_per_row(counts.ptr());
  std::optional<py::object> copies = copies_of(counts);
  if (!copies) return;
  // One copy or none of each text makes no more than the column holds already.
  if (!per_row && py::cast<double>(*copies) <= 1.0) return;
  // Arrow buffers that do not hold together are not read here: every path refuses them.
  std::optional<ArrowTextColumn> arrow = vmr::view_arrow_text(col);
  if (arrow && !arrow->check()) return;
  const Imports& im = imports();
  // Each row's length (0 where no text is): host texts' read here, Arrow's and other kinds' by
  // pandas.
  py::object lengths;
  std::optional<TextColumn> cells = arrow ? std::nullopt : view_text_column(col);
  if (cells && !cells->arrow) {
    py::array_t<double> read(cells->size);
    double* w = read.mutable_data();
    for (Py_ssize_t i = 0; i < cells->size; ++i) {
      PyObject* v = cells->cell(i);
      w[i] = PyUnicode_Check(v) ? static_cast<double>(PyUnicode_GET_LENGTH(v)) : 0.0;
    }
    lengths = read;
  } else {
    lengths = col.attr("str").attr("len")().attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = 0.0);
  }
  if (per_row && py::len(*copies) != py::len(lengths)) return;  // the paths' own refusal
  py::object sizes = im.numpy.attr("multiply")(lengths, *copies);
  if (py::cast<double>(im.numpy.attr("max")(sizes, py::arg("initial") = 0.0)) > static_cast<double>(kMaxRepeatLength))
    vmr::raise(PyExc_ValueError, "REPT would make a text longer than %zd characters", kMaxRepeatLength);
  if (py::cast<double>(im.numpy.attr("sum")(sizes)) > static_cast<double>(kMaxAnswerLength)) refuse_answer_length("REPT");
}

// pandas' own repeat (a column kind the kernels do not read, such as pandas' NaN-marked texts),
// bounded as every other kind is.
py::object rept_pandas(py::handle col, const Read& r) { return str_call(col, "repeat", r.v[0].object); }

// One count per row, taken by position, or one count for every row.
py::object rept_cells(const TextColumn& c, const Read& r) {
  PyObject* n = r.v[0].object.ptr();
  if (!one_per_row(n)) return map_text(c, Others::fallback, [&](PyObject* s) { return repeat_one(s, n); });
  py::list counts = imports().numpy.attr("asarray")(py::handle(n), py::arg("dtype") = "O").attr("tolist")();
  if (py::len(counts) != static_cast<size_t>(c.size))
    vmr::raise(PyExc_ValueError, "REPT needs one count per row: %zd rows, %zd counts", c.size,
               static_cast<Py_ssize_t>(py::len(counts)));
  PyObject* na = imports().NA.ptr();
  py::array out = detail::object_array(c.size);
  auto** res = static_cast<PyObject**>(out.mutable_data());
  for (Py_ssize_t i = 0; i < c.size; ++i) {
    PyObject* v = c.cell(i);
    const auto kind = detail::classify(v, na);
    if (kind == detail::CellKind::other) return py::object();
    PyObject* x = nullptr;
    if (kind == detail::CellKind::text || kind == detail::CellKind::subclass) {
      py::object exact = kind == detail::CellKind::subclass ? detail::exact_copy(v) : py::object();
      x = repeat_one(exact ? exact.ptr() : v, PyList_GET_ITEM(counts.ptr(), i));
      if (!x && PyErr_Occurred()) throw py::error_already_set();
      if (!x) x = c.string_dtype ? Py_NewRef(na) : PyFloat_FromDouble(NAN);
    } else {
      x = Py_NewRef(c.string_dtype ? na : v);
    }
    res[i] = x;
  }
  return detail::finish_text(c, out);
}

const TextForm kRept{.name = "REPT", .params = {{"t", Arg::subject, "str"}, {"n", Arg::repeats, "int", nullptr, true}},
                     .answer = Answer::texts, .texts = rept_rule, .arrow = rept_arrow, .pandas = rept_pandas,
                     .cells = rept_cells, .bound = rept_bound, .column_text = "t", .column_returns = "str"};

// --- REPLACE2, SUBSTITUTE2 -----------------------------------------------------------------------

Py_ssize_t count_of(const Read& r) {
  const Value* count = r.find(Arg::max_count);
  return count ? count->index : -1;
}

PyObject* replace_rule(PyObject* t, const Read& r) {
  PyObject *old = r.v[0].object.ptr(), *repl = r.v[1].object.ptr();
  const Py_ssize_t count = count_of(r);
  if (replacement_refused(t, old, repl, count, r.form.name)) return nullptr;
  return PyUnicode_Replace(t, old, repl, count);
}
py::object replace_arrow(ArrowTextColumn& c, const Read& r) {
  return arrow_replace(c, r.v[0].object.ptr(), r.v[1].object.ptr(), count_of(r), r.form.name);
}
py::object replace_pandas(py::handle col, const Read& r) {
  PyObject *old = r.v[0].object.ptr(), *repl = r.v[1].object.ptr();
  const Py_ssize_t count = count_of(r);
  // The texts among cells the loops do not take are bounded before pandas replaces them.
  if (PyUnicode_GET_LENGTH(repl) > PyUnicode_GET_LENGTH(old)) {
    py::list cells = imports().numpy.attr("asarray")(col, py::arg("dtype") = "O").attr("ravel")().attr("tolist")();
    for (py::handle cell : cells)
      if (replacement_refused(cell.ptr(), old, repl, count, r.form.name)) throw py::error_already_set();
  }
  return str_call(col, "replace", r.v[0].object, r.v[1].object, py::arg("n") = count, py::arg("regex") = false);
}

const TextForm kReplace2{.name = "REPLACE2",
                         .params = {{"t", Arg::subject, "str"},
                                    {"old", Arg::text, "str", nullptr, true},
                                    {"new", Arg::text, "str", nullptr, true},
                                    {"max_count", Arg::max_count, nullptr, "None"}},
                         .answer = Answer::texts, .texts = replace_rule, .arrow = replace_arrow,
                         .pandas = replace_pandas};
const TextForm kSubstitute2{.name = "SUBSTITUTE2",
                            .params = {{"t", Arg::subject, "str"},
                                       {"old", Arg::text, "str"},
                                       {"new", Arg::text, "str"}},
                            .answer = Answer::texts, .texts = replace_rule, .arrow = replace_arrow,
                            .pandas = replace_pandas, .column_text = "t"};

// --- REPLACE, SUBSTITUTE (scalar forms only) ------------------------------------------------------

// REPLACE's numbers through the host's int(), once the new text is known to be there: the head
// before `start_num` and the tail from `start_num + num_chars`, counted from 1.
void replace_derive(Read& r) {
  py::object start = steal(PyNumber_Long(r.v[0].object.ptr()));
  py::object count = steal(PyNumber_Long(r.v[1].object.ptr()));
  py::object p = less_one(start);
  py::object q = sum(p, count);
  r.start = read_cut(Py_None, p.ptr()).stop;
  r.stop = read_cut(q.ptr(), Py_None).start;
}

PyObject* replace_at_rule(PyObject* t, const Read& r) {
  py::object front = steal(slice(t, 0, r.start, 1));
  py::object back = steal(slice(t, r.stop, PY_SSIZE_T_MAX, 1));
  py::object joined = steal(PyUnicode_Concat(front.ptr(), r.v[2].object.ptr()));
  return PyUnicode_Concat(joined.ptr(), back.ptr());
}

// SUBSTITUTE: every occurrence for an instance of 0, else that one occurrence only.
PyObject* substitute_rule(PyObject* t, const Read& r) {
  PyObject *old = r.v[0].object.ptr(), *repl = r.v[1].object.ptr(), *instance = r.v[2].object.ptr();
  py::int_ zero(0);
  const int all = PyObject_RichCompareBool(instance, zero.ptr(), Py_EQ);
  if (all < 0) return nullptr;
  if (all) {
    if (replacement_refused(t, old, repl, -1, r.form.name)) return nullptr;
    return PyUnicode_Replace(t, old, repl, -1);
  }
  return substitute_instance(t, old, repl, as_index(instance));
}

const TextForm kReplace{.name = "REPLACE",
                        .params = {{"t", Arg::subject, "str"}, {"start_num", Arg::value, "int"},
                                   {"num_chars", Arg::value, "int"}, {"new_text", Arg::text, "str"}},
                        .answer = Answer::texts, .texts = replace_at_rule, .derive = replace_derive, .column = false};
const TextForm kSubstitute{.name = "SUBSTITUTE",
                           .params = {{"text", Arg::subject, "str"}, {"old_text", Arg::text, "str"},
                                      {"new_text", Arg::text, "str"}, {"instance_num", Arg::value, "int", "0"}},
                           .answer = Answer::texts, .texts = substitute_rule, .column = false};

const std::vector<BodyDef> kBodies = bodies_of<kLeft, kRight, kMid, kSlice, kSliceRepl, kRept, kReplace, kReplace2,
                                               kSubstitute, kSubstitute2>();

}  // namespace

std::span<const BodyDef> slice_bodies() { return kBodies; }

}  // namespace wrangle2::text
