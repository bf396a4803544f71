// The exchange the capability catalog makes with a stdio MCP server for each
// listing: start the server, initialize, the initialized notification,
// "tools/list", then end the server. Through the MCP client (a fresh client
// per round, dropped after its listing, as the catalog does), beside a plain
// program in the same run that starts the same server with posix_spawn and
// speaks the same lines over pipes, its rounds taking turns with the
// client's.
//
//   mcp_stdio_bench SERVER_SCRIPT [ROUNDS]   (default 20 rounds)
//
// SERVER_SCRIPT is the reference server's dist/index.js, run as
// `node SERVER_SCRIPT stdio`. Prints for each side the rounds per second and
// the median and 99th-percentile time of one round, and the goal line of the
// ratio of the client's median to the reference's: at most 1.1 (inferred:
// the round is the server's start and answers, which both sides wait for
// alike, so the client should add nothing beyond the noise; no figure was
// set).
//
//   mcp_stdio_bench SERVER_SCRIPT ROUNDS DAEMON_URL TOKEN
//
// also times GET /api/manifest of that daemon, whose one enabled plugin has
// the same server over stdio (the whole catalog build), in the same turns,
// with the same goal.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "bench/goal_line.hpp"
#include "bench/manifest_fetch.hpp"
#include "bench/round_stats.hpp"
#include "mcp/src/client.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGoalRatio = 1.1;  // inferred, see above

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp_stdio_bench: %s\n", what.c_str());
  std::exit(1);
}

using korvend::bench::RoundStats;
using korvend::bench::summarize_rounds;

// The rounds of the sides alternate, so that a change in the machine's load
// meets them alike. One untimed warm-up round each first: the file cache and
// node's compile cache.
std::vector<RoundStats> measure(int rounds, const std::vector<std::function<void()>>& sides) {
  for (const auto& round : sides) round();
  std::vector<std::vector<double>> rounds_us(sides.size());
  std::vector<double> totals_s(sides.size());
  for (int i = 0; i < rounds; ++i) {
    for (size_t side = 0; side < sides.size(); ++side) {
      auto t0 = Clock::now();
      sides[side]();
      double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      rounds_us[side].push_back(us);
      totals_s[side] += us / 1e6;
    }
  }
  std::vector<RoundStats> stats;
  for (size_t side = 0; side < sides.size(); ++side) {
    stats.push_back(summarize_rounds(std::move(rounds_us[side]), totals_s[side]));
  }
  return stats;
}

// ---- the reference: posix_spawn, two pipes, blocking reads and writes

class PlainServer {
 public:
  explicit PlainServer(const std::string& script) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"node", script, "stdio"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) {
      die("cannot start node");
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~PlainServer() {
    ::close(to_);
    ::close(from_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      die("write failed");
    }
  }

  // Reads lines until the answer of `id`.
  nlohmann::json answer(const std::string& id) {
    while (true) {
      size_t newline;
      while ((newline = buffer_.find('\n')) == std::string::npos) {
        char chunk[8192];
        ssize_t n = ::read(from_, chunk, sizeof chunk);
        if (n <= 0) die("the server closed its output");
        buffer_.append(chunk, static_cast<size_t>(n));
      }
      nlohmann::json message = nlohmann::json::parse(buffer_.substr(0, newline), nullptr, false);
      buffer_.erase(0, newline + 1);
      if (message.is_object() && message.value("id", nlohmann::json()) == id) return message;
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

void reference_round(const std::string& script) {
  PlainServer server(script);
  server.send(R"({"id":"i","jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"qz","version":"0.1.0"},"protocolVersion":"2025-11-25"}})");
  if (!server.answer("i").contains("result")) die("reference initialize failed");
  server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  server.send(R"({"id":"l","jsonrpc":"2.0","method":"tools/list"})");
  if (!server.answer("l").contains("result")) die("reference tools/list failed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc == 4)
    die("usage: mcp_stdio_bench SERVER_SCRIPT [ROUNDS [DAEMON_URL TOKEN]]");
  std::string script = argv[1];
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  if (rounds <= 0) die("ROUNDS must be positive");

  korvend::Runtime runtime;
  std::vector<std::function<void()>> sides = {
      [&] { reference_round(script); },
      [&] {
        korvend::mcp::McpClient mcp = korvend::mcp::mcp_client(
            "bench / everything", korvend::mcp::McpStdioServer{"node", {script, "stdio"}, {}});
        auto tools = runtime.block_on(korvend::mcp::mcp_list_tools(mcp));
        if (!tools) die("client listing failed: " + tools.error().report());
      }};
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::optional<korvend::bench::ManifestFetcher> manifest;
  if (argc > 4) {
    manifest.emplace(argv[3], argv[4]);
    sides.push_back([&] {
      if (std::string failed = manifest->fetch(); !failed.empty()) die(failed);
    });
  }
  std::vector<RoundStats> stats = measure(rounds, sides);
  const RoundStats& reference = stats[0];
  korvend::bench::print_rounds("plain program over pipes", reference);
  korvend::bench::print_rounds("MCP client over stdio", stats[1]);
  if (manifest) korvend::bench::print_rounds("GET /api/manifest (1 stdio plugin)", stats[2]);
  const korvend::bench::GoalText goal{
      .unit = "x", .reference = "the plain program's", .inferred = true};
  korvend::bench::goal_at_most("MCP client listing over stdio, median round,",
                               stats[1].median_us / reference.median_us, kGoalRatio, goal);
  if (manifest) {
    korvend::bench::goal_at_most("GET /api/manifest with 1 stdio plugin, median round,",
                                 stats[2].median_us / reference.median_us, kGoalRatio, goal);
  }
  return 0;
}
