// ChildProcess: one program started as a child of the daemon, with its
// standard streams piped (or on /dev/null), a timed wait, a kill and a reap.
//
// - The child leads a process group of its own; kill() sends SIGKILL to the
//   whole group, so helpers the program started go with it. A group lives no
//   longer than its leader: once the leader has exited, whatever it left in
//   its group is killed before the leader is reaped.
// - The child inherits only descriptors 0, 1 and 2 (every other descriptor
//   of the daemon, close-on-exec or not, is closed in the child before the
//   program starts), the default action of SIGPIPE and an empty signal mask.
// - A write to a child that has closed its input fails with EPIPE: the
//   first start makes the process ignore SIGPIPE (unless it has a handler
//   of its own installed).
// - Dropping a ChildProcess that has not been reaped kills its group and
//   reaps the leader, blocking the calling thread for the moment the kernel
//   needs to end it. Code that must not block waits for it first (wait()).
//
// The streams are taken out (take_stdin() and so on) so that separate tasks
// can own them; a stream object may outlive the process object. Each object
// is used by one task at a time; ChildKiller may be used from any thread.
// Every wait is an ordinary cancellable Asio wait.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/error.hpp"

namespace korvend::process {

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  // "exit status: 3", or "signal: " and signal_text().
  std::string text() const;
  // The signal that ended the process: "9 (SIGKILL)", or the number alone
  // when it has no name.
  std::string signal_text() const;
  bool operator==(const ExitStatus&) const = default;
};

// The path of a program: `program` itself when it holds a "/", else the
// first executable file of that name in the directories of PATH (confstr's
// default path when PATH is unset). Fails with the system's text for a
// missing file ("No such file or directory (os error 2)").
Result<std::string> find_program(const std::string& program);

// The writing end of the child's standard input.
class ChildInput {
 public:
  struct Impl;
  explicit ChildInput(std::unique_ptr<Impl> impl);
  ~ChildInput();
  ChildInput(const ChildInput&) = delete;
  ChildInput& operator=(const ChildInput&) = delete;

  // Writes all of `bytes` (which must stay alive until the write ends). A
  // child that closed its input fails it with "Broken pipe (os error 32)".
  boost::asio::awaitable<Status> write(std::string_view bytes);
  // Closes the pipe: the child reads the end of its input.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// The reading end of the child's standard output or error, read through a
// buffer of a fixed size.
class ChildOutput {
 public:
  struct Impl;
  explicit ChildOutput(std::unique_ptr<Impl> impl);
  ~ChildOutput();
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  // The next line, without its "\n" and one "\r" before it; at the end of
  // the stream the text after the last "\n", if any; then nothing. The
  // bytes are not checked. Fails on a read error, or once the text of one
  // line has grown past `max_line_bytes` ("a line is longer than N bytes").
  boost::asio::awaitable<Result<std::optional<std::string>>> read_line(size_t max_line_bytes);
  // Everything up to the end of the stream; more than `max_bytes` fails
  // ("the output is longer than N bytes").
  boost::asio::awaitable<Result<std::string>> read_all(size_t max_bytes);

 private:
  std::unique_ptr<Impl> impl_;
};

// Kills a child's process group while the child has not been reaped; after
// that it does nothing (so a reused process id is never hit). Cheap to copy.
class ChildKiller {
 public:
  struct Control;
  ChildKiller() = default;
  explicit ChildKiller(std::shared_ptr<Control> control) : control_(std::move(control)) {}

  void kill() const;

 private:
  std::shared_ptr<Control> control_;
};

class ChildProcess {
 public:
  struct Options {
    // Found with find_program, in the daemon's PATH.
    std::string program;
    std::vector<std::string> args;
    // The daemon's environment, or an empty one; `environment` is set on top
    // of it (a name given twice: the later value wins).
    bool inherit_environment = true;
    std::vector<std::pair<std::string, std::string>> environment;
    std::filesystem::path working_directory;  // empty: the daemon's
    // A stream that is not piped is /dev/null.
    bool pipe_stdin = true;
    bool pipe_stdout = true;
    bool pipe_stderr = true;
    size_t read_buffer_bytes = 8192;
  };

  // Starts the program; the pipes' I/O runs on `executor`. Fails with the
  // system's text when the program cannot be found or started
  // ("No such file or directory (os error 2)").
  static Result<ChildProcess> start(boost::asio::any_io_executor executor, Options options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const;

  // Each stream once; nullptr when it is not piped or was taken already.
  std::unique_ptr<ChildInput> take_stdin();
  std::unique_ptr<ChildOutput> take_stdout();
  std::unique_ptr<ChildOutput> take_stderr();

  ChildKiller killer() const;
  void kill() const { killer().kill(); }

  // Waits until the child has ended and reaps it; later calls give the same
  // status. Fails only when the system refuses the wait.
  boost::asio::awaitable<Result<ExitStatus>> wait();
  // As wait(), at most `limit`: nothing when the time ran out (the child is
  // left running).
  boost::asio::awaitable<std::optional<Result<ExitStatus>>> wait_for(
      std::chrono::steady_clock::duration limit);

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace korvend::process
