#include "core/src/memory/reflection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvend::memory {
namespace {

using nlohmann::json;

ToolOutcome outcome(std::string tool, const json& result) {
  ToolOutcome out;
  out.tool_name = std::move(tool);
  if (!result.is_null()) out.result = result;
  out.output_text = result.dump();
  return out;
}

struct Case {
  const char* name;
  const char* tool;
  json result;
  std::string content;
  std::vector<std::string> tags;
};

TEST(ReflectionTest, KindFiguresContentAndTags) {
  const std::string long_text(300, 'x');
  const std::vector<Case> cases = {
      {"backtest with every figure under its second or third name",
       "run_backtest",
       json::parse(R"({"totalReturn":0.1234,"sharpe":1.5,"drawdown":-0.08,"winRate":0.5,
                       "ticker":"AAPL"})"),
       "Backtest reflection [session=S]: symbol=AAPL, return=+12.3%, Sharpe=1.50, MaxDD=-8.0%, "
       "WinRate=50%",
       {"reflection", "backtest", "symbol:aapl"}},
      {"backtest before strategy; strategy and period in their order",
       "strategy_backtest",
       json::parse(R"({"strategy_name":"MeanRev","period":"2024","return_pct":-0.05,
                       "win_rate":0.125})"),
       "Backtest reflection [session=S]: strategy=MeanRev, period=2024, return=-5.0%, "
       "WinRate=12.5%",
       {"reflection", "backtest", "strategy:meanrev"}},
      {"a key of the wrong type is passed over for the next name",
       "backtest",
       json::parse(R"({"sharpe_ratio":"high","sharpeRatio":2})"),
       "Backtest reflection [session=S]: Sharpe=2.00",
       {"reflection", "backtest"}},
      {"a result that is no object has no figures: the output text cut to 200 characters",
       "backtest",
       json(long_text),
       "Backtest reflection [session=S]: \"" + long_text.substr(0, 199) + "\u2026",
       {"reflection", "backtest"}},
      {"strategy figures",
       "strategy_signal",
       json::parse(R"({"name":"Trend","symbol":"BTC","decision":"buy","score":0.75})"),
       "Strategy reflection [session=S]: strategy=Trend, symbol=BTC, signal=buy, "
       "confidence=75%",
       {"reflection", "strategy", "symbol:btc", "strategy:trend"}},
      {"strategy without figures names the tool",
       "strategy_signal",
       json::array({1, 2}),
       "Strategy reflection [session=S] strategy_signal: [1,2]",
       {"reflection", "strategy"}},
      {"an analyst is research; the topic tag",
       "market_analyst",
       json::parse(R"({"query":"US Tech"})"),
       R"(Research reflection [session=S] topic=US Tech: {"query":"US Tech"})",
       {"reflection", "research", "topic:us_tech"}},
      {"research conclusion",
       "deep_research",
       json::parse(R"({"summary":"rates up","topic":"Fed"})"),
       "Research reflection [session=S] topic=Fed: rates up",
       {"reflection", "research", "topic:fed"}},
      {"risk without symbol and level",
       "risk_check",
       json::parse(R"({"message":"margin low"})"),
       "Risk reflection [session=S]: margin low",
       {"reflection", "risk"}},
      {"risk with symbol and level",
       "risk_check",
       json::parse(R"({"severity":"HIGH","ticker":"ETH","reason":"vol"})"),
       "Risk reflection [session=S] symbol=ETH level=HIGH: vol",
       {"reflection", "risk", "symbol:eth", "risk_level:high"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<MemoryRecordInput> record =
        build_reflection_records("S", outcome(c.tool, c.result));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->content, c.content);
    EXPECT_EQ(record->tags, c.tags);
    EXPECT_EQ(record->namespace_, "reflections");
    EXPECT_EQ(record->kind, MemoryKind::kSemantic);
    EXPECT_EQ(record->metadata,
              json({{"source", "reflection"}, {"session_id", "S"}, {"tool_name", c.tool}}));
    EXPECT_TRUE(record->source_episode_ids.empty());
    EXPECT_FALSE(record->source_origin.has_value());
    EXPECT_FALSE(record->trust.has_value());
  }
}

TEST(ReflectionTest, BacktestOutcomeHoldsTheUnscaledFigures) {
  json result = json::parse(
      R"({"totalReturn":0.1234,"sharpe":1.5,"drawdown":-0.08,"winRate":0.5,"ticker":"AAPL"})");
  std::optional<MemoryRecordInput> record =
      build_reflection_records("S", outcome("run_backtest", result));
  ASSERT_TRUE(record && record->outcome);
  EXPECT_EQ(*record->outcome, json({{"session_id", "S"},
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
  json risk = json::parse(R"({"message":"m"})");
  EXPECT_EQ(build_reflection_records("S", outcome("risk", risk))->outcome, risk);
  ToolOutcome null_result{"risk", std::nullopt, "null"};
  EXPECT_FALSE(build_reflection_records("S", null_result)->outcome.has_value());
}

TEST(ReflectionTest, OtherToolsNeedEightyBytesOfOutput) {
  ToolOutcome short_output{"quote_get", std::nullopt, std::string(79, 'a')};
  EXPECT_FALSE(build_reflection_records("S", short_output).has_value());
  ToolOutcome enough{"quote_get", std::nullopt, std::string(80, 'a')};
  std::optional<MemoryRecordInput> record = build_reflection_records("S", enough);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->content, "Run reflection [session=S] quote_get: " + std::string(80, 'a'));

  // Characters are counted, not bytes: 250 ideographs (750 bytes) stay whole,
  // 251 are cut to 250 and the ellipsis.
  std::string chinese;
  for (int i = 0; i < 250; ++i) chinese += "字";
  ToolOutcome whole{"quote_get", std::nullopt, chinese};
  EXPECT_EQ(build_reflection_records("S", whole)->content,
            "Run reflection [session=S] quote_get: " + chinese);
  ToolOutcome cut{"quote_get", std::nullopt, chinese + "字"};
  EXPECT_EQ(build_reflection_records("S", cut)->content,
            "Run reflection [session=S] quote_get: " + chinese + "\u2026");
}

}  // namespace
}  // namespace korvend::memory
