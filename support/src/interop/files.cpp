#include "velmoracore/support/interop/files.hpp"

#include <fcntl.h>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/texts.hpp"

namespace vmr {
namespace {

constinit Import os_module{"os"};
constinit Import os_path{"os.path"};
constinit Import mkstemp{"tempfile", "mkstemp"};
constinit Import builtin_open{"builtins", "open"};

constinit Import token_hex{"secrets", "token_hex"};
constinit Import file_exists_error{"builtins", "FileExistsError"};

constexpr long kOwnerReadWrite = 0600;
constexpr long kPermissionBits = 07777;
constexpr int kNameAttempts = 100;

}  // namespace

py::tuple make_plain_temp_beside(py::handle target) {
  py::object os = py::reinterpret_borrow<py::object>(os_module.get());
  py::object folder = os_path.get().attr("dirname")(target);
  py::str prefix = py::str(".") + py::str(os_path.get().attr("basename")(target)) + py::str(".");
  const long flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  for (int attempt = 1;; ++attempt) {
    py::object temp = os_path.get().attr("join")(folder, prefix + py::str(token_hex.get()(8)) + py::str(".tmp"));
    try {
      py::object fd = os.attr("open")(temp, flags, 0666);
      return py::make_tuple(fd, temp);
    } catch (py::error_already_set& e) {
      if (attempt == kNameAttempts || !e.matches(file_exists_error.get())) throw;
    }
  }
}

py::object written_through(py::handle path) {
  if (truthy(os_path.get().attr("islink")(path))) return os_path.get().attr("realpath")(path);
  return py::reinterpret_borrow<py::object>(path);
}

void keep_mode_of(py::handle target, py::handle temp) {
  py::object os = py::reinterpret_borrow<py::object>(os_module.get());
  if (!truthy(os_path.get().attr("exists")(target))) return;
  py::object mode = py::int_(os.attr("stat")(target).attr("st_mode")) & py::int_(kPermissionBits);
  os.attr("chmod")(temp, mode);
}

void write_file_beside(py::handle target, py::handle text, long final_mode) {
  py::object os = py::reinterpret_borrow<py::object>(os_module.get());
  const bool plain = final_mode == kPlainWriteMode;
  py::tuple made;
  if (plain) {
    made = make_plain_temp_beside(target);
  } else {
    py::object folder = os_path.get().attr("dirname")(target);
    py::object name = os_path.get().attr("basename")(target);
    made = mkstemp.get()(py::arg("prefix") = py::str(".") + py::str(name) + py::str("."), py::arg("suffix") = ".tmp",
                         py::arg("dir") = folder);
  }
  py::object temp = made[1];
  py::object f;
  try {
    if (!plain) os.attr("chmod")(temp, kOwnerReadWrite);
    f = os.attr("fdopen")(made[0], "w");
    f.attr("write")(text);
    f.attr("close")();
    if (plain)
      keep_mode_of(target, temp);
    else if (final_mode != kOwnerReadWrite)
      os.attr("chmod")(temp, final_mode);
    os.attr("replace")(temp, target);
  } VMR_PASS_FORCED_UNWIND catch (...) {
    guard_exception(
        [&] {
          if (f) f.attr("close")();
          else os.attr("close")(made[0]);
        },
        [](py::error_already_set&) {});
    guard_exception([&] { os.attr("remove")(temp); }, [](py::error_already_set&) {});
    throw;
  }
}

py::object read_whole_text(py::handle path, const char* mode, py::handle encoding) {
  py::object file = builtin_open.get()(path, py::str(mode), py::arg("encoding") = encoding);
  py::object text;
  try {
    text = file.attr("read")();
  } VMR_PASS_FORCED_UNWIND catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return text;
}

files::Opened open_regular_file(py::handle path, const std::string& fs_path) {
  files::Opened opened = without_lock([&] { return files::open_regular(fs_path); });
  if (opened.error) raise_os_error(opened.error, path);
  if (opened.irregular) raise_not_regular(path);
  return opened;
}

void raise_not_regular(py::handle path) { raise(PyExc_ValueError, "%R is not a regular file", path.ptr()); }

py::object read_config_text(py::handle path, const char* mode, py::handle encoding) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &encoded)) rethrow();
  py::object held = py::reinterpret_steal<py::object>(encoded);
  const std::string fs_path(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  files::Opened opened = open_regular_file(path, fs_path);
  files::Fd fd(opened.fd);
  if (opened.size > kConfigTextLimit)
    raise(PyExc_ValueError, "Configuration file %R holds %lld bytes, more than the %lld bytes a configuration file may hold",
          path.ptr(), opened.size, kConfigTextLimit);
  py::object file = builtin_open.get()(py::int_(fd.release()), py::str(mode), py::arg("encoding") = encoding);
  py::object text;
  try {
    // A file that grew since it was measured is still read no further than the bound.
    text = file.attr("read")(py::int_(kConfigTextLimit + 1));
  } VMR_PASS_FORCED_UNWIND catch (...) {
    guard_exception([&] { file.attr("close")(); }, [](py::error_already_set&) {});
    throw;
  }
  file.attr("close")();
  if (PyObject_Length(text.ptr()) > kConfigTextLimit)
    raise(PyExc_ValueError, "Configuration file %R grew past the %lld bytes a configuration file may hold while it was read",
          path.ptr(), kConfigTextLimit);
  return text;
}

Py_ssize_t upload_chunk_bytes(py::handle basecfg) {
  constexpr long kMiB = 1024 * 1024;
  constexpr long kMaxChunkMb = 1000;
  py::object mb = basecfg.attr("cloud__upload_chunk_mb");
  long value = PyLong_AsLong(mb.ptr());
  if (value == -1 && PyErr_Occurred()) rethrow();
  if (value < 1 || value > kMaxChunkMb)
    raise(PyExc_ValueError, "The upload chunk size must be 1 to %ld MiB, not %R", kMaxChunkMb, mb.ptr());
  return static_cast<Py_ssize_t>(value) * kMiB;
}

}  // namespace vmr
