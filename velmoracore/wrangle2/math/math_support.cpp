#include "math_support.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "bounds.hpp"
#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle2::math {

py::object call(py::handle fn, py::handle a, py::handle b) {
  PyObject* args[] = {a.ptr(), b.ptr()};
  return own(PyObject_Vectorcall(fn.ptr(), args, 2, nullptr));
}

bool truth(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) vmr::rethrow();
  return t != 0;
}

namespace {

constinit vmr::Import range_index{"pandas", "RangeIndex"};
constinit vmr::Import fraction_type{"fractions", "Fraction"};
constinit vmr::Import numpy_generic{"numpy", "generic"};
constinit vmr::Import numpy_integer{"numpy", "integer"};

bool is_default_range(py::handle index, Py_ssize_t n) {
  const int r = PyObject_IsInstance(index.ptr(), range_index.ptr());
  if (r < 0) vmr::rethrow();
  if (!r) return false;
  return index.attr("start").cast<Py_ssize_t>() == 0 && index.attr("step").cast<Py_ssize_t>() == 1 &&
         py::len(index) == static_cast<size_t>(n);
}

}  // namespace

void line_up_by_position(py::object& a, py::object& b) {
  if (!is_pandas_series(a) || !is_pandas_series(b)) return;
  const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(a));
  if (static_cast<Py_ssize_t>(py::len(b)) != n) return;
  py::object ia = a.attr("index"), ib = b.attr("index");
  if (ia.is(ib) || truth(ia.attr("equals")(ib))) return;
  if (is_default_range(ia, n) && !is_default_range(ib, n))
    a = a.attr("to_numpy")();
  else
    b = b.attr("to_numpy")();
}

namespace {

[[noreturn]] void too_large(const char* formula) {
  vmr::raise(PyExc_OverflowError, "%s result too large (more than %lld bits)", formula, kMaxExactBits);
}

// A fraction or a subclass of it (a type test: no virtual subclasses, none of which the host's
// power would treat as a fraction).
bool is_fraction(PyObject* v) {
  if (PyLong_Check(v) || PyFloat_Check(v)) return false;
  return PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(fraction_type.ptr())) != 0;
}

bool is_numpy_integer(PyObject* v) {
  if (PyLong_Check(v) || PyFloat_Check(v)) return false;
  return PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(numpy_integer.ptr())) != 0;
}

// Bits of |x| for an int; a magnitude whose bit count does not fit a size is surely too large.
int64_t magnitude_bits(PyObject* x, const char* formula) {
  py::object magnitude = own(PyNumber_Absolute(x));
  const size_t bits = vmr::cpython::long_num_bits(magnitude.ptr());
  if (bits == static_cast<size_t>(-1) && PyErr_Occurred()) {
    vmr::discard_ordinary_error();
    too_large(formula);
  }
  return static_cast<int64_t>(bits);
}

// x ** e of an exact part (an int, or the numerator or denominator of a fraction) with |e| =
// `exponent` is refused when its result would pass the bound.
void check_exact_power(PyObject* x, PyObject* exponent, const char* formula) {
  const int64_t bits = magnitude_bits(x, formula);
  if (bits <= 1) return;  // 0, 1 and -1 stay small
  int overflow = 0;
  const long long e = PyLong_AsLongLongAndOverflow(exponent, &overflow);
  if (e == -1 && PyErr_Occurred()) vmr::rethrow();
  if (overflow || (bits - 1) > kMaxExactBits / std::max(e, 1LL)) too_large(formula);
}

// The bits of an exact number's numerator and denominator (an int's denominator has none); nothing
// for any other value (floats, numpy's fixed-width numbers and the like stay small).
std::optional<std::pair<int64_t, int64_t>> exact_bits(PyObject* v, const char* formula) {
  if (PyLong_Check(v)) return std::pair<int64_t, int64_t>{magnitude_bits(v, formula), 0};
  if (!is_fraction(v)) return std::nullopt;
  py::handle f(v);
  py::object num = f.attr("numerator"), den = f.attr("denominator");
  if (!PyLong_Check(num.ptr()) || !PyLong_Check(den.ptr())) return std::nullopt;
  return std::pair<int64_t, int64_t>{magnitude_bits(num.ptr(), formula), magnitude_bits(den.ptr(), formula)};
}

// A product's bits are at least the operands' bits summed, less one.
void check_product_pair(PyObject* a, PyObject* b, const char* formula) {
  const auto x = exact_bits(a, formula);
  if (!x) return;
  const auto y = exact_bits(b, formula);
  if (!y) return;
  if (x->first + y->first - 1 > kMaxExactBits || x->second + y->second - 1 > kMaxExactBits) too_large(formula);
}

