// TurnPorts: what a session turn needs from the program that hosts it and
// cannot do itself — the session's store, its event stream, the tool
// executor (hosts and approvals behind it), the kill switch and the run's
// cancel signal. The turn (turn.hpp) is written against this interface only.
//
// One object serves one run of one session. Its methods are called from the
// run's task; the tool invoker is also shared by the run's concurrent batch
// calls. The detached method (write_memory) returns at once; every other one
// returns when its work is done. A write that returns a Status tells its
// caller when it could not be stored, naming what in its error
// (run_record_incomplete): the run must then not go on as if it had been,
// and ends with that error. The other writes report their own failures.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/chat/events.hpp"
#include "core/src/chat/goals.hpp"
#include "core/src/chat/run_options.hpp"
#include "core/src/chat/tool_invoker.hpp"
#include "core/src/memory/records.hpp"
#include "core/src/planner/planner.hpp"
#include "core/src/records/session_message.hpp"

namespace korvend::chat {

struct TurnSettings;

// How a run closes: the failures that end it, each told as an `error`
// event, then its `done` with `done`. A run that does not end waiting
// ("pending") leaves no call of its session held: the closer takes them from
// the stored rows, whatever the run got to know of them.
struct RunEnd {
  DoneStatus done = DoneStatus::kCompleted;
  std::vector<std::string> errors;
};

// A transition of the session's plan as the turn names it: its phase, its
// status within the phase and a detail.
struct PlanTransitionNote {
  std::string phase;
  std::string status;
  std::string detail;
};

class TurnPorts {
 public:
  virtual ~TurnPorts() = default;

  // The session the run belongs to.
  virtual const std::string& session_id() const = 0;

  // Executes the run's tool calls.
  virtual const ChatToolInvoker& tool_invoker() const = 0;

  // What ends a run while the kill switch is armed (the switch and its
  // reason); nothing when it is not.
  virtual boost::asio::awaitable<std::optional<std::string>> kill_switch_armed() = 0;

  // Runs `task` unless the run is cancelled first: true when the task ended,
  // false when the cancel came first (the task is then abandoned where it
  // waits). Without a cancel signal the task always ends.
  virtual boost::asio::awaitable<bool> until_cancelled(boost::asio::awaitable<void> task) = 0;

  // True once the run's cancel has been sent and is on its way to the task
  // in until_cancelled: the run then sends no further model request. Called
  // on the run's task.
  virtual bool stop_requested() { return false; }

  // The options of one agentic run of the session (see
  // agentic_run_options in turn.hpp for what they hold), opening the run's
  // event stream.
  virtual AgenticRunOptions run_options(const TurnSettings& settings) = 0;

  // Publishes one event on the session's stream and returns once it is; an
  // event the store refused (and so did not send) is the run's error.
  virtual boost::asio::awaitable<Status> publish_event(ChatEvent event) = 0;
  // Closes the run, the one place a run's end is decided: its `error`
  // events and its `done`, the session's final status taken from that
  // `done`, and the rejection of held calls it no longer waits for, in one
  // commit. A run cancelled meanwhile (an abort answered) closes "aborted".
  virtual boost::asio::awaitable<void> finish_run(RunEnd end) = 0;
  // Starts the ordered stream of an agentic run's events: the sink never
  // waits, and the stream ends once every copy of the sink is gone.
  virtual ChatEventSink open_run_events() = 0;
  // Returns once every event handed to the run's sink is published (at once
  // when none was opened): the first event the store refused, if any (the
  // events after it are not sent), as the run's error.
  virtual boost::asio::awaitable<Status> run_events_published() = 0;

  // The session's stored history, with which a run starts. A history that
  // cannot be read is an error, never an empty one: the run's first step
  // would store its conversation in place of the unread one.
  virtual boost::asio::awaitable<Result<Conversation>> load_history() = 0;
  // One checkpoint of the session in one transaction with the goals, when
  // given, and the conversation, when not null, in place of the stored
  // history (after a step whose calls were all answered). The conversation
  // is read before the checkpoint returns, not kept.
  // The records of the calls the run made since are stored with the
  // conversation holding their results: a step without one leaves them for
  // the next step with one, or for the run's result.
  virtual boost::asio::awaitable<Status> store_checkpoint(
      std::string session_id, std::string checkpoint, std::optional<std::vector<SessionGoal>> goals,
      const Conversation* conversation) = 0;
  // What a finished agentic run leaves: its held calls, its conversation in
  // place of the stored history, its goals as they stand and the records of
  // the calls no step stored. A run that holds calls may have them kept for
  // its close (finish_run), which stores them in its one commit.
  virtual boost::asio::awaitable<Status> store_run_result(const Conversation& conversation,
                                                          const std::vector<ChatEvent>& events,
                                                          std::vector<SessionGoal> goals) = 0;
  // The records of the run's tool calls that no step stored: those of a run
  // without steps (the single planned call), or of one cut short.
  virtual boost::asio::awaitable<Status> store_call_records() = 0;
  // The memories a finished run leaves about itself (in this order).
  virtual boost::asio::awaitable<void> store_reflection(
      std::vector<memory::MemoryRecordInput> records) = 0;

  // One plan transition of the session (the turn's own and the loop's).
  virtual boost::asio::awaitable<Status> append_plan_transition(std::string phase,
                                                                std::string status,
                                                                std::string detail) = 0;
  // Plan transitions of the session stored together, in order: none of
  // them is stored when they cannot all be.
  virtual boost::asio::awaitable<Status> append_plan_transitions(
      std::vector<PlanTransitionNote> transitions) = 0;
  // Whether the run writes memories of its successful calls.
  virtual bool writes_memories() const = 0;
  // One memory of a successful call, written with the run's next step;
  // returns at once.
  virtual void write_memory(memory::MemoryRecordInput record) = 0;
  // Keeps the full text of a shortened tool result; the file it went to.
  virtual boost::asio::awaitable<std::optional<std::string>> keep_full_result(
      std::string session_id, std::string tool_call_id, std::string tool_name,
      std::string result_text) = 0;

  // Streams a plain-text answer to the request onto the session's stream.
  virtual boost::asio::awaitable<Status> stream_text_answer(planner::PlanRequest request) = 0;
};

}  // namespace korvend::chat
