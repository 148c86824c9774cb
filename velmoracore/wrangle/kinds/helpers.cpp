// Helpers the step handlers share: giving a column back to a frame, the order of codes, and the
// message of a lookup of a column the frame lacks.
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "py_names.hpp"
#include "wrangle.hpp"

namespace wrangle {
void set_column(py::handle df, py::handle name, py::handle values) {
  py::object frame = py::reinterpret_borrow<py::object>(df);
  py::object given = py::reinterpret_borrow<py::object>(values);
  if (PyObject_IsInstance(given.ptr(), pandas_series.ptr()) == 1 &&
      PyObject_IsInstance(frame.ptr(), pandas_frame.ptr()) == 1) {
    py::object index = frame.attr("index");
    py::object own = given.attr("index");
    if (!truthy(own.attr("equals")(index))) {
      if (py::len(given) != py::len(frame))
        vmr::raise(PyExc_ValueError, "Length of values (%zd) does not match length of index (%zd)", py::len(given),
                   py::len(frame));
      given = given.attr("set_axis")(index);
    }
  }
  // Dask folds an assignment into the assignments under it, dropping an earlier one of the same
  // column: where that one made the column, the folded one puts it after the columns made since,
  // so each partition holds the columns in another order than the frame declares. Dask folds no
  // assignment over one that made a column its values read, so an existing column's values come
  // under the column's own name: a Dask column renamed, a single value as the column Dask's own
  // assignment of it makes.
  if (has_expr(frame) && vmr::contains(frame.attr("columns"), name)) {
    if (has_expr(given)) {
      if (equals(given.attr("ndim"), py::int_(1))) given = given.attr("rename")(name);
    } else {
      py::object alone = frame.attr("copy")();
      if (PyObject_SetItem(alone.ptr(), name.ptr(), given.ptr()) < 0) vmr::rethrow();
      given = alone.attr("__getitem__")(name);
    }
  }
  PyObject* key = name.ptr();
  if (PyObject_SetItem(frame.ptr(), key, given.ptr()) < 0) vmr::rethrow();
}

namespace {

// "no column named ... exists; the columns are ..." for `missing`, which `columns` (a list) lacks;
// a long list of columns is cut short.
py::object missing_column_text(py::handle missing, const py::list& columns) {
  constexpr Py_ssize_t kShown = 20;
  const Py_ssize_t n = static_cast<Py_ssize_t>(columns.size());
  py::list shown;
  for (Py_ssize_t k = 0; k < n && k < kShown; ++k) shown.append(py::repr(columns[k]));
  py::str listed = py::str(", ").attr("join")(shown);
  PyObject* text = n == 0 ? PyUnicode_FromFormat("no column named %R exists: the frame has no columns", missing.ptr())
                 : n > kShown ? PyUnicode_FromFormat("no column named %R exists; the columns are %U and %zd more",
                                                     missing.ptr(), listed.ptr(), n - kShown)
                              : PyUnicode_FromFormat("no column named %R exists; the columns are %U", missing.ptr(),
                                                     listed.ptr());
  if (!text) vmr::rethrow();
  return py::reinterpret_steal<py::object>(text);
}

}  // namespace

void name_missing_column(py::error_already_set& e, py::handle df, py::handle names) {
  const bool key_error = e.matches(PyExc_KeyError);
  if (!key_error && !e.matches(PyExc_NameError)) return;
  py::object err = e.value();
  py::tuple args = py::tuple(err.attr("args"));
  py::list columns = py::list(df.attr("columns"));  // a copy: the comparisons below run Python code
  py::list wanted = py::list(py::reinterpret_borrow<py::object>(names));
  py::object missing;
  for (py::handle name : wanted) {
    if (!PyUnicode_Check(name.ptr()) || vmr::contains(columns, name)) continue;
    // A KeyError must name that column: another lookup's KeyError is left as it is.
    if (key_error && !(py::len(args) == 1 && PyUnicode_Check(args[0].ptr()) && vmr::equal(args[0], name))) continue;
    missing = py::reinterpret_borrow<py::object>(name);
    break;
  }
  if (!missing) return;
  err.attr("args") = py::make_tuple(missing_column_text(missing, columns));
}

void check_columns_exist(py::handle df, py::handle names) {
  py::list columns = py::list(df.attr("columns"));  // a copy: the comparisons below run Python code
  py::list wanted = py::list(py::reinterpret_borrow<py::object>(names));
  for (py::handle name : wanted)
    if (!vmr::contains(columns, name)) vmr::raise_object(PyExc_KeyError, missing_column_text(name, columns));
}

py::object with_columns_of(py::object df, py::object other, Eng e) {
  py::object own = df.attr("columns");
  bool overlap = false;
  for (py::handle name : py::list(other.attr("columns"))) overlap = overlap || vmr::contains(own, name);
  if (e == Eng::DASK && !overlap) {
    py::object result = df.attr("copy")();
    // All in one assign: one assign a column would nest as many expressions as there are columns,
    // which Dask's optimiser walks again for each (a one-hot of thousands of values takes minutes).
    py::dict named;
    py::list names = py::list(other.attr("columns"));
    for (py::handle name : names)
      if (PyUnicode_CheckExact(name.ptr()) && !named.contains(name)) named[name] = other.attr("__getitem__")(name);
    if (py::len(named) == py::len(names)) return result.attr("assign")(**named);
    for (py::handle name : names) set_column(result, name, other.attr("__getitem__")(name));
    return result;
  }
  py::dict left;
  left["how"] = "left";
  return df.attr("join")(other, **left);
}

py::object spark_decoded(py::handle column) {
  // pandas on Spark's own conversions of such a column keep the codes' type (map) or write a
  // missing value as the text "None" (astype(str)): the code picks its category from an array,
  // a code of -1 picks nothing.
  py::object functions = py::reinterpret_borrow<py::object>(spark_functions.get());
  py::list categories = py::list(column.attr("dtype").attr("categories").attr("tolist")());
  py::list literals;
  for (py::handle category : categories) literals.append(functions.attr("lit")(category));
  py::object values = functions.attr("array")(*literals);
  py::cpp_function pick([functions, values](py::object code) -> py::object {
    return functions.attr("get")(values, code);
  });
  return column.attr("cat").attr("codes").attr("spark").attr("transform")(pick);
}

bool has_categorical_column(py::handle df) {
  py::list dtypes = py::list(df.attr("dtypes"));  // a copy: str() of a type runs Python code
  for (py::handle dtype : dtypes)
    if (py::str(dtype).equal(py::str("category"))) return true;
  return false;
}

void refuse_dask_namesakes(py::handle name, const char* remedy) {
  py::str shown = text_of(name);
  vmr::raise(PyExc_ValueError,
             "Dask cannot compute a frame of several partitions that holds a categorical column and two columns "
             "named '%U'; %s",
             shown.ptr(), remedy);
}

bool is_missing(py::handle value) {
  if (value.is_none()) return true;
  if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr()) != PyFloat_AS_DOUBLE(value.ptr());
  if (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
  py::object answer = pandas_isna.get()(value);
  return PyBool_Check(answer.ptr()) && answer.ptr() == Py_True;
}

py::list sorted_distinct(py::handle values) {
  py::list present;
  for (py::handle v : values)
    if (!is_missing(v)) present.append(v);
  py::object sorted = py::reinterpret_borrow<py::object>(builtin_sorted.get());
  return vmr::guard_exception([&]() -> py::list { return sorted(present); },
                              [&](py::error_already_set& e) -> py::list {
                                if (!e.matches(PyExc_TypeError)) throw;
                                // Unlike types: group by type name, then by text form.
                                py::list keyed;
                                for (size_t i = 0; i < present.size(); ++i) {
                                  py::object v = present[i];
                                  keyed.append(py::make_tuple(py::str(Py_TYPE(v.ptr())->tp_name), text_of(v), i));
                                }
                                keyed.attr("sort")();
                                py::list ordered;
                                for (py::handle k : keyed) ordered.append(present[py::int_(k[py::int_(2)]).cast<size_t>()]);
                                return ordered;
                              });
}

py::list listed(py::handle items) {
  py::list out;
  for (py::handle item : vmr::snapshot(items)) out.append(item);
  return out;
}

py::dict instance_state(py::handle self) {
  py::object own = self.attr("__dict__");
  if (!PyDict_Check(own.ptr())) vmr::raise(PyExc_TypeError, "the state of a part's work is not a dict");
  return py::reinterpret_borrow<py::dict>(own);
}

}  // namespace wrangle
