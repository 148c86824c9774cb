// Column forms whose work is already one numpy call (or a short fixed chain of them): the array
// module's element-wise functions applied to the whole column, result returned as numpy gives it
// (a Series for a Series, an array for an array, a numpy number for a single value).
#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "bounds.hpp"
#include "math_forms.hpp"
#include "math_support.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/engine_parts.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/gil.hpp"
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

// ---- Integer columns whose answer would wrap --------------------------------------------------
//
// numpy (and Arrow's unchecked kernels) compute a whole-number column's powers, negations and least
// common multiples in the column's own integer type, and an answer past its range wraps in silence:
// the square of 2**62 is 0. The scalar form answers such a cell exactly, as a host integer, which
// the column cannot hold; so the column form refuses, whichever partition or storage holds the cell
// (a column with a missing cell may reach numpy as floats, another partition as integers).

struct IntegerRange {
  py::object lowest, highest;  // host integers
  std::string name;            // numpy's name of the type, for the message
};

// The range of the column's integer type (numpy's, nullable or Arrow's), or nothing for any other.
std::optional<IntegerRange> integer_range(py::handle col) {
  if (!is_pandas_series(col) && !is_ndarray(col)) return std::nullopt;
  py::object dtype = col.attr("dtype");
  if (!vmr::has_attr(dtype, "kind")) return std::nullopt;
  const std::string kind = py::str(dtype.attr("kind"));
  if (kind != "i" && kind != "u") return std::nullopt;
  py::object np_dtype = py::isinstance<py::dtype>(dtype) ? dtype : dtype.attr("numpy_dtype");
  py::object info = numpy().attr("iinfo")(np_dtype);
  return IntegerRange{own(PyNumber_Index(info.attr("min").ptr())), own(PyNumber_Index(info.attr("max").ptr())),
                      py::str(np_dtype.attr("name"))};
}

bool fits(py::handle v, const IntegerRange& r) {
  return truth(compared(v, r.lowest, Py_GE)) && truth(compared(v, r.highest, Py_LE));
}

// The column's smallest and largest cells as host integers, or nothing for a column of no rows.
std::optional<std::pair<py::object, py::object>> extremes(py::handle col) {
  if (py::len(col) == 0) return std::nullopt;
  py::object values = py::reinterpret_borrow<py::object>(col);
  if (is_pandas_series(col)) {
    py::object dtype = col.attr("dtype");
    // Nullable and Arrow integers with their missing cells as 0, whose answer always fits: the
    // extremes of the answers stay at the cells of the largest magnitudes.
    values = py::isinstance<py::dtype>(dtype) ? col.attr("to_numpy")()
                                              : col.attr("to_numpy")(py::arg("dtype") = dtype.attr("numpy_dtype"),
                                                                     py::arg("na_value") = 0);
  }
  // numpy's own reductions, vectorised.
  return std::make_pair(own(PyNumber_Index(values.attr("min")().ptr())), own(PyNumber_Index(values.attr("max")().ptr())));
}

[[noreturn]] void refuse_wrap(const char* formula, py::handle cell, const IntegerRange& r) {
  vmr::raise(PyExc_OverflowError,
             "%s of the cell %S is past the range of the column's integer type %s; change the column to Decimal first",
             formula, cell.ptr(), r.name.c_str());
}

// Each extreme cell's answer `answer(cell)` checked against the column's range: the answers of the
// formulas checked so grow with the cell's magnitude, so the extremes hold the largest ones.
template <typename Answer>
void check_extremes(const char* formula, py::handle col, Answer answer) {
  std::optional<IntegerRange> range = integer_range(col);
  if (!range) return;
  std::optional<std::pair<py::object, py::object>> ends = extremes(col);
  if (!ends) return;
  for (const py::object& cell : {ends->first, ends->second})
    if (!fits(answer(cell), *range)) refuse_wrap(formula, cell, *range);
}

}  // namespace

namespace {

// numpy answers Booleans and whole numbers of one or two bytes in float16 or float32 (COT of a
// uint8 column to three digits); the scalar forms answer their cells in float64, so such a column
// is computed in float64.
py::object widened_for_floats(py::handle col) {
  if (!is_pandas_series(col) && !is_ndarray(col)) return py::reinterpret_borrow<py::object>(col);
  py::object given = col.attr("dtype");
  // pandas' nullable ones likewise (Float64, their missing cells kept); Arrow's answer in float64.
  const bool nullable = !py::isinstance<py::dtype>(given) && vmr::has_attr(given, "numpy_dtype") &&
                        !vmr::has_attr(given, "pyarrow_dtype");
  if (!py::isinstance<py::dtype>(given) && !nullable) return py::reinterpret_borrow<py::object>(col);
  const auto in = py::reinterpret_borrow<py::dtype>(nullable ? given.attr("numpy_dtype") : given);
  const bool narrows = (in.kind() == 'b' || in.kind() == 'i' || in.kind() == 'u') && in.itemsize() <= 2;
  if (!narrows) return py::reinterpret_borrow<py::object>(col);
  return col.attr("astype")(nullable ? "Float64" : "float64");
}

}  // namespace

