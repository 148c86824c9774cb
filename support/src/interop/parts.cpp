#include "velmoracore/support/interop/parts.hpp"

#include <pthread.h>

#include <deque>

namespace vmr::detail {
namespace {

// More helpers than this are never started; passes running at once share them.
inline constexpr unsigned kMostHelpers = 2 * kMostPassThreads;

// The process's helpers, parked between passes: waking a parked thread costs a few microseconds
// where starting one costs tens to hundreds on a busy machine, taken by the caller before its
// first piece. (Helpers woken as batch threads, which take no running thread's core, left the
// caller alone on a busy machine more often than they spared it a wait.)
struct Helpers {
  std::mutex lock;
  std::condition_variable asked;
  std::deque<std::shared_ptr<SharedParts>> asks;  // one for each helper a pass asked for
  unsigned parked = 0;
  unsigned started = 0;
};

// A forked child has none of its parent's threads, and the lock of its copy of the helpers may
// have been held by one of them: the child starts helpers of its own. The copy is left as it is
// (nothing in the child holds it). An atomic store is all a fork handler may do.
std::atomic<Helpers*> current{nullptr};
void forget_helpers_in_child() { current.store(nullptr, std::memory_order_relaxed); }

// Never destroyed: parked helpers wait on it while the process exits.
Helpers& helpers() {
  Helpers* h = current.load(std::memory_order_acquire);
  if (h) return *h;
  static const int registered = pthread_atfork(nullptr, nullptr, forget_helpers_in_child);
  (void)registered;
  auto* made = new Helpers;
  if (current.compare_exchange_strong(h, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread made them first
  return *h;
}

// A helper's life: parked until a pass asks, then taking that pass's pieces. It touches no Python
// object, so it never stands in the interpreter's way at exit.
void help(Helpers* h) {
  std::unique_lock<std::mutex> held(h->lock);
  for (;;) {
    ++h->parked;
    h->asked.wait(held, [h] { return !h->asks.empty(); });
    --h->parked;
    std::shared_ptr<SharedParts> pass = std::move(h->asks.front());
    h->asks.pop_front();
    held.unlock();
    take_parts(*pass);
    pass.reset();
    held.lock();
  }
}

}  // namespace

void ask_helpers(const std::shared_ptr<SharedParts>& shared, unsigned wanted) {
  Helpers& h = helpers();
  bool all = false;
  {
    std::lock_guard<std::mutex> held(h.lock);
    // Parked helpers are spoken for by the asks they have not taken yet.
    const size_t free = h.parked > h.asks.size() ? h.parked - h.asks.size() : 0;
    for (unsigned i = 0; i < wanted; ++i) h.asks.push_back(shared);
    for (size_t i = free; i < wanted && h.started < kMostHelpers; ++i) {
      try {
        std::thread(help, &h).detach();
        ++h.started;
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the ones there and the caller share the work
      }
    }
    all = wanted >= h.parked;
  }
  // Woken once the lock is free: on a busy machine a helper woken onto the caller's core takes it
  // from the caller, and one woken while the caller held the lock would wait there for the caller
  // to have a core again, the pass not begun. (A helper that parks meanwhile finds the asks
  // without being woken.)
  if (all) {
    h.asked.notify_all();
  } else {
    for (unsigned i = 0; i < wanted; ++i) h.asked.notify_one();
  }
}

void withdraw_helpers(const SharedParts* shared) {
  Helpers& h = helpers();
  std::lock_guard<std::mutex> held(h.lock);
  std::erase_if(h.asks, [shared](const std::shared_ptr<SharedParts>& a) { return a.get() == shared; });
}

}  // namespace vmr::detail
