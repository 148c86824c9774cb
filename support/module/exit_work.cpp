#include "exit_work.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#if defined(__GLIBC__)
// The thread library's own clean-up handlers (what pthread_cleanup_push makes in C code built
// without unwinding): they run from inside pthread_exit's unwinding, as it reaches the first frame
// that lies past the buffer. Exported by every glibc, declared by none of its headers any more.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg);
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer* buffer, int execute);
#endif

namespace vmr::support_module {

constinit thread_local CallThread t_call{0, false, nullptr};
std::atomic<int> g_calls_before_exit{0};
std::atomic<bool> g_exit_begun{false};

namespace {

constexpr double kCallsEndWaitSecs = 10.0;  // long enough for a burst of short calls to end
constexpr long kWaitSliceNanos = 10'000'000;  // the wait looks at the calls and at Ctrl-C this often

// ---- the stop of a thread the host would unwind ------------------------------------------------

#if defined(__GLIBC__)
[[noreturn]] void stop_here(void*) {
  for (;;) ::pause();  // holds nothing; ends with the process
}

// The thread's buffer lives on the heap: pthread_exit's unwinding runs a handler as soon as the
// frame it is at lies past the buffer's address, and every frame lies past an address outside the
// thread's stack, so the handler runs at the first one, before any C++ frame is unwound. It goes
// with the thread.
struct StopOwner {
  _pthread_cleanup_buffer* buffer = nullptr;
  ~StopOwner() {
    t_call.stop = nullptr;
    delete buffer;
  }
};

_pthread_cleanup_buffer* new_stop(CallThread& t) {
  thread_local StopOwner owner;
  owner.buffer = new (std::nothrow) _pthread_cleanup_buffer{};
  t.stop = owner.buffer;
  return owner.buffer;
}
#endif

// ---- work noted by calls -----------------------------------------------------------------------

struct Noted {
  std::uint64_t token;
  enum Kind { file, folder, child, watch, socket } kind;
  pid_t pid;  // a child's id; a watch's or a socket's file descriptor
  std::string path;
};

// Guards the list, only ever for a few instructions, never while the interpreter lock is waited
// for: a fork taken meanwhile (the fork handlers take it) and the exit sweep never wait long.
std::mutex g_noted_lock;
// Never destroyed: threads may still note and forget work while the process's static objects go.
std::vector<Noted>& noted() {
  static auto* list = new std::vector<Noted>();
  return *list;
}
std::uint64_t g_last_token = 0;
bool g_swept = false;  // the end-of-exit sweep has run: nothing more is noted

std::uint64_t add(Noted entry) {
  std::lock_guard<std::mutex> held(g_noted_lock);
  if (g_swept) return 0;
  entry.token = ++g_last_token;
  try {
    noted().push_back(std::move(entry));
  } catch (...) {
    return 0;  // out of memory: the work goes unnoted, as before there was a note
  }
  return g_last_token;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

// SIGKILL to a noted program's group, as an interrupted call ends it. Only a program that is
// still this process's child (running, or ended and not yet waited for): its process id, and so
// its group's, cannot have been handed on.
void kill_group(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
  if (::getpgid(pid) == pid) ::killpg(pid, SIGKILL);
  else ::kill(pid, SIGKILL);
}

void end_children(std::vector<Noted>& list) {
  for (const Noted& n : list)
    if (n.kind == Noted::child) kill_group(n.pid);
}

// A read still waiting on a socket (a node's answer) fails at once, as an ended program's wait
// ends, instead of at the connection's time-out; the socket itself stays its owner's to close.
void shut_sockets(std::vector<Noted>& list) {
  for (const Noted& n : list)
    if (n.kind == Noted::socket) ::shutdown(n.pid, SHUT_RDWR);
}

// At the very end of the exit, after the interpreter has gone: no call noted here will finish.
void sweep_at_exit() {
  std::lock_guard<std::mutex> held(g_noted_lock);
  g_swept = true;
  for (const Noted& n : noted()) {
    if (n.kind == Noted::file) ::unlink(n.path.c_str());
    else if (n.kind == Noted::folder) ::nftw(n.path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  }
  end_children(noted());
  noted().clear();
}

// ---- fork --------------------------------------------------------------------------------------

void before_fork() { g_noted_lock.lock(); }
void after_fork_in_parent() { g_noted_lock.unlock(); }

// Only the forking thread lives on in the child: the calls of the others, and the files and
// programs they were busy with, are not the child's to wait for, to undo or to watch.
void after_fork_in_child() {
  g_calls_before_exit.store(t_call.depth > 0 && t_call.counted ? 1 : 0);
  // The watch of a program is its caller's alone: a child holding it would keep the program
  // running as long as the child lives, past the caller's end.
  for (const Noted& n : noted())
    if (n.kind == Noted::watch) ::close(n.pid);
  noted().clear();
  g_noted_lock.unlock();
}

double monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

void carry_exit_stop(CallThread& t) {
#if defined(__GLIBC__)
  auto* buffer = static_cast<_pthread_cleanup_buffer*>(t.stop);
  if (!buffer) buffer = new_stop(t);
  if (buffer) _pthread_cleanup_push(buffer, stop_here, nullptr);
#else
  (void)t;
#endif
}

void drop_exit_stop(CallThread& t) {
#if defined(__GLIBC__)
  if (auto* buffer = static_cast<_pthread_cleanup_buffer*>(t.stop)) _pthread_cleanup_pop(buffer, 0);
#else
  (void)t;
#endif
}

std::uint64_t note_temp(const char* path, int folder) {
  return add(Noted{0, folder ? Noted::folder : Noted::file, 0, path});
}

std::uint64_t note_child(int pid) { return add(Noted{0, Noted::child, pid, std::string()}); }

std::uint64_t note_socket(int fd) { return add(Noted{0, Noted::socket, fd, std::string()}); }

void forget(std::uint64_t token) {
  if (token == 0) return;
  std::lock_guard<std::mutex> held(g_noted_lock);
  std::vector<Noted>& list = noted();
  for (size_t i = list.size(); i-- > 0;) {
    if (list[i].token != token) continue;
    // Closed under the lock: a fork taken meanwhile never closes a number handed on since.
    if (list[i].kind == Noted::watch) ::close(list[i].pid);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

std::uint64_t open_watch(int* fds) {
  std::lock_guard<std::mutex> held(g_noted_lock);
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  if (!g_swept) {
    try {
      noted().push_back(Noted{++g_last_token, Noted::watch, fds[1], std::string()});
      return g_last_token;
    } catch (...) {
    }
  }
  const int err = g_swept ? EAGAIN : ENOMEM;
  ::close(fds[0]);
  ::close(fds[1]);
  errno = err;
  return 0;
}

bool end_calls_for_exit() {
  g_exit_begun.store(true);
  const int own = t_call.counted ? 1 : 0;
  const double deadline = monotonic_now() + kCallsEndWaitSecs;
  bool failed = false;
  while (g_calls_before_exit.load() > own) {
    const double left = deadline - monotonic_now();
    if (left <= 0) break;
    const long nanos = left * 1e9 < kWaitSliceNanos ? static_cast<long>(left * 1e9) : kWaitSliceNanos;
    PyThreadState* state = PyEval_SaveThread();
    timespec slice{0, nanos};
    ::nanosleep(&slice, nullptr);
    PyEval_RestoreThread(state);
    if (PyErr_CheckSignals() != 0) {
      // Ctrl-C ends the wait (and the exit goes on); another handler's error goes up as it is.
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) PyErr_Clear();
      else failed = true;
      break;
    }
  }
  if (g_calls_before_exit.load() > own) {
    std::lock_guard<std::mutex> held(g_noted_lock);
    end_children(noted());
    shut_sockets(noted());
  }
  return !failed;
}

bool install_exit_work() {
  static bool installed = false;
  if (installed) return true;
  if (int err = ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child)) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    return false;
  }
  if (Py_AtExit(sweep_at_exit) != 0 && std::atexit(sweep_at_exit) != 0) {
    PyErr_SetString(PyExc_RuntimeError, "no room left for the package's end-of-exit clean-up");
    return false;
  }
  installed = true;
  return true;
}

}  // namespace vmr::support_module