py::object in_float64_where_numpy_narrows(py::handle fn, py::handle col, py::object answer) {
  if (!is_pandas_series(answer) && !is_ndarray(answer)) return answer;
  py::object dtype = answer.attr("dtype"), given = col.attr("dtype");
  // pandas' nullable Booleans and small whole numbers: numpy's float16 answers, held as Float32.
  const bool nullable = !py::isinstance<py::dtype>(dtype) && vmr::has_attr(dtype, "numpy_dtype");
  if (nullable && !vmr::has_attr(dtype, "pyarrow_dtype")) {
    py::object widened = widened_for_floats(col);
    const auto out = py::reinterpret_borrow<py::dtype>(dtype.attr("numpy_dtype"));
    if (widened.is(col) || out.kind() != 'f' || out.itemsize() >= 8) return answer;
    return call(fn, widened);
  }
  if (py::isinstance<py::dtype>(dtype) && vmr::has_attr(given, "pyarrow_dtype") && vmr::has_attr(given, "numpy_dtype")) {
    // Arrow's small whole numbers without a missing cell reach numpy as its own small integers.
    const auto out = py::reinterpret_borrow<py::dtype>(dtype);
    py::object numbers = given.attr("numpy_dtype");
    if (out.kind() != 'f' || out.itemsize() >= 8 || !py::isinstance<py::dtype>(numbers)) return answer;
    const auto in = py::reinterpret_borrow<py::dtype>(numbers);
    if (in.kind() != 'i' && in.kind() != 'u') return answer;
    return call(fn, col.attr("astype")("double[pyarrow]"));
  }
  if (!py::isinstance<py::dtype>(dtype) || !py::isinstance<py::dtype>(given)) return answer;
  const auto out = py::reinterpret_borrow<py::dtype>(dtype), in = py::reinterpret_borrow<py::dtype>(given);
  if (out.kind() != 'f' || out.itemsize() >= 8) return answer;
  if (in.kind() != 'b' && in.kind() != 'i' && in.kind() != 'u') return answer;
  return call(fn, col.attr("astype")("float64"));
}


std::optional<py::object> real_objects_as_floats(py::handle col) {
  if (!is_ndarray(col) && !is_pandas_series(col)) return std::nullopt;
  py::object dtype = col.attr("dtype");
  if (!py::isinstance<py::dtype>(dtype)) {
    // Arrow's decimals reach numpy as Decimal objects; their gaps are NaN.
    static constinit vmr::Import is_decimal{"pyarrow", "types.is_decimal"};
    if (!is_pandas_series(col) || !vmr::has_attr(dtype, "pyarrow_dtype") || !truth(is_decimal.get()(dtype.attr("pyarrow_dtype"))))
      return std::nullopt;
    py::object floats = col.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = NAN);
    return vmr::series_of_values(floats, col.attr("index"), col.attr("name"));
  }
  if (py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') return std::nullopt;
  py::object values = is_pandas_series(col) ? col.attr("to_numpy")() : py::reinterpret_borrow<py::object>(col);
  std::optional<Buffer> b = buffer_of(values);
  if (!b || b->kind != 'O') return std::nullopt;
  py::array_t<double> out = new_doubles(b->size);
  double* w = out.mutable_data();
  for (Py_ssize_t i = 0; i < b->size; ++i) {
    // Held: a cell's own float may run host code.
    py::object cell = py::reinterpret_borrow<py::object>(b->object_at(i));
    PyObject* v = cell.ptr();
    PyTypeObject* t = Py_TYPE(v);
    // Texts and bytes have no float here, as math's functions refuse them.
    if (PyUnicode_Check(v) || PyBytes_Check(v) || !t->tp_as_number || (!t->tp_as_number->nb_float && !PyIndex_Check(v)))
      return std::nullopt;
    const double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
      vmr::discard_ordinary_error();
      return std::nullopt;
    }
    w[i] = d;
  }
  if (is_ndarray(col)) return py::object(out);
  return vmr::series_of_values(out, col.attr("index"), col.attr("name"));
}

// A column as numpy computes floats of it: object cells of real numbers as float64, small whole
// numbers and Booleans widened to it.
py::object as_float_operand(py::handle col) {
  if (std::optional<py::object> floats = real_objects_as_floats(col)) return *floats;
  return widened_for_floats(col);
}

void check_integer_negation(py::handle col, const char* formula) {
  check_extremes(formula, col, [](py::handle v) { return own(PyNumber_Negative(v.ptr())); });
}

void check_integer_absolute(py::handle col) {
  check_extremes("ABS", col, [](py::handle v) { return own(PyNumber_Absolute(v.ptr())); });
}

