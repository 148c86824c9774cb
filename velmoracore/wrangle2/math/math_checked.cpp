// SQUARE and ABS of whole-number columns in one pass that also tells whether any answer leaves the
// column's type: the answers and the check read each cell once, where numpy's call and the
// extremes' check (math_column.cpp) read the column three times and copy a nullable one first.
#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "math_forms.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace wrangle2::math {
namespace {

constinit vmr::Import pandas_series{"pandas", "Series"};
constinit vmr::Import integer_array{"pandas.arrays", "IntegerArray"};

// The largest magnitude whose square T holds.
template <typename T>
constexpr std::make_unsigned_t<T> square_bound() {
  using U = std::make_unsigned_t<T>;
  constexpr U most = static_cast<U>(std::numeric_limits<T>::max());
  U lo = 0, hi = static_cast<U>(U{1} << (4 * sizeof(T)));
  while (lo < hi) {
    const U mid = static_cast<U>(lo + (hi - lo + 1) / 2);
    if (mid <= most / mid) lo = mid;
    else hi = static_cast<U>(mid - 1);
  }
  return lo;
}

// One cell's answer under `M`, and in `past` 1 where T cannot hold its exact value (numpy's answer
// wraps then: the cell is refused, its answer never given); `keep` is all ones, or 0 for a cell
// that is never refused (a missing one). No branch on the cell: a column mixes signs at random.
template <typename T, WholeMap M>
inline T answer_of(T x, std::make_unsigned_t<T> keep, std::uint64_t& past) {
  using U = std::make_unsigned_t<T>;
  const U u = static_cast<U>(x), checked = static_cast<U>(u & keep);
  if constexpr (M == WholeMap::square) {
    constexpr U b = square_bound<T>();
    if constexpr (std::is_signed_v<T>) past = static_cast<U>(checked + b) > static_cast<U>(2 * b);
    else past = checked > b;
    return static_cast<T>(static_cast<U>(u * u));
  } else if constexpr (std::is_signed_v<T>) {
    past = checked == static_cast<U>(std::numeric_limits<T>::min());
    const U sign = static_cast<U>(U{0} - (u >> (8 * sizeof(T) - 1)));  // all ones for a negative cell
    return static_cast<T>(static_cast<U>((u ^ sign) - sign));
  } else {
    past = 0;
    return x;
  }
}

// The pass over `n` cells at `in` (`stride` apart) into `out`; the rows `gone` marks (when given)
// are answered too but never refused. Whether some other row's answer leaves T. (The 64-bit
// comparisons have vectors from AVX2 on; the 64-bit products and unsigned comparisons of SQUARE
// from AVX-512 on, without which the pass ran at 0.6 of numpy's square.)
template <typename T, WholeMap M>
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) bool whole_pass(const char* in, Py_ssize_t stride, Py_ssize_t n,
                                                                  const std::uint8_t* gone, T* out) {
  using U = std::make_unsigned_t<T>;
  std::uint64_t any = 0;
  if (stride == static_cast<Py_ssize_t>(sizeof(T))) {
    const T* cells = reinterpret_cast<const T*>(in);
    if (gone) {
      for (Py_ssize_t i = 0; i < n; ++i) {
        std::uint64_t past;
        out[i] = answer_of<T, M>(cells[i], static_cast<U>(U{gone[i]} - 1), past);
        any |= past;
      }
    } else {
      for (Py_ssize_t i = 0; i < n; ++i) {
        std::uint64_t past;
        out[i] = answer_of<T, M>(cells[i], static_cast<U>(~U{0}), past);
        any |= past;
      }
    }
    return any != 0;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    T x;
    std::memcpy(&x, in + i * stride, sizeof x);
    std::uint64_t past;
    out[i] = answer_of<T, M>(x, static_cast<U>(gone ? U{gone[i]} - 1 : ~U{0}), past);
    any |= past;
  }
  return any != 0;
}

template <WholeMap M>
bool pass_of(const vmr::Buffer& b, const std::uint8_t* gone, py::array& out) {
  void* w = out.mutable_data();
  return vmr::without_lock_if(b.size, [&] {
    const bool u = b.kind == 'u';
    switch (b.itemsize) {
      case 1: return u ? whole_pass<std::uint8_t, M>(b.data, b.stride, b.size, gone, static_cast<std::uint8_t*>(w))
                       : whole_pass<std::int8_t, M>(b.data, b.stride, b.size, gone, static_cast<std::int8_t*>(w));
      case 2: return u ? whole_pass<std::uint16_t, M>(b.data, b.stride, b.size, gone, static_cast<std::uint16_t*>(w))
                       : whole_pass<std::int16_t, M>(b.data, b.stride, b.size, gone, static_cast<std::int16_t*>(w));
      case 4: return u ? whole_pass<std::uint32_t, M>(b.data, b.stride, b.size, gone, static_cast<std::uint32_t*>(w))
                       : whole_pass<std::int32_t, M>(b.data, b.stride, b.size, gone, static_cast<std::int32_t*>(w));
      default: return u ? whole_pass<std::uint64_t, M>(b.data, b.stride, b.size, gone, static_cast<std::uint64_t*>(w))
                        : whole_pass<std::int64_t, M>(b.data, b.stride, b.size, gone, static_cast<std::int64_t*>(w));
    }
  });
}

bool whole(const vmr::Buffer& b) {
  return (b.kind == 'i' || b.kind == 'u') &&
         (b.itemsize == 1 || b.itemsize == 2 || b.itemsize == 4 || b.itemsize == 8);
}

template <WholeMap M>
std::optional<py::object> checked_pass(py::handle col) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(col.ptr()));
  const bool array = type.is(numpy().attr("ndarray")), series = type.is(pandas_series.get());
  if (!array && !series) return std::nullopt;
  std::optional<vmr::Buffer> in;
  std::optional<vmr::MaskedBuffers> masked;
  if (array || py::isinstance<py::dtype>(col.attr("dtype"))) {
    in = vmr::buffer_of(col);
  } else if ((masked = vmr::masked_buffers_of(col))) {
    in = masked->values;
  }
  if (!in || !whole(*in)) return std::nullopt;
  py::dtype dtype = py::reinterpret_borrow<py::array>(in->owner).dtype();
  py::array out = numpy().attr("empty")(in->size, dtype);
  if (masked && masked->mask.stride != 1) return std::nullopt;
  // numpy's Booleans are bytes of 0 and 1.
  const auto* gone = masked ? reinterpret_cast<const std::uint8_t*>(masked->mask.data) : nullptr;
  if (pass_of<M>(*in, gone, out)) return std::nullopt;  // refused, in the extremes' words, by the caller
  if (array) return py::object(out);
  py::object values = out;
  if (masked) {
    // numpy's function of a nullable column is one over its values, beside a copy of its mask.
    py::array mask = numpy().attr("empty")(in->size, "bool");
    std::memcpy(mask.mutable_data(), masked->mask.data, static_cast<size_t>(in->size));
    values = integer_array.get()(out, mask, py::arg("copy") = false);
  }
  py::object answer = vmr::series_of_values(values, col.attr("index"), col.attr("name"));
  return answer.attr("__finalize__")(col);
}

}  // namespace

std::optional<py::object> whole_numbers_in_one_pass(py::handle col, WholeMap m) {
  return m == WholeMap::square ? checked_pass<WholeMap::square>(col) : checked_pass<WholeMap::absolute>(col);
}

}  // namespace wrangle2::math
