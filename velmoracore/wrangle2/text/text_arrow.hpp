// The frame of the kernels over Arrow-held text columns. Each is a two-phase kernel: with the
// interpreter lock held the column's buffers are viewed and the arguments read; the pass over the
// rows (checking the buffers, reading the UTF-8 bytes, writing the answers into plain memory)
// touches no Python object and runs without the lock on long columns; with the lock again the
// first ill-formed row is raised as the host's decoder would raise it, or the result is built once.
#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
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
#include "velmoracore/support/interop/parts.hpp"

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
    if (row < 0 || (r >= 0 && r < row)) row = r;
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

// What a text kernel makes of bytes that are no well-formed UTF-8: it refuses them itself (it
// decodes every code point), or it copies and cuts bytes, so the frame checks the cells first: an
// Arrow text column must not be given back holding bytes no reader takes.
enum class Reads : std::uint8_t { code_points, bytes };

// How many of `rows` rows holding `bytes` bytes a kernel that checks its cells as it goes reads at
// once: about 64 KiB of bytes, in multiples of 64 rows (runs keep the rows' alignment on the bytes
// of the validity bitmap).
inline Py_ssize_t rows_per_run(std::int64_t bytes, Py_ssize_t rows) {
  constexpr std::int64_t kRunBytes = std::int64_t{1} << 16;
  const std::int64_t run = kRunBytes * rows / std::max<std::int64_t>(bytes, 1);
  return static_cast<Py_ssize_t>(std::max<std::int64_t>(64, run & ~std::int64_t{63}));
}

// Whether a kernel may run on several threads at once (it keeps nothing two of its calls would
// share, or keeps it per thread): a long column is then read by a few threads, each taking
// pieces of rows in turn.
enum class Split : std::uint8_t { no, rows };

// The pieces of rows a split pass takes one at a time: from cuts[i] to cuts[i + 1], holding
// bytes[i] bytes of cells. Cuts fall on multiples of 64 rows (no two pieces share a byte of a
// validity bitmap) and give the pieces about the same bytes, several per thread so that a thread
// held up by others holds the pass up little. After check().
struct Pieces {
  std::vector<Py_ssize_t> cuts;
  std::vector<std::int64_t> bytes;
  size_t size() const { return bytes.size(); }
};
Pieces pieces_of(const ArrowTextColumn& c, unsigned threads);

// The threads a pass over `c` takes under `split`; a column it would split is checked (without
// telling ASCII chunks apart) to know its bytes. Touches no Python object.
unsigned threads_for(ArrowTextColumn& c, const vmr::PassSplit& split, bool& held_together);

// f(run, row) for the rows from `from` to `to` of `c`, in order, in runs of about 64 KiB of
// bytes, each a chunk of its own (`row`: its first row in the column).
template <class F>
void for_each_run(const ArrowTextColumn& c, Py_ssize_t from, Py_ssize_t to, F&& f) {
  Py_ssize_t row = 0;
  for (const Chunk& k : c.chunks) {
    const Py_ssize_t a = std::max(from, row), b = std::min(to, row + k.length);
    if (a < b) {
      const Chunk part = k.rows_from(a - row, b - a);
      const Py_ssize_t step = rows_per_run(static_cast<std::int64_t>(part.block().size()), part.length);
      for (Py_ssize_t i = 0; i < part.length; i += step) f(part.rows_from(i, std::min(step, part.length - i)), a + i);
    }
    row += k.length;
    if (row >= to) break;
  }
}

// The bytes of the cells of rows `from` to `to` of `c`. After check().
std::int64_t bytes_between(const ArrowTextColumn& c, Py_ssize_t from, Py_ssize_t to);

// The first present row from `from` on among `rows` rows of `c` whose bytes are no well-formed
// UTF-8, or -1; with `tell_ascii`, each run is first told ASCII (and then not read again). After
// check(). Touches no Python object.
inline Py_ssize_t first_ill_formed_in(const ArrowTextColumn& c, Py_ssize_t from, Py_ssize_t rows, bool tell_ascii) {
  Py_ssize_t found = -1;
  for_each_run(c, from, from + rows, [&](Chunk run, Py_ssize_t row) {
    if (found >= 0) return;
    if (tell_ascii) run.classify();
    if (const Py_ssize_t ill = run.first_ill_formed(); ill >= 0) found = row + ill;
  });
  return found;
}

