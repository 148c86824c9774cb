/*
 * Answers whether a pattern occurs in a UTF-8 text by running an automaton over it. Searcher::of
 * has `re` parse the pattern, and Builder turns the items into at most 64 nodes, so a set of nodes
 * fits in one 64-bit word. search then walks the text from set to set; a missing set is made by
 * step, which goes through after, set_of and closure, and is kept for later characters and texts.
 * Characters are first reduced to classes, so that those passing the same tests share a step. The
 * caches belong to the Searcher and are changed by search without a lock, so threads need separate
 * ones from fresh.
 */
#include "text_regex.hpp"

#include "text_forms.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace wrangle2::text {
namespace {

constinit vmr::Import re_parse{"re", "_parser.parse"};
constinit vmr::Import re_constants{"re", "_constants"};

// The pattern's own states are numbered within a 64-bit set; the reading automaton is given up past
// kMostSets sets (its column then goes to `re`).
constexpr size_t kMostNodes = 64;
// The bound also limits ascii_steps_, which takes 128 entries for a set: 4096 sets make 524,288
// entries.
constexpr size_t kMostSets = 4096;

constexpr long kIgnoreCase = 2, kLocale = 4, kMultiline = 8, kDotAll = 16, kAscii = 256, kTemplate = 1;

// Single bits, so one set such as `[\d\s]` can carry several classes at once (1 | 4 = 5).
enum ClassBit : std::uint8_t { digit = 1, not_digit = 2, space = 4, not_space = 8, word = 16, not_word = 32 };

// Builds the states of a parsed pattern back to front: each item's states lead to `next`.
class Builder {
 public:
  // The vectors belong to the Searcher being built and are filled in place; a failed build leaves
  // them half filled, and the Searcher is then dropped.
  Builder(std::vector<Searcher::Test>& tests, std::vector<Searcher::Node>& nodes, bool ascii, bool dot_all,
          bool multiline)
      : tests_(tests), nodes_(nodes), ascii_(ascii), dot_all_(dot_all), multiline_(multiline) {
    constants_ = re_constants.get();
  }
  bool anchors = false;

  // The first state of `items` followed by `next`; -1 where the pattern has what the automaton
  // does not take, or grows too large.
  int sequence(py::handle items, int next) {
    // Held while the items are read: reading them calls into `re`'s objects.
    std::vector<py::object> list;
    for (py::handle item : items) list.push_back(py::reinterpret_borrow<py::object>(item));
    // Going backwards means the state that follows is known when an item is built. For `ab` the
    // match is node 0, `b` becomes node 1 leading to 0, and `a` node 2 leading to 1, which is the
    // start.
    for (auto it = list.rbegin(); it != list.rend() && next >= 0; ++it) next = item(*it, next);
    return next;
  }

 private:
  py::handle constant(const char* name) { return constants_.attr(name); }
  bool is(py::handle op, const char* name) { return op.is(constant(name)); }

  // A node's index is its bit in the 64-bit sets, so a 65th node cannot be represented. The -1
  // given here passes up through the callers and ends the build.
  int node(Searcher::Node n) {
    if (nodes_.size() >= kMostNodes) return -1;
    nodes_.push_back(n);
    return static_cast<int>(nodes_.size()) - 1;
  }
  int test(Searcher::Test t, int next) {
    tests_.push_back(std::move(t));
    return node({Searcher::Node::Kind::test, static_cast<int>(tests_.size()) - 1, next, -1});
  }
  // Takes failed branches as they come, so callers can nest calls without checking each result
  // first.
  int split(int a, int b) {
    if (a < 0 || b < 0) return -1;
    return node({Searcher::Node::Kind::split, -1, a, b});
  }

  Searcher::Test set_test() {
    Searcher::Test t;
    t.ascii = ascii_;
    return t;
  }

  static Py_UCS4 code(py::handle v) { return static_cast<Py_UCS4>(v.cast<long>()); }

