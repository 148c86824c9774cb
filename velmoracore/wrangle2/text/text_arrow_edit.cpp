// The text-making formulas on Arrow-held columns: slices (LEFT, MID, SLICE), SLICE_REPL, REPT,
// REPLACE2 and SUBSTITUTE2, TRIM, LTRIM and RTRIM, ZFILL, LJUST, RJUST and PAD, and the joins.
// Code points are found on the UTF-8 bytes; the answers are those of the host's own methods.
#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "text_arrow.hpp"
#include "text_forms.hpp"

namespace wrangle2::text {

using namespace arrow;

namespace {

using vmr::copy_bytes;

// PySlice_AdjustIndices for step 1: both bounds counted from the end when negative, then cut to
// [0, n].
inline void adjust_cut(Py_ssize_t n, Py_ssize_t& start, Py_ssize_t& stop) {
  auto adjust = [n](Py_ssize_t& i) {
    if (i < 0) i = i + n < 0 ? 0 : i + n;
    else if (i > n) i = n;
  };
  adjust(start);
  adjust(stop);
}

// s[start:stop] of a well-formed text with `n` code points, bounds already read as slice
// indices (step 1).
std::string_view cut_of(std::string_view t, Py_ssize_t n, bool ascii, Py_ssize_t start, Py_ssize_t stop,
                        const char* limit) {
  adjust_cut(n, start, stop);
  if (stop <= start) return {};
  if (ascii) return t.substr(static_cast<size_t>(start), static_cast<size_t>(stop - start));
  return utf8::between(t, start, stop, limit);
}

// The code points of `t`: the bytes when the chunk is ASCII, else counted.
inline Py_ssize_t length_of(std::string_view t, const Chunk& k) {
  return k.ascii ? static_cast<Py_ssize_t>(t.size()) : utf8::code_points(t, k.data_end);
}

// s[start:stop] of every row of an ASCII run (bounds already read as slice indices, step 1),
// written as one block: each row's cut found from its offsets alone; no more room is asked for
// than the cuts can take, so a pass whose cuts keep every byte fits the room made for it. The loop
// is the whole of MID's and LEFT's work and is bound by reading a line of memory a row: it keeps
// its state in locals, writes the rows' ends itself, and copies each cut's own bytes only (a word
// of 8 bytes copied for a shorter cut, its tail overwritten by the next row's, took two and a half
// times as long on 200-byte rows).
void cut_ascii_block(const Chunk& k, Py_ssize_t start, Py_ssize_t stop, ArrowTextBuilder& out) {
  const std::int64_t a = start, b = stop;
  const auto block = static_cast<std::int64_t>(k.block().size());
  std::int64_t most = block;
  if (a >= 0 && b >= a && !__builtin_mul_overflow(b - a, static_cast<std::int64_t>(k.length), &most))
    most = std::min(most, block);
  else most = block;
  char* const w = out.room(most);
  std::int64_t* const ends = out.row_ends();
  const std::int64_t base = out.used();
  const char* const d = k.data;
  const std::uint8_t* const validity = k.validity;
  const Py_ssize_t first = k.offset, rows = k.length;
  std::int64_t at = 0;
  k.with_offsets([&](const auto* o) {
    // The bytes of the cut 64 rows on are asked for now: long rows lie apart in memory, each row's
    // copy would otherwise wait for its read, and a read from memory takes the time of copying
    // tens of rows (more on a busy machine). The row's start or end is chosen by an index: GCC
    // drops a prefetch whose address is a choice of two (and the loop took 2.5 times as long).
    constexpr Py_ssize_t kAhead = 64;
    const Py_ssize_t from_end = a >= 0 ? 0 : 1;
    auto ask = [&](Py_ssize_t r) { __builtin_prefetch(d + o[r + from_end] + a); };
    for (Py_ssize_t r = 0; r < std::min(kAhead, rows); ++r) ask(r);
    for (Py_ssize_t i = 0; i < rows; ++i) {
      if (i + kAhead < rows) ask(i + kAhead);
      const Py_ssize_t j = first + i;
      const bool valid = !validity || (validity[j >> 3] >> (j & 7)) & 1;
      const std::int64_t n = o[i + 1] - o[i];
      const std::int64_t from = a < 0 ? std::max<std::int64_t>(a + n, 0) : std::min(a, n);
      const std::int64_t to = b < 0 ? std::max<std::int64_t>(b + n, 0) : std::min(b, n);
      const std::int64_t size = valid && to > from ? to - from : 0;
      copy_bytes(w + at, d + o[i] + from, static_cast<size_t>(size));
      at += size;
      ends[i] = base + at;
    }
  });
  if (validity) {
    for (Py_ssize_t i = 0; i < rows; i += 64) {
      const int count = static_cast<int>(std::min<Py_ssize_t>(64, rows - i));
      const std::uint64_t all = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
      for (std::uint64_t gone = ~k.present_bits(i, count) & all; gone; gone &= gone - 1)
        out.missing_ahead(i + __builtin_ctzll(gone));
    }
  }
  out.keep_rows(rows, at);
}

}  // namespace

py::object arrow_cut(ArrowTextColumn& c, Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step) {
  if (step == 1 && start >= 0 && stop >= 0) {
    // No need to know a cell's length, nor whether its chunk is ASCII: the code points are found
    // from the start a word at a time, and only the bytes up to the cut are read. Runs of a column
    // known to be ASCII are cut by their offsets.
    if (stop <= start) start = stop = 0;
    // A cut keeps at most 4 bytes a code point it keeps (one in a column known to be ASCII), and
    // never more than the row's bytes (a count past every text, up to 2**63 - 1, asks for the bytes
    // themselves). Room the cuts do not fill is given back when the column is built, by a copy.
    const std::int64_t widest = c.known_ascii ? 1 : 4;
    auto reserve = [&](std::int64_t bytes, Py_ssize_t rows) {
      std::int64_t most = 0;
      if (__builtin_mul_overflow(static_cast<std::int64_t>(stop - start), widest, &most)) return bytes;
      return rows > 0 && most <= bytes / rows ? most * rows : bytes;
    };
    // It reads each row's offsets and a line of memory at its start, and writes the cut and its
    // offset: a pass over long rows reads a few bytes of each, and is split by those.
    auto reads = [&] {
      const std::int64_t rows = c.size, width = !c.chunks.empty() && c.chunks[0].large ? 8 : 4;
      return std::min<std::int64_t>(c.bytes, rows * 64) + rows * (width + 8) + std::min<std::int64_t>(c.bytes, reserve(c.bytes, c.size));
    };
    return texts_by_chunk(c, {.split = Split::rows, .ascii = false, .bytes_read = reads}, reserve,
                          [&](const Chunk& k, Py_ssize_t, ArrowTextBuilder& out, FirstBad&) {
      if (k.ascii) return cut_ascii_block(k, start, stop, out);
      k.for_each_row([&](Py_ssize_t, std::string_view t, bool valid) {
        if (valid) out.add(utf8::between(t, start, stop, k.data_end));
        else out.add_missing();
      });
    });
  }
  if (step == 1) {
    return texts_by_chunk(c, {.split = Split::rows}, same_bytes,
                          [&](const Chunk& k, Py_ssize_t, ArrowTextBuilder& out, FirstBad&) {
      if (k.ascii) return cut_ascii_block(k, start, stop, out);
      k.for_each_row([&](Py_ssize_t, std::string_view t, bool valid) {
        if (valid) out.add(cut_of(t, length_of(t, k), false, start, stop, k.data_end));
        else out.add_missing();
      });
    });
  }
  return texts_by_row(c, {.split = Split::rows}, [&](std::string_view t, const Chunk& k, ArrowTextBuilder& out) {
    thread_local std::vector<std::uint32_t> starts;  // each thread of a split pass finds its own
    if (!k.ascii && !code_point_starts(t, starts)) return false;
    const Py_ssize_t n = k.ascii ? static_cast<Py_ssize_t>(t.size()) : static_cast<Py_ssize_t>(starts.size()) - 1;
    Py_ssize_t a = start, b = stop;
    const Py_ssize_t count = PySlice_AdjustIndices(n, &a, &b, step);
    if (count <= 0) return out.add({}), true;
    char* w = out.room(static_cast<std::int64_t>(t.size()));
    std::int64_t m = 0;
    for (Py_ssize_t j = 0, i = a; j < count; ++j, i += step) {
      if (k.ascii) {
        w[m++] = t[static_cast<size_t>(i)];
      } else {
        const std::uint32_t from = starts[static_cast<size_t>(i)], to = starts[static_cast<size_t>(i) + 1];
        std::memcpy(w + m, t.data() + from, to - from);
        m += to - from;
      }
    }
    out.commit(m);
    return true;
  });
}

py::object arrow_slice_replace(ArrowTextColumn& c, PyObject* start, PyObject* stop, PyObject* repl) {
  const auto with = utf8_argument(repl);
  if (!with) return py::object();
  Py_ssize_t a = 0, b = PY_SSIZE_T_MAX;
  if (!slice_index(start, a) || !slice_index(stop, b)) throw py::error_already_set();
  const bool no_start = start == Py_None, no_stop = stop == Py_None;
  return texts_by_row(c, {.split = Split::rows}, [&](std::string_view t, const Chunk& k, ArrowTextBuilder& out) {
    // As pandas' slice_replace: an empty piece inserts at `start`.
    const Py_ssize_t n = length_of(t, k);
    Py_ssize_t pa = a, pb = b;
    adjust_cut(n, pa, pb);
    const bool empty_piece = pb <= pa;
    Py_ssize_t head_stop = no_start ? 0 : a, tail_start = empty_piece ? a : b;
    if (empty_piece && no_start) tail_start = 0;
    const std::string_view head = no_start ? std::string_view() : cut_of(t, n, k.ascii, 0, head_stop, k.data_end);
    const std::string_view tail = no_stop ? std::string_view() : cut_of(t, n, k.ascii, tail_start, PY_SSIZE_T_MAX, k.data_end);
    const auto size = static_cast<std::int64_t>(head.size() + with->size() + tail.size());
    char* w = out.room(size);
    copy_bytes(w, head.data(), head.size());
    copy_bytes(w + head.size(), with->data(), with->size());
    copy_bytes(w + head.size() + with->size(), tail.data(), tail.size());
    out.commit(size);
    return true;
  });
}

namespace {

// `copies` copies of `t`, or missing (copies < 0); a row past the bound of REPT notes `too_long`.
void repeat_row(std::string_view t, const Chunk& k, std::int64_t copies, ArrowTextBuilder& out, bool& too_long) {
  if (copies < 0) return out.add_missing();
  // The bound is on code points, never more than the bytes: they are counted only near it (found
  // by a product, not a division per row).
  std::int64_t bytes = 0;
  const bool near = __builtin_mul_overflow(static_cast<std::int64_t>(t.size()), copies, &bytes) || bytes > kMaxRepeatLength;
  const Py_ssize_t length = near ? length_of(t, k) : 0;
  if (length > 0 && copies > kMaxRepeatLength / length) {
    too_long = true;
    return out.add_missing();
  }
  if (copies == 0 || t.empty()) return out.add({});
  const auto size = static_cast<std::int64_t>(t.size()) * copies;
  char* w = out.room(size);
  for (std::int64_t j = 0; j < copies; ++j) copy_bytes(w + j * static_cast<std::int64_t>(t.size()), t.data(), t.size());
  out.commit(size);
}

// The rows of a run, each `copies` times, written as one block when no row comes near the bound
// of REPT; false (nothing written) otherwise.
bool repeat_block(const Chunk& k, std::int64_t copies, ArrowTextBuilder& out) {
  if (copies < 1) return false;
  std::int64_t total = 0;
  bool near = false;
  k.with_offsets([&](const auto* o) {
    std::int64_t most = 0;
    for (Py_ssize_t i = 0; i < k.length; ++i) {
      const std::int64_t size = k.valid(i) ? o[i + 1] - o[i] : 0;
      most = std::max(most, size);
      total += size;
    }
    std::int64_t bytes = 0;
    near = __builtin_mul_overflow(most, copies, &bytes) || bytes > kMaxRepeatLength ||
           __builtin_mul_overflow(total, copies, &total);
  });
  if (near) return false;
  char* w = out.room(total);
  std::int64_t at = 0;
  k.with_offsets([&](const auto* o) {
    for (Py_ssize_t i = 0; i < k.length; ++i) {
      const bool valid = k.valid(i);
      if (valid) {
        const auto size = static_cast<size_t>(o[i + 1] - o[i]);
        const char* t = k.data + o[i];
        for (std::int64_t j = 0; j < copies; ++j, at += static_cast<std::int64_t>(size)) copy_bytes(w + at, t, size);
      }
      out.end_row_in_block(at, valid);
    }
  });
  out.keep_block(total);
  return true;
}

[[noreturn]] void refuse_repeat() {
  vmr::raise(PyExc_ValueError, "REPT would make a text longer than %zd characters", kMaxRepeatLength);
}

}  // namespace

py::object arrow_repeat(ArrowTextColumn& c, PyObject* n) {
  const bool per_row = one_per_row(n);  // as every other kind of column reads the counts
  bool too_long = false;
  py::object r;
  if (!per_row) {
    bool missing = false;
    const Py_ssize_t copies = repeat_count(n, 0, missing);
    if (copies < 0) {
      // A count the host refuses fails at the first text cell, as the other path finds it.
      vmr::discard_ordinary_error();
      return py::object();
    }
    if (missing) return arrow_all_missing(c, vmr::Answer::texts);
    // Room for the copies of the rows' bytes, read from the first and last offsets alone (a pass
    // over the rows' validity would cost about what the copies do): exactly what the copies take
    // where missing rows hold no bytes, as they hold none in the columns pandas and Arrow make.
    auto reserve = [&](std::int64_t bytes, Py_ssize_t) { return bytes * std::clamp<std::int64_t>(copies, 1, 16); };
    std::atomic<bool> any_too_long{false};  // written by each thread of a split pass
    // Whether a run is ASCII is asked only of rows near the bound (length_of counts the code
    // points of a run not told ASCII), so the runs are not read for it.
    r = texts_by_chunk(c, {.split = Split::rows, .ascii = false}, reserve,
                       [&](const Chunk& k, Py_ssize_t, ArrowTextBuilder& out, FirstBad&) {
      if (repeat_block(k, copies, out)) return;
      bool row_too_long = false;
      k.for_each_row([&](Py_ssize_t, std::string_view t, bool valid) {
        if (valid) repeat_row(t, k, copies, out, row_too_long);
        else out.add_missing();
      });
      if (row_too_long) any_too_long.store(true, std::memory_order_relaxed);
    });
    too_long = any_too_long.load();
  } else {
    // One count per row, taken by position and read with the lock held (a count may be any
    // object); the rows are then written without it.
    if (!c.check()) return py::object();
    py::list counts = imports().numpy.attr("asarray")(py::handle(n), py::arg("dtype") = "O").attr("tolist")();
    if (py::len(counts) != static_cast<size_t>(c.size))
      vmr::raise(PyExc_ValueError, "REPT needs one count per row: %zd rows, %zd counts", c.size,
                 static_cast<Py_ssize_t>(py::len(counts)));
    std::vector<std::int64_t> copies(static_cast<size_t>(c.size), -1);
    c.for_each([&](Py_ssize_t i, std::string_view t, bool valid, const Chunk& k) {
      if (!valid) return;
      bool missing = false;
      const Py_ssize_t made = repeat_count(PyList_GET_ITEM(counts.ptr(), i), length_of(t, k), missing);
      if (made < 0) throw py::error_already_set();
      copies[static_cast<size_t>(i)] = missing ? -1 : made;
    });
    r = texts_by_chunk(c, {}, same_bytes, [&](const Chunk& k, Py_ssize_t row, ArrowTextBuilder& out, FirstBad&) {
      for (Py_ssize_t i = 0; i < k.length; ++i, ++row) {
        if (!k.valid(i)) {
          out.add_missing();
          continue;
        }
        repeat_row(k.cell(i), k, copies[static_cast<size_t>(row)], out, too_long);
      }
    });
  }
  if (too_long) refuse_repeat();
  return r;
}

py::object arrow_replace(ArrowTextColumn& c, PyObject* old, PyObject* repl, Py_ssize_t count, const char* formula) {
  const auto from = utf8_argument(old), to = utf8_argument(repl);
  if (!from || !to) return py::object();
  const std::string_view key = *from, with = *to;
  const std::int64_t most = count < 0 ? PY_SSIZE_T_MAX : count;
  // A cell grows by `grow` code points a replacement: past the bound it is refused, as on the other
  // path. Its bytes bound its code points and so the replacements it can take, so most cells are
  // let through at once; the others are counted.
  const std::int64_t key_length = PyUnicode_GET_LENGTH(old), grow = PyUnicode_GET_LENGTH(repl) - key_length;
  auto passes = [&](std::int64_t length, std::int64_t k) {
    return k > 0 && (length > kMaxRepeatLength || k > (kMaxRepeatLength - length) / grow);
  };
  auto too_long = [&](std::string_view t, const Chunk& k) {
    if (grow <= 0 || most == 0) return false;
    const auto bytes = static_cast<std::int64_t>(t.size());
    if (!passes(bytes, std::min(most, key_length == 0 ? bytes + 1 : bytes / key_length))) return false;
    const std::int64_t length = length_of(t, k);
    return passes(length, std::min(most, key.empty() ? length + 1 : occurrences(t, key, k.ascii, k.data_end)));
  };
  std::atomic<bool> refused{false};  // written by each thread of a split pass
  auto reserve = [&](std::int64_t bytes, Py_ssize_t) { return with.size() > key.size() ? 2 * bytes : bytes; };
  py::object r = texts_by_row(c, {.split = Split::rows}, [&](std::string_view t, const Chunk& k, ArrowTextBuilder& out) {
    if (too_long(t, k)) {
      refused.store(true, std::memory_order_relaxed);
      return out.add_missing(), true;
    }
    if (most == 0) return out.add(t), true;
    if (key.empty()) {
      // The new text goes before each code point and at the end, `most` times at the most.
      const Py_ssize_t n = length_of(t, k);
      const std::int64_t inserts = std::min<std::int64_t>(most, n + 1);
      char* w = out.room(static_cast<std::int64_t>(t.size()) + inserts * static_cast<std::int64_t>(with.size()));
      std::int64_t m = 0;
      size_t i = 0;
      for (std::int64_t j = 0; j < inserts; ++j) {
        std::memcpy(w + m, with.data(), with.size());
        m += static_cast<std::int64_t>(with.size());
        if (i < t.size()) {
          size_t next = i + 1;
          while (next < t.size() && utf8::continuation(static_cast<unsigned char>(t[next]))) ++next;
          std::memcpy(w + m, t.data() + i, next - i);
          m += static_cast<std::int64_t>(next - i);
          i = next;
        }
      }
      std::memcpy(w + m, t.data() + i, t.size() - i);
      out.commit(m + static_cast<std::int64_t>(t.size() - i));
      return true;
    }
    size_t at = t.find(key);
    if (at == t.npos) return out.add(t), true;
    std::int64_t m = 0;
    size_t done = 0;
    for (std::int64_t j = 0; j < most && at != t.npos; ++j) {
      const auto piece = static_cast<std::int64_t>(at - done + with.size());
      char* w = out.room(m + piece) + m;
      copy_bytes(w, t.data() + done, at - done);
      copy_bytes(w + (at - done), with.data(), with.size());
      m += piece;
      done = at + key.size();
      at = t.find(key, done);
    }
    const auto rest = static_cast<std::int64_t>(t.size() - done);
    copy_bytes(out.room(m + rest) + m, t.data() + done, static_cast<size_t>(rest));
    out.commit(m + rest);
    return true;
  }, reserve);
  if (refused.load()) vmr::raise(PyExc_ValueError, "%s would make a text longer than %zd characters", formula, kMaxRepeatLength);
  return r;
}

namespace {

// The ends of `t` stripped of the code points `in` holds for; nothing for ill-formed bytes. A code
// point past ASCII whose first byte `may(byte)` rules out is not decoded.
template <class In, class May>
std::optional<std::string_view> strip_by(std::string_view t, bool left, bool right, In&& in, May&& may) {
  size_t a = 0, b = t.size();
  while (left && a < b) {
    const auto byte = static_cast<unsigned char>(t[a]);
    if (byte < 0x80) {
      if (!in(byte)) break;
      ++a;
      continue;
    }
    if (!may(byte)) break;
    size_t i = a;
    Py_UCS4 c;
    if (!utf8::next_code_point(t, i, c)) return std::nullopt;
    if (!in(c)) break;
    a = i;
  }
  while (right && b > a) {
    const auto byte = static_cast<unsigned char>(t[b - 1]);
    if (byte < 0x80) {
      if (!in(byte)) break;
      --b;
      continue;
    }
    size_t start = b - 1;
    while (start > a && b - start < 4 && utf8::continuation(static_cast<unsigned char>(t[start]))) --start;
    if (!may(static_cast<unsigned char>(t[start]))) break;
    Py_UCS4 c;
    if (!utf8::code_point_before(t, b, start, c)) return std::nullopt;
    if (!in(c)) break;
    b = start;
  }
  return t.substr(a, b - a);
}

// The first bytes of the white space past ASCII (U+0085, U+00A0, U+1680, U+2000 to U+205F,
// U+3000).
inline bool may_be_white(unsigned char lead) { return lead == 0xC2 || lead == 0xE1 || lead == 0xE2 || lead == 0xE3; }

std::optional<std::string_view> strip_white(std::string_view t, bool left, bool right) {
  return strip_by(t, left, right, [](Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }, may_be_white);
}

// The code points of a strip() argument.
class CharSet {
 public:
  explicit CharSet(PyObject* chars) {
    const int kind = PyUnicode_KIND(chars);
    const void* data = PyUnicode_DATA(chars);
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(chars); ++i) {
      const Py_UCS4 c = PyUnicode_READ(kind, data, i);
      if (c < 0x80) ascii_.set(c);
      else others_.push_back(c);
    }
  }
  bool beyond_ascii() const { return !others_.empty(); }
  bool has(Py_UCS4 c) const {
    if (c < 0x80) return ascii_.test(c);
    for (const Py_UCS4 o : others_)
      if (o == c) return true;
    return false;
  }

