// The statistics of one column for display: pandas' summary and numpy's ten-bin histogram.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <pybind11/numpy.h>

#include "sheetdesk.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/gil.hpp"

namespace sheetdesk {
namespace {

// Builds the statistics object for one column of the worksheet's frame. get_col_stats picks the
// column, has pandas describe it and passes its numpy array to histogram_of, which bins 8-byte
// floats and signed integers in C++ and leaves other input to numpy. Both passes over the buffer
// go through without_lock_if and touch no Python object; the numpy calls stay outside them. A
// failure that reaches the handler is logged at debug level and gives None.
constinit vmr::Import col_stats_class{"velmoracore.sheetmodel", "ColStats"};

constexpr int kBins = 10;  // numpy's default

// numpy's histogram with its defaults of the column's values that are not NaN: the same bins
// (edges from numpy's own linspace) and the same index arithmetic as numpy's equal-bins path, in
// one pass over the buffer without the filtered copy. Other buffers, and ranges numpy refuses,
// go to numpy itself.
py::tuple histogram_of(py::object np, py::handle values) {
  // NaN is masked out first because numpy.histogram raises on a range that is not finite.
  // Infinities stay in, so for them that error goes up to get_col_stats.
  auto numpy_way = [&] {
    py::object present = values[np.attr("isnan")(values).attr("__invert__")()];
    return py::tuple(np.attr("histogram")(present));
  };
  auto b = vmr::buffer_of_array(values);
  if (!b || b->itemsize != 8 || (b->kind != 'f' && b->kind != 'i')) return numpy_way();
  const vmr::Buffer buf = *b;
  auto at = [&buf](Py_ssize_t i) {
    const char* p = buf.data + i * buf.stride;
    if (buf.kind == 'f') {
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
    std::int64_t v;
    std::memcpy(&v, p, 8);
    return static_cast<double>(v);
  };
  struct Range {
    double lo, hi;
    Py_ssize_t present;
  };
  const Range r = vmr::without_lock_if(buf.size, [&] {
    // The inverted start values let the first number replace both ends; a column of NaN alone
    // keeps them and present stays 0.
    Range range{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0};
    for (Py_ssize_t i = 0; i < buf.size; ++i) {
      const double v = at(i);
      if (std::isnan(v)) continue;
      range.lo = std::min(range.lo, v);
      range.hi = std::max(range.hi, v);
      ++range.present;
    }
    return range;
  });
  if (r.present == 0 || !std::isfinite(r.lo) || !std::isfinite(r.hi)) return numpy_way();
  if (buf.kind == 'i' && (std::fabs(r.lo) > 9007199254740992.0 || std::fabs(r.hi) > 9007199254740992.0))
    return numpy_way();  // integers beyond a double's exact range: numpy's own edges
  double first = r.lo, last = r.hi;
  // A constant column would make denom zero. Widened by half on each side, a column of 7s gets
  // edges 6.5 to 7.5 and all its values land in bin 5.
  if (first == last) {
    first -= 0.5;
    last += 0.5;
  }
  py::array_t<double> edges = np.attr("linspace")(first, last, kBins + 1, py::arg("endpoint") = true,
                                                  py::arg("dtype") = np.attr("float64"));
  double e[kBins + 1];
  for (int k = 0; k <= kBins; ++k) e[k] = edges.at(k);
  py::array_t<std::int64_t> counts(kBins);
  std::int64_t* n = counts.mutable_data();
  // A new array_t holds uninitialised memory, so the counts must be zeroed before the pass.
  std::fill(n, n + kBins, 0);
  const double denom = last - first;
  vmr::without_lock_if(buf.size, [&] {
    for (Py_ssize_t i = 0; i < buf.size; ++i) {
      const double x = at(i);
      if (std::isnan(x)) continue;
      // With values from 0 to 20, 7 gives 3.5 and so bin 3, while 20 gives 10, one past the end;
      // the next line moves it to bin 9, whose right edge is inclusive.
      auto idx = static_cast<std::ptrdiff_t>(((x - first) / denom) * kBins);
      if (idx == kBins) --idx;
      // Rounding in the division can land a value next to its bin, so the real edges decide and
      // move it by one.
      if (x < e[idx]) --idx;
      if (x >= e[idx + 1] && idx != kBins - 1) ++idx;
      ++n[idx];
    }
  });
  return py::make_tuple(counts, edges);
}

}  // namespace

py::object get_col_stats(py::handle self, py::handle col_name) {
  if (!col_name.is_none() && !PyUnicode_Check(col_name.ptr()))
    vmr::raise(PyExc_TypeError, "Argument 'col_name' has incorrect type (expected str, got %s)",
               Py_TYPE(col_name.ptr())->tp_name);
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object pd = py::reinterpret_borrow<py::object>(pandas_module.get());
        py::object np = py::reinterpret_borrow<py::object>(numpy_module.get());
        py::object df = worksheet_of(self).attr("df");
        py::object column = df[col_name];
        const bool is_boolean = vmr::truthy(py::str(column.attr("dtype")).attr("startswith")("bool"));
        py::object measured = df;
        if (is_boolean) {
          // Counting booleans as integers gives a numeric summary instead of one of categories.
          // The separate frame keeps the worksheet's own column unchanged.
          measured = pd.attr("DataFrame")();
          measured[col_name] = column.attr("astype")("int", py::arg("copy") = true, py::arg("errors") = "ignore");
        }
        py::object stats = measured[col_name].attr("describe")();
        py::tuple histogram = histogram_of(np, measured[col_name].attr("to_numpy")());
        return col_stats_class.get()(py::arg("col_name") = col_name, py::arg("stats") = stats,
                                     py::arg("hist_values") = histogram[0], py::arg("hist_labels") = histogram[1],
                                     py::arg("is_boolean_field") = is_boolean);
      },
      [&](py::error_already_set&) -> py::object {
        logger_of(self).attr("debug")(py::str("Could not generate histogram for column ") + py::str(col_name),
                                      py::arg("exc_info") = true);
        return py::none();
      });
}

}  // namespace sheetdesk
