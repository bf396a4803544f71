#include "base/src/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/src/async/test_support.hpp"

namespace korvend {
namespace {

using async_test::run_with_deadline;
using boost::asio::awaitable;

TEST(RuntimeTest, RunBlockingRunsOnThePoolAndResumesOnAWorker) {
  Runtime rt({.workers = 2});
  struct Seen {
    bool fn_on_blocking_thread = false;
    bool fn_sees_runtime = false;
    bool caller_back_on_worker = false;
  } seen;
  auto body = [&]() -> awaitable<int> {
    int value = co_await run_blocking([&] {
      seen.fn_on_blocking_thread = Runtime::on_blocking_thread();
      seen.fn_sees_runtime = Runtime::current() == &rt;
      return 42;
    });
    seen.caller_back_on_worker = Runtime::current() == &rt && !Runtime::on_blocking_thread();
    co_return value;
  };
  EXPECT_EQ(run_with_deadline(rt, body()), 42);
  EXPECT_TRUE(seen.fn_on_blocking_thread);
  EXPECT_TRUE(seen.fn_sees_runtime);
  EXPECT_TRUE(seen.caller_back_on_worker);
}

// With a single worker, blocking work that waits for another task can only
// finish if it does not occupy that worker.
TEST(RuntimeTest, BlockingWorkLeavesTheWorkerFree) {
  Runtime rt({.workers = 1, .blocking_threads = 1});
  std::latch other_task_ran(1);
  auto other = [&]() -> awaitable<void> {
    other_task_ran.count_down();
    co_return;
  };
  auto body = [&]() -> awaitable<int> {
    spawn(other(), "other");
    co_return co_await rt.run_blocking([&] {
      other_task_ran.wait();
      return 7;
    });
  };
  EXPECT_EQ(run_with_deadline(rt, body()), 7);
}

TEST(RuntimeTest, RunBlockingRethrowsInTheCaller) {
  Runtime rt({.workers = 2});
  auto body = [&]() -> awaitable<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(run_with_deadline(rt, body()), "disk on fire");
}

// Jobs from many tasks at once run one at a time on the serial thread, in the
// order they were handed over, and the callers resume on workers.
TEST(RuntimeTest, RunSerialRunsJobsOneAtATimeOffTheWorkers) {
  Runtime rt({.workers = 4});
  constexpr int kTasks = 8;
  constexpr int kJobs = 50;
  std::vector<int> order;  // touched only by serial jobs
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> job_on_worker{false};
  std::atomic<bool> caller_off_worker{false};
  auto task = [&](int id) -> awaitable<void> {
    for (int i = 0; i < kJobs; ++i) {
      int value = co_await run_serial([&, id, i] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        if (!Runtime::on_blocking_thread() || Runtime::current() != &rt) job_on_worker = true;
        order.push_back(id * kJobs + i);
        inside.fetch_sub(1);
        return i;
      });
      EXPECT_EQ(value, i);
      if (Runtime::on_blocking_thread()) caller_off_worker = true;
    }
  };
  std::vector<awaitable<void>> tasks;
  for (int id = 0; id < kTasks; ++id) tasks.push_back(task(id));
  async_test::run_tasks(rt, std::move(tasks));
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(job_on_worker.load());
  EXPECT_FALSE(caller_off_worker.load());
  ASSERT_EQ(order.size(), std::size_t{kTasks * kJobs});
  // Each task's own jobs ran in the order it handed them over.
  std::vector<int> next(kTasks, 0);
  for (int tag : order) EXPECT_EQ(tag % kJobs, next[tag / kJobs]++);