void check_integer_power(py::handle col, py::handle p, const char* formula) {
  std::optional<IntegerRange> range = integer_range(col);
  if (!range) return;
  if (PyLong_Check(p.ptr()) || vmr::is_instance(p, numpy().attr("integer"))) {
    py::object exponent = own(PyNumber_Index(p.ptr()));
    if (truth(compared(exponent, zero(), Py_LT))) return;  // numpy refuses negative integer powers itself
    const bool long_power = truth(compared(exponent, py::int_(64), Py_GT));
    check_extremes(formula, col, [&, exponent](py::handle v) {
      // Past 64 every base but -1, 0 and 1 is beyond any integer type; no need to compute it.
      if (long_power && truth(compared(own(PyNumber_Absolute(v.ptr())), py::int_(1), Py_GT))) return own(PyNumber_Add(range->highest.ptr(), py::int_(1).ptr()));
      return own(PyNumber_Power(v.ptr(), exponent.ptr(), Py_None));
    });
    return;
  }
  if (!is_pandas_series(p) && !is_ndarray(p)) return;
  std::optional<IntegerRange> p_range = integer_range(p);
  if (!p_range) return;  // a power of floats is a float
  // A column of exponents: each row's magnitude in floats, exact enough to tell a wrap, which
  // leaves the range by a factor of two at least.
  py::handle np = numpy();
  auto as_floats = [&](py::handle c) {
    return is_pandas_series(c) ? c.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = NAN)
                               : np.attr("asarray")(c, py::arg("dtype") = "float64");
  };
  py::object base = as_floats(col), power = as_floats(p);
  py::object errstate = np.attr("errstate")(py::arg("over") = "ignore", py::arg("invalid") = "ignore");
  errstate.attr("__enter__")();
  py::object magnitude = np.attr("power")(np.attr("abs")(base), power);
  errstate.attr("__exit__")(py::none(), py::none(), py::none());
  py::object limit = py::float_(py::cast<double>(py::float_(range->highest)));
  py::object over = np.attr("nonzero")(np.attr("greater")(magnitude, limit))[py::int_(0)];
  if (py::len(over) == 0) return;
  py::object row = over[py::int_(0)];
  py::object cell = is_pandas_series(col) ? col.attr("iloc")[row] : col[row];
  refuse_wrap(formula, own(PyNumber_Index(cell.ptr())), *range);
}

void check_integer_lcm(py::handle a, py::handle b) {
  std::optional<IntegerRange> range = integer_range(a);
  if (!range) range = integer_range(b);
  if (!range) return;
  py::handle np = numpy();
  // The cells by position; the missing ones of nullable and Arrow integers as 0, whose least
  // common multiple with any cell is 0.
  auto cells_of = [&](py::handle v) -> py::object {
    if (!is_pandas_series(v)) return np.attr("asarray")(v);
    py::object dtype = v.attr("dtype");
    if (py::isinstance<py::dtype>(dtype) || !vmr::has_attr(dtype, "numpy_dtype")) return v.attr("to_numpy")();
    return v.attr("to_numpy")(py::arg("dtype") = dtype.attr("numpy_dtype"), py::arg("na_value") = 0);
  };
  py::object x = cells_of(a), y = cells_of(b);
  auto whole = [](py::handle v) {
    const char kind = py::reinterpret_borrow<py::array>(v).dtype().kind();
    return kind == 'i' || kind == 'u' || kind == 'b';
  };
  if (!py::isinstance<py::array>(x) || !py::isinstance<py::array>(y) || !whole(x) || !whole(y)) return;
  // |x| / gcd * |y| in floats tells the rows that may pass the range (the answer is in int64);
  // those are computed exactly.
  py::object g = np.attr("gcd")(x, y).attr("astype")("float64");
  py::object errstate = np.attr("errstate")(py::arg("divide") = "ignore", py::arg("invalid") = "ignore");
  errstate.attr("__enter__")();
  py::object fx = np.attr("abs")(x.attr("astype")("float64")), fy = np.attr("abs")(y.attr("astype")("float64"));
  py::object size = np.attr("multiply")(np.attr("divide")(fx, g), fy);
  errstate.attr("__exit__")(py::none(), py::none(), py::none());
  py::object near = np.attr("nonzero")(np.attr("greater_equal")(size, py::float_(4.611686018427387904e18)))[py::int_(0)];
  if (py::len(near) == 0) return;
  static constinit vmr::Import host_lcm{"math", "lcm"};
  py::object shape = np.attr("shape")(size);
  py::object xs = np.attr("broadcast_to")(x, shape), ys = np.attr("broadcast_to")(y, shape);
  py::object highest = py::int_(std::numeric_limits<std::int64_t>::max());
  for (py::handle row : near) {
    py::object cx = own(PyNumber_Long(py::object(xs[row]).ptr())), cy = own(PyNumber_Long(py::object(ys[row]).ptr()));
    if (!truth(compared(host_lcm.get()(cx, cy), highest, Py_GT))) continue;
    vmr::raise(PyExc_OverflowError, "LCM of the cells %S and %S is past the range of the integer type int64; change the columns to Decimal first",
               cx.ptr(), cy.ptr());
  }
}

py::object abs_fast(const Args& a) {
  if (std::optional<py::object> done = whole_numbers_in_one_pass(a[2], WholeMap::absolute)) return *done;
  check_integer_absolute(a[2]);
  return one_column<ufunc::kAbsolute>(a);
}