 private:
  std::bitset<128> ascii_;
  std::vector<Py_UCS4> others_;
};

std::optional<std::string_view> strip_set(std::string_view t, const CharSet& set, bool left, bool right) {
  const bool wide = set.beyond_ascii();
  return strip_by(t, left, right, [&](Py_UCS4 c) { return set.has(c); }, [wide](unsigned char) { return wide; });
}

// The ends of an ASCII text stripped of white space.
std::string_view strip_ascii_white(std::string_view t, bool left = true, bool right = true) {
  size_t a = 0, b = t.size();
  auto space = [&](size_t i) { return vmr::cpython::is_ascii_space(static_cast<unsigned char>(t[i])); };
  while (left && a < b && space(a)) ++a;
  while (right && b > a && space(b - 1)) --b;
  return t.substr(a, b - a);
}

}  // namespace

py::object arrow_trim(ArrowTextColumn& c) {
  return texts_by_row(c, {.split = Split::rows}, [](std::string_view t, const Chunk& k, ArrowTextBuilder& out) {
    std::string_view kept;
    if (k.ascii) {
      kept = strip_ascii_white(t);
    } else {
      const auto s = strip_white(t, true, true);
      if (!s) return false;
      kept = *s;
    }
    if (kept.find("  ") == kept.npos) return out.add(kept), true;  // no run of spaces to make one
    char* w = out.room(static_cast<std::int64_t>(kept.size()));
    std::int64_t n = 0;
    for (const char ch : kept) {
      if (ch == ' ' && n > 0 && w[n - 1] == ' ') continue;  // inner runs of spaces made one
      w[n++] = ch;
    }
    out.commit(n);
    return true;
  });
}

