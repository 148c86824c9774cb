// Text formulas on Arrow-held columns, the frame and the searching family: LEN, FIND and SEARCH,
// EXACT, CONTAINS, COUNTT, STARTSWITH and ENDSWITH. The UTF-8 bytes of each cell are read in
// place; the answers are those of the host texts. UTF-8 is self-synchronising, so a match of the
// bytes of a well-formed text is a match of its code points.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "text_arrow.hpp"
#include "text_forms.hpp"
#include "text_regex.hpp"

namespace wrangle2::text {
namespace arrow {

void raise_ill_formed(const ArrowTextColumn& c, Py_ssize_t row) {
  for (const Chunk& k : c.chunks) {
    if (row < k.length) {
      const std::string_view t = k.cell(row);
      PyObject* s = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "strict");
      if (!s) throw py::error_already_set();
      Py_DECREF(s);
      break;
    }
    row -= k.length;
  }
  vmr::raise(PyExc_ValueError, "an Arrow text column holds bytes that are no UTF-8");
}

std::optional<std::string> utf8_argument(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (!utf8) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(utf8, static_cast<size_t>(size));
}

std::int64_t bytes_between(const ArrowTextColumn& c, Py_ssize_t from, Py_ssize_t to) {
  std::int64_t bytes = 0;
  Py_ssize_t row = 0;
  for (const Chunk& k : c.chunks) {
    const Py_ssize_t a = std::max(from, row), b = std::min(to, row + k.length);
    if (a < b) bytes += k.offset_at(b - row) - k.offset_at(a - row);
    row += k.length;
    if (row >= to) break;
  }
  return bytes;
}

Pieces pieces_of(const ArrowTextColumn& c, unsigned threads) {
  // Where each chunk starts, in rows and in bytes of cells.
  std::vector<Py_ssize_t> starts;
  std::vector<std::int64_t> bases;
  Py_ssize_t rows = 0;
  std::int64_t total = 0;
  for (const Chunk& k : c.chunks) {
    starts.push_back(rows);
    bases.push_back(total);
    rows += k.length;
    total += static_cast<std::int64_t>(k.block().size());
  }
  auto bytes_before = [&](Py_ssize_t row) -> std::int64_t {
    if (row >= rows) return total;
    // The last chunk starting at or before `row` holds it (empty chunks start where the next does).
    const size_t i = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), row) - starts.begin()) - 1;
    const Chunk& k = c.chunks[i];
    return bases[i] + k.offset_at(row - starts[i]) - k.offset_at(0);
  };
  constexpr Py_ssize_t kRows = 64;
  const Py_ssize_t blocks = (rows + kRows - 1) / kRows;
  const auto count = static_cast<Py_ssize_t>(std::min<std::int64_t>(std::int64_t{threads} * 8, blocks));
  Pieces p;
  p.cuts.push_back(0);
  for (Py_ssize_t i = 1; i < count; ++i) {
    // The first multiple of 64 rows with a share of the bytes before it.
    const std::int64_t share = total / count * i + total % count * i / count;
    Py_ssize_t lo = p.cuts.back() / kRows + 1, hi = blocks;
    while (lo < hi) {
      const Py_ssize_t mid = lo + (hi - lo) / 2;
      if (bytes_before(mid * kRows) >= share) hi = mid;
      else lo = mid + 1;
    }
    if (lo >= blocks) break;
    p.cuts.push_back(lo * kRows);
  }
  p.cuts.push_back(rows);
  for (size_t i = 0; i + 1 < p.cuts.size(); ++i) p.bytes.push_back(bytes_before(p.cuts[i + 1]) - bytes_before(p.cuts[i]));
  return p;
}

std::int64_t occurrences(std::string_view t, std::string_view key, bool ascii, const char* limit) {
  if (key.empty()) return (ascii ? static_cast<std::int64_t>(t.size()) : utf8::code_points(t, limit)) + 1;
  std::int64_t n = 0;
  for (size_t at = t.find(key); at != t.npos; at = t.find(key, at + key.size())) ++n;
  return n;
}

bool code_point_starts(std::string_view t, std::vector<std::uint32_t>& starts) {
  starts.clear();
  size_t i = 0;
  Py_UCS4 c;
  while (i < t.size()) {
    starts.push_back(static_cast<std::uint32_t>(i));
    if (!utf8::next_code_point(t, i, c)) return false;
  }
  starts.push_back(static_cast<std::uint32_t>(t.size()));
  return true;
}

}  // namespace arrow

using namespace arrow;

py::object arrow_all_missing(ArrowTextColumn& c, vmr::Answer kind) {
  // No cell is read for its answer, but every one must be readable as a text.
  if (kind == vmr::Answer::texts) {
    return texts_by_chunk(c, {.ascii = false}, [](std::int64_t, Py_ssize_t) { return std::int64_t{0}; },
                          [](const Chunk& k, Py_ssize_t, ArrowTextBuilder& out, FirstBad&) {
                            for (Py_ssize_t i = 0; i < k.length; ++i) out.add_missing();
                          });
  }
  auto none = [](const Chunk& k, auto* val, bool* msk, Py_ssize_t, FirstBad&) {
    for (Py_ssize_t i = 0; i < k.length; ++i) val[i] = {}, msk[i] = true;
  };
  if (kind == vmr::Answer::truths) return values_by_chunk<bool>(c, kind, {.ascii = false}, none);
  return values_by_chunk<std::int64_t>(c, kind, {.ascii = false}, none);
}

namespace {

// The byte lengths of a checked column's cells, asked for in rising rows.
class LengthsInOrder {
 public:
  explicit LengthsInOrder(const ArrowTextColumn& c) : c_(c) {}
  std::int64_t at(Py_ssize_t row) {
    while (row - start_ >= c_.chunks[k_].length) start_ += c_.chunks[k_++].length;
    const Chunk& k = c_.chunks[k_];
    return k.offset_at(row - start_ + 1) - k.offset_at(row - start_);
  }

