// UTF-8 on the bytes of Arrow-held cells: code points counted and found eight bytes at a time,
// decoded and encoded one at a time. Plain C++ over memory: safe without the interpreter lock.
// Reads of whole words stop at `limit`, the end of the buffer the text lies in.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "velmoracore/support/interop/py.hpp"

namespace wrangle2::text::utf8 {

inline bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The low `n` bytes (n < 8) of a word.
inline std::uint64_t low_bytes(std::uint64_t w, size_t n) { return w & ((std::uint64_t{1} << (8 * n)) - 1); }

// Up to eight bytes at `p` as a word, the bytes past `avail` NUL: one read where the buffer goes on
// that far, else a copy of what there is.
inline std::uint64_t load_upto8(const char* p, size_t avail, const char* limit) {
  if (avail >= 8) return load8(p);
  if (p + 8 <= limit) return low_bytes(load8(p), avail);
  std::uint64_t w = 0;
  std::memcpy(&w, p, avail);
  return w;
}

// 0x80 in each byte of `w` that continues a code point (10xxxxxx).
inline std::uint64_t continuation_bits(std::uint64_t w) { return (w & ~(w << 1)) & kHigh; }

inline int count_bits(std::uint64_t high_bits) { return static_cast<int>(((high_bits >> 7) * kOnes) >> 56); }

// Code points of well-formed UTF-8 (the bytes that start one): sixteen bytes a step where the
// text is that long, then eight.
inline Py_ssize_t code_points(std::string_view t, const char* limit) {
  const char* p = t.data();
  const size_t n = t.size();
  size_t i = 0;
  Py_ssize_t cont = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    // A continuation byte (0x80 to 0xBF) is below -64 as a signed byte; each lane counts up to 255
    // of them before the lanes are summed.
    const __m128i below = _mm_set1_epi8(-64), zero = _mm_setzero_si128();
    __m128i total = zero;
    while (i + 16 <= n) {
      __m128i lanes = zero;
      for (size_t steps = 0; steps < 255 && i + 16 <= n; ++steps, i += 16)
        lanes = _mm_sub_epi8(lanes, _mm_cmplt_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), below));
      total = _mm_add_epi64(total, _mm_sad_epu8(lanes, zero));
    }
    cont = static_cast<Py_ssize_t>(_mm_cvtsi128_si64(total) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
  }
#endif
  for (; i < n; i += 8) cont += count_bits(continuation_bits(load_upto8(p + i, n - i, limit)));
  return static_cast<Py_ssize_t>(n) - cont;
}

#if defined(__x86_64__)
// The same thirty-two bytes a step, for long texts on machines with AVX2: the bytes that start a
// code point (above -65 as signed bytes) are counted from each step's mask. The last step reads a
// whole 32 bytes where the buffer goes on that far and drops the bits past the text.
__attribute__((target("avx2,popcnt"))) inline Py_ssize_t code_points_avx2(std::string_view t, const char* limit) {
  const char* p = t.data();
  const size_t n = t.size();
  const __m256i continuation_below = _mm256_set1_epi8(-65);
  size_t i = 0;
  std::int64_t starts = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    starts += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(v, continuation_below))));
  }
  if (i < n && p + i + 32 <= limit) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const auto bits = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(v, continuation_below)));
    return static_cast<Py_ssize_t>(starts + __builtin_popcount(bits & ((1u << (n - i)) - 1)));
  }
  for (; i < n; i += 8) {
    const size_t avail = n - i;
    std::uint64_t w = ~continuation_bits(load_upto8(p + i, avail, limit)) & kHigh;
    if (avail < 8) w = low_bytes(w, avail);
    starts += count_bits(w);
  }
  return static_cast<Py_ssize_t>(starts);
}
#endif

// code_points() for texts of a few dozen bytes and more: with AVX2 where the machine has it.
inline Py_ssize_t code_points_long(std::string_view t, const char* limit) {
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  if (wide) return code_points_avx2(t, limit);
#endif
  return code_points(t, limit);
}

// The byte where code point `n` starts (the end for n at or past the last): whole words are
// skipped by their count of starting bytes, the n-th start of the last one found by its bits.
inline size_t byte_of(std::string_view t, Py_ssize_t n, const char* limit) {
  const char* p = t.data();
  for (size_t i = 0; i < t.size(); i += 8) {
    const size_t avail = t.size() - i;
    const std::uint64_t w = load_upto8(p + i, avail, limit);
    std::uint64_t starts = ~continuation_bits(w) & kHigh;
    if (avail < 8) starts = low_bytes(starts, avail);
    const Py_ssize_t count = count_bits(starts);
    if (count > n) {
      for (; n > 0; --n) starts &= starts - 1;
      return i + static_cast<size_t>(__builtin_ctzll(starts) / 8);
    }
    n -= count;
  }
  return t.size();
}

// The bytes of the code points start to stop (0 <= start <= stop, cut to the end) of well-formed `t`.
inline std::string_view between(std::string_view t, Py_ssize_t start, Py_ssize_t stop, const char* limit) {
  const size_t from = byte_of(t, start, limit);
  const size_t to = from + byte_of(t.substr(from), stop - start, limit);
  return t.substr(from, to - from);
}

// One code point of `t` at `i` (advanced past it); false for bytes that are no well-formed UTF-8
// (the host's decoder refuses them with its own error).
inline bool next_code_point(std::string_view t, size_t& i, Py_UCS4& c) {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  const unsigned char b = p[i];
  int extra;
  if (b < 0x80) {
    c = b;
    ++i;
    return true;
  } else if (b >= 0xC2 && b < 0xE0) {
    c = b & 0x1F, extra = 1;
  } else if (b >= 0xE0 && b < 0xF0) {
    c = b & 0x0F, extra = 2;
  } else if (b >= 0xF0 && b < 0xF5) {
    c = b & 0x07, extra = 3;
  } else {
    return false;
  }
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= t.size() || !continuation(p[i + k])) return false;
    c = (c << 6) | (p[i + k] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not well-formed.
  if ((extra == 2 && c < 0x800) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
    return false;
  i += extra + 1;
  return true;
}

// The UTF-8 of `c` at `out` (room for 4); its length.
inline int encode(Py_UCS4 c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// The code point that ends just before byte `end` of `t` (its first byte in `start`); false where
// the bytes there are no well-formed UTF-8.
inline bool code_point_before(std::string_view t, size_t end, size_t& start, Py_UCS4& c) {
  start = end - 1;
  while (start > 0 && end - start < 4 && continuation(static_cast<unsigned char>(t[start]))) --start;
  size_t i = start;
  return next_code_point(t, i, c) && i == end;
}

}  // namespace wrangle2::text::utf8
