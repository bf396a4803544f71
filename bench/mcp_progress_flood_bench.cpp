// What a plugin's MCP server that floods progress notifications and never
// answers costs the daemon binary: the progress traces a second it relays to
// a follower of the calling session, beside the notifications a second the
// server sends (the reference, in the same run), the CPU time the daemon
// spends and its resident growth while the call lasts.
//
//   mcp_progress_flood_bench [SECONDS [PER_SECOND]]   (default 15 s, 13000 a second)
//
// A daemon is started on a temporary data directory with one plugin whose
// HTTP server is the scripted MCP server of tests/support. A follower opens
// the stream of one session; then the connector route invokes the server's
// tool for that session. The server answers with an event stream of
// PER_SECOND progress notifications a second (in chunks every 10 ms; a
// loaded machine sends fewer) for
// SECONDS seconds, and then ends it without an answer. Printed: how long
// the call lasted and how it ended, the notifications the server sent in
// that time, the traces the follower received and both per second, the
// daemon's CPU seconds per second of the call and its VmRSS growth. The
// goal (inferred: none was set; the manual promises the progress of a call
// coalesced to at most one trace every 250 ms, the last text following):
// the traces at most one per 250 ms of the call, and one more.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_daemon.hpp"
#include "bench/goal_line.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_mcp_server.hpp"
#include "tests/support/sse_client.hpp"

namespace {

using namespace korvend::testing;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp_progress_flood_bench: %s\n", what.c_str());
  std::exit(1);
}

// The user and system CPU seconds of the process.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t end = text.rfind(')');
  if (end == std::string::npos) die("no stat for the daemon");
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = end + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after ')'.
  double ticks =
      std::strtod(fields.at(11).c_str(), nullptr) + std::strtod(fields.at(12).c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 15;
  int per_second = argc > 2 ? std::atoi(argv[2]) : 13000;
  if (seconds < 1 || per_second < 100) {
    die("usage: mcp_progress_flood_bench [SECONDS [PER_SECOND]]");
  }
  constexpr int kChunksPerSecond = 100;

  DaemonProcess daemon;
  if (!daemon.wait_ready()) die("daemon did not start: " + daemon.stderr_text());
  FakeMcpServer server;
  std::filesystem::path dir = daemon.home() / "plugin-source";
  std::filesystem::create_directories(dir);
  json manifest = {{"id", "flood"},
                   {"name", "flood"},
                   {"version", "1"},
                   {"description", ""},
                   {"mcp_servers", {{{"id", "s"}, {"transport", "http"}, {"url", server.url()}}}}};
  write_file(dir / "plugin.json", manifest.dump());
  HttpResult installed =
      daemon.api_call("POST", "/api/plugins/install", json{{"path", dir.string()}}.dump());
  if (installed.status != 200) die("install answered " + installed.body);

  const std::size_t sent = static_cast<std::size_t>(seconds) * per_second;
  server.enqueue_progress_flood(
      {.notifications = sent,
       .per_chunk = static_cast<std::size_t>(per_second) / kChunksPerSecond,
       .gap = std::chrono::milliseconds(1000 / kChunksPerSecond),
       .result = std::nullopt});

  std::atomic<bool> following = false;
  std::atomic<bool> cancel = false;
  std::atomic<std::size_t> traces = 0;
  std::thread follower([&] {
    sse_follow(
        daemon.base_url() + "/api/sessions/flood-1/stream", {daemon.auth_header()},
        [&](const std::vector<SseFrame>& frames) {
          following = true;
          traces = frames.size();
          return false;
        },
        cancel, std::chrono::seconds(seconds + 120));
  });
  while (!following) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  double rss_before = korvend::bench::rss_mb(daemon.pid());
  double cpu_before = cpu_seconds(daemon.pid());
  Clock::time_point start = Clock::now();
  HttpResult called = daemon.api_call("POST", "/api/connectors/mcp_flood_s/tools/echo/invoke",
                                      R"({"args":{"message":"x"},"session_id":"flood-1"})",
                                      std::chrono::seconds(seconds + 60));
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpu_seconds(daemon.pid()) - cpu_before;
  double rss_after = korvend::bench::rss_mb(daemon.pid());
  // Traces still on their way reach the follower within a second.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  cancel = true;
  follower.join();

  double streamed = std::min(elapsed, static_cast<double>(seconds)) * per_second;
  std::printf("progress flood: %d notifications a second for %d s, never answered\n", per_second,
              seconds);
  std::printf("  the call lasted                 %8.2f s and answered %ld: %.160s\n", elapsed,
              called.status, called.body.c_str());
  std::printf("  notifications scheduled         %8.0f (%.0f a second; the reference)\n", streamed,
              streamed / elapsed);
  std::printf("  traces relayed to the follower  %8zu (%.1f a second, %.5f of the reference)\n",
              traces.load(), traces.load() / elapsed, traces.load() / streamed);
  std::printf("  daemon CPU                      %8.2f cores\n", cpu / elapsed);
  std::printf("  daemon RSS growth               %8.1f MB (%.2f MB/s)\n", rss_after - rss_before,
              (rss_after - rss_before) / elapsed);
  korvend::bench::goal_at_most(
      "progress traces relayed", static_cast<double>(traces.load()), std::floor(elapsed * 4) + 1,
      {.reference = "(one per 250 ms of the call, and the last)", .decimals = 0, .inferred = true});
  return 0;
}
