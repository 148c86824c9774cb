// Listings, paths, file kinds and archives, and folder and file deletion.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "diskio.hpp"
#include "velmoracore/support/files/local_files.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/output.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "zipcodec.hpp"

namespace diskio {
namespace {

constinit vmr::Import bad_zip_file{"zipfile", "BadZipFile"};
constinit vmr::Import zipfile_module{"zipfile"};
constinit vmr::Import shallow_copy{"copy", "copy"};
constinit vmr::Import bz2_decompressor{"bz2", "BZ2Decompressor"};
constinit vmr::Import crc32_of{"zlib", "crc32"};

py::object zipfile_attr(const char* name) { return zipfile_module.get().attr(name); }

py::module_ os_module() { return py::module_::import("os"); }

bool is_hidden(py::object path) {
  py::object name = vmr::live_attr("os.path", "basename")(path);
  return truthy(name.attr("startswith")("."));
}

py::object has_file_extension(py::object path) {
  return vmr::live_attr("velmoracore.util", "FilePathUtil").attr("has_extension")(path);
}

using Seen = std::set<std::pair<long long, long long>>;

void status_walk(py::handle path, bool recursive, bool top, py::handle exclude_hidden, py::handle exclude_no_ext,
                 Seen& seen, py::list& out) {
  py::object file_status = module_attr("FileStatus");
  py::object p = py::reinterpret_borrow<py::object>(path);
  if (!path_exists(p)) {
    out.append(file_status(p, -1, -1.0));
    return;
  }
  py::module_ os = os_module();
  py::object st = os.attr("stat")(p);
  bool is_dir = truthy(vmr::live_attr("stat", "S_ISDIR")(st.attr("st_mode")));
  if (!is_dir) {
    py::object ignored = bedrock_const("SYNC_IGNORED_FILE_TYPES");
    for (py::handle suffix : ignored)
      if (truthy(p.attr("endswith")(suffix))) return;
    if (truthy(exclude_hidden) && is_hidden(p)) return;
    if (truthy(exclude_no_ext) && !truthy(has_file_extension(p))) return;
    out.append(file_status(p, st.attr("st_size"), st.attr("st_mtime")));
    return;
  }
  if (!recursive && !top) return;
  if (truthy(bedrock_const("SYNC_IGNORE_UNIX_HIDDEN_FILES")) && is_hidden(p)) return;
  // Links to folders are followed, but each real folder is entered once: a cycle of links ends.
  auto key = std::make_pair(st.attr("st_dev").cast<long long>(), st.attr("st_ino").cast<long long>());
  if (!seen.insert(key).second) return;
  py::list names = os.attr("listdir")(p);
  if (PyList_Sort(names.ptr()) != 0) vmr::rethrow();
  py::object join = vmr::live_attr("os.path", "join");
  for (py::handle name : names) status_walk(join(p, name), recursive, false, exclude_hidden, exclude_no_ext, seen, out);
}

py::object full_path(py::object name, py::object parent) {
  py::object joined = vmr::live_attr("os.path", "join")(parent, name);
  if (path_exists(joined)) return joined;
  if (path_exists(name)) return name;
  PyErr_Format(PyExc_FileNotFoundError, "File %U not found in dir %U", py::str(name).ptr(), py::str(parent).ptr());
  throw py::error_already_set();
}

bool is_cloud_file(py::object path) {
  // Only object-store addresses count; a local name that merely begins with "s3" does not.
  return truthy(path.attr("lower")().attr("startswith")("s3://"));
}

// ---- kinds and archives -----------------------------------------------------------------------

// The file-system form of an archive given as a path (text or a path object); nothing for an open
// file, which goes to the host's reader as it is.
std::optional<std::string> archive_path(py::handle input) {
  if (PyBytes_Check(input.ptr())) return std::nullopt;
  PyObject* fs = PyOS_FSPath(input.ptr());
  if (!fs) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) vmr::rethrow();
    PyErr_Clear();
    return std::nullopt;
  }
  py::object held = py::reinterpret_steal<py::object>(fs);
  if (!PyUnicode_Check(fs)) return std::nullopt;
  return fs_path(held);
}