py::object arrow_strip(ArrowTextColumn& c, PyObject* chars, Side side) {
  const bool left = side != Side::right, right = side != Side::left;
  if (chars == Py_None) {
    return texts_by_row(c, {.split = Split::rows}, [&](std::string_view t, const Chunk& k, ArrowTextBuilder& out) {
      if (k.ascii) return out.add(strip_ascii_white(t, left, right)), true;
      const auto s = strip_white(t, left, right);
      if (!s) return false;
      out.add(*s);
      return true;
    });
  }
  const CharSet set(chars);
  return texts_by_row(c, {.split = Split::rows}, [&](std::string_view t, const Chunk&, ArrowTextBuilder& out) {
    const auto s = strip_set(t, set, left, right);
    if (!s) return false;
    out.add(*s);
    return true;
  });
}

py::object arrow_pad(ArrowTextColumn& c, Padding how, Py_ssize_t width, PyObject* fillchar, const char* formula) {
  std::string fill = "0";
  if (how != Padding::zeros) {
    auto f = utf8_argument(fillchar);
    if (!f) return py::object();
    fill = std::move(*f);
  }
  std::atomic<bool> too_wide{false};  // written by each thread of a split pass
  const std::int64_t widest = std::min<Py_ssize_t>(std::max<Py_ssize_t>(width, 0), kMaxRepeatLength);
  auto reserve = [&](std::int64_t bytes, Py_ssize_t rows) {
    return std::max(bytes + bytes / 4, static_cast<std::int64_t>(fill.size()) * std::min<std::int64_t>(widest, 64) * rows);
  };
  auto fill_with = [&](char* w, Py_ssize_t count) {
    if (fill.size() == 1) return std::memset(w, fill[0], static_cast<size_t>(count)), count;
    for (Py_ssize_t j = 0; j < count; ++j) std::memcpy(w + j * static_cast<Py_ssize_t>(fill.size()), fill.data(), fill.size());
    return count * static_cast<Py_ssize_t>(fill.size());
  };
  py::object r = texts_by_row(c, {.split = Split::rows}, [&](std::string_view t, const Chunk& k, ArrowTextBuilder& out) {
    const Py_ssize_t n = length_of(t, k);
    if (width <= n) return out.add(t), true;
    if (width > kMaxRepeatLength) {
      too_wide.store(true, std::memory_order_relaxed);
      return out.add_missing(), true;
    }
    const Py_ssize_t margin = width - n;
    Py_ssize_t before = margin;
    if (how == Padding::ljust) before = 0;
    else if (how == Padding::center) before = margin / 2 + (margin & width & 1);
    const Py_ssize_t after = margin - before;
    const auto size = static_cast<std::int64_t>(t.size() + fill.size() * static_cast<size_t>(margin));
    char* w = out.room(size);
    std::int64_t m = 0;
    size_t from = 0;
    if (how == Padding::zeros && !t.empty() && (t[0] == '+' || t[0] == '-')) {
      w[m++] = t[0];  // the sign stays in front of the zeros
      from = 1;
    }
    m += fill_with(w + m, before);
    copy_bytes(w + m, t.data() + from, t.size() - from);
    m += static_cast<std::int64_t>(t.size() - from);
    m += fill_with(w + m, after);
    out.commit(m);
    return true;
  }, reserve);
  if (too_wide.load()) vmr::raise(PyExc_ValueError, "%s would make a text longer than %zd characters", formula, kMaxRepeatLength);
  return r;
}

