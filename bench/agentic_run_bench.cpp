// A scripted agentic run through the daemon binary, beside a reference of
// its unavoidable work measured in the same run.
//
//   agentic_run_bench [STEPS [ROUNDS]]   (default 20 steps, 5 rounds)
//   agentic_run_bench --summary FILE     (the figures of the runs in FILE)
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
// change), the daemon and the base run in turn, each on its own fake
// provider and data directory, and beside them a second daemon of the base
// binary, the control: the base against itself (an A/A comparison), which
// shows how far two identical daemons drift apart under the same conditions
// (KORVEND_BENCH_CONTROL=0 leaves it out). Each round runs one run on each
// daemon, in an order that goes through every permutation (two daemons:
// swapped every round), each run with its own reference measured right
// after it. What kept one side ahead of an identical other in earlier
// versions is kept out:
//   - the first runs of a daemon are slow (its caches, its store's pages,
//     the provider's connections): every daemon makes kWarmUpRuns untimed
//     runs, in turn, before the first round;
//   - a daemon works on after its `done` (the frees of its ended stream
//     given back to the system 100 ms later, its log's checkpoint): each run
//     starts only once every daemon has been idle for a while, so no
//     daemon's late work falls into another's run;
//   - the daemons, the benchmark's client and the fake providers share the
//     CPUs: when this program may use two CPUs or more, the daemons run on
//     all but the last and the benchmark's own threads (its client, the
//     providers, the references) on the last, the same for every daemon
//     (KORVEND_BENCH_PLACE=0 leaves the placement to the system).
// Prints, for the daemon and the base (and for the control and the base),
// the median and range of the per-run ratio of run to reference, the median
// times, and in how many rounds the first lost to the base (its ratio, and
// its time from 202 to done, higher than the base's in the same round); then
// the goal line (goal_line.hpp): the daemon no slower than the base, that
// is, the rounds it lost on run / reference at most those the control lost
// to the base plus one round in six (6 of 36, 2 of 12; with the control
// left out, half the rounds, the share an identical binary loses, stands
// for the control's). Alone, the daemon's goal is its run at most 2 x its
// reference.
//
// With KORVEND_BENCH_RUNS_FILE naming a file, the figures of every timed run
// are appended to it, so that the runs of several invocations can be
// summed up with --summary.
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_sqlite.hpp"
#include "bench/bench_daemon.hpp"
#include "bench/goal_line.hpp"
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

// Untimed runs each daemon makes before the first round.
constexpr int kWarmUpRuns = 2;
// Tries of each part of a run's reference, of which the median counts.
constexpr int kReferenceTries = 3;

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

// The figures of the runs of one daemon.
struct Figures {
  std::string binary;
  std::vector<double> run_ms, fetch_ms, insert_ms;
  std::size_t stored = 0;

  double reference(std::size_t run) const { return fetch_ms[run] + insert_ms[run]; }
  double ratio(std::size_t run) const { return run_ms[run] / reference(run); }
  std::vector<double> ratios() const {
    std::vector<double> all;
    for (std::size_t i = 0; i < run_ms.size(); ++i) all.push_back(ratio(i));
    return all;
  }
  std::vector<double> reference_ms() const {
    std::vector<double> all;
    for (std::size_t i = 0; i < run_ms.size(); ++i) all.push_back(reference(i));
    return all;
  }
};

// One daemon on its own fake provider, and the figures of its runs.
struct Side {
  Side(std::string name, std::string binary) : name(std::move(name)), daemon({}, binary) {
    figures.binary = std::move(binary);
  }

  std::string name;
  FakeProvider fake;
  DaemonProcess daemon;
  Figures figures;
};

void start(Side& side) {
  if (!korvend::bench::restart_on_fake_provider(
          side.daemon, side.fake,
          json{{"goal_decompose", false}, {"agentic_max_iterations", 64}})) {
    die(side.name + " did not start: " + side.daemon.stderr_text());
  }
}

