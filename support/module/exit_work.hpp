// Inside velmoracore._vmrsupport: the package's calls at the process's exit and in forked children.
//
// Once the interpreter finalises, the host ends a thread that comes back for the interpreter lock
// by pthread_exit, which unwinds its stack. Inside a package call that unwinding would run the C++
// clean-ups (objects freed, files closed) without the lock while the interpreter is torn down. So
// for the length of a call the thread carries one of the thread library's clean-up handlers, kept
// off the thread's stack so that the first frame unwound already lies past it: it runs before any
// frame is unwound, and stops the thread there for good. That thread was waiting for the lock, so
// it holds nothing of the interpreter's; the thread is left as it stood, as the host's own later
// releases leave such threads. What its call left unfinished (a temporary file, a program it waited
// for) was noted (exit_notes.hpp) and is undone at the end of the exit.
//
// The last exit hook of the package gives the calls under way when it starts a bounded time to
// end; calls that start later run on, and are stopped as above if the interpreter finalises first.
#pragma once

#include <atomic>
#include <cstdint>

#include "velmoracore/support/interop/py.hpp"

namespace vmr::support_module {

// What a thread's package calls keep: their depth (nested calls count once), whether its
// outermost call began before the exit hook (and so is waited for), and its clean-up handler's
// buffer, made at its first call.
struct CallThread {
  int depth;
  bool counted;
  void* stop;
};
extern constinit thread_local CallThread t_call;
extern std::atomic<int> g_calls_before_exit;
extern std::atomic<bool> g_exit_begun;

// Where a thread's clean-up handler is pushed and popped (no-ops where the thread library has no
// such handlers).
void carry_exit_stop(CallThread& t);
void drop_exit_stop(CallThread& t);

// For the duration of a package call on this thread.
class CallUnderWay {
 public:
  CallUnderWay() : t_(t_call) {
    if (t_.depth++ != 0) return;
    carry_exit_stop(t_);
    g_calls_before_exit.fetch_add(1);
    // A call that the exit hook may have missed counting is not waited for.
    if (g_exit_begun.load()) g_calls_before_exit.fetch_sub(1);
    else t_.counted = true;
  }
  ~CallUnderWay() {
    if (--t_.depth != 0) return;
    if (t_.counted) {
      t_.counted = false;
      g_calls_before_exit.fetch_sub(1);
    }
    drop_exit_stop(t_);
  }
  CallUnderWay(const CallUnderWay&) = delete;
  CallUnderWay& operator=(const CallUnderWay&) = delete;

 private:
  CallThread& t_;
};

// The exit hook: waits for the calls under way on other threads, at most kCallsEndWaitSecs by the
// monotonic clock, and no longer once Ctrl-C is pressed; the programs of calls still under way
// then are ended, and their reads from sockets shut down. Returns false with the error set when a signal handler raised something other
// than KeyboardInterrupt.
bool end_calls_for_exit();

// Registers the fork handlers and the end-of-exit sweep (once, when the module loads).
bool install_exit_work();

// Noted work of calls (exit_notes.hpp): a token, or 0 once the end-of-exit sweep has run.
std::uint64_t note_temp(const char* path, int folder);
std::uint64_t note_child(int pid);
std::uint64_t note_socket(int fd);
void forget(std::uint64_t token);
// A pipe (close-on-exec) whose write end a forked child never keeps: fds[0] is the read end,
// fds[1] the write end, closed by forget(token). 0 with errno set when no pipe was made.
std::uint64_t open_watch(int* fds);

}  // namespace vmr::support_module
