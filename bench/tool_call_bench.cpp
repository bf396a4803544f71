// Audited tool calls through execute_recorded_tool_call on the memory connector,
// beside the bare SQLite insert of the same audit rows.
//
//   tool_call_bench [CALLS]   (default 20000)
//
// Prints, measured in one run on fresh temporary data directories:
//   - the bare insert rate: the audit chain rows of as many tool calls
//     (stream, ts_ms, prev_hash, curr_hash, payload_json, computed
//     beforehand) inserted with one prepared statement, one BEGIN/COMMIT per
//     row, WAL, synchronous NORMAL, on SQLite's own VFS;
//   - audited calls per second through execute_recorded_tool_call from one task (the
//     kill-switch read, the memory search, the journal line, the chain row),
//     with an empty memory and with 1,000 memories, and the ratio to the bare
//     rate;
//   - the same with 8 tasks calling at once;
//   - the parts of one call on the calling thread: the journal append alone,
//     append_audit_chain alone (the call's row, then its journal line), the
//     same append on a stream no journal mirrors (the row without a line: the
//     work 5b4ec90's append did, which left the line to the executor), and
//     the round trip of an empty job to the blocking pool and to the serial
//     thread.
// The goal, inferred from the event bus's against the same kind of bare
// insert (none was set for this benchmark): audited calls at least 0.8 of
// the bare rate, a goal line for each row.
//
// The goal of append_audit_chain alone: no dearer than at 5b4ec90, before
// the journals' lines were written after the commit that stores their rows
// (which added to each append the line's writing and the journal's mark).
// A benchmark can only compare with what it runs itself, so the goal is the
// append's time per row against the bare insert's in the same run, at most
// kAppendGoalOfBare: the median of that ratio for the 5b4ec90 build of this
// benchmark on the development machine (8 cores, loaded by other builds;
// 11 runs of `tool_call_bench 3000`, each alternated with runs of the
// builds compared with it; the runs' ratios went from 0.35 to 0.94, so one
// run's line says little: compare medians of alternated runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "bench/bare_sqlite.hpp"
#include "bench/goal_line.hpp"
#include "core/src/llm/config.hpp"
#include "core/src/records/journal.hpp"
#include "core/src/settings/settings.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/config/data_dir.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/memory/service.hpp"
#include "daemon/src/startup/build_app_state.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/store.hpp"
#include "daemon/src/tools/executor.hpp"
#include "daemon/src/tools/tool_audit.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace korvend;
using namespace korvend::daemon;
using Clock = std::chrono::steady_clock;

constexpr double kGoalOfBare = 0.8;  // inferred: audited calls/s against the bare insert rate
// append_audit_chain's microseconds per row against the bare insert's: 5b4ec90's (see the top).
constexpr double kAppendGoalOfBare = 0.51;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tool_call_bench: %s\n", what.c_str());
  std::exit(1);
}

