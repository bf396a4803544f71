/*
 * Checks how a run record is derived from events, how its id is chosen and that records survive a
 * trip through the journal file. Small builders make one event each, and a table of event lists
 * with expected results drives the derivation test. The later tests cover the id fallbacks and
 * appending to a path whose folder the test has not created.
 */
#include "core/src/research/run_record.hpp"

#include <gtest/gtest.h>

#include "base/src/ids.hpp"
#include "core/src/records/journal.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::research {
namespace {

using records::ResearchEvent;
using records::ResearchExpertReport;
using records::ResearchExpertStatus;
using records::ResearchRunStatus;

ResearchEvent event(std::string type, std::string run_id = "r") {
  return records::research_event_new(std::move(run_id), std::move(type));
}

// `report_id` lets the report name another expert than the event does; left out, both carry
// `expert_id`. That is why the id is copied into the event and not moved: it is read again for the
// report.
ResearchEvent finished(std::string expert_id, ResearchExpertStatus status,
                       std::optional<std::string> report_id = std::nullopt) {
  ResearchEvent e = event("expert_finished");
  e.expert_id = expert_id;
  e.report = ResearchExpertReport{.expert_id = report_id.value_or(expert_id), .status = status};
  return e;
}

ResearchEvent started(std::string expert_id) {
  ResearchEvent e = event("expert_started");
  e.expert_id = std::move(expert_id);
  return e;
}

ResearchEvent review(std::uint64_t completed, bool gate) {
  ResearchEvent e = event("review");
  e.completed_experts = completed;
  e.reviewer_gate_passed = gate;
  return e;
}

ResearchEvent final_report(std::string text) {
  ResearchEvent e = event("final");
  e.final_report = std::move(text);
  return e;
}

// Rows set rules against each other. In the review row the two completed reports alone would give
// 2 and a passed gate, but the review's 1 and false are expected, along with "two", the later
// final text. In the x/y row the first event adds "x", the finished one adds "y" through its
// report, and the last two add nothing, giving {"x", "y"}. The rows without `done`, `error` or
// `no_plan_fallback` expect kRunning.
TEST(ResearchRunRecordTest, DerivedFromTheEvents) {
  const auto kDone = ResearchExpertStatus::kCompleted;
  const auto kFail = ResearchExpertStatus::kFailed;
  const struct {
    const char* name;
    std::vector<ResearchEvent> events;
    ResearchRunStatus status;
    std::vector<std::string> experts_called;
    std::uint64_t completed;
    bool gate;
    std::optional<std::string> final_report;
  } cases[] = {
      {"no plan",
       {event("planning"), event("expert_plan"), event("no_plan_fallback"), event("done")},
       ResearchRunStatus::kNoPlan,
       {},
       0,
       false,
       std::nullopt},
      {"the review wins over the reports",
       {started("a"), finished("a", kDone), started("b"), finished("b", kDone), review(1, false),
        final_report("one"), final_report("two"), event("done")},
       ResearchRunStatus::kCompleted,
       {"a", "b"},
       1,
       false,
       "two"},
      {"without a review two completed reports pass the gate",
       {finished("a", kDone), finished("b", kFail), finished("c", kDone)},
       ResearchRunStatus::kRunning,
       {"a", "b", "c"},
       2,
       true,
       std::nullopt},
      {"one completed report does not",
       {finished("a", kDone), finished("b", kFail), event("done")},
       ResearchRunStatus::kCompleted,
       {"a", "b"},
       1,
       false,
       std::nullopt},
      {"the report names the expert before the event; each id once",
       {started("x"), finished("x", kDone, "y"), started("y"), started("x")},
       ResearchRunStatus::kRunning,
       {"x", "y"},
       1,
       false,
       std::nullopt},
      {"an error wins over every other status",
       {event("done"), event("no_plan_fallback"), event("error")},
       ResearchRunStatus::kFailed,
       {},
       0,
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // `c.events` is copied into the by-value parameter, so the row stays intact for the comparison
    // of the record's events below.
    records::ResearchRunRecord record =
        build_research_run_record({.question = "q", .scenario_hint = "h"}, c.events, 7);
    EXPECT_EQ(record.status, c.status) << c.name;
    EXPECT_EQ(record.experts_called, c.experts_called) << c.name;
    EXPECT_EQ(record.completed_experts, c.completed) << c.name;
    EXPECT_EQ(record.reviewer_gate_passed, c.gate) << c.name;
    EXPECT_EQ(record.final_report, c.final_report) << c.name;
    EXPECT_EQ(record.events, c.events) << c.name;
    EXPECT_EQ(record.question, "q");
    EXPECT_EQ(record.scenario_hint, "h");
    EXPECT_EQ(record.started_at_ms, 7);
    // The value comes from the clock, so the test can't expect a fixed number as it does for the
    // start time of 7.
    EXPECT_TRUE(record.completed_at_ms) << c.name;
  }
}

// Each call takes away the source that won before: first the request and the event both offer an
// id, then just the event, then neither.
TEST(ResearchRunRecordTest, RunIdFromRequestThenFirstEventThenNew) {
  std::vector<ResearchEvent> events = {event("planning", "from-event")};
  EXPECT_EQ(build_research_run_record({.run_id = "asked"}, events, 0).run_id, "asked");
  EXPECT_EQ(build_research_run_record({}, events, 0).run_id, "from-event");
  std::string generated = build_research_run_record({}, {}, 0).run_id;
  ASSERT_TRUE(generated.starts_with("research_")) << generated;
  // "research_" is 9 characters long, so what follows from index 9 must be the UUID alone.
  EXPECT_TRUE(is_uuid(generated.substr(9))) << generated;
}

TEST(ResearchRunRecordTest, AppendsOneLinePerRecordCreatingTheFolder) {
  testing::TempDir dir;
  // The test never makes the "research" subfolder, so the first append has to create it.
  std::filesystem::path path = dir.path() / "research" / "research_runs.jsonl";
  records::ResearchRunRecord first =
      build_research_run_record({.question = "q1", .run_id = "a"}, {event("done", "a")}, 1);
  records::ResearchRunRecord second = build_research_run_record(
      {.question = "q2", .run_id = "b"}, {event("no_plan_fallback", "b")}, 2);
  ASSERT_TRUE(records::append_journal_record(path, first));
  ASSERT_TRUE(records::append_journal_record(path, second));
  Result<std::vector<records::ResearchRunRecord>> read =
      records::read_journal<records::ResearchRunRecord>(path);
  ASSERT_TRUE(read) << read.error().message();
  // Reading back must give both records, equal to those built in memory and in the order they were
  // appended.
  EXPECT_EQ(*read, (std::vector<records::ResearchRunRecord>{first, second}));
}

}  // namespace
}  // namespace korvend::research
