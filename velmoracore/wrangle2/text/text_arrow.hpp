// The frame of the kernels over Arrow-held text columns. Each is a two-phase kernel: with the
// interpreter lock held the column's buffers are viewed and the arguments read; the pass over the
// rows (checking the buffers, reading the UTF-8 bytes, writing the answers into plain memory)
// touches no Python object and runs without the lock on long columns; with the lock again the
// first ill-formed row is raised as the host's decoder would raise it, or the result is built once.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "text_column.hpp"
#include "text_utf8.hpp"
#include "velmoracore/support/data/arrow_text.hpp"
#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/interop/gil.hpp"

namespace wrangle2::text::arrow {

using vmr::ArrowTextBuilder;
using vmr::ArrowTextColumn;
using Chunk = ArrowTextColumn::Chunk;

// The interpreter's case mappings and case properties are its own pure functions on the versions
// they are known for; elsewhere they call into the host, and the kernels reading them keep the lock.
inline constexpr bool kCaseTablesWithoutLock = VMR_CPYTHON_PRIVATE != 0;

// Runs `pass` without the lock on long columns; with it held when `lock_free` is false.
template <class Pass>
auto pass_over(Py_ssize_t rows, bool lock_free, Pass&& pass) -> decltype(pass()) {
  if (!lock_free) return pass();
  return vmr::without_lock_if(rows, std::forward<Pass>(pass));
}

// The first row of the pass whose bytes are no well-formed UTF-8.
struct FirstBad {
  Py_ssize_t row = -1;
  void note(Py_ssize_t r) {
    if (row < 0) row = r;
  }
};

// Raises the host's decoding error for row `row` of `c`.
[[noreturn]] void raise_ill_formed(const ArrowTextColumn& c, Py_ssize_t row);

// The column stand-in the shared result builders take: labels, name, and pandas' "string" kinds.
TextColumn result_like(const ArrowTextColumn& c);

// The UTF-8 of a host text argument; nothing (no error left set) for a text with lone
// surrogates, which no Arrow text holds: the form then takes its other path.
std::optional<std::string> utf8_argument(PyObject* text);

// `reserve(bytes, rows)`: how much room to make for the answers of `bytes` bytes of cells in `rows`
// rows.
inline std::int64_t same_bytes(std::int64_t bytes, Py_ssize_t) { return bytes; }

// Text results a chunk at a time: `kernel(chunk, first_row, out, bad)` appends every row of the
// chunk to `out`. `classify`: the kernel reads Chunk::ascii (else it stays false).
template <class Reserve, class Kernel>
py::object texts_by_chunk(ArrowTextColumn& c, bool lock_free, Reserve reserve, Kernel&& kernel, bool classify = true) {
  ArrowTextBuilder out(c.size);
  FirstBad bad;
  const bool read = pass_over(c.size, lock_free, [&] {
    if (!c.check(classify)) return false;
    out.reserve(reserve(c.bytes, c.size));
    Py_ssize_t row = 0;
    for (const Chunk& k : c.chunks) {
      kernel(k, row, out, bad);
      row += k.length;
    }
    return true;
  });
  if (!read) return py::object();
  if (bad.row >= 0) raise_ill_formed(c, bad.row);
  return out.finish(c.series);
}

// Text results a row at a time: `kernel(text, chunk, out)` appends one present row's answer, or
// gives false (nothing appended) for bytes that are no well-formed UTF-8.
template <class Kernel, class Reserve = decltype(&same_bytes)>
py::object texts_by_row(ArrowTextColumn& c, bool lock_free, Kernel&& kernel, Reserve reserve = same_bytes,
                        bool classify = true) {
  return texts_by_chunk(
      c, lock_free, reserve,
      [&](const Chunk& k, Py_ssize_t row, ArrowTextBuilder& out, FirstBad& bad) {
        k.for_each_row([&](Py_ssize_t i, std::string_view t, bool valid) {
          if (!valid) {
            out.add_missing();
          } else if (!kernel(t, k, out)) {
            bad.note(row + i);
            out.add_missing();
          }
        });
      },
      classify);
}

namespace detail_values {
py::object finish(const ArrowTextColumn& c, py::array values, py::array mask, Py_ssize_t missing, bool boolean);
}

inline void nothing_after(void*, bool*) {}

// Integer (std::int64_t) or truth (bool) results a chunk at a time: `kernel(chunk, values,
// missing, first_row, bad)` fills the chunk's rows of `values` and `missing`. `after(values,
// missing)` then runs with the lock held, before the result is built; it may change values, not
// which rows are missing.
template <class Value, class Kernel, class After = decltype(nothing_after)>
py::object values_by_chunk(ArrowTextColumn& c, bool lock_free, Kernel&& kernel, After&& after = nothing_after,
                           bool classify = true) {
  py::array_t<Value> values(c.size);
  py::array_t<bool> mask(c.size);
  Value* val = values.mutable_data();
  bool* msk = mask.mutable_data();
  FirstBad bad;
  Py_ssize_t missing = 0;
  const bool read = pass_over(c.size, lock_free, [&] {
    if (!c.check(classify)) return false;
    Py_ssize_t row = 0;
    for (const Chunk& k : c.chunks) {
      kernel(k, val + row, msk + row, row, bad);
      row += k.length;
    }
    for (Py_ssize_t i = 0; i < c.size; ++i) missing += msk[i];
    return true;
  });
  if (!read) return py::object();
  if (bad.row >= 0) raise_ill_formed(c, bad.row);
  after(val, msk);
  return detail_values::finish(c, std::move(values), std::move(mask), missing, std::is_same_v<Value, bool>);
}

enum class Cell : std::uint8_t { value, missing, ill_formed };

// The same a row at a time: `kernel(text, chunk, value)` gives the present row's value, or says it
// is missing or ill-formed.
template <class Value, class Kernel>
py::object values_by_row(ArrowTextColumn& c, bool lock_free, Kernel&& kernel, bool classify = true) {
  return values_by_chunk<Value>(
      c, lock_free,
      [&](const Chunk& k, Value* val, bool* msk, Py_ssize_t row, FirstBad& bad) {
        k.for_each_row([&](Py_ssize_t i, std::string_view t, bool valid) {
          val[i] = Value{};
          if (!valid) {
            msk[i] = true;
            return;
          }
          const Cell r = kernel(t, k, val[i]);
          msk[i] = r != Cell::value;
          if (r == Cell::ill_formed) bad.note(row + i);
        });
      },
      nothing_after, classify);
}

// The rows of a checked column one after another, for passes over several columns at once.
class RowReader {
 public:
  explicit RowReader(const ArrowTextColumn& c) : c_(c) {}
  // The next row's text (empty for a missing row); false for a missing row.
  bool next(std::string_view& t) {
    while (i_ >= c_.chunks[k_].length) ++k_, i_ = 0;
    const Chunk& k = c_.chunks[k_];
    const bool valid = k.valid(i_);
    t = valid ? k.cell(i_) : std::string_view();
    ++i_;
    return valid;
  }
  const Chunk& chunk() const { return c_.chunks[k_]; }

