// The starter of an outside program for the package's start_child (installed as
// velmoracore/_vmrchild). subprocess runs it in the program's stead: with the program's arguments,
// environment and standard files, in a session and process group of its own. It starts the program
// as its child in that group, passes on the signals it is sent (SIGKILL too: the program is killed
// with it), and ends with the program's own exit status; should its caller end first (killed,
// ended by a signal, gone without its exit), it ends the program's group, as the caller's own end
// of the program would have.
//
// Its settings come in the environment variable _VMR_CHILD_WATCH, "<watch>,<report>", taken out
// before the program starts:
// - <watch> is the read end of a pipe whose write end the caller alone holds: the pipe reaches its
//   end when the caller has ended (or let go of the program); a byte written there asks for the
//   program's end at once (an interrupted caller), the program reaped before the starter ends;
// - <report> is where the start is told, once the program runs or could not start: one int, 0 or
//   the failed start's errno. The caller reads that word alone, never up to the pipe's end: a copy
//   of the pipe's write end that a fork of the caller (by another of its threads) holds would keep
//   that end away for as long as the forked child lives.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kSetting = "_VMR_CHILD_WATCH";
constexpr int kStartFailed = 127;  // as a shell's status for a program it could not start

// How long the program is given after SIGTERM to its group before SIGKILL ends what is left of the
// group (as the package's own end of a program gives it).
constexpr long kTermGraceMillis = 2000;
constexpr int kLookMillis = 20;

// The signals passed on to the program (what a caller or the package sends to end or tell it).
constexpr int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

sigset_t handled_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGCHLD);
  for (int sig : kPassedOn) ::sigaddset(&set, sig);
  return set;
}

// Ends the way the program ended: its exit status, or the signal that ended it.
[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);  // the program's core, if any, is the program's own
  ::signal(sig, SIG_DFL);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// The caller has ended while the program runs: SIGTERM to the group, then, once the program has
// ended or the grace is over, SIGKILL to what is left of the group (this starter with it).
[[noreturn]] void end_group(pid_t program) {
  ::killpg(::getpgrp(), SIGTERM);  // passed on to the program as well; no matter
  for (long waited = 0; waited < kTermGraceMillis; waited += kLookMillis) {
    int status = 0;
    if (::waitpid(program, &status, WNOHANG) == program) break;
    ::poll(nullptr, 0, kLookMillis);
  }
  ::killpg(::getpgrp(), SIGKILL);
  ::_exit(128 + SIGKILL);
}

// The caller asks for the program's end at once: SIGKILL to it, and once it is reaped (so nothing
// of it is left for the system's init to reap), SIGKILL to what is left of the group, this starter
// with it.
[[noreturn]] void kill_now(pid_t program) {
  ::kill(program, SIGKILL);
  int status = 0;
  while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  ::killpg(::getpgrp(), SIGKILL);
  ::_exit(128 + SIGKILL);
}

// Writes the start's word to the caller.
void tell(int report, int word) {
  while (::write(report, &word, sizeof word) < 0 && errno == EINTR) {
  }
}

// The program's start: 0 once it runs, or the errno of the failed start (the program reaped then).
// Its exec is seen through a pipe of this starter's own, which nothing else holds: it reaches its
// end at the exec, or carries the exec's errno first.
int start_program(char** argv, const sigset_t& blocked, pid_t& program) {
  int exec_seen[2];
  if (::pipe2(exec_seen, O_CLOEXEC) != 0) return errno;
  const pid_t starter = ::getpid();
  program = ::fork();
  if (program < 0) {
    const int failed = errno;
    ::close(exec_seen[0]);
    ::close(exec_seen[1]);
    return failed;
  }
  if (program == 0) {
    // The program goes with this starter, should it be killed (SIGKILL to the child subprocess
    // knows), as it would have gone had it been the child itself; unless it has gone already.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != starter) ::_exit(kStartFailed);
    ::sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    ::execvp(argv[0], argv);
    tell(exec_seen[1], errno);
    ::_exit(kStartFailed);
  }
  ::close(exec_seen[1]);
  int failed = 0;
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(sizeof failed)) {
    const ssize_t n = ::read(exec_seen[0], reinterpret_cast<char*>(&failed) + got, sizeof failed - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(exec_seen[0]);
  if (got != static_cast<ssize_t>(sizeof failed) || failed == 0) return 0;
  int status = 0;
  while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  const char* setting = std::getenv(kSetting);
  int watch = -1, report = -1;
  if (argc < 1 || !argv[0] || !setting || std::sscanf(setting, "%d,%d", &watch, &report) != 2) {
    std::fprintf(stderr, "%s: only the velmoracore package starts programs through this starter\n",
                 argc > 0 && argv[0] ? argv[0] : "_vmrchild");
    return kStartFailed;
  }
  ::unsetenv(kSetting);
  ::fcntl(watch, F_SETFD, FD_CLOEXEC);
  ::fcntl(report, F_SETFD, FD_CLOEXEC);
  const sigset_t blocked = handled_signals();
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  const int signals = ::signalfd(-1, &blocked, SFD_CLOEXEC);
  pid_t program = -1;
  const int failed = signals < 0 ? errno : start_program(argv, blocked, program);
  tell(report, failed);
  if (failed != 0) return kStartFailed;
  ::close(report);
  // Holding none of the program's files: its pipes end with the program and what it started.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null >= 0) ::dup2(null, fd);
    else ::close(fd);
  }
  if (null > 2) ::close(null);
  pollfd waits[2] = {{signals, POLLIN, 0}, {watch, POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[0].revents) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
          static_cast<int>(info.ssi_signo) != SIGCHLD)
        ::kill(program, static_cast<int>(info.ssi_signo));
      int status = 0;
      if (::waitpid(program, &status, WNOHANG) == program) end_as(status);
    }
    if (waits[1].revents) {
      char byte;
      const ssize_t n = ::read(watch, &byte, 1);
      if (n > 0) kill_now(program);
      if (n < 0 && errno == EINTR) continue;
      end_group(program);
    }
  }
  int status = 0;
  while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  end_as(status);
}
