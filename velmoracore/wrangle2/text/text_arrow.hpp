// The frame of the kernels over Arrow-held text columns. Each is a two-phase kernel: with the
// interpreter lock held the column's buffers are viewed and the arguments read; the pass over the
// rows (checking the buffers, reading the UTF-8 bytes, writing the answers into plain memory)
// touches no Python object and runs without the lock on long columns; with the lock again the
// first ill-formed row is raised as the host's decoder would raise it, or the result is built once.
#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "text_case_rules.hpp"
#include "text_column.hpp"
#include "text_utf8.hpp"
#include "velmoracore/support/data/arrow_builder.hpp"
#include "velmoracore/support/data/arrow_columns.hpp"
#include "velmoracore/support/data/columns.hpp"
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

// The first row of the pass whose bytes are no well-formed UTF-8.
struct FirstBad {
  Py_ssize_t row = -1;
  void note(Py_ssize_t r) {
    if (row < 0 || (r >= 0 && r < row)) row = r;
  }
};

// Raises the host's decoding error for row `row` of `c`.
[[noreturn]] void raise_ill_formed(const ArrowTextColumn& c, Py_ssize_t row);

// The UTF-8 of a host text argument; nothing (no error left set) for a text with lone
// surrogates, which no Arrow text holds: the form then takes its other path.
std::optional<std::string> utf8_argument(PyObject* text);

// `reserve(bytes, rows)`: how much room to make for the answers of `bytes` bytes of cells in `rows`
// rows.
inline std::int64_t same_bytes(std::int64_t bytes, Py_ssize_t) { return bytes; }

// What a kernel makes of bytes that are no well-formed UTF-8: it decodes every code point of every
// present row and refuses them itself (code_points), or it reads, compares or copies bytes without
// decoding them all (bytes): the frame then checks each run of rows just before the kernel reads
// it. Either way no answer is given for a column that holds such bytes, as none can be given for
// texts that cannot be read, and no Arrow column comes back holding bytes no reader takes.
enum class Reads : std::uint8_t { code_points, bytes };

// How many of `rows` rows holding `bytes` bytes the frame hands the kernel at once: about 64 KiB
// of bytes, in multiples of 64 rows (runs keep the rows' alignment on the bytes of the validity
// bitmap). The run is checked, then read by the kernel while it is in the cache.
inline constexpr std::int64_t kRunBytes = std::int64_t{1} << 16;
// A pass that checks nothing (every column known well-formed, none told ASCII) takes runs this
// many times as long: a kernel that asks for rows ahead of reading them starts asking again at
// each run, and waits there for its first row.
inline constexpr std::int64_t kUncheckedRunScale = 16;
inline Py_ssize_t rows_per_run(std::int64_t bytes, Py_ssize_t rows, std::int64_t run_bytes = kRunBytes) {
  const std::int64_t run = run_bytes * rows / std::max<std::int64_t>(bytes, 1);
  return static_cast<Py_ssize_t>(std::max<std::int64_t>(64, run & ~std::int64_t{63}));
}

// Whether a kernel may run on several threads at once (it keeps nothing two of its calls would
// share, or keeps it per thread): a long column is then read by a few threads, each taking
// pieces of rows in turn.
enum class Split : std::uint8_t { no, rows };

// How a pass runs.
struct PassOptions {
  // The kernel touches nothing of the host's: on long columns the pass runs without the lock.
  bool lock_free = true;
  Reads reads = Reads::bytes;
  Split split = Split::no;
  // The kernel reads Chunk::ascii: each run is told ASCII first (it is anyway where it is checked).
  bool ascii = true;
  // The kernel reads a few bytes of each row (its offsets, the first bytes of some cells), not
  // every byte: the pass is split from this many times the bytes of cells of one that reads them
  // all, as starting threads costs the same and the pass is shorter.
  std::int64_t split_later = 1;
  // Where set, the bytes the kernel reads (called once the columns are checked), when every column
  // is known well-formed: the pass is then split so that each thread reads at least the bytes a
  // split is made from, in place of the rule above.
  std::function<std::int64_t()> bytes_read = {};
};

