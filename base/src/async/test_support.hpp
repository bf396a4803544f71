// Helpers for tests that drive coroutines on a real multi-threaded Runtime.
// Every wait here is bounded: when a deadline passes, the test binary prints
// what hung and aborts, so a hang fails at once instead of eating the CI
// budget. Only for *_test.cpp files.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/src/async/notifier.hpp"
#include "base/src/async/runtime.hpp"

namespace korvend::async_test {

inline constexpr std::chrono::seconds kDeadline{30};

// Aborts the process unless destroyed within `limit`.
class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::steady_clock::duration limit = kDeadline)
      : what_(std::move(what)), thread_([this, limit] { watch(limit); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void watch(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
      std::fprintf(stderr, "deadline exceeded: %s\n", what_.c_str());
      std::fflush(stderr);
      std::abort();
    }
  }

  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Runs `task` on `runtime` and returns its result, within the deadline.
template <class T>
T run_with_deadline(Runtime& runtime, boost::asio::awaitable<T> task,
                    std::chrono::steady_clock::duration limit = kDeadline) {
  Watchdog dog("task run with run_with_deadline", limit);
  return runtime.block_on(std::move(task));
}

namespace internal {
inline boost::asio::awaitable<void> run_counted(boost::asio::awaitable<void> task, std::latch& done,
                                                std::mutex& mu, std::exception_ptr& first_error) {
  try {
    co_await std::move(task);
  } catch (...) {
    std::lock_guard lock(mu);
    if (!first_error) first_error = std::current_exception();
  }
  done.count_down();
}
}  // namespace internal

// Spawns every task as its own runtime task (so they run in parallel) and
// waits for all of them; rethrows the first exception.
inline void run_tasks(Runtime& runtime, std::vector<boost::asio::awaitable<void>> tasks,
                      std::chrono::steady_clock::duration limit = kDeadline) {
  Watchdog dog("tasks started with run_tasks", limit);
  std::latch done(static_cast<std::ptrdiff_t>(tasks.size()));
  std::mutex mu;
  std::exception_ptr first_error;
  for (auto& task : tasks) {
    runtime.spawn(internal::run_counted(std::move(task), done, mu, first_error));
  }
  done.wait();
  if (first_error) std::rethrow_exception(first_error);
}

// A task that waits until its gate is opened and then yields 42; records
// whether it started and whether it has ended (normally or cancelled), for
// tests of racing work against a stop condition.
struct GatedWork {
  Notifier go;
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};

  boost::asio::awaitable<int> run() {
    started = true;
    struct MarkEnd {
      std::atomic<bool>& ended;
      ~MarkEnd() { ended = true; }
    } mark{ended};
    co_await go.wait();
    co_return 42;
  }
};

// Polls `condition` until it holds, within the deadline.
inline void wait_until(const std::function<bool()>& condition, const char* what,
                       std::chrono::steady_clock::duration limit = kDeadline) {
  Watchdog dog(what, limit);
  while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace korvend::async_test
