// Byte scans of local files, free of the interpreter: block reads, line-feed counts, the binary
// test and the cutting of sampled text at real line ends. Everything here runs with the
// interpreter lock released; failures of the system calls come back as OsError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace diskio::scan {

// errno of a failed system call on `path`.
struct OsError {
  int err;
  std::string path;
  bool irregular = false;  // not a regular file (a FIFO, a device, a socket): never opened, `err` 0
};

// The code unit of a text encoding as the line cutter sees it: 1 byte for encodings whose line
// feed, carriage return, comma and quote are the ASCII bytes; 2 or 4 bytes for UTF-16/UTF-32.
struct Unit {
  int width = 1;
  bool big_endian = false;
};

class File {
 public:
  explicit File(const std::string& path);
  // Takes over an open descriptor of `path` (closed with the File).
  File(int fd, const std::string& path) : fd_(fd), path_(path) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  long long size() const;
  // Up to `length` bytes from `offset` (fewer at the end of the file).
  std::string read_at(long long offset, std::size_t length) const;
  // The same into `buffer`; returns the count read.
  std::size_t read_into(long long offset, char* buffer, std::size_t length) const;

 private:
  int fd_;
  std::string path_;
};

std::size_t count_line_feeds(const char* data, std::size_t size);
bool has_binary_byte(const unsigned char* data, std::size_t size);

// The top and the bottom block of a file, each read timed on its own (wall clock, seconds).
struct TwoBlocks {
  long long size = 0;
  std::string top, bottom;
  double top_sec = 0, bottom_sec = 0;
  std::size_t lines_top = 0, lines_bottom = 0;
};
TwoBlocks read_two_blocks(const std::string& path, std::size_t block);

// The line-feed counts of the same two blocks, streamed in pieces (the bytes are not kept).
struct BlockCounts {
  long long size = 0;
  std::size_t lines_top = 0, lines_bottom = 0;
};
BlockCounts count_two_blocks(const std::string& path, std::size_t block);

// Wall-clock seconds since the epoch, at microsecond resolution.
double now_seconds();

// The last rows of a file: its header line and the text after the first real line end of the
// last `delta` bytes (quote-aware), both as the file holds them (line breaks included). `whole`:
// the last `delta` bytes reach back to the header, so the body is all the rows of the file.
struct Tail {
  std::string header, body;
  long long size = 0;
  bool whole = false;
};
Tail read_tail(const std::string& path, Unit unit, long long delta);

// Rows taken from `chunks` places spaced `spacing` bytes apart, `to_read` bytes each, cut at real
// line ends (a read that reaches the end of the file keeps its last line). `first` holds chunk 0
// (the header and the rows after it), `rest` the later chunks.
struct Chunks {
  std::string first, rest;
  long long size = 0;
};
Chunks read_chunks(const std::string& path, Unit unit, long long chunks, long long spacing, long long to_read);

// The first line of a file as a CSV reader with comma and double quote takes it, read in blocks from
// its start: its field count (a comma inside quotes counts none), whether anything but blank
// bytes follows it (rows), and its first byte that is not blank (or a byte-order mark).
struct FirstLine {
  long long fields = 0;
  bool rows_follow = false;
  char first = 0;
};
FirstLine scan_first_line(const File& file);

// How many lines of the file hold a byte other than a line end ("\n", "\r" or "\r\n"): at least the
// records a CSV reader finds, which skips empty lines and joins quoted line breaks.
long long count_content_lines(const File& file);

// Whether the file, from its first byte that is not blank (or a byte-order mark), is one JSON array
// or object: a bracket a JSON value opens with, then strings, numbers, literals, ',' and ':' with
// brackets nested and closed in order, and nothing but blanks after the last. A CSV file's first
// line rarely starts so, and never is the whole file so nested.
bool holds_json(const File& file);

// For tests and the cutter: the offset just after the first real line end of `data`, when the
// start of `data` is not known to be the start of a line; `header_fields` is the header's field
// count, `ends_file` says the data runs to the end of the file. Returns `size` when no line end
// is found. `unsettled` (when given) tells that more data could change the answer.
std::size_t first_real_line_start(const char* data, std::size_t size, Unit unit, std::size_t header_fields,
                                  bool ends_file, bool* unsettled);

}  // namespace diskio::scan
