#include "text_kernels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "text_case_rules.hpp"
#include "text_class_tests.hpp"
#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/interop/errors.hpp"

namespace wrangle2::text {
namespace {

struct View {
  int kind;
  const void* data;
  Py_ssize_t length;
  explicit View(PyObject* s)
      : kind(PyUnicode_KIND(s)), data(PyUnicode_DATA(s)), length(PyUnicode_GET_LENGTH(s)) {}
  Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

// Scratch space for building one result, reused across calls on the thread. Up to
// kKeptScratch code points (4 MB) stay for the next call; a larger buffer, made for one long
// text, is given back when the result is built.
constexpr size_t kKeptScratch = size_t{1} << 20;

class Scratch {
 public:
  explicit Scratch(Py_ssize_t n) : buffer_(thread_buffer()) {
    if (buffer_.size() < static_cast<size_t>(n)) buffer_.resize(static_cast<size_t>(n));
  }
  ~Scratch() {
    if (buffer_.size() > kKeptScratch) std::vector<Py_UCS4>().swap(buffer_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  Py_UCS4* data() { return buffer_.data(); }
  Py_UCS4& operator[](Py_ssize_t i) { return buffer_[static_cast<size_t>(i)]; }

 private:
  static std::vector<Py_UCS4>& thread_buffer() {
    thread_local std::vector<Py_UCS4> buffer;
    return buffer;
  }
  std::vector<Py_UCS4>& buffer_;
};

PyObject* from_ucs4(const Py_UCS4* data, Py_ssize_t n) {
  return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, data, n);
}

// A text of the code points in `data`, whose OR is `bits`: the storage width follows from the
// highest bit set, and one pass writes it.
PyObject* narrowed(const Py_UCS4* data, Py_ssize_t n, Py_UCS4 bits) {
  const Py_UCS4 maxchar = bits < 0x80 ? 0x7F : bits < 0x100 ? 0xFF : bits < 0x10000 ? 0xFFFF : 0x10FFFF;
  if (maxchar == 0xFFFF || maxchar == 0xFF) return from_ucs4(data, n);  // may still fit a narrower width
  PyObject* out = PyUnicode_New(n, maxchar);
  if (!out) return nullptr;
  if (maxchar == 0x7F) {
    Py_UCS1* w = PyUnicode_1BYTE_DATA(out);
    for (Py_ssize_t i = 0; i < n; ++i) w[i] = static_cast<Py_UCS1>(data[i]);
  } else {
    Py_UCS4* w = PyUnicode_4BYTE_DATA(out);
    for (Py_ssize_t i = 0; i < n; ++i) w[i] = data[i];
  }
  return out;
}

// The host's final-sigma rule for U+03A3 at position i.
Py_UCS4 capital_sigma(const View& v, Py_ssize_t i) {
  Py_ssize_t j;
  Py_UCS4 c = 0;
  for (j = i - 1; j >= 0; --j) {
    c = v[j];
    if (!vmr::cpython::is_case_ignorable(c)) break;
  }
  bool final_sigma = j >= 0 && vmr::cpython::is_cased(c);
  if (final_sigma && i + 1 < v.length) {
    for (j = i + 1; j < v.length; ++j) {
      c = v[j];
      if (!vmr::cpython::is_case_ignorable(c)) break;
    }
    final_sigma = j == v.length || !vmr::cpython::is_cased(c);
  }
  return final_sigma ? 0x3C2 : 0x3C3;
}

inline bool ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool ascii_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline bool ascii_letter(unsigned char c) { return ascii_upper(c) || ascii_lower(c); }

// ASCII texts map one byte to one byte under every rule, so they are mapped eight bytes at a
// time: each map's test becomes a mask of the bytes it changes, and the case bit (0x20) of those
// bytes is flipped. The bytes go straight into the new text; a text that comes out unchanged is
// handed back as it is.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
constexpr std::uint64_t kCaseBits = kOnes * 0x20;

// 0x80 in every byte of `x` (bytes below 0x80) that lies in [lo, hi]; no sum carries into the
// next byte, because both addends stay below 0x100.
constexpr std::uint64_t bytes_in(std::uint64_t x, unsigned char lo, unsigned char hi) {
  const std::uint64_t at_least_lo = x + kOnes * (0x80 - lo);
  const std::uint64_t above_hi = x + kOnes * (0x7F - hi);
  return at_least_lo & ~above_hi & kHigh;
}

// The case bits map `m` flips in the eight ASCII bytes of `x` (in ASCII the title-case map is the
// upper-case one, the folded map the lower-case one).
template <CaseMap M>
inline std::uint64_t ascii_flips8(std::uint64_t x) {
  if constexpr (M == CaseMap::upper || M == CaseMap::title) return bytes_in(x, 'a', 'z') >> 2;
  else if constexpr (M == CaseMap::lower || M == CaseMap::fold) return bytes_in(x, 'A', 'Z') >> 2;
  else if constexpr (M == CaseMap::swap) return bytes_in(x | kCaseBits, 'a', 'z') >> 2;
  else return 0;
}

// The eight mapped bytes of `x`. `letter_before` carries, in bit 7, whether the byte before `x`
// is a letter (rules with words: in ASCII a cased character is a letter, so both kinds of word
// start alike).
template <const CaseRule& R>
inline std::uint64_t ascii_map8(std::uint64_t x, std::uint64_t& letter_before) {
  if constexpr (R.words == Words::none) {
    return x ^ ascii_flips8<R.first>(x);
  } else {
    const std::uint64_t letters = bytes_in(x | kCaseBits, 'a', 'z');
    const std::uint64_t in_word = ((letters << 8) | letter_before) >> 2;
    letter_before = letters >> 56;
    return x ^ ((ascii_flips8<R.inside>(x) & in_word) | (ascii_flips8<R.first>(x) & ~in_word));
  }
}

// Up to seven bytes as the low bytes of a word (the rest NUL, no letters) and back, with two
// overlapping reads or writes instead of a loop per byte: the overlap holds the same bytes.
inline std::uint64_t load_short(const Py_UCS1* p, Py_ssize_t n) {
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return std::uint64_t{lo} | (std::uint64_t{hi} << (8 * (n - 4)));
  }
  return std::uint64_t{p[0]} | (std::uint64_t{p[n / 2]} << (8 * (n / 2))) | (std::uint64_t{p[n - 1]} << (8 * (n - 1)));
}

inline void store_short(Py_UCS1* p, Py_ssize_t n, std::uint64_t x) {
  if (n >= 4) {
    const auto lo = static_cast<std::uint32_t>(x), hi = static_cast<std::uint32_t>(x >> (8 * (n - 4)));
    std::memcpy(p, &lo, 4);
    std::memcpy(p + n - 4, &hi, 4);
    return;
  }
  p[0] = static_cast<Py_UCS1>(x);
  p[n / 2] = static_cast<Py_UCS1>(x >> (8 * (n / 2)));
  p[n - 1] = static_cast<Py_UCS1>(x >> (8 * (n - 1)));
}

template <const CaseRule& R>
PyObject* ascii_case(PyObject* s) {
  const auto* in = PyUnicode_1BYTE_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  PyObject* out = PyUnicode_New(n, 127);
  if (!out) return nullptr;
  auto* w = PyUnicode_1BYTE_DATA(out);
  std::uint64_t letter_before = 0, changed = 0;
  if (n < 8) {
    if (n > 0) {
      const std::uint64_t x = load_short(in, n);
      const std::uint64_t y = ascii_map8<R>(x, letter_before);
      changed = x ^ y;
      store_short(w, n, y);
    }
  } else {
    Py_ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x;
      std::memcpy(&x, in + i, 8);
      const std::uint64_t y = ascii_map8<R>(x, letter_before);
      changed |= x ^ y;
      std::memcpy(w + i, &y, 8);
    }
    if (i < n) {
      // The last eight bytes again, overlapping what is written: each byte maps to the same
      // byte, given whether the byte before the eight is a letter.
      const Py_UCS1 c = in[n - 9];
      letter_before = static_cast<unsigned char>((c | 0x20) - 'a') < 26 ? 0x80 : 0;
      std::uint64_t x;
      std::memcpy(&x, in + n - 8, 8);
      const std::uint64_t y = ascii_map8<R>(x, letter_before);
      changed |= x ^ y;
      std::memcpy(w + n - 8, &y, 8);
    }
  }
  if (changed) return out;
  Py_DECREF(out);
  return Py_NewRef(s);
}

template <const CaseRule& R>
PyObject* unicode_case(PyObject* s) {
  const View v(s);
  Scratch buf(3 * v.length);
  Py_UCS4* res = buf.data();
  Py_ssize_t k = 0;
  Py_UCS4 maxchar = 0;
  bool in_word = false;  // the character before continues a word
  for (Py_ssize_t i = 0; i < v.length; ++i) {
    const Py_UCS4 c = v[i];
    const bool letter = reads_letters(R) && Py_UNICODE_ISALPHA(c);
    const CaseMap m = map_at(R, letter, in_word);
    if constexpr (R.words != Words::none) in_word = continues_word(R, reads_cased(R) && vmr::cpython::is_cased(c), letter);
    Py_UCS4 mapped[3];
    int n;
    if (lowers(R) && c == 0x3A3 && (m == CaseMap::lower || m == CaseMap::swap)) {
      mapped[0] = capital_sigma(v, i);
      n = 1;
    } else {
      n = full_map(m, c, mapped);
    }
    for (int j = 0; j < n; ++j) {
      maxchar |= mapped[j];
      res[k++] = mapped[j];
    }
  }
  return narrowed(res, k, maxchar);
}

template <const CaseRule& R>
PyObject* change_case(PyObject* s) {
  if (PyUnicode_IS_ASCII(s)) return ascii_case<R>(s);
  return unicode_case<R>(s);
}

template <std::size_t... I>
constexpr auto case_kernels(std::index_sequence<I...>) {
  return std::array<PyObject* (*)(PyObject*), sizeof...(I)>{change_case<kCaseRules[I]>...};
}

// SEARCH's folding: the host's str.upper, outside the table of rules.
constexpr CaseRule kUpperCase{.name = "UPPER", .method = "upper", .first = CaseMap::upper};

bool is_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }

}  // namespace

