// Results of the lazy engines (Dask, pandas on Spark) are computed only when someone asks for
// them, so a step whose work cannot succeed would otherwise report success and fail later. These
// checks run at the step: the same work on a sample, the columns a step names, or one pass over
// a converted column that keeps nothing.
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

constinit vmr::Import builtin_len{"builtins", "len"};
constinit vmr::Import spark_failures{"pyspark.errors", nullptr, vmr::Need::optional};

// The first row of the frame's data, or an empty object when it has none. Partitions are computed
// one at a time, so the search stops at the first partition that holds a row.
py::object first_real_row(py::handle df, Eng e) {
  if (e == Eng::SPARK) {
    py::object row = df.attr("head")(1).attr("to_pandas")();
    return py::len(row) > 0 ? row : py::object();
  }
  const Py_ssize_t parts = py::int_(df.attr("npartitions")).cast<Py_ssize_t>();
  for (Py_ssize_t i = 0; i < parts; ++i) {
    py::object part = df.attr("get_partition")(i).attr("compute")();
    if (py::len(part) > 0) return part.attr("iloc")[py::slice(0, 1, 1)];
  }
  return py::object();
}

}  // namespace

py::object check_on_sample(py::handle df, Eng e, const std::function<py::object(py::object)>& work) {
  if (e == Eng::DASK) {
    // Dask's made-up row costs nothing to compute; its values ("foo" in a column of objects) may
    // not fit the data, so only a failure there asks for a real row.
    py::object made_up = df.attr("_meta_nonempty").attr("iloc")[py::slice(0, 1, 1)];
    py::object done = vmr::guard_exception([&]() -> py::object { return work(made_up); },
                                           [](py::error_already_set&) -> py::object { return py::object(); });
    if (done) return done;
  }
  py::object row = first_real_row(df, e);
  if (!row) return py::object();  // no rows: pandas raises nothing for the cells of an empty frame
  return work(row);
}

void check_columns_exist(py::handle df, py::handle names) {
  py::object columns = df.attr("columns");
  for (py::handle name : names)
    if (!vmr::contains(columns, name)) vmr::raise_object(PyExc_KeyError, name);
}

void check_computes(py::handle lazy, Eng e, PyObject* pandas_error) {
  if (e == Eng::DASK || e == Eng::RAPIDS_DASK) {
    // Each partition is computed and only its length kept.
    lazy.attr("map_partitions")(builtin_len.get(), py::arg("meta") = py::make_tuple(py::none(), "i8")).attr("compute")();
    return;
  }
  if (e != Eng::SPARK) return;
  vmr::guard_exception([&] { lazy.attr("count")(); },
                       [&](py::error_already_set& err) {
                         // Spark's own words for a text that is no number (or a number out of range),
                         // as the error pandas raises for the same cells.
                         py::object failures = py::reinterpret_borrow<py::object>(spark_failures.get());
                         if (!failures || (!err.matches(failures.attr("NumberFormatException")) &&
                                           !err.matches(failures.attr("ArithmeticException"))))
                           throw;
                         py::str text = text_of(err.value());
                         vmr::raise(pandas_error, "%U", text.ptr());
                       });
}

}  // namespace wrangle