// Text results a chunk at a time: `kernel(chunk, first_row, out, bad)` appends every row of the
// chunk to `out`. `classify`: the kernel reads Chunk::ascii (else it stays false).
template <class Reserve, class Kernel>
py::object texts_by_chunk(ArrowTextColumn& c, bool lock_free, Reserve reserve, Kernel&& kernel, bool classify = true,
                          Reads reads = Reads::bytes, Split split = Split::no) {
  ArrowTextBuilder out(c.size);
  FirstBad bad;
  const vmr::PassSplit splitting = split == Split::rows && lock_free ? vmr::pass_split() : vmr::PassSplit::none();
  const bool read = pass_over(c.size, lock_free, [&] {
    bool held_together = true;
    if (const unsigned threads = threads_for(c, splitting, held_together); !held_together) {
      return false;
    } else if (threads > 1) {
      // Each piece writes its rows into a room of its own in the answer's bytes, the rooms one
      // after the other; the pieces' bytes are then moved together. Each run of rows is told
      // ASCII (and else checked) just before the kernel reads it, from the cache.
      const Pieces pieces = pieces_of(c, threads);
      std::vector<std::int64_t> at(pieces.size() + 1, 0);
      for (size_t i = 0; i < pieces.size(); ++i)
        at[i + 1] = at[i] + reserve(pieces.bytes[i], pieces.cuts[i + 1] - pieces.cuts[i]);
      out.reserve(at.back());
      std::vector<std::unique_ptr<ArrowTextBuilder>> parts;
      parts.reserve(pieces.size());
      for (size_t i = 0; i < pieces.size(); ++i)
        parts.push_back(out.part(pieces.cuts[i], pieces.cuts[i + 1] - pieces.cuts[i], at[i], at[i + 1] - at[i]));
      std::vector<FirstBad> bads(pieces.size());
      const bool tell_ascii = (classify || reads == Reads::bytes) && !c.classified;
      vmr::run_parts(pieces.size(), threads, [&](size_t i) {
        for_each_run(c, pieces.cuts[i], pieces.cuts[i + 1], [&](Chunk run, Py_ssize_t row) {
          if (bads[i].row >= 0) return;  // the answer is that error
          if (tell_ascii) run.classify();
          if (reads == Reads::bytes && !run.ascii) {
            const Py_ssize_t ill = run.first_ill_formed();
            if (ill >= 0) return bads[i].note(row + ill);
          }
          kernel(run, row, *parts[i], bads[i]);
        });
      });
      for (const FirstBad& b : bads) bad.note(b.row);
      if (bad.row < 0) out.join_parts(parts);
      return true;
    }
    if (!c.check(classify || reads == Reads::bytes)) return false;
    out.reserve(reserve(c.bytes, c.size));
    Py_ssize_t row = 0;
    for (const Chunk& k : c.chunks) {
      if (reads == Reads::code_points || k.ascii) {
        kernel(k, row, out, bad);
      } else {
        // The cells are checked a run of rows at a time just before the kernel copies them, so it
        // reads them from the cache the check brought them into.
        const Py_ssize_t step = rows_per_run(static_cast<std::int64_t>(k.block().size()), k.length);
        for (Py_ssize_t from = 0; from < k.length; from += step) {
          const Chunk run = k.rows_from(from, std::min(step, k.length - from));
          const Py_ssize_t ill = run.first_ill_formed();
          if (ill >= 0) {
            bad.note(row + from + ill);
            return true;
          }
          kernel(run, row + from, out, bad);
        }
      }
      row += k.length;
    }
    return true;
  });
  if (!read) return py::object();
  if (bad.row >= 0) raise_ill_formed(c, bad.row);
  return out.finish(c);
}

