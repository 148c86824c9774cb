// Dirtree: the local folders and files of the machine as a tree of storage-listing entries for the
// application's file browser: the roots (home folder, drives or mounted volumes, or the node's
// home on a worker node) and the listing of one folder down to a depth limit.
#include <cerrno>
#include <climits>
#include <cmath>

#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "walk.hpp"

#include <datetime.h>  // after Python.h, which the interop headers bring

namespace dirtree {
namespace {

// Turns local folders into Python listing entries in two stages: walk() gathers names and stat
// results as plain C++ data, then Builder makes the Python objects from that tree. get_tree picks
// the starting folder or the set of roots, tree_internal runs both stages for one start folder,
// and the root functions hang its result under entries they create themselves. init stores
// max_level and time_zone on the Python object, and every listing reads them from there, so it has
// to run first.
constinit vmr::Import log_manager_glbl{"velmoracore.basecfg", "log_manager_glbl"};
constinit vmr::Import bedrock_class{"velmoracore.bedrock", "Bedrock"};
constinit vmr::Import load_status{"velmoracore.msgdefs", "StorageMetaChildrenLoadStatus"};
constinit vmr::Import path_class{"pathlib", "Path"};
constinit vmr::Import os_module{"os"};
constinit vmr::Import os_path{"os.path"};
constinit vmr::Import tzutc_class{"dateutil.tz", "tzutc"};
constinit vmr::Import gettz{"dateutil.tz", "gettz"};
constinit vmr::Import datetime_class{"datetime", "datetime"};

// Keyword tuples and attribute names made once and kept in the module state. The order inside each
// tuple is the order in which the values arrays below must be filled.
struct Names {
  py::object folder_kwnames, file_kwnames, children, children_loaded;
};
Names& names() {
  Names& n = vmr::module_state<Names>();
  if (!n.folder_kwnames) {
    n.folder_kwnames = py::make_tuple("key", "name", "prefix", "is_folder", "level");
    n.file_kwnames = py::make_tuple("key", "name", "prefix", "is_folder", "level", "size", "last_modified");
    n.children = py::str("children");
    n.children_loaded = py::str("children_loaded");
  }
  return n;
}

// Looked up at each call: the entry class and the platform test, which tests stand in for.
py::object meta_class() { return vmr::live_attr("velmoracore.dirtree", "ObjectStorageMeta"); }
py::object loaded_member() { return load_status.get().attr("LOADED"); }

// Takes ownership of a new reference. A null result means the C API call has set a Python error,
// which goes on as a C++ exception.
py::object steal(PyObject* p) {
  if (!p) vmr::rethrow();
  return py::reinterpret_steal<py::object>(p);
}
// Decodes with the file-system encoding and its error handler, so on POSIX a name that is not
// valid text still gets a string, and fs_bytes can turn it back into the same bytes.
py::object fs_text(const std::string& bytes) {
  return steal(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}
std::string fs_bytes(py::handle text) {
  py::bytes b = os_module.get().attr("fsencode")(text);
  return std::string(b);
}

// Passes every value by keyword: the positional count is 0 and the length of the name tuple tells
// Python how many values to read, 5 for a folder and 7 for a file. The pointers are borrowed, so
// the caller keeps the objects alive during the call.
py::object make_meta(py::handle cls, PyObject* const* values, bool folder) {
  Names& n = names();
  PyObject* kw = folder ? n.folder_kwnames.ptr() : n.file_kwnames.ptr();
  return steal(PyObject_Vectorcall(cls.ptr(), values, 0, kw));
}

// ---- entries ----------------------------------------------------------------------------------

py::object create_folder_meta(py::object name, py::object prefix, py::object level) {
  // An absolute name replaces the prefix in a join. home_folder_tree relies on this: with
  // "/home/u" as both prefix and name, the key is "/home/u".
  py::object key = os_path.get().attr("join")(prefix, name);
  PyObject* values[] = {key.ptr(), name.ptr(), prefix.ptr(), Py_True, level.ptr()};
  return make_meta(meta_class(), values, true);
}

py::object create_file_meta(py::object name, py::object prefix, py::object level, py::object size,
                            py::object last_modified_utc) {
  py::object key = os_path.get().attr("join")(prefix, name);
  PyObject* values[] = {key.ptr(), name.ptr(), prefix.ptr(), Py_False, level.ptr(), size.ptr(),
                        last_modified_utc.ptr()};
  return make_meta(meta_class(), values, false);
}

py::object get_size(py::object full_path) {
  return vmr::guard_exception([&] { return py::object(os_path.get().attr("getsize")(full_path)); },
                              [](py::error_already_set&) { return py::object(py::none()); });
}

py::object get_last_modified(py::handle self, py::object full_path) {
  return vmr::guard_exception(
      [&] {
        py::object stamp = os_path.get().attr("getmtime")(full_path);
        // fromtimestamp without a zone gives a naive local time, and astimezone reads a naive
        // value as local before converting it, so the instant is kept.
        return py::object(datetime_class.get().attr("fromtimestamp")(stamp).attr("astimezone")(self.attr("time_zone")));
      },
      [](py::error_already_set&) { return py::object(py::none()); });
}

// Needs a Path object, since a plain string has no name attribute.
bool is_hidden(py::object path) {
  return vmr::truthy(path.attr("name").attr("startswith")("."));
}

// ---- the walk ---------------------------------------------------------------------------------

long long depth_limit(py::handle max_level) {
  // A fractional limit is rounded up: 1.5 becomes 2, and levels 0 and 1 are below both.
  if (PyFloat_Check(max_level.ptr())) {
    // level < max_level for whole levels is level < ceil(max_level)
    const double m = std::ceil(PyFloat_AS_DOUBLE(max_level.ptr()));
    // No level compares below NaN, so the lowest limit is returned and the walk does not descend.
    if (std::isnan(m)) return LLONG_MIN;
    // Infinities and huge values are clamped before the cast, because converting a double outside
    // the range of long long is undefined.
    if (m > 1e18) return LLONG_MAX;
    if (m < -1e18) return LLONG_MIN;
    return static_cast<long long>(m);
  }
  // Accepts integers and objects with __index__; other types raise TypeError here.
  py::object index = steal(PyNumber_Index(max_level.ptr()));
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  // -1 is also a valid limit, so only a pending Python error marks a failure.
  if (v == -1 && PyErr_Occurred()) vmr::rethrow();
  return v;
}

// Makes the Python entries from a finished walk. It touches Python objects throughout, so it runs
// with the interpreter lock held, after walk() has returned.
struct Builder {
  py::object cls;
  py::object zone;
  bool utc_fast;  // the zone is UTC: date-times are made from the UTC fields directly
  py::object loaded;

  py::object modified(const Entry& e) {
    if (!e.has_stat) return py::none();
    UtcFields f{};
    if (utc_fast) {
      // A time outside years 1 to 9999 gives None, as the slower path below does when the
      // conversion raises.
      if (!utc_fields(e.mtime_sec, e.mtime_nsec, f)) return py::none();
      return steal(PyDateTimeAPI->DateTime_FromDateAndTime(f.year, f.month, f.day, f.hour, f.minute, f.second,
                                                           f.microsecond, zone.ptr(), PyDateTimeAPI->DateTimeType));
    }
    // A double near the present time resolves about 0.24 microseconds, so the finer nanoseconds
    // are lost here. utc_fields forms the same sum, which keeps both paths on the same input
    // value.
    const double stamp = static_cast<double>(e.mtime_sec) + static_cast<double>(e.mtime_nsec) * 1e-9;
    return vmr::guard_exception(
        [&] {
          return py::object(
              datetime_class.get().attr("fromtimestamp")(py::float_(stamp)).attr("astimezone")(zone));
        },
        [](py::error_already_set&) { return py::object(py::none()); });
  }

  // `prefix` and `prefix_text` are the same path as bytes and as Python text, and must stay in
  // step. Entries keep the order the walk sorted them in.
  py::list build(const Folder& folder, const std::string& prefix, py::handle prefix_text, long long level) {
    py::list out;
    py::object level_obj = py::int_(level);
    for (const Entry& e : folder.entries) {
      py::object name = fs_text(e.name);
      py::object key = fs_text(key_of(prefix, e.name));
      py::object meta;
      if (e.is_folder) {
        PyObject* values[] = {key.ptr(), name.ptr(), prefix_text.ptr(), Py_True, level_obj.ptr()};
        meta = make_meta(cls, values, true);
        // Children are absent at the depth limit and for a folder the walk is already inside, such
        // as a link to a parent; such an entry is not marked as loaded. A sub-folder that refused
        // listing has an empty Folder instead, so it is marked loaded with an empty list.
        if (e.children) {
          // Differs from the key when the prefix is ".": for a folder "a" the key is "./a", but
          // its children get the prefix "a".
          const std::string sub = child_path(prefix, e.name);
          py::object sub_text = fs_text(sub);
          py::list children = build(*e.children, sub, sub_text, level + 1);
          if (PyObject_SetAttr(meta.ptr(), names().children.ptr(), children.ptr()) < 0) vmr::rethrow();
          if (PyObject_SetAttr(meta.ptr(), names().children_loaded.ptr(), loaded.ptr()) < 0) vmr::rethrow();
        }
      } else {
        // An entry that vanished between listing and stat has no stat result and becomes a file
        // with None for size and time.
        py::object size = e.has_stat ? steal(PyLong_FromLongLong(e.size)) : py::object(py::none());
        py::object when = modified(e);
        PyObject* values[] = {key.ptr(), name.ptr(), prefix_text.ptr(), Py_False, level_obj.ptr(), size.ptr(),
                              when.ptr()};
        meta = make_meta(cls, values, false);
      }
      if (PyList_Append(out.ptr(), meta.ptr()) < 0) vmr::rethrow();
    }
    return out;
  }
};

py::list tree_internal(py::handle self, py::object path, long long level) {
  // The date-time C API pointer starts as null and must be imported before Builder uses it; a
  // failed import leaves it null with an error set.
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) vmr::rethrow();
  }
  // The text form of the path object is the prefix of the entries.
  py::object as_path = path_class.get()(path);
  // Path normalises the text, so "/data/" gives entries the prefix "/data".
  py::object text = py::str(as_path);
  const std::string prefix = fs_bytes(text);
  const long long max_level = depth_limit(self.attr("max_level"));
  Builder b;
  b.zone = self.attr("time_zone");
  // An exact type match: any other zone object, a subclass of tzutc included, takes the general
  // conversion.
  b.utc_fast = Py_TYPE(b.zone.ptr()) == reinterpret_cast<PyTypeObject*>(tzutc_class.get().ptr());
  b.cls = meta_class();
  b.loaded = loaded_member();
  // The walk releases the interpreter lock, so it is handed only a C++ string and integers.
  Folder root = walk(prefix, level, max_level);
  // One reported failure discards the whole listing and raises OSError. A start path naming a
  // readable file ends here with ENOTDIR, while a missing start folder simply gives an empty list.
  if (const Folder* failed = first_failure(root)) {
    py::object filename = fs_text(failed->error_path);
    // Set after fs_text, whose calls could overwrite errno; the next call reads it to choose the
    // OSError subclass.
    errno = failed->error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    vmr::rethrow();
  }
  return b.build(root, prefix, text, level);
}

// ---- roots ----------------------------------------------------------------------------------------

py::object home_folder_tree(py::handle self) {
  py::object home = path_class.get().attr("home")();
  py::object text = py::str(home);
  py::object entry = create_folder_meta(text, text, py::int_(0));
  // The walk starts at level 0 again, so the home entry and its direct children share that level
  // and the depth limit counts from the home folder.
  entry.attr("children") = tree_internal(self, home, 0);
  entry.attr("children_loaded") = loaded_member();
  return entry;
}

py::list windows_root_tree(py::handle self) {
  py::list out;
  out.append(home_folder_tree(self));
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    // The backslash matters: "C:" alone means the current folder of that drive, not its root.
    const char drive_text[] = {letter, ':', '\\', '\0'};
    py::str drive(drive_text);
    if (!vmr::truthy(os_path.get().attr("exists")(drive))) continue;
    py::object entry = create_folder_meta(drive, py::str(""), py::int_(0));
    entry.attr("children") = tree_internal(self, drive, 0);
    entry.attr("children_loaded") = loaded_member();
    out.append(entry);
  }
  return out;
}

