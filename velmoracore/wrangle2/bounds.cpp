#include "bounds.hpp"

#include <pybind11/numpy.h>

#include <cstdint>

#include "engines.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/data/text_format.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle2 {
namespace {

constinit vmr::Import numpy_ndarray{"numpy", "ndarray"};
constinit vmr::Import numpy_asarray{"numpy", "asarray"};
constinit vmr::Import numpy_broadcast_arrays{"numpy", "broadcast_arrays"};
constinit vmr::Import numpy_generic{"numpy", "generic"};
constinit vmr::Import pandas_index{"pandas", "Index"};
constinit vmr::Import pandas_extension_array{"pandas", "api.extensions.ExtensionArray"};

py::object own(PyObject* result) {
  if (!result) vmr::rethrow();
  return py::reinterpret_steal<py::object>(result);
}

Operand of_kind(char kind, bool numpy_array) {
  switch (kind) {
    case 'O': case 'T': return Operand::objects;
    // numpy refuses to multiply its fixed-width texts; pandas' Arrow texts repeat.
    case 'U': case 'S': return numpy_array ? Operand::other : Operand::objects;
    case 'i': case 'u': case 'b': return Operand::integers;
    default: return Operand::other;
  }
}

// One cell of a one-dimensional array as a new reference to the host object the operation sees.
py::object cell_at(const vmr::Buffer& b, Py_ssize_t i) {
  const char* p = b.data + i * b.stride;
  switch (b.kind) {
    case 'O': return py::reinterpret_borrow<py::object>(b.object_at(i));
    case 'b': return py::bool_(*reinterpret_cast<const bool*>(p));
    case 'i':
      switch (b.itemsize) {
        case 1: return own(PyLong_FromLong(*reinterpret_cast<const std::int8_t*>(p)));
        case 2: return own(PyLong_FromLong(*reinterpret_cast<const std::int16_t*>(p)));
        case 4: return own(PyLong_FromLong(*reinterpret_cast<const std::int32_t*>(p)));
        default: return own(PyLong_FromLongLong(*reinterpret_cast<const std::int64_t*>(p)));
      }
    default:
      switch (b.itemsize) {
        case 1: return own(PyLong_FromUnsignedLong(*reinterpret_cast<const std::uint8_t*>(p)));
        case 2: return own(PyLong_FromUnsignedLong(*reinterpret_cast<const std::uint16_t*>(p)));
        case 4: return own(PyLong_FromUnsignedLong(*reinterpret_cast<const std::uint32_t*>(p)));
        default: return own(PyLong_FromUnsignedLongLong(*reinterpret_cast<const std::uint64_t*>(p)));
      }
  }
}

// The cells of a column as a numpy array whose kind cell_at reads ('O', 'b', 'i', 'u'); nothing
// for a column of any other kind.
std::optional<py::object> cells_of(py::handle column, Operand kind) {
  if (kind == Operand::other) return std::nullopt;
  py::object cells = kind == Operand::objects ? numpy_asarray.get()(column, py::arg("dtype") = "O")
                                              : numpy_asarray.get()(column);
  const char k = py::reinterpret_borrow<py::array>(cells).dtype().kind();
  if (k != 'O' && k != 'b' && k != 'i' && k != 'u') return std::nullopt;
  return cells;
}

std::optional<vmr::Buffer> flat_buffer(py::handle cells) {
  std::optional<vmr::Buffer> b = vmr::buffer_of_array(cells.attr("ravel")());
  if (b && b->kind != 'O' && !b->numeric()) return std::nullopt;
  return b;
}

// A value the host's multiplication repeats: a type with sequence repetition and no number
// multiplication of its own (texts, bytes, lists, tuples, and their subclasses that keep it).
bool repeated_by_product(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  return t->tp_as_sequence && t->tp_as_sequence->sq_repeat && !(t->tp_as_number && t->tp_as_number->nb_multiply);
}

// The items a host multiplication of `x` and `y` makes when it repeats a sequence (0 when it
// repeats none); refuses (ValueError naming `formula`) a sequence past kMaxRepeatLength items.
Py_ssize_t repeat_length(PyObject* x, PyObject* y, const char* formula) {
  PyObject* seq = nullptr;
  PyObject* count = nullptr;
  if (repeated_by_product(x)) {
    seq = x;
    count = y;
  } else if (repeated_by_product(y)) {
    seq = y;
    count = x;
  }
  // A numpy array as the count multiplies by its own rules, and anything without an integer
  // value fails in the host's multiplication.
  if (!seq || !PyIndex_Check(count) || (!PyLong_Check(count) && vmr::is_instance(count, numpy_ndarray.get()))) return 0;
  const Py_ssize_t copies = PyNumber_AsSsize_t(count, nullptr);
  if (copies == -1 && PyErr_Occurred()) {
    vmr::discard_ordinary_error();
    return 0;
  }
  if (copies <= 0) return 0;
  const Py_ssize_t length = PyObject_Length(seq);
  if (length < 0) {
    vmr::discard_ordinary_error();
    return 0;
  }
  if (length == 0 || copies <= kMaxRepeatLength / length) return length * copies;
  if (PyUnicode_Check(seq))
    vmr::raise(PyExc_ValueError, "%s would make a text longer than %zd characters", formula, kMaxRepeatLength);
  vmr::raise(PyExc_ValueError, "%s would make a sequence longer than %zd items", formula, kMaxRepeatLength);
}

void check_format_pair(PyObject* format, PyObject* args, const char* formula) {
  if (!vmr::formats_with_percent(format)) return;
  if (vmr::format_least_length(format, args, kMaxRepeatLength) > kMaxRepeatLength)
    vmr::raise(PyExc_ValueError, "%s would make a text longer than %zd characters", formula, kMaxRepeatLength);
}

}  // namespace

