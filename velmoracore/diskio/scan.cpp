#include "scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "velmoracore/support/files/local_files.hpp"
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace diskio::scan {

// Only a regular file is opened: a FIFO would be waited on, a device read without end.
File::File(const std::string& path) : fd_(-1), path_(path) {
  const vmr::files::Opened opened = vmr::files::open_regular(path);
  if (opened.irregular) throw OsError{0, path, true};
  if (opened.fd < 0) throw OsError{opened.error, path};
  fd_ = opened.fd;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

long long File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw OsError{errno, path_};
  return static_cast<long long>(st.st_size);
}

std::size_t File::read_into(long long offset, char* buffer, std::size_t length) const {
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd_, buffer + got, length - got, static_cast<off_t>(offset + static_cast<long long>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError{errno, path_};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::string File::read_at(long long offset, std::size_t length) const {
  std::string out(length, '\0');
  out.resize(read_into(offset, out.data(), length));
  return out;
}

#if defined(__x86_64__)
// Thirty-two bytes at a time where the processor has AVX2 (chosen at run time).
__attribute__((target("avx2"))) std::size_t count_line_feeds_avx2(const char* data, std::size_t size,
                                                                   std::size_t& done) {
  const __m256i lf32 = _mm256_set1_epi8('\n');
  std::size_t count = 0, i = 0;
  while (i + 32 <= size) {
    __m256i acc = _mm256_setzero_si256();
    std::size_t end = std::min(size - (size - i) % 32, i + 255 * 32);
    for (; i < end; i += 32) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
      acc = _mm256_sub_epi8(acc, _mm256_cmpeq_epi8(v, lf32));
    }
    __m256i sums = _mm256_sad_epu8(acc, _mm256_setzero_si256());
    count += static_cast<std::size_t>(_mm256_extract_epi64(sums, 0)) + static_cast<std::size_t>(_mm256_extract_epi64(sums, 1)) +
             static_cast<std::size_t>(_mm256_extract_epi64(sums, 2)) + static_cast<std::size_t>(_mm256_extract_epi64(sums, 3));
  }
  done = i;
  return count;
}
#endif

std::size_t count_line_feeds(const char* data, std::size_t size) {
  std::size_t count = 0, i = 0;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) count = count_line_feeds_avx2(data, size, i);
#endif
#if defined(__SSE2__)
  // Sixteen bytes at a time: per-lane counters, summed before they can overflow.
  const __m128i lf16 = _mm_set1_epi8('\n');
  while (i + 16 <= size) {
    __m128i acc = _mm_setzero_si128();
    std::size_t end = std::min(size - (size - i) % 16, i + 255 * 16);
    for (; i < end; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, lf16));
    }
    __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  // Eight bytes at a time: a byte equal to LF becomes zero after the XOR, and the carry-free
  // test below marks exactly the zero bytes.
  constexpr std::uint64_t lf = 0x0A0A0A0A0A0A0A0AULL, low7 = 0x7F7F7F7F7F7F7F7FULL, high = 0x8080808080808080ULL;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= lf;
    std::uint64_t t = ((w & low7) + low7) | w;
    count += static_cast<std::size_t>(__builtin_popcountll(~t & high));
  }
  for (; i < size; ++i) count += data[i] == '\n';
  return count;
}

bool has_binary_byte(const unsigned char* data, std::size_t size) {
  static const std::array<bool, 256> binary = [] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 32; ++b) t[b] = true;
    for (int b : {7, 8, 9, 10, 12, 13, 27}) t[b] = false;
    t[127] = true;
    return t;
  }();
  for (std::size_t i = 0; i < size; ++i)
    if (binary[data[i]]) return true;
  return false;
}

double now_seconds() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(us.count()) / 1e6;
}

TwoBlocks read_two_blocks(const std::string& path, std::size_t block) {
  TwoBlocks r;
  File f(path);
  r.size = f.size();
  double t0 = now_seconds();
  r.top = f.read_at(0, block);
  r.top_sec = now_seconds() - t0;
  r.lines_top = count_line_feeds(r.top.data(), r.top.size());
  long long here = r.size;
  long long delta = std::min<long long>(static_cast<long long>(block), here);
  t0 = now_seconds();
  r.bottom = f.read_at(here - delta, static_cast<std::size_t>(delta));
  r.bottom_sec = now_seconds() - t0;
  r.lines_bottom = count_line_feeds(r.bottom.data(), r.bottom.size());
  return r;
}

