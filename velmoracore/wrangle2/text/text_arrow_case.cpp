// The case family and the character-class tests on Arrow-held columns, by the host's rules: full
// case mappings, the final sigma, str.title's cased-character words, PROPER's letter words.
#include <cstring>
#include <string_view>

#include "text_arrow.hpp"
#include "text_forms.hpp"

namespace wrangle2::text {

using namespace arrow;

namespace arrow {

void CaseMaps::start() {
  entries_.resize(kSize);
  for (Entry& e : entries_) e.from = 0xFFFFFFFF;
}

void CaseMaps::fill(Entry& e, Py_UCS4 c) {
  namespace cp = vmr::cpython;
  e.from = c;
  e.cased = cp::is_cased(c);
  e.ignorable = cp::is_case_ignorable(c);
  e.upper = Py_UNICODE_ISUPPER(c);
  e.lower = Py_UNICODE_ISLOWER(c);
  e.alpha = Py_UNICODE_ISALPHA(c);
  int (*maps[4])(Py_UCS4, Py_UCS4*) = {cp::to_upper_full, cp::to_lower_full, cp::to_title_full, cp::to_folded_full};
  for (int m = 0; m < 4; ++m) {
    Py_UCS4 mapped[3];
    const int n = maps[m](c, mapped);
    int length = 0;
    for (int j = 0; j < n; ++j) length += utf8::encode(mapped[j], e.utf8[m] + length);
    e.length[m] = static_cast<std::uint8_t>(length);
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
  Py_UCS4 c = 0;
  bool found = false;
  while (end > 0) {
    size_t start;
    if (!utf8::code_point_before(t, end, start, c)) return false;
    end = start;
    if (!maps.at(c).ignorable) {
      found = true;
      break;
    }
  }
  if (!found || !maps.at(c).cased) return false;
  size_t i = at + 2;
  while (i < t.size()) {
    if (!utf8::next_code_point(t, i, c)) return false;
    const auto& e = maps.at(c);
    if (!e.ignorable) return !e.cased;
  }
  return true;
}

// One ASCII byte under rule R, given whether the character before it (in its text) is a letter:
// in ASCII the cased characters are the letters, so TITLE and PROPER start words alike.
template <Casing R>
inline unsigned char ascii_case(unsigned char b, bool letter_before) {
  if constexpr (R == Casing::upper) return ascii_upper(b);
  else if constexpr (R == Casing::lower || R == Casing::casefold) return ascii_lower(b);
  else if constexpr (R == Casing::swapcase) return ascii_letter(b) ? b ^ 0x20 : b;
  else return ascii_letter(b) ? (letter_before ? b | 0x20 : b & ~0x20) : b;
}

// An all-ASCII chunk mapped as one block of bytes (a loop the compiler vectorises), its rows
// keeping their offsets; missing rows keep their bytes, as Arrow allows. TITLE and PROPER then
// start each row as a new word.
template <Casing R>
void ascii_chunk(const Chunk& k, ArrowTextBuilder& out) {
  if (k.length == 0) return;
  const std::string_view all = k.block();
  const auto* in = reinterpret_cast<const unsigned char*>(all.data());
  const auto n = static_cast<std::int64_t>(all.size());
  auto* w = reinterpret_cast<unsigned char*>(out.room(n));
  constexpr bool words = R == Casing::title || R == Casing::proper;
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
template <Casing R>
bool unicode_row(std::string_view t, ArrowTextBuilder& out, CaseMaps& maps) {
  const auto n = static_cast<std::int64_t>(t.size());
  char* w = out.room(6 * n + 12);  // a code point of 2 bytes or more maps to at most 12
  std::int64_t k = 0;
  size_t i = 0;
  bool previous = false;  // TITLE: the character before is cased; PROPER: it is a letter
  auto lower_at = [&](Py_UCS4 cp, size_t at) {
    if (cp == 0x3A3) return utf8::encode(final_sigma(t, at, maps) ? 0x3C2 : 0x3C3, w + k);
    return maps.write(cp, CaseMaps::lower, w + k);
  };
  while (i < t.size()) {
    const auto b = static_cast<unsigned char>(t[i]);
    if (b < 0x80) {
      w[k++] = static_cast<char>(ascii_case<R>(b, previous));
      previous = ascii_letter(b);
      ++i;
      continue;
    }
    const size_t at = i;
    Py_UCS4 cp;
    if (!utf8::next_code_point(t, i, cp)) return false;
    auto keep = [&] {
      std::memcpy(w + k, t.data() + at, i - at);
      return static_cast<int>(i - at);
    };
    if constexpr (R == Casing::upper) {
      k += maps.write(cp, CaseMaps::upper, w + k);
    } else if constexpr (R == Casing::lower) {
      k += lower_at(cp, at);
    } else if constexpr (R == Casing::casefold) {
      k += maps.write(cp, CaseMaps::fold, w + k);
    } else if constexpr (R == Casing::swapcase) {
      const auto& e = maps.at(cp);
      k += e.upper ? lower_at(cp, at) : e.lower ? maps.write(cp, CaseMaps::upper, w + k) : keep();
    } else if constexpr (R == Casing::title) {
      const bool cased = maps.at(cp).cased;
      k += previous ? lower_at(cp, at) : maps.write(cp, CaseMaps::title, w + k);
      previous = cased;
    } else {
      const bool letter = maps.at(cp).alpha;
      k += !letter ? keep() : previous ? lower_at(cp, at) : maps.write(cp, CaseMaps::upper, w + k);
      previous = letter;
    }
  }
  out.commit(k);
  return true;
}

template <Casing R>
py::object case_column(ArrowTextColumn& c) {
  CaseMaps maps;
  return texts_by_chunk(
      c, kCaseTablesWithoutLock, [](std::int64_t bytes, Py_ssize_t) { return bytes + bytes / 4; },
      [&](const Chunk& k, Py_ssize_t row, ArrowTextBuilder& out, FirstBad& bad) {
        if (k.ascii) return ascii_chunk<R>(k, out);
        for (Py_ssize_t i = 0; i < k.length; ++i, ++row) {
          if (!k.valid(i)) {
            out.add_missing();
          } else if (!unicode_row<R>(k.cell(i), out, maps)) {
            bad.note(row);
            out.add_missing();
          }
        }
      });
}

// ---- character classes ----

constexpr std::uint64_t kOnes = utf8::kOnes;
constexpr std::uint64_t kHigh = utf8::kHigh;

// 0x80 in every byte of `x` (bytes below 0x80) that lies in [lo, hi].
constexpr std::uint64_t bytes_in(std::uint64_t x, unsigned char lo, unsigned char hi) {
  return (x + kOnes * (0x80 - lo)) & ~(x + kOnes * (0x7F - hi)) & kHigh;
}

// The bytes of an ASCII word in the class of test T (the tests that hold for every character).
template <Test T>
std::uint64_t class_bits(std::uint64_t x) {
  const std::uint64_t digits = bytes_in(x, '0', '9');
  if constexpr (T == Test::digit || T == Test::numeric || T == Test::decimal) return digits;
  const std::uint64_t letters = bytes_in(x | (kOnes * 0x20), 'a', 'z');
  if constexpr (T == Test::alpha) return letters;
  else if constexpr (T == Test::alnum) return letters | digits;
  else return bytes_in(x, 0x09, 0x0D) | bytes_in(x, 0x1C, 0x20);  // str.isspace in ASCII
}

// Test T on an ASCII text, eight bytes at a time (TITLE a byte at a time).
template <Test T>
bool ascii_test(std::string_view t, const char* limit) {
  if (t.empty()) return false;
  if constexpr (T == Test::title) {
    bool cased = false, previous = false;
    for (const char ch : t) {
      const auto b = static_cast<unsigned char>(ch);
      if (static_cast<unsigned char>(b - 'A') < 26) {
        if (previous) return false;
        previous = cased = true;
      } else if (static_cast<unsigned char>(b - 'a') < 26) {
        if (!previous) return false;
        cased = true;
      } else {
        previous = false;
      }
    }
    return cased;
  } else {
    std::uint64_t wanted = 0, unwanted = 0;
    for (size_t i = 0; i < t.size(); i += 8) {
      const size_t avail = t.size() - i;
      const std::uint64_t x = utf8::load_upto8(t.data() + i, avail, limit);
      const std::uint64_t present = avail >= 8 ? kHigh : utf8::low_bytes(kHigh, avail);
      if constexpr (T == Test::lower || T == Test::upper) {
        const std::uint64_t up = bytes_in(x, 'A', 'Z'), low = bytes_in(x, 'a', 'z');
        unwanted |= T == Test::lower ? up : low;
        wanted |= T == Test::lower ? low : up;
      } else {
        if ((class_bits<T>(x) & present) != present) return false;
      }
    }
    if constexpr (T == Test::lower || T == Test::upper) return !unwanted && wanted;
    return true;
  }
}

// Test T beyond ASCII, by the host's Unicode database; ill-formed bytes give Cell::ill_formed.
template <Test T>
Cell unicode_test(std::string_view t, bool& out) {
  out = false;
  if (t.empty()) return Cell::value;
  size_t i = 0;
  Py_UCS4 c;
  bool cased = false, previous = false;
  while (i < t.size()) {
    if (!utf8::next_code_point(t, i, c)) return Cell::ill_formed;
    if constexpr (T == Test::lower || T == Test::upper) {
      const bool up = Py_UNICODE_ISUPPER(c), low = Py_UNICODE_ISLOWER(c);
      if (Py_UNICODE_ISTITLE(c) || (T == Test::lower ? up : low)) return Cell::value;
      cased |= T == Test::lower ? low : up;
    } else if constexpr (T == Test::title) {
      if (Py_UNICODE_ISUPPER(c) || Py_UNICODE_ISTITLE(c)) {
        if (previous) return Cell::value;
        previous = cased = true;
      } else if (Py_UNICODE_ISLOWER(c)) {
        if (!previous) return Cell::value;
        previous = cased = true;
      } else {
        previous = false;
      }
    } else {
      bool ok;
      switch (T) {
        case Test::alnum: ok = Py_UNICODE_ISALNUM(c); break;
        case Test::alpha: ok = Py_UNICODE_ISALPHA(c); break;
        case Test::digit: ok = Py_UNICODE_ISDIGIT(c); break;
        case Test::space: ok = Py_UNICODE_ISSPACE(c); break;
        case Test::numeric: ok = Py_UNICODE_ISNUMERIC(c); break;
        default: ok = Py_UNICODE_ISDECIMAL(c); break;
      }
      if (!ok) return Cell::value;
    }
  }
  out = T == Test::lower || T == Test::upper || T == Test::title ? cased : true;
  return Cell::value;
}

template <Test T>
py::object class_column(ArrowTextColumn& c) {
  return values_by_row<bool>(c, true, [](std::string_view t, const Chunk& k, bool& out) {
    if (k.ascii) {
      out = ascii_test<T>(t, k.data_end);
      return Cell::value;
    }
    return unicode_test<T>(t, out);
  });
}

}  // namespace

bool arrow::upper_utf8(std::string_view t, bool ascii, std::string& out, CaseMaps& maps) {
  out.resize(6 * t.size() + 12 + 8);
  char* w = out.data();
  size_t k = 0, i = 0;
  while (i < t.size()) {
    const auto b = static_cast<unsigned char>(t[i]);
    if (ascii || b < 0x80) {
      w[k++] = static_cast<char>(ascii_upper(b));
      ++i;
      continue;
    }
    Py_UCS4 cp;
    if (!utf8::next_code_point(t, i, cp)) return false;
    k += static_cast<size_t>(maps.write(cp, CaseMaps::upper, w + k));
  }
  out.resize(k + 8);
  return true;
}

py::object arrow_case(ArrowTextColumn& c, Casing rule) {
  switch (rule) {
    case Casing::upper: return case_column<Casing::upper>(c);
    case Casing::lower: return case_column<Casing::lower>(c);
    case Casing::casefold: return case_column<Casing::casefold>(c);
    case Casing::swapcase: return case_column<Casing::swapcase>(c);
    case Casing::title: return case_column<Casing::title>(c);
    case Casing::proper: return case_column<Casing::proper>(c);
  }
  return py::object();
}

py::object arrow_class(ArrowTextColumn& c, Test test) {
  switch (test) {
    case Test::alnum: return class_column<Test::alnum>(c);
    case Test::alpha: return class_column<Test::alpha>(c);
    case Test::digit: return class_column<Test::digit>(c);
    case Test::space: return class_column<Test::space>(c);
    case Test::lower: return class_column<Test::lower>(c);
    case Test::upper: return class_column<Test::upper>(c);
    case Test::title: return class_column<Test::title>(c);
    case Test::numeric: return class_column<Test::numeric>(c);
    case Test::decimal: return class_column<Test::decimal>(c);
  }
  return py::object();
}

}  // namespace wrangle2::text