py::list unix_root_tree(py::handle self) {
  py::list out;
  out.append(home_folder_tree(self));
  // The volumes join the roots directly, without an entry for their parent. Where that folder does
  // not exist the listing is empty and only the home entry remains.
  for (py::handle e : tree_internal(self, py::str("/Volumes"), 0)) out.append(e);
  return out;
}

py::object get_tree(py::handle self, py::object prefix) {
  // A given prefix wins over every platform test; None and an empty string both ask for the roots.
  if (vmr::truthy(prefix)) return tree_internal(self, prefix, 0);
  if (vmr::truthy(bedrock_class.get().attr("IS_FLEET"))) return tree_internal(self, py::str("/home/ubuntu"), 0);
  if (vmr::truthy(vmr::live_attr("velmoracore.dirtree", "OSHelper").attr("is_windows")()))
    return windows_root_tree(self);
  return unix_root_tree(self);
}

void init(py::handle self, py::object max_level, bool get_dates_in_utc) {
  self.attr("logger") = log_manager_glbl.get().attr("get_logger")();
  // Stored unchecked: a value of the wrong type raises only when a listing calls depth_limit.
  self.attr("max_level") = max_level;
  self.attr("time_zone") = tzutc_class.get()();
  // gettz without a name gives the machine's local zone.
  if (!get_dates_in_utc) self.attr("time_zone") = gettz.get()();
}

}  // namespace
}  // namespace dirtree