 private:
  const ArrowTextColumn& c_;
  size_t k_ = 0;
  Py_ssize_t start_ = 0;
};

// The bytes EXACT reads of checked columns: every row's offsets, and a line of memory of the cells
// it compares, in as many rows as are of one length in `a` and `b` (or of `size` bytes in `a`
// alone) among about a thousand spread over the column.
std::int64_t exact_reads(const ArrowTextColumn& a, const ArrowTextColumn* b, std::int64_t size) {
  const Py_ssize_t rows = a.size;
  if (rows == 0) return 0;
  const Py_ssize_t step = std::max<Py_ssize_t>(1, rows / 1024);
  LengthsInOrder in_a(a);
  std::optional<LengthsInOrder> in_b;
  if (b) in_b.emplace(*b);
  std::int64_t seen = 0, compared = 0;
  for (Py_ssize_t r = 0; r < rows; r += step, ++seen) compared += b ? in_a.at(r) == in_b->at(r) : in_a.at(r) == size;
  auto width = [](const ArrowTextColumn& c) -> std::int64_t { return !c.chunks.empty() && c.chunks[0].large ? 8 : 4; };
  const std::int64_t columns = b ? 2 : 1;
  return rows * (width(a) + (b ? width(*b) : 0)) + compared * rows / seen * 64 * columns;
}

// The rows whose bits are set in `words` (64 rows a word, the first lowest), in order: EXACT asks
// for the first bytes of the rows it will compare this many rows ahead of comparing them, as the
// rows lie apart in memory and each comparison would otherwise wait for its reads.
class RowsAhead {
 public:
  static constexpr int kAhead = 64;
  RowsAhead(const std::uint64_t* words, Py_ssize_t rows) : words_(words), count_((rows + 63) / 64) {
    if (count_ > 0) bits_ = words[0];
  }
  // The next such row, or -1 past the last.
  Py_ssize_t next() {
    while (!bits_) {
      if (++at_ >= count_) return -1;
      bits_ = words_[at_];
    }
    const int i = __builtin_ctzll(bits_);
    bits_ &= bits_ - 1;
    return at_ * 64 + i;
  }

