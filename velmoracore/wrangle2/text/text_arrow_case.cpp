// The case family and the character-class tests on Arrow-held columns, by the host's rules: full
// case mappings, the final sigma, str.title's cased-character words, PROPER's letter words.
#include <array>
#include <cstring>
#include <string_view>

#include "text_arrow.hpp"
#include "text_class_tests.hpp"
#include "text_forms.hpp"

namespace wrangle2::text {

using namespace arrow;

namespace arrow {

void FillCaseFacts::operator()(Py_UCS4 c, CaseFacts& f) const {
  namespace cp = vmr::cpython;
  f.cased = cp::is_cased(c);
  f.ignorable = cp::is_case_ignorable(c);
  f.alpha = Py_UNICODE_ISALPHA(c);
  for (const CaseMap m : kCaseMaps) {
    const auto at = static_cast<std::size_t>(m);
    Py_UCS4 mapped[3];
    const int n = full_map(m, c, mapped);
    int length = 0;
    for (int j = 0; j < n; ++j) length += utf8::encode(mapped[j], f.utf8[at] + length);
    f.length[at] = static_cast<std::uint8_t>(length);
  }
}

}  // namespace arrow

namespace {

inline bool ascii_letter(unsigned char b) { return static_cast<unsigned char>((b | 0x20) - 'a') < 26; }
inline unsigned char ascii_upper(unsigned char b) { return static_cast<unsigned char>(b - 'a') < 26 ? b ^ 0x20 : b; }
inline unsigned char ascii_lower(unsigned char b) { return static_cast<unsigned char>(b - 'A') < 26 ? b ^ 0x20 : b; }

// The host's final-sigma rule for the capital sigma at bytes [at, at + 2) of well-formed `t`:
// small final sigma when a cased character comes before it and none after it, past
// case-ignorable ones.
bool final_sigma(std::string_view t, size_t at, CaseMaps& maps) {
  size_t end = at;
  const CaseFacts* before = nullptr;
  while (end > 0) {
    size_t start;
    Py_UCS4 c;
    if (!utf8::code_point_before(t, end, start, c)) return false;
    const auto& s = maps.of(c);
    end = start;
    if (!s.value.ignorable) {
      before = &s.value;
      break;
    }
  }
  if (!before || !before->cased) return false;
  bool cased_after = false;
  maps.each(t.substr(at + 2), t.data() + t.size(), [&](const CaseMaps::Slot& s, size_t, int) {
    if (s.value.ignorable) return true;
    cased_after = s.value.cased;
    return false;
  });
  return !cased_after;
}

// One ASCII byte under map M: in ASCII the title-case map is the upper-case one, the folded map
// the lower-case one, and no map changes a character that is no letter.
template <CaseMap M>
inline unsigned char ascii_map(unsigned char b) {
  if constexpr (M == CaseMap::upper || M == CaseMap::title) return ascii_upper(b);
  else if constexpr (M == CaseMap::lower || M == CaseMap::fold) return ascii_lower(b);
  else if constexpr (M == CaseMap::swap) return ascii_letter(b) ? b ^ 0x20 : b;
  else return b;
}

// One ASCII byte under rule R, given whether the character before it (in its text) is a letter:
// in ASCII the cased characters are the letters, so both kinds of word start alike.
template <const CaseRule& R>
inline unsigned char ascii_case(unsigned char b, bool letter_before) {
  if constexpr (R.words == Words::none) return ascii_map<R.first>(b);
  else return letter_before ? ascii_map<R.inside>(b) : ascii_map<R.first>(b);
}

// An all-ASCII chunk mapped as one block of bytes (a loop the compiler vectorises), its rows
// keeping their offsets; missing rows keep their bytes, as Arrow allows. Rules with words then
// start each row as a new word.
template <const CaseRule& R>
void ascii_chunk(const Chunk& k, ArrowTextBuilder& out) {
  if (k.length == 0) return;
  const std::string_view all = k.block();
  const auto* in = reinterpret_cast<const unsigned char*>(all.data());
  const auto n = static_cast<std::int64_t>(all.size());
  auto* w = reinterpret_cast<unsigned char*>(out.room(n));
  constexpr bool words = R.words != Words::none;
  if (n > 0) w[0] = ascii_case<R>(in[0], false);
  for (std::int64_t i = 1; i < n; ++i) w[i] = ascii_case<R>(in[i], words && ascii_letter(in[i - 1]));
  const std::int64_t first = k.offset_at(0);
  for (Py_ssize_t i = 0; i < k.length; ++i) {
    const std::int64_t start = k.offset_at(i) - first, end = k.offset_at(i + 1) - first;
    if constexpr (words) {
      if (start < end) w[start] = ascii_case<R>(in[start], false);
    }
    out.end_row_in_block(end, k.valid(i));
  }
  out.keep_block(n);
}

// One row under rule R, beyond ASCII; false for ill-formed bytes.
template <const CaseRule& R>
bool unicode_row(std::string_view t, const char* limit, ArrowTextBuilder& out, CaseMaps& maps) {
  const auto n = static_cast<std::int64_t>(t.size());
  char* w = out.room(6 * n + 12);  // a code point of 2 bytes or more maps to at most 12
  std::int64_t k = 0;
  bool in_word = false;  // the character before continues a word
  // The capital sigma lowered by its neighbours.
  const bool read = maps.each(t, limit, [&](const CaseMaps::Slot& s, size_t at, int) {
    const CaseFacts& e = s.value;
    const CaseMap m = map_at(R, e.alpha, in_word);
    in_word = continues_word(R, e.cased, e.alpha);
    if (lowers(R) && s.code == 0x3A3 && (m == CaseMap::lower || m == CaseMap::swap))
      k += utf8::encode(final_sigma(t, at, maps) ? 0x3C2 : 0x3C3, w + k);
    else
      k += e.write(m, w + k);
    return true;
  });
  if (!read) return false;
  out.commit(k);
  return true;
}

template <const CaseRule& R>
py::object case_column(ArrowTextColumn& c) {
  CaseMaps maps;
  // Every code point of every present row is decoded to be mapped: the kernel refuses bytes that
  // are no UTF-8 itself.
  return texts_by_chunk(
      c, {.lock_free = kCaseTablesWithoutLock, .reads = Reads::code_points},
      [](std::int64_t bytes, Py_ssize_t) { return bytes + bytes / 4; },
      [&](const Chunk& k, Py_ssize_t row, ArrowTextBuilder& out, FirstBad& bad) {
        if (k.ascii) return ascii_chunk<R>(k, out);
        for (Py_ssize_t i = 0; i < k.length; ++i, ++row) {
          if (!k.valid(i)) {
            out.add_missing();
          } else if (!unicode_row<R>(k.cell(i), k.data_end, out, maps)) {
            bad.note(row);
            out.add_missing();
          }
        }
      });
}

template <std::size_t... I>
constexpr auto case_columns(std::index_sequence<I...>) {
  return std::array<py::object (*)(ArrowTextColumn&), sizeof...(I)>{case_column<kCaseRules[I]>...};
}

// ---- character classes ----

constexpr std::uint64_t kOnes = utf8::kOnes;
constexpr std::uint64_t kHigh = utf8::kHigh;

// 0x80 in every byte of `x` (bytes below 0x80) that lies in [lo, hi].
constexpr std::uint64_t bytes_in(std::uint64_t x, unsigned char lo, unsigned char hi) {
  return (x + kOnes * (0x80 - lo)) & ~(x + kOnes * (0x7F - hi)) & kHigh;
}

// The runs of ASCII bytes test C of every character passes (ascii_runs) as the sums bytes_in
// makes of them, read once; `count` 0 where there are more runs than that (read byte by byte).
struct SwarRuns {
  int count = 0;
  std::uint64_t from[AsciiRuns::kMostRuns] = {}, to[AsciiRuns::kMostRuns] = {};
};

template <const ClassTest& C>
const SwarRuns& swar_runs() {
  static const SwarRuns swar = [] {
    SwarRuns r;
    // The other tests read the case of ASCII letters, and have no runs.
    if constexpr (C.over == Over::every) {
      const AsciiRuns& runs = ascii_runs<C>();
      if (runs.count > AsciiRuns::kMostRuns) return r;
      r.count = runs.count;
      for (int k = 0; k < runs.count; ++k) {
        r.from[k] = kOnes * static_cast<std::uint64_t>(0x80 - runs.lo[k]);
        r.to[k] = kOnes * static_cast<std::uint64_t>(0x7F - runs.hi[k]);
      }
    }
    return r;
  }();
  return swar;
}

// 0x80 in every byte of `x` (bytes below 0x80) in one of the R runs of `r` (R 0: in test C's
// class, byte by byte).
template <const ClassTest& C, int R>
std::uint64_t class_bytes(std::uint64_t x, const SwarRuns& r) {
  std::uint64_t in = 0;
  if constexpr (R == 0) {
    const std::array<bool, 128>& pass = ascii_passes<C>();
    for (int b = 0; b < 8; ++b)
      if (pass[(x >> (8 * b)) & 0x7F]) in |= std::uint64_t{0x80} << (8 * b);
    return in;
  } else {
    for (int k = 0; k < R; ++k) in |= (x + r.from[k]) & ~(x + r.to[k]);
    return in & kHigh;
  }
}

enum class Ascii : std::uint8_t { no, yes, beyond };

// Whether an ASCII character may stand in a text that passes test C: in the class of a test of
// every character; no character of the other case for LOWER and UPPER.
template <const ClassTest& C>
bool ascii_may_pass(unsigned char b) {
  if constexpr (C.over == Over::every) return ascii_passes<C>()[b & 0x7F];
  else if constexpr (C.over == Over::lower) return !(b >= 'A' && b <= 'Z');
  else if constexpr (C.over == Over::upper) return !(b >= 'a' && b <= 'z');
  else return true;
}

// Test C on a text read as ASCII, eight bytes at a time (TITLE a byte at a time): `beyond` as
// soon as a byte past ASCII is seen and the answer is not known yet.
template <const ClassTest& C, int R = 0>
Ascii ascii_test(std::string_view t, const char* limit, const SwarRuns& runs) {
  if (t.empty()) return Ascii::no;
  const auto first = static_cast<unsigned char>(t[0]);
  if (first >= 0x80) return Ascii::beyond;
  if constexpr (C.over == Over::title) {
    bool cased = false, previous = false;
    for (const char ch : t) {
      const auto b = static_cast<unsigned char>(ch);
      if (b >= 0x80) return Ascii::beyond;
      if (static_cast<unsigned char>(b - 'A') < 26) {
        if (previous) return Ascii::no;
        previous = cased = true;
      } else if (static_cast<unsigned char>(b - 'a') < 26) {
        if (!previous) return Ascii::no;
        cased = true;
      } else {
        previous = false;
      }
    }
    return cased ? Ascii::yes : Ascii::no;
  } else {
    constexpr bool cased_test = C.over == Over::lower || C.over == Over::upper;
    std::uint64_t wanted = 0;
    bool beyond = false;
    for (size_t i = 0; i < t.size(); i += 8) {
      const size_t avail = t.size() - i;
      const std::uint64_t word = utf8::load_upto8(t.data() + i, avail, limit);
      // Bytes past ASCII belong to longer code points, whose classes are read elsewhere; the
      // ASCII bytes beside them are read here.
      const std::uint64_t high = word & kHigh;
      beyond |= high != 0;
      const std::uint64_t x = word & ~kHigh;
      const std::uint64_t present = (avail >= 8 ? kHigh : utf8::low_bytes(kHigh, avail)) & ~high;
      if constexpr (cased_test) {
        // One character of the other case answers at once, past ASCII or not.
        constexpr bool lower = C.over == Over::lower;
        if (bytes_in(x, lower ? 'A' : 'a', lower ? 'Z' : 'z') & present) return Ascii::no;
        wanted |= bytes_in(x, lower ? 'a' : 'A', lower ? 'z' : 'Z') & present;
      } else {
        // So does one ASCII character outside the class.
        if ((class_bytes<C, R>(x, runs) & present) != present) return Ascii::no;
      }
    }
    if (beyond) return Ascii::beyond;
    if constexpr (cased_test) return wanted ? Ascii::yes : Ascii::no;
    return Ascii::yes;
  }
}

// Test C on a text read as ASCII, with its runs' count fixed for the loop over its words.
template <const ClassTest& C>
Ascii ascii_test_with(std::string_view t, const char* limit, const SwarRuns& runs) {
  if constexpr (C.over == Over::every) {
    switch (runs.count) {
      case 1: return ascii_test<C, 1>(t, limit, runs);
      case 2: return ascii_test<C, 2>(t, limit, runs);
      case 3: return ascii_test<C, 3>(t, limit, runs);
      case 4: return ascii_test<C, 4>(t, limit, runs);
      default: break;
    }
  }
  return ascii_test<C>(t, limit, runs);
}

// The character classes of a code point (classes_of), kept per code point.
struct FillClasses {
  void operator()(Py_UCS4 c, ClassBits& bits) const { bits = classes_of(c); }
};
using Classes = Sequences<ClassBits, FillClasses>;

// Test C on any well-formed text, by the host's Unicode database; ill-formed bytes give
// Cell::ill_formed.
template <const ClassTest& C>
Cell unicode_test(std::string_view t, const char* limit, bool& out, Classes& classes) {
  out = false;
  if (t.empty()) return Cell::value;
  bool cased = false, previous = false, decided = false;
  const bool read = classes.each(t, limit, [&](const Classes::Slot& s, size_t, int) {
    const ClassBits bits = s.value;
    if constexpr (C.over == Over::lower || C.over == Over::upper) {
      constexpr bool lower = C.over == Over::lower;
      const bool up = bits & kUpperBit, low = bits & kLowerBit;
      if ((bits & kTitleBit) || (lower ? up : low)) return !(decided = true);
      cased |= lower ? low : up;
    } else if constexpr (C.over == Over::title) {
      if (bits & (kUpperBit | kTitleBit)) {
        if (previous) return !(decided = true);
        previous = cased = true;
      } else if (bits & kLowerBit) {
        if (!previous) return !(decided = true);
        previous = cased = true;
      } else {
        previous = false;
      }
    } else {
      if (!(bits & class_bit<C>())) return !(decided = true);
    }
    return true;
  });
  if (!read) return Cell::ill_formed;
  if (!decided) out = C.over == Over::every ? true : cased;
  return Cell::value;
}

// Whether a text whose first byte is `b` may pass test C: for ASCII the byte's own answer; for the
// first bytes of two-byte code points (U+0080 to U+07FF), whether one of those code points passes,
// as the host's database says (read once); any other byte may.
template <const ClassTest& C>
const std::array<bool, 256>& first_byte_passes() {
  static const std::array<bool, 256> pass = [] {
    std::array<bool, 256> p{};
    for (int b = 0; b < 256; ++b) p[b] = b >= 0x80 || ascii_may_pass<C>(static_cast<unsigned char>(b));
    if constexpr (C.over == Over::every) {
      for (int b = 0xC2; b < 0xE0; ++b) {
        bool any = false;
        for (Py_UCS4 c = static_cast<Py_UCS4>(b & 0x1F) << 6; c < (static_cast<Py_UCS4>(b & 0x1F) + 1) << 6 && !any; ++c)
          any = C.holds(c);
        p[b] = any;
      }
    }
    return p;
  }();
  return pass;
}

template <const ClassTest& C>
py::object class_column(ArrowTextColumn& c) {
  // Most rows are answered by their first bytes: the frame checks the rows' bytes first.
  return values_by_chunk<bool>(
      c, vmr::Answer::truths, {.split = Split::rows, .ascii = false},
      [&](const Chunk& k, bool* val, bool* msk, Py_ssize_t row, FirstBad& bad) {
        // The classes of the code points met, the host's pure functions of them, kept by each thread.
        thread_local Classes classes;
        const std::array<bool, 256>& first = first_byte_passes<C>();
        const SwarRuns& runs = swar_runs<C>();
        k.missing_into(msk);
        k.with_offsets([&](const auto* o) {
          // Most texts are answered by their first byte, in one loop over the rows; the others are
          // read whole.
          for (Py_ssize_t i = 0; i < k.length; ++i) {
            const auto n = o[i + 1] - o[i];
            val[i] = n > 0 && !msk[i] && first[static_cast<unsigned char>(k.data[o[i]])];
          }
          for (Py_ssize_t i = 0; i < k.length; ++i) {
            if (!val[i]) continue;
            const std::string_view t(k.data + o[i], static_cast<size_t>(o[i + 1] - o[i]));
            const Ascii a = ascii_test_with<C>(t, k.data_end, runs);
            if (a != Ascii::beyond) {
              val[i] = a == Ascii::yes;
            } else if (unicode_test<C>(t, k.data_end, val[i], classes) == Cell::ill_formed) {
              bad.note(row + i);
            }
          }
        });
      });
}

template <std::size_t... I>
constexpr auto class_columns(std::index_sequence<I...>) {
  return std::array<py::object (*)(ArrowTextColumn&), sizeof...(I)>{class_column<kClassTests[I]>...};
}

}  // namespace

bool arrow::upper_utf8(std::string_view t, bool ascii, std::string& out, CaseMaps& maps) {
  out.resize(6 * t.size() + 12 + 8);
  char* w = out.data();
  size_t k = 0;
  if (ascii) {
    for (const char ch : t) w[k++] = static_cast<char>(ascii_upper(static_cast<unsigned char>(ch)));
  } else if (!maps.each(t, t.data() + t.size(), [&](const CaseMaps::Slot& s, size_t, int) {
               k += static_cast<size_t>(s.value.write(CaseMap::upper, w + k));
               return true;
             })) {
    return false;
  }
  out.resize(k + 8);
  return true;
}

py::object arrow_case(ArrowTextColumn& c, const CaseRule& rule) {
  static constexpr auto columns = case_columns(std::make_index_sequence<std::size(kCaseRules)>{});
  return columns[case_rule_at(rule)](c);
}

py::object arrow_class(ArrowTextColumn& c, const ClassTest& test) {
  static constexpr auto columns = class_columns(std::make_index_sequence<std::size(kClassTests)>{});
  return columns[class_test_at(test)](c);
}

}  // namespace wrangle2::text
