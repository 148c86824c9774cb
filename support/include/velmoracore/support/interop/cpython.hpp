// The interpreter's private functions the package uses, in one place. On the interpreter
// versions they are known to exist with these meanings (3.11 and 3.12) the calls go straight to
// them; elsewhere each has a fallback through the public API with the same results, so moving to
// another interpreter is a rebuild. The fallbacks of the case mappings, text helpers and integer
// conversions call into the host: they need the interpreter lock and may raise
// (py::error_already_set), where the private functions cannot fail. The fallbacks are always
// compiled (namespace `fallback`), so tests compare them with the private functions here.
// The calls whose form changed from one interpreter version to the next (finalisation, weak
// references) are here too, each chosen by the version it is built for.
#pragma once

#include <climits>
#include <cstddef>
#include <string>

#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/py.hpp"

#ifndef VMR_CPYTHON_PRIVATE
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
#define VMR_CPYTHON_PRIVATE 1
#else
#define VMR_CPYTHON_PRIVATE 0
#endif
#endif

namespace vmr::cpython {

// Sides of strip(), numbered as the host numbers them.
enum StripSide : int { strip_left = 0, strip_right = 1, strip_both = 2 };

// The public-API forms.
namespace fallback {


namespace detail {

inline py::object call_text_method(Py_UCS4 c, const char* method) {
  PyObject* s = PyUnicode_FromOrdinal(static_cast<int>(c));
  if (!s) throw py::error_already_set();
  PyObject* r = PyObject_CallMethod(s, method, nullptr);
  Py_DECREF(s);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

inline int mapped(Py_UCS4 c, const char* method, Py_UCS4* out) {
  py::object r = call_text_method(c, method);
  Py_ssize_t n = PyUnicode_GET_LENGTH(r.ptr());
  if (n > 3) n = 3;  // the host's full mappings give at most three code points
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = PyUnicode_READ_CHAR(r.ptr(), i);
  return static_cast<int>(n);
}

}  // namespace detail

inline int to_lower_full(Py_UCS4 c, Py_UCS4* out) { return detail::mapped(c, "lower", out); }
inline int to_upper_full(Py_UCS4 c, Py_UCS4* out) { return detail::mapped(c, "upper", out); }
inline int to_title_full(Py_UCS4 c, Py_UCS4* out) { return detail::mapped(c, "title", out); }
inline int to_folded_full(Py_UCS4 c, Py_UCS4* out) { return detail::mapped(c, "casefold", out); }
// Cased: lowercase, uppercase or titlecase (the public tests read the same property flags).
inline bool is_cased(Py_UCS4 c) { return Py_UNICODE_ISLOWER(c) || Py_UNICODE_ISUPPER(c) || Py_UNICODE_ISTITLE(c); }
// Case-ignorable: marks, format characters, modifiers and the word-inner punctuation.
inline bool is_case_ignorable(Py_UCS4 c) {
  switch (c) {
    case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4: case 0x2018: case 0x2019:
    case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default: break;
  }
  // imported without the caller's __import__ (formulas may run with an empty __builtins__)
  py::object category = vmr::import_module("unicodedata").attr("category")(py::reinterpret_steal<py::object>(
      PyUnicode_FromOrdinal(static_cast<int>(c))));
  std::string cat = py::str(category);
  return cat == "Mn" || cat == "Me" || cat == "Cf" || cat == "Lm" || cat == "Sk";
}
inline bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

inline PyObject* strip_chars(PyObject* text, StripSide side, PyObject* chars) {
  const char* method = side == strip_left ? "lstrip" : side == strip_right ? "rstrip" : "strip";
  return PyObject_CallMethod(text, method, "O", chars);
}
inline PyObject* join_array(PyObject* separator, PyObject* const* items, Py_ssize_t n) {
  PyObject* list = PyList_New(n);
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list, i, Py_NewRef(items[i]));
  PyObject* r = PyUnicode_Join(separator, list);
  Py_DECREF(list);
  return r;
}

inline int long_as_int(PyObject* v) {
  int overflow = 0;
  long n = PyLong_AsLongAndOverflow(v, &overflow);
  if (n == -1 && PyErr_Occurred()) return -1;
  if (overflow || n < INT_MIN || n > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
    return -1;
  }
  return static_cast<int>(n);
}
inline size_t long_num_bits(PyObject* v) {
  PyObject* r = PyObject_CallMethod(v, "bit_length", nullptr);
  if (!r) return static_cast<size_t>(-1);
  size_t bits = PyLong_AsSize_t(r);
  Py_DECREF(r);
  return bits;
}
inline int long_sign(PyObject* v) {
  PyObject* zero = PyLong_FromLong(0);
  if (!zero) throw py::error_already_set();
  int gt = PyObject_RichCompareBool(v, zero, Py_GT);
  int lt = gt == 0 ? PyObject_RichCompareBool(v, zero, Py_LT) : 0;
  Py_DECREF(zero);
  if (gt < 0 || lt < 0) throw py::error_already_set();
  return gt ? 1 : (lt ? -1 : 0);
}
inline PyObject* long_from_bytes(const unsigned char* bytes, size_t n, bool little_endian, bool is_signed) {
  PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes), static_cast<Py_ssize_t>(n));
  if (!b) return nullptr;
  PyObject* r = PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyLong_Type), "from_bytes", "Os", b,
                                    little_endian ? "little" : "big");
  Py_DECREF(b);
  if (!r || !is_signed) return r;
  // from_bytes's signed form takes a keyword; two's complement by hand keeps the call simple.
  if (n > 0 && (bytes[little_endian ? n - 1 : 0] & 0x80)) {
    PyObject* one = PyLong_FromLong(1);
    PyObject* bits = one ? PyLong_FromSize_t(n * 8) : nullptr;
    PyObject* span = bits ? PyNumber_Lshift(one, bits) : nullptr;
    PyObject* signed_value = span ? PyNumber_Subtract(r, span) : nullptr;
    Py_XDECREF(one);
    Py_XDECREF(bits);
    Py_XDECREF(span);
    Py_DECREF(r);
    return signed_value;
  }
  return r;
}

