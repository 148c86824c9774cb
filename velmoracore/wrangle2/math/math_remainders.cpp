// MOD, REMAINDER and GCD of whole-number columns, exact past 2**53. numpy computes REMAINDER in
// floats, MOD of a uint64 operand beside a signed one in floats too, and GCD in int64 (a uint64
// cell past 2**63 wraps): a cell past 2**53 then gets a rounded or wrapped answer where the scalar
// form answers exactly. Here the cells are read as 64-bit integers (numpy's, pandas' nullable and
// Arrow's alike) and each answer is computed in 128 bits, with the interpreter lock released.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>

#include "bounds.hpp"
#include "math_forms.hpp"
#include "math_support.hpp"
#include "velmoracore/support/interop/engine_parts.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle2::math {
namespace {

using Wide = __int128;

constexpr Wide kInt64Low = -(Wide{1} << 63), kInt64High = (Wide{1} << 63) - 1, kUint64High = (Wide{1} << 64) - 1;

// Where a column's cells come from, which decides the kind of the answer.
enum class Storage : std::uint8_t { single, numpy, nullable, arrow };

// One operand: a column's cells widened to 64 bits, or a single value.
struct Whole {
  Storage storage = Storage::single;
  bool is_unsigned = false;
  py::object values;             // contiguous int64 or uint64 cells (not for a single value)
  py::object missing = py::none();  // numpy Booleans where a cell is missing, or None
  py::object series = py::none();   // the Series given, for the answer's labels
  Wide single = 0;
  bool host = false;  // a host integer, whose type numpy takes from the other operand
  const void* data = nullptr;  // the cells' memory, read without the lock
  Py_ssize_t size = 0;
  int itemsize = 8;  // the width of the column's own integer type
  Wide at(Py_ssize_t i) const {
    if (!data) return single;
    return is_unsigned ? Wide{static_cast<const std::uint64_t*>(data)[i]} : Wide{static_cast<const std::int64_t*>(data)[i]};
  }
  // The cell of row `i` as a host integer, for a message.
  py::object cell(Py_ssize_t i) const {
    const Wide v = at(i);
    return own(v < 0 ? PyLong_FromLongLong(static_cast<long long>(v)) : PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
  }
};

char integer_kind(py::handle dtype) {
  if (!vmr::has_attr(dtype, "kind")) return 0;
  const std::string kind = py::str(dtype.attr("kind"));
  return kind == "i" || kind == "u" ? kind[0] : 0;
}

void hold_64_bits(Whole& w, py::handle values) {
  w.values = numpy().attr("ascontiguousarray")(values, py::arg("dtype") = w.is_unsigned ? "uint64" : "int64");
  auto array = py::reinterpret_borrow<py::array>(w.values);
  w.data = array.data();
  w.size = array.shape(0);
}

// The operand as whole numbers, or nothing where it is anything else (floats, texts, Booleans,
// Dask, another array module, a host integer past 64 bits), which numpy then answers itself.
std::optional<Whole> whole_of(py::handle v) {
  Whole w;
  PyObject* p = v.ptr();
  if (PyLong_Check(p) && !PyBool_Check(p)) {
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (small == -1 && PyErr_Occurred()) vmr::rethrow();
    if (overflow < 0) return std::nullopt;
    if (overflow > 0) {
      const unsigned long long big = PyLong_AsUnsignedLongLong(p);
      if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) vmr::rethrow();
        PyErr_Clear();
        return std::nullopt;
      }
      w.single = Wide{big};
    } else {
      w.single = small;
    }
    // numpy takes its type from the other operand only for an exact int; a subclass of int is
    // an int64 to it, as a numpy integer is.
    w.host = PyLong_CheckExact(p);
    if (!w.host && overflow) return std::nullopt;
    return w;
  }
  static constinit vmr::Import integer{"numpy", "integer"};
  if (vmr::is_instance(v, integer.get())) {
    w.is_unsigned = integer_kind(v.attr("dtype")) == 'u';
    w.itemsize = py::cast<int>(v.attr("dtype").attr("itemsize"));
    py::object index = own(PyNumber_Index(p));
    w.single = w.is_unsigned ? Wide{py::cast<std::uint64_t>(index)} : Wide{py::cast<std::int64_t>(index)};
    return w;
  }
  if (is_ndarray(v)) {
    if (py::reinterpret_borrow<py::array>(v).ndim() != 1) return std::nullopt;
    const char kind = integer_kind(v.attr("dtype"));
    if (!kind) return std::nullopt;
    w.storage = Storage::numpy;
    w.is_unsigned = kind == 'u';
    w.itemsize = py::cast<int>(v.attr("dtype").attr("itemsize"));
    hold_64_bits(w, v);
    return w;
  }
  if (!is_pandas_series(v)) return std::nullopt;
  py::object dtype = v.attr("dtype");
  const char kind = integer_kind(dtype);
  if (!kind) return std::nullopt;
  w.series = py::reinterpret_borrow<py::object>(v);
  w.is_unsigned = kind == 'u';
  if (py::isinstance<py::dtype>(dtype)) {
    w.storage = Storage::numpy;
    w.itemsize = py::cast<int>(dtype.attr("itemsize"));
    hold_64_bits(w, v.attr("to_numpy")());
    return w;
  }
  if (!vmr::has_attr(dtype, "numpy_dtype")) return std::nullopt;
  w.itemsize = py::cast<int>(dtype.attr("numpy_dtype").attr("itemsize"));
  w.storage = vmr::has_attr(dtype, "pyarrow_dtype") ? Storage::arrow : Storage::nullable;
  py::object missing = v.attr("isna")().attr("to_numpy")(py::arg("dtype") = "bool");
  if (truth(missing.attr("any")())) w.missing = missing;
  hold_64_bits(w, v.attr("to_numpy")(py::arg("dtype") = dtype.attr("numpy_dtype"), py::arg("na_value") = 0));
  return w;
}

