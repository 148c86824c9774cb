/*
 * Writes files and folders beside their target until a commit, and reads text files whole,
 * configuration files only up to a size bound. FileBeside creates its file in the constructor,
 * file() wraps the descriptor in a Python file, and commit() closes that wrapper before
 * committing; leaving without a commit gives the new file up. Error codes from the file layer are
 * raised with the path the caller gave.
 */
#include "velmoracore/support/interop/files.hpp"

#include <fcntl.h>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/texts.hpp"

namespace vmr {
namespace {

constinit Import builtin_open{"builtins", "open"};

}  // namespace

std::string fs_path_of(py::handle path) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &encoded)) rethrow();
  // `held` owns the bytes object while its contents are copied. The converter takes str, bytes and
  // path-like objects and refuses an embedded null.
  py::object held = py::reinterpret_steal<py::object>(encoded);
  return std::string(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
}

FileBeside::FileBeside(py::handle target, long final_mode) : target_(py::reinterpret_borrow<py::object>(target)) {
  const std::string given = fs_path_of(target);
  // -1 stands for no exact mode and goes with ReadOnly::refused; a mode such as 0644 (420) is
  // passed on as it is and goes with ReadOnly::replaced.
  const int exact = final_mode == kPlainWriteMode ? -1 : static_cast<int>(final_mode);
  const files::ReadOnly read_only = exact < 0 ? files::ReadOnly::refused : files::ReadOnly::replaced;
  if (int err = without_lock([&] { return made_.create(given, exact, ".tmp", read_only); }))
    raise_os_error(err, target_);
}

FileBeside::~FileBeside() {
  if (file_) {
    // The destructor may run while a Python error is pending, so that error is set aside and put
    // back after close(), which could otherwise overwrite it.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* r = PyObject_CallMethod(file_.ptr(), "close", nullptr);
    if (r) {
      Py_DECREF(r);
    } else if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
      PyErr_Clear();  // a file given up: its buffered rest goes with it
    } else {
      PyErr_WriteUnraisable(file_.ptr());  // an interrupt here cannot go up through a destructor
    }
    PyErr_Restore(type, value, trace);
  }
  made_.discard();
}

// The Python file is made on the first call; later calls return the same one and ignore their mode
// and encoding. With closefd false, closing it leaves the descriptor open for made_.
py::object FileBeside::file(const char* mode, py::handle encoding) {
  if (!file_)
    file_ = builtin_open.get()(py::int_(made_.fd()), py::str(mode), py::arg("encoding") = encoding,
                               py::arg("closefd") = false);
  return file_;
}

void FileBeside::commit() {
  if (file_) {
    // Closing flushes Python's buffer, so it must precede made_.commit(); if it fails, nothing is
    // committed. Moving file_ out first keeps the destructor from closing it again.
    py::object opened = std::move(file_);
    opened.attr("close")();
  }
  if (int err = without_lock([&] { return made_.commit(); })) raise_os_error(err, target_);
}

void write_file_beside(py::handle target, py::handle text, long final_mode) {
  FileBeside made(target, final_mode);
  made.file("w").attr("write")(text);
  made.commit();
}

FolderBeside::FolderBeside(py::handle target) : target_(py::reinterpret_borrow<py::object>(target)) {
  const std::string given = fs_path_of(target);
  if (int err = without_lock([&] { return made_.create(given); })) raise_os_error(err, target_);
}

py::str FolderBeside::inside(const char* name) const {
  const std::string path = made_.path() + "/" + name;
  PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!decoded) rethrow();
  return py::reinterpret_steal<py::str>(decoded);
}

void FolderBeside::commit(py::handle file) {
  const std::string inner = fs_path_of(file);
  if (int err = without_lock([&] { return made_.commit(inner); })) raise_os_error(err, target_);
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
  files::Opened opened = open_regular_file(path, fs_path_of(path));
  files::Fd fd(opened.fd);
  if (opened.size > kConfigTextLimit)
    raise(PyExc_ValueError, "Configuration file %R holds %lld bytes, more than the %lld bytes a configuration file may hold",
          path.ptr(), opened.size, kConfigTextLimit);
  // release() hands the descriptor to the Python file, which closes it, as closefd keeps its
  // default.
  py::object file = builtin_open.get()(py::int_(fd.release()), py::str(mode), py::arg("encoding") = encoding);
  py::object text;
  try {
    // A file that grew since it was measured is still read no further than the bound.
    text = file.attr("read")(py::int_(kConfigTextLimit + 1));
  } VMR_PASS_FORCED_UNWIND catch (...) {
    // A failing close() is dropped here so that the read's own error is the one that goes up.
    guard_exception([&] { file.attr("close")(); }, [](py::error_already_set&) {});
    throw;
  }
  file.attr("close")();
  // One more than the bound was asked for, so a text of exactly the bound passes and a longer one
  // shows. In text mode this counts characters, not bytes.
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
  // -1 is both the error mark and a possible value; a real -1 goes on to the range check.
  if (value == -1 && PyErr_Occurred()) rethrow();
  if (value < 1 || value > kMaxChunkMb)
    raise(PyExc_ValueError, "The upload chunk size must be 1 to %ld MiB, not %R", kMaxChunkMb, mb.ptr());
  // A setting of 8 gives 8388608 bytes.
  return static_cast<Py_ssize_t>(value) * kMiB;
}

}  // namespace vmr
