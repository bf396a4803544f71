#include "daemon/src/loops/trigger_run.hpp"

#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/ids.hpp"
#include "base/src/log.hpp"
#include "core/src/chat/turn.hpp"
#include "core/src/loops/triggers.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/audit/missing_record.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/dashboard/broadcast.hpp"
#include "daemon/src/dashboard/service.hpp"
#include "daemon/src/loops/registry.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/sessions/queue/run_registry.hpp"
#include "daemon/src/sessions/queue/service.hpp"
#include "daemon/src/sessions/queue/session_doors.hpp"
#include "daemon/src/sessions/runs/run_start.hpp"
#include "daemon/src/sessions/runs/session_policy.hpp"
#include "daemon/src/store/alerts.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/store/short_write.hpp"
#include "daemon/src/tools/catalog.hpp"
#include "daemon/src/tools/kill_switch_control.hpp"

namespace korvend::daemon {

namespace {

constexpr char kTriggerRunLogTarget[] = "korvend_daemon::loops";

using records::LoopRunStatus;

const char* status_word(LoopRunStatus status) {
  return status == LoopRunStatus::kDone ? "done" : "failed";
}

// The one warning of a failed run, naming the trigger, the loop run and
// its session.
void log_failed_run(const records::LoopRunRecord& run, const std::string& error) {
  log::warn(kTriggerRunLogTarget, "loop trigger run failed",
            {{"trigger_id", run.trigger_id},
             {"run_id", run.id},
             {"session_id", run.session_id},
             {"error", error}});
}

// What the turn of a run left: its result, what the kill switch said when
// it was armed at the turn's start or stopped the turn midway, whether the
// turn's close was stored, and whether its failure was already logged.
struct TriggerTurn {
  TurnResult result;
  std::optional<std::string> kill_switch;
  Status closed;
  bool failure_logged = false;
};

// Whether the turn ended aborted: cut short by a cancel (an abort, the kill
// switch), or closed "aborted".
bool was_cut_short(const TurnResult& result) {
  if (!result) return result.error().message() == chat::kTurnAborted;
  return chat::closing_status(*result) == chat::DoneStatus::kAborted;
}

// The turn of the run: the capability catalog, then one turn with the
// daemon's planner (no triage) on the path the start-up settings choose. A
// turn that ends in error is logged once, as the loop run's failure. While
// the kill switch is armed the turn asks no model: it ends aborted, its
// session naming the switch (chat::run_turn_body).
boost::asio::awaitable<TriggerTurn> run_trigger_turn(const AppState& state,
                                                     const records::LoopRunRecord& run,
                                                     const std::string& prompt,
                                                     SessionRunReservation& reservation) {
  TriggerTurn turn;
  const std::string& session_id = run.session_id;
  // Read once, first: an armed switch ends the turn on this reading, which
  // the run's record names, and no catalog is gathered for it.
  turn.kill_switch = co_await kill_switch_engaged(state);
  CapabilityCatalog catalog;
  if (!turn.kill_switch) {
    // A run cancelled while the plugins' MCP servers list their tools stops
    // waiting for them; its turn then ends as a cancelled one.
    boost::asio::awaitable<CapabilityCatalog> listing = list_capabilities(state);
    std::optional<CapabilityCatalog> listed =
        co_await reservation.cancel().until_received(std::move(listing));
    if (listed) catalog = std::move(*listed);
  }
  TurnBodyInput input;
  input.reservation = &reservation;
  auto logged = std::make_shared<bool>(false);
  input.report_failure = [run, logged](const std::string& cause) {
    // A turn cut short is logged with the run's outcome, which names the
    // kill switch when the switch cut it.
    if (cause == chat::kTurnAborted) return;
    *logged = true;
    log_failed_run(run, cause);
  };
  input.closed = &turn.closed;
  input.request.session_id = session_id;
  input.request.message = prompt;
  input.request.policy =
      co_await resolve_session_policy(state, std::move(catalog.capabilities), session_id);
  input.planner = state.models->planner;
  input.agentic = state.config->settings.agentic_loop;
  auto forwarding = std::make_shared<RunEventsForwarding>();
  input.request.forwarding = forwarding;
  input.request.kill_switch = turn.kill_switch;
  turn.result = co_await run_turn_body(state, std::move(input));
  // The run is reported once its events are all published; a refused one
  // is already the turn's error (run_turn_body).
  (void)co_await events_forwarded(*forwarding);
  turn.failure_logged = *logged;
  // A turn cut short while the switch is armed was cut by it (arming it
  // cancels every run): the run names it as one started while it is armed.
  if (!turn.kill_switch && was_cut_short(turn.result)) {
    turn.kill_switch = co_await kill_switch_engaged(state);
  }
  co_return turn;
}

nlohmann::json loop_run_finished_message(const records::LoopRunRecord& run,
                                         const records::DashboardAlert& alert) {
  nlohmann::json message = {{"type", "loop_run_finished"},
                            {"trigger_id", run.trigger_id},
                            {"trigger_label", run.trigger_label},
                            {"run_id", run.id},
                            {"session_id", run.session_id},
                            {"status", status_word(run.status)},
                            {"alert", records::dashboard_alert_to_value(alert)}};
  if (run.missing_record) message[kMissingRecordKey] = *run.missing_record;
  return message;
}

}  // namespace

TriggerRunOutcome trigger_run_outcome(const TurnResult& result,
                                      const std::optional<std::string>& kill_switch) {
  // A run the kill switch stopped, before it began or midway, names it.
  if (kill_switch && was_cut_short(result)) {
    return {LoopRunStatus::kFailed, "aborted: " + *kill_switch};
  }
  if (result) {
    // A run that closed aborted or in error is no success.
    chat::DoneStatus closed = chat::closing_status(*result);
    if (closed == chat::DoneStatus::kAborted || closed == chat::DoneStatus::kError) {
      return {LoopRunStatus::kFailed,
              fmt::format("{}: events={}", chat::done_status_name(closed), result->size())};
    }
    return {LoopRunStatus::kDone, fmt::format("events={}", result->size())};
  }
  return {LoopRunStatus::kFailed, "error: " + result.error().joined()};
}

records::DashboardAlert trigger_run_alert(const std::string& trigger_id,
                                          const std::string& trigger_label,
                                          const TriggerRunOutcome& outcome,
                                          std::int64_t created_at_ms) {
  bool done = outcome.status == LoopRunStatus::kDone;
  records::DashboardAlert alert;
  alert.id = uuid_v4();
  alert.category = "loop_trigger";
  alert.severity = done ? "info" : "warn";
  alert.title = fmt::format("{}: {}", done ? "任务完成" : "任务失败", trigger_label);
  alert.detail = fmt::format("触发器: {} | 执行: {} | 状态: {} | 结果: {}", trigger_id,
                             trigger_label, status_word(outcome.status), outcome.result_summary);
  alert.symbol = std::nullopt;
  alert.acknowledged = false;
  alert.created_at_ms = created_at_ms;
  return alert;
}

boost::asio::awaitable<void> run_loop_trigger(AppState state, std::string trigger_id,
                                              std::string trigger_label, std::string prompt) {
  records::LoopRunRecord run;
  run.started_ms = loops::unix_now_ms();
  run.session_id = uuid_v4();
  co_await state.sessions->note_loop_session(run.session_id);
  const store::Store& store = state.store;
  store::SessionUpsert open{run.session_id, "open",       std::nullopt,
                            std::nullopt,   std::nullopt, now_ms()};
  auto open_session = [&store, &open] { return store::upsert_session(store, open); };
  Status opened = co_await run_blocking(std::move(open_session));

  run.id = uuid_v4();
  run.trigger_id = trigger_id;
  run.trigger_label = trigger_label;
  run.status = LoopRunStatus::kRunning;
  record_run_start(*state.loops, run);
  log::info(kTriggerRunLogTarget, "loop trigger fired — starting agentic run",
            {{"trigger_id", trigger_id},
             {"trigger_label", trigger_label},
             {"session_id", run.session_id}});

  // A session that cannot be stored runs no turn: the run fails with the
  // reason, before it acts. The run holds its session's slot like any other:
  // an abort or a delete cancels it, and a message meanwhile is refused.
  TriggerTurn turn;
  std::variant<SessionRunReservation, SessionBusy> reserved =
      co_await start_run_in_step(state, run.session_id);
  if (auto* busy = std::get_if<SessionBusy>(&reserved)) {
    turn.result = std::unexpected(Error("session_busy: run " + busy->run_id));
  } else if (opened) {
    SessionRunReservation& reservation = std::get<SessionRunReservation>(reserved);
    turn = co_await run_trigger_turn(state, run, prompt, reservation);
    co_await reservation.release();
  } else {
    co_await std::get<SessionRunReservation>(reserved).release();
    turn.result =
        std::unexpected(Error("the session could not be stored: " + opened.error().message()));
  }
  run.finished_ms = loops::unix_now_ms();
  TriggerRunOutcome outcome = trigger_run_outcome(turn.result, turn.kill_switch);
  // A run whose end is not in its session's record did not end as done:
  // it failed, and its record names what is missing.
  if (!turn.closed) {
    run.missing_record = missing_record(kSessionRunEndRecord, turn.closed.error());
    if (outcome.status == LoopRunStatus::kDone) {
      outcome = {LoopRunStatus::kFailed, "error: " + *run.missing_record};
    }
  }
  // Each failed run has its one warning: the turn's own error was logged
  // by the turn; the rest (refused before the turn, aborted by the kill
  // switch, a close that could not be stored) here.
  if (outcome.status == LoopRunStatus::kFailed && !turn.failure_logged) {
    std::string error = outcome.result_summary;
    if (!turn.closed) {
      error = *run.missing_record;
    } else if (turn.kill_switch && was_cut_short(turn.result)) {
      error = *turn.kill_switch;
    } else if (!turn.result) {
      error = turn.result.error().joined();
    }
    log_failed_run(run, error);
  }
  run.status = outcome.status;
  run.result_summary = outcome.result_summary;

  // The alert row and its audit entry in one commit; when they cannot be
  // stored the run record says so.
  records::DashboardAlert alert = trigger_run_alert(trigger_id, trigger_label, outcome, now_ms());
  auto report = [&alert](store::OpenStore& open) -> Status {
    Result<store::Transaction> tx = store::Transaction::begin(open.conn);
    if (!tx) return fail(tx.error());
    if (Status stored = store::insert_alert(open, alert); !stored) return stored;
    nlohmann::json payload = records::dashboard_alert_to_value(alert);
    Result<std::vector<AuditChainEntry>> audited =
        append_audit_chain_batch(open, "loop_trigger_alert", std::span(&payload, 1));
    if (!audited) return fail(audited.error());
    return tx->commit();
  };
  if (Status reported = co_await store::run_short_write(store, std::move(report)); !reported) {
    log::warn(kTriggerRunLogTarget, fmt::format("loop trigger alert insert_alert failed: {}",
                                                reported.error().message()));
    std::string alert_missing = missing_record(kDashboardAlertRecord, reported.error());
    run.missing_record =
        run.missing_record ? *run.missing_record + "; " + alert_missing : alert_missing;
  }
  finish_run_record(*state.loops, run.id, *run.finished_ms, outcome.status, outcome.result_summary,
                    run.missing_record);
  broadcast_dashboard_event(state.dashboard->channel, loop_run_finished_message(run, alert));
}

}  // namespace korvend::daemon
