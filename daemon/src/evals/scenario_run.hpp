// Scenario suite runs: a suite from a plugin, the request or the regression
// suite is checked, recorded as "running" and played in a detached task
// against the real agent, turn by turn, unattended; each turn and case is
// scored by the rule checks and, with an answer rubric, by the judge. The
// task appends the "completed" record when the last case has run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/src/error.hpp"
#include "core/src/eval/judge.hpp"
#include "core/src/eval/scenario.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/records/eval_run.hpp"
#include "core/src/records/scenario.hpp"

namespace korvend::daemon {

struct AppState;
class SessionRunReservation;

// Why a run was not started: the answer's status and its message.
struct ScenarioRunRefusal {
  int status = 500;
  std::string error;
};

// Chooses and reads the suite, validates it, appends the "running" record
// and spawns the run task; the run id ("eval_scn_run_<uuid>"), or the
// refusal (nothing started).
boost::asio::awaitable<std::expected<std::string, ScenarioRunRefusal>> start_scenario_suite_run(
    const AppState& state, eval::RunScenarioSuiteRequest request);

// A played case, and what the kill switch said when it stopped one of the
// case's turns or its judge.
struct PlayedScenarioCase {
  records::ScenarioCaseResult result;
  std::optional<std::string> kill_switch;
};

// Plays one case in a fresh session "eval_scn_<uuid>" (known to the daemon,
// stored "open" and kept): each turn under what is left of the case's
// `timeout_secs`, scored on what it added to the trajectory; then the whole
// case, its status and, with a rubric and a judge, the judge's verdict. A
// turn that did not run to its end (cut short, closed aborted or in error)
// is in error with the reason, and so is its case. While the kill switch is
// armed no model is asked: not the triage, not the turn's planner (the turn
// ends aborted, naming the switch), not the judge.
boost::asio::awaitable<PlayedScenarioCase> run_scenario_case(
    const AppState& state, const records::ScenarioCase& scenario_case,
    const std::optional<llm::LlmClient>& judge);

// The close of a turn dropped at its timeout, on the slot it reserved: its
// session's run ends as one that failed (an `error` "turn timeout", then
// `done` "error"), unless the turn closed itself first (it is no longer the
// session's current run): then nothing is stored. The failure of the
// commit, if any.
boost::asio::awaitable<Status> close_timed_out_turn(const AppState& state,
                                                    const std::string& session_id,
                                                    SessionRunReservation& reservation);

}  // namespace korvend::daemon
