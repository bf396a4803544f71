#include "base/src/async/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace korvend {

namespace asio = boost::asio;

namespace {

enum class ThreadKind { kOther, kWorker, kBlocking };

thread_local Runtime* tls_runtime = nullptr;
thread_local ThreadKind tls_kind = ThreadKind::kOther;
// The io_context the current worker thread runs, else nullptr.
thread_local asio::io_context* tls_worker_io = nullptr;

// Marks the current thread as belonging to a runtime for its lifetime.
class ThreadScope {
 public:
  ThreadScope(Runtime* runtime, ThreadKind kind)
      : saved_runtime_(tls_runtime), saved_kind_(tls_kind) {
    tls_runtime = runtime;
    tls_kind = kind;
  }
  ~ThreadScope() {
    tls_runtime = saved_runtime_;
    tls_kind = saved_kind_;
  }

 private:
  Runtime* saved_runtime_;
  ThreadKind saved_kind_;
};

[[noreturn]] void die(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A fixed set of threads running the jobs posted to it, oldest first. A pool
// of one thread runs its jobs one at a time in the order they were posted.
//
// A job posted while threads are idle goes straight to the thread that went
// idle last: its stack and caches are still warm and it is the likeliest to
// wake at once, where waking the longest-idle thread of a large pool costs
// a good part of a short job on these virtual machines.
class ThreadPool {
 public:
  using Job = std::move_only_function<void()>;

  ThreadPool(Runtime* runtime, unsigned threads) : seats_(threads) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this, runtime, seat = &seats_[i]] {
        ThreadScope scope(runtime, ThreadKind::kBlocking);
        loop(*seat);
      });
    }
  }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() { stop(); }

  void post(Job job) {
    Seat* woken = nullptr;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) {
        jobs_.push_back(std::move(job));
        return;
      }
      woken = idle_.back();
      idle_.pop_back();
      woken->job = std::move(job);
    }
    woken->wake.notify_one();
  }

  // Finishes the jobs already running and joins the threads; jobs still
  // queued are dropped. Idempotent.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    for (Seat& seat : seats_) seat.wake.notify_one();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    // Destroyed after the lock is released: a dropped job's destructor may
    // post again.
    std::deque<Job> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(jobs_);
    for (Seat& seat : seats_) {
      if (seat.job) dropped.push_back(std::move(seat.job));
      seat.job = nullptr;
    }
  }

 private:
  // One thread's place: the job handed to it while it was idle.
  struct Seat {
    std::condition_variable wake;
    Job job;  // guarded by mu_
  };

  void loop(Seat& seat) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopping_) return;
      Job job;
      if (seat.job) {
        job = std::move(seat.job);
        seat.job = nullptr;
      } else if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      } else {
        idle_.push_back(&seat);
        seat.wake.wait(lock, [&] { return seat.job != nullptr || stopping_; });
        // post() took the seat off the idle list when it handed a job over;
        // at a stop it is still there, which no longer matters.
        continue;
      }
      lock.unlock();
      job();
      job = nullptr;  // releases what the job holds before the next one runs
      lock.lock();
    }
  }

  std::mutex mu_;
  std::deque<Job> jobs_;     // guarded by mu_
  std::vector<Seat*> idle_;  // guarded by mu_; the last one went idle last
  std::vector<Seat> seats_;  // one per thread
  bool stopping_ = false;    // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace

namespace async_internal {
void no_runtime(const char* what) {
  die(fmt::format("korvend: {} called outside the runtime", what));
}
}  // namespace async_internal

// An io_context whose shutdown can be taken in two steps. A task on one
// worker may own I/O objects of another worker's io_context (a child process
// started off the workers, say), so at the end every io_context first
// destroys its pending handlers while all services still exist, and only
// then are the services destroyed.
class WorkerContext : public asio::io_context {
 public:
  using asio::execution_context::destroy;
  using asio::execution_context::shutdown;
  using asio::io_context::io_context;
};