// A single value numpy's power keeps as a host object, so that the host's power computes it.
bool kept_as_host_object(PyObject* v) {
  if (PyLong_Check(v) || PyFloat_Check(v) || PyComplex_Check(v)) return false;
  return !vmr::is_instance(v, numpy_generic.get());
}

}  // namespace

void check_power(py::handle base, py::handle exponent, const char* formula) {
  PyObject* n = base.ptr();
  PyObject* p = exponent.ptr();
  // The exponent's whole value; a fraction that is no whole number gives a float power.
  py::object whole;
  bool fraction_exponent = false;
  if (PyLong_Check(p)) {
    whole = py::reinterpret_borrow<py::object>(p);
  } else if (is_fraction(p)) {
    if (!vmr::equal(exponent.attr("denominator"), py::int_(1))) return;
    whole = exponent.attr("numerator");
    fraction_exponent = true;
  } else {
    return;
  }
  if (!PyLong_Check(whole.ptr())) return;
  const int sign = vmr::cpython::long_sign(whole.ptr());
  py::object magnitude = own(PyNumber_Absolute(whole.ptr()));
  if (PyLong_Check(n)) {
    // An int to a negative int power is a float; to a negative whole fraction, an exact fraction.
    if (sign > 0 || (sign < 0 && fraction_exponent)) check_exact_power(n, magnitude.ptr(), formula);
  } else if (is_fraction(n)) {
    // A fraction raises its numerator and denominator (swapped for a negative exponent).
    check_exact_power(base.attr("numerator").ptr(), magnitude.ptr(), formula);
    check_exact_power(base.attr("denominator").ptr(), magnitude.ptr(), formula);
  } else if (fraction_exponent && is_numpy_integer(n)) {
    // numpy hands a power it cannot compute itself to the host with the base as a host int.
    py::object as_int = own(PyNumber_Index(n));
    check_exact_power(as_int.ptr(), magnitude.ptr(), formula);
  }
}

void check_power_cells(py::handle col, py::handle p, const char* formula) {
  const Operand kc = operand_of(col), kp = operand_of(p);
  const bool through_host = kc == Operand::objects || kp == Operand::objects ||
                            (kc == Operand::single && kept_as_host_object(col.ptr())) ||
                            (kp == Operand::single && kept_as_host_object(p.ptr()));
  if (!through_host) return;
  for_each_cell_pair(col, p, [&](PyObject* x, PyObject* y) { check_power(x, y, formula); });
}

void check_product(py::handle a, py::handle b, const char* formula) {
  const Operand ka = operand_of(a), kb = operand_of(b);
  if (ka == Operand::single && kb == Operand::single) return check_product_pair(a.ptr(), b.ptr(), formula);
  // Only object columns hold host numbers; numpy's own integers wrap.
  if (ka != Operand::objects && kb != Operand::objects) return;
  for_each_cell_pair(a, b, [&](PyObject* x, PyObject* y) { check_product_pair(x, y, formula); });
}

void check_host_power(py::handle base, py::handle exponent) {
  if (operand_of(base) == Operand::single && operand_of(exponent) == Operand::single) return check_power(base, exponent);
  // On columns the host's power is numpy's, which hands object cells to the host's.
  check_power_cells(base, exponent);
}

py::object numpy_decimals(py::handle d) {
  if (!PyIndex_Check(d.ptr())) return py::reinterpret_borrow<py::object>(d);
  py::object index = own(PyNumber_Index(d.ptr()));
  int overflow = 0;
  const long long k = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (k == -1 && PyErr_Occurred()) vmr::rethrow();
  // Past the C int too: the host's round answers any count, and so must the column.
  if (overflow > 0 || k > 400) return own(PyLong_FromLong(400));
  if (overflow < 0 || k < -400) return own(PyLong_FromLong(-400));
  return py::reinterpret_borrow<py::object>(d);
}

py::array_t<double> new_doubles(Py_ssize_t n) { return py::array_t<double>(n); }

double cell_to_double(PyObject* v) {
  if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
  if (v == Py_None) return Py_NAN;
  if (PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v)) {
    const char* s = static_cast<const char*>(PyUnicode_DATA(v));
    const char* end = s + PyUnicode_GET_LENGTH(v);
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (s < end && space(*s)) ++s;
    while (end > s && space(end[-1])) --end;
    if (s < end && !std::memchr(s, '_', static_cast<size_t>(end - s))) {
      char* stop = nullptr;
      const double d = PyOS_string_to_double(s, &stop, nullptr);
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
      } else if (stop == end) {
        return d;
      }
    }
    // Anything unusual: the host's own conversion, for its value or its exact error.
  }
  PyObject* f = PyNumber_Float(v);
  if (!f) vmr::rethrow();
  const double d = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return d;
}

}  // namespace wrangle2::math
