#include "velmoracore/support/data/arrow_builder.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "velmoracore/support/data/arrow_buffers.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace vmr {
namespace {

constinit Import arrow_string_array{"pandas", "arrays.ArrowStringArray"};
constinit Import arrow_extension_array{"pandas", "arrays.ArrowExtensionArray"};
constinit Import pa_string{"pyarrow", "string"};
constinit Import pa_large_string{"pyarrow", "large_string"};
constinit Import pa_from_buffers{"pyarrow", "Array.from_buffers"};
constinit Import pa_py_buffer{"pyarrow", "py_buffer"};
constinit Import pa_chunked_array{"pyarrow", "chunked_array"};

void* allocate(std::int64_t bytes) { return allocate_result_bytes(bytes); }
void release(void* p) { release_result_bytes(p); }
void* shrink(void* p, size_t n) { return shrink_result_bytes(p, n); }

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
  // pandas' Arrow dtype keeps the column's own offset width: for pa.string() the offsets are
  // narrowed where they fit, in place (offset i is read before its narrow copy, which lies at
  // or before it, is written; through bytes, since the two widths share the memory), so that no
  // cast makes them again in new memory. Past 2**31 - 1 bytes the cast refuses the answer as
  // pyarrow does.
  const bool narrow = holder == ArrowHolder::arrow_string && used_ <= std::numeric_limits<std::int32_t>::max();
  std::int64_t offset_bytes = (rows_ + 1) * static_cast<std::int64_t>(sizeof(std::int64_t));
  if (narrow) {
    auto* bytes = reinterpret_cast<char*>(offsets_);
    for (Py_ssize_t i = 0; i <= rows_; ++i) {
      std::int64_t wide;
      std::memcpy(&wide, bytes + i * 8, 8);
      const auto at = static_cast<std::int32_t>(wide);
      std::memcpy(bytes + i * 4, &at, 4);
    }
    offset_bytes = (rows_ + 1) * static_cast<std::int64_t>(sizeof(std::int32_t));
  }
  py::handle py_buffer = pa_py_buffer.get();
  py::list buffers;
  if (missing_) buffers.append(py_buffer(adopt(validity_, (rows_ + 7) / 8)));
  else buffers.append(py::none());
  buffers.append(py_buffer(adopt(offsets_, offset_bytes)));
  buffers.append(py_buffer(adopt(data_, used_)));
  py::object type = narrow ? pa_string.get()() : pa_large_string.get()();
  py::object chunk = pa_from_buffers.get()(type, rows_, buffers, py::arg("null_count") = missing_);
  if (holder == ArrowHolder::string_dtype) {
    py::object values = arrow_string_array.get()(pa_chunked_array.get()(py::make_tuple(chunk)));
    return series_of_values(values, index, name);
  }
  if (holder == ArrowHolder::arrow_string && !narrow) chunk = chunk.attr("cast")(pa_string.get()());
  py::object values = arrow_extension_array.get()(pa_chunked_array.get()(py::make_tuple(chunk)));
  return series_of_values(values, index, name);
}

}  // namespace vmr
