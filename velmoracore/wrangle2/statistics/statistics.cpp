// STATISTICS formulas over the values of one row: conversions, extremes, k-th values, ranks,
// permutations, averages and modes; the table of all STATISTICS bodies.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "formulas.hpp"
#include "statistics.hpp"
#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/state.hpp"

namespace wrangle2 {
namespace stats {

void Values::grow() {
  auto* bigger = new Value[capacity_ * 2];
  std::copy(data_, data_ + size_, bigger);
  if (data_ != inline_) delete[] data_;
  data_ = bigger;
  capacity_ *= 2;
}

py::list Values::to_list() const {
  py::list out(static_cast<Py_ssize_t>(size_));
  for (std::size_t i = 0; i < size_; ++i) {
    PyObject* item = data_[i].integral ? PyLong_FromLong(static_cast<long>(data_[i].v)) : PyFloat_FromDouble(data_[i].v);
    if (!item) vmr::rethrow();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
  }
  return out;
}

double to_real(PyObject* v) {
  if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
  if (PyLong_CheckExact(v)) {
    const double d = PyLong_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) vmr::rethrow();
    return d;
  }
  if (v == Py_True) return 1.0;
  if (v == Py_False) return 0.0;
  PyObject* f = PyNumber_Float(v);
  if (!f) vmr::rethrow();
  const double d = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return d;
}

namespace {

constinit vmr::Import statistics_error{"statistics", "StatisticsError"};

// float(v), or false when the host refuses it (an ordinary error, which is dropped).
bool try_real(PyObject* v, double& out) {
  if (PyFloat_CheckExact(v)) {
    out = PyFloat_AS_DOUBLE(v);
    return true;
  }
  PyObject* f = PyNumber_Float(v);
  if (!f) {
    vmr::discard_ordinary_error();
    return false;
  }
  out = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return true;
}

}  // namespace

void convert(PyObject* args, Py_ssize_t first, Py_ssize_t last, Conversion how, Values& out) {
  for (Py_ssize_t i = first; i < last; ++i) {
    PyObject* v = PyTuple_GET_ITEM(args, i);
    switch (how) {
      case Conversion::real:
        out.push({to_real(v), false});
        break;
      case Conversion::aware: {
        double d = 0.0;
        if (v == Py_False || v == Py_True) out.push({v == Py_True ? 1.0 : 0.0, true});
        else if (try_real(v, d)) out.push({d, false});
        else out.push({0.0, true});
        break;
      }
      case Conversion::skipping: {
        double d = 0.0;
        if (try_real(v, d)) out.push({d, false});
        break;
      }
    }
  }
}

void raise_statistics_error(const char* text) {
  py::handle error = statistics_error.get();
  vmr::raise_object(error.ptr(), py::str(text));
}

}  // namespace stats

namespace {

using vmr::Args;
using stats::Conversion;

py::object steal(PyObject* v) {
  if (!v) vmr::rethrow();
  return py::reinterpret_steal<py::object>(v);
}
py::object real(double d) { return steal(PyFloat_FromDouble(d)); }
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Py_ssize_t count(const Args& a) { return PyTuple_GET_SIZE(a.varargs); }
PyObject* item(const Args& a, Py_ssize_t i) { return PyTuple_GET_ITEM(a.varargs, i); }

[[noreturn]] void no_first_argument() { vmr::raise(PyExc_IndexError, "tuple index out of range"); }

// ---- MAX, MIN, MAXA, MINA --------------------------------------------------------------------

// NaN values are missing: they take no part, so the result does not depend on where they stand.
template <bool Max, Conversion How>
py::object extreme(const Args& a) {
  const Py_ssize_t n = count(a);
  if (n == 0) return py::none();
  stats::Values values;
  stats::convert(a.varargs, 0, n, How, values);
  bool have = false;
  double best = kNaN;
  for (const stats::Value& x : values) {
    if (std::isnan(x.v)) continue;
    if (!have || (Max ? x.v > best : x.v < best)) {
      best = x.v;
      have = true;
    }
  }
  return real(best);
}

// ---- LARGE, SMALL, RANK, RANK_EQ ---------------------------------------------------------------

constexpr double kExactInt = 9007199254740992.0;  // 2**53: integers up to here are exact doubles

// The value of `v` as a double when the host compares it exactly as that double would compare.
bool plain_number(PyObject* v, double& out) {
  if (PyFloat_CheckExact(v)) {
    out = PyFloat_AS_DOUBLE(v);
    return true;
  }
  if (PyLong_CheckExact(v) || PyBool_Check(v)) {
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || i > (1LL << 53) || i < -(1LL << 53)) return false;
    out = static_cast<double>(i);
    return true;
  }
  return false;
}