// A host integer takes the other operand's signedness where it fits it (as numpy takes it), else
// the one that holds it.
void type_host_integer(Whole& w, const Whole& other) {
  if (!w.host) return;
  const bool fits_other = other.is_unsigned ? w.single >= 0 : w.single <= kInt64High;
  w.is_unsigned = fits_other ? other.is_unsigned : w.single > kInt64High;
}

Wide floored_remainder(Wide n, Wide d) {
  Wide r = n % d;
  if (r != 0 && (r < 0) != (d < 0)) r += d;
  return r;
}

std::uint64_t magnitude(Wide v) { return static_cast<std::uint64_t>(v < 0 ? -v : v); }

py::object pandas_array(py::handle values, const char* dtype, py::handle missing) {
  static constinit vmr::Import pd_array{"pandas", "array"};
  py::object cells = pd_array.get()(values, py::arg("dtype") = dtype);
  if (!missing.is_none()) cells.attr("__setitem__")(missing, py::none());
  return cells;
}

// The name pandas gives the answer of two Series: theirs where they share it, else none.
py::object shared_name(py::handle a, py::handle b) {
  py::object x = a.attr("name"), y = b.attr("name");
  if (x.is(y)) return x;
  try {
    return truth(own(PyObject_RichCompare(x.ptr(), y.ptr(), Py_EQ))) ? x : py::object(py::none());
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
    return py::none();
  }
}

// numpy's own warning (and error setting) for a zero divisor, given once.
void warn_zero_divisor(bool in_floats) {
  py::object quiet = numpy().attr("remainder");
  if (in_floats) quiet(numpy().attr("float64")(1.0), numpy().attr("float64")(0.0));
  else quiet(numpy().attr("int64")(1), numpy().attr("int64")(0));
}

// Whether the operands' answer is computed here: numpy answers MOD exactly in the operands' common
// integer type; only a uint64 beside a signed operand goes through floats (or a host integer that
// type cannot hold, which numpy refuses). REMAINDER and GCD always.
bool answered_here(WholeOp op, const Whole& x, const Whole& y) {
  if (op != WholeOp::mod) return true;
  auto wide_unsigned = [](const Whole& w) { return !w.host && w.is_unsigned && w.itemsize == 8; };
  auto host_refused = [](const Whole& w, const Whole& other) { return w.host && w.is_unsigned != other.is_unsigned; };
  const bool in_floats = x.is_unsigned != y.is_unsigned && (wide_unsigned(x) || wide_unsigned(y));
  return in_floats || host_refused(x, y) || host_refused(y, x);
}

// Whether a row's divisor is 0 (rows missing in either operand aside). numpy answers such a row 0
// in integers and pandas NaN, so its answer would hang on the operands' storage and, where the
// answers are kept exact, on the other rows: it is answered here, missing on every kind.
bool zero_divisor_in(const Whole& y, const bool* gone) {
  if (y.storage == Storage::single) return y.single == 0;
  // A zero has the same bits in int64 and uint64.
  const auto* cells = static_cast<const std::int64_t*>(y.data);
  bool zero = false;
  vmr::without_lock_if(y.size, [&] {
    if (!gone) {
      zero = std::find(cells, cells + y.size, 0) != cells + y.size;
      return;
    }
    for (Py_ssize_t i = 0; i < y.size && !zero; ++i) zero = cells[i] == 0 && !gone[i];
  });
  return zero;
}

// Whether the divisor may hold a 0: a column, or a single 0.
bool may_divide_by_zero(const Whole& y) { return y.storage != Storage::single || y.single == 0; }

