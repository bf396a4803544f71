/*
 * Starts a program with fork and exec and follows it through its exit status and the two files
 * that take its output. The constructor prepares arguments and environment, then forks; both waits
 * poll every 20 ms, and `reap` stores the status in `exit_status_`, which the other methods
 * consult before waiting again.
 */
#include "tests/support/test_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/daemon_process.hpp"

extern char** environ;

namespace korvend::testing {

TestChild::TestChild(Options options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Applied after the inherited entries, so a name present in both takes the caller's value.
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // `envp` and `argv` point into the strings, which must not change before the exec. They are
  // built before the fork to keep allocation out of the child, where another thread's lock might
  // be held forever.
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::filesystem::path cwd = options.cwd.empty() ? root_.path() : options.cwd;
  std::string out = (root_.path() / "stdout.txt").string();
  std::string err = (root_.path() / "stderr.txt").string();

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // Exits with 126 when the folder cannot be entered and 127 when the program cannot be run.
    // `_exit` skips the parent's exit handlers and buffered output copied by the fork.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Also from here, so a kill right after the fork reaches the group.
  if (pid_ > 0) ::setpgid(pid_, pid_);
}

TestChild::~TestChild() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    if (!exit_status_) reap(true);
  }
}

// Exit code 3 is stored as 3, death by SIGKILL as -9. False means still running or nothing to
// collect.
bool TestChild::reap(bool block) {
  int status = 0;
  if (::waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) return false;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return true;
}

bool TestChild::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderr_text().find(text) != std::string::npos) return true;
    // Reads the file once more after the end, as the text may have arrived since the look above.
    if (exit_status_ || reap(false)) return stderr_text().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> TestChild::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_status_ && std::chrono::steady_clock::now() < deadline) {
    if (!reap(false)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exit_status_;
}

std::string TestChild::stdout_text() const { return read_file(root_.path() / "stdout.txt"); }
std::string TestChild::stderr_text() const { return read_file(root_.path() / "stderr.txt"); }

}  // namespace korvend::testing