bool is_zip_file(py::object file_path) {
  return vmr::guard_exception(
      [&] {
        py::object is_zipfile = py::module_::import("zipfile").attr("is_zipfile");
        std::optional<std::string> path = archive_path(file_path);
        if (!path) return truthy(is_zipfile(file_path));
        vmr::files::Opened opened = vmr::without_lock([&] { return vmr::files::open_regular(*path); });
        if (opened.fd < 0) return false;  // missing, a folder, or no regular file: no archive to test
        scan::File file(opened.fd, *path);
        py::object source = host_file(opened.fd);
        return truthy(closing(source, [&]() -> py::object { return is_zipfile(source); }));
      },
      [&](py::error_already_set&) {
        py::str text = py::str("Could not detect if {} is a zip file").format(file_path);
        vmr::print(vmr::Stream::err, {text});
        return false;
      });
}

bool can_app_open(py::object path) {
  if (path.is_none() || !truthy(path)) return false;
  py::object endings[] = {py::str(".csv"), bedrock_const("APP_FILE_TYPE"), py::str(".parquet"), py::str(".part"),
                          py::str(".xlsx")};
  for (auto& e : endings)
    if (truthy(path.attr("endswith")(e))) return true;
  return false;
}

// Whether the installed pandas' JSON reader words a missing file its own way ("File … does not
// exist", as the 2.x line does) rather than as the failed opening of it: asked once, of a name in a
// new folder of our own that holds nothing.
bool json_reader_words_missing_files() {
  static signed char known = 0;
  if (known == 0) {
    py::object folder = vmr::import_module("tempfile").attr("TemporaryDirectory")();
    py::object absent = vmr::import_module("os.path").attr("join")(folder.attr("name"), "absent.json");
    const bool own = vmr::guard_exception(
        [&] {
          pandas().attr("read_json")(absent);
          return false;
        },
        [](py::error_already_set& e) {
          if (!e.matches(PyExc_FileNotFoundError)) throw;
          return truthy(py::str(e.value()).attr("startswith")("File "));
        });
    folder.attr("cleanup")();
    known = own ? 1 : -1;
  }
  return known > 0;
}

py::object load_non_csv(py::object file_name) {
  static const std::pair<const char*, const char*> readers[] = {
      {".xlsx", "read_excel"}, {".json", "read_json"}, {".pickle", "read_pickle"}};
  for (const auto& [ending, reader] : readers) {
    if (!truthy(file_name.attr("endswith")(ending))) continue;
    // Opened once, as a regular file, and read from that opening: a FIFO renamed in meanwhile is
    // never opened. A missing JSON file is worded as pandas' reader words it.
    const std::string path = fs_path(file_name);
    vmr::files::Opened opened = vmr::without_lock([&] { return vmr::files::open_regular(path); });
    vmr::files::Fd fd(opened.fd);
    if (opened.error == ENOENT && std::string_view(reader) == "read_json" && json_reader_words_missing_files())
      vmr::raise(PyExc_FileNotFoundError, "File %U does not exist", py::str(file_name).ptr());
    if (opened.error) raise_os_error({opened.error, path}, file_name);
    if (opened.irregular) vmr::raise_not_regular(file_name);
    py::object file = host_file(fd.get());
    return closing(file, [&] { return pandas().attr(reader)(file); });
  }
  PyErr_Format(PyExc_NotImplementedError, "File type not supported yet. %U", py::str(file_name).ptr());
  throw py::error_already_set();
}

unsigned long long member_limit() { return module_attr("SHEETMODEL_MEMBER_LIMIT_BYTES").cast<unsigned long long>(); }
unsigned long long total_limit() { return module_attr("SHEETMODEL_TOTAL_LIMIT_BYTES").cast<unsigned long long>(); }

[[noreturn]] void refuse_member(py::handle name, unsigned long long size, unsigned long long limit) {
  py::str text = py::str("Member {!r} would inflate to {} bytes, more than the {} bytes a member may have")
                     .format(name, size, limit);
  vmr::raise_object(bad_zip_file.get().ptr(), text);
}

