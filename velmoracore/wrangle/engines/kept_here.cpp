// Partitions of a Dask frame computed at a step and kept in this process (see step_engines.hpp).
//
// A step that must compute its frame at the step (to raise a failure there, to count what it lost)
// computes every partition once. On Dask's local schedulers the partitions are computed by threads
// of this process; each is kept here, and the step's frame is made of them: computing the result
// later reads the source no second time. What every step's frames keep so, together, stays within
// a quarter of the machine's memory, and goes with the frames that read it. Beyond that share, or
// where the partitions were computed in other processes, nothing is kept and the result reads its
// source again.
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "engine_parts.hpp"
#include "py_names.hpp"
#include "dask_expressions.hpp"
#include "step_engines.hpp"
#include "wrangle.hpp"
#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace wrangle {
namespace {


struct KeptRows {
  pid_t pid = 0;                                   // the process the entries belong to
  py::dict parts;                                  // (step token, partition number) -> its rows
  std::unordered_map<long long, long long> bytes;  // step token -> bytes kept, -1 once beyond the share
  long long next_token = 0;
  // The partitions kept by steps that ended, held by the frames made of them: step token -> (a weak
  // reference to the plan that reads them, which lets the bytes go with it; their bytes).
  std::unordered_map<long long, std::pair<py::object, long long>> held_by_frames;
  long long held_bytes = 0;
};

// The entries of the steps running in this process (a child made by fork drops its parent's).
KeptRows& kept_rows() {
  KeptRows& state = vmr::module_state<KeptRows>();
  if (state.pid != getpid()) {
    state.parts = py::dict();
    state.bytes.clear();
    state.held_by_frames.clear();
    state.held_bytes = 0;
    state.pid = getpid();
  }
  return state;
}

void drop_kept(long long token, Py_ssize_t parts) {
  KeptRows& state = kept_rows();
  for (Py_ssize_t i = 0; i < parts; ++i) {
    py::tuple key = py::make_tuple(token, i);
    const int found = PyDict_Contains(state.parts.ptr(), key.ptr());
    if (found < 0 || (found == 1 && PyDict_DelItem(state.parts.ptr(), key.ptr()) < 0)) vmr::rethrow();
  }
}

// Drops a step's entries however the step ends. On the way out of a step that succeeded, `done`
// drops them and raises a failure to; while the step's own error unwinds, a failure to drop them
// (only a lack of memory makes one) gives way to it, and the error the step raised stays set.
struct KeptRelease {
  long long token;
  Py_ssize_t parts;
  bool released = false;
  void done() {
    released = true;
    kept_rows().bytes.erase(token);
    drop_kept(token, parts);
  }
  ~KeptRelease() {
    if (released) return;
    kept_rows().bytes.erase(token);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
      drop_kept(token, parts);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("dropping the partitions a step kept");
    }
    PyErr_Restore(type, value, traceback);
  }
};

// A task of the step's pass over the partitions: keeps one where it fits, gives what the step asks
// of it (its row count where it asks nothing).
py::object kept_part_call(py::handle self, py::object part, py::handle info) {
  const long long token = py::int_(self.attr("token")).cast<long long>();
  const bool here = py::int_(self.attr("owner")).cast<long long>() == static_cast<long long>(getpid());
  if (here && !info.is_none() && kept_rows().bytes.count(token) && kept_rows().bytes[token] >= 0) {
    const long long size = rows_size(part);
    const Py_ssize_t number = py::int_(info[py::str("number")]).cast<Py_ssize_t>();
    // Looked up again: other tasks ran while the size was taken.
    KeptRows& state = kept_rows();
    auto held = state.bytes.find(token);
    if (held != state.bytes.end() && held->second >= 0) {
      // One share for the whole process: what the frames of earlier steps hold and what the steps
      // running now keep.
      long long taken = state.held_bytes;
      for (const auto& [other, bytes] : state.bytes)
        if (bytes > 0) taken += bytes;
      if (taken + size <= py::int_(self.attr("share")).cast<long long>()) {
        held->second += size;
        state.parts[py::make_tuple(token, number)] = part;
      } else {
        held->second = -1;
        drop_kept(token, py::int_(self.attr("parts")).cast<Py_ssize_t>());
      }
    }
  }
  py::object asked = self.attr("per_part");
  if (!asked.is_none()) return asked(part);
  py::list count;
  count.append(py::int_(py::len(part)));
  return pandas_series.get()(count);
}

py::dict kept_part_getstate(py::handle self) {
  py::dict state;
  for (const char* name : {"token", "owner", "share", "parts", "per_part"}) state[name] = self.attr(name);
  return state;
}

