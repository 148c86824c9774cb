// Distinct values of a column: in first-appearance order (cut to a count) and their number.
// Numeric, boolean, date and category columns are scanned in C++ over their buffers, stopping as
// soon as enough values are found; other columns go through pandas itself. The answers are
// pandas': pd.unique(col)[:n] and col.nunique().
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <algorithm>
#include <vector>

#include "sheetdesk.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/gil.hpp"

namespace sheetdesk {
namespace {

constinit vmr::Import categorical_class{"pandas", "Categorical"};
constinit vmr::Import categorical_dtype{"pandas", "CategoricalDtype"};

// Open-addressing set of 64-bit keys (linear probing, grows at half load). Slot value 0 marks a
// free slot; the key 0 itself is kept aside.
class KeySet {
 public:
  explicit KeySet(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, 0);
  }
  // True when `key` was not there before.
  bool insert(std::uint64_t key) {
    if (key == 0) {
      if (zero_) return false;
      zero_ = true;
      ++size_;
      return true;
    }
    if ((stored_ + 1) * 2 > slots_.size()) grow();
    return place(key);
  }
  std::size_t size() const { return size_; }

 private:
  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
  }
  bool place(std::uint64_t key) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(mix(key)) & mask;
    while (slots_[i] != 0) {
      if (slots_[i] == key) return false;
      i = (i + 1) & mask;
    }
    slots_[i] = key;
    ++stored_;
    ++size_;
    return true;
  }
  void grow() {
    std::vector<std::uint64_t> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, 0);
    stored_ = 0;
    const std::size_t keep = size_;
    for (std::uint64_t key : old)
      if (key != 0) place(key);
    size_ = keep;
  }
  std::vector<std::uint64_t> slots_;
  std::size_t stored_ = 0;  // keys in slots
  std::size_t size_ = 0;    // all keys, 0 included
  bool zero_ = false;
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
  Py_ssize_t most = 0;  // the most distinct values the column can hold (missing included); 0: unknown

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
  if (read.most > 0) limit = std::min(limit, read.most);  // all found: the rest cannot add any
  if (read.kind != 'f' && read.itemsize <= 2) {
    // Narrow integers (category codes, booleans): a table of every value.
    std::vector<unsigned char> seen(1 << 16, 0);
    for (Py_ssize_t i = 0; i < size && static_cast<Py_ssize_t>(positions.size()) < limit; ++i) {
      unsigned char& s = seen[static_cast<std::uint16_t>(read(i).key)];
      if (!s) {
        s = 1;
        positions.push_back(i);
      }
    }
    return positions;
  }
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
  if (read.kind != 'f' && read.itemsize <= 2) {
    std::vector<unsigned char> seen(1 << 16, 0);
    std::size_t count = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
      const Cell c = read(i);
      if (c.missing) continue;
      unsigned char& s = seen[static_cast<std::uint16_t>(c.key)];
      if (!s) {
        s = 1;
        ++count;
      }
    }
    return count;
  }
  if (read.kind != 'f' && !(read.kind == 'u' && read.itemsize == 8)) {
    // Integers of a range not much wider than the column: one bit per value of the range.
    std::int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (Py_ssize_t i = 0; i < size; ++i) {
      const Cell c = read(i);
      if (c.missing) continue;
      const auto v = static_cast<std::int64_t>(c.key);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (lo > hi) return 0;
    const auto span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    if (span < std::max<std::uint64_t>(8 * static_cast<std::uint64_t>(size), 1 << 16)) {
      std::vector<std::uint64_t> bits(span / 64 + 1, 0);
      std::size_t count = 0;
      for (Py_ssize_t i = 0; i < size; ++i) {
        const Cell c = read(i);
        if (c.missing) continue;
        const std::uint64_t at = static_cast<std::uint64_t>(static_cast<std::int64_t>(c.key)) - static_cast<std::uint64_t>(lo);
        std::uint64_t& word = bits[at >> 6];
        const std::uint64_t bit = 1ULL << (at & 63);
        if (!(word & bit)) {
          word |= bit;
          ++count;
        }
      }
      return count;
    }
  }
  KeySet seen(static_cast<std::size_t>(std::min<Py_ssize_t>(size, 1 << 22)) / 2);
  for (Py_ssize_t i = 0; i < size; ++i) {
    const Cell c = read(i);
    if (!c.missing) seen.insert(c.key);
  }
  return seen.size();
}

