// Text columns held by Arrow (pandas' "string[pyarrow]", and pd.ArrowDtype of pa.string() or
// pa.large_string(), which hold the same buffers): the offsets and UTF-8 bytes of every
// chunk read in place through the buffer protocol, and new Arrow text columns written from C++
// (large_string offsets, one chunk) and handed back as pandas would give them.
//
// Reading and writing follow the two phases of a kernel: the view is taken and the builder is
// finished with the interpreter lock held; checking the view and writing rows touch no Python
// object and may run without it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// `n` bytes from `p` to `w`: short runs (the usual cell) by two overlapping loads and stores that
// stay inside both ranges, longer ones by memcpy.
inline void copy_bytes(char* w, const char* p, size_t n) {
  if (n > 16) {
    std::memcpy(w, p, n);
  } else if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    std::memcpy(w, &a, 8);
    std::memcpy(w + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    std::memcpy(w, &a, 4);
    std::memcpy(w + n - 4, &b, 4);
  } else if (n > 0) {
    const char a = p[0], b = p[n / 2], c = p[n - 1];
    w[0] = a;
    w[n / 2] = b;
    w[n - 1] = c;
  }
}

// How a pandas column holds its Arrow texts: the "string" dtype of storage pyarrow, or pd.ArrowDtype
// of pa.string() or pa.large_string(). Answers keep the column's own kind, as pandas' do.
enum class ArrowHolder : std::uint8_t { string_dtype, arrow_string, arrow_large_string };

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
      // on memory at every row.
      constexpr Py_ssize_t kAhead = 16;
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
  std::vector<py::buffer_info> held;  // the buffer views the pointers come from
  Py_ssize_t size = 0;
  std::int64_t bytes = 0;  // UTF-8 bytes of all cells (after check())
  bool checked = false, classified = false;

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

// Rows of a new Arrow text column, appended in order, in memory of its own (no Python object until
// finish(), so rows may be written without the interpreter lock). Allocation failures throw
// std::bad_alloc.
class ArrowTextBuilder {
 public:
  explicit ArrowTextBuilder(Py_ssize_t rows, std::int64_t reserve_bytes = 0);
  ~ArrowTextBuilder();
  ArrowTextBuilder(const ArrowTextBuilder&) = delete;
  ArrowTextBuilder& operator=(const ArrowTextBuilder&) = delete;

  // Room for at least `n` bytes in all.
  void reserve(std::int64_t n) {
    if (n > capacity_) grow(n);
  }
  // Room for `n` more bytes at the end; the pointer holds until the next call.
  char* room(std::int64_t n) {
    if (used_ + n > capacity_) grow(used_ + n);
    return data_ + used_;
  }
  // Ends the current row after `n` bytes written into room().
  void commit(std::int64_t n) {
    used_ += n;
    offsets_[++row_] = used_;
  }
  void add(std::string_view text) {
    const auto n = static_cast<std::int64_t>(text.size());
    copy_bytes(room(n), text.data(), text.size());
    commit(n);
  }
  void add_missing() {
    validity_[row_ >> 3] &= static_cast<std::uint8_t>(~(1u << (row_ & 7)));
    ++missing_;
    offsets_[++row_] = used_;
  }
  // A run of rows written as one block of bytes: room() for the block, then each row's end
  // (counted from the block's start) and whether it is present; then the block is kept.
  void end_row_in_block(std::int64_t end, bool present) {
    if (!present) {
      validity_[row_ >> 3] &= static_cast<std::uint8_t>(~(1u << (row_ & 7)));
      ++missing_;
    }
    offsets_[++row_] = used_ + end;
  }
  void keep_block(std::int64_t n) { used_ += n; }
  Py_ssize_t rows_done() const { return row_; }

  // Rows written by several threads at once. part() makes a builder of its own for the `rows` rows
  // from row `from` (a multiple of 8, so that no two parts share a byte of the validity bitmap),
  // which writes its rows' ends and validity into this builder's buffers and its bytes into this
  // one's from byte `at` on, in room for `room` bytes (past that, into memory of its own). The
  // parts' rooms must lie one after the other within what reserve() made. Once every part is done,
  // join_parts() (given them in the order of their rows, covering every row) brings the bytes
  // together and counts the rows as this builder's. Parts touch no Python object.
  std::unique_ptr<ArrowTextBuilder> part(Py_ssize_t from, Py_ssize_t rows, std::int64_t at, std::int64_t room);
  void join_parts(std::vector<std::unique_ptr<ArrowTextBuilder>>& parts);
  // pandas' Series of the rows, with the index, name and kind of `like` (or those given); needs
  // the interpreter lock.
  py::object finish(const ArrowTextColumn& like);
  py::object finish(py::handle index, py::handle name, ArrowHolder holder);

 private:
  struct PartOf {};
  ArrowTextBuilder(PartOf, ArrowTextBuilder& whole, Py_ssize_t from, Py_ssize_t rows, std::int64_t at,
                   std::int64_t room);
  void grow(std::int64_t at_least);

  std::int64_t* offsets_ = nullptr;
  std::uint8_t* validity_ = nullptr;
  char* data_ = nullptr;
  std::int64_t capacity_ = 0, used_ = 0;
  Py_ssize_t rows_, row_ = 0, missing_ = 0;
  // A part: its first row and where its room starts in the whole's bytes; whether its bytes are
  // in memory of its own (else in the whole's).
  bool is_part_ = false, own_data_ = true;
  Py_ssize_t first_row_ = 0;
  std::int64_t at_ = 0;
};

}  // namespace vmr
