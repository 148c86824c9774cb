// The scalar forms of the math formulas: one row's values in, one host value out. They run once
// per row, so they work on host objects through the C API and reach `math` and the other modules
// through cached lookups.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bounds.hpp"
#include "engines.hpp"
#include "math_digits.hpp"
#include "math_forms.hpp"
#include "math_support.hpp"
#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle2::math {
namespace {

using vmr::Args;
using vmr::Check;
using vmr::star_args;

py::object small_int(long v) { return own(PyLong_FromLong(v)); }

py::object with(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b) {
  return own(op(a.ptr(), b.ptr()));
}

bool compare(py::handle a, py::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) vmr::rethrow();
  return r != 0;
}

constexpr double kPi = 3.141592653589793;

py::object to_float(double d) { return own(PyFloat_FromDouble(d)); }

// ---- One-value functions -------------------------------------------------------------------

constexpr char kFloor[] = "floor", kCeil[] = "ceil", kExp[] = "exp", kSqrt[] = "sqrt", kLog10[] = "log10",
               kLog2[] = "log2", kRadians[] = "radians", kDegrees[] = "degrees", kCos[] = "cos", kTan[] = "tan",
               kAtan[] = "atan", kAsin[] = "asin", kAcos[] = "acos", kSin[] = "sin", kSinh[] = "sinh",
               kCosh[] = "cosh", kTanh[] = "tanh", kAsinh[] = "asinh", kAcosh[] = "acosh", kAtanh[] = "atanh",
               kTrunc[] = "trunc";

// The value handed to `math` as received: the host function converts and refuses.
template <const char* Fn>
py::object math_as_received(const Args& a) {
  static constinit vmr::Import fn{"math", Fn};
  return call(fn.get(), a[0]);
}

// Parameters declared float arrive converted; `math` gets a new float of that value.
template <const char* Fn>
py::object math_float_first(const Args& a) {
  static constinit vmr::Import fn{"math", Fn};
  return call(fn.get(), to_float(a.real(0)));
}

py::object abs_(const Args& a) { return own(PyNumber_Absolute(a[0].ptr())); }

py::object sign(const Args& a) {
  py::object zero = small_int(0);
  if (compare(a[0], zero, Py_GT)) return small_int(1);
  if (compare(a[0], zero, Py_LT)) return small_int(-1);
  return zero;  // zero, negative zero and NaN
}

py::object negative(const Args& a) { return with(PyNumber_Multiply, a[0], small_int(-1)); }

// Given a column (pandas, numpy or Dask) the host's power is numpy's, which squares its object
// cells with the host's: each cell is bounded as a value alone is.
py::object square(const Args& a) {
  if (std::optional<py::object> lazy = on_dask_partitions("vmr_square", a)) return *lazy;
  py::object two = small_int(2);
  if (operand_of(a[0]) == Operand::single) check_power(a[0], two, "SQUARE");
  else check_power_cells(a[0], two, "SQUARE");
  return own(PyNumber_Power(a[0].ptr(), two.ptr(), Py_None));
}

// The cube root as the column form's own `cbrt` computes it, so that both forms give the same
// digits (64 gives 4.0, where raising to the power 1/3 gives 3.9999999999999996).
py::object cbrt(const Args& a) {
  static constinit vmr::Import numpy_cbrt{"numpy", "cbrt"};
  const double d = PyFloat_AsDouble(a[0].ptr());
  if (d == -1.0 && PyErr_Occurred()) vmr::rethrow();
  py::object root = call(numpy_cbrt.get(), to_float(d));
  return to_float(PyFloat_AsDouble(root.ptr()));
}

py::object ln(const Args& a) {
  static constinit vmr::Import log{"math", "log"}, e{"math", "e"};
  return call(log.get(), a[0], e.get());
}

// Rounds toward zero, as the column form's `fix` does (-2.5 gives -2).
py::object fix(const Args& a) { return math_as_received<kTrunc>(a); }

// The non-negative whole number that factorial accepts: an int, or a float with an integral value
// (as the host's factorial took them before it refused floats); numpy's narrower floats, a float32
// column's cells, as its float64 ones.
py::object factorial_operand(py::handle x) {
  static constinit vmr::Import numpy_floating{"numpy", "floating"};
  PyTypeObject* t = Py_TYPE(x.ptr());
  const bool other_float = !PyIndex_Check(x.ptr()) && t->tp_as_number && t->tp_as_number->nb_float &&
                           vmr::is_instance(x, numpy_floating.get());
  if (PyFloat_Check(x.ptr()) || other_float) {
    const double d = PyFloat_AsDouble(x.ptr());
    if (d == -1.0 && PyErr_Occurred()) vmr::rethrow();
    if (!std::isfinite(d) || d != std::floor(d)) vmr::raise(PyExc_ValueError, "factorial() only accepts integral values");
    if (d < 0) vmr::raise(PyExc_ValueError, "factorial() not defined for negative values");
    return own(PyLong_FromDouble(d));
  }
  py::object n = own(PyNumber_Index(x.ptr()));
  if (compare(n, small_int(0), Py_LT)) vmr::raise(PyExc_ValueError, "factorial() not defined for negative values");
  return n;
}

// 0! .. 170!, each the nearest double of the exact factorial.
const std::array<double, 171>& factorials() {
  static const std::array<double, 171> table = [] {
    std::array<double, 171> t{};
    py::object f = small_int(1);
    t[0] = 1.0;
    for (long k = 1; k <= 170; ++k) {
      f = with(PyNumber_Multiply, f, small_int(k));
      t[k] = PyLong_AsDouble(f.ptr());
    }
    return t;
  }();
  return table;
}

py::object fact(const Args& a) {
  py::object n = factorial_operand(a[0]);
  int overflow = 0;
  const long long k = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (k == -1 && PyErr_Occurred()) vmr::rethrow();
  // From 171 on the factorial has no float; say so before computing it.
  if (overflow || k > 170) vmr::raise(PyExc_OverflowError, "int too large to convert to float");
  return to_float(factorials()[static_cast<size_t>(k)]);
}

// ---- Two-argument arithmetic ---------------------------------------------------------------

py::object subtract(const Args& a) { return with(PyNumber_Subtract, a[0], a[1]); }
py::object multiply(const Args& a) {
  if (std::optional<py::object> lazy = on_dask_partitions("vmr_multiply", a)) return *lazy;
  check_repetition(a[0], a[1], "MULTIPLY");
  check_product(a[0], a[1], "MULTIPLY");
  return with(PyNumber_Multiply, a[0], a[1]);
}
py::object divide(const Args& a) { return with(PyNumber_TrueDivide, a[0], a[1]); }
py::object add(const Args& a) { return with(PyNumber_Add, a[0], a[1]); }
// The host's remainder, which formats a text (or bytes) on the left: bounded as MOD is.
py::object remainder(const Args& a) {
  // A Dask column of formats formats each of its cells; a single format takes the column whole.
  if (std::optional<py::object> lazy = on_dask_partitions("vmr_remainder", a, 0)) return *lazy;
  check_formatting(a[0], a[1], "REMAINDER");
  return with(PyNumber_Remainder, a[0], a[1]);
}

py::object gcd(const Args& a) {
  static constinit vmr::Import fn{"math", "gcd"};
  return call(fn.get(), a[0], a[1]);
}

py::object lcm(const Args& a) {
  static constinit vmr::Import fn{"math", "lcm"};
  return call(fn.get(), a[0], a[1]);
}

py::object hypot(const Args& a) {
  static constinit vmr::Import fn{"math", "hypot"};
  return call(fn.get(), a[0], a[1]);
}

