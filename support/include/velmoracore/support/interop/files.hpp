// Files written as a whole: the text goes into a new file beside the target (owner-only from the
// moment it exists, unless it is to get a plain write's permissions), gets its final permissions,
// and is then moved over the target. A failure at any step leaves the former file as it was and no
// half-written one beside it.
#pragma once

#include "velmoracore/support/files/local_files.hpp"
#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// `final_mode` of a file that gets the permissions a plain write would give it: those of the file
// it replaces, else 0666 less the umask.
inline constexpr long kPlainWriteMode = -1;

// Writes `text` (a str, in the host's text mode) into `target`; `final_mode` is applied before the
// move (e.g. 0600, or 0400 for a private key, or kPlainWriteMode). Raises what the file system
// raises.
void write_file_beside(py::handle target, py::handle text, long final_mode);

// A new, empty file beside `target` under a hidden name of its own (".<name>.<random>.tmp"),
// created with 0666 less the umask as a plain write creates it: (descriptor, path).
py::tuple make_plain_temp_beside(py::handle target);

// The file a write of `path` lands in, as a plain write finds it: the file a symbolic link leads
// to (os.path.realpath), else `path` itself. A file made beside it and moved over it then
// replaces that file and leaves the link in place.
py::object written_through(py::handle path);

// Gives `temp` the permission bits of `target` when `target` exists (links followed), as writing
// over an existing file keeps them.
void keep_mode_of(py::handle target, py::handle temp);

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
