// The serving path of a daemon whose client hosts offer many tools, beside
// the same daemon with no host registered, measured in the same run.
//
//   host_catalog_bench [HOSTS [TOOLS [ROUNDS]]]   (default 64 hosts, 1,000 tools each, 5 rounds)
//
// A daemon is started on a temporary data directory with the "regular"
// profile on the scripted fake model provider. Each phase (first without
// hosts, the reference; then after HOSTS hosts registered TOOLS custom tools
// each) measures, as medians over ROUNDS:
//   - a manifest read (GET /api/manifest, the whole capability catalog),
//   - a planner step: one chat run whose model answers a text at once,
//     timed from the 202 to the `done` frame (it builds the catalog too),
//   - GET /health on a fresh connection while 8 other connections read the
//     manifest in a loop (a connection stays on one worker thread, and new
//     ones are spread over the workers in turn), with its slowest answer,
//   - GET /health the same way while 8 threads run planner steps in a loop
//     (each step ranks the whole catalog against the user's message).
// The message names a tool number, so that with hosts the ranking keeps a
// few dozen tools as it would for a real question.
// Prints each figure of both phases and the ratio of the loaded one to the
// reference. A registration the daemon refuses is printed with its answer.
// The goal (inferred: none was set; many host tools must not stall the
// client, and the fan-out benchmark holds GET /health to a p99 of 10 ms
// while the daemon is busy): with hosts, the slowest GET /health beside
// manifest reads and beside planner steps at most 10 ms, a goal line each.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/bench_daemon.hpp"
#include "bench/goal_line.hpp"
#include "bench/timed_run.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"

namespace {

using namespace korvend::testing;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kBusyConnections = 8;
constexpr int kHealthProbes = 10;
constexpr char kQuestion[] = "What does the desk show for t12?";
constexpr double kGoalHealthMs = 10;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "host_catalog_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One custom tool of about 200 bytes, so that 10,000 of them fit in one
// registration under the 2 MiB body limit.
json custom_tool(int host, int n) {
  const std::string name = "h" + std::to_string(host) + "_t" + std::to_string(n);
  return {{"id", "h" + std::to_string(host) + ".t" + std::to_string(n)},
          {"tool_name", name},
          {"description", ""},
          {"schema", {{"type", "object"}}},
          {"risk", "read"},
          {"surface", json::array()},
          {"execution_policy", "auto"},
          {"execution_class", "frontend_local"},
          {"connector_id", "client_host"}};
}

// GET `path` over one kept-alive libcurl handle.
class Getter {
 public:
  Getter(const DaemonProcess& daemon, const std::string& path)
      : easy_(curl_easy_init()),
        url_(daemon.base_url() + path),
        headers_(curl_slist_append(nullptr, ("Authorization: Bearer " + daemon.token()).c_str())) {
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Getter::collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
  }
  ~Getter() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  Getter(const Getter&) = delete;
  Getter& operator=(const Getter&) = delete;

  // Milliseconds of one GET; dies unless it is answered 200.
  double get() {
    body_.clear();
    Clock::time_point start = Clock::now();
    CURLcode code = curl_easy_perform(easy_);
    double ms = ms_since(start);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200) die(url_ + ": " + body_.substr(0, 300));
    return ms;
  }
  std::size_t body_size() const { return body_.size(); }

 private:
  static size_t collect(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
  }

  CURL* easy_;
  std::string url_;
  curl_slist* headers_;
  std::string body_;
};

struct Phase {
  double manifest_ms = 0;
  std::size_t manifest_bytes = 0;
  double step_ms = 0;
  double health_ms = 0;
  double health_max_ms = 0;
  double health_steps_ms = 0;
  double health_steps_max_ms = 0;
};

// Median and slowest of kHealthProbes GET /health, each on a fresh
// connection, while `busy` runs on kBusyConnections threads until stopped.
template <class Busy>
std::pair<double, double> health_beside(const DaemonProcess& daemon, Busy busy) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kBusyConnections; ++i) {
    threads.emplace_back([&] { busy(stop); });
  }
  // The busy threads are at work when the probes start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> health;
  for (int i = 0; i < kHealthProbes; ++i) {
    Getter probe(daemon, "/health");
    health.push_back(probe.get());
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  return {korvend::bench::median(health), korvend::bench::percentile(health, 1.0)};
}

