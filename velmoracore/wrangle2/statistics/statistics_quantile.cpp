// PERCENTILE and QUARTILE: numpy's percentile and quantile arithmetic, step by step, so each call
// gives numpy's result without building arrays; the _EXC forms use the exclusive ranks
// p * (n + 1), numpy's "weibull" method.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "statistics.hpp"
#include "velmoracore/support/data/arrays.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace wrangle2::stats {
namespace {

constinit vmr::Import numpy_percentile{"numpy", "percentile"};
constinit vmr::Import numpy_quantile{"numpy", "quantile"};

// numpy's interpolation at the virtual index h of the ascending values s[0..n-1], with its
// handling of indexes past either end.
double interpolate(const double* s, Py_ssize_t n, double h) {
  double previous = std::floor(h);
  Py_ssize_t lo = static_cast<Py_ssize_t>(previous), hi = lo + 1;
  if (h >= static_cast<double>(n - 1)) {
    previous = -1.0;
    lo = hi = n - 1;
  } else if (h < 0.0) {
    previous = 0.0;
    lo = hi = 0;
  }
  const double gamma = h - previous;
  const double a = s[lo], b = s[hi];
  const double diff = b - a;
  return gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
}

}  // namespace

py::object quantile_body(const vmr::Args& a, Quantile kind) {
  PyObject* args = a.varargs;
  const Py_ssize_t total = PyTuple_GET_SIZE(args);
  if (total == 0) vmr::raise(PyExc_IndexError, "tuple index out of range");
  const Py_ssize_t n = total - 1;
  const bool percent = kind == Quantile::percentile || kind == Quantile::percentile_exc;
  const bool exclusive = kind == Quantile::percentile_exc || kind == Quantile::quartile_exc;

  double p = to_real(PyTuple_GET_ITEM(args, n));
  const double given = p;
  if (percent) {
    if (p < 0.0 || p > 1.0) vmr::raise(PyExc_ValueError, "Wrong %% argument %R", py::float_(given).ptr());
  } else {
    if (p == 0.0) {
    } else if (p == 1.0) {
      p = 0.25;
    } else if (p == 2.0) {
      p = 0.5;
    } else if (p == 3.0) {
      p = 0.75;
    } else if (p == 4.0) {
      p = 1.0;
    } else {
      vmr::raise(PyExc_ValueError, "Wrong quart argument, requires 0,1,2,3,4. Got %R", py::float_(given).ptr());
    }
  }
  // percentile() takes p * 100 and divides it by 100 again; quantile() takes p as it is.
  const double q = percent ? (p * 100.0) / 100.0 : p;
  const double nn = static_cast<double>(n);
  const double h = exclusive ? (nn * q + q) - 1.0 : (nn - 1.0) * q;
  if (exclusive && !(h >= 0.0 && h <= nn - 1.0)) {
    // The exclusive ranks p * (n + 1) reach from 1 to n only.
    if (percent) vmr::raise(PyExc_ValueError, "Wrong %% argument %R", py::float_(given).ptr());
    vmr::raise(PyExc_ValueError, "Wrong quart argument, requires 0,1,2,3,4. Got %R", py::float_(given).ptr());
  }

  Values values;
  convert(args, 0, n, Conversion::real, values);
  if (n == 0 || std::isnan(q)) {
    // No values, or a NaN fraction: numpy's own answer and errors.
    py::list data = values.to_list();
    if (percent) return numpy_percentile.get()(data, py::float_(p * 100.0));
    return numpy_quantile.get()(data, py::float_(p));
  }
  double inline_sorted[16];
  std::unique_ptr<double[]> heap;
  double* s = inline_sorted;
  if (n > 16) {
    heap.reset(new double[static_cast<size_t>(n)]);
    s = heap.get();
  }
  bool nan = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    s[i] = values[static_cast<size_t>(i)].v;
    nan |= std::isnan(s[i]);
  }
  double result = std::numeric_limits<double>::quiet_NaN();
  if (!nan) {
    std::sort(s, s + n);
    result = interpolate(s, n, h);
  }
  return vmr::numpy_float64(result);
}

}  // namespace wrangle2::stats
