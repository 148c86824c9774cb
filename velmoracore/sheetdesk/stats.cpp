// The statistics of one column for display: pandas' summary and numpy's ten-bin histogram.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

constinit vmr::Import col_stats_class{"velmoracore.sheetmodel", "ColStats"};

}  // namespace

py::object get_col_stats(py::handle self, py::handle col_name) {
  if (!col_name.is_none() && !PyUnicode_Check(col_name.ptr()))
    vmr::raise(PyExc_TypeError, "Argument 'col_name' has incorrect type (expected str, got %s)",
               Py_TYPE(col_name.ptr())->tp_name);
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object pd = py::reinterpret_borrow<py::object>(pandas_module.get());
        py::object np = py::reinterpret_borrow<py::object>(numpy_module.get());
        py::object df = worksheet_of(self).attr("df");
        py::object column = df[col_name];
        const bool is_boolean = vmr::truthy(py::str(column.attr("dtype")).attr("startswith")("bool"));
        py::object measured = df;
        if (is_boolean) {
          measured = pd.attr("DataFrame")();
          measured[col_name] = column.attr("astype")("int", py::arg("copy") = true, py::arg("errors") = "ignore");
        }
        py::object stats = measured[col_name].attr("describe")();
        py::object values = measured[col_name].attr("to_numpy")();
        py::object present = values[np.attr("isnan")(values).attr("__invert__")()];
        py::tuple histogram = np.attr("histogram")(present);
        return col_stats_class.get()(py::arg("col_name") = col_name, py::arg("stats") = stats,
                                     py::arg("hist_values") = histogram[0], py::arg("hist_labels") = histogram[1],
                                     py::arg("is_boolean_field") = is_boolean);
      },
      [&](py::error_already_set&) -> py::object {
        logger_of(self).attr("debug")(py::str("Could not generate histogram for column ") + py::str(col_name),
                                      py::arg("exc_info") = true);
        return py::none();
      });
}

}  // namespace sheetdesk
