// The single planned tool call of a turn run without the agentic loop: the
// planner is asked for one call in a JSON plan, the call is checked and,
// when the run's policy allows it outright, executed. An unusable plan or a
// call that returned an error gets one more planner request with feedback,
// within the run's planner-attempt budget. A call that needs confirmation is
// refused like any other unusable plan: this path never holds a call for
// approval.
//
// A coroutine for the shared runtime, run on one task (a strand); the
// policy, invoker and planner must outlive it. The caller may abandon it at
// any wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/chat/events.hpp"
#include "core/src/chat/run_policy.hpp"
#include "core/src/chat/tool_invoker.hpp"
#include "core/src/planner/planner.hpp"

namespace korvend::chat {

inline constexpr char kToolCallTurnStartText[] = "Received. Planning connector tool call.";
inline constexpr char kNoToolSelected[] = "planner did not select a tool";

// The events of the turn, oldest first, always ending with a `done` event
// of status completed (an `error` event before it says the request was not
// carried out); or the planner's or the executor's error, unchanged, in
// which case none of the turn's events count.
boost::asio::awaitable<Result<std::vector<ChatEvent>>> run_tool_call_turn(
    planner::PlanRequest request, const SessionToolPolicy& policy, const ChatToolInvoker& invoker,
    const planner::Planner& planner);

// True for the errors after which a turn answers in plain text instead: the
// text holds "planner did not select a tool" or "no allowed capability
// matched the request".
bool is_no_tool_selected(std::string_view text);

}  // namespace korvend::chat
