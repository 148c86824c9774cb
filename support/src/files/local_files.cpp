#include "velmoracore/support/files/local_files.hpp"

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string_view>
#include <vector>

namespace vmr::files {
namespace {

// A folder that is sticky and writable by all (/tmp): anyone may put a name there, only its owner
// (or the folder's) may take it away.
bool shared_folder(const struct stat& folder) {
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  return S_ISDIR(folder.st_mode) && (folder.st_mode & kShared) == kShared;
}

// The kernel's rule for a link in a shared folder (fs.protected_symlinks): in a folder that is
// sticky and writable by all, a link is followed only when its owner is the folder's owner or the
// one following it. Applied here whatever the system's setting, as the kernel applies it by default.
bool may_follow(const struct stat& folder, const struct stat& link) {
  return !shared_folder(folder) || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// The kernel's rule for an existing file in a shared folder (fs.protected_regular): there, a regular
// file is opened for writing (O_CREAT) only by its owner or the folder's owner, root included; so
// another user cannot have root's rows written into a file of theirs. Applied as may_follow is.
bool may_write_over(const struct stat& folder, const struct stat& file) {
  return !shared_folder(folder) || file.st_uid == ::geteuid() || file.st_uid == folder.st_uid;
}

// 0, or EACCES where the kernel's rules for shared folders refuse what stands at `target`'s name
// (`entry`, never followed): another user's link (may_follow) or regular file (may_write_over).
int shared_folder_rules(const struct stat& folder, const struct stat& entry) {
  const bool allowed = S_ISLNK(entry.st_mode) ? may_follow(folder, entry) : may_write_over(folder, entry);
  return allowed ? 0 : EACCES;
}

int shared_folder_rules(const std::string& target, const struct stat& entry) {
  if (!S_ISLNK(entry.st_mode) && !S_ISREG(entry.st_mode)) return 0;
  const std::string folder_path = dirname(target);
  struct stat folder {};
  if (::lstat(folder_path.empty() ? "." : folder_path.c_str(), &folder) != 0) return 0;
  return shared_folder_rules(folder, entry);
}

// Walks `path` part by part from the root (a relative one from the working directory), following
// each link as the kernel's rule allows (EACCES for one it refuses, ELOOP past 40 links); from the
// first part that does not exist on, the parts are taken as written. `linked` tells whether a
// link was followed.
bool walk_path(const std::string& path, std::string& out, bool& linked) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return false;
    absolute = std::string(cwd) + "/" + absolute;
  }
  // The parts still to walk, the next one last.
  std::vector<std::string> rest;
  auto push_parts = [&rest](const std::string& text) {
    size_t end = text.size();
    while (end > 0) {
      const size_t slash = text.rfind('/', end - 1);
      const size_t begin = slash == std::string::npos ? 0 : slash + 1;
      if (end > begin) rest.emplace_back(text, begin, end - begin);
      if (slash == std::string::npos) break;
      end = slash;
    }
  };
  push_parts(absolute);
  std::string done = "/";
  bool missing = false;
  int links = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.back());
    rest.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      const size_t up = done.rfind('/');
      done.resize(up == 0 ? 1 : up);
      continue;
    }
    std::string next = done == "/" ? "/" + part : done + "/" + part;
    struct stat st {};
    if (!missing && ::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return false;
      missing = true;
    }
    if (!missing && S_ISLNK(st.st_mode)) {
      if (++links > 40) {
        errno = ELOOP;
        return false;
      }
      struct stat folder {};
      if (::lstat(done.c_str(), &folder) != 0) return false;
      if (!may_follow(folder, st)) {
        errno = EACCES;
        return false;
      }
      char target[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      if (n < 0) return false;
      if (n == static_cast<ssize_t>(sizeof target)) {
        errno = ENAMETOOLONG;
        return false;
      }
      const std::string leads_to(target, static_cast<size_t>(n));
      push_parts(leads_to);
      // (Assigning the literal trips a false -Wrestrict in GCC 12.)
      if (!leads_to.empty() && leads_to[0] == '/') done.assign(1, '/');
      linked = true;
      continue;
    }
    done = std::move(next);
  }
  out = std::move(done);
  return true;
}

