// The case rules, one declaration apiece: the formula, the map each character takes, what makes a
// word, and pandas' method for the columns the kernels do not read. Both methods of each rule
// (text_case.cpp), its kernel over host texts (text_kernels.cpp) and its kernel over Arrow-held
// columns (text_arrow_case.cpp) are made from its entry, so a new rule over the maps below is one
// entry here and its catalogue entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "text_column.hpp"
#include "velmoracore/support/interop/cpython.hpp"

namespace wrangle2::text {

// The map a character takes: the host's full upper-case, lower-case, title-case and folded
// mappings, str.swapcase's (lower for an upper-case character, upper for a lower-case one), or
// the character itself. Every map that lowers a capital sigma gives its final form where the
// host's does.
enum class CaseMap : std::uint8_t { upper, lower, title, fold, swap, same };
inline constexpr CaseMap kCaseMaps[] = {CaseMap::upper, CaseMap::lower, CaseMap::title,
                                        CaseMap::fold,  CaseMap::swap,  CaseMap::same};

// What a character must be for the one after it to stand inside its word.
enum class Words : std::uint8_t {
  none,     // no words: every character takes the rule's first map
  cased,    // a cased character (str.title's words)
  letters,  // a letter (PROPER's words)
};

struct CaseRule {
  const char* name;                  // the formula
  const char* method;                // pandas' str method, for the columns the kernels do not read
  CaseMap first;                     // the map at the start of a word (of every character without words)
  CaseMap inside = CaseMap::same;    // the map inside a word
  Words words = Words::none;
  bool letters_only = false;         // a character that is no letter keeps itself
  const char* param = "t";           // the scalar form's name for its text
  Others others = Others::fallback;  // what a cell of an object column that is no text makes the loop do
};

inline constexpr CaseRule kCaseRules[] = {
    {.name = "UPPER", .method = "upper", .first = CaseMap::upper},
    {.name = "LOWER", .method = "lower", .first = CaseMap::lower, .param = "n"},
    {.name = "CASEFOLD", .method = "casefold", .first = CaseMap::fold},
    {.name = "SWAPCASE", .method = "swapcase", .first = CaseMap::swap},
    {.name = "TITLE", .method = "title", .first = CaseMap::title, .inside = CaseMap::lower, .words = Words::cased},
    // pandas' capitalize is not PROPER's rule: cells that hold no text answer missing instead.
    {.name = "PROPER", .method = "capitalize", .first = CaseMap::upper, .inside = CaseMap::lower,
     .words = Words::letters, .letters_only = true, .others = Others::missing},
};

// The map of a character under `r`: `letter` whether it is a letter, `in_word` whether the
// character before it continues a word.
constexpr CaseMap map_at(const CaseRule& r, bool letter, bool in_word) {
  if (r.letters_only && !letter) return CaseMap::same;
  return r.words != Words::none && in_word ? r.inside : r.first;
}

// Whether the character after one that is `cased` and a `letter` stands inside its word.
constexpr bool continues_word(const CaseRule& r, bool cased, bool letter) {
  return r.words == Words::cased ? cased : r.words == Words::letters && letter;
}

// Whether `r` needs to know if a character is a letter, or cased.
constexpr bool reads_letters(const CaseRule& r) { return r.letters_only || r.words == Words::letters; }
constexpr bool reads_cased(const CaseRule& r) { return r.words == Words::cased; }

// Whether any map of `r` may lower a character (a capital sigma then looks at its neighbours).
constexpr bool lowers(const CaseRule& r) {
  auto low = [](CaseMap m) { return m == CaseMap::lower || m == CaseMap::swap; };
  return low(r.first) || (r.words != Words::none && low(r.inside));
}

// The full map `m` of the code point `c` into `out` (room for 3), by the host's tables; its length.
// The capital sigma's final form is left to the caller, which sees its neighbours.
inline int full_map(CaseMap m, Py_UCS4 c, Py_UCS4* out) {
  namespace cp = vmr::cpython;
  switch (m) {
    case CaseMap::upper: return cp::to_upper_full(c, out);
    case CaseMap::lower: return cp::to_lower_full(c, out);
    case CaseMap::title: return cp::to_title_full(c, out);
    case CaseMap::fold: return cp::to_folded_full(c, out);
    case CaseMap::swap:
      if (Py_UNICODE_ISUPPER(c)) return cp::to_lower_full(c, out);
      if (Py_UNICODE_ISLOWER(c)) return cp::to_upper_full(c, out);
      break;
    case CaseMap::same: break;
  }
  out[0] = c;
  return 1;
}

// Where `r` stands in the table: the kernels' files keep one kernel per entry, in its order.
inline std::size_t case_rule_at(const CaseRule& r) { return static_cast<std::size_t>(&r - kCaseRules); }

}  // namespace wrangle2::text