PyObject* change_case(PyObject* s, const CaseRule& rule) {
  static constexpr auto kernels = case_kernels(std::make_index_sequence<std::size(kCaseRules)>{});
  return kernels[case_rule_at(rule)](s);
}

PyObject* upper(PyObject* s) { return change_case<kUpperCase>(s); }

namespace {

// Test C on one host text, by the host's rule: ASCII texts by its answers on ASCII, read once.
template <const ClassTest& C>
bool class_kernel(PyObject* s) {
  const View v(s);
  if (v.length == 0) return false;
  const bool ascii = PyUnicode_IS_ASCII(s);
  const auto* bytes = PyUnicode_1BYTE_DATA(s);
  if constexpr (C.over == Over::every) {
    if (ascii) {
      const std::array<bool, 128>& pass = ascii_passes<C>();
      for (Py_ssize_t i = 0; i < v.length; ++i)
        if (!pass[bytes[i]]) return false;
      return true;
    }
    for (Py_ssize_t i = 0; i < v.length; ++i)
      if (!C.holds(v[i])) return false;
    return true;
  } else {
    auto up = [&](Py_ssize_t i) { return ascii ? ascii_upper(bytes[i]) : bool(Py_UNICODE_ISUPPER(v[i])); };
    auto low = [&](Py_ssize_t i) { return ascii ? ascii_lower(bytes[i]) : bool(Py_UNICODE_ISLOWER(v[i])); };
    auto title = [&](Py_ssize_t i) { return !ascii && Py_UNICODE_ISTITLE(v[i]); };
    bool cased = false;
    if constexpr (C.over == Over::title) {
      bool previous = false;
      for (Py_ssize_t i = 0; i < v.length; ++i) {
        if (up(i) || title(i)) {
          if (previous) return false;
          previous = cased = true;
        } else if (low(i)) {
          if (!previous) return false;
          previous = cased = true;
        } else {
          previous = false;
        }
      }
    } else {
      constexpr bool lower = C.over == Over::lower;
      for (Py_ssize_t i = 0; i < v.length; ++i) {
        const bool u = up(i), l = low(i);
        if (title(i) || (lower ? u : l)) return false;
        cased |= lower ? l : u;
      }
    }
    return cased;
  }
}

template <std::size_t... I>
constexpr auto class_kernels(std::index_sequence<I...>) {
  return std::array<bool (*)(PyObject*), sizeof...(I)>{class_kernel<kClassTests[I]>...};
}

}  // namespace

