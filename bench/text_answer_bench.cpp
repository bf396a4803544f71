// A long streamed text answer through the daemon binary, beside the same
// stream read straight from the provider in the same run.
//
//   text_answer_bench [DELTAS [RUNS]]   (default 10000 deltas, 5 runs)
//
// A daemon is started on a temporary data directory with `agentic_loop` off
// and the "regular" profile on the scripted fake model provider (OpenAI
// style). Each run posts one message to a new session whose planner picks no
// tool, so the turn answers in streamed text: DELTAS chat-completion chunks,
// one delta each, every chunk sent on its own. A client following the
// session's stream times the deltas from the first `text_delta` frame to the
// last. Its rate counts only the deltas it was given: a delta the client
// missed (it fell behind the session's channel and was told it lagged) is
// not delivered, and the deltas missed are printed per run and in total. The
// reference of each run is the same answer fetched from the fake provider by
// a plain streaming client, timed from its first frame to its last delta
// frame. Prints the medians over the runs in delivered deltas per second,
// the ratio of the session's rate to the reference's, and the deltas missed,
// with their goals: the ratio at least 0.8, no delta missed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_daemon.hpp"
#include "bench/goal_line.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/sse_client.hpp"

namespace {

using namespace korvend::testing;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "text_answer_bench: %s\n", what.c_str());
  std::exit(1);
}

// The planner's answer: no tool.
FakeAnswer no_tool_plan() {
  return FakeAnswer::json(200, {{"choices", {{{"message", {{"content", nullptr}}}}}}});
}

FakeAnswer long_answer(int deltas) {
  std::vector<std::string> pieces;
  pieces.reserve(deltas);
  for (int i = 0; i < deltas; ++i) pieces.push_back("w" + std::to_string(i % 10) + " ");
  return openai_text_stream(pieces, 100, static_cast<uint64_t>(deltas));
}

// Times the frames holding `marker` from the first to the last; the count
// of those frames comes back too.
struct FrameClock {
  explicit FrameClock(std::string marker) : marker(std::move(marker)) {}
  std::string marker;
  int count = 0;
  Clock::time_point first, last;

  void see(const SseFrame& frame) {
    if (!frame.data || frame.data->find(marker) == std::string::npos) return;
    Clock::time_point now = Clock::now();
    if (count++ == 0) first = now;
    last = now;
  }
  double per_second() const {
    double secs = std::chrono::duration<double>(last - first).count();
    return secs > 0 ? (count - 1) / secs : 0;
  }
};

struct SessionRun {
  double rate = 0;  // delivered deltas per second
  int missed = 0;
};

// Delivered deltas per second at a client following the session of one
// turn, and the deltas it missed.
SessionRun session_rate(DaemonProcess& daemon, FakeProvider& fake, int deltas) {
  std::string auth = "Authorization: Bearer " + daemon.token();
  HttpResult created = http_call("POST", daemon.base_url() + "/api/sessions",
                                 {auth, "Content-Type: application/json"}, "{}");
  if (created.status != 200) die("session create: " + created.body);
  std::string id = json::parse(created.body)["session_id"];
  fake.enqueue(kOpenAiChatPath, no_tool_plan());
  fake.enqueue(kOpenAiChatPath, long_answer(deltas));

  std::atomic<bool> connected{false};
  FrameClock clock("\"type\":\"text_delta\"");
  SseCapture capture;
  std::thread reader([&] {
    capture = sse_read(
        daemon.base_url() + "/api/sessions/" + id + "/stream", {auth},
        [&](const std::vector<SseFrame>& frames) {
          connected = true;
          if (frames.empty()) return false;
          clock.see(frames.back());
          return frames.back().data &&
                 frames.back().data->find("\"type\":\"done\"") != std::string::npos;
        },
        std::chrono::seconds(300));
  });
  while (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  HttpResult posted = http_call("POST", daemon.base_url() + "/api/sessions/" + id + "/messages",
                                {auth, "Content-Type: application/json"},
                                json{{"message", "Tell me a long story"}}.dump());
  if (posted.status != 202) die("message: " + posted.body);
  reader.join();
  if (!capture.stopped) die("no done frame: " + capture.raw.substr(0, 400));
  // A client that falls more than the channel's capacity behind is told
  // so and misses deltas; the rate counts those it got.
  SessionRun run{clock.per_second(), deltas - clock.count};
  if (run.missed > 0) {
    std::printf("  (the session client missed %d of %d deltas)\n", run.missed, deltas);
  }
  return run;
}

// Deltas per second at a plain client reading the same answer from the
// provider.
double reference_rate(FakeProvider& fake, int deltas) {
  fake.enqueue(kOpenAiChatPath, long_answer(deltas));
  FrameClock clock("\"content\":\"w");
  SseCapture capture = sse_post(
      fake.base_url() + kOpenAiChatPath, {"Content-Type: application/json"},
      json{{"model", "bench-model"}, {"stream", true}}.dump(),
      [&](const std::vector<SseFrame>& frames) {
        if (!frames.empty()) clock.see(frames.back());
        return false;
      },
      std::chrono::seconds(300));
  if (!capture.ended || clock.count != deltas) die("reference stream incomplete");
  return clock.per_second();
}

}  // namespace

int main(int argc, char** argv) {
  int deltas = argc > 1 ? std::atoi(argv[1]) : 10000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (deltas < 2 || runs < 1) die("usage: text_answer_bench [DELTAS [RUNS]]");

  FakeProvider fake;
  DaemonProcess daemon;
  if (!korvend::bench::restart_on_fake_provider(daemon, fake, json{{"agentic_loop", false}},
                                                json{{"request_timeout_seconds", 300}})) {
    die("daemon did not start: " + daemon.stderr_text());
  }

  std::vector<double> session, reference;
  int missed = 0;
  for (int r = 0; r < runs; ++r) {
    SessionRun run = session_rate(daemon, fake, deltas);
    session.push_back(run.rate);
    missed += run.missed;
    reference.push_back(reference_rate(fake, deltas));
  }
  double got = korvend::bench::median(session), want = korvend::bench::median(reference);
  std::printf("streamed text answer of %d deltas, %d runs\n", deltas, runs);
  std::printf("  session client                %10.0f deltas/s\n", got);
  std::printf("  provider, plain client        %10.0f deltas/s\n", want);
  korvend::bench::goal_at_least("deltas/s of the session client", got / want, 0.8,
                                {.unit = "x", .reference = "the plain client's"});
  korvend::bench::goal_at_most("deltas missed, all runs,", missed, 0, {.decimals = 0});
  std::fprintf(stderr, "%s", daemon.stderr_text().c_str());
  return 0;
}