py::object heaviside(const Args& a) {
  py::object zero = small_int(0);
  if (compare(a[0], zero, Py_LT)) return zero;
  if (compare(a[0], zero, Py_EQ)) return py::reinterpret_borrow<py::object>(a[1]);
  if (compare(a[0], zero, Py_GT)) return small_int(1);
  return py::none();
}

// ---- Sums and products ---------------------------------------------------------------------

template <long Start, PyObject* (*Op)(PyObject*, PyObject*)>
py::object fold(const Args& a) {
  py::object result = small_int(Start);
  for (py::handle x : a.rest()) result = with(Op, result, x);
  return result;
}

// A text or list in the product is repeated by the numbers after it: bounded as MULTIPLY is.
py::object product(const Args& a) {
  if (std::optional<py::object> lazy = on_dask_partitions("vmr_product", a)) return *lazy;
  py::object result = small_int(1);
  for (py::handle x : a.rest()) {
    check_repetition(result, x, "PRODUCT");
    check_product(result, x, "PRODUCT");
    result = with(PyNumber_InPlaceMultiply, result, x);
  }
  return result;
}

// NaN counts as the fold's own start value; a value without a float value fails the NaN test.
template <long Skip, PyObject* (*Op)(PyObject*, PyObject*)>
py::object nan_fold(const Args& a) {
  py::object result = small_int(Skip);
  py::object skip = small_int(Skip);
  for (py::handle x : a.rest()) {
    const double d = PyFloat_AsDouble(x.ptr());
    if (d == -1.0 && PyErr_Occurred()) vmr::rethrow();
    result = with(Op, result, std::isnan(d) ? skip : py::reinterpret_borrow<py::object>(x));
  }
  return result;
}

py::object sumsq(const Args& a) {
  py::object result = small_int(0), two = small_int(2);
  for (py::handle x : a.rest()) {
    check_power(x, two, "SUMSQ");
    py::object sq = own(PyNumber_Power(x.ptr(), two.ptr(), Py_None));
    result = with(PyNumber_InPlaceAdd, result, sq);
  }
  return result;
}

double as_double_or_inf(py::handle n) {
  const double d = PyLong_AsDouble(n.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    vmr::discard_ordinary_error();
    return HUGE_VAL;
  }
  return d;
}

// (a1 + ... + an)! / (a1! ... an!), as the product of binomials C(a1 + ... + ai, ai), each exact.
// A lower bound of the result's size makes values whose result has no float fail at once.
py::object multinomial(const Args& a) {
  static constinit vmr::Import comb{"math", "comb"};
  py::object sums = small_int(0);
  std::vector<py::object> parts;
  for (py::handle x : a.rest()) {
    sums = with(PyNumber_InPlaceAdd, sums, x);
    parts.push_back(factorial_operand(x));
  }
  factorial_operand(sums);
  const char* too_large = "integer division result too large for a float";
  py::object running = small_int(0);
  double log_lower = 0.0;
  for (const py::object& part : parts) {
    running = with(PyNumber_Add, running, part);
    py::object rest = with(PyNumber_Subtract, running, part);
    const double k = std::min(as_double_or_inf(part), as_double_or_inf(rest));
    if (k > 0) log_lower += k * std::log(as_double_or_inf(running) / k);  // C(n, k) >= (n / k)^k
    if (log_lower > 710.0) vmr::raise(PyExc_OverflowError, too_large);
  }
  py::object result = small_int(1);
  running = small_int(0);
  for (const py::object& part : parts) {
    running = with(PyNumber_Add, running, part);
    result = with(PyNumber_Multiply, result, call(comb.get(), running, part));
  }
  return with(PyNumber_TrueDivide, result, small_int(1));
}

py::object median(const Args& a) {
  static constinit vmr::Import fn{"statistics", "median"};
  return call(fn.get(), own(PySequence_List(a.rest().ptr())));
}

// ---- Rounding ------------------------------------------------------------------------------

// numpy's rounding of a double to `d` decimals: scale by a power of ten, round half to even,
// scale back. Keeps one answer with the column form (0.15 to one decimal gives 0.2).
double numpy_round(double x, int d) {
  static const double p10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  const int m = d < 0 ? -d : d;
  double f = 1e9;
  if (m < 9) {
    f = p10[m];
  } else {
    for (int k = m; k-- > 9;) f *= 10.0;
  }
  return d >= 0 ? std::nearbyint(x * f) / f : std::nearbyint(x / f) * f;
}

// Decimal digits of |v| for an int, at most bits * log10(2) + 1; a magnitude whose bit count does
// not fit a size counts as unbounded.
double decimal_digits(PyObject* v) {
  const size_t bits = vmr::cpython::long_num_bits(v);
  if (bits == static_cast<size_t>(-1) && PyErr_Occurred()) {
    vmr::discard_ordinary_error();
    return HUGE_VAL;
  }
  return static_cast<double>(bits) * 0.30103 + 1.0;
}

// A digit count as a C value; beyond the long long range only its sign counts.
long long digit_count(PyObject* d) {
  int overflow = 0;
  const long long k = PyLong_AsLongLongAndOverflow(d, &overflow);
  if (k == -1 && PyErr_Occurred()) vmr::rethrow();
  if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  return k;
}

// A number of `digits` decimal digits rounded to d < 0 digits is 0 when it lies below
// 10 ** (-d - 1): known without computing 10 ** -d (which for d = -2**31 takes minutes).
bool below_rounding_unit(double digits, long long d) { return d < -1 && digits < -static_cast<double>(d) - 1.0; }

// Past this many decimals 10 ** d itself passes the bound of exact results.
constexpr long long kMaxRoundDigits = static_cast<long long>(static_cast<double>(kMaxExactBits) * 0.30102999566398120);

// Whether `n` rounds with `method` (int's or Fraction's own __round__), as the host's round calls it.
bool rounds_with(PyObject* n, vmr::Import& method) {
  PyObject* own_method = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(n)), "__round__");
  if (!own_method) {
    vmr::discard_ordinary_error();
    return false;
  }
  const bool same = own_method == method.ptr();
  Py_DECREF(own_method);
  return same;
}

bool is_numpy_number(PyObject* n) {
  static constinit vmr::Import integer{"numpy", "integer"}, floating{"numpy", "floating"};
  return vmr::is_instance(n, integer.get()) || vmr::is_instance(n, floating.get());
}

// round(n, d) of a fraction is Fraction(round(n * 10**d), 10**d) for d > 0 and
// Fraction(round(n / 10**d) * 10**d) otherwise; what is known without computing 10 ** |d|.
std::optional<py::object> fraction_round_at_once(py::handle n, long long d) {
  static constinit vmr::Import fraction{"fractions", "Fraction"};
  py::object num = n.attr("numerator"), den = n.attr("denominator");
  if (!PyLong_Check(num.ptr()) || !PyLong_Check(den.ptr())) return std::nullopt;
  if (d <= 0) {
    if (below_rounding_unit(decimal_digits(num.ptr()), d)) return fraction.get()(0);  // |n| <= |numerator|
    return std::nullopt;
  }
  if (d <= kMaxRoundDigits) return std::nullopt;
  const size_t bits = vmr::cpython::long_num_bits(den.ptr());
  if (bits == static_cast<size_t>(-1) || static_cast<double>(bits) >= static_cast<double>(d)) {
    // A denominator of that many digits: the cell is as large as the work.
    if (PyErr_Occurred()) vmr::discard_ordinary_error();
    return std::nullopt;
  }
  // A denominator whose only prime factors are 2 and 5 (each to a power below its bit count)
  // divides 10 ** bits, and so 10 ** d: the digits hold n exactly.
  py::object rest = own(PyNumber_Power(small_int(10).ptr(), own(PyLong_FromSize_t(bits)).ptr(), den.ptr()));
  if (vmr::cpython::long_sign(rest.ptr()) == 0) return fraction.get()(num, den);
  // Otherwise the result differs from n by at most half of 10 ** -d, so its denominator is at
  // least 10 ** d / den.
  if (static_cast<double>(d) * 3.3219280948873622 - static_cast<double>(bits) > static_cast<double>(kMaxExactBits))
    vmr::raise(PyExc_OverflowError, "ROUND result too large (more than %lld bits)", kMaxExactBits);
  return std::nullopt;
}

