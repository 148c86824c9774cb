// FIND, FIND2, SEARCH, SEARCH2; EXACT, CONTAINS, COUNTT, STARTSWITH, ENDSWITH.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "text_forms.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/imports.hpp"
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
  return arrow_accessor_form(
      row_count, a[3],
      [&](const vmr::ArrowTextColumn& c) -> py::object {
        // FIND from the first character: the bytes give the host's answer.
        int overflow = 0;
        if (Fold || !FromOne || !PyLong_CheckExact(start.ptr()) || PyLong_AsLongAndOverflow(start.ptr(), &overflow) != 0 ||
            overflow)
          return py::object();
        return arrow_find(c, sub.ptr());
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

py::object exact_column(py::handle, py::handle, py::handle t1, py::handle t2) {
  auto c1 = view_text_column(t1);
  auto c2 = view_text_column(t2);
  const bool column1 = py::hasattr(t1, "dtype"), column2 = py::hasattr(t2, "dtype");
  if (!column1 && !column2) return exact_scalar(t1, t2);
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
  if (!py::hasattr(a[3], "dtype")) {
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

constinit vmr::Import re_parse{"re", "_parser.parse"};
constinit vmr::Import re_literal{"re", "_constants.LITERAL"};
constinit vmr::Import re_not_literal{"re", "_constants.NOT_LITERAL"};
constinit vmr::Import re_any{"re", "_constants.ANY"};
constinit vmr::Import re_in{"re", "_constants.IN"};
constinit vmr::Import re_range{"re", "_constants.RANGE"};
constinit vmr::Import re_negate{"re", "_constants.NEGATE"};

// A pattern that is a fixed row of one-character steps (characters, "not this character", ".",
// sets of characters and ranges): searched here, position by position, as `re` would.
struct FixedStep {
  enum class Kind : std::uint8_t { is, is_not, any, set } kind = Kind::is;
  Py_UCS4 c = 0;
  bool negate = false;
  std::vector<std::pair<Py_UCS4, Py_UCS4>> ranges;
  bool matches(Py_UCS4 x, bool dot_all) const {
    switch (kind) {
      case Kind::is: return x == c;
      case Kind::is_not: return x != c;
      case Kind::any: return dot_all || x != '\n';
      default: {
        bool in = false;
        for (const auto& [lo, hi] : ranges) in = in || (x >= lo && x <= hi);
        return in != negate;
      }
    }
  }
};

struct FixedPattern {
  std::vector<FixedStep> steps;
  bool dot_all = false;
  bool at(int kind, const void* data, Py_ssize_t i) const {
    for (size_t k = 0; k < steps.size(); ++k)
      if (!steps[k].matches(PyUnicode_READ(kind, data, i + static_cast<Py_ssize_t>(k)), dot_all)) return false;
    return true;
  }
  // The number of non-overlapping matches from the left (findall's count), or whether there is
  // one (search) when `first_only`.
  Py_ssize_t count(PyObject* s, bool first_only) const {
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const auto w = static_cast<Py_ssize_t>(steps.size());
    Py_ssize_t found = 0;
    for (Py_ssize_t i = 0; i + w <= PyUnicode_GET_LENGTH(s);) {
      if (at(kind, data, i)) {
        if (first_only) return 1;
        ++found;
        i += w;
      } else {
        ++i;
      }
    }
    return found;
  }
};

Py_UCS4 code_of(py::handle v) { return static_cast<Py_UCS4>(v.cast<long>()); }

// The fixed row of steps of a parsed pattern, or nothing when some item is of another kind.
std::optional<FixedPattern> fixed_pattern(py::handle items, long flags) {
  constexpr long kDotAll = 16;
  FixedPattern f;
  f.dot_all = (flags & kDotAll) != 0;
  for (py::handle item : items) {
    py::tuple op_arg = py::reinterpret_borrow<py::tuple>(item);
    py::handle op = op_arg[0], arg = op_arg[1];
    FixedStep step;
    if (op.is(re_literal.get())) {
      step.c = code_of(arg);
    } else if (op.is(re_not_literal.get())) {
      step.kind = FixedStep::Kind::is_not;
      step.c = code_of(arg);
    } else if (op.is(re_any.get())) {
      step.kind = FixedStep::Kind::any;
    } else if (op.is(re_in.get())) {
      step.kind = FixedStep::Kind::set;
      for (py::handle member : arg) {
        py::tuple m = py::reinterpret_borrow<py::tuple>(member);
        py::handle mop = m[0];
        if (mop.is(re_literal.get())) {
          step.ranges.emplace_back(code_of(m[1]), code_of(m[1]));
        } else if (mop.is(re_range.get())) {
          py::tuple r = py::reinterpret_borrow<py::tuple>(m[1]);
          step.ranges.emplace_back(code_of(r[0]), code_of(r[1]));
        } else if (mop.is(re_negate.get()) && step.ranges.empty() && !step.negate) {
          step.negate = true;
        } else {
          return std::nullopt;
        }
      }
    } else {
      return std::nullopt;
    }
    f.steps.push_back(std::move(step));
  }
  if (f.steps.empty()) return std::nullopt;
  return f;
}

// The runs of plain characters every match of `pat` holds: the literal items of the pattern's
// top-level sequence (each item of that sequence takes part in every match), each run of
// adjacent ones as one text. None where case is folded (the characters may match otherwise).
std::vector<py::object> required_texts(py::handle items) {
  std::vector<py::object> runs;
  py::handle literal = re_literal.get();
  std::u32string run;
  auto close = [&] {
    if (!run.empty())
      runs.push_back(steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, run.data(), static_cast<Py_ssize_t>(run.size()))));
    run.clear();
  };
  for (py::handle item : items) {
    py::tuple op_arg = py::reinterpret_borrow<py::tuple>(item);
    if (py::handle(op_arg[0]).is(literal)) {
      run.push_back(static_cast<char32_t>(op_arg[1].cast<long>()));
    } else {
      close();
    }
  }
  close();
  return runs;
}

// Regular expressions: a pattern without metacharacters is searched for as plain text. For the
// others, a column form first looks for the texts every match holds: a cell without one of them
// cannot match, and `re` is asked only about the rest.
struct Pattern {
  bool literal = false;
  py::object compiled;
  std::vector<py::object> required;
  std::optional<FixedPattern> fixed;
  explicit Pattern(PyObject* pat, bool prefilter = false) {
    literal = PyUnicode_CheckExact(pat) && is_literal_pattern(pat);
    if (literal) return;
    compiled = imports().re_compile(py::handle(pat));
    if (!prefilter || !PyUnicode_CheckExact(pat)) return;
    const long flags = py::int_(compiled.attr("flags")).cast<long>();
    constexpr long kIgnoreCase = 2, kLocale = 4;
    if (flags & (kIgnoreCase | kLocale)) return;  // characters may match other characters
    py::object items = re_parse.get()(py::handle(pat), 0);  // as re.compile(pat) parses it
    fixed = fixed_pattern(items, flags);
    if (!fixed) required = required_texts(items);
  }
  // 0 when `s` lacks one of the required texts, 1 when it may match, -1 with an error set.
  int may_match(PyObject* s) const {
    for (const py::object& r : required) {
      const Py_ssize_t at = PyUnicode_Find(s, r.ptr(), 0, PY_SSIZE_T_MAX, 1);
      if (at == -2) return -1;
      if (at < 0) return 0;
    }
    return 1;
  }
};

int contains_in(PyObject* s, PyObject* pat, const Pattern& p, PyObject* search) {
  if (p.literal) {
    const Py_ssize_t at = PyUnicode_Find(s, pat, 0, PY_SSIZE_T_MAX, 1);
    return at == -2 ? -1 : at >= 0;
  }
  if (p.fixed) return p.fixed->count(s, true) != 0;
  if (const int may = p.may_match(s); may <= 0) return may;
  PyObject* m = PyObject_CallOneArg(search, s);
  if (!m) return -1;
  const int found = m != Py_None;
  Py_DECREF(m);
  return found;
}

bool count_in(PyObject* s, PyObject* pat, const Pattern& p, PyObject* findall, std::int64_t& out) {
  if (p.literal) {
    const Py_ssize_t n = PyUnicode_Count(s, pat, 0, PY_SSIZE_T_MAX);
    if (n < 0) return false;
    out = n;
    return true;
  }
  if (p.fixed) {
    out = p.fixed->count(s, false);
    return true;
  }
  if (const int may = p.may_match(s); may <= 0) {
    out = 0;
    return may == 0;
  }
  PyObject* all = PyObject_CallOneArg(findall, s);
  if (!all) return false;
  out = PyList_GET_SIZE(all);
  Py_DECREF(all);
  return true;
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
      a[1], a[2], [&](const vmr::ArrowTextColumn& c) { return arrow_contains(c, pat.ptr()); },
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
  return accessor_form(
      a[1], a[2],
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
  return accessor_form(
      a[1], a[2],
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