// A value that stands for a missing cell: a float NaN, or any non-text number whose float is NaN.
bool is_nan_value(PyObject* v) {
  if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
  if (PyLong_Check(v) || PyUnicode_Check(v)) return false;
  PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
  if (!nb || !nb->nb_float) return false;
  PyObject* f = PyNumber_Float(v);
  if (!f) {
    vmr::discard_ordinary_error();
    return false;
  }
  const bool nan = std::isnan(PyFloat_AS_DOUBLE(f));
  Py_DECREF(f);
  return nan;
}

bool host_compare(PyObject* a, PyObject* b, int op) {
  const int r = PyObject_RichCompareBool(a, b, op);
  if (r < 0) vmr::rethrow();
  return r != 0;
}

// The list index the host makes of k, with its error for a k that is no integer.
Py_ssize_t list_index(PyObject* k) {
  if (!PyIndex_Check(k))
    vmr::raise(PyExc_TypeError, "list indices must be integers or slices, not %.200s", Py_TYPE(k)->tp_name);
  const Py_ssize_t i = PyNumber_AsSsize_t(k, PyExc_IndexError);
  if (i == -1 && PyErr_Occurred()) vmr::rethrow();
  return i;
}

// k against 0 and the number of values n, by the host's comparisons: true when out of range.
// `index` receives k when it is a plain integer in range.
bool k_out_of_range(PyObject* k, Py_ssize_t n, Py_ssize_t& index) {
  index = -1;
  if (PyLong_CheckExact(k)) {
    int overflow = 0;
    const long long kv = PyLong_AsLongLongAndOverflow(k, &overflow);
    if (!overflow) {
      if (kv <= 0 || kv > n) return true;
      index = static_cast<Py_ssize_t>(kv);
      return false;
    }
  }
  py::object zero = steal(PyLong_FromLong(0)), size = steal(PyLong_FromSsize_t(n));
  return host_compare(k, zero.ptr(), Py_LE) || host_compare(k, size.ptr(), Py_GT);
}

struct Keyed {
  double v;
  Py_ssize_t at;
  bool operator<(const Keyed& o) const { return v < o.v || (v == o.v && at < o.at); }
};

