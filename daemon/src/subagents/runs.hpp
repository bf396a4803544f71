// Scoped subagent runs in the daemon: one run from a request body to its
// answer (planning, the dependency groups executed as scoped child sessions,
// the optional confidence gate, the report), the abort of a running run and
// the run journal `subagents/subagent_runs.jsonl`.
//
// A running run is registered in the RunRegistry (RunKind::kSubagent, by
// session id) with the sending end of its cancel signal and an owner token
// of its own. An abort, the kill switch or a newer run with the same session
// id fires that signal; the run only listens while a group's child sessions
// are unfinished, and removes its entry at the end only while the entry is
// still its own.
//
// Coroutines for any task of the runtime; the run executes on the caller's
// task. The journal is a store::RunJournal (read on each call, on the
// blocking pool; appends take no lock of the state).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/json_record.hpp"
#include "core/src/records/subagent_run.hpp"
#include "core/src/subagents/plan.hpp"
#include "daemon/src/runs/run_cancel.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/run_journal.hpp"

namespace korvend::daemon {

inline constexpr char kSubagentRunAborted[] = "subagent run aborted";

// The body of POST /api/subagents/run.
struct SubagentRunBody {
  std::string goal{};
  std::optional<std::string> session_id{};
  std::vector<std::string> context_refs{};
  bool enable_routing = false;
  std::optional<double> routing_auto_proceed_above{};
  std::optional<double> routing_escalate_below{};
};
constexpr auto json_record(json::Tag<SubagentRunBody>) {
  using B = SubagentRunBody;
  return json::record<B>(
      "SubagentRunBody", json::required("goal", &B::goal),
      json::defaulted("session_id", &B::session_id),
      json::defaulted("context_refs", &B::context_refs),
      json::defaulted("enable_routing", &B::enable_routing),
      json::defaulted("routing_auto_proceed_above", &B::routing_auto_proceed_above),
      json::defaulted("routing_escalate_below", &B::routing_escalate_below));
}

// An HTTP status and the JSON object answered with it.
struct SubagentAnswer {
  int status = 200;
  nlohmann::json body;
};

// Runs the plan's groups one after another, the tasks of a group together
// as child sessions "subagent:<session>:<task>", each inheriting the handoffs
// accepted in earlier groups. Appends to `events` as it goes. With
// thresholds, every package passes the confidence gate; one that does not
// fails the run with "handoff escalated: <reason>". The cancel signal is
// heeded while a group's children are unfinished ("subagent run aborted"),
// and the calls the cut children left out are settled before the run fails
// (settle_cut_child_calls). `plan` must outlive the call.
boost::asio::awaitable<Result<records::ScopedSubagentRunReport>> execute_scoped_plan(
    AppState state, const records::ScopedSubagentPlan& plan, std::string session_id,
    std::optional<subagents::RoutingThresholds> thresholds,
    std::vector<records::ScopedSubagentExecutionEvent>& events, RunCancelReceiver& cancel);

// One whole run: 400 for a blank goal (nothing written); else the run is
// journaled, framed by the plan transitions "subagents_started" and
// "subagents_completed", and answered 200 (completed or cancelled), 202
// (escalated) or 500 (any other failure, or a record the journal did not
// take: `ok` false, its reason in `error`). The run is stored as open
// (runs/open_runs.hpp) before it starts, so that start-up journals it when
// a stop cuts it short, and a record the journal refused stays owed there.
boost::asio::awaitable<SubagentAnswer> run_scoped_subagents(AppState state, SubagentRunBody body);

// Removes the run's entry and fires its cancel signal. True when a run was
// still listening; false without an entry, without a signal left in it, or
// when the run no longer listened.
boost::asio::awaitable<bool> cancel_subagent_run(const AppState& state, std::string session_id);

// The subagent-runs journal of the state, keyed by session id (each
// session's runs are one run in the run list).
store::RunJournal<records::SubagentRunRecord> subagent_run_journal(const AppState& state);

}  // namespace korvend::daemon
