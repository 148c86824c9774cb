// Helpers the step handlers share: giving a column back to a frame, and the order of codes.
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {
constinit vmr::Import pandas_series{"pandas", "Series"};
constinit vmr::Import pandas_isna{"pandas", "isna"};
constinit vmr::Import pandas_frame{"pandas", "DataFrame"};
}  // namespace

// Gives a pandas frame its values by position. Left alone, pandas would line a Series up by label
// and fill the rows whose label it lacks with NaN.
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
      // set_axis returns a new Series, so the caller's own keeps its labels.
      given = given.attr("set_axis")(index);
    }
  }
  PyObject* key = name.ptr();
  if (PyObject_SetItem(frame.ptr(), key, given.ptr()) < 0) vmr::rethrow();
}

// Tries the plain assignment first; pandas on Spark answers a column of another frame with
// ValueError unless compute.ops_on_diff_frames is on, so only that error leads to a second try
// under the option.
void set_joined_column(py::handle df, py::handle name, py::handle values) {
  vmr::guard_exception([&] { set_column(df, name, values); },
                       [&](py::error_already_set& e) {
                         if (!e.matches(PyExc_ValueError)) throw;
                         py::object context = vmr::import_module("pyspark.pandas")
                                                  .attr("option_context")("compute.ops_on_diff_frames", true);
                         context.attr("__enter__")();
                         try {
                           set_column(df, name, values);
                         } catch (...) {
                           // The option must be put back on the failing path too, or it would stay
                           // on for later work.
                           context.attr("__exit__")(py::none(), py::none(), py::none());
                           throw;
                         }
                         context.attr("__exit__")(py::none(), py::none(), py::none());
                       });
}

bool is_missing(py::handle value) {
  if (value.is_none()) return true;
  // NaN is the one float that differs from itself.
  if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr()) != PyFloat_AS_DOUBLE(value.ptr());
  if (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
  py::object answer = pandas_isna.get()(value);
  // For a list or an array isna gives an array, not a bool, so such a value counts as present.
  return PyBool_Check(answer.ptr()) && answer.ptr() == Py_True;
}

// Leaves out missing values and sorts the rest. Duplicates are kept, so the caller has to pass
// distinct values.
py::list sorted_distinct(py::handle values) {
  py::list present;
  for (py::handle v : values)
    if (!is_missing(v)) present.append(v);
  py::object sorted = py::module_::import("builtins").attr("sorted");
  return vmr::guard_exception([&]() -> py::list { return sorted(present); },
                              [&](py::error_already_set& e) -> py::list {
                                if (!e.matches(PyExc_TypeError)) throw;
                                // Unlike types: group by type name, then by text form.
                                py::list keyed;
                                for (size_t i = 0; i < present.size(); ++i) {
                                  py::object v = present[i];
                                  // The position settles ties before the values themselves are
                                  // compared, and leads back to the value. For [2, "a", 10] the
                                  // keys sort as (int, "10", 2), (int, "2", 0), (str, "a", 1),
                                  // which gives [10, 2, "a"]: numbers go by their text here.
                                  keyed.append(py::make_tuple(py::str(Py_TYPE(v.ptr())->tp_name), text_of(v), i));
                                }
                                keyed.attr("sort")();
                                py::list ordered;
                                for (py::handle k : keyed) ordered.append(present[py::int_(k[py::int_(2)]).cast<size_t>()]);
                                return ordered;
                              });
}

}  // namespace wrangle
