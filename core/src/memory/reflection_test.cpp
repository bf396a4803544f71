/*
 * Pins the records that tool results turn into, down to the exact content, tags and outcome, and
 * the way a new record raises the importance of stored entries. Two helpers build the input:
 * outcome_of wraps plain text as given, while outcome writes a JSON value out as its compact text,
 * which is what ToolOutcome describes. Tables of cases cover reinforcement and the kinds with
 * figures; the size limits are tried at the bound and just past it.
 */
#include "core/src/memory/reflection.hpp"

#include <gtest/gtest.h>

#include "base/src/json_writer.hpp"

namespace korvend::memory {
namespace {

// The text is used as it is, without the quotes its compact JSON would have, so a test controls
// the exact byte and character counts of result_text. The JSON copy is made before the text is
// moved from.
ToolOutcome outcome_of(std::string tool, std::string text) {
  nlohmann::json result = text;
  return {"s1", std::move(tool), std::move(text), std::move(result)};
}

// 79 bytes leave no reflection and 80 do, which fixes the minimum as inclusive.
TEST(ReflectionTest, RunReflections) {
  EXPECT_EQ(build_reflection_records("s1", outcome_of("t", std::string(79, 'a'))), std::nullopt);

  std::optional<MemoryRecordInput> record =
      build_reflection_records("s1", {"s1", "quote_get", std::string(80, 'a'), std::nullopt});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->namespace_, "reflections");
  EXPECT_EQ(record->content, "Run reflection [session=s1] quote_get: " + std::string(80, 'a'));
  EXPECT_EQ(record->tags, (std::vector<std::string>{"reflection", "tool:quote_get"}));
  EXPECT_EQ(json::compact(record->metadata),
            R"({"session_id":"s1","source":"reflection","tool_name":"quote_get"})");
  EXPECT_EQ(record->kind, MemoryKind::kSemantic);
  EXPECT_EQ(record->outcome, std::nullopt);
  EXPECT_EQ(record->trust, std::nullopt);