namespace {

// A column of Booleans (numpy's, pandas' or Arrow's) as the integers 1 and 0, as the scalar forms
// count them; nothing for any other value.
std::optional<py::object> booleans_as_integers(py::handle col) {
  if (!is_pandas_series(col) && !is_ndarray(col)) return std::nullopt;
  py::object dtype = col.attr("dtype");
  const bool numpy_bool = py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'b';
  const bool other_bool = !py::isinstance<py::dtype>(dtype) && vmr::has_attr(dtype, "numpy_dtype") &&
                          py::reinterpret_borrow<py::dtype>(dtype.attr("numpy_dtype")).kind() == 'b';
  if (!numpy_bool && !other_bool) return std::nullopt;
  const char* whole = numpy_bool ? "int64" : vmr::has_attr(dtype, "pyarrow_dtype") ? "int64[pyarrow]" : "Int64";
  return col.attr("astype")(whole);
}

}  // namespace

// Booleans as integers: pandas' negation of a Boolean column is its logical not, where the scalar
// form negates True to -1.
py::object negative_fast(const Args& a) {
  if (std::optional<py::object> ints = booleans_as_integers(a[2])) return call(numpy().attr(ufunc::kNegative), *ints);
  check_integer_negation(a[2], "NEGATIVE");
  return one_column<ufunc::kNegative>(a);
}

// Booleans as integers: numpy has no sign of a Boolean, where the scalar form answers 1 and 0.
py::object sign_fast(const Args& a) {
  if (std::optional<py::object> ints = booleans_as_integers(a[2])) return call(numpy().attr(ufunc::kSign), *ints);
  return one_column<ufunc::kSign>(a);
}

py::object lcm_fast(const Args& a) {
  py::object col1 = py::reinterpret_borrow<py::object>(a[2]);
  py::object col2 = py::reinterpret_borrow<py::object>(a[3]);
  line_up_by_position(col1, col2);
  check_integer_lcm(col1, col2);
  return array_module(col1, col2).attr(ufunc::kLcm)(col1, col2, py::arg("dtype") = ufunc::kInt);
}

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
// where a remainder is left with the other sign than the dividend's (a Decimal's quotient is
// truncated already, its remainder of the dividend's sign).
py::object quotient_fast(const Args& a) {
  py::object col = py::reinterpret_borrow<py::object>(a[2]);
  py::object d = py::reinterpret_borrow<py::object>(a[3]);
  py::handle npx = array_module(col);
  line_up_by_position(col, d);
  // numpy refuses a host integer its column's type cannot hold (-3 beside uint8, 300 beside
  // int8), where the scalar form divides the cell's value: such a column of numpy's or pandas'
  // nullable integers narrower than 64 bits is divided as int64, which holds both.
  if (PyLong_Check(d.ptr()) && !PyBool_Check(d.ptr()) && npx.is(numpy())) {
    std::optional<IntegerRange> range = integer_range(col);
    py::object dtype = range ? col.attr("dtype") : py::object();
    const bool arrow = dtype && vmr::has_attr(dtype, "pyarrow_dtype");
    if (range && !arrow && !fits(d, *range) && py::cast<int>(dtype.attr("itemsize")) < 8) {
      int overflow = 0;
      PyLong_AsLongLongAndOverflow(d.ptr(), &overflow);
      if (overflow == 0 && !PyErr_Occurred())
        col = col.attr("astype")(py::isinstance<py::dtype>(dtype) ? "int64" : "Int64");
      else if (PyErr_Occurred()) vmr::rethrow();
    }
  }
  // numpy's divmod has no loop for objects; their floor division and remainder are the host's.
  const bool objects = operand_of(col) == Operand::objects || operand_of(d) == Operand::objects;
  // (The division first: a text's floor division refuses it before its remainder would format.)
  py::tuple qr;
  if (objects) {
    py::object q = with(PyNumber_FloorDivide, col, d);
    qr = py::make_tuple(q, with(PyNumber_Remainder, col, d));
  } else {
    qr = call(npx.attr("divmod"), col, d);
  }
  py::object left = compared(qr[1], zero(), Py_NE);
  py::object signs_differ = compared(compared(col, zero(), Py_LT), compared(qr[1], zero(), Py_LT), Py_NE);
  return with(PyNumber_Add, qr[0], with(PyNumber_And, left, signs_differ));
}

namespace {

// A value numpy's heaviside cannot take as its value at zero: a single text (or other value that
// is no number), or a column of texts or objects.
bool heaviside_refuses(py::handle v) {
  PyObject* o = v.ptr();
  if (operand_of(v) == Operand::single)
    return !PyLong_Check(o) && !PyFloat_Check(o) && !vmr::is_instance(v, numpy().attr("number")) &&
           !vmr::is_instance(v, numpy().attr("bool_"));
  return operand_of(v) == Operand::objects;
}

}  // namespace

