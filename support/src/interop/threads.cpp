#include "velmoracore/support/interop/threads.hpp"

#include <algorithm>
#include <vector>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace vmr {

void start_kept_thread(py::list& running, py::handle thread) {
  const py::tuple seen = snapshot(running);  // holds every thread compared below
  std::vector<PyObject*> ended;
  for (py::handle t : seen)
    if (!truthy(t.attr("is_alive")())) ended.push_back(t.ptr());
  thread.attr("start")();
  const py::tuple current = snapshot(running);
  py::list kept;
  for (py::handle t : current)
    if (std::find(ended.begin(), ended.end(), t.ptr()) == ended.end()) kept.append(t);
  kept.append(thread);
  running = std::move(kept);
}

py::object syntax_lock() { return import_module("velmoracore._vmrsupport").attr("_syntax_lock"); }

}  // namespace vmr