py::object round(const Args& a) {
  static constinit vmr::Import builtin_round{"builtins", "round"}, int_round{"builtins", "int.__round__"},
      fraction_round{"fractions", "Fraction.__round__"};
  PyObject* n = a[0].ptr();
  PyObject* digits = a[1].ptr();
  if (PyFloat_CheckExact(n)) {
    py::object d = own(PyNumber_Index(digits));
    int overflow = 0;
    const long k = PyLong_AsLongAndOverflow(d.ptr(), &overflow);
    if (!overflow && k >= -22 && k <= 22) {
      const double r = numpy_round(PyFloat_AS_DOUBLE(n), static_cast<int>(k));
      if (std::isfinite(r) || !std::isfinite(PyFloat_AS_DOUBLE(n))) return to_float(r);
    }
    return call(builtin_round.get(), a[0], d);
  }
  // Integers stay exact; int's own rounding reads the digit count through its index, as here.
  if (PyLong_Check(n) && PyIndex_Check(digits) &&
      (PyLong_CheckExact(n) || PyBool_Check(n) || rounds_with(n, int_round))) {
    py::object d = own(PyNumber_Index(digits));
    if (below_rounding_unit(decimal_digits(n), digit_count(d.ptr()))) return small_int(0);
    return call(builtin_round.get(), a[0], d);
  }
  // numpy's own numbers round themselves the numpy way, which refuses a count past the C int.
  if (!PyLong_Check(n) && is_numpy_number(n)) {
    bool c_int = !PyIndex_Check(digits);
    if (!c_int) {
      const long long k = digit_count(own(PyNumber_Index(digits)).ptr());
      c_int = k >= INT_MIN && k <= INT_MAX;
    }
    return call(builtin_round.get(), a[0], c_int ? numpy_decimals(a[1]) : py::reinterpret_borrow<py::object>(a[1]));
  }
  if (PyLong_Check(digits) && !PyLong_Check(n) && rounds_with(n, fraction_round)) {
    if (std::optional<py::object> known = fraction_round_at_once(a[0], digit_count(digits))) return *known;
  }
  return call(builtin_round.get(), a[0], a[1]);
}

// The nearest integer, ties to the even one, as numpy's `around` (2.5 gives 2, 2.6 gives 3).
py::object around(const Args& a) {
  static constinit vmr::Import builtin_round{"builtins", "round"};
  return call(builtin_round.get(), a[0]);
}

// Cuts toward zero keeping `digits` decimals (3.789 with 2 gives 3.78); none or negative digits
// give an int (1789 with -2 gives 1700).
py::object trunc(const Args& a) {
  static constinit vmr::Import math_trunc{"math", "trunc"};
  py::object digits = own(PyNumber_Long(a[1].ptr()));
  py::object stepper = own(PyNumber_Power(to_float(10.0).ptr(), digits.ptr(), Py_None));
  py::object cut = call(math_trunc.get(), with(PyNumber_Multiply, stepper, a[0]));
  py::object quotient = with(PyNumber_TrueDivide, cut, stepper);
  if (compare(digits, small_int(0), Py_GT)) return quotient;
  return own(PyNumber_Long(quotient.ptr()));
}

// Rounds down, toward minus infinity (-7.9 gives -8); an int comes back as it is, a text or a
// boolean is read as an integer.
py::object int_(const Args& a) {
  static constinit vmr::Import math_floor{"math", "floor"};
  PyObject* n = a[0].ptr();
  if (PyLong_CheckExact(n)) return py::reinterpret_borrow<py::object>(a[0]);
  if (PyUnicode_Check(n) || PyBytes_Check(n) || PyBool_Check(n)) return own(PyNumber_Long(n));
  return call(math_floor.get(), a[0]);
}

py::object int2(const Args& a) {
  PyObject* n = a[0].ptr();
  if (PyLong_CheckExact(n)) return py::reinterpret_borrow<py::object>(a[0]);
  return own(PyNumber_Long(n));
}

// CEILING and FLOOR to a multiple of `significance`, in decimal so that 2.3 with 0.1 stays 2.3.
// The quotient is cut toward zero (FLOOR); CEILING moves it one step away from zero when anything
// remains. A copy of the thread's context gives the precision and traps and is never installed.
py::object to_multiple(const Args& a, bool away_from_zero) {
  static constinit vmr::Import decimal_type{"decimal", "Decimal"}, getcontext{"decimal", "getcontext"};
  const double significance = a.real(1);
  if (significance > 1.0) vmr::raise(PyExc_NotImplementedError, "significance > 1 not supported");
  if (significance < 0.0) vmr::raise(PyExc_NotImplementedError, "significance < 0 not supported");
  py::object value = call(decimal_type.get(), own(PyObject_Str(a[0].ptr())));
  if (significance == 0.0) return to_float(0.0);
  py::object quantum = call(decimal_type.get(), own(PyObject_Str(to_float(significance).ptr())));
  py::object context = own(PyObject_CallNoArgs(getcontext.ptr())).attr("copy")();
  py::tuple qr = context.attr("divmod")(value, quantum);
  py::object steps = qr[0];
  if (away_from_zero && !truth(qr[1].attr("is_zero")()) && !truth(qr[1].attr("is_nan")()))
    steps = context.attr(truth(value.attr("is_signed")()) ? "subtract" : "add")(steps, small_int(1));
  return own(PyNumber_Float(context.attr("multiply")(steps, quantum).ptr()));
}

py::object ceiling(const Args& a) { return to_multiple(a, true); }
py::object floor_(const Args& a) { return to_multiple(a, false); }

// ---- Number conversion and tests -----------------------------------------------------------

py::object base(const Args& a) {
  if (!a[2].is_none()) vmr::raise(PyExc_NotImplementedError, "min_length is not supported");
  for (int radix : {2, 16}) {
    if (!compare(a[1], small_int(radix), Py_EQ)) continue;
    py::object number = own(PyNumber_Long(a[0].ptr()));
    py::object text = own(PyNumber_ToBase(number.ptr(), radix));
    text = own(PyUnicode_Replace(text.ptr(), py::str(radix == 2 ? "0b" : "0x").ptr(), py::str("").ptr(), -1));
    return radix == 2 ? text : text.attr("upper")();
  }
  vmr::raise(PyExc_NotImplementedError, "Only binary and hex (2 and 16) radix is supported");
}

py::object decimal(const Args& a) {
  return call(reinterpret_cast<PyObject*>(&PyLong_Type), a[0], a[1]);
}

// Days since 1899-12-30 of a "%Y-%m-%d %H:%M:%S" text, through the module's `datetime`, looked up
// at each call so that a caller who replaces it is heard.
py::object days_of_text(py::handle x) {
  py::object datetime = vmr::live_attr("velmoracore.wrangle2", "datetime");
  py::object when = datetime.attr("strptime")(x, "%Y-%m-%d %H:%M:%S");
  py::object origin = datetime(1900, 1, 1, 0, 0, 0);
  py::object days = with(PyNumber_Subtract, when, origin).attr("days");
  return with(PyNumber_Add, days, small_int(2));
}

