// Durable session events through the event bus, beside the bare SQLite
// insert of the same rows.
//
//   event_bus_bench [EVENTS [SUBSCRIBERS,...]]
//                   (default 20000 events per configuration; 0,1,100, then 1
//                   with 50 slow model calls in flight)
//
// Prints, measured in one run on fresh temporary stores:
//   - the bare insert rate: the same event_json rows inserted with one
//     prepared statement, one BEGIN/COMMIT per row, WAL, synchronous NORMAL,
//     on SQLite's own VFS;
//   - for 0, 1 and 100 live SSE subscribers (each a session stream body read
//     by its own task, as a client connection drives it): events per second
//     through publish_session_event from one producer into one session, the
//     ratio to the bare rate, and the time from the publish call to the frame
//     reaching each subscriber (median and 99th percentile over every
//     subscriber and event), the 99th percentile of the publish calls
//     themselves, with the frames lost to lag if any;
//   - the same with 1 subscriber while 50 model calls are in flight (a
//     scripted provider on loopback holding each answer): the publish p99
//     beside the one without them tells whether slow transfers hold up
//     store work;
//   - the blocking-pool and serial-thread round trips of an empty job: what
//     a durable publish adds to its insert when the store's connection is
//     busy and the append is handed over (otherwise the append runs on the
//     publisher's own thread).
// The goal, a goal line for each row of one subscriber (with and without the
// slow calls): durable publishes at least 0.8 of the bare rate.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "base/src/net/async_send.hpp"
#include "base/src/net/http_client.hpp"
#include "bench/bare_sqlite.hpp"
#include "bench/goal_line.hpp"
#include "core/src/llm/config.hpp"
#include "core/src/settings/settings.hpp"
#include "daemon/src/config/data_dir.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/service.hpp"
#include "daemon/src/events/streams.hpp"
#include "daemon/src/startup/build_app_state.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/session_events.hpp"
#include "daemon/src/store/store.hpp"
#include "tests/support/fake_provider.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvend;
using namespace korvend::daemon;
using Clock = std::chrono::steady_clock;

constexpr char kSession[] = "bench-session";
constexpr double kGoalOfBare = 0.8;  // see above

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "event_bus_bench: %s\n", what.c_str());
  std::exit(1);
}

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "korvend-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  return pattern;
}

nlohmann::json event_at(int i) {
  return {{"type", "text"},
          {"content", "The quick brown fox jumps over the lazy dog, event number " +
                          std::to_string(i) + " of the benchmark run."}};
}

void add_session_row(const store::Store& s) {
  Result<std::int64_t> done = store::with_connection(s, [](store::Connection& conn) {
    return conn.execute(
        "INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) VALUES (?1, 'open', 1, 1)",
        kSession);
  });
  if (!done) die(done.error().message());
}

// Microseconds of one blocking-pool round trip with an empty job: what a
// hand-off to that pool adds to a store job.
double pool_round_trip_us(int n) {
  Runtime rt;
  auto body = [n]() -> boost::asio::awaitable<double> {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto job = [] { return 0; };
      co_await run_blocking(job);
    }
    std::chrono::duration<double, std::micro> took = Clock::now() - start;
    co_return took.count() / n;
  };
  return rt.block_on(body());
}

// Microseconds of one round trip to the runtime's serial thread with an empty
// job, one job right after the other: what the bus pays on top of its store
// work when the store's connection is busy and the append is handed over.
double serial_round_trip_us(int n) {
  Runtime rt;
  auto body = [n]() -> boost::asio::awaitable<double> {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto job = [] { return 0; };
      co_await run_serial(job);
    }
    std::chrono::duration<double, std::micro> took = Clock::now() - start;
    co_return took.count() / n;
  };
  return rt.block_on(body());
}

// Events per second through append_session_event called on this thread: the
// store's own cost (numbering, serialising, the insert) without the bus.
double direct_append_rate(const fs::path& dir, int n) {
  store::Store s;
  s.set_path(dir / "direct.sqlite");
  add_session_row(s);
  auto start = Clock::now();
  for (int i = 1; i <= n; ++i) {
    nlohmann::json event = event_at(i);
    event["v"] = 1;
    event["session_id"] = kSession;
    if (!store::append_session_event(s, kSession, std::move(event))) die("append failed");
  }
  std::chrono::duration<double> took = Clock::now() - start;
  return n / took.count();
}