// One scripted run on the side's daemon, then its reference; the figures
// are kept when `timed`.
void run_once(Side& side, int steps, bool timed) {
  std::string audit_before = SqliteFile(side.daemon.data_dir() / "korvend.sqlite")
                                 .scalar("SELECT ifnull(max(id), 0) FROM audit");
  script(side.fake, steps);
  const std::size_t seen = side.fake.requests_to(kOpenAiChatPath).size();
  korvend::bench::TimedRun run =
      korvend::bench::timed_run(side.daemon, "Walk through the funding notes step by step");
  if (!run.error.empty()) die(side.name + ": " + run.error);
  std::vector<std::string> bodies = chat_bodies(side.fake, seen);
  if (bodies.size() != static_cast<std::size_t>(steps) + 1) {
    die("the run sent " + std::to_string(bodies.size()) + " chat requests");
  }
  StoredRows rows = stored_rows(side.daemon, run.session_id, audit_before);
  // The reference's parts vary from one try to the next more than the runs
  // do: each is the median of kReferenceTries.
  std::vector<double> fetches, insert_tries;
  for (int i = 0; i < kReferenceTries; ++i) {
    fetches.push_back(fetch_answers(side.fake, steps, bodies));
    TempDir reference;
    insert_tries.push_back(bare_inserts(reference.path(), rows));
  }
  double fetch = korvend::bench::median(fetches);
  double inserts = korvend::bench::median(insert_tries);
  if (!timed) return;
  Figures& f = side.figures;
  f.stored = rows.count();
  f.run_ms.push_back(run.ms);
  f.fetch_ms.push_back(fetch);
  f.insert_ms.push_back(inserts);
}

// The CPU time all threads of the process have used, in nanoseconds.
std::uint64_t cpu_ns(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "schedstat");
    std::uint64_t ns = 0;
    if (stat >> ns) total += ns;
  }
  return total;
}

// Waits (at most two seconds) until the daemons have used less than
// kQuietCpu of CPU time together over the last kQuietWindow.
void wait_until_quiet(const std::vector<Side*>& sides) {
  constexpr auto kStep = std::chrono::milliseconds(5);
  constexpr std::size_t kQuietWindow = 8;      // steps: 40 ms
  constexpr std::uint64_t kQuietCpu = 200000;  // ns: 0.5% of the window
  auto used = [&sides] {
    std::uint64_t total = 0;
    for (const Side* side : sides) total += cpu_ns(side->daemon.pid());
    return total;
  };
  std::vector<std::uint64_t> samples{used()};
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(kStep);
    samples.push_back(used());
    if (samples.size() > kQuietWindow &&
        samples.back() - samples[samples.size() - 1 - kQuietWindow] < kQuietCpu) {
      return;
    }
  }
}

// Where the threads run: the daemons on all but the last of this program's
// CPUs, the program's own threads on the last.
struct Placement {
  bool split = false;
  cpu_set_t daemons{};
  cpu_set_t own{};
};

// Decides the placement and, when the CPUs are split, moves the calling
// thread to the daemons' CPUs, so that the daemons started after it and the
// threads it starts take them; place_own_threads moves the program's
// threads back to its own CPU once the daemons run.
Placement split_cpus() {
  Placement placement;
  const char* place = std::getenv("KORVEND_BENCH_PLACE");
  cpu_set_t all;
  CPU_ZERO(&all);
  if ((place != nullptr && std::string(place) == "0") ||
      ::sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) {
    return placement;
  }
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) last = cpu;
  }
  placement.daemons = all;
  CPU_CLR(last, &placement.daemons);
  CPU_ZERO(&placement.own);
  CPU_SET(last, &placement.own);
  placement.split = ::sched_setaffinity(0, sizeof placement.daemons, &placement.daemons) == 0;
  return placement;
}

void place_own_threads(const Placement& placement) {
  if (!placement.split) return;
  std::error_code ec;
  for (const auto& task : stdfs::directory_iterator("/proc/self/task", ec)) {
    pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    ::sched_setaffinity(tid, sizeof placement.own, &placement.own);
  }
}

std::string cpu_list(const cpu_set_t& set) {
  std::string text;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (!text.empty()) text += ',';
    text += std::to_string(cpu);
  }
  return text;
}