// Distinct texts of a column of exact str cells and missing cells (None or a float NaN); nothing
// when another kind of cell is met (pandas' own rules then answer).
std::optional<std::size_t> distinct_texts(const vmr::Buffer& b) {
  struct Slot {
    PyObject* text;
    Py_hash_t hash;
  };
  std::vector<Slot> slots(64, Slot{nullptr, 0});
  std::size_t count = 0;
  for (Py_ssize_t i = 0; i < b.size; ++i) {
    PyObject* cell = b.object_at(i);
    if (cell == Py_None || (PyFloat_CheckExact(cell) && std::isnan(PyFloat_AS_DOUBLE(cell)))) continue;
    if (!PyUnicode_CheckExact(cell)) return std::nullopt;
    const Py_hash_t h = PyObject_Hash(cell);  // cached in the text after its first use
    if (h == -1) vmr::rethrow();
    if ((count + 1) * 2 > slots.size()) {
      std::vector<Slot> bigger(slots.size() * 2, Slot{nullptr, 0});
      for (const Slot& s : slots) {
        if (!s.text) continue;
        std::size_t j = static_cast<std::size_t>(s.hash) & (bigger.size() - 1);
        while (bigger[j].text) j = (j + 1) & (bigger.size() - 1);
        bigger[j] = s;
      }
      slots.swap(bigger);
    }
    std::size_t j = static_cast<std::size_t>(h) & (slots.size() - 1);
    bool found = false;
    while (slots[j].text) {
      if (slots[j].hash == h && (slots[j].text == cell || PyUnicode_Compare(slots[j].text, cell) == 0)) {
        found = true;
        break;
      }
      j = (j + 1) & (slots.size() - 1);
    }
    if (!found) {
      slots[j] = Slot{cell, h};  // borrowed: the column holds the text for the whole pass
      ++count;
    }
  }
  return count;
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
    const Py_ssize_t categories = static_cast<Py_ssize_t>(py::len(dtype.attr("categories")));
    Scan s{*b, Reader{b->data, b->stride, 'c', b->itemsize, categories + 1}, codes, dtype};
    return s;
  }
  auto b = vmr::buffer_of(column);
  if (!b || !scannable(*b)) return std::nullopt;
  Scan s{*b, Reader{b->data, b->stride, b->kind, b->itemsize, b->kind == 'b' ? 2 : 0}, b->owner, py::none()};
  return s;
}

}  // namespace

py::object get_unique_values(py::handle self, py::handle col_name, py::handle rows_to_return) {
  py::object column = column_of(self, col_name);
  py::object pd = py::reinterpret_borrow<py::object>(pandas_module.get());
  const bool plain_count = PyLong_Check(rows_to_return.ptr()) && rows_to_return >= py::int_(0);
  auto scan = plain_count ? scan_of(column) : std::nullopt;
  py::object cut = py::reinterpret_steal<py::object>(PySlice_New(Py_None, rows_to_return.ptr(), Py_None));
  if (!cut) vmr::rethrow();
  if (!scan) {
    // pandas' own answer; when a leading part of the column already holds enough distinct values,
    // their first appearances are those of the whole column, so that part is enough.
    if (plain_count && vmr::is_pandas_series(column)) {
      const Py_ssize_t wanted = PyLong_AsSsize_t(rows_to_return.ptr());
      if (wanted >= 0 && wanted < (PY_SSIZE_T_MAX >> 8)) {
        const Py_ssize_t part = std::max<Py_ssize_t>(64 * wanted, 1 << 16);
        if (part < static_cast<Py_ssize_t>(py::len(column))) {
          py::object head = pd.attr("unique")(column.attr("iloc")[py::slice(0, part, 1)]);
          if (static_cast<Py_ssize_t>(py::len(head)) >= wanted) return head[cut];
        } else if (PyErr_Occurred()) {
          vmr::rethrow();
        }
      } else if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) vmr::rethrow();
        PyErr_Clear();  // a count beyond any column: pandas' own answer below
      }
    }
    return pd.attr("unique")(column)[cut];
  }
  Py_ssize_t limit = PyLong_AsSsize_t(rows_to_return.ptr());
  if (limit == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) vmr::rethrow();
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
  if (!scan) {
    if (vmr::is_pandas_series(column) && py::str(column.attr("dtype")).equal(py::str("object"))) {
      auto b = vmr::buffer_of(column);
      if (b && b->kind == 'O') {
        auto texts = distinct_texts(*b);
        if (texts) return py::int_(*texts);
      }
    }
    return column.attr("nunique")();
  }
  const Reader read = scan->reader;
  const Py_ssize_t size = scan->buffer.size;
  return py::int_(vmr::without_lock_if(size, [&] { return distinct_present(read, size); }));
}

}  // namespace sheetdesk
