// Passes over large buffers shared among a few threads. One thread reading a column of text is
// bound by what one core can pull from memory (about a third of what the machine gives several);
// a pass over tens of megabytes is cut into parts that threads take one after another.
//
// The threads run plain C++ only: a pass is split after the interpreter lock was released, and
// every thread has ended before the caller takes the lock back.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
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
  // The machine's count only where the process's own cannot be had: the C library reads it from a
  // file, which costs a pass over thousands of rows at every call.
  unsigned cores = 0;
#if defined(__linux__)
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) cores = static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
#endif
  if (cores == 0) cores = std::max(1u, std::thread::hardware_concurrency());
  PassSplit split;
  split.from = setting("VMR_PASS_SPLIT_BYTES", kSplitPassFrom);
  split.threads = static_cast<unsigned>(
      std::clamp<long long>(setting("VMR_PASS_THREADS", std::min(cores, kMostPassThreads)), 1, cores));
  return split;
}

// Runs job(0) to job(count - 1) on the calling thread and up to `threads` - 1 more, each job once,
// the next free thread taking the next job. When no more threads can be had, fewer do the work.
// The first exception a job throws is rethrown here once every thread has ended (jobs not yet
// begun are then skipped).
template <class Job>
void run_parts(size_t count, unsigned threads, Job&& job) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto work = [&] {
    for (size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) {
      try {
        job(i);
      } VMR_PASS_FORCED_UNWIND catch (...) {
        std::lock_guard<std::mutex> held(failure_lock);
        if (!failure) failure = std::current_exception();
        failed = true;
      }
    }
  };
  std::vector<std::thread> pool;
  const size_t extra = count > 1 ? std::min<size_t>(std::max(threads, 1u), count) - 1 : 0;
  pool.reserve(extra);
  try {
    for (size_t t = 0; t < extra; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started and this one share the work.
  }
  work();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vmr
