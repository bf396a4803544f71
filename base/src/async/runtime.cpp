#include "base/src/async/runtime.hpp"

#include <fmt/format.h>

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
#include <boost/asio/thread_pool.hpp>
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

class SerialThread {
 public:
  using Job = std::move_only_function<void()>;

  void start(Runtime* runtime) {
    thread_ = std::thread([this, runtime] {
      ThreadScope scope(runtime, ThreadKind::kBlocking);
      loop();
    });
  }

  void post(Job job) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      wake = sleeping_;
    }
    if (wake) cv_.notify_one();
  }

  // Finishes the jobs the thread has taken; jobs still queued are dropped.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::deque<Job> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(jobs_);
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopping_) return;
      if (!jobs_.empty()) {
        std::deque<Job> ready;
        ready.swap(jobs_);
        lock.unlock();
        for (Job& job : ready) {
          job();
          job = nullptr;  // releases what the job holds before the next one runs
        }
        lock.lock();
        continue;
      }
      sleeping_ = true;
      cv_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
      sleeping_ = false;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;   // guarded by mu_
  bool sleeping_ = false;  // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace

namespace async_internal {
void no_runtime(const char* what) {
  die(fmt::format("korvend: {} called outside the runtime", what));
}
}  // namespace async_internal

struct Runtime::Impl {
  explicit Impl(Options opts)
      : options(std::move(opts)),
        io(),
        work(asio::make_work_guard(io)),
        blocking(options.blocking_threads == 0 ? 1 : options.blocking_threads) {}

  Options options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::thread_pool blocking;
  SerialThread serial;
  std::vector<std::thread> workers;
  std::mutex shutdown_mu;
  bool stopped = false;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
  unsigned workers = options.workers;
  if (workers == 0) workers = std::thread::hardware_concurrency();
  if (workers == 0) workers = 1;
  try {
    impl_ = std::make_unique<Impl>(std::move(options));
    impl_->serial.start(this);
    impl_->workers.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      impl_->workers.emplace_back([this] {
        ThreadScope scope(this, ThreadKind::kWorker);
        // Task failures are caught by spawn(). An exception out of any other
        // handler (a library's completion step failing on what a peer sent)
        // unwinds that handler, which destroys the operation and the task
        // waiting on it; the worker reports it and goes on serving the rest.
        for (;;) {
          try {
            impl_->io.run();
            return;
          } catch (...) {
            report(fmt::format("korvend: runtime worker caught a failed handler: {}",
                               exception_text(std::current_exception())));
          }
        }
      });
    }
  } catch (const std::exception& e) {
    die(fmt::format("korvend: failed to start the runtime: {}", e.what()));
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (tls_runtime == this && tls_kind == ThreadKind::kWorker) {
    die("korvend: runtime shutdown called on one of its own worker threads");
  }
  std::lock_guard lock(impl_->shutdown_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
  // Blocking jobs already running finish; queued ones are dropped. Their
  // completions go to the stopped io_context and are destroyed with it.
  impl_->blocking.stop();
  impl_->blocking.join();
  impl_->serial.stop();
}

Runtime* Runtime::current() { return tls_runtime; }

bool Runtime::on_blocking_thread() { return tls_kind == ThreadKind::kBlocking; }

asio::io_context& Runtime::io_context() { return impl_->io; }

asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }

asio::any_io_executor Runtime::make_strand() { return asio::make_strand(impl_->io); }

unsigned Runtime::worker_count() const { return static_cast<unsigned>(impl_->workers.size()); }

void Runtime::report(const std::string& line) {
  if (impl_->options.report_failure) {
    impl_->options.report_failure(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void Runtime::spawn(asio::awaitable<void> task, std::string name) {
  asio::co_spawn(make_strand(), std::move(task),
                 [this, name = std::move(name)](std::exception_ptr error) {
                   if (!error) return;
                   report(fmt::format("korvend task {} failed: {}", name, exception_text(error)));
                 });
}

void Runtime::block_on_erased(asio::awaitable<void> task) {
  if (tls_runtime == this && tls_kind == ThreadKind::kWorker) {
    die("korvend: block_on called on a worker thread of the same runtime");
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The wrapper built by block_on() catches the task's exceptions itself.
  asio::co_spawn(make_strand(), std::move(task), [done](std::exception_ptr) { done->set_value(); });
  try {
    finished.get();
  } catch (const std::future_error&) {
    // The handler was destroyed unrun: the runtime stopped under the task.
    die("korvend: the runtime stopped before a block_on task finished");
  }
}

namespace {

// Runs a job on the blocking pool, then resumes the awaiting coroutine on its
// own executor. A class with a constructor rather than a lambda: g++ 12
// destroys a lambda's by-value captures twice when the lambda is created
// inside a co_await expression.
class InitiateBlocking {
 public:
  InitiateBlocking(Runtime& runtime, asio::thread_pool& pool, std::function<void()>& job,
                   asio::any_io_executor fallback)
      : runtime_(&runtime), pool_(&pool), job_(&job), fallback_(std::move(fallback)) {}

  template <class H>
  void operator()(H&& handler) const {
    using Handler = asio::any_completion_handler<void()>;
    asio::any_io_executor resume_on = asio::get_associated_executor(handler, fallback_);
    asio::post(*pool_, [runtime = runtime_, job = job_, resume_on = std::move(resume_on),
                        h = Handler(std::forward<H>(handler))]() mutable {
      {
        ThreadScope scope(runtime, ThreadKind::kBlocking);
        (*job)();
      }
      asio::post(resume_on, [h = std::move(h)]() mutable { std::move(h)(); });
    });
  }

 private:
  Runtime* runtime_;
  asio::thread_pool* pool_;
  std::function<void()>* job_;  // lives in the suspended caller's frame
  asio::any_io_executor fallback_;
};

// As InitiateBlocking, for the serial thread.
class InitiateSerial {
 public:
  InitiateSerial(SerialThread& serial, std::function<void()>& job, asio::any_io_executor fallback)
      : serial_(&serial), job_(&job), fallback_(std::move(fallback)) {}

  template <class H>
  void operator()(H&& handler) const {
    using Handler = asio::any_completion_handler<void()>;
    asio::any_io_executor resume_on = asio::get_associated_executor(handler, fallback_);
    serial_->post([job = job_, resume_on = std::move(resume_on),
                   h = Handler(std::forward<H>(handler))]() mutable {
      (*job)();
      asio::post(resume_on, [h = std::move(h)]() mutable { std::move(h)(); });
    });
  }

 private:
  SerialThread* serial_;
  std::function<void()>* job_;  // lives in the suspended caller's frame
  asio::any_io_executor fallback_;
};

}  // namespace

asio::awaitable<void> Runtime::run_serial_erased(std::function<void()> fn) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      InitiateSerial(impl_->serial, fn, executor), asio::use_awaitable);
}

asio::awaitable<void> Runtime::run_blocking_erased(std::function<void()> fn) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      InitiateBlocking(*this, impl_->blocking, fn, executor), asio::use_awaitable);
}

void spawn(asio::awaitable<void> task, std::string name) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) async_internal::no_runtime("spawn");
  runtime->spawn(std::move(task), std::move(name));
}

}  // namespace korvend