int write_all(int fd, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The contents of `in` onto `out`: the kernel's own copy where it has one, else a buffer.
int copy_contents(int in, int out, off_t size) {
#if defined(__linux__)
  off_t left = size;
  while (left > 0) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) break;
      return errno;
    }
    if (n == 0) break;
    left -= n;
  }
  // File offsets moved with the kernel's copy: the buffer takes whatever is left (all of it
  // where the kernel declined, the growth of a file that grew since it was measured).
#else
  (void)size;
#endif
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int err = write_all(out, buffer.data(), static_cast<size_t>(n))) return err;
  }
}

}  // namespace

long read_full(int fd, char* to, long want) {
  long got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, to + got, static_cast<size_t>(want - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

bool real_path(const std::string& path, std::string& out) {
  bool linked = false;
  return walk_path(path, out, linked);
}

Opened open_regular(const std::string& path) {
  Opened out;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    out.error = errno;
    return out;
  }
  auto kind = [&](const struct stat& s) {
    if (S_ISDIR(s.st_mode)) out.error = EISDIR;
    else if (!S_ISREG(s.st_mode)) out.irregular = true;
    return out.error == 0 && !out.irregular;
  };
  if (!kind(st)) return out;
  // Not waiting even if the path was swapped for a FIFO since the test above; checked again below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  if (::fstat(fd, &st) != 0) {
    out.error = errno;
    ::close(fd);
    return out;
  }
  if (!kind(st)) {
    ::close(fd);
    return out;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  out.fd = fd;
  out.size = static_cast<long long>(st.st_size);
  return out;
}

bool is_below(const std::string& real_folder, const std::string& real_file) {
  if (real_folder == "/") return real_file.size() > 1 && real_file[0] == '/';
  return real_file.size() > real_folder.size() + 1 && real_file.compare(0, real_folder.size(), real_folder) == 0 &&
         real_file[real_folder.size()] == '/';
}

std::string dirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  std::string head = path.substr(0, slash + 1);
  // Trailing slashes go, unless the folder is the root itself.
  size_t end = head.size();
  while (end > 1 && head[end - 1] == '/') --end;
  bool all_slashes = head.find_first_not_of('/') == std::string::npos;
  return all_slashes ? head : head.substr(0, end);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Placement place_below(const std::string& folder, const std::string& file) {
  Placement out;
  std::string real_folder;
  if (!real_path(folder.empty() ? std::string(".") : folder, real_folder) || !real_path(file, out.real_file)) {
    out.error = errno;
    return out;
  }
  if (!is_below(real_folder, out.real_file)) {
    out.refused = true;
    return out;
  }
  out.error = make_dirs(dirname(out.real_file));
  return out;
}

namespace {

bool holds(const HeldFolder& held, const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == held.dev && st.st_ino == held.ino;
}

// The held folder names `folder` now, and its real path still leads to it.
bool hold(HeldFolder& held, const std::string& folder) {
  if (held.fd.get() >= 0 && held.folder == folder && holds(held, folder) && (held.real == folder || holds(held, held.real)))
    return true;
  held.release();
  held.folder = folder;
  if (!real_path(folder, held.real)) return false;
  Fd fd(::open(held.real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return false;
  held.dev = st.st_dev;
  held.ino = st.st_ino;
  if (!holds(held, folder)) return false;  // moved meanwhile
  held.fd = std::move(fd);
  return true;
}

// An existing folder `name` in `dir`, or one made there; never through a link. -1 with errno.
int open_folder_at(int dir, const char* name) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir, name, flags);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (::mkdirat(dir, name, 0777) != 0 && errno != EEXIST) return -1;
  return ::openat(dir, name, flags);
}

}  // namespace

bool place_below_held(HeldFolder& held, const std::string& folder, const std::string& file, Placement& out) {
  if (folder.empty() || file.compare(0, folder.size(), folder) != 0) return false;
  size_t at = folder.size();
  if (folder.back() != '/') {
    if (file.size() <= at || file[at] != '/') return false;
    ++at;
  }
  std::vector<std::string_view> parts;
  const std::string_view rest(file.data() + at, file.size() - at);
  for (size_t i = 0; i < rest.size();) {
    size_t end = rest.find('/', i);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(i, end - i);
    if (part == "." || part == "..") return false;
    if (!part.empty()) parts.push_back(part);
    i = end + 1;
  }
  if (parts.empty() || rest.back() == '/' || !hold(held, folder)) return false;
  int dir = held.fd.get();
  std::string name;
  struct stat st {};
  bool below = false;  // `out.folder` holds the status of the file's folder
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    name.assign(parts[i]);
    if (i < held.below.size() && held.below[i].name == name) {
      // The folder held from an earlier file is taken only while its name still leads to it
      // without a link, as opening it again here would find.
      const HeldFolder::Below& known = held.below[i];
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
          st.st_dev == known.dev && st.st_ino == known.ino) {
        dir = known.fd.get();
        out.folder = st;
        below = true;
        continue;
      }
    }
    held.below.resize(i);
    Fd fd(open_folder_at(dir, name.c_str()));
    if (fd.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return false;  // a link or a file on the way
      out.error = errno;
      return true;
    }
    if (::fstat(fd.get(), &st) != 0) {
      out.error = errno;
      return true;
    }
    dir = fd.get();
    out.folder = st;
    below = true;
    held.below.push_back({name, std::move(fd), st.st_dev, st.st_ino});
  }
  name.assign(parts.back());
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return false;
    if (S_ISDIR(st.st_mode)) out.error = EISDIR;
    if (S_ISREG(st.st_mode) && (below || ::fstat(held.fd.get(), &out.folder) == 0)) {
      out.entry = st;
      out.seen = true;
    }
  } else if (errno != ENOENT) {
    out.error = errno;
    return true;
  } else {
    out.missing = true;
  }
  out.real_file = held.real == "/" ? std::string() : held.real;
  for (std::string_view part : parts) {
    out.real_file.push_back('/');
    out.real_file.append(part);
  }
  return true;
}

