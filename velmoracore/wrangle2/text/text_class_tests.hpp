// The character-class tests, one declaration apiece: the formula, pandas' method for the columns
// the kernels do not read, and the host's rule (how a text's characters make the answer, and for
// the tests every character must pass, the host's test of one character). Both methods of each
// test (text_case.cpp), its kernel over host texts (text_kernels.cpp) and its kernel over
// Arrow-held columns (text_arrow_case.cpp) are made from its entry, and so are its bit among a
// code point's classes and its answers on ASCII bytes: a new test is one entry here and its
// catalogue entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "velmoracore/support/interop/cpython.hpp"

namespace wrangle2::text {

// How the characters of a text make a test's answer. An empty text fails every test.
enum class Over : std::uint8_t {
  every,  // every character passes the entry's `holds`
  lower,  // str.islower: a cased character and none of upper or title case
  upper,  // str.isupper: a cased character and none of lower or title case
  title,  // str.istitle: upper and title case characters only after uncased ones, lower case only after cased
};

struct ClassTest {
  const char* name;                  // the formula
  const char* method;                // pandas' str method, for the columns the kernels do not read
  Over over = Over::every;
  bool (*holds)(Py_UCS4) = nullptr;  // the host's test of one character (the tests of `every` only)
};

inline constexpr ClassTest kClassTests[] = {
    {.name = "ISALNUM", .method = "isalnum", .holds = [](Py_UCS4 c) -> bool { return Py_UNICODE_ISALNUM(c); }},
    {.name = "ISALPHA", .method = "isalpha", .holds = [](Py_UCS4 c) -> bool { return Py_UNICODE_ISALPHA(c); }},
    {.name = "ISDIGIT", .method = "isdigit", .holds = [](Py_UCS4 c) -> bool { return Py_UNICODE_ISDIGIT(c); }},
    {.name = "ISSPACE", .method = "isspace", .holds = [](Py_UCS4 c) -> bool { return Py_UNICODE_ISSPACE(c); }},
    {.name = "ISLOWER", .method = "islower", .over = Over::lower},
    {.name = "ISUPPER", .method = "isupper", .over = Over::upper},
    {.name = "ISTITLE", .method = "istitle", .over = Over::title},
    {.name = "ISNUMERIC", .method = "isnumeric", .holds = [](Py_UCS4 c) -> bool { return Py_UNICODE_ISNUMERIC(c); }},
    {.name = "ISDECIMAL", .method = "isdecimal", .holds = [](Py_UCS4 c) -> bool { return Py_UNICODE_ISDECIMAL(c); }},
};

// A test of `every` character names its test of one; the others name none.
consteval bool well_declared() {
  for (const ClassTest& t : kClassTests)
    if ((t.over == Over::every) != (t.holds != nullptr)) return false;
  return true;
}
static_assert(well_declared(), "a test of every character names the host's test of one, and only such a test");

// Where `t` stands in the table: the kernels' files keep one kernel per entry, in its order.
inline std::size_t class_test_at(const ClassTest& t) { return static_cast<std::size_t>(&t - kClassTests); }

// ---- a code point's classes, as bits ----
//
// Bit i is entry i's test of one character (for the tests of `every`); the three highest bits are
// the case of the character, which the other tests read.
using ClassBits = std::uint32_t;
inline constexpr ClassBits kUpperBit = ClassBits{1} << 31, kLowerBit = ClassBits{1} << 30, kTitleBit = ClassBits{1} << 29;
static_assert(std::size(kClassTests) <= 29, "a bit apiece below the three case bits");

template <const ClassTest& C>
constexpr ClassBits class_bit() {
  static_assert(C.over == Over::every, "only the tests of every character have a bit of their own");
  return ClassBits{1} << (&C - kClassTests);
}

inline ClassBits classes_of(Py_UCS4 c) {
  ClassBits bits = (Py_UNICODE_ISUPPER(c) ? kUpperBit : 0) | (Py_UNICODE_ISLOWER(c) ? kLowerBit : 0) |
                   (Py_UNICODE_ISTITLE(c) ? kTitleBit : 0);
  for (std::size_t i = 0; i < std::size(kClassTests); ++i)
    if (kClassTests[i].holds && kClassTests[i].holds(c)) bits |= ClassBits{1} << i;
  return bits;
}

// ---- answers on ASCII ----

// Which ASCII characters pass test C of every character, from the host's test of each (read once).
template <const ClassTest& C>
const std::array<bool, 128>& ascii_passes() {
  static const std::array<bool, 128> pass = [] {
    std::array<bool, 128> p{};
    for (Py_UCS4 c = 0; c < 128; ++c) p[c] = C.holds(c);
    return p;
  }();
  return pass;
}

// The same ASCII characters as runs of consecutive bytes [lo[k], hi[k]], for the kernels that test
// eight bytes at a time; `count` past kMostRuns when they make more runs than that.
struct AsciiRuns {
  static constexpr int kMostRuns = 4;
  int count = 0;
  unsigned char lo[kMostRuns] = {}, hi[kMostRuns] = {};
};

template <const ClassTest& C>
const AsciiRuns& ascii_runs() {
  static const AsciiRuns runs = [] {
    const std::array<bool, 128>& p = ascii_passes<C>();
    AsciiRuns r;
    for (int b = 0; b < 128; ++b) {
      if (!p[b] || (b > 0 && p[b - 1])) continue;
      int e = b;
      while (e + 1 < 128 && p[e + 1]) ++e;
      if (r.count < AsciiRuns::kMostRuns) {
        r.lo[r.count] = static_cast<unsigned char>(b);
        r.hi[r.count] = static_cast<unsigned char>(e);
      }
      ++r.count;
    }
    return r;
  }();
  return runs;
}

}  // namespace wrangle2::text
