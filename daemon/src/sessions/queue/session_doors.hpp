// Every act on a session, in one place: the contract of its queue.
//
// A session's acts are steps in its own queue (session_queue.hpp), decided
// one at a time in the order they arrive. A step holds the session's turn
// while it reads what it decides on (the session's status, its held calls,
// its tombstone, its current run) and commits, or refuses; nothing commits
// beside another step of the same session, and no step waits on a run: the
// model calls of a run happen outside the queue.
//
// The current run. A session runs one thing at a time: the run that holds
// its run slot (run_registry.hpp), whose run id is the run's generation. A
// step that starts a run (a message, an approval, a loop trigger, a
// scenario turn) takes the slot in the same step as its commit; a session
// whose slot is taken refuses it (409 `session_busy` naming the run). A
// step that ends a run from outside (an abort, a delete) commits the run's
// ending itself, then frees the slot and cancels the run without waiting
// for it. Every later write of the ended run (a step, its events, the note
// of a call, its close) is a step of its own that finds its generation
// gone and stores nothing (in_run_step).
//
// Per step, what it reads and what it commits:
// - A message (messages.hpp). Refused when the session is deleted (its
//   tombstone) or runs something (409). Else, in one commit: the message,
//   the session "open", and the rejection and answer of each held call (a
//   message supersedes them) with its `tool_result` event; its run takes
//   the slot. After that commit, in the step: the events sent, the session
//   noted known and its allow-all grant set.
//
// - A run's step, the note of a call before it leaves, a batch of its
//   events (run_start.hpp, call_settlement.hpp, turn_ports.hpp): stored
//   when the run is still the session's current run, else nothing.
// - A run's close (run_close.hpp): when still current, one commit of its
//   ending (its held calls, its conversation when it holds calls, its
//   status, its `error`s and `done`; a cancel from the kill switch makes
//   it "aborted"), then the slot is freed. A run holding calls ends
//   "pending" in the same commit that stores them, and their `tool_pending`
//   events are stored in it too: a decision sent on `tool_pending` finds
//   the calls held and no run. A run no longer current stores nothing: the
//   act that ended it answered what it had out. A close the store refuses
//   keeps the slot: the run stays current, and a message is refused (409),
//   until a retry of the close commits or an act (an abort, a delete) ends
//   the run (run_close.hpp).
// - A decision on a held call (approvals.hpp). Reads the call's row and the
//   current run, and takes its time, in the step. A call that no longer
//   awaits a decision: 404 (the loser of two decisions writes nothing). A
//   call past its time to live is expired (410). With no current run, in
//   one commit: the decision, its audit entry and, for a call that will not
//   run, its answer and the session's end of wait ("aborted"). An approval
//   takes the slot for its resume in the same step; an "always" approval
//   stores its rule in that commit as owed to settings.json, and writes it
//   there after the commit (outbox/outbox.hpp: both stored or neither).
//   With another run current (a loop trigger's run in a waiting session):
//   an approval decides nothing (409 `session_busy`); a rejection or an
//   expiry commits the decision, its audit entry and the answer alone, and
//   that run's close sets the session's status.
// - An abort (deletion.hpp). Reads the calls the session has out and holds
//   those queued for a client host (call_settlement.hpp: no host is handed
//   one meanwhile), then in one commit: their audit records (a call that may
//   have run, or one withdrawn before a host took it; their journal lines
//   follow the commit) and their answers in the history,
//   the rejection and answer of the held calls, the status "aborted", an
//   `error` "session aborted" and `done` "aborted"; only then withdraws
//   those calls from the hosts' queues and ends the current run. A failed
//   commit stores nothing and lifts the hold, but still cancels the run,
//   which closes "aborted" itself. A session already aborted (its last
//   event `done` "aborted") gets nothing more; a deleted or unknown session
//   stores nothing (answered as an unknown id).
// - A delete (deletion.hpp). Settles the calls out as an abort does, then in
//   one commit stores their audit records and deletes its rows; only then
//   withdraws the calls, removes its kept results, tombstones the session
//   (no message starts a run in it any more), ends the current run and
//   forgets the session. A failed
//   commit leaves the session as it was but for its run, cancelled as an
//   abort's.
// - Delete-all (deletion.hpp). Reads the ids of the stored sessions and
//   queues one step per session (but the sessions of loop triggers): a
//   session that runs something (a message came first) is kept with its
//   message and its run; the others are deleted as a delete does, each in
//   its own commit, and only those this process knows are tombstoned. A
//   message whose step comes after finds the tombstone.
//
// Coroutines for the shared runtime; the AppState must outlive the awaits.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/error.hpp"
#include "daemon/src/sessions/queue/run_registry.hpp"
#include "daemon/src/sessions/queue/session_queue.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