int rename_to_new(const std::string& from, const std::string& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int make_dirs(const std::string& dir) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

Copied copy_into(const std::string& source, int out) {
  Copied copied;
  Opened in = open_regular(source);
  Fd held(in.fd);
  if (in.fd < 0) {
    copied.error = in.error;
    copied.irregular = in.irregular;
    return copied;
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) {
    copied.error = errno;
    return copied;
  }
  copied.on_target = true;
  if ((copied.error = copy_contents(in.fd, out, st.st_size))) return copied;
  if (::fchmod(out, st.st_mode & 07777) != 0) {
    copied.error = errno;
    return copied;
  }
  // The time is read again after the copy: the copy takes the file as it is now.
  struct stat after {};
  if (::fstat(in.fd, &after) != 0) {
    copied.on_target = false;
    copied.error = errno;
    return copied;
  }
  copied.mtime = after.st_mtim;
  timespec times[2] = {copied.mtime, copied.mtime};
  if (::futimens(out, times) != 0) copied.error = errno;
  return copied;
}

Copied copy_over(const std::string& source, const std::string& target) {
  // The source is checked before anything is made beside the target.
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return Copied{errno};
  if (S_ISDIR(st.st_mode)) return Copied{EISDIR};
  if (!S_ISREG(st.st_mode)) return Copied{0, false, true};
  NewFile file;
  if (int err = file.create(target, static_cast<int>(st.st_mode & 07777))) return Copied{err, true};
  Copied copied = copy_into(source, file.fd());
  if (copied.error || copied.irregular) return copied;  // the new file is removed with `file`
  copied.on_target = true;
  copied.error = file.commit();
  return copied;
}

int write_chunk(const std::string& path, const char* data, size_t size, bool append,
                const std::optional<timespec>& when) {
  // Cut to nothing only once it is known to be a file the kernel's rules let this process write.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : 0);
  Fd fd(::open(path.c_str(), flags, 0666));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (int err = shared_folder_rules(path, st)) return err;
  if (!append && ::ftruncate(fd.get(), 0) != 0) return errno;
  return write_and_close(fd, data, size, when);
}

int write_and_close(Fd& fd, const char* data, size_t size, const std::optional<timespec>& when) {
  if (int err = write_all(fd.get(), data, size)) return err;
  if (when) {
    timespec times[2] = {*when, *when};
    if (::futimens(fd.get(), times) != 0) return errno;
  }
  return fd.close();
}

namespace {

// Counts the forks: a child draws its tokens afresh, never from what its parent drew.
std::atomic<unsigned> fork_count{0};
void count_fork() { fork_count.fetch_add(1, std::memory_order_relaxed); }

// A token no other process can foresee, used for one name only. The kernel gives them a few at a
// time (a writer of many files asks it once per 32 names); what a thread holds is its own, and
// none of it is used again in a forked child.
unsigned long long random_token() {
  static const int counted = ::pthread_atfork(nullptr, nullptr, count_fork);
  (void)counted;
  struct Pool {
    unsigned long long tokens[32] = {};
    size_t left = 0;
    unsigned forks = 0;
  };
  thread_local Pool pool;
  const unsigned forks = fork_count.load(std::memory_order_relaxed);
  if (pool.left == 0 || pool.forks != forks) {
    pool.left = 0;
    if (::getrandom(pool.tokens, sizeof pool.tokens, 0) == static_cast<ssize_t>(sizeof pool.tokens)) {
      pool.left = std::size(pool.tokens);
      pool.forks = forks;
    }
  }
  if (pool.left > 0) {
    const unsigned long long token = pool.tokens[--pool.left];
    pool.tokens[pool.left] = 0;
    return token;
  }
  std::random_device device;
  return (static_cast<unsigned long long>(device()) << 32) ^ device();
}

// The folder part (with its slash) and the name of a path.
void split_path(const std::string& path, std::string& folder, std::string& base) {
  const size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the target's name `base` fits whole in a name beside it: a dot, the name, a dot, the
// token and `suffix`, with a byte to spare, in a file name's 255 bytes.
bool fits_beside(const std::string& base, size_t suffix_size) { return base.size() + 19 + suffix_size <= 255; }

// What stands for a name too long to fit (fits_beside): its FNV-1a hash, the same in every process
// and build, so that what its writers leave is still told by its target.
std::string long_name_mark(const std::string& base) {
  unsigned long long hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : base) hash = (hash ^ c) * 0x100000001b3ULL;
  char mark[23];
  std::snprintf(mark, sizeof mark, ".vmr.%016llx.", hash);
  return mark;
}

// A hidden name beside `target` for a new entry: the target's name (or, when it is too long, its
// mark), a random token and `suffix`.
std::string name_beside(const std::string& target, const char* suffix) {
  std::string folder, base;
  split_path(target, folder, base);
  char token[17];
  std::snprintf(token, sizeof token, "%016llx", random_token());
  return folder + (fits_beside(base, std::strlen(suffix)) ? "." + base + "." : long_name_mark(base)) + token + suffix;
}

int remove_tree_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

void remove_tree(const std::string& folder) {
  ::nftw(folder.c_str(), remove_tree_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

constexpr int kNameAttempts = 100;

// The suffixes of the new entries made beside targets (NewFile's, the worksheet writer's, NewFolder's
// and the staged downloads').
constexpr const char* kBesideSuffixes[] = {".tmp", ".temp"};

// The names that name_beside gives beside a target named `base`, told from other names. For a name
// too long to fit, also the mark-less ".vmr." form that earlier builds gave every such name.
class NamedBeside {
 public:
  explicit NamedBeside(const std::string& base) : base_(base), whole_("." + base + "."), mark_(long_name_mark(base)) {}
  bool operator()(std::string_view name) const {
    return token_and_suffix(name, whole_, true) || token_and_suffix(name, mark_, false) ||
           token_and_suffix(name, ".vmr.", false);
  }

 private:
  // Whether what follows `prefix` in `name` is a token of name_beside's and one of the suffixes
  // that `fits` (fits_beside, or not) the target's name.
  bool token_and_suffix(std::string_view name, std::string_view prefix, bool fits) const {
    if (name.size() < prefix.size() + 16 || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size(), 16))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    const std::string_view suffix = name.substr(prefix.size() + 16);
    for (const char* known : kBesideSuffixes)
      if (suffix == known) return fits_beside(base_, suffix.size()) == fits;
    return false;
  }

  const std::string& base_;
  const std::string whole_, mark_;
};

// Takes the lock that marks an entry beside a target as its live writer's: held from its making to
// its end by an open file of the writer (and of any child forked meanwhile); the kernel lets it go
// when the last of them closes, also when the process is killed. EWOULDBLOCK when another holds it.
int lock_entry(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Whether the open `fd` is still the entry `name` in the folder `dir` (`opened`, when given,
// receives the open file's status).
bool still_named(int dir, const char* name, int fd, struct stat* opened = nullptr) {
  struct stat named {}, own {};
  struct stat& seen = opened ? *opened : own;
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &seen) == 0 &&
         named.st_dev == seen.st_dev && named.st_ino == seen.st_ino;
}

// Removes the entry `name` of the folder `dir` (its text `folder`) found named as name_beside
// names them, when it is this process's user's and no live writer holds it (lock_entry).
void remove_if_dead(int dir, const std::string& folder, const char* name, uid_t user) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != user) return;
  const bool is_folder = S_ISDIR(st.st_mode);
  if (!is_folder && !S_ISREG(st.st_mode)) return;
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (is_folder ? O_DIRECTORY : 0)));
  if (fd.get() < 0 || lock_entry(fd.get()) != 0 || !still_named(dir, name, fd.get())) return;
  if (is_folder) remove_tree(folder + name);
  else ::unlinkat(dir, name, 0);
}