namespace {

// The rows of a run of a join written as one block, when the run's rows lie in one chunk of each
// column (the usual case): each column's offsets and missing rows read for the run at once, the
// block's size summed, then every row's pieces copied one after the other. False (nothing
// written) otherwise.
bool join_block(const std::vector<ArrowJoinPart>& parts, const Chunk& run, Py_ssize_t row, ArrowTextBuilder& into) {
  const Py_ssize_t n = run.length;
  const size_t count = parts.size();
  struct Piece {
    const std::int64_t* starts = nullptr;  // nullptr: the part's text
    const char* data = nullptr;
    std::int64_t size = 0;
  };
  // Kept per thread: a split pass joins runs on several threads at once.
  thread_local std::vector<std::int64_t> starts;
  thread_local std::unique_ptr<bool[]> gone, also;
  thread_local Py_ssize_t room_rows = 0;
  if (room_rows < n) {
    gone.reset(new bool[static_cast<size_t>(n)]);
    also.reset(new bool[static_cast<size_t>(n)]);
    room_rows = n;
  }
  size_t columns = 0;
  for (const ArrowJoinPart& p : parts) columns += p.column != nullptr;
  starts.resize(columns * static_cast<size_t>(n + 1));
  // The thread's own buffers by plain pointers: each reach of a thread_local through its name
  // asks the runtime for the thread's copy again (after every call the loops make).
  std::int64_t* const row_starts = starts.data();
  bool* const gone_rows = gone.get();
  bool* const also_rows = also.get();
  std::vector<Piece> pieces(count);
  std::int64_t text_bytes = 0;  // the single texts' bytes in each row
  bool first = true;
  for (size_t j = 0, c = 0; j < count; ++j) {
    if (!parts[j].column) {
      pieces[j] = {nullptr, parts[j].text.data(), static_cast<std::int64_t>(parts[j].text.size())};
      text_bytes += pieces[j].size;
      continue;
    }
    const std::optional<Chunk> k = rows_in_one_chunk(*parts[j].column, row, n);
    if (!k) return false;
    std::int64_t* s = row_starts + c++ * static_cast<size_t>(n + 1);
    k->with_offsets([&](const auto* o) {
      for (Py_ssize_t i = 0; i <= n; ++i) s[i] = o[i];
    });
    pieces[j] = {s, k->data, 0};
    if (first) {
      k->missing_into(gone_rows);
      first = false;
    } else if (k->validity) {
      k->missing_into(also_rows);
      for (Py_ssize_t i = 0; i < n; ++i) gone_rows[i] |= also_rows[i];
    }
  }
  std::int64_t total = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::int64_t size = text_bytes;
    for (const Piece& p : pieces)
      if (p.starts) size += p.starts[i + 1] - p.starts[i];
    total += gone_rows[i] ? 0 : size;
  }
  char* w = into.room(total);
  std::int64_t at = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!gone_rows[i]) {
      for (const Piece& p : pieces) {
        if (p.starts) {
          const std::int64_t size = p.starts[i + 1] - p.starts[i];
          copy_bytes(w + at, p.data + p.starts[i], static_cast<size_t>(size));
          at += size;
        } else {
          copy_bytes(w + at, p.data, static_cast<size_t>(p.size));
          at += p.size;
        }
      }
    }
    into.end_row_in_block(at, !gone_rows[i]);
  }
  into.keep_block(total);
  return true;
}

