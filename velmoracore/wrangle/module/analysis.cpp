// Sampling and the node-only analysis of step lists.
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

// None or an empty method counts as ALL, and the method is matched in upper case, so "top" works
// like "TOP". The fall-through returns the very object passed in, not a copy, and leaves
// sample_size unused.
py::object sample(py::object df, py::object sampling_method, py::object sample_size) {
  if (sampling_method.is_none() || py::len(sampling_method) == 0) sampling_method = py::str("ALL");
  if (equals(sampling_method.attr("upper")(), py::str("TOP"))) return df.attr("head")(sample_size);
  if (equals(sampling_method.attr("upper")(), py::str("RANDOM"))) {
    py::dict k;
    k["n"] = sample_size;
    return df.attr("sample")(**k);
  }
  if (equals(sampling_method.attr("upper")(), py::str("BOTTOM"))) return df.attr("tail")(sample_size);
  return df;
}

// Stops at the first step that needs the node, so later steps are not looked at. An empty list
// gives false.
bool has_node_only_step(py::handle step_list) {
  for (py::handle item : step_list) {
    py::object step = py::reinterpret_borrow<py::object>(item);
    if (truthy(step.attr("will_run_on_node"))) return true;
    if (equals(step.attr("step_type"), ns("StepType").attr("JOIN"))) {
      py::object conf = ns("ConnConfFactory").attr("create_or_get")(step.attr("get_conn_conf")());
      // PyObject_IsInstance answers -1 when the check itself raises; without the test below, that
      // would pass for true and leave a Python error pending.
      int in_memory = PyObject_IsInstance(conf.ptr(), ns("InMemoryConnConf").ptr());
      if (in_memory < 0) vmr::rethrow();
      if (!in_memory) return true;
    }
  }
  return false;
}

// Tests the kind's str() text, so a step whose kind is None reads as "None" and gives false, where
// run_step's test on the kind itself would raise.
bool is_node_kind(py::handle step) {
  return starts_with(text_of(py::reinterpret_borrow<py::object>(step).attr("step_type")), "NODE_");
}

// Two steps are the same when their fields are; a node-only kind counts as marked for the node
// whether or not the analysis has visited it yet.
// Compared on copies of the field dictionaries, so the comparison marks no step.
py::dict fields_of(py::handle step) {
  // The copy is shallow: replacing a key in it leaves the step alone, but the values are still
  // shared with the step and must not be changed in place.
  py::object fields = py::reinterpret_borrow<py::object>(step).attr("__dict__");
  PyObject* copied = PyDict_Copy(fields.ptr());
  if (!copied) vmr::rethrow();
  return py::reinterpret_steal<py::dict>(copied);
}

// A NODE_ step with run_on_node False equals the same step with run_on_node True, since both
// copies get True before the comparison. For other kinds the stored flag is compared as it stands,
// so a difference there makes the steps differ.
bool same_step(py::handle a, py::handle b) {
  py::dict fa = fields_of(a);
  py::dict fb = fields_of(b);
  if (is_node_kind(a)) fa["run_on_node"] = py::bool_(true);
  if (is_node_kind(b)) fb["run_on_node"] = py::bool_(true);
  return equals(fa, fb);
}

// Going from [A, B] to [A, B, N], where N is a NODE_ kind, finds the first two equal and gives
// rerun false, to_run true. Going to [A] alone gives rerun true, and two equal lists give false
// for both.
py::tuple analyze_node_sync_steps(py::object current_steps_list, py::object new_steps_list) {
  bool has_any = truthy(ns("WrangleC").attr("has_node_only_step")(new_steps_list));
  bool to_run = false, rerun = false;
  const Py_ssize_t n_current = py::len(current_steps_list), n_new = py::len(new_steps_list);
  if (n_new < n_current) {
    rerun = true;
  } else {
    // The new list is at least as long as the current one here, so both indexes are valid. The
    // first difference sets rerun and ends the loop.
    for (Py_ssize_t i = 0; i < n_current && !rerun; ++i) {
      py::object a = current_steps_list[py::int_(i)], b = new_steps_list[py::int_(i)];
      rerun = !same_step(a, b);
    }
  }
  // A rerun starts from the first step, so node work anywhere in the new list counts; otherwise
  // only the steps appended after the common part are examined.
  if (rerun) {
    to_run = has_any;
  } else if (n_new > n_current) {
    for (Py_ssize_t i = n_current; i < n_new; ++i)
      if (is_node_kind(new_steps_list[py::int_(i)])) to_run = true;
  }
  return py::make_tuple(py::bool_(has_any), py::bool_(to_run), py::bool_(rerun));
}

}  // namespace

void add_sample_ops(vmr::ClassBuilder& cls) {
  cls.static_method({"sample",
                     {{"df", "pd.DataFrame"},
                      {"sampling_method", "Optional[str]", "'ALL'"},
                      {"sample_size", "Optional[int]", "50000"}},
                     "pd.DataFrame", vmr::typed<sample>(),
                     "The frame cut to a sample: TOP (head), RANDOM (sample of n rows) or BOTTOM (tail); ALL or "
                     "any other method gives the frame itself."});
}

void add_node_ops(vmr::ClassBuilder& cls) {
  cls.static_method({"has_node_only_step", {{"step_list", "List[Step]"}}, nullptr, vmr::typed<has_node_only_step>(),
                     "Whether a step list needs a worker node: a node-only kind, a step marked to run on the node, "
                     "or a join whose right side is not in memory."})
      .static_method({"analyze_node_sync_steps",
                      {{"current_steps_list", "List[Step]"}, {"new_steps_list", "List[Step]"}},
                      "Tuple[bool, bool, bool]", vmr::typed<analyze_node_sync_steps>(),
                      "(new list needs a node, the change brings node-only work to run, steps must rerun from "
                      "the first)."});
}

}  // namespace wrangle