 private:
  const std::uint64_t* words_;
  Py_ssize_t count_, at_ = 0;
  std::uint64_t bits_ = 0;
};

// Rows of this many bytes on average are counted one by one; shorter ones through the running
// count below.
constexpr size_t kLongRow = 48;

// The code points of every row: the offsets' differences in chunks known to be ASCII; elsewhere the
// bytes that start a code point, counted row by row for long rows, else once for every word of the
// chunk's bytes (a running count before each word), and read off at each row's end from the count
// before its word and the starts in its word up to the end.
void lengths(const Chunk& k, std::int64_t* val, bool* msk, std::vector<std::uint32_t>& before) {
  if (k.length == 0) return;
  k.missing_into(msk);
  const std::string_view all = k.block();
  const char* p = all.data();
  if (k.ascii) {
    k.with_offsets([&](const auto* o) {
      for (Py_ssize_t i = 0; i < k.length; ++i) val[i] = msk[i] ? 0 : o[i + 1] - o[i];
    });
    return;
  }
  if (all.size() >= std::numeric_limits<std::uint32_t>::max() || all.size() >= kLongRow * static_cast<size_t>(k.length)) {
    // Long rows (or a chunk of 4 GiB or more): each row counted on its own, sixteen bytes a step.
    k.for_each_row([&](Py_ssize_t i, std::string_view t, bool valid) { val[i] = valid ? utf8::code_points_long(t, k.data_end) : 0; });
    return;
  }
  const size_t words = all.size() / 8;
  auto starts_in = [](std::uint64_t w) { return ~utf8::continuation_bits(w) & utf8::kHigh; };
  const size_t rest = all.size() - 8 * words;
  const std::uint64_t tail = rest ? starts_in(utf8::load_upto8(p + 8 * words, rest, k.data_end)) : 0;
  // The counts are made for a stretch of words at a time (a small buffer that stays in the cache),
  // then the rows that end in that stretch are read off.
  constexpr size_t kStretch = 4096;
  before.resize(kStretch + 1);
  k.with_offsets([&](const auto* o) {
    const std::int64_t first = o[0];
    std::int64_t at_start = 0;
    std::uint32_t count = 0;
    Py_ssize_t i = 0;
    for (size_t from = 0; i < k.length; from += kStretch) {
      const size_t to = std::min(words, from + kStretch);
      for (size_t w = from; w < to; ++w) {
        before[w - from] = count;
        count += static_cast<std::uint32_t>(utf8::count_bits(starts_in(utf8::load8(p + 8 * w))));
      }
      before[to - from] = count;
      for (; i < k.length; ++i) {
        const auto end = static_cast<size_t>(o[i + 1] - first);
        const size_t w = end / 8;
        if (w >= to && to < words) break;  // ends in a later stretch
        const std::uint64_t word = w < words ? starts_in(utf8::load8(p + 8 * w)) : tail;
        const std::int64_t at_end = before[w - from] + utf8::count_bits(utf8::low_bytes(word, end % 8));
        val[i] = msk[i] ? 0 : at_end - at_start;
        at_start = at_end;
      }
    }
  });
}

// Eight truths (bytes of 0 or 1, the first lowest) as the bits of one byte, the first lowest.
inline std::uint64_t bits_of8(const std::uint8_t* b) {
  std::uint64_t x;
  std::memcpy(&x, b, 8);
  return (x * 0x0102040810204080ull) >> 56;
}

// 64 truths (bytes of 0 or 1) as the bits of one word, the first lowest.
inline std::uint64_t bits_of64(const std::uint8_t* b) {
  std::uint64_t w = 0;
  for (int k = 0; k < 8; ++k) w |= bits_of8(b + 8 * k) << (8 * k);
  return w;
}

// The bits of the rows, 64 a word, whose cells are `size` bytes long (o: the offsets), for n rows
// (the bits past the last row clear). The rows of a word are compared as bytes in a loop built
// with the vectoriser on (in AVX2 where the machine has it), where the host's -O2 leaves such
// loops a row at a time.
#define VMR_LENGTHS_EQUAL_TO(O)                                                                          \
  __attribute__((target_clones("avx2", "default"), optimize("O3"))) void lengths_equal_to(               \
      const O* o, Py_ssize_t n, std::int64_t size, std::uint64_t* same) {                               \
    alignas(64) std::uint8_t s[64];                                                                      \
    const O want = static_cast<O>(size);                                                                 \
    Py_ssize_t from = 0;                                                                                 \
    for (; from + 64 <= n; from += 64) {                                                                 \
      for (int i = 0; i < 64; ++i) s[i] = static_cast<std::uint8_t>(o[from + i + 1] - o[from + i] == want); \
      same[from / 64] = bits_of64(s);                                                                    \
    }                                                                                                    \
    if (from < n) {                                                                                      \
      std::memset(s, 0, sizeof s);                                                                       \
      for (Py_ssize_t i = 0; from + i < n; ++i) s[i] = static_cast<std::uint8_t>(o[from + i + 1] - o[from + i] == want); \
      same[from / 64] = bits_of64(s);                                                                    \
    }                                                                                                    \
  }
VMR_LENGTHS_EQUAL_TO(std::int64_t)
VMR_LENGTHS_EQUAL_TO(std::int32_t)
#undef VMR_LENGTHS_EQUAL_TO

// The same for the rows whose cells in two columns (offsets a and b) are of one length.
#define VMR_LENGTHS_AGREE(A, B, W)                                                                       \
  __attribute__((target_clones("avx2", "default"), optimize("O3"))) void lengths_agree(                  \
      const A* a, const B* b, Py_ssize_t n, std::uint64_t* same) {                                      \
    alignas(64) std::uint8_t s[64];                                                                      \
    Py_ssize_t from = 0;                                                                                 \
    for (; from + 64 <= n; from += 64) {                                                                 \
      for (int i = 0; i < 64; ++i)                                                                       \
        s[i] = static_cast<std::uint8_t>(static_cast<W>(a[from + i + 1] - a[from + i]) ==                \
                                         static_cast<W>(b[from + i + 1] - b[from + i]));                 \
      same[from / 64] = bits_of64(s);                                                                    \
    }                                                                                                    \
    if (from < n) {                                                                                      \
      std::memset(s, 0, sizeof s);                                                                       \
      for (Py_ssize_t i = 0; from + i < n; ++i)                                                          \
        s[i] = static_cast<std::uint8_t>(static_cast<W>(a[from + i + 1] - a[from + i]) ==                \
                                         static_cast<W>(b[from + i + 1] - b[from + i]));                 \
      same[from / 64] = bits_of64(s);                                                                    \
    }                                                                                                    \
  }
VMR_LENGTHS_AGREE(std::int64_t, std::int64_t, std::int64_t)
VMR_LENGTHS_AGREE(std::int64_t, std::int32_t, std::int64_t)
VMR_LENGTHS_AGREE(std::int32_t, std::int64_t, std::int64_t)
VMR_LENGTHS_AGREE(std::int32_t, std::int32_t, std::int32_t)
#undef VMR_LENGTHS_AGREE

// Whether n bytes at a and at b are the same, reading no byte past them: up to 16 in a few loads
// that may overlap, without a call.
inline bool bytes_equal(const char* a, const char* b, size_t n) {
  auto load = [](const char* p, auto word) {
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8)
    return (load(a, std::uint64_t{}) == load(b, std::uint64_t{})) & (load(a + n - 8, std::uint64_t{}) == load(b + n - 8, std::uint64_t{}));
  if (n >= 4)
    return (load(a, std::uint32_t{}) == load(b, std::uint32_t{})) & (load(a + n - 4, std::uint32_t{}) == load(b + n - 4, std::uint32_t{}));
  return n == 0 || ((a[0] == b[0]) & (a[n / 2] == b[n / 2]) & (a[n - 1] == b[n - 1]));
}

// Whether `n` bytes at `a` and at `b` are the same (reads up to `a_end` and `b_end` are safe). Where
// 16 bytes can be read, the first 16 as two words of each, the bytes past the cell masked out: no
// branch on the length, which varies from row to row.
inline bool cells_equal(const char* a, const char* a_end, const char* b, const char* b_end, size_t n) {
  if (a + 16 > a_end || b + 16 > b_end) return bytes_equal(a, b, n);
  // The bytes of a cell of n bytes in each word, from a table (a branch on n would miss often).
  static constexpr auto kMasks = [] {
    std::array<std::array<std::uint64_t, 2>, 17> m{};
    for (size_t k = 0; k <= 16; ++k) {
      const size_t low = k < 8 ? k : 8, high = k - low;
      m[k][0] = low == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * low)) - 1;
      m[k][1] = high == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * high)) - 1;
    }
    return m;
  }();
  // The first word alone first: it tells most different cells apart with one load of each, where
  // the second may lie on the next line of memory, not yet asked for. Then the second word, then
  // the rest.
  const size_t k = n < 16 ? n : 16;
  if (((utf8::load8(a) ^ utf8::load8(b)) & kMasks[k][0]) != 0) return false;
  if (n <= 8) return true;
  if (((utf8::load8(a + 8) ^ utf8::load8(b + 8)) & kMasks[k][1]) != 0) return false;
  return n <= 16 || std::memcmp(a + 16, b + 16, n - 16) == 0;
}

