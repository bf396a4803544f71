#include "core/src/memory/reflection.hpp"

#include <gtest/gtest.h>

#include "base/src/json_writer.hpp"

namespace korvend::memory {
namespace {

ToolOutcome outcome_of(std::string tool, std::string text) {
  nlohmann::json result = text;
  return {"s1", std::move(tool), std::move(text), std::move(result)};
}

TEST(ReflectionTest, RunReflections) {
  EXPECT_EQ(build_reflection_records("s1", outcome_of("t", std::string(79, 'a'))), std::nullopt);

  std::optional<MemoryRecordInput> record =
      build_reflection_records("s1", {"s1", "run_backtest", std::string(80, 'a'), std::nullopt});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->namespace_, "reflections");
  EXPECT_EQ(record->content, "Run reflection [session=s1] run_backtest: " + std::string(80, 'a'));
  EXPECT_EQ(record->tags, (std::vector<std::string>{"reflection", "tool:run_backtest"}));
  EXPECT_EQ(json::compact(record->metadata),
            R"({"session_id":"s1","source":"reflection","tool_name":"run_backtest"})");
  EXPECT_EQ(record->kind, MemoryKind::kSemantic);
  EXPECT_EQ(record->outcome, std::nullopt);
  EXPECT_EQ(record->trust, std::nullopt);

  // Shortening counts characters: 250 of them are kept whole, 251 are cut.
  std::string chinese;
  for (int i = 0; i < 250; ++i) chinese += "\u4e2d";
  record = build_reflection_records("s1", outcome_of("t", chinese));
  EXPECT_EQ(record->content, "Run reflection [session=s1] t: " + chinese);
  record = build_reflection_records("s1", outcome_of("t", chinese + "x"));
  EXPECT_EQ(record->content, "Run reflection [session=s1] t: " + chinese + "\u2026");
  EXPECT_EQ(record->outcome, nlohmann::json(chinese + "x"));
}

TEST(ReflectionTest, SessionSummary) {
  MemoryRecordInput summary = session_summary_record(
      "s1", {outcome_of("b", "1"), outcome_of("a", "2"), outcome_of("b", "3")});
  EXPECT_EQ(summary.content, "Session reflection [session=s1]: ran tools [a, b]");
  EXPECT_EQ(summary.tags, (std::vector<std::string>{"reflection", "session_summary"}));
  EXPECT_EQ(json::compact(summary.metadata),
            R"({"session_id":"s1","source":"reflection","tool_count":3})");
  EXPECT_EQ(json::compact(*summary.outcome),
            R"({"outcome_count":3,"session_id":"s1","tools":["a","b"]})");
  EXPECT_EQ(summary.kind, MemoryKind::kSemantic);
  EXPECT_TRUE(entity_tags(summary).empty());
}

TEST(ReflectionTest, Reinforcement) {
  struct Case {
    const char* name;
    std::string entry_namespace;
    std::vector<std::string> entry_tags;
    std::optional<std::string> entry_trust;
    std::optional<std::string> record_trust;
    float before;
    float after;
  };
  for (const Case& c : std::vector<Case>{
           {"shared symbol",
            "reflections",
            {"x", "symbol:aapl"},
            std::nullopt,
            "agent_self",
            2.0f,
            2.2f},
           {"capped", "reflections", {"symbol:aapl"}, std::nullopt, std::nullopt, 4.8f, 5.0f},
           {"shared strategy", "reflections", {"strategy:mom"}, "user", "agent_self", 1.0f, 1.1f},
           {"other namespace", "notes", {"symbol:aapl"}, std::nullopt, std::nullopt, 2.0f, 2.0f},
           {"no shared entity",
            "reflections",
            {"symbol:msft", "tool:t"},
            std::nullopt,
            std::nullopt,
            2.0f,
            2.0f},
           {"both agent_self",
            "reflections",
            {"symbol:aapl"},
            "agent_self",
            "agent_self",
            2.0f,
            2.0f},
           {"entry agent_self only",
            "reflections",
            {"symbol:aapl"},
            "agent_self",
            std::nullopt,
            2.0f,
            2.2f},
       }) {
    MemoryEntry entry;
    entry.id = "m1";
    entry.namespace_ = c.entry_namespace;
    entry.tags = c.entry_tags;
    entry.metadata = nlohmann::json::object();
    if (c.entry_trust) entry.metadata["__prov_trust"] = *c.entry_trust;
    entry.importance = c.before;
    std::vector<MemoryEntry> entries = {entry};
    MemoryRecordInput record;
    record.namespace_ = "reflections";
    record.tags = {"reflection", "symbol:aapl", "strategy:mom"};
    record.trust = c.record_trust;
    reinforce_entries(entries, record);
    EXPECT_EQ(entries[0].importance.value, c.after) << c.name;
  }
}

}  // namespace
}  // namespace korvend::memory