VMR_MODULE(dirtree, "The local file tree: folders and files of this machine as storage-listing entries.", ctx) {
  using namespace dirtree;
  py::module_ msgdefs = py::module_::import("velmoracore.msgdefs");
  // meta_class and get_tree look up ObjectStorageMeta and OSHelper under these module names at
  // each call, so replacing them here takes effect. The load status and Path are imported from
  // their own modules instead.
  ctx.bind("ObjectStorageMeta", msgdefs.attr("ObjectStorageMeta"));
  ctx.bind("StorageMetaChildrenLoadStatus", msgdefs.attr("StorageMetaChildrenLoadStatus"));
  ctx.bind("OSHelper", py::module_::import("velmoracore.util").attr("OSHelper"));
  ctx.scope().add("Path", py::module_::import("pathlib").attr("Path"));
  // The C++ functions call each other directly, so overriding an underscore method in a Python
  // subclass does not change what get_tree returns. The listing also takes sizes, times and the
  // hidden test from the walk and Builder, not from the single-file helpers bound here; a change
  // of rule has to be made in both places.
  vmr::ClassBuilder(ctx, "Dirtree")
      .doc("The local file tree shown in the file browser; keeps nothing between calls.")
      .method({"__init__", {{"self"}, {"max_level", "int", "1"}, {"get_dates_in_utc", "bool", "True"}}, nullptr,
               vmr::typed<init>(), "Depth limit and the time zone of modification times (UTC, or local)."})
      .method({"get_tree", {{"self"}, {"prefix", "Optional[str]", "None"}}, "List[ObjectStorageMeta]",
               vmr::typed<get_tree>(), "What lies inside `prefix`, or the roots of the tree when none is given."})
      .method({"_get_home_folder_tree", {{"self"}}, "ObjectStorageMeta", vmr::typed<home_folder_tree>(),
               "The home folder's entry with its children."})
      .method({"_get_windows_root_tree", {{"self"}}, "List[ObjectStorageMeta]", vmr::typed<windows_root_tree>(),
               "The home entry, then one entry per existing drive A to Z."})
      .method({"_get_unix_root_tree", {{"self"}}, "List[ObjectStorageMeta]", vmr::typed<unix_root_tree>(),
               "The home entry, then the mounted volumes."})
      .method({"_get_tree_internal", {{"self"}, {"path", "Path"}, {"level", "int", "0"}}, "List[ObjectStorageMeta]",
               vmr::typed<tree_internal>(),
               "The visible, readable entries of one folder sorted by lower-case name, sub-folders below the depth "
               "limit listed too."})
      .static_method({"_create_folder_meta", {{"name", "str"}, {"prefix", "str"}, {"level", "int"}},
                      "ObjectStorageMeta", vmr::typed<create_folder_meta>(), "A folder entry."})
      .static_method({"_create_file_meta",
                      {{"name", "str"},
                       {"prefix", "str"},
                       {"level", "int"},
                       {"size", "Optional[int]"},
                       {"last_modified_utc", "Optional[datetime]"}},
                      "ObjectStorageMeta", vmr::typed<create_file_meta>(), "A file entry."})
      .static_method({"_get_size", {{"full_path", "str"}}, "Optional[int]", vmr::typed<get_size>(),
                      "The size in bytes (links followed), or None."})
      .method({"_get_last_modified", {{"self"}, {"full_path", "str"}}, "Optional[datetime]",
               vmr::typed<get_last_modified>(), "The modification time in the tree's time zone, or None."})
      .static_method({"_is_hidden", {{"path", "Path"}}, "bool", vmr::typed<is_hidden>(),
                      "Whether the last component begins with \".\"."})
      .build();
}