// Whether the cells of each of n rows in two columns (bytes a and b, offsets x and y) hold the same
// bytes, as bytes of 0 or 1: the lengths, then where they agree the first 8 bytes in one load
// and the rest. The first bytes of the rows kAhead rows on are asked for at each row, as the rows
// lie apart in memory and a row told apart by its first bytes would otherwise wait for them.
// Kept to what a bare loop does at each row: each instruction more in it showed in the time.
template <Py_ssize_t kAhead, class X, class Y>
void rows_equal(const char* a, const X* x, const char* b, const Y* y, Py_ssize_t n, std::uint8_t* s) {
  for (Py_ssize_t i = 0; i < std::min(kAhead, n); ++i) {
    __builtin_prefetch(a + x[i]);
    __builtin_prefetch(b + y[i]);
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      __builtin_prefetch(a + x[i + kAhead]);
      __builtin_prefetch(b + y[i + kAhead]);
    }
    const std::int64_t len = x[i + 1] - x[i];
    if (len != static_cast<std::int64_t>(y[i + 1] - y[i])) {
      s[i] = 0;
    } else if (len > 16) {
      s[i] = utf8::load8(a + x[i]) == utf8::load8(b + y[i]) &&
             std::memcmp(a + x[i] + 8, b + y[i] + 8, static_cast<size_t>(len - 8)) == 0;
    } else {
      s[i] = bytes_equal(a + x[i], b + y[i], static_cast<size_t>(len));
    }
  }
}

// For n rows whose truths are bytes of 0 or 1 at `values`: those missing in either column
// cleared, and `mask` written (1 where missing), from the columns' validity bits `va` and `vb` (the
// first row at bit 0 of each; nullptr where none is missing). 32 rows a step in AVX2 where the
// machine has it: each row's bit picked out into its own byte.
#if defined(__x86_64__)
__attribute__((target("avx2"))) Py_ssize_t clear_missing_avx2(std::uint8_t* values, std::uint8_t* mask,
                                                              const std::uint8_t* va, const std::uint8_t* vb,
                                                              Py_ssize_t n) {
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3,
                                          3, 3, 3, 3, 3, 3, 3);
  const __m256i bits = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  const __m256i ones = _mm256_set1_epi8(1);
  Py_ssize_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint32_t a, b;
    std::memcpy(&a, va + i / 8, 4);
    std::memcpy(&b, vb + i / 8, 4);
    const __m256i here = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(a & b)), spread);
    const __m256i present = _mm256_cmpeq_epi8(_mm256_and_si256(here, bits), bits);
    auto* v = reinterpret_cast<__m256i*>(values + i);
    _mm256_storeu_si256(v, _mm256_and_si256(_mm256_loadu_si256(v), present));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mask + i), _mm256_andnot_si256(present, ones));
  }
  return i;
}
#endif

void clear_missing(std::uint8_t* values, std::uint8_t* mask, const std::uint8_t* va, const std::uint8_t* vb,
                   Py_ssize_t n) {
  if (!va && !vb) {
    std::memset(mask, 0, static_cast<size_t>(n));
    return;
  }
  if (!va) va = vb;
  if (!vb) vb = va;
  Py_ssize_t i = 0;
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) i = clear_missing_avx2(values, mask, va, vb, n);
#endif
  for (; i < n; ++i) {
    const std::uint8_t here = (va[i >> 3] & vb[i >> 3]) >> (i & 7) & 1;
    values[i] &= here;
    mask[i] = here ^ 1;
  }
}

// The answers of a truth pass (vmr::TruthBits): each piece writes the rows of its own 64-row words
// (pieces start on multiples of 64 rows), as bits or, where the answer takes them, as bytes.
class TruthsOut {
 public:
  struct Piece {
    vmr::TruthBits* bits;
    // The answers and present rows of `count` rows from row `row` on.
    void put(Py_ssize_t row, std::uint64_t equal, std::uint64_t here, int count) const {
      bits->put(row, equal, here, count);
    }
  };
  TruthsOut(Py_ssize_t rows, vmr::ArrowHolder holder) : bits_(rows, holder), piece_{&bits_} {}
  void plan(const Pieces&) {}
  Piece& piece(size_t) { return piece_; }
  void join() { bits_.spread(); }
  py::object finish(const ArrowTextColumn& like, py::handle name) {
    return vmr::series_of_values(bits_.array(), like.series.attr("index"), name);
  }

 private:
  vmr::TruthBits bits_;
  Piece piece_;
};

// The rows of a run compared one by one with the rows of `b` from `row` on (rows that do not lie
// in one chunk of `b`).
void exact_rows(const Chunk& x, const ArrowTextColumn& b, Py_ssize_t row, const TruthsOut::Piece& p) {
  RowReader right(b, row);
  std::string_view u;
  std::uint64_t equal = 0, here = 0;
  int k = 0;
  Py_ssize_t at = row;
  x.for_each_row([&](Py_ssize_t, std::string_view t, bool valid) {
    const bool present = right.next(u) & valid;
    here |= std::uint64_t{present} << k;
    equal |= std::uint64_t{present && t == u} << k;
    if (++k == 64) {
      p.put(at, equal, here, 64);
      at += 64;
      k = 0;
      equal = here = 0;
    }
  });
  if (k) p.put(at, equal, here, k);
}


// str.find's reading of the bounds: both counted from the end when negative, the end cut to the
// length; the start is not (a start past the end finds nothing).
inline void adjust_bounds(Py_ssize_t n, Py_ssize_t& start, Py_ssize_t& end) {
  if (end > n) {
    end = n;
  } else if (end < 0) {
    end += n;
    if (end < 0) end = 0;
  }
  if (start < 0) {
    start += n;
    if (start < 0) start = 0;
  }
}

