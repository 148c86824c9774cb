// The host's printf-style formatting (`format % args` of a text, bytes or bytearray format): how
// long the format itself makes the result, read before the host builds it.
#pragma once

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// Whether `v` % anything is the host's own formatting of v: a text, bytes or bytearray (or a
// subclass of one that keeps its formatting).
bool formats_with_percent(PyObject* v);

// The least length of `format % args` that the widths and precisions of the format force, whatever
// the arguments' own texts: each conversion gives at least its width, and a number conversion at
// least its precision (digits zero-filled or written after the point). A `*` reads its count from
// `args` as the host does (the next item of a tuple, or `args` itself); `args` may be nullptr when
// it is not known, and a count that is not known counts 0. Reading stops where the host would
// refuse the format or its arguments, and once the length passes `limit`. No host code runs.
Py_ssize_t format_least_length(PyObject* format, PyObject* args, Py_ssize_t limit);

}  // namespace vmr