// The share of the machine's memory a step may keep. os.sysconf is looked up at each step, so a
// test can tell of a smaller machine.
long long keep_share() {
  py::object sysconf = vmr::live_attr("os", "sysconf");  // live: a test tells of a smaller machine
  const long long pages = py::int_(sysconf("SC_PHYS_PAGES")).cast<long long>();
  const long long page = py::int_(sysconf("SC_PAGE_SIZE")).cast<long long>();
  return pages / 4 * page;
}

}  // namespace

// The bytes of the frame's buffers and its row labels' (pandas' memory_usage without the deep count),
// read off its blocks: pandas' own count makes a column object of each column first, which costs a
// step that keeps its first rows more than the rest of it.
long long buffers_size(py::handle part) {
  py::object manager = vmr::attr_or(part, "_mgr", py::none());
  py::object arrays = manager.is_none() ? py::object(py::none()) : vmr::attr_or(manager, "arrays", py::none());
  if (!PyList_Check(arrays.ptr()))
    return py::int_(part.attr("memory_usage")(py::arg("index") = true, py::arg("deep") = false).attr("sum")())
        .cast<long long>();
  long long size = py::int_(part.attr("index").attr("memory_usage")()).cast<long long>();
  for (py::handle values : vmr::snapshot(arrays)) size += py::int_(values.attr("nbytes")).cast<long long>();
  return size;
}

// About the memory the rows of a pandas frame take: their buffers, and for a column of objects as
// many objects as it has rows, each the mean size of a few of them (pandas' own deep count looks
// at every object, which costs more than the filter).
long long rows_size(py::handle part) {
  constexpr Py_ssize_t kSampled = 32;
  long long size = buffers_size(part);
  const Py_ssize_t rows = py::len(part);
  if (rows == 0) return size;
  py::object sizeof_ = py::reinterpret_borrow<py::object>(sys_getsizeof.get());
  py::object dtypes = part.attr("dtypes");
  const Py_ssize_t columns = py::len(dtypes);
  for (Py_ssize_t c = 0; c < columns; ++c) {
    py::object dtype = dtypes.attr("iloc")[py::int_(c)];
    if (!vmr::is_instance(dtype, numpy_dtype.get()) || !equals(dtype.attr("kind"), py::str("O"))) continue;
    py::object values = part.attr("iloc").attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), c))
                            .attr("to_numpy")();
    const Py_ssize_t taken = std::min(rows, kSampled);
    long long sampled = 0;
    for (Py_ssize_t k = 0; k < taken; ++k)
      sampled += py::int_(sizeof_(values.attr("__getitem__")(py::int_(k * rows / taken)))).cast<long long>();
    size += sampled * static_cast<long long>(rows) / taken;
  }
  return size;
}

bool fits_kept_share(long long bytes) {
  KeptRows& state = kept_rows();
  long long taken = state.held_bytes;
  for (const auto& [token, kept] : state.bytes)
    if (kept > 0) taken += kept;
  return taken + bytes <= keep_share();
}

KeptHere kept_here(py::object lazy, py::handle per_part) {
  const Py_ssize_t parts = py::int_(lazy.attr("npartitions")).cast<Py_ssize_t>();
  KeptRows& state = kept_rows();
  const long long token = ++state.next_token;
  state.bytes[token] = 0;
  py::object keeper = kept_part_class.get()();
  keeper.attr("token") = py::int_(token);
  keeper.attr("owner") = py::int_(static_cast<long long>(getpid()));
  keeper.attr("share") = py::int_(keep_share());
  keeper.attr("parts") = py::int_(parts);
  keeper.attr("per_part") = per_part;
  KeptHere out;
  py::list rows;
  bool whole = true;
  long long bytes = 0;
  {
    KeptRelease release{token, parts};
    py::object results = computed_fused(lazy.attr("map_partitions")(keeper, py::arg("meta") = py::make_tuple(py::none(), "object"),
                                                                     py::arg("enforce_metadata") = false));
    out.results = py::list(results.attr("tolist")());
    auto held = kept_rows().bytes.find(token);
    whole = held != kept_rows().bytes.end() && held->second >= 0;
    if (whole) bytes = held->second;
    for (Py_ssize_t i = 0; whole && i < parts; ++i) {
      py::tuple key = py::make_tuple(token, i);
      PyObject* found = PyDict_GetItemWithError(kept_rows().parts.ptr(), key.ptr());
      if (!found && PyErr_Occurred()) vmr::rethrow();
      if (!found) {
        whole = false;
        break;
      }
      py::object part = py::reinterpret_borrow<py::object>(found);
      rows.append(dask_delayed.get()(part, py::arg("pure") = false, py::arg("traverse") = false));
    }
    release.done();
  }
  if (!whole) return out;
  py::tuple divisions = lazy.attr("divisions");
  const bool known = parts > 0 && !py::tuple(divisions)[0].is_none();
  // Made of the partitions as they were computed: Dask's from_delayed would otherwise turn a column
  // of objects into texts where the process's setting asks it (numbers too: 1 becomes '1').
  py::dict plain;
  plain["dataframe.convert-string"] = false;
  out.frame = within(dask_config_set.get()(plain), [&] {
    return dask_from_delayed.get()(rows, py::arg("meta") = meta_of(lazy),
                                   py::arg("divisions") = known ? py::object(divisions) : py::object(py::none()),
                                   py::arg("verify_meta") = false);
  });
  // The partitions live as long as the plan that reads them (Dask makes one object per plan while
  // any frame reads it); their bytes count against the share until it goes.
  if (bytes > 0) {
    py::object gone = py::cpp_function([token](py::handle) {
      if (vmr::cpython::is_finalizing()) return;
      KeptRows& state = kept_rows();
      auto found = state.held_by_frames.find(token);
      if (found == state.held_by_frames.end()) return;
      state.held_bytes -= found->second.second;
      auto entry = std::move(found->second);
      state.held_by_frames.erase(found);
    });
    kept_rows().held_by_frames[token] = {weak_ref.get()(expr_of(out.frame), gone), bytes};
    kept_rows().held_bytes += bytes;
  }
  return out;
}