// The k-th largest (Large) or smallest value, unconverted; the last argument is k.
template <bool Large>
py::object kth(const Args& a) {
  const Py_ssize_t total = count(a);
  if (total == 0) no_first_argument();
  PyObject* k = item(a, total - 1);
  const Py_ssize_t n = total - 1;
  Py_ssize_t k_index = -1;
  if (k_out_of_range(k, n, k_index))
    vmr::raise(PyExc_ValueError, Large ? "Wrong Kth largest: %S" : "Wrong Kth smallest: %S", k);

  // Plain numbers: select by (value, position), which is where the host's stable sort puts them.
  Keyed inline_keys[16];
  std::unique_ptr<Keyed[]> heap;
  Keyed* keys = inline_keys;
  if (n > 16) {
    heap.reset(new Keyed[static_cast<size_t>(n)]);
    keys = heap.get();
  }
  Py_ssize_t m = 0;
  bool plain = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = item(a, i);
    double d = 0.0;
    if (PyFloat_CheckExact(v)) d = PyFloat_AS_DOUBLE(v);
    else if (!plain_number(v, d)) {
      plain = false;
      break;
    }
    if (d == d) keys[m++] = {d, i};
  }
  if (plain) {
    const Py_ssize_t kk = k_index > 0 ? k_index : list_index(k);
    if (kk > m) return real(kNaN);
    const Py_ssize_t pos = Large ? m - kk : kk - 1;
    if (m <= 16) {
      for (Py_ssize_t i = 1; i < m; ++i) {
        const Keyed key = keys[i];
        Py_ssize_t j = i;
        for (; j > 0 && key < keys[j - 1]; --j) keys[j] = keys[j - 1];
        keys[j] = key;
      }
    } else {
      std::nth_element(keys, keys + pos, keys + m);
    }
    return py::reinterpret_borrow<py::object>(item(a, keys[pos].at));
  }

  py::list kept;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = item(a, i);
    if (!is_nan_value(v) && PyList_Append(kept.ptr(), v) < 0) vmr::rethrow();
  }
  if (PyList_Sort(kept.ptr()) < 0) vmr::rethrow();
  const Py_ssize_t kk = list_index(k);
  const Py_ssize_t kept_count = PyList_GET_SIZE(kept.ptr());
  if (kk > kept_count) return real(kNaN);
  return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(kept.ptr(), Large ? kept_count - kk : kk - 1));
}

[[noreturn]] void not_ranked(PyObject* number) {
  vmr::raise(PyExc_ValueError, "Wrong number to rank, it is not among the values: %S", number);
}

// The rank of the first argument among the others: 1 for the largest, equal values sharing the
// best rank. RANK compares the values as they are, RANK_EQ as floats.
template <bool Real>
py::object rank(const Args& a) {
  const Py_ssize_t total = count(a);
  if (total == 0) no_first_argument();
  PyObject* first = item(a, 0);
  double number = 0.0;
  const bool plain = Real ? (number = stats::to_real(first), true) : plain_number(first, number);
  if (plain && std::isnan(number)) return real(kNaN);
  if (!plain && is_nan_value(first)) return real(kNaN);

  if (Real) {
    stats::Values values;
    stats::convert(a.varargs, 1, total, Conversion::real, values);
    Py_ssize_t greater = 0;
    bool found = false;
    for (const stats::Value& x : values) {
      greater += x.v > number;
      found |= x.v == number;
    }
    if (!found) not_ranked(py::float_(number).ptr());
    return steal(PyLong_FromSsize_t(greater + 1));
  }

  Py_ssize_t greater = 0;
  bool found = false;
  for (Py_ssize_t i = 1; i < total; ++i) {
    PyObject* v = item(a, i);
    double d = 0.0;
    if (plain && plain_number(v, d)) {
      greater += d > number;
      found |= d == number;
      continue;
    }
    if (is_nan_value(v)) continue;
    if (host_compare(v, first, Py_GT)) ++greater;
    else if (!found && host_compare(v, first, Py_EQ)) found = true;
  }
  if (!found) not_ranked(first);
  return steal(PyLong_FromSsize_t(greater + 1));
}

// ---- PERMUT, PERMUTATIONA --------------------------------------------------------------------

// Results are kept to what the host itself will turn into text: int('...') and str(n) refuse
// integers of more than 4300 digits by default, and a bound keeps one cell from taking the CPU
// and memory that an unbounded product or power would.
constexpr int kMaxDigits = 4300;
constexpr int64_t kMaxBits = 14287;  // beyond this, surely more than 4300 digits

struct State {
  py::object digit_limit;  // 10 ** kMaxDigits
};

py::handle digit_limit() {
  State& state = vmr::module_state<State>();
  if (!state.digit_limit) state.digit_limit = steal(PyNumber_Power(py::int_(10).ptr(), py::int_(kMaxDigits).ptr(), Py_None));
  return state.digit_limit;
}

