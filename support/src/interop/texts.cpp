#include "velmoracore/support/interop/texts.hpp"

#include <cerrno>

#include "velmoracore/support/interop/errors.hpp"

namespace vmr {

std::string utf8(py::handle value) {
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(value.ptr(), &n)) return std::string(p, static_cast<size_t>(n));
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) rethrow();
  PyErr_Clear();
  PyObject* raw = PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass");
  if (!raw) rethrow();
  py::object hold = py::reinterpret_steal<py::object>(raw);
  return std::string(PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw)));
}

py::str text(const std::string& s) {
  PyObject* t = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!t) rethrow();
  return py::reinterpret_steal<py::str>(t);
}

std::string fs_form(py::handle path) {
  PyObject* raw = PyUnicode_EncodeFSDefault(path.ptr());
  if (!raw) rethrow();
  py::object hold = py::reinterpret_steal<py::object>(raw);
  std::string out(PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw)));
  if (out.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
  return out;
}

void raise_os_error(int err, py::handle path) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  rethrow();
}

}  // namespace vmr
