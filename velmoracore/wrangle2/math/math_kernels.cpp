// Column forms whose numpy chain loops in Python, copies the data several times or stacks k
// columns into a k x n array: here one pass over the buffers in C++. Each returns the same kind
// of object as that chain (an ndarray, or a numpy number) and hands any input its loop does not
// handle (Dask, pandas-on-Spark, CuPy, extension types, other dtypes) to the chain itself.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "helpers.hpp"
#include "math_forms.hpp"
#include "math_support.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/data/arrays.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle2::math {
namespace {

using vmr::Args;

py::handle float_type() { return reinterpret_cast<PyObject*>(&PyFloat_Type); }
py::handle int_type() { return reinterpret_cast<PyObject*>(&PyLong_Type); }

bool has_dtype(py::handle v) {
  return vmr::has_attr(v, "dtype");
}

// The column as the chains see it after `np.array(col)`: an ndarray. A Series backed by numpy
// hands over its buffer without the copy.
py::object plain_array(py::handle col) {
  if (is_ndarray(col)) return py::reinterpret_borrow<py::object>(col);
  if (is_pandas_series(col) && py::isinstance<py::dtype>(col.attr("dtype"))) {
    py::object values = col.attr("values");
    if (is_ndarray(values)) return values;  // a subclass may answer anything
  }
  return call(numpy().attr("array"), col);
}

// Runs a one-dimensional kernel over an array of any shape, giving the result the same shape.
template <class Kernel>
py::object over_flat(py::object arr, Kernel&& kernel) {
  // What a column's to_numpy() gave need not be an array: numpy makes one of it first.
  if (!is_ndarray(arr)) arr = call(numpy().attr("asarray"), arr);
  auto array = py::reinterpret_borrow<py::array>(arr);
  if (array.ndim() == 1) return kernel(arr);
  py::object shape = arr.attr("shape");
  py::object flat = arr.attr("reshape")(-1);
  return kernel(flat).attr("reshape")(shape);
}

// ---- ISNUMBER --------------------------------------------------------------------------------

py::object isnumber_1d(py::object flat) {
  std::optional<Buffer> b = buffer_of_array(flat);
  if (b && !(b->kind == 'O' || b->numeric())) {
    flat = flat.attr("astype")("O");  // texts, dates and the rest: judged by their values
    b = buffer_of_array(flat);
  }
  if (!b) vmr::raise(PyExc_TypeError, "ISNUMBER cannot read this column");
  py::array_t<bool> out(b->size);
  bool* o = out.mutable_data();
  switch (b->kind) {
    case 'O':
      for (Py_ssize_t i = 0; i < b->size; ++i) {
        const py::object cell = py::reinterpret_borrow<py::object>(b->object_at(i));  // its __str__ may run
        o[i] = isnumber_rule(cell.ptr());
      }
      break;
    case 'f':
      vmr::without_lock_if(b->size, [&] {
        for (Py_ssize_t i = 0; i < b->size; ++i) o[i] = !std::isnan(b->real_at(i));
      });
      break;
    case 'b':
      std::fill_n(o, b->size, false);  // a truth value is no number
      break;
    default:
      std::fill_n(o, b->size, true);
  }
  return out;
}

}  // namespace

py::object isnumber_fast(const Args& a) {
  py::handle col = a[2];
  if (!has_dtype(col)) return call(numpy().attr("array"), py::bool_(isnumber_rule(col.ptr())));
  py::object arr;
  if (is_ndarray(col) || is_pandas_series(col)) {
    arr = is_ndarray(col) ? py::reinterpret_borrow<py::object>(col) : col.attr("to_numpy")();
  } else if (vmr::has_attr(col, "to_numpy")) {
    arr = col.attr("to_numpy")();  // pandas-on-Spark and other frame libraries
  } else {
    arr = call(numpy().attr("asarray"), col);
  }
  return over_flat(arr, isnumber_1d);
}

