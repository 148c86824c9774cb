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
constinit vmr::Import dask_meta_nonempty{"dask.dataframe.utils", "meta_nonempty"};
constinit vmr::Import dask_get_scheduler{"dask.base", "get_scheduler"};
constinit vmr::Import distributed_client{"distributed", "Client", vmr::Need::optional};
constinit vmr::Import distributed_futures_of{"distributed", "futures_of"};
constinit vmr::Import distributed_wait{"distributed", "wait"};

// Whether computing `df` goes to a distributed cluster: its workers hold persisted partitions
// in their memory (and spill them to disk under pressure), so a frame computed once can be kept.
bool computes_on_cluster(py::handle df) {
  py::handle client = distributed_client.get_optional();
  if (!client) return false;
  py::object scheduler = dask_get_scheduler.get()(py::arg("collections") = py::make_tuple(df));
  if (!py::hasattr(scheduler, "__self__")) return false;
  return vmr::is_instance(scheduler.attr("__self__"), client);
}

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

py::object made_up_rows(py::handle df) {
  // Made from the frame's meta as it is now: the frame's own copy is kept from its first use and
  // misses the columns assigned since.
  return dask_meta_nonempty.get()(df.attr("_meta"));
}

py::object check_on_sample(py::handle df, Eng e, const std::function<py::object(py::object)>& work) {
  if (e == Eng::DASK) {
    // Dask's made-up row costs nothing to compute; its values ("foo" in a column of objects) may
    // not fit the data, so only a failure there asks for a real row.
    py::object made_up = made_up_rows(df).attr("iloc")[py::slice(0, 1, 1)];
    py::object done = vmr::guard_exception([&]() -> py::object { return work(made_up); },
                                           [](py::error_already_set&) -> py::object { return py::object(); });
    if (done) return done;
  }
  py::object row = first_real_row(df, e);
  if (!row) return py::object();  // no rows: pandas raises nothing for the cells of an empty frame
  return work(row);
}

long long assign_computed(py::handle df, py::handle name, py::handle values, py::handle tally, Eng e,
                          PyObject* check_as) {
  py::object frame = py::reinterpret_borrow<py::object>(df);
  if (e == Eng::DASK && py::hasattr(frame, "_expr") && computes_on_cluster(frame)) {
    // The pass that checks or counts computes the whole frame up to this step; kept on the
    // workers, the frame's later computations start from it instead of making that pass again.
    py::object whole = frame.attr("copy")();
    set_column(whole, name, values);
    py::str tally_name("__vmr_tally__");
    if (tally) {
      py::object columns = whole.attr("columns");
      while (vmr::contains(columns, tally_name)) tally_name = py::str(tally_name + py::str("_"));
      set_column(whole, tally_name, tally);
    }
    py::object kept = whole.attr("persist")();
    long long count = -1;
    if (tally) {
      // Counted from the kept partitions; one that failed to compute fails the count.
      count = py::int_(kept.attr("__getitem__")(tally_name).attr("sum")().attr("compute")()).cast<long long>();
      py::list gone;
      gone.append(tally_name);
      kept = kept.attr("drop")(py::arg("columns") = gone);
    } else {
      py::object parts = distributed_futures_of.get()(kept);
      distributed_wait.get()(parts);
      // The first partition that did not compute raises its own error.
      for (py::handle part : parts)
        if (!equals(part.attr("status"), py::str("finished"))) part.attr("result")();
    }
    // Dask's own assignment into a frame replaces the frame's expression the same way.
    frame.attr("_expr") = kept.attr("_expr");
    return count;
  }
  long long count = -1;
  if (tally) {
    py::object sum = py::reinterpret_borrow<py::object>(tally).attr("sum")();
    if (py::hasattr(sum, "compute")) sum = sum.attr("compute")();
    count = py::int_(sum).cast<long long>();
  }
  if (check_as) check_computes(values, e, check_as);
  set_column(frame, name, values);
  return count;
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
