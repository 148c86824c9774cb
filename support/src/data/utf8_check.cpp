#include "velmoracore/support/data/utf8_check.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vmr {
namespace {

// Well-formed UTF-8 as a shift-based automaton: each state is a bit offset, and the row of a byte
// holds, at every state's offset, the state that byte leads to from there. A byte costs one load
// that does not wait on the state and one shift, where decoding would branch on every code point.
namespace utf8_automaton {
enum State : std::uint8_t { accept, one_more, two_more, three_more, after_e0, after_ed, after_f0, after_f4, reject, count };
constexpr State next(State s, unsigned b) {
  const bool cont = b >= 0x80 && b < 0xC0;
  switch (s) {
    case accept:
      if (b < 0x80) return accept;
      if (b >= 0xC2 && b < 0xE0) return one_more;
      if (b == 0xE0) return after_e0;  // no overlong forms
      if (b == 0xED) return after_ed;  // no surrogates
      if (b >= 0xE1 && b < 0xF0) return two_more;
      if (b == 0xF0) return after_f0;  // no overlong forms
      if (b >= 0xF1 && b < 0xF4) return three_more;
      if (b == 0xF4) return after_f4;  // nothing past U+10FFFF
      return reject;
    case one_more: return cont ? accept : reject;
    case two_more: return cont ? one_more : reject;
    case three_more: return cont ? two_more : reject;
    case after_e0: return b >= 0xA0 && b < 0xC0 ? one_more : reject;
    case after_ed: return b >= 0x80 && b < 0xA0 ? one_more : reject;
    case after_f0: return b >= 0x90 && b < 0xC0 ? two_more : reject;
    case after_f4: return b >= 0x80 && b < 0x90 ? two_more : reject;
    default: return reject;
  }
}
constexpr auto kRows = [] {
  std::array<std::uint64_t, 256> rows{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned s = 0; s < count; ++s) rows[b] |= std::uint64_t{6u * next(static_cast<State>(s), b)} << (6 * s);
  return rows;
}();
}  // namespace utf8_automaton

// Whether `n` bytes from `p` are well-formed UTF-8: runs of ASCII sixteen bytes at a time, the
// rest through the automaton.
bool well_formed_utf8_scalar(const unsigned char* p, std::int64_t n) {
  using namespace utf8_automaton;
  std::uint64_t state = 0;
  std::int64_t i = 0;
  while (i < n) {
    if (state == 0 && i + 16 <= n) {
      std::uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if (((a | b) & 0x8080808080808080ULL) == 0) {
        i += 16;
        continue;
      }
    }
    const std::int64_t end = std::min(n, i + 64);
    for (; i < end; ++i) state = (kRows[p[i]] >> state) & 63;
    if (state == 6u * reject) return false;
  }
  return state == 0;
}

#if defined(__x86_64__)
// The rules of UTF-8 as three tables of 16 bytes: each pair of bytes is looked up by the high and
// low half of the first and the high half of the second, and the bits the three rows share are the
// rules the pair breaks; the third and fourth bytes of longer sequences are checked on their own.
namespace utf8_rules {
constexpr char kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2, kTooLarge = 1 << 3, kSurrogate = 1 << 4,
               kOverlong2 = 1 << 5, kTooLarge1000 = 1 << 6, kOverlong4 = 1 << 6, kTwoConts = char(1 << 7),
               kCarry = kTooShort | kTooLong | kTwoConts, kLarge = kCarry | kTooLarge | kTooLarge1000;
alignas(16) constexpr char kHigh1[16] = {kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                                         kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                                         kTooShort | kOverlong3 | kSurrogate,
                                         kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
alignas(16) constexpr char kLow1[16] = {kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
                                        kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
                                        kLarge | kSurrogate, kLarge, kLarge};
alignas(16) constexpr char kHigh2[16] = {kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                                         kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
                                         kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
                                         kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
                                         kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort,
                                         kTooShort, kTooShort};
}  // namespace utf8_rules

// The bits of the 16 bytes of `input` (the 16 before it in `previous`) that break the rules.
__attribute__((target("ssse3"))) inline __m128i utf8_errors(__m128i input, __m128i previous) {
  using namespace utf8_rules;
  const __m128i high1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kHigh1));
  const __m128i low1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kLow1));
  const __m128i high2 = _mm_load_si128(reinterpret_cast<const __m128i*>(kHigh2));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
  const __m128i pairs = _mm_and_si128(
      _mm_and_si128(_mm_shuffle_epi8(high1, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                    _mm_shuffle_epi8(low1, _mm_and_si128(prev1, nibble))),
      _mm_shuffle_epi8(high2, _mm_and_si128(_mm_srli_epi16(input, 4), nibble)));
  const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 14), _mm_set1_epi8(char(0xE0 - 0x80)));
  const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 13), _mm_set1_epi8(char(0xF0 - 0x80)));
  const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(char(0x80)));
  return _mm_xor_si128(must_continue, pairs);
}

