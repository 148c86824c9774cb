// The frame of the forms over items (EXACT, the joins): the items read and classified once, then
// the scalar rule, or the Arrow kernel, the object loop or the column library's own operation.
#include <pybind11/numpy.h>

#include "text_form.hpp"
#include "text_forms.hpp"
#include "velmoracore/support/data/columns.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle2::text {
namespace {

constinit vmr::Import numpy_generic{"numpy", "generic"};
constinit vmr::Import pandas_nat{"pandas", "NaT"};

bool is_exact_series(py::handle v) {
  return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(imports().Series.ptr());
}

// A 1-d numpy array the loops read by position (dates and durations keep numpy's own rules).
bool readable_array(py::handle v) {
  if (!py::isinstance<py::array>(v)) return false;
  auto arr = py::reinterpret_borrow<py::array>(v);
  const char kind = arr.dtype().kind();
  return arr.ndim() == 1 && kind != 'M' && kind != 'm';
}

// The cells of `given` by position, as host objects: a text column's own view, else its values as
// an object array (numbers, dates as pandas' own scalars).
std::optional<TextColumn> cells_view(const Item& item) {
  if (item.kind == ItemKind::series) {
    if (auto c = view_text_column(item.given)) return c;
  }
  py::object values = item.kind == ItemKind::series ? item.given.attr("to_numpy")(py::arg("dtype") = "O")
                                                     : item.given.attr("astype")("O", py::arg("copy") = false);
  if (!py::isinstance<py::array>(values)) return std::nullopt;
  auto arr = py::reinterpret_borrow<py::array>(values);
  if (arr.ndim() != 1) return std::nullopt;
  TextColumn c;
  if (item.kind == ItemKind::series) c.series = item.given;
  c.values = arr;
  c.cells = static_cast<PyObject**>(const_cast<void*>(arr.data()));
  c.size = arr.shape(0);
  c.stride = arr.strides(0) / static_cast<Py_ssize_t>(sizeof(PyObject*));
  return c;
}

void read_item(ItemsRead& r, size_t at, PyObject* x) {
  Item& item = r.items[at];
  item.given = py::reinterpret_borrow<py::object>(x);
  if (!is_exact_series(x) && vmr::is_instance(x, imports().Series)) {
    // A Series subclass: its texts read as a plain column's.
    item.given = vmr::plain_text_column(x)->col;
    x = item.given.ptr();
  }
  if (is_exact_series(x)) {
    item.kind = ItemKind::series;
    item.arrow = vmr::view_arrow_text(x);
  } else if (readable_array(x)) {
    item.kind = ItemKind::array;
  } else if (vmr::has_attr(x, "dtype") && !vmr::is_instance(x, numpy_generic.get()) &&
             !(py::isinstance<py::array>(x) && py::reinterpret_borrow<py::array>(x).ndim() == 0)) {
    item.kind = ItemKind::other;
  } else {
    if (r.form.check) r.form.check(r, at, x);
    item.missing = is_missing_scalar(x) || x == pandas_nat.ptr();
    r.any_missing = r.any_missing || item.missing;
    return;
  }
  r.any_column = true;
  r.any_other = r.any_other || item.kind == ItemKind::other;
}

py::object row_answer(PyObject* x) {
  if (!x && !PyErr_Occurred()) return py::none();
  return steal(x);
}

// The answer of the single values alone (no column among them): the scalar rule once.
py::object one_row(const ItemsRead& r) {
  std::vector<PyObject*> row(r.items.size());
  for (size_t k = 0; k < r.items.size(); ++k) row[k] = r.items[k].given.ptr();
  return row_answer(r.form.rule(r, row.data()));
}

}  // namespace

bool ItemsRead::cells_of() {
  for (Item& item : items) {
    if (!item.column() || item.cells) continue;
    if (item.kind == ItemKind::other) return false;
    item.cells = cells_view(item);
    if (!item.cells) return false;
  }
  return true;
}

void read_items(ItemsRead& r, const vmr::Args& a) {
  if (r.form.repeating()) {
    py::tuple given = a.rest();
    // The plain join of no items fails as the host's indexing of an empty tuple fails.
    if (given.empty()) vmr::raise(PyExc_IndexError, "tuple index out of range");
    r.items.resize(given.size());
    for (size_t k = 0; k < given.size(); ++k) read_item(r, k, given[k].ptr());
    return;
  }
  const Py_ssize_t first = r.column ? 2 : 0;
  r.items.resize(r.form.params.size());
  for (size_t k = 0; k < r.items.size(); ++k) read_item(r, k, a[first + static_cast<Py_ssize_t>(k)].ptr());
}

py::object items_scalar_form(const ItemsForm& f, const vmr::Args& a) {
  ItemsRead r(f, false);
  read_items(r, a);
  return one_row(r);
}

py::object items_column_form(const ItemsForm& f, const vmr::Args& a) {
  ItemsRead r(f, true);
  read_items(r, a);
  if (!r.any_column) return one_row(r);
  if (!r.any_other) {
    bool all_arrow = true;
    for (const Item& item : r.items) all_arrow = all_arrow && (!item.column() || item.arrow);
    if (all_arrow && f.arrow) {
      if (py::object x = f.arrow(r)) return x;
    }
    if (r.cells_of()) {
      if (py::object x = f.cells(r)) return x;
    }
  }
  return f.other(r);
}

void check_items(const ItemsForm& f, const vmr::Args& a) {
  ItemsRead r(f, true);
  read_items(r, a);
}

}  // namespace wrangle2::text
