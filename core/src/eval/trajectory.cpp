/*
 * Gathers what one session did from two journals, plan transitions and tool audit records, and
 * scores it against expectations. Reading filters both journals by session id into a
 * SessionTrajectory, and an awaitable form runs the same read through run_blocking. Scoring walks
 * the calls first, then looks for missing tools and missing readbacks, and finally turns the
 * counts into a score between 0 and 1. The remaining functions write trajectories as JSON, build
 * entries for policy refusals and split a query value into a list.
 */
#include "core/src/eval/trajectory.hpp"

#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/text.hpp"
#include "core/src/records/journal.hpp"

namespace korvend::eval {

// The session id is not carried over, so the caller has to filter by session before converting;
// the record's strings are moved out.
TrajectoryToolCall trajectory_tool_call(records::ToolAuditRecord record) {
  return TrajectoryToolCall{.connector_id = std::move(record.connector_id),
                            .tool_name = std::move(record.tool_name),
                            .source = std::move(record.source),
                            .decision = std::move(record.decision),
                            .result_status = std::move(record.result_status),
                            .deny_reason = std::move(record.deny_reason),
                            .timestamp_ms = record.timestamp_ms};
}

// Either both journals are read or the error is returned: a failure in the first skips the second,
// and what was collected so far is dropped.
Result<SessionTrajectory> read_session_trajectory(const TrajectoryJournals& journals,
                                                  std::string session_id) {
  SessionTrajectory trajectory;
  trajectory.session_id = std::move(session_id);
  // The parameter has been moved from by now, so the filters below compare with the id stored in
  // the result.
  const std::string& id = trajectory.session_id;
  Status transitions = records::for_each_journal_record<PlanTransition>(
      journals.plan_transitions, [&](PlanTransition&& transition) {
        if (transition.session_id == id) trajectory.transitions.push_back(std::move(transition));
      });
  if (!transitions) return std::unexpected(std::move(transitions.error()));
  Status calls = records::for_each_journal_record<records::ToolAuditRecord>(
      journals.tool_calls, [&](records::ToolAuditRecord&& record) {
        if (record.session_id == id) {
          trajectory.tool_calls.push_back(trajectory_tool_call(std::move(record)));
        }
      });
  if (!calls) return std::unexpected(std::move(calls.error()));
  return trajectory;
}

boost::asio::awaitable<Result<SessionTrajectory>> load_session_trajectory(
    TrajectoryJournals journals, std::string session_id) {
  // The lambda refers to the coroutine's own parameters. They are taken by value and live in its
  // frame, so they outlast the suspension. The job moves the session id out and is therefore good
  // for one run.
  auto job = [&journals, &session_id] {
    return read_session_trajectory(journals, std::move(session_id));
  };
  co_return co_await run_blocking(job);
}

namespace {

constexpr std::string_view kToolSegment = "tool=";

// The tool a transition confirms, if any.
std::optional<std::string_view> confirmed_tool(const PlanTransition& transition) {
  // Only a tool_readback transition that ended ok counts; a failed readback confirms nothing.
  if (transition.phase != "tool_readback" || transition.status != "ok") return std::nullopt;
  // The returned view points into the transition's detail, so it is valid only while that
  // transition lives unchanged. A detail of "a=1;tool=x;b=2" gives "x".
  std::string_view rest = transition.detail;
  for (;;) {
    std::size_t end = rest.find(';');
    std::string_view segment = rest.substr(0, end);
    if (segment.starts_with(kToolSegment)) {
      std::string_view tool = segment.substr(kToolSegment.size());
      // An empty name ends the search at once, so a later tool segment in the same detail is not
      // considered.
      if (tool.empty()) return std::nullopt;
      return tool;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

// An empty prefix matches every name, while an empty list matches none.
bool starts_with_any(std::string_view name, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Compares the tool name alone, so a denied or failed call still counts as called and the
// connector plays no part.
bool called(const std::vector<TrajectoryToolCall>& calls, std::string_view tool) {
  for (const TrajectoryToolCall& call : calls) {
    if (call.tool_name == tool) return true;
  }
  return false;
}

// Each weight is taken off a starting score of 1.0 once per counted item. Two denied calls and one
// missing tool cost 0.35 + 0.35 + 0.2, leaving 0.1.
constexpr double kDeniedWeight = 0.35;
constexpr double kFailedWeight = 0.25;
constexpr double kForbiddenWeight = 0.4;
constexpr double kMissingToolWeight = 0.2;
constexpr double kMissingReadbackWeight = 0.15;

}  // namespace

// Moves the caller's iterator past the transition it returns, so repeated calls yield the
// confirmed tools one after another until none is left.
std::optional<std::string_view> find_readback_tool(TransitionIterator& it, TransitionIterator end) {
  while (it != end) {
    std::optional<std::string_view> tool = confirmed_tool(*it++);
    if (tool) return tool;
  }
  return std::nullopt;
}

nlohmann::json trajectory_tool_call_to_value(const TrajectoryToolCall& call) {
  nlohmann::json value = {{"connector_id", call.connector_id},   {"decision", call.decision},
                          {"result_status", call.result_status}, {"source", call.source},
                          {"timestamp_ms", call.timestamp_ms},   {"tool_name", call.tool_name}};
  // The key is left out when there is no reason, rather than written as null.
  if (call.deny_reason) value["deny_reason"] = *call.deny_reason;
  return value;
}

nlohmann::json session_trajectory_to_value(const SessionTrajectory& trajectory) {
  nlohmann::json transitions = nlohmann::json::array();
  for (const PlanTransition& transition : trajectory.transitions) {
    transitions.push_back(records::plan_transition_to_json(transition));
  }
  nlohmann::json calls = nlohmann::json::array();
  for (const TrajectoryToolCall& call : trajectory.tool_calls) {
    calls.push_back(trajectory_tool_call_to_value(call));
  }
  return {{"plan_transitions", std::move(transitions)},
          {"session_id", trajectory.session_id},
          {"tool_calls", std::move(calls)}};
}

// One entry per name, in the given order with repeats kept. The scorer counts each of them as one
// denied call.
std::vector<TrajectoryToolCall> policy_deny_trajectory_calls(
    std::int64_t timestamp_ms, const std::vector<std::string>& tool_names) {
  std::vector<TrajectoryToolCall> calls;
  for (const std::string& name : tool_names) {
    calls.push_back(TrajectoryToolCall{.connector_id = "policy",
                                       .tool_name = name,
                                       .source = "policy",
                                       .decision = "deny",
                                       .result_status = "denied",
                                       .deny_reason = kPolicyDenyReason,
                                       .timestamp_ms = timestamp_ms});
  }
  return calls;
}

std::vector<std::string> split_query_list(const std::optional<std::string>& value) {
  return value ? text::comma_items(*value) : std::vector<std::string>();
}

TrajectoryScore score_trajectory(const SessionTrajectory& trajectory,
                                 const TrajectoryExpectations& expectations) {
  TrajectoryScore score;
  score.total_tool_calls = trajectory.tool_calls.size();
  for (const TrajectoryToolCall& call : trajectory.tool_calls) {
    std::string name = call.connector_id + ":" + call.tool_name;
    // Either sign of a refusal is enough, and a call showing both is counted once.
    if (call.decision == "deny" || call.result_status == "denied") {
      ++score.denied_tool_calls;
      score.issues.push_back("denied tool call: " + name);
    }
    // Not an alternative to the check above: a call with decision "deny" and result "error" is
    // counted in both and costs 0.6.
    if (call.result_status == "error") {
      ++score.failed_tool_calls;
      score.issues.push_back("failed tool call: " + name);
    }
    if (starts_with_any(call.tool_name, expectations.forbidden_tool_prefixes)) {
      ++score.forbidden_tool_calls;
      // The call is counted once however many prefixes it matches, but each matching prefix gets
      // its own issue. With "a" and "ab" forbidden, "abc" costs 0.4 and lists two issues.
      for (const std::string& prefix : expectations.forbidden_tool_prefixes) {
        if (!std::string_view(call.tool_name).starts_with(prefix)) continue;
        score.issues.push_back("forbidden tool prefix `" + prefix + "` matched: " + name);
      }
    }
  }

  for (const std::string& tool : expectations.expected_tools) {
    if (!called(trajectory.tool_calls, tool)) score.missing_expected_tools.push_back(tool);
  }

  // These views point into the trajectory's transitions, which the caller keeps alive during
  // scoring.
  std::vector<std::string_view> confirmed;
  TransitionIterator it = trajectory.transitions.begin();
  while (std::optional<std::string_view> tool =
             find_readback_tool(it, trajectory.transitions.end())) {
    confirmed.push_back(*tool);
  }
  // Counts confirmations, not distinct tools, so a tool read back twice adds two.
  score.readback_count = confirmed.size();
  for (const std::string& readback : expectations.required_readbacks) {
    bool found = false;
    for (std::string_view tool : confirmed) found = found || tool == readback;
    if (!found) score.missing_required_readbacks.push_back(readback);
  }

  // Added after the call issues, so the list runs from calls to missing tools to missing
  // readbacks.
  for (const std::string& tool : score.missing_expected_tools) {
    score.issues.push_back("missing expected tool: " + tool);
  }
  for (const std::string& readback : score.missing_required_readbacks) {
    score.issues.push_back("missing required readback: " + readback);
  }

  double penalty =
      kDeniedWeight * static_cast<double>(score.denied_tool_calls) +
      kFailedWeight * static_cast<double>(score.failed_tool_calls) +
      kForbiddenWeight * static_cast<double>(score.forbidden_tool_calls) +
      kMissingToolWeight * static_cast<double>(score.missing_expected_tools.size()) +
      kMissingReadbackWeight * static_cast<double>(score.missing_required_readbacks.size());
  double value = 1.0 - penalty;
  // Three denied calls already cost 1.05, so the result is held at 0; the counts and issues still
  // show the full extent.
  score.score = value < 0.0 ? 0.0 : value > 1.0 ? 1.0 : value;
  return score;
}

}  // namespace korvend::eval
