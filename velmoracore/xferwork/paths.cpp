// The path mappings: where each source file lands on the target side, as text. Node paths and
// keys always use "/", local paths the host's form; a folder and a name always get a separator
// between them, so no target name runs into its folder's name.
#include <cstring>
#include <string>

#include "velmoracore/support/interop/errors.hpp"
#include "xferwork.hpp"

namespace xferwork {
namespace {

// Both path flavours are named outright instead of using os.path, so the mapping follows the
// answer of on_windows() and not the interpreter's own platform.
constinit vmr::Import nt_join{"ntpath", "join"};
constinit vmr::Import nt_normpath{"ntpath", "normpath"};
constinit vmr::Import nt_isabs{"ntpath", "isabs"};
constinit vmr::Import posix_normpath{"posixpath", "normpath"};
constinit vmr::Import expanduser{"os.path", "expanduser"};

// Lets None through on purpose: path_text() and the None checks in the mappings raise their own
// errors for it later.
void require_text(py::handle value, const char* name) {
  if (PyUnicode_Check(value.ptr()) || value.is_none()) return;
  vmr::raise(PyExc_TypeError, "Argument '%s' has incorrect type (expected str, got %s)", name,
             Py_TYPE(value.ptr())->tp_name);
}

// A None path fails at its first text operation, as a text method on None would.
std::string path_text(py::handle value, const char* method) {
  if (value.is_none()) vmr::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%s'", method);
  return utf8(value);
}

bool cut_is_set(py::handle cut) {
  if (cut.is_none()) return false;
  if (!PyUnicode_Check(cut.ptr()))
    vmr::raise(PyExc_TypeError, "replace() argument 1 must be str, not %s", Py_TYPE(cut.ptr())->tp_name);
  // An empty cut text counts as unset. without_every() relies on this: an empty text would match
  // at each position and advance by nothing, so its loop would not end.
  return PyUnicode_GET_LENGTH(cut.ptr()) > 0;
}

// Takes out the first occurrence wherever it stands, not just at the start: cutting "/data" from
// "/mnt/data/x" gives "/mnt/x".
std::string without_first(const std::string& path, py::handle cut) {
  if (!cut_is_set(cut)) return path;
  const std::string c = utf8(cut);
  const size_t at = path.find(c);
  if (at == std::string::npos) return path;
  return path.substr(0, at) + path.substr(at + c.size());
}

std::string without_every(const std::string& path, py::handle cut) {
  if (!cut_is_set(cut)) return path;
  const std::string c = utf8(cut);
  std::string out;
  for (size_t i = 0; i < path.size();) {
    if (path.compare(i, c.size(), c) == 0) {
      i += c.size();
    } else {
      out.push_back(path[i++]);
    }
  }
  return out;
}

// One left-to-right pass over non-overlapping occurrences, as str.replace does.
std::string replaced(const std::string& s, const char* from, const char* to) {
  // The text in from must not be empty, or the loop would stand still. Output is not scanned
  // again, so "a///b" with "//" to "/" becomes "a//b".
  const size_t n = std::strlen(from);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, n, from) == 0) {
      out += to;
      i += n;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// The folder, "/" unless it is empty or ends with one, then the name.
std::string slash_join(const std::string& folder, const std::string& name) {
  // An empty folder adds no "/", which keeps a relative name relative. Slashes on both sides are
  // both kept, so callers strip the name or collapse the result.
  if (folder.empty() || folder.back() == '/' || (!name.empty() && name[0] == '/')) return folder + name;
  return folder + "/" + name;
}

// separators is a set of characters, not a prefix. A path made of nothing else becomes empty.
std::string without_leading(std::string path, const char* separators) {
  const size_t first = path.find_first_not_of(separators);
  return first == std::string::npos ? std::string() : path.substr(first);
}

bool on_windows() {
  // Asked at every call: the answer is the platform's, and tests stand in for another one.
  return vmr::truthy(vmr::live_attr("velmoracore.util", "OSHelper").attr("is_windows")());
}

// Whether the resolved `joined` stays at or below the resolved `folder` (text only: "." and ".."
// taken out; the real paths are checked where files are written).
bool stays_below(py::handle joined, py::handle folder, bool windows) {
  py::handle normpath = windows ? nt_normpath.get() : posix_normpath.get();
  std::string resolved = utf8(normpath(joined));
  // An empty folder needs its own rule, as normpath turns it into "." and a result such as "a/b"
  // does not start with "./". The path must then be relative and must not climb out.
  if (utf8(folder).empty()) {
    // The colon test catches "C:x", which names a drive although isabs does not call it absolute.
    const bool absolute = windows ? vmr::truthy(nt_isabs.get()(joined)) || (resolved.size() > 1 && resolved[1] == ':')
                                  : !resolved.empty() && resolved[0] == '/';
    // Compares ".." whole or with a separator, so a file named "..a" is still accepted.
    return !absolute && resolved != ".." && resolved.rfind("../", 0) != 0 && resolved.rfind("..\\", 0) != 0;
  }
  std::string base = utf8(normpath(folder));
  // Windows ignores case in file names, so "C:\Out" and "c:\out" must compare equal. Only ASCII
  // letters are folded.
  if (windows) {
    for (std::string* s : {&resolved, &base})
      for (char& c : *s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const char sep = windows ? '\\' : '/';
  if (resolved == base) return true;
  // The separator at the end keeps "/data/out2" from passing as below "/data/out". A root folder
  // already ends with one and gets no second.
  std::string prefix = (!base.empty() && base.back() == sep) ? base : base + sep;
  return resolved.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Cuts, joins in the host's form, then checks the result. On a POSIX host "/data/run/a.txt" with
// cut "/data" and folder "/home/u" gives "/home/u/run/a.txt".
py::str path_for_local(py::handle node_path, py::handle client_path, py::handle node_path_to_cut) {
  require_text(node_path, "node_path");
  require_text(client_path, "client_path");
  std::string rest = without_first(path_text(node_path, "replace"), node_path_to_cut);
  // Removes one slash only. If another follows, the rest counts as absolute below and replaces the
  // folder, and stays_below() then decides whether it is accepted.
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  const bool windows = on_windows();
  if (client_path.is_none()) vmr::raise(PyExc_TypeError, "expected str, bytes or os.PathLike object, not NoneType");
  py::object joined;
  if (windows) {
    // ntpath.join drops the folder when the second part has a root or another drive, which is why
    // the check after the join is needed on this branch too.
    joined = nt_join.get()(client_path, text(replaced(rest, "/", "\\")));
  } else {
    std::string base = utf8(client_path);
    joined = (!rest.empty() && rest[0] == '/') ? text(rest) : text(slash_join(base, rest));
  }
  if (!stays_below(joined, client_path, windows))
    vmr::raise(PyExc_ValueError, "The path %R leads outside the target folder %R", joined.ptr(), client_path.ptr());
  return py::reinterpret_borrow<py::str>(joined);
}

// "C:\my data\a.txt" for folder "/up" becomes "C//my data/a.txt", then "/up/C//my data/a.txt", and
// finally "/up/C/my_data/a.txt".
py::str path_for_upload(py::handle target_dir_path, py::handle source_path, py::handle source_path_to_cut) {
  require_text(target_dir_path, "target_dir_path");
  require_text(source_path, "source_path");
  // The cut comes before the separators change, so the cut text has to be written in the source's
  // own form, backslashes included.
  std::string rest = without_first(path_text(source_path, "replace"), source_path_to_cut);
  rest = replaced(replaced(rest, "\\", "/"), ":", "/");
  if (target_dir_path.is_none()) vmr::raise(PyExc_TypeError, "unsupported operand type(s) for +: 'NoneType' and 'str'");
  std::string whole = slash_join(utf8(target_dir_path), rest);
  // Works on the joined text, so blanks in the target folder turn into "_" as well.
  return text(replaced(replaced(whole, "//", "/"), " ", "_"));
}

// "/a/b/c.txt" with cut "/a" and folder "/t" gives "/t/b/c.txt". If the cut text is the whole
// path, the result is the folder with a "/" at its end.
py::str path_for_local_copy(py::handle source_path, py::handle target_dir_path, py::handle source_path_to_cut) {
  require_text(source_path, "source_path");
  require_text(target_dir_path, "target_dir_path");
  // Every leading separator goes: what remains always lands below the target folder.
  std::string rest = without_leading(without_first(path_text(source_path, "replace"), source_path_to_cut), "/\\");
  if (target_dir_path.is_none()) vmr::raise(PyExc_TypeError, "expected str, bytes or os.PathLike object, not NoneType");
  return text(slash_join(utf8(target_dir_path), rest));
}

py::str path_for_key(py::handle target_dir_path, py::handle source_path, py::handle source_path_to_cut) {
  require_text(target_dir_path, "target_dir_path");
  require_text(source_path, "source_path");
  // Strips "/" only, since a backslash is an ordinary character in a key. With an empty target
  // folder, "/a/b" becomes the key "a/b".
  std::string key = without_leading(without_first(path_text(source_path, "replace"), source_path_to_cut), "/");
  if (target_dir_path.is_none()) vmr::raise(PyExc_TypeError, "unsupported operand type(s) for +: 'NoneType' and 'str'");
  return text(slash_join(utf8(target_dir_path), key));
}

// Converts the folder and the cut text once for use with many keys. A wrong type is refused at
// once, but a folder of None is kept and raises only in map().
KeyMapping::KeyMapping(py::handle target_dir_path, py::handle source_path_to_cut)
    : folder_(py::reinterpret_borrow<py::object>(target_dir_path)) {
  require_text(target_dir_path, "target_dir_path");
  if (!target_dir_path.is_none()) folder_text_ = utf8(target_dir_path);
  cut_set_ = cut_is_set(source_path_to_cut);
  if (cut_set_) cut_ = utf8(source_path_to_cut);
}

// Must give the same text and the same errors, in the same order, as path_for_key(): a change to
// either belongs in both.
py::str KeyMapping::map(py::handle key) const {
  require_text(key, "source_path");
  std::string rest = path_text(key, "replace");
  if (cut_set_) {
    const size_t at = rest.find(cut_);
    if (at != std::string::npos) rest.erase(at, cut_.size());
  }
  rest = without_leading(std::move(rest), "/");
  if (folder_.is_none()) vmr::raise(PyExc_TypeError, "unsupported operand type(s) for +: 'NoneType' and 'str'");
  return text(slash_join(folder_text_, rest));
}

// Looks the mapping up on self by name, so an override in a subclass is used. The result has one
// entry per source, in source order, duplicates included.
py::list map_source_paths(py::handle self, const char* mapping_name, MapArgs args, bool home) {
  py::object sources = self.attr("source_path_list");
  if (sources.is_none()) vmr::raise(PyExc_TypeError, "'NoneType' object is not iterable");
  py::object mapping = self.attr(mapping_name);
  py::object folder = self.attr("target_dir_path");
  py::object cut = self.attr("source_path_to_cut");
  // The cut text is expanded like the sources; otherwise "~/data" would not be found in a source
  // path whose "~" has already become the home folder.
  if (home) cut = home_expanded(cut);
  py::list out;
  for (py::handle entry : sources) {
    py::object path = home ? home_expanded(entry) : py::reinterpret_borrow<py::object>(entry);
    // The mappings take their arguments in different orders, and the caller's choice must match
    // the method it names. Swapped folder and source would raise no type error, as both are str.
    switch (args) {
      case MapArgs::folder_first: out.append(mapping(folder, path, cut)); break;
      case MapArgs::source_first: out.append(mapping(path, folder, cut)); break;
      case MapArgs::local_keywords:
        out.append(mapping(py::arg("node_path") = path, py::arg("client_path") = folder, py::arg("node_path_to_cut") = cut));
        break;
    }
  }
  return out;
}

// Cuts every occurrence: "/a/b/a/c" with cut "a/" leaves "/b/c", and below "/t" that is "/t/b/c".
py::list node_side_join(py::handle self) {
  py::object sources = self.attr("source_path_list");
  py::object folder = self.attr("target_dir_path");
  py::object cut = self.attr("source_path_to_cut");
  if (sources.is_none()) vmr::raise(PyExc_TypeError, "'NoneType' object is not iterable");
  if (folder.is_none()) vmr::raise(PyExc_TypeError, "expected str, bytes or os.PathLike object, not NoneType");
  const std::string base = utf8(folder);
  py::list out;
  for (py::handle entry : sources) {
    std::string rest = without_leading(without_every(path_text(entry, "replace"), cut), "/");
    out.append(text(slash_join(base, rest)));
  }
  return out;
}

// Anything but a str starting with "~" comes back unchanged, None included, and is left for later
// checks. The length is tested first because an empty str has no first character to read.
py::object home_expanded(py::handle value) {
  if (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0 &&
      PyUnicode_READ_CHAR(value.ptr(), 0) == '~')
    return expanduser.get()(value);
  return py::reinterpret_borrow<py::object>(value);
}

}  // namespace xferwork
