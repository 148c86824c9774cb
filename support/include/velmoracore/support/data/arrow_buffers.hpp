// The memory of Arrow text results. Small buffers come from malloc; large ones (a huge page and
// more) start on a huge page, and once their column is gone a few buffers from 64 KiB on are kept
// and handed to the next results, since memory the kernel has mapped and cleared already is
// written at the speed of a copy, where a fresh buffer is faulted in a page at a time.
//
// Every call may run without the interpreter lock (passes grow their buffers while they run). The
// pool's lock is held only for its own bookkeeping, never while memory is freed, and a forked
// child starts with the pool free: at-fork handlers take the lock across fork() and give the child
// a free one (see register_pool_fork_handlers).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vmr {

// At least `bytes` bytes (16 at the least); std::bad_alloc when there are none.
void* allocate_result_bytes(std::int64_t bytes);
// Gives back memory from allocate_result_bytes (nullptr is ignored): a large buffer is kept for
// the next result when there is room among the kept ones (the oldest freed to make room).
void release_result_bytes(void* p);
// The memory cut down to `n` bytes (perhaps moved); the same memory when it cannot be cut.
void* shrink_result_bytes(void* p, size_t n);

// What the pool holds: the large buffers handed out and those kept for reuse.
struct ResultPoolState {
  size_t handed_out = 0, kept = 0, kept_bytes = 0;
};
ResultPoolState result_pool_state();
// Frees every kept buffer (the handed-out ones stay theirs).
void drop_kept_result_bytes();

// The bounds of the pool: buffers from kKeptFrom bytes are pooled (those from 2 MiB on start on a
// huge page); at most kKeptBuffers of them and kKeptBytes in all are kept; a kept buffer serves a
// request of at least two thirds of its size.
inline constexpr size_t kKeptFrom = size_t{1} << 16, kKeptBytes = size_t{256} << 20, kKeptBuffers = 16;

}  // namespace vmr
