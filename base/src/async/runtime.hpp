// Runtime: the daemon's task runtime. One io_context per worker thread (one
// worker per core), a pool of threads for blocking work (SQLite, file
// appends, child-process waits), and one serial thread for short blocking
// jobs on a hot path (the session event writes), where the pool's hand-off
// costs a good part of the job itself.
//
// Long-lived streamed answers (server-sent events) are written from a second
// set of threads, the stream workers, one per core too: thousands of streams
// waking at each event would otherwise queue in front of every short request
// of their thread, while on threads of their own the system's scheduler
// interleaves them with the request workers, which are mostly idle. One more
// thread runs nothing but the listening socket (listener_io_context()).
//
// Each worker runs an io_context of its own: a task, with everything it
// awaits and everything it races with `||`, stays on the one thread it
// started on, and a connection's requests never hop between threads (on the
// virtual machines we run on, one cross-thread wake-up costs more than a
// small request). New tasks and connections are spread over the workers in
// turn. Since each io_context has exactly one thread, its executor already
// runs one handler at a time, which is what Asio's cancellation machinery
// requires of the branches of a `||`.
//
// A task whose body throws is reported (one line, by default on standard
// error: "korvend task <name> failed: <what>") and ends; the process goes on.
// So does an exception out of any other handler on a worker thread: the
// handler and whatever waited on it are destroyed, the line reads "korvend:
// runtime worker caught a failed handler: <what>", and the worker goes on.
// An exception out of one task body is that task's failure, not a broken
// invariant of the daemon; code that finds a true invariant broken aborts
// on the spot instead.
//
// g++ 12 pitfall, for every coroutine in the project: a lambda with owning
// captures (or a braced aggregate with non-trivial members) created inside a
// co_await expression is destroyed twice. Name it first:
//   auto job = [path = std::move(path)] { return append_line(path); };
//   co_await run_blocking(std::move(job));
// Lambdas capturing only references or pointers are not affected.
//
// Thread-safety: every member may be called from any thread; block_on() and
// shutdown() must not be called from a worker thread of the same runtime.
// Owns its threads; destruction stops and joins them. Objects with coroutines
// still waiting on them must be destroyed before the Runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace korvend {

class Runtime {
 public:
  struct Options {
    // Worker threads running the io_context; 0 means one per core.
    unsigned workers = 0;
    // Stream worker threads (see next_stream_io_context()); 0 means as many as
    // there are workers.
    unsigned stream_workers = 0;
    // Threads of the blocking pool. Process waits occupy a thread each for
    // their whole duration, hence the generous default.
    unsigned blocking_threads = 64;
    // Receives the report line of a spawned task or a handler that failed;
    // standard error when empty. Called on a worker thread.
    std::function<void(std::string_view line)> report_failure = nullptr;
  };

  Runtime();
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The runtime whose worker or blocking-pool thread this is, else nullptr.
  static Runtime* current();
  // True on a thread of some runtime's blocking pool.
  static bool on_blocking_thread();

  // The first worker's io_context (where a listening socket is opened).
  boost::asio::io_context& io_context();
  // The io_context of the next worker in turn: where a new task or
  // connection goes.
  boost::asio::io_context& next_io_context();
  // The io_context of a thread of its own for a listening socket: whatever
  // the system's reactor keeps of each socket accepted there (a small record,
  // pooled for reuse for the life of the process) is allocated by that
  // thread alone, packed together in its heap, rather than scattered between
  // short-lived allocations whose pages it would then keep from being given
  // back. Not in the turn of next_io_context().
  boost::asio::io_context& listener_io_context();
  // The io_context of the next stream worker in turn: where a long-lived
  // streamed answer is written once its head is sent.
  boost::asio::io_context& next_stream_io_context();
  // The calling worker's executor; off the workers, the next one in turn.
  // For timers and sockets.
  boost::asio::any_io_executor executor();
  // A new strand on the next worker in turn.
  boost::asio::any_io_executor make_strand();
  unsigned worker_count() const;

  // Starts `task` detached on the next worker in turn. The task's failure is
  // reported under `name`.
  void spawn(boost::asio::awaitable<void> task, std::string name = "task");
  // As spawn(), on the calling worker when called on one (else the next in
  // turn), started once the caller yields. For a helper task of the caller's
  // own (its event forwarder, a write-back): it then shares the caller's
  // thread instead of waking another worker for each hand-over, and its
  // store writes never contend with the caller's.
  void spawn_here(boost::asio::awaitable<void> task, std::string name = "task");

  // Runs `task` on the runtime and blocks the calling thread until it ends;
  // returns its result or rethrows its exception. For start-up and tests.
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

  // Runs `fn` on the blocking pool; the calling coroutine resumes on its own
  // executor with fn's result (or fn's exception rethrown). Not cancellable:
  // the caller waits for fn to finish even when cancelled meanwhile.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn);

  // As run_blocking(), on the runtime's one serial thread: jobs run one at a
  // time in the order they were submitted, always on the same thread, which
  // hands over and keeps its caches warmer than the pool. For short jobs
  // only: a long one holds up every job queued behind it.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_serial(F fn);

  // Stops the workers and the blocking pool and joins them; idempotent.
  // Queued handlers are not run; their coroutines are destroyed with the
  // runtime.
  void shutdown();

 private:
  struct Impl;

  void report(const std::string& line);
  void spawn_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                std::string name);
  boost::asio::awaitable<void> run_blocking_erased(std::function<void()> fn);
  boost::asio::awaitable<void> run_serial_erased(std::function<void()> fn);
  void block_on_erased(boost::asio::awaitable<void> task);

  std::unique_ptr<Impl> impl_;
};

// spawn() and run_blocking() on the runtime of the calling thread; calling
// them off a runtime thread is an invariant failure (the process aborts).
void spawn(boost::asio::awaitable<void> task, std::string name = "task");
void spawn_here(boost::asio::awaitable<void> task, std::string name = "task");

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn);

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_serial(F fn);

// Implementation details below.

namespace async_internal {
[[noreturn]] void no_runtime(const char* what);

// Stores the outcome of `fn` where the awaiting coroutine can take it.
template <class R>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;

  template <class F>
  void run(F& fn) noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value.emplace(true);
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }

  R take() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*value);
  }
};
}  // namespace async_internal

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Runtime::run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  async_internal::Outcome<R> outcome;
  // The lambda refers into this frame, which stays suspended until it ran.
  co_await run_blocking_erased([&outcome, &fn] { outcome.run(fn); });
  co_return outcome.take();
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Runtime::run_serial(F fn) {
  using R = std::invoke_result_t<F&>;
  async_internal::Outcome<R> outcome;
  co_await run_serial_erased([&outcome, &fn] { outcome.run(fn); });
  co_return outcome.take();
}

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  async_internal::Outcome<T> outcome;
  auto wrapper = [](boost::asio::awaitable<T> task,
                    async_internal::Outcome<T>& out) -> boost::asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        out.value.emplace(true);
      } else {
        out.value.emplace(co_await std::move(task));
      }
    } catch (...) {
      out.error = std::current_exception();
    }
  };
  block_on_erased(wrapper(std::move(task), outcome));
  return outcome.take();
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) async_internal::no_runtime("run_blocking");
  return runtime->run_blocking(std::move(fn));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_serial(F fn) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) async_internal::no_runtime("run_serial");
  return runtime->run_serial(std::move(fn));
}

}  // namespace korvend