void check_size(PyObject* result, const char* formula) {
  if (!PyLong_Check(result)) return;
  py::object magnitude = steal(PyNumber_Absolute(result));
  if (host_compare(magnitude.ptr(), digit_limit().ptr(), Py_GE))
    vmr::raise(PyExc_OverflowError, "%s result has more than %d digits", formula, kMaxDigits);
}

int64_t bit_length(PyObject* v) {
  const int64_t bits = static_cast<int64_t>(vmr::cpython::long_num_bits(v));
  if (bits < 0) vmr::rethrow();
  return bits;
}

// n! / (n - k)! as the exact product n (n - 1) ... (n - k + 1).
py::object vmr_permut(const Args& a) {
  py::object n = steal(PyNumber_Long(a[0].ptr()));
  if (vmr::cpython::long_sign(n.ptr()) < 0) vmr::raise(PyExc_ValueError, "PERMUT takes no negative numbers, got %S", n.ptr());
  py::object k = steal(PyNumber_Long(a[1].ptr()));
  if (vmr::cpython::long_sign(k.ptr()) < 0) vmr::raise(PyExc_ValueError, "PERMUT takes no negative numbers, got %S", k.ptr());
  if (host_compare(k.ptr(), n.ptr(), Py_GT)) vmr::raise(PyExc_ValueError, "factorial() not defined for negative values");
  if (vmr::cpython::long_sign(k.ptr()) == 0) return steal(PyLong_FromLong(1));
  if (bit_length(n.ptr()) > kMaxBits) vmr::raise(PyExc_OverflowError, "PERMUT result has more than %d digits", kMaxDigits);

  // Below 2**64 the product runs in machine words; past that in host integers, stopping as
  // soon as it outgrows the limit (each factor but a last 1 at least doubles it).
  int overflow = 0;
  const long long nn = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  const long long kk = overflow ? 0 : PyLong_AsLongLongAndOverflow(k.ptr(), &overflow);
  if (!overflow) {
    unsigned long long product = 1;
    long long i = 0;
    for (; i < kk; ++i) {
      unsigned long long next = 0;
      if (__builtin_mul_overflow(product, static_cast<unsigned long long>(nn - i), &next)) break;
      product = next;
    }
    py::object result = steal(PyLong_FromUnsignedLongLong(product));
    for (; i < kk; ++i) {
      py::object factor = steal(PyLong_FromLongLong(nn - i));
      result = steal(PyNumber_Multiply(result.ptr(), factor.ptr()));
      if (bit_length(result.ptr()) > kMaxBits) break;
    }
    check_size(result.ptr(), "PERMUT");
    return result;
  }
  py::object result = steal(PyLong_FromLong(1));
  py::object factor = n;
  py::object one = steal(PyLong_FromLong(1));
  for (py::object i = steal(PyLong_FromLong(0)); host_compare(i.ptr(), k.ptr(), Py_LT);
       i = steal(PyNumber_Add(i.ptr(), one.ptr()))) {
    result = steal(PyNumber_Multiply(result.ptr(), factor.ptr()));
    if (bit_length(result.ptr()) > kMaxBits) break;
    factor = steal(PyNumber_Subtract(factor.ptr(), one.ptr()));
  }
  check_size(result.ptr(), "PERMUT");
  return result;
}