// Whether `n` bytes from `p` are well-formed UTF-8, sixteen bytes at a time.
__attribute__((target("ssse3"))) bool well_formed_utf8_ssse3(const unsigned char* p, std::int64_t n) {
  __m128i error = _mm_setzero_si128(), previous = _mm_setzero_si128(), open = _mm_setzero_si128();
  // Bytes at the end of a step that start a sequence longer than the bytes left after them.
  const __m128i last_leads = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, char(0xF0 - 1),
                                           char(0xE0 - 1), char(0xC0 - 1));
  std::int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // Two steps at a time; when both are ASCII, the only rule they can break is a sequence the
    // step before them left open.
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    if (_mm_movemask_epi8(_mm_or_si128(first, second)) == 0) {
      error = _mm_or_si128(error, open);
    } else {
      error = _mm_or_si128(error, _mm_or_si128(utf8_errors(first, previous), utf8_errors(second, first)));
      open = _mm_subs_epu8(second, last_leads);
    }
    previous = second;
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    error = _mm_or_si128(error, utf8_errors(input, previous));
    previous = input;
  }
  if (i < n) {
    alignas(16) unsigned char tail[16] = {};
    std::memcpy(tail, p + i, static_cast<size_t>(n - i));
    const __m128i input = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    error = _mm_or_si128(error, utf8_errors(input, previous));
    previous = input;
  }
  // a sequence cut off at the end: the zeros after it are too short a continuation
  error = _mm_or_si128(error, utf8_errors(_mm_setzero_si128(), previous));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

// The same rules 32 bytes at a time: the tables in both halves, and the bytes before each byte
// taken across the halves.
__attribute__((target("avx2"))) inline __m256i utf8_errors_avx2(__m256i input, __m256i previous) {
  using namespace utf8_rules;
  const __m256i high1 = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kHigh1)));
  const __m256i low1 = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kLow1)));
  const __m256i high2 = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kHigh2)));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  // the previous 16 bytes of each half: the high half of `previous` and the low half of `input`
  const __m256i before = _mm256_permute2x128_si256(previous, input, 0x21);
  const __m256i prev1 = _mm256_alignr_epi8(input, before, 15);
  const __m256i pairs = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(high1, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble)),
                       _mm256_shuffle_epi8(low1, _mm256_and_si256(prev1, nibble))),
      _mm256_shuffle_epi8(high2, _mm256_and_si256(_mm256_srli_epi16(input, 4), nibble)));
  const __m256i third = _mm256_subs_epu8(_mm256_alignr_epi8(input, before, 14), _mm256_set1_epi8(char(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(_mm256_alignr_epi8(input, before, 13), _mm256_set1_epi8(char(0xF0 - 0x80)));
  const __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
  return _mm256_xor_si256(must_continue, pairs);
}

// Whether `n` bytes from `p` are well-formed UTF-8, 32 bytes at a time.
__attribute__((target("avx2"))) bool well_formed_utf8_avx2(const unsigned char* p, std::int64_t n) {
  __m256i error = _mm256_setzero_si256(), previous = _mm256_setzero_si256(), open = _mm256_setzero_si256();
  // Bytes at the end of a step that start a sequence longer than the bytes left after them.
  const __m256i last_leads = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                              -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, char(0xF0 - 1), char(0xE0 - 1),
                                              char(0xC0 - 1));
  std::int64_t i = 0;
  for (; i + 64 <= n; i += 64) {
    // Two steps at a time; when both are ASCII, the only rule they can break is a sequence the
    // step before them left open.
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(first, second)) == 0) {
      error = _mm256_or_si256(error, open);
    } else {
      error = _mm256_or_si256(error, _mm256_or_si256(utf8_errors_avx2(first, previous), utf8_errors_avx2(second, first)));
      open = _mm256_subs_epu8(second, last_leads);
    }
    previous = second;
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    error = _mm256_or_si256(error, utf8_errors_avx2(input, previous));
    previous = input;
  }
  if (i < n) {
    alignas(32) unsigned char tail[32] = {};
    std::memcpy(tail, p + i, static_cast<size_t>(n - i));
    const __m256i input = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
    error = _mm256_or_si256(error, utf8_errors_avx2(input, previous));
    previous = input;
  }
  // a sequence cut off at the end: the zeros after it are too short a continuation
  error = _mm256_or_si256(error, utf8_errors_avx2(_mm256_setzero_si256(), previous));
  return _mm256_testz_si256(error, error);
}
#endif


std::atomic<Utf8Path> set_path{Utf8Path::widest};

}  // namespace

Utf8Path utf8_path() { return set_path.load(std::memory_order_relaxed); }

void refresh_utf8_path() {
  const char* text = std::getenv("VMR_UTF8_CHECK");
  const std::string_view s = text ? text : "";
  const Utf8Path path = s == "avx2" ? Utf8Path::avx2 : s == "ssse3" ? Utf8Path::ssse3 : s == "scalar" ? Utf8Path::scalar
                                                                                                        : Utf8Path::widest;
  if (path != utf8_path()) set_path.store(path, std::memory_order_relaxed);
}

bool well_formed_utf8(const unsigned char* p, std::int64_t n, Utf8Path path) {
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2"), vector = __builtin_cpu_supports("ssse3");
  if (wide && (path == Utf8Path::widest || path == Utf8Path::avx2)) return well_formed_utf8_avx2(p, n);
  if (vector && path != Utf8Path::scalar) return well_formed_utf8_ssse3(p, n);
#else
  (void)path;
#endif
  return well_formed_utf8_scalar(p, n);
}

bool well_formed_utf8(const unsigned char* p, std::int64_t n) { return well_formed_utf8(p, n, utf8_path()); }

bool ascii_bytes(const char* p, std::int64_t n) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t bits = 0;
  std::int64_t i = 0;
  while (i + 4096 <= n) {
    // A block at a time, in a loop the compiler vectorises; text beyond ASCII is usually seen early.
    for (std::int64_t end = i + 4096; i < end; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      bits |= w;
    }
    if (bits & kHigh) return false;
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    bits |= w;
  }
  for (; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
  return (bits & kHigh) == 0;
}

}  // namespace vmr