// The pieces of rows a pass takes one at a time: from cuts[i] to cuts[i + 1], holding
// bytes[i] bytes of cells. Cuts fall on multiples of 64 rows (no two pieces share a byte of a
// validity bitmap) and give the pieces about the same bytes, several per thread so that a thread
// held up by others holds the pass up little. After check().
struct Pieces {
  std::vector<Py_ssize_t> cuts;
  std::vector<std::int64_t> bytes;
  size_t size() const { return bytes.size(); }
};
Pieces pieces_of(const ArrowTextColumn& c, unsigned threads);

// f(run, row) for the rows from `from` to `to` of `c`, in order, in runs of about 64 KiB of
// bytes, each a chunk of its own (`row`: its first row in the column).
template <class F>
void for_each_run(const ArrowTextColumn& c, Py_ssize_t from, Py_ssize_t to, F&& f, std::int64_t run_bytes = kRunBytes) {
  Py_ssize_t row = 0;
  for (const Chunk& k : c.chunks) {
    const Py_ssize_t a = std::max(from, row), b = std::min(to, row + k.length);
    if (a < b) {
      const Chunk part = k.rows_from(a - row, b - a);
      const Py_ssize_t step = rows_per_run(static_cast<std::int64_t>(part.block().size()), part.length, run_bytes);
      for (Py_ssize_t i = 0; i < part.length; i += step) f(part.rows_from(i, std::min(step, part.length - i)), a + i);
    }
    row += k.length;
    if (row >= to) break;
  }
}

// The bytes of the cells of rows `from` to `to` of `c`. After check().
std::int64_t bytes_between(const ArrowTextColumn& c, Py_ssize_t from, Py_ssize_t to);

// The first present row from `from` on among `rows` rows of `c` whose bytes are no well-formed
// UTF-8, or -1; each run is told ASCII first (and then not read again). After check(). Touches
// no Python object.
inline Py_ssize_t first_ill_formed_in(const ArrowTextColumn& c, Py_ssize_t from, Py_ssize_t rows) {
  Py_ssize_t found = -1;
  for_each_run(c, from, from + rows, [&](Chunk run, Py_ssize_t row) {
    if (found >= 0) return;
    run.classify();
    if (const Py_ssize_t ill = run.first_ill_formed(); ill >= 0) found = row + ill;
  });
  return found;
}

// Where a pass found bytes that are no UTF-8: the first column given that holds such a row, and
// its first one.
struct IllFormed {
  const ArrowTextColumn* column = nullptr;
  Py_ssize_t row = -1;
};

