// FIND, FIND2, SEARCH, SEARCH2; EXACT, CONTAINS, COUNTT, STARTSWITH, ENDSWITH.
#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "text_forms.hpp"
#include "text_patterns.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle2::text {
namespace {

// --- finding -------------------------------------------------------------------------------

// Position of `sub` in `s` (upper-cased first for SEARCH) between the bounds read, or -1; -2 with
// an error set.
Py_ssize_t find_in(PyObject* s, PyObject* sub, const Read& r, bool fold) {
  if (!fold) return PyUnicode_Find(s, sub, r.start, r.stop, 1);
  PyObject* u = upper(s);
  if (!u) return -2;
  const Py_ssize_t at = PyUnicode_Find(u, sub, r.start, r.stop, 1);
  Py_DECREF(u);
  return at;
}

// FIND and SEARCH count from 1: their start is the host's `start_num - 1`; FIND2 and SEARCH2 take
// a start and an end offset. SEARCH's text is upper-cased once.
template <bool Fold, bool FromOne>
void find_derive(Read& r) {
  if constexpr (FromOne) {
    py::object start = steal(PyNumber_Subtract(r.v[1].object.ptr(), py::int_(1).ptr()));
    Value bound;
    read_offset(bound, start.ptr());
    r.start = bound.absent ? 0 : bound.index;
    r.stop = PY_SSIZE_T_MAX;
    r.v[1].object = bound.object;
  } else {
    r.start = r.v[1].absent ? 0 : r.v[1].index;
    r.stop = r.v[2].absent ? PY_SSIZE_T_MAX : r.v[2].index;
  }
  r.extra = Fold ? steal(upper(r.v[0].object.ptr())) : r.v[0].object;
}

template <bool Fold, bool FromOne>
bool find_rule(PyObject* s, const Read& r, std::int64_t& out) {
  const Py_ssize_t at = find_in(s, r.extra.ptr(), r, Fold);
  if (at == -2) return false;
  out = FromOne ? at + 1 : at;
  return true;
}

template <bool Fold, bool FromOne>
py::object find_arrow(ArrowTextColumn& c, const Read& r) {
  return arrow_find(c, r.v[0].object.ptr(), r.start, r.stop, Fold, FromOne);
}

template <bool Fold, bool FromOne>
py::object find_pandas(py::handle col, const Read& r) {
  py::object on = Fold ? str_call(col, "upper") : borrow(col);
  if (FromOne) return str_call(on, "find", r.extra, py::int_(r.start)) + py::int_(1);
  py::object end = r.v[2].absent ? py::object(py::none()) : py::object(py::int_(r.stop));
  return str_call(on, "find", r.extra, py::int_(r.start), end);
}

// FIND and SEARCH count from 1 with a start; FIND2 and SEARCH2 from 0 with a start and an end.
const std::vector<FormParam> kFromOne = {{"to_find", Arg::text, "str"}, {"within", Arg::subject, "str"},
                                         {"start_num", Arg::number, "int", "1"}};
const std::vector<FormParam> kFromZero = {{"find", Arg::text, "str"},
                                          {"within", Arg::subject, "str"},
                                          {"start_pos", Arg::offset, "int", "0"},
                                          {"end_pos", Arg::offset, nullptr, "None"}};

template <bool Fold, bool FromOne>
TextForm find_form(const char* name) {
  return {.name = name,
          .params = FromOne ? kFromOne : kFromZero,
          .answer = FromOne ? Answer::positions : Answer::counts,
          .counts = find_rule<Fold, FromOne>,
          .arrow = find_arrow<Fold, FromOne>,
          .pandas = find_pandas<Fold, FromOne>,
          .derive = find_derive<Fold, FromOne>,
          .column_text = "within"};
}

const TextForm kFind = find_form<false, true>("FIND");
const TextForm kFind2 = find_form<false, false>("FIND2");
const TextForm kSearch = find_form<true, true>("SEARCH");
const TextForm kSearch2 = find_form<true, false>("SEARCH2");

// --- comparing -----------------------------------------------------------------------------

// EXACT's texts are exactly str or missing (None, NaN, pd.NA), as the scalar form declares them;
// anything else is refused as the scalar form's declaration refuses it. A column's cell of a str
// subclass (numpy's str_, ...) is the text it holds, as every other form reads it.
bool exact_operand(PyObject* v, bool cell = false) {
  return PyUnicode_CheckExact(v) || (cell && PyUnicode_Check(v)) || is_missing_scalar(v);
}

void refuse_operand(const ItemsRead& r, size_t at, PyObject* v) {
  PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected str, got %.200s)", r.form.params[at].name,
               Py_TYPE(v)->tp_name);
}