namespace {

// ---- SUM, NANSUM, PRODUCT, NANPROD -------------------------------------------------------------

enum class Fold { sum, nansum, prod, nanprod };

const char* reduction_name(Fold f) {
  switch (f) {
    case Fold::sum: return "sum";
    case Fold::nansum: return "nansum";
    case Fold::prod: return "prod";
    default: return "nanprod";
  }
}

bool is_numpy_scalar(py::handle v) {
  static constinit vmr::Import generic{"numpy", "generic"};
  const int r = PyObject_IsInstance(v.ptr(), generic.ptr());
  if (r < 0) vmr::rethrow();
  if (r) return true;
  return is_ndarray(v) && py::reinterpret_borrow<py::array>(v).ndim() == 0;
}

// The chain itself: every argument through WrangleC2.get_column as a float column, then numpy's
// reduction over the stacked list. A numpy number beside columns (what a nested column form gives
// for a literal) is widened like any single value instead of breaking the stacking.
py::object fold_by_numpy(const Args& a, Fold f) {
  py::object pdx = get_pdx(a[0]);
  py::str float_name("float");
  py::tuple cols = a.rest();
  bool any_column = false;
  for (py::handle v : cols) any_column |= has_dtype(v) && !is_numpy_scalar(v);
  py::list typed;
  for (py::handle v : cols) {
    py::object value = py::reinterpret_borrow<py::object>(v);
    if (any_column && is_numpy_scalar(v)) value = v.attr("item")();
    typed.append(get_column(pdx, a[1], float_name, value));
  }
  py::dict kwargs;
  kwargs["axis"] = 0;
  kwargs["dtype"] = "float";
  return numpy().attr(reduction_name(f))(typed, **kwargs);
}

struct Operand {
  std::optional<Buffer> column;
  double constant = 0.0;
};

template <Fold F>
inline void combine(double& acc, double v) {
  if constexpr (F == Fold::sum) acc += v;
  if constexpr (F == Fold::nansum) acc += std::isnan(v) ? 0.0 : v;
  if constexpr (F == Fold::prod) acc *= v;
  if constexpr (F == Fold::nanprod) acc *= std::isnan(v) ? 1.0 : v;
}

// Rows are worked in blocks small enough to stay in the first-level cache: each block starts at
// numpy's start value 0.0 (1.0) and takes the operands in argument order, as numpy's reduction
// over the first axis does (so every row gets the same sums in the same order, bit for bit),
// while every buffer is read once and the output written once.
constexpr Py_ssize_t kFoldBlock = 1024;

template <Fold F>
void fold_block(double* __restrict acc, Py_ssize_t m, Py_ssize_t first, const Operand& op) {
  if (!op.column) {
    const double c = op.constant;
    for (Py_ssize_t j = 0; j < m; ++j) combine<F>(acc[j], c);
  } else if (op.column->kind == 'f' && op.column->itemsize == 8 && op.column->stride == sizeof(double)) {
    const auto* __restrict d = reinterpret_cast<const double*>(op.column->data) + first;
    for (Py_ssize_t j = 0; j < m; ++j) combine<F>(acc[j], d[j]);
  } else if (op.column->kind == 'f' && op.column->itemsize == 8) {
    const char* d = op.column->data + first * op.column->stride;
    const Py_ssize_t s = op.column->stride;
    for (Py_ssize_t j = 0; j < m; ++j) combine<F>(acc[j], *reinterpret_cast<const double*>(d + j * s));
  } else {
    for (Py_ssize_t j = 0; j < m; ++j) combine<F>(acc[j], op.column->real_at(first + j));
  }
}

// The common case, every operand a contiguous float64 column: each row's value is kept in a
// register while the K operands are added in argument order, so a row costs K reads and one write.
template <Fold F, int K>
void fold_rows(double* __restrict o, Py_ssize_t n, const double* const* columns) {
  constexpr double start = (F == Fold::sum || F == Fold::nansum) ? 0.0 : 1.0;
  const double* __restrict c[K];
  for (int k = 0; k < K; ++k) c[k] = columns[k];
  Py_ssize_t i = 0;
  constexpr Py_ssize_t kPastTheCaches = Py_ssize_t{1} << 18;  // 2 MiB of output
  if (n >= kPastTheCaches && (reinterpret_cast<std::uintptr_t>(o) & 15) == 0) {
    // An output larger than the caches would only push the operands out of them: whole pairs of
    // rows go straight to memory.
    for (; i + 2 <= n; i += 2) {
      double a0 = start, a1 = start;
      for (int k = 0; k < K; ++k) {
        combine<F>(a0, c[k][i]);
        combine<F>(a1, c[k][i + 1]);
      }
      _mm_stream_pd(o + i, _mm_set_pd(a1, a0));
    }
    _mm_sfence();
  }
  for (; i < n; ++i) {
    double acc = start;
    for (int k = 0; k < K; ++k) combine<F>(acc, c[k][i]);
    o[i] = acc;
  }
}

constexpr int kMaxFusedColumns = 8;

template <Fold F>
bool fold_contiguous(double* o, Py_ssize_t n, const std::vector<Operand>& operands) {
  if (operands.size() > static_cast<size_t>(kMaxFusedColumns)) return false;
  const double* columns[kMaxFusedColumns];
  for (size_t k = 0; k < operands.size(); ++k) {
    const Operand& op = operands[k];
    if (!op.column || op.column->kind != 'f' || op.column->itemsize != 8 || op.column->stride != sizeof(double))
      return false;
    columns[k] = reinterpret_cast<const double*>(op.column->data);
  }
  switch (operands.size()) {
    case 1: fold_rows<F, 1>(o, n, columns); return true;
    case 2: fold_rows<F, 2>(o, n, columns); return true;
    case 3: fold_rows<F, 3>(o, n, columns); return true;
    case 4: fold_rows<F, 4>(o, n, columns); return true;
    case 5: fold_rows<F, 5>(o, n, columns); return true;
    case 6: fold_rows<F, 6>(o, n, columns); return true;
    case 7: fold_rows<F, 7>(o, n, columns); return true;
    default: fold_rows<F, 8>(o, n, columns); return true;
  }
}

template <Fold F>
py::object fold_fast(const Args& a) {
  constexpr double start = (F == Fold::sum || F == Fold::nansum) ? 0.0 : 1.0;
  py::tuple cols = a.rest();
  if (cols.empty()) return vmr::numpy_float64(start);
  Py_ssize_t rows = -1;
  if (PyLong_CheckExact(a[1].ptr())) {
    rows = PyLong_AsSsize_t(a[1].ptr());
    if (rows < 0) {
      vmr::discard_ordinary_error();
      rows = -1;
    }
  }
  std::vector<Operand> operands;
  Py_ssize_t n = -1;
  bool widened_or_column = false;
  auto same_length = [&n](Py_ssize_t size) {
    if (n == -1) n = size;
    return n == size;
  };
  for (py::handle v : cols) {
    Operand op;
    PyObject* p = v.ptr();
    if (has_dtype(v)) {
      if (is_numpy_scalar(v)) {
        op.constant = PyFloat_AsDouble(p);
      } else {
        op.column = buffer_of(v);
        if (!op.column || !op.column->numeric() || !same_length(op.column->size)) return fold_by_numpy(a, F);
        widened_or_column = true;
      }
    } else if ((PyFloat_Check(p) || PyLong_Check(p)) && rows >= 0 && same_length(rows)) {
      op.constant = PyFloat_AsDouble(p);
      widened_or_column = true;
    } else {
      return fold_by_numpy(a, F);
    }
    if (!op.column && op.constant == -1.0 && PyErr_Occurred()) {
      vmr::discard_ordinary_error();
      return fold_by_numpy(a, F);
    }
    operands.push_back(std::move(op));
  }
  if (!widened_or_column) return fold_by_numpy(a, F);  // numpy numbers alone reduce to one number

  py::array_t<double> out = new_doubles(n);
  double* o = out.mutable_data();
  // The buffers are read (and kept alive by `operands`) above; the passes need no Python object.
  vmr::without_lock_if(n * static_cast<Py_ssize_t>(operands.size()), [&] {
    if (fold_contiguous<F>(o, n, operands)) return;
    for (Py_ssize_t first = 0; first < n; first += kFoldBlock) {
      const Py_ssize_t m = std::min(kFoldBlock, n - first);
      double* acc = o + first;
      std::fill_n(acc, m, start);
      for (const Operand& op : operands) fold_block<F>(acc, m, first, op);
    }
  });
  return out;
}

// ---- FLOAT, VALUE, INT2 --------------------------------------------------------------------------

py::object as_floats_1d(py::object flat) {
  std::optional<Buffer> b = buffer_of_array(flat);
  if (!b || b->kind != 'O') return flat.attr("astype")(float_type());
  py::array_t<double> out = new_doubles(b->size);
  double* o = out.mutable_data();
  for (Py_ssize_t i = 0; i < b->size; ++i) {
    const py::object cell = py::reinterpret_borrow<py::object>(b->object_at(i));  // its __float__ may run
    o[i] = cell_to_double(cell.ptr());
  }
  return out;
}

}  // namespace