py::object n(const Args& a) {
  PyObject* x = a[0].ptr();
  if (x == Py_True) return small_int(1);
  if (x == Py_False) return small_int(0);
  try {
    py::object f = own(PyNumber_Float(x));
    py::object i = own(PyNumber_Long(f.ptr()));
    return compare(i, f, Py_EQ) ? i : f;
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
  }
  try {
    return days_of_text(a[0]);
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
  }
  return py::none();
}

py::object isnumber(const Args& a) { return py::bool_(isnumber_rule(a[0].ptr())); }

py::object isodd(const Args& a) {
  py::object r = with(PyNumber_Remainder, a[0], small_int(2));
  return own(PyObject_RichCompare(r.ptr(), small_int(0).ptr(), Py_NE));
}

py::object iseven(const Args& a) {
  py::object r = with(PyNumber_Remainder, a[0], small_int(2));
  return own(PyObject_RichCompare(r.ptr(), small_int(0).ptr(), Py_EQ));
}

py::object float_(const Args& a) { return own(PyNumber_Float(a[0].ptr())); }

py::object replace_empty_num(const Args& a) {
  return py::reinterpret_borrow<py::object>(is_empty_number(a[0].ptr()) ? a[1] : a[0]);
}

// ---- Powers, modulo, quotient, logarithm ---------------------------------------------------

// The host's power, bounded in every cell it computes: of single numbers, of the cells of pandas
// and numpy columns of objects, and of those of a Dask column of objects when it is computed.
py::object power(const Args& a) {
  if (std::optional<py::object> lazy = on_dask_partitions("vmr_power", a)) return *lazy;
  check_host_power(a[0], a[1]);
  return own(PyNumber_Power(a[0].ptr(), a[1].ptr(), Py_None));
}

// A formula's `**`: the host's power to the last digit (not POWER's, whose float digits are
// numpy's), bounded as POWER is.
py::object formula_power(const Args& a) {
  if (std::optional<py::object> lazy = on_dask_partitions("__formula_power__", a)) return *lazy;
  check_host_power(a[0], a[1]);
  return own(PyNumber_Power(a[0].ptr(), a[1].ptr(), Py_None));
}

// The host's remainder; with a text (or bytes) on the left it is the host's formatting, whose widths
// and precisions are bounded as a text's repetitions are.
py::object mod(const Args& a) {
  if (std::optional<py::object> lazy = on_dask_partitions("vmr_mod", a, 0)) return *lazy;
  check_formatting(a[0], a[1], "MOD");
  return with(PyNumber_Remainder, a[0], a[1]);
}

// The integer portion of n / d, the remainder discarded: truncated toward zero (-7 / 2 gives -3).
// A floored quotient (an int's, a float's) moves one step toward zero where its remainder is left
// with the other sign than n; a Decimal's divmod is truncated already, its remainder of n's sign.
py::object quotient(const Args& a) {
  py::object qr = with(PyNumber_Divmod, a[0], a[1]);
  // An operand's own __divmod__ may answer anything: only a pair is read as one.
  if (!PyTuple_Check(qr.ptr()) || PyTuple_GET_SIZE(qr.ptr()) != 2)
    vmr::raise(PyExc_TypeError, "divmod() of QUOTIENT's operands gave %R, not a (quotient, remainder) pair", qr.ptr());
  py::object q = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(qr.ptr(), 0));
  py::object r = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(qr.ptr(), 1));
  py::object zero = small_int(0);
  if (compare(r, zero, Py_NE) && compare(a[0], zero, Py_LT) != compare(r, zero, Py_LT))
    q = with(PyNumber_Add, q, small_int(1));
  return q;
}

py::object log(const Args& a) {
  static constinit vmr::Import fn{"math", "log"};
  return call(fn.get(), a[0], a[1]);
}

// ---- Cotangents, square roots of multiples of pi ------------------------------------------

py::object cot(const Args& a) {
  static constinit vmr::Import tan{"math", "tan"};
  return with(PyNumber_TrueDivide, small_int(1), call(tan.get(), a[0]));
}

py::object acot(const Args& a) {
  static constinit vmr::Import atan{"math", "atan"};
  return to_float(kPi / 2 - PyFloat_AsDouble(call(atan.get(), a[0]).ptr()));
}

py::object sqrtpi(const Args& a) {
  static constinit vmr::Import sqrt{"math", "sqrt"};
  return call(sqrt.get(), with(PyNumber_Multiply, a[0], to_float(kPi)));
}
// ---- One answer for both forms -----------------------------------------------------------------
// The host's function gives the scalar form its errors and result type; the digits of a float
// result are those of the column form's own routine on a one-row column, since the C library and
// numpy's loops differ in the last place for many functions (EXP(-16.51482801193837)).

// `v` as a double when it is a plain number or numpy's real one (np.float32, np.int64: a cell of
// such a column, which the column form widens to a float64 the same way); nothing (no error left
// set) otherwise.
std::optional<double> number_of(PyObject* v) {
  static constinit vmr::Import integer{"numpy", "integer"}, floating{"numpy", "floating"};
  const bool numpy_real = vmr::is_instance(v, integer.get()) || vmr::is_instance(v, floating.get());
  if (!(PyFloat_Check(v) || PyLong_Check(v) || numpy_real)) return std::nullopt;
  const double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) {
    vmr::discard_ordinary_error();  // an integer beyond a double: the host's result stands
    return std::nullopt;
  }
  return d;
}

// `columns` leading arguments become one-row columns; the others are handed on as given, as a
// literal beside a column would be.
py::object with_column_digits(const Args& a, py::object host, vmr::Body column, Py_ssize_t columns, int digits) {
  if (!PyFloat_CheckExact(host.ptr())) return host;
  double x[2] = {0.0, 0.0};
  const bool numbers = [&] {
    for (Py_ssize_t i = 0; i < a.count && i < 2; ++i) {
      std::optional<double> d = number_of(a[i].ptr());
      if (!d) return false;
      x[i] = *d;
    }
    return true;
  }();
  if (digits >= 0 && numbers) {
    if (std::optional<double> d = column_digits(static_cast<Digits>(digits), x[0], x[1])) return to_float(*d);
  }
  // Without numpy's loop table: the column form itself on a one-row column.
  std::vector<py::object> values{py::str("PANDAS"), py::int_(1)};
  for (Py_ssize_t i = 0; i < a.count; ++i) {
    if (i < columns) {
      std::optional<double> d = number_of(a[i].ptr());
      if (!d) return host;
      py::array_t<double> cell(1);
      cell.mutable_data()[0] = *d;
      values.push_back(std::move(cell));
    } else {
      values.push_back(py::reinterpret_borrow<py::object>(a[i]));
    }
  }
  std::vector<PyObject*> raw;
  for (const py::object& v : values) raw.push_back(v.ptr());
  Args b{raw.data(), nullptr, nullptr, nullptr, nullptr, static_cast<Py_ssize_t>(raw.size())};
  py::object out = column(b);
  PyObject* first = PySequence_GetItem(out.ptr(), 0);
  if (!first) vmr::rethrow();
  const double d = PyFloat_AsDouble(first);
  Py_DECREF(first);
  if (d == -1.0 && PyErr_Occurred()) vmr::rethrow();
  return to_float(d);
}

// `digits`: the Digits routine of the formula, or -1 to always ask the column form.
template <vmr::Body Host, vmr::Body Column, int digits = -1, Py_ssize_t Columns = 1>
py::object same_digits(const Args& a) {
  return with_column_digits(a, Host(a), Column, Columns, digits);
}

constexpr int D(Digits d) { return static_cast<int>(d); }

