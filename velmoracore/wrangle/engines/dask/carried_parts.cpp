// A step's work on each Dask partition that reads some columns and carries the others as they are
// (see step_engines.hpp, carried_by_parts): an expression of its own, which hands a projection of
// its result down to the frame it reads, so that the optimiser drops what the result never reads.
#include <string>

#include "dask_expressions.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"

namespace wrangle {
namespace {


// The operands before the function's own arguments.
constexpr Py_ssize_t kCarriedParameters = 5;

struct CarriedState {
  py::object cls;  // made on first use: its base is Dask's
};

py::object carried_meta(py::handle self) { return self.attr("operand")("declared"); }

py::tuple carried_divisions(py::handle self) {
  py::tuple divisions = self.attr("frame").attr("divisions");
  if (truthy(self.attr("operand")("labels_kept"))) return divisions;
  py::list none;
  for (size_t i = 0; i < divisions.size(); ++i) none.append(py::none());
  return py::tuple(none);
}

// The task of partition `index`: the function on the frame's partition, then its own arguments.
py::object carried_task(py::handle self, py::handle name, py::handle index) {
  py::list args;
  args.append(self.attr("operand")("function"));
  args.append(dask_task_ref.get()(py::make_tuple(self.attr("frame").attr("_name"), index)));
  py::list operands = self.attr("operands");
  for (Py_ssize_t i = kCarriedParameters; i < static_cast<Py_ssize_t>(operands.size()); ++i) args.append(operands[i]);
  return dask_task.get()(name, *py::tuple(args));
}

// Whether the labels of `labels` (a list) are unique, so that a column is one label.
bool unique_labels(const py::list& labels) { return py::len(py::set(labels)) == py::len(labels); }

// A join keyed by Arrow's texts gives its key as objects, as pandas' merge of objects does
// (text_key_merge_call); where no expression over it reads the key, the part's work leaves the key
// as it is (its last argument false): the conversion changes no value that anything reads.
py::object key_left_unread(py::handle self, py::handle parent, py::handle dependents) {
  if (!vmr::is_instance(self.attr("operand")("function"), text_key_merge_class.get())) return py::none();
  if (!vmr::is_instance(parent, dask_projection.get()) || PyCallable_Check(parent.attr("operand")("columns").ptr()))
    return py::none();
  py::list operands = py::reinterpret_steal<py::list>(PySequence_List(self.attr("operands").ptr()));
  if (!operands) vmr::rethrow();
  if (static_cast<Py_ssize_t>(operands.size()) != kCarriedParameters + 2 || !PyDict_Check(operands[kCarriedParameters + 1].ptr()))
    return py::none();
  py::dict k = operands[kCarriedParameters + 1];
  if (!k.contains("left_on")) return py::none();
  py::object key = k["left_on"];
  py::object wanted = dask_column_projection.get()(self, parent, dependents);
  if (PyList_Check(wanted.ptr()) ? vmr::contains(wanted, key) : equals(wanted, key)) return py::none();
  operands.append(py::bool_(false));
  py::list above = py::reinterpret_steal<py::list>(PySequence_List(parent.attr("operands").ptr()));
  if (!above) vmr::rethrow();
  above[0] = builtin_type.get()(self)(*py::tuple(operands));
  return builtin_type.get()(parent)(*py::tuple(above));
}

py::object carried_simplify_up(py::handle self, py::handle parent, py::handle dependents) {
  py::object through = projection_through(self, parent, dependents, self.attr("operand")("reads"));
  if (!through.is_none()) return through;
  return key_left_unread(self, parent, dependents);
}

}  // namespace

py::object projection_through(py::handle self, py::handle parent, py::handle dependents, py::handle reads) {
  if (!vmr::is_instance(parent, dask_projection.get())) return py::none();
  // (a projection by a function of the frame, as a user's code may ask, picks what it computes)
  if (PyCallable_Check(parent.attr("operand")("columns").ptr())) return py::none();
  py::object frame = self.attr("frame");
  py::list frame_columns = py::list(frame.attr("columns"));
  py::object declared = self.attr("operand")("declared");
  py::list declared_columns = py::list(declared.attr("columns"));
  if (!unique_labels(frame_columns) || !unique_labels(declared_columns)) return py::none();
  py::object wanted = dask_column_projection.get()(self, parent, dependents);
  py::set kept;
  if (PyList_Check(wanted.ptr())) {
    for (py::handle label : vmr::snapshot(wanted)) kept.add(label);
  } else {
    kept.add(wanted);
  }
  for (py::handle label : vmr::snapshot(reads)) kept.add(label);
  py::list needed;
  for (py::handle label : vmr::snapshot(frame_columns))
    if (kept.contains(label)) needed.append(label);
  if (py::len(needed) == py::len(frame_columns) || py::len(needed) == 0) return py::none();
  py::set from_frame(frame_columns), needed_set(needed);
  py::list given;
  for (py::handle label : vmr::snapshot(declared_columns))
    if (needed_set.contains(label) || !from_frame.contains(label)) given.append(label);
  // Copies: an expression's operands are its own, and Dask shares one expression between plans.
  py::list operands = py::reinterpret_steal<py::list>(PySequence_List(self.attr("operands").ptr()));
  if (!operands) vmr::rethrow();
  operands[0] = frame.attr("__getitem__")(needed);
  operands[2] = declared.attr("__getitem__")(given);
  py::object projected = builtin_type.get()(self)(*py::tuple(operands));
  py::list above = py::reinterpret_steal<py::list>(PySequence_List(parent.attr("operands").ptr()));
  if (!above) vmr::rethrow();
  above[0] = projected;
  return builtin_type.get()(parent)(*py::tuple(above));
}

namespace {

py::object carried_class() {
  CarriedState& state = vmr::module_state<CarriedState>();
  if (state.cls) return state.cls;
  py::object cls = dask_expression_class(
      "__carried_parts__",
      "A step's work on each partition of a frame that reads some of its columns and carries the others as they "
      "are; a projection of its result reaches the frame it reads.",
      dask_blockwise.get(), {"frame", "function", "declared", "reads", "labels_kept"});
  cls.attr("_meta") = builtin_property.get()(py::cpp_function(carried_meta, py::name("_meta"), py::is_method(cls)));
  cls.attr("_divisions") = py::cpp_function(carried_divisions, py::name("_divisions"), py::is_method(cls));
  cls.attr("_task") = py::cpp_function(carried_task, py::name("_task"), py::is_method(cls), py::arg("name"),
                                       py::arg("index"));
  cls.attr("_simplify_up") = py::cpp_function(carried_simplify_up, py::name("_simplify_up"), py::is_method(cls),
                                              py::arg("parent"), py::arg("dependents"));
  state.cls = cls;
  return cls;
}

}  // namespace

py::object carried_parts_type() { return carried_class(); }

py::object carried_by_parts(py::handle lazy, py::handle fn, py::handle answer, py::handle reads, bool labels_kept,
                            const py::tuple& args) {
  py::object frame = py::reinterpret_borrow<py::object>(lazy);
  py::object declared = py::reinterpret_borrow<py::object>(answer);
  if (py::len(declared) > 0) declared = declared.attr("iloc")[py::slice(0, 0, 1)];
  const bool carried = !vmr::has_attr(frame, "pandas_on_spark") && vmr::has_attr(frame, "expr") && vmr::has_attr(declared, "columns") &&
                       vmr::has_attr(frame.attr("_meta"), "columns");
  if (!carried) return by_parts(frame, fn, declared, args);
  py::list operands;
  operands.append(frame.attr("expr"));
  operands.append(fn);
  operands.append(declared);
  py::list read = py::reinterpret_steal<py::list>(PySequence_List(reads.ptr()));
  if (!read) vmr::rethrow();
  operands.append(read);
  operands.append(py::bool_(labels_kept));
  for (py::handle arg : vmr::snapshot(args)) operands.append(arg);
  return dask_new_collection.get()(carried_class()(*py::tuple(operands)));
}

}  // namespace wrangle