// The code point where `key` (of `key_length` code points) first stands in t[start:end], or -1.
Py_ssize_t find_in_text(std::string_view t, const char* limit, bool ascii, std::string_view key, Py_ssize_t key_length,
                        Py_ssize_t start, Py_ssize_t end) {
  if (start == 0 && end == PY_SSIZE_T_MAX) {
    // The whole text: no need to know its length.
    const size_t at = t.find(key);
    if (at == t.npos) return -1;
    return ascii ? static_cast<Py_ssize_t>(at) : utf8::code_points(t.substr(0, at), limit);
  }
  const Py_ssize_t n = ascii ? static_cast<Py_ssize_t>(t.size()) : utf8::code_points(t, limit);
  ascii = ascii || n == static_cast<Py_ssize_t>(t.size());
  adjust_bounds(n, start, end);
  if (end - start < key_length) return -1;
  const std::string_view part = ascii ? t.substr(static_cast<size_t>(start), static_cast<size_t>(end - start))
                                      : utf8::between(t, start, end, limit);
  const size_t at = part.find(key);
  if (at == part.npos) return -1;
  return start + (ascii ? static_cast<Py_ssize_t>(at) : utf8::code_points(part.substr(0, at), limit));
}

// The code points of `t` in `cps` (ASCII bytes as they are); false for ill-formed bytes.
bool decode(std::string_view t, bool ascii, std::vector<Py_UCS4>& cps) {
  cps.resize(t.size());
  if (ascii) {
    for (size_t i = 0; i < t.size(); ++i) cps[i] = static_cast<unsigned char>(t[i]);
    return true;
  }
  size_t i = 0, n = 0;
  while (i < t.size())
    if (!utf8::next_code_point(t, i, cps[n++])) return false;
  cps.resize(n);
  return true;
}

// Matches of the fixed pattern `f` in `t` as FixedPattern::count counts them (whether there is one
// when `first_only`); -1 for ill-formed bytes. A pattern that starts with a plain character jumps
// from one place of that character's bytes to the next; the others read the text's code points.
Py_ssize_t fixed_matches(const FixedPattern& f, std::string_view t, bool ascii, bool first_only,
                         std::vector<Py_UCS4>& cps) {
  const FixedStep& lead = f.steps.front();
  if (lead.kind != FixedStep::Kind::is) {
    if (ascii) {
      return f.count([&](Py_ssize_t i) -> Py_UCS4 { return static_cast<unsigned char>(t[static_cast<size_t>(i)]); },
                     static_cast<Py_ssize_t>(t.size()), first_only);
    }
    if (!decode(t, false, cps)) return -1;
    return f.count([&](Py_ssize_t i) { return cps[static_cast<size_t>(i)]; }, static_cast<Py_ssize_t>(cps.size()),
                   first_only);
  }
  char bytes[4];
  const std::string_view first(bytes, static_cast<size_t>(utf8::encode(lead.c, bytes)));
  Py_ssize_t found = 0;
  for (size_t at = t.find(first); at != t.npos;) {
    size_t i = at + first.size();
    bool all = true;
    for (size_t k = 1; k < f.steps.size() && all; ++k) {
      if (i >= t.size()) {
        all = false;
        break;
      }
      Py_UCS4 c = static_cast<unsigned char>(t[i]);
      if (c < 0x80) ++i;
      else if (!utf8::next_code_point(t, i, c)) return -1;
      all = f.steps[k].matches(c, f.dot_all);
    }
    if (all) {
      if (first_only) return 1;
      ++found;
      at = t.find(first, i);
    } else {
      at = t.find(first, at + first.size());
    }
  }
  return found;
}

// The rows of a run whose bytes hold `key` (not empty): found[i] set for each. The run's bytes are
// searched as one stream, sixteen positions a step, for the key's first and last bytes at their
// distance; a position holding both is compared in full, and a match within one row's bytes answers
// that row, the search going on from the next row's start (a match across two rows answers
// neither). The last positions, where a step would read past the run's bytes, are tried one by one.
template <class O>
void rows_holding(const char* data, const O* o, Py_ssize_t rows, std::string_view key, bool* found) {
  const auto m = static_cast<std::int64_t>(key.size());
  const std::int64_t end = o[rows];
  Py_ssize_t r = 0;
  // Whether the key at `at` lies in one row's bytes; if so that row is answered and the search
  // goes on from its end (`at` then that end).
  auto answer = [&](std::int64_t& at) {
    while (o[r + 1] <= at) ++r;
    if (at + m > o[r + 1]) return false;
    found[r] = true;
    at = o[r + 1];
    return true;
  };
  std::int64_t at = o[0];
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(key.front()), last = _mm_set1_epi8(key.back());
  while (at + m - 1 + 16 <= end) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + m - 1));
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    const std::int64_t step = at;
    bool moved = false;
    for (; bits && !moved; bits &= bits - 1) {
      std::int64_t pos = step + __builtin_ctz(bits);
      if (m > 2 && std::memcmp(data + pos + 1, key.data() + 1, static_cast<size_t>(m - 2)) != 0) continue;
      if ((moved = answer(pos))) at = pos;
    }
    if (!moved) at = step + 16;
  }
#endif
  while (at + m <= end) {
    if (std::memcmp(data + at, key.data(), static_cast<size_t>(m)) != 0 || !answer(at)) ++at;
  }
}

// The UTF-8 of the texts every match of `p` holds; nothing when one of them has lone surrogates.
std::optional<std::vector<std::string>> required_utf8(const Pattern& p) {
  std::vector<std::string> out;
  for (const py::object& r : p.required) {
    auto u = utf8_argument(r.ptr());
    if (!u) return std::nullopt;
    out.push_back(std::move(*u));
  }
  return out;
}

