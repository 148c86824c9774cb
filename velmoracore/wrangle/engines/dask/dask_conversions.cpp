// Dask's own pieces of the change of type and the rename, where Dask decides types in each
// partition: the type of numbers any part needs for Decimal, Booleans of categories with a missing
// cell, texts surveyed and read as Booleans by pandas' own reading in each part; and its refusal of
// a rename it cannot compute; and its drop of columns beside a label that repeats. The change of type's table of them (dask_column_pieces) is run by
// its declaration (converted_as_pandas.cpp).
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

py::object dask_library() { return py::reinterpret_borrow<py::object>(dask_dataframe.get()); }

py::object dask_renamed(py::object df, py::handle, py::handle to) {
  if (vmr::contains(df.attr("columns"), to) && py::int_(df.attr("npartitions")).cast<long>() > 1 &&
      has_categorical_column(df))
    refuse_dask_namesakes(to, "rename the column to a name the frame does not have");
  return py::object();
}

py::object dask_decimal_type(py::handle types, py::handle declared) {
  // pandas reads the whole column as decimals where any part of it needs them.
  py::object common;
  bool alike = true;
  for (py::handle t : types) {
    if (!common) common = py::reinterpret_borrow<py::object>(t);
    if (equals(t, common)) continue;
    alike = false;
    if (type_kind(t) == 'f' && type_kind(common) != 'f') common = py::reinterpret_borrow<py::object>(t);
    else if (type_kind(common) != 'f' && is_numpy_type(t) && is_numpy_type(common))
      common = numpy_module.get().attr("result_type")(common, t);
  }
  if (!common || (alike && equals(common, declared))) return py::object();
  return common;
}

py::object dask_booleans(py::object column) {
  if (!is_categorical_type(column.attr("dtype"))) return py::object();
  // pandas keeps a missing category missing, among the Booleans as objects.
  py::object booleans = column.attr("astype")("bool");
  return misses_a_cell(column) ? py::object(booleans.attr("astype")("object")) : booleans;
}

py::object dask_boolean_part(py::handle name) {
  py::object survey = conversion_of("boolean survey");
  survey.attr("name") = name;
  return survey;
}

py::object dask_booleans_read(py::object column, bool missing) {
  // Every part holds the type of the whole column's reading: one without a missing cell would
  // hold Booleans where another holds objects.
  py::object reading = conversion_of("boolean texts");
  reading.attr("objects") = py::bool_(missing);
  return by_parts_of(column, reading, py::str(missing ? "object" : "bool"));
}

}  // namespace

py::object dask_dropped(py::object df, py::handle names) {
  // (Dask's own drop selects the columns kept by name, which gives a label that repeats once for
  // each of its places: pandas' drop of each partition keeps them by position)
  if (truthy(df.attr("columns").attr("is_unique"))) return py::object();
  py::dict k;
  k["columns"] = names;
  py::object declared = meta_of(df).attr("drop")(**k);
  return by_parts(df, method_caller.get()("drop", **k), declared, py::tuple());
}

const ColumnPieces dask_column_pieces{
    .library = dask_library,
    .renamed = dask_renamed,
    .texts = nullptr,
    .integer_asked = nullptr,
    .integer_known = nullptr,
    .integer_made = nullptr,
    .decimal_type = dask_decimal_type,
    .booleans = dask_booleans,
    .boolean_part = dask_boolean_part,
    .boolean_facts = nullptr,
    .booleans_read = dask_booleans_read,
};

}  // namespace wrangle