// The whole-number answers' type on partitions where some may pass 2**53 (the divisor's
// magnitude bounds the remainder's): floats in one partition, integers in another, a zero
// divisor's row missing; so whole numbers that may be missing, signed as the kernel's answer.
// Nothing where a float64 holds every answer of these operands' types.
std::optional<const char*> integers_on_partitions(WholeOp op, py::handle a, py::handle b) {
  if (op == WholeOp::gcd) return std::nullopt;
  std::optional<Whole> x = whole_of(a);
  if (!x) return std::nullopt;
  std::optional<Whole> y = whole_of(b);
  if (!y || (x->storage == Storage::single && y->storage == Storage::single)) return std::nullopt;
  type_host_integer(*x, *y);
  type_host_integer(*y, *x);
  constexpr Wide kHeldByFloats = Wide{1} << 53;
  const bool large = y->storage == Storage::single ? (y->single < 0 ? -y->single : y->single) > kHeldByFloats
                                                   : y->itemsize == 8;
  if (!answered_here(op, *x, *y)) {
    // MOD answered by numpy's own integers on a partition without a zero divisor, here on one
    // with: whole numbers that may be missing, or floats where they hold every answer.
    if (!may_divide_by_zero(*y)) return std::nullopt;
    if (!large) return "float64";
  }
  if (!large) return std::nullopt;
  const bool out_unsigned = x->is_unsigned != y->is_unsigned ? y->is_unsigned : x->is_unsigned;
  return out_unsigned ? "UInt64" : "Int64";
}

}  // namespace

std::optional<py::object> whole_number_answer(WholeOp op, py::handle a, py::handle b) {
  std::optional<Whole> x = whole_of(a);
  if (!x) return std::nullopt;
  std::optional<Whole> y = whole_of(b);
  if (!y) return std::nullopt;
  if (x->storage == Storage::single && y->storage == Storage::single) return std::nullopt;
  type_host_integer(*x, *y);
  type_host_integer(*y, *x);
  const bool mixed = x->is_unsigned != y->is_unsigned;
  const Py_ssize_t n = x->storage != Storage::single ? x->size : y->size;
  if (x->storage != Storage::single && y->storage != Storage::single && y->size != n) return std::nullopt;

  // The answers, exact, and whether every one is held by a float64 (then kept in floats, the kind
  // today's small integers answer in).
  py::array_t<std::int64_t> signed_out(n);
  py::array_t<std::uint64_t> unsigned_out(n);
  py::array_t<double> float_out(op == WholeOp::gcd ? 0 : n);
  py::array_t<bool> zero_rows(op == WholeOp::gcd ? 0 : n);
  // A row missing in either column is not read (its cells are 0 there).
  py::object missing = x->missing.is_none() ? y->missing
                       : y->missing.is_none() ? x->missing
                                              : own(PyNumber_Or(x->missing.ptr(), y->missing.ptr()));
  const bool* gone = missing.is_none() ? nullptr : py::reinterpret_borrow<py::array_t<bool>>(missing).data();
  if (!answered_here(op, *x, *y) && !(op == WholeOp::mod && zero_divisor_in(*y, gone))) return std::nullopt;
  const bool out_unsigned = mixed ? y->is_unsigned : x->is_unsigned;
  std::int64_t* so = signed_out.mutable_data();
  std::uint64_t* uo = unsigned_out.mutable_data();
  double* fo = op == WholeOp::gcd ? nullptr : float_out.mutable_data();
  bool* zr = op == WholeOp::gcd ? nullptr : zero_rows.mutable_data();
  bool all_floats = true, zero_divisor = false;
  Py_ssize_t past = -1;  // the first row whose greatest common divisor passes int64
  vmr::without_lock_if(n, [&] {
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (zr) zr[i] = false;
      if (gone && gone[i]) {
        so[i] = 0, uo[i] = 0;
        if (fo) fo[i] = 0.0;
        continue;
      }
      const Wide u = x->at(i), v = y->at(i);
      if (op == WholeOp::gcd) {
        const std::uint64_t g = std::gcd(magnitude(u), magnitude(v));
        if (g > static_cast<std::uint64_t>(kInt64High) && past < 0) past = i;
        so[i] = static_cast<std::int64_t>(g);
        continue;
      }
      if (v == 0) {
        zero_divisor = true;
        so[i] = 0, uo[i] = 0, fo[i] = __builtin_nan(""), zr[i] = true;
        continue;
      }
      const Wide r = floored_remainder(u, v);
      so[i] = static_cast<std::int64_t>(r), uo[i] = static_cast<std::uint64_t>(r);
      fo[i] = static_cast<double>(r);
      if (static_cast<Wide>(fo[i]) != r) all_floats = false;
    }
  });
  if (past >= 0)
    vmr::raise(PyExc_OverflowError,
               "GCD of the cells %S and %S is past the range of the integer type int64; change the columns to Decimal first",
               x->cell(past).ptr(), y->cell(past).ptr());
  const bool in_floats = op != WholeOp::gcd && all_floats;
  if (zero_divisor) warn_zero_divisor(in_floats);
  // A zero divisor's row is missing, in whole numbers as in floats (NaN there).
  if (zero_divisor && !in_floats)
    missing = missing.is_none() ? py::object(zero_rows) : own(PyNumber_Or(missing.ptr(), zero_rows.ptr()));
  const bool zero_missing = zero_divisor && !in_floats;

  // The answer's kind: floats where they hold every answer, else the integers the remainder's
  // sign rule keeps in range (the divisor's type where the operands' differ); GCD in int64.
  py::object values = op == WholeOp::gcd ? py::object(signed_out)
                      : in_floats        ? py::object(float_out)
                      : out_unsigned     ? py::object(unsigned_out)
                                         : py::object(signed_out);
  const bool nullable = x->storage == Storage::nullable || y->storage == Storage::nullable;
  const bool arrow = x->storage == Storage::arrow || y->storage == Storage::arrow;
  py::object cells;
  if (nullable || zero_missing || (arrow && !missing.is_none() && !(op == WholeOp::remainder && in_floats))) {
    const char* kind = in_floats ? "Float64" : op != WholeOp::gcd && out_unsigned ? "UInt64" : "Int64";
    cells = pandas_array(values, kind, missing);
  } else {
    // Arrow's REMAINDER answers in floats, a missing row as NaN.
    if (!missing.is_none()) values.attr("__setitem__")(missing, py::float_(NAN));
    cells = values;
  }
  if (x->series.is_none() && y->series.is_none()) return cells;
  py::object labelled = x->series.is_none() ? y->series : x->series;
  py::object name = !x->series.is_none() && !y->series.is_none() ? shared_name(x->series, y->series) : labelled.attr("name");
  static constinit vmr::Import series{"pandas", "Series"};
  return series.get()(cells, py::arg("index") = labelled.attr("index"), py::arg("name") = name);
}