// Removes what writers that ended without finishing (killed, or gone without the interpreter's exit)
// left beside `target`: the entries named as name_beside names them for it, of this process's user,
// that no live writer holds (lock_entry). A writer locks its entry right after making it and makes
// sure that it is still there once locked, so no live writer's entry goes; one this walk finds
// unlocked in between is taken off before that writer can use it, and the writer makes another.
void remove_dead_leftovers(const std::string& target) {
  std::string folder, base;
  split_path(target, folder, base);
  if (base.empty()) return;
  DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!listing) return;
  const int dir = ::dirfd(listing);
  const uid_t user = ::geteuid();
  const NamedBeside named_beside(base);
  while (const dirent* entry = ::readdir(listing)) {
    if (named_beside(entry->d_name)) remove_if_dead(dir, folder, entry->d_name, user);
  }
  ::closedir(listing);
}

// Whether `name` may be one that name_beside gives beside some target: hidden, ending in a dot, a
// token and one of the suffixes.
bool maybe_beside(std::string_view name) {
  if (name.empty() || name[0] != '.') return false;
  for (std::string_view suffix : kBesideSuffixes) {
    if (name.size() < 2 + 17 + suffix.size() || name.substr(name.size() - suffix.size()) != suffix) continue;
    const std::string_view token = name.substr(name.size() - suffix.size() - 17, 17);
    if (token[0] != '.') continue;
    bool hex = true;
    for (char c : token.substr(1)) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (hex) return true;
  }
  return false;
}