// The one frame of the passes over Arrow-held columns. `columns` (at least one, each of `rows`
// rows) are checked (their buffers must hold together: false otherwise, and the form takes its
// other paths); the rows are cut into pieces by the first column's bytes, one piece when the
// pass is not split, several taken in turn by up to pass_split() threads when it is. `out` gives
// each piece its output (Out::Piece) through plan(pieces) and piece(i), and brings them together
// in join(). Each piece is read run by run (for_each_run of the first column): the run is told
// ASCII, checked for UTF-8 in every column (unless the kernel reads the code points itself), and
// then `kernel(run, row, piece, bad)` reads it. `ill` is set when a column holds bytes that are no
// UTF-8. The caller holds the interpreter lock; the pass runs without it on long columns.
template <class Out, class Kernel>
bool run_pass(std::span<ArrowTextColumn* const> columns, Py_ssize_t rows, const PassOptions& o, Out& out,
              Kernel&& kernel, IllFormed& ill) {
  const vmr::PassSplit splitting = o.split == Split::rows && o.lock_free ? vmr::pass_split() : vmr::PassSplit::none();
  auto pass = [&] {
    // The data buffers' sizes first (a sliced column's may hold more than its cells): no column
    // too small to be split has its offsets read by several threads.
    std::int64_t held = 0;
    for (const ArrowTextColumn* c : columns)
      for (const Chunk& k : c->chunks) held += k.data ? static_cast<std::int64_t>(k.data_end - k.data) : 0;
    const unsigned check_threads = splitting.threads_for(held);
    std::int64_t bytes = 0;
    for (ArrowTextColumn* c : columns) {
      if (!c->check(false, check_threads) || c->size != rows) return false;
      bytes += c->bytes;
    }
    const ArrowTextColumn& first = *columns.front();
    const bool known = std::all_of(columns.begin(), columns.end(), [](const ArrowTextColumn* c) { return c->well_formed; });
    // The bytes a kernel reads are not counted where one thread is all the pass may have: counting
    // them reads the offsets of rows all over the columns, a cost beside a short pass.
    const unsigned threads = rows < 128 || splitting.threads <= 1 ? 1
                             : o.bytes_read && known             ? splitting.threads_sharing(o.bytes_read())
                                                                 : splitting.threads_for(bytes / std::max<std::int64_t>(o.split_later, 1));
    const Pieces pieces = threads > 1 ? pieces_of(first, threads) : Pieces{{0, rows}, {first.bytes}};
    out.plan(pieces);
    std::vector<FirstBad> bad(pieces.size());
    std::atomic<bool> refused{false};  // some piece met bytes that are no UTF-8: the others stop
    // Columns known to be well-formed are not checked again; a kernel that decodes every code
    // point checks its column itself.
    const bool check_first = o.reads == Reads::bytes && !first.well_formed;
    // A column known to be ASCII is not read for it; otherwise each run told ASCII is noted, and
    // a column whose every run was is known so for the next pass.
    const bool classify = (o.ascii || check_first) && !first.known_ascii;
    std::atomic<bool> all_ascii{classify};
    const bool unchecked = !check_first && !classify && known;
    const std::int64_t run_bytes = unchecked ? kRunBytes * kUncheckedRunScale : kRunBytes;
    vmr::run_parts(pieces.size(), threads, [&](size_t i) {
      auto& piece = out.piece(i);
      for_each_run(first, pieces.cuts[i], pieces.cuts[i + 1], [&](Chunk run, Py_ssize_t row) {
        if (bad[i].row >= 0 || refused.load(std::memory_order_relaxed)) return;
        if (first.known_ascii) {
          run.ascii = true;
        } else if (classify) {
          run.classify();
          if (!run.ascii) all_ascii.store(false, std::memory_order_relaxed);
        }
        bool well_formed = !check_first || run.first_ill_formed() < 0;
        for (size_t k = 1; k < columns.size() && well_formed; ++k)
          well_formed = columns[k]->well_formed || first_ill_formed_in(*columns[k], row, run.length) < 0;
        if (well_formed) kernel(run, row, piece, bad[i]);
        else bad[i].note(row);
        if (bad[i].row >= 0) refused.store(true, std::memory_order_relaxed);
      }, run_bytes);
    });
    if (!refused.load()) {
      out.join();
      for (ArrowTextColumn* c : columns) c->well_formed = true;  // every row was read or checked
      if (all_ascii.load()) columns.front()->known_ascii = true;
      return true;
    }
    // The first column holding such bytes is named, with its first such row.
    for (const ArrowTextColumn* c : columns) {
      if (const Py_ssize_t row = c->first_ill_formed(); row >= 0) {
        ill = {c, row};
        return true;
      }
    }
    // Only a kernel's own decoding found them (it reads code points as the check does).
    FirstBad any;
    for (const FirstBad& b : bad) any.note(b.row);
    ill = {&first, any.row};
    return true;
  };
  const bool read = o.lock_free ? vmr::without_lock_if(rows, pass) : pass();
  if (read && !ill.column)
    for (const ArrowTextColumn* c : columns) vmr::remember_well_formed(*c);
  return read;
}

