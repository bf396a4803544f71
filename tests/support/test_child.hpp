// A child process for tests (a test peer such as a Node MCP server, or a
// command-line tool): its standard output and error go to files in a
// temporary folder of its own. It runs in a process group of its own, and
// the whole group is killed when the object goes away, so helpers it started
// do not outlive the test. Every wait has a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace korvend::testing {

class TestChild {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH
    // Set on top of this process's environment.
    std::map<std::string, std::string> env;
    std::filesystem::path cwd;  // empty: the child's temporary folder
  };

  explicit TestChild(Options options);
  ~TestChild();
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;

  // Waits until standard error holds `text`; false when the deadline passed
  // or the process ended without writing it.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the process to end: its exit code, -signal, or nullopt when
  // the deadline passed.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  std::string stdout_text() const;
  std::string stderr_text() const;
  const std::filesystem::path& folder() const { return root_.path(); }

 private:
  bool reap(bool block);

  TempDir root_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace korvend::testing
