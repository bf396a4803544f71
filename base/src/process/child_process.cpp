#include "base/src/process/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <boost/process/v2/posix/default_launcher.hpp>
#include <boost/process/v2/process.hpp>
#include <cerrno>
#include <map>
#include <mutex>

#include "base/src/async/within.hpp"

extern char** environ;

namespace korvend::process {

namespace asio = boost::asio;
namespace bp2 = boost::process::v2;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

// A descriptor closed when it goes out of scope unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// One stream of the child: the end the child gets, and the end we keep.
struct StreamEnds {
  Fd child;
  Fd ours;
};

Result<StreamEnds> make_stream(bool piped, bool child_reads) {
  StreamEnds ends;
  if (!piped) {
    int fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    ends.child = Fd(fd);
    return ends;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  ends.child = Fd(child_reads ? p[0] : p[1]);
  ends.ours = Fd(child_reads ? p[1] : p[0]);
  return ends;
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> find_program(const std::string& program) {
  if (program.empty()) return fail(os_error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string search;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    search = path;
  } else {
    size_t n = ::confstr(_CS_PATH, nullptr, 0);
    search.resize(n);
    ::confstr(_CS_PATH, search.data(), n);
    search.resize(n > 0 ? n - 1 : 0);
  }
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return fail(os_error_text(ENOENT));
}

namespace {

// "NAME=value" entries: the daemon's own (when inherited) with the given
// variables set on top.
std::vector<std::string> child_environment(const ChildProcess::Options& options) {
  std::map<std::string, std::string> set;
  for (const auto& [name, value] : options.environment) set[name] = value;
  std::vector<std::string> out;
  if (options.inherit_environment) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      std::string name(text.substr(0, text.find('=')));
      if (!set.contains(name)) out.emplace_back(text);
    }
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  return out;
}

// Everything the child does between fork and exec, in this order: its
// standard streams, its own process group, its working directory, default
// signal handling, and closing every descriptor but 0 to 2 and the
// launcher's own exec-error pipe. Boost.Process 1.81 leaves descriptors
// below that pipe open in the child (an off-by-one in its close loop), which
// would hand the daemon's listening socket and database to the program; this
// closes the gaps itself. Only async-signal-safe calls here.
struct ChildSetup {
  const char* const* envp;
  int stdio[3];
  const char* working_directory;  // nullptr: unchanged

  template <class Launcher>
  bp2::error_code on_setup(Launcher& launcher, const bp2::filesystem::path&, const char* const*) {
    launcher.env = envp;
    return {};
  }

  template <class Launcher>
  bp2::error_code on_exec_setup(Launcher& launcher, const bp2::filesystem::path&,
                                const char* const*) {
    auto last_error = [] { return bp2::error_code(errno, boost::system::system_category()); };
    // Move the sources above 2 first, so that placing one stream never
    // overwrites the source of another.
    int moved[3];
    for (int i = 0; i < 3; ++i) {
      moved[i] = ::fcntl(stdio[i], F_DUPFD_CLOEXEC, 3);
      if (moved[i] < 0) return last_error();
    }
    for (int i = 0; i < 3; ++i) {
      if (::dup2(moved[i], i) < 0) return last_error();
    }
    if (::setpgid(0, 0) != 0) return last_error();
    if (working_directory != nullptr && ::chdir(working_directory) != 0) return last_error();
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int keep[8];
    size_t kept = 0;
    for (int fd : launcher.fd_whitelist) {
      if (kept < std::size(keep)) keep[kept++] = fd;
    }
    std::sort(keep, keep + kept);
    int previous = -1;
    for (size_t i = 0; i < kept; ++i) {
      if (keep[i] > previous + 1) {
        ::syscall(SYS_close_range, previous + 1, keep[i] - 1, 0);
      }
      previous = std::max(previous, keep[i]);
    }
    ::syscall(SYS_close_range, previous + 1, ~0U, 0);
    return {};
  }
};

// A write to a child that has gone must fail with EPIPE, not end the
// daemon: SIGPIPE is ignored from the first start on (unless the process
// set a handler of its own). Children get the default action back.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current = {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

ExitStatus exit_status_of(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

}  // namespace

std::string ExitStatus::text() const {
  if (code) return fmt::format("exit status: {}", *code);
  return "signal: " + signal_text();
}

std::string ExitStatus::signal_text() const {
  int number = signal.value_or(0);
  const char* name = ::sigabbrev_np(number);
  if (name == nullptr) return std::to_string(number);
  return fmt::format("{} (SIG{})", number, name);
}

// ---- input

struct ChildInput::Impl {
  asio::writable_pipe pipe;
};

ChildInput::ChildInput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildInput::~ChildInput() = default;

asio::awaitable<Status> ChildInput::write(std::string_view bytes) {
  if (!impl_->pipe.is_open()) co_return fail(os_error_text(EPIPE));
  auto [ec, written] = co_await asio::async_write(impl_->pipe, asio::buffer(bytes), kTuple);
  (void)written;
  if (ec) co_return fail(error_text(ec));
  co_return Status{};
}

void ChildInput::close() {
  boost::system::error_code ignored;
  impl_->pipe.close(ignored);
}

// ---- output

struct ChildOutput::Impl {
  Impl(asio::readable_pipe pipe, std::vector<char> buffer)
      : pipe(std::move(pipe)), buffer(std::move(buffer)) {}

  asio::readable_pipe pipe;
  std::vector<char> buffer;
  size_t begin = 0;  // the bytes of `buffer` not handed out yet
  size_t end = 0;
  std::string partial;  // the start of a line whose end has not arrived
  bool at_end = false;

  // Reads the next chunk into the buffer; false at the end of the stream.
  asio::awaitable<Result<bool>> fill() {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), kTuple);
    if (ec == asio::error::eof) {
      at_end = true;
      co_return false;
    }
    if (ec) co_return fail(error_text(ec));
    begin = 0;
    end = n;
    co_return true;
  }
};

ChildOutput::ChildOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildOutput::~ChildOutput() = default;

asio::awaitable<Result<std::optional<std::string>>> ChildOutput::read_line(size_t max_line_bytes) {
  Impl& s = *impl_;
  auto too_long = [&] {
    s.partial.clear();
    return fail(fmt::format("a line is longer than {} bytes", max_line_bytes));
  };
  while (true) {
    if (s.begin < s.end) {
      const char* first = s.buffer.data() + s.begin;
      const char* last = s.buffer.data() + s.end;
      const char* newline = std::find(first, last, '\n');
      if (s.partial.size() + static_cast<size_t>(newline - first) > max_line_bytes) {
        co_return too_long();
      }
      s.partial.append(first, newline);
      if (newline != last) {
        s.begin += static_cast<size_t>(newline - first) + 1;
        std::string line = std::move(s.partial);
        s.partial.clear();
        if (line.ends_with('\r')) line.pop_back();
        co_return std::optional<std::string>(std::move(line));
      }
      s.begin = s.end = 0;
    }
    if (s.at_end) {
      if (s.partial.empty()) co_return std::optional<std::string>();
      std::string rest = std::move(s.partial);
      s.partial.clear();
      co_return std::optional<std::string>(std::move(rest));
    }
    Result<bool> filled = co_await s.fill();
    if (!filled) co_return std::unexpected(std::move(filled.error()));
  }
}

asio::awaitable<Result<std::string>> ChildOutput::read_all(size_t max_bytes) {
  Impl& s = *impl_;
  std::string out = std::move(s.partial);
  s.partial.clear();
  while (true) {
    out.append(s.buffer.data() + s.begin, s.end - s.begin);
    s.begin = s.end = 0;
    if (out.size() > max_bytes) {
      co_return fail(fmt::format("the output is longer than {} bytes", max_bytes));
    }
    if (s.at_end) co_return out;
    Result<bool> filled = co_await s.fill();
    if (!filled) co_return std::unexpected(std::move(filled.error()));
  }
}

// ---- killing and reaping

struct ChildKiller::Control {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  std::optional<ExitStatus> status;

