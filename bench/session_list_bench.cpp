// Session list reads through the daemon binary over loopback, with a small
// store and with a large one in the same run.
//
//   session_list_bench [ROUNDS]   (default 200 calls per figure)
//
// A daemon is started on a temporary data directory. First the store holds
// 10 sessions and GET /api/sessions is timed; then it holds 10,000 (nine in
// ten unfinished, one in ten with a checkpoint) plus one session of 10,000
// stored events, and GET /api/sessions is timed again, beside the
// incomplete-session list and the event list, each as one whole answer (at
// most 500 sessions for the incomplete list) and as the default page; the
// session list is also timed with pages of 10 at both sizes. Each
// figure is the median time of one call (a new loopback connection each,
// as a plain client makes) and the size of its answer. The goal: the session
// list at 10,000 sessions within 2x of the list at 10 (its goal line last).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/goal_line.hpp"
#include "bench/round_stats.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/sqlite_file.hpp"

namespace {

using namespace korvend::testing;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "session_list_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Figure {
  double median_ms = 0;
  std::size_t bytes = 0;
};

Figure time_get(const DaemonProcess& daemon, const std::string& path, int rounds) {
  std::vector<double> ms;
  Figure figure;
  // Untimed calls first: the store's caches and the daemon's threads warm.
  for (int r = 0; r < std::min(rounds, 5); ++r)
    daemon.api_call("GET", path, {}, std::chrono::seconds(60));
  for (int r = 0; r < rounds; ++r) {
    Clock::time_point start = Clock::now();
    HttpResult answer = daemon.api_call("GET", path, {}, std::chrono::seconds(60));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (answer.status != 200) die(path + ": " + std::to_string(answer.status) + " " + answer.body);
    figure.bytes = answer.body.size();
  }
  figure.median_ms = korvend::bench::median(ms);
  return figure;
}

void print(const char* what, const Figure& figure) {
  std::printf("  %-44s %9.2f ms %10zu bytes\n", what, figure.median_ms, figure.bytes);
}

// Sessions `from` to `to` - 1, made in one transaction.
void add_sessions(SqliteFile& db, int from, int to) {
  std::string sql = "BEGIN;";
  for (int i = from; i < to; ++i) {
    std::string id = "'bench-" + std::to_string(i) + "'";
    std::string status = i % 10 == 0 ? "'completed'" : "'open'";
    sql += "INSERT INTO sessions(id, status, goal, created_at_ms, updated_at_ms) VALUES (" + id +
           ", " + status + ", 'a goal of some words', " + std::to_string(1000 + i) + ", " +
           std::to_string(2000 + i) + ");";
    if (i % 10 == 1) {
      sql += "INSERT INTO checkpoints(session_id, ts_ms, checkpoint_json) VALUES (" + id + ", " +
             std::to_string(3000 + i) + ", '{\"step\":1}');";
    }
  }
  db.exec(sql + "COMMIT;");
}

void add_events(SqliteFile& db, const std::string& session, int count) {
  std::string sql =
      "BEGIN;INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) VALUES ('" + session +
      "', 'completed', 0, 0);";
  for (int seq = 1; seq <= count; ++seq) {
    sql += "INSERT INTO session_events VALUES ('" + session + "', " + std::to_string(seq) + ", " +
           std::to_string(5000 + seq) + ", '{\"content\":\"a sentence of the answer, number " +
           std::to_string(seq) +
           ", as a model would stream it out in pieces\",\"type\":\"text\",\"v\":1}');";
  }
  db.exec(sql + "COMMIT;");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds < 1) die("usage: session_list_bench [ROUNDS]");

  DaemonProcess daemon;
  if (!daemon.wait_ready()) die("daemon did not start: " + daemon.stderr_text());
  // The store is made on first use.
  if (daemon.api_call("GET", "/api/sessions").status != 200) die("first list failed");
  SqliteFile db(daemon.data_dir() / "korvend.sqlite");

  add_sessions(db, 0, 10);
  Figure small = time_get(daemon, "/api/sessions", rounds);
  Figure small_page = time_get(daemon, "/api/sessions?limit=10", rounds);
  add_sessions(db, 10, 10000);
  add_events(db, "bench-events", 10000);
  Figure large = time_get(daemon, "/api/sessions", rounds);
  Figure large_page = time_get(daemon, "/api/sessions?limit=10", rounds);

  std::printf("session lists through the daemon, median of %d calls\n", rounds);
  print("GET /api/sessions, 10 sessions", small);
  print("GET /api/sessions, 10,000 sessions", large);
  print("GET /api/sessions?limit=10, 10 sessions", small_page);
  print("GET /api/sessions?limit=10, 10,000 sessions", large_page);
  print("GET /api/sessions/incomplete (default page)",
        time_get(daemon, "/api/sessions/incomplete", rounds));
  print("GET /api/sessions/incomplete?limit=500",
        time_get(daemon, "/api/sessions/incomplete?limit=500", rounds));
  int event_rounds = std::max(rounds / 10, 1);
  print("GET .../events, 10,000 events (all)",
        time_get(daemon, "/api/sessions/bench-events/events", event_rounds));
  print("GET .../events?limit=500",
        time_get(daemon, "/api/sessions/bench-events/events?limit=500", rounds));
  print("GET .../events?after_seq=9500&limit=500",
        time_get(daemon, "/api/sessions/bench-events/events?after_seq=9500&limit=500", rounds));
  // The default page holds 10 rows of the small store and 100 of the large
  // one; with pages of one size only the store's growth is left.
  std::printf("  10,000 / 10 sessions, pages of 10            %9.2f\n",
              large_page.median_ms / small_page.median_ms);
  korvend::bench::goal_at_most("GET /api/sessions at 10,000 sessions",
                               large.median_ms / small.median_ms, 2,
                               {.unit = "x", .reference = "its time at 10"});
  return 0;
}
