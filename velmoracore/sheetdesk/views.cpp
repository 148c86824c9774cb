// The grid's column view state: one entry per column of the present frame, view positions
// 0 to n-1.
#include <algorithm>
#include <queue>
#include <vector>

#include "sheetdesk.hpp"

namespace sheetdesk {

void reset_col_view_stat_list(py::handle self) {
  if (vmr::truthy(self.attr("running_on_node"))) return;
  py::object worksheet = worksheet_of(self);
  py::object target = worksheet.attr("col_view_stat_list");
  // Built aside, then put in place of the old entries in the same list: a frame whose columns
  // cannot be read leaves the entries as they were.
  py::list fresh;
  Py_ssize_t position = 0;
  for (py::handle name : worksheet.attr("df").attr("columns"))
    fresh.append(col_view_stat_class.get()(py::arg("col_name") = name, py::arg("view_index") = position++));
  target.attr("__setitem__")(py::slice(py::none(), py::none(), py::none()), fresh);
}

void refresh_col_view_stat(py::handle self) {
  if (vmr::truthy(self.attr("running_on_node"))) return;
  py::object worksheet = worksheet_of(self);
  if (worksheet.is_none()) return;
  py::object df = worksheet.attr("df");
  if (df.is_none()) return;
  // The first entry of each name, found by name; each entry serves one column only, so two
  // columns of one label never share an entry (its position could never settle).
  const py::str col_name_attr("col_name");
  py::dict first_of_name;
  for (py::handle entry : list_copy(worksheet.attr("col_view_stat_list"))) {
    py::object name = entry.attr(col_name_attr);
    if (PyDict_SetDefault(first_of_name.ptr(), name.ptr(), entry.ptr()) == nullptr) vmr::rethrow();
  }
  py::handle make = col_view_stat_class.get();
  py::list columns = list_copy(df.attr("columns"));
  const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(columns));
  py::list fresh(count);
  for (Py_ssize_t position = 0; position < count; ++position) {
    py::handle name = PyList_GET_ITEM(columns.ptr(), position);
    PyObject* found = PyDict_GetItemWithError(first_of_name.ptr(), name.ptr());
    py::object entry;
    if (found) {
      entry = py::reinterpret_borrow<py::object>(found);
      if (PyDict_DelItem(first_of_name.ptr(), name.ptr()) < 0) vmr::rethrow();
    } else {
      if (PyErr_Occurred()) vmr::rethrow();
      entry = make(name, position);
    }
    PyList_SET_ITEM(fresh.ptr(), position, entry.release().ptr());
  }
  worksheet.attr("col_view_stat_list") = fresh;
  self.attr("reorder_col_view_index")();
}

// Gives the entries the view positions 0 to n-1 in one pass, keeping their display order: going
// up the positions, the entries whose index has been reached compete for each position and the
// first in list order takes it (the others move on to the next one); a position nobody has
// reached yet goes to the entry with the next higher index. Gaps close, duplicates settle in
// list order, negative indexes count as below 0.
void reorder_col_view_index(py::handle self) {
  py::list entries = list_copy(worksheet_of(self).attr("col_view_stat_list"));
  const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(entries));
  struct Held {
    long long index;
    Py_ssize_t position;
  };
  std::vector<Held> by_index;
  by_index.reserve(static_cast<std::size_t>(n));
  const py::str view_index_attr("view_index");
  for (Py_ssize_t p = 0; p < n; ++p) {
    py::object index = entries[p].attr(view_index_attr);
    if (!PyLong_Check(index.ptr()))
      vmr::raise(PyExc_TypeError, "The view index of column %R is not an integer: %R",
                 entries[p].attr("col_name").ptr(), index.ptr());
    by_index.push_back({index.cast<long long>(), p});
  }
  std::sort(by_index.begin(), by_index.end(), [](const Held& a, const Held& b) {
    return a.index != b.index ? a.index < b.index : a.position < b.position;
  });
  std::priority_queue<Py_ssize_t, std::vector<Py_ssize_t>, std::greater<>> reached;  // list positions
  std::size_t next = 0;
  std::vector<long long> assigned(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    while (next < by_index.size() && by_index[next].index <= i) reached.push(by_index[next++].position);
    Py_ssize_t taker;
    if (!reached.empty()) {
      taker = reached.top();
      reached.pop();
    } else {
      taker = by_index[next++].position;
    }
    assigned[static_cast<std::size_t>(taker)] = i;
  }
  for (Py_ssize_t p = 0; p < n; ++p) {
    py::handle entry = PyList_GET_ITEM(entries.ptr(), p);
    const long long value = assigned[static_cast<std::size_t>(p)];
    py::object now = entry.attr(view_index_attr);
    long long held = PyLong_Check(now.ptr()) ? PyLong_AsLongLong(now.ptr()) : value + 1;
    if (held == -1 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) vmr::rethrow();
      PyErr_Clear();  // an index beyond a long long: rewritten below
      held = value + 1;
    }
    if (held != value) entry.attr(view_index_attr) = py::int_(value);
  }
}

}  // namespace sheetdesk