  // Builds the states of one parsed item in front of `next` and gives the first of them, or -1 for
  // anything not handled here. Groups, branches and repeats come back through sequence for their
  // bodies.
  int item(py::handle entry, int next) {
    const auto op_arg = parsed_tuple(entry, 2);
    if (!op_arg) return -1;
    py::handle op = (*op_arg)[0], arg = (*op_arg)[1];
    if (is(op, "LITERAL") || is(op, "NOT_LITERAL")) {
      Searcher::Test t = set_test();
      t.ranges.emplace_back(code(arg), code(arg));
      t.negate = is(op, "NOT_LITERAL");
      return test(std::move(t), next);
    }
    if (is(op, "ANY")) {
      Searcher::Test t;
      t.kind = dot_all_ ? Searcher::Test::Kind::any : Searcher::Test::Kind::any_but_newline;
      return test(std::move(t), next);
    }
    if (is(op, "IN")) {
      Searcher::Test t = set_test();
      for (py::handle member : arg) {
        const auto entry_of_set = parsed_tuple(member, 2);
        if (!entry_of_set) return -1;
        const py::tuple& m = *entry_of_set;
        py::handle mop = m[0];
        // Negation applies to the whole set in Test::matches, so it is accepted once and ahead of
        // any member.
        if (is(mop, "NEGATE") && t.ranges.empty() && !t.classes && !t.negate) {
          t.negate = true;
        } else if (is(mop, "LITERAL")) {
          t.ranges.emplace_back(code(m[1]), code(m[1]));
        } else if (is(mop, "RANGE")) {
          const auto r = parsed_tuple(m[1], 2);
          if (!r) return -1;
          t.ranges.emplace_back(code((*r)[0]), code((*r)[1]));
        } else if (is(mop, "CATEGORY")) {
          py::handle c = m[1];
          if (c.is(constant("CATEGORY_DIGIT"))) t.classes |= digit;
          else if (c.is(constant("CATEGORY_NOT_DIGIT"))) t.classes |= not_digit;
          else if (c.is(constant("CATEGORY_SPACE"))) t.classes |= space;
          else if (c.is(constant("CATEGORY_NOT_SPACE"))) t.classes |= not_space;
          else if (c.is(constant("CATEGORY_WORD"))) t.classes |= word;
          else if (c.is(constant("CATEGORY_NOT_WORD"))) t.classes |= not_word;
          else return -1;
        } else {
          return -1;
        }
      }
      return test(std::move(t), next);
    }
    if (is(op, "BRANCH")) {
      const auto branch = parsed_tuple(arg, 2);
      if (!branch) return -1;
      std::vector<int> firsts;
      for (py::handle alternative : (*branch)[1]) {
        const int first = sequence(alternative, next);
        if (first < 0) return -1;
        firsts.push_back(first);
      }
      if (firsts.empty()) return -1;
      int entry = firsts.back();
      // The alternatives all lead to the same `next` and are joined by a chain of splits: three of
      // them give split(first, split(second, third)). A single alternative needs no split.
      for (auto it = firsts.rbegin() + 1; it != firsts.rend() && entry >= 0; ++it) entry = split(*it, entry);
      return entry;
    }
    if (is(op, "SUBPATTERN")) {
      const auto group = parsed_tuple(arg, 4);
      if (!group) return -1;
      // The flags were fixed for the whole pattern when Builder was made, so a group that adds or
      // removes some, as `(?i:a)` does, cannot be expressed.
      if (py::int_((*group)[1]).cast<long>() != 0 || py::int_((*group)[2]).cast<long>() != 0) return -1;  // flags of its own
      return sequence((*group)[3], next);
    }
    if (is(op, "MAX_REPEAT") || is(op, "MIN_REPEAT")) {
      // Greedy or not, a repeat matches the same texts.
      const auto repeat_entry = parsed_tuple(arg, 3);
      if (!repeat_entry) return -1;
      const py::tuple& repeat = *repeat_entry;
      const long least = py::int_(repeat[0]).cast<long>();
      const bool unbounded = py::handle(repeat[1]).is(constant("MAXREPEAT"));
      // An open end has no number to read; using `least` lets the checks below serve both cases.
      const long most = unbounded ? least : py::int_(repeat[1]).cast<long>();
      if (least < 0 || most < least || most > static_cast<long>(kMostNodes)) return -1;
      py::handle body = repeat[2];
      int entry = next;
      if (unbounded) {
        // The split comes before the body because the body has to lead back to it. Its `next`
        // stays -1 until the body's first state is known, then is set by index, since building the
        // body may have moved the vector.
        const int loop = node({Searcher::Node::Kind::split, -1, -1, next});
        if (loop < 0) return -1;
        const int first = sequence(body, loop);
        if (first < 0) return -1;
        nodes_[static_cast<size_t>(loop)].next = first;
        entry = loop;
      } else {
        // The copies that may be left out: each split enters one more copy or goes straight to
        // `next`. For `a{2,4}` this makes two optional copies, and the loop below puts two
        // required ones before them.
        for (long j = least; j < most && entry >= 0; ++j) entry = split(sequence(body, entry), next);
      }
      // For `a+` this puts one required copy ahead of the loop built above; for `a*` it adds
      // nothing.
      for (long j = 0; j < least && entry >= 0; ++j) entry = sequence(body, entry);
      return entry;
    }
    // `$` (at_end) also holds before a newline that ends the text, while at_end_only holds at the
    // very end alone, so they need separate kinds. With MULTILINE `^` and `$` depend on newlines
    // inside the text, which closure does not see, and they are refused.
    if (is(op, "AT")) {
      anchors = true;
      if (arg.is(constant("AT_BEGINNING_STRING")) || (!multiline_ && arg.is(constant("AT_BEGINNING"))))
        return node({Searcher::Node::Kind::at_start, -1, next, -1});
      if (!multiline_ && arg.is(constant("AT_END"))) return node({Searcher::Node::Kind::at_end, -1, next, -1});
      if (arg.is(constant("AT_END_STRING"))) return node({Searcher::Node::Kind::at_end_only, -1, next, -1});
      return -1;
    }
    return -1;
  }