py::object float_fast(const Args& a) {
  py::handle col = a[2];
  py::handle npx = array_module(col);
  if (npx.ptr() != numpy().ptr()) {
    py::object arr = py::reinterpret_borrow<py::object>(col);
    if (!py::isinstance(arr, npx.attr("ndarray"))) arr = call(npx.attr("array"), arr);
    return arr.attr("astype")(float_type());
  }
  return over_flat(plain_array(col), as_floats_1d);
}

namespace {

constexpr double kTwo63 = 9223372036854775808.0;

std::int64_t whole_part(double v) {
  if (std::isnan(v)) vmr::raise(PyExc_ValueError, "cannot convert float NaN to integer");
  if (std::isinf(v)) vmr::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
  const double t = std::trunc(v);
  if (t >= kTwo63 || t < -kTwo63) vmr::raise(PyExc_OverflowError, "Python int too large to convert to C long");
  return static_cast<std::int64_t>(t);
}

// Cut toward zero into 64-bit integers. Integer columns are copied exactly (no trip through a
// float); a NaN, an infinity or a value outside the 64-bit range is an error, not a made-up number.
py::object int2_1d(py::object flat) {
  std::optional<Buffer> b = buffer_of_array(flat);
  if (b && !(b->kind == 'O' || b->numeric())) {
    flat = flat.attr("astype")(float_type());
    b = buffer_of_array(flat);
  }
  if (!b) vmr::raise(PyExc_TypeError, "INT2 cannot read this column");
  py::array_t<std::int64_t> out(b->size);
  std::int64_t* o = out.mutable_data();
  const Buffer& c = *b;
  if (c.kind == 'O') {
    for (Py_ssize_t i = 0; i < c.size; ++i) {
      const py::object cell = py::reinterpret_borrow<py::object>(c.object_at(i));  // its __float__ may run
      o[i] = whole_part(cell_to_double(cell.ptr()));
    }
  } else if (c.kind == 'f' && c.itemsize == 8) {
    // Branch-free pass first; the rare bad cell is found again to say what is wrong with it.
    const bool all_fit = vmr::without_lock_if(c.size, [&] {
      bool fit = true;
      for (Py_ssize_t i = 0; i < c.size; ++i) {
        const double t = std::trunc(*reinterpret_cast<const double*>(c.data + i * c.stride));
        const bool fits = t >= -kTwo63 && t < kTwo63;  // false for NaN too
        fit &= fits;
        o[i] = fits ? static_cast<std::int64_t>(t) : 0;
      }
      return fit;
    });
    if (!all_fit)
      for (Py_ssize_t i = 0; i < c.size; ++i) whole_part(c.real_at(i));
  } else if (c.kind == 'f') {
    for (Py_ssize_t i = 0; i < c.size; ++i) o[i] = whole_part(c.real_at(i));
  } else if (c.kind == 'u' && c.itemsize == 8) {
    for (Py_ssize_t i = 0; i < c.size; ++i) {
      const auto v = *reinterpret_cast<const std::uint64_t*>(c.data + i * c.stride);
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        vmr::raise(PyExc_OverflowError, "Python int too large to convert to C long");
      o[i] = static_cast<std::int64_t>(v);
    }
  } else if (c.kind == 'i' && c.itemsize == 8) {
    for (Py_ssize_t i = 0; i < c.size; ++i) o[i] = *reinterpret_cast<const std::int64_t*>(c.data + i * c.stride);
  } else {
    for (Py_ssize_t i = 0; i < c.size; ++i) o[i] = static_cast<std::int64_t>(c.real_at(i));  // narrow ints, bools
  }
  return out;
}

}  // namespace