BlockCounts count_two_blocks(const std::string& path, std::size_t block) {
  BlockCounts r;
  File f(path);
  r.size = f.size();
  long long delta = std::min<long long>(static_cast<long long>(block), r.size);
  const std::size_t piece = 1 << 20;
  std::vector<char> buffer(piece);
  auto count = [&](long long from, long long length) {
    std::size_t n = 0;
    for (long long at = from; at < from + length; at += static_cast<long long>(piece)) {
      std::size_t want = static_cast<std::size_t>(std::min<long long>(static_cast<long long>(piece), from + length - at));
      n += count_line_feeds(buffer.data(), f.read_into(at, buffer.data(), want));
    }
    return n;
  };
  r.lines_top = count(0, std::min<long long>(static_cast<long long>(block), r.size));
  r.lines_bottom = count(r.size - delta, delta);
  return r;
}

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

inline std::uint32_t code_at(const char* p, Unit u) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  switch (u.width) {
    case 1:
      return b[0];
    case 2:
      return u.big_endian ? (std::uint32_t(b[0]) << 8 | b[1]) : (std::uint32_t(b[1]) << 8 | b[0]);
    default:
      return u.big_endian ? (std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3])
                          : (std::uint32_t(b[3]) << 24 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[1]) << 8 | b[0]);
  }
}

// Walks one line from `pos`; returns the offset after its line end (LF, CR LF or a lone CR
// outside quotes), or npos when the data ends first. `fields` counts the separators outside quotes.
// `ends_file`: the data runs to the end of the file, so a CR at its very end is a line end.
// `odd_quotes` counts the quotes that stand where no field's quotes do: an opening one inside a
// field, a closing one followed by more of the field.
std::size_t next_line_end(const char* d, std::size_t n, Unit u, std::size_t pos, bool& in_quotes,
                          std::size_t* fields, bool ends_file = false, std::size_t* odd_quotes = nullptr) {
  const std::size_t w = static_cast<std::size_t>(u.width);
  auto field_edge = [](std::uint32_t c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; };
  for (std::size_t i = pos; i + w <= n; i += w) {
    std::uint32_t c = code_at(d + i, u);
    if (c == '"') {
      if (odd_quotes) {
        const bool odd = in_quotes ? i + 2 * w <= n && !field_edge(code_at(d + i + w, u))
                                   : i > pos && !field_edge(code_at(d + i - w, u));
        *odd_quotes += odd;
      }
      in_quotes = !in_quotes;
    } else if (!in_quotes) {
      if (c == ',') {
        if (fields) ++*fields;
      } else if (c == '\n') {
        return i + w;
      } else if (c == '\r') {
        if (i + 2 * w > n) return ends_file ? i + w : npos;  // else its LF may lie beyond the data
        return code_at(d + i + w, u) == '\n' ? i + 2 * w : i + w;
      }
    }
  }
  return npos;
}

// The offset after the last real line end of the lines that start at `pos` (at a line start).
std::size_t last_line_end(const char* d, std::size_t n, Unit u, std::size_t pos) {
  bool q = false;
  std::size_t last = pos;
  for (;;) {
    std::size_t e = next_line_end(d, n, u, pos, q, nullptr);
    if (e == npos) return last;
    last = pos = e;
  }
}

std::size_t align_up(long long v, int width) {
  long long r = v % width;
  return static_cast<std::size_t>(r ? v + (width - r) : v);
}

// The offset after the first line break of `d` (LF, CR LF or CR), quotes not considered.
std::size_t physical_line_end(const char* d, std::size_t n, Unit u) {
  const std::size_t w = static_cast<std::size_t>(u.width);
  for (std::size_t i = 0; i + w <= n; i += w) {
    std::uint32_t c = code_at(d + i, u);
    if (c == '\n') return i + w;
    if (c == '\r') return (i + 2 * w <= n && code_at(d + i + w, u) == '\n') ? i + 2 * w : i + w;
  }
  return npos;
}

constexpr std::size_t kMaxHeader = 256u << 20;
constexpr std::size_t kSettleBytes = 4096;

// The header: the file's first line (up to its first line break, or the end of the file).
std::string read_header(const File& f, long long size, Unit u) {
  std::string head;
  std::size_t step = 64 * 1024;
  for (;;) {
    head = f.read_at(0, std::min<std::size_t>(static_cast<std::size_t>(size), head.size() + step));
    std::size_t e = physical_line_end(head.data(), head.size(), u);
    if (e != npos) {
      head.resize(e);
      return head;
    }
    if (static_cast<long long>(head.size()) >= size) return head;
    if (head.size() >= kMaxHeader) throw std::length_error("the first line of the file is longer than 256 MiB");
    step *= 2;
  }
}

