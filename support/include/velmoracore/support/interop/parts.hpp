// Passes over large buffers shared among a few threads. One thread reading a column of text is
// bound by what one core can pull from memory (about a third of what the machine gives several);
// a pass over tens of megabytes is cut into parts that threads take one after another.
//
// The threads run plain C++ only: a pass is split after the interpreter lock was released, and
// every piece a thread took has ended before the caller takes the lock back (a helper that is
// still about then touches only the pass's own counter). The helpers are a few threads of the
// process, parked between passes.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// Passes over fewer bytes than this stay on the calling thread: starting threads would cost more
// than they save.
inline constexpr std::int64_t kSplitPassFrom = std::int64_t{2} << 20;

// More threads than this read no faster: the memory is then the bound.
inline constexpr unsigned kMostPassThreads = 8;

// How a pass may be split: passes over fewer than `from` bytes stay on the calling thread, longer
// ones take `threads` threads.
struct PassSplit {
  std::int64_t from = kSplitPassFrom;
  unsigned threads = 1;

  unsigned threads_for(std::int64_t bytes) const { return bytes < from ? 1 : threads; }
  // As many threads as give each at least `from` of the bytes, up to `threads`: for passes that
  // read few bytes a row, where a thread started costs about what it saves.
  unsigned threads_sharing(std::int64_t bytes) const {
    return static_cast<unsigned>(std::clamp<std::int64_t>(bytes / std::max<std::int64_t>(from, 1), 1, threads));
  }
  static PassSplit none() { return {}; }
};

// The split the settings ask for: VMR_PASS_SPLIT_BYTES (the bytes from which a pass is split,
// default kSplitPassFrom) and VMR_PASS_THREADS (default: the cores this process may use, at most
// kMostPassThreads; 1 keeps every pass on one thread). Read at each call, with the interpreter
// lock held, so a worker process can set them for its own share of the cores.
inline PassSplit pass_split() {
  auto setting = [](const char* name, long long fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    return *end == '\0' && v >= 0 ? v : fallback;
  };
  PassSplit split;
  split.from = setting("VMR_PASS_SPLIT_BYTES", kSplitPassFrom);
  // A setting of one thread needs no count of the cores (a call to the kernel at every pass).
  const long long asked = setting("VMR_PASS_THREADS", -1);
  if (asked == 0 || asked == 1) return split;
  // The machine's count only where the process's own cannot be had: the C library reads it from a
  // file, which costs a pass over thousands of rows at every call.
  unsigned cores = 0;
#if defined(__linux__)
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) cores = static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
#endif
  if (cores == 0) cores = std::max(1u, std::thread::hardware_concurrency());
  split.threads = static_cast<unsigned>(std::clamp<long long>(asked < 0 ? std::min(cores, kMostPassThreads) : asked, 1, cores));
  return split;
}

namespace detail {

// What a pass's threads share. It lives as long as the last thread holding it: a helper that gets
// to it only after the pass ended still reads the counter, finds nothing left and goes back to
// wait, without touching the job, which lives on the caller's stack only until every piece taken
// has ended.
struct SharedParts {
  explicit SharedParts(size_t n) : count(n) {}
  const size_t count;
  std::atomic<size_t> next{0};   // the next piece to take
  std::atomic<size_t> ended{0};  // pieces run, failed or skipped
  std::atomic<bool> failed{false};
  void (*run)(void*, size_t) = nullptr;
  void* job = nullptr;
  std::mutex lock;  // guards failure, and the caller's wait for the last piece
  std::condition_variable last_ended;
  std::exception_ptr failure;
};

inline void take_parts(SharedParts& s) {
  for (size_t i; (i = s.next.fetch_add(1, std::memory_order_relaxed)) < s.count;) {
    if (!s.failed.load(std::memory_order_relaxed)) {
      try {
        s.run(s.job, i);
      } VMR_PASS_FORCED_UNWIND catch (...) {
        std::lock_guard<std::mutex> held(s.lock);
        if (!s.failure) s.failure = std::current_exception();
        s.failed = true;
      }
    }
    if (s.ended.fetch_add(1, std::memory_order_acq_rel) + 1 == s.count) {
      // The lock taken and let go between the count and the call: a caller about to wait has
      // begun to (and is woken), or sees the count. It is woken with the lock free, so that it
      // does not wake only to wait for this thread to let the lock go.
      { std::lock_guard<std::mutex> held(s.lock); }
      s.last_ended.notify_all();
    }
  }
}

// Hands the pass to up to `helpers` of the process's helper threads: parked ones are woken, and
// threads are started while too few are parked (no more when none can be had). The helpers take
// pieces from `shared` as the caller does.
void ask_helpers(const std::shared_ptr<SharedParts>& shared, unsigned helpers);
// Takes back what ask_helpers() handed out for `shared` and no helper has taken yet.
void withdraw_helpers(const SharedParts* shared);

}  // namespace detail

// Runs job(0) to job(count - 1) on the calling thread and up to `threads` - 1 helper threads,
// each job once, whichever thread is free taking the next job from a shared counter. The caller
// waits only for the jobs helpers have begun: on a busy machine a helper that has not yet had a
// core takes none, and a helper held up on a busy core holds the pass up by one job at most. When
// no helpers can be had, fewer threads do the work. The first exception a job throws is rethrown
// here once every job taken has ended (jobs not yet begun are then skipped).
template <class Job>
void run_parts(size_t count, unsigned threads, Job&& job) {
  const size_t extra = count > 1 ? std::min<size_t>(std::max(threads, 1u), count) - 1 : 0;
  if (extra == 0) {
    for (size_t i = 0; i < count; ++i) job(i);
    return;
  }
  auto shared = std::make_shared<detail::SharedParts>(count);
  shared->job = static_cast<void*>(std::addressof(job));
  shared->run = [](void* j, size_t i) { (*static_cast<std::remove_reference_t<Job>*>(j))(i); };
  detail::ask_helpers(shared, static_cast<unsigned>(extra));
  detail::take_parts(*shared);
  detail::withdraw_helpers(shared.get());
  std::unique_lock<std::mutex> held(shared->lock);
  shared->last_ended.wait(held, [&] { return shared->ended.load(std::memory_order_acquire) == count; });
  if (shared->failure) std::rethrow_exception(shared->failure);
}

}  // namespace vmr