// numpy's heaviside, 0.0 and 1.0 by the sign of `col1` and `col2` where it is 0. A value at zero
// that numpy refuses (a text) is what the scalar form gives back there: those answers are objects,
// `col2`'s own cells where `col1` is 0 and numpy's floats elsewhere.
py::object heaviside_fast(const Args& a) {
  py::object col1 = py::reinterpret_borrow<py::object>(a[2]);
  py::object col2 = py::reinterpret_borrow<py::object>(a[3]);
  line_up_by_position(col1, col2);
  if (std::optional<py::object> floats = real_objects_as_floats(col1)) col1 = *floats;
  if (std::optional<py::object> floats = real_objects_as_floats(col2)) col2 = *floats;
  py::handle npx = array_module(col1, col2);
  if (!npx.is(numpy()) || !heaviside_refuses(col2)) return npx.attr(ufunc::kHeaviside)(col1, col2, py::arg("dtype") = ufunc::kFloat);
  py::handle np = numpy();
  // The signs in floats, a nullable column's gaps as NaN (whose answer is NaN).
  py::object signs = is_pandas_series(col1) ? col1.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = NAN)
                                            : np.attr("asarray")(col1, py::arg("dtype") = "float64");
  py::object values = is_pandas_series(col2) ? col2.attr("to_numpy")(py::arg("dtype") = "O")
                                             : np.attr("asarray")(col2, py::arg("dtype") = "O");
  py::tuple both = np.attr("broadcast_arrays")(signs, values);
  py::object out = np.attr("asarray")(np.attr("heaviside")(both[0], py::float_(0.0)), py::arg("dtype") = "O");
  py::object zeros = np.attr("equal")(both[0], py::float_(0.0));
  out.attr("__setitem__")(zeros, both[1].attr("__getitem__")(zeros));
  if (is_pandas_series(col1)) return vmr::series_of_values(out, col1.attr("index"), col1.attr("name"));
  if (is_pandas_series(col2)) return vmr::series_of_values(out, col2.attr("index"), py::none());
  if (py::len(out.attr("shape")) == 0) return out.attr("item")();
  return out;
}

namespace {

// numpy's logarithm of a base of 0 is -inf, and every logarithm to it a finite -0.0 or 0.0 that
// looks like an answer; the scalar form refuses that base with the host's error, and so does the
// column form, for a single base and for a column of bases with a 0 among them. (Bases of 1 and
// below 0 give infinities and NaN, markers a reader sees.)
void refuse_base_zero(py::handle b) {
  static constinit vmr::Import host_log{"math", "log"};
  PyObject* v = b.ptr();
  const bool single_number = PyLong_Check(v) || PyFloat_Check(v) || vmr::is_instance(b, numpy().attr("number"));
  if (single_number) {
    if (!truth(compared(b, zero(), Py_EQ))) return;
    call(host_log.get(), py::float_(2.0), b);  // the host's math domain error
    return;
  }
  if (!is_pandas_series(b) && !is_ndarray(b)) return;
  const char kind = py::str(b.attr("dtype").attr("kind")).cast<std::string>()[0];
  if (kind != 'i' && kind != 'u' && kind != 'f' && kind != 'b') return;
  py::object zeros = compared(b, zero(), Py_EQ);
  if (is_pandas_series(zeros)) zeros = zeros.attr("fillna")(false);
  if (truth(zeros.attr("any")())) call(host_log.get(), py::float_(2.0), zero());
}

}  // namespace

py::object log_fast(const Args& a) {
  refuse_base_zero(a[3]);
  py::object col = as_float_operand(a[2]);
  py::object b = as_float_operand(a[3]);
  py::handle npx = array_module(col);
  line_up_by_position(col, b);
  py::object log = npx.attr("log");
  return with(PyNumber_TrueDivide, call(log, col), call(log, b));
}

