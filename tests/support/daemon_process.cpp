/*
 * Runs the daemon as a child process for end-to-end tests and gives them the means to watch it:
 * its output files, its exit status and HTTP calls. Construction prepares a folder and starts the
 * child, whose output goes to files that the waits poll, also to learn the port it chose. Once the
 * child is reaped exit_status_ is set, and from then on stop() and kill() send no signal, because
 * the system may give the pid to another process. http_call() is the one way out to the daemon and
 * passes its versioned answers on to the API check.
 */
#include "tests/support/daemon_process.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/api_contract.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/time_zone.hpp"

namespace korvend::testing {
namespace fs = std::filesystem;

unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a port; getsockname then reads the choice back, and closing the
  // socket frees it for the caller.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string daemon_binary() { return required_test_variable("KORVEND_DAEMON_BINARY"); }

// A file that cannot be opened reads as empty text, so callers cannot tell a missing file from an
// empty one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The last line counts with or without its newline, and a final newline adds no empty line:
// "a\n\nb" gives "a", "" and "b", while "a\n" gives "a" alone.
std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::string text = read_file(path);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // Without a newline, end is npos and the length is far beyond the text; substr cuts it to what
    // is left.
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// A line that is not JSON, an empty one included, makes parse throw and so ends the calling test.
std::vector<nlohmann::json> read_json_lines(const fs::path& path) {
  std::vector<nlohmann::json> records;
  for (const std::string& line : read_lines(path)) records.push_back(nlohmann::json::parse(line));
  return records;
}

std::vector<std::string> read_nul_fields(const fs::path& path) {
  std::vector<std::string> fields;
  std::string text = read_file(path);
  // Each field must be closed by its NUL: "a", NUL, "b", NUL gives both, but text after the last
  // NUL is dropped.
  for (size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1) {
    fields.push_back(text.substr(at, end - at));
  }
  return fields;
}

// A process that has ended keeps its /proc entry until its parent reaps it, so it is gone only
// after that.
bool process_gone(const std::string& pid) { return !fs::exists("/proc/" + pid); }

std::vector<std::string> keys_in_order(const std::string& object_text) {
  std::vector<std::string> keys;
  // ordered_json keeps the members as written; plain json would sort them and hide the order asked
  // for.
  const nlohmann::ordered_json object = nlohmann::ordered_json::parse(object_text);
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

namespace {

constexpr char kListening[] = "korvend daemon listening on http://";
// The bind address the harness gives a daemon unless the test names one: the
// daemon binds a port the system picks and names it in its listening line,
// so no other process can take the port between choosing and binding it.
constexpr char kAnyLoopbackPort[] = "127.0.0.1:0";
// How long a daemon has to end after SIGTERM before it is killed.
constexpr std::chrono::seconds kStopDeadline{10};

// The port of a "host:port" address, or 0.
unsigned short port_of(const std::string& address) {
  // The last colon is the one before the port, so "[::1]:8080" gives 8080 too.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  // stoi throws when no number follows the colon or when it does not fit an int; both end as 0,
  // like a missing colon.
  try {
    return static_cast<unsigned short>(std::stoi(address.substr(colon + 1)));
  } catch (...) {
    return 0;
  }
}

}  // namespace

DaemonProcess::DaemonProcess(DaemonOptions options, std::string binary)
    : options_(std::move(options)), binary_(std::move(binary)) {
  home_ = root_.path() / "home";
  data_dir_ = root_.path() / "data";
  sanitizer_dir_ = root_.path() / "sanitizer";
  fs::create_directories(home_);
  fs::create_directories(sanitizer_dir_);
  out_path_ = root_.path() / "stdout.txt";
  err_path_ = root_.path() / "stderr.txt";
  // Comes last because the child needs the paths and folders set above. The data folder is only
  // named here, not created.
  start();
}

DaemonProcess::~DaemonProcess() { stop(); }

void DaemonProcess::start() {
  // Each start gets fresh output files, so a test reads one run's lines.
  write_file(out_path_, "");
  write_file(err_path_, "");
  port_ = 0;
  port_from_output_ = false;
  // Forgets the previous run; otherwise the waits would take the new child for one that has
  // already ended.
  exit_status_.reset();
  // Built from nothing rather than from this process's environment, so settings of the machine
  // that runs the tests do not reach the daemon, apart from the sanitizer options below.
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      // Local time before 03:00, so no nightly job fires unless a test asks.
      {"TZ", zone_with_local_hour(1)},
      {"HOME", home_.string()},
      {"KORVEND_DATA_DIR", data_dir_.string()},
      {"KORVEND_DAEMON_BIND", kAnyLoopbackPort},
  };
  // A daemon built with sanitizers writes its reports to files of the test's
  // own folder (the sanitizer adds the pid to the name), keeping the options
  // this process was given; stop() fails the test on a report.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* inherited = std::getenv(name);
    std::string value = inherited == nullptr ? "" : inherited;
    // The options are a colon-separated list: an inherited "halt_on_error=1" becomes
    // "halt_on_error=1:log_path=" and the path.
    if (!value.empty()) value += ':';
    env[name] = value + "log_path=" + (sanitizer_dir_ / "daemon").string();
  }
  // Applied last, so a test can replace any default above, or remove one by giving the name
  // without a value.
  for (const auto& [k, v] : options_.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  auto bind = env.find("KORVEND_DAEMON_BIND");
  // Three cases: the default address leaves the port to be read from the output, an address of the
  // test's own gives it at once, and a removed variable leaves it unknown, so port() returns 0.
  const bool any_port = bind != env.end() && bind->second == kAnyLoopbackPort;
  // Tests that set their own bind address read the port from it.
  if (bind != env.end() && !any_port) port_ = port_of(bind->second);
  port_from_output_ = any_port;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // Taken only after env_strings is complete, since a later push_back could move the strings. The
  // pointers must stay valid until the child calls execve.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Looked up before the fork, so that a failure here is raised in the test and not in the child.
  std::string bin = binary_.empty() ? daemon_binary() : binary_;

  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The daemon reads end of file on its standard input instead of sharing the test's.
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::chdir(root_.path().c_str());
    // The daemon gets no arguments, just its own name. If execve fails the child leaves with 127,
    // which wait_exit() then reports as an exit code.
    char* argv[] = {bin.data(), nullptr};
    ::execve(bin.c_str(), argv, envp.data());
    ::_exit(127);
  }
}