stdfs::path make_temp_dir() {
  std::string pattern = (stdfs::temp_directory_path() / "korvend-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  return pattern;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

ToolCallRequest memory_call(int i) {
  return {.connector_id = kMemoryConnector,
          .tool_name = "memory_search",
          .tool_call_id = "call-" + std::to_string(i),
          .session_id = "bench-session",
          .args = {{"query", "funding rate " + std::to_string(i % 97)}, {"limit", 5}},
          .decision = records::PermissionDecision::kAllow,
          .execution_class = records::ToolOwnershipClass::kConnectorOwned,
          .execution_policy = records::ExecutionPolicy::kAuto};
}

// The audit record of call i as the executor would build it for an empty
// result.
records::ToolAuditRecord record_of(int i) {
  Result<ToolCallResult> outcome = ToolCallResult{{{"hits", nlohmann::json::array()}, {"ok", true}},
                                                  records::ToolResultStatus::kOk};
  return build_tool_audit_record(memory_call(i), kSourceConnectorInvoke, "allow", std::nullopt,
                                 outcome);
}

AppState make_state(const stdfs::path& dir) {
  AppState state = build_app_state(dir / "plugins", nullptr, data_paths(dir), std::nullopt, {});
  state.store.set_path(dir / store::kDatabaseFileName);
  if (!store::ensure_open(state.store)) die("store did not open");
  return state;
}

void seed_memories(Runtime& rt, AppState& state, int count) {
  const char* words[] = {"funding", "rate", "btc", "eth",   "basis", "spread", "open", "interest",
                         "volume",  "gold", "oil", "index", "yield", "curve",  "note", "alert"};
  auto seed = [&]() -> boost::asio::awaitable<void> {
    auto store = co_await state.memory->lock();
    for (int i = 0; i < count; ++i) {
      memory::MemoryEntry e;
      e.id = "m" + std::to_string(i);
      e.namespace_ = "notes";
      e.content = std::string(words[i % 16]) + " " + words[(i / 16) % 16] + " " +
                  words[(i / 7) % 16] + " observation " + std::to_string(i);
      e.metadata = nlohmann::json::object();
      e.created_at_ms = 1700000000000 + i;
      store->entries.push_back(std::move(e));
    }
  };
  rt.block_on(seed());
}

// Rows per second of the bare insert of `rows` precomputed chain rows.
double bare_insert_rate(const stdfs::path& dir, int n) {
  store::Store s;
  s.set_path(dir / store::kDatabaseFileName);
  struct Row {
    std::int64_t ts_ms;
    std::string prev_hash, curr_hash, payload;
  };
  std::vector<Row> rows;
  rows.reserve(n);
  std::string prev;
  for (int i = 0; i < n; ++i) {
    records::ToolAuditRecord record = record_of(i);
    Row row{record.timestamp_ms, prev, "",
            json::compact(records::tool_audit_record_to_json(record))};
    row.curr_hash = chain_hash(row.prev_hash, "tool_call", row.ts_ms, row.payload);
    prev = row.curr_hash;
    rows.push_back(std::move(row));
  }
  if (!store::ensure_open(s)) die("reference store did not open");
  korvend::bench::BareSqlite db(dir / store::kDatabaseFileName);
  double seconds = db.commit_rows_one_by_one(
      "INSERT INTO audit(stream, ts_ms, prev_hash, curr_hash, payload_json) VALUES "
      "('tool_call', ?1, ?2, ?3, ?4)",
      rows.size(), [&rows](sqlite3_stmt* stmt, std::size_t i) {
        using korvend::bench::BareSqlite;
        BareSqlite::bind_value(stmt, 1, rows[i].ts_ms);
        BareSqlite::bind_value(stmt, 2, rows[i].prev_hash);
        BareSqlite::bind_value(stmt, 3, rows[i].curr_hash);
        BareSqlite::bind_value(stmt, 4, rows[i].payload);
      });
  return n / seconds;
}

boost::asio::awaitable<void> counted(boost::asio::awaitable<void> task, std::latch& done) {
  co_await std::move(task);
  done.count_down();
}

// Audited calls per second from `tasks` tasks calling at once, `n` calls in
// all, over `memories` seeded memories.
double executor_rate(const stdfs::path& dir, int n, int tasks, int memories) {
  Runtime rt;
  AppState state = make_state(dir);
  seed_memories(rt, state, memories);
  auto caller = [&state](int first, int step, int n) -> boost::asio::awaitable<void> {
    for (int i = first; i < n; i += step) {
      RecordedToolCall r =
          co_await execute_recorded_tool_call(state, kSourceConnectorInvoke, memory_call(i));
      if (!r.outcome || r.outcome->status != records::ToolResultStatus::kOk || r.missing_record) {
        die("a call failed");
      }
    }
  };
  auto start = Clock::now();
  if (tasks == 1) {
    rt.block_on(caller(0, 1, n));
  } else {
    std::latch done(tasks);
    for (int t = 0; t < tasks; ++t) rt.spawn(counted(caller(t, tasks, n), done));
    done.wait();
  }
  double rate = n / seconds_since(start);
  // Every call left its chain row.
  Result<std::int64_t> rows = store::with_connection(state.store, [](store::Connection& conn) {
    auto count = conn.prepare("SELECT count(*) FROM audit WHERE stream = 'tool_call'");
    if (!count) return Result<std::int64_t>(std::unexpect, count.error());
    auto got =
        store::collect_rows(*count, [](const store::Statement& r) { return r.column_integer(0); });
    if (!got) return Result<std::int64_t>(std::unexpect, got.error());
    return Result<std::int64_t>(got->front());
  });
  if (!rows || *rows != n) die("chain rows missing");
  return rate;
}

// Microseconds of one round trip to the blocking pool and to the serial
// thread with an empty job: the floor every audited call pays on top of its
// store and file work.
std::pair<double, double> round_trips_us(int n) {
  Runtime rt;
  auto body = [n]() -> boost::asio::awaitable<std::pair<double, double>> {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto job = [] { return 0; };
      co_await run_blocking(job);
    }
    double pool = seconds_since(start) * 1e6 / n;
    start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto job = [] { return 0; };
      co_await run_serial(job);
    }
    co_return std::pair{pool, seconds_since(start) * 1e6 / n};
  };
  return rt.block_on(body());
}