void exact_check(const ItemsRead& r, size_t at, PyObject* v) {
  if (exact_operand(v)) return;
  refuse_operand(r, at, v);
  throw py::error_already_set();
}

// 1 when equal, 0 when not, -2 for a missing answer, -1 with the error set.
// `cells`: the two are cells of columns (or single values already checked at the call).
int exact_cells(const ItemsRead& r, PyObject* x, PyObject* y, bool cells = false) {
  if (!exact_operand(x, cells)) return refuse_operand(r, 0, x), -1;
  if (!exact_operand(y, cells)) return refuse_operand(r, 1, y), -1;
  if (!PyUnicode_Check(x) || !PyUnicode_Check(y)) return -2;
  return PyUnicode_Compare(x, y) == 0 ? 1 : 0;  // two texts (their data, no code of a subclass): no error
}

PyObject* exact_rule(const ItemsRead& r, PyObject* const* row) {
  const int eq = exact_cells(r, row[0], row[1]);
  if (eq < 0) return nullptr;
  return Py_NewRef(eq ? Py_True : Py_False);
}

// The name of the comparison of two columns, as pandas names it: theirs when they are equal, else
// none.
py::object compared_name(py::handle t1, py::handle t2) {
  py::object n1 = t1.attr("name"), n2 = t2.attr("name");
  const int same = PyObject_RichCompareBool(n1.ptr(), n2.ptr(), Py_EQ);
  if (same < 0) {
    vmr::discard_ordinary_error();
    return py::none();
  }
  return same ? n1 : py::none();
}

// Two columns compare row by row when they carry the same labels (the columns of one frame do).
// An Arrow view knows its rows; one index object (the columns of one frame) is its own equal, as
// pandas' equals answers first.
bool same_rows(const Item& a, const Item& b) {
  auto rows = [](const Item& i) { return i.arrow ? static_cast<size_t>(i.arrow->size) : py::len(i.given); };
  if (rows(a) != rows(b)) return false;
  py::object left = a.given.attr("index"), right = b.given.attr("index");
  return left.is(right) || vmr::truthy(left.attr("equals")(right));
}

py::object exact_arrow_path(ItemsRead& r) {
  Item &a = r.items[0], &b = r.items[1];
  if (a.arrow && !b.column()) return arrow_exact(*a.arrow, b.given.ptr());
  if (b.arrow && !a.column()) return arrow_exact(*b.arrow, a.given.ptr());
  if (a.arrow && b.arrow && same_rows(a, b)) return arrow_exact_columns(*a.arrow, *b.arrow, compared_name(a.given, b.given));
  return py::object();
}

py::object exact_cells_path(ItemsRead& r) {
  const Item &a = r.items[0], &b = r.items[1];
  // A numpy array keeps numpy's own comparison; columns of other labels, pandas' refusal.
  if (a.kind == ItemKind::array || b.kind == ItemKind::array) return py::object();
  if (a.column() && b.column() && !same_rows(a, b)) return py::object();
  // The answer takes the shape of a "string" column where there is one, else of the first column.
  const bool left = a.column() && (!b.column() || a.cells->string_dtype || !b.cells->string_dtype);
  const TextColumn& shape = left ? *a.cells : *b.cells;
  py::array_t<bool> values(shape.size), mask(shape.size);
  bool* val = values.mutable_data();
  bool* msk = mask.mutable_data();
  Py_ssize_t missing = 0;
  for (Py_ssize_t i = 0; i < shape.size; ++i) {
    const int eq = exact_cells(r, a.at(i), b.at(i), true);  // no Python code runs: nothing to hold
    if (eq == -1) throw py::error_already_set();
    val[i] = eq == 1;
    msk[i] = eq < 0;
    missing += eq < 0;
  }
  py::object out = detail::finish_bool(shape, values, mask, missing);
  if (a.column() && b.column()) out.attr("name") = compared_name(a.given, b.given);
  return out;
}

// Columns the loops do not read (another library's, a numpy array, columns of other labels): their
// own element-wise comparison, after the single values have been checked.
py::object exact_other(ItemsRead& r) {
  return steal(PyObject_RichCompare(r.items[0].given.ptr(), r.items[1].given.ptr(), Py_EQ));
}

const ItemsForm kExact{.name = "EXACT", .params = {{"t1", Arg::subject, "str"}, {"t2", Arg::subject, "str"}},
                       .answer = Answer::truths, .check = exact_check, .rule = exact_rule, .arrow = exact_arrow_path,
                       .cells = exact_cells_path, .other = exact_other};