// A new entry just made (`fd` open on it) held for its writer: 0, or EAGAIN when a removal of dead
// leftovers got it first (the entry is gone or going; the writer makes another). On a file system
// without locks the entry is its writer's all the same, only never removed as a leftover (no
// removal can lock it either).
int hold_new(int fd, const std::string& path, struct stat* made = nullptr) {
  const int err = lock_entry(fd);
  if (err == EWOULDBLOCK) return EAGAIN;
  if (err) return made && ::fstat(fd, made) != 0 ? errno : 0;
  return still_named(AT_FDCWD, path.c_str(), fd, made) ? 0 : EAGAIN;
}

}  // namespace

void LeftoverSweep::sweep(const std::string& target) {
  std::string folder, base;
  split_path(target, folder, base);
  if (base.empty()) return;
  const NamedBeside named_beside(base);
  auto [at, first] = found_.try_emplace(folder);
  std::vector<std::string>& names = at->second;
  if (first) {
    DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing))
      if (maybe_beside(entry->d_name)) names.emplace_back(entry->d_name);
    ::closedir(listing);
  }
  Fd dir(-1);
  for (size_t i = 0; i < names.size();) {
    if (!named_beside(names[i])) {
      ++i;
      continue;
    }
    if (dir.get() < 0) dir = Fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) remove_if_dead(dir.get(), folder, names[i].c_str(), ::geteuid());
    // Looked at once: what a live writer held then is left to later writers of the target.
    names[i] = std::move(names.back());
    names.pop_back();
  }
}