// `format` with up to two doubles, as a table cell.
std::string cell(const char* format, double a, double b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

void print_row(const char* label, const std::string& first, const std::string& second,
               const char* note = "") {
  std::printf("  %-32s %14s %14s%s\n", label, first.c_str(), second.c_str(), note);
}

void print_single(const Figures& f, int steps) {
  using korvend::bench::median;
  double run = median(f.run_ms), fetch = median(f.fetch_ms), inserts = median(f.insert_ms);
  double ratio = run / (fetch + inserts);
  std::printf("agentic run of %d tool steps (one memory_search each) and an answer, %zu runs\n",
              steps, f.run_ms.size());
  std::printf("  run, 202 to done frame        %9.1f ms\n", run);
  std::printf("  reference                     %9.1f ms\n", fetch + inserts);
  std::printf("    provider answers, plain     %9.1f ms (%d answers)\n", fetch, steps + 1);
  std::printf("    bare inserts                %9.1f ms (%zu rows)\n", inserts, f.stored);
  std::printf("  run / reference               %9.2f\n", ratio);
  korvend::bench::goal_at_most(
      "agentic run of " + std::to_string(steps) + " steps, 202 to done, median", ratio, 2,
      {.unit = "x", .reference = "its reference (provider answers and bare inserts)"});
}

struct Lost {
  int ratio = 0, time = 0;
};

// The rounds in which `a` lost to `b`: its ratio, and its time, higher.
Lost lost_rounds(const Figures& a, const Figures& b) {
  Lost lost;
  for (std::size_t i = 0; i < a.run_ms.size() && i < b.run_ms.size(); ++i) {
    if (a.ratio(i) > b.ratio(i)) ++lost.ratio;
    if (a.run_ms[i] > b.run_ms[i]) ++lost.time;
  }
  return lost;
}

// The table of `first` beside `base`.
void print_beside(const char* first_name, const Figures& first, const Figures& base) {
  using korvend::bench::median;
  using korvend::bench::percentile;
  print_row("", first_name, "base");
  print_row("run / reference, median", cell("%.2f", median(first.ratios())),
            cell("%.2f", median(base.ratios())));
  auto range = [](const Figures& f) {
    return cell("%.2f to %.2f", percentile(f.ratios(), 0), percentile(f.ratios(), 1));
  };
  print_row("  lowest to highest", range(first), range(base));
  print_row("run, 202 to done frame, median", cell("%.1f ms", median(first.run_ms)),
            cell("%.1f ms", median(base.run_ms)));
  print_row("reference, median", cell("%.1f ms", median(first.reference_ms())),
            cell("%.1f ms", median(base.reference_ms())));
  print_row("rows stored by a run", std::to_string(first.stored), std::to_string(base.stored));
}

void print_rounds(const Figures& daemon, const Figures& base, const Figures* control, int steps) {
  using korvend::bench::median;
  const int rounds = static_cast<int>(daemon.run_ms.size());
  std::printf(
      "agentic run of %d tool steps (one memory_search each) and an answer, %d rounds of runs\n"
      "on %s daemons in turn, each run beside its own reference\n",
      steps, rounds, control != nullptr ? "three" : "two");
  std::printf("  daemon   %s (KORVEND_DAEMON_BINARY)\n", daemon.binary.c_str());
  std::printf("  base     %s (KORVEND_BASE_DAEMON_BINARY)\n", base.binary.c_str());
  if (control != nullptr) {
    std::printf("  control  the base binary again, its A/A comparison with the base\n");
  }
  print_beside("daemon", daemon, base);
  const Lost lost = lost_rounds(daemon, base);
  std::printf(
      "  rounds the daemon lost: higher run / reference in %d of %d, longer 202 to done in %d "
      "of %d\n",
      lost.ratio, rounds, lost.time, rounds);
  if (control != nullptr) {
    const Lost same = lost_rounds(*control, base);
    const double apart = median(control->ratios()) / median(base.ratios()) - 1;
    std::printf(
        "  A/A, the base against itself: the control lost %d of %d on run / reference, %d of %d "
        "on time;\n  its median run / reference %.2f against the base's %.2f (%+.1f%%)\n",
        same.ratio, rounds, same.time, rounds, median(control->ratios()), median(base.ratios()),
        100 * apart);
  }
  // The daemon is no slower than the base when it loses no more rounds than
  // an identical binary does, give or take one round in six.
  const int allowance = (rounds + 3) / 6;
  const int expected = control != nullptr ? lost_rounds(*control, base).ratio : rounds / 2;
  const std::string reference = (control != nullptr ? "(the control's " : "(half the rounds, ") +
                                std::to_string(expected) + ", plus " + std::to_string(allowance) +
                                ")";
  korvend::bench::goal_at_most(
      "agentic run, rounds of " + std::to_string(rounds) + " lost to the base on run / reference,",
      lost.ratio, expected + allowance, {.reference = reference.c_str(), .decimals = 0});
}

// Appends the figures of the runs to `path`, a line for each: the side, the
// steps, the run, the provider answers and the inserts (ms), the rows
// stored and the binary, separated by tabs.
void append_runs(const std::string& path, const std::vector<Side*>& sides, int steps) {
  std::ofstream out(path, std::ios::app);
  for (const Side* side : sides) {
    const Figures& f = side->figures;
    for (std::size_t i = 0; i < f.run_ms.size(); ++i) {
      out << side->name << '\t' << steps << '\t' << f.run_ms[i] << '\t' << f.fetch_ms[i] << '\t'
          << f.insert_ms[i] << '\t' << f.stored << '\t' << f.binary << '\n';
    }
  }
  if (!out) die("cannot append to " + path);
}

// The figures of a file append_runs wrote, summed up as one invocation
// prints them.
int summarize(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot read " + path);
  std::map<std::string, Figures> sides;
  int steps = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name, binary;
    double run = 0, fetch = 0, inserts = 0;
    std::size_t stored = 0;
    if (!(fields >> name >> steps >> run >> fetch >> inserts >> stored)) continue;
    std::getline(fields >> std::ws, binary);
    Figures& f = sides[name];
    f.binary = binary;
    f.stored = stored;
    f.run_ms.push_back(run);
    f.fetch_ms.push_back(fetch);
    f.insert_ms.push_back(inserts);
  }
  auto daemon = sides.find("daemon");
  if (daemon == sides.end()) die(path + " holds no runs of the daemon");
  auto base = sides.find("base");
  if (base == sides.end()) {
    print_single(daemon->second, steps);
    return 0;
  }
  auto control = sides.find("control");
  print_rounds(daemon->second, base->second, control == sides.end() ? nullptr : &control->second,
               steps);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--summary") return summarize(argv[2]);
  int steps = argc > 1 ? std::atoi(argv[1]) : 20;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (steps < 1 || rounds < 1) die("usage: agentic_run_bench [STEPS [ROUNDS]]");
  const char* base_binary = std::getenv("KORVEND_BASE_DAEMON_BINARY");
  const bool compare = base_binary != nullptr && *base_binary != '\0';
  const char* control_setting = std::getenv("KORVEND_BENCH_CONTROL");
  const bool control =
      compare && (control_setting == nullptr || std::string(control_setting) != "0");

  const Placement placement = split_cpus();
  std::vector<std::unique_ptr<Side>> owned;
  owned.push_back(std::make_unique<Side>("daemon", daemon_binary()));
  if (compare) owned.push_back(std::make_unique<Side>("base", base_binary));
  if (control) owned.push_back(std::make_unique<Side>("control", base_binary));
  std::vector<Side*> sides;
  for (const auto& side : owned) {
    start(*side);
    sides.push_back(side.get());
  }
  place_own_threads(placement);
  if (placement.split) {
    std::printf("(daemons on CPUs %s, the benchmark's client and providers on %s)\n",
                cpu_list(placement.daemons).c_str(), cpu_list(placement.own).c_str());
  }

  // Every order of the sides in turn: each side takes each place, and
  // comes before and after each other side, equally often.
  std::vector<std::vector<Side*>> orders;
  std::vector<std::size_t> order(sides.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  do {
    std::vector<Side*> next;
    for (std::size_t i : order) next.push_back(sides[i]);
    orders.push_back(std::move(next));
  } while (std::next_permutation(order.begin(), order.end()));

  for (int w = 0; w < kWarmUpRuns; ++w) {
    for (Side* side : orders[static_cast<std::size_t>(w) % orders.size()]) {
      wait_until_quiet(sides);
      run_once(*side, steps, false);
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (Side* side : orders[static_cast<std::size_t>(r) % orders.size()]) {
      wait_until_quiet(sides);
      run_once(*side, steps, true);
    }
  }

  if (const char* file = std::getenv("KORVEND_BENCH_RUNS_FILE"); file != nullptr && *file) {
    append_runs(file, sides, steps);
  }
  if (!compare) {
    print_single(sides[0]->figures, steps);
  } else {
    print_rounds(sides[0]->figures, sides[1]->figures, control ? &sides[2]->figures : nullptr,
                 steps);
  }
  for (const Side* side : sides) std::fprintf(stderr, "%s", side->daemon.stderr_text().c_str());
  return 0;
}