 private:
  const ArrowTextColumn& c_;
  size_t k_ = 0;
  Py_ssize_t i_ = 0;
};

// Case maps and case properties of code points beyond ASCII, remembered for one call: a lookup in
// the interpreter's tables costs more than the rest of a character's work. Made on first use.
class CaseMaps {
 public:
  enum Map : std::uint8_t { upper, lower, title, fold };
  struct Entry {
    Py_UCS4 from;
    bool cased, ignorable, upper, lower, alpha;
    std::uint8_t length[4];
    char utf8[4][12];
  };
  const Entry& at(Py_UCS4 c) {
    if (entries_.empty()) start();
    Entry& e = entries_[c & (kSize - 1)];
    if (e.from != c) fill(e, c);
    return e;
  }
  // The UTF-8 of map `m` of `c` written at `w`, which has room for 12 bytes; its length.
  int write(Py_UCS4 c, Map m, char* w) {
    const Entry& e = at(c);
    std::memcpy(w, e.utf8[m], sizeof e.utf8[m]);
    return e.length[m];
  }

 private:
  static constexpr size_t kSize = 1024;
  void start();
  static void fill(Entry& e, Py_UCS4 c);
  std::vector<Entry> entries_;
};

// The host's upper-casing of `t` into `out` (its former bytes replaced, 8 bytes of room left past
// the end); false for bytes that are no well-formed UTF-8.
bool upper_utf8(std::string_view t, bool ascii, std::string& out, CaseMaps& maps);

// Code points of `t` at their byte starts: starts[j] is where code point j begins, starts[n] the
// end. False for bytes that are no well-formed UTF-8.
bool code_point_starts(std::string_view t, std::vector<std::uint32_t>& starts);

}  // namespace wrangle2::text::arrow
