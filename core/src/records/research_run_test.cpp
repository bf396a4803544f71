/*
 * Checks how research events and run records are written and read back, mostly against exact JSON
 * text, so key order and left-out keys both count. The run built by full_run goes through the
 * journal line and the sorted value, and the journal line is also read back. Smaller records cover
 * zeros and false flags, new events, usage metadata, reading defaults and the reader's errors. A
 * changed record table or omission rule shows up in these literals.
 */
#include "core/src/records/research_run.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/src/json_writer.hpp"
#include "core/src/records/journal.hpp"
#include "core/src/records/read_cases.hpp"

namespace korvend::records {
namespace {

using testing::expect_read_failures;

// Between them the events fill plan, report, metadata, status, gate flag and count, while
// `planning` sets just its two required members, so each of those keys is present in one event and
// absent in another. The journal test spells this run out in full; a change here alters both of
// its literals.
ResearchRunRecord full_run() {
  ResearchEvent planning{.type = "planning", .run_id = "r1"};
  ResearchEvent plan{.type = "expert_plan", .run_id = "r1"};
  plan.plan = ResearchPlan{{{"macro", "Macro: rates?", 1}}, "matched 1 research experts"};
  // Given as scenario_hint then rationale, but nlohmann::json keeps object keys sorted, so
  // rationale comes first even in the journal line, whose record keys follow declaration order.
  plan.metadata = {{"scenario_hint", ""}, {"rationale", "matched"}};
  ResearchEvent finished{.type = "expert_finished", .run_id = "r1", .expert_id = "macro"};
  // `error` stays absent and leaves no key, while `output_tokens` is a present 0 and is written: a
  // usage count is optional, and 0 is a value.
  finished.report =
      ResearchExpertReport{.expert_id = "macro",
                           .status = ResearchExpertStatus::kCompleted,
                           .content = "rates up",
                           .usage = TokenUsage{.input_tokens = 10, .output_tokens = 0}};
  ResearchEvent review{.type = "review", .run_id = "r1"};
  // True and 1 are needed for these two keys to appear at all; with the defaults this event would
  // show just type and run_id.
  review.reviewer_gate_passed = true;
  review.completed_experts = 1;
  ResearchEvent done{.type = "done", .run_id = "r1", .status = "completed"};
  return ResearchRunRecord{.run_id = "r1",
                           .question = "rates?",
                           .scenario_hint = "",
                           .status = ResearchRunStatus::kCompleted,
                           .started_at_ms = 100,
                           .completed_at_ms = 200,
                           .experts_called = {"macro"},
                           .completed_experts = 1,
                           .reviewer_gate_passed = true,
                           .final_report = "Rates rise.",
                           .events = {planning, plan, finished, review, done}};
}

TEST(ResearchRunTest, JournalLineAndValueLeaveOutTheSameKeys) {
  ResearchRunRecord run = full_run();
  std::string line = journal_line(run);
  EXPECT_EQ(line,
            R"({"run_id":"r1","question":"rates?","scenario_hint":"","status":"completed",)"
            R"("started_at_ms":100,"completed_at_ms":200,"experts_called":["macro"],)"
            R"("completed_experts":1,"reviewer_gate_passed":true,"final_report":"Rates rise.",)"
            R"("events":[{"type":"planning","run_id":"r1"},{"type":"expert_plan","run_id":"r1",)"
            R"("plan":{"calls":[{"expert_id":"macro","sub_question":"Macro: rates?",)"
            R"("parallel_group":1}],"rationale":"matched 1 research experts"},)"
            R"("metadata":{"rationale":"matched","scenario_hint":""}},)"
            R"({"type":"expert_finished","run_id":"r1","expert_id":"macro","report":)"
            R"({"expert_id":"macro","status":"completed","content":"rates up",)"
            R"("usage":{"input_tokens":10,"output_tokens":0}}},)"
            R"({"type":"review","run_id":"r1","reviewer_gate_passed":true,"completed_experts":1},)"
            R"({"type":"done","run_id":"r1","status":"completed"}]})"
            "\n");
  // Keys left out as false, 0 or null come back as those same defaults, so the record compares
  // equal. The reader also accepts the line break at the end.
  EXPECT_EQ(json::read<ResearchRunRecord>(line), run);
  EXPECT_EQ(json::compact(research_run_to_value(run)),
            R"({"completed_at_ms":200,"completed_experts":1,"events":[{"run_id":"r1",)"
            R"("type":"planning"},{"metadata":{"rationale":"matched","scenario_hint":""},)"
            R"("plan":{"calls":[{"expert_id":"macro","parallel_group":1,)"
            R"("sub_question":"Macro: rates?"}],"rationale":"matched 1 research experts"},)"
            R"("run_id":"r1","type":"expert_plan"},{"expert_id":"macro","report":{"content":)"
            R"("rates up","expert_id":"macro","status":"completed","usage":{"input_tokens":10,)"
            R"("output_tokens":0}},"run_id":"r1","type":"expert_finished"},)"
            R"({"completed_experts":1,"reviewer_gate_passed":true,"run_id":"r1","type":"review"},)"
            R"({"run_id":"r1","status":"completed","type":"done"}],"experts_called":["macro"],)"
            R"("final_report":"Rates rise.","question":"rates?","reviewer_gate_passed":true,)"
            R"("run_id":"r1","scenario_hint":"","started_at_ms":100,"status":"completed"})");
}

// drop_zero_count runs over the events alone, so the run's own completed_experts 0 stays, as does
// its false gate flag, whose table entry has no omission rule.
TEST(ResearchRunTest, FalseAndZeroShowInTheRunButNotInItsEvents) {
  ResearchEvent review{.type = "review", .run_id = "r2"};
  review.metadata = {{"failed_experts", {"macro"}}};
  ResearchRunRecord run{.run_id = "r2",
                        .question = "q",
                        .status = ResearchRunStatus::kFailed,
                        .started_at_ms = 5,
                        .events = {review}};
  EXPECT_EQ(json::compact(research_event_to_value(review)),
            R"({"metadata":{"failed_experts":["macro"]},"run_id":"r2","type":"review"})");
  // completed_at_ms and final_report are absent and leave no key, while the empty scenario_hint
  // and experts_called are written as "" and [].
  EXPECT_EQ(json::compact(research_run_to_value(run)),
            R"({"completed_experts":0,"events":[{"metadata":{"failed_experts":["macro"]},)"
            R"("run_id":"r2","type":"review"}],"experts_called":[],"question":"q",)"
            R"("reviewer_gate_passed":false,"run_id":"r2","scenario_hint":"","started_at_ms":5,)"
            R"("status":"failed"})");

  ResearchExpertReport failed{
      .expert_id = "macro", .status = ResearchExpertStatus::kFailed, .error = "timeout"};
  EXPECT_EQ(json::compact(json::to_ordered(failed)),
            R"({"expert_id":"macro","status":"failed","error":"timeout"})");
}

TEST(ResearchRunTest, NewEventsAndUsageMetadata) {
  EXPECT_EQ(research_event_new("r", "planning"), (ResearchEvent{.type = "planning", .run_id = "r"}));
  EXPECT_EQ(json::compact(research_event_to_value(research_event_new("r", "done"))),
            R"({"run_id":"r","status":"completed","type":"done"})");

  // A usage without counts gives null like no usage, but one holding just output_tokens 0 is kept:
  // what matters is whether a count is present, not whether it is above 0.
  const struct {
    std::optional<TokenUsage> usage;
    std::string metadata;
  } cases[] = {
      {std::nullopt, "null"},
      {TokenUsage{}, "null"},
      {TokenUsage{.output_tokens = 0}, R"({"llm_usage":{"output_tokens":0}})"},
      {TokenUsage{.input_tokens = 4, .total_tokens = 9},
       R"({"llm_usage":{"input_tokens":4,"total_tokens":9}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::compact(research_usage_metadata(c.usage)), c.metadata) << c.metadata;
  }
}

TEST(ResearchRunTest, ReadingDefaultsAndStatuses) {
  // Just the four required keys, plus an unknown one that the reader skips. started_at_ms is
  // signed, so -1 is a valid value.
  auto minimal = json::read<ResearchRunRecord>(
      R"({"run_id":"r","question":"q","status":"no_plan","started_at_ms":-1,"extra":[1]})");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(*minimal, (ResearchRunRecord{.run_id = "r",
                                         .question = "q",
                                         .status = ResearchRunStatus::kNoPlan,
                                         .started_at_ms = -1}));
  EXPECT_EQ(journal_line(*minimal),
            R"({"run_id":"r","question":"q","scenario_hint":"","status":"no_plan",)"
            R"("started_at_ms":-1,"experts_called":[],"completed_experts":0,)"
            R"("reviewer_gate_passed":false,"events":[]})"
            "\n");
  // A null optional member reads as absent and null metadata equals the default, so this matches
  // an event read without those three keys.
  auto event = json::read<ResearchEvent>(
      R"({"type":"t","run_id":"r","expert_id":null,"reviewer_gate_passed":false,"metadata":null})");
  ASSERT_TRUE(event) << event.error().text();
  EXPECT_EQ(*event, (ResearchEvent{.type = "t", .run_id = "r"}));

  // Each row holds the input, the message and the path of the failing value. A missing field is
  // noticed only when its object closes, so it is reported at the closing brace (column 48 for
  // `started_at_ms`) with the object's path, empty for the run itself. A bad value is reported at
  // its own last character: 256 exceeds the 8-bit parallel_group and ends at column 174.
  expect_read_failures<ResearchRunRecord>({
      {R"({"run_id":"r","question":"q","status":"done","started_at_ms":1})",
       "unknown variant `done`, expected one of `running`, `completed`, `failed`, `no_plan` at "
       "line 1 column 44",
       "status"},
      {R"({"run_id":"r","question":"q","status":"running"})",
       "missing field `started_at_ms` at line 1 column 48", ""},
      {R"({"run_id":"r","question":"q","status":"running","started_at_ms":1,"events":[{"type":"t"}]})",
       "missing field `run_id` at line 1 column 88", "events[0]"},
      {R"({"run_id":"r","question":"q","status":"running","started_at_ms":1,"events":[{"type":"t",)"
       R"("run_id":"r","plan":{"calls":[{"expert_id":"e","sub_question":"s","parallel_group":256}],)"
       R"("rationale":""}}]})",
       "invalid value: integer `256`, expected u8 at line 1 column 174",
       "events[0].plan.calls[0].parallel_group"},
      {R"({"run_id":"r","question":"q","status":"running","started_at_ms":1,"events":[{"type":"t",)"
       R"("run_id":"r","report":{"expert_id":"e","status":"skipped"}}]})",
       "unknown variant `skipped`, expected `completed` or `failed` at line 1 column 145",
       "events[0].report.status"},
  });
}

}  // namespace
}  // namespace korvend::records
