// Triage: how hard a request is, and which planner a chat turn uses for it.
//
// triage_difficulty may be called from any runtime thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvend::planner {
class Planner;
}

namespace korvend::daemon {

struct AppState;

enum class Difficulty { kEasy, kMedium, kHard };

inline constexpr char kTriageSystemPrompt[] =
    "请对以下用户请求进行难度分类（针对本地 agent 运行时）。\n"
    "仅输出一个词：\"easy\"、\"medium\" 或 \"hard\"，不要其他内容。\n\n"
    "难度定义：\n"
    "- easy：简单查询、格式化、有已知答案的直接问题、单工具调用。\n"
    "- medium：多步研究、交叉引用多个数据源、中等复杂度的计算。\n"
    "- hard：新颖策略设计、带约束的回测或模拟、对抗分析、多 agent 编排、或需要深度领域建模的请求。";

// The triage model sees this many characters of the message.
inline constexpr std::size_t kTriageMessageChars = 800;

struct PlannerChoice {
  // The planner of the turn (a client of its own or the daemon's shared
  // planner); none when the daemon has neither.
  std::shared_ptr<planner::Planner> planner;
  // None when no grading took place.
  std::optional<Difficulty> difficulty;
};

// The grade of a triage answer: trimmed of Unicode white space and
// lower-cased, "easy" and "medium" are themselves; anything else is hard.
Difficulty grade_difficulty(std::string_view answer);

// The planner for the message. Without a triage client every turn gets the
// daemon's shared planner (or none), ungraded. Otherwise the triage model
// grades the first 800 characters of the message (a failed call prints
// "korvend: triage LLM failed, falling back to Hard: <error>" on standard
// error and grades hard); easy requests, and medium ones unless the triage
// routes them to the hard route, get a planner over a new client of the
// triage profile, hard ones (and those whose client cannot be built) the
// shared planner.
boost::asio::awaitable<PlannerChoice> triage_difficulty(const AppState& state, std::string message);

}  // namespace korvend::daemon