  auto failing = [&]() -> awaitable<std::string> {
    try {
      co_await run_serial([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(run_with_deadline(rt, failing()), "disk on fire");
}

// Two tasks that each wait for the other to arrive can only both finish when
// tasks really run at the same time on different workers.
TEST(RuntimeTest, SpawnedTasksRunInParallel) {
  Runtime rt({.workers = 2});
  std::latch both_inside(2);
  auto meet = [&]() -> awaitable<void> {
    both_inside.arrive_and_wait();
    co_return;
  };
  std::vector<awaitable<void>> tasks;
  tasks.push_back(meet());
  tasks.push_back(meet());
  async_test::run_tasks(rt, std::move(tasks));
}

TEST(RuntimeTest, FailedTaskIsReportedAndTheRuntimeGoesOn) {
  std::mutex mu;
  std::vector<std::string> reports;
  std::latch reported(1);
  Runtime rt({.workers = 2, .report_failure = [&](std::string_view line) {
                std::lock_guard lock(mu);
                reports.emplace_back(line);
                reported.count_down();
              }});
  auto failing = []() -> awaitable<void> {
    throw std::runtime_error("bad row");
    co_return;
  };
  rt.spawn(failing(), "loader");
  {
    async_test::Watchdog dog("failure report");
    reported.wait();
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reports, std::vector<std::string>{"korvend task loader failed: bad row"});
  }
  auto still_works = []() -> awaitable<int> { co_return 5; };
  EXPECT_EQ(run_with_deadline(rt, still_works()), 5);
}

// A library's completion step that throws (as a parser does on what a peer
// sent) ends the task waiting on it, not the process: the task's frame is
// destroyed, a line is reported and the workers go on.
TEST(RuntimeTest, AThrowingCompletionStepEndsOnlyItsTask) {
  std::mutex mu;
  std::vector<std::string> reports;
  std::latch task_destroyed(1);
  Runtime rt({.workers = 1, .report_failure = [&](std::string_view line) {
                std::lock_guard lock(mu);
                reports.emplace_back(line);
              }});
  struct OnDestroy {
    std::latch* latch;
    ~OnDestroy() { latch->count_down(); }
  };
  auto waiting = [](std::latch* destroyed) -> awaitable<void> {
    OnDestroy guard{destroyed};
    auto executor = co_await boost::asio::this_coro::executor;
    auto step = [executor, started = false](auto& self) mutable {
      if (started) throw std::length_error("field value too large");
      started = true;
      boost::asio::post(executor, std::move(self));
    };
    auto operation = boost::asio::async_compose<const boost::asio::use_awaitable_t<>&, void()>(
        std::move(step), boost::asio::use_awaitable, executor);
    co_await std::move(operation);
    ADD_FAILURE() << "the task went on after its operation failed";
  };
  rt.spawn(waiting(&task_destroyed), "reader");
  {
    async_test::Watchdog dog("task destruction");
    task_destroyed.wait();
  }
  auto still_works = []() -> awaitable<int> { co_return 5; };
  EXPECT_EQ(run_with_deadline(rt, still_works()), 5);
  std::lock_guard lock(mu);
  EXPECT_EQ(reports, std::vector<std::string>{
                         "korvend: runtime worker caught a failed handler: field value too large"});
}

// A task, with whatever it awaits, stays on the worker thread it started on:
// that is what keeps a connection's requests from hopping between threads.
// Tasks spawned one after another go to the workers in turn.
TEST(RuntimeTest, ATaskResumesOnTheThreadItStartedOn) {
  Runtime rt({.workers = 4});
  std::vector<std::thread::id> homes(8);
  std::atomic<int> moved{0};
  auto task = [&](int index) -> awaitable<void> {
    const std::thread::id home = std::this_thread::get_id();
    homes[index] = home;
    auto check = [&] {
      if (std::this_thread::get_id() != home) ++moved;
    };
    co_await run_blocking([] { return 0; });
    check();
    co_await run_serial([] { return 0; });
    check();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    check();
  };
  std::vector<awaitable<void>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(task(i));
  async_test::run_tasks(rt, std::move(tasks));
  EXPECT_EQ(moved.load(), 0);
  std::set<std::thread::id> distinct(homes.begin(), homes.end());
  EXPECT_EQ(distinct.size(), 4u) << "eight tasks spread over the four workers";
}

// Jobs posted together to the blocking pool run on threads of their own, so
// one never waits behind another that blocks. Each round deadlocks unless
// both jobs run at the same time.
TEST(RuntimeTest, BlockingJobsPostedTogetherRunTogether) {
  Runtime rt({.workers = 2, .blocking_threads = 2});
  for (int round = 0; round < 200; ++round) {
    std::latch met(2);
    auto meet = [&]() -> awaitable<void> {
      co_await run_blocking([&] {
        met.arrive_and_wait();
        return 0;
      });
    };
    std::vector<awaitable<void>> tasks;
    tasks.push_back(meet());
    tasks.push_back(meet());
    async_test::run_tasks(rt, std::move(tasks));
  }
}

TEST(RuntimeTest, BlockOnRethrowsTheTaskException) {
  Runtime rt({.workers = 1});
  auto failing = []() -> awaitable<void> {
    throw std::logic_error("broken");
    co_return;
  };
  EXPECT_THROW(run_with_deadline(rt, failing()), std::logic_error);
}

// Stream workers and the listener's thread are threads of their own, of the
// runtime, outside the turn in which tasks and connections are spread.
TEST(RuntimeTest, StreamWorkersAndTheListenerHaveThreadsOfTheirOwn) {
  Runtime rt({.workers = 2, .stream_workers = 3});
  std::mutex mu;
  auto thread_of = [&](boost::asio::io_context& io) {
    std::promise<std::pair<std::thread::id, bool>> seen;
    boost::asio::post(io, [&] {
      seen.set_value({std::this_thread::get_id(), Runtime::current() == &rt});
    });
    auto [id, sees_runtime] = seen.get_future().get();
    EXPECT_TRUE(sees_runtime);
    return id;
  };
  std::set<std::thread::id> workers, streams, spawned;
  for (int i = 0; i < 4; ++i) workers.insert(thread_of(rt.next_io_context()));
  for (int i = 0; i < 6; ++i) streams.insert(thread_of(rt.next_stream_io_context()));
  const std::thread::id listener = thread_of(rt.listener_io_context());
  EXPECT_EQ(workers.size(), 2u);
  EXPECT_EQ(streams.size(), 3u);
  std::latch all(8);
  // Named, so the closure the coroutines refer to outlives them.
  auto record = [&]() -> awaitable<void> {
    {
      std::lock_guard lock(mu);
      spawned.insert(std::this_thread::get_id());
    }
    all.count_down();
    co_return;
  };
  for (int i = 0; i < 8; ++i) rt.spawn(record());
  all.wait();
  EXPECT_EQ(spawned, workers);
  for (const std::thread::id& id : streams) EXPECT_FALSE(workers.contains(id));
  EXPECT_FALSE(workers.contains(listener));
  EXPECT_FALSE(streams.contains(listener));
  EXPECT_EQ(rt.worker_count(), 2u);
}

// A helper task spawned "here" shares its spawner's worker and waits for the
// spawner to yield; a task spawned plainly may land on any worker.
TEST(RuntimeTest, SpawnHereRunsOnTheCallersWorkerOnceItYields) {
  Runtime rt({.workers = 4});
  for (int round = 0; round < 8; ++round) {
    std::atomic<bool> helper_done{false};
    std::thread::id helper_thread;
    auto helper = [&]() -> awaitable<void> {
      helper_thread = std::this_thread::get_id();
      helper_done = true;
      co_return;
    };
    struct Seen {
      std::thread::id home;
      bool started_inline = false;
    };
    auto spawner = [&]() -> awaitable<Seen> {
      Seen seen{std::this_thread::get_id()};
      spawn_here(helper(), "helper");
      seen.started_inline = helper_done.load();
      while (!helper_done.load()) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      co_return seen;
    };
    Seen seen = run_with_deadline(rt, spawner());
    EXPECT_FALSE(seen.started_inline) << "round " << round;
    EXPECT_EQ(helper_thread, seen.home) << "round " << round;
  }
}

TEST(RuntimeTest, OffRuntimeThreadHasNoCurrentRuntime) {
  Runtime rt({.workers = 1});
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_FALSE(Runtime::on_blocking_thread());
  EXPECT_EQ(rt.worker_count(), 1u);
}

}  // namespace
}  // namespace korvend