// Runs `step` holding the session's turn.
boost::asio::awaitable<void> in_session_step(const AppState& state, std::string session_id,
                                             std::function<boost::asio::awaitable<void>()> step);

// A run's start on its own (a loop trigger's, a scenario turn's): takes the
// session's slot in a step of its queue, or answers busy with the current
// run's id.
boost::asio::awaitable<std::variant<SessionRunReservation, SessionBusy>> start_run_in_step(
    const AppState& state, std::string session_id);

// The id of the session's current run, if it runs something. Read in a
// step: no other step changes it meanwhile.
boost::asio::awaitable<std::optional<std::string>> current_run(const AppState& state,
                                                               const std::string& session_id);

// What a write of a run that is no longer its session's current run fails
// with: it stores nothing.
inline constexpr char kRunEnded[] = "the run was ended by another act on its session";

// The session's turn for a write of the run `run_id`, when that run is
// still the session's current run; nothing (the turn given back) when
// another act ended it.
boost::asio::awaitable<std::optional<SessionQueue::Turn>> enter_as_run(const AppState& state,
                                                                       std::string session_id,
                                                                       const std::string& run_id);

// A write of the run `run_id`: runs `step` in the session's turn when that
// run is still the session's current run and answers true; answers false,
// running nothing, when another act ended the run.
boost::asio::awaitable<bool> in_run_step(const AppState& state, std::string session_id,
                                         std::string run_id,
                                         std::function<boost::asio::awaitable<void>()> step);

// Which run a run's writes belong to, so that each is a step of its
// session's queue while that run is current. RunEventsForwarding
// (run_start.hpp) carries it for a run.
struct RunGeneration {
  // The run's id: set before the run starts by whoever took its slot. None
  // for a run that holds no slot (its writes are not steps).
  std::optional<std::string> run_id;
  // Set once a write of the run found that another act ended it: that act
  // answered and audited the calls the run had out.
  std::atomic<bool> ended{false};
};

// A write of the run `generation` tells of: a step of its session's queue
// while the run is the session's current run, kRunEnded without running
// `write` once another act ended it. Any write runs as it is for a run of
// no slot (or none given).
boost::asio::awaitable<Status> run_write(const AppState& state, const std::string& session_id,
                                         RunGeneration* generation,
                                         std::function<boost::asio::awaitable<Status>()> write);

// Logs a failed session write ("<what> failed" with the session and the
// error), whether or not the caller's answer then reports it; a success
// logs nothing.
void warn_if_write_failed(const Status& written, std::string_view what,
                          const std::string& session_id);

// Ends the session's current run, in a step that committed its ending:
// frees its slot and cancels it, without waiting for it. True when a run
// was still listening.
boost::asio::awaitable<bool> end_current_run(const AppState& state, const std::string& session_id);

// Cancels the session's current run and leaves it its slot: the run closes
// "aborted" itself, through its own close. For an act that ends the run
// but whose commit failed: a stop still stops. True when a run was still
// listening.
boost::asio::awaitable<bool> cancel_current_run(const AppState& state,
                                                const std::string& session_id);

}  // namespace korvend::daemon
