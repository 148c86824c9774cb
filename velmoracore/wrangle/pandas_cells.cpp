// A lazy column's cells as pandas reads them, on Dask and pandas on Spark (see step_engines.hpp):
// where pandas on Spark holds other values than pandas (a category's code, Spark's one type per
// column), the step kinds ask these, and never tell the engines apart themselves.
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle {
namespace {

constinit vmr::Import categorical_dtype{"pandas", "CategoricalDtype"};

bool is_category(py::handle dtype) { return vmr::is_instance(dtype, categorical_dtype.get()); }

}  // namespace

bool of_pandas_on_spark(py::handle lazy) { return vmr::has_attr(lazy, "pandas_on_spark"); }

py::object missing_marks(py::handle column) {
  if (!of_pandas_on_spark(column) || !is_category(column.attr("dtype"))) return column.attr("isna")();
  // Its categorical columns answer isna with false everywhere: a missing cell is the code -1.
  PyObject* gone = PyObject_RichCompare(column.attr("cat").attr("codes").ptr(), py::int_(-1).ptr(), Py_EQ);
  if (!gone) vmr::rethrow();
  return py::reinterpret_steal<py::object>(gone);
}

bool misses_a_cell(py::handle column) { return truthy(known_at_step(missing_marks(column).attr("any")())); }

py::object objects_declared(py::object column) {
  // Dask: every partition takes objects (one without a missing cell would keep Booleans, say).
  if (!of_pandas_on_spark(column)) return column.attr("astype")("object");
  // Spark holds no objects: its column stays, declared as pandas' objects.
  return declared_as_objects(std::move(column));
}

py::object first_marked(py::handle lazy, py::handle marks) {
  py::object picked = py::reinterpret_borrow<py::object>(lazy).attr("__getitem__")(marks);
  // (Dask's head reads its first partition alone unless told to go on to those after it)
  if (of_pandas_on_spark(lazy)) return known_at_step(picked.attr("head")(1));
  return known_at_step(picked.attr("head")(1, py::arg("npartitions") = -1, py::arg("compute") = false));
}

py::object values_as_pandas(py::object column) {
  if (!of_pandas_on_spark(column) || !is_category(column.attr("dtype"))) return column;
  return spark_decoded(column);
}

bool lazy_engine(Eng e) { return e == Eng::DASK || e == Eng::SPARK; }

}  // namespace wrangle
