// Plain POSIX work on local files, for the bodies that run without the interpreter lock: real
// paths, containment of a path below a folder, folder creation, whole-file copies that keep the
// source's time, chunk writes and whole-file replacements. Every function reports failure through errno (0 on success)
// and touches no Python object.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "velmoracore/support/process/exit_notes.hpp"

namespace vmr::files {

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, so a failing close (a full disk on a network file system) is seen: 0 or errno.
  int close() {
    int fd = release();
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Reads until `want` bytes or the end of the file: the count, or -1 with errno set.
long read_full(int fd, char* to, long want);

// A file opened for reading only when it is a regular file (links followed): a FIFO, a device
// or a socket is never opened for reading, so reading it can neither wait nor go on without
// end. `fd` -1 with `error` (errno; EISDIR for a folder) or with `irregular` set otherwise.
struct Opened {
  int fd = -1;
  int error = 0;
  bool irregular = false;
  long long size = 0;
};
Opened open_regular(const std::string& path);

// The real path of `path` as os.path.realpath gives it: links resolved, "." and ".." taken out,
// the parts that do not exist yet appended as written (a dangling link leads where its target
// would be). Relative paths are taken from the working directory. A link is followed only as the
// kernel's rule for shared folders allows (in a sticky folder writable by all, a link owned by
// neither the folder's owner nor this process's user is not): false with EACCES for one it refuses.
bool real_path(const std::string& path, std::string& out);

// Whether `real_file` lies strictly below `real_folder` (both real paths).
bool is_below(const std::string& real_folder, const std::string& real_file);

// Whether both paths name one existing file (links followed): same device and inode.
bool same_file(const std::string& a, const std::string& b);

// Where a file chosen by someone else (a node's footer, a bucket's key) may be written below
// `folder`: the real paths of both, links included, decide; the file's folder is made at its
// real path. `refused` when the file would land outside; else `error` (0 or errno) and the
// checked `real_file`, to open without following a link at its last part.
struct Placement {
  bool refused = false;
  int error = 0;
  std::string real_file;
  bool missing = false;  // nothing was at the file's place when it was looked at (place_below_held)
  // A regular file found there by place_below_held: its status and its folder's, looked at then
  // without following a link (what walk_target would find).
  bool seen = false;
  struct stat entry {}, folder {};
};
Placement place_below(const std::string& folder, const std::string& file);

// A download folder held open for the length of one download: its text as given, its real path
// and a descriptor of it, from which each file's folders are opened without following links.
struct HeldFolder {
  std::string folder, real;
  Fd fd{-1};
  dev_t dev = 0;
  ino_t ino = 0;
  // The folders below it that the last file's walk went through, outermost first, each held open:
  // the next file in one of them looks its name up again instead of opening it again.
  struct Below {
    std::string name;
    Fd fd{-1};
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::vector<Below> below;
  void release() {
    below.clear();
    fd = Fd(-1);
  }
};

// place_below for a file whose text is `folder`, a slash and a plain relative path: its folders
// are opened one by one from the held descriptor without following a link (the missing ones
// made), so the file's real path is the folder's and that relative path; a folder there at the
// file's own place gives EISDIR. `held` is (re)opened when it holds another folder or `folder`
// no longer names the folder held. False when this walk cannot decide (a link on the way or at
// the file, "." or "..", a path not written below `folder`): place_below then does.
bool place_below_held(HeldFolder& held, const std::string& folder, const std::string& file, Placement& out);

// Renames `from` to `to` only when nothing is at `to` (EEXIST otherwise), in one step where the
// file system can (else after a look at `to`). 0 or errno.
int rename_to_new(const std::string& from, const std::string& to);

// Makes `dir` and every missing parent (mode 0777 less the umask); an existing folder is fine.
int make_dirs(const std::string& dir);

// The folder part of a path ("" when there is none), as os.path.dirname gives it.
std::string dirname(const std::string& path);

// What a copy of a local file did: 0 or an errno value in `error`, from the target's side when
// `on_target`; `irregular` for a source that is no regular file (a FIFO, a device or a socket is
// never opened for reading, so a copy can neither wait nor go on without end); `mtime` the
// source's modification time, which the copy was given.
struct Copied {
  int error = 0;
  bool on_target = false;
  bool irregular = false;
  timespec mtime{};
};

// Copies the contents and permission bits of the regular file `source` (links followed) into the
// open file `out`, then gives it the source's modification time as both its access and
// modification time.
Copied copy_into(const std::string& source, int out);

// Copies `source` over `target` as copy_into does, into a NewFile: the old target stays whole
// until the complete copy replaces it (a copy cut short or failed leaves it as it was), with the
// owner it had, and a link there still leads to the copy.
Copied copy_over(const std::string& source, const std::string& target);

// Writes (or appends) `size` bytes to `path` without following a link at its last part, then
// sets both its times to `when` when given; another user's file in a sticky folder writable by all
// is left as it is (EACCES, as walk_target refuses it). Returns 0 or an errno value.
int write_chunk(const std::string& path, const char* data, size_t size, bool append,
                const std::optional<timespec>& when);

// Writes `size` bytes to the open file `fd`, sets both its times to `when` when given, and
// closes it. Returns 0 or an errno value.
int write_and_close(Fd& fd, const char* data, size_t size, const std::optional<timespec>& when);

// Creates a new file of its own beside `target`, open for writing: a hidden name made of the
// target's name (a mark of it, for one too long), a random token and `suffix`, `mode` less the
// umask, never an existing file or link (O_CREAT|O_EXCL). Returns its descriptor (`temp` receives
// its path) or a negated errno value.
// The descriptor holds the file's lock (flock) as its live writer's: a writer keeps it, or a copy of
// it, open until it has moved or removed the file. Once it holds its own, it removes what writers of
// the same target that ended without finishing (killed, or gone without the interpreter's exit) left
// beside it: their hidden files and folders, of this process's user, that no live process holds.
// Without a `sweep` each new file lists its folder for them; a writer of many files (a download)
// passes its own, which lists each folder once, at the writer's first file there.
// `made`, when given, receives the new file's status as it was made (owner, group, mode).
class LeftoverSweep;
int create_beside(const std::string& target, const char* suffix, std::string& temp, mode_t mode = 0666,
                  LeftoverSweep* sweep = nullptr, struct stat* made = nullptr);

// The leftovers beside the targets of one writer of many files, folder by folder (create_beside).
// Kept for one run of that writer only: what dead writers leave later is found by the next run.
class LeftoverSweep {
 public:
  // Removes the dead writers' leftovers of `target` found beside it (its folder listed the first time).
  void sweep(const std::string& target);
  void clear() { found_.clear(); }

 private:
  // The names found in each folder (its text, with its slash) not yet looked at.
  std::unordered_map<std::string, std::vector<std::string>> found_;
};

// The file a write of `given` lands in, as a plain write finds it: the real path of the file the
// links on its way lead to (where it would be, for a dangling link), else `given` itself. A link
// the kernel's rule for shared folders would not follow (real_path) refuses the write: EACCES.
// 0 or errno.
int written_through(const std::string& given, std::string& target);

// What stood at a new file's target (its real path, written_through) when the path was walked,
// looked at without following a link at its name: what the new file takes over, and what tells at
// the commit whether the name has changed since.
struct Walked {
  bool found = false;
  struct stat st {};
};

// The target as the walk finds it, under the kernel's rules for a sticky folder writable by all
// (fs.protected_symlinks, fs.protected_regular, whatever the system's setting): another user's
// link or regular file there is not written over (EACCES, as the kernel refuses root's open of it).
// 0 or errno.
int walk_target(const std::string& target, Walked& walked);
// walk_target for a target whose entry and folder were just looked at (Placement::seen).
int walk_seen(const std::string& target, const struct stat& entry, const struct stat& folder, Walked& walked);

// At the commit, just before the move over `target`: 0 when its name holds what was walked, else
// the rules of walk_target for what holds it now (a link or file planted since). 0 or EACCES.
int still_walked(const std::string& target, const Walked& walked);

// Gives the open file `fd` what the walked target had (when it was a regular file, never a file a
// link leads to): its owner and group where the process may give them, and its permission bits,
// or `exact_mode` when that is not negative. 0 or errno.
int take_over(int fd, const Walked& walked, int exact_mode);

// Whether a new file may replace the file `target` (links followed): 0 when it is missing or this
// process's user may write it, else the errno a plain write's open would meet there (EACCES, EPERM,
// EROFS); what else stands in the way the new file's own steps meet.
int may_replace(const std::string& target);

// Whether a new file may replace a target this process's user may not write: `refused` as a plain
// write refuses it (EACCES); `replaced` for a private file the package gives a mode of its own (a
// key made read-only for its owner, saved again).
enum class ReadOnly { refused, replaced };

// A new file that replaces a target once it is complete. It is made beside the file the target
// names (written_through: a link stays and the file it leads to is replaced) under a name of its
// own (create_beside), so writers of one target at the same time each write their own file and the
// last move wins with a whole file, and no file or link found beside the target is ever written.
// It is noted for the process's exit (exit_notes.hpp): a call cut short there leaves nothing.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() { discard(); }

  // Makes the file for `given`: with the permissions a plain write gives (0666 less the umask, and
  // those of the file it replaces) when `exact_mode` is negative, else owner-only until it gets
  // `exact_mode` at the commit. A target not writable by this process's user is replaced only as
  // `read_only` says. 0 or errno.
  int create(const std::string& given, int exact_mode = -1, const char* suffix = ".tmp",
             ReadOnly read_only = ReadOnly::refused);
  int fd() const { return fd_.get(); }
  const std::string& path() const { return temp_; }
  const std::string& target() const { return target_; }
  // Gives it what the walked target had (take_over), flushes it to disk, closes it and moves it over
  // the target, unless what took the target's name since the walk is refused (still_walked); it is
  // removed when any step fails. 0 or errno.
  int commit();
  // Closes and removes it, unless it was committed.
  void discard();

 private:
  Fd fd_{-1};
  Fd held_{-1};  // a copy of fd_, holding the file's lock until it is moved or removed
  std::string target_, temp_;
  Walked walked_;
  int exact_mode_ = -1;
  ExitNote note_;
};

// A private folder that a writer opening its file by name writes into, beside the file a target
// names (as for NewFile): a random name, made exclusively, 0700, noted for the process's exit, and
// held by its writer as create_beside's files are (dead writers' leftovers beside the target are
// removed then). A target its user may not write is refused (EACCES), as a plain write refuses it.
class NewFolder {
 public:
  NewFolder() = default;
  NewFolder(const NewFolder&) = delete;
  NewFolder& operator=(const NewFolder&) = delete;
  ~NewFolder() { discard(); }

  int create(const std::string& given);  // 0 or errno
  const std::string& path() const { return folder_; }
  const std::string& target() const { return target_; }
  // Moves `file` (written inside the folder) over the target with what the walked target had
  // (take_over; still_walked as for NewFile), then removes the folder with anything else in it.
  // 0 or errno.
  int commit(const std::string& file);
  // Removes the folder with everything in it.
  void discard();

 private:
  std::string target_, folder_;
  Walked walked_;
  Fd held_{-1};  // the folder, open, holding its lock until it is gone
  ExitNote note_;
};

// Writes `size` bytes into a NewFile for `target` and commits it; a target its user may not write
// is refused unless the file gets `exact_mode` (a private file of the package's own). 0 or errno.
int replace_file(const std::string& target, const char* data, size_t size, int exact_mode = -1);

// The host's conversion of a float time for os.utime (rounded towards minus infinity).
timespec to_timespec(double seconds);

}  // namespace vmr::files
