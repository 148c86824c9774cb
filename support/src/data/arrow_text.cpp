#include "velmoracore/support/data/arrow_text.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include <stdlib.h>
#include <sys/mman.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/data/missing.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/parts.hpp"

namespace vmr {
namespace {

constinit Import pandas_series{"pandas", "Series"};
constinit Import string_dtype{"pandas", "StringDtype"};
constinit Import arrow_string_array{"pandas", "arrays.ArrowStringArray"};
constinit Import arrow_dtype{"pandas", "ArrowDtype"};
constinit Import arrow_extension_array{"pandas", "arrays.ArrowExtensionArray"};
constinit Import pa_string{"pyarrow", "string"};
constinit Import pa_large_string{"pyarrow", "large_string"};
constinit Import pa_from_buffers{"pyarrow", "Array.from_buffers"};
constinit Import pa_py_buffer{"pyarrow", "py_buffer"};
constinit Import pa_chunked_array{"pyarrow", "chunked_array"};

// The address a buffer (a pyarrow Buffer) exposes, kept readable while `held` lives; its size in
// `size`.
const char* address_of(py::handle buffer, std::vector<py::buffer_info>& held, Py_ssize_t& size) {
  size = 0;
  if (buffer.is_none()) return nullptr;
  held.push_back(py::reinterpret_borrow<py::buffer>(buffer).request());
  size = held.back().size * held.back().itemsize;
  return static_cast<const char*>(held.back().ptr);
}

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

// Large buffers start on a huge page and ask the kernel for huge pages (as numpy does for its
// large arrays): a column's worth of small pages costs thousands of page faults, which threads
// working at once take one after another.
constexpr size_t kHugePage = size_t{1} << 21;

// Large buffers of columns that are gone, kept for the next builders: memory the kernel has mapped
// and cleared already is written at the speed of a copy, a fresh buffer at about half of it (each
// page is faulted in and cleared first). At most kKeptBuffers of them and kKeptBytes in all; one
// is taken for a request of at least two thirds of its size.
constexpr size_t kKeptFrom = kHugePage, kKeptBytes = size_t{256} << 20, kKeptBuffers = 8;

struct LargeBuffers {
  std::mutex lock;
  std::unordered_map<void*, size_t> sizes;  // the large buffers handed out, by address
  std::vector<std::pair<void*, size_t>> kept;
  size_t kept_bytes = 0;
};

// Never destroyed: a column's buffers may be given back while the process exits.
LargeBuffers& large_buffers() {
  static LargeBuffers* buffers = new LargeBuffers;
  return *buffers;
}

void* allocate(std::int64_t bytes) {
  const auto n = static_cast<size_t>(std::max<std::int64_t>(bytes, 16));
  if (n >= kKeptFrom) {
    LargeBuffers& b = large_buffers();
    {
      std::lock_guard<std::mutex> held(b.lock);
      auto best = b.kept.end();
      for (auto it = b.kept.begin(); it != b.kept.end(); ++it)
        if (it->second >= n && it->second - n <= it->second / 3 && (best == b.kept.end() || it->second < best->second))
          best = it;
      if (best != b.kept.end()) {
        void* p = best->first;
        b.sizes.emplace(p, best->second);
        b.kept_bytes -= best->second;
        b.kept.erase(best);
        return p;
      }
    }
    void* p = nullptr;
    if (posix_memalign(&p, kHugePage, n) != 0) throw std::bad_alloc();
    madvise(p, n, MADV_HUGEPAGE);
    std::lock_guard<std::mutex> held(b.lock);
    b.sizes.emplace(p, n);
    return p;
  }
  void* p = std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

// Gives back memory from allocate(): a large buffer is kept (the oldest kept ones freed to make
// room), any other freed.
void release(void* p) {
  if (!p) return;
  LargeBuffers& b = large_buffers();
  std::lock_guard<std::mutex> held(b.lock);
  const auto found = b.sizes.find(p);
  if (found == b.sizes.end()) return std::free(p);
  const size_t n = found->second;
  b.sizes.erase(found);
  if (n > kKeptBytes) return std::free(p);
  while (!b.kept.empty() && (b.kept.size() >= kKeptBuffers || b.kept_bytes + n > kKeptBytes)) {
    std::free(b.kept.front().first);
    b.kept_bytes -= b.kept.front().second;
    b.kept.erase(b.kept.begin());
  }
  b.kept.emplace_back(p, n);
  b.kept_bytes += n;
}

// Memory from allocate() cut down to `n` bytes; the same memory when it cannot be moved.
void* shrink(void* p, size_t n) {
  LargeBuffers& b = large_buffers();
  bool large = false;
  {
    std::lock_guard<std::mutex> held(b.lock);
    large = b.sizes.erase(p) > 0;
  }
  void* q = std::realloc(p, n);
  std::lock_guard<std::mutex> held(b.lock);
  if (!q) {
    if (large) b.sizes.emplace(p, n);
    return p;
  }
  if (large) b.sizes.emplace(q, n);
  return q;
}

// `bytes` bytes of memory from allocate() handed to numpy as a uint8 array that gives them back
// when it goes; `memory` is cleared once the array's owner holds them.
template <class T>
py::array_t<std::uint8_t> adopt(T*& memory, std::int64_t bytes) {
  auto* p = reinterpret_cast<std::uint8_t*>(memory);
  py::capsule owner(p, [](void* q) { release(q); });
  memory = nullptr;
  return py::array_t<std::uint8_t>({static_cast<Py_ssize_t>(bytes)}, {Py_ssize_t{1}}, p, owner);
}

}  // namespace

std::optional<ArrowTextColumn> view_arrow_text(py::handle col) {
  if (Py_TYPE(col.ptr()) != reinterpret_cast<PyTypeObject*>(pandas_series.ptr())) return std::nullopt;
  py::object dtype = col.attr("dtype");
  py::object array;
  ArrowHolder holder = ArrowHolder::string_dtype;
  if (py::isinstance(dtype, string_dtype.get())) {
    if (!py::object(dtype.attr("na_value")).is(py::handle(pandas_na()))) return std::nullopt;
    if (!py::str(dtype.attr("storage")).equal(py::str("pyarrow"))) return std::nullopt;
    array = col.attr("array");
    if (Py_TYPE(array.ptr()) != reinterpret_cast<PyTypeObject*>(arrow_string_array.ptr())) return std::nullopt;
  } else if (Py_TYPE(dtype.ptr()) == reinterpret_cast<PyTypeObject*>(arrow_dtype.ptr())) {
    // pandas' own Arrow dtype of the two text types: the same buffers as "string[pyarrow]".
    py::object type = dtype.attr("pyarrow_dtype");
    if (type.equal(pa_string.get()())) holder = ArrowHolder::arrow_string;
    else if (type.equal(pa_large_string.get()())) holder = ArrowHolder::arrow_large_string;
    else return std::nullopt;
    array = col.attr("array");
    if (Py_TYPE(array.ptr()) != reinterpret_cast<PyTypeObject*>(arrow_extension_array.ptr())) return std::nullopt;
  } else {
    return std::nullopt;
  }
  py::object chunked = array.attr("_pa_array");
  ArrowTextColumn c;
  c.series = py::reinterpret_borrow<py::object>(col);
  c.holder = holder;
  py::object small = pa_string.get()();
  py::object large = pa_large_string.get()();
  for (py::handle chunk : py::list(chunked.attr("chunks"))) {
    py::object type = chunk.attr("type");
    ArrowTextColumn::Chunk k;
    if (type.equal(large)) k.large = true;
    else if (!type.equal(small)) return std::nullopt;
    py::list buffers = chunk.attr("buffers")();
    if (py::len(buffers) != 3) return std::nullopt;
    k.length = py::len(chunk);
    k.offset = chunk.attr("offset").cast<Py_ssize_t>();
    const Py_ssize_t null_count = chunk.attr("null_count").cast<Py_ssize_t>();
    Py_ssize_t data_size = 0;
    if (null_count) k.validity = reinterpret_cast<const std::uint8_t*>(address_of(buffers[0], c.held, k.validity_size));
    k.offsets = address_of(buffers[1], c.held, k.offsets_size);
    k.data = address_of(buffers[2], c.held, data_size);
    if (k.data) k.data_end = k.data + data_size;
    c.size += k.length;
    c.chunks.push_back(k);
  }
  return c;
}

namespace {

// Offsets that never fall from o[0] to o[n], read without a branch per row (in vectors: 64-bit
// comparisons need AVX2, taken where the machine has it).
template <class O>
bool never_falls(const O* o, Py_ssize_t n) {
  bool bad = false;
  for (Py_ssize_t i = 0; i < n; ++i) bad |= o[i + 1] < o[i];
  return !bad;
}
__attribute__((target_clones("avx2", "default"))) bool never_falls64(const std::int64_t* o, Py_ssize_t n) {
  return never_falls(o, n);
}
__attribute__((target_clones("avx2", "default"))) bool never_falls32(const std::int32_t* o, Py_ssize_t n) {
  return never_falls(o, n);
}

// Offsets that start at 0 or later and never fall; long runs of them read by up to `threads`
// threads, a share each.
template <class O>
bool rising(const O* o, Py_ssize_t n, unsigned threads) {
  if (o[0] < 0) return false;
  auto falls_not = [](const O* p, Py_ssize_t m) {
    if constexpr (sizeof(O) == 8) return never_falls64(p, m);
    else return never_falls32(p, m);
  };
  constexpr Py_ssize_t kShareFrom = Py_ssize_t{1} << 18;
  if (threads < 2 || n < 2 * kShareFrom) return falls_not(o, n);
  const auto shares = static_cast<size_t>(std::min<Py_ssize_t>(threads, n / kShareFrom));
  std::atomic<bool> ok{true};
  run_parts(shares, threads, [&](size_t i) {
    // Share i compares the pairs from its first offset to the next share's first.
    const Py_ssize_t from = n / static_cast<Py_ssize_t>(shares) * static_cast<Py_ssize_t>(i);
    const Py_ssize_t to = i + 1 == shares ? n : n / static_cast<Py_ssize_t>(shares) * static_cast<Py_ssize_t>(i + 1);
    if (!falls_not(o + from, to - from)) ok.store(false, std::memory_order_relaxed);
  });
  return ok.load();
}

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
  __m128i error = _mm_setzero_si128(), previous = _mm_setzero_si128();
  std::int64_t i = 0;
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
  __m256i error = _mm256_setzero_si256(), previous = _mm256_setzero_si256();
  std::int64_t i = 0;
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

// Whether `n` bytes from `p` are well-formed UTF-8: with the widest vector instructions the processor
// has (AVX2, else SSSE3), else by the automaton.
bool well_formed_utf8(const unsigned char* p, std::int64_t n) {
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2"), vector = __builtin_cpu_supports("ssse3");
  if (wide) return well_formed_utf8_avx2(p, n);
  if (vector) return well_formed_utf8_ssse3(p, n);
#endif
  return well_formed_utf8_scalar(p, n);
}

bool continues(const ArrowTextColumn::Chunk& k, std::int64_t at, std::int64_t end) {
  return at < end && (static_cast<unsigned char>(k.data[at]) & 0xC0) == 0x80;
}

}  // namespace

Py_ssize_t ArrowTextColumn::Chunk::first_ill_formed() const {
  if (ascii || length == 0) return -1;
  const std::string_view all = block();
  const std::int64_t last = offset_at(length);
  const bool block_ok =
      well_formed_utf8(reinterpret_cast<const unsigned char*>(all.data()), static_cast<std::int64_t>(all.size()));
  if (block_ok) {
    // The usual case: no row begins or ends inside a character, missing rows or not.
    bool split = false;
    with_offsets([&](const auto* o) {
      for (Py_ssize_t i = 0; i < length; ++i) split |= continues(*this, o[i], last);
    });
    if (!split) return -1;
  }
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (!valid(i)) continue;
    const std::int64_t a = offset_at(i), b = offset_at(i + 1);
    if (a == b) continue;  // an empty text, wherever it points
    // In a well-formed block a row is well-formed when it starts and ends on a code point.
    const bool ok = block_ok ? !continues(*this, a, last) && !continues(*this, b, last)
                             : well_formed_utf8(reinterpret_cast<const unsigned char*>(data + a), b - a);
    if (!ok) return i;
  }
  return -1;
}

Py_ssize_t ArrowTextColumn::first_ill_formed(Py_ssize_t from, Py_ssize_t rows) const {
  const Py_ssize_t to = std::min(size, from + rows);
  Py_ssize_t row = 0;
  for (const Chunk& k : chunks) {
    const Py_ssize_t a = std::max(from, row), b = std::min(to, row + k.length);
    if (a < b) {
      const Py_ssize_t i = k.rows_from(a - row, b - a).first_ill_formed();
      if (i >= 0) return a + i;
    }
    row += k.length;
    if (row >= to) break;
  }
  return -1;
}

void ArrowTextColumn::Chunk::missing_into(bool* missing) const {
  if (!validity) {
    std::memset(missing, 0, static_cast<size_t>(length));
    return;
  }
  // Eight rows a byte where the rows start on a byte of the bitmap: each byte's rows from a table.
  static constexpr auto kRows = [] {
    std::array<std::uint64_t, 256> t{};
    for (int b = 0; b < 256; ++b)
      for (int j = 0; j < 8; ++j) t[b] |= std::uint64_t{((b >> j) & 1) == 0} << (8 * j);
    return t;
  }();
  Py_ssize_t i = 0;
  if ((offset & 7) == 0) {
    const std::uint8_t* bits = validity + offset / 8;
    for (; i + 8 <= length; i += 8) std::memcpy(missing + i, &kRows[bits[i / 8]], 8);
  }
  for (; i < length; ++i) missing[i] = !valid(i);
}

void ArrowTextColumn::Chunk::classify() {
  const std::string_view all = block();
  ascii = ascii_bytes(all.data(), static_cast<std::int64_t>(all.size()));
}

bool ArrowTextColumn::check(bool classify, unsigned threads) {
  if (checked && (classified || !classify)) return true;
  bytes = 0;
  for (Chunk& k : chunks) {
    if (k.length == 0) continue;
    static const char kEmpty[1] = {0};
    const Py_ssize_t width = k.large ? 8 : 4;
    if (!k.offsets || k.offset < 0 || (k.offset + k.length + 1) * width > k.offsets_size) return false;
    if (k.validity && (k.offset + k.length + 7) / 8 > k.validity_size) return false;
    const bool ordered = k.large ? rising(static_cast<const std::int64_t*>(k.offsets) + k.offset, k.length, threads)
                                 : rising(static_cast<const std::int32_t*>(k.offsets) + k.offset, k.length, threads);
    if (!ordered || k.offset_at(k.length) > (k.data ? k.data_end - k.data : 0)) return false;
    if (!k.data) k.data = k.data_end = kEmpty;  // every cell empty
    const std::string_view all = k.block();
    bytes += static_cast<std::int64_t>(all.size());
    if (classify) k.ascii = ascii_bytes(all.data(), static_cast<std::int64_t>(all.size()));
  }
  checked = true;
  classified = classified || classify;
  return true;
}

ArrowTextBuilder::ArrowTextBuilder(Py_ssize_t rows, std::int64_t reserve_bytes) : rows_(rows) {
  offsets_ = static_cast<std::int64_t*>(allocate((rows + 1) * static_cast<std::int64_t>(sizeof(std::int64_t))));
  validity_ = static_cast<std::uint8_t*>(allocate((rows + 7) / 8));
  capacity_ = std::max<std::int64_t>(reserve_bytes, 16);
  data_ = static_cast<char*>(allocate(capacity_));
  offsets_[0] = 0;
  std::memset(validity_, 0xFF, static_cast<size_t>((rows + 7) / 8));
}

ArrowTextBuilder::ArrowTextBuilder(PartOf, ArrowTextBuilder& whole, Py_ssize_t from, Py_ssize_t rows,
                                   std::int64_t at, std::int64_t room)
    : offsets_(whole.offsets_ + from),
      validity_(whole.validity_ + from / 8),
      data_(whole.data_ + at),
      capacity_(room),
      rows_(rows),
      is_part_(true),
      own_data_(false),
      first_row_(from),
      at_(at) {}

ArrowTextBuilder::~ArrowTextBuilder() {
  if (!is_part_) {
    release(offsets_);
    release(validity_);
  }
  if (own_data_) release(data_);
}

void ArrowTextBuilder::grow(std::int64_t at_least) {
  const std::int64_t bigger = std::max(capacity_ * 2, at_least);
  char* p = static_cast<char*>(allocate(bigger));
  std::memcpy(p, data_, static_cast<size_t>(capacity_));  // a row being written lies past used_
  if (own_data_) release(data_);
  data_ = p;
  capacity_ = bigger;
  own_data_ = true;
}

std::unique_ptr<ArrowTextBuilder> ArrowTextBuilder::part(Py_ssize_t from, Py_ssize_t rows, std::int64_t at,
                                                         std::int64_t room) {
  if (from % 8 != 0 || from < 0 || rows < 0 || from + rows > rows_ || at < 0 || room < 0 || at + room > capacity_)
    throw std::logic_error("a part of an Arrow text builder outside its rows or room");
  return std::unique_ptr<ArrowTextBuilder>(new ArrowTextBuilder(PartOf{}, *this, from, rows, at, room));
}

void ArrowTextBuilder::join_parts(std::vector<std::unique_ptr<ArrowTextBuilder>>& parts) {
  std::int64_t total = 0;
  bool moved_out = false;  // some part outgrew its room
  Py_ssize_t row = row_;
  for (const auto& p : parts) {
    if (p->first_row_ != row || p->row_ != p->rows_)
      throw std::logic_error("the parts of an Arrow text builder leave rows unwritten");
    row += p->rows_;
    total += p->used_;
    moved_out |= p->own_data_;
  }
  if (moved_out) {
    // Rare (a part's answers were longer than guessed): every part copied into new memory.
    char* joined = static_cast<char*>(allocate(used_ + total));
    std::memcpy(joined, data_, static_cast<size_t>(used_));
    std::int64_t at = used_;
    for (const auto& p : parts) {
      std::memcpy(joined + at, p->own_data_ ? p->data_ : data_ + p->at_, static_cast<size_t>(p->used_));
      at += p->used_;
    }
    release(data_);
    data_ = joined;
    capacity_ = used_ + total;
  } else {
    // Each part's bytes move down to follow the one before; a part's room never starts before
    // where its bytes go, so nothing not yet moved is overwritten.
    std::int64_t at = used_;
    for (const auto& p : parts) {
      if (p->at_ != at) std::memmove(data_ + at, data_ + p->at_, static_cast<size_t>(p->used_));
      at += p->used_;
    }
  }
  for (const auto& p : parts) {
    const std::int64_t shift = used_;
    std::int64_t* o = offsets_ + p->first_row_;
    for (Py_ssize_t i = 1; i <= p->rows_; ++i) o[i] += shift;
    used_ += p->used_;
    missing_ += p->missing_;
  }
  row_ = row;
}

py::object ArrowTextBuilder::finish(const ArrowTextColumn& like) {
  return finish(like.series.attr("index"), like.series.attr("name"), like.holder);
}

py::object ArrowTextBuilder::finish(py::handle index, py::handle name, ArrowHolder holder) {
  if (row_ != rows_) raise(PyExc_RuntimeError, "an Arrow text column of %zd rows got %zd", rows_, row_);
  if (capacity_ > used_ + used_ / 4 + 4096) {
    // Room made for the widest answers and not used is given back before the column is kept.
    data_ = static_cast<char*>(shrink(data_, static_cast<size_t>(std::max<std::int64_t>(used_, 16))));
    capacity_ = std::max<std::int64_t>(used_, 16);
  }
  py::handle py_buffer = pa_py_buffer.get();
  py::list buffers;
  if (missing_) buffers.append(py_buffer(adopt(validity_, (rows_ + 7) / 8)));
  else buffers.append(py::none());
  buffers.append(py_buffer(adopt(offsets_, (rows_ + 1) * static_cast<std::int64_t>(sizeof(std::int64_t)))));
  buffers.append(py_buffer(adopt(data_, used_)));
  py::object chunk = pa_from_buffers.get()(pa_large_string.get()(), rows_, buffers, py::arg("null_count") = missing_);
  if (holder == ArrowHolder::string_dtype) {
    py::object values = arrow_string_array.get()(pa_chunked_array.get()(py::make_tuple(chunk)));
    return series_of_values(values, index, name);
  }
  // pandas' Arrow dtype keeps the column's own offset width (a cast of the offsets alone).
  if (holder == ArrowHolder::arrow_string) chunk = chunk.attr("cast")(pa_string.get()());
  py::object values = arrow_extension_array.get()(pa_chunked_array.get()(py::make_tuple(chunk)));
  return series_of_values(values, index, name);
}

}  // namespace vmr
