// Text columns held by Arrow (pandas' "string[pyarrow]", and pd.ArrowDtype of pa.string() or
// pa.large_string(), which hold the same buffers): the offsets and UTF-8 bytes of every chunk
// read in place through the buffer protocol.
//
// Reading follows the two phases of a kernel: the view is taken with the interpreter lock held;
// checking the view and reading rows touch no Python object and may run without it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// The kinds of pandas column whose texts Arrow holds, and the kind of every answer a text form
// gives on each, as pandas gives it: the one table of them. Any of them may hold its texts in
// several chunks, each of 32-bit offsets (Arrow's string) or 64-bit ones (large_string).
//
// | kind                       | texts                              | truths                | counts         | positions from 1 |
// | "string[pyarrow]"          | the same ("string"), large_string  | "boolean"             | "Int64"        | "Int64"          |
// | ArrowDtype(string)         | the same, string offsets           | ArrowDtype(bool_)     | ArrowDtype(int32) | ArrowDtype(int64) |
// | ArrowDtype(large_string)   | the same, large_string offsets     | ArrowDtype(bool_)     | ArrowDtype(int64) | ArrowDtype(int64) |
//
// Counts are Arrow's own of a text type (lengths, positions from 0, occurrences), of its offsets'
// width; positions counted from 1 are pandas' sums of those and 1, which widens them.
enum class ArrowHolder : std::uint8_t { string_dtype, arrow_string, arrow_large_string };
enum class Answer : std::uint8_t { texts, truths, counts, positions };

// The kind of a column of dtype `dtype` (the pd.NA "string" dtype of storage pyarrow, or pd.ArrowDtype
// of a text type); nothing for any other dtype.
std::optional<ArrowHolder> arrow_holder_of(py::handle dtype);
// Whether `array` is the pandas array such a column holds (ArrowStringArray, ArrowExtensionArray).
bool holds_arrow_array(ArrowHolder holder, py::handle array);
// pandas' array of answers of `kind` on a column of `holder`, from `values` and `mask` (numpy
// bool or int64 arrays: the values, and true where missing). Not for texts (ArrowTextBuilder).
py::object arrow_answer_array(ArrowHolder holder, Answer kind, py::handle values, py::handle mask);
// A pandas answer of `kind` (of pandas' own call on a column of `holder`) in the table's kind.
py::object as_arrow_answer(ArrowHolder holder, Answer kind, py::object result);

// The truths of an answer on a column of `holder`, written at most 64 rows at a time (the first
// row lowest; a missing row's truth clear): kept as bits for pandas' Arrow dtype; for
// "string[pyarrow]" written straight into the bytes of a BooleanArray's values and mask, where a
// kernel that gives a truth per row as a byte may also write it itself (value_bytes(), then
// put_written()). Made with the interpreter lock held; put() and put_written() may run without it,
// on several threads when each writes rows of its own 64-row words, and spread() without it once
// they all have. array() needs the lock.
class TruthBits {
 public:
  TruthBits(Py_ssize_t rows, ArrowHolder holder);
  // The truths and present rows of `count` rows (1 to 64, the bits past them clear) from `row` on.
  void put(Py_ssize_t row, std::uint64_t truths, std::uint64_t present, int count) {
    if (values_) {
      spread_bits(values_ + row, truths, count);
      spread_bits(mask_ + row, ~present, count);
      return;
    }
    or_bits(truths_, row, truths, count);
    or_bits(present_, row, present, count);
  }
  // Where the answer is bytes, where row i's truth is written (as 0 or 1); else nullptr.
  std::uint8_t* value_bytes() const { return values_; }
  // And where each row's missing flag is written (1 where missing), for put_written()'s callers
  // that write those too.
  std::uint8_t* mask_bytes() const { return mask_; }
  // The present rows of `count` rows (1 to 64) from `row` on whose truths were written at
  // value_bytes(): the missing ones' truths cleared, the mask written.
  void put_written(Py_ssize_t row, std::uint64_t present, int count) {
    std::uint8_t* v = values_ + row;
    std::uint8_t* m = mask_ + row;
    int i = 0;
    for (; i + 8 <= count; i += 8, present >>= 8) {
      std::uint64_t x;
      std::memcpy(&x, v + i, 8);
      x &= kSpread[present & 0xFF];
      std::memcpy(v + i, &x, 8);
      std::memcpy(m + i, &kSpread[~present & 0xFF], 8);
    }
    for (; i < count; ++i, present >>= 1) {
      v[i] &= static_cast<std::uint8_t>(present & 1);
      m[i] = static_cast<std::uint8_t>(~present & 1);
    }
  }
  // The last word's bits past the rows cleared: after every put().
  void spread();
  // pandas' array of the truths (spread() first where it was not called).
  py::object array();

