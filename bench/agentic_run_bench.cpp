// A scripted agentic run through the daemon binary, beside a reference of
// its unavoidable work measured in the same run.
//
//   agentic_run_bench [STEPS [RUNS]]   (default 20 steps, 5 runs)
//
// A daemon is started on a temporary data directory with the "regular"
// profile on the scripted fake model provider (OpenAI style, streamed
// answers). Each run posts one message to a new session whose model answers
// STEPS tool steps (one memory_search each) and then a text; it is timed from
// the 202 answer to the `done` frame on the session's stream, which was
// opened before the post. The reference of each run is the sum of
//   - the same STEPS + 1 provider answers fetched one after another by a
//     plain libcurl client posting the request bodies the daemon sent (the
//     conversation and the tools grow with each step, and the provider reads
//     them whole), and
//   - the bare SQLite inserts of the rows the run stored (its events,
//     messages, checkpoints and audit-chain rows), one prepared statement
//     per table and one BEGIN/COMMIT per row, WAL, synchronous NORMAL, on
//     SQLite's own VFS.
// Prints the medians over the runs and the ratio of the run to the
// reference.
//
// With KORVEND_BASE_DAEMON_BINARY naming a second binary (the base of a
// change), both daemons run, each on its own fake provider and data
// directory, and each round is a pair: one run on each, the first of the
// pair swapped every round so drift on the machine falls on both alike, and
// each run with its own reference measured right after it. Prints, for each
// binary, the median and range of its per-run ratio of run to reference and
// its median times, and in how many pairs KORVEND_DAEMON_BINARY lost (its
// ratio, and its time from 202 to done, higher than the base's).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_sqlite.hpp"
#include "bench/bench_daemon.hpp"
#include "bench/timed_run.hpp"
#include "daemon/src/store/store.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace korvend;
using namespace korvend::testing;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "agentic_run_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Each step is a streamed answer asking for one memory_search, with usage.
void script(FakeProvider& fake, int steps) {
  for (int i = 0; i < steps; ++i) {
    const std::string n = std::to_string(i);
    fake.enqueue(
        kOpenAiChatPath,
        openai_tool_calls_stream(
            {{"call_" + n, "memory_search", json{{"query", "funding rate " + n}}}}, 400 + i, 20));
  }
  fake.enqueue(kOpenAiChatPath, openai_text_stream({"All ", "steps ", "done."}, 900, 12));
}

// The bodies of the chat requests after the first `seen` ones.
std::vector<std::string> chat_bodies(const FakeProvider& fake, std::size_t seen) {
  std::vector<std::string> bodies;
  std::vector<ReceivedRequest> requests = fake.requests_to(kOpenAiChatPath);
  for (std::size_t i = seen; i < requests.size(); ++i) bodies.push_back(requests[i].body);
  return bodies;
}

// Milliseconds of fetching the run's provider answers with a plain client
// posting the run's request bodies.
double fetch_answers(FakeProvider& fake, int steps, const std::vector<std::string>& bodies) {
  script(fake, steps);
  auto start = Clock::now();
  for (const std::string& body : bodies) {
    HttpResult r = http_call("POST", fake.base_url() + kOpenAiChatPath,
                             {"Content-Type: application/json"}, body);
    if (r.status != 200 || r.body.find("[DONE]") == std::string::npos) die("provider fetch");
  }
  return ms_between(start, Clock::now());
}

struct StoredRows {
  std::vector<std::vector<std::optional<std::string>>> events, messages, checkpoints, audit;
  std::size_t count() const {
    return events.size() + messages.size() + checkpoints.size() + audit.size();
  }
};

