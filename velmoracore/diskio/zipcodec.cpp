/*
 * Builds and reads ZIP archives with zlib and converts bytes to and from base64. write_archive
 * deflates members in parallel blocks, joins them into ordinary streams and leaves a block index
 * in the central directory. Reading is a chain the caller drives: find_directory works on the
 * archive's tail, read_directory turns the directory into entries, data_offset locates a member's
 * bytes, and extract_entry inflates and checks them, in parallel where the index fits. Each step
 * takes only the slice it needs. Archives outside the supported subset are declined through the
 * return value, leaving them to another reader.
 */
#include "zipcodec.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace diskio::zipc {
namespace {

// The index stores no block length, so this value is part of its meaning: extract_entry derives
// output positions from it. After a change, indexed archives written before would lose parallel
// inflation or, where the block counts happen to agree, be reported as damaged.
constexpr std::size_t kBlock = 1 << 20;     // input bytes per parallel deflate block
// ZIP reserves this value in 32-bit fields to say that the real one is in a ZIP64 record.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFULL;

// hardware_concurrency may return 0 when the number is unknown, which counts as 1 here. So 0 gives
// 1, 2 gives 2 and 16 gives 4.
unsigned worker_count() {
  unsigned hw = std::thread::hardware_concurrency();
  return std::max(1u, std::min(hw ? hw : 1u, 4u));
}

// ZIP stores numbers with the low byte first. Writing byte by byte gives that order on any host;
// bits above the lowest 16 are dropped.
void put16(std::string& s, std::uint32_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char((v >> 8) & 0xFF));
}
// Low half first, so 0x04034b50 comes out as the bytes 50 4B 03 04.
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
// Reads single bytes, so p needs no alignment, but the caller must have checked that two bytes, or
// four for get32, are there.
std::uint32_t get16(const unsigned char* p) { return p[0] | (std::uint32_t(p[1]) << 8); }
std::uint32_t get32(const unsigned char* p) { return get16(p) | (get16(p + 2) << 16); }

// One block of a member's deflate stream. Blocks are compressed independently (full-flushed,
// the last one finished) so that they join into one standard stream and can also be inflated
// independently through the block index the writer adds to the central directory.
void deflate_block(const char* data, std::size_t size, std::size_t begin, std::size_t end, std::string& out) {
  z_stream z{};
  // Negative window bits select raw deflate with a 32 KB window, without the zlib header and
  // trailer that a ZIP member must not have.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflate is called once with no loop for more output, so the buffer has to hold the worst case
  // at the start. The extra bytes leave room for the flush marker.
  out.resize(deflateBound(&z, end - begin) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + begin));
  z.avail_in = static_cast<uInt>(end - begin);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Only the block that reaches the member's end may finish the stream; an earlier finish would
  // make readers stop there. An empty member has end == size == 0 and becomes a valid empty
  // stream.
  int rc = deflate(&z, end == size ? Z_FINISH : Z_FULL_FLUSH);
  if (rc != Z_STREAM_END && rc != Z_OK) {
    deflateEnd(&z);
    throw std::runtime_error("deflate");
  }
  out.erase(static_cast<std::size_t>(z.next_out - reinterpret_cast<Bytef*>(out.data())));  // only ever shortens
  deflateEnd(&z);
}

// Extra field of the central directory: the compressed length of each block of kBlock input
// bytes. Readers that do not know the field skip it.
constexpr std::uint32_t kBlockIndexId = 0x4D56;

// The fields local and central headers share: method, time, date, CRC and the two sizes.
void put_entry_fields(std::string& s, std::uint32_t time, std::uint32_t date, std::uint32_t crc, std::size_t csize,
                      std::size_t usize) {
  // Method 8 is deflate, used for empty members too. The order of these fields is fixed by the ZIP
  // format.
  put16(s, 8);
  put16(s, time);
  put16(s, date);
  put32(s, crc);
  put32(s, static_cast<std::uint32_t>(csize));
  put32(s, static_cast<std::uint32_t>(usize));
}