  // Kills what is left of the group and reaps the leader; with `block`
  // false only when the leader has ended. An error is the system's text.
  // Holding the lock keeps the process id from being reused while kill()
  // may still use it.
  Result<bool> reap(bool block) {
    std::lock_guard lock(mu);
    if (reaped) return true;
    siginfo_t info = {};
    int flags = WEXITED | (block ? 0 : WNOHANG);
    if (block) ::kill(-pid, SIGKILL);
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, flags | WNOWAIT) != 0) {
      if (errno != EINTR) return fail(os_error_text(errno));
    }
    if (info.si_pid == 0) return false;
    // The leader has ended: end its group before the id can be reused.
    ::kill(-pid, SIGKILL);
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
      if (errno != EINTR) return fail(os_error_text(errno));
    }
    reaped = true;
    status = exit_status_of(info);
    return true;
  }
};

void ChildKiller::kill() const {
  if (!control_) return;
  std::lock_guard lock(control_->mu);
  if (!control_->reaped && control_->pid > 0) ::kill(-control_->pid, SIGKILL);
}

// ---- the process

struct ChildProcess::Impl {
  std::shared_ptr<ChildKiller::Control> control;
  std::unique_ptr<asio::posix::stream_descriptor> exit_signal;  // the pidfd
  std::unique_ptr<ChildInput> in;
  std::unique_ptr<ChildOutput> out;
  std::unique_ptr<ChildOutput> err;
};