  std::vector<Searcher::Test>& tests_;
  std::vector<Searcher::Node>& nodes_;
  bool ascii_, dot_all_, multiline_;
  py::handle constants_;
};

bool ascii_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
bool ascii_word(Py_UCS4 c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
// The range from tab to carriage return covers tab, newline, vertical tab, form feed and carriage
// return.
bool ascii_space(Py_UCS4 c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Ranges and classes are joined first and negation comes last: for `[^\d_]` the character 7 is in
// the set and fails, while x is outside it and passes.
bool Searcher::Test::matches(Py_UCS4 c) const {
  if (kind == Kind::any) return true;
  if (kind == Kind::any_but_newline) return c != '\n';
  bool in = false;
  for (const auto& [lo, hi] : ranges) in = in || (c >= lo && c <= hi);
  if (classes && !in) {
    // The classes of str patterns, as re reads them (re.ASCII: ASCII's).
    const bool d = ascii ? ascii_digit(c) : Py_UNICODE_ISDECIMAL(c);
    const bool s = ascii ? ascii_space(c) : Py_UNICODE_ISSPACE(c);
    const bool w = ascii ? ascii_word(c) : Py_UNICODE_ISALNUM(c) || c == '_';
    in = ((classes & digit) && d) || ((classes & not_digit) && !d) || ((classes & space) && s) ||
         ((classes & not_space) && !s) || ((classes & word) && w) || ((classes & not_word) && !w);
  }
  return in != negate;
}

// Characters that pass the same test nodes act alike in the automaton, so they get one class. For
// `a[0-9]` the digit is node 1 and `a` node 2: `a` gives the mask 4, both 3 and 7 give 2, and z
// gives 0, which makes three classes in all.
void Searcher::Classify::operator()(Py_UCS4 c, int& cls) const {
  Searcher& s = *searcher;
  std::uint64_t passed = 0;
  for (size_t i = 0; i < s.nodes_.size(); ++i) {
    const Node& n = s.nodes_[i];
    if (n.kind == Node::Kind::test && s.tests_[static_cast<size_t>(n.test)].matches(c)) passed |= std::uint64_t{1} << i;
  }
  // A class number is its index in class_tests_, so the map and the vector must grow together.
  const auto [at, added] = s.class_of_.emplace(passed, static_cast<int>(s.class_tests_.size()));
  if (added) s.class_tests_.push_back(passed);
  cls = at->second;
}

std::optional<Searcher> Searcher::of(PyObject* pat, long flags) {
  if (!PyUnicode_CheckExact(pat) || (flags & (kIgnoreCase | kLocale | kTemplate))) return std::nullopt;
  Searcher s;
  Builder b(s.tests_, s.nodes_, (flags & kAscii) != 0, (flags & kDotAll) != 0, (flags & kMultiline) != 0);
  const int match = static_cast<int>(s.nodes_.size());
  s.match_ = match;
  // The match state goes in first because the pattern is built backwards from it; this leaves 63
  // nodes for the pattern itself.
  s.nodes_.push_back({Node::Kind::match, -1, -1, -1});
  py::object items = re_parse.get()(py::handle(pat), 0);  // as re.compile(pat) parses it
  s.start_ = b.sequence(items, match);
  if (s.start_ < 0) return std::nullopt;
  s.anchors_ = b.anchors;
  return s;
}

// Copies what describes the pattern and leaves the caches empty, so a new field set by `of` must
// be copied here too.
Searcher Searcher::fresh() const {
  Searcher s;
  s.tests_ = tests_;
  s.nodes_ = nodes_;
  s.start_ = start_;
  s.match_ = match_;
  s.anchors_ = anchors_;
  return s;
}

// Follows the steps that read no character and keeps the test and match states they reach. An
// anchor is passed when its flag says that it holds at this position. `seen` ends the walk where
// empty steps form a circle, as in `(a*)*`.
std::uint64_t Searcher::closure(std::uint64_t kernel, bool start, bool end, bool end_only) const {
  std::uint64_t seen = 0, out = 0;
  std::vector<int> stack;
  for (int i = 0; i < 64; ++i)
    if (kernel >> i & 1) stack.push_back(i);
  while (!stack.empty()) {
    const int i = stack.back();
    stack.pop_back();
    if (i < 0 || (seen >> i & 1)) continue;
    seen |= std::uint64_t{1} << i;
    const Node& n = nodes_[static_cast<size_t>(i)];
    switch (n.kind) {
      case Node::Kind::test:
      case Node::Kind::match: out |= std::uint64_t{1} << i; break;
      case Node::Kind::split: stack.push_back(n.next), stack.push_back(n.other); break;
      case Node::Kind::skip: stack.push_back(n.next); break;
      case Node::Kind::at_start: if (start) stack.push_back(n.next); break;
      case Node::Kind::at_end: if (end) stack.push_back(n.next); break;
      case Node::Kind::at_end_only: if (end_only) stack.push_back(n.next); break;
    }
  }
  return out;
}

int Searcher::set_of(std::uint64_t kernel, bool first) {
  // The first set is neither looked up nor filed, because `^` holds for it alone. With `^a` its
  // closure has the test for `a`, while the same kernel further on has an empty closure.
  if (!first) {
    const auto found = by_kernel_.find(kernel);
    if (found != by_kernel_.end()) return found->second;
  }
  if (sets_.size() >= kMostSets) return -1;
  Set s;
  s.kernel = kernel;
  s.closure = closure(kernel, first, false, false);
  s.match = holds_match(s.closure);
  sets_.push_back(std::move(s));
  // Keeps 128 entries for each set, so the row of a set starts at its number times 128.
  ascii_steps_.resize(sets_.size() * 128, kUnknown);
  const int id = static_cast<int>(sets_.size()) - 1;
  if (!first) by_kernel_.emplace(kernel, id);
  return id;
}

// Worked out once for a set and kept. No step leads back to first_, so being in it here means that
// the text is empty and the start anchors hold as well.
bool Searcher::end_match(int set) {
  Set& s = sets_[static_cast<size_t>(set)];
  if (s.at_end < 0) s.at_end = holds_match(closure(s.kernel, set == first_, true, true)) ? 1 : 0;
  return s.at_end == 1;
}

// The result can be kept per set because newline_class is the newline's class at every call. After
// reading `a`, the pattern `a$` matches here before the newline; `a\Z` does not, and reading the
// newline does not bring it to the match.
bool Searcher::last_newline_match(int set, size_t newline_class) {
  Set& s = sets_[static_cast<size_t>(set)];
  if (s.through_last_newline < 0) {
    // Before the last newline `$` holds: a match may end there, or go on through the newline
    // (`a$\n`) to the end, where `$` and `\Z` hold.
    const std::uint64_t before = closure(s.kernel, set == first_, true, false);
    bool found = holds_match(before);
    if (!found) found = holds_match(closure(after(before, newline_class), false, true, true));
    s.through_last_newline = found ? 1 : 0;
  }
  return s.through_last_newline == 1;
}

// For `ab` (b is node 1, a is node 2) the text "aab" gives the kernels {2}, {1, 2}, {1, 2} and {0,
// 2}; the last holds the match, node 0.
std::uint64_t Searcher::after(std::uint64_t states, size_t cls) const {
  // The states whose test the character passes lead on, and the search starts again at the next
  // character.
  std::uint64_t kernel = std::uint64_t{1} << start_;
  const std::uint64_t passed = states & class_tests_[cls];
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (passed >> i & 1) kernel |= std::uint64_t{1} << nodes_[i].next;
  return kernel;
}

int Searcher::step(int set, size_t cls) {
  const int next = set_of(after(sets_[static_cast<size_t>(set)].closure, cls), false);
  if (next < 0) return -1;
  // The row is fetched after set_of, which may add a set and move the vector; a reference taken
  // earlier would dangle.
  std::vector<int>& row = sets_[static_cast<size_t>(set)].next;
  // Classes are numbered as new characters turn up, so a class may be newer than the row.
  if (row.size() <= cls) row.resize(cls + 1, -1);
  row[cls] = next;
  return next;
}

Searcher::Found Searcher::search(std::string_view t, const char* limit) {
  if (!classes_) {
    // Classify keeps a pointer to this Searcher, so the Searcher must not be moved once it has
    // searched. `of` and fresh return theirs before any search.
    classes_ = std::make_unique<arrow::Sequences<int, Classify>>(Classify{this});
    first_ = set_of(std::uint64_t{1} << start_, true);
    ascii_class_.fill(-1);
  }
  int current = first_;
  // A pattern that matches the empty text, such as `a*`, is answered before a character is read.
  if (sets_[static_cast<size_t>(current)].match) return Found::yes;
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  const size_t n = t.size();
  for (size_t i = 0; i < n;) {
    // An ASCII character's step known already: one lookup (the last newline aside, where `$`
    // holds before it).
    if (p[i] < 0x80 && !(anchors_ && p[i] == '\n' && i + 1 == n)) {
      const int known = ascii_steps_[static_cast<size_t>(current) * 128 + p[i]];
      if (known >= 0) {
        current = known;
        ++i;
        continue;
      }
      // A step into a matching set is stored as kToMatch instead of its number, so the lookup
      // above needs no test of the set's match.
      if (known == kToMatch) return Found::yes;
    }
    // An ASCII character's class from a table; the others through the slots of their bytes.
    size_t cls;
    size_t length = 1;
    if (p[i] < 0x80) {
      int& cached = ascii_class_[p[i]];
      if (cached < 0) cached = classes_->of(p[i]).value;
      cls = static_cast<size_t>(cached);
    } else {
      int bytes = 0;
      const auto* slot = classes_->next(t, i, limit, bytes);
      if (!slot) return Found::ill_formed;
      cls = static_cast<size_t>(slot->value);
      length = static_cast<size_t>(bytes);
    }
    // This newline ends the text, so the answer is final here. An ordinary step would use a
    // closure in which `$` does not hold.
    if (anchors_ && p[i] == '\n' && i + 1 == n) return last_newline_match(current, cls) ? Found::yes : Found::no;
    const std::vector<int>& known = sets_[static_cast<size_t>(current)].next;
    int next = cls < known.size() ? known[cls] : -1;
    // `known` may dangle after step, which can grow the sets; its value has already been copied
    // into `next`.
    if (next < 0 && (next = step(current, cls)) < 0) return Found::too_many_states;
    const bool match = sets_[static_cast<size_t>(next)].match;
    if (p[i] < 0x80) ascii_steps_[static_cast<size_t>(current) * 128 + p[i]] = match ? kToMatch : next;
    current = next;
    if (match) return Found::yes;
    i += length;
  }
  // Without anchors a match shows up in a set's closure as soon as it is complete, so reaching the
  // end means there is none. With them, the end of the text may still let `$` or `\Z` through.
  return anchors_ && end_match(current) ? Found::yes : Found::no;
}

}  // namespace wrangle2::text
