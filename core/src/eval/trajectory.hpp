// A session's trajectory as the audit journals tell it (its plan transitions
// and its tool calls), and the rule check that scores it against what a
// caller expects: denied, failed and forbidden calls, expected tools never
// called and required readbacks never confirmed.
//
// Loading reads both journals whole on every call (no index, no cache); one
// malformed line anywhere fails the load for every session. Scoring is pure.
// Plain values; the functions are thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/records/eval_run.hpp"
#include "core/src/records/plan_transition.hpp"
#include "core/src/records/scenario.hpp"
#include "core/src/records/tool_audit_record.hpp"

namespace korvend::eval {

using records::PlanTransition;
using records::TrajectoryExpectations;
using records::TrajectoryScore;

// A tool-call audit record without its session id and digests.
struct TrajectoryToolCall {
  std::string connector_id{};
  std::string tool_name{};
  std::string source{};
  std::string decision{};       // "allow", "confirm", "deny", ...
  std::string result_status{};  // "ok", "error", "denied", "requires_client_host"
  std::optional<std::string> deny_reason{};
  std::int64_t timestamp_ms = 0;

  bool operator==(const TrajectoryToolCall&) const = default;
};

TrajectoryToolCall trajectory_tool_call(records::ToolAuditRecord record);

struct SessionTrajectory {
  std::string session_id;
  std::vector<PlanTransition> transitions;     // journal order
  std::vector<TrajectoryToolCall> tool_calls;  // journal order

  bool operator==(const SessionTrajectory&) const = default;
};

// Where the two audit journals are.
struct TrajectoryJournals {
  std::filesystem::path plan_transitions;  // audit/plan_transitions.jsonl
  std::filesystem::path tool_calls;        // audit/tool_calls.jsonl
};

// Reads the session's trajectory: the plan transitions first, then the tool
// calls, each kept when its session id equals `session_id` byte for byte. A
// missing journal gives an empty list; a read failure, text that is not
// UTF-8 or the first malformed line fails the load with its message. Blocks.
Result<SessionTrajectory> read_session_trajectory(const TrajectoryJournals& journals,
                                                  std::string session_id);

// read_session_trajectory on the blocking pool of the calling task's runtime.
boost::asio::awaitable<Result<SessionTrajectory>> load_session_trajectory(
    TrajectoryJournals journals, std::string session_id);

// The readback scan: advances `it` past the next transition that confirms a
// tool and returns that tool's name (a view into the transition), or nullopt
// when none is left. A transition confirms a tool when its phase is
// "tool_readback", its status "ok" and the first ";"-separated segment of
// its detail that begins with "tool=" names a tool after the "=".
using TransitionIterator = std::vector<PlanTransition>::const_iterator;
std::optional<std::string_view> find_readback_tool(TransitionIterator& it, TransitionIterator end);

// {"connector_id", "decision", "deny_reason" (only when set),
// "result_status", "source", "timestamp_ms", "tool_name"}.
nlohmann::json trajectory_tool_call_to_value(const TrajectoryToolCall& call);
// {"plan_transitions", "session_id", "tool_calls"}.
nlohmann::json session_trajectory_to_value(const SessionTrajectory& trajectory);

// The entries of calls that never reached the tool-call journal because the
// run's policy held or denied them: one per name, in order, all at
// `timestamp_ms`, connector and source "policy", decision "deny", result
// status "denied" and the deny reason kPolicyDenyReason.
inline constexpr char kPolicyDenyReason[] = "ApproveReadOnly restriction or policy deny";
std::vector<TrajectoryToolCall> policy_deny_trajectory_calls(
    std::int64_t timestamp_ms, const std::vector<std::string>& tool_names);

// A comma-separated query value as a list: each piece trimmed, empty pieces
// dropped; no value gives an empty list.
std::vector<std::string> split_query_list(const std::optional<std::string>& value);

// The rule check; never fails, changes neither input.
TrajectoryScore score_trajectory(const SessionTrajectory& trajectory,
                                 const TrajectoryExpectations& expectations);

}  // namespace korvend::eval