// numpy's integers compute in their own width and wrap past it (POWER(2, np.int64(64)) would be
// 0); the same call with host integers is exact. So where a numpy integer among the values gives
// a numpy integer that is not the exact answer, the host integers' answer is given.
// The call's arguments with each value replaced by `values` (one per value, in order, the
// repeating ones last): what `normal` and `varargs` hold lives as long as the arguments are used.
struct ReplacedArgs {
  std::vector<PyObject*> normal;
  py::tuple varargs;
  Args args;
  ReplacedArgs(const Args& a, const std::vector<py::object>& values)
      : varargs(a.varargs ? PyTuple_GET_SIZE(a.varargs) : 0), args(a) {
    for (Py_ssize_t i = 0; i < a.count; ++i) normal.push_back(values[static_cast<size_t>(i)].ptr());
    for (Py_ssize_t j = 0; j < static_cast<Py_ssize_t>(py::len(varargs)); ++j)
      varargs[j] = values[static_cast<size_t>(a.count + j)];
    args.values = normal.data();
    args.varargs = a.varargs ? varargs.ptr() : nullptr;
  }
};

bool is_numpy_integer(PyObject* v) {
  static constinit vmr::Import integer{"numpy", "integer"};
  return !PyLong_Check(v) && vmr::is_instance(v, integer.get());
}

template <vmr::Body Body>
py::object exact_integers(const Args& a) {
  py::object answer;
  try {
    answer = Body(a);
  } catch (py::error_already_set& e) {
    // A host integer past the numpy integer's type beside it (2**63 beside an int64): numpy
    // refuses to convert it, where the host's arithmetic of the same values is exact.
    if (!e.matches(PyExc_OverflowError)) throw;
    const Py_ssize_t rest = a.varargs ? PyTuple_GET_SIZE(a.varargs) : 0;
    std::vector<py::object> values;
    bool any = false;
    for (Py_ssize_t i = 0; i < a.count + rest; ++i) {
      PyObject* v = i < a.count ? a.values[i] : PyTuple_GET_ITEM(a.varargs, i - a.count);
      const bool numpy_int = is_numpy_integer(v);
      any = any || numpy_int;
      values.push_back(numpy_int ? own(PyNumber_Index(v)) : py::reinterpret_borrow<py::object>(v));
    }
    if (!any) throw;
    const ReplacedArgs host(a, values);
    py::object exact = Body(host.args);
    if (!PyLong_Check(exact.ptr())) throw;
    return exact;
  }
  if (!is_numpy_integer(answer.ptr())) return answer;
  const Py_ssize_t rest = a.varargs ? PyTuple_GET_SIZE(a.varargs) : 0;
  bool any = false;
  std::vector<py::object> values;
  for (Py_ssize_t i = 0; i < a.count + rest; ++i) {
    PyObject* v = i < a.count ? a.values[i] : PyTuple_GET_ITEM(a.varargs, i - a.count);
    const bool numpy_int = is_numpy_integer(v);
    any = any || numpy_int;
    values.push_back(numpy_int ? own(PyNumber_Index(v)) : py::reinterpret_borrow<py::object>(v));
  }
  if (!any) return answer;
  const ReplacedArgs host(a, values);
  py::object exact = Body(host.args);
  if (!PyLong_Check(exact.ptr())) return answer;
  const int same = PyObject_RichCompareBool(own(PyNumber_Index(answer.ptr())).ptr(), exact.ptr(), Py_EQ);
  if (same < 0) vmr::rethrow();
  return same ? answer : exact;
}

// The remainder of two integers at least one of which is numpy's: numpy answers a uint64 beside a
// signed integer in floats (rounded past 2**53) and refuses a host integer its type cannot hold,
// where the host's remainder of the same values is exact. The exact answer is given in numpy's
// kind where that holds it (its integer type, or a float64 where numpy answers in floats), else
// as a host integer. A zero divisor keeps numpy's own answer and warning.
template <vmr::Body Body>
py::object exact_remainder(const Args& a) {
  auto whole = [](PyObject* v) { return (PyLong_Check(v) && !PyBool_Check(v)) || is_numpy_integer(v); };
  if (a.count < 2 || !whole(a.values[0]) || !whole(a.values[1]) ||
      (!is_numpy_integer(a.values[0]) && !is_numpy_integer(a.values[1])))
    return Body(a);
  const std::vector<py::object> hosted = {own(PyNumber_Index(a.values[0])), own(PyNumber_Index(a.values[1]))};
  if (PyObject_Not(hosted[1].ptr()) == 1) return Body(a);
  const ReplacedArgs host(a, hosted);
  py::object exact = Body(host.args);
  py::object answer;
  try {
    answer = Body(a);
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e) || !e.matches(PyExc_OverflowError)) throw;
    return exact;  // numpy cannot type one of the values
  }
  if (is_numpy_integer(answer.ptr())) {
    const int same = PyObject_RichCompareBool(own(PyNumber_Index(answer.ptr())).ptr(), exact.ptr(), Py_EQ);
    if (same < 0) vmr::rethrow();
    return same ? answer : exact;
  }
  if (!PyFloat_Check(answer.ptr())) return answer;
  // In floats only where a float64 holds the exact answer.
  py::object as_float = own(PyNumber_Float(exact.ptr()));
  const int held = PyObject_RichCompareBool(as_float.ptr(), exact.ptr(), Py_EQ);
  if (held < 0) vmr::rethrow();
  if (!held) return exact;
  static constinit vmr::Import float64{"numpy", "float64"};
  return call(float64.get(), as_float);
}

// ---- Constants and random numbers ----------------------------------------------------------

py::object pi(const Args&) { return to_float(kPi); }

// The process-wide generator; `uniform` is looked up at each call.
py::object uniform(py::object bottom, py::object top) {
  static constinit vmr::Import random{"random"};
  return random.get().attr("uniform")(bottom, top);
}

py::object rand(const Args&) { return uniform(small_int(0), small_int(1)); }

py::object randbetween(const Args& a) { return uniform(to_float(a.real(0)), to_float(a.real(1))); }

py::object create_indices(const Args&) { return small_int(0); }

// ---- Column forms on nullable and Arrow numbers -------------------------------------------
//
// numpy's functions and pandas' Arrow arithmetic refuse many of the column forms on columns of
// pandas' nullable numbers and Booleans and of Arrow's numbers ("mod not implemented", a missing
// cell that cannot become a float), where the scalar form answers each present cell. Such a column
// is then given to the column form as numpy numbers (Booleans as the integers 0 and 1, as the
// scalar forms count them), its missing cells as 1 (a value every form takes), and a row missing in
// any column is missing in the answer, of pandas' nullable type for the answer's numbers.

struct Masked {
  py::object column;  // numpy-typed, labelled as the given one
  py::object missing;  // numpy Booleans, or None where no cell is missing
};

bool is_categorical(py::handle dtype) { return std::string_view(Py_TYPE(dtype.ptr())->tp_name) == "CategoricalDtype"; }