[[noreturn]] void refuse_total(unsigned long long total, unsigned long long limit) {
  py::str text = py::str("Members would inflate to {} bytes in all, more than the {} bytes an archive may hold")
                     .format(total, limit);
  vmr::raise_object(bad_zip_file.get().ptr(), text);
}

// A member whose data does not end where its header says is corrupt.
[[noreturn]] void refuse_length(py::handle name, unsigned long long got, unsigned long long declared) {
  py::str text = got > declared
                     ? py::str("Member {!r} inflates to more than the {} bytes its header declares").format(name, declared)
                     : py::str("Member {!r} inflates to {} bytes, fewer than the {} bytes its header declares")
                           .format(name, got, declared);
  vmr::raise_object(bad_zip_file.get().ptr(), text);
}

bool skip_member(py::handle ignored, py::handle name) {
  if (ignored.is_none() || !truthy(ignored)) return false;
  int in = PySequence_Contains(ignored.ptr(), name.ptr());
  if (in < 0) vmr::rethrow();
  return in == 1;
}

// The declared sizes of the members kept, against the limits, before anything is inflated.
struct Budget {
  unsigned long long member = member_limit(), total = total_limit(), used = 0;
  void take(py::handle name, unsigned long long size) {
    if (size > member) refuse_member(name, size, member);
    used += size;
  }
  void check_total() const {
    if (used > total) refuse_total(used, total);
  }
};

// A bzip2 member, inflated from its raw data here: the host's reader inflates a whole piece of
// raw data at once, and a few bytes of bzip2 can stand for gigabytes.
py::bytes host_bzip2_member(py::handle zf, py::handle info, unsigned long long declared) {
  py::object raw_info = shallow_copy.get()(info);
  raw_info.attr("compress_type") = zipfile_attr("ZIP_STORED");
  raw_info.attr("file_size") = info.attr("compress_size");
  if (PyObject_DelAttrString(raw_info.ptr(), "CRC") < 0) vmr::rethrow();  // raw data has no CRC of its own
  py::object inflater = bz2_decompressor.get()();
  py::list pieces;
  unsigned long long got = 0;
  py::object raw = zf.attr("open")(raw_info);
  closing(raw, [&]() -> py::object {
    while (got <= declared && !truthy(inflater.attr("eof"))) {
      py::object chunk = truthy(inflater.attr("needs_input")) ? raw.attr("read")(1 << 16) : py::bytes("");
      if (truthy(inflater.attr("needs_input")) && !truthy(chunk)) break;
      py::bytes piece = inflater.attr("decompress")(chunk, py::arg("max_length") = declared + 1 - got);
      got += static_cast<unsigned long long>(py::len(piece));
      pieces.append(piece);
    }
    return py::none();
  });
  if (got != declared) refuse_length(info.attr("filename"), got, declared);
  py::bytes data = py::bytes("").attr("join")(pieces);
  if (!vmr::equal(crc32_of.get()(data), info.attr("CRC"))) {
    py::str text = py::str("Bad CRC-32 for file {!r}").format(info.attr("filename"));
    vmr::raise_object(bad_zip_file.get().ptr(), text);
  }
  return data;
}

// One member through the host's reader, which is told one byte more than the header declares:
// it stops there, so a member that goes on is found without inflating it further.
py::bytes host_member(py::handle zf, py::handle info, unsigned long long declared) {
  if (vmr::equal(info.attr("compress_type"), zipfile_attr("ZIP_BZIP2"))) return host_bzip2_member(zf, info, declared);
  py::object sized = shallow_copy.get()(info);
  sized.attr("file_size") = py::int_(declared + 1);
  py::object member = zf.attr("open")(sized);
  py::bytes data = closing(member, [&]() -> py::object { return member.attr("read")(declared + 1); });
  const auto got = static_cast<unsigned long long>(py::len(data));
  if (got != declared) refuse_length(info.attr("filename"), got, declared);
  return data;
}

