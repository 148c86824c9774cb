// The folder walk of the local file tree. The file-system work of a whole call (listing, access
// tests, stat of every entry, down to the depth limit) runs in C++ with the interpreter lock
// released and gives a plain tree of names and stat results; the storage-listing entries are
// then built from it with the lock held, in the order a walk in the host would make them.
#include "walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>
#include <system_error>
#include <thread>

#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/gil.hpp"

namespace dirtree {

namespace {

// ---- sort keys: the host's name.lower(), code point by code point -------------------------------

// The name as the host decodes it (UTF-8, undecodable bytes as U+DC80..U+DCFF), each code point
// then lower-cased with the full mapping.
void append_lower(Py_UCS4 c, std::u32string& key) {
  if (c < 0x80) {
    key.push_back((c >= 'A' && c <= 'Z') ? c + 32 : c);
    return;
  }
  Py_UCS4 mapped[3];
#if VMR_CPYTHON_PRIVATE
  const int n = vmr::cpython::to_lower_full(c, mapped);
#else
  PyGILState_STATE held = PyGILState_Ensure();
  int n = 0;
  try {
    n = vmr::cpython::to_lower_full(c, mapped);
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) {
      PyGILState_Release(held);
      throw;
    }
    mapped[0] = c;  // a mapping the host cannot give: the code point stands for itself
    n = 1;
  }
  PyGILState_Release(held);
#endif
  for (int i = 0; i < n; ++i) key.push_back(mapped[i]);
}

std::u32string lower_key(const std::string& name) {
  std::u32string key;
  key.reserve(name.size());
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      append_lower(b, key);
      ++i;
      continue;
    }
    // Strict UTF-8 as the host decodes it: no overlong forms, no surrogates, nothing above U+10FFFF.
    size_t len = 0;
    Py_UCS4 c = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      c = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      c = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char cb = s[i + k];
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (cb < min || cb > max) ok = false;
      else c = (c << 6) | (cb & 0x3F);
    }
    if (ok) {
      append_lower(c, key);
      i += len;
    } else {
      // Every byte of an undecodable run becomes a lone surrogate of its own, which lower() keeps.
      key.push_back(0xDC00 + b);
      ++i;
    }
  }
  return key;
}

// ---- the file-system pass (no interpreter lock) -------------------------------------------------

bool ignored_stat_error(int err) { return err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP; }
bool permission_error(int err) { return err == EACCES || err == EPERM; }
// A folder the system will not list: refused, or one that cannot be listed at all (a zombie
// process's net folder in /proc fails with EINVAL).
bool unlistable(int err) { return permission_error(err) || err == EINVAL; }

// The access test and stat of one entry, in the listing's sorted order. The results are applied
// in that order afterwards, so probing entries past a refusal changes nothing.
struct Probe {
  bool visible = false;  // not hidden and readable
  int stat_errno = 0;
  struct stat st {};
};

constexpr size_t kParallelProbesFrom = 2048;  // below this, threads cost more than they save
constexpr unsigned kMaxProbeThreads = 4;
constexpr size_t kParallelFoldersFrom = 8;

void probe_range(int fd, size_t joined_base, const std::vector<std::string>& names, const std::vector<size_t>& order,
                 std::vector<Probe>& probes, size_t from, size_t to) {
  for (size_t k = from; k < to; ++k) {
    const std::string& name = names[order[k]];
    Probe& pr = probes[k];
    if (name[0] == '.') continue;  // hidden
    // The host tests the joined path, which the system refuses beyond PATH_MAX.
    if (joined_base + name.size() >= PATH_MAX || ::faccessat(fd, name.c_str(), R_OK, 0) != 0) continue;
    pr.visible = true;
    if (::fstatat(fd, name.c_str(), &pr.st, 0) != 0) pr.stat_errno = errno;
  }
}

unsigned probe_threads() {
  return std::min(kMaxProbeThreads, std::max(1u, std::thread::hardware_concurrency()));
}

