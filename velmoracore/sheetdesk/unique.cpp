// Distinct values of a column: in first-appearance order (cut to a count) and their number.
// Numeric, boolean, date and category columns are scanned in C++ over their buffers, stopping as
// soon as enough values are found; other columns go through pandas itself. The answers are
// pandas': pd.unique(col)[:n] and col.nunique().
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sheetdesk.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/gil.hpp"

namespace sheetdesk {
namespace {

constinit vmr::Import categorical_class{"pandas", "Categorical"};
constinit vmr::Import categorical_dtype{"pandas", "CategoricalDtype"};

// Open-addressing set of 64-bit keys (linear probing, grows at half load).
class KeySet {
 public:
  explicit KeySet(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, 0);
    used_.assign(cap, 0);
  }
  // True when `key` was not there before.
  bool insert(std::uint64_t key) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    return place(key);
  }
  std::size_t size() const { return size_; }

 private:
  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }
  bool place(std::uint64_t key) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(mix(key)) & mask;
    while (used_[i]) {
      if (slots_[i] == key) return false;
      i = (i + 1) & mask;
    }
    used_[i] = 1;
    slots_[i] = key;
    ++size_;
    return true;
  }
  void grow() {
    std::vector<std::uint64_t> old_slots;
    std::vector<unsigned char> old_used;
    old_slots.swap(slots_);
    old_used.swap(used_);
    slots_.assign(old_slots.size() * 2, 0);
    used_.assign(old_slots.size() * 2, 0);
    size_ = 0;
    for (std::size_t i = 0; i < old_slots.size(); ++i)
      if (old_used[i]) place(old_slots[i]);
  }
  std::vector<std::uint64_t> slots_;
  std::vector<unsigned char> used_;
  std::size_t size_ = 0;
};

enum class Missing : unsigned char { none, nan, nat, negative_code };

// The key of a cell: its bits, with every NaN one key and -0.0 the key of 0.0 (pandas counts them
// as one value each); `missing` tells whether the cell is a missing value.
struct Cell {
  std::uint64_t key;
  bool missing;
};

Cell float_cell(double v) {
  if (std::isnan(v)) return {0x7ff8000000000000ULL, true};
  if (v == 0.0) v = 0.0;
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return {bits, false};
}

// Reads cell i of a buffer of one of the scanned kinds as a key.
struct Reader {
  const char* data;
  Py_ssize_t stride;
  char kind;  // 'f', 'i', 'u', 'b', 'M', 'm', or 'c' for category codes (signed)
  int itemsize;

  Cell operator()(Py_ssize_t i) const {
    const char* p = data + i * stride;
    switch (kind) {
      case 'f':
        if (itemsize == 8) {
          double v;
          std::memcpy(&v, p, 8);
          return float_cell(v);
        } else {
          float v;
          std::memcpy(&v, p, 4);
          return float_cell(static_cast<double>(v));
        }
      case 'b':
      case 'u': {
        std::uint64_t v = 0;
        std::memcpy(&v, p, static_cast<std::size_t>(itemsize));  // little-endian machines only
        return {v, false};
      }
      default: {  // signed: 'i', 'M', 'm', 'c'
        std::int64_t v;
        switch (itemsize) {
          case 1: v = *reinterpret_cast<const std::int8_t*>(p); break;
          case 2: { std::int16_t x; std::memcpy(&x, p, 2); v = x; break; }
          case 4: { std::int32_t x; std::memcpy(&x, p, 4); v = x; break; }
          default: std::memcpy(&v, p, 8);
        }
        const bool missing = ((kind == 'M' || kind == 'm') && v == INT64_MIN) || (kind == 'c' && v < 0);
        return {static_cast<std::uint64_t>(v), missing};
      }
    }
  }
};

bool scannable(const vmr::Buffer& b) {
  switch (b.kind) {
    case 'f': return b.itemsize == 8 || b.itemsize == 4;
    case 'i': case 'u': return b.itemsize == 1 || b.itemsize == 2 || b.itemsize == 4 || b.itemsize == 8;
    case 'b': return b.itemsize == 1;
    case 'M': case 'm': return b.itemsize == 8;
    default: return false;
  }
}

