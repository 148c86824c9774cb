// Files written as a whole: the text goes into a new file beside the target (owner-only from the
// moment it exists, unless it is to get a plain write's permissions), gets its final permissions,
// and is then moved over the target. A failure at any step leaves the former file as it was and no
// half-written one beside it. Reading: regular files only, opened once and read from that opening.
#pragma once

#include "velmoracore/support/files/local_files.hpp"
#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// The file-system form of a path (a text, bytes or a path-like object), as the host's open takes
// it ("embedded null byte" refused as there).
std::string fs_path_of(py::handle path);

// `final_mode` of a file that gets the permissions a plain write would give it: those of the file
// it replaces, else 0666 less the umask.
inline constexpr long kPlainWriteMode = -1;

// A new file that replaces the caller's path `target` (a text or path-like) once it is complete,
// as files::NewFile makes it: through a link, keeping the owner, group and permission bits of the
// file it replaces (or getting `final_mode`, owner-only until then), never under a name found
// beside the target. A target the caller's user may not write is refused (PermissionError) as a
// plain write refuses it, unless the file gets a `final_mode` of its own (a private file of the
// package's, such as a key made read-only, saved again). Every failure raises the host's OSError
// naming `target`, the caller's own path, not the new file's. Left uncommitted (a failure on the
// way), the new file is removed.
class FileBeside {
 public:
  explicit FileBeside(py::handle target, long final_mode = kPlainWriteMode);
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;
  ~FileBeside();

  // The host's file object on the new file (io.open of its descriptor with `mode`, and `encoding`
  // for a text mode), made on the first call; it is closed at the commit.
  py::object file(const char* mode = "wb", py::handle encoding = py::none());
  // The new file's path (file-system form), for a writer that cannot take a file object.
  const std::string& path() const { return made_.path(); }
  void commit();

 private:
  py::object target_;
  files::NewFile made_;
  py::object file_;
};

// Writes `text` (a str, in the host's text mode) into `target` through a FileBeside; `final_mode`
// as there (e.g. 0600, or 0400 for a private key, or kPlainWriteMode).
void write_file_beside(py::handle target, py::handle text, long final_mode);

// A private folder beside `target` for a writer that opens its file by name (files::NewFolder),
// with failures named as for FileBeside; removed with what is in it unless committed.
class FolderBeside {
 public:
  explicit FolderBeside(py::handle target);
  FolderBeside(const FolderBeside&) = delete;
  FolderBeside& operator=(const FolderBeside&) = delete;
  ~FolderBeside() = default;

  // A path inside the folder (a text), for the writer.
  py::str inside(const char* name) const;
  // Moves `file` (a text naming a file the writer made inside the folder) over the target.
  void commit(py::handle file);

 private:
  py::object target_;
  files::NewFolder made_;
};

// The whole text of `path` read through the host's open() in text mode ("r" or "rt"), with
// `encoding` (None: the platform's default); the file is closed also when reading fails.
py::object read_whole_text(py::handle path, const char* mode, py::handle encoding);

// The ValueError of a file that is opened for reading only when it is a regular file: "<path
// repr> is not a regular file".
[[noreturn]] void raise_not_regular(py::handle path);

// `fs_path` (the file-system form of `path`) opened for reading only when it is a regular file:
// the host's OSError naming `path` when it cannot be opened (IsADirectoryError for a folder),
// ValueError for a FIFO, a device or a socket. The descriptor is the caller's to close.
files::Opened open_regular_file(py::handle path, const std::string& fs_path);

// A configuration text is small: a connection, engine or model configuration file, or a model
// specification, holds at most this many bytes.
constexpr long long kConfigTextLimit = 4LL * 1024 * 1024;

// The whole text of the configuration file `path`, read as read_whole_text reads it, but only
// from a regular file (ValueError for a FIFO, a device or a socket; the host's OSError when it
// cannot be opened, IsADirectoryError for a folder) of at most kConfigTextLimit bytes
// (ValueError above it).
py::object read_config_text(py::handle path, const char* mode, py::handle encoding);

// The upload chunk size in bytes from the settings object `basecfg` (its cloud__upload_chunk_mb,
// read at each call so a changed setting reaches the next chunk); 1 to 1000 MiB, else ValueError.
Py_ssize_t upload_chunk_bytes(py::handle basecfg);

}  // namespace vmr