Result<ChildProcess> ChildProcess::start(asio::any_io_executor executor, Options options) {
  ignore_sigpipe_once();
  Result<std::string> program = find_program(options.program);
  if (!program) return std::unexpected(std::move(program.error()));
  Result<StreamEnds> in = make_stream(options.pipe_stdin, true);
  if (!in) return std::unexpected(std::move(in.error()));
  Result<StreamEnds> out = make_stream(options.pipe_stdout, false);
  if (!out) return std::unexpected(std::move(out.error()));
  Result<StreamEnds> err = make_stream(options.pipe_stderr, false);
  if (!err) return std::unexpected(std::move(err.error()));

  std::vector<std::string> env = child_environment(options);
  std::vector<const char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& entry : env) envp.push_back(entry.c_str());
  envp.push_back(nullptr);
  std::string cwd = options.working_directory.string();
  ChildSetup setup{envp.data(),
                   {in->child.get(), out->child.get(), err->child.get()},
                   cwd.empty() ? nullptr : cwd.c_str()};

  pid_t pid = -1;
  {
    // The launcher tells the context it runs on about the fork; a private
    // context that nothing runs keeps that away from the daemon's threads.
    asio::io_context launch_context(1);
    bp2::error_code ec;
    bp2::posix::default_launcher launcher;
    auto launched =
        launcher(launch_context.get_executor(), ec, *program, options.args, std::move(setup));
    if (ec) return fail(error_text(ec));
    pid = launched.id();
    launched.detach();
  }
  in->child.reset();
  out->child.reset();
  err->child.reset();

  auto control = std::make_shared<ChildKiller::Control>();
  control->pid = pid;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int saved = errno;
    // The pidfd's failure is the error; the reap only keeps no zombie.
    (void)control->reap(true);
    return fail(os_error_text(saved));
  }

  auto impl = std::make_unique<Impl>();
  impl->control = std::move(control);
  impl->exit_signal = std::make_unique<asio::posix::stream_descriptor>(executor, pidfd);
  if (options.pipe_stdin) {
    impl->in = std::make_unique<ChildInput>(std::make_unique<ChildInput::Impl>(
        ChildInput::Impl{asio::writable_pipe(executor, in->ours.release())}));
  }
  auto output = [&](StreamEnds& ends) {
    auto impl = std::make_unique<ChildOutput::Impl>(
        asio::readable_pipe(executor, ends.ours.release()),
        std::vector<char>(std::max<size_t>(options.read_buffer_bytes, 1)));
    return std::make_unique<ChildOutput>(std::move(impl));
  };
  if (options.pipe_stdout) impl->out = output(*out);
  if (options.pipe_stderr) impl->err = output(*err);
  return ChildProcess(std::move(impl));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // As in the destructor: no one to tell, and nothing left to undo.
    if (impl_) (void)impl_->control->reap(true);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // A destructor has no caller to tell, and the blocking reap fails only
  // when waitid finds no such child (ECHILD: it was reaped elsewhere), which
  // leaves no zombie and nothing to undo.
  if (impl_) (void)impl_->control->reap(true);
}

pid_t ChildProcess::pid() const { return impl_->control->pid; }

std::unique_ptr<ChildInput> ChildProcess::take_stdin() { return std::move(impl_->in); }
std::unique_ptr<ChildOutput> ChildProcess::take_stdout() { return std::move(impl_->out); }
std::unique_ptr<ChildOutput> ChildProcess::take_stderr() { return std::move(impl_->err); }

ChildKiller ChildProcess::killer() const { return ChildKiller(impl_->control); }

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
  ChildKiller::Control& control = *impl_->control;
  while (true) {
    Result<bool> reaped = control.reap(false);
    if (!reaped) co_return std::unexpected(std::move(reaped.error()));
    if (*reaped) co_return *control.status;
    // The pidfd turns readable when the child ends.
    co_await impl_->exit_signal->async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::use_awaitable);
  }
}

asio::awaitable<std::optional<Result<ExitStatus>>> ChildProcess::wait_for(
    std::chrono::steady_clock::duration limit) {
  co_return co_await within(limit, wait());
}

}  // namespace korvend::process