// Rows per second of the bare insert.
double bare_insert_rate(const fs::path& dir, int n) {
  store::Store s;
  s.set_path(dir / "bare.sqlite");
  add_session_row(s);
  std::vector<std::string> texts;
  texts.reserve(n);
  for (int i = 1; i <= n; ++i) {
    nlohmann::json event = event_at(i);
    event["seq"] = i;
    event["session_id"] = kSession;
    event["v"] = 1;
    texts.push_back(json::compact(event));
  }
  korvend::bench::BareSqlite db(dir / "bare.sqlite");
  const std::string session = kSession;
  double seconds = db.commit_rows_one_by_one(
      "INSERT INTO session_events(session_id, seq, ts_ms, event_json) VALUES (?1, ?2, ?3, ?4)",
      texts.size(), [&texts, &session](sqlite3_stmt* stmt, std::size_t i) {
        using korvend::bench::BareSqlite;
        const auto seq = static_cast<std::int64_t>(i + 1);
        BareSqlite::bind_value(stmt, 1, session);
        BareSqlite::bind_value(stmt, 2, seq);
        BareSqlite::bind_value(stmt, 3, std::int64_t{1700000000000} + seq);
        BareSqlite::bind_value(stmt, 4, texts[i]);
      });
  return n / seconds;
}

struct BusResult {
  double rate = 0;
  double p50_us = 0;
  double p99_us = 0;
  double publish_p99_us = 0;
  std::uint64_t frames = 0;
  std::uint64_t lag_frames = 0;
};

// Reads one subscriber's stream body until it ends, timing each frame that
// carries a stored event against the moment its publish began.
boost::asio::awaitable<void> drive(std::shared_ptr<http::BodyStream> body,
                                   const std::vector<std::atomic<std::int64_t>>& started,
                                   std::vector<std::int64_t>& latencies_ns,
                                   std::atomic<std::uint64_t>& lag_frames,
                                   std::atomic<int>& running) {
  for (;;) {
    std::optional<std::string> frame = co_await body->next();
    if (!frame) break;
    const std::int64_t now = Clock::now().time_since_epoch().count();
    // Frames ready together arrive in one chunk.
    for (std::size_t at = frame->find("lagged by"); at != std::string::npos;
         at = frame->find("lagged by", at + 1)) {
      ++lag_frames;
    }
    for (std::size_t id = frame->find("\nid: "); id != std::string::npos;
         id = frame->find("\nid: ", id + 1)) {
      std::size_t seq = std::strtoull(frame->c_str() + id + 5, nullptr, 10);
      if (seq < started.size()) latencies_ns.push_back(now - started[seq].load());
    }
  }
  --running;
}

