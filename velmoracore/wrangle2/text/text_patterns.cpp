/*
 * Chooses how a pattern is answered, then runs it on one text. The Pattern constructor settles on
 * a plain text, a fixed row of steps, or the compiled expression with the texts it requires;
 * contains_in and count_in try these in that order, so `re` is called last. The caller passes in
 * the bound search or findall, which the first two routes leave untouched. Errors travel as -1 or
 * false with the Python error still set.
 */
#include "text_patterns.hpp"

#include <string>

#include "text_forms.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace wrangle2::text {
namespace {

constinit vmr::Import re_parse{"re", "_parser.parse"};
constinit vmr::Import re_literal{"re", "_constants.LITERAL"};
constinit vmr::Import re_not_literal{"re", "_constants.NOT_LITERAL"};
constinit vmr::Import re_any{"re", "_constants.ANY"};
constinit vmr::Import re_in{"re", "_constants.IN"};
constinit vmr::Import re_range{"re", "_constants.RANGE"};
constinit vmr::Import re_negate{"re", "_constants.NEGATE"};

Py_UCS4 code_of(py::handle v) { return static_cast<Py_UCS4>(v.cast<long>()); }

// The fixed row of steps of a parsed pattern, or nothing when some item is of another kind.
std::optional<FixedPattern> fixed_pattern(py::handle items, long flags) {
  constexpr long kDotAll = 16;
  FixedPattern f;
  f.dot_all = (flags & kDotAll) != 0;
  for (py::handle item : items) {
    const auto op_arg = parsed_tuple(item, 2);
    if (!op_arg) return std::nullopt;
    py::handle op = (*op_arg)[0], arg = (*op_arg)[1];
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
        const auto m = parsed_tuple(member, 2);
        if (!m) return std::nullopt;
        py::handle mop = (*m)[0];
        if (mop.is(re_literal.get())) {
          // A single character is stored as a range of one: `[a-cx]` gives (a, c) and (x, x), so
          // matches() has one kind of member to test.
          step.ranges.emplace_back(code_of((*m)[1]), code_of((*m)[1]));
        } else if (mop.is(re_range.get())) {
          const auto r = parsed_tuple((*m)[1], 2);
          if (!r) return std::nullopt;
          step.ranges.emplace_back(code_of((*r)[0]), code_of((*r)[1]));
        } else if (mop.is(re_negate.get()) && step.ranges.empty() && !step.negate) {
          // Negation turns the whole set round, so it is accepted once and ahead of the members.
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
  // A row of no steps would match everywhere with width 0, and count() would add 0 to its position
  // and never end.
  if (f.steps.empty()) return std::nullopt;
  return f;
}

// The runs of plain characters every match of `pat` holds: the literal items of the pattern's
// top-level sequence (each item of that sequence takes part in every match), each run of
// adjacent ones as one text. None where case is folded (the characters may match otherwise).
std::vector<py::object> required_texts(py::handle items) {
  // For `ab\d+cd` the repeat closes the first run, which leaves "ab" and "cd".
  std::vector<py::object> runs;
  py::handle literal = re_literal.get();
  std::u32string run;
  auto close = [&] {
    // Two items in a row that are not literals close an empty run, which is dropped: an empty text
    // is found in any cell and would filter nothing.
    if (!run.empty())
      runs.push_back(steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, run.data(), static_cast<Py_ssize_t>(run.size()))));
    run.clear();
  };
  for (py::handle item : items) {
    const auto op_arg = parsed_tuple(item, 2);
    if (op_arg && py::handle((*op_arg)[0]).is(literal)) {
      run.push_back(static_cast<char32_t>((*op_arg)[1].cast<long>()));
    } else {
      close();
    }
  }
  close();
  return runs;
}

}  // namespace

Pattern::Pattern(PyObject* pat, bool prefilter) {
  // A literal pattern leaves `compiled` empty, so `literal` has to be tested before `compiled` is
  // used.
  literal = PyUnicode_CheckExact(pat) && is_literal_pattern(pat);
  if (literal) return;
  compiled = imports().re_compile(py::handle(pat));
  if (!prefilter || !PyUnicode_CheckExact(pat)) return;
  // The flags are read from the compiled object because it also reports those written inside the
  // pattern, such as `(?s)`.
  const long flags = py::int_(compiled.attr("flags")).cast<long>();
  constexpr long kIgnoreCase = 2, kLocale = 4;
  if (flags & (kIgnoreCase | kLocale)) return;  // characters may match other characters
  py::object items = re_parse.get()(py::handle(pat), 0);  // as re.compile(pat) parses it
  fixed = fixed_pattern(items, flags);
  // The required texts are a fallback for patterns that have no fixed row; with neither, may_match
  // answers 1 and `re` decides.
  if (!fixed) required = required_texts(items);
}

int Pattern::may_match(PyObject* s) const {
  for (const py::object& r : required) {
    const Py_ssize_t at = PyUnicode_Find(s, r.ptr(), 0, PY_SSIZE_T_MAX, 1);
    // PyUnicode_Find gives -1 for a text not found and -2 for an error, so the two are told apart
    // before the answer is made.
    if (at == -2) return -1;
    if (at < 0) return 0;
  }
  return 1;
}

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
  // A missing required text is a count of 0 and a success; -1 from may_match becomes false with
  // its error kept.
  if (const int may = p.may_match(s); may <= 0) {
    out = 0;
    return may == 0;
  }
  PyObject* all = PyObject_CallOneArg(findall, s);
  if (!all) return false;
  // findall gives one list item for a match whatever groups the pattern has, so the length is the
  // count.
  out = PyList_Check(all) ? PyList_GET_SIZE(all) : PyObject_Length(all);
  Py_DECREF(all);
  return out >= 0;
}


}  // namespace wrangle2::text
