/*
 * Turns a user request into session goals. kGoalDecompositionPrompt holds the instructions for the
 * model, parse_goal_decomposition reads an answer to them, and fallback_goal_kind picks a kind
 * from keywords in a message without needing an answer. The parser narrows the text step by step,
 * from fence to first bracket to one JSON value to a list, and an answer that fails at one of
 * these steps adds no sub-goals.
 */
#include "core/src/chat/goal_decomposition.hpp"

#include <array>
#include <exception>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "base/src/ascii_case.hpp"
#include "base/src/clock.hpp"
#include "base/src/ids.hpp"
#include "base/src/text.hpp"

namespace korvend::chat {

// The kind words here and in goal_kind_from_word must stay the same, since a word that function
// does not know becomes generic.
const std::string_view kGoalDecompositionPrompt =
    "You decompose a quant/trading user request into a short ordered list of sub-goals. Return "
    "ONLY JSON of the form {\"goals\":[{\"kind\":\"...\",\"summary\":\"...\"}]} with 2 to 6 items. "
    "`kind` must be one of: research, analysis, backtest, strategy_design, monitoring, generic. "
    "`summary` is a concise actionable goal in the user's language. Do not invent tool names or "
    "trading actions; describe goals, not executions.";

namespace {

constexpr std::string_view kFence = "```";

struct KeywordRow {
  GoalKind kind;
  std::vector<std::string_view> keywords;
};

// Row order decides when a message matches several rows: "backtest my strategy" gives kBacktest
// because that row comes before kStrategyDesign.
const std::array<KeywordRow, 5>& keyword_table() {
  static const std::array<KeywordRow, 5> table = {{
      {GoalKind::kBacktest, {"backtest", "回测", "复盘"}},
      {GoalKind::kStrategyDesign, {"strategy", "策略", "选股", "信号"}},
      {GoalKind::kResearch, {"research", "研究", "基本面", "宏观", "调研"}},
      {GoalKind::kMonitoring, {"monitor", "盯盘", "监控", "预警", "告警"}},
      {GoalKind::kAnalysis, {"analyze", "analysis", "分析", "指标", "技术面"}},
  }};
  return table;
}

// The answer without an opening fence line and everything from the next
// fence on.
std::string_view strip_fence(std::string_view text) {
  text = text::trim(text);
  if (!text.starts_with(kFence)) return text;
  // The rest of the fence line, such as a language word, is dropped with it. A fence with no line
  // after it has no body.
  size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return {};
  text.remove_prefix(newline + 1);
  if (size_t closing = text.find(kFence); closing != std::string_view::npos) {
    text = text.substr(0, closing);
  }
  return text::trim(text);
}

// The first JSON value at the start of `text`; what follows it is ignored.
std::optional<nlohmann::json> leading_json_value(std::string_view text) {
  try {
    // A stream is used because json::parse on the whole string would reject text after the value,
    // such as a closing remark.
    std::istringstream in{std::string(text)};
    nlohmann::json value;
    in >> value;  // reads one value and leaves the rest of the stream
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> summary_of(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find("summary");
  // The "goal" key stands in when summary is missing or not a string. A blank summary string does
  // not fall back, and the item then yields nothing.
  if (it == item.end() || !it->is_string()) it = item.find("goal");
  if (it == item.end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

GoalKind fallback_goal_kind(std::string_view message) {
  // Matching is by substring: "Monitor BTC" is lowered to "monitor btc" and gives kMonitoring.
  std::string lowered = text::ascii_lowercase(message);
  for (const KeywordRow& row : keyword_table()) {
    for (std::string_view keyword : row.keywords) {
      if (message.find(keyword) != std::string_view::npos ||
          lowered.find(keyword) != std::string::npos) {
        return row.kind;
      }
    }
  }
  return GoalKind::kGeneric;
}

// The match is exact, so "Research" with a capital gives kGeneric.
GoalKind goal_kind_from_word(std::string_view word) {
  if (word == "research") return GoalKind::kResearch;
  if (word == "analysis") return GoalKind::kAnalysis;
  if (word == "backtest") return GoalKind::kBacktest;
  if (word == "strategy_design") return GoalKind::kStrategyDesign;
  if (word == "monitoring") return GoalKind::kMonitoring;
  return GoalKind::kGeneric;
}

SessionGoal new_session_goal(std::string summary, GoalKind kind,
                             std::optional<std::string> parent_id) {
  return SessionGoal{.id = uuid_v4(),
                     .parent_id = std::move(parent_id),
                     .kind = kind,
                     .summary = std::move(summary),
                     .status = GoalStatus::kPending,
                     .created_at_ms = now_ms()};
}

GoalDecomposition parse_goal_decomposition(std::string_view answer, const std::string& root_id) {
  GoalDecomposition out;
  std::string_view body = strip_fence(answer);
  // Skips any prose before the JSON, which also handles an answer whose fence is not at the start.
  size_t start = body.find_first_of("{[");
  if (start == std::string_view::npos) return out;
  std::optional<nlohmann::json> value = leading_json_value(body.substr(start));
  if (!value) return out;
  // Points into value, which must stay alive and unchanged until the loop is done.
  const nlohmann::json* list = nullptr;
  if (value->is_object()) {
    auto it = value->find("goals");
    if (it != value->end() && it->is_array()) list = &*it;
  } else if (value->is_array()) {
    list = &*value;
  }
  if (list == nullptr) return out;
  // Records the full length of the list, including items that are later skipped for lack of a
  // summary.
  if (list->size() > kMaxSubGoals) out.truncated_from = list->size();
  // The limit counts positions in the list, not accepted goals: if two of the first kMaxSubGoals
  // items have no summary, the result is two short and later items do not fill the gap.
  for (size_t i = 0; i < list->size() && i < kMaxSubGoals; ++i) {
    const nlohmann::json& item = (*list)[i];
    std::optional<std::string> summary = summary_of(item);
    if (!summary) continue;
    GoalKind kind = GoalKind::kGeneric;
    if (auto it = item.find("kind"); it != item.end() && it->is_string()) {
      kind = goal_kind_from_word(it->get_ref<const std::string&>());
    }
    out.sub_goals.push_back(new_session_goal(std::move(*summary), kind, root_id));
  }
  return out;
}

}  // namespace korvend::chat
