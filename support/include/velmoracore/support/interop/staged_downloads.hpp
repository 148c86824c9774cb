// Files downloaded from a worker node, written beside their targets and moved over them only once
// the whole download has arrived: a failed or cut download leaves the older local copies as they
// were and no partial file. While a download runs its "book" (a dict its caller keeps on the
// instance) maps the real path of each target to its staged file, the node path it came from, the
// bytes the node sent for it and the modification time the node sent with it.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

struct ChunkWrite {
  bool refused = false;  // the file would land outside the folder
  int error = 0;         // errno of the failing step, 0 on success
};

// Writes one chunk of the node file `node_path` to `local_path` (file-system forms), below `folder`
// only (the real paths, links included, decide). With a book (a dict) the chunk goes into the
// target's staged file: a first chunk starts it afresh, a continuation (`append`) adds to it, and a
// continuation of a target this download has not started begins as a copy of the local file. With
// `book` None the chunk is written straight into the file. `when` becomes the file's times; `epoch`
// is the node's time as the chunk's footer gave it (None without one).
ChunkWrite write_download_chunk(py::handle book, py::handle node_path, const std::string& folder,
                                const std::string& local_path, const char* data, size_t size, bool append,
                                const std::optional<timespec>& when, py::handle epoch);

// Runs one download: `stream` (the node-to-app stream, giving its closing OPResult) with a new book
// kept as `owner`'s attribute `field` meanwhile, where the chunk writer finds it. The staged files
// replace their targets (keeping the targets' owner, group and permission bits) when the stream
// succeeded and every entry of `expected` (the listed FileStatus records of the files it must
// bring) arrived whole: as many bytes as listed, or fewer of a file the node sent with a later time
// than listed (it changed since); entries listed empty are not looked at. Otherwise they go and SystemError says why
// ("Cloud not download files. " and the node's message, or the files that arrived short). Gives the
// node paths of the files moved.
py::set run_staged_download(py::handle owner, const char* field, py::handle expected,
                            const std::function<py::object()>& stream);

}  // namespace vmr
