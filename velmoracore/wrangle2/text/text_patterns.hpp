// The regular expressions of CONTAINS and COUNTT. A pattern without metacharacters is searched for
// as plain text; a fixed row of one-character steps is searched here, position by position, as
// `re` would; for the others a column form first looks for the texts every match holds (a cell
// without one of them cannot match), and `re` is asked only about the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "velmoracore/support/interop/py.hpp"

namespace wrangle2::text {

// One step of a fixed pattern: a character, "not this character", "." or a set of characters and
// ranges.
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
  // The number of non-overlapping matches from the left (findall's count), or whether there is
  // one (search) when `first_only`, in `n` code points read by `at(i)`.
  template <class At>
  Py_ssize_t count(At&& at, Py_ssize_t n, bool first_only) const {
    const auto w = static_cast<Py_ssize_t>(steps.size());
    Py_ssize_t found = 0;
    for (Py_ssize_t i = 0; i + w <= n;) {
      bool all = true;
      for (Py_ssize_t k = 0; k < w && all; ++k) all = steps[static_cast<size_t>(k)].matches(at(i + k), dot_all);
      if (all) {
        if (first_only) return 1;
        ++found;
        i += w;
      } else {
        ++i;
      }
    }
    return found;
  }
  Py_ssize_t count(PyObject* s, bool first_only) const {
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    return count([&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); }, PyUnicode_GET_LENGTH(s), first_only);
  }
};

// An entry of a pattern as re's parser gives it: a tuple of at least `n` members; nothing for an
// entry of any other shape (the pattern is then left to `re`).
inline std::optional<py::tuple> parsed_tuple(py::handle entry, Py_ssize_t n) {
  if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) < n) return std::nullopt;
  return py::reinterpret_borrow<py::tuple>(entry);
}

struct Pattern {
  bool literal = false;
  py::object compiled;
  std::vector<py::object> required;
  std::optional<FixedPattern> fixed;
  explicit Pattern(PyObject* pat, bool prefilter = false);
  // 0 when `s` lacks one of the required texts, 1 when it may match, -1 with an error set.
  int may_match(PyObject* s) const;
};

// 1 when `pat` (its Pattern `p`, `search` its compiled search) is found in `s`, 0 when not, -1
// with an error set.
int contains_in(PyObject* s, PyObject* pat, const Pattern& p, PyObject* search);
// findall's count of `pat` in `s` into `out`; false with an error set.
bool count_in(PyObject* s, PyObject* pat, const Pattern& p, PyObject* findall, std::int64_t& out);

}  // namespace wrangle2::text