// The host's ZIP reader: for open files and for archives outside the plain case.
py::dict host_extract(py::object input_zip, py::object ignored) {
  py::object zf = py::module_::import("zipfile").attr("ZipFile")(input_zip);
  py::dict out;
  closing(zf, [&]() -> py::object {
    // Each name once, at the place of its first entry, with the content of its last one.
    std::vector<std::pair<py::object, py::object>> kept;
    py::set seen;
    Budget budget;
    for (py::handle name : py::list(zf.attr("namelist")())) {
      if (seen.contains(name)) continue;
      seen.add(name);
      if (skip_member(ignored, name)) continue;
      py::object info = zf.attr("getinfo")(name);
      budget.take(name, info.attr("file_size").cast<unsigned long long>());
      kept.emplace_back(py::reinterpret_borrow<py::object>(name), info);
    }
    budget.check_total();
    for (const auto& [name, info] : kept)
      out[name] = host_member(zf, info, info.attr("file_size").cast<unsigned long long>());
    return py::none();
  });
  return out;
}

struct MemberJob {
  std::size_t entry;
  char* out;
  zipc::Inflated status = zipc::Inflated::damaged;
  int err = 0;
};

// The plain case in C++: the archive is read in pieces (its end, its directory, each member's
// data), never whole, and each member inflates straight into its bytes object. `handled` false
// leaves the archive to the host's reader (anything unusual, or a damaged member to word).
py::dict fast_extract(py::handle input, scan::File& file, long long size, py::object ignored, bool& handled) {
  handled = false;
  const auto archive_size = static_cast<std::uint64_t>(size);
  std::vector<zipc::Entry> entries;
  bool parsed = on_disk(input, [&] {
    const std::uint64_t tail_at = archive_size - std::min<std::uint64_t>(archive_size, zipc::kTailBytes);
    std::string tail = file.read_at(static_cast<long long>(tail_at), static_cast<std::size_t>(archive_size - tail_at));
    zipc::Directory dir;
    if (!zipc::find_directory(tail, tail_at, archive_size, dir) || dir.size > zipc::kMaxDirectoryBytes) return false;
    std::string directory = dir.offset >= tail_at
                                ? tail.substr(static_cast<std::size_t>(dir.offset - tail_at), static_cast<std::size_t>(dir.size))
                                : file.read_at(static_cast<long long>(dir.offset), static_cast<std::size_t>(dir.size));
    return directory.size() == dir.size && zipc::read_directory(directory, dir.count, entries);
  });
  if (!parsed) return {};
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < entries.size(); ++i) last[entries[i].name] = i;
  Budget budget;
  py::dict out;
  std::vector<MemberJob> jobs;
  std::vector<py::str> names;
  std::vector<std::size_t> uses;
  for (const zipc::Entry& e : entries) {
    py::str name(e.name);
    if (out.contains(name) || skip_member(ignored, name)) continue;
    // Each name once, at the place of its first entry, with the content of its last one.
    const std::size_t use = last[e.name];
    budget.take(name, entries[use].usize);
    out[name] = py::none();
    names.push_back(name);
    uses.push_back(use);
  }
  budget.check_total();
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::size_t use = uses[k];
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(entries[use].usize));
    if (!b) vmr::rethrow();
    out[names[k]] = py::reinterpret_steal<py::bytes>(b);
    jobs.push_back({use, PyBytes_AS_STRING(b)});
  }
  bool indexed = false;
  for (const MemberJob& job : jobs) indexed = indexed || !entries[job.entry].blocks.empty();
  vmr::without_lock([&] {
    // Indexed members inflate their blocks in parallel; others run side by side.
    zipc::parallel_for(jobs.size(), indexed ? 1 : 4, [&](std::size_t k) {
      MemberJob& job = jobs[k];
      const zipc::Entry& e = entries[job.entry];
      try {
        std::uint64_t at = 0;
        if (!zipc::data_offset(file.read_at(static_cast<long long>(e.local_offset), zipc::kLocalHeaderBytes), e, at) ||
            at + e.csize > archive_size || e.csize > zipc::max_packed_size(e.usize))
          return;
        std::string packed = file.read_at(static_cast<long long>(at), static_cast<std::size_t>(e.csize));
        job.status = zipc::extract_entry(packed, e, job.out);
      } catch (const scan::OsError& failure) {
        job.err = failure.err;
      }
    });
  });
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (jobs[k].err) raise_os_error({jobs[k].err, {}}, input);
    if (jobs[k].status == zipc::Inflated::longer) refuse_length(names[k], entries[jobs[k].entry].usize + 1, entries[jobs[k].entry].usize);
  }
  for (const MemberJob& job : jobs)
    if (job.status != zipc::Inflated::ok) return {};  // a damaged member: the host's reader words the error
  handled = true;
  return out;
}