// The rows the run of `session` stored; audit rows are those after
// `audit_before`. Waits until the background appends (memory write-backs,
// plan transitions) have settled.
StoredRows stored_rows(const DaemonProcess& daemon, const std::string& session,
                       const std::string& audit_before) {
  SqliteFile db(daemon.data_dir() / "korvend.sqlite");
  std::string where = "WHERE session_id = '" + session + "'";
  StoredRows rows;
  std::size_t last = 0;
  for (int settle = 0; settle < 200; ++settle) {
    rows.audit = db.rows(
        "SELECT stream, ts_ms, prev_hash, curr_hash, payload_json FROM audit "
        "WHERE id > " +
        audit_before + " ORDER BY id");
    if (settle > 5 && rows.audit.size() == last) break;
    last = rows.audit.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rows.events = db.rows("SELECT session_id, seq, ts_ms, event_json FROM session_events " + where);
  rows.messages = db.rows(
      "SELECT session_id, seq, role, kind, content_json, tool_call_id, tool_name, usage_json, "
      "ts_ms, tool_use_blocks_json, thinking_blocks_json FROM messages " +
      where);
  rows.checkpoints = db.rows("SELECT session_id, ts_ms, checkpoint_json FROM checkpoints " + where);
  return rows;
}

// Milliseconds of inserting the rows into a fresh store on SQLite's own VFS,
// one transaction per row.
double bare_inserts(const stdfs::path& dir, const StoredRows& rows) {
  store::Store s;
  s.set_path(dir / store::kDatabaseFileName);
  if (!store::ensure_open(s)) die("reference store did not open");
  korvend::bench::BareSqlite db(dir / store::kDatabaseFileName);
  using Table = std::vector<std::vector<std::optional<std::string>>>;
  auto insert_all = [&db](const char* sql, const Table& table) {
    return db.commit_rows_one_by_one(
        sql, table.size(), [&table](sqlite3_stmt* stmt, std::size_t i) {
          for (std::size_t c = 0; c < table[i].size(); ++c) {
            korvend::bench::BareSqlite::bind_value(stmt, static_cast<int>(c + 1), table[i][c]);
          }
        });
  };
  double seconds =
      insert_all(
          "INSERT INTO session_events(session_id, seq, ts_ms, event_json) VALUES (?1, ?2, ?3, ?4)",
          rows.events) +
      insert_all(
          "INSERT INTO messages(session_id, seq, role, kind, content_json, tool_call_id, "
          "tool_name, usage_json, ts_ms, tool_use_blocks_json, thinking_blocks_json) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
          rows.messages) +
      insert_all("INSERT INTO checkpoints(session_id, ts_ms, checkpoint_json) VALUES (?1, ?2, ?3)",
                 rows.checkpoints) +
      insert_all(
          "INSERT INTO audit(stream, ts_ms, prev_hash, curr_hash, payload_json) "
          "VALUES (?1, ?2, ?3, ?4, ?5)",
          rows.audit);
  return seconds * 1000;
}

// One daemon on its own fake provider, and the figures of its runs.
struct Side {
  explicit Side(std::string binary) : daemon({}, std::move(binary)) {}

  FakeProvider fake;
  DaemonProcess daemon;
  std::vector<double> run_ms, fetch_ms, insert_ms;
  std::size_t stored = 0;

  double ratio(std::size_t run) const { return run_ms[run] / (fetch_ms[run] + insert_ms[run]); }
  std::vector<double> ratios() const {
    std::vector<double> all;
    for (std::size_t i = 0; i < run_ms.size(); ++i) all.push_back(ratio(i));
    return all;
  }
  std::vector<double> reference_ms() const {
    std::vector<double> all;
    for (std::size_t i = 0; i < run_ms.size(); ++i) all.push_back(fetch_ms[i] + insert_ms[i]);
    return all;
  }
};

void start(Side& side, const char* name) {
  if (!korvend::bench::restart_on_fake_provider(
          side.daemon, side.fake,
          json{{"goal_decompose", false}, {"agentic_max_iterations", 64}})) {
    die(std::string(name) + " did not start: " + side.daemon.stderr_text());
  }
}

// One scripted run on the side's daemon, then its reference.
void run_once(Side& side, int steps) {
  std::string audit_before = SqliteFile(side.daemon.data_dir() / "korvend.sqlite")
                                 .scalar("SELECT ifnull(max(id), 0) FROM audit");
  script(side.fake, steps);
  const std::size_t seen = side.fake.requests_to(kOpenAiChatPath).size();
  korvend::bench::TimedRun timed =
      korvend::bench::timed_run(side.daemon, "Walk through the funding notes step by step");
  if (!timed.error.empty()) die(timed.error);
  side.run_ms.push_back(timed.ms);
  std::vector<std::string> bodies = chat_bodies(side.fake, seen);
  if (bodies.size() != static_cast<std::size_t>(steps) + 1) {
    die("the run sent " + std::to_string(bodies.size()) + " chat requests");
  }
  StoredRows rows = stored_rows(side.daemon, timed.session_id, audit_before);
  side.stored = rows.count();
  side.fetch_ms.push_back(fetch_answers(side.fake, steps, bodies));
  TempDir reference;
  side.insert_ms.push_back(bare_inserts(reference.path(), rows));
}

void print_single(const Side& side, int steps, int runs) {
  using korvend::bench::median;
  double run = median(side.run_ms), fetch = median(side.fetch_ms), inserts = median(side.insert_ms);
  std::printf("agentic run of %d tool steps (one memory_search each) and an answer, %d runs\n",
              steps, runs);
  std::printf("  run, 202 to done frame        %9.1f ms\n", run);
  std::printf("  reference                     %9.1f ms\n", fetch + inserts);
  std::printf("    provider answers, plain     %9.1f ms (%d answers)\n", fetch, steps + 1);
  std::printf("    bare inserts                %9.1f ms (%zu rows)\n", inserts, side.stored);
  std::printf("  run / reference               %9.2f (goal: at most 2)\n", run / (fetch + inserts));
}

// `format` with up to two doubles, as a table cell.
std::string cell(const char* format, double a, double b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

void print_row(const char* label, const std::string& daemon, const std::string& base,
               const char* note = "") {
  std::printf("  %-32s %14s %14s%s\n", label, daemon.c_str(), base.c_str(), note);
}

void print_pairs(const Side& daemon, const std::string& daemon_binary, const Side& base,
                 const std::string& base_binary, int steps, int pairs) {
  using korvend::bench::median;
  using korvend::bench::percentile;
  std::printf(
      "agentic run of %d tool steps (one memory_search each) and an answer, %d pairs of runs\n"
      "on two daemons in turn, each run beside its own reference\n",
      steps, pairs);
  std::printf("  daemon  %s (KORVEND_DAEMON_BINARY)\n", daemon_binary.c_str());
  std::printf("  base    %s (KORVEND_BASE_DAEMON_BINARY)\n", base_binary.c_str());
  print_row("", "daemon", "base");
  print_row("run / reference, median", cell("%.2f", median(daemon.ratios())),
            cell("%.2f", median(base.ratios())), " (goal: at most 2)");
  auto range = [](const Side& side) {
    return cell("%.2f to %.2f", percentile(side.ratios(), 0), percentile(side.ratios(), 1));
  };
  print_row("  lowest to highest", range(daemon), range(base));
  print_row("run, 202 to done frame, median", cell("%.1f ms", median(daemon.run_ms)),
            cell("%.1f ms", median(base.run_ms)));
  print_row("reference, median", cell("%.1f ms", median(daemon.reference_ms())),
            cell("%.1f ms", median(base.reference_ms())));
  print_row("rows stored by a run", std::to_string(daemon.stored), std::to_string(base.stored));
  int lost_ratio = 0, lost_time = 0;
  for (std::size_t i = 0; i < daemon.run_ms.size(); ++i) {
    if (daemon.ratio(i) > base.ratio(i)) ++lost_ratio;
    if (daemon.run_ms[i] > base.run_ms[i]) ++lost_time;
  }
  std::printf(
      "  pairs the daemon lost: higher run / reference in %d of %d,"
      " longer 202 to done in %d of %d\n",
      lost_ratio, pairs, lost_time, pairs);
}

}  // namespace

int main(int argc, char** argv) {
  int steps = argc > 1 ? std::atoi(argv[1]) : 20;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (steps < 1 || runs < 1) die("usage: agentic_run_bench [STEPS [RUNS]]");
  const char* base_binary = std::getenv("KORVEND_BASE_DAEMON_BINARY");

  Side daemon(daemon_binary());
  start(daemon, "daemon");
  if (base_binary == nullptr || *base_binary == '\0') {
    for (int r = 0; r < runs; ++r) run_once(daemon, steps);
    print_single(daemon, steps, runs);
    std::fprintf(stderr, "%s", daemon.daemon.stderr_text().c_str());
    return 0;
  }

  Side base(base_binary);
  start(base, "base daemon");
  for (int r = 0; r < runs; ++r) {
    Side& first = r % 2 == 0 ? daemon : base;
    Side& second = r % 2 == 0 ? base : daemon;
    run_once(first, steps);
    run_once(second, steps);
  }
  print_pairs(daemon, daemon_binary(), base, base_binary, steps, runs);
  std::fprintf(stderr, "%s%s", daemon.daemon.stderr_text().c_str(),
               base.daemon.stderr_text().c_str());
  return 0;
}
