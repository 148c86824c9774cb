#include "velmoracore/support/process/child_end.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "velmoracore/support/files/local_files.hpp"
#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/function_api.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/texts.hpp"
#include "velmoracore/support/process/exit_notes.hpp"

namespace vmr {
namespace {

constinit Import timeout_expired{"subprocess", "TimeoutExpired"};
constinit Import popen{"subprocess", "Popen"};
constinit Import monotonic{"time", "monotonic"};
constinit Import sleep{"time", "sleep"};
constinit Import os_environ{"os", "environ"};
constinit Import file_io{"io", "FileIO"};
constinit Import velmoracore_file{"velmoracore", "__file__"};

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

// How often a group given SIGTERM is looked at.
constexpr double kGroupLookSecs = 0.02;

// The process group the child leads (one of its own, as start_child makes), or 0: a child that was
// waited for already may have handed its id on, and one in its parent's group is no group to end.
pid_t own_group(py::handle child) {
  if (!py::object(child.attr("returncode")).is_none()) return 0;
  const pid_t pid = py::cast<pid_t>(child.attr("pid"));
  return ::getpgid(pid) == pid ? pid : 0;
}

// Whether any process of the group is left (one we may not signal counts).
bool group_left(pid_t group) { return ::killpg(group, 0) == 0 || errno == EPERM; }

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

bool ask_starter_to_kill(py::handle child);

// Kills the program's group, closes the pipes and reaps it (bounded); a failure of these steps
// (the program gone meanwhile, another interrupt) leaves the error on its way up as it was.
void abandon_child(py::handle child, double grace) {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  try {
    // Through the starter the program is reaped before the error goes on, as subprocess.run leaves
    // it, where a SIGKILL to the group would leave it to the system's init.
    const bool asked = own_group(child) != 0 && ask_starter_to_kill(child);
    if (!asked) kill_child(child);
    close_pipes(child);
    dropping(timeout_expired.ptr(), [&] { child.attr("wait")(py::arg("timeout") = grace); });
    if (asked && !ended(child)) {
      kill_child(child);
      dropping(timeout_expired.ptr(), [&] { child.attr("wait")(py::arg("timeout") = grace); });
    }
  } catch (py::error_already_set&) {
  }
  PyErr_Restore(type, value, trace);
}

}  // namespace

namespace {

constexpr const char* kStarterSetting = "_VMR_CHILD_WATCH";  // read by the starter (_vmrchild)
constexpr const char* kCallerEnd = "_vmr_caller_end";  // the attribute holding the caller's end of the watch

// The caller's end of a starter's watch. Where the support module keeps it, the end is closed in
// every forked child of this process (a child holding it would keep the program running as long as
// the child lives), and is held from Python by a capsule that closes it when it goes; else it is a
// plain file (close-on-exec all the same).
struct WatchToken {
  std::uint64_t token;
  int fd;
  pid_t owner;  // the process that holds the end (a forked child's copy of the token is spent)
};

void close_watch(WatchToken& held) {
  const std::uint64_t token = std::exchange(held.token, 0);
  if (token == 0) return;
  if (const function_api::Api* api = function_api::api_if_loaded()) api->forget(token);
}

class WatchEnd {
 public:
  explicit WatchEnd(std::uint64_t token, int fd) : token_(token), fd_(fd), plain_(token == 0 ? fd : -1) {}
  WatchEnd(const WatchEnd&) = delete;
  WatchEnd& operator=(const WatchEnd&) = delete;
  ~WatchEnd() {
    WatchToken held{token_, fd_, 0};
    close_watch(held);
  }
  py::object hand_to_python() {
    if (token_ == 0) return file_io.get()(py::int_(plain_.release()), "wb");
    auto* held = new WatchToken{token_, fd_, ::getpid()};
    token_ = 0;
    return py::capsule(held, [](void* p) {
      auto* h = static_cast<WatchToken*>(p);
      close_watch(*h);
      delete h;
    });
  }

