// CONTAINS of a regular expression over the UTF-8 bytes of Arrow-held cells, without `re`: the
// pattern (as `re` parses it) made an automaton whose states are built as the texts need them.
// Whether a pattern is found does not depend on the order `re` tries its alternatives, so for the
// patterns the automaton takes (characters, sets, ".", alternation, groups, repeats, ^ and $
// without MULTILINE) its answer is re.search's. Anything else (case folding, references to groups,
// look-arounds, word boundaries, atomic groups) is left to `re`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text_arrow.hpp"

namespace wrangle2::text {

class Searcher {
 public:
  // The automaton of `pat` compiled with `flags` (re's flags); nothing where it does not apply.
  // Needs the interpreter lock (the pattern is parsed by `re`).
  static std::optional<Searcher> of(PyObject* pat, long flags);

  // A searcher of the same pattern with none of the states built as texts are read: each thread
  // of a split pass reads with one of its own. Touches no Python object.
  Searcher fresh() const;

  enum class Found : std::uint8_t { no, yes, ill_formed, too_many_states };
  // re.search(pat, t) is not None, for the UTF-8 text `t` (reads up to `limit` are safe). Touches
  // no Python object.
  Found search(std::string_view t, const char* limit);

  // A character test: characters, ranges and classes of characters, maybe negated.
  struct Test {
    enum class Kind : std::uint8_t { any, any_but_newline, set } kind = Kind::set;
    bool negate = false;
    std::vector<std::pair<Py_UCS4, Py_UCS4>> ranges;
    std::uint8_t classes = 0;  // digit, not digit, space, not space, word, not word (bits 0 to 5)
    bool ascii = false;        // re.ASCII: the classes are ASCII's
    bool matches(Py_UCS4 c) const;
  };
  // One state of the pattern's automaton of single steps.
  struct Node {
    enum class Kind : std::uint8_t { test, split, skip, at_start, at_end, at_end_only, match } kind;
    int test = -1;          // Kind::test: the test of the character read
    int next = -1, other = -1;
  };

 private:
  // A code point's class: the number of the set of tests it passes.
  struct Classify {
    Searcher* searcher;
    void operator()(Py_UCS4 c, int& cls) const;
  };
  // The states of the automaton that reads the text: sets of the pattern's states.
  struct Set {
    std::uint64_t kernel;    // where the next character is read from, before the empty steps
    std::uint64_t closure;   // the test and match states reached from it in the middle of a text
    bool match;              // closure holds the match
    // A match at the end of the text, and one that holds when the text's last character is a
    // newline read from this set (unknown: -1).
    std::int8_t at_end = -1, through_last_newline = -1;
    std::vector<int> next;   // by the class of the character read (-1: not made yet)
  };

  Searcher() = default;
  std::uint64_t closure(std::uint64_t kernel, bool start, bool end, bool end_only) const;
  int set_of(std::uint64_t kernel, bool first);
  std::uint64_t after(std::uint64_t states, size_t cls) const;
  int step(int set, size_t cls);  // the set after `set` on class `cls`, made and noted; -1 past the bound
  bool end_match(int set);
  bool last_newline_match(int set, size_t newline_class);
  bool holds_match(std::uint64_t states) const { return states >> match_ & 1; }

  std::vector<Test> tests_;
  std::vector<Node> nodes_;
  int start_ = 0, match_ = 0;
  bool anchors_ = false;
  std::vector<Set> sets_;
  std::unordered_map<std::uint64_t, int> by_kernel_;
  int first_ = -1;  // the set at a text's first character
  std::vector<std::uint64_t> class_tests_;  // the tests each class passes
  std::unordered_map<std::uint64_t, int> class_of_;
  std::unique_ptr<arrow::Sequences<int, Classify>> classes_;  // made at the first search, in place
  std::array<int, 128> ascii_class_{};  // the class of each ASCII character (-1: not known yet)
  // The set after each set on each ASCII character, 128 to a set: kUnknown, or kToMatch for a set
  // that holds the match.
  static constexpr int kUnknown = -1, kToMatch = -2;
  std::vector<int> ascii_steps_;
};

}  // namespace wrangle2::text
