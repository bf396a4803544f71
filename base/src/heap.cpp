#include "base/src/heap.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"

namespace korvend {

namespace {

using Clock = std::chrono::steady_clock;

// A release waits until no work has asked for one for this long: long enough
// for what the caller still holds (the answer it has just written, the rest
// of a connection that is ending) to be freed, and for connections closing
// together (10,000 streams take a few hundred milliseconds here) to end
// before the one release for them all, which itself takes about half a
// second for such a heap; each release walks and locks every arena.
constexpr auto kQuietBeforeRelease = std::chrono::milliseconds(100);
// ... but work that keeps asking has its release no later than this after
// the first ask.
constexpr auto kLongestReleaseDelay = std::chrono::milliseconds(500);

std::atomic<bool> release_pending{false};
// When work last asked for a release, in steady-clock ticks.
std::atomic<Clock::rep> last_ask{0};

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
  const Clock::time_point latest = Clock::now() + kLongestReleaseDelay;
  for (;;) {
    const Clock::time_point quiet =
        Clock::time_point(Clock::duration(last_ask.load())) + kQuietBeforeRelease;
    const Clock::time_point due = std::min(quiet, latest);
    if (Clock::now() >= due) break;
    co_await sleep_until(due);
  }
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
  last_ask.store(Clock::now().time_since_epoch().count());
  if (release_pending.exchange(true)) return;
  spawn(release_after_delay(), "heap release");
}

}  // namespace korvend