  // Shortening counts characters: 250 of them are kept whole, 251 are cut.
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so the text has 750 bytes but only 250
  // characters. A limit counted in bytes would cut it after 83 of them.
  for (int i = 0; i < 250; ++i) chinese += "\u4e2d";
  record = build_reflection_records("s1", outcome_of("t", chinese));
  EXPECT_EQ(record->content, "Run reflection [session=s1] t: " + chinese);
  record = build_reflection_records("s1", outcome_of("t", chinese + "x"));
  EXPECT_EQ(record->content, "Run reflection [session=s1] t: " + chinese + "\u2026");
  // Only the content is shortened. The outcome keeps the whole text, as its 751 bytes are far
  // below the bound for outcomes.
  EXPECT_EQ(record->outcome, nlohmann::json(chinese + "x"));
}

// Tool b ran twice: its name appears once in the text and in "tools", yet both counts are 3.
TEST(ReflectionTest, SessionSummary) {
  MemoryRecordInput summary = session_summary_record(
      "s1", {outcome_of("b", "1"), outcome_of("a", "2"), outcome_of("b", "3")});
  EXPECT_EQ(summary.content, "Session reflection [session=s1]: ran tools [a, b]");
  EXPECT_EQ(summary.tags, (std::vector<std::string>{"reflection", "session_summary"}));
  // nlohmann::json keeps object keys sorted by default, so the compact text does not depend on the
  // order in which the code lists them.
  EXPECT_EQ(json::compact(summary.metadata),
            R"({"session_id":"s1","source":"reflection","tool_count":3})");
  EXPECT_EQ(json::compact(*summary.outcome),
            R"({"outcome_count":3,"session_id":"s1","tools":["a","b"]})");
  EXPECT_EQ(summary.kind, MemoryKind::kSemantic);
  EXPECT_TRUE(entity_tags(summary).empty());
}

TEST(ReflectionTest, Reinforcement) {
  // entry_trust goes into the entry's metadata and record_trust into the record's own field, the
  // two places reinforce_entries reads. An absent value leaves its place empty and is taken as
  // "unknown".
  struct ReflectionCase {
    const char* name;
    std::string entry_namespace;
    std::vector<std::string> entry_tags;
    std::optional<std::string> entry_trust;
    std::optional<std::string> record_trust;
    float before;
    float after;
  };
  // The trust rows differ in one side at a time: "agent_self" on the record alone or on the entry
  // alone still raises 2.0 to 2.2, and only on both does it stay 2.0. In the capped row 4.8 times
  // 1.1 would be 5.28.
  for (const ReflectionCase& c : std::vector<ReflectionCase>{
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
    // The record has two entities, and an entry needs only one of them. "reflection" is no entity
    // tag, so sharing it would not count.
    record.tags = {"reflection", "symbol:aapl", "strategy:mom"};
    record.trust = c.record_trust;
    reinforce_entries(entries, record);
    // Exact comparison of floats holds for these rows: multiplying 1.1f by 1 or 2 involves no
    // rounding, and the capped row gives the constant 5.0. A new row with another starting value
    // may need a tolerance.
    EXPECT_EQ(entries[0].importance.value, c.after) << c.name;
  }
}

// A null result is left absent while its text is still "null", following the rule of ToolOutcome.
// A string result gets its JSON quotes in result_text, and these count towards the character
// limits.
ToolOutcome outcome(std::string tool, const nlohmann::json& result) {
  ToolOutcome out;
  out.session_id = "S";
  out.tool_name = std::move(tool);
  if (!result.is_null()) out.result = result;
  out.result_text = result.dump();
  return out;
}

// One row of the table below. The tags are compared as a vector, so their order is checked too.
struct ReflectionCase {
  const char* name;
  const char* tool;
  nlohmann::json result;
  std::string content;
  std::vector<std::string> tags;
};

TEST(ReflectionTest, KindFiguresContentAndTags) {
  // Written as JSON this has 302 characters with its quotes. The cut at 200 keeps the opening
  // quote and 199 of the x, hence the substr in the expected content.
  const std::string long_text(300, 'x');
  // The rows also pin which name wins and what happens without one. The analyst row has a "query"
  // but no conclusion, so its content ends with the full JSON text; the strategy row with an array
  // has no figures, so the tool is named in the line.
  const std::vector<ReflectionCase> cases = {
      {"backtest with every figure under its second or third name",
       "run_backtest",
       nlohmann::json::parse(R"({"totalReturn":0.1234,"sharpe":1.5,"drawdown":-0.08,"winRate":0.5,
                       "ticker":"AAPL"})"),
       "Backtest reflection [session=S]: symbol=AAPL, return=+12.3%, Sharpe=1.50, MaxDD=-8.0%, "
       "WinRate=50%",
       {"reflection", "backtest", "symbol:aapl"}},
      {"backtest before strategy; strategy and period in their order",
       "strategy_backtest",
       nlohmann::json::parse(R"({"strategy_name":"MeanRev","period":"2024","return_pct":-0.05,
                       "win_rate":0.125})"),
       "Backtest reflection [session=S]: strategy=MeanRev, period=2024, return=-5.0%, "
       "WinRate=12.5%",
       {"reflection", "backtest", "strategy:meanrev"}},
      {"a key of the wrong type is passed over for the next name",
       "backtest",
       nlohmann::json::parse(R"({"sharpe_ratio":"high","sharpeRatio":2})"),
       "Backtest reflection [session=S]: Sharpe=2.00",
       {"reflection", "backtest"}},
      {"a result that is no object has no figures: the output text cut to 200 characters",
       "backtest",
       nlohmann::json(long_text),
       "Backtest reflection [session=S]: \"" + long_text.substr(0, 199) + "\u2026",
       {"reflection", "backtest"}},
      {"strategy figures",
       "strategy_signal",
       nlohmann::json::parse(R"({"name":"Trend","symbol":"BTC","decision":"buy","score":0.75})"),
       "Strategy reflection [session=S]: strategy=Trend, symbol=BTC, signal=buy, "
       "confidence=75%",
       {"reflection", "strategy", "symbol:btc", "strategy:trend"}},
      {"strategy without figures names the tool",
       "strategy_signal",
       nlohmann::json::array({1, 2}),
       "Strategy reflection [session=S] strategy_signal: [1,2]",
       {"reflection", "strategy"}},
      {"an analyst is research; the topic tag",
       "market_analyst",
       nlohmann::json::parse(R"({"query":"US Tech"})"),
       R"(Research reflection [session=S] topic=US Tech: {"query":"US Tech"})",
       {"reflection", "research", "topic:us_tech"}},
      {"research conclusion",
       "deep_research",
       nlohmann::json::parse(R"({"summary":"rates up","topic":"Fed"})"),
       "Research reflection [session=S] topic=Fed: rates up",
       {"reflection", "research", "topic:fed"}},
      {"risk without symbol and level",
       "risk_check",
       nlohmann::json::parse(R"({"message":"margin low"})"),
       "Risk reflection [session=S]: margin low",
       {"reflection", "risk"}},
      {"risk with symbol and level",
       "risk_check",
       nlohmann::json::parse(R"({"severity":"HIGH","ticker":"ETH","reason":"vol"})"),
       "Risk reflection [session=S] symbol=ETH level=HIGH: vol",
       {"reflection", "risk", "symbol:eth", "risk_level:high"}},
  };
  for (const ReflectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<MemoryRecordInput> record =
        build_reflection_records("S", outcome(c.tool, c.result));
    // Stops the whole test and not just this row, because the lines after it dereference the
    // record.
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->content, c.content);
    EXPECT_EQ(record->tags, c.tags);
    EXPECT_EQ(record->namespace_, "reflections");
    EXPECT_EQ(record->kind, MemoryKind::kSemantic);
    // A list of pairs that each start with a string is read by nlohmann::json as an object, so
    // this comparison does not depend on the order of the keys.
    EXPECT_EQ(
        record->metadata,
        nlohmann::json({{"source", "reflection"}, {"session_id", "S"}, {"tool_name", c.tool}}));
    EXPECT_TRUE(record->source_episode_ids.empty());
    EXPECT_FALSE(record->source_origin.has_value());
    EXPECT_FALSE(record->trust.has_value());
  }
}