py::object int2_fast(const Args& a) {
  py::handle col = a[2];
  py::handle npx = array_module(col);
  if (npx.ptr() != numpy().ptr()) {
    py::object arr = py::reinterpret_borrow<py::object>(col);
    if (!py::isinstance(arr, npx.attr("ndarray"))) arr = call(npx.attr("array"), arr);
    return call(npx.attr("trunc"), arr.attr("astype")(float_type())).attr("astype")(int_type());
  }
  return over_flat(plain_array(col), int2_1d);
}

namespace {

// ---- REPLACE_EMPTY_NUM -----------------------------------------------------------------------------

// numpy's nan_to_num with infinities kept: only the missing values are replaced.
py::object nan_to_num(py::handle npx, py::handle col, py::handle r) {
  py::object inf = npx.attr("inf");
  py::dict kwargs;
  kwargs["posinf"] = inf;
  kwargs["neginf"] = own(PyNumber_Negative(inf.ptr()));
  return npx.attr("nan_to_num")(col, true, r, **kwargs);
}

// A float64 column's cells as host floats, the replacement `r` in the NaN ones.
py::object with_replacement_objects(const Buffer& b, py::handle r) {
  py::array out = vmr::new_object_array(b.size);
  auto** cells = static_cast<PyObject**>(out.mutable_data());
  for (Py_ssize_t i = 0; i < b.size; ++i) {
    const double v = *reinterpret_cast<const double*>(b.data + i * b.stride);
    if (std::isnan(v)) {
      cells[i] = Py_NewRef(r.ptr());
    } else if (!(cells[i] = PyFloat_FromDouble(v))) {
      vmr::rethrow();
    }
  }
  return out;
}

}  // namespace