// A regular expression that is no fixed row of steps: rows that lack a required text are answered
// in the pass (no match: `none`); the rest, with the lock held, are decoded to host texts and given
// to `ask`, which gives the row's value or -1 with an error set.
template <class Value, class Ask>
py::object through_re(ArrowTextColumn& c, vmr::Answer kind, const Pattern& p, Value none, Ask&& ask) {
  const auto required = required_utf8(p);
  if (!required) return py::object();
  std::vector<std::uint8_t> candidate(static_cast<size_t>(c.size), 0);
  return values_by_chunk<Value>(
      c, kind, {},
      [&](const Chunk& k, Value* val, bool* msk, Py_ssize_t row, FirstBad&) {
        for (Py_ssize_t i = 0; i < k.length; ++i) {
          val[i] = none;
          msk[i] = !k.valid(i);
          if (msk[i]) continue;
          const std::string_view t = k.cell(i);
          bool all = true;
          for (const std::string& r : *required) all = all && t.find(r) != t.npos;
          candidate[static_cast<size_t>(row + i)] = all;
        }
      },
      [&](Value* val, bool*) {
        Py_ssize_t row = 0;
        for (const Chunk& k : c.chunks) {
          for (Py_ssize_t i = 0; i < k.length; ++i, ++row) {
            if (!candidate[static_cast<size_t>(row)]) continue;
            const std::string_view t = k.cell(i);
            py::object s = steal(PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "strict"));
            const std::int64_t r = ask(s.ptr());
            if (r < 0) throw py::error_already_set();
            val[row] = static_cast<Value>(r);
          }
        }
      });
}

}  // namespace

py::object arrow_len(ArrowTextColumn& c) {
  // A column known to be ASCII is counted from its offsets alone.
  return values_by_chunk<std::int64_t>(
      c, vmr::Answer::counts, {.split = Split::rows, .split_later = c.known_ascii ? 4 : 1},
      [](const Chunk& k, std::int64_t* val, bool* msk, Py_ssize_t, FirstBad&) {
        thread_local std::vector<std::uint32_t> before;  // each thread of a split pass counts in its own
        lengths(k, val, msk, before);
      });
}

py::object arrow_find(ArrowTextColumn& c, PyObject* sub, Py_ssize_t start, Py_ssize_t end, bool fold, bool from_one) {
  const vmr::Answer kind = from_one ? vmr::Answer::positions : vmr::Answer::counts;
  py::object key_text = fold ? steal(upper(sub)) : borrow(sub);
  const auto key = utf8_argument(key_text.ptr());
  if (!key) return py::object();
  const Py_ssize_t key_length = PyUnicode_GET_LENGTH(key_text.ptr());
  const std::int64_t shift = from_one ? 1 : 0;
  if (!fold) {
    return values_by_row<std::int64_t>(c, kind, {.split = Split::rows}, [&](std::string_view t, const Chunk& k, std::int64_t& out) {
      out = find_in_text(t, k.data_end, k.ascii, *key, key_length, start, end) + shift;
      return Cell::value;
    });
  }
  CaseMaps maps;
  std::string folded;
  return values_by_row<std::int64_t>(c, kind, {.lock_free = kCaseTablesWithoutLock}, [&](std::string_view t, const Chunk& k, std::int64_t& out) {
    if (!upper_utf8(t, k.ascii, folded, maps)) return Cell::ill_formed;
    const std::string_view u(folded.data(), folded.size() - 8);
    out = find_in_text(u, folded.data() + folded.size(), k.ascii, *key, key_length, start, end) + shift;
    return Cell::value;
  });
}

py::object arrow_exact(ArrowTextColumn& c, PyObject* text) {
  if (is_missing_scalar(text)) return arrow_all_missing(c, vmr::Answer::truths);
  const auto key = utf8_argument(text);
  if (!key) return py::object();
  const Key k(*key);
  const auto size = static_cast<std::int64_t>(k.size());
  TruthsOut out(c.size, c.holder);
  // 64 rows at a time: the rows of the text's length in vectors, then the bytes only of those
  // that are present.
  auto kernel = [&](const Chunk& chunk, Py_ssize_t row, TruthsOut::Piece& p, FirstBad&) {
    const Py_ssize_t n = chunk.length;
    thread_local std::vector<std::uint64_t> same;  // per thread of a split pass
    same.resize(static_cast<size_t>((n + 63) / 64));
    const std::uint64_t* const lengths = same.data();  // not the thread_local at each use
    chunk.with_offsets([&](const auto* o) {
      lengths_equal_to(o, n, size, same.data());
      RowsAhead ahead(lengths, n);
      auto ask = [&] {
        if (const Py_ssize_t r = ahead.next(); r >= 0) __builtin_prefetch(chunk.data + o[r]);
      };
      for (int j = 0; j < RowsAhead::kAhead && size > 0; ++j) ask();
      for (Py_ssize_t from = 0; from < n; from += 64) {
        const int count = static_cast<int>(std::min<Py_ssize_t>(64, n - from));
        const std::uint64_t here = chunk.present_bits(from, count);
        std::uint64_t candidates = lengths[from / 64] & here, equal = 0;
        if (size == 0) {
          equal = candidates;
        } else {
          for (; candidates; candidates &= candidates - 1) {
            const int i = __builtin_ctzll(candidates);
            ask();
            equal |= std::uint64_t{k.at(chunk.data + o[from + i], chunk.data_end)} << i;
          }
        }
        p.put(row + from, equal, here, count);
      }
    });
  };
  // It reads each row's offsets and its first bytes, whatever the cells' length: at 8 times the
  // bytes (16 MiB) a column of short texts of a million rows stayed on one thread, slower than
  // split in two. So from twice.
  return one_column_pass(c, {.split = Split::rows, .ascii = false, .split_later = 2, .bytes_read = [&] { return exact_reads(c, nullptr, size); }},
                         out, kernel,
                         [&] { return out.finish(c, c.series.attr("name")); });
}

