// Text formulas on Arrow-held columns: the UTF-8 bytes of each cell read in place, the answers
// those of the host texts (the cell decoded and given to the text kernels wherever the bytes
// alone cannot give the host's answer), Arrow buffers out.
#include <cstring>
#include <string_view>
#include <vector>

#include "text_forms.hpp"
#include "velmoracore/support/interop/cpython.hpp"

namespace wrangle2::text {
namespace {

using vmr::ArrowTextBuilder;
using vmr::ArrowTextColumn;

inline bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

using Chunk = ArrowTextColumn::Chunk;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;

// The number of bytes of the word that continue a code point (10xxxxxx), summed without a branch.
inline int continuations(std::uint64_t w) {
  const std::uint64_t cont = (w & ~(w << 1)) & 0x8080808080808080ULL;
  return static_cast<int>(((cont >> 7) * kOnes) >> 56);
}

inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Up to eight bytes of a cell at `p` as a word (the bytes past `avail` NUL): one read where the
// chunk's buffer goes on that far, else a copy of what there is.
inline std::uint64_t load_upto8(const char* p, size_t avail, const Chunk& k) {
  if (p + 8 <= k.data_end) {
    const std::uint64_t w = load8(p);
    return avail >= 8 ? w : w & ((std::uint64_t{1} << (8 * avail)) - 1);
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p, avail < 8 ? avail : 8);
  return w;
}

// The byte where code point `n` starts (the end for n at or past the last): whole words are
// skipped by their count of starting bytes, the n-th start of the last one found by its bits.
size_t byte_of(std::string_view t, Py_ssize_t n, const Chunk& k) {
  const char* p = t.data();
  for (size_t i = 0; i < t.size(); i += 8) {
    const size_t avail = t.size() - i;
    const std::uint64_t w = load_upto8(p + i, avail, k);
    std::uint64_t starts = ~(w & ~(w << 1)) & 0x8080808080808080ULL;
    if (avail < 8) starts &= (std::uint64_t{1} << (8 * avail)) - 1;
    const Py_ssize_t count = static_cast<Py_ssize_t>(((starts >> 7) * kOnes) >> 56);
    if (count > n) {
      for (; n > 0; --n) starts &= starts - 1;
      return i + static_cast<size_t>(__builtin_ctzll(starts) / 8);
    }
    n -= count;
  }
  return t.size();
}

// Code points of well-formed UTF-8 (the bytes that start one), eight bytes at a time.
Py_ssize_t code_points(std::string_view t, const Chunk& k) {
  const char* p = t.data();
  const auto n = static_cast<std::int64_t>(t.size());
  if (n <= 32 && p + 32 <= k.data_end) {
    // Short texts: four words read and masked to the text, without a loop to mispredict.
    int cont = 0;
    for (int w = 0; w < 4; ++w) {
      const std::int64_t avail = n - 8 * w;
      const std::uint64_t mask =
          avail >= 8 ? ~std::uint64_t{0} : avail <= 0 ? 0 : (std::uint64_t{1} << (8 * (avail & 7))) - 1;
      cont += continuations(load8(p + 8 * w) & mask);
    }
    return static_cast<Py_ssize_t>(n - cont);
  }
  Py_ssize_t cont = 0;
  for (size_t i = 0; i < t.size(); i += 8) cont += continuations(load_upto8(t.data() + i, t.size() - i, k));
  return static_cast<Py_ssize_t>(t.size()) - cont;
}

// One code point of `t` at `i` (advanced past it); false for bytes that are no well-formed
// UTF-8, which the host's decoder is left to refuse.
bool next_code_point(std::string_view t, size_t& i, Py_UCS4& c) {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  const unsigned char b = p[i];
  int extra;
  if (b < 0x80) {
    c = b;
    ++i;
    return true;
  } else if (b >= 0xC2 && b < 0xE0) {
    c = b & 0x1F, extra = 1;
  } else if (b >= 0xE0 && b < 0xF0) {
    c = b & 0x0F, extra = 2;
  } else if (b >= 0xF0 && b < 0xF5) {
    c = b & 0x07, extra = 3;
  } else {
    return false;
  }
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= t.size() || !continuation(p[i + k])) return false;
    c = (c << 6) | (p[i + k] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not well-formed.
  if ((extra == 2 && c < 0x800) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
    return false;
  i += extra + 1;
  return true;
}

int encode(Py_UCS4 c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// The cell as a host text, given to `kernel`, and its answer appended as UTF-8: the host's rules
// (and its decoder's errors) exactly, for the cells the byte loops do not take.
void through_host(ArrowTextBuilder& out, std::string_view t, PyObject* (*kernel)(PyObject*)) {
  py::object s = steal(PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "strict"));
  py::object r = steal(kernel(s.ptr()));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(r.ptr(), &size);
  if (!utf8) throw py::error_already_set();
  out.add({utf8, static_cast<size_t>(size)});
}

// The column stand-in the shared result builders take: labels, name, and pandas' "string" kinds.
TextColumn result_like(const ArrowTextColumn& c) {
  TextColumn t;
  t.series = c.series;
  t.size = c.size;
  t.string_dtype = true;
  t.arrow = true;
  return t;
}

template <class Cell>
py::object arrow_ints(const ArrowTextColumn& c, Cell&& cell, bool boolean) {
  py::array_t<std::int64_t> values(c.size);
  py::array_t<bool> mask(c.size);
  std::int64_t* val = values.mutable_data();
  bool* msk = mask.mutable_data();
  Py_ssize_t missing = 0;
  c.for_each([&](Py_ssize_t i, std::string_view t, bool valid, const Chunk& k) {
    msk[i] = !valid;
    missing += !valid;
    val[i] = valid ? cell(t, k) : 0;
  });
  if (!boolean) return detail::finish_int(result_like(c), std::move(values), std::move(mask), missing);
  py::array_t<bool> truth(c.size);
  bool* tv = truth.mutable_data();
  for (Py_ssize_t i = 0; i < c.size; ++i) tv[i] = val[i] != 0;
  return detail::finish_bool(result_like(c), std::move(truth), std::move(mask), missing);
}

std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (!utf8) throw py::error_already_set();
  return {utf8, static_cast<size_t>(size)};
}

// Case maps of code points beyond ASCII, remembered for the column: a table lookup of the
// interpreter's database costs more than the rest of a character's work.
class CaseCache {
 public:
  explicit CaseCache(bool to_upper) : to_upper_(to_upper) {
    for (Entry& e : entries_) e.from = 0xFFFFFFFF;
  }
  // The UTF-8 of the mapping of `c` written at `w`; its length returned.
  int write(Py_UCS4 c, char* w) {
    Entry& e = entries_[c & (kSize - 1)];
    if (e.from != c) {
      Py_UCS4 mapped[3];
      const int m = to_upper_ ? vmr::cpython::to_upper_full(c, mapped) : vmr::cpython::to_lower_full(c, mapped);
      e.from = c;
      e.length = 0;
      for (int j = 0; j < m; ++j) e.length += encode(mapped[j], e.utf8 + e.length);
    }
    std::memcpy(w, e.utf8, sizeof e.utf8);  // a fixed-size copy: room holds 12 bytes per code point
    return e.length;
  }