py::object vmr_permutationa(const Args& a) {
  py::object x = steal(PyNumber_Long(a[0].ptr()));
  py::object y = steal(PyNumber_Long(a[1].ptr()));
  if (vmr::cpython::long_sign(y.ptr()) > 0) {
    py::object magnitude = steal(PyNumber_Absolute(x.ptr()));
    const int64_t xbits = bit_length(magnitude.ptr());
    if (xbits >= 2) {
      // |x| >= 2: the power has at least y * (bits(x) - 1) bits.
      const double power = PyLong_AsDouble(y.ptr());
      if (power == -1.0 && PyErr_Occurred()) vmr::discard_ordinary_error();
      if (power < 0.0 || power * static_cast<double>(xbits - 1) > static_cast<double>(kMaxBits))
        vmr::raise(PyExc_OverflowError, "PERMUTATIONA result has more than %d digits", kMaxDigits);
    }
  }
  py::object result = steal(PyNumber_Power(x.ptr(), y.ptr(), Py_None));
  check_size(result.ptr(), "PERMUTATIONA");
  return result;
}

// ---- AVERAGE, AVERAGEA, AVEDEV ---------------------------------------------------------------

template <Conversion How>
py::object average(const Args& a) {
  const Py_ssize_t n = count(a);
  double sum = 0.0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = item(a, i);
    if (PyFloat_CheckExact(v)) {
      sum += PyFloat_AS_DOUBLE(v);
    } else {
      stats::Values one;
      stats::convert(a.varargs, i, i + 1, How, one);
      sum += one[0].v;
    }
  }
  if (n == 0) vmr::raise(PyExc_ZeroDivisionError, "division by zero");
  return real(sum / static_cast<double>(n));
}

py::object vmr_avedev(const Args& a) {
  const Py_ssize_t n = count(a);
  stats::Values values;
  stats::convert(a.varargs, 0, n, Conversion::real, values);
  if (n == 0) vmr::raise(PyExc_ZeroDivisionError, "division by zero");
  double sum = 0.0;
  for (const stats::Value& x : values) sum += x.v;
  const double mean = sum / static_cast<double>(n);
  double total = 0.0;
  for (const stats::Value& x : values) total += std::fabs(x.v - mean);
  return real(total / static_cast<double>(n));
}

// ---- MODE, MODE_SNGL ---------------------------------------------------------------------------

// The most frequent value, counted by the host's equality and hashing; of values as frequent,
// the one met first. A list in which no value repeats has no mode.
py::object vmr_mode(const Args& a) {
  const Py_ssize_t n = count(a);
  if (n == 0) stats::raise_statistics_error("no mode for empty data");
  py::dict counts;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = item(a, i);
    PyObject* seen = PyDict_GetItemWithError(counts.ptr(), v);
    if (!seen && PyErr_Occurred()) vmr::rethrow();
    py::object next = steal(PyLong_FromSsize_t(seen ? PyLong_AsSsize_t(seen) + 1 : 1));
    if (PyDict_SetItem(counts.ptr(), v, next.ptr()) < 0) vmr::rethrow();
  }
  PyObject* best = nullptr;
  Py_ssize_t best_count = 0, pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(counts.ptr(), &pos, &key, &value)) {
    const Py_ssize_t c = PyLong_AsSsize_t(value);
    if (c > best_count) {
      best = key;
      best_count = c;
    }
  }
  if (best_count == 1 && n > 1) {
    const std::string text = "no unique mode; found " + std::to_string(n) + " equally common values";
    stats::raise_statistics_error(text.c_str());
  }
  return py::reinterpret_borrow<py::object>(best);
}

// ---- variances, deviations, harmonic mean, percentiles ----------------------------------------

template <Conversion How, bool Sample, bool Root>
py::object variance(const Args& a) {
  return stats::variance_body(a, How, Sample, Root);
}

template <stats::Quantile Kind>
py::object quantile(const Args& a) {
  return stats::quantile_body(a, Kind);
}

using stats::Quantile;

using vmr::star_args;