std::optional<Masked> as_numpy_numbers(py::handle v) {
  if (!is_pandas_series(v)) return std::nullopt;
  py::object dtype = v.attr("dtype");
  static constinit vmr::Import series{"pandas", "Series"};
  if (is_categorical(dtype)) {
    // A categorical column as its cells, which the scalar form reads: numpy's own array of them
    // (floats with NaN where one is missing among whole numbers), or objects.
    py::object values = numpy().attr("asarray")(v);
    return Masked{series.get()(values, py::arg("index") = v.attr("index"), py::arg("name") = v.attr("name")), py::none()};
  }
  if (py::isinstance<py::dtype>(dtype) || !vmr::has_attr(dtype, "kind") || !vmr::has_attr(dtype, "numpy_dtype"))
    return std::nullopt;
  std::string kind = py::str(dtype.attr("kind"));
  // Arrow's decimals: as their Decimal cells, on which numpy computes with the host's operators,
  // as the scalar form does (a Decimal's remainder takes the dividend's sign).
  static constinit vmr::Import is_decimal{"pyarrow", "types.is_decimal"};
  if (kind == "O" && vmr::has_attr(dtype, "pyarrow_dtype") && truth(is_decimal.get()(dtype.attr("pyarrow_dtype")))) kind = "d";
  if (kind != "i" && kind != "u" && kind != "f" && kind != "b" && kind != "d") return std::nullopt;
  py::object target = kind == "b" ? py::object(py::str("int64")) : kind == "d" ? py::object(py::str("O")) : dtype.attr("numpy_dtype");
  py::object missing = v.attr("isna")().attr("to_numpy")(py::arg("dtype") = "bool");
  const bool any = truth(missing.attr("any")());
  // Arrow's Booleans take only a truth value in a missing cell's place.
  py::object filler = kind == "b" ? py::object(py::bool_(true)) : py::object(py::int_(1));
  py::object values = v.attr("to_numpy")(py::arg("dtype") = target, py::arg("na_value") = filler);
  py::object column = series.get()(values, py::arg("index") = v.attr("index"), py::arg("name") = v.attr("name"));
  return Masked{std::move(column), any ? missing : py::object(py::none())};
}

py::object with_missing_rows(py::object answer, py::handle missing) {
  static constinit vmr::Import pd_array{"pandas", "array"}, series{"pandas", "Series"};
  const bool is_series = is_pandas_series(answer);
  py::object values = is_series ? answer.attr("to_numpy")() : answer;
  if (!py::isinstance<py::array>(values)) return answer;
  const char kind = py::reinterpret_borrow<py::array>(values).dtype().kind();
  if (kind == 'O') {
    // Objects (a Decimal column's answers): None in the missing rows.
    py::object cells = values.attr("copy")();
    cells.attr("__setitem__")(missing, py::none());
    if (!is_series) return cells;
    return series.get()(cells, py::arg("index") = answer.attr("index"), py::arg("name") = answer.attr("name"));
  }
  const char* nullable = kind == 'b' ? "boolean" : kind == 'f' ? "Float64" : kind == 'i' ? "Int64" : kind == 'u' ? "UInt64" : nullptr;
  if (!nullable) return answer;
  py::object cells = pd_array.get()(values, py::arg("dtype") = nullable);
  cells.attr("__setitem__")(missing, py::none());
  if (!is_series) return cells;
  return series.get()(cells, py::arg("index") = answer.attr("index"), py::arg("name") = answer.attr("name"));
}

// Arrow's Booleans: numpy computes a column of them without a missing cell as its own Booleans
// (FIX answering True, a float16 cosine), where the scalar forms count them as the integers 1 and
// 0; with a missing cell pandas refuses them. Such a column is taken as numpy numbers at once, so
// its answer is the same whether or not a gap is in it (on Dask, whichever partition holds one);
// so is a categorical column, whose own rounding answers its categories unchanged.
bool read_as_numbers_first(PyObject* v) {
  if (!is_pandas_series(v)) return false;
  py::object dtype = py::handle(v).attr("dtype");
  if (is_categorical(dtype)) return true;
  if (py::isinstance<py::dtype>(dtype) || !vmr::has_attr(dtype, "pyarrow_dtype") || !vmr::has_attr(dtype, "numpy_dtype"))
    return false;
  py::object numbers = dtype.attr("numpy_dtype");
  return py::isinstance<py::dtype>(numbers) && py::reinterpret_borrow<py::dtype>(numbers).kind() == 'b';
}

template <vmr::Body Kernel>
py::object on_extension_columns(const Args& a) {
  const Py_ssize_t rest = a.varargs ? PyTuple_GET_SIZE(a.varargs) : 0;
  auto arg = [&](Py_ssize_t i) { return i < a.count ? a.values[i] : PyTuple_GET_ITEM(a.varargs, i - a.count); };
  // The column form on the columns as numpy numbers; empty where no column is converted.
  auto as_numbers = [&]() -> py::object {
    std::vector<py::object> values;
    py::object missing = py::none();
    bool converted = false;
    for (Py_ssize_t i = 0; i < a.count + rest; ++i) {
      PyObject* v = arg(i);
      std::optional<Masked> m = i >= 2 ? as_numpy_numbers(v) : std::nullopt;
      if (!m) {
        values.push_back(py::reinterpret_borrow<py::object>(v));
        continue;
      }
      converted = true;
      if (!m->missing.is_none()) missing = missing.is_none() ? m->missing : own(PyNumber_Or(missing.ptr(), m->missing.ptr()));
      values.push_back(std::move(m->column));
    }
    if (!converted) return py::object();
    const ReplacedArgs numbers(a, values);
    py::object answer = Kernel(numbers.args);
    return missing.is_none() ? answer : with_missing_rows(std::move(answer), missing);
  };
  for (Py_ssize_t i = 2; i < a.count + rest; ++i)
    if (read_as_numbers_first(arg(i))) return as_numbers();
  try {
    return Kernel(a);
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
    py::object answer;
    try {
      answer = as_numbers();
    } catch (py::error_already_set& again) {
      if (!vmr::is_ordinary_error(again)) throw;
      throw e;  // the numbers refuse it too: the column's own error
    }
    if (!answer) throw;
    return answer;
  }
}

// pandas' text columns (either storage, NaN-marked or not): numpy's round of one answers its texts
// unchanged, where the scalar form refuses a text; its refusal of the first present cell is the
// column form's.
template <vmr::Body Scalar, vmr::Body Kernel>
py::object texts_refused(const Args& a) {
  py::handle col = a[2];
  if (is_pandas_series(col)) {
    py::object dtype = col.attr("dtype");
    static constinit vmr::Import is_string{"pandas.api.types", "is_string_dtype"};
    if (!py::isinstance<py::dtype>(dtype) && truth(is_string.get()(dtype))) {
      py::object present = col.attr("dropna")();
      if (py::len(present) > 0) {
        std::vector<PyObject*> raw;
        py::object cell = present.attr("iloc")[py::int_(0)];
        raw.push_back(cell.ptr());
        for (Py_ssize_t i = 3; i < a.count; ++i) raw.push_back(a.values[i]);
        const Args b{raw.data(), nullptr, nullptr, nullptr, nullptr, static_cast<Py_ssize_t>(raw.size())};
        Scalar(b);
      }
    }
  }
  return Kernel(a);
}