py::object replace_empty_num_fast(const Args& a) {
  py::handle col = a[2], r = a[3];
  if (!has_dtype(col)) {
    if (is_empty_number(col.ptr())) return py::reinterpret_borrow<py::object>(r);
    return nan_to_num(numpy(), col, r);
  }
  py::handle npx = array_module(col);
  std::optional<Buffer> b;
  if (npx.ptr() == numpy().ptr()) b = buffer_of(col);
  if (b && b->kind == 'f' && b->itemsize == 8) {
    const double fill = PyFloat_AsDouble(r.ptr());
    if (fill == -1.0 && PyErr_Occurred()) {
      vmr::discard_ordinary_error();
      // numpy refuses a replacement that is no number (a text); the scalar form gives it back
      // where the cell is empty, so each missing cell holds it here and the others their floats.
      if (!PyNumber_Check(r.ptr())) return with_replacement_objects(*b, r);
      return nan_to_num(npx, col, r);
    }
    py::array_t<double> out = new_doubles(b->size);
    double* o = out.mutable_data();
    vmr::without_lock_if(b->size, [&] {
      for (Py_ssize_t i = 0; i < b->size; ++i) {
        const double v = *reinterpret_cast<const double*>(b->data + i * b->stride);
        o[i] = std::isnan(v) ? fill : v;
      }
    });
    return out;
  }
  if (b && b->kind == 'O') {
    // An object column's empty cells are None or NaN; both take the replacement.
    py::array out = vmr::new_object_array(b->size);
    auto** cells = static_cast<PyObject**>(out.mutable_data());
    for (Py_ssize_t i = 0; i < b->size; ++i) {
      PyObject* v = b->object_at(i);
      PyObject* kept = is_empty_number(v) ? r.ptr() : v;
      Py_INCREF(kept);
      cells[i] = kept;
    }
    return out;
  }
  return nan_to_num(npx, col, r);
}

py::object sum_fast(const Args& a) { return fold_fast<Fold::sum>(a); }
py::object nansum_fast(const Args& a) { return fold_fast<Fold::nansum>(a); }
py::object product_fast(const Args& a) { return fold_fast<Fold::prod>(a); }
py::object nanprod_fast(const Args& a) { return fold_fast<Fold::nanprod>(a); }

}  // namespace wrangle2::math