// The bytes a join writes for rows `from` to `to`: those of the cells of each column it reads (a
// column read twice counted twice) in the rows present in every column, and how many rows those
// are; nothing when the rows do not lie in one chunk of each column. The rows missing in some
// column are found from the validity bitmaps 64 at a time, and only their cells are taken off.
std::optional<std::int64_t> join_bytes(std::span<const ArrowTextColumn* const> read, Py_ssize_t from, Py_ssize_t to,
                                       Py_ssize_t& rows_present) {
  const Py_ssize_t n = to - from;
  std::vector<Chunk> chunks;
  std::int64_t bytes = 0;
  bool any_missing = false;
  for (const ArrowTextColumn* c : read) {
    const std::optional<Chunk> k = rows_in_one_chunk(*c, from, n);
    if (!k) return std::nullopt;
    chunks.push_back(*k);
    bytes += k->offset_at(n) - k->offset_at(0);
    any_missing |= k->validity != nullptr;
  }
  rows_present = n;
  if (!any_missing) return bytes;
  for (Py_ssize_t at = 0; at < n; at += 64) {
    const int count = static_cast<int>(std::min<Py_ssize_t>(64, n - at));
    const std::uint64_t all = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    std::uint64_t here = all;
    for (const Chunk& k : chunks) here &= k.present_bits(at, count);
    std::uint64_t gone = ~here & all;
    rows_present -= __builtin_popcountll(gone);
    for (; gone; gone &= gone - 1) {
      const Py_ssize_t i = at + __builtin_ctzll(gone);
      for (const Chunk& k : chunks) bytes -= k.offset_at(i + 1) - k.offset_at(i);
    }
  }
  return bytes;
}

}  // namespace