py::object extract_zip_impl(py::object input_zip, py::object ignored) {
  std::optional<std::string> path = archive_path(input_zip);
  if (!path) return host_extract(input_zip, ignored);
  // Only a regular file: a FIFO or a device would be waited on or read without end.
  vmr::files::Opened opened = vmr::open_regular_file(input_zip, *path);
  scan::File file(opened.fd, *path);
  bool handled = false;
  py::dict out = fast_extract(input_zip, file, opened.size, ignored, handled);
  if (handled) return out;
  out = py::dict();  // the inflated members are let go before the host's reader runs
  py::object source = host_file(opened.fd);
  return closing(source, [&]() -> py::object { return host_extract(source, ignored); });
}

// ---- deletion ---------------------------------------------------------------------------------

struct Removal {
  std::size_t removed = 0, failed = 0;
};

// Bottom-up removal that skips what it cannot remove and never follows a link.
void remove_tree(const std::string& dir, Removal& r) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    ++r.failed;
    return;
  }
  std::vector<std::string> children;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") children.push_back(dir + "/" + name);
  }
  ::closedir(d);
  for (const std::string& child : children) {
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) {
      ++r.failed;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      remove_tree(child, r);
    } else if (::unlink(child.c_str()) == 0) {
      ++r.removed;
    } else {
      ++r.failed;
    }
  }
  if (::rmdir(dir.c_str()) == 0)
    ++r.removed;
  else
    ++r.failed;
}

void delete_directory(py::handle self, py::object key, py::object delete_sub_keys) {
  if (!truthy(delete_sub_keys)) {
    os_module().attr("rmdir")(key);
    log(self, "info", py::str("Deleted empty folder : {}").format(key));
    return;
  }
  std::string path = fs_path(key);
  Removal r = vmr::without_lock([&] {
    Removal out;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      out.failed = 1;  // a link to a folder is not a folder to empty
      return out;
    }
    remove_tree(path, out);
    return out;
  });
  if (r.removed == 0) {
    PyErr_Format(PyExc_OSError, "Could not delete any file or folder under key : %U", py::str(key).ptr());
    throw py::error_already_set();
  }
  if (r.failed > 0) {
    log(self, "warning",
        py::str("Could not delete {} of the files and folders under key : {}").format(r.failed, key));
    return;
  }
  log(self, "info", py::str("Deleted all files and folders under key : {}").format(key));
}

void delete_file(py::handle self, py::object key) {
  os_module().attr("remove")(key);
  log(self, "info", py::str("Deleted file : {}").format(key));
}

bool is_directory(py::object key) { return truthy(vmr::live_attr("os.path", "isdir")(key)); }

void delete_keys(py::handle self, py::object keys, py::object delete_sub_keys) {
  for (py::handle k : keys) {
    py::object key = py::reinterpret_borrow<py::object>(k);
    if (is_directory(key))
      delete_directory(self, key, delete_sub_keys);
    else
      delete_file(self, key);
  }
}

void create_folder(py::object full_path) {
  if (path_exists(full_path)) return;
  os_module().attr("makedirs")(full_path);
}

}  // namespace

py::object get_file_status(py::object file_path, py::object recursive, py::object is_top_level,
                           py::object exclude_hidden, py::object exclude_with_no_extension) {
  py::list out;
  Seen seen;
  status_walk(file_path, truthy(recursive), truthy(is_top_level), exclude_hidden, exclude_with_no_extension, seen, out);
  return out;
}