// Each MATH formula, one declaration apiece: its name, its parameters and result, its rule and
// its column form.
const Form kForms[] = {
    {"ABS", {{"n", "Union[int, float]"}}, "Union[int, float]", exact_integers<abs_>, on_extension_columns<abs_fast>, {{"col"}}},
    {"ACOS", {{"n", "Union[int, float]"}}, "float", same_digits<math_as_received<kAcos>, one_column<ufunc::kArccos>, D(Digits::arccos)>, on_extension_columns<one_column<ufunc::kArccos>>, {{"col"}}},
    {"ASIN", {{"n", "Union[int, float]"}}, "float", same_digits<math_as_received<kAsin>, one_column<ufunc::kArcsin>, D(Digits::arcsin)>, on_extension_columns<one_column<ufunc::kArcsin>>, {{"col"}}},
    {"ATAN", {{"n", "Union[int, float]"}}, "float", same_digits<math_as_received<kAtan>, one_column<ufunc::kArctan>, D(Digits::arctan)>, on_extension_columns<one_column<ufunc::kArctan>>, {{"col"}}},
    {"COS", {{"n", "Union[int, float]"}}, "float", math_as_received<kCos>, on_extension_columns<one_column<ufunc::kCos>>, {{"col"}}},
    {"COT", {{"n", "Union[int, float]"}}, "float", same_digits<cot, cot_fast, D(Digits::cot)>, on_extension_columns<cot_fast>, {{"col"}}},
    {"ACOT", {{"n", "Union[int, float]"}}, "float", same_digits<acot, acot_fast, D(Digits::acot)>, on_extension_columns<acot_fast>, {{"col"}}},
    {"DEGREES", {{"n", "Union[int, float]"}}, "float", math_as_received<kDegrees>, on_extension_columns<one_column<ufunc::kDegrees>>, {{"col"}}},
    {"FACT", {{"n", "int"}}, "float", fact},
    {"INT", {{"n", "Union[int, float]"}}, "int", int_, on_extension_columns<int_fast>, {{"col"}}},
    {"INT2", {{"n", "Union[int, float, str]"}}, "int", int2, on_extension_columns<int2_fast>, {{"col"}}},
    {"LOG", {{"n", "Union[int, float]"}, {Takes::real, "b", "Union[int, float]", "10"}}, "Union[int, float]", same_digits<log, log_fast>, on_extension_columns<log_fast>, {{"col"}}},
    {"LOG2", {{"n", "Union[int, float]"}}, "Union[int, float]", same_digits<math_as_received<kLog2>, one_column<ufunc::kLog2>, D(Digits::log2)>, on_extension_columns<one_column<ufunc::kLog2>>, {{"col"}}},
    {"LOG10", {{"n", "Union[int, float]"}}, "Union[int, float]", same_digits<math_as_received<kLog10>, one_column<ufunc::kLog10>, D(Digits::log10)>, on_extension_columns<one_column<ufunc::kLog10>>, {{"col"}}},
    {"MOD", {{"n", "Union[int, float]"}, {"d", "Union[int, float]"}}, "Union[int, float]", exact_remainder<mod>, on_extension_columns<mod_fast>, {{"col"}}, false, "Union[int, float]"},
    {"POWER", {{"n", "Union[int, float]"}, {"p", "Union[int, float]"}}, "Union[int, float]", exact_integers<same_digits<power, power_fast, D(Digits::power)>>, on_extension_columns<power_fast>, {{"col"}}},
    {"RADIANS", {{"n", "Union[int, float]"}}, "Union[int, float]", math_as_received<kRadians>, on_extension_columns<one_column<ufunc::kRadians>>, {{"col"}}},
    {"AROUND", {{"n", "Union[int, float]"}}, "Union[int, float]", around, on_extension_columns<texts_refused<around, one_column<ufunc::kAround>>>, {{"col"}}},
    {"ROUND", {{"n", "Union[int, float]"}, {Takes::index, "d", "int"}}, "Union[int, float]", round, on_extension_columns<texts_refused<round, round_fast>>, {{"col"}}},
    {"SINH", {{"n", "float", nullptr, Check::real}}, "float", same_digits<math_float_first<kSinh>, one_column<ufunc::kSinh>, D(Digits::sinh)>, on_extension_columns<one_column<ufunc::kSinh>>, {{"col"}}},
    {"COSH", {{"n", "float", nullptr, Check::real}}, "float", same_digits<math_float_first<kCosh>, one_column<ufunc::kCosh>, D(Digits::cosh)>, on_extension_columns<one_column<ufunc::kCosh>>, {{"col"}}},
    {"TANH", {{"n", "float", nullptr, Check::real}}, "float", same_digits<math_float_first<kTanh>, one_column<ufunc::kTanh>, D(Digits::tanh)>, on_extension_columns<one_column<ufunc::kTanh>>, {{"col"}}},
    {"ARCSINH", {{"n", "float", nullptr, Check::real}}, "float", same_digits<math_float_first<kAsinh>, one_column<ufunc::kArcsinh>, D(Digits::arcsinh)>, on_extension_columns<one_column<ufunc::kArcsinh>>, {{"col"}}},
    {"ARCCOSH", {{"n", "float", nullptr, Check::real}}, "float", same_digits<math_float_first<kAcosh>, one_column<ufunc::kArccosh>, D(Digits::arccosh)>, on_extension_columns<one_column<ufunc::kArccosh>>, {{"col"}}},
    {"ARCTANH", {{"n", "float", nullptr, Check::real}}, "float", same_digits<math_float_first<kAtanh>, one_column<ufunc::kArctanh>, D(Digits::arctanh)>, on_extension_columns<one_column<ufunc::kArctanh>>, {{"col"}}},
    {"SIN", {{"n", "float", nullptr, Check::real}}, "float", math_float_first<kSin>, on_extension_columns<one_column<ufunc::kSin>>, {{"col"}}},
    {"SIGN", {{"n", "Union[int, float]"}}, "int", sign, on_extension_columns<sign_fast>, {{"col"}}},
    {"SQRT", {{"n", "Union[int, float]"}}, "float", math_as_received<kSqrt>, on_extension_columns<one_column<ufunc::kSqrt>>, {{"col"}}},
    {"TAN", {{"n", "Union[int, float]"}}, "float", same_digits<math_as_received<kTan>, one_column<ufunc::kTan>, D(Digits::tan)>, on_extension_columns<one_column<ufunc::kTan>>, {{"col"}}},
    {"TRUNC", {{"n", "Union[int, float]"}, {Takes::decimals, "digits", "int", "0"}}, "int", trunc, on_extension_columns<trunc_fast>, {{"col"}}, true},
    {"PI", {}, "float", pi, on_extension_columns<pi_fast>},
    {"SUMSQ", {star_args("args", "Union[int, float]")}, "Union[int, float]", sumsq},
    {"PRODUCT", {star_args("args", "Union[int, float]")}, "Union[int, float]", exact_integers<product>, on_extension_columns<product_fast>, {star_args("col")}},
    {"QUOTIENT", {{"n", "Union[int, float]"}, {"d", "Union[int, float]"}}, "Union[int, float]", exact_integers<quotient>, on_extension_columns<quotient_fast>, {{"col"}}, false, "Union[int, float]"},
    {"SQRTPI", {{"n", "Union[int, float]"}}, "Union[int, float]", sqrtpi, on_extension_columns<sqrtpi_fast>, {{"col"}}},
    {"CEILING", {{"n", "Union[int, float]"}, {"significance", "float", nullptr, Check::real}}, "float", ceiling},
    {"CEILING2", {{"n", "Union[int, float]"}}, "int", math_as_received<kCeil>, on_extension_columns<one_column<ufunc::kCeil>>, {{"col"}}},
    {"FLOOR", {{"n", "Union[int, float]"}, {"significance", "float", nullptr, Check::real}}, "float", floor_},
    {"FLOOR2", {{"n", "Union[int, float]"}}, "float", math_as_received<kFloor>, on_extension_columns<one_column<ufunc::kFloor>>, {{"col"}}},
    {"EXP", {{"n", "Union[int, float]"}}, "float", same_digits<math_as_received<kExp>, one_column<ufunc::kExp>, D(Digits::exp)>, on_extension_columns<one_column<ufunc::kExp>>, {{"col"}}},
    {"LN", {{"n", "Union[int, float]"}}, "float", same_digits<ln, one_column<ufunc::kLog>, D(Digits::log)>, on_extension_columns<one_column<ufunc::kLog>>, {{"col"}}},
    {"MULTINOMIAL", {star_args("args", "Union[int, float]")}, "Union[int, float]", multinomial},
    {"BASE", {{"number", "int"}, {"radix", "int"}, {"min_length", nullptr, "None"}}, "str", base},
    {"DECIMAL", {{"t", "str", nullptr, Check::text}, {"radix", "int"}}, "int", decimal},
    {"RAND", {}, "float", rand},
    {"RANDBETWEEN", {{"bottom", "float", nullptr, Check::real}, {"top", "float", nullptr, Check::real}}, "float", randbetween},
    {"MEDIAN", {star_args("args", "Union[int, float]")}, "Union[int, float]", median},
    {"ISEVEN", {{"n", "int"}}, "bool", iseven, on_extension_columns<iseven_fast>, {{"col"}}},
    {"ISODD", {{"n", "int"}}, "bool", isodd, on_extension_columns<isodd_fast>, {{"col"}}},
    {"VALUE", {{"t", "str", nullptr, Check::text}}, "float", float_, on_extension_columns<float_fast>, {{"col"}}},
    {"FLOAT", {{"t", "str", nullptr, Check::text}}, "float", float_, on_extension_columns<float_fast>, {{"col"}}},
    {"ISNUMBER", {{"x", "Any"}}, "bool", isnumber, on_extension_columns<isnumber_fast>, {{"col"}}},
    {"SUM", {star_args("args", "Union[int, float]")}, "Union[int, float]", exact_integers<fold<0, PyNumber_InPlaceAdd>>, on_extension_columns<sum_fast>, {star_args("col")}},
    {"NANSUM", {star_args("args", "Union[int, float]")}, "Union[int, float]", exact_integers<nan_fold<0, PyNumber_InPlaceAdd>>, on_extension_columns<nansum_fast>, {star_args("col")}},
    {"NANPROD", {star_args("args", "Union[int, float]")}, "Union[int, float]", exact_integers<nan_fold<1, PyNumber_InPlaceMultiply>>, on_extension_columns<nanprod_fast>, {star_args("col")}},
    {"CBRT", {{"n", "Union[int, float]"}}, "Union[int, float]", cbrt, on_extension_columns<one_column<ufunc::kCbrt>>, {{"col"}}},
    {"SQUARE", {{"n", "Union[int, float]"}}, "Union[int, float]", exact_integers<same_digits<square, square_fast, D(Digits::square)>>, on_extension_columns<square_fast>, {{"col"}}},
    {"NEGATIVE", {{"n", "Union[int, float]"}}, "Union[int, float]", exact_integers<negative>, on_extension_columns<negative_fast>, {{"col"}}},
    {"N", {{"x", "Any"}}, "Any", n},
    {"REPLACE_EMPTY_NUM", {{"n", "Union[int, float, None]"}, {"r", "Union[int, float]"}}, "Union[int, float]", replace_empty_num, on_extension_columns<replace_empty_num_fast>, {{"col"}}},
    {"FIX", {{"n", "Union[int, float]"}}, "Union[int, float]", fix, on_extension_columns<one_column<ufunc::kFix>>, {{"col"}}},
    {"SUBTRACT", {{"n1", "Union[int, float]"}, {"n2", "Union[int, float]"}}, "Union[int, float]", exact_integers<subtract>, on_extension_columns<two_columns<ufunc::kSubtract, ufunc::kFloat>>, {{"col1"}, {"col2"}}},
    {"MULTIPLY", {{"n1", "Union[int, float]"}, {"n2", "Union[int, float]"}}, "Union[int, float]", exact_integers<multiply>, on_extension_columns<two_columns<ufunc::kMultiply, ufunc::kFloat>>, {{"col1"}, {"col2"}}},
    {"DIVIDE", {{"n1", "Union[int, float]"}, {"n2", "Union[int, float]"}}, "Union[int, float]", divide, on_extension_columns<two_columns<ufunc::kDivide, ufunc::kFloat>>, {{"col1"}, {"col2"}}},
    {"GCD", {{"n1", "int"}, {"n2", "int"}}, "int", gcd, on_extension_columns<gcd_fast>, {{"col1"}, {"col2"}}},
    {"LCM", {{"n1", "int"}, {"n2", "int"}}, "int", exact_integers<lcm>, on_extension_columns<lcm_fast>, {{"col1"}, {"col2"}}},
    {"ADD", {{"n1", "Union[int, float]"}, {"n2", "Union[int, float]"}}, "Union[int, float]", exact_integers<add>, on_extension_columns<two_columns<ufunc::kAdd, ufunc::kFloat>>, {{"col1"}, {"col2"}}},
    {"REMAINDER", {{"n1", "Union[int, float]"}, {"n2", "Union[int, float]"}}, "Union[int, float]", exact_remainder<remainder>, on_extension_columns<remainder_fast>, {{"col1"}, {"col2"}}},
    {"HYPOT", {{Takes::real, "n1", "Union[int, float]"}, {Takes::real, "n2", "Union[int, float]"}}, "Union[int, float]", same_digits<hypot, two_columns<ufunc::kHypot, ufunc::kFloat>, D(Digits::hypot), 2>, on_extension_columns<two_columns<ufunc::kHypot, ufunc::kFloat>>, {{"col1"}, {"col2"}}},
    {"HEAVISIDE", {{"n1", "Union[int, float]"}, {"n2", "Union[int, float]"}}, "Union[int, float]", heaviside, on_extension_columns<heaviside_fast>, {{"col1"}, {"col2"}}},
    {"CREATE_INDICES", {}, "int", create_indices, on_extension_columns<create_indices_fast>},
};

}  // namespace

}  // namespace wrangle2::math