 private:
  // Each byte of a word's bits as the 8 bytes of 0 or 1 it stands for.
  static constexpr auto kSpread = [] {
    std::array<std::uint64_t, 256> t{};
    for (int b = 0; b < 256; ++b)
      for (int j = 0; j < 8; ++j) t[b] |= std::uint64_t{((b >> j) & 1) != 0} << (8 * j);
    return t;
  }();
  static void spread_bits(std::uint8_t* to, std::uint64_t bits, int count) {
    int i = 0;
    for (; i + 8 <= count; i += 8, bits >>= 8) std::memcpy(to + i, &kSpread[bits & 0xFF], 8);
    for (; i < count; ++i, bits >>= 1) to[i] = static_cast<std::uint8_t>(bits & 1);
  }
  // Bits or-ed into words that start cleared.
  static void or_bits(std::uint64_t* words, Py_ssize_t row, std::uint64_t bits, int count) {
    const size_t w = static_cast<size_t>(row) >> 6;
    const int shift = static_cast<int>(row & 63);
    if (shift == 0) {
      words[w] |= bits;
      return;
    }
    words[w] |= bits << shift;
    if (shift + count > 64) words[w + 1] |= bits >> (64 - shift);
  }

  Py_ssize_t rows_;
  ArrowHolder holder_;
  py::object truth_words_, present_words_;  // the words written, for pandas' Arrow dtype
  py::object values_array_, mask_array_;    // a BooleanArray's bytes, for "string[pyarrow]"
  std::uint64_t* truths_ = nullptr;
  std::uint64_t* present_ = nullptr;
  std::uint8_t* values_ = nullptr;
  std::uint8_t* mask_ = nullptr;
  bool spread_ = false;
};

