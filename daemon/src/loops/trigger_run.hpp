// One run of a loop trigger: a fresh session gets the trigger's prompt as one
// turn; the run's record, a dashboard alert (store row and audit entry) and a
// `loop_run_finished` message on the dashboard channel report the outcome.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/src/records/dashboard_alert.hpp"
#include "core/src/records/loop_run.hpp"
#include "daemon/src/sessions/runs/chat_turn.hpp"

namespace korvend::daemon {

// How a run ended: `done` with "events=<n>", or `failed` with
// "error: <text>" (the turn failed, with the causes of its error),
// "aborted: <kill switch text>" (the kill switch stopped it: it was armed
// at the turn's start, or the turn was cut short or closed aborted while it
// was armed; `kill_switch` holds what the switch said) or
// "<aborted|error>: events=<n>" (its events closed so).
struct TriggerRunOutcome {
  records::LoopRunStatus status = records::LoopRunStatus::kFailed;
  std::string result_summary;
};
TriggerRunOutcome trigger_run_outcome(const TurnResult& result,
                                      const std::optional<std::string>& kill_switch = std::nullopt);

// The run's alert: category "loop_trigger", severity "info" or "warn", title
// "任务完成: <label>" or "任务失败: <label>", the detail "触发器: <id> | 执行:
// <label> | 状态: <done|failed> | 结果: <summary>", no symbol, not
// acknowledged; a new id.
records::DashboardAlert trigger_run_alert(const std::string& trigger_id,
                                          const std::string& trigger_label,
                                          const TriggerRunOutcome& outcome,
                                          std::int64_t created_at_ms);

// Opens the session (known to the daemon as a loop session, stored "open"),
// records the run, runs the turn with the daemon's planner on the path the
// start-up `agentic_loop` chooses, settles the record and reports the
// outcome. Never fails: every failure ends up in the record, the alert and
// the log (one "loop trigger run failed" warning per failed run). A run
// whose session close or alert could not be stored names each in the
// record's `missing_record` ("session run end could not be stored: ...",
// "dashboard alert could not be stored: ...", joined by "; "); without its
// close it is failed.
boost::asio::awaitable<void> run_loop_trigger(AppState state, std::string trigger_id,
                                              std::string trigger_label, std::string prompt);

}  // namespace korvend::daemon