py::object arrow_join(std::vector<ArrowJoinPart>& parts, Py_ssize_t rows, py::handle index, py::handle name) {
  std::vector<ArrowTextColumn*> columns;  // a column given twice is read once
  for (const ArrowJoinPart& p : parts)
    if (p.column && std::find_if(columns.begin(), columns.end(), [&](const ArrowTextColumn* c) {
                      return c->series.is(p.column->series);
                    }) == columns.end())
      columns.push_back(p.column);
  if (columns.empty()) return py::object();
  // The bytes of rows `from` to `to` of the answer: those of the rows present in every column
  // (at most the cells' and the single texts' where the rows are not in one chunk of each).
  std::vector<const ArrowTextColumn*> read;  // each column as often as the join reads it
  std::int64_t text_bytes = 0;
  for (const ArrowJoinPart& p : parts) {
    if (p.column) read.push_back(p.column);
    else text_bytes += static_cast<std::int64_t>(p.text.size());
  }
  auto reserve = [&](Py_ssize_t from, Py_ssize_t to, bool) {
    Py_ssize_t present = 0;
    if (const std::optional<std::int64_t> bytes = join_bytes(read, from, to, present))
      return *bytes + text_bytes * present;
    std::int64_t n = text_bytes * (to - from);
    for (const ArrowTextColumn* c : read) n += bytes_between(*c, from, to);
    return n;
  };
  TextOut<decltype(reserve)> out(rows, reserve);
  const bool every_row_missing = std::any_of(parts.begin(), parts.end(), [](const ArrowJoinPart& p) { return p.missing; });
  // The rows of a run joined: the pieces are copied as bytes, the columns' runs checked first.
  auto kernel = [&](const Chunk& run, Py_ssize_t row, ArrowTextBuilder& into, FirstBad&) {
    if (!every_row_missing && join_block(parts, run, row, into)) return;
    std::vector<RowReader> readers;
    readers.reserve(parts.size());
    for (ArrowJoinPart& p : parts)
      if (p.column) readers.emplace_back(*p.column, row);
    std::vector<std::string_view> pieces(parts.size());
    for (Py_ssize_t i = 0; i < run.length; ++i) {
      bool present = true;
      std::int64_t size = 0;
      for (size_t j = 0, r = 0; j < parts.size(); ++j) {
        if (parts[j].missing) present = false;
        if (parts[j].column) present &= readers[r++].next(pieces[j]);
        else pieces[j] = parts[j].text;
        size += static_cast<std::int64_t>(pieces[j].size());
      }
      if (!present) {
        into.add_missing();
        continue;
      }
      char* w = into.room(size);
      for (const std::string_view piece : pieces) {
        copy_bytes(w, piece.data(), piece.size());
        w += piece.size();
      }
      into.commit(size);
    }
  };
  IllFormed ill;
  if (!run_pass(std::span<ArrowTextColumn* const>(columns), rows, {.split = Split::rows, .ascii = false}, out, kernel, ill))
    return py::object();
  if (ill.column) raise_ill_formed(*ill.column, ill.row);
  // The answer is of the first column's kind, as pandas' addition keeps its left side's.
  vmr::ArrowHolder holder = vmr::ArrowHolder::string_dtype;
  for (const ArrowJoinPart& p : parts) {
    if (p.column) {
      holder = p.column->holder;
      break;
    }
  }
  return out.finish(index, name, holder);
}

}  // namespace wrangle2::text