int create_beside(const std::string& target, const char* suffix, std::string& temp, mode_t mode,
                  LeftoverSweep* sweep, struct stat* made) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    temp = name_beside(target, suffix);
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
      if (errno != EEXIST) return -errno;
      continue;
    }
    const int held = hold_new(fd.get(), temp, made);
    if (held == EAGAIN) continue;
    if (held) {
      ::unlink(temp.c_str());
      return -held;
    }
    if (sweep) sweep->sweep(target);
    else remove_dead_leftovers(target);
    return fd.release();
  }
  return -EEXIST;
}

int written_through(const std::string& given, std::string& target) {
  // The links on the way are followed here, under the kernel's rule, not left to the kernel: a
  // system that turned the rule off would follow a link planted in a shared folder.
  std::string walked;
  bool linked = false;
  if (!walk_path(given, walked, linked)) return errno;
  target = linked ? std::move(walked) : given;
  return 0;
}

int walk_target(const std::string& target, Walked& walked) {
  walked = Walked{};
  // A target that cannot be looked at is taken as missing: the new file's own steps meet the trouble.
  if (::lstat(target.c_str(), &walked.st) != 0) return 0;
  walked.found = true;
  return shared_folder_rules(target, walked.st);
}

int walk_seen(const std::string&, const struct stat& entry, const struct stat& folder, Walked& walked) {
  walked = Walked{};
  walked.found = true;
  walked.st = entry;
  return shared_folder_rules(folder, entry);
}

int still_walked(const std::string& target, const Walked& walked) {
  struct stat now {};
  const bool found = ::lstat(target.c_str(), &now) == 0;
  if (found == walked.found && (!found || (now.st_dev == walked.st.st_dev && now.st_ino == walked.st.st_ino)))
    return 0;
  return found ? shared_folder_rules(target, now) : 0;
}

int take_over(int fd, const Walked& walked, int exact_mode) {
  const struct stat& st = walked.st;
  const bool existed = walked.found && S_ISREG(st.st_mode);
  if (existed && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    const int group_only = ::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    (void)group_only;  // neither is this process's to give: the new file stays its own
  }
  // After the owner: giving a file away clears its set-id bits.
  if (exact_mode >= 0) return ::fchmod(fd, static_cast<mode_t>(exact_mode)) == 0 ? 0 : errno;
  if (existed && ::fchmod(fd, st.st_mode & 07777) != 0) return errno;
  return 0;
}

int may_replace(const std::string& target) {
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0) return 0;
  return errno == EACCES || errno == EPERM || errno == EROFS ? errno : 0;
}