// A view of a host buffer's bytes, let go when dropped (with the interpreter lock held, as the
// column that keeps it is).
class BufferView {
 public:
  // The bytes of `buffer` (an object with the buffer protocol); the host's error otherwise.
  explicit BufferView(PyObject* buffer) {
    if (PyObject_GetBuffer(buffer, &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    held_ = true;
  }
  BufferView(BufferView&& o) noexcept : view_(o.view_), held_(std::exchange(o.held_, false)) {}
  BufferView& operator=(BufferView&& o) noexcept {
    if (this != &o) {
      release();
      view_ = o.view_;
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  ~BufferView() { release(); }
  const char* data() const { return static_cast<const char*>(view_.buf); }
  Py_ssize_t size() const { return view_.len; }

 private:
  void release() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
  }
  Py_buffer view_{};
  bool held_ = false;
};

struct ArrowTextColumn {
  struct Chunk {
    Py_ssize_t length = 0, offset = 0;  // rows, and the first row's place in the buffers
    const std::uint8_t* validity = nullptr;  // nullptr: no missing cell
    const void* offsets = nullptr;
    bool large = false;  // 64-bit offsets (large_string), else 32-bit (string)
    const char* data = nullptr;
    const char* data_end = nullptr;  // the end of the data buffer: reads up to here are safe
    Py_ssize_t offsets_size = 0, validity_size = 0;  // bytes of those buffers
    bool ascii = false;  // every byte of the chunk's cells below 0x80: code points are bytes

    bool valid(Py_ssize_t i) const {
      const Py_ssize_t j = offset + i;
      return !validity || (validity[j >> 3] >> (j & 7)) & 1;
    }
    std::int64_t offset_at(Py_ssize_t i) const {
      const Py_ssize_t j = offset + i;
      return large ? static_cast<const std::int64_t*>(offsets)[j] : static_cast<const std::int32_t*>(offsets)[j];
    }
    std::string_view cell(Py_ssize_t i) const {
      const std::int64_t a = offset_at(i), b = offset_at(i + 1);
      return {data + a, static_cast<size_t>(b - a)};
    }
    // f(offsets) with the offsets of the chunk's first row on, at their own width.
    template <class F>
    void with_offsets(F&& f) const {
      if (large) f(static_cast<const std::int64_t*>(offsets) + offset);
      else f(static_cast<const std::int32_t*>(offsets) + offset);
    }
    // missing[i] for every row: the validity bits unpacked.
    void missing_into(bool* missing) const;
    // The bits of the present rows from row `from` on, `count` (1 to 64) of them, the first lowest;
    // the bits past them clear. Reads only the bytes of the validity bitmap that hold them.
    std::uint64_t present_bits(Py_ssize_t from, int count) const {
      const std::uint64_t all = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
      if (!validity) return all;
      const auto bit = static_cast<size_t>(offset + from);
      const size_t first = bit >> 3, last = (bit + static_cast<size_t>(count) - 1) >> 3;
      const int shift = static_cast<int>(bit & 7);
      std::uint64_t w = 0;
      std::memcpy(&w, validity + first, last - first + 1 < 8 ? last - first + 1 : 8);
      w >>= shift;
      if (last - first == 8) w |= static_cast<std::uint64_t>(validity[first + 8]) << (64 - shift);
      return w & all;
    }
    // f(i, text, valid) for every row, the offsets read at their own width (a missing row's text
    // is whatever bytes Arrow left it).
    template <class F>
    void for_each_row(F&& f) const {
      if (large) rows_of(static_cast<const std::int64_t*>(offsets) + offset, f);
      else rows_of(static_cast<const std::int32_t*>(offsets) + offset, f);
    }
    template <class O, class F>
    void rows_of(const O* o, F& f) const {
      // The first bytes of a row further on are asked for early: a kernel that reads only the
      // start of long rows (a prefix, a search that stops at its first match) would otherwise wait
      // on memory at every row. A read from memory takes as long as tens of such rows (more on a
      // busy machine), so the rows asked for lie that far on.
      constexpr Py_ssize_t kAhead = 64;
      for (Py_ssize_t i = 0; i < kAhead && i < length; ++i) __builtin_prefetch(data + o[i]);
      for (Py_ssize_t i = 0; i < length; ++i) {
        if (i + kAhead < length) __builtin_prefetch(data + o[i + kAhead]);
        f(i, std::string_view(data + o[i], static_cast<size_t>(o[i + 1] - o[i])), valid(i));
      }
    }
    // The first present row whose bytes are no well-formed UTF-8, or -1; after check(). A chunk
    // found ASCII is not read again. Touches no Python object.
    Py_ssize_t first_ill_formed() const;
    // Notes whether every byte of the chunk's cells is below 0x80. Touches no Python object.
    void classify();
    // Rows `from` to `from + rows` of the chunk as a chunk of their own (the same buffers).
    Chunk rows_from(Py_ssize_t from, Py_ssize_t rows) const {
      Chunk part = *this;
      part.offset = offset + from;
      part.length = rows;
      return part;
    }
    // The bytes from the first row's start to the last row's end (missing rows' bytes among them).
    std::string_view block() const {
      if (length == 0) return {};
      const std::int64_t a = offset_at(0), b = offset_at(length);
      return {data + a, static_cast<size_t>(b - a)};
    }
  };
  py::object series;
  ArrowHolder holder = ArrowHolder::string_dtype;
  std::vector<Chunk> chunks;
  std::vector<BufferView> held;  // the buffer views the pointers come from
  Py_ssize_t size = 0;
  Py_ssize_t present = 0;  // rows that are not missing (as Arrow counts them)
  std::int64_t bytes = 0;  // UTF-8 bytes of all cells (after check())
  bool checked = false, classified = false;
  // Every present row is known to be well-formed UTF-8: found so by a pass over this view, or by
  // one over the same Arrow data before (remember_well_formed).
  bool well_formed = false;
  // Every byte of every chunk's cells is known to be below 0x80 (found by a pass that told each
  // of its runs ASCII, now or before on the same Arrow data): runs need not be read for it again.
  bool known_ascii = false;
  py::object anchor;  // the chunked array the view reads (what the facts about it are kept by)

  // Buffers made by hand (Array.from_buffers) are not checked by Arrow: the offsets of every chunk
  // must lie in their buffer, rise, and point into the data buffer. Notes the bytes and, when
  // `classify`, which chunks are ASCII (left false otherwise). Touches no Python object. False
  // when some chunk does not hold together.
  // The offsets of a long chunk are read by up to `threads` threads.
  bool check(bool classify = true, unsigned threads = 1);
  // The first present row whose bytes are no well-formed UTF-8 (Arrow does not check buffers made
  // by hand), or -1; after check(). Chunks found ASCII are not read again. Touches no Python object.
  Py_ssize_t first_ill_formed() const { return first_ill_formed(0, size); }
  // The same among the `rows` rows from row `from` on.
  Py_ssize_t first_ill_formed(Py_ssize_t from, Py_ssize_t rows) const;
  bool all_ascii() const {
    for (const Chunk& k : chunks)
      if (!k.ascii) return false;
    return true;
  }

  // f(row, text, valid, chunk) for every row in order.
  template <class F>
  void for_each(F&& f) const {
    Py_ssize_t row = 0;
    for (const Chunk& c : chunks) {
      c.for_each_row([&](Py_ssize_t i, std::string_view t, bool valid) {
        f(row + i, valid ? t : std::string_view(), valid, c);
      });
      row += c.length;
    }
  }
};

// The view of `col` when it is exactly a pandas Series of dtype string[pyarrow] (pd.NA for missing)
// whose chunks are Arrow string or large_string arrays, or of pd.ArrowDtype(pa.string()) or
// pd.ArrowDtype(pa.large_string()); nothing otherwise. Only the pointers are read: check() the view
// before reading a cell.
std::optional<ArrowTextColumn> view_arrow_text(py::handle col);

// Keeps that every present row of `c` is well-formed UTF-8 (c.well_formed, found by a pass over
// it), and whether it is ASCII (c.known_ascii), for the later views of the same Arrow data, for as long as its chunked array lives: an Arrow
// array does not change once made (Arrow keeps facts about its data, as the null count, the same
// way), so its bytes are checked once. Needs the interpreter lock.
void remember_well_formed(const ArrowTextColumn& c);

}  // namespace vmr
