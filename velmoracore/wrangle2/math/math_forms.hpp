// The math formulas' column forms, which the formulas' declarations (math_scalar.cpp) name, and
// the rules that a scalar form and its column form share so that both give one answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "formulas.hpp"
#include "math_support.hpp"
#include "velmoracore/support/interop/function.hpp"

namespace wrangle2::math {

// --- Column forms that are one numpy call (math_column.cpp) --------------------------------------

// numpy's element-wise function `Fn` (one of ufunc's names) of the column: engine, row_count, col.
// numpy answers a function of small integers or Booleans in a small float (float16 of a bool
// column) where the scalar form answers a host float: such a column is taken as float64.
py::object in_float64_where_numpy_narrows(py::handle fn, py::handle col, py::object answer);


// The functions whose object loop works on the cells' own operators (and keeps exact integers).
constexpr bool object_loop_of_numpy(const char* fn) {
  for (const char* own : {"absolute", "negative", "square", "sign", "floor", "ceil", "fix"})
    if (std::string_view(fn) == own) return true;
  return false;
}

// A column of objects that are all real numbers (ints of any size, floats, Booleans, Decimals,
// fractions), or of Arrow's decimals (gaps as NaN), as float64, a Series keeping its labels and
// name; nothing for any other column or where a cell has no float (a text, None: numpy's own
// refusal then). numpy's functions of floating-point answers refuse object cells ("no callable
// sqrt method"), where the scalar forms take each cell's float.
std::optional<py::object> real_objects_as_floats(py::handle col);

template <const char* Fn>
py::object one_column(const vmr::Args& a) {
  py::handle col = a[2];
  py::object fn = array_module(col).attr(Fn);
  if constexpr (!object_loop_of_numpy(Fn)) {
    if (std::optional<py::object> floats = real_objects_as_floats(col)) return call(fn, *floats);
  }
  return in_float64_where_numpy_narrows(fn, col, call(fn, col));
}

// The same of two columns lined up by position, the result cast to `Dtype`: engine, row_count,
// col1, col2.
template <const char* Fn, const char* Dtype>
py::object two_columns(const vmr::Args& a) {
  py::object col1 = py::reinterpret_borrow<py::object>(a[2]);
  py::object col2 = py::reinterpret_borrow<py::object>(a[3]);
  line_up_by_position(col1, col2);
  // numpy refuses to cast object cells (Arrow's decimals among them) to floats under its rule;
  // the answer is in floats all the same, so cells that are all real numbers are taken as floats.
  // (Not for a remainder: a Decimal's takes the dividend's sign, a float's the divisor's.)
  if constexpr (std::string_view(Fn) != "remainder") {
    if (std::optional<py::object> floats = real_objects_as_floats(col1)) col1 = *floats;
    if (std::optional<py::object> floats = real_objects_as_floats(col2)) col2 = *floats;
  }
  py::object fn = array_module(col1, col2).attr(Fn);
  return fn(col1, col2, py::arg("dtype") = Dtype);
}

// numpy's names of the functions and dtypes above.
namespace ufunc {
inline constexpr char kAbsolute[] = "absolute", kArccos[] = "arccos", kArccosh[] = "arccosh", kArcsinh[] = "arcsinh",
                      kArctanh[] = "arctanh", kAround[] = "around", kArcsin[] = "arcsin", kArctan[] = "arctan",
                      kCbrt[] = "cbrt", kCeil[] = "ceil", kCos[] = "cos", kCosh[] = "cosh", kDegrees[] = "degrees",
                      kExp[] = "exp", kFix[] = "fix", kFloor[] = "floor", kLog[] = "log", kLog10[] = "log10",
                      kLog2[] = "log2", kNegative[] = "negative", kRadians[] = "radians", kSign[] = "sign",
                      kSin[] = "sin", kSinh[] = "sinh", kSqrt[] = "sqrt", kSquare[] = "square", kTan[] = "tan",
                      kTanh[] = "tanh", kSubtract[] = "subtract", kMultiply[] = "multiply", kDivide[] = "divide",
                      kGcd[] = "gcd", kLcm[] = "lcm", kAdd[] = "add", kRemainder[] = "remainder", kHypot[] = "hypot",
                      kHeaviside[] = "heaviside", kFloat[] = "float", kInt[] = "int";
}  // namespace ufunc

// SQUARE and ABS of a numpy array, or of a pandas Series of numpy's or a nullable whole-number
// type, in one pass (math_checked.cpp): numpy's answer, or nothing where some cell's answer
// leaves the column's type or the column is of another kind (the caller then takes numpy's way,
// and its checks refuse such a cell).
enum class WholeMap : std::uint8_t { square, absolute };
std::optional<py::object> whole_numbers_in_one_pass(py::handle col, WholeMap m);

py::object trunc_fast(const vmr::Args& a);
py::object int_fast(const vmr::Args& a);
py::object isodd_fast(const vmr::Args& a);
py::object iseven_fast(const vmr::Args& a);
py::object quotient_fast(const vmr::Args& a);
py::object log_fast(const vmr::Args& a);
py::object heaviside_fast(const vmr::Args& a);
py::object power_fast(const vmr::Args& a);
py::object square_fast(const vmr::Args& a);
py::object abs_fast(const vmr::Args& a);
py::object negative_fast(const vmr::Args& a);
py::object sign_fast(const vmr::Args& a);
py::object lcm_fast(const vmr::Args& a);
// Refusals of a whole-number column's answer that its integer type cannot hold (numpy would wrap
// it): the power `p` (a number or a column), the negation or absolute value of its cells.
void check_integer_power(py::handle col, py::handle p, const char* formula);
void check_integer_negation(py::handle col, const char* formula);
void check_integer_absolute(py::handle col);
py::object mod_fast(const vmr::Args& a);

// MOD, REMAINDER and GCD of whole-number operands (numpy's, nullable or Arrow integer columns and
// integers beside them; math_remainders.cpp): the exact answer, or nothing where an operand is
// something else or numpy's own answer is already exact.
enum class WholeOp : std::uint8_t { mod, remainder, gcd };
std::optional<py::object> whole_number_answer(WholeOp op, py::handle a, py::handle b);
py::object remainder_fast(const vmr::Args& a);
// Their declared type on Dask partitions (BodyDef::declared): whole numbers that may be missing
// where the operands' types let an answer pass 2**53, which a float64 cannot hold.
py::object mod_declared(const vmr::Args& a, py::handle meta);
py::object remainder_declared(const vmr::Args& a, py::handle meta);
py::object gcd_fast(const vmr::Args& a);
py::object round_fast(const vmr::Args& a);
py::object cot_fast(const vmr::Args& a);
py::object acot_fast(const vmr::Args& a);
py::object sqrtpi_fast(const vmr::Args& a);
py::object pi_fast(const vmr::Args& a);
py::object create_indices_fast(const vmr::Args& a);

// --- Column forms looping in C++ (math_kernels.cpp) ----------------------------------------------

py::object isnumber_fast(const vmr::Args& a);
py::object sum_fast(const vmr::Args& a);
py::object nansum_fast(const vmr::Args& a);
py::object product_fast(const vmr::Args& a);
py::object nanprod_fast(const vmr::Args& a);
py::object float_fast(const vmr::Args& a);
py::object int2_fast(const vmr::Args& a);
py::object replace_empty_num_fast(const vmr::Args& a);

// ISNUMBER: a number (int or float, not bool) is one, a missing value (NaN) is not; any other
// value by its text: what remains after removing , . - E e must be digits.
bool isnumber_rule(PyObject* x);
bool isnumber_text_rule(PyObject* text);

// REPLACE_EMPTY_NUM's empty values: None, and NaN, the missing value of a numeric column.
bool is_empty_number(PyObject* x);

}  // namespace wrangle2::math