// Packs local time into the two 16-bit DOS fields, with seconds halved and years counted from
// 1980. 2024-05-17 13:45:30 gives time 28079 (13, 45, 15) and date 22705 (44, 5, 17).
void dos_time(std::uint32_t& time, std::uint32_t& date) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  time = (tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2);
  date = ((tm.tm_year + 1900 - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Sets handled to false and returns an empty string when the archive would be too large for plain
// ZIP fields; a zlib failure throws instead. The members' data must stay valid until the call
// returns.
std::string write_archive(const std::vector<Member>& members, bool& handled) {
  handled = true;
  std::size_t total = 0;
  for (const Member& m : members) total += m.size;
  // Checked before any work is done. Staying below 2 GiB of input keeps the member sizes within
  // their 32-bit fields.
  if (total >= 0x7FFFFFFFULL) {
    handled = false;
    return {};
  }
  // Jobs: (member, block) pairs, compressed in parallel; CRCs per block, combined in order.
  struct Job {
    std::size_t member, begin, end;
    std::string out;
    std::uint32_t crc;
  };
  std::vector<Job> jobs;
  for (std::size_t m = 0; m < members.size(); ++m) {
    std::size_t n = members[m].size;
    // The loop below adds nothing for an empty member, yet it still needs a job to produce its
    // empty deflate stream.
    if (n == 0) jobs.push_back({m, 0, 0, {}, 0});
    // A member of 2.5 MiB becomes three jobs: two full blocks and one of half a MiB.
    for (std::size_t b = 0; b < n; b += kBlock) jobs.push_back({m, b, std::min(n, b + kBlock), {}, 0});
  }
  // Each call writes only to its own job, and the vector no longer grows, so the references stay
  // valid without a lock.
  parallel_for(jobs.size(), worker_count(), [&](std::size_t i) {
    Job& j = jobs[i];
    const Member& m = members[j.member];
    deflate_block(m.data, m.size, j.begin, j.end, j.out);
    j.crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(m.data + j.begin), static_cast<uInt>(j.end - j.begin)));
  });

  std::uint32_t t, d;
  dos_time(t, d);
  std::string out, central;
  // j runs on across members. Jobs were added in member order, so those of one member are the
  // unbroken range from first up to j.
  for (std::size_t m = 0, j = 0; m < members.size(); ++m) {
    std::uint32_t crc = 0;
    std::size_t csize = 0, first = j;
    for (; j < jobs.size() && jobs[j].member == m; ++j) {
      // Combining needs the uncompressed length of the piece being added. The start value 0 is the
      // CRC of no data, so the first step yields the first block's own CRC.
      crc = static_cast<std::uint32_t>(crc32_combine(crc, jobs[j].crc, static_cast<z_off_t>(jobs[j].end - jobs[j].begin)));
      csize += jobs[j].out.size();
    }
    const Member& mem = members[m];
    // Taken before the local header is appended, because the central directory must point at the
    // header's first byte.
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    // No flags: the CRC and sizes are already known, so no data descriptor follows the member.
    put16(out, 0);
    put_entry_fields(out, t, d, crc, csize, mem.size);
    put16(out, static_cast<std::uint32_t>(mem.name.size()));
    // No extra field in the local header; the block index goes into the central directory alone.
    put16(out, 0);
    out += mem.name;
    std::vector<std::size_t> block_sizes;
    for (std::size_t k = first; k < j; ++k) {
      out += jobs[k].out;
      block_sizes.push_back(jobs[k].out.size());
      // Swapping with an empty string releases the block's memory at once, where clear() could
      // keep it. This limits the peak while out grows.
      std::string().swap(jobs[k].out);
    }
    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 20);  // made on a Unix-like system, format 2.0
    put16(central, 20);
    put16(central, 0);
    put_entry_fields(central, t, d, crc, csize, mem.size);
    std::string index;
    // A single block gains nothing from an index. The second test keeps the field within its
    // 16-bit length, which allows 16,382 blocks; the input limit above already keeps a member to
    // about 2048.
    if (j - first > 1 && (j - first) * 4 + 4 <= 0xFFFF) {
      put16(index, kBlockIndexId);
      put16(index, static_cast<std::uint32_t>((j - first) * 4));
      for (std::size_t b : block_sizes) put32(index, static_cast<std::uint32_t>(b));
    }
    put16(central, static_cast<std::uint32_t>(mem.name.size()));
    put16(central, static_cast<std::uint32_t>(index.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The upper 16 bits hold the Unix mode: read and write for the owner only.
    put32(central, 0600u << 16);
    put32(central, offset);
    central += mem.name;
    central += index;
  }
  // The first limit counted only input bytes. Headers, names and the directory are included here,
  // since the directory's offset and size must also fit 32 bits.
  if (out.size() + central.size() >= kMax32) {
    handled = false;
    return {};
  }
  std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Written twice, as the count on this disk and the count in total, which are the same for an
  // archive in one piece.
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

std::string base64_encode(const char* data, std::size_t size) {
  std::string out;
  // Each started group of three bytes takes four characters: 1 byte gives 4, 4 bytes give 8.
  out.resize((size + 2) / 3 * 4);
  auto p = reinterpret_cast<const unsigned char*>(data);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One byte left over gives two characters and "==", two give three and "=". The missing bits are
  // zero, so "M" becomes "TQ==".
  if (i < size) {
    std::uint32_t v = std::uint32_t(p[i]) << 16;
    if (i + 1 < size) v |= std::uint32_t(p[i + 1]) << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

// Accepts only unbroken base64 with full padding; line breaks and spaces make it fail. Empty input
// succeeds with empty output. After a false return, out may hold partly decoded bytes.
bool base64_decode(const char* data, std::size_t size, std::string& out) {
  static const auto table = [] {
    std::array<signed char, 256> t;
    // Characters outside the alphabet stay at -1, '=' among them, so padding anywhere but at the
    // end is refused by the sign test below.
    t.fill(-1);
    for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(kAlphabet[k])] = static_cast<signed char>(k);
    return t;
  }();
  if (size % 4) return false;
  std::size_t pad = 0;
  if (size >= 1 && data[size - 1] == '=') ++pad;
  if (size >= 2 && data[size - 2] == '=') ++pad;
  // "TQ==" has one group and two padding characters, so 3 - 2 = 1 byte.
  out.resize(size / 4 * 3 - pad);
  auto p = reinterpret_cast<const unsigned char*>(data);
  std::size_t o = 0;
  for (std::size_t i = 0; i < size; i += 4) {
    bool last = i + 4 == size;
    int a = table[p[i]], b = table[p[i + 1]];
    int c = (last && pad >= 2) ? 0 : table[p[i + 2]];
    int dd = (last && pad >= 1) ? 0 : table[p[i + 3]];
    // The OR of the four values is negative as soon as one of them is -1, so one test covers all.
    if ((a | b | c | dd) < 0) return false;
    std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(dd);
    out[o++] = char(v >> 16);
    // In the last group, out is already full where padding stood, and the bytes made from padding
    // are dropped.
    if (o < out.size()) out[o++] = char((v >> 8) & 0xFF);
    if (o < out.size()) out[o++] = char(v & 0xFF);
  }
  return true;
}

// tail must be the last bytes of the archive and tail_offset its position there. dir is set only
// on success.
bool find_directory(std::string_view tail, std::uint64_t tail_offset, std::uint64_t archive_size, Directory& dir) {
  auto base = reinterpret_cast<const unsigned char*>(tail.data());
  const std::size_t n = tail.size();
  if (n < 22 || tail_offset + n != archive_size) return false;
  std::size_t eocd = static_cast<std::size_t>(-1);
  // Runs backwards from n - 22, the last place where the 22-byte record fits, down to 0.
  for (std::size_t i = n - 22 + 1; i-- > 0;) {
    // The signature can also turn up by chance inside other data or the comment, so the record's
    // comment must also end exactly at the end of the archive.
    if (get32(base + i) == 0x06054b50 && i + 22 + get16(base + i + 20) == n) {
      eocd = i;
      break;
    }
  }
  if (eocd == static_cast<std::size_t>(-1)) return false;
  const unsigned char* e = base + eocd;
  std::uint32_t count = get16(e + 10), cd_size = get32(e + 12), cd_offset = get32(e + 16);
  // Declines archives split over several disks and the values that ZIP64 reserves.
  if (get16(e + 4) != 0 || get16(e + 6) != 0 || count == 0xFFFF || cd_offset == kMax32) return false;
  // A ZIP64 locator right before the record means the host's reader is needed.
  if (eocd >= 20 && get32(base + eocd - 20) == 0x07064b50) return false;
  // The directory has to end at or before the end record. The sum is made in 64 bits so that it
  // cannot wrap round.
  if (std::uint64_t(cd_offset) + cd_size > tail_offset + eocd) return false;
  dir = {cd_offset, cd_size, count};
  return true;
}

// Appends to entries without clearing it, and a false return can leave the entries read so far in
// place.
bool read_directory(std::string_view directory, std::uint32_t count, std::vector<Entry>& entries) {
  auto base = reinterpret_cast<const unsigned char*>(directory.data());
  const std::size_t end = directory.size();
  std::size_t pos = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    // 46 bytes is the fixed part of a record. A comment of the previous record that ran past the
    // end is also caught here.
    if (pos + 46 > end || get32(base + pos) != 0x02014b50) return false;
    const unsigned char* c = base + pos;
    Entry en;
    en.flags = static_cast<std::uint16_t>(get16(c + 8));
    en.method = static_cast<std::uint16_t>(get16(c + 10));
    en.crc = get32(c + 16);
    en.csize = get32(c + 20);
    en.usize = get32(c + 24);
    std::uint32_t nlen = get16(c + 28), xlen = get16(c + 30), clen = get16(c + 32);
    en.local_offset = get32(c + 42);
    if (pos + 46 + nlen + xlen > end) return false;
    en.name.assign(reinterpret_cast<const char*>(c + 46), nlen);
    for (std::size_t x = 0; x + 4 <= xlen;) {
      const unsigned char* f = c + 46 + nlen + x;
      std::uint32_t id = get16(f), len = get16(f + 2);
      // A malformed extra field ends only this walk. The member loses its index at most and can
      // still be inflated as one stream.
      if (x + 4 + len > xlen) break;
      if (id == kBlockIndexId && len % 4 == 0)
        for (std::uint32_t b = 0; b < len; b += 4) en.blocks.push_back(get32(f + 4 + b));
      x += 4 + len;
    }
    // Bit 0 marks an encrypted member. Only stored (0) and deflated (8) data can be extracted
    // here.
    if ((en.flags & 0x1) || (en.method != 0 && en.method != 8)) return false;
    if (en.csize == kMax32 || en.usize == kMax32 || en.local_offset == kMax32) return false;
    for (unsigned char ch : en.name)
      if (ch >= 0x80 || ch == 0) return false;  // name decoding left to the host's reader
    entries.push_back(std::move(en));
    pos += 46 + nlen + xlen + clen;
  }
  return true;
}

// The name and extra lengths are taken from the local header because its extra field may differ
// from the central one. An 8-byte name and no extra field put the data 38 bytes after
// local_offset.
bool data_offset(std::string_view local_header, const Entry& e, std::uint64_t& offset) {
  auto h = reinterpret_cast<const unsigned char*>(local_header.data());
  if (local_header.size() < kLocalHeaderBytes || get32(h) != 0x04034b50) return false;
  offset = e.local_offset + kLocalHeaderBytes + get16(h + 26) + get16(h + 28);
  return true;
}

// For 1 MiB this gives 1,048,576 + 256 + 64 + 32 + 1024 = 1,049,952 bytes.
std::uint64_t max_packed_size(std::uint64_t usize) {
  // Deflate's own worst case (stored blocks), the full flush of each parallel block, and slack.
  return usize + (usize >> 12) + (usize >> 14) + 16 * (usize / kBlock + 1) + 1024;
}

namespace {

// Inflates raw deflate data into exactly `size` bytes: `ok` when they are all produced and the
// data yields nothing beyond them, `longer` when it would; output never goes past `size`.
Inflated inflate_into(const char* in, std::size_t in_size, char* out, std::size_t size) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return Inflated::damaged;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
  z.avail_in = static_cast<uInt>(in_size);
  z.next_out = reinterpret_cast<Bytef*>(out);
  z.avail_out = static_cast<uInt>(size);
  int rc = inflate(&z, Z_FINISH);
  Inflated result = Inflated::damaged;
  // A block that ended in a full flush has no final marker, so Z_OK and Z_BUF_ERROR are as good as
  // Z_STREAM_END once the output is full. Output that falls short stays damaged.
  if (z.avail_out == 0 && (rc == Z_STREAM_END || rc == Z_OK || rc == Z_BUF_ERROR)) {
    result = Inflated::ok;
    if (rc != Z_STREAM_END) {
      // Full at the declared size: one byte more tells whether the data goes on.
      char probe;
      // The extra byte goes into a local variable, so nothing is written beyond the caller's
      // buffer.
      z.next_out = reinterpret_cast<Bytef*>(&probe);
      z.avail_out = 1;
      rc = inflate(&z, Z_SYNC_FLUSH);
      if (z.avail_out == 0) result = Inflated::longer;
      else if (rc != Z_STREAM_END && rc != Z_OK && rc != Z_BUF_ERROR) result = Inflated::damaged;
    }
  }
  inflateEnd(&z);
  return result;  // the CRC decides the rest
}

}  // namespace

// out must have room for e.usize bytes. Its contents count only when the result is ok; other
// results can leave it partly filled.
Inflated extract_entry(std::string_view packed, const Entry& e, char* out) {
  if (packed.size() != e.csize) return Inflated::damaged;
  const char* in = packed.data();
  std::uint32_t crc = 0;
  if (e.method == 0) {
    if (e.csize > e.usize) return Inflated::longer;
    if (e.csize != e.usize) return Inflated::damaged;
    std::memcpy(out, in, e.usize);
    crc = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(e.usize)));
  } else {
    std::uint64_t packed_total = 0;
    for (std::uint32_t b : e.blocks) packed_total += b;
    const std::size_t count = e.blocks.size();
    // The index is used only if its lengths add up to the packed size and their number matches the
    // blocks usize needs, such as 3 for 2.5 MiB. Otherwise the member is inflated as one ordinary
    // stream.
    const bool indexed = count > 1 && packed_total == e.csize && (e.usize + kBlock - 1) / kBlock == count;
    if (!indexed) {
      Inflated whole = inflate_into(in, e.csize, out, e.usize);
      if (whole != Inflated::ok) return whole;
      crc = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(e.usize)));
    } else {
      // Blocks written by this writer inflate independently: in parallel, then the CRCs combine.
      // A block that does not fit its index makes the member one for the host's reader to word.
      std::vector<std::uint64_t> at(count, 0);
      // Running sums give each block's start in the packed data: lengths 300, 200 and 100 start at
      // 0, 300 and 500.
      for (std::size_t k = 1; k < count; ++k) at[k] = at[k - 1] + e.blocks[k - 1];
      std::vector<std::uint32_t> crcs(count, 0);
      // Atomic because several workers may clear it at once; it never goes back to true.
      std::atomic<bool> ok{true};
      parallel_for(count, worker_count(), [&](std::size_t k) {
        // Every block fills kBlock bytes except the last, which takes what is left. The output
        // ranges do not overlap, so the workers need no lock.
        std::size_t begin = k * kBlock, len = std::min<std::size_t>(kBlock, e.usize - begin);
        if (inflate_into(in + at[k], e.blocks[k], out + begin, len) != Inflated::ok) ok = false;
        crcs[k] = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(out + begin), static_cast<uInt>(len)));
      });
      if (!ok) return Inflated::damaged;
      // Done in block order after the parallel part, because combining CRCs depends on the order
      // of the pieces.
      for (std::size_t k = 0; k < count; ++k)
        crc = static_cast<std::uint32_t>(crc32_combine(crc, crcs[k], static_cast<z_off_t>(std::min<std::size_t>(kBlock, e.usize - k * kBlock))));
    }
  }
  return crc == e.crc ? Inflated::ok : Inflated::damaged;
}

}  // namespace diskio::zipc
