// The resident memory of the daemon across large subagent runs, beside its
// idle resident memory measured in the same run.
//
//   subagent_memory_bench [RUNS [GOAL_BYTES]]   (default 20 runs, 32000-byte goals)
//
// A daemon is started on a temporary data directory with the "regular"
// profile on the scripted fake model provider (OpenAI style). Its planning
// answer holds no plan, so each run executes the default plan of three
// tasks in two groups, each task an agentic child session whose model
// answers with a short text. RUNS subagent runs are posted one after
// another, each with a goal of GOAL_BYTES bytes (near the limit of the
// route): the goal is copied into the tasks, the handoffs, the report, the
// answer and the journal line. The resident set size (VmRSS) of the daemon
// is read when it is idle after start-up, after the first run and after the
// last, each time 2 s after the run's answer, so that memory released after
// a run is counted. The goal: the last run's RSS within 50 MB of the
// first's, so runs leave nothing behind.
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/bench_daemon.hpp"
#include "bench/goal_line.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"

namespace {

using namespace korvend::testing;
using nlohmann::json;

constexpr auto kSettle = std::chrono::seconds(2);
constexpr double kGoalMb = 50;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "subagent_memory_bench: %s\n", what.c_str());
  std::exit(1);
}

// VmRSS of the process in MB.
double resident_mb(pid_t pid) {
  double mb = korvend::bench::rss_mb(pid);
  if (mb <= 0) die("no VmRSS for pid " + std::to_string(pid));
  return mb;
}

double settled_rss_mb(const DaemonProcess& daemon) {
  std::this_thread::sleep_for(kSettle);
  return resident_mb(daemon.pid());
}

// One run whose goal is `bytes` long; the answer's size in bytes.
std::size_t run(const DaemonProcess& daemon, int index, std::size_t bytes) {
  std::string goal = "goal " + std::to_string(index) + " ";
  goal.resize(bytes, 'x');
  HttpResult answer = daemon.api_call("POST", "/api/subagents/run", json{{"goal", goal}}.dump(),
                                      std::chrono::seconds(120));
  if (answer.status != 200) {
    die("run " + std::to_string(index) + " answered " + std::to_string(answer.status) + ": " +
        answer.body.substr(0, 300));
  }
  return answer.body.size();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  long goal_bytes = argc > 2 ? std::atol(argv[2]) : 32000;
  if (runs < 2 || goal_bytes < 16) die("usage: subagent_memory_bench [RUNS [GOAL_BYTES]]");

  FakeProvider fake;
  fake.set_default(kOpenAiChatPath, openai_text_answer("child done", 10, 3));
  DaemonProcess daemon;
  if (!korvend::bench::restart_on_fake_provider(daemon, fake, json::object())) {
    die("daemon did not start: " + daemon.stderr_text());
  }

  double idle = settled_rss_mb(daemon);
  std::size_t answer_bytes = run(daemon, 1, goal_bytes);
  double first = settled_rss_mb(daemon);
  for (int i = 2; i <= runs; ++i) run(daemon, i, goal_bytes);
  double last = settled_rss_mb(daemon);

  std::printf("subagent runs with %ld-byte goals (answers of %.1f MB), %d runs\n", goal_bytes,
              answer_bytes / 1e6, runs);
  std::printf("  idle, after start-up          %9.1f MB\n", idle);
  std::printf("  after the first run           %9.1f MB\n", first);
  std::printf("  after run %-3d                 %9.1f MB\n", runs, last);
  korvend::bench::goal_at_most("resident growth from the first run to the last", last - first,
                               kGoalMb, {.unit = " MB", .decimals = 1});
  std::fprintf(stderr, "%s", daemon.stderr_text().c_str());
  return 0;
}