py::object extract_zip(py::object input_zip, py::object ignored_files) { return extract_zip_impl(input_zip, ignored_files); }

void add_listing_methods(vmr::ClassBuilder& cls) {
  auto text = [](const char* name) { return vmr::Param{name, "str", nullptr, vmr::Check::text}; };
  cls.static_method({"get_file_status",
                     {text("file_path"), {"recursive", "bool"}, {"is_top_level", "bool", "True"},
                      {"exclude_hidden", "bool", "False"}, {"exclude_with_no_extension", "bool", "False"}},
                     "List[FileStatus]",
                     vmr::typed<get_file_status>(),
                     "A FileStatus (path, size, modification time) for the file, or for every file below the folder; "
                     "-1 and -1.0 for a path that does not exist."})
      .static_method({"get_full_path", {text("file_name_or_path"), text("parent_dir")}, "str",
                      vmr::typed<full_path>(), "The name joined to the folder, or the name itself, whichever exists."})
      .static_method({"is_cloud_file", {text("path")}, "bool", vmr::typed<is_cloud_file>(),
                      "True for an object-store address (\"s3://...\")."})
      .static_method({"_is_hidden", {text("path")}, "bool", vmr::typed<is_hidden>(),
                      "True when the path's last component begins with \".\"."})
      .static_method({"_has_file_extension", {text("path")}, "bool", vmr::typed<has_file_extension>(),
                      "Whether the path names a file with an extension."});
}

void add_archive_methods(vmr::ClassBuilder& cls) {
  auto text = [](const char* name) { return vmr::Param{name, "str", nullptr, vmr::Check::text}; };
  cls.static_method({"is_zip_file", {text("file_path")}, "bool", vmr::typed<is_zip_file>(),
                     "True when the file is a ZIP archive; a failing test answers False."})
      .static_method({"can_app_open", {text("path")}, "bool", vmr::typed<can_app_open>(),
                      "True when the path's ending is one the application opens."})
      .static_method({"load_non_csv", {text("file_name")}, "pd.DataFrame", vmr::typed<load_non_csv>(),
                      "An Excel workbook, JSON or pickle file as a data frame. Pickle files run code when loaded: "
                      "open only pickle files from a trusted source."})
      .static_method({"extract_zip", {{"input_zip"}, {"ignored_files", "Optional[list]", "None"}}, "dict",
                      vmr::typed<extract_zip>(),
                      "Every entry of a ZIP archive but the ignored ones, name to decompressed bytes. A path must "
                      "name a regular file (ValueError otherwise); each entry stops at the size its header "
                      "declares (BadZipFile when it would go on), within SHEETMODEL_MEMBER_LIMIT_BYTES each and "
                      "SHEETMODEL_TOTAL_LIMIT_BYTES in all."});
}

void add_deletion_methods(vmr::ClassBuilder& cls) {
  auto text = [](const char* name) { return vmr::Param{name, "str", nullptr, vmr::Check::text}; };
  cls.static_method({"create_folder", {text("full_path")}, "None", vmr::typed<create_folder>(),
                     "Creates the folder and every missing folder above it, unless the path exists."})
      .method({"delete_keys", {{"self"}, {"keys", "list"}, {"delete_sub_keys", "bool", "False"}}, "None",
               vmr::typed<delete_keys>(), "Deletes each file or folder of the list, in order."})
      .method({"_delete_directory", {{"self"}, text("key"), {"delete_sub_keys", "bool", "False"}}, "None",
               vmr::typed<delete_directory>(),
               "Deletes an empty folder, or a folder with everything below it; fails when nothing could be removed."})
      .method({"_delete_file", {{"self"}, text("key")}, "None", vmr::typed<delete_file>(), "Deletes one file."})
      .static_method({"_is_directory", {text("key")}, "bool", vmr::typed<is_directory>(),
                      "True for an existing folder or a link to one."});
}

}  // namespace diskio
