// The ZIP and Base64 work of the worksheet file, free of the interpreter: a deflating ZIP writer
// (large members compressed block-parallel, one standard deflate stream each), a central
// directory reader and an inflater that writes into a caller's buffer. Anything outside the
// plain case (ZIP64, encryption, other methods, damaged data) is reported as "not handled" so the
// caller can hand the archive to the host's ZIP reader, whose errors are the expected ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace diskio::zipc {

struct Member {
  std::string name;  // ASCII
  const char* data;
  std::size_t size;
};

// The whole archive; `handled` false when a member is too large for a ZIP without ZIP64 records.
std::string write_archive(const std::vector<Member>& members, bool& handled);

std::string base64_encode(const char* data, std::size_t size);
// Plain standard Base64 only (whole groups, fill only at the end); false for anything else.
bool base64_decode(const char* data, std::size_t size, std::string& out);

struct Entry {
  std::string name;
  std::uint16_t method = 0, flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t csize = 0, usize = 0, local_offset = 0;
  std::vector<std::uint32_t> blocks;  // compressed block lengths from this writer's index, if any
};

// The archive is read in pieces: its end (at most this many bytes) locates the central
// directory, the directory lists the members, and each member's data is read on its own.
constexpr std::size_t kTailBytes = 22 + 0xFFFF;
// A larger central directory is left to the host's reader.
constexpr std::uint64_t kMaxDirectoryBytes = 64ULL << 20;
// Bytes of a local header before its name and extra field.
constexpr std::size_t kLocalHeaderBytes = 30;

struct Directory {
  std::uint64_t offset = 0, size = 0;
  std::uint32_t count = 0;
};
// `tail` holds the archive's last bytes, from `tail_offset` to its end at `archive_size`.
bool find_directory(std::string_view tail, std::uint64_t tail_offset, std::uint64_t archive_size, Directory& dir);
bool read_directory(std::string_view directory, std::uint32_t count, std::vector<Entry>& entries);
// Where a member's data begins, from the first kLocalHeaderBytes of its local header.
bool data_offset(std::string_view local_header, const Entry& e, std::uint64_t& offset);
// The most compressed bytes a member of `usize` bytes may take; a larger claim is not handled.
std::uint64_t max_packed_size(std::uint64_t usize);

enum class Inflated { ok, damaged, longer };
// Inflates (or copies) the member data `packed` (its e.csize bytes) into `out`, which holds e.usize
// bytes. Never writes past them: `longer` when the data would go on, `damaged` on anything else.
Inflated extract_entry(std::string_view packed, const Entry& e, char* out);

// Runs job(0..count-1) on up to `threads` threads (the calling one included).
template <class Job>
void parallel_for(std::size_t count, unsigned threads, Job&& job);

}  // namespace diskio::zipc

#include <atomic>
#include <thread>

template <class Job>
void diskio::zipc::parallel_for(std::size_t count, unsigned threads, Job&& job) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) job(i);
  };
  unsigned extra = count > 1 ? std::min<unsigned>(threads, static_cast<unsigned>(count)) - 1 : 0;
  std::vector<std::thread> pool;
  pool.reserve(extra);
  for (unsigned t = 0; t < extra; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
}