// Positions of the first appearances of the first `limit` distinct values (missing values count
// as one value), in row order.
std::vector<Py_ssize_t> first_appearances(const Reader& read, Py_ssize_t size, Py_ssize_t limit) {
  std::vector<Py_ssize_t> positions;
  if (limit <= 0) return positions;
  KeySet seen(static_cast<std::size_t>(std::min<Py_ssize_t>(limit, std::min<Py_ssize_t>(size, 1 << 20))));
  bool missing_seen = false;
  for (Py_ssize_t i = 0; i < size && static_cast<Py_ssize_t>(positions.size()) < limit; ++i) {
    const Cell c = read(i);
    if (c.missing) {
      if (!missing_seen) {
        missing_seen = true;
        positions.push_back(i);
      }
    } else if (seen.insert(c.key)) {
      positions.push_back(i);
    }
  }
  return positions;
}

std::size_t distinct_present(const Reader& read, Py_ssize_t size) {
  if (read.itemsize == 1 && read.kind != 'f') {
    bool seen[256] = {};
    std::size_t count = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
      const Cell c = read(i);
      if (c.missing) continue;
      bool& s = seen[c.key & 0xff];
      if (!s) {
        s = true;
        ++count;
      }
    }
    return count;
  }
  KeySet seen(1024);
  for (Py_ssize_t i = 0; i < size; ++i) {
    const Cell c = read(i);
    if (!c.missing) seen.insert(c.key);
  }
  return seen.size();
}

py::object column_of(py::handle self, py::handle col_name) {
  if (!col_name.is_none() && !PyUnicode_Check(col_name.ptr()))
    vmr::raise(PyExc_TypeError, "Argument 'col_name' has incorrect type (expected str, got %s)",
               Py_TYPE(col_name.ptr())->tp_name);
  return worksheet_of(self).attr("df")[col_name];
}

// What the C++ scan reads of a column: its own buffer, or the codes of a category column.
struct Scan {
  vmr::Buffer buffer;
  Reader reader;
  py::object values;  // the array whose cells the positions pick (not for categories)
  py::object dtype;   // a category column's dtype
};

std::optional<Scan> scan_of(py::handle column) {
  if (!vmr::is_pandas_series(column)) return std::nullopt;
  py::object dtype = column.attr("dtype");
  if (is_instance(dtype, categorical_dtype)) {
    py::object codes = column.attr("cat").attr("codes").attr("to_numpy")();
    auto b = vmr::buffer_of_array(codes);
    if (!b || b->kind != 'i') return std::nullopt;
    Scan s{*b, Reader{b->data, b->stride, 'c', b->itemsize}, codes, dtype};
    return s;
  }
  auto b = vmr::buffer_of(column);
  if (!b || !scannable(*b)) return std::nullopt;
  Scan s{*b, Reader{b->data, b->stride, b->kind, b->itemsize}, b->owner, py::none()};
  return s;
}

}  // namespace

py::object get_unique_values(py::handle self, py::handle col_name, py::handle rows_to_return) {
  py::object column = column_of(self, col_name);
  py::object pd = py::reinterpret_borrow<py::object>(pandas_module.get());
  auto scan = PyLong_Check(rows_to_return.ptr()) && rows_to_return >= py::int_(0) ? scan_of(column) : std::nullopt;
  if (!scan) return pd.attr("unique")(column)[py::slice(py::none(), rows_to_return, py::none())];
  Py_ssize_t limit = PyLong_AsSsize_t(rows_to_return.ptr());
  if (limit == -1 && PyErr_Occurred()) {
    PyErr_Clear();  // more values than a column can hold: all of them
    limit = PY_SSIZE_T_MAX;
  }
  const Reader read = scan->reader;
  const Py_ssize_t size = scan->buffer.size;
  std::vector<Py_ssize_t> positions =
      vmr::without_lock_if(size, [&] { return first_appearances(read, size, limit); });
  py::array_t<Py_ssize_t> picks(static_cast<py::ssize_t>(positions.size()));
  std::copy(positions.begin(), positions.end(), picks.mutable_data());
  py::object picked = scan->values.attr("take")(picks);
  if (!scan->dtype.is_none())
    return categorical_class.get().attr("from_codes")(picked, py::arg("dtype") = scan->dtype);
  return picked;
}

py::object get_unique_values_count(py::handle self, py::handle col_name) {
  py::object column = column_of(self, col_name);
  auto scan = scan_of(column);
  if (!scan) return column.attr("nunique")();
  const Reader read = scan->reader;
  const Py_ssize_t size = scan->buffer.size;
  return py::int_(vmr::without_lock_if(size, [&] { return distinct_present(read, size); }));
}

}  // namespace sheetdesk
