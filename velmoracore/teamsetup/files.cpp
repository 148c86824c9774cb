// Plain file work of the cache. Paths arrive as texts; the file system calls run without the
// interpreter lock, and a failure becomes the host's OSError of the right kind, naming the path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "teamsetup.hpp"
#include "velmoracore/support/files/local_files.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/gil.hpp"

namespace teamsetup {
namespace {

// Does the file system work below the cache: existence tests, whole-file reads and writes,
// deletion and folder listing. A public function first turns the Python path into bytes, then
// makes its system calls in a without_lock block that touches C++ data only, and builds Python
// results or raises after the block. Failures that are reported leave the block as error codes,
// because no Python exception may be created without the lock.
constinit vmr::Import os_fsencode{"os", "fsencode"};

// os.fsencode restores bytes that were escaped when a name was decoded, so a name from
// folder_entries leads back to the same file.
std::string fs_bytes(py::handle path) {
  py::bytes encoded = os_fsencode.get()(path);
  return std::string(encoded);
}

[[noreturn]] void raise_errno(int code, py::handle path) {
  py::object held = py::reinterpret_borrow<py::object>(path);
  // Set directly before the call that reads it. Python picks the subclass from the code: ENOENT
  // becomes FileNotFoundError.
  errno = code;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, held.ptr());
  vmr::rethrow();
}

// Reads at most kMaxTextBytes of the file; 0 or the errno of the failure.
int read_bytes(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The code is passed in before close runs, so a change of errno by close cannot hide the first
  // failure.
  auto fail = [fd](int code) {
    ::close(fd);
    return code;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  // Opening a folder for reading succeeds, so it has to be recognised here.
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (st.st_size > kMaxTextBytes) return fail(EFBIG);
  out.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  for (;;) {
    // An unchanged file comes here too: 10 bytes fill the buffer, it grows to 4106, the next read
    // returns 0, and the final resize cuts it back to 10.
    if (have == out.size()) {
      if (out.size() > static_cast<size_t>(kMaxTextBytes)) return fail(EFBIG);
      out.resize(out.size() + 4096);  // the file grew since fstat
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  ::close(fd);
  // Growth goes in steps of 4096, so the last step can pass the limit before the end is seen; this
  // catches it.
  return have > static_cast<size_t>(kMaxTextBytes) ? EFBIG : 0;
}

// CR LF and lone CR become LF, as the host's text mode reads them.
void normalise_line_ends(std::string& s) {
  // Rewrites in place, as w never overtakes r: "a\r\nb\rc" becomes "a\nb\nc" and shrinks from 6 to
  // 5 characters.
  size_t w = 0;
  for (size_t r = 0; r < s.size(); ++r) {
    char c = s[r];
    if (c == '\r') {
      if (r + 1 < s.size() && s[r + 1] == '\n') ++r;
      c = '\n';
    }
    s[w++] = c;
  }
  s.resize(w);
}

}  // namespace

bool path_exists(py::handle path) {
  const std::string p = fs_bytes(path);
  return vmr::without_lock([&] {
    struct stat st {};
    // Any failure of stat counts as missing, including a denied folder or a link whose target is
    // gone.
    return ::stat(p.c_str(), &st) == 0;
  });
}

py::str read_text(py::handle path) {
  const std::string p = fs_bytes(path);
  std::string data;
  const int code = vmr::without_lock([&] {
    int c = read_bytes(p, data);
    // Works on bytes before decoding; CR and LF never occur inside a longer UTF-8 sequence, so no
    // character is split.
    if (c == 0) normalise_line_ends(data);
    return c;
  });
  if (code != 0) raise_errno(code, path);
  PyObject* text = PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict");
  if (!text) vmr::rethrow();
  return py::reinterpret_steal<py::str>(text);
}

void write_text(py::handle path, py::handle text) {
  if (!PyUnicode_Check(text.ptr()))
    vmr::raise(PyExc_TypeError, "write() argument must be str, not %.200s", Py_TYPE(text.ptr())->tp_name);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);  // a lone surrogate fails here, before any file is made
  if (!utf8) vmr::rethrow();
  // Copied so that the block without the lock does not depend on the Python string's buffer.
  std::string data(utf8, static_cast<size_t>(size));
  const std::string target = fs_bytes(path);
  const int code = vmr::without_lock([&] { return vmr::files::replace_file(target, data.data(), data.size()); });
  if (code != 0) raise_errno(code, path);
}

void remove_file(py::handle path) {
  const std::string p = fs_bytes(path);
  const int code = vmr::without_lock([&] { return ::unlink(p.c_str()) == 0 ? 0 : errno; });
  if (code != 0) raise_errno(code, path);
}

void remove_empty_folder(py::handle path) {
  const std::string p = fs_bytes(path);
  const int code = vmr::without_lock([&] { return ::rmdir(p.c_str()) == 0 ? 0 : errno; });
  if (code != 0) raise_errno(code, path);
}

void make_folders(py::handle path) {
  const std::string p = fs_bytes(path);
  const std::error_code failure = vmr::without_lock([&] {
    std::error_code ec;
    // An existing folder is no error. The error_code form reports failures without throwing while
    // the lock is released.
    std::filesystem::create_directories(p, ec);
    return ec;
  });
  if (failure) raise_errno(failure.value(), path);
}

py::list folder_entries(py::handle path) {
  const std::string p = fs_bytes(path);
  std::vector<std::string> names;
  const int code = vmr::without_lock([&] {
    DIR* dir = ::opendir(p.c_str());
    if (!dir) return errno;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
      errno = 0;
    }
    // Saved before closedir, which may change it.
    const int c = errno;
    ::closedir(dir);
    return c;
  });
  if (code != 0) raise_errno(code, path);
  py::list result;
  for (const std::string& name : names) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!text) vmr::rethrow();
    result.append(py::reinterpret_steal<py::object>(text));
  }
  return result;
}

}  // namespace teamsetup
