// Text columns held by Arrow (pandas' "string[pyarrow]"): the offsets and UTF-8 bytes of every
// chunk read in place through the buffer protocol, and new Arrow text columns written from C++
// (large_string offsets, one chunk) and handed back as pandas would give them.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

struct ArrowTextColumn {
  struct Chunk {
    Py_ssize_t length = 0, offset = 0;  // rows, and the first row's place in the buffers
    const std::uint8_t* validity = nullptr;  // nullptr: no missing cell
    const void* offsets = nullptr;
    bool large = false;  // 64-bit offsets (large_string), else 32-bit (string)
    const char* data = nullptr;
    const char* data_end = nullptr;  // the end of the data buffer: reads up to here are safe
    bool ascii = false;  // every byte of the chunk's cells below 0x80: code points are bytes

    bool valid(Py_ssize_t i) const {
      const Py_ssize_t j = offset + i;
      return !validity || (validity[j >> 3] >> (j & 7)) & 1;
    }
    std::string_view cell(Py_ssize_t i) const {
      const Py_ssize_t j = offset + i;
      std::int64_t a, b;
      if (large) {
        const auto* o = static_cast<const std::int64_t*>(offsets);
        a = o[j], b = o[j + 1];
      } else {
        const auto* o = static_cast<const std::int32_t*>(offsets);
        a = o[j], b = o[j + 1];
      }
      return {data + a, static_cast<size_t>(b - a)};
    }
  };
  py::object series;
  std::vector<Chunk> chunks;
  std::vector<py::buffer_info> held;  // the buffer views the pointers come from
  Py_ssize_t size = 0;
  std::int64_t bytes = 0;  // UTF-8 bytes of all cells

  // f(row, text, valid, chunk) for every row in order.
  template <class F>
  void for_each(F&& f) const {
    Py_ssize_t row = 0;
    for (const Chunk& c : chunks)
      for (Py_ssize_t i = 0; i < c.length; ++i, ++row) {
        if (c.valid(i)) f(row, c.cell(i), true, c);
        else f(row, std::string_view(), false, c);
      }
  }
};

// The view of `col` when it is exactly a pandas Series of dtype string[pyarrow] (pd.NA for missing)
// whose chunks are Arrow string or large_string arrays; nothing otherwise.
std::optional<ArrowTextColumn> view_arrow_text(py::handle col);

// Rows of a new Arrow text column, appended in order.
class ArrowTextBuilder {
 public:
  ArrowTextBuilder(Py_ssize_t rows, std::int64_t reserve_bytes);
  // Room for `n` more bytes at the end; the pointer holds until the next call.
  char* room(std::int64_t n);
  // Ends the current row after `n` bytes written into room().
  void commit(std::int64_t n) {
    used_ += n;
    offsets_[++row_] = used_;
  }
  void add(std::string_view text) {
    std::memcpy(room(static_cast<std::int64_t>(text.size())), text.data(), text.size());
    commit(static_cast<std::int64_t>(text.size()));
  }
  void add_missing();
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
  // pandas' Series of the rows, with the index and name of `like`.
  py::object finish(py::handle like);

 private:
  py::array_t<std::int64_t> offsets_array_;
  py::array_t<std::uint8_t> validity_array_, data_array_;
  std::int64_t* offsets_;
  std::uint8_t* validity_;
  char* data_;
  std::int64_t capacity_, used_ = 0;
  Py_ssize_t rows_, row_ = 0, missing_ = 0;
};

}  // namespace vmr