bool is_class(PyObject* s, const ClassTest& test) {
  static constexpr auto kernels = class_kernels(std::make_index_sequence<std::size(kClassTests)>{});
  return kernels[class_test_at(test)](s);
}

PyObject* trim(PyObject* s) {
  const View v(s);
  Py_ssize_t a = 0, b = v.length;
  while (a < b && is_space(v[a])) ++a;
  while (b > a && is_space(v[b - 1])) --b;
  bool doubled = false;
  for (Py_ssize_t i = a + 1; i < b && !doubled; ++i) doubled = v[i] == ' ' && v[i - 1] == ' ';
  if (!doubled) {
    if (a == 0 && b == v.length) return Py_NewRef(s);
    return PyUnicode_Substring(s, a, b);
  }
  Scratch buf(b - a);
  Py_ssize_t k = 0;
  for (Py_ssize_t i = a; i < b; ++i) {
    const Py_UCS4 c = v[i];
    if (c == ' ' && k > 0 && buf[k - 1] == ' ') continue;
    buf[k++] = c;
  }
  return from_ucs4(buf.data(), k);
}

PyObject* strip(PyObject* s, PyObject* chars, Side side) {
  if (chars != Py_None) return vmr::cpython::strip_chars(s, static_cast<vmr::cpython::StripSide>(side), chars);
  const View v(s);
  Py_ssize_t a = 0, b = v.length;
  if (side != Side::right)
    while (a < b && is_space(v[a])) ++a;
  if (side != Side::left)
    while (b > a && is_space(v[b - 1])) --b;
  if (a == 0 && b == v.length) return Py_NewRef(s);
  return PyUnicode_Substring(s, a, b);
}