// Reads only through the host's attributes (no numpy C interface, which imports): it runs in the
// formula's own frame.
Operand operand_of(py::handle v) {
  PyObject* o = v.ptr();
  if (PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o) || o == Py_None || PyList_Check(o) ||
      PyTuple_Check(o) || PyBytes_Check(o))
    return Operand::single;
  // numpy's own numbers (a row's cells) are told apart by their type alone.
  if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(numpy_generic.ptr()))) return Operand::single;
  const bool numpy_array = vmr::is_instance(v, numpy_ndarray.get());
  if (!numpy_array && !vmr::is_pandas_series(v) && !vmr::is_instance(v, pandas_index.get()) &&
      !vmr::is_instance(v, pandas_extension_array.get()))
    return Operand::single;
  py::object kind = v.attr("dtype").attr("kind");
  if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GET_LENGTH(kind.ptr()) != 1) return Operand::other;
  const Py_UCS4 k = PyUnicode_READ_CHAR(kind.ptr(), 0);
  return k < 128 ? of_kind(static_cast<char>(k), numpy_array) : Operand::other;
}

namespace {

void walk_cell_pairs(py::handle a, py::handle b, const std::function<void(PyObject*, PyObject*)>& visit) {
  py::object x = py::reinterpret_borrow<py::object>(a), y = py::reinterpret_borrow<py::object>(b);
  Operand kx = operand_of(x), ky = operand_of(y);
  if (kx == Operand::single && ky == Operand::single) return visit(x.ptr(), y.ptr());
  if (kx != Operand::single && ky != Operand::single && vmr::is_pandas_series(x) && vmr::is_pandas_series(y) &&
      !vmr::truthy(x.attr("index").attr("equals")(y.attr("index")))) {
    // pandas lines two Series up by label first (an int column gains NaN where a label is missing).
    py::tuple aligned = x.attr("align")(y);
    x = aligned[0];
    y = aligned[1];
    kx = operand_of(x);
    ky = operand_of(y);
  }
  std::optional<py::object> cx = kx == Operand::single ? std::optional<py::object>(x) : cells_of(x, kx);
  std::optional<py::object> cy = ky == Operand::single ? std::optional<py::object>(y) : cells_of(y, ky);
  if (!cx || !cy) return;
  if (kx != Operand::single && ky != Operand::single) {
    bool lined_up = true;
    py::object both = vmr::guard_exception(
        [&]() -> py::object { return numpy_broadcast_arrays.get()(*cx, *cy); },
        [&](py::error_already_set& e) -> py::object {
          if (!e.matches(PyExc_ValueError)) throw;
          lined_up = false;
          return py::none();
        });
    if (!lined_up) return;
    std::optional<vmr::Buffer> bx = flat_buffer(py::tuple(both)[0]), by = flat_buffer(py::tuple(both)[1]);
    if (!bx || !by || bx->size != by->size) return;
    for (Py_ssize_t i = 0; i < bx->size; ++i) {
      // Each cell held: the check may run host code that changes the arrays.
      py::object left = cell_at(*bx, i), right = cell_at(*by, i);
      visit(left.ptr(), right.ptr());
    }
    return;
  }
  const bool column_first = kx != Operand::single;
  std::optional<vmr::Buffer> cells = flat_buffer(column_first ? *cx : *cy);
  if (!cells) return;
  py::object single = column_first ? *cy : *cx;
  // Beside a column numpy computes with host objects: one of its own numbers becomes the host's.
  if (vmr::is_instance(single, numpy_generic.get())) single = single.attr("item")();
  for (Py_ssize_t i = 0; i < cells->size; ++i) {
    py::object cell = cell_at(*cells, i);
    if (column_first) visit(cell.ptr(), single.ptr());
    else visit(single.ptr(), cell.ptr());
  }
}

}  // namespace

void for_each_cell_pair(py::handle a, py::handle b, const std::function<void(PyObject*, PyObject*)>& visit) {
  const Operand ka = operand_of(a), kb = operand_of(b);
  if (ka == Operand::single && kb == Operand::single) return visit(a.ptr(), b.ptr());
  run_with_own_builtins([&] { walk_cell_pairs(a, b, visit); });
}

void check_repetition(py::handle a, py::handle b, const char* formula) {
  const Operand ka = operand_of(a), kb = operand_of(b);
  if (ka == Operand::single && kb == Operand::single) {
    repeat_length(a.ptr(), b.ptr(), formula);
    return;
  }
  // numpy and pandas repeat only the cells of object and text columns; a text beside a column of
  // numbers is refused by them.
  if (ka != Operand::objects && kb != Operand::objects) return;
  // Each cell bounded, and the column's answer in all, as REPT's is.
  std::int64_t total = 0;
  for_each_cell_pair(a, b, [&](PyObject* x, PyObject* y) {
    total += repeat_length(x, y, formula);
    if (total > kMaxAnswerLength) refuse_answer_length(formula);
  });
}

void refuse_answer_length(const char* formula) {
  vmr::raise(PyExc_ValueError, "%s would make a column of more than %lld characters", formula,
             static_cast<long long>(kMaxAnswerLength));
}

void check_formatting(py::handle a, py::handle b, const char* formula) {
  const Operand ka = operand_of(a);
  if (ka == Operand::single) {
    check_format_pair(a.ptr(), b.ptr(), formula);
    // numpy's remainder of a format and a column of objects formats the format with each cell.
    if (operand_of(b) != Operand::objects) return;
  } else if (ka != Operand::objects) {
    return;  // a column of numbers, dates, ... formats nothing
  }
  for_each_cell_pair(a, b, [&](PyObject* x, PyObject* y) { check_format_pair(x, y, formula); });
}

}  // namespace wrangle2
