// The file-system pass of the folder walk: plain C++ values, no interpreter objects.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "velmoracore/support/interop/py.hpp"

namespace dirtree {

struct Folder;

// A folder's identity on the machine, whatever path (or link) reaches it.
struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId&) const = default;
};

struct Entry {
  std::string name;  // as the file system gives it (bytes)
  bool is_folder = false;
  bool has_stat = false;  // false: the entry went away after the listing
  bool on_path = false;   // a folder the walk is already inside (reached again through a link)
  FolderId id{};
  long long size = 0;
  long long mtime_sec = 0;
  long long mtime_nsec = 0;
  std::unique_ptr<Folder> children;  // listed sub-folder, below the depth limit
};

struct Folder {
  std::vector<Entry> entries;  // visible, readable entries in the listing's order
  bool failed = false;         // this folder or one below failed: the walk raises
  int error = 0;               // errno of this folder's own failure
  std::string error_path;
};

// Walks `path` from `level`, sub-folders listed while their level is below `max_level`. A folder
// already on the walk's path (a link back up, to the folder itself or one above it) is listed but
// not walked into, so link cycles end there. Runs without the interpreter lock (the caller holds it).
Folder walk(const std::string& path, long long level, long long max_level);

// The failing folder the host would meet first, or nullptr.
const Folder* first_failure(const Folder& f);

// Path texts by the host's rules: the child path of a listing (pathlib) and an entry's key
// (os.path.join).
std::string child_path(const std::string& path, const std::string& name);
std::string key_of(const std::string& prefix, const std::string& name);

struct UtcFields {
  int year, month, day, hour, minute, second, microsecond;
  double stamp;  // the POSIX time as the host's float
};
// The UTC date-time of a modification time, rounded as the host's fromtimestamp() rounds it;
// false outside the years 1 to 9999.
bool utc_fields(long long sec, long long nsec, UtcFields& out);

}  // namespace dirtree
