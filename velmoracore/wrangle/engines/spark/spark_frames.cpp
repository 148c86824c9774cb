// pandas-on-Spark frames made from Spark's own frames in one plan (see step_engines.hpp).
//
// Each pandas-on-Spark call that makes a frame has Spark analyse a plan of its own, and on a frame
// of many steps each analysis costs about as much as the step's own work: making a frame from a
// Spark frame the usual way (`pandas_api`, then the labels, then the types) analyses five or six.
// A step that builds its answer in Spark's own expressions (the join, the group by) makes its
// frame here with the labels and types it knows already, which costs two.
#include <cctype>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"

namespace wrangle {
namespace {

// pandas' types that pandas on Spark holds in the Spark type of their numpy kin, their values as
// they are (its change of type to them is a cast to that same type): nullable numbers and Booleans.
bool held_as_kin(py::handle dtype) {
  if (vmr::is_instance(dtype, numpy_dtype.get())) return false;
  const std::string name = py::str(dtype);
  return name == "boolean" || name.rfind("Int", 0) == 0 || name.rfind("UInt", 0) == 0 ||
         name.rfind("Float", 0) == 0;
}

struct SparkFieldTypes {
  py::dict by_type;  // a Spark type's JSON text -> pandas on Spark's pandas type of it
};

// pandas on Spark's field of a Spark column `spark_field` (a StructField): its own from_struct_field
// asks the session's settings for each column's type; the pandas type of each Spark type (told by
// its text, made in Python) is asked once, the field then made with it.
py::object field_of(py::handle spark_field) {
  py::dict by_type = vmr::module_state<SparkFieldTypes>().by_type;
  py::object type = spark_field.attr("dataType");
  py::str named = type.attr("json")();
  py::object field_class = py::reinterpret_borrow<py::object>(internal_field.get());
  if (by_type.contains(named)) return field_class(by_type[named], spark_field);
  py::object field = field_class.attr("from_struct_field")(spark_field);
  by_type[named] = field.attr("dtype");
  return field;
}

}  // namespace

py::object spark_order_column() { return py::reinterpret_borrow<py::object>(order_column_name.get()); }

bool spark_frames_made_here() { return engine_part(EnginePart::spark_frames); }

py::object spark_frame_types(py::handle df) {
  // (pandas on Spark's dtypes fails on a frame whose labels repeat: its fields hold the same types)
  if (!spark_frames_made_here() && truthy(df.attr("columns").attr("is_unique"))) return df.attr("dtypes");
  py::object internal = spark_internal(df);
  py::list types, labels;
  for (py::handle field : vmr::snapshot(internal.attr("data_fields"))) types.append(field.attr("dtype"));
  for (py::handle label : vmr::snapshot(internal.attr("column_labels")))
    labels.append(py::len(label) == 1 ? py::object(label[py::int_(0)]) : py::reinterpret_borrow<py::object>(label));
  return pandas_series.get()(types, py::arg("index") = pandas_index.get()(labels), py::arg("dtype") = "object");
}

py::object spark_frame_from_columns(py::handle sdf, const py::list& columns, const py::list& labels,
                                    const py::list& dtypes, const std::vector<bool>& as_given,
                                    std::vector<size_t>& unset) {
  unset.clear();
  if (!spark_frames_made_here()) return py::object();
  const size_t count = columns.size();
  if (labels.size() != count || dtypes.size() != count) return py::object();
  py::object order = py::reinterpret_borrow<py::object>(order_column_name.get());
  py::object index = py::reinterpret_borrow<py::object>(index_column_name.get());
  // pandas on Spark's own names for the columns (a label's text), where they are one a column.
  std::vector<std::string> names;
  std::unordered_set<std::string> seen{py::str(order).cast<std::string>(), py::str(index).cast<std::string>()};
  bool own_names = true;
  for (size_t n = 0; n < count; ++n) {
    std::string name = py::str(label_name.get()(labels[n]));
    // (Spark tells names apart without their case, by default; a name is picked out between backticks)
    std::string folded = name;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    own_names = own_names && name.rfind("__", 0) != 0 && name.find('`') == std::string::npos &&
                seen.insert(std::move(folded)).second;
    names.push_back(std::move(name));
  }
  if (!own_names)
    for (size_t n = 0; n < count; ++n) names[n] = "__vmr_c" + std::to_string(n);
  // (one select of the columns as they are, named by one renaming of them all: a name given to each
  // column is a call of Spark's for each)
  py::list picked, named;
  for (size_t n = 0; n < count; ++n) {
    picked.append(columns[n]);
    named.append(py::str(names[n]));
  }
  picked.append(spark_functions.get().attr("monotonically_increasing_id")());
  named.append(order);
  py::object framed = spark_internal_frame.get().attr("attach_default_index")(
      py::reinterpret_borrow<py::object>(sdf).attr("select")(*picked).attr("toDF")(*named));
  py::object schema = framed.attr("schema");
  py::object field_class = py::reinterpret_borrow<py::object>(internal_field.get());
  py::list data_columns, data_fields, column_labels;
  for (size_t n = 0; n < count; ++n) {
    py::str name(names[n]);
    py::object spark_field = schema.attr("__getitem__")(name);
    py::object own = field_of(spark_field);
    py::object wanted = dtypes[n];
    py::object field = own;
    if (!wanted.is_none() && !equals(own.attr("dtype"), wanted)) {
      if (held_as_kin(wanted) &&
          equals(py::tuple(spark_type_of.get()(wanted))[1], spark_field.attr("dataType")))
        field = field_class(wanted, spark_field);
      else if (n < as_given.size() && as_given[n])
        field = field_class(wanted, spark_field);
      else
        unset.push_back(n);
    }
    data_columns.append(framed.attr("__getitem__")(py::str("`" + names[n] + "`")));
    data_fields.append(field);
    column_labels.append(py::make_tuple(labels[n]));
  }
  py::list index_columns, index_names, index_fields;
  index_columns.append(framed.attr("__getitem__")(index));
  index_names.append(py::none());
  index_fields.append(field_class.attr("from_struct_field")(
      struct_field.get()(index, long_type.get()(), py::arg("nullable") = false)));
  py::dict k;
  k["spark_frame"] = framed;
  k["index_spark_columns"] = index_columns;
  k["index_names"] = index_names;
  k["index_fields"] = index_fields;
  k["column_labels"] = column_labels;
  k["data_spark_columns"] = data_columns;
  k["data_fields"] = data_fields;
  // A version whose internal frame is made otherwise (it refuses these arguments) has the frame made
  // by the caller, as pandas on Spark makes it.
  return vmr::guard_exception([&]() -> py::object { return spark_frame_class.get()(spark_internal_frame.get()(**k)); },
                              [&](py::error_already_set& e) -> py::object {
                                if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_AssertionError)) throw;
                                unset.clear();
                                return py::object();
                              });
}

py::object spark_labelled(py::handle df, py::handle labels, py::handle shown) {
  if (!has_spark_internal(df) || !spark_frame_class.available()) {
    py::str name = text_of(shown);
    vmr::raise(PyExc_ValueError, "This pandas on Spark cannot hold two columns named '%U'", name.ptr());
  }
  py::dict k;
  k["column_labels"] = labels;
  return spark_frame_class.get()(spark_internal(df).attr("copy")(**k));
}

}  // namespace wrangle
