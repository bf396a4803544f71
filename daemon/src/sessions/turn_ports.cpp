#include "daemon/src/sessions/turn_ports.hpp"

#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/log.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/sessions/chat_turn.hpp"
#include "daemon/src/sessions/full_result.hpp"
#include "daemon/src/sessions/reflection.hpp"
#include "daemon/src/sessions/run_close.hpp"
#include "daemon/src/sessions/run_persistence.hpp"
#include "daemon/src/sessions/run_registry.hpp"
#include "daemon/src/sessions/run_start.hpp"
#include "daemon/src/sessions/text_answer.hpp"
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
      invoker_(state_, kSourceChat, audits_),
      full_results_(full_result_writer(state_.config->data_dir / kToolResultsDir)) {}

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
  Result<nlohmann::json> sent =
      co_await publish_session_event(state_, session_id_, std::move(value));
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
  closing.end = std::move(end);
  closing.reservation = reservation_;
  Status closed = co_await close_session_run(state_, session_id_, std::move(closing));
  warn_if_write_failed(closed, "closing the run", session_id_);
  closed_ = std::move(closed);
}

boost::asio::awaitable<Status> DaemonTurnPorts::run_events_published() {
  co_return co_await events_forwarded(*forwarding_);
}

boost::asio::awaitable<chat::Conversation> DaemonTurnPorts::load_history() {
  co_return co_await load_conversation_history(state_, session_id_);
}

boost::asio::awaitable<Status> DaemonTurnPorts::store_checkpoint(
    std::string session_id, std::string checkpoint,
    std::optional<std::vector<chat::SessionGoal>> goals, const chat::Conversation* conversation) {
  // An event the store refused ends the run at its next step, as a step
  // that cannot be stored does.
  if (Status published = forwarding_->failure(); !published) co_return published;
  co_return co_await store_run_step(state_, std::move(session_id), std::move(checkpoint),
                                    std::move(goals), conversation, stored_messages_, *audits_);
}

boost::asio::awaitable<Status> DaemonTurnPorts::store_run_result(
    const chat::Conversation& conversation, const std::vector<chat::ChatEvent>& events,
    std::vector<chat::SessionGoal> goals) {
  co_return co_await daemon::store_run_result(state_, session_id_, conversation, events,
                                              std::move(goals), &stored_messages_, audits_.get());
}

boost::asio::awaitable<Status> DaemonTurnPorts::store_conversation_step(
    const chat::Conversation& conversation, std::optional<StepPart> also) {
  co_return co_await store_run_step(state_, session_id_, std::nullopt, std::nullopt, &conversation,
                                    stored_messages_, *audits_, std::move(also));
}

boost::asio::awaitable<Status> DaemonTurnPorts::store_call_records() {
  co_return co_await store_run_tool_audits(state_, *audits_);
}

boost::asio::awaitable<void> DaemonTurnPorts::store_reflection(
    std::vector<memory::MemoryRecordInput> records) {
  co_await store_reflection_records(state_, session_id_, std::move(records));
}

boost::asio::awaitable<Status> DaemonTurnPorts::append_plan_transition(std::string phase,
                                                                       std::string status,
                                                                       std::string detail) {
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
  spawn_memory_writeback(state_, std::move(record));
}

boost::asio::awaitable<std::optional<std::string>> DaemonTurnPorts::keep_full_result(
    std::string session_id, std::string tool_call_id, std::string tool_name,
    std::string result_text) {
  co_return co_await full_results_(std::move(session_id), std::move(tool_call_id),
                                   std::move(tool_name), std::move(result_text));
}

boost::asio::awaitable<Status> DaemonTurnPorts::stream_text_answer(planner::PlanRequest request) {
  co_return co_await daemon::stream_text_answer(state_, session_id_, std::move(request),
                                                [this] { return stop_requested(); });
}

chat::TurnSettings turn_settings(const AppState& state) {
  return chat::TurnSettings{state.config->settings, state.models->llm_config};
}

}  // namespace korvend::daemon
