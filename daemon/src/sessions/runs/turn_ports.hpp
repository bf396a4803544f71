// DaemonTurnPorts: the daemon's side of a session turn (core's TurnPorts)
// over its store, event bus, tool executor and kill switch, for one run of
// one session. A write whose port returns a Status reports its failure to
// the run; the others log theirs as warnings and the run goes on.
//
// Built on a runtime thread (opening the run's event stream spawns its
// forwarder); its methods are called from the run's task, the tool invoker
// also from the run's concurrent batch calls. The reservation, when one is
// given, must outlive the ports. A test derives from them to hold a run at
// one of its ports. The run's calls are noted and kept by the invoker of
// call_settlement.hpp, which settles those its close finds still out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/src/chat/turn.hpp"
#include "core/src/chat/turn_ports.hpp"
#include "core/src/records/tool_audit_record.hpp"
#include "daemon/src/memory/writeback.hpp"
#include "daemon/src/sessions/calls/call_settlement.hpp"
#include "daemon/src/sessions/queue/run_registry.hpp"
#include "daemon/src/sessions/runs/run_persistence.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/calls_out.hpp"
#include "daemon/src/store/store.hpp"
#include "daemon/src/tools/chat_invoker.hpp"
#include "daemon/src/tools/tool_audit.hpp"

namespace korvend::daemon {

struct RunEventsForwarding;

// The first failure a run told its stream, from any of its tasks.
class RunFailureNote {
 public:
  void note(const chat::ChatEvent& event);
  std::string first() const;

 private:
  mutable std::mutex mutex_;
  std::string first_;  // guarded by mutex_
};

// The writes of a closing (SessionClosing::also): first the result of a run
// that holds calls (held_run_result), when given, then `also`, when given.
std::function<Result<bool>(store::OpenStore&, chat::RunEnd&)> with_held_result(
    HeldRunResult result, std::function<Result<bool>(store::OpenStore&, chat::RunEnd&)> also);

// `write` as the writes of a closing (SessionClosing::also) that never stop
// it.
std::function<Result<bool>(store::OpenStore&, chat::RunEnd&)> always_goes_on(
    std::function<Status(store::OpenStore&, chat::RunEnd&)> write);

class DaemonTurnPorts : public chat::TurnPorts,
                        public std::enable_shared_from_this<DaemonTurnPorts> {
 public:
  // `forwarding` (made here when null) is told when the run's events are all
  // published; `reservation` (may be null) holds the run's slot, whose
  // cancel signal the run races and which finish_run (close_session_run)
  // frees before the closing `done` reaches live followers.
  DaemonTurnPorts(AppState state, std::string session_id,
                  std::shared_ptr<RunEventsForwarding> forwarding = nullptr,
                  SessionRunReservation* reservation = nullptr);

  const std::string& session_id() const override { return session_id_; }
  const chat::ChatToolInvoker& tool_invoker() const override { return invoker_; }
  boost::asio::awaitable<std::optional<std::string>> kill_switch_armed() override;
  boost::asio::awaitable<bool> until_cancelled(boost::asio::awaitable<void> task) override;
  bool stop_requested() override;

  // chat::agentic_run_options over these ports; they must be owned by a
  // shared_ptr.
  chat::AgenticRunOptions run_options(const chat::TurnSettings& settings) override;
  boost::asio::awaitable<Status> publish_event(chat::ChatEvent event) override;
  boost::asio::awaitable<void> finish_run(chat::RunEnd end) override;
  chat::ChatEventSink open_run_events() override;
  boost::asio::awaitable<Status> run_events_published() override;

  // The run's calls that have not come back (finish_run answers those a
  // cut-short run left out).
  const std::shared_ptr<CallsOut>& calls_out() const { return calls_out_; }
  // The audit records of the run's calls that no commit has stored yet.
  const std::shared_ptr<RunToolAudits>& audits() const { return audits_; }

  // A run that ends in error is told to `report` with its cause instead of
  // the "session run failed" warning: a caller that names the run its own
  // way (a loop trigger's run) logs its one line there.
  void report_failure_to(std::function<void(const std::string& cause)> report) {
    report_failure_ = std::move(report);
  }
  // Whether finish_run stored the run's close; a success before it ran.
  const Status& close_status() const { return closed_; }

  boost::asio::awaitable<Result<chat::Conversation>> load_history() override;
  boost::asio::awaitable<Status> store_checkpoint(
      std::string session_id, std::string checkpoint,
      std::optional<std::vector<chat::SessionGoal>> goals,
      const chat::Conversation* conversation) override;
  boost::asio::awaitable<Status> store_run_result(const chat::Conversation& conversation,
                                                  const std::vector<chat::ChatEvent>& events,
                                                  std::vector<chat::SessionGoal> goals) override;
  boost::asio::awaitable<Status> store_call_records() override;
  boost::asio::awaitable<void> store_reflection(
      std::vector<memory::MemoryRecordInput> records) override;

  boost::asio::awaitable<Status> append_plan_transition(std::string phase, std::string status,
                                                        std::string detail) override;
  boost::asio::awaitable<Status> append_plan_transitions(
      std::vector<chat::PlanTransitionNote> transitions) override;
  bool writes_memories() const override;
  void write_memory(memory::MemoryRecordInput record) override;
  boost::asio::awaitable<std::optional<std::string>> keep_full_result(
      std::string session_id, std::string tool_call_id, std::string tool_name,
      std::string result_text) override;

  boost::asio::awaitable<Status> stream_text_answer(planner::PlanRequest request) override;

  // A step of the run without a checkpoint: the conversation as it stands
  // with the audit records of the calls made since the last step and
  // `also`, when given, in one transaction (store_run_step).
  boost::asio::awaitable<Status> store_conversation_step(
      const chat::Conversation& conversation, std::optional<StepPart> also = std::nullopt);

 private:
  AppState state_;
  std::string session_id_;
  std::shared_ptr<RunEventsForwarding> forwarding_;
  SessionRunReservation* reservation_;
  // The audit records of the run's calls, until a step stores them.
  std::shared_ptr<RunToolAudits> audits_;
  // The memories of the run's calls, until a step stores them.
  HeldWritebacks writebacks_;
  std::shared_ptr<CallsOut> calls_out_ = std::make_shared<CallsOut>();
  TrackedToolInvoker invoker_;
  chat::FullResultWriter full_results_;
  // The messages the run's checkpoints stored last; the run stores one
  // checkpoint at a time.
  StoredMessages stored_messages_;
  // The first `error` the run published, which the warning of a failed run
  // names; shared with the run's event sink.
  std::shared_ptr<RunFailureNote> failure_ = std::make_shared<RunFailureNote>();
  std::function<void(const std::string& cause)> report_failure_;  // empty: the warning
  Status closed_;                                                 // set by finish_run
};

// What a run takes from the daemon's start-up settings and models.
chat::TurnSettings turn_settings(const AppState& state);

}  // namespace korvend::daemon