std::size_t field_count(const std::string& line, Unit u) {
  bool q = false;
  std::size_t fields = 1;
  next_line_end(line.data(), line.size(), u, 0, q, &fields);
  return fields;
}

}  // namespace

std::size_t first_real_line_start(const char* d, std::size_t n, Unit u, std::size_t header_fields, bool ends_file,
                                  bool* unsettled) {
  // Two readings of where the data begins: outside quotes (the usual case) or inside a quoted
  // field. Data that runs to the end of the file decides between them: the file's own reading
  // leaves no quoted field open there. Elsewhere the reading whose quotes stand where fields'
  // quotes do wins, then the one with more of the following lines of the header's field count,
  // then the outside reading; a reading no such line bears out is taken for none (the data then
  // gives no rows). A choice that rests on a few lines, where the data ran out before the other
  // reading could be judged, is unsettled: more data may overturn it.
  constexpr int kScoredLines = 32;
  constexpr long kSettledScore = 8;
  std::size_t best = n, best_odd = 0;
  long best_score = -1;
  bool ran_out = false;
  for (bool inside : {false, true}) {
    bool q = inside;
    std::size_t odd = 0;
    std::size_t e = next_line_end(d, n, u, 0, q, nullptr, ends_file, &odd);
    if (e == npos) {
      ran_out = true;
      continue;
    }
    long score = 0;
    std::size_t pos = e;
    q = false;
    int lines = 0;
    for (; ends_file || lines < kScoredLines; ++lines) {
      std::size_t fields = 1;
      std::size_t e2 = next_line_end(d, n, u, pos, q, &fields, ends_file, lines < kScoredLines ? &odd : nullptr);
      if (e2 == npos) break;
      if (lines < kScoredLines && fields == header_fields) ++score;
      pos = e2;
    }
    if (lines < kScoredLines) ran_out = true;
    if (ends_file ? q : score == 0) continue;
    if (best_score < 0 || odd < best_odd || (odd == best_odd && score > best_score)) {
      best_score = score;
      best_odd = odd;
      best = e;
    }
  }
  if (unsettled) *unsettled = !ends_file && ran_out && best_score < kSettledScore;
  return best;
}

Tail read_tail(const std::string& path, Unit u, long long delta) {
  Tail t;
  File f(path);
  t.size = f.size();
  std::string header = read_header(f, t.size, u);
  std::size_t start = align_up(t.size - delta, u.width);
  t.whole = start <= header.size();
  if (t.whole) {
    t.body = f.read_at(static_cast<long long>(header.size()), static_cast<std::size_t>(t.size) - header.size());
  } else {
    std::string data = f.read_at(static_cast<long long>(start), static_cast<std::size_t>(t.size) - start);
    std::size_t cut = first_real_line_start(data.data(), data.size(), u, field_count(header, u), true, nullptr);
    t.body.assign(data, std::min(cut, data.size()), std::string::npos);
  }
  t.header = std::move(header);
  return t;
}

Chunks read_chunks(const std::string& path, Unit u, long long chunks, long long spacing, long long to_read) {
  Chunks c;
  File f(path);
  c.size = f.size();
  std::string header = read_header(f, c.size, u);
  const std::size_t header_fields = field_count(header, u);
  const std::size_t w = static_cast<std::size_t>(u.width);
  std::size_t want = static_cast<std::size_t>(std::max<long long>(to_read, 0));
  want -= want % w;
  // A read that reaches the end of the file keeps the last line whole, line break or not.
  auto reaches_end = [&](std::size_t pos, const std::string& data) {
    return static_cast<long long>(pos + data.size()) >= c.size;
  };
  for (long long i = 0; i < chunks; ++i) {
    if (i == 0) {
      std::string data = f.read_at(0, std::max(want, header.size()));
      std::size_t e =
          reaches_end(0, data) ? data.size() : last_line_end(data.data(), data.size(), u, header.size());
      c.first.assign(data, 0, e);
      continue;
    }
    std::size_t pos = align_up(i * spacing, u.width);
    // Where the chunk's first row starts may take more than its share to tell; it may read on up
    // to the next chunk (the last one to the end of the file), so no row is read twice. A chunk
    // that cannot tell gives no rows rather than rows that may not be the file's.
    const long long next = i + 1 < chunks ? (i + 1) * spacing : c.size;
    const std::size_t room = next > static_cast<long long>(pos) ? static_cast<std::size_t>(next) - pos : 0;
    std::string data;
    std::size_t s = 0;
    bool unsettled = false;
    for (std::size_t span = std::min(want, room);; span = std::min(2 * span + kSettleBytes, room)) {
      data = f.read_at(static_cast<long long>(pos), span);
      s = first_real_line_start(data.data(), data.size(), u, header_fields, reaches_end(pos, data), &unsettled);
      if (!unsettled || span >= room) break;
    }
    if (unsettled || s >= data.size()) continue;
    std::size_t e = reaches_end(pos, data) ? data.size() : last_line_end(data.data(), data.size(), u, s);
    if (e > s) c.rest.append(data, s, e - s);
  }
  return c;
}

