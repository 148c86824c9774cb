#include "velmoracore/support/data/arrow_text.hpp"

#include <algorithm>

#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/data/missing.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace vmr {
namespace {

constinit Import pandas_series{"pandas", "Series"};
constinit Import string_dtype{"pandas", "StringDtype"};
constinit Import arrow_string_array{"pandas", "arrays.ArrowStringArray"};
constinit Import pa_string{"pyarrow", "string"};
constinit Import pa_large_string{"pyarrow", "large_string"};
constinit Import pa_from_buffers{"pyarrow", "Array.from_buffers"};
constinit Import pa_py_buffer{"pyarrow", "py_buffer"};
constinit Import pa_chunked_array{"pyarrow", "chunked_array"};

// The address a buffer (a pyarrow Buffer) exposes, kept readable while `held` lives.
const char* address_of(py::handle buffer, std::vector<py::buffer_info>& held) {
  if (buffer.is_none()) return nullptr;
  held.push_back(py::reinterpret_borrow<py::buffer>(buffer).request());
  return static_cast<const char*>(held.back().ptr);
}

Py_ssize_t size_of_last(const std::vector<py::buffer_info>& held) {
  return held.back().size * held.back().itemsize;
}

Py_ssize_t size_of_validity(py::handle buffer) { return py::len(buffer); }

bool all_ascii(const char* p, std::int64_t n) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t bits = 0;
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    bits |= w;
    if ((i & 4095) == 0 && (bits & kHigh)) return false;  // text beyond ASCII is usually seen early
  }
  for (; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
  return (bits & 0x8080808080808080ULL) == 0;
}

}  // namespace

std::optional<ArrowTextColumn> view_arrow_text(py::handle col) {
  if (Py_TYPE(col.ptr()) != reinterpret_cast<PyTypeObject*>(pandas_series.ptr())) return std::nullopt;
  py::object dtype = col.attr("dtype");
  if (!py::isinstance(dtype, string_dtype.get())) return std::nullopt;
  if (!py::object(dtype.attr("na_value")).is(py::handle(pandas_na()))) return std::nullopt;
  if (!py::str(dtype.attr("storage")).equal(py::str("pyarrow"))) return std::nullopt;
  py::object array = col.attr("array");
  if (Py_TYPE(array.ptr()) != reinterpret_cast<PyTypeObject*>(arrow_string_array.ptr())) return std::nullopt;
  py::object chunked = array.attr("_pa_array");
  ArrowTextColumn c;
  c.series = py::reinterpret_borrow<py::object>(col);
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
    k.validity = null_count ? reinterpret_cast<const std::uint8_t*>(address_of(buffers[0], c.held)) : nullptr;
    k.offsets = address_of(buffers[1], c.held);
    const Py_ssize_t offsets_size = k.offsets ? size_of_last(c.held) : 0;
    k.data = address_of(buffers[2], c.held);
    if (k.data) k.data_end = k.data + size_of_last(c.held);
    if (k.length > 0) {
      static const char kEmpty[1] = {0};
      // Buffers made by hand (Array.from_buffers) are not checked by Arrow: the offsets must lie
      // in their buffer, rise, and point into the data buffer.
      const Py_ssize_t width = k.large ? 8 : 4;
      if (!k.offsets || k.offset < 0 || (k.offset + k.length + 1) * width > offsets_size) return std::nullopt;
      if (k.validity && (k.offset + k.length + 7) / 8 > size_of_validity(buffers[0])) return std::nullopt;
      std::int64_t previous = -1;
      for (Py_ssize_t i = 0; i <= k.length; ++i) {
        const std::int64_t o = k.large ? static_cast<const std::int64_t*>(k.offsets)[k.offset + i]
                                       : static_cast<const std::int32_t*>(k.offsets)[k.offset + i];
        if (o < previous || o < 0) return std::nullopt;
        previous = o;
      }
      if (previous > (k.data ? k.data_end - k.data : 0)) return std::nullopt;
      if (!k.data) k.data = k.data_end = kEmpty;  // every cell empty
      const std::int64_t first = k.cell(0).data() - k.data;
      const std::string_view last = k.cell(k.length - 1);
      const std::int64_t end = last.data() + last.size() - k.data;
      c.bytes += end - first;
      k.ascii = all_ascii(k.data + first, end - first);
    }
    c.size += k.length;
    c.chunks.push_back(k);
  }
  return c;
}

ArrowTextBuilder::ArrowTextBuilder(Py_ssize_t rows, std::int64_t reserve_bytes)
    : offsets_array_(rows + 1), validity_array_((rows + 7) / 8), data_array_(std::max<std::int64_t>(reserve_bytes, 16)),
      rows_(rows) {
  offsets_ = offsets_array_.mutable_data();
  validity_ = validity_array_.mutable_data();
  data_ = reinterpret_cast<char*>(data_array_.mutable_data());
  capacity_ = std::max<std::int64_t>(reserve_bytes, 16);
  offsets_[0] = 0;
  std::fill_n(validity_, (rows + 7) / 8, std::uint8_t{0xFF});
}

char* ArrowTextBuilder::room(std::int64_t n) {
  if (used_ + n > capacity_) {
    const std::int64_t bigger = std::max(capacity_ * 2, used_ + n);
    py::array_t<std::uint8_t> grown(bigger);
    std::memcpy(grown.mutable_data(), data_, static_cast<size_t>(used_));
    data_array_ = std::move(grown);
    data_ = reinterpret_cast<char*>(data_array_.mutable_data());
    capacity_ = bigger;
  }
  return data_ + used_;
}

void ArrowTextBuilder::add_missing() {
  validity_[row_ >> 3] &= static_cast<std::uint8_t>(~(1u << (row_ & 7)));
  ++missing_;
  offsets_[++row_] = used_;
}

py::object ArrowTextBuilder::finish(py::handle like) {
  if (row_ != rows_) raise(PyExc_RuntimeError, "an Arrow text column of %zd rows got %zd", rows_, row_);
  py::handle py_buffer = pa_py_buffer.get();
  py::list buffers;
  buffers.append(missing_ ? py_buffer(validity_array_) : py::none());
  buffers.append(py_buffer(offsets_array_));
  buffers.append(py_buffer(data_array_));
  py::object chunk = pa_from_buffers.get()(pa_large_string.get()(), rows_, buffers, py::arg("null_count") = missing_);
  py::object values = arrow_string_array.get()(pa_chunked_array.get()(py::make_tuple(chunk)));
  return series_of_values(values, like.attr("index"), like.attr("name"));
}

}  // namespace vmr