namespace {

// The expression `frame` makes its columns from row by row, through column assignments alone (the
// formula steps' columns, the engine's arithmetic), each value of them made row by row from it and
// nothing else: the frame below every assignment. None where `frame` assigns nothing so.
py::object assigned_over(py::handle frame) {
  py::object expr = frame.attr("expr");
  py::object below = expr;
  for (int depth = 0; engine_part(EnginePart::assign) && vmr::is_instance(below, dask_assign.get()) && depth < kMaxExpressionDepth; ++depth)
    below = below.attr("frame");
  if (equals(expr_name(below), expr_name(expr))) return py::none();
  py::dict memo;
  py::object found;
  if (reach_of(expr, expr_name(below), memo, found, 0, true) != Reach::partition_wise) return py::none();
  return below;
}

}  // namespace

LeanFrame lean_frame(py::handle frame, py::handle reads) {
  LeanFrame lean;
  py::object below = assigned_over(frame);
  if (below.is_none()) return lean;
  py::list below_columns = py::list(below.attr("columns"));
  py::list frame_columns = py::list(frame.attr("columns"));
  if (py::len(py::set(frame_columns)) != py::len(frame_columns) || py::len(py::set(below_columns)) != py::len(below_columns))
    return lean;
  // The assigned columns the step reads are computed for it beside the frame below; one that takes
  // the label of a column below (whose own values the assignments read) cannot be.
  py::set under(below_columns);
  py::dict wanted;
  for (py::handle label : reads) {
    if (!vmr::contains(frame.attr("columns"), label)) return lean;
    bool assigned = false;
    for (py::object e = frame.attr("expr"); engine_part(EnginePart::assign) && vmr::is_instance(e, dask_assign.get()) && !assigned; e = e.attr("frame"))
      assigned = vmr::contains(py::list(e.attr("keys")), label);
    if (!assigned) continue;
    if (under.contains(label)) return lean;
    wanted[label] = frame.attr("__getitem__")(label);
  }
  py::object base = as_frame(below);
  lean.given = py::len(wanted) > 0 ? base.attr("assign")(**wanted) : base;
  lean.below = below;
  return lean;
}

py::object remade_over(py::handle frame, const LeanFrame& lean, py::handle kept) {
  py::object again = frame.attr("expr").attr("substitute")(lean.below, kept.attr("expr"));
  return as_frame(again).attr("__getitem__")(py::list(frame.attr("columns")));
}

void add_kept_part_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder keeper(ctx, "__kept_part__");
  keeper.attr("__doc__", py::str("Keeps, in the process that runs a step on a Dask frame, each partition the step computes, "
                                 "while they fit the step's share of memory, and gives what the step asks of it; it travels "
                                 "to worker processes as its fields."));
  keeper.method({"__call__", {{"self"}, {"part"}, {"partition_info", nullptr, "None"}}, nullptr, vmr::typed<kept_part_call>(),
                 "What the step asks of one partition (its row count), which is kept where the step runs in this process."});
  keeper.method({"__getstate__", {{"self"}}, "dict", vmr::typed<kept_part_getstate>(), "The step's token, share and question."});
  keeper.build();
}

}  // namespace wrangle