// The answer kinds of the frame's passes: texts written into an Arrow column of the first
// column's kind, or truth values and integers with a missing mask.
template <class Reserve>
class TextOut {
 public:
  using Piece = ArrowTextBuilder;
  TextOut(Py_ssize_t rows, Reserve reserve) : whole_(rows), reserve_(reserve) {}
  // Each piece writes its rows into a room of its own in the answer's bytes, the rooms one after
  // the other; the pieces' bytes are moved together at the end.
  // `reserve(bytes, rows)` gives the room for a piece of `rows` rows holding `bytes` bytes of the
  // first column's cells; a pass over several columns may take `reserve(from, to)` instead.
  void plan(const Pieces& p) {
    auto room = [&](size_t i) -> std::int64_t {
      if constexpr (std::is_invocable_v<Reserve&, Py_ssize_t, Py_ssize_t, bool>) return reserve_(p.cuts[i], p.cuts[i + 1], true);
      else return reserve_(p.bytes[i], p.cuts[i + 1] - p.cuts[i]);
    };
    if (p.size() == 1) return whole_.reserve(room(0));
    std::vector<std::int64_t> at(p.size() + 1, 0);
    for (size_t i = 0; i < p.size(); ++i) at[i + 1] = at[i] + room(i);
    whole_.reserve(at.back());
    parts_.reserve(p.size());
    for (size_t i = 0; i < p.size(); ++i)
      parts_.push_back(whole_.part(p.cuts[i], p.cuts[i + 1] - p.cuts[i], at[i], at[i + 1] - at[i]));
  }
  Piece& piece(size_t i) { return parts_.empty() ? whole_ : *parts_[i]; }
  void join() {
    if (!parts_.empty()) whole_.join_parts(parts_);
  }
  py::object finish(const ArrowTextColumn& like) { return whole_.finish(like); }
  py::object finish(py::handle index, py::handle name, vmr::ArrowHolder holder) { return whole_.finish(index, name, holder); }

 private:
  ArrowTextBuilder whole_;
  std::vector<std::unique_ptr<ArrowTextBuilder>> parts_;
  Reserve reserve_;
};

template <class Value>
class ValuesOut {
 public:
  // Every piece writes its own rows of the two arrays.
  struct Piece {
    Value* val;
    bool* msk;
  };
  explicit ValuesOut(Py_ssize_t rows) : values_(rows), mask_(rows), piece_{values_.mutable_data(), mask_.mutable_data()} {}
  void plan(const Pieces&) {}
  Piece& piece(size_t) { return piece_; }
  void join() {}
  Value* values() { return piece_.val; }
  bool* mask() { return piece_.msk; }
  // pandas' column of the answers on `like`'s rows, in its kind (vmr::Answer: truths, counts or
  // positions).
  py::object finish(const ArrowTextColumn& like, vmr::Answer kind) {
    return vmr::series_of_values(vmr::arrow_answer_array(like.holder, kind, values_, mask_), like.series.attr("index"),
                                 like.series.attr("name"));
  }

 private:
  py::array_t<Value> values_;
  py::array_t<bool> mask_;
  Piece piece_;
};

// A pass over one column: run_pass(), then its error raised or its answer built (with the lock).
template <class Out, class Kernel, class Finish>
py::object one_column_pass(ArrowTextColumn& c, const PassOptions& o, Out& out, Kernel&& kernel, Finish&& finish) {
  ArrowTextColumn* columns[1] = {&c};
  IllFormed ill;
  if (!run_pass(std::span<ArrowTextColumn* const>(columns), c.size, o, out, kernel, ill)) return py::object();
  if (ill.column) raise_ill_formed(*ill.column, ill.row);
  return finish();
}

