#include "velmoracore/support/process/child_end.hpp"

#include <algorithm>
#include <limits>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace vmr {
namespace {

constinit Import timeout_expired{"subprocess", "TimeoutExpired"};
constinit Import monotonic{"time", "monotonic"};

// The pipes are looked at often at first (most programs end quickly), then at most once a second.
constexpr double kFirstLookSecs = 0.05;
constexpr double kLongestLookSecs = 1.0;

double now() { return py::cast<double>(monotonic.get()()); }

// One bounded communicate(): true when the pipes reached their end and the child exited. On a
// time-out the output read so far (the host keeps it across calls) is taken from the error.
bool communicate_for(py::handle child, double secs, ChildEnd& end) {
  try {
    py::tuple got = child.attr("communicate")(py::arg("timeout") = std::max(secs, 0.0));
    end.out = got[0];
    end.err = got[1];
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(timeout_expired.get())) throw;
    py::object error = e.value();
    // A time-out of the final wait (pipes done, child not yet gone) carries no output: keep the last.
    py::object out = error.attr("output"), err = error.attr("stderr");
    if (!out.is_none()) end.out = out;
    if (!err.is_none()) end.err = err;
    return false;
  }
}

bool ended(py::handle child) { return !py::object(child.attr("poll")()).is_none(); }

// Runs `call`; the host error `type` is dropped, any other passes.
template <class Call>
void dropping(PyObject* type, Call&& call) {
  try {
    call();
  } catch (py::error_already_set& e) {
    if (!e.matches(type)) throw;
  }
}

void close_pipes(py::handle child) {
  for (const char* name : {"stdin", "stdout", "stderr"}) {
    py::object pipe = child.attr(name);
    if (!pipe.is_none()) dropping(PyExc_OSError, [&] { pipe.attr("close")(); });
  }
}

// What was read from each pipe the child has: nothing read yet is the empty bytes, not None.
ChildEnd& filled(py::handle child, ChildEnd& end) {
  if (end.out.is_none() && !py::object(child.attr("stdout")).is_none()) end.out = py::bytes("");
  if (end.err.is_none() && !py::object(child.attr("stderr")).is_none()) end.err = py::bytes("");
  return end;
}

}  // namespace

ChildEnd await_child(py::handle child, py::handle timeout, double grace) {
  ChildEnd end{py::none(), py::none(), false};
  const double deadline =
      timeout.is_none() ? std::numeric_limits<double>::infinity() : now() + py::cast<double>(py::reinterpret_borrow<py::object>(timeout));
  double look = kFirstLookSecs;
  while (true) {
    if (communicate_for(child, std::min(look, deadline - now()), end)) return filled(child, end);
    if (ended(child)) {
      // Ended; something it started holds the pipes.
      if (!communicate_for(child, grace, end)) close_pipes(child);
      return filled(child, end);
    }
    if (now() >= deadline) break;
    look = std::min(look * 2, kLongestLookSecs);
  }
  end.timed_out = true;
  dropping(PyExc_OSError, [&] { child.attr("kill")(); });  // gone meanwhile
  dropping(timeout_expired.ptr(), [&] { child.attr("wait")(py::arg("timeout") = grace); });
  if (!communicate_for(child, grace, end)) close_pipes(child);
  return filled(child, end);
}

}  // namespace vmr