// Text results a row at a time: `kernel(text, chunk, out)` appends one present row's answer, or
// gives false (nothing appended) for bytes that are no well-formed UTF-8.
template <class Kernel, class Reserve = decltype(&same_bytes)>
py::object texts_by_row(ArrowTextColumn& c, bool lock_free, Kernel&& kernel, Reserve reserve = same_bytes,
                        bool classify = true, Split split = Split::no) {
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
      classify, Reads::bytes, split);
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
                           bool classify = true, Split split = Split::no) {
  py::array_t<Value> values(c.size);
  py::array_t<bool> mask(c.size);
  Value* val = values.mutable_data();
  bool* msk = mask.mutable_data();
  FirstBad bad;
  Py_ssize_t missing = 0;
  const vmr::PassSplit splitting = split == Split::rows && lock_free ? vmr::pass_split() : vmr::PassSplit::none();
  const bool read = pass_over(c.size, lock_free, [&] {
    bool held_together = true;
    const unsigned threads = threads_for(c, splitting, held_together);
    if (!held_together) return false;
    if (threads > 1) {
      const Pieces pieces = pieces_of(c, threads);
      std::vector<FirstBad> bads(pieces.size());
      const bool tell_ascii = classify && !c.classified;
      vmr::run_parts(pieces.size(), threads, [&](size_t i) {
        for_each_run(c, pieces.cuts[i], pieces.cuts[i + 1], [&](Chunk run, Py_ssize_t row) {
          if (tell_ascii) run.classify();
          kernel(run, val + row, msk + row, row, bads[i]);
        });
      });
      for (const FirstBad& b : bads) bad.note(b.row);
    } else {
      if (!c.check(classify)) return false;
      Py_ssize_t row = 0;
      for (const Chunk& k : c.chunks) {
        kernel(k, val + row, msk + row, row, bad);
        row += k.length;
      }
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
py::object values_by_row(ArrowTextColumn& c, bool lock_free, Kernel&& kernel, bool classify = true,
                         Split split = Split::no) {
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
      nothing_after, classify, split);
}

// A text compared with the bytes of cells: up to eight bytes as one word.
class Key {
 public:
  explicit Key(std::string_view key) : key_(key) {
    if (key.size() <= 8) std::memcpy(&word_, key.data(), key.size());
  }
  size_t size() const { return key_.size(); }
  // Whether the key's bytes stand at `p` (that many bytes there; reads up to `limit` are safe).
  bool at(const char* p, const char* limit) const {
    if (key_.size() <= 8) return utf8::load_upto8(p, key_.size(), limit) == word_;
    return std::memcmp(p, key_.data(), key_.size()) == 0;
  }
  bool equals(std::string_view t, const char* limit) const { return t.size() == size() && at(t.data(), limit); }
  bool starts(std::string_view t, const char* limit) const { return t.size() >= size() && at(t.data(), limit); }
  bool ends(std::string_view t, const char* limit) const {
    return t.size() >= size() && at(t.data() + t.size() - size(), limit);
  }

 private:
  std::string_view key_;
  std::uint64_t word_ = 0;
};

// The rows of a checked column one after another, for passes over several columns at once.
class RowReader {
 public:
  explicit RowReader(const ArrowTextColumn& c, Py_ssize_t from = 0) : c_(c) {
    while (k_ < c_.chunks.size() && from >= c_.chunks[k_].length) from -= c_.chunks[k_++].length;
    i_ = from;
  }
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

// Facts about code points remembered for one call, found by the UTF-8 bytes of the code point
// (its key): a text's code points are then read without decoding each one, and a lookup in the
// interpreter's tables is made once per code point. `fill(c, value)` makes the value of code
// point c.
template <class Value, class Fill>
class Sequences {
 public:
  explicit Sequences(Fill fill = Fill{}) : fill_(std::move(fill)) {}

  struct Slot {
    std::uint32_t key = ~0u;  // no key: the bytes of no sequence
    bool well_formed = false;
    Py_UCS4 code = 0;
    Value value{};
  };

  // Each code point of `t` as f(slot, at, length); false at bytes that are no well-formed UTF-8
  // (f is not called for them). f may give false to stop early.
  template <class F>
  bool each(std::string_view t, const char* limit, F&& f) {
    size_t i = 0;
    while (i < t.size()) {
      int length;
      const Slot* s = next(t, i, limit, length);
      if (!s) return false;
      if (!f(*s, i, length)) return true;
      i += static_cast<size_t>(length);
    }
    return true;
  }
  // The slot of the code point at byte `i` of `t` (i < t.size()) and its length in bytes; nothing
  // for bytes that are no well-formed UTF-8.
  const Slot* next(std::string_view t, size_t i, const char* limit, int& length) {
    const char* p = t.data() + i;
    length = kLength[static_cast<unsigned char>(*p)];
    if (static_cast<size_t>(length) > t.size() - i) return nullptr;
    std::uint32_t key;
    if (p + 4 <= limit) {
      std::memcpy(&key, p, 4);
      key &= kMask[length];
    } else {
      key = 0;
      std::memcpy(&key, p, static_cast<size_t>(length));
    }
    const Slot& s = at(key, length);
    return s.well_formed ? &s : nullptr;
  }
  // The slot of code point `c`.
  const Slot& of(Py_UCS4 c) {
    char bytes[4] = {};
    const int length = utf8::encode(c, bytes);
    std::uint32_t key;
    std::memcpy(&key, bytes, 4);
    return at(key & kMask[length], length);
  }

 private:
  static constexpr size_t kSize = 1024;
  // The length of a sequence by its first byte; 1 for bytes that start none (refused when read).
  static constexpr auto kLength = [] {
    std::array<std::uint8_t, 256> n{};
    for (int b = 0; b < 256; ++b) n[b] = b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF5 ? 4 : 1;
    return n;
  }();
  static constexpr std::uint32_t kMask[5] = {0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF};

  const Slot& at(std::uint32_t key, int length) {
    if (slots_.empty()) slots_.resize(kSize);
    Slot& s = slots_[(key * 0x9E3779B1u) >> 22];
    if (s.key != key) {
      s.key = key;
      char bytes[4];
      std::memcpy(bytes, &key, 4);
      size_t i = 0;
      s.well_formed = utf8::next_code_point(std::string_view(bytes, static_cast<size_t>(length)), i, s.code) &&
                      i == static_cast<size_t>(length);
      if (s.well_formed) fill_(s.code, s.value);
    }
    return s;
  }

  Fill fill_;
  std::vector<Slot> slots_;
};

// The case maps and case properties of a code point. `swap` is str.swapcase's map (the capital
// sigma aside), `same` the code point itself.
struct CaseFacts {
  enum Map : std::uint8_t { upper, lower, title, fold, swap, same, maps };
  bool cased, ignorable, alpha;
  std::uint8_t length[maps];
  char utf8[maps][12];
  // The UTF-8 of map `m` written at `w`, which has room for 12 bytes; its length.
  int write(Map m, char* w) const {
    std::memcpy(w, utf8[m], sizeof utf8[m]);
    return length[m];
  }
};
struct FillCaseFacts {
  void operator()(Py_UCS4 c, CaseFacts& f) const;
};
using CaseMaps = Sequences<CaseFacts, FillCaseFacts>;

// The host's upper-casing of `t` into `out` (its former bytes replaced, 8 bytes of room left past
// the end); false for bytes that are no well-formed UTF-8.
bool upper_utf8(std::string_view t, bool ascii, std::string& out, CaseMaps& maps);

// Non-overlapping occurrences of `key` in `t`; an empty key is found before every code point and
// at the end (`ascii`: the bytes are the code points).
std::int64_t occurrences(std::string_view t, std::string_view key, bool ascii, const char* limit);

// Code points of `t` at their byte starts: starts[j] is where code point j begins, starts[n] the
// end. False for bytes that are no well-formed UTF-8.
bool code_point_starts(std::string_view t, std::vector<std::uint32_t>& starts);

}  // namespace wrangle2::text::arrow
