// DaemonTurnPorts: the daemon's side of a session turn (core's TurnPorts)
// over its store, event bus, tool executor and kill switch, for one run of
// one session. A write whose port returns a Status reports its failure to
// the run; the others log theirs as warnings and the run goes on.
//
// Built on a runtime thread (opening the run's event stream spawns its
// forwarder); its methods are called from the run's task, the tool invoker
// also from the run's concurrent batch calls. The reservation, when one is
// given, must outlive the ports. A test derives from them to hold a run at
// one of its ports.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/chat/turn.hpp"
#include "core/src/chat/turn_ports.hpp"
#include "core/src/records/tool_audit_record.hpp"
#include "daemon/src/sessions/call_settlement.hpp"
#include "daemon/src/sessions/run_persistence.hpp"
#include "daemon/src/sessions/run_registry.hpp"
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

// The calls a run handed to their connectors (a client host, an MCP server,
// a built-in tool) whose outcome it has not learnt. A run cut short drops
// its calls where they stand, or they come back with what the cut made of
// them (a withdrawn host call, a cancelled request): what is left here when
// it closes are calls whose outcome is unknown, which may have run, but for
// client host calls withdrawn before any host took them (settle_calls_out).
class CallsOut {
 public:
  // `stopped` (may be empty) says whether the run has been cut short: a
  // call that comes back after that stays out. Set before the first call.
  void stop_when(std::function<bool()> stopped) { stopped_ = std::move(stopped); }
  // Returns the number to hand to returned().
  std::uint64_t started(const tools::ToolCallRequest& request);
  void returned(std::uint64_t number);
  // The calls still out, in the order they started, each call id once.
  std::vector<tools::ToolCallRequest> out() const;
  // Those of them that never came back (their wait was dropped where it
  // stood): the executor has not audited them.
  std::vector<tools::ToolCallRequest> unreturned() const;
  // Whether a call under this id came back (the executor audited it).
  bool came_back(const std::string& tool_call_id) const;
  // The ids of the calls that came back since the last take, for a run
  // whose stored audit records, not a history, end their notes.
  std::vector<std::string> take_returned();

 private:
  std::function<bool()> stopped_;
  mutable std::mutex mutex_;
  std::uint64_t next_ = 0;                                             // guarded by mutex_
  std::vector<std::pair<std::uint64_t, tools::ToolCallRequest>> out_;  // guarded by mutex_
  std::set<std::uint64_t> came_back_;                                  // guarded by mutex_
  std::set<std::string> came_back_ids_;                                // guarded by mutex_
  std::vector<std::string> returned_;                                  // guarded by mutex_
};

// The writes, inside a closing commit, that keep the calls still out in
// the session's history: an assistant message asking for those of them the
// history does not hold yet, and for each call without an answer the
// synthetic answer "<cause>: " followed by store::kMayHaveRunText, so that
// a model is not told the calls did not run; a call of `never_ran` (a
// client host call withdrawn before a host took it) is answered
// "client_host_call_withdrawn: <cause>" instead, as it is audited. Nothing
// for a deleted session.
// `answers` replaces the answer for the calls it names (by tool call id).
std::function<Status(store::OpenStore&, chat::RunEnd&)> answer_calls_out(
    std::vector<tools::ToolCallRequest> calls, std::string session_id, std::string cause,
    bool deleted, std::set<std::string> never_ran = {},
    std::map<std::string, std::string> answers = {});

// The request naming the call a stored record keeps (a noted call, a held
// one): its session, call id, connector, tool and arguments.
template <class Call>
tools::ToolCallRequest call_request(const Call& call) {
  tools::ToolCallRequest request;
  request.connector_id = call.connector_id;
  request.tool_name = call.tool_name;
  request.tool_call_id = call.tool_call_id;
  request.session_id = call.session_id;
  request.args = call.args;
  return request;
}

// The writes of a closing (SessionClosing::also): first the result of a run
// that holds calls (held_run_result), when given, then `also`, when given.
std::function<Result<bool>(store::OpenStore&, chat::RunEnd&)> with_held_result(
    HeldRunResult result, std::function<Result<bool>(store::OpenStore&, chat::RunEnd&)> also);

// `write` as the writes of a closing (SessionClosing::also) that never stop
// it.
std::function<Result<bool>(store::OpenStore&, chat::RunEnd&)> always_goes_on(
    std::function<Status(store::OpenStore&, chat::RunEnd&)> write);

// What settle_calls_out decided for a closing run's calls: its
// SessionClosing::settlement.
using SettledCallsOut = CallSettlement;