template <WholeOp Op>
py::object declared_on_partitions(const vmr::Args& a, py::handle meta) {
  // A Dask column by its empty frame of its type, which is all the rule reads.
  auto typed = [](py::handle v) { return vmr::engine_parts::dask_meta_or_itself(v); };
  std::optional<const char*> integers = integers_on_partitions(Op, typed(a[2]), typed(a[3]));
  if (!integers) return py::reinterpret_borrow<py::object>(meta);
  return meta.attr("astype")(*integers);
}

py::object mod_declared(const vmr::Args& a, py::handle meta) { return declared_on_partitions<WholeOp::mod>(a, meta); }
py::object remainder_declared(const vmr::Args& a, py::handle meta) {
  return declared_on_partitions<WholeOp::remainder>(a, meta);
}

py::object remainder_fast(const vmr::Args& a) {
  py::object col1 = py::reinterpret_borrow<py::object>(a[2]);
  py::object col2 = py::reinterpret_borrow<py::object>(a[3]);
  line_up_by_position(col1, col2);
  if (std::optional<py::object> exact = whole_number_answer(WholeOp::remainder, col1, col2)) return *exact;
  // Columns of objects that are all real numbers (Decimals, ints of any size): numpy refuses to
  // cast them to floats; the host's remainder of each pair, as the scalar form's, in floats.
  auto numbers = [](py::handle c) { return operand_of(c) == Operand::single || real_objects_as_floats(c).has_value(); };
  const bool objects = operand_of(col1) == Operand::objects || operand_of(col2) == Operand::objects;
  if (objects && (is_ndarray(col1) || is_pandas_series(col1) || is_ndarray(col2) || is_pandas_series(col2)) &&
      numbers(col1) && numbers(col2) && !PyUnicode_Check(col1.ptr()) && !PyUnicode_Check(col2.ptr())) {
    py::object host = numpy().attr("remainder")(col1, col2);
    if (std::optional<py::object> floats = real_objects_as_floats(host)) return *floats;
  }
  return two_columns<ufunc::kRemainder, ufunc::kFloat>(a);
}

py::object gcd_fast(const vmr::Args& a) {
  py::object col1 = py::reinterpret_borrow<py::object>(a[2]);
  py::object col2 = py::reinterpret_borrow<py::object>(a[3]);
  line_up_by_position(col1, col2);
  if (std::optional<py::object> exact = whole_number_answer(WholeOp::gcd, col1, col2)) return *exact;
  return two_columns<ufunc::kGcd, ufunc::kInt>(a);
}

}  // namespace wrangle2::math
