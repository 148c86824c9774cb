// Column forms whose work is already one numpy call (or a short fixed chain of them): the array
// module's element-wise functions applied to the whole column, result returned as numpy gives it
// (a Series for a Series, an array for an array, a numpy number for a single value).
#include <climits>
#include <cmath>
#include <optional>

#include "bounds.hpp"
#include "math_forms.hpp"
#include "math_support.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle2::math {
namespace {

using vmr::Args;

py::object with(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b) {
  return own(op(a.ptr(), b.ptr()));
}

py::object compared(py::handle a, py::handle b, int op) { return own(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

py::object zero() { return own(PyLong_FromLong(0)); }

}  // namespace

// Same steps as the scalar form: 10.0 to the power int(digits), cut toward zero, scale back.
py::object trunc_fast(const Args& a) {
  py::handle col = a[2];
  py::handle npx = array_module(col);
  py::object digits = own(PyNumber_Long(a[3].ptr()));
  py::object stepper = own(PyNumber_Power(py::float_(10.0).ptr(), digits.ptr(), Py_None));
  py::object cut = call(npx.attr("trunc"), with(PyNumber_Multiply, stepper, col));
  return with(PyNumber_TrueDivide, cut, stepper);
}

// Rounds down, as the scalar form does: the array module's floor of the column as an array.
py::object int_fast(const Args& a) {
  py::object col = py::reinterpret_borrow<py::object>(a[2]);
  py::handle npx = array_module(col);
  const int is_array = PyObject_IsInstance(col.ptr(), npx.attr("ndarray").ptr());
  if (is_array < 0) vmr::rethrow();
  if (!is_array) col = call(npx.attr("array"), col);
  return call(npx.attr("floor"), col);
}

py::object isodd_fast(const Args& a) {
  return compared(with(PyNumber_Remainder, a[2], py::int_(2)), zero(), Py_NE);
}

py::object iseven_fast(const Args& a) {
  return compared(with(PyNumber_Remainder, a[2], py::int_(2)), zero(), Py_EQ);
}

// Truncated toward zero like the scalar form: the floored quotient, moved one step toward zero
// where a remainder is left and the operands' signs differ.
py::object quotient_fast(const Args& a) {
  py::object col = py::reinterpret_borrow<py::object>(a[2]);
  py::object d = py::reinterpret_borrow<py::object>(a[3]);
  py::handle npx = array_module(col);
  line_up_by_position(col, d);
  py::tuple qr = call(npx.attr("divmod"), col, d);
  py::object left = compared(qr[1], zero(), Py_NE);
  py::object signs_differ = compared(compared(col, zero(), Py_LT), compared(d, zero(), Py_LT), Py_NE);
  return with(PyNumber_Add, qr[0], with(PyNumber_And, left, signs_differ));
}

py::object log_fast(const Args& a) {
  py::object col = py::reinterpret_borrow<py::object>(a[2]);
  py::object b = py::reinterpret_borrow<py::object>(a[3]);
  py::handle npx = array_module(col);
  line_up_by_position(col, b);
  py::object log = npx.attr("log");
  return with(PyNumber_TrueDivide, call(log, col), call(log, b));
}

// numpy's power of object cells is the host's power of each pair: bounded as the scalar form is.
// A single base and a pandas column of object exponents with missing cells: missing in, missing
// out (pandas' own `1 ** s` of such a column answers NaN in every row, as 1 ** NaN is 1 and its
// masked power then meets None).
py::object power_fast(const Args& a) {
  py::object col = py::reinterpret_borrow<py::object>(a[2]);
  py::object p = py::reinterpret_borrow<py::object>(a[3]);
  py::handle npx = array_module(col);
  line_up_by_position(col, p);
  check_power_cells(col, p);
  if (!is_pandas_series(col) && !is_ndarray(col) && is_pandas_series(p) && operand_of(p) == Operand::objects) {
    py::object present = p.attr("notna")();
    if (!truth(present.attr("all")())) {
      py::object powers = call(npx.attr("power"), col, p.attr("where")(present, py::int_(1)));
      return powers.attr("where")(present, py::float_(NAN));
    }
  }
  return call(npx.attr("power"), col, p);
}

// numpy's square of object cells is the host's product of each with itself: bounded as the
// scalar form is.
py::object square_fast(const Args& a) {
  check_power_cells(a[2], py::int_(2), "SQUARE");
  return one_column<ufunc::kSquare>(a);
}

// numpy's remainder of text cells is the host's formatting of each: bounded as the scalar form is.
py::object mod_fast(const Args& a) {
  py::object col = py::reinterpret_borrow<py::object>(a[2]);
  py::object d = py::reinterpret_borrow<py::object>(a[3]);
  py::handle npx = array_module(col);
  line_up_by_position(col, d);
  check_formatting(col, d, "MOD");
  return call(npx.attr("mod"), col, d);
}

namespace {

// Columns that numpy itself rounds: its arrays, Series of its dtypes and single numbers.
bool rounded_by_numpy(py::handle col) {
  PyObject* c = col.ptr();
  if (PyLong_Check(c) || PyFloat_Check(c) || is_ndarray(col)) return true;
  if (is_pandas_series(col)) return py::isinstance<py::dtype>(col.attr("dtype"));
  return vmr::is_instance(col, numpy().attr("generic"));
}

// The host's round(x, digits) of a finite double: past 323 digits every double is kept, below
// -308 every one rounds to zero; otherwise the shortest correctly rounded decimal of `digits`
// places read back. Nothing where the host raises (a rounding to tens that passes the largest
// double): the caller asks the host itself.
std::optional<double> host_round(double x, long long digits) {
  if (digits > 323) return x;
  if (digits < -308) return 0.0 * x;
  if (digits < 0) return std::nullopt;
  char* text = PyOS_double_to_string(x, 'f', static_cast<int>(digits), 0, nullptr);
  if (!text) vmr::rethrow();
  const double r = PyOS_string_to_double(text, nullptr, nullptr);
  PyMem_Free(text);
  if (r == -1.0 && PyErr_Occurred()) vmr::rethrow();
  return r;
}

// numpy scales by 10 ** digits before rounding: a finite double whose scaled value passes the
// largest double (or any double, from 309 digits on, infinities too) comes back infinite or NaN.
// Those cells of a float64 result take the host's rounding, which keeps them as the scalar form
// does.
py::object keep_finite_cells(py::handle col, py::handle digits, py::object rounded) {
  if (!PyIndex_Check(digits.ptr())) return rounded;
  py::object index = own(PyNumber_Index(digits.ptr()));
  int overflow = 0;
  long long k = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (k == -1 && PyErr_Occurred()) vmr::rethrow();
  if (overflow) k = overflow > 0 ? LLONG_MAX : LLONG_MIN;
  auto one = [&](double x, double r) -> std::optional<double> {
    if (std::isnan(x) || std::isfinite(r) || r == x) return std::nullopt;
    if (std::isinf(x)) return x;  // 10 ** digits itself infinite: inf / inf
    if (std::optional<double> kept = host_round(x, k)) return kept;
    static constinit vmr::Import builtin_round{"builtins", "round"};
    return py::cast<double>(call(builtin_round.get(), py::float_(x), index));
  };
  // A host float alone; numpy's own float64 numbers round the numpy way, as in the scalar form.
  if (PyFloat_CheckExact(col.ptr()) && PyFloat_Check(rounded.ptr())) {
    const std::optional<double> kept = one(PyFloat_AS_DOUBLE(col.ptr()), PyFloat_AS_DOUBLE(rounded.ptr()));
    return kept ? call(numpy().attr("float64"), py::float_(*kept)) : rounded;
  }
  const std::optional<Buffer> in = buffer_of(col), out = buffer_of(rounded);
  if (!in || !out || in->kind != 'f' || in->itemsize != 8 || out->kind != 'f' || out->itemsize != 8 ||
      in->size != out->size)
    return rounded;
  auto at = [](const Buffer& b, Py_ssize_t i) { return *reinterpret_cast<const double*>(b.data + i * b.stride); };
  py::array_t<double> fixed;
  double* w = nullptr;
  for (Py_ssize_t i = 0; i < in->size; ++i) {
    const std::optional<double> kept = one(at(*in, i), at(*out, i));
    if (!kept) continue;
    if (!w) {
      // The first such cell: the rest is written into a copy of numpy's answer.
      fixed = py::array_t<double>(out->size);
      w = fixed.mutable_data();
      for (Py_ssize_t j = 0; j < out->size; ++j) w[j] = at(*out, j);
    }
    w[i] = *kept;
  }
  if (!w) return rounded;
  if (is_ndarray(rounded)) return fixed;
  return rounded.attr("_constructor")(fixed, py::arg("index") = rounded.attr("index"),
                                      py::arg("name") = rounded.attr("name"));
}

// numpy's round of `col` to `digits`, its floating-point warnings and errors held back: the cells
// they are about (scaled past the largest double) are the ones keep_finite_cells answers again.
py::object quiet_numpy_round(py::handle col, py::handle digits) {
  py::object quiet = numpy().attr("errstate")(py::arg("all") = "ignore");
  quiet.attr("__enter__")();
  py::object rounded;
  try {
    rounded = call(numpy().attr("round"), col, digits);
  } VMR_PASS_FORCED_UNWIND catch (...) {
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  quiet.attr("__exit__")(py::none(), py::none(), py::none());
  return rounded;
}

}  // namespace

py::object round_fast(const Args& a) {
  py::handle col = a[2];
  py::handle npx = array_module(col);
  if (!npx.is(numpy()) || !rounded_by_numpy(col)) return call(npx.attr("round"), col, a[3]);
  return keep_finite_cells(col, a[3], quiet_numpy_round(col, numpy_decimals(a[3])));
}

py::object cot_fast(const Args& a) {
  py::handle col = a[2];
  return with(PyNumber_TrueDivide, py::int_(1), call(array_module(col).attr("tan"), col));
}

py::object acot_fast(const Args& a) {
  py::handle col = a[2];
  py::handle npx = array_module(col);
  py::object half_pi = with(PyNumber_TrueDivide, npx.attr("pi"), py::int_(2));
  return with(PyNumber_Subtract, half_pi, call(npx.attr("arctan"), col));
}

py::object sqrtpi_fast(const Args& a) {
  py::handle col = a[2];
  py::handle npx = array_module(col);
  return call(npx.attr("sqrt"), with(PyNumber_Multiply, col, npx.attr("pi")));
}

py::object pi_fast(const Args&) { return numpy().attr("pi"); }

py::object create_indices_fast(const Args& a) {
  py::object grid = numpy().attr("indices")(py::make_tuple(a[1], 1));
  return grid[py::int_(0)];
}

}  // namespace wrangle2::math