int NewFile::create(const std::string& given, int exact_mode, const char* suffix, ReadOnly read_only) {
  discard();
  exact_mode_ = exact_mode;
  if (int err = written_through(given, target_)) return err;
  if (int err = walk_target(target_, walked_)) return err;
  if (read_only == ReadOnly::refused)
    if (int err = may_replace(target_)) return err;
  const int fd = create_beside(target_, suffix, temp_, exact_mode < 0 ? 0666 : 0600);
  if (fd < 0) {
    temp_.clear();
    return -fd;
  }
  fd_ = Fd(fd);
  // The file's lock stays with this copy of its descriptor until the move is done.
  held_ = Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (held_.get() < 0) {
    const int err = errno;
    discard();
    return err;
  }
  note_ = ExitNote::temp_file(temp_);
  if (note_.refused()) {
    discard();  // the process is past its exit: this file would outlive it
    return ECANCELED;
  }
  return 0;
}

int NewFile::commit() {
  if (fd_.get() < 0) return EBADF;
  int err = take_over(fd_.get(), walked_, exact_mode_);
  // The new file must be complete on disk before it replaces the old one.
  if (!err && ::fsync(fd_.get()) != 0) err = errno;
  const int closed = fd_.close();
  if (!err) err = closed;
  // What took the target's name since the walk is written over only as the kernel's rules allow;
  // it gives the new file nothing (take_over had what was walked).
  if (!err) err = still_walked(target_, walked_);
  // Moved over the target in one step: the old file stays whole until the new one replaces it.
  if (!err && ::rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
  if (err) {
    discard();
    return err;
  }
  temp_.clear();
  held_.close();
  note_.drop();
  return 0;
}

void NewFile::discard() {
  if (fd_.get() >= 0) fd_.close();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  if (held_.get() >= 0) held_.close();
  note_.drop();
}

int NewFolder::create(const std::string& given) {
  discard();
  if (int err = written_through(given, target_)) return err;
  if (int err = walk_target(target_, walked_)) return err;
  if (int err = may_replace(target_)) return err;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string folder = name_beside(target_, ".tmp");
    if (::mkdir(folder.c_str(), 0700) != 0) {
      if (errno != EEXIST) return errno;
      continue;
    }
    // Held as NewFile's file is, through a descriptor of the folder, until it is gone.
    Fd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int err = held.get() < 0 ? errno : hold_new(held.get(), folder);
    if (err == EAGAIN) continue;
    if (err) {
      ::rmdir(folder.c_str());
      return err;
    }
    folder_ = std::move(folder);
    held_ = std::move(held);
    note_ = ExitNote::temp_folder(folder_);
    if (note_.refused()) {
      discard();
      return ECANCELED;
    }
    remove_dead_leftovers(target_);
    return 0;
  }
  return EEXIST;
}

int NewFolder::commit(const std::string& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  int err = fd.get() < 0 ? errno : take_over(fd.get(), walked_, -1);
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  fd.close();
  if (!err) err = still_walked(target_, walked_);
  if (!err && ::rename(file.c_str(), target_.c_str()) != 0) err = errno;
  discard();
  return err;
}

void NewFolder::discard() {
  if (!folder_.empty()) remove_tree(folder_);
  folder_.clear();
  if (held_.get() >= 0) held_.close();
  note_.drop();
}

int replace_file(const std::string& target, const char* data, size_t size, int exact_mode) {
  NewFile file;
  if (int err = file.create(target, exact_mode, ".temp", exact_mode < 0 ? ReadOnly::refused : ReadOnly::replaced))
    return err;
  if (int err = write_all(file.fd(), data, size)) return err;
  return file.commit();
}

timespec to_timespec(double seconds) {
  double whole = 0;
  double fraction = std::floor(std::modf(seconds, &whole) * 1e9);
  if (fraction >= 1e9) {
    fraction -= 1e9;
    whole += 1.0;
  } else if (fraction < 0) {
    fraction += 1e9;
    whole -= 1.0;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(whole);
  ts.tv_nsec = static_cast<long>(fraction);
  return ts;
}

}  // namespace vmr::files
