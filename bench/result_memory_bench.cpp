// The bytes the daemon binary keeps per run after many runs that each
// receive a large client-host result, beside the same runs with a small
// result (the reference), measured in the same run.
//
//   result_memory_bench [RUNS]   (default 48 runs)
//
// For each kind of result below a daemon is started on a temporary data
// directory with the "regular" profile on the scripted fake model provider
// and one fake client host that follows its stream. Each run is a message to
// a fresh session whose model step asks for the host's read-only tool once,
// or twice in one step (the calls then run together); the host answers every
// call with the result and the model then ends the turn. The resident set
// size (VmRSS) is read 2 s after the first run, after the last run and
// after every session was deleted; the bytes kept per run are
// (last - first) / (RUNS - 1). The goal: the large results keep no more per
// run than the reference once the bounded caches have filled (a goal line
// for each large kind after the table). The largest
// tool message the model received is printed beside it (the result limit
// is 12,000 tokens, about 50 KB of text).
//   - small:   {"ok": true} (the reference);
//   - string:  one text of 1.9 MB;
//   - keys:    an object of 75,001 short keys (1.95 MB);
//   - pair:    two calls in one step, each given the 1.9 MB text.
#include <fmt/format.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_daemon.hpp"
#include "bench/goal_line.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_host.hpp"
#include "tests/support/fake_provider.hpp"

namespace {

using namespace korvend::testing;
using nlohmann::json;

constexpr auto kSettle = std::chrono::seconds(2);
constexpr char kTool[] = "widget_get_state";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "result_memory_bench: %s\n", what.c_str());
  std::exit(1);
}

double settled_rss_mb(const DaemonProcess& daemon) {
  std::this_thread::sleep_for(kSettle);
  double mb = korvend::bench::rss_mb(daemon.pid());
  if (mb <= 0) die("no VmRSS for the daemon");
  return mb;
}

struct Kind {
  const char* name;
  json result;
  int calls_per_step;
};

// The bytes of the largest tool message in the model requests from `from` on.
std::size_t largest_tool_message(const FakeProvider& fake, std::size_t from) {
  std::size_t largest = 0;
  std::vector<ReceivedRequest> requests = fake.requests_to(kOpenAiChatPath);
  for (std::size_t i = from; i < requests.size(); ++i) {
    json body = json::parse(requests[i].body, nullptr, false);
    if (!body.is_object() || !body["messages"].is_array()) continue;
    for (const json& message : body["messages"]) {
      if (message.value("role", "") != "tool") continue;
      const json& content = message["content"];
      largest = std::max(largest, content.is_string() ? content.get_ref<const std::string&>().size()
                                                      : content.dump().size());
    }
  }
  return largest;
}

// One run: a fresh session whose step asks for the tool, each call answered
// by the host with the kind's result.
void run(const DaemonProcess& daemon, FakeProvider& fake, FakeHost& host, const Kind& kind,
         const std::string& session) {
  std::vector<FakeToolCall> calls;
  for (int c = 0; c < kind.calls_per_step; ++c) {
    calls.push_back({session + "-call-" + std::to_string(c), kTool, json::object()});
  }
  fake.enqueue(kOpenAiChatPath, openai_tool_calls_stream(calls, 11, 3));
  fake.enqueue(kOpenAiChatPath, answer_step("done"));
  std::string body = json{{"message", "read the widgets"}}.dump();
  HttpResult posted = daemon.api_call("POST", "/api/sessions/" + session + "/messages", body);
  if (posted.status != 202) die("post answered " + std::to_string(posted.status));
  std::string answer = kind.result.dump();
  for (int c = 0; c < kind.calls_per_step; ++c) {
    json call = host.next_call(std::chrono::seconds(60));
    if (!call.is_object()) die("no call reached the host");
    std::string posted_result =
        R"({"tool_call_id":)" + call["tool_call_id"].dump() + R"(,"result":)" + answer + "}";
    HttpResult result = daemon.api_call("POST", "/api/sessions/" + session + "/tool_result",
                                        posted_result, std::chrono::seconds(60));
    if (result.status != 200) die("tool_result answered " + std::to_string(result.status));
  }
  // The run has ended once the session list shows its final status.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    json listed =
        json::parse(daemon.api_call("GET", "/api/sessions?limit=500").body, nullptr, false);
    if (!listed.is_object() || !listed["items"].is_array()) continue;
    for (const json& item : listed["items"]) {
      if (item.value("id", "") != session) continue;
      std::string status = item.value("status", "");
      if (status == "completed" || status == "error" || status == "aborted") return;
    }
  }
  die("the run of " + session + " did not end");
}

// Runs the kind and prints its row; the bytes kept per run come back.
double measure(const Kind& kind, int runs) {
  FakeProvider fake;
  DaemonProcess daemon;
  // No goal decomposition: the model's first answer is the step.
  if (!korvend::bench::restart_on_fake_provider(daemon, fake, json{{"goal_decompose", false}})) {
    die("daemon did not start: " + daemon.stderr_text());
  }
  FakeHost host(daemon, "bench-desk", {kTool});
  host.follow();
  double idle = settled_rss_mb(daemon);
  run(daemon, fake, host, kind, std::string(kind.name) + "-1");
  double first = settled_rss_mb(daemon);
  for (int i = 2; i <= runs; ++i) {
    run(daemon, fake, host, kind, std::string(kind.name) + "-" + std::to_string(i));
  }
  double last = settled_rss_mb(daemon);
  std::size_t largest = largest_tool_message(fake, 0);
  for (int i = 1; i <= runs; ++i) {
    daemon.api_call("DELETE", "/api/sessions/" + std::string(kind.name) + "-" + std::to_string(i));
  }
  double deleted = settled_rss_mb(daemon);
  double per_run = (last - first) * 1024 * 1024 / (runs - 1);
  std::printf("%-7s %9zu B %4d call(s) %8.1f %8.1f %8.1f %8.1f %12.0f %12zu\n", kind.name,
              kind.result.dump().size(), kind.calls_per_step, idle, first, last, deleted, per_run,
              largest);
  std::fflush(stdout);
  return per_run;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 48;
  if (runs < 2) die("usage: result_memory_bench [RUNS]");

  std::string text(1'900'000, 'x');
  for (std::size_t i = 0; i < text.size(); i += 61) text[i] = ' ';
  json keys = json::object();
  for (int i = 0; i <= 75'000; ++i) keys[fmt::format("key_{:05}", i)] = "vvvvvvvvvv";
  std::vector<Kind> kinds = {{"small", json{{"ok", true}}, 1},
                             {"string", json{{"text", text}}, 1},
                             {"keys", std::move(keys), 1},
                             {"pair", json{{"text", text}}, 2}};

  std::printf("%d runs a kind; RSS in MB; kept = bytes kept per run after the first\n", runs);
  std::printf("%-7s %11s %12s %8s %8s %8s %8s %12s %12s\n", "kind", "result", "", "idle", "first",
              "last", "deleted", "kept/run", "largest msg");
  std::vector<double> kept;
  for (const Kind& kind : kinds) kept.push_back(measure(kind, runs));
  // The reference's figure is measured, so the limit is rounded as printed.
  const double limit = std::round(kept[0]);
  for (std::size_t k = 1; k < kinds.size(); ++k) {
    korvend::bench::goal_at_most(
        std::string("bytes kept per run, ") + kinds[k].name + ",", kept[k], limit,
        {.unit = " B", .reference = "(the small result's)", .decimals = 0});
  }
  return 0;
}