// One worker thread and the io_context only it runs.
struct Worker {
  Worker() : io(1), work(asio::make_work_guard(io)) {}
  WorkerContext io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

struct Runtime::Impl {
  Impl(Runtime* runtime, Options opts)
      : options(std::move(opts)),
        blocking(runtime, std::max(options.blocking_threads, 1u)),
        serial(runtime, 1) {}

  Options options;
  // The request workers, the stream workers, then the listener's thread.
  std::vector<std::unique_ptr<Worker>> workers;
  std::size_t request_workers = 0;
  std::atomic<unsigned> next_worker{0};
  std::atomic<unsigned> next_stream_worker{0};
  ThreadPool blocking;
  ThreadPool serial;
  std::mutex shutdown_mu;
  bool stopped = false;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
  unsigned workers = options.workers;
  if (workers == 0) workers = std::thread::hardware_concurrency();
  if (workers == 0) workers = 1;
  const unsigned stream_workers = options.stream_workers == 0 ? workers : options.stream_workers;
  try {
    impl_ = std::make_unique<Impl>(this, std::move(options));
    impl_->request_workers = workers;
    impl_->workers.reserve(workers + stream_workers + 1);
    for (unsigned i = 0; i < workers + stream_workers + 1; ++i) {
      impl_->workers.push_back(std::make_unique<Worker>());
    }
    for (const std::unique_ptr<Worker>& worker : impl_->workers) {
      WorkerContext* io = &worker->io;
      worker->thread = std::thread([this, io] {
        ThreadScope scope(this, ThreadKind::kWorker);
        tls_worker_io = io;
        // Task failures are caught by spawn(). An exception out of any other
        // handler (a library's completion step failing on what a peer sent)
        // unwinds that handler, which destroys the operation and the task
        // waiting on it; the worker reports it and goes on serving the rest.
        for (;;) {
          try {
            io->run();
            break;
          } catch (...) {
            report(fmt::format("korvend: runtime worker caught a failed handler: {}",
                               exception_text(std::current_exception())));
          }
        }
        tls_worker_io = nullptr;
      });
    }
  } catch (const std::exception& e) {
    die(fmt::format("korvend: failed to start the runtime: {}", e.what()));
  }
}

Runtime::~Runtime() {
  shutdown();
  for (const std::unique_ptr<Worker>& worker : impl_->workers) worker->io.shutdown();
  for (const std::unique_ptr<Worker>& worker : impl_->workers) worker->io.destroy();
}

void Runtime::shutdown() {
  if (tls_runtime == this && tls_kind == ThreadKind::kWorker) {
    die("korvend: runtime shutdown called on one of its own worker threads");
  }
  std::lock_guard lock(impl_->shutdown_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  for (const std::unique_ptr<Worker>& worker : impl_->workers) {
    worker->work.reset();
    worker->io.stop();
  }
  for (const std::unique_ptr<Worker>& worker : impl_->workers) worker->thread.join();
  // Blocking jobs already running finish; queued ones are
  // dropped. Their completions go to the stopped io_contexts and are
  // destroyed with them.
  impl_->blocking.stop();
  impl_->serial.stop();
}

Runtime* Runtime::current() { return tls_runtime; }

bool Runtime::on_blocking_thread() { return tls_kind == ThreadKind::kBlocking; }

asio::io_context& Runtime::io_context() { return impl_->workers.front()->io; }

asio::io_context& Runtime::next_io_context() {
  const unsigned turn = impl_->next_worker.fetch_add(1, std::memory_order_relaxed);
  return impl_->workers[turn % impl_->request_workers]->io;
}

asio::io_context& Runtime::listener_io_context() { return impl_->workers.back()->io; }

asio::io_context& Runtime::next_stream_io_context() {
  const unsigned turn = impl_->next_stream_worker.fetch_add(1, std::memory_order_relaxed);
  const std::size_t streams = impl_->workers.size() - 1 - impl_->request_workers;
  return impl_->workers[impl_->request_workers + turn % streams]->io;
}

asio::any_io_executor Runtime::executor() {
  if (tls_runtime == this && tls_worker_io != nullptr) return tls_worker_io->get_executor();
  return next_io_context().get_executor();
}

asio::any_io_executor Runtime::make_strand() { return asio::make_strand(next_io_context()); }

unsigned Runtime::worker_count() const { return static_cast<unsigned>(impl_->request_workers); }

void Runtime::report(const std::string& line) {
  if (impl_->options.report_failure) {
    impl_->options.report_failure(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void Runtime::spawn(asio::awaitable<void> task, std::string name) {
  spawn_on(next_io_context().get_executor(), std::move(task), std::move(name));
}

void Runtime::spawn_on(const asio::any_io_executor& executor, asio::awaitable<void> task,
                       std::string name) {
  asio::co_spawn(executor, std::move(task),
                 [this, name = std::move(name)](std::exception_ptr error) {
                   if (!error) return;
                   report(fmt::format("korvend task {} failed: {}", name, exception_text(error)));
                 });
}

void Runtime::spawn_here(asio::awaitable<void> task, std::string name) {
  // Posted rather than dispatched: the task starts once the caller yields
  // instead of running inline up to its first wait.
  asio::any_io_executor executor = this->executor();
  asio::post(executor, [this, executor, task = std::move(task), name = std::move(name)]() mutable {
    spawn_on(executor, std::move(task), std::move(name));
  });
}

void Runtime::block_on_erased(asio::awaitable<void> task) {
  if (tls_runtime == this && tls_kind == ThreadKind::kWorker) {
    die("korvend: block_on called on a worker thread of the same runtime");
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The wrapper built by block_on() catches the task's exceptions itself.
  asio::co_spawn(next_io_context(), std::move(task),
                 [done](std::exception_ptr) { done->set_value(); });
  try {
    finished.get();
  } catch (const std::future_error&) {
    // The handler was destroyed unrun: the runtime stopped under the task.
    die("korvend: the runtime stopped before a block_on task finished");
  }
}

namespace {

// Runs a job on a pool, then resumes the awaiting coroutine on its own
// executor. A class with a constructor rather than a lambda: g++ 12 destroys
// a lambda's by-value captures twice when the lambda is created inside a
// co_await expression.
class InitiateOnPool {
 public:
  InitiateOnPool(ThreadPool& pool, std::function<void()>& job, asio::any_io_executor fallback)
      : pool_(&pool), job_(&job), fallback_(std::move(fallback)) {}

  template <class H>
  void operator()(H&& handler) const {
    using Handler = asio::any_completion_handler<void()>;
    asio::any_io_executor resume_on = asio::get_associated_executor(handler, fallback_);
    pool_->post([job = job_, resume_on = std::move(resume_on),
                 h = Handler(std::forward<H>(handler))]() mutable {
      (*job)();
      asio::post(resume_on, [h = std::move(h)]() mutable { std::move(h)(); });
    });
  }

 private:
  ThreadPool* pool_;
  std::function<void()>* job_;  // lives in the suspended caller's frame
  asio::any_io_executor fallback_;
};

asio::awaitable<void> run_on_pool(ThreadPool& pool, std::function<void()>& fn) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      InitiateOnPool(pool, fn, executor), asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> Runtime::run_blocking_erased(std::function<void()> fn) {
  co_await run_on_pool(impl_->blocking, fn);
}

asio::awaitable<void> Runtime::run_serial_erased(std::function<void()> fn) {
  co_await run_on_pool(impl_->serial, fn);
}

void spawn(asio::awaitable<void> task, std::string name) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) async_internal::no_runtime("spawn");
  runtime->spawn(std::move(task), std::move(name));
}

void spawn_here(asio::awaitable<void> task, std::string name) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) async_internal::no_runtime("spawn_here");
  runtime->spawn_here(std::move(task), std::move(name));
}

}  // namespace korvend