// Runs `work` on this thread and up to probe_threads() - 1 more; returns when all are done.
template <class Work>
void run_on_threads(Work& work) {
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < probe_threads(); ++t) pool.emplace_back([&work] { work(); });
  } catch (const std::system_error&) {
    // No more threads to be had: fewer do the work.
  }
  work();
  for (auto& th : pool) th.join();
}

// Large folders are probed by a few threads at once: the walk is bound by these system calls.
void probe_all(int fd, size_t joined_base, const std::vector<std::string>& names, const std::vector<size_t>& order,
               std::vector<Probe>& probes) {
  const size_t n = order.size();
  if (n < kParallelProbesFrom || probe_threads() < 2) {
    probe_range(fd, joined_base, names, order, probes, 0, n);
    return;
  }
  constexpr size_t kBlock = 512;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t from = next.fetch_add(kBlock); from < n; from = next.fetch_add(kBlock))
      probe_range(fd, joined_base, names, order, probes, from, std::min(from + kBlock, n));
  };
  run_on_threads(work);
}

struct Walker {
  long long max_level;

  // Lists `path` (its text form, and the entries' prefix) at `level` into `out`. `path_ids`: the
  // folders the walk is inside, from its start down to this folder's parent.
  // `pooled`: already on one of several threads, so no more are started.
  void list(const std::string& path, long long level, bool start, Folder& out, std::vector<FolderId> path_ids,
            bool pooled = false) {
    if (path.size() >= PATH_MAX || ::access(path.c_str(), R_OK) != 0) return;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
      const int err = errno;
      if (unlistable(err)) return;  // refused although the access test passed, or unlistable: empty
      // Gone since the access test (or replaced by something else): nothing to list. The
      // starting folder naming a file is the caller's mistake and reported.
      if (err == ENOENT || (!start && err == ENOTDIR)) return;
      out.failed = true;
      out.error = err;
      out.error_path = path;
      return;
    }
    std::vector<std::string> names;
    while (true) {
      errno = 0;
      dirent* d = ::readdir(dir);
      if (!d) {
        const int err = errno;
        if (unlistable(err)) {
          // Opened, then refused entry by entry (a process's map_files to one who may not trace
          // it), or not listable at all: an empty listing, as when opening it is refused.
          ::closedir(dir);
          return;
        }
        if (err != 0) {
          out.failed = true;
          out.error = err;
          out.error_path = path;
        }
        break;
      }
      const char* n = d->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      names.emplace_back(n);
    }
    if (out.failed) {
      ::closedir(dir);
      return;
    }
    std::vector<std::u32string> keys;
    keys.reserve(names.size());
    for (const auto& n : names) keys.push_back(lower_key(n));
    std::vector<size_t> order(names.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });

    const int fd = ::dirfd(dir);
    struct stat own {};
    if (::fstat(fd, &own) == 0) path_ids.push_back({own.st_dev, own.st_ino});
    const size_t joined_base = path.size() + (path.back() == '/' ? 0 : 1);
    std::vector<Probe> probes(order.size());
    if (pooled) probe_range(fd, joined_base, names, order, probes, 0, order.size());
    else probe_all(fd, joined_base, names, order, probes);
    out.entries.reserve(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
      const Probe& pr = probes[k];
      if (!pr.visible) continue;  // hidden, or failing the access test
      std::string& name = names[order[k]];
      Entry e;
      if (pr.stat_errno == 0) {
        e.is_folder = S_ISDIR(pr.st.st_mode);
        e.id = {pr.st.st_dev, pr.st.st_ino};
        e.on_path = e.is_folder && std::find(path_ids.begin(), path_ids.end(), e.id) != path_ids.end();
        e.has_stat = true;
        e.size = static_cast<long long>(pr.st.st_size);
        e.mtime_sec = static_cast<long long>(pr.st.st_mtim.tv_sec);
        e.mtime_nsec = static_cast<long long>(pr.st.st_mtim.tv_nsec);
      } else {
        const int err = pr.stat_errno;
        // An entry the process may not read, however the access test answered: left out alone.
        if (permission_error(err)) continue;
        if (!ignored_stat_error(err)) {
          out.failed = true;
          out.error = err;
          out.error_path = child_path(path, name);
          break;
        }
        // Gone since the listing: a file entry without size and time.
      }
      e.name = std::move(name);
      out.entries.push_back(std::move(e));
    }
    ::closedir(dir);
    // Sub-folders are listed after the parent's descriptor is closed, so depth costs no descriptors.
    if (level >= max_level) return;
    std::vector<Entry*> folders;
    for (Entry& e : out.entries) {
      if (!e.is_folder || e.on_path) continue;
      e.children = std::make_unique<Folder>();
      folders.push_back(&e);
    }
    if (!pooled && folders.size() >= kParallelFoldersFrom) {
      // Many sub-folders: a few threads list them at once (each into its own entry). Every one is
      // listed, and the failure met first in the listing's order is the one reported.
      std::atomic<size_t> next{0};
      auto work = [&] {
        for (size_t i = next++; i < folders.size(); i = next++)
          list(child_path(path, folders[i]->name), level + 1, false, *folders[i]->children, path_ids, true);
      };
      run_on_threads(work);
      for (Entry* e : folders) out.failed = out.failed || e->children->failed;
      return;
    }
    for (Entry* e : folders) {
      list(child_path(path, e->name), level + 1, false, *e->children, path_ids, pooled);
      if (e->children->failed) {
        // A failure below ends every enclosing walk, as it does in the host.
        out.failed = true;
        return;
      }
    }
  }
};

}  // namespace