// Each STATISTICS formula, one declaration apiece: its name, its parameters and result, and its
// rule (none has a column form).
const Form kForms[] = {
    {"MAX", {star_args("args", "Union[int, float]")}, "float", extreme<true, Conversion::real>},
    {"MAXA", {star_args("args")}, nullptr, extreme<true, Conversion::aware>},
    {"MIN", {star_args("args", "Union[int, float]")}, "float", extreme<false, Conversion::real>},
    {"MINA", {star_args("args", "Union[int, float]")}, "float", extreme<false, Conversion::aware>},
    {"LARGE", {star_args("args", "Union[int, float]")}, "Union[int, float]", kth<true>},
    {"SMALL", {star_args("args", "Union[int, float]")}, "Union[int, float]", kth<false>},
    {"PERMUT", {{"x", "int"}, {"y", "int"}}, "int", vmr_permut},
    {"PERMUTATIONA", {{"x", "int"}, {"y", "int"}}, "int", vmr_permutationa},
    {"AVERAGE", {star_args("args", "Union[int, float]")}, "float", average<Conversion::real>},
    {"AVERAGEA", {star_args("args")}, nullptr, average<Conversion::aware>},
    {"MODE", {star_args("args", "Union[int, float]")}, nullptr, vmr_mode},
    {"MODE_SNGL", {star_args("args", "Union[int, float]")}, nullptr, vmr_mode},
    {"HARMEAN", {star_args("args", "Union[int, float]")}, nullptr, stats::harmean_body},
    {"PERCENTILE", {star_args("args", "Union[int, float]")}, nullptr, quantile<Quantile::percentile>},
    {"PERCENTILE_INC", {star_args("args", "Union[int, float]")}, nullptr, quantile<Quantile::percentile>},
    {"PERCENTILE_EXC", {star_args("args", "Union[int, float]")}, nullptr, quantile<Quantile::percentile_exc>},
    {"QUARTILE", {star_args("args", "Union[int, float]")}, nullptr, quantile<Quantile::quartile>},
    {"QUARTILE_INC", {star_args("args", "Union[int, float]")}, nullptr, quantile<Quantile::quartile>},
    {"QUARTILE_EXC", {star_args("args", "Union[int, float]")}, nullptr, quantile<Quantile::quartile_exc>},
    {"RANK", {star_args("args", "Union[int, float]")}, "Union[int, float]", rank<false>},
    {"RANK_EQ", {star_args("args", "Union[int, float]")}, "Union[int, float]", rank<true>},
    {"AVEDEV", {star_args("args", "Union[int, float]")}, "float", vmr_avedev},
    {"STDEV", {star_args("args", "Union[int, float]")}, "float", variance<Conversion::real, true, true>},
    {"STDEV_S", {star_args("args", "Union[int, float]")}, "float", variance<Conversion::skipping, true, true>},
    {"STDEVA", {star_args("args", "Union[int, float, bool]")}, "float", variance<Conversion::aware, true, true>},
    {"STDEVP", {star_args("args", "Union[int, float]")}, "float", variance<Conversion::real, false, true>},
    {"STDEV_P", {star_args("args", "Union[int, float, bool]")}, "float", variance<Conversion::real, false, true>},
    {"STDEVPA", {star_args("args", "Union[int, float, bool]")}, "float", variance<Conversion::aware, false, true>},
    {"VAR", {star_args("args", "Union[int, float]")}, "float", variance<Conversion::real, true, false>},
    {"VAR_S", {star_args("args", "Union[int, float]")}, "float", variance<Conversion::real, true, false>},
    {"VARA", {star_args("args", "Union[int, float, bool]")}, "float", variance<Conversion::aware, true, false>},
    {"VARP", {star_args("args", "Union[int, float]")}, "float", variance<Conversion::real, false, false>},
    {"VAR_P", {star_args("args", "Union[int, float]")}, "float", variance<Conversion::real, false, false>},
    {"VARPA", {star_args("args", "Union[int, float, bool]")}, "float", variance<Conversion::aware, false, false>},

};

}  // namespace

std::span<const BodyDef> statistics_bodies() {
  static const std::vector<BodyDef> bodies = bodies_of(kForms);
  return bodies;
}

}  // namespace wrangle2