// Text results a chunk at a time: `kernel(run, first_row, out, bad)` appends every row of the run
// to `out` (and notes in `bad` a row whose bytes it finds no UTF-8, when it reads code points).
template <class Reserve, class Kernel>
py::object texts_by_chunk(ArrowTextColumn& c, PassOptions o, Reserve reserve, Kernel&& kernel) {
  TextOut<Reserve> out(c.size, reserve);
  return one_column_pass(c, o, out, kernel, [&] { return out.finish(c); });
}

// Text results a row at a time: `kernel(text, run, out)` appends one present row's answer, or
// gives false (nothing appended) for bytes that are no well-formed UTF-8.
template <class Kernel, class Reserve = decltype(&same_bytes)>
py::object texts_by_row(ArrowTextColumn& c, PassOptions o, Kernel&& kernel, Reserve reserve = same_bytes) {
  return texts_by_chunk(c, o, reserve, [&](const Chunk& k, Py_ssize_t row, ArrowTextBuilder& out, FirstBad& bad) {
    k.for_each_row([&](Py_ssize_t i, std::string_view t, bool valid) {
      if (!valid) {
        out.add_missing();
      } else if (!kernel(t, k, out)) {
        bad.note(row + i);
        out.add_missing();
      }
    });
  });
}

inline void nothing_after(void*, bool*) {}

// Integer (std::int64_t) or truth (bool) results of `kind` a chunk at a time: `kernel(run,
// values, missing, first_row, bad)` fills the run's rows of `values` and `missing`. `after(values,
// missing)` then runs with the lock held, before the result is built; it may change values, not
// which rows are missing.
template <class Value, class Kernel, class After = decltype(nothing_after)>
py::object values_by_chunk(ArrowTextColumn& c, vmr::Answer kind, PassOptions o, Kernel&& kernel,
                           After&& after = nothing_after) {
  ValuesOut<Value> out(c.size);
  return one_column_pass(
      c, o, out,
      [&](const Chunk& run, Py_ssize_t row, typename ValuesOut<Value>::Piece& p, FirstBad& bad) {
        kernel(run, p.val + row, p.msk + row, row, bad);
      },
      [&] {
        after(out.values(), out.mask());
        return out.finish(c, kind);
      });
}

enum class Cell : std::uint8_t { value, missing, ill_formed };

// The same a row at a time: `kernel(text, run, value)` gives the present row's value, or says it
// is missing or ill-formed.
template <class Value, class Kernel>
py::object values_by_row(ArrowTextColumn& c, vmr::Answer kind, PassOptions o, Kernel&& kernel) {
  return values_by_chunk<Value>(c, kind, o, [&](const Chunk& k, Value* val, bool* msk, Py_ssize_t row, FirstBad& bad) {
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
  });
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

// The rows `from` to `from + rows` of `c` as one chunk's, when they lie in one chunk.
inline std::optional<Chunk> rows_in_one_chunk(const ArrowTextColumn& c, Py_ssize_t from, Py_ssize_t rows) {
  Py_ssize_t row = 0;
  for (const Chunk& k : c.chunks) {
    if (from < row + k.length || (rows == 0 && from == row + k.length)) {
      if (from + rows > row + k.length) return std::nullopt;
      return k.rows_from(from - row, rows);
    }
    row += k.length;
  }
  return std::nullopt;
}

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

// The case maps (each CaseMap, the capital sigma's final form aside) and case properties of a
// code point.
struct CaseFacts {
  static constexpr int maps = std::size(kCaseMaps);
  bool cased, ignorable, alpha;
  std::uint8_t length[maps];
  char utf8[maps][12];
  // The UTF-8 of map `m` written at `w`, which has room for 12 bytes; its length.
  int write(CaseMap m, char* w) const {
    const auto at = static_cast<std::size_t>(m);
    std::memcpy(w, utf8[at], sizeof utf8[at]);
    return length[at];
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
