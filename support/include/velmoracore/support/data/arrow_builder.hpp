// New Arrow text columns written from C++ (large_string offsets, one chunk) and handed back as
// pandas would give them, in the kind of the column they answer for (arrow_columns.hpp). Rows are
// written into memory of the builder's own (arrow_buffers.hpp) without touching Python, so they
// may be written without the interpreter lock; finish() needs it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "velmoracore/support/data/arrow_columns.hpp"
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
  // The same for a kernel's tightest loops, which write the rows' ends themselves (a store through
  // the block's bytes may alias the builder, so end_row_in_block() reloads it at every row):
  // row_ends()[i] is row i of the block's end counted from the column's first byte (used() plus
  // its end in the block), missing_ahead(i) marks row i of the block missing, and keep_rows() then
  // counts the block's rows and bytes.
  std::int64_t* row_ends() { return offsets_ + row_ + 1; }
  std::int64_t used() const { return used_; }
  void missing_ahead(Py_ssize_t i) {
    const Py_ssize_t r = row_ + i;
    validity_[r >> 3] &= static_cast<std::uint8_t>(~(1u << (r & 7)));
    ++missing_;
  }
  void keep_rows(Py_ssize_t rows, std::int64_t n) {
    row_ += rows;
    used_ += n;
  }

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
