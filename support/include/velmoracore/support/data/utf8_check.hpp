// Checks of UTF-8 bytes that come from outside (Arrow buffers made by hand are not checked by
// Arrow): whether bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF, no sequence cut off), and whether they are ASCII. Touch no Python object.
#pragma once

#include <cstdint>

namespace vmr {

// How the check reads the bytes: 32 bytes a step (AVX2), 16 (SSSE3), or an automaton a byte at a
// time. `widest` is the widest the processor has; a path it lacks falls back to the next narrower.
enum class Utf8Path : std::uint8_t { widest, avx2, ssse3, scalar };

// The path the setting VMR_UTF8_CHECK asks for ("avx2", "ssse3" or "scalar"; anything else: the
// widest), read again by refresh_utf8_path(), which the column views call with the interpreter
// lock held.
Utf8Path utf8_path();
void refresh_utf8_path();

// Whether the `n` bytes from `p` are well-formed UTF-8, by the set path.
bool well_formed_utf8(const unsigned char* p, std::int64_t n);
// The same by the path given.
bool well_formed_utf8(const unsigned char* p, std::int64_t n, Utf8Path path);

// Whether every one of the `n` bytes from `p` is below 0x80.
bool ascii_bytes(const char* p, std::int64_t n);

}  // namespace vmr