std::string child_path(const std::string& path, const std::string& name) {
  if (path == ".") return name;  // the host's path join drops a lone "."
  if (!path.empty() && path.back() == '/') return path + name;
  return path + "/" + name;
}

std::string key_of(const std::string& prefix, const std::string& name) {
  if (prefix.empty()) return name;
  if (!name.empty() && name[0] == '/') return name;
  if (prefix.back() == '/') return prefix + name;
  return prefix + "/" + name;
}

Folder walk(const std::string& path, long long level, long long max_level) {
  Folder root;
  vmr::without_lock([&] {
    Walker w{max_level};
    w.list(path, level, true, root, {});
  });
  return root;
}

// The first failure in the order the host meets them: the entries before a failing one (with
// their sub-folders) first, then the folder's own.
const Folder* first_failure(const Folder& f) {
  if (!f.failed) return nullptr;
  for (const Entry& e : f.entries) {
    if (e.children && e.children->failed) return first_failure(*e.children);
  }
  return &f;
}

// datetime fields of a POSIX time in UTC, as the host's fromtimestamp() rounds it.
bool utc_fields(long long sec, long long nsec, UtcFields& out) {
  const double stamp = static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9;
  if (!std::isfinite(stamp)) return false;
  double whole = 0;
  double part = std::modf(stamp, &whole) * 1e6;
  double rounded = std::round(part);
  if (std::fabs(part - rounded) == 0.5) rounded = 2.0 * std::round(part / 2.0);
  part = rounded;
  if (part >= 1e6) {
    part -= 1e6;
    whole += 1.0;
  } else if (part < 0) {
    part += 1e6;
    whole -= 1.0;
  }
  if (whole < -62135596800.0 || whole > 253402300799.0) return false;  // outside years 1..9999
  long long t = static_cast<long long>(whole);
  long long days = t / 86400;
  long long rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from a day count (days since 1970-01-01).
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  out.year = static_cast<int>(y);
  out.month = static_cast<int>(m);
  out.day = static_cast<int>(d);
  out.hour = static_cast<int>(rem / 3600);
  out.minute = static_cast<int>((rem % 3600) / 60);
  out.second = static_cast<int>(rem % 60);
  out.microsecond = static_cast<int>(part);
  out.stamp = stamp;
  return true;
}

}  // namespace dirtree