// --- matching ----------------------------------------------------------------------------

// CONTAINS and COUNTT read their pattern once (re.compile's, and whether a plain search or a
// fixed row of steps answers it); the pattern's search or findall is looked up once.
void contains_derive(Read& r) { r.extra = r.pattern->literal ? py::object() : r.pattern->compiled.attr("search"); }
void countt_derive(Read& r) { r.extra = r.pattern->literal ? py::object() : r.pattern->compiled.attr("findall"); }

int contains_rule(PyObject* s, const Read& r) { return contains_in(s, r.v[0].object.ptr(), *r.pattern, r.extra.ptr()); }
bool countt_rule(PyObject* s, const Read& r, std::int64_t& out) {
  return count_in(s, r.v[0].object.ptr(), *r.pattern, r.extra.ptr(), out);
}
py::object contains_arrow(ArrowTextColumn& c, const Read& r) { return arrow_contains(c, r.v[0].object.ptr(), *r.pattern); }
py::object countt_arrow(ArrowTextColumn& c, const Read& r) { return arrow_count(c, r.v[0].object.ptr(), *r.pattern); }
py::object contains_pandas(py::handle col, const Read& r) { return str_call(col, "contains", r.v[0].object); }
py::object countt_pandas(py::handle col, const Read& r) { return str_call(col, "count", r.v[0].object); }

const TextForm kContains{.name = "CONTAINS", .params = {{"args", Arg::subject, "str"}, {"pat", Arg::pattern}},
                         .answer = Answer::truths, .truths = contains_rule, .arrow = contains_arrow,
                         .pandas = contains_pandas, .derive = contains_derive};
const TextForm kCountt{.name = "COUNTT", .params = {{"args", Arg::subject, "str"}, {"counts", Arg::pattern}},
                       .answer = Answer::counts, .counts = countt_rule, .arrow = countt_arrow, .pandas = countt_pandas,
                       .derive = countt_derive};

// The host's method name, interned at its first use; an intern that failed (NULL, the host's
// MemoryError set) is tried again at the next call, never kept.
PyObject* method_name(bool end) {
  static PyObject* names[2] = {nullptr, nullptr};
  if (!names[end]) names[end] = PyUnicode_InternFromString(end ? "endswith" : "startswith");
  return names[end];
}

// 1, 0, or -1 with the host's error; a tuple of texts goes through the host's own method.
template <bool End>
int tail_rule(PyObject* s, const Read& r) {
  PyObject* pat = r.v[0].object.ptr();
  if (PyUnicode_CheckExact(pat)) {
    const Py_ssize_t found = PyUnicode_Tailmatch(s, pat, 0, PY_SSIZE_T_MAX, End ? 1 : -1);
    return found < 0 ? -1 : static_cast<int>(found);
  }
  PyObject* name = method_name(End);
  if (!name) return -1;
  PyObject* stack[2] = {s, pat};
  PyObject* x = PyObject_VectorcallMethod(name, stack, 2, nullptr);
  if (!x) return -1;
  const int t = x == Py_True;
  Py_DECREF(x);
  return t;
}
template <bool End>
py::object tail_arrow(ArrowTextColumn& c, const Read& r) {
  return arrow_tail(c, r.v[0].object.ptr(), End);
}
template <bool End>
py::object tail_pandas(py::handle col, const Read& r) {
  return str_call(col, End ? "endswith" : "startswith", r.v[0].object);
}

const TextForm kStartswith{.name = "STARTSWITH", .params = {{"args", Arg::subject, "str"}, {"startswith", Arg::affix}},
                           .answer = Answer::truths, .truths = tail_rule<false>, .arrow = tail_arrow<false>,
                           .pandas = tail_pandas<false>};
const TextForm kEndswith{.name = "ENDSWITH", .params = {{"args", Arg::subject, "str"}, {"endswith", Arg::affix}},
                         .answer = Answer::truths, .truths = tail_rule<true>, .arrow = tail_arrow<true>,
                         .pandas = tail_pandas<true>};

const std::vector<BodyDef> kBodies = [] {
  std::vector<BodyDef> all = bodies_of<kFind, kFind2, kSearch, kSearch2, kContains, kCountt, kStartswith, kEndswith>();
  for (const BodyDef& b : items_bodies_of<kExact>()) all.push_back(b);
  return all;
}();

}  // namespace

std::span<const BodyDef> search_bodies() { return kBodies; }

}  // namespace wrangle2::text