namespace {

// A single whole base raised to a column of whole exponents (numpy's, nullable or Arrow integers):
// numpy answers in the exponents' integer type, wrapping past its range, and refuses a negative
// exponent, where the scalar form answers each cell exactly, a negative exponent in floats. So an
// answer past the type's range is refused as the other powers are, and exponents with a negative
// one among them are answered in floats, where every answer is held exactly (or refused).
std::optional<py::object> single_base_power(py::handle base, py::handle p) {
  PyObject* b = base.ptr();
  const bool whole_base = (PyLong_Check(b) && !PyBool_Check(b)) || vmr::is_instance(base, numpy().attr("integer"));
  if (!whole_base || (!is_pandas_series(p) && !is_ndarray(p))) return std::nullopt;
  std::optional<IntegerRange> p_range = integer_range(p);
  if (!p_range) return std::nullopt;
  std::optional<std::pair<py::object, py::object>> ends = extremes(p);
  if (!ends) return std::nullopt;
  py::object host_base = own(PyNumber_Index(b));
  py::object magnitude = own(PyNumber_Absolute(host_base.ptr()));
  const bool grows = truth(compared(magnitude, py::int_(1), Py_GT));
  const bool negative = truth(compared(ends->first, zero(), Py_LT));
  if (!negative) {
    if (!grows) return std::nullopt;
    // The answer's type, numpy's for the base beside the exponents (a host integer takes theirs).
    py::object dtype = p.attr("dtype");
    py::object np_dtype = py::isinstance<py::dtype>(dtype) ? dtype : dtype.attr("numpy_dtype");
    py::object out_type;
    try {
      out_type = numpy().attr("result_type")(base, np_dtype);
    } catch (py::error_already_set& e) {
      if (!vmr::is_ordinary_error(e)) throw;
      return std::nullopt;  // a base the type cannot hold: numpy's own refusal
    }
    if (py::reinterpret_borrow<py::dtype>(out_type).kind() == 'f') return std::nullopt;
    py::object info = numpy().attr("iinfo")(out_type);
    const IntegerRange range{own(PyNumber_Index(info.attr("min").ptr())), own(PyNumber_Index(info.attr("max").ptr())),
                             py::str(out_type.attr("name"))};
    // Past 64 any base but -1, 0 and 1 is beyond every integer type.
    const bool past = truth(compared(ends->second, py::int_(64), Py_GT)) ||
                      !fits(own(PyNumber_Power(host_base.ptr(), ends->second.ptr(), Py_None)), range);
    if (past) refuse_wrap("POWER", ends->second, range);
    return std::nullopt;
  }
  // A negative exponent: the answers in floats, the exponents' missing cells kept.
  py::object dtype = p.attr("dtype");
  const char* floats = py::isinstance<py::dtype>(dtype)           ? "float64"
                       : vmr::has_attr(dtype, "pyarrow_dtype") ? "double[pyarrow]"
                                                                : "Float64";
  if (!grows && !truth(magnitude)) {
    // 0 to a negative power: the host's refusal, as the scalar form's
    own(PyNumber_Power(py::float_(0.0).ptr(), ends->first.ptr(), Py_None));
  }
  // Past 2**53 a float64 holds only some whole numbers: the largest answer is checked exactly.
  if (grows) {
    const double largest = std::pow(py::cast<double>(py::float_(magnitude)), py::cast<double>(py::float_(ends->second)));
    if (largest >= 9007199254740992.0) {
      py::object exact = own(PyNumber_Power(magnitude.ptr(), ends->second.ptr(), Py_None));
      if (!std::isfinite(largest) || !truth(compared(py::int_(py::float_(largest)), exact, Py_EQ)))
        vmr::raise(PyExc_OverflowError,
                   "POWER of %S to the cell %S is past the whole numbers a float64 holds, beside a negative power in "
                   "the column; change the column to Decimal first",
                   host_base.ptr(), ends->second.ptr());
    }
  }
  return call(numpy().attr("power"), py::float_(py::cast<double>(py::float_(host_base))), p.attr("astype")(floats));
}

}  // namespace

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
  check_integer_power(col, p, "POWER");
  if (std::optional<py::object> floats = single_base_power(col, p)) return *floats;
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
  if (std::optional<py::object> done = whole_numbers_in_one_pass(a[2], WholeMap::square)) return *done;
  check_power_cells(a[2], py::int_(2), "SQUARE");
  check_integer_power(a[2], py::int_(2), "SQUARE");
  return one_column<ufunc::kSquare>(a);
}

