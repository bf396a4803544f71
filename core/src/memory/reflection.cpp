/*
 * Turns the tool results of a run into memory records and raises the importance of stored memories
 * about the same symbol or strategy. build_reflection_records picks a kind from the tool name,
 * lets that kind's builder read the result through Figures into a Reflection, then adds the
 * default outcome and the shared fields. The tags made there drive the later step: entity_tags
 * filters them and reinforce_entries matches them against the tags of the entries. Records come
 * back by value; the one thing changed in place is the entry list given to reinforce_entries.
 */
#include "core/src/memory/reflection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/ascii_case.hpp"
#include "base/src/text.hpp"

namespace korvend::memory {

namespace {

constexpr char kAgentSelfTrust[] = "agent_self";
constexpr char kUnknownTrust[] = "unknown";
constexpr float kReinforcement = 1.1f;

using Keys = std::initializer_list<std::string_view>;

// These limits count characters, not bytes. A longer text keeps this many and gets an ellipsis on
// top, so the shortened form is one character longer than its limit.
constexpr size_t kBacktestFallbackChars = 200;
constexpr size_t kBacktestRawSummaryChars = 400;
constexpr size_t kStrategyFallbackChars = 200;
constexpr size_t kResearchChars = 300;
constexpr size_t kRiskChars = 250;
constexpr size_t kRunChars = 250;

enum class ReflectionKind { kBacktest, kStrategy, kResearch, kRisk, kRun };

// Plain, case-sensitive substring tests in a fixed order: the first match
// decides, so "strategy_backtest" is a backtest.
ReflectionKind reflection_kind(std::string_view tool_name) {
  auto has = [tool_name](std::string_view part) {
    return tool_name.find(part) != std::string_view::npos;
  };
  if (has("backtest")) return ReflectionKind::kBacktest;
  if (has("strategy")) return ReflectionKind::kStrategy;
  // Tested ahead of "risk", so a tool named "risk_analyst" gives a research reflection.
  if (has("research") || has("analyst")) return ReflectionKind::kResearch;
  if (has("risk")) return ReflectionKind::kRisk;
  return ReflectionKind::kRun;
}

// The figures of a result: only a JSON object has any. Each lookup tries its
// names in order and takes the first present with the right type.
class Figures {
 public:
  // Keeps a pointer into the caller's optional, not a copy, so that optional must outlive this
  // object and stay unchanged. An absent result and one that is an array, string or number both
  // give a null pointer, and each lookup then finds nothing.
  explicit Figures(const std::optional<nlohmann::json>& result)
      : object_(result && result->is_object() ? &*result : nullptr) {}