long long count_content_lines(const File& file) {
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<char> buffer(kBlock);
  long long lines = 0;
  bool content = false;
  for (long long offset = 0;;) {
    const std::size_t got = file.read_into(offset, buffer.data(), kBlock);
    if (got == 0) break;
    for (std::size_t i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (c == '\n' || c == '\r') {
        lines += content;
        content = false;
      } else {
        content = true;
      }
    }
    offset += static_cast<long long>(got);
  }
  return lines + content;
}

// The length of the UTF-8 byte-order mark the block starts with (0 where it has none).
static std::size_t utf8_mark_length(const char* block, std::size_t got) {
  return got >= 3 && static_cast<unsigned char>(block[0]) == 0xEF && static_cast<unsigned char>(block[1]) == 0xBB &&
                 static_cast<unsigned char>(block[2]) == 0xBF
             ? 3
             : 0;
}

bool holds_json(const File& file) {
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<char> buffer(kBlock);
  std::vector<char> open;  // the brackets not yet closed, innermost last
  enum class At { start, after_open, value, in_string, escape, done } at = At::start;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto scalar = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' ||
           std::string_view("truefalsn").find(c) != std::string_view::npos;
  };
  for (long long offset = 0;;) {
    const std::size_t got = file.read_into(offset, buffer.data(), kBlock);
    if (got == 0) break;
    std::size_t i = offset == 0 ? utf8_mark_length(buffer.data(), got) : 0;
    for (; i < got; ++i) {
      const char c = buffer[i];
      switch (at) {
        case At::in_string:
          if (c == '\\') at = At::escape;
          else if (c == '"') at = At::value;
          break;
        case At::escape:
          at = At::in_string;
          break;
        case At::done:
          if (!blank(c)) return false;
          break;
        case At::start:
          if (blank(c)) break;
          if (c != '[' && c != '{') return false;
          open.push_back(c);
          at = At::after_open;
          break;
        case At::after_open:
          // A record array opens with an object, an array or a text; an object with a key. A CSV
          // header such as "[id],[name]" does not.
          if (blank(c)) break;
          if (open.back() == '[' ? (c != '{' && c != '[' && c != '"' && c != ']') : (c != '"' && c != '}'))
            return false;
          at = At::value;
          [[fallthrough]];
        case At::value:
          if (c == '"') {
            at = At::in_string;
          } else if (c == '[' || c == '{') {
            open.push_back(c);
          } else if (c == ']' || c == '}') {
            if (open.empty() || open.back() != (c == ']' ? '[' : '{')) return false;
            open.pop_back();
            if (open.empty()) at = At::done;
          } else if (!blank(c) && c != ',' && c != ':' && !scalar(c)) {
            return false;
          }
          break;
      }
    }
    offset += static_cast<long long>(got);
  }
  return at == At::done;
}

FirstLine scan_first_line(const File& file) {
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<char> buffer(kBlock);
  FirstLine line;
  bool quoted = false, in_line = true, started = false;
  long long offset = 0;
  for (;;) {
    const std::size_t got = file.read_into(offset, buffer.data(), kBlock);
    if (got == 0) break;
    std::size_t i = offset == 0 ? utf8_mark_length(buffer.data(), got) : 0;
    for (; i < got; ++i) {
      const char c = buffer[i];
      const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
      if (!in_line) {
        if (!blank) {
          line.rows_follow = true;
          return line;
        }
        continue;
      }
      if (!started && !blank) {
        started = true;
        line.first = c;
        line.fields = 1;
      }
      if (c == '"') quoted = !quoted;
      else if (c == ',' && !quoted) ++line.fields;
      else if (c == '\n' && !quoted && started) in_line = false;
    }
    offset += static_cast<long long>(got);
  }
  return line;
}

}  // namespace diskio::scan