// Microseconds per call of the parts of one audited call, on the calling
// thread.
struct PartCosts {
  double journal_us = 0;  // the journal line appended alone
  double chain_us = 0;    // append_audit_chain of the call's record, its line written after
  // append_audit_chain of the same payloads on a stream no journal mirrors:
  // the row and its commit without a line, the work 5b4ec90's append did.
  double unjournaled_us = 0;
};

PartCosts part_costs_us(const stdfs::path& dir, int n) {
  std::vector<records::ToolAuditRecord> records;
  for (int i = 0; i < n; ++i) records.push_back(record_of(i));
  auto chain_append_us = [&records, n](AppState& state, std::string_view stream) {
    const auto start = Clock::now();
    for (const records::ToolAuditRecord& r : records) {
      if (!append_audit_chain(state.store, stream, records::tool_audit_record_to_json(r))) {
        die("chain append failed");
      }
    }
    return seconds_since(start) * 1e6 / n;
  };
  PartCosts costs;
  {
    AppState state = make_state(dir);
    const auto start = Clock::now();
    for (const records::ToolAuditRecord& r : records) {
      if (!records::append_journal_record(state.config->tool_audit_path, r)) die("append failed");
    }
    costs.journal_us = seconds_since(start) * 1e6 / n;
    costs.chain_us = chain_append_us(state, "tool_call");
  }
  // A store of its own, so that both chains start empty.
  AppState unjournaled = make_state(dir / "unjournaled");
  costs.unjournaled_us = chain_append_us(unjournaled, "memory_write");
  return costs;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  log::init_logging_from(std::string());  // no log records
  stdfs::path root = make_temp_dir();

  const double bare = bare_insert_rate(root / "bare", n);
  std::printf("calls per configuration: %d\n", n);
  std::printf(
      "bare SQLite insert of the audit rows (1 txn/row, WAL, synchronous NORMAL): %9.0f "
      "rows/s (%.1f us/row)\n",
      bare, 1e6 / bare);
  const PartCosts parts = part_costs_us(root / "parts", n);
  const double chain_us = parts.chain_us;
  std::printf("journal line append alone: %.1f us; append_audit_chain alone: %.1f us\n",
              parts.journal_us, chain_us);
  std::printf("append_audit_chain on a stream no journal mirrors (no line): %.1f us\n",
              parts.unjournaled_us);
  auto [pool_us, serial_us] = round_trips_us(n);
  std::printf("round trip with an empty job: blocking pool %.1f us; serial thread %.1f us\n",
              pool_us, serial_us);
  std::printf("%-8s %-10s %12s %10s %10s\n", "tasks", "memories", "calls/s", "us/call", "of bare");
  std::vector<std::pair<std::string, double>> goals;  // figure, of bare
  for (int tasks : {1, 8}) {
    for (int memories : {0, 1000}) {
      stdfs::path dir = root / ("exec" + std::to_string(tasks) + "_" + std::to_string(memories));
      double rate = executor_rate(dir, n, tasks, memories);
      std::printf("%-8d %-10d %12.0f %10.1f %9.0f%%\n", tasks, memories, rate, 1e6 / rate,
                  100.0 * rate / bare);
      goals.emplace_back("audited calls/s, " + std::to_string(tasks) + " task(s), " +
                             std::to_string(memories) + " memories,",
                         rate / bare);
    }
  }
  bench::goal_at_most("append_audit_chain alone, time per row,", chain_us * bare / 1e6,
                      kAppendGoalOfBare,
                      {.unit = "x", .reference = "the bare insert's, as at 5b4ec90"});
  for (const auto& [figure, of_bare] : goals) {
    bench::goal_at_least(figure, of_bare, kGoalOfBare,
                         {.unit = "x", .reference = "the bare insert's", .inferred = true});
  }
  std::error_code ignored;
  stdfs::remove_all(root, ignored);
  return 0;
}
