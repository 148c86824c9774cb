#include "velmoracore/support/data/arrow_text.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include <stdlib.h>
#include <sys/mman.h>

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

// Offsets that start at 0 or later and never fall, read without a branch per row.
template <class O>
bool rising(const O* o, Py_ssize_t n) {
  bool bad = o[0] < 0;
  for (Py_ssize_t i = 0; i < n; ++i) bad |= o[i + 1] < o[i];
  return !bad;
}

}  // namespace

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

bool ArrowTextColumn::check(bool classify) {
  if (checked && (classified || !classify)) return true;
  bytes = 0;
  for (Chunk& k : chunks) {
    if (k.length == 0) continue;
    static const char kEmpty[1] = {0};
    const Py_ssize_t width = k.large ? 8 : 4;
    if (!k.offsets || k.offset < 0 || (k.offset + k.length + 1) * width > k.offsets_size) return false;
    if (k.validity && (k.offset + k.length + 7) / 8 > k.validity_size) return false;
    const bool ordered = k.large ? rising(static_cast<const std::int64_t*>(k.offsets) + k.offset, k.length)
                                 : rising(static_cast<const std::int32_t*>(k.offsets) + k.offset, k.length);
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

ArrowTextBuilder::~ArrowTextBuilder() {
  release(offsets_);
  release(validity_);
  release(data_);
}

void ArrowTextBuilder::grow(std::int64_t at_least) {
  const std::int64_t bigger = std::max(capacity_ * 2, at_least);
  char* p = static_cast<char*>(allocate(bigger));
  std::memcpy(p, data_, static_cast<size_t>(capacity_));  // a row being written lies past used_
  release(data_);
  data_ = p;
  capacity_ = bigger;
}

py::object ArrowTextBuilder::finish(py::handle like) { return finish(like.attr("index"), like.attr("name")); }

py::object ArrowTextBuilder::finish(py::handle index, py::handle name) {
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
  py::object values = arrow_string_array.get()(pa_chunked_array.get()(py::make_tuple(chunk)));
  return series_of_values(values, index, name);
}

}  // namespace vmr
