#include "daemon/src/sessions/runs/turn_ports.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/log.hpp"
#include "core/src/chat/run_record.hpp"
#include "core/src/memory/entries.hpp"
#include "daemon/src/audit/missing_record.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/sessions/calls/full_result.hpp"
#include "daemon/src/sessions/queue/run_registry.hpp"
#include "daemon/src/sessions/queue/session_doors.hpp"
#include "daemon/src/sessions/runs/chat_turn.hpp"
#include "daemon/src/sessions/runs/reflection.hpp"
#include "daemon/src/sessions/runs/run_close.hpp"
#include "daemon/src/sessions/runs/run_persistence.hpp"
#include "daemon/src/sessions/runs/run_start.hpp"
#include "daemon/src/sessions/runs/text_answer.hpp"
#include "daemon/src/store/calls_out.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/tools/kill_switch_control.hpp"

namespace korvend::daemon {

namespace {

constexpr char kTurnPortsLogTarget[] = "korvend_daemon::sessions::run";

}  // namespace

void RunFailureNote::note(const chat::ChatEvent& event) {
  const auto* error = std::get_if<chat::event_kind::ErrorMessage>(&event);
  if (error == nullptr) return;
  std::lock_guard lock(mutex_);
  if (first_.empty()) first_ = error->content;
}

std::string RunFailureNote::first() const {
  std::lock_guard lock(mutex_);
  return first_;
}

std::function<Result<bool>(store::OpenStore&, chat::RunEnd&)> with_held_result(
    HeldRunResult result, std::function<Result<bool>(store::OpenStore&, chat::RunEnd&)> also) {
  if (!result) return also;
  return [result = std::move(result), also = std::move(also)](store::OpenStore& open,
                                                              chat::RunEnd& end) -> Result<bool> {
    if (Status written = result(open, end); !written) return fail(std::move(written.error()));
    if (also) return also(open, end);
    return true;
  };
}

std::function<Result<bool>(store::OpenStore&, chat::RunEnd&)> always_goes_on(
    std::function<Status(store::OpenStore&, chat::RunEnd&)> write) {
  return [write = std::move(write)](store::OpenStore& open, chat::RunEnd& end) -> Result<bool> {
    if (Status written = write(open, end); !written) return fail(std::move(written.error()));
    return true;
  };
}

DaemonTurnPorts::DaemonTurnPorts(AppState state, std::string session_id,
                                 std::shared_ptr<RunEventsForwarding> forwarding,
                                 SessionRunReservation* reservation)
    : state_(std::move(state)),
      session_id_(std::move(session_id)),
      forwarding_(forwarding ? std::move(forwarding) : std::make_shared<RunEventsForwarding>()),
      reservation_(reservation),
      // The calls' audit records wait in the run's queue for its next step,
      // whose transaction takes them.
      audits_(std::make_shared<RunToolAudits>(state_)),
      invoker_(state_, DaemonToolInvoker(state_, kSourceChat, audits_), calls_out_, forwarding_),
      full_results_(full_result_writer(state_.config->data_dir / kToolResultsDir)) {
  if (reservation_ != nullptr) {
    calls_out_->stop_when(
        [reservation = reservation_] { return reservation->cancel().is_complete(); });
    // The run's writes are steps of its session's queue, under its id.
    if (!forwarding_->run_id) forwarding_->run_id = reservation_->run_id();
  }
  // Once another act ended the run, that act audited the calls the run had
  // out (every allowed call is noted before it leaves): the run's own
  // records of them are dropped, so each call keeps one.
  audits_->drop_allowed_when(
      [forwarding = forwarding_] { return forwarding->ended.load(std::memory_order_acquire); });
}

boost::asio::awaitable<std::optional<std::string>> DaemonTurnPorts::kill_switch_armed() {
  co_return co_await kill_switch_engaged(state_);
}

boost::asio::awaitable<bool> DaemonTurnPorts::until_cancelled(boost::asio::awaitable<void> task) {
  if (reservation_ != nullptr) {
    co_return co_await reservation_->cancel().until_received(std::move(task));
  }
  co_await std::move(task);
  co_return true;
}

bool DaemonTurnPorts::stop_requested() {
  return reservation_ != nullptr && reservation_->cancel().is_complete();
}

chat::AgenticRunOptions DaemonTurnPorts::run_options(const chat::TurnSettings& settings) {
  return chat::agentic_run_options(shared_from_this(), settings);
}

boost::asio::awaitable<Status> DaemonTurnPorts::publish_event(chat::ChatEvent event) {
  failure_->note(event);
  nlohmann::json value = session_event_value(session_id_, std::move(event));
  auto publish = [this, &value]() -> boost::asio::awaitable<Status> {
    Result<nlohmann::json> sent =
        co_await publish_session_event(state_, session_id_, std::move(value));
    if (!sent) co_return fail(std::move(sent.error()));
    co_return Status();
  };
  Status sent = co_await run_write(state_, session_id_, forwarding_.get(), std::move(publish));
  if (!sent) co_return fail(chat::run_record_incomplete(chat::kEventRecord, sent.error()));
  co_return Status();
}

chat::ChatEventSink DaemonTurnPorts::open_run_events() {
  chat::ChatEventSink sink = open_session_run_events(state_, session_id_, forwarding_);
  return [sink = std::move(sink), failure = failure_](const chat::ChatEvent& event) {
    failure->note(event);
    sink(event);
  };
}

boost::asio::awaitable<void> DaemonTurnPorts::finish_run(chat::RunEnd end) {
  if (end.done == chat::DoneStatus::kError) {
    std::optional<std::string> run_id;
    if (reservation_ != nullptr) run_id = reservation_->run_id();
    // The run's first error: one its events told, else the one it closes
    // with.
    std::string cause = failure_->first();
    if (cause.empty() && !end.errors.empty()) cause = end.errors.front();
    if (report_failure_) {
      report_failure_(cause);
    } else {
      log::warn(kTurnPortsLogTarget, "session run failed",
                {{"session_id", session_id_},
                 {"run_id", run_id ? log::Value(*run_id) : log::Value(nullptr)},
                 {"cause", cause}});
    }
  }
  SessionClosing closing;
  const std::string cause = end.errors.empty() ? chat::kTurnAborted : end.errors.front();
  // In the closing's step, once the run is known to be current: the calls
  // the run handed off that did not come back are withdrawn from the client
  // hosts' queues and audited once each, as their answers say, and kept in
  // its history answered as calls that may have run.
  closing.prepare = [this, cause](SessionClosing& closing) -> boost::asio::awaitable<void> {
    std::set<std::string> never_ran;
    if (std::vector<tools::ToolCallRequest> unreturned = calls_out_->unreturned();
        !unreturned.empty() || stop_requested()) {
      const std::string may_have_run = may_have_run_answer(cause);
      MayHaveRunAnswer answer = [&may_have_run](const std::string&) { return may_have_run; };
      closing.settlement = co_await settle_calls_out(state_, session_id_, std::move(unreturned),
                                                     cause, std::move(answer));
      never_ran = closing.settlement->never_ran;
    }
    if (std::vector<tools::ToolCallRequest> out = calls_out_->out(); !out.empty()) {
      const bool deleted = co_await is_session_deleted(state_, session_id_);
      closing.also = always_goes_on(
          answer_calls_out(std::move(out), session_id_, cause, deleted, std::move(never_ran)));
    }
    closing.also = with_held_result(forwarding_->take_held_result(), std::move(closing.also));
  };
  closing.end = std::move(end);
  closing.reservation = reservation_;
  closing.held_events = forwarding_->take_held_back();
  closing.ended = &forwarding_->ended;
  // Every call the history answers has its record in the same commit.
  closing.audits = audits_;
  closing.own_calls = calls_out_->noted();
  Status closed = co_await close_session_run(state_, session_id_, std::move(closing));
  warn_if_write_failed(closed, "closing the run", session_id_);
  closed_ = std::move(closed);
}

boost::asio::awaitable<Status> DaemonTurnPorts::run_events_published() {
  co_return co_await events_forwarded(*forwarding_);
}

boost::asio::awaitable<Result<chat::Conversation>> DaemonTurnPorts::load_history() {
  co_return co_await load_conversation_history(state_, session_id_);
}

boost::asio::awaitable<Status> DaemonTurnPorts::store_checkpoint(
    std::string session_id, std::string checkpoint,
    std::optional<std::vector<chat::SessionGoal>> goals, const chat::Conversation* conversation) {
  // An event the store refused ends the run at its next step, as a step
  // that cannot be stored does.
  if (Status published = forwarding_->failure(); !published) co_return published;
  auto step = [&]() -> boost::asio::awaitable<Status> {
    co_await writebacks_.write(state_);
    co_return co_await store_run_step(state_, std::move(session_id), std::move(checkpoint),
                                      std::move(goals), conversation, stored_messages_, *audits_);
  };
  co_return co_await run_write(state_, session_id_, forwarding_.get(), std::move(step));
}

boost::asio::awaitable<Status> DaemonTurnPorts::store_run_result(
    const chat::Conversation& conversation, const std::vector<chat::ChatEvent>& events,
    std::vector<chat::SessionGoal> goals) {
  // A run that holds calls stores them in its close, in one commit with
  // its conversation, its status "pending", their `tool_pending` events and
  // its `done`: nothing of it is stored before, so no crash and no act can
  // come between its held calls and its end, and nothing it does after
  // needs its session's turn.
  const bool holds_calls =
      forwarding_->run_id && !is_eval_scenario_session(session_id_) &&
      std::any_of(events.begin(), events.end(), [](const chat::ChatEvent& event) {
        return std::holds_alternative<chat::event_kind::ToolPending>(event);
      });
  if (holds_calls) {
    forwarding_->hold_result(
        held_run_result(session_id_, conversation, events, std::move(goals), &stored_messages_));
    co_return Status();
  }
  auto write = [&]() -> boost::asio::awaitable<Status> {
    co_await writebacks_.write(state_);
    co_return co_await daemon::store_run_result(state_, session_id_, conversation, events,
                                                std::move(goals), &stored_messages_, audits_.get());
  };
  co_return co_await run_write(state_, session_id_, forwarding_.get(), std::move(write));
}

boost::asio::awaitable<Status> DaemonTurnPorts::store_conversation_step(
    const chat::Conversation& conversation, std::optional<StepPart> also) {
  auto step = [&]() -> boost::asio::awaitable<Status> {
    co_await writebacks_.write(state_);
    co_return co_await store_run_step(state_, session_id_, std::nullopt, std::nullopt,
                                      &conversation, stored_messages_, *audits_, std::move(also));
  };
  co_return co_await run_write(state_, session_id_, forwarding_.get(), std::move(step));
}

boost::asio::awaitable<Status> DaemonTurnPorts::store_call_records() {
  auto write = [this]() -> boost::asio::awaitable<Status> {
    co_await writebacks_.write(state_);
    co_return co_await store_run_tool_audits(state_, *audits_);
  };
  co_return co_await run_write(state_, session_id_, forwarding_.get(), std::move(write));
}

boost::asio::awaitable<void> DaemonTurnPorts::store_reflection(
    std::vector<memory::MemoryRecordInput> records) {
  co_await store_reflection_records(state_, session_id_, std::move(records), forwarding_);
}

boost::asio::awaitable<Status> DaemonTurnPorts::append_plan_transition(std::string phase,
                                                                       std::string status,
                                                                       std::string detail) {
  // The run's own record of its phases, kept also once another act ended
  // it: its end is told there as it happened.
  co_return co_await daemon::append_plan_transition(state_, session_id_, std::move(phase),
                                                    std::move(status), std::move(detail));
}

boost::asio::awaitable<Status> DaemonTurnPorts::append_plan_transitions(
    std::vector<chat::PlanTransitionNote> transitions) {
  const std::int64_t now = now_ms();
  std::vector<records::PlanTransition> records;
  records.reserve(transitions.size());
  for (chat::PlanTransitionNote& note : transitions) {
    records.push_back({.timestamp_ms = now,
                       .session_id = session_id_,
                       .phase = std::move(note.phase),
                       .status = std::move(note.status),
                       .detail = std::move(note.detail)});
  }
  co_return co_await daemon::append_plan_transitions(state_, std::move(records));
}

bool DaemonTurnPorts::writes_memories() const { return !is_eval_scenario_session(session_id_); }

void DaemonTurnPorts::write_memory(memory::MemoryRecordInput record) {
  memory::default_provenance(record, "connector", "inferred");
  writebacks_.hold(std::move(record));
}

boost::asio::awaitable<std::optional<std::string>> DaemonTurnPorts::keep_full_result(
    std::string session_id, std::string tool_call_id, std::string tool_name,
    std::string result_text) {
  // A write of the run: a run another act ended keeps no file.
  std::optional<std::string> kept;
  auto write = [&]() -> boost::asio::awaitable<Status> {
    kept = co_await full_results_(std::move(session_id), std::move(tool_call_id),
                                  std::move(tool_name), std::move(result_text));
    co_return Status();
  };
  if (!co_await run_write(state_, session_id_, forwarding_.get(), std::move(write))) {
    co_return std::nullopt;
  }
  co_return kept;
}

boost::asio::awaitable<Status> DaemonTurnPorts::stream_text_answer(planner::PlanRequest request) {
  co_return co_await daemon::stream_text_answer(
      state_, session_id_, std::move(request), [this] { return stop_requested(); },
      forwarding_.get());
}

chat::TurnSettings turn_settings(const AppState& state) {
  return chat::TurnSettings{state.config->settings, state.models->llm_config, state.models->gate};
}

}  // namespace korvend::daemon