 private:
  std::uint64_t token_;
  int fd_;
  files::Fd plain_;
};

WatchEnd open_watch(int* fds) {
  if (const function_api::Api* api = function_api::api_if_loaded()) {
    const std::uint64_t token = api->open_watch(fds);
    if (token == 0) raise_os_error(errno, py::none());
    return WatchEnd(token, fds[1]);
  }
  if (::pipe2(fds, O_CLOEXEC) != 0) raise_os_error(errno, py::none());
  return WatchEnd(0, fds[1]);
}

// Lets go of the child's watch: the starter then ends with its program as usual.
void let_go_of_watch(py::handle child) {
  if (!PyObject_HasAttrString(child.ptr(), kCallerEnd)) return;
  py::object end = child.attr(kCallerEnd);
  if (PyCapsule_CheckExact(end.ptr())) {
    auto* held = static_cast<WatchToken*>(PyCapsule_GetPointer(end.ptr(), nullptr));
    if (!held) rethrow();
    close_watch(*held);
    return;
  }
  dropping(PyExc_OSError, [&] { end.attr("close")(); });
}

// Asks the child's starter to end its program at once and reap it, then to end what is left of the
// group: false when the child has no starter's watch (or no longer holds it).
bool ask_starter_to_kill(py::handle child) {
  if (!PyObject_HasAttrString(child.ptr(), kCallerEnd)) return false;
  py::object end = child.attr(kCallerEnd);
  int fd = -1;
  if (PyCapsule_CheckExact(end.ptr())) {
    auto* held = static_cast<WatchToken*>(PyCapsule_GetPointer(end.ptr(), nullptr));
    if (!held) rethrow();
    if (held->token != 0 && held->owner == ::getpid()) fd = held->fd;
  } else if (!truthy(end.attr("closed"))) {
    fd = py::cast<int>(end.attr("fileno")());
  }
  if (fd < 0) return false;
  const char byte = 'k';
  ssize_t n;
  while ((n = ::write(fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

// The starter program beside the package's modules, when it is there to be run.
std::optional<std::string> starter_path() {
  py::object package_file = py::reinterpret_borrow<py::object>(velmoracore_file.get());
  if (package_file.is_none()) return std::nullopt;
  std::string path = files::dirname(fs_path_of(package_file));
  path += path.empty() ? "_vmrchild" : "/_vmrchild";
  if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

// The program's name as subprocess names it in a failure to start it.
py::object program_of(py::handle argv) {
  if (PyUnicode_Check(argv.ptr()) || PyBytes_Check(argv.ptr()) || !PySequence_Check(argv.ptr()))
    return py::reinterpret_borrow<py::object>(argv);
  PyObject* first = PySequence_GetItem(argv.ptr(), 0);
  if (!first) rethrow();
  return py::reinterpret_steal<py::object>(first);
}

// subprocess.Popen(argv, **keywords), where no signal handler runs. Python runs its handlers on
// the main thread, at its next look between two steps of Python code, and Popen looks right after
// it has forked the program: a Ctrl-C then goes up with the program started and its id lost, left
// to run and, once ended, never reaped. So Popen runs on a thread of its own while the calling
// thread waits without looking; a signal that came meanwhile is handled at the caller's next look,
// once the child is held (and its wait ends it: await_child).
py::object popen_beyond_signals(py::handle argv, py::dict keywords) {
  py::object make = py::reinterpret_borrow<py::object>(popen.get());
  if (cpython::is_finalizing()) return make(argv, **keywords);  // no new thread takes the lock then
  py::tuple args = py::make_tuple(argv);
  // Only plain pointers on the starting thread, no C++ clean-ups: should the interpreter end the
  // thread where it takes the lock (it unwinds the thread's stack then), nothing runs without it.
  PyObject* made = nullptr;
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  bool ran = false;
  {
    LockReleased released;
    try {
      std::thread starting([&, call = make.ptr(), positional = args.ptr(), named = keywords.ptr()] {
        const PyGILState_STATE held = PyGILState_Ensure();
        made = PyObject_Call(call, positional, named);
        if (!made) PyErr_Fetch(&type, &value, &trace);
        PyGILState_Release(held);
      });
      starting.join();
      ran = true;
    } catch (const std::system_error&) {
      // No thread to be had: Popen on this one, as Python code calls it.
    }
  }
  if (!ran) return make(argv, **keywords);
  if (!made) {
    if (!type) raise(PyExc_RuntimeError, "The program could not be started: its starting thread ended early");
    PyErr_Restore(type, value, trace);
    rethrow();
  }
  return py::reinterpret_steal<py::object>(made);
}

}  // namespace

py::object start_child(py::handle argv, py::dict keywords) {
  keywords["start_new_session"] = py::bool_(true);
  std::optional<std::string> starter;
  if (!keywords.contains("executable") && !keywords.contains("shell") && !keywords.contains("preexec_fn"))
    starter = starter_path();
  if (!starter) return popen_beyond_signals(argv, keywords);
  // The program starts through the starter, which ends its group should this process end first:
  // the watch pipe's write end stays here (with the child object) for as long as the program runs.
  int watch[2], report[2];
  WatchEnd watch_end = open_watch(watch);
  files::Fd watch_read(watch[0]);
  if (::pipe2(report, O_CLOEXEC) != 0) raise_os_error(errno, py::none());
  files::Fd report_read(report[0]), report_write(report[1]);
  py::object given_env = keywords.contains("env") ? py::object(keywords["env"]) : py::object(py::none());
  py::dict env(given_env.is_none() ? py::reinterpret_borrow<py::object>(os_environ.get()) : given_env);
  env[kStarterSetting] = py::str(std::to_string(watch[0]) + "," + std::to_string(report[1]));
  keywords["env"] = env;
  py::list passed;
  if (keywords.contains("pass_fds"))
    for (py::handle fd : py::object(keywords["pass_fds"])) passed.append(fd);
  passed.append(py::int_(watch[0]));
  passed.append(py::int_(report[1]));
  keywords["pass_fds"] = py::tuple(passed);
  keywords["executable"] = py::str(*starter);
  py::object child = popen_beyond_signals(argv, keywords);
  watch_read.close();
  report_write.close();
  // The starter's word: 0 once the program runs, its errno when it could not start. The word alone
  // is read, not up to the pipe's end: a child forked meanwhile by another thread (no exec, so
  // close-on-exec closed nothing) holds the write end as long as it lives. A starter gone without a
  // word leaves the end reached once those copies have gone; the wait then shows how it ended.
  int failed = 0;
  const long got = without_lock(
      [&] { return files::read_full(report_read.get(), reinterpret_cast<char*>(&failed), sizeof failed); });
  if (got == static_cast<long>(sizeof failed) && failed != 0) {
    dropping(timeout_expired.ptr(), [&] { child.attr("wait")(py::arg("timeout") = kChildTermGraceSecs); });
    raise_os_error(failed, program_of(argv));
  }
  child.attr(kCallerEnd) = watch_end.hand_to_python();
  return child;
}

void end_child(py::handle child, double grace) {
  const pid_t group = own_group(child);
  if (group == 0 || ::killpg(group, SIGTERM) != 0) {
    dropping(PyExc_OSError, [&] { child.attr("kill")(); });  // gone meanwhile
    return;
  }
  // The group outlives its leader while a member is left, so its id is not handed on before the
  // SIGKILL below: the leader is waited for here, its children are ended through the group.
  const double deadline = now() + grace;
  while (now() < deadline) {
    ended(child);
    if (!group_left(group)) return;
    sleep.get()(kGroupLookSecs);
  }
  ::killpg(group, SIGKILL);
}

void kill_child(py::handle child) {
  const pid_t group = own_group(child);
  if (group != 0 && ::killpg(group, SIGKILL) == 0) return;
  dropping(PyExc_OSError, [&] { child.attr("kill")(); });
}

namespace {

ChildEnd wait_for_child(py::handle child, py::handle timeout, double grace) {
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
  end_child(child, kChildTermGraceSecs);
  dropping(timeout_expired.ptr(), [&] { child.attr("wait")(py::arg("timeout") = grace); });
  if (!communicate_for(child, grace, end)) close_pipes(child);
  return filled(child, end);
}

}  // namespace

ChildEnd await_child(py::handle child, py::handle timeout, double grace) {
  // A call cut short at the process's exit never comes back here: the program is ended then.
  ExitNote note = ExitNote::child(py::cast<int>(child.attr("pid")));
  try {
    ChildEnd end = wait_for_child(child, timeout, grace);
    // Ended and waited for: the starter's watch of this process is over.
    let_go_of_watch(child);
    return end;
  } VMR_PASS_FORCED_UNWIND catch (...) {
    // An interrupt (or MemoryError) in the wait: the program runs in a session of its own, out of
    // reach of the terminal's Ctrl-C, so it is ended here, its group and pipes with it, as
    // subprocess.run ends its program; then the error goes on.
    abandon_child(child, grace);
    throw;
  }
}

}  // namespace vmr
