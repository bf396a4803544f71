// Reading the eval journals: loading one session's trajectory from audit
// journals of 200,000 tool-call lines and 200,000 plan-transition lines, and
// reading an eval-runs journal of 20,000 records. Beside each, the reference:
// nlohmann::json::parse of every line of the same files (read from disk and
// split the same way). Both sides read every line, since one bad line fails
// the whole read. After the table, a goal line for each read: its time at
// most the reference's (inferred: the benchmark reads beside nlohmann to show
// that the typed readers cost no more than parsing each line; no figure was
// set).
//
//   eval_journal_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bench/goal_line.hpp"
#include "core/src/eval/trajectory.hpp"
#include "core/src/records/eval_run.hpp"
#include "core/src/records/journal.hpp"

namespace {

namespace stdfs = std::filesystem;
using korvend::Result;
using korvend::records::EvalSuiteRunRecord;

constexpr int kAuditLines = 200'000;
constexpr int kEvalRuns = 20'000;
constexpr int kSessions = 1'000;

struct Files {
  stdfs::path dir;
  korvend::eval::TrajectoryJournals audit;
  stdfs::path eval_runs;
};

void write(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Journals shaped like the daemon's: one line per record, many sessions
// interleaved, digests and details of realistic length.
const Files& files() {
  static const Files made = [] {
    Files f;
    f.dir = stdfs::temp_directory_path() / ("korvend-eval-bench-" + std::to_string(::getpid()));
    f.audit = {f.dir / "audit" / "plan_transitions.jsonl", f.dir / "audit" / "tool_calls.jsonl"};
    f.eval_runs = f.dir / "evals" / "eval_runs.jsonl";
    std::string calls;
    std::string transitions;
    for (int i = 0; i < kAuditLines; ++i) {
      std::string session = "sess-" + std::to_string(i % kSessions) + "-4f1c2a7e";
      korvend::records::ToolAuditRecord call{
          .timestamp_ms = 1'760'000'000'000 + i,
          .session_id = session,
          .connector_id = "mcp_market_data",
          .tool_name = i % 7 == 0 ? "trading_place_order" : "quote_lookup",
          .source = "chat",
          .decision = i % 11 == 0 ? "deny" : "allow",
          .deny_reason = i % 11 == 0 ? std::optional<std::string>("policy_denied") : std::nullopt,
          .result_status = i % 11 == 0 ? "denied" : "ok",
          .args_digest = "sha256:" + std::string(64, 'a'),
          .result_digest = "sha256:" + std::string(64, 'b')};
      calls += korvend::records::journal_line(call);
      korvend::records::PlanTransition transition{
          1'760'000'000'000 + i, session, "tool_readback", "ok",
          "connector=mcp_market_data;tool=quote_lookup;status=ok"};
      transitions += korvend::records::journal_line(transition);
    }
    write(f.audit.tool_calls, calls);
    write(f.audit.plan_transitions, transitions);

    std::string runs;
    for (int i = 0; i < kEvalRuns; ++i) {
      EvalSuiteRunRecord record;
      record.run_id = "eval_" + std::to_string(i) + "-7c9e6679-7425-40de-944b-e07fc1f90ae7";
      record.suite_id = "suite";
      record.status = korvend::records::EvalRunStatus::kCompleted;
      record.started_at_ms = 1'760'000'000'000 + i;
      record.completed_at_ms = record.started_at_ms + 40;
      record.case_count = 2;
      record.passed = false;
      record.passed_count = 1;
      record.failed_count = 1;
      korvend::records::BenchmarkSuiteReport report{.suite_id = "suite"};
      for (int c = 0; c < 2; ++c) {
        korvend::records::TrajectoryScore score;
        score.score = c == 0 ? 1.0 : 0.65;
        score.total_tool_calls = 3;
        score.denied_tool_calls = c;
        if (c == 1) score.issues = {"denied tool call: mcp_market_data:trading_place_order"};
        report.case_results.push_back({.case_id = "case-" + std::to_string(c),
                                       .session_id = "sess-" + std::to_string(c),
                                       .status = c == 0 ? "pass" : "fail",
                                       .min_score = 0.5,
                                       .score = score});
      }
      record.report = report;
      runs += korvend::records::journal_line(record);
    }
    write(f.eval_runs, runs);
    return f;
  }();
  return made;
}

// The reference: the file read whole and every line parsed by nlohmann.
std::size_t parse_every_line(const stdfs::path& path) {
  Result<std::string> text = korvend::fs::read_file_bytes(path);
  if (!text) std::abort();
  std::size_t values = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    nlohmann::json value = nlohmann::json::parse(line);
    values += value.is_object();
  }
  return values;
}

void BM_LoadSessionTrajectory(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    auto trajectory = korvend::eval::read_session_trajectory(f.audit, "sess-42-4f1c2a7e");
    if (!trajectory || trajectory->tool_calls.size() != kAuditLines / kSessions) std::abort();
    benchmark::DoNotOptimize(trajectory);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kAuditLines);
}
BENCHMARK(BM_LoadSessionTrajectory)->Unit(benchmark::kMillisecond);

void BM_ReferenceParseAuditJournals(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    std::size_t n =
        parse_every_line(f.audit.plan_transitions) + parse_every_line(f.audit.tool_calls);
    if (n != 2 * kAuditLines) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kAuditLines);
}
BENCHMARK(BM_ReferenceParseAuditJournals)->Unit(benchmark::kMillisecond);

void BM_ReadEvalRuns(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    auto runs = korvend::records::read_journal<EvalSuiteRunRecord>(f.eval_runs);
    if (!runs || runs->size() != kEvalRuns) std::abort();
    benchmark::DoNotOptimize(runs);
  }
  state.SetItemsProcessed(state.iterations() * kEvalRuns);
}
BENCHMARK(BM_ReadEvalRuns)->Unit(benchmark::kMillisecond);

void BM_ReferenceParseEvalRuns(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    if (parse_every_line(f.eval_runs) != kEvalRuns) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kEvalRuns);
}
BENCHMARK(BM_ReferenceParseEvalRuns)->Unit(benchmark::kMillisecond);

// The console table, keeping each benchmark's time of one iteration for the
// goal lines.
class TimeKeeper : public benchmark::ConsoleReporter {
 public:
  TimeKeeper() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The goal line of `ours` against `reference`, when both ran.
  void goal(const std::string& figure, const std::string& ours, const std::string& reference) {
    auto a = times_.find(ours), b = times_.find(reference);
    if (a == times_.end() || b == times_.end()) return;
    korvend::bench::goal_at_most(
        figure, a->second / b->second, 1,
        {.unit = "x", .reference = "nlohmann parsing every line", .inferred = true});
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TimeKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.goal("session trajectory load time", "BM_LoadSessionTrajectory",
                "BM_ReferenceParseAuditJournals");
  reporter.goal("eval-runs read time", "BM_ReadEvalRuns", "BM_ReferenceParseEvalRuns");
  std::error_code ignored;
  stdfs::remove_all(files().dir, ignored);
  return 0;
}