  // A key holding another type is passed over, so {"symbol":5,"ticker":"X"} gives "X" for the
  // names symbol, ticker. An empty string counts as found and ends the search.
  std::optional<std::string> text(Keys keys) const {
    if (object_ == nullptr) return std::nullopt;
    for (std::string_view key : keys) {
      auto it = object_->find(key);
      if (it != object_->end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
  }

  // Integers count as well as floating-point values: 2 is returned as 2.0. Digits inside a JSON
  // string do not, and the search goes on to the next name.
  std::optional<double> number(Keys keys) const {
    if (object_ == nullptr) return std::nullopt;
    for (std::string_view key : keys) {
      auto it = object_->find(key);
      if (it != object_->end() && it->is_number()) return it->get<double>();
    }
    return std::nullopt;
  }

 private:
  const nlohmann::json* object_;
};

std::string join(const std::vector<std::string>& parts) {
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Lets an absent figure stay in the outcome as an explicit null, so every backtest outcome has the
// same ten keys.
template <typename T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The shortest form that reads back exactly: 50 for 50.0, 12.5 for 12.5.
std::string percent_exact(double fraction) { return fmt::format("{}", fraction * 100.0); }

// The part of a record that differs by kind. An outcome left empty here is filled in by
// build_reflection_records from the tool's own result.
struct Reflection {
  std::string content;
  std::vector<std::string> tags;
  std::optional<nlohmann::json> outcome;
};

// The return, drawdown and win rate are read as fractions, whichever name they came under, and
// multiplied by 100 for the text: 0.1234 prints as "+12.3%" and a drawdown of -0.08 as "-8.0%".
// The Sharpe ratio is printed unscaled. Absent figures are left out of the line.
Reflection backtest_reflection(const std::string& session_id, const ToolOutcome& tool,
                               const Figures& figures) {
  std::optional<double> total_return =
      figures.number({"total_return", "totalReturn", "return_pct", "returnPct"});
  std::optional<double> sharpe = figures.number({"sharpe_ratio", "sharpeRatio", "sharpe"});
  std::optional<double> drawdown = figures.number({"max_drawdown", "maxDrawdown", "drawdown"});
  std::optional<double> win_rate = figures.number({"win_rate", "winRate", "winrate"});
  std::optional<std::string> symbol = figures.text({"symbol", "ticker", "instrument"});
  std::optional<std::string> strategy = figures.text({"strategy", "strategy_name", "strategyName"});
  std::optional<std::string> period = figures.text({"period", "date_range", "dateRange"});

  std::vector<std::string> parts;
  if (strategy) parts.push_back(fmt::format("strategy={}", *strategy));
  if (symbol) parts.push_back(fmt::format("symbol={}", *symbol));
  if (period) parts.push_back(fmt::format("period={}", *period));
  if (total_return) parts.push_back(fmt::format("return={:+.1f}%", *total_return * 100.0));
  if (sharpe) parts.push_back(fmt::format("Sharpe={:.2f}", *sharpe));
  if (drawdown) parts.push_back(fmt::format("MaxDD={:+.1f}%", *drawdown * 100.0));
  if (win_rate) parts.push_back(fmt::format("WinRate={}%", percent_exact(*win_rate)));
  // With no known figure at all, the start of the raw output stands in, so the content still says
  // something about the result.
  std::string summary =
      parts.empty() ? text::shorten_chars(tool.result_text, kBacktestFallbackChars) : join(parts);

  Reflection out;
  out.content = fmt::format("Backtest reflection [session={}]: {}", session_id, summary);
  out.tags = {"reflection", "backtest"};
  // Lower-cased because reinforce_entries compares tags exactly: "AAPL" from one tool and "aapl"
  // from another must both give "symbol:aapl" to count as the same entity.
  if (symbol) out.tags.push_back("symbol:" + text::ascii_lowercase(*symbol));
  if (strategy) out.tags.push_back("strategy:" + text::ascii_lowercase(*strategy));
  // Setting the outcome here keeps build_reflection_records from storing the full result instead.
  // The numbers stay unscaled, 0.1234 and not 12.3, and the raw text is kept only as a summary of
  // bounded length.
  out.outcome = nlohmann::json{
      {"session_id", session_id},
      {"tool_name", tool.tool_name},
      {"total_return", or_null(total_return)},
      {"sharpe_ratio", or_null(sharpe)},
      {"max_drawdown", or_null(drawdown)},
      {"win_rate", or_null(win_rate)},
      {"symbol", or_null(symbol)},
      {"strategy", or_null(strategy)},
      {"period", or_null(period)},
      {"raw_summary", text::shorten_chars(tool.result_text, kBacktestRawSummaryChars)},
  };
  return out;
}

Reflection strategy_reflection(const std::string& session_id, const ToolOutcome& tool,
                               const Figures& figures) {
  std::optional<std::string> strategy =
      figures.text({"strategy_name", "strategyName", "name", "strategy"});
  std::optional<std::string> signal = figures.text({"signal", "decision", "action"});
  std::optional<double> confidence = figures.number({"confidence", "score", "probability"});
  std::optional<std::string> symbol = figures.text({"symbol", "ticker"});

  std::vector<std::string> parts;
  if (strategy) parts.push_back(fmt::format("strategy={}", *strategy));
  if (symbol) parts.push_back(fmt::format("symbol={}", *symbol));
  if (signal) parts.push_back(fmt::format("signal={}", *signal));
  if (confidence) parts.push_back(fmt::format("confidence={}%", percent_exact(*confidence)));

  Reflection out;
  out.content =
      parts.empty()
          ? fmt::format("Strategy reflection [session={}] {}: {}", session_id, tool.tool_name,
                        text::shorten_chars(tool.result_text, kStrategyFallbackChars))
          : fmt::format("Strategy reflection [session={}]: {}", session_id, join(parts));
  out.tags = {"reflection", "strategy"};
  if (symbol) out.tags.push_back("symbol:" + text::ascii_lowercase(*symbol));
  if (strategy) out.tags.push_back("strategy:" + text::ascii_lowercase(*strategy));
  return out;
}

// A symbol is only the last choice for the topic and then gives a "topic:" tag, not a "symbol:"
// one. entity_tags therefore finds nothing in these tags, and a research reflection carrying just
// them reinforces no memory.
Reflection research_reflection(const std::string& session_id, const ToolOutcome& tool,
                               const Figures& figures) {
  std::optional<std::string> topic = figures.text({"topic", "query", "subject", "symbol"});
  std::optional<std::string> conclusion =
      figures.text({"conclusion", "summary", "result", "findings"});
  Reflection out;
  out.content =
      fmt::format("Research reflection [session={}]{}: {}", session_id,
                  topic ? " topic=" + *topic : std::string(),
                  text::shorten_chars(conclusion.value_or(tool.result_text), kResearchChars));
  out.tags = {"reflection", "research"};
  if (topic) {
    // Tag form of the topic: "US Tech" becomes "topic:us_tech". Each space turns into one
    // underscore; the content line keeps the original spelling.
    std::string tag = text::ascii_lowercase(*topic);
    std::replace(tag.begin(), tag.end(), ' ', '_');
    out.tags.push_back("topic:" + tag);
  }
  return out;
}

// Symbol and level bring their own leading space, so a missing one leaves no gap before the colon.
// The level's tag is no entity tag: two memories that share only a risk level do not reinforce
// each other.
Reflection risk_reflection(const std::string& session_id, const ToolOutcome& tool,
                           const Figures& figures) {
  std::optional<std::string> level = figures.text({"risk_level", "riskLevel", "severity", "level"});
  std::optional<std::string> symbol = figures.text({"symbol", "ticker"});
  std::optional<std::string> message = figures.text({"alert", "message", "description", "reason"});
  Reflection out;
  out.content = fmt::format("Risk reflection [session={}]{}{}: {}", session_id,
                            symbol ? " symbol=" + *symbol : std::string(),
                            level ? " level=" + *level : std::string(),
                            text::shorten_chars(message.value_or(tool.result_text), kRiskChars));
  out.tags = {"reflection", "risk"};
  if (symbol) out.tags.push_back("symbol:" + text::ascii_lowercase(*symbol));
  if (level) out.tags.push_back("risk_level:" + text::ascii_lowercase(*level));
  return out;
}

// Reads the trust stored with an entry. Metadata that is no object, a missing key and a value that
// is no string all give "unknown".
std::string entry_trust(const MemoryEntry& entry) {
  if (entry.metadata.is_object()) {
    auto found = entry.metadata.find("__prov_trust");
    if (found != entry.metadata.end() && found->is_string()) return found->get<std::string>();
  }
  return kUnknownTrust;
}

}  // namespace

// Only the run kind can yield no record; the other four are recorded however short their output
// is.
std::optional<MemoryRecordInput> build_reflection_records(const std::string& session_id,
                                                          const ToolOutcome& tool) {
  Figures figures(tool.result);
  Reflection reflection;
  switch (reflection_kind(tool.tool_name)) {
    case ReflectionKind::kBacktest:
      reflection = backtest_reflection(session_id, tool, figures);
      break;
    case ReflectionKind::kStrategy:
      reflection = strategy_reflection(session_id, tool, figures);
      break;
    case ReflectionKind::kResearch:
      reflection = research_reflection(session_id, tool, figures);
      break;
    case ReflectionKind::kRisk:
      reflection = risk_reflection(session_id, tool, figures);
      break;
    case ReflectionKind::kRun:
      // This minimum is in bytes while the cut below counts characters: 27 three-byte characters
      // are 81 bytes and pass, 26 are 78 and do not.
      if (tool.result_text.size() < kMinReflectedOutputBytes) return std::nullopt;
      reflection.content =
          fmt::format("Run reflection [session={}] {}: {}", session_id, tool.tool_name,
                      text::shorten_chars(tool.result_text, kRunChars));
      reflection.tags = {"reflection", "tool:" + tool.tool_name};
      break;
  }
  // Skipped for a backtest, which has set its own outcome, and for a null result, which leaves the
  // outcome absent. The size is taken from result_text, so the JSON need not be written out again:
  // 4096 bytes are kept whole, 4097 are cut.
  if (!reflection.outcome && tool.result) {
    if (tool.result_text.size() <= kMaxReflectedOutcomeBytes) {
      reflection.outcome = *tool.result;
    } else {
      reflection.outcome =
          std::string(text::truncate_bytes(tool.result_text, kMaxReflectedOutcomeBytes)) + "...";
    }
  }

  MemoryRecordInput record;
  record.namespace_ = kReflectionsNamespace;
  record.content = std::move(reflection.content);
  record.tags = std::move(reflection.tags);
  record.metadata = {
      {"source", "reflection"}, {"session_id", session_id}, {"tool_name", tool.tool_name}};
  record.kind = MemoryKind::kSemantic;
  record.outcome = std::move(reflection.outcome);
  return record;
}

// Does not check how many outcomes there are; the caller decides when a summary is due. An empty
// list would give "ran tools []" and counts of 0.
MemoryRecordInput session_summary_record(const std::string& session_id,
                                         const std::vector<ToolOutcome>& outcomes) {
  // The set sorts the names and drops repeats for the text and the "tools" list, whereas both
  // counts use the whole vector: runs of b, a, b give "a, b" and a count of 3.
  std::set<std::string> names;
  for (const ToolOutcome& outcome : outcomes) names.insert(outcome.tool_name);
  MemoryRecordInput record;
  record.namespace_ = kReflectionsNamespace;
  record.content = fmt::format("Session reflection [session={}]: ran tools [{}]", session_id,
                               fmt::join(names, ", "));
  record.tags = {"reflection", "session_summary"};
  record.metadata = {
      {"session_id", session_id}, {"source", "reflection"}, {"tool_count", outcomes.size()}};
  record.kind = MemoryKind::kSemantic;
  record.outcome = nlohmann::json{{"outcome_count", outcomes.size()},
                                  {"session_id", session_id},
                                  {"tools", std::vector<std::string>(names.begin(), names.end())}};
  return record;
}

std::vector<std::string> entity_tags(const MemoryRecordInput& record) {
  std::vector<std::string> tags;
  for (const std::string& tag : record.tags) {
    if (tag.starts_with("symbol:") || tag.starts_with("strategy:")) tags.push_back(tag);
  }
  return tags;
}

// Works in two passes: the new values are collected first and written afterwards. An entry that
// shares both the symbol and the strategy is still raised once, since any_of only asks whether
// some tag matches.
void reinforce_entries(std::vector<MemoryEntry>& entries, const MemoryRecordInput& record) {
  std::vector<std::string> entities = entity_tags(record);
  if (entities.empty()) return;
  // An absent trust reads as "unknown", so it never triggers the exemption for "agent_self" pairs
  // below. That exemption keeps records of the agent's own making from strengthening one another.
  bool record_self = record.trust.value_or(kUnknownTrust) == kAgentSelfTrust;
  std::vector<std::pair<std::string, float>> raised;
  for (const MemoryEntry& entry : entries) {
    if (entry.namespace_ != record.namespace_) continue;
    bool shares = std::any_of(entities.begin(), entities.end(), [&](const std::string& tag) {
      return std::find(entry.tags.begin(), entry.tags.end(), tag) != entry.tags.end();
    });
    if (!shares || (record_self && entry_trust(entry) == kAgentSelfTrust)) continue;
    // 2.0 becomes 2.2, while 4.8 would give 5.28 and stops at 5.0. The cap also brings down a
    // value that was already above it. The argument order matters for NaN, which an entry can hold
    // after reading a null: std::min returns its first argument then, so NaN stays NaN.
    raised.emplace_back(
        entry.id, std::min(entry.importance.value * kReinforcement, kMaxReinforcedImportance));
  }
  for (const auto& [id, value] : raised) {
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const MemoryEntry& entry) { return entry.id == id; });
    // A negative importance ends at zero: -1.0 is collected as -1.1 and written as 0.0.
    if (found != entries.end()) found->importance = std::max(value, 0.0f);
  }
}

}  // namespace korvend::memory