// The first call may block until the daemon has printed its listening line. A found port is kept,
// but 0, for a daemon that ended or stayed silent, is not, so the next call waits again.
unsigned short DaemonProcess::port() const {
  if (port_ == 0 && port_from_output_) port_ = wait_for_port(std::chrono::seconds(20));
  return port_;
}

unsigned short DaemonProcess::wait_for_port(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Whether the daemon has ended, leaving it for wait_exit to reap; looked
    // at before its output, so a line written before it ended is seen.
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when the child still runs; si_pid then stays 0, so the
    // comparison tells the two apart.
    const bool ended =
        exit_status_.has_value() ||
        (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_);
    // Only a whole line: the port may still be on its way.
    const std::string text = stdout_text();
    auto line = text.find(kListening);
    auto end = line == std::string::npos ? line : text.find('\n', line);
    if (end != std::string::npos) {
      line += sizeof kListening - 1;
      return port_of(text.substr(line, end - line));
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Asks with SIGTERM first and kills after kStopDeadline. A second call sends nothing because pid_
// is -1 by then, and the exit status stays readable through wait_exit().
void DaemonProcess::stop() {
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(kStopDeadline)) kill_and_reap();
  }
  pid_ = -1;
  report_sanitizer_findings();
}

// Gives the daemon no chance to finish its work, for tests of what a sudden end leaves behind.
void DaemonProcess::kill() {
  if (pid_ > 0 && !exit_status_) kill_and_reap();
  pid_ = -1;
  report_sanitizer_findings();
}

// Needs a child that is not yet reaped. The wait can block without a deadline because SIGKILL
// cannot be caught or ignored.
void DaemonProcess::kill_and_reap() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exit_status_ = -SIGKILL;
}