// numpy's remainder of text cells is the host's formatting of each: bounded as the scalar form is.
py::object mod_fast(const Args& a) {
  py::object col = py::reinterpret_borrow<py::object>(a[2]);
  py::object d = py::reinterpret_borrow<py::object>(a[3]);
  py::handle npx = array_module(col);
  line_up_by_position(col, d);
  check_formatting(col, d, "MOD");
  if (std::optional<py::object> exact = whole_number_answer(WholeOp::mod, col, d)) return *exact;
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

// A digit count as a C value; beyond the long long range only its sign counts.
long long clamped_count(py::handle digits) {
  py::object index = own(PyNumber_Index(digits.ptr()));
  int overflow = 0;
  const long long k = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (k == -1 && PyErr_Occurred()) vmr::rethrow();
  if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  return k;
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
  return vmr::engine_parts::pandas_constructor(rounded)(fixed, py::arg("index") = rounded.attr("index"),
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

// ---- float64 columns rounded in one pass ------------------------------------------------------
//
// numpy rounds a float64 column to d digits as x * 10**d, rounded to the nearest whole number (ties
// to even), divided by 10**d (for d < 0: divided by 10**-d, rounded, multiplied back), each step
// a pass over the column; keep_finite_cells then reads it again. The same steps cell by cell in
// one pass give numpy's answer bit for bit, and tell whether any cell needs keep_finite_cells.

// 10 ** n as numpy makes its scale: exact up to 10 ** 8, then 10 ** 9 multiplied by 10.0 a step.
double numpy_power_of_ten(long long n) {
  static constexpr double exact[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  if (n < 9) return exact[n];
  double p = 1e9;
  while (n-- > 9) p *= 10.0;
  return p;
}

// The pass; whether some cell came back infinite or NaN from a value that is no NaN and not that
// answer already (keep_finite_cells' cells). The host's rint is numpy's rounding to whole numbers
// in the default rounding mode (ties to even); from AVX2 on it and the comparisons are vectors.
__attribute__((target_clones("avx2", "default"))) bool round_pass(const char* in, Py_ssize_t stride, Py_ssize_t n,
                                                                  double scale, bool up, double* out) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  std::uint64_t lost = 0;
  auto one = [&](double x, double r) {
    lost |= static_cast<std::uint64_t>(x == x) & static_cast<std::uint64_t>(!(std::fabs(r) <= kLargest)) &
            static_cast<std::uint64_t>(r != x);
    return r;
  };
  if (stride == static_cast<Py_ssize_t>(sizeof(double))) {
    const double* cells = reinterpret_cast<const double*>(in);
    if (up) {
      for (Py_ssize_t i = 0; i < n; ++i) out[i] = one(cells[i], std::rint(cells[i] * scale) / scale);
    } else {
      for (Py_ssize_t i = 0; i < n; ++i) out[i] = one(cells[i], std::rint(cells[i] / scale) * scale);
    }
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) {
      double x;
      std::memcpy(&x, in + i * stride, sizeof x);
      out[i] = one(x, up ? std::rint(x * scale) / scale : std::rint(x / scale) * scale);
    }
  }
  return lost != 0;
}

constinit vmr::Import pandas_series_type{"pandas", "Series"};

// numpy's round of a float64 array or Series (of exactly those types) to `digits`, a whole number,
// kept finite as keep_finite_cells keeps it; nothing for any other column or count.
std::optional<py::object> rounded_in_one_pass(py::handle col, py::handle digits) {
  if (!PyIndex_Check(digits.ptr())) return std::nullopt;
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(col.ptr()));
  const bool array = type.is(numpy().attr("ndarray")), series = type.is(pandas_series_type.get());
  if (!array && !series) return std::nullopt;
  const std::optional<Buffer> in = buffer_of(col);
  if (!in || in->kind != 'f' || in->itemsize != 8) return std::nullopt;
  const long long d = clamped_count(numpy_decimals(digits));
  const double scale = numpy_power_of_ten(d < 0 ? -d : d);
  py::array_t<double> out = numpy().attr("empty")(in->size, "float64");
  double* w = out.mutable_data();
  const bool lost = vmr::without_lock_if(in->size, [&] { return round_pass(in->data, in->stride, in->size, scale, d >= 0, w); });
  py::object answer = out;
  if (series) answer = vmr::series_of_values(out, col.attr("index"), col.attr("name")).attr("__finalize__")(col);
  return lost ? keep_finite_cells(col, digits, answer) : answer;
}

// ---- Whole-number columns rounded to tens ------------------------------------------------------
//
// numpy rounds an integer column to d < 0 digits in the column's own type and scales by 10 ** -d
// in that type too: from 19 digits on the scale itself wraps (every cell then comes back as
// -2**63), and an answer past the type's range wraps in silence (127 to tens in int8). The cells
// are rounded here exactly, half to even as the host's round(int, d), and answered in
// the column's own type (its nullable or Arrow kind too); a cell whose answer that type cannot hold
// is refused in the words of the other forms' refusals.

constexpr std::uint64_t power_of_ten(int m) {
  std::uint64_t p = 1;
  for (int i = 0; i < m; ++i) p *= 10;
  return p;
}

// Rounds `n` cells of type T read at `in` (with `stride`) to -M digits into `out`, half to even,
// on each cell's magnitude in 64 bits: a division by a constant, which the compiler makes a
// multiplication, and no branch on the cells' signs or digits (which a column mixes at random).
// Skips the rows `gone` marks. The first row whose answer T cannot hold, or -1.
template <typename T, int M>
Py_ssize_t round_cells(const char* in, Py_ssize_t stride, Py_ssize_t n, const bool* gone, T* out) {
  using U = std::uint64_t;
  constexpr U p = power_of_ten(M);
  // The largest multiple of p that T holds, on either side, in multiples of p.
  constexpr U most_up = static_cast<U>(std::numeric_limits<T>::max()) / p;
  constexpr U most_down = (U{0} - static_cast<U>(static_cast<std::int64_t>(std::numeric_limits<T>::min()))) / p;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (gone && gone[i]) {
      out[i] = 0;
      continue;
    }
    T v;
    std::memcpy(&v, in + i * stride, sizeof v);
    const U sign = U{0} - static_cast<U>(v < 0);  // all ones for a negative cell
    const U size = (static_cast<U>(v) ^ sign) - sign;
    U q = size / p;
    const U r = size - q * p, rest = p - r;
    q += static_cast<U>(r > rest) | (static_cast<U>(r == rest) & q & 1);
    if (q > (sign ? most_down : most_up)) [[unlikely]] return i;
    out[i] = static_cast<T>(((q * p) ^ sign) - sign);
  }
  return -1;
}

template <typename T, int... M>
Py_ssize_t round_cells_to(int m, const char* in, Py_ssize_t stride, Py_ssize_t n, const bool* gone, T* out,
                          std::integer_sequence<int, M...>) {
  using Pass = Py_ssize_t (*)(const char*, Py_ssize_t, Py_ssize_t, const bool*, T*);
  static constexpr Pass passes[] = {&round_cells<T, M + 1>...};
  return passes[m - 1](in, stride, n, gone, out);
}

// 10 ** 20 passes twice every 64-bit cell: from 20 digits on every answer is 0.
template <typename T>
Py_ssize_t round_buffer(const Buffer& b, int m, const bool* gone, py::array& out) {
  T* w = static_cast<T*>(out.mutable_data());
  return vmr::without_lock_if(b.size, [&]() -> Py_ssize_t {
    if (m >= 20) {
      std::fill(w, w + b.size, T{0});
      return -1;
    }
    return round_cells_to<T>(m, b.data, b.stride, b.size, gone, w, std::make_integer_sequence<int, 19>{});
  });
}

