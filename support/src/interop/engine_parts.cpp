// The core of the engines' parts that are no public API, and the parts more than one module reads
// (see engine_parts.hpp).
#include "velmoracore/support/interop/engine_parts.hpp"

#include <array>
#include <cstdlib>
#include <string>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"

namespace vmr::engine_parts {
namespace {

constinit Import dask_dataframe{"dask.dataframe", nullptr, Need::optional};
constinit Import dask_is_collection{"dask", "is_dask_collection", Need::optional};
constinit Import dask_make_meta{"dask.dataframe.utils", "make_meta", Need::optional};
constinit Import pandas_frame{"pandas", "DataFrame"};
constinit Import pandas_series{"pandas", "Series"};
constinit Import block_manager{"pandas.core.internals", "SingleBlockManager.from_array", Need::optional};
constinit Import series_from_manager{"pandas", "Series._from_mgr", Need::optional};
constinit Import pandas_range_index{"pandas", "RangeIndex"};
constinit Import numpy_array{"numpy", "array"};
constinit Name axes_name{"axes"};
constinit Name metadata_name{"_metadata"};
constinit Name private_name{"_name"};
constinit Import spark_pandas{"pyspark.pandas", nullptr, Need::optional};
constinit Import spark_internal_frame{"pyspark.pandas.internal", "InternalFrame", Need::optional};
constinit Import spark_same_anchor{"pyspark.pandas.utils", "same_anchor", Need::optional};

struct RemovedParts {
  bool read = false;
  std::string names;  // ",name,name," of VMR_ENGINE_PARTS_REMOVED
};

struct SharedState {
  std::array<signed char, static_cast<size_t>(Shared::count_)> known{};
};

py::object small_frame() {
  py::dict data;
  data["a"] = py::make_tuple(1, 2);
  data["b"] = py::make_tuple(3.5, 4.5);
  return pandas_frame.get()(data);
}

// Whether `meta` is an empty pandas frame (or column) of the types of `like`'s (or of its column).
bool empty_alike(py::handle meta, py::handle like) {
  if (py::len(meta) != 0) return false;
  if (is_instance(like, pandas_frame.get()))
    return is_instance(meta, pandas_frame.get()) && truthy(meta.attr("dtypes").attr("equals")(like.attr("dtypes")));
  return is_instance(meta, pandas_series.get()) && truthy(meta.attr("dtype").attr("__eq__")(like.attr("dtype"))) &&
         truthy(py::object(meta.attr("name")).attr("__eq__")(like.attr("name")));
}

// Dask's collections: their _meta is the frame or column of no rows of their types.
bool dask_meta_check() {
  if (!present_with(dask_dataframe, {"from_pandas"})) return false;
  py::object rows = small_frame();
  py::object frame = dask_dataframe.get().attr("from_pandas")(rows, py::arg("npartitions") = 1);
  return has_attr(frame, "_meta") && empty_alike(frame.attr("_meta"), rows) &&
         empty_alike(frame.attr("__getitem__")("b").attr("_meta"), rows.attr("__getitem__")("b"));
}

// pandas on Spark's columns: _psdf, the frame of each, a property of its columns, same_anchor, and
// its internal frame's columns made a frame. (Checked by their names: a frame of pandas on Spark needs
// the user's session, and a use that fails on the frames given takes the fallback there.)
bool spark_anchor_check() {
  if (!present(spark_pandas) || !present(spark_same_anchor) || !present_with(spark_internal_frame, {"with_new_columns"}))
    return false;
  py::object column_class = spark_pandas.get().attr("Series");
  py::object anchor = vmr::attr_or(column_class, "_psdf", py::none());
  return PyCallable_Check(spark_same_anchor.get().ptr()) && is_instance(anchor, py::handle(reinterpret_cast<PyObject*>(&PyProperty_Type))) &&
         has_attr(spark_pandas.get().attr("DataFrame"), "_internal");
}

py::object own(PyObject* result) {
  if (!result) rethrow();
  return py::reinterpret_steal<py::object>(result);
}

py::object series_from_manager_of(py::handle values, py::handle index, py::handle name) {
  PyObject* made[2] = {values.ptr(), index.ptr()};
  py::object manager = own(PyObject_Vectorcall(block_manager.ptr(), made, 2, nullptr));
  // Series._from_mgr(manager, axes=manager.axes), its keyword passed by name without a dict.
  py::object axes = manager.attr(axes_name.get());
  PyObject* args[2] = {manager.ptr(), axes.ptr()};
  py::object keywords = own(PyTuple_Pack(1, axes_name.get().ptr()));
  py::object series = own(PyObject_Vectorcall(series_from_manager.ptr(), args, 1, keywords.ptr()));
  // A Series made from its manager has no name until one is set. pandas' setter checks that the
  // name hashes and then stores it in `_name`; reached through NDFrame.__setattr__ it first reads
  // the name not yet there (an AttributeError made and dropped): together a third of a short
  // column's answer. A name that hashes is stored as the setter stores it; any other goes through
  // the setter, for its refusal.
  if (PyObject_Hash(name.ptr()) == -1) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) rethrow();
    PyErr_Clear();
    series.attr("name") = name;
  } else if (PyObject_GenericSetAttr(series.ptr(), private_name.get().ptr(), name.ptr()) != 0) {
    rethrow();
  }
  return series;
}

// Where a numpy array's cells are held (a view of them may be read-only: pandas hands out such).
py::object held_at(py::handle array) {
  return array.attr("__array_interface__")[py::str("data")][py::int_(0)];
}

