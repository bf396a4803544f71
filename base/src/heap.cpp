#include "base/src/heap.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>

#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"

namespace korvend {

namespace {

// Long enough for what the caller still holds (the answer it has just
// written, the rest of a connection that is ending) to be freed, and for
// connections closing together to end before the one release for them all;
// short enough that the memory is back within a second of the load ending
// (releasing the heap of 10,000 closed streams takes half a second here).
constexpr auto kReleaseDelay = std::chrono::milliseconds(100);

std::atomic<bool> release_pending{false};

// Clears the pending mark when the release is dropped before it ran (its
// runtime stopped), so a later runtime of the process releases again.
struct PendingMark {
  bool cleared = false;
  ~PendingMark() {
    if (!cleared) release_pending.store(false);
  }
};

boost::asio::awaitable<void> release_after_delay() {
  PendingMark mark;
  co_await sleep_for(kReleaseDelay);
  // Work that ends from now on schedules a release of its own.
  release_pending.store(false);
  mark.cleared = true;
  co_await run_blocking(release_free_heap);
}

// glibc's initial mmap threshold.
constexpr int kMmapThresholdBytes = 128 * 1024;

}  // namespace

void keep_large_blocks_mapped() { ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes); }

void release_free_heap() { ::malloc_trim(0); }

void release_free_heap_soon() {
  if (Runtime::current() == nullptr) return;
  if (release_pending.exchange(true)) return;
  spawn(release_after_delay(), "heap release");
}

}  // namespace korvend