py::object arrow_exact_columns(ArrowTextColumn& a, ArrowTextColumn& b, py::handle name) {
  TruthsOut out(a.size, a.holder);
  ArrowTextColumn* columns[2] = {&a, &b};
  IllFormed ill;
  auto kernel = [&](const Chunk& x, Py_ssize_t row, TruthsOut::Piece& p, FirstBad&) {
    const Py_ssize_t n = x.length;
    const std::optional<Chunk> y = rows_in_one_chunk(b, row, n);
    if (!y) return exact_rows(x, b, row, p);
    // The usual case: both read at their own offset widths. Where most of the first rows are of one
    // length in both (texts of one width), a truth per row as a bare loop over the offsets and bytes
    // gives it, 64 to a word; where few are (texts of many lengths, as most that are not ASCII),
    // the rows of one length in vectors, then the bytes only of those, asked for ahead of their
    // turn. Rows missing in either are cleared from each word at once.
    thread_local std::vector<std::uint64_t> lengths;  // per thread of a split pass
    thread_local std::vector<std::uint8_t> same;
    lengths.resize(static_cast<size_t>((n + 63) / 64));
    std::uint64_t* const agree = lengths.data();  // not the thread_locals at each use
    x.with_offsets([&](const auto* ox) {
      y->with_offsets([&](const auto* oy) {
        // The first rows tell which (the rows of a run are alike): the dense loop needs no lengths.
        const Py_ssize_t told = std::min<Py_ssize_t>(n, 256);
        lengths_agree(ox, oy, told, agree);
        Py_ssize_t candidates = 0;
        for (Py_ssize_t w = 0; w < (told + 63) / 64; ++w) candidates += __builtin_popcountll(agree[w]);
        if (2 * candidates >= told) {
          // Where the answer is bytes, the truths are written in place.
          std::uint8_t* const direct = p.bits->value_bytes();
          if (!direct) same.resize(static_cast<size_t>(n + 64));
          std::uint8_t* const s = direct ? direct + row : same.data();
          // Asked for 64 rows ahead: at 32, rows past the caches still waited for their bytes.
          rows_equal<64>(x.data, ox, y->data, oy, n, s);
          // The missing rows from the validity bytes at once where both columns' rows start on one.
          auto byte_start = [](const Chunk& k) { return !k.validity || k.offset % 8 == 0; };
          if (direct && byte_start(x) && byte_start(*y)) {
            auto bits_of = [](const Chunk& k) { return k.validity ? k.validity + k.offset / 8 : nullptr; };
            clear_missing(s, p.bits->mask_bytes() + row, bits_of(x), bits_of(*y), n);
          } else {
            for (Py_ssize_t from = 0; from < n; from += 64) {
              const int count = static_cast<int>(std::min<Py_ssize_t>(64, n - from));
              const std::uint64_t here = x.present_bits(from, count) & y->present_bits(from, count);
              if (direct) p.bits->put_written(row + from, here, count);
              else p.put(row + from, bits_of64(s + from) & here, here, count);
            }
          }
          return;
        }
        if (told < n) lengths_agree(ox + told, oy + told, n - told, agree + told / 64);
        RowsAhead ahead(agree, n);
        auto ask = [&] {
          if (const Py_ssize_t r = ahead.next(); r >= 0) {
            __builtin_prefetch(x.data + ox[r]);
            __builtin_prefetch(y->data + oy[r]);
          }
        };
        for (int j = 0; j < RowsAhead::kAhead; ++j) ask();
        for (Py_ssize_t from = 0; from < n; from += 64) {
          const int count = static_cast<int>(std::min<Py_ssize_t>(64, n - from));
          const std::uint64_t here = x.present_bits(from, count) & y->present_bits(from, count);
          std::uint64_t candidates_here = agree[from / 64] & here, equal = 0;
          for (; candidates_here; candidates_here &= candidates_here - 1) {
            const int i = __builtin_ctzll(candidates_here);
            const Py_ssize_t r = from + i;
            ask();
            const auto len = static_cast<size_t>(ox[r + 1] - ox[r]);
            equal |= std::uint64_t{cells_equal(x.data + ox[r], x.data_end, y->data + oy[r], y->data_end, len)} << i;
          }
          p.put(row + from, equal, here, count);
        }
      });
    });
  };
  const PassOptions o{.split = Split::rows, .ascii = false, .split_later = 2, .bytes_read = [&] { return exact_reads(a, &b, 0); }};
  if (!run_pass(std::span<ArrowTextColumn* const>(columns), a.size, o, out, kernel, ill))
    return py::object();
  if (ill.column) raise_ill_formed(*ill.column, ill.row);
  return out.finish(a, name);
}