// pandas' Series of a manager: a column of the array, its index and name, the array not copied.
bool pandas_manager_check() {
  if (!present(block_manager) || !present(series_from_manager)) return false;
  if (!contains(pandas_series.get().attr(metadata_name.get()), private_name.get())) return false;
  py::object values = numpy_array.get()(py::make_tuple(py::str("x"), py::none()), py::arg("dtype") = "O");
  py::object index = pandas_range_index.get()(2);
  py::object made = series_from_manager_of(values, index, py::str("a"));
  return Py_TYPE(made.ptr()) == reinterpret_cast<PyTypeObject*>(pandas_series.ptr()) &&
         truthy(made.attr("equals")(pandas_series.get()(values, py::arg("index") = index, py::arg("dtype") = "O"))) &&
         py::str("a").equal(py::object(made.attr("name"))) && py::object(made.attr("index")).is(index) &&
         held_at(made.attr("to_numpy")(py::arg("copy") = false)).equal(held_at(values));
}

// A pandas column's _constructor makes a column of its class of cells, an index and a name.
bool pandas_constructor_check() {
  py::object column = pandas_series.get()(py::make_tuple(1, 2), py::arg("name") = "a");
  py::object made = column.attr("_constructor")(py::make_tuple(3, 4), py::arg("index") = column.attr("index"),
                                                py::arg("name") = "b");
  return Py_TYPE(made.ptr()) == reinterpret_cast<PyTypeObject*>(pandas_series.ptr()) && py::len(made) == 2 &&
         py::str("b").equal(py::object(made.attr("name")));
}

struct SharedCheck {
  const char* name;
  bool (*check)();
};
const SharedCheck kShared[] = {{"_meta", dask_meta_check},
                               {"_psdf", spark_anchor_check},
                               {"_from_mgr", pandas_manager_check},
                               {"_constructor", pandas_constructor_check}};
static_assert(std::size(kShared) == static_cast<size_t>(Shared::count_));

}  // namespace

bool removed(const char* name) {
  RemovedParts& state = module_state<RemovedParts>();
  if (!state.read) {
    const char* text = std::getenv("VMR_ENGINE_PARTS_REMOVED");
    state.names = std::string(",") + (text ? text : "") + ",";
    for (char& c : state.names)
      if (c == ' ') c = ',';
    state.read = true;
  }
  return state.names.find(std::string(",") + name + ",") != std::string::npos;
}

bool present(Import& entry) {
  return guard_exception([&] { return static_cast<bool>(entry.get_optional()); },
                         [](py::error_already_set& e) {
                           if (!e.matches(PyExc_Exception)) throw;
                           return false;
                         });
}

bool present_with(Import& entry, std::initializer_list<const char*> attrs) {
  if (!present(entry)) return false;
  for (const char* attr : attrs)
    if (!has_attr(entry.get(), attr)) return false;
  return true;
}

bool checked_once(signed char& known, const char* name, bool (*check)()) {
  if (known == 0) {
    const bool holds = !removed(name) && guard_exception([&] { return check(); },
                                                         [](py::error_already_set& e) {
                                                           if (!e.matches(PyExc_Exception)) throw;
                                                           return false;
                                                         });
    known = holds ? 1 : -1;
  }
  return known > 0;
}

bool shared(Shared part) {
  const size_t at = static_cast<size_t>(part);
  return checked_once(module_state<SharedState>().known[at], kShared[at].name, kShared[at].check);
}

const char* shared_name(Shared part) { return kShared[static_cast<size_t>(part)].name; }

py::object dask_meta(py::handle collection) {
  if (shared(Shared::dask_meta)) return collection.attr("_meta");
  return dask_make_meta.get()(collection);
}

py::object dask_meta_or_itself(py::handle value) {
  // (a frame of pandas has no map_partitions: Dask is not asked about it)
  if (has_attr(value, "map_partitions") && present(dask_is_collection) && truthy(dask_is_collection.get()(value)))
    return dask_meta(value);
  return py::reinterpret_borrow<py::object>(value);
}

py::object pandas_series_of(py::handle values, py::handle index, py::handle name) {
  if (shared(Shared::pandas_manager)) return series_from_manager_of(values, index, name);
  return pandas_series.get()(values, py::arg("index") = index, py::arg("name") = name,
                             py::arg("dtype") = values.attr("dtype"), py::arg("copy") = false);
}

py::object pandas_constructor(py::handle column) {
  if (shared(Shared::pandas_constructor)) return column.attr("_constructor");
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(column.ptr())));
}

bool spark_one_frame(const std::vector<py::object>& columns) {
  if (columns.size() == 1) return true;
  if (columns.empty() || !shared(Shared::spark_anchor)) return false;
  // (a same_anchor that fails on the columns given tells them apart: they are lined up as columns of
  // different frames)
  return guard_exception(
      [&] {
        for (size_t i = 1; i < columns.size(); ++i)
          if (!truthy(spark_same_anchor.get()(columns.front(), columns[i]))) return false;
        return true;
      },
      [](py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
      });
}

py::object spark_frame_of_columns(const py::list& columns) {
  std::vector<py::object> held;
  for (py::handle c : columns) held.push_back(py::reinterpret_borrow<py::object>(c));
  if (held.empty() || !shared(Shared::spark_anchor) || !has_attr(held.front(), "_psdf") || !spark_one_frame(held))
    return py::object();
  py::object internal = held.front().attr("_psdf").attr("_internal").attr("with_new_columns")(columns);
  return spark_pandas.get().attr("DataFrame")(internal);
}

}  // namespace vmr::engine_parts