// The value at quantile `q` of `values` (reordered), in microseconds.
double quantile_us(std::vector<std::int64_t>& values, double q) {
  if (values.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(q * (values.size() - 1));
  std::nth_element(values.begin(), values.begin() + k, values.end());
  return values[k] / 1000.0;
}

BusResult bus_rate(const fs::path& dir, int n, int subscribers, int slow_calls) {
  Runtime rt;
  AppState state = build_app_state(dir / "plugins", nullptr, data_paths(dir), std::nullopt, {});
  state.store.set_path(dir / store::kDatabaseFileName);
  add_session_row(state.store);

  std::vector<std::atomic<std::int64_t>> started(n + 1);
  std::vector<std::vector<std::int64_t>> latencies(subscribers);
  std::atomic<std::uint64_t> lag_frames{0};
  std::atomic<int> running{subscribers};
  for (int i = 0; i < subscribers; ++i) {
    latencies[i].reserve(n);
    auto rx = subscribe_session_events(state, kSession);
    SessionStreamInputs in;
    in.session_id = kSession;
    in.receiver = std::move(rx);
    rt.spawn(drive(session_stream(std::move(in)), started, latencies[i], lag_frames, running));
  }

  // Model calls whose answers the provider holds back for the whole run.
  std::optional<testing::FakeProvider> provider;
  std::shared_ptr<net::HttpClient> client;
  std::atomic<int> calls_running{0};
  if (slow_calls > 0) {
    provider.emplace();
    provider->set_default(
        "/slow", testing::FakeAnswer::json(200, {{"ok", true}}).after(std::chrono::minutes(10)));
    Result<std::shared_ptr<net::HttpClient>> made = net::HttpClient::create({});
    if (!made) die(made.error().message());
    client = *made;
    const std::string url = provider->base_url() + "/slow";
    for (int i = 0; i < slow_calls; ++i) {
      ++calls_running;
      rt.spawn([](std::shared_ptr<net::HttpClient> c, std::string u,
                  std::atomic<int>& running) -> boost::asio::awaitable<void> {
        net::HttpRequest request = net::client_post(u);
        co_await net::send_async(*c, request);
        --running;
      }(client, url, calls_running));
    }
    if (!provider->wait_for_requests(slow_calls, std::chrono::seconds(30))) {
      die("the slow model calls did not reach the provider");
    }
  }

  std::vector<std::int64_t> publish_ns(n);
  auto produce = [&]() -> boost::asio::awaitable<double> {
    auto start = Clock::now();
    for (int i = 1; i <= n; ++i) {
      nlohmann::json event = event_at(i);
      const auto begun = Clock::now();
      started[i] = begun.time_since_epoch().count();
      Result<nlohmann::json> out =
          co_await publish_session_event(state, kSession, std::move(event));
      publish_ns[i - 1] = (Clock::now() - begun).count();
      if (!out) die("an event was not stored: " + out.error().joined());
      if (!out->contains("seq")) die("an event was not stored");
    }
    std::chrono::duration<double> took = Clock::now() - start;
    co_return n / took.count();
  };
  BusResult result;
  result.rate = rt.block_on(produce());
  result.publish_p99_us = quantile_us(publish_ns, 0.99);
  // Dropping the provider drops its connections: the held calls end.
  provider.reset();
  while (calls_running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Closing the channel ends every stream once it has read what is left.
  {
    std::lock_guard lock(state.events->session_channels.mu);
    state.events->session_channels.map.clear();
  }
  while (running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<std::int64_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  result.frames = all.size();
  result.lag_frames = lag_frames.load();
  result.p50_us = quantile_us(all, 0.50);
  result.p99_us = quantile_us(all, 0.99);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  log::init_logging_from(std::string());  // no log records
  fs::path root = make_temp_dir();

  const double bare = bare_insert_rate(root / "bare", n);
  std::printf("events per configuration: %d\n", n);
  std::printf(
      "bare SQLite insert (1 txn/row, WAL, synchronous NORMAL): %10.0f rows/s (%.1f us/row)\n",
      bare, 1e6 / bare);
  const double direct = direct_append_rate(root / "direct", n);
  std::printf(
      "append_session_event on the calling thread:            %10.0f rows/s (%.1f us/row)\n",
      direct, 1e6 / direct);
  std::printf("blocking-pool round trip, empty job:                    %10.1f us\n",
              pool_round_trip_us(n));
  std::printf("serial-thread round trip, empty job:                    %10.1f us\n",
              serial_round_trip_us(n));
  std::printf("%-16s %10s %8s %10s %10s %12s %12s %8s\n", "subscribers", "events/s", "of bare",
              "p50 (us)", "p99 (us)", "publish p99", "frames timed", "lag");
  struct Configuration {
    int subscribers;
    int slow_calls;
  };
  std::vector<Configuration> configurations;
  if (argc > 2) {
    for (const char* at = argv[2]; *at != '\0';) {
      char* end = nullptr;
      configurations.push_back({static_cast<int>(std::strtol(at, &end, 10)), 0});
      if (end == at) die("SUBSCRIBERS is a comma-separated list of counts");
      at = *end == ',' ? end + 1 : end;
    }
  } else {
    configurations = {{0, 0}, {1, 0}, {100, 0}, {1, 50}};
  }
  double quiet_publish_p99 = 0;
  std::vector<std::pair<std::string, double>> goals;  // one-subscriber rows: figure, of bare
  for (const Configuration& c : configurations) {
    BusResult r = bus_rate(root / fmt::format("bus{}-{}", c.subscribers, c.slow_calls), n,
                           c.subscribers, c.slow_calls);
    std::string label = c.slow_calls > 0
                            ? fmt::format("{}+{} slow calls", c.subscribers, c.slow_calls)
                            : std::to_string(c.subscribers);
    std::printf("%-16s %10.0f %7.0f%% %10.1f %10.1f %12.1f %12llu %8llu\n", label.c_str(), r.rate,
                100.0 * r.rate / bare, r.p50_us, r.p99_us, r.publish_p99_us,
                static_cast<unsigned long long>(r.frames),
                static_cast<unsigned long long>(r.lag_frames));
    if (c.slow_calls == 0 && c.subscribers == 1) quiet_publish_p99 = r.publish_p99_us;
    if (c.subscribers == 1) {
      goals.emplace_back(c.slow_calls > 0
                             ? fmt::format("durable publishes/s, 1 subscriber, {} slow "
                                           "model calls in flight,",
                                           c.slow_calls)
                             : "durable publishes/s, 1 subscriber,",
                         r.rate / bare);
    }
    if (c.slow_calls > 0 && quiet_publish_p99 > 0) {
      std::printf("publish p99 with %d slow calls in flight: %.2f times the p99 without\n",
                  c.slow_calls, r.publish_p99_us / quiet_publish_p99);
    }
  }
  for (const auto& [figure, of_bare] : goals) {
    korvend::bench::goal_at_least(figure, of_bare, kGoalOfBare,
                                  {.unit = "x", .reference = "the bare insert's"});
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
