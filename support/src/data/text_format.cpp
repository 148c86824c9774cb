#include "velmoracore/support/data/text_format.hpp"

#include "velmoracore/support/interop/errors.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace vmr {
namespace {

bool has_remainder_of(PyTypeObject* t, PyTypeObject& own) {
  return t->tp_as_number && t->tp_as_number->nb_remainder == own.tp_as_number->nb_remainder;
}

// The arguments as the host's formatting takes them one after the other.
class ArgumentReader {
 public:
  explicit ArgumentReader(PyObject* args) : args_(args) {
    if (args && PyTuple_Check(args)) {
      count_ = PyTuple_GET_SIZE(args);
      next_ = 0;
    }
  }
  // The next argument; nullptr when there is none left (`known` says whether that is certain).
  PyObject* next(bool& known) {
    known = args_ != nullptr;
    if (!args_ || next_ >= count_) return nullptr;
    ++next_;
    return count_ < 0 ? args_ : PyTuple_GET_ITEM(args_, next_ - 1);
  }

 private:
  PyObject* args_;
  Py_ssize_t count_ = -1, next_ = -2;  // a single argument: taken once
};

// A `*` count: the int's value, or nothing where the host refuses it (no int, or past a C count).
bool star_count(PyObject* v, long long& out) {
  if (!v || !PyLong_Check(v)) return false;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (out == -1 && PyErr_Occurred()) {
    // An int subclass whose value cannot be read: the host says so itself when it formats.
    discard_ordinary_error();
    return false;
  }
  return overflow == 0;
}

bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

// `args` nullptr: not known; `mapping`: the host takes keyed arguments from `args`.
template <class Read>
Py_ssize_t least_length(Read read, Py_ssize_t n, PyObject* args, bool mapping, Py_ssize_t limit) {
  // Counts saturate just past the limit, so no sum overflows.
  const long long cap = static_cast<long long>(limit) + 1;
  auto add = [cap](long long a, long long b) { return std::min(cap, a + b); };
  ArgumentReader reader(mapping ? nullptr : args);
  long long total = 0;
  Py_ssize_t i = 0;
  while (i < n && total < cap) {
    if (read(i++) != '%') continue;
    if (i >= n) break;
    if (read(i) == '%') {
      ++i;
      continue;
    }
    bool keyed = false;
    if (read(i) == '(') {
      if (args && !mapping) break;  // the host refuses a key without a mapping
      keyed = true;
      int depth = 1;
      for (++i; i < n && depth > 0; ++i) {
        if (read(i) == ')') --depth;
        else if (read(i) == '(') ++depth;
      }
    }
    bool alternate = false;
    for (; i < n; ++i) {
      const Py_UCS4 c = read(i);
      if (c != '-' && c != '+' && c != ' ' && c != '#' && c != '0') break;
      alternate = alternate || c == '#';
    }
    // A count from `*` or from digits; false where the host stops. A negative `*` width is a
    // width to the left; a negative `*` precision is none.
    auto count = [&](long long& out, bool precision) {
      out = 0;
      if (i < n && read(i) == '*') {
        ++i;
        if (keyed || mapping) return true;  // taken from the mapping's value: not known here
        bool known = false;
        PyObject* v = reader.next(known);
        if (!v) return !known;
        long long c = 0;
        if (!star_count(v, c)) return false;
        if (c < 0) c = precision ? 0 : (c == LLONG_MIN ? cap : -c);
        out = std::min(cap, c);
        return true;
      }
      for (; i < n && is_digit(read(i)); ++i) out = std::min(cap, out * 10 + static_cast<long long>(read(i) - '0'));
      return true;
    };
    long long width = 0, precision = 0;
    if (!count(width, false)) break;
    if (i < n && read(i) == '.') {
      ++i;
      if (!count(precision, true)) break;
    }
    if (i < n && (read(i) == 'h' || read(i) == 'l' || read(i) == 'L')) ++i;
    if (i >= n) break;
    const Py_UCS4 conversion = read(i++);
    if (!keyed && !mapping) {
      bool known = false;
      if (!reader.next(known) && known) break;  // not enough arguments: the host refuses
    }
    // Texts are cut to their precision; numbers are written with at least that many digits
    // (general ones only in the alternate form, which keeps trailing zeros).
    bool digits = false;
    switch (conversion) {
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'e': case 'E': case 'f': case 'F':
        digits = true;
        break;
      case 'g': case 'G':
        digits = alternate;
        break;
      default:
        break;
    }
    total = add(total, std::max(width, digits ? precision : 0));
  }
  return static_cast<Py_ssize_t>(std::min(total, cap));
}

}  // namespace

bool formats_with_percent(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  return has_remainder_of(t, PyUnicode_Type) || has_remainder_of(t, PyBytes_Type) ||
         has_remainder_of(t, PyByteArray_Type);
}

Py_ssize_t format_least_length(PyObject* format, PyObject* args, Py_ssize_t limit) {
  if (PyUnicode_Check(format)) {
    const int kind = PyUnicode_KIND(format);
    const void* data = PyUnicode_DATA(format);
    // The host takes any mapping but a tuple or a text as the source of keyed arguments.
    const bool mapping = args && PyMapping_Check(args) && !PyTuple_Check(args) && !PyUnicode_Check(args);
    return least_length([&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); }, PyUnicode_GET_LENGTH(format),
                        args, mapping, limit);
  }
  const char* bytes = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_Check(format)) {
    bytes = PyBytes_AS_STRING(format);
    n = PyBytes_GET_SIZE(format);
  } else if (PyByteArray_Check(format)) {
    bytes = PyByteArray_AS_STRING(format);
    n = PyByteArray_GET_SIZE(format);
  } else {
    return 0;
  }
  // bytes formatting takes a mapping only if it can be subscripted and is no tuple, bytes or text.
  const bool mapping = args && Py_TYPE(args)->tp_as_mapping && Py_TYPE(args)->tp_as_mapping->mp_subscript &&
                       !PyTuple_Check(args) && !PyBytes_Check(args) && !PyUnicode_Check(args) &&
                       !PyByteArray_Check(args);
  return least_length([&](Py_ssize_t i) { return static_cast<Py_UCS4>(static_cast<unsigned char>(bytes[i])); }, n,
                      args, mapping, limit);
}

}  // namespace vmr