void DaemonProcess::report_sanitizer_findings() {
  std::error_code ignored;
  // Collected before any is removed, since deleting files during the walk may or may not show in
  // the iterator.
  std::vector<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(sanitizer_dir_, ignored)) {
    reports.push_back(entry.path());
  }
  for (const fs::path& path : reports) {
    std::string report = read_file(path);
    if (!report.empty()) {
      ADD_FAILURE() << "the daemon left a sanitizer report in " << path.string() << ":\n" << report;
    }
    // Reported once: a later start of the same daemon writes files of its own.
    fs::remove(path, ignored);
  }
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Looks at least once, so a zero timeout asks whether it has ended.
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit code is kept as it is and a signal is stored negated: exit(3) gives 3, an end by
      // SIGTERM gives -15.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Also reaps the child when it finds it ended, so a wait for text that can no longer come stops
// early.
bool DaemonProcess::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stdout_text().find(text) != std::string::npos) return true;
    int status = 0;
    if (!exit_status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    // Looks once more: the text may have been written after the look above and before the daemon
    // ended.
    if (exit_status_) return stdout_text().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool DaemonProcess::wait_ready(std::chrono::milliseconds timeout) {
  // One deadline covers both steps, the listening line and then a health answer of 200.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!wait_for_stdout("korvend daemon listening on", timeout)) return false;
  while (std::chrono::steady_clock::now() < deadline) {
    HttpResult r = http_call("GET", base_url() + "/health", {}, {}, std::chrono::seconds(2));
    if (r.status == 200) return true;
    // A zero timeout just asks whether the daemon has ended, in which case further tries are
    // pointless.
    if (wait_exit(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string DaemonProcess::stdout_text() const { return read_file(out_path_); }
std::string DaemonProcess::stderr_text() const { return read_file(err_path_); }

static std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> DaemonProcess::plain_stdout_lines() const {
  std::vector<std::string> out;
  for (auto& l : split_lines(stdout_text())) {
    // Lines are judged by their first character alone: one that opens with a brace is left out, as
    // are empty ones.
    if (!l.empty() && l.front() != '{') out.push_back(l);
  }
  return out;
}

std::vector<std::string> DaemonProcess::stderr_lines() const { return split_lines(stderr_text()); }

std::string DaemonProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Read anew on each call, so a token that changes between runs is picked up. Before the file
// exists the result is empty.
std::string DaemonProcess::token() const { return read_file(data_dir_ / "token"); }

std::string DaemonProcess::auth_header() const { return "Authorization: Bearer " + token(); }

HttpResult DaemonProcess::api_call(const std::string& method, const std::string& path,
                                   const std::string& body,
                                   std::chrono::milliseconds timeout) const {
  std::vector<std::string> headers = {auth_header()};
  if (!body.empty()) headers.push_back("Content-Type: application/json");
  return http_call(method, base_url() + path, headers, body, timeout);
}

namespace {

size_t on_body(char* data, size_t size, size_t n, void* user) {
  // curl may deliver a body in several pieces, so they are appended. Returning less than size * n
  // would make curl abort the transfer.
  static_cast<HttpResult*>(user)->body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  // curl passes the status line and the closing blank line here too; neither holds a colon in the
  // usual form, so both are skipped.
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    // Names are stored in lower case, as the API check looks them up. A header that is repeated
    // keeps its last value.
    static_cast<HttpResult*>(user)->headers[name] = value;
  }
  return size * n;
}

}  // namespace

HttpResult http_call(const std::string& method, const std::string& url,
                     const std::vector<std::string>& headers, const std::string& body,
                     std::chrono::milliseconds timeout) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The star turns proxies off for all hosts, so a proxy set in the environment cannot come
  // between test and daemon.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Keeps "/../" and "/./" as written; curl would otherwise resolve them before sending.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
  if (method == "HEAD") {
    // Naming HEAD as a custom request would leave curl waiting for a body that does not come.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // A POST or PUT without a body still sends a length of 0. curl does not copy the text, so `body`
  // must outlive the transfer, and the explicit size lets it contain NUL bytes.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // The status is read only after a complete transfer, although headers and part of a body may
  // already be in the result when one fails.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  // Every answer of the daemon carries its API-version header: those are
  // checked against the published API description.
  if (result.headers.contains("x-korvend-api-version")) {
    check_api_answer(method, url, result.status, result.headers, result.body);
  }
  return result;
}

}  // namespace korvend::testing
