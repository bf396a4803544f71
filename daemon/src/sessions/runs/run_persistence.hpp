// What a session run leaves in the store and the journals outside its
// events: the session row's status (and, on a first message, its goal), the
// run's plan transitions, and what an agentic run leaves for the next one —
// its conversation, goals and held calls.
//
// A writer that returns a Status tells the run what it could not store, and
// the run then ends with that error; the others report their failures as
// said and the run goes on. All functions may be called from any runtime
// thread; the work runs on the blocking pool or the serial thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/chat/events.hpp"
#include "core/src/chat/goals.hpp"
#include "core/src/chat/run_options.hpp"
#include "core/src/chat/turn_ports.hpp"
#include "core/src/records/plan_transition.hpp"
#include "core/src/records/session_message.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/goals.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/tools/tool_audit.hpp"

namespace korvend::daemon {

// Appends {timestamp_ms: now, session_id, phase, status, detail} to
// `plan_transitions.jsonl` (creating its directory and file) and, whether or
// not that worked, to the audit chain on stream "plan_transition". A failed
// journal write prints "korvend plan transition audit write failed for
// <session>:<phase>: <error>" on standard error; a failed chain append is
// logged ("audit chain append failed"). The error, the first of the two as
// chat::run_record_incomplete of the plan transition, is a run's to report.
boost::asio::awaitable<Status> append_plan_transition(const AppState& state, std::string session_id,
                                                      std::string phase, std::string status,
                                                      std::string detail);

// The transitions, in order, as that many append_plan_transition calls in a
// row would store them, but with all their journal lines in one append
// (which leaves no part of them behind when it fails) and all their chain
// rows in one commit (none stored when it fails): a failure is printed for
// each transition and returned once.
boost::asio::awaitable<Status> append_plan_transitions(
    const AppState& state, std::vector<records::PlanTransition> transitions);

// The session upsert (store::upsert_session); the caller decides what a
// failure means.
boost::asio::awaitable<Status> upsert_session(const AppState& state, store::SessionUpsert upsert);

// The upsert of the status alone, stamped now: goal, host and label keep
// their stored values; an unknown session gets a row with this status.
boost::asio::awaitable<Status> set_session_status(const AppState& state, std::string session_id,
                                                  std::string status);

// The messages a run stored last, so that its next store of the
// conversation inserts only the messages added since, and the goals it
// stored last, so that its next step writes only the goals that changed.
// Empty until the run first stored them, and again after a store that
// failed. Belongs to one run, which stores one step at a time.
struct StoredMessages {
  std::vector<store::MessageRow> rows;
  // The messages whose rows the run's steps stored last, the first of
  // `rows`: a step makes rows anew only from the first message that is no
  // longer as stored (none when a write other than a step set `rows`).
  std::vector<chat::SessionMessage> messages;
  std::vector<store::GoalRow> goals;
};

// Stores what an agentic run left, unless the session was deleted, in one
// transaction: one pending action per `tool_pending` event (not for
// evaluation-scenario sessions, which wait for no approval: there the held
// call is answered kHeldCallDroppedText in its place in the conversation
// instead), the conversation as the run's window on the stored history
// (store/history_window.hpp: after its `stored_before` older messages; given
// what the run stored last, only the rows changed or added since) and the
// goals (each inserted or updated by id, those the run stored last only
// when they changed), with the chain rows of the
// audit records the run kept (`audits`, when given; their journal lines
// follow the commit). A failure stores none of it (the chain rows are given
// back to `audits` for their last try when the run closes) and is returned
// as chat::run_record_incomplete of
// the held call, the conversation, the goals or the tool call audit record.
// Callers store it
// once the run's events are all published and before they close the run.
boost::asio::awaitable<Status> store_run_result(const AppState& state, std::string session_id,
                                                const chat::Conversation& conversation,
                                                const std::vector<chat::ChatEvent>& events,
                                                std::vector<chat::SessionGoal> goals,
                                                StoredMessages* stored = nullptr,
                                                RunToolAudits* audits = nullptr);

// The writes of what an agentic run that holds calls leaves, made in its
// closing commit (SessionClosing::also) and not before: one pending action
// per `tool_pending` event (none for evaluation-scenario sessions), the
// conversation as the run's window on the stored history (as
// store_run_result stores it, given what the run stored last, `stored`)
// and the goals (as store_run_result stores them). Taken from
// the arguments when it is made; it may run more than once, each time in a
// fresh transaction. Nothing for a session whose row is gone. When the
// store refuses them, none of them is kept and the run's end becomes
// "error" with chat::run_record_incomplete of the held call, the
// conversation or the goals (its calls are not held); the closing commit
// fails only when the store cannot leave them out. The run's audit records
// are not among them: store_call_records stores them before the close.
using HeldRunResult = std::function<Status(store::OpenStore& open, chat::RunEnd& end)>;
HeldRunResult held_run_result(std::string session_id, const chat::Conversation& conversation,
                              const std::vector<chat::ChatEvent>& events,
                              std::vector<chat::SessionGoal> goals, const StoredMessages* stored);

// A further write of a step, in its transaction, and what it stores, for the
// error that names it.
struct StepPart {
  std::function<Status(store::OpenStore& open)> write;
  std::string what;
};

// One step of a run in one transaction: its goals (those that differ from
// what the run stored last, `stored`; a goal's update time is that of its
// last change), its conversation as the run's window on the stored history
// (as store_run_result stores it, given what the run stored last,
// `stored`), its checkpoint, `also`, and the chain rows of the audit
// records the run kept (their journal lines follow the commit; taken only
// with a conversation). A step that cannot commit stores none of it and
// fails the run with chat::run_record_incomplete of the part that failed;
// its audit records' chain rows are given back for their last try when the
// run closes.
boost::asio::awaitable<Status> store_run_step(const AppState& state, std::string session_id,
                                              std::optional<std::string> checkpoint,
                                              std::optional<std::vector<chat::SessionGoal>> goals,
                                              const chat::Conversation* conversation,
                                              StoredMessages& stored, RunToolAudits& audits,
                                              std::optional<StepPart> also = std::nullopt);

// What a run that could not read its session's history ends with, the
// store's reason after it.
inline constexpr char kHistoryUnreadable[] = "the session's history could not be read";

// Why a run whose history lacked answers ends when the store refuses the
// mended history, the store's reason after it.
inline constexpr char kRepairNotStored[] = "the history's missing tool answers could not be stored";

// The history a new run of the session starts from (conversation_rows.hpp).
// Every tool call in it has its answer (place_tool_answers, but for the
// calls still held or being resumed): a history that lacked one is stored
// mended first, and one whose mending the store refuses is kRepairNotStored
// (the run goes on from no history it could not store). A history that
// cannot be read is kHistoryUnreadable with the store's error as its cause:
// a run never starts from an empty one, whose first step would store it in
// place of the stored conversation.
boost::asio::awaitable<Result<chat::Conversation>> load_conversation_history(
    const AppState& state, std::string session_id);

// Inserts or updates each goal by id, one statement each, on the calling
// thread (a job on the blocking pool or the serial thread already); a failed
// one is logged as a warning and skipped. The first failure.
Status write_session_goals(const store::Store& store, const std::string& session_id,
                           const std::vector<chat::SessionGoal>& goals);

}  // namespace korvend::daemon
