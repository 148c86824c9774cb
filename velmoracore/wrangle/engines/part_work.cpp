// A step's pandas work on each part of a lazy frame, and what it must know at the step, on Dask and
// pandas on Spark (see step_engines.hpp).
#include <string>

#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle {
namespace {

// pandas on Spark's frames, columns and indexes are reached through its accessor of that name.
bool on_spark(py::handle lazy) { return vmr::has_attr(lazy, "pandas_on_spark"); }

// A value of pandas on Spark's own (a frame, a column, an index), which its to_pandas brings here.
bool of_spark(py::handle value) {
  py::object module = vmr::attr_or(py::type::handle_of(value), "__module__", py::none());
  return PyUnicode_Check(module.ptr()) && starts_with(py::str(module), "pyspark.pandas");
}

// A select of Spark's own (of a step's questions), not a pandas-on-Spark value.
bool spark_select(py::handle value) {
  py::object module = vmr::attr_or(py::type::handle_of(value), "__module__", py::none());
  return PyUnicode_Check(module.ptr()) && starts_with(py::str(module), "pyspark.sql") && vmr::has_attr(value, "collect") &&
         vmr::has_attr(value, "sparkSession");
}

}  // namespace

py::object no_rows_like(py::handle rows) {
  // (a take of no positions gives each column buffers of its own; a range of row labels is kept as
  // a range, which the take would make a column of numbers)
  py::object none = rows.attr("iloc")[py::list()];
  py::object labels = rows.attr("index");
  if (vmr::is_instance(labels, pandas_range_index.get())) none.attr("index") = labels[py::slice(0, 0, 1)];
  return none;
}

py::object by_parts(py::handle lazy, py::handle fn, py::handle answer, const py::tuple& args) {
  if (on_spark(lazy)) {
    if (!args.empty()) vmr::raise(PyExc_RuntimeError, "a step's work on each batch of pandas on Spark takes no arguments");
    return spark_batches(lazy, fn, answer);
  }
  if (!answer) vmr::raise(PyExc_RuntimeError, "a Dask step's work on each partition needs the answer it declares");
  // (an answer of no rows is declared as it is: Dask takes a meta it is given as the frame's)
  py::object declared = no_rows_like(answer);
  return py::reinterpret_borrow<py::object>(lazy).attr("map_partitions")(fn, *args, py::arg("meta") = declared,
                                                                        py::arg("enforce_metadata") = false);
}

py::object by_parts_of(py::handle lazy, py::handle fn, py::handle dtype, py::handle name, const py::tuple& args) {
  py::object named = name ? py::reinterpret_borrow<py::object>(name)
                          : vmr::has_attr(lazy, "columns") ? py::none() : py::object(lazy.attr("name"));
  py::object answer = pandas_series.get()(py::list(), py::arg("dtype") = dtype, py::arg("name") = named);
  return by_parts(lazy, fn, answer, args);
}

py::object known_at_step(py::handle value) {
  if (vmr::has_attr(value, "compute")) return computed_fused(value);
  if (spark_select(value)) return value.attr("collect")();  // its rows
  // (its to_pandas warns the user that the result must be small, which what a step knows is)
  if (of_spark(value)) return spark_to_pandas(value);
  return py::reinterpret_borrow<py::object>(value);
}

}  // namespace wrangle
