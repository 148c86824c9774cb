#include "velmoracore/support/data/arrow_buffers.hpp"

#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vmr {
namespace {

constexpr size_t kHugePage = size_t{1} << 21;

struct Pool {
  std::mutex lock;
  std::unordered_map<void*, size_t> sizes;  // the large buffers handed out, by address
  std::vector<std::pair<void*, size_t>> kept;  // oldest first
  size_t kept_bytes = 0;
};

// A fork copies the pool as it stands. Its lock is taken across fork() so that no other thread is
// in the middle of the bookkeeping when the child is made; the parent gives it back, and the child,
// whose only thread is the one that took it, gives back its own copy. Taking it there never waits
// long: the pool's lock is held for a few lookups, never while memory is freed or while the
// interpreter lock is waited for.
Pool& pool();
void before_fork() { pool().lock.lock(); }
void after_fork() { pool().lock.unlock(); }

// Never destroyed: a column's buffers may be given back while the process exits.
Pool& pool() {
  static Pool* p = [] {
    auto* made = new Pool;
    if (pthread_atfork(before_fork, after_fork, after_fork) != 0) std::abort();
    return made;
  }();
  return *p;
}

// Frees what `gone` holds; called without the pool's lock.
void free_all(std::vector<std::pair<void*, size_t>>& gone) {
  for (auto& [p, n] : gone) std::free(p);
  gone.clear();
}

}  // namespace

void* allocate_result_bytes(std::int64_t bytes) {
  const auto n = static_cast<size_t>(std::max<std::int64_t>(bytes, 16));
  if (n < kKeptFrom) {
    void* p = std::malloc(n);
    if (!p) throw std::bad_alloc();
    return p;
  }
  Pool& b = pool();
  {
    std::lock_guard<std::mutex> held(b.lock);
    auto best = b.kept.end();
    for (auto it = b.kept.begin(); it != b.kept.end(); ++it)
      if (it->second >= n && it->second - n <= it->second / 3 && (best == b.kept.end() || it->second < best->second))
        best = it;
    if (best != b.kept.end()) {
      void* p = best->first;
      b.sizes.emplace(p, best->second);
      b.kept_bytes -= best->second;
      b.kept.erase(best);
      return p;
    }
  }
  // Large buffers start on a huge page and ask the kernel for huge pages (as numpy does for its
  // large arrays): a column's worth of small pages costs thousands of page faults, which threads
  // working at once take one after another. Smaller ones come from malloc, and are kept all the
  // same: malloc gives memory of their size back to the kernel when they are freed, and the next
  // result would fault it in again a page at a time (the offsets of 10**5 rows take 200 faults,
  // which cost more than writing them).
  void* p = nullptr;
  if (n >= kHugePage) {
    if (posix_memalign(&p, kHugePage, n) != 0) throw std::bad_alloc();
    madvise(p, n, MADV_HUGEPAGE);
  } else {
    p = std::malloc(n);
    if (!p) throw std::bad_alloc();
  }
  try {
    std::lock_guard<std::mutex> held(b.lock);
    b.sizes.emplace(p, n);
  } catch (...) {
    std::free(p);
    throw;
  }
  return p;
}

void release_result_bytes(void* p) {
  if (!p) return;
  Pool& b = pool();
  std::vector<std::pair<void*, size_t>> gone;
  {
    std::lock_guard<std::mutex> held(b.lock);
    const auto found = b.sizes.find(p);
    if (found == b.sizes.end()) {
      gone.emplace_back(p, 0);  // a small buffer: malloc's own
    } else {
      const size_t n = found->second;
      b.sizes.erase(found);
      if (n > kKeptBytes) {
        gone.emplace_back(p, n);
      } else {
        while (!b.kept.empty() && (b.kept.size() >= kKeptBuffers || b.kept_bytes + n > kKeptBytes)) {
          gone.push_back(b.kept.front());
          b.kept_bytes -= b.kept.front().second;
          b.kept.erase(b.kept.begin());
        }
        try {
          b.kept.emplace_back(p, n);
          b.kept_bytes += n;
        } catch (const std::bad_alloc&) {
          gone.emplace_back(p, n);
        }
      }
    }
  }
  free_all(gone);
}

void* shrink_result_bytes(void* p, size_t n) {
  Pool& b = pool();
  bool large = false;
  {
    std::lock_guard<std::mutex> held(b.lock);
    large = b.sizes.erase(p) > 0;
  }
  void* q = std::realloc(p, n);
  void* now = q ? q : p;  // a buffer that cannot be cut stays as it is, at least `n` bytes long
  if (large && n >= kKeptFrom) {  // a buffer cut below the pooled sizes is freed when given back
    try {
      std::lock_guard<std::mutex> held(b.lock);
      b.sizes.emplace(now, n);
    } catch (const std::bad_alloc&) {
      // left unrecorded, it is freed (not kept) when given back
    }
  }
  return now;
}

ResultPoolState result_pool_state() {
  Pool& b = pool();
  std::lock_guard<std::mutex> held(b.lock);
  return {b.sizes.size(), b.kept.size(), b.kept_bytes};
}

void drop_kept_result_bytes() {
  Pool& b = pool();
  std::vector<std::pair<void*, size_t>> gone;
  {
    std::lock_guard<std::mutex> held(b.lock);
    gone.swap(b.kept);
    b.kept_bytes = 0;
  }
  free_all(gone);
}

}  // namespace vmr
