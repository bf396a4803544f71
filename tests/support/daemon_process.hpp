// Runs the korvend binary as a child process for end-to-end tests: its own
// data directory, HOME and loopback port, with standard output and error
// captured to files. Unless the test names a bind address, the daemon binds a
// port the system picks (port 0) and the harness reads it from the listening
// line, so concurrent tests never race for a port. The process is stopped
// when the object is destroyed. A daemon built with sanitizers writes its
// reports into the test's folder, and a report fails the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace korvend::testing {

// A loopback port that was free a moment ago, for peers that cannot bind
// port 0 and name the port they got.
unsigned short free_port();

// Path of the korvend binary under test, from KORVEND_DAEMON_BINARY (ctest
// sets it to the one this build made); throws std::runtime_error when unset.
std::string daemon_binary();

struct HttpResult {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct DaemonOptions {
  // Variables set for the child on top of a minimal environment (PATH; TZ
  // naming a zone where it is 01:xx local time, see time_zone.hpp; HOME and
  // KORVEND_DATA_DIR under the test's temp dir; KORVEND_DAEMON_BIND on
  // 127.0.0.1 port 0; ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS as this
  // process has them plus a log_path in the test's temp dir). A value of
  // nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
};

class DaemonProcess {
 public:
  // `binary` is the daemon binary to run; empty runs daemon_binary().
  explicit DaemonProcess(DaemonOptions options = {}, std::string binary = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Waits until standard output holds `text` (or the process exits); true when seen.
  bool wait_for_stdout(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until the process exits and returns its status (exit code, or -signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the listening line, then until /health answers.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::string stdout_text() const;
  std::string stderr_text() const;
  // Standard output without the JSON log records (lines starting with '{').
  std::vector<std::string> plain_stdout_lines() const;
  std::vector<std::string> stderr_lines() const;

  // The running daemon's process id; -1 when it is not running.
  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The daemon's port. With the harness's bind address it is read from the
  // listening line, waiting for it (up to 20 s) on the first call after a
  // start; 0 when the daemon ended without naming it.
  unsigned short port() const;
  std::string base_url() const;
  std::string token() const;  // the token file's content
  // "Authorization: Bearer <token>"
  std::string auth_header() const;
  // A call to `path` with the token, and with the JSON content type when
  // `body` is not empty.
  HttpResult api_call(const std::string& method, const std::string& path,
                      const std::string& body = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Started by the constructor; call again after stop(). Output files are
  // emptied at each start.
  void start();
  // The binary the next start() runs (empty: daemon_binary()), on the same
  // data directory, HOME and environment: a test that stops one build of
  // the daemon on purpose restarts the daemon users run.
  void use_binary(std::string binary) { binary_ = std::move(binary); }
  // SIGTERM, SIGKILL when the daemon has not ended 10 s later, and reap; then
  // fails the test when the daemon left a sanitizer report.
  void stop();
  // SIGKILL at once and reap, for tests that cut the daemon off mid-work;
  // then fails the test when the daemon left a sanitizer report.
  void kill();

 private:
  void kill_and_reap();
  unsigned short wait_for_port(std::chrono::milliseconds timeout) const;
  void report_sanitizer_findings();

  TempDir root_;
  std::filesystem::path home_;
  std::filesystem::path data_dir_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  std::filesystem::path sanitizer_dir_;
  DaemonOptions options_;
  std::string binary_;
  mutable unsigned short port_ = 0;
  bool port_from_output_ = false;  // the daemon picks its port and names it
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// A blocking loopback HTTP call with a deadline; `headers` are "Name: value".
HttpResult http_call(const std::string& method, const std::string& url,
                     const std::vector<std::string>& headers = {}, const std::string& body = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
// A journal's lines: the file's text split at line feeds, without an empty
// line after the last one.
std::vector<std::string> read_lines(const std::filesystem::path& path);
// A journal of JSON lines, each line parsed (a line that is not JSON throws);
// none when the file is missing or empty.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path);
// The fields of a file of NUL-terminated fields (an argument list or an
// environment as /proc gives them).
std::vector<std::string> read_nul_fields(const std::filesystem::path& path);
// True once the process of this id has ended and been reaped.
bool process_gone(const std::string& pid);
// The keys of a JSON object's text in the order they are written.
std::vector<std::string> keys_in_order(const std::string& object_text);

}  // namespace korvend::testing