// Cuts a bytes object the caller alone holds (made by it, not shared yet) to its first `size`
// bytes. 0 on success; -1 with an error set and *bytes cleared.
inline int shrink_bytes(PyObject** bytes, Py_ssize_t size) {
  PyObject* cut = PyBytes_FromStringAndSize(PyBytes_AS_STRING(*bytes), size);
  Py_CLEAR(*bytes);
  if (!cut) return -1;
  *bytes = cut;
  return 0;
}

// What `type` and its bases define for `name` (an exact text), found along the method
// resolution order as attribute lookup finds it; nullptr when none does. Borrowed. With an
// exact text for a key the lookups run no code and cannot fail.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
  PyObject* mro = type->tp_mro;
  if (!mro) return nullptr;  // a type not readied yet
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
    // The host's own types keep their dictionaries outside tp_dict from 3.12 on; the type still
    // holds what is found after this reference goes.
    PyObject* dict = PyType_GetDict(base);
    PyObject* found = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
    Py_XDECREF(dict);
#else
    PyObject* dict = base->tp_dict;
    PyObject* found = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
#endif
    if (found || PyErr_Occurred()) return found;
  }
  return nullptr;
}

}  // namespace fallback

// Whether the interpreter has begun to end: threads can no longer take its lock, and what the
// package keeps may already be gone. Public from 3.13 on, private before.
inline bool is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether the weak reference `ref` still refers to `target`; runs no code, cannot fail.
inline bool weakly_refers_to(PyObject* ref, PyObject* target) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* now = nullptr;
  if (PyWeakref_GetRef(ref, &now) < 0) {
    PyErr_Clear();  // only for what is no weak reference, which no caller hands in
    return false;
  }
  const bool same = now == target;
  Py_XDECREF(now);
  return same;