py::object arrow_contains(ArrowTextColumn& c, PyObject* pat, const Pattern& p) {
  if (p.literal) {
    const auto key = utf8_argument(pat);
    if (!key) return py::object();
    if (key->empty())
      return values_by_row<bool>(c, vmr::Answer::truths, {.ascii = false}, [](std::string_view, const Chunk&, bool& out) {
        out = true;
        return Cell::value;
      });
    return values_by_chunk<bool>(
        c, vmr::Answer::truths, {.split = Split::rows, .ascii = false},
        [&](const Chunk& k, bool* val, bool* msk, Py_ssize_t, FirstBad&) {
          if (k.length == 0) return;
          k.missing_into(msk);
          std::memset(val, 0, static_cast<size_t>(k.length));
          k.with_offsets([&](const auto* o) { rows_holding(k.data, o, k.length, *key, val); });
          for (Py_ssize_t i = 0; i < k.length; ++i) val[i] = val[i] && !msk[i];
        });
  }
  if (p.fixed) {
    std::vector<Py_UCS4> cps;
    return values_by_row<bool>(c, vmr::Answer::truths, {}, [&](std::string_view t, const Chunk& k, bool& out) {
      const Py_ssize_t n = fixed_matches(*p.fixed, t, k.ascii, true, cps);
      out = n > 0;
      return n < 0 ? Cell::ill_formed : Cell::value;
    });
  }
  if (auto searcher = Searcher::of(pat, py::int_(p.compiled.attr("flags")).cast<long>())) {
    // The pass is split: each run is read with a searcher taken from those the pass has made so
    // far, or a new one, and given back after the run, as a searcher builds its states as it reads.
    std::mutex idle_lock;
    std::vector<std::unique_ptr<Searcher>> idle;
    std::atomic<bool> gave_up{false};
    py::object r = values_by_chunk<bool>(
        c, vmr::Answer::truths, {.split = Split::rows, .ascii = false},
        [&](const Chunk& k, bool* val, bool* msk, Py_ssize_t row, FirstBad& bad) {
          std::unique_ptr<Searcher> mine;
          {
            const std::lock_guard<std::mutex> hold(idle_lock);
            if (!idle.empty()) {
              mine = std::move(idle.back());
              idle.pop_back();
            }
          }
          if (!mine) mine = std::make_unique<Searcher>(searcher->fresh());
          k.for_each_row([&](Py_ssize_t i, std::string_view t, bool valid) {
            val[i] = false;
            msk[i] = !valid;
            if (!valid || gave_up.load(std::memory_order_relaxed)) return;
            switch (mine->search(t, k.data_end)) {
              case Searcher::Found::yes: val[i] = true; break;
              case Searcher::Found::no: break;
              case Searcher::Found::ill_formed:
                msk[i] = true;
                bad.note(row + i);
                break;
              case Searcher::Found::too_many_states: gave_up.store(true, std::memory_order_relaxed); break;
            }
          });
          const std::lock_guard<std::mutex> hold(idle_lock);
          idle.push_back(std::move(mine));
        });
    if (!gave_up) return r;  // else the automaton grew past its bound: `re` answers
  }
  py::object search = p.compiled.attr("search");
  return through_re<bool>(c, vmr::Answer::truths, p, false, [&](PyObject* s) -> std::int64_t {
    PyObject* m = PyObject_CallOneArg(search.ptr(), s);
    if (!m) return -1;
    const bool found = m != Py_None;
    Py_DECREF(m);
    return found;
  });
}

py::object arrow_count(ArrowTextColumn& c, PyObject* pat, const Pattern& p) {
  if (p.literal) {
    const auto key = utf8_argument(pat);
    if (!key) return py::object();
    return values_by_row<std::int64_t>(c, vmr::Answer::counts, {}, [&](std::string_view t, const Chunk& k, std::int64_t& out) {
      out = occurrences(t, *key, k.ascii, k.data_end);
      return Cell::value;
    });
  }
  if (p.fixed) {
    std::vector<Py_UCS4> cps;
    return values_by_row<std::int64_t>(c, vmr::Answer::counts, {}, [&](std::string_view t, const Chunk& k, std::int64_t& out) {
      out = fixed_matches(*p.fixed, t, k.ascii, false, cps);
      return out < 0 ? Cell::ill_formed : Cell::value;
    });
  }
  py::object findall = p.compiled.attr("findall");
  return through_re<std::int64_t>(c, vmr::Answer::counts, p, 0, [&](PyObject* s) -> std::int64_t {
    PyObject* all = PyObject_CallOneArg(findall.ptr(), s);
    if (!all) return -1;
    const Py_ssize_t n = PyList_Check(all) ? PyList_GET_SIZE(all) : PyObject_Length(all);
    Py_DECREF(all);
    return n;
  });
}

py::object arrow_tail(ArrowTextColumn& c, PyObject* pat, bool end) {
  std::vector<std::string> keys;
  if (PyUnicode_CheckExact(pat)) {
    auto k = utf8_argument(pat);
    if (!k) return py::object();
    keys.push_back(std::move(*k));
  } else if (PyTuple_CheckExact(pat)) {
    // Each member must be a text (the host's method refuses anything else, on the other path).
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pat); ++i) {
      PyObject* member = PyTuple_GET_ITEM(pat, i);
      if (!PyUnicode_Check(member)) return py::object();
      auto k = utf8_argument(member);
      if (!k) return py::object();
      keys.push_back(std::move(*k));
    }
  } else {
    return py::object();
  }
  const std::vector<Key> words(keys.begin(), keys.end());
  if (words.size() == 1 && !keys[0].empty()) {
    // One text: its first (last) byte is compared in one loop over the rows, the rest of it only
    // where that byte is there.
    const Key& w = words[0];
    const auto size = static_cast<std::int64_t>(w.size());
    const char edge = end ? keys[0].back() : keys[0].front();
    return values_by_chunk<bool>(
        c, vmr::Answer::truths, {.ascii = false},
        [&](const Chunk& k, bool* val, bool* msk, Py_ssize_t, FirstBad&) {
          k.missing_into(msk);
          k.with_offsets([&](const auto* o) {
            for (Py_ssize_t i = 0; i < k.length; ++i)
              val[i] = o[i + 1] - o[i] >= size && !msk[i] && k.data[end ? o[i + 1] - 1 : o[i]] == edge;
            if (size == 1) return;
            for (Py_ssize_t i = 0; i < k.length; ++i) {
              if (!val[i]) continue;
              const std::string_view t(k.data + o[i], static_cast<size_t>(o[i + 1] - o[i]));
              val[i] = end ? w.ends(t, k.data_end) : w.starts(t, k.data_end);
            }
          });
        });
  }
  return values_by_row<bool>(c, vmr::Answer::truths, {.ascii = false}, [&](std::string_view t, const Chunk& k, bool& out) {
    out = false;
    for (const Key& w : words) out = out || (end ? w.ends(t, k.data_end) : w.starts(t, k.data_end));
    return Cell::value;
  });
}

}  // namespace wrangle2::text