Phase measure(const DaemonProcess& daemon, FakeProvider& fake, int rounds) {
  Phase phase;
  std::vector<double> manifest, step;
  Getter reader(daemon, "/api/manifest");
  for (int r = 0; r < rounds; ++r) manifest.push_back(reader.get());
  phase.manifest_ms = korvend::bench::median(manifest);
  phase.manifest_bytes = reader.body_size();
  for (int r = 0; r < rounds; ++r) {
    fake.enqueue(kOpenAiChatPath, answer_step("The desk is quiet."));
    korvend::bench::TimedRun run =
        korvend::bench::timed_run(daemon, kQuestion, std::chrono::seconds(600));
    if (!run.error.empty()) die(run.error);
    step.push_back(run.ms);
  }
  phase.step_ms = korvend::bench::median(step);
  // Shown at once: with a slow catalog the /health part below takes long.
  std::printf("  (measured: manifest read %.1f ms, planner step %.1f ms)\n", phase.manifest_ms,
              phase.step_ms);
  std::fflush(stdout);

  std::tie(phase.health_ms, phase.health_max_ms) =
      health_beside(daemon, [&](const std::atomic<bool>& stop) {
        Getter loop(daemon, "/api/manifest");
        while (!stop) loop.get();
      });
  // Every model request of the looping steps gets this answer.
  fake.set_default(kOpenAiChatPath, answer_step("The desk is quiet."));
  std::tie(phase.health_steps_ms, phase.health_steps_max_ms) =
      health_beside(daemon, [&](const std::atomic<bool>& stop) {
        while (!stop) {
          korvend::bench::TimedRun run =
              korvend::bench::timed_run(daemon, kQuestion, std::chrono::seconds(600));
          if (!run.error.empty()) die(run.error);
        }
      });
  return phase;
}

void print_row(const char* label, double reference, double loaded) {
  std::printf("  %-40s %10.1f ms %12.1f ms %10.1f\n", label, reference, loaded,
              reference > 0 ? loaded / reference : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int hosts = argc > 1 ? std::atoi(argv[1]) : 64;
  const int tools = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (hosts < 1 || tools < 1 || rounds < 1) {
    die("usage: host_catalog_bench [HOSTS [TOOLS [ROUNDS]]]");
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  FakeProvider fake;
  DaemonProcess daemon;
  if (!korvend::bench::restart_on_fake_provider(daemon, fake, json{{"goal_decompose", false}})) {
    die("daemon did not start: " + daemon.stderr_text());
  }

  Phase reference = measure(daemon, fake, rounds);
  for (int h = 0; h < hosts; ++h) {
    json custom = json::array();
    for (int n = 0; n < tools; ++n) custom.push_back(custom_tool(h, n));
    json body = {{"host_id", "desk-" + std::to_string(h)},
                 {"device_label", "bench desk"},
                 {"capabilities", json::array()},
                 {"custom_capabilities", std::move(custom)}};
    HttpResult registered =
        daemon.api_call("POST", "/api/hosts/register", body.dump(), std::chrono::seconds(600));
    if (registered.status != 200) {
      std::printf("registration of host %d with %d tools refused: %ld %s\n", h + 1, tools,
                  static_cast<long>(registered.status), registered.body.substr(0, 300).c_str());
      return 1;
    }
  }
  Phase loaded = measure(daemon, fake, rounds);

  std::printf("serving path with %d client hosts x %d custom tools, %d rounds\n", hosts, tools,
              rounds);
  std::printf("  %-40s %13s %15s %10s\n", "", "no hosts", "with hosts", "ratio");
  print_row("manifest read", reference.manifest_ms, loaded.manifest_ms);
  print_row("planner step (202 to done)", reference.step_ms, loaded.step_ms);
  print_row("/health beside manifest reads, median", reference.health_ms, loaded.health_ms);
  print_row("/health beside manifest reads, slowest", reference.health_max_ms,
            loaded.health_max_ms);
  print_row("/health beside planner steps, median", reference.health_steps_ms,
            loaded.health_steps_ms);
  print_row("/health beside planner steps, slowest", reference.health_steps_max_ms,
            loaded.health_steps_max_ms);
  std::printf("  manifest bytes: %zu without hosts, %zu with\n", reference.manifest_bytes,
              loaded.manifest_bytes);
  const korvend::bench::GoalText goal{.unit = " ms", .decimals = 1, .inferred = true};
  korvend::bench::goal_at_most("slowest GET /health beside manifest reads with hosts",
                               loaded.health_max_ms, kGoalHealthMs, goal);
  korvend::bench::goal_at_most("slowest GET /health beside planner steps with hosts",
                               loaded.health_steps_max_ms, kGoalHealthMs, goal);
  curl_global_cleanup();
  return 0;
}
