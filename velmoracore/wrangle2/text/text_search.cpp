// FIND, FIND2, SEARCH, SEARCH2; EXACT, CONTAINS, COUNTT, STARTSWITH, ENDSWITH.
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
#include "velmoracore/support/interop/typed.hpp"

namespace wrangle2::text {
namespace {

using vmr::Args;

// --- finding -------------------------------------------------------------------------------

struct Bounds {
  Py_ssize_t start = 0, end = PY_SSIZE_T_MAX;
};

// The start of FIND and SEARCH is counted from 1; the host's arithmetic gives its errors.
py::object minus_one(py::handle start_num) {
  static PyObject* one = PyLong_FromLong(1);
  return steal(PyNumber_Subtract(start_num.ptr(), one));
}

bool read_bounds(PyObject* start, PyObject* end, Bounds& b) {
  return slice_index(start, b.start) && slice_index(end, b.end);
}

// Position of `sub` in `s` (upper-cased first for SEARCH), or -1; -2 with an error set.
Py_ssize_t find_in(PyObject* s, PyObject* sub, const Bounds& b, bool fold) {
  if (!fold) return PyUnicode_Find(s, sub, b.start, b.end, 1);
  PyObject* u = upper(s);
  if (!u) return -2;
  const Py_ssize_t at = PyUnicode_Find(u, sub, b.start, b.end, 1);
  Py_DECREF(u);
  return at;
}

template <bool Fold, bool FromOne>
py::object find_scalar(const Args& a) {
  PyObject* sub = a[0].ptr();
  PyObject* within = a[1].ptr();
  if (is_missing_scalar(sub) || is_missing_scalar(within)) return py::none();
  py::object start = FromOne ? minus_one(a[2]) : borrow(a[2]);
  PyObject* end = FromOne ? Py_None : a[3].ptr();
  Bounds b;
  if (!read_bounds(start.ptr(), end, b)) throw py::error_already_set();
  py::object key = Fold ? steal(upper(sub)) : borrow(sub);
  const Py_ssize_t at = find_in(within, key.ptr(), b, Fold);
  if (at == -2) throw py::error_already_set();
  return steal(PyLong_FromSsize_t(FromOne ? at + 1 : at));
}

template <bool Fold, bool FromOne>
py::object find_rows(const Args& a, py::handle row_count) {
  py::handle sub = a[2];
  py::object start = FromOne ? minus_one(a[4]) : borrow(a[4]);
  py::object end = FromOne ? py::none() : borrow(a[5]);
  py::object r = arrow_accessor_form(
      row_count, a[3],
      [&](ArrowTextColumn& c) -> py::object {
        const bool missing = is_missing_scalar(sub.ptr());
        if (!missing && !PyUnicode_CheckExact(sub.ptr())) return py::object();
        Bounds b;
        if (!read_bounds(start.ptr(), end.ptr(), b)) throw py::error_already_set();
        if (missing) return arrow_all_missing(c, ResultKind::integer);
        return arrow_find(c, sub.ptr(), b.start, b.end, Fold, FromOne);
      },
      [&](const TextColumn& c) -> py::object {
        Bounds b;
        const bool missing = is_missing_scalar(sub.ptr());
        if (!missing && !PyUnicode_CheckExact(sub.ptr())) return py::object();
        // pandas would answer missing in every row for bounds that are no integers
        if (!read_bounds(start.ptr(), end.ptr(), b)) throw py::error_already_set();
        py::object key = missing ? py::none() : Fold ? steal(upper(sub.ptr())) : borrow(sub);
        return map_int(c, Others::fallback, [&](PyObject* s, std::int64_t& out) {
          if (missing) return false;
          const Py_ssize_t at = find_in(s, key.ptr(), b, Fold);
          if (at == -2) return false;
          out = FromOne ? at + 1 : at;
          return true;
        });
      },
      [&](py::handle col) -> py::object {
        py::object on = Fold ? str_call(col, "upper") : borrow(col);
        py::object key = Fold ? sub.attr("upper")() : borrow(sub);
        py::object r = FromOne ? str_call(on, "find", key, start) : str_call(on, "find", key, start, end);
        if (FromOne) r = r + py::int_(1);
        return r;
      });
  return FromOne ? detail::widen_positions(std::move(r)) : r;
}

// --- comparing -----------------------------------------------------------------------------

py::object exact_scalar(py::handle text1, py::handle text2) {
  PyObject* t1 = text1.ptr();
  PyObject* t2 = text2.ptr();
  if (is_missing_scalar(t1) || is_missing_scalar(t2)) return py::none();
  const int eq = PyUnicode_Compare(t1, t2);
  if (eq == -1 && PyErr_Occurred()) throw py::error_already_set();
  return py::bool_(eq == 0);
}

// Equal texts give 1, different 0; a missing or non-text side gives missing (-2).
int texts_equal(PyObject* x, PyObject* y) {
  if (!PyUnicode_CheckExact(x) || !PyUnicode_CheckExact(y)) return -2;
  return PyUnicode_Compare(x, y) == 0 ? 1 : 0;
}

// EXACT with an Arrow-held column on one side or both; an empty object where the other paths
// decide.
py::object exact_arrow(py::handle t1, py::handle t2, bool column1, bool column2) {
  auto a1 = vmr::view_arrow_text(t1);
  auto a2 = vmr::view_arrow_text(t2);
  auto single = [](py::handle t) { return PyUnicode_CheckExact(t.ptr()) || is_missing_scalar(t.ptr()); };
  if (a1 && !column2 && single(t2)) return arrow_exact(*a1, t2.ptr());
  if (a2 && !column1 && single(t1)) return arrow_exact(*a2, t1.ptr());
  if (a1 && a2 && a1->size == a2->size && t1.attr("index").attr("equals")(t2.attr("index")).cast<bool>())
    return arrow_exact_columns(*a1, *a2);
  return py::object();
}

py::object exact_column(py::handle, py::handle, py::handle t1, py::handle t2) {
  const bool column1 = vmr::has_attr(t1, "dtype"), column2 = vmr::has_attr(t2, "dtype");
  if (!column1 && !column2) return exact_scalar(t1, t2);
  if (py::object r = exact_arrow(t1, t2, column1, column2)) return r;
  auto c1 = view_text_column(t1);
  auto c2 = view_text_column(t2);
  if (c1 && !column2 && (PyUnicode_CheckExact(t2.ptr()) || is_missing_scalar(t2.ptr()))) {
    return map_bool(*c1, Others::missing, [&](PyObject* s) { return texts_equal(s, t2.ptr()); });
  }
  if (c2 && !column1 && (PyUnicode_CheckExact(t1.ptr()) || is_missing_scalar(t1.ptr()))) {
    return map_bool(*c2, Others::missing, [&](PyObject* s) { return texts_equal(t1.ptr(), s); });
  }
  if (c1 && c2 && c1->size == c2->size && t1.attr("index").attr("equals")(t2.attr("index")).cast<bool>()) {
    // Cells of one frame line up by position.
    const TextColumn& left = c1->string_dtype || !c2->string_dtype ? *c1 : *c2;
    const TextColumn& right = &left == &*c1 ? *c2 : *c1;
    py::array_t<bool> values(left.size), mask(left.size);
    bool* val = values.mutable_data();
    bool* msk = mask.mutable_data();
    Py_ssize_t missing = 0;
    for (Py_ssize_t i = 0; i < left.size; ++i) {
      const int r = texts_equal(left.cell(i), right.cell(i));
      val[i] = r == 1;
      msk[i] = r < 0;
      missing += r < 0;
    }
    return detail::finish_bool(left, values, mask, missing);
  }
  return t1.attr("__eq__")(t2);
}

template <bool Fold, bool FromOne>
py::object find_column(const Args& a) {
  if (!vmr::has_attr(a[3], "dtype")) {
    // A single text is searched once and the answer widened: every row would search the same
    // text (and SEARCH upper-case a copy of it per row).
    const Py_ssize_t n = vmr::checked_row_count(a[1], sizeof(PyObject*));
    if (n > 1) {
      py::object one = find_rows<Fold, FromOne>(a, py::int_(1));
      if (vmr::is_pandas_series(one) && py::len(one) == 1)
        return one.attr("repeat")(n).attr("reset_index")(py::arg("drop") = true);
    }
  }
  return find_rows<Fold, FromOne>(a, a[1]);
}

py::object contains_scalar(const Args& a) {
  PyObject* s = a[0].ptr();
  PyObject* pat = a[1].ptr();
  if (is_missing_scalar(s) || is_missing_scalar(pat)) return py::none();
  Pattern p(pat);
  py::object search = p.literal ? py::object() : p.compiled.attr("search");
  const int r = contains_in(s, pat, p, search.ptr());
  if (r < 0) throw py::error_already_set();
  return py::bool_(r != 0);
}

py::object contains_column(const Args& a) {
  py::handle pat = a[3];
  return arrow_accessor_form(
      a[1], a[2],
      [&](ArrowTextColumn& c) {
        if (is_missing_scalar(pat.ptr())) return arrow_all_missing(c, ResultKind::truth);
        return arrow_contains(c, pat.ptr(), Pattern(pat.ptr(), true));
      },
      [&](const TextColumn& c) -> py::object {
        if (is_missing_scalar(pat.ptr())) return map_bool(c, Others::fallback, [](PyObject*) { return -2; });
        Pattern p(pat.ptr(), true);
        py::object search = p.literal ? py::object() : p.compiled.attr("search");
        return map_bool(c, Others::fallback, [&](PyObject* s) { return contains_in(s, pat.ptr(), p, search.ptr()); });
      },
      [&](py::handle col) { return str_call(col, "contains", pat); });
}

py::object countt_scalar(const Args& a) {
  PyObject* s = a[0].ptr();
  PyObject* pat = a[1].ptr();
  if (is_missing_scalar(s) || is_missing_scalar(pat)) return py::none();
  Pattern p(pat);
  py::object findall = p.literal ? py::object() : p.compiled.attr("findall");
  std::int64_t n = 0;
  if (!count_in(s, pat, p, findall.ptr(), n)) throw py::error_already_set();
  return py::int_(n);
}

py::object countt_column(const Args& a) {
  py::handle pat = a[3];
  return arrow_accessor_form(
      a[1], a[2],
      [&](ArrowTextColumn& c) {
        if (is_missing_scalar(pat.ptr())) return arrow_all_missing(c, ResultKind::integer);
        return arrow_count(c, pat.ptr(), Pattern(pat.ptr(), true));
      },
      [&](const TextColumn& c) -> py::object {
        if (is_missing_scalar(pat.ptr()))
          return map_int(c, Others::fallback, [](PyObject*, std::int64_t&) { return false; });
        Pattern p(pat.ptr(), true);
        py::object findall = p.literal ? py::object() : p.compiled.attr("findall");
        return map_int(c, Others::fallback,
                       [&](PyObject* s, std::int64_t& out) { return count_in(s, pat.ptr(), p, findall.ptr(), out); });
      },
      [&](py::handle col) { return str_call(col, "count", pat); });
}

PyObject* method_name(bool end) {
  static PyObject* names[2] = {PyUnicode_InternFromString("startswith"), PyUnicode_InternFromString("endswith")};
  return names[end];
}

// 1, 0, or -1 with the host's error; a tuple of prefixes goes through the host's own method.
int tail_match(PyObject* s, PyObject* pat, bool end) {
  if (PyUnicode_CheckExact(pat)) {
    const Py_ssize_t r = PyUnicode_Tailmatch(s, pat, 0, PY_SSIZE_T_MAX, end ? 1 : -1);
    return r < 0 ? -1 : static_cast<int>(r);
  }
  PyObject* stack[2] = {s, pat};
  PyObject* r = PyObject_VectorcallMethod(method_name(end), stack, 2, nullptr);
  if (!r) return -1;
  const int t = r == Py_True;
  Py_DECREF(r);
  return t;
}

template <bool End>
py::object tail_scalar(const Args& a) {
  PyObject* s = a[0].ptr();
  PyObject* pat = a[1].ptr();
  if (is_missing_scalar(s) || is_missing_scalar(pat)) return py::none();
  const int r = tail_match(s, pat, End);
  if (r < 0) throw py::error_already_set();
  return py::bool_(r != 0);
}

template <bool End>
py::object tail_column(const Args& a) {
  py::handle pat = a[3];
  return arrow_accessor_form(
      a[1], a[2],
      [&](ArrowTextColumn& c) {
        if (is_missing_scalar(pat.ptr())) return arrow_all_missing(c, ResultKind::truth);
        return arrow_tail(c, pat.ptr(), End);
      },
      [&](const TextColumn& c) -> py::object {
        if (is_missing_scalar(pat.ptr())) return map_bool(c, Others::fallback, [](PyObject*) { return -2; });
        if (!PyUnicode_CheckExact(pat.ptr()) && !PyTuple_Check(pat.ptr())) return py::object();
        return map_bool(c, Others::fallback, [&](PyObject* s) { return tail_match(s, pat.ptr(), End); });
      },
      [&](py::handle col) { return str_call(col, End ? "endswith" : "startswith", pat); });
}

const std::vector<BodyDef> kBodies = {
    {"vmr_find", find_scalar<false, true>},         {"vmr_find_fast", find_column<false, true>},
    {"vmr_find2", find_scalar<false, false>},       {"vmr_find2_fast", find_column<false, false>},
    {"vmr_search", find_scalar<true, true>},        {"vmr_search_fast", find_column<true, true>},
    {"vmr_search2", find_scalar<true, false>},      {"vmr_search2_fast", find_column<true, false>},
    {"vmr_exact", vmr::typed<exact_scalar>()},      {"vmr_exact_fast", vmr::typed<exact_column>()},
    {"vmr_contains", contains_scalar},              {"vmr_contains_fast", contains_column},
    {"vmr_countt", countt_scalar},                  {"vmr_countt_fast", countt_column},
    {"vmr_startswith", tail_scalar<false>},         {"vmr_startswith_fast", tail_column<false>},
    {"vmr_endswith", tail_scalar<true>},            {"vmr_endswith_fast", tail_column<true>},
};

}  // namespace

std::span<const BodyDef> search_bodies() { return kBodies; }

}  // namespace wrangle2::text