// In the close of a run cut short, or one that left calls out, before its
// commit (call_settlement.hpp): holds the session's calls still queued for
// a client host (withdrawn after the close, with the reason `why`), and
// builds the record of each call the run handed off that did not come back
// (`unreturned`, with the approved call of a resume that did not reach its
// connector) as a call that may have run whose history answer is
// `answer(tool_call_id)`, which also answers the queued calls a host had
// taken; and the records of `own` (an approved call stopped before it was
// handed off).
boost::asio::awaitable<SettledCallsOut> settle_calls_out(
    const AppState& state, const std::string& session_id,
    std::vector<tools::ToolCallRequest> unreturned, std::string why,
    std::function<std::string(const std::string& tool_call_id)> answer,
    std::vector<RecordToSettle> own = {});

// The answer, after "<cause>: ", of a call noted out whose audit record its
// run journaled before its answer could be stored (the record's
// result_status in place of {}).
inline constexpr char kNotStoredText[] =
    "the call ended with status {}, but its answer was not stored";

// How long after a call the journal line of its record may come: its run
// journals it with its next step.
inline constexpr std::int64_t kJournalLagMs = 3'600'000;

// The tool-call journal's records stamped `since_ms` or later, read from
// its end (back to kJournalLagMs before `since_ms`). Blocking.
Result<std::vector<records::ToolAuditRecord>> journal_records_since(
    const std::filesystem::path& journal, std::int64_t since_ms);

// How settle_noted_calls settled the calls.
struct SettledCalls {
  std::size_t may_have_run = 0;  // audited now as calls that may have run
  std::size_t from_journal = 0;  // settled from the record the journal held
};

// Settles the session's calls left noted out by a run that can no longer
// answer them (a crash, a dropped turn), in the open store's transaction,
// so that each call has one journal line and one chain row:
//   - a call whose record is in `journal` (journal_records_since: the same
//     session, connector, tool, source and arguments, stamped after the
//     call left; each record serves one call, and is taken out of `journal`)
//     keeps that record: its chain row is appended when the chain lacks it,
//     and its answer is "<cause>: " and kNotStoredText;
//   - every other call gets its record now (decision "allow", result
//     "error" "<cause>: " and store::kMayHaveRunText), its journal line
//     appended before the chain row goes in the transaction, and that
//     answer;
// the answers go into the session's history (answer_calls_out; nothing for
// a session without a row), except for the calls `answered_elsewhere`
// names, and the notes of `calls` are dropped (start-up gives all the
// session's; a run that cut its child runs short, those of its children).
Result<SettledCalls> settle_noted_calls(store::OpenStore& open, const AppState& state,
                                        const std::string& session_id,
                                        const std::vector<store::CallOut>& calls,
                                        std::vector<records::ToolAuditRecord>& journal,
                                        std::string_view cause,
                                        const std::set<std::string>& answered_elsewhere = {});

// Stores the note of the call `source` ("chat", "subagent", "research")
// hands off now (store/calls_out.hpp), in one short commit. Its failure is
// chat::run_record_incomplete of chat::kCallOutRecord: the call is not
// to be made.
boost::asio::awaitable<Status> note_call_handed_off(const AppState& state,
                                                    const tools::ToolCallRequest& request,
                                                    std::string_view source);

// Drops the notes of the session's calls `tool_call_ids` once their audit
// records are stored, where no answer in a history drops them (research and
// subagent calls). A failure is logged: the calls stay marked, and the next
// start settles them from the audit records the journal already holds.
boost::asio::awaitable<void> drop_call_notes(const AppState& state, std::string session_id,
                                             std::vector<std::string> tool_call_ids);

// The run's tool invoker: the daemon's, keeping the calls out in `calls`,
// and in the store (store/calls_out.hpp) before each allowed call is handed
// off, so that one a crash cuts short is still audited and answered. A call
// whose hand-off cannot be stored is not made: it fails the run as a record
// it could not store (chat::kCallOutRecord).
class TrackedToolInvoker final : public chat::ChatToolInvoker {
 public:
  // `forwarding` (may be null) tells the run whose writes are steps of its
  // session's queue: a call of a run another act ended is not made.
  TrackedToolInvoker(AppState state, DaemonToolInvoker inner, std::shared_ptr<CallsOut> calls,
                     std::shared_ptr<RunEventsForwarding> forwarding = nullptr)
      : state_(std::move(state)),
        inner_(std::move(inner)),
        calls_(std::move(calls)),
        forwarding_(std::move(forwarding)) {}

  boost::asio::awaitable<Result<tools::ToolCallResult>> invoke(
      tools::ToolCallRequest request) const override;

 private:
  AppState state_;
  DaemonToolInvoker inner_;
  std::shared_ptr<CallsOut> calls_;
  std::shared_ptr<RunEventsForwarding> forwarding_;
};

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