#else
  return PyWeakref_GetObject(ref) == target;
#endif
}

// Whether what the weak reference `ref` referred to is gone.
inline bool weak_target_gone(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* now = nullptr;
  const int alive = PyWeakref_GetRef(ref, &now);
  Py_XDECREF(now);
  if (alive < 0) PyErr_Clear();
  return alive <= 0;
#else
  return PyWeakref_GetObject(ref) == Py_None;
#endif
}

#if VMR_CPYTHON_PRIVATE

// Full case mappings of one code point: the mapped code points go to `out` (room for 3), the
// count is returned.
inline int to_lower_full(Py_UCS4 c, Py_UCS4* out) { return _PyUnicode_ToLowerFull(c, out); }
inline int to_upper_full(Py_UCS4 c, Py_UCS4* out) { return _PyUnicode_ToUpperFull(c, out); }
inline int to_title_full(Py_UCS4 c, Py_UCS4* out) { return _PyUnicode_ToTitleFull(c, out); }
inline int to_folded_full(Py_UCS4 c, Py_UCS4* out) { return _PyUnicode_ToFoldedFull(c, out); }
inline bool is_cased(Py_UCS4 c) { return _PyUnicode_IsCased(c) != 0; }
inline bool is_case_ignorable(Py_UCS4 c) { return _PyUnicode_IsCaseIgnorable(c) != 0; }
// What str.isspace() says of one ASCII character.
inline bool is_ascii_space(unsigned char c) { return _Py_ascii_whitespace[c] != 0; }

// `text.strip(chars)` / lstrip / rstrip with a given `chars` text. New reference or nullptr.
inline PyObject* strip_chars(PyObject* text, StripSide side, PyObject* chars) {
  return _PyUnicode_XStrip(text, side, chars);
}
// `separator.join(items[:n])` over texts. New reference or nullptr.
inline PyObject* join_array(PyObject* separator, PyObject* const* items, Py_ssize_t n) {
  return _PyUnicode_JoinArray(separator, items, n);
}

// An int converted to a C int; -1 with OverflowError (or TypeError) set when it cannot be.
inline int long_as_int(PyObject* v) { return _PyLong_AsInt(v); }
// Bits of abs(v) (0 for 0); (size_t)-1 with OverflowError set when they do not fit.
inline size_t long_num_bits(PyObject* v) { return _PyLong_NumBits(v); }
// -1, 0 or 1 for an exact int or subclass.
inline int long_sign(PyObject* v) { return _PyLong_Sign(v); }
// An int from `n` bytes. New reference or nullptr.
inline PyObject* long_from_bytes(const unsigned char* bytes, size_t n, bool little_endian, bool is_signed) {
  return _PyLong_FromByteArray(bytes, n, little_endian ? 1 : 0, is_signed ? 1 : 0);
}
// Cuts a bytes object the caller alone holds to its first `size` bytes, in place where it can.
// 0 on success; -1 with an error set and *bytes cleared.
inline int shrink_bytes(PyObject** bytes, Py_ssize_t size) { return _PyBytes_Resize(bytes, size); }
// What `type` and its bases define for `name`, through the host's per-type cache. Borrowed.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

#else

using fallback::to_lower_full;
using fallback::to_upper_full;
using fallback::to_title_full;
using fallback::to_folded_full;
using fallback::is_cased;
using fallback::is_case_ignorable;
using fallback::is_ascii_space;
using fallback::strip_chars;
using fallback::join_array;
using fallback::long_as_int;
using fallback::long_num_bits;
using fallback::long_sign;
using fallback::long_from_bytes;
using fallback::shrink_bytes;
using fallback::type_lookup;

#endif

}  // namespace vmr::cpython