// The column's cells rounded to `digits` < 0, for numpy's, pandas' nullable and Arrow's integer
// columns (Arrow refuses from 19 digits on, where every answer is known); nothing for any other
// column or count (numpy's own answer is exact then).
std::optional<py::object> whole_number_round(py::handle col, py::handle digits) {
  if (!PyIndex_Check(digits.ptr()) || (!is_ndarray(col) && !is_pandas_series(col))) return std::nullopt;
  py::object dtype = col.attr("dtype");
  const bool nullable = !py::isinstance<py::dtype>(dtype);
  if (nullable && !vmr::has_attr(dtype, "numpy_dtype")) return std::nullopt;
  if (!vmr::has_attr(dtype, "kind")) return std::nullopt;
  const std::string kind = py::str(dtype.attr("kind"));
  if (kind != "i" && kind != "u") return std::nullopt;
  const long long k = clamped_count(digits);
  if (k >= 0) return std::nullopt;
  const int m = k < -20 ? 20 : static_cast<int>(-k);
  py::object missing = py::none(), values = py::reinterpret_borrow<py::object>(col);
  if (nullable) {
    missing = col.attr("isna")().attr("to_numpy")(py::arg("dtype") = "bool");
    if (!truth(missing.attr("any")())) missing = py::none();
    values = col.attr("to_numpy")(py::arg("dtype") = dtype.attr("numpy_dtype"), py::arg("na_value") = 0);
  } else if (is_pandas_series(col)) {
    values = col.attr("to_numpy")();  // read by position
  }
  std::optional<Buffer> in = buffer_of(values);
  if (!in) return std::nullopt;  // not one native-order dimension: numpy's own rounding
  const bool* gone = missing.is_none() ? nullptr : py::reinterpret_borrow<py::array_t<bool>>(missing).data();
  py::object np_dtype = nullable ? dtype.attr("numpy_dtype") : dtype;
  py::array out = numpy().attr("empty")(in->size, np_dtype);
  Py_ssize_t past = -1;
  const bool is_unsigned = kind == "u";
  switch (in->itemsize) {
    case 1: past = is_unsigned ? round_buffer<std::uint8_t>(*in, m, gone, out) : round_buffer<std::int8_t>(*in, m, gone, out); break;
    case 2: past = is_unsigned ? round_buffer<std::uint16_t>(*in, m, gone, out) : round_buffer<std::int16_t>(*in, m, gone, out); break;
    case 4: past = is_unsigned ? round_buffer<std::uint32_t>(*in, m, gone, out) : round_buffer<std::int32_t>(*in, m, gone, out); break;
    case 8: past = is_unsigned ? round_buffer<std::uint64_t>(*in, m, gone, out) : round_buffer<std::int64_t>(*in, m, gone, out); break;
    default: return std::nullopt;
  }
  if (past >= 0) {
    std::optional<IntegerRange> range = integer_range(col);
    py::object cell = own(PyNumber_Index(py::object(values.attr("__getitem__")(py::int_(past))).ptr()));
    refuse_wrap("ROUND", cell, *range);
  }
  if (is_ndarray(col)) return out;
  py::object cells = out;
  if (nullable) {
    static constinit vmr::Import pd_array{"pandas", "array"};
    cells = pd_array.get()(out, py::arg("dtype") = dtype);
    if (!missing.is_none()) cells.attr("__setitem__")(missing, py::none());
  }
  return vmr::engine_parts::pandas_constructor(col)(cells, py::arg("index") = col.attr("index"), py::arg("name") = col.attr("name"));
}

}  // namespace

py::object round_fast(const Args& a) {
  py::handle col = a[2];
  py::handle npx = array_module(col);
  if (npx.is(numpy()))
    if (std::optional<py::object> exact = whole_number_round(col, a[3])) return *exact;
  if (!npx.is(numpy()) || !rounded_by_numpy(col)) return call(npx.attr("round"), col, a[3]);
  if (std::optional<py::object> done = rounded_in_one_pass(col, a[3])) return *done;
  return keep_finite_cells(col, a[3], quiet_numpy_round(col, numpy_decimals(a[3])));
}

py::object cot_fast(const Args& a) {
  py::object col = as_float_operand(a[2]);
  return with(PyNumber_TrueDivide, py::int_(1), call(array_module(col).attr("tan"), col));
}

py::object acot_fast(const Args& a) {
  py::object col = as_float_operand(a[2]);
  py::handle npx = array_module(col);
  py::object half_pi = with(PyNumber_TrueDivide, npx.attr("pi"), py::int_(2));
  return with(PyNumber_Subtract, half_pi, call(npx.attr("arctan"), col));
}

py::object sqrtpi_fast(const Args& a) {
  py::object col = as_float_operand(a[2]);
  py::handle npx = array_module(col);
  return call(npx.attr("sqrt"), with(PyNumber_Multiply, col, npx.attr("pi")));
}

py::object pi_fast(const Args&) { return numpy().attr("pi"); }

py::object create_indices_fast(const Args& a) {
  py::object grid = numpy().attr("indices")(py::make_tuple(a[1], 1));
  return grid[py::int_(0)];
}

}  // namespace wrangle2::math