PyObject* clean(PyObject* s) {
  const View v(s);
  auto control = [](Py_UCS4 c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); };
  Py_ssize_t first = 0;
  while (first < v.length && !control(v[first])) ++first;
  if (first == v.length) return Py_NewRef(s);
  Scratch buf(v.length);
  Py_ssize_t k = 0;
  for (Py_ssize_t i = 0; i < v.length; ++i)
    if (!control(v[i])) buf[k++] = v[i];
  return from_ucs4(buf.data(), k);
}

bool slice_index(PyObject* v, Py_ssize_t& out) {
  if (v == Py_None) return true;
  if (PyLong_CheckExact(v) || PyIndex_Check(v)) {
    Py_ssize_t x = PyNumber_AsSsize_t(v, nullptr);
    if (x == -1 && PyErr_Occurred()) return false;
    out = x;
    return true;
  }
  PyErr_SetString(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
  return false;
}

PyObject* slice(PyObject* s, Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const Py_ssize_t count = PySlice_AdjustIndices(n, &start, &stop, step);
  if (step == 1) {
    if (count <= 0) return PyUnicode_New(0, 0);
    if (start == 0 && stop == n) return Py_NewRef(s);
    return PyUnicode_Substring(s, start, stop);
  }
  if (PyUnicode_IS_ASCII(s)) {
    PyObject* out = PyUnicode_New(count, 127);
    if (!out) return nullptr;
    const Py_UCS1* in = PyUnicode_1BYTE_DATA(s);
    Py_UCS1* w = PyUnicode_1BYTE_DATA(out);
    for (Py_ssize_t i = 0, j = start; i < count; ++i, j += step) w[i] = in[j];
    return out;
  }
  const View v(s);
  Scratch buf(count);
  for (Py_ssize_t i = 0, j = start; i < count; ++i, j += step) buf[i] = v[j];
  return from_ucs4(buf.data(), count);
}

PyObject* slice_replace(PyObject* s, PyObject* start, PyObject* stop, PyObject* repl) {
  // x[start:stop] decides whether the piece is empty; an empty piece inserts at `start`.
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  Py_ssize_t a = 0, b = PY_SSIZE_T_MAX;
  if (!slice_index(start, a) || !slice_index(stop, b)) return nullptr;
  Py_ssize_t pa = a, pb = b;
  const bool empty_piece = PySlice_AdjustIndices(n, &pa, &pb, 1) <= 0;
  Py_ssize_t head_stop = a, tail_start = empty_piece ? a : b;
  if (start == Py_None) head_stop = 0;
  if (empty_piece && start == Py_None) tail_start = 0;
  PyObject* head = start == Py_None ? PyUnicode_New(0, 0) : slice(s, 0, head_stop, 1);
  if (!head) return nullptr;
  PyObject* tail = stop == Py_None ? PyUnicode_New(0, 0) : slice(s, tail_start, PY_SSIZE_T_MAX, 1);
  if (!tail) {
    Py_DECREF(head);
    return nullptr;
  }
  PyObject* front = PyUnicode_Concat(head, repl);
  Py_DECREF(head);
  if (!front) {
    Py_DECREF(tail);
    return nullptr;
  }
  PyObject* out = PyUnicode_Concat(front, tail);
  Py_DECREF(front);
  Py_DECREF(tail);
  return out;
}

Py_ssize_t repeat_count(PyObject* n, Py_ssize_t text_length, bool& missing) {
  missing = false;
  Py_ssize_t copies = 0;
  if (PyFloat_Check(n)) {
    const double d = PyFloat_AS_DOUBLE(n);
    if (std::isnan(d)) {
      missing = true;
      return 0;
    }
    // The loop appends while the counter is below n: ceil(n) copies for a positive n.
    const double c = d > 0 ? std::ceil(d) : 0.0;
    copies = c > static_cast<double>(PY_SSIZE_T_MAX) ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(c);
  } else if (PyIndex_Check(n)) {
    copies = PyNumber_AsSsize_t(n, nullptr);
    if (copies == -1 && PyErr_Occurred()) return -1;
    if (copies < 0) copies = 0;
  } else {
    PyObject* zero = PyLong_FromLong(0);
    if (!zero) return -1;
    const int below = PyObject_RichCompareBool(zero, n, Py_LT);
    Py_DECREF(zero);
    if (below < 0) return -1;
    if (below) PyErr_Format(PyExc_TypeError, "can't multiply sequence by non-int of type '%.200s'", Py_TYPE(n)->tp_name);
    return below ? -1 : 0;
  }
  if (text_length > 0 && copies > kMaxRepeatLength / text_length) {
    PyErr_Format(PyExc_ValueError, "REPT would make a text longer than %zd characters", kMaxRepeatLength);
    return -1;
  }
  return copies;
}

PyObject* repeat(PyObject* s, Py_ssize_t copies) {
  if (copies <= 0 || PyUnicode_GET_LENGTH(s) == 0) return PyUnicode_New(0, 0);
  if (copies == 1) return Py_NewRef(s);
  return PySequence_Repeat(s, copies);
}

PyObject* substitute_instance(PyObject* s, PyObject* old_text, PyObject* new_text, Py_ssize_t n) {
  const Py_ssize_t len = PyUnicode_GET_LENGTH(s), m = PyUnicode_GET_LENGTH(old_text);
  if (n <= 0) return Py_NewRef(s);
  Py_ssize_t at = -1, from = 0;
  for (Py_ssize_t k = 0; k < n; ++k) {
    if (from > len) return Py_NewRef(s);
    at = PyUnicode_Find(s, old_text, from, len, 1);
    if (at == -2) return nullptr;
    if (at < 0) return Py_NewRef(s);
    from = at + (m > 0 ? m : 1);
  }
  PyObject* head = PyUnicode_Substring(s, 0, at);
  if (!head) return nullptr;
  PyObject* tail = PyUnicode_Substring(s, at + m, len);
  if (!tail) {
    Py_DECREF(head);
    return nullptr;
  }
  PyObject* front = PyUnicode_Concat(head, new_text);
  Py_DECREF(head);
  PyObject* out = front ? PyUnicode_Concat(front, tail) : nullptr;
  Py_XDECREF(front);
  Py_DECREF(tail);
  return out;
}

int replacement_too_long(PyObject* s, PyObject* old_text, PyObject* new_text, Py_ssize_t count) {
  const Py_ssize_t len = PyUnicode_GET_LENGTH(s), m = PyUnicode_GET_LENGTH(old_text);
  const Py_ssize_t grow = PyUnicode_GET_LENGTH(new_text) - m;
  if (grow <= 0 || count == 0) return 0;
  // k occurrences make len + k * grow characters; a text already past the bound may not grow.
  auto passes = [&](Py_ssize_t k) { return k > 0 && (len > kMaxRepeatLength || k > (kMaxRepeatLength - len) / grow); };
  // An empty old text occurs before every code point and at the end.
  Py_ssize_t most = m == 0 ? len + 1 : len / m;
  if (count > 0) most = std::min(most, count);
  if (!passes(most)) return 0;
  Py_ssize_t found = PyUnicode_Count(s, old_text, 0, PY_SSIZE_T_MAX);
  if (found < 0) return -1;
  if (count > 0) found = std::min(found, count);
  return passes(found) ? 1 : 0;
}

bool is_literal_pattern(PyObject* pat) {
  const View v(pat);
  for (Py_ssize_t i = 0; i < v.length; ++i) {
    switch (v[i]) {
      case '.': case '^': case '$': case '*': case '+': case '?': case '{': case '}':
      case '[': case ']': case '\\': case '|': case '(': case ')':
        return false;
      default: break;
    }
  }
  return true;
}

}  // namespace wrangle2::text
