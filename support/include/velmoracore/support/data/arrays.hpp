// numpy arrays made and filled from C++ without a Python call per element.
#pragma once

#include <pybind11/numpy.h>

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// Makes pybind11's table of numpy's C functions for this module now. pybind11 makes it on first use,
// importing numpy through the current frame's __import__; a formula runs in a frame whose builtins
// are empty, so a first use inside one fails (KeyError: '__import__'). A module whose functions
// formulas call makes it when it loads, after pandas (and so numpy) is loaded.
void make_numpy_api();

// A one-dimensional object array of `n` cells, all NULL (numpy reads a NULL cell as None until
// the caller stores a new reference in it).
py::array new_object_array(Py_ssize_t n);

// numpy's object dtype, for result constructors: handing pandas the dtype itself skips its
// parsing of the text "O" on every call.
py::dtype object_dtype();

// numpy.float64(d), made without a call into Python: numpy's double scalar is a subclass of the
// host float with the same layout, filled as numpy fills one.
py::object numpy_float64(double d);

// An object array of `n` cells that all hold `value`.
py::array object_array_filled(Py_ssize_t n, py::handle value);

// A one-dimensional numpy array of fixed-width texts (dtype kind 'U', what numpy.where makes of two
// texts) as the object array `astype(object)` gives, cell for cell equal, where a text seen a
// moment before is the same object again: a column of a few distinct texts then holds a few text
// objects, not one per row. An empty object for anything else (other dtypes, other shapes, texts
// of the other byte order).
py::object fixed_texts_as_objects(py::handle value);

}  // namespace vmr
