#include "velmoracore/support/interop/staged_downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "velmoracore/support/files/local_files.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/texts.hpp"
#include "velmoracore/support/process/exit_notes.hpp"

namespace vmr {
namespace {

constinit Import os_module{"os"};

// One entry of the book, a list: [staged path, node path, bytes sent, node's time].
constexpr size_t kStaged = 0, kNodePath = 1, kReceived = 2, kEpoch = 3;

// The book lives on its owner as an attribute, so an entry is checked before it is read.
py::list book_entry(py::handle value) {
  if (!value || !PyList_Check(value.ptr()) || PyList_GET_SIZE(value.ptr()) <= static_cast<Py_ssize_t>(kEpoch))
    raise(PyExc_SystemError, "the download book holds %R where a staged file's entry belongs", value ? value.ptr() : Py_None);
  return py::reinterpret_borrow<py::list>(value);
}

py::str fs_text(const std::string& path) {
  PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!decoded) rethrow();
  return py::reinterpret_steal<py::str>(decoded);
}

// The folder of the download running on this thread, held open from its first chunk to its end.
thread_local files::HeldFolder download_folder;
// Its staged files, noted for the process's exit until the download ends.
thread_local std::vector<ExitNote> download_notes;
// By target: what stood there when its staged file was made (what the moved file takes over, and
// what tells whether the name has changed before the move), and a descriptor of the staged file
// that holds it as its live writer's (files::create_beside) until the move; the move gives the file
// its owner and mode through it.
struct StagedTarget {
  files::Walked walked;
  files::Fd hold{-1};
  struct stat made {};  // the staged file's owner, group and mode as it was made
  // Whether the staged file has, as made, all that take_over would give it.
  bool has_walked() const {
    const struct stat& st = walked.st;
    return !walked.found || !S_ISREG(st.st_mode) ||
           (made.st_uid == st.st_uid && made.st_gid == st.st_gid && (made.st_mode & 07777) == (st.st_mode & 07777));
  }
};
thread_local std::unordered_map<std::string, StagedTarget> download_targets;

// Drops the download's exit notes last first: the newest note is found first among those noted,
// so a download of many files ends in time in line with them.
void drop_download_notes() {
  while (!download_notes.empty()) download_notes.pop_back();
}
// The leftovers found beside its files: each folder is listed once a download.
thread_local files::LeftoverSweep download_sweep;

// Where a chunk goes: the checked real path of its file; EISDIR for a folder there, which a
// staged file could not be moved over. Within a download the file's folders are opened from the
// held download folder; what that walk cannot decide is resolved from the texts.
files::Placement placed(const std::string& folder, const std::string& local_path, bool downloading) {
  files::Placement place;
  if (downloading && files::place_below_held(download_folder, folder, local_path, place)) return place;
  place = files::place_below(folder, local_path);
  struct stat st {};
  if (!place.refused && !place.error && ::lstat(place.real_file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    place.error = EISDIR;
  return place;
}

// A new staged file beside `target`, open for writing; a continuation of a file not yet started
// here starts from the local file as it is, as an append to it would.
struct Staged {
  files::Fd fd{-1};
  std::string path;
};

Staged new_staged_file(const std::string& target, bool from_target, const files::Placement& place) {
  const bool missing = place.missing;
  Staged out;
  int err = 0;
  bool made = false;
  without_lock([&] {
    // A target its user may not write is refused, as a plain write of it would be (one the placement
    // found missing has nothing to ask).
    // The placement has just looked at the name from the held folders without following it: where
    // it found nothing, what the walk would find is nothing as well (a name taken since is the
    // commit's to judge, as one taken after the walk is).
    StagedTarget& staged = download_targets[target];
    staged.walked = files::Walked{};
    staged.hold = files::Fd(-1);
    if (!missing) {
      // A regular file the placement found there is judged by what it saw, just now, of it and of
      // its folder (no second look at the same name).
      if ((err = place.seen ? files::walk_seen(target, place.entry, place.folder, staged.walked)
                            : files::walk_target(target, staged.walked)))
        return;
      if ((err = files::may_replace(target))) return;
    }
    const int fd = files::create_beside(target, ".tmp", out.path, 0666, &download_sweep, &staged.made);
    if (fd < 0) {
      err = -fd;
      return;
    }
    made = true;
    out.fd = files::Fd(fd);
    staged.hold = files::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (staged.hold.get() < 0) {
      err = errno;
      return;
    }
    ExitNote note = ExitNote::temp_file(out.path);
    if (note.refused()) {
      err = ECANCELED;  // the process is past its exit: the file would outlive it
      return;
    }
    download_notes.push_back(std::move(note));
    struct stat st {};
    if (!from_target || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Into the staged file as it was made: nothing found at its name later is written. (The copy
    // gives it a mode of its own: the move gives it what was walked all the same.)
    staged.made.st_uid = static_cast<uid_t>(-1);
    const files::Copied copied = files::copy_into(target, out.fd.get());
    err = copied.irregular ? EINVAL : copied.error;
  });
  if (!made) raise_os_error(err, fs_text(out.path.empty() ? target : out.path));  // as the host's open says it
  if (err) {
    out.fd.close();
    const std::string staged = out.path;
    without_lock([&] { ::unlink(staged.c_str()); });
    raise_os_error(err, fs_text(target));
  }
  return out;
}

py::list entries_of(py::handle book) {
  PyObject* values = PyDict_Values(book.ptr());
  if (!values) rethrow();
  return py::reinterpret_steal<py::list>(values);
}

}  // namespace

ChunkWrite write_download_chunk(py::handle book, py::handle node_path, const std::string& folder,
                                const std::string& local_path, const char* data, size_t size, bool append,
                                const std::optional<timespec>& when, py::handle epoch) {
  ChunkWrite out;
  const files::Placement place = without_lock([&] { return placed(folder, local_path, !book.is_none()); });
  if (place.refused || place.error) {
    out.refused = place.refused;
    out.error = place.error;
    return out;
  }
  if (book.is_none()) {
    out.error = without_lock([&] { return files::write_chunk(place.real_file, data, size, append, when); });
    return out;
  }
  py::str key = fs_text(place.real_file);
  PyObject* found = PyDict_GetItemWithError(book.ptr(), key.ptr());
  if (!found && PyErr_Occurred()) rethrow();
  py::list entry;
  Staged started;
  if (found && append) {
    entry = book_entry(found);
  } else {
    if (found) {  // the file starts again: what was staged of it goes
      py::object old = book_entry(found)[kStaged];
      guard_exception([&] { os_module.get().attr("remove")(old); }, [](py::error_already_set&) {});
      if (PyDict_DelItem(book.ptr(), key.ptr()) < 0) rethrow();
    }
    started = new_staged_file(place.real_file, append, place);
    entry = py::list(py::make_tuple(fs_text(started.path), node_path, py::int_(0), py::none()));
    book[key] = entry;
  }
  if (started.fd.get() >= 0) {
    // A file started here is written through the descriptor that made it (a copied start is
    // appended to, the descriptor being at its end).
    if (append) out.error = without_lock([&] { return ::lseek(started.fd.get(), 0, SEEK_END) < 0 ? errno : 0; });
    if (!out.error)
      out.error = without_lock([&] { return files::write_and_close(started.fd, data, size, when); });
  } else {
    const std::string staged_fs = fs_form(entry[kStaged]);
    out.error = without_lock([&] { return files::write_chunk(staged_fs, data, size, true, when); });
  }
  if (out.error) return out;
  entry[kNodePath] = node_path;
  entry[kReceived] = add(entry[kReceived], py::int_(size));
  entry[kEpoch] = epoch;
  return out;
}

namespace {

// The node paths of `expected` (the listed entries of the files the download must bring, FileStatus
// records) that arrived with fewer bytes than listed. A file the node sent with a later time than
// its listing shows changed since it was listed, and what was sent of it is the file as it is now.
// Entries listed empty (or missing) have no bytes to bring and are not looked at.
py::list short_downloads(py::handle book, py::handle expected) {
  py::dict by_node_path;
  for (py::handle entry : entries_of(book)) {
    py::list e = book_entry(entry);
    by_node_path[e[kNodePath]] = e;
  }
  py::list out;
  const py::int_ zero(0);
  for (py::handle listed : expected) {
    py::object record = py::reinterpret_borrow<py::object>(listed);
    py::object node_path = record.attr("file_path"), size = record.attr("file_size");
    if (!compares(size, zero, Py_GT)) continue;
    py::object found = by_node_path.attr("get")(node_path);
    if (!found.is_none()) {
      py::list entry = book_entry(found);
      if (!compares(entry[kReceived], size, Py_LT)) continue;
      py::object sent_epoch = entry[kEpoch];
      if (!sent_epoch.is_none() && compares(sent_epoch, record.attr("file_epoch"), Py_GT)) continue;
    }
    out.append(node_path);
  }
  return out;
}

// Moves every staged file over its target, with the owner, group and permission bits of the file it
// replaces, and empties the book: the node paths of the files moved. The moves run in one pass
// without the interpreter lock; a move that fails raises the host's OSError naming its target, with
// the staged files not yet moved still in the book.
py::set commit_downloads(py::handle book) {
  py::list targets = py::reinterpret_steal<py::list>(PyDict_Keys(book.ptr()));
  if (!targets) rethrow();
  struct Move {
    std::string target, staged;
  };
  std::vector<Move> moves;
  std::vector<py::object> node_paths;
  moves.reserve(static_cast<size_t>(PyList_GET_SIZE(targets.ptr())));
  for (py::handle target : targets) {
    PyObject* found = PyDict_GetItemWithError(book.ptr(), target.ptr());
    if (!found && PyErr_Occurred()) rethrow();
    py::list entry = book_entry(found);
    py::object staged = entry[kStaged];
    moves.push_back({fs_form(target), fs_form(staged)});
    node_paths.push_back(entry[kNodePath]);
  }
  // Each staged file gets what its target held when the staged file was made (owner, group,
  // permission bits), then is moved over it, unless another user's link or file took the name since.
  int err = 0;
  const size_t done = without_lock([&] {
    for (size_t i = 0; i < moves.size(); ++i) {
      const Move& m = moves[i];
      const auto at = download_targets.find(m.target);
      if (at == download_targets.end() || at->second.hold.get() < 0) {
        err = EBADF;  // not staged by this download
        return i;
      }
      StagedTarget& staged = at->second;
      // (A file already made as the target was is given nothing: no call that would change nothing.)
      err = staged.has_walked() ? 0 : files::take_over(staged.hold.get(), staged.walked, -1);
      if (!err) err = files::still_walked(m.target, staged.walked);
      if (!err && ::rename(m.staged.c_str(), m.target.c_str()) != 0) err = errno;
      if (err) return i;
      staged.hold.close();
    }
    return moves.size();
  });
  py::set moved;
  for (size_t i = 0; i < done; ++i) {
    moved.add(node_paths[i]);
    if (PyDict_DelItem(book.ptr(), PyList_GET_ITEM(targets.ptr(), static_cast<Py_ssize_t>(i))) < 0) rethrow();
  }
  // The staged files not yet moved stay in the book, for the discard on the way out.
  if (done < moves.size()) raise_os_error(err, PyList_GET_ITEM(targets.ptr(), static_cast<Py_ssize_t>(done)));
  return moved;
}

// Removes every staged file and empties the book; what cannot be removed is left.
void discard_downloads(py::handle book) {
  py::object os = py::reinterpret_borrow<py::object>(os_module.get());
  for (py::handle entry : entries_of(book)) {
    // Discarding runs on the way out of a failure: an entry that is not ours is left alone.
    if (!PyList_Check(entry.ptr()) || PyList_GET_SIZE(entry.ptr()) <= static_cast<Py_ssize_t>(kEpoch)) continue;
    py::object staged = py::reinterpret_borrow<py::list>(entry)[kStaged];
    guard_exception([&] { os.attr("remove")(staged); }, [](py::error_already_set&) {});
  }
  PyDict_Clear(book.ptr());
}

}  // namespace

py::set run_staged_download(py::handle owner, const char* field, py::handle expected,
                            const std::function<py::object()>& stream) {
  py::dict book;
  py::set moved;
  struct Release {
    ~Release() {
      download_folder.release();
      drop_download_notes();
      download_targets.clear();
      download_sweep.clear();
    }
  } release;
  download_folder.release();
  drop_download_notes();
  download_targets.clear();
  download_sweep.clear();
  auto forget = [&] { return PyObject_DelAttrString(owner.ptr(), field) == 0; };
  set_field(owner, field, book);
  try {
    py::object result = stream();
    if (!truthy(result.attr("success")))
      raise(PyExc_SystemError, "Cloud not download files. %S", result.attr("msg").ptr());
    // A stream that stopped early reads as a success to the client: against the listing, what
    // arrived decides.
    py::list short_files = short_downloads(book, expected);
    if (PyList_GET_SIZE(short_files.ptr()) > 0)
      raise(PyExc_SystemError, "Cloud not download files. The stream ended before these files arrived whole: %S",
            short_files.ptr());
    moved = commit_downloads(book);
  } VMR_PASS_FORCED_UNWIND catch (...) {
    discard_downloads(book);
    // The failure that got here is the one to report; only an interrupt while forgetting goes first.
    if (!forget()) {
      discard_ordinary_error();
    }
    throw;
  }
  if (!forget()) rethrow();
  return moved;
}

}  // namespace vmr