// The content shows 0.1234 as "+12.3%", but the outcome keeps 0.1234. Figures the result lacks
// appear as null, and raw_summary equals the full text because that is shorter than 400
// characters.
TEST(ReflectionTest, BacktestOutcomeHoldsTheUnscaledFigures) {
  nlohmann::json result = nlohmann::json::parse(
      R"({"totalReturn":0.1234,"sharpe":1.5,"drawdown":-0.08,"winRate":0.5,"ticker":"AAPL"})");
  std::optional<MemoryRecordInput> record =
      build_reflection_records("S", outcome("run_backtest", result));
  ASSERT_TRUE(record && record->outcome);
  EXPECT_EQ(*record->outcome, nlohmann::json({{"session_id", "S"},
                                              {"tool_name", "run_backtest"},
                                              {"total_return", 0.1234},
                                              {"sharpe_ratio", 1.5},
                                              {"max_drawdown", -0.08},
                                              {"win_rate", 0.5},
                                              {"symbol", "AAPL"},
                                              {"strategy", nullptr},
                                              {"period", nullptr},
                                              {"raw_summary", result.dump()}}));

  // Every other kind keeps a copy of the result; a null result keeps none.
  nlohmann::json risk = nlohmann::json::parse(R"({"message":"m"})");
  EXPECT_EQ(build_reflection_records("S", outcome("risk", risk))->outcome, risk);
  // The text is only four bytes long, yet a risk tool still gets a record, since the 80-byte
  // minimum applies to run reflections alone.
  ToolOutcome null_result{"S", "risk", "null", std::nullopt};
  EXPECT_FALSE(build_reflection_records("S", null_result)->outcome.has_value());

  // A result over the bound is kept as the start of its text, cut on a
  // character boundary; one at the bound whole.
  std::string at_bound(kMaxReflectedOutcomeBytes - 2, 'x');
  // The two quotes added by dump bring the 4094 characters to exactly 4096 bytes, the largest size
  // kept whole.
  EXPECT_EQ(build_reflection_records("S", outcome("t", at_bound))->outcome,
            nlohmann::json(at_bound));
  // One quote and 4094 x fill 4095 bytes, and the two-byte character takes bytes 4096 and 4097.
  // Cutting at 4096 would split it, so the kept text ends before it, at 4095 bytes, followed by
  // the dots.
  std::string over = "\"" + std::string(kMaxReflectedOutcomeBytes - 2, 'x') + "\u00e9\"";
  ToolOutcome large{"S", "t", over, nlohmann::json::parse(over)};
  EXPECT_EQ(build_reflection_records("S", large)->outcome,
            nlohmann::json("\"" + std::string(kMaxReflectedOutcomeBytes - 2, 'x') + "..."));
}

}  // namespace
}  // namespace korvend::memory