namespace wrangle2 {

std::span<const BodyDef> math_bodies() {
  static const std::vector<BodyDef> bodies = [] {
    std::vector<BodyDef> all = bodies_of(math::kForms);
    for (BodyDef& def : all) {
      const std::string_view method = def.method;
      if (method == "vmr_mod_fast") def.declared = math::mod_declared;
      if (method == "vmr_remainder_fast") def.declared = math::remainder_declared;
    }
    // The formula language's own `**`, outside the catalogue.
    all.push_back({"__formula_power__", math::formula_power});
    return all;
  }();
  return bodies;
}

}  // namespace wrangle2

namespace wrangle2::math {

namespace {

std::optional<bool> numpy_number(PyObject* x, double* value) {
  static constinit vmr::Import integer{"numpy", "integer"}, floating{"numpy", "floating"};
  int r = PyObject_IsInstance(x, integer.ptr());
  if (r < 0) vmr::rethrow();
  if (r) return true;
  r = PyObject_IsInstance(x, floating.ptr());
  if (r < 0) vmr::rethrow();
  if (!r) return std::nullopt;
  *value = PyFloat_AsDouble(x);
  if (*value == -1.0 && PyErr_Occurred()) vmr::rethrow();
  return false;
}

}  // namespace

bool isnumber_text_rule(PyObject* text) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  bool any = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    if (ch == ',' || ch == '.' || ch == '-' || ch == 'E' || ch == 'e') continue;
    if (ch < 128 ? !(ch >= '0' && ch <= '9') : !Py_UNICODE_ISDIGIT(ch)) return false;
    any = true;
  }
  return any;
}

bool isnumber_rule(PyObject* x) {
  if (PyUnicode_CheckExact(x)) return isnumber_text_rule(x);
  if (PyBool_Check(x)) return false;
  if (PyLong_Check(x)) return true;
  if (PyFloat_Check(x)) return !std::isnan(PyFloat_AS_DOUBLE(x));
  if (x == Py_None) return false;
  double value = 0.0;
  if (std::optional<bool> whole = numpy_number(x, &value)) return *whole || !std::isnan(value);
  py::object text = own(PyObject_Str(x));
  return isnumber_text_rule(text.ptr());
}

bool is_empty_number(PyObject* x) {
  return x == Py_None || (PyFloat_Check(x) && std::isnan(PyFloat_AS_DOUBLE(x)));
}

}  // namespace wrangle2::math