 private:
  static constexpr size_t kSize = 1024;
  struct Entry {
    Py_UCS4 from;
    int length;
    char utf8[12];
  };
  bool to_upper_;
  Entry entries_[kSize];
};

// The code point that ends just before byte `end` of well-formed `t` (its first byte in `start`).
Py_UCS4 code_point_before(std::string_view t, size_t end, size_t& start) {
  start = end - 1;
  while (start > 0 && continuation(static_cast<unsigned char>(t[start]))) --start;
  size_t i = start;
  Py_UCS4 c = 0;
  next_code_point(t, i, c);
  return c;
}

// The host's final-sigma rule for the capital sigma at bytes [at, at + 2) of well-formed `t`.
bool final_sigma(std::string_view t, size_t at) {
  size_t end = at;
  Py_UCS4 c = 0;
  bool found = false;
  while (end > 0) {
    size_t start;
    c = code_point_before(t, end, start);
    end = start;
    if (!vmr::cpython::is_case_ignorable(c)) {
      found = true;
      break;
    }
  }
  if (!found || !vmr::cpython::is_cased(c)) return false;
  size_t i = at + 2;
  while (i < t.size()) {
    if (!next_code_point(t, i, c)) return false;
    if (!vmr::cpython::is_case_ignorable(c)) return !vmr::cpython::is_cased(c);
  }
  return true;
}

// Python's white space (str.isspace) at the start and the end of well-formed `t`: the bytes left.
std::string_view strip_white(std::string_view t) {
  size_t a = 0, b = t.size();
  while (a < b) {
    size_t i = a;
    Py_UCS4 c;
    if (!next_code_point(t, i, c) || !Py_UNICODE_ISSPACE(c)) break;
    a = i;
  }
  while (b > a) {
    size_t start;
    const Py_UCS4 c = code_point_before(t, b, start);
    if (start < a || !Py_UNICODE_ISSPACE(c)) break;
    b = start;
  }
  return t.substr(a, b - a);
}

}  // namespace

py::object arrow_len(const ArrowTextColumn& c) {
  return arrow_ints(
      c,
      [](std::string_view t, const Chunk& k) {
        return static_cast<std::int64_t>(k.ascii ? static_cast<Py_ssize_t>(t.size()) : code_points(t, k));
      },
      false);
}

py::object arrow_contains(const ArrowTextColumn& c, PyObject* pat) {
  if (!PyUnicode_CheckExact(pat) || !is_literal_pattern(pat)) return py::object();
  const std::string key = utf8_of(pat);
  // UTF-8 is self-synchronising: a match of the bytes is a match of the code points.
  return arrow_ints(
      c, [&](std::string_view t, const Chunk&) { return static_cast<std::int64_t>(t.find(key) != t.npos); }, true);
}

py::object arrow_find(const ArrowTextColumn& c, PyObject* sub) {
  if (!PyUnicode_CheckExact(sub)) return py::object();
  const std::string key = utf8_of(sub);
  return arrow_ints(
      c,
      [&](std::string_view t, const Chunk& k) -> std::int64_t {
        const size_t at = t.find(key);
        if (at == t.npos) return 0;
        return (k.ascii ? static_cast<std::int64_t>(at) : code_points(t.substr(0, at), k)) + 1;
      },
      false);
}

namespace {

// An all-ASCII chunk is mapped as one block of bytes (one loop the compiler vectorises), its
// rows keeping their offsets; missing rows keep their bytes, as Arrow allows.
void ascii_case_chunk(ArrowTextBuilder& out, const Chunk& k, bool to_upper) {
  if (k.length == 0) return;
  const char* first = k.cell(0).data();
  const std::string_view last = k.cell(k.length - 1);
  const std::int64_t n = last.data() + last.size() - first;
  char* w = out.room(n);
  const unsigned char lo = to_upper ? 'a' : 'A';
  for (std::int64_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(first[i]);
    w[i] = static_cast<char>(b ^ (static_cast<unsigned char>(b - lo) < 26 ? 0x20 : 0));
  }
  for (Py_ssize_t i = 0; i < k.length; ++i) {
    const std::string_view t = k.cell(i);
    out.end_row_in_block(t.data() + t.size() - first, k.valid(i));
  }
  out.keep_block(n);
}

}  // namespace

py::object arrow_case(const ArrowTextColumn& c, bool to_upper) {
  ArrowTextBuilder out(c.size, c.bytes);
  bool all_ascii = true;
  for (const auto& k : c.chunks) all_ascii = all_ascii && k.ascii;
  if (all_ascii) {
    for (const auto& k : c.chunks) ascii_case_chunk(out, k, to_upper);
    return out.finish(c.series);
  }
  PyObject* (*kernel)(PyObject*) = to_upper ? upper : lower;
  CaseCache cache(to_upper);
  const unsigned char lo = to_upper ? 'a' : 'A';
  c.for_each([&](Py_ssize_t, std::string_view t, bool valid, const Chunk&) {
    if (!valid) return out.add_missing();
    const auto n = static_cast<std::int64_t>(t.size());
    char* w = out.room(6 * n + 12);  // a code point beyond ASCII (2 bytes or more) maps to at most 12
    std::int64_t k = 0;
    size_t i = 0;
    while (i < t.size()) {
      const auto b = static_cast<unsigned char>(t[i]);
      if (b < 0x80) {
        w[k++] = static_cast<char>(b ^ (static_cast<unsigned char>(b - lo) < 26 ? 0x20 : 0));
        ++i;
        continue;
      }
      const size_t at = i;
      Py_UCS4 cp;
      if (!next_code_point(t, i, cp)) return through_host(out, t, kernel);  // the decoder's error
      if (!to_upper && cp == 0x3A3) {
        // Lower-casing a capital sigma depends on its neighbours, as the host decides it.
        k += encode(final_sigma(t, at) ? 0x3C2 : 0x3C3, w + k);
        continue;
      }
      k += cache.write(cp, w + k);
    }
    out.commit(k);
  });
  return out.finish(c.series);
}

py::object arrow_cut(const ArrowTextColumn& c, Py_ssize_t start, Py_ssize_t stop) {
  ArrowTextBuilder out(c.size, c.bytes);
  const bool from_start = start >= 0 && stop >= 0;  // no need to know a cell's length
  c.for_each([&](Py_ssize_t, std::string_view t, bool valid, const Chunk& k) {
    if (!valid) return out.add_missing();
    if (k.ascii || from_start) {
      Py_ssize_t a = start, b = stop;
      if (k.ascii) {
        PySlice_AdjustIndices(static_cast<Py_ssize_t>(t.size()), &a, &b, 1);
        return out.add(b <= a ? std::string_view() : t.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)));
      }
      if (b <= a) return out.add({});
      const size_t from = byte_of(t, a, k);
      const size_t to = from + byte_of(t.substr(from), b - a, k);
      return out.add(t.substr(from, to - from));
    }
    Py_ssize_t a = start, b = stop;
    PySlice_AdjustIndices(code_points(t, k), &a, &b, 1);
    if (b <= a) return out.add({});
    const size_t from = byte_of(t, a, k);
    const size_t to = from + byte_of(t.substr(from), b - a, k);
    out.add(t.substr(from, to - from));
  });
  return out.finish(c.series);
}

py::object arrow_trim(const ArrowTextColumn& c) {
  ArrowTextBuilder out(c.size, c.bytes);
  c.for_each([&](Py_ssize_t, std::string_view t, bool valid, const Chunk& k) {
    if (!valid) return out.add_missing();
    std::string_view kept;
    if (k.ascii) {
      size_t a = 0, b = t.size();
      auto space = [&](size_t i) { return vmr::cpython::is_ascii_space(static_cast<unsigned char>(t[i])); };
      while (a < b && space(a)) ++a;
      while (b > a && space(b - 1)) --b;
      kept = t.substr(a, b - a);
    } else {
      kept = strip_white(t);
    }
    if (kept.find("  ") == kept.npos) return out.add(kept);  // no run of spaces to make one
    char* w = out.room(static_cast<std::int64_t>(kept.size()));
    std::int64_t n = 0;
    for (const char ch : kept) {
      if (ch == ' ' && n > 0 && w[n - 1] == ' ') continue;  // inner runs of spaces made one
      w[n++] = ch;
    }
    out.commit(n);
  });
  return out.finish(c.series);
}

}  // namespace wrangle2::text
