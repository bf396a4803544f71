// Every way into a session, in one place.
//
// A session does one thing at a time: the work that holds its run slot
// (run_registry.hpp). Work that runs a model takes the slot and holds it
// until its run closes (run_close.hpp, the one place a run ends): a posted
// message (messages.hpp), an approval's resume (approvals.hpp, resume.hpp),
// a loop trigger's run and an evaluation scenario's turn. Any of them that
// finds the slot taken is refused (409 `session_busy`), so two of them never
// share a session.
//
// The acts that run no model enter through enter_session. Each first tries
// to take the slot too: holding it, it acts alone on the session (no run can
// start or close meanwhile). When a run holds the slot, the act does only
// what may be done beside that run, and leaves the run's end to the run's
// own closer. Per act:
//
// - Abort (deletion.hpp). First cancels the run that holds the slot and
//   waits up to kRunEndWait for it to close (a cancelled run closes
//   "aborted", rejecting the calls it held, and withdraws its calls queued
//   for a client host). With the slot: withdraws the calls still queued for
//   a client host (those of runs cut short earlier), then in one commit
//   rejects and answers the held calls, stores the status "aborted", an
//   `error` "session aborted" and `done` "aborted", unless the session's
//   last event is already `done` "aborted" (the run told its own abort, or
//   a rejection came first): then it stores nothing more. Beside a run
//   (the cancelled run still closing after kRunEndWait, or a run started
//   after the cancelled one closed): commits nothing and withdraws nothing:
//   the cancelled run ends "aborted" by itself; a newer run is not the
//   abort's. Except when a call was held as the abort came: a run that took
//   the slot after its cancel is then an approval of that call (or a
//   message, which ends its wait) sent at the same instant. The abort
//   rejects what that approval would run, so the approval cannot come after
//   it, and the abort comes second: it cancels that run too, waits for it
//   as above and then acts with the slot or beside it the same way. The
//   run it waited for first, still holding the slot, is not waited for
//   again: no act waits twice on one run. An abort that finds the session
//   deleted, its row gone, stores nothing (run_close.hpp).
// - Delete (deletion.hpp). Tombstones the session first (no message starts
//   a run in it any more), then cancels and waits as an abort does. With
//   the slot or beside a run that ignored its cancel: withdraws the
//   session's calls queued for a client host, deletes its rows and forgets
//   it in the registries. A run still going on loses its rows under it; its
//   close stores no status for a session whose row is gone.
// - Delete-all (deletion.hpp) reads the ids of the stored sessions and,
//   one session at a time, takes the slot of each (but the sessions of loop
//   triggers) and tombstones it, keeping every session whose slot it finds
//   taken (a message came first: that session runs, with its message).
//   Holding those slots, it deletes the sessions as a delete does, without
//   waiting for anything, and then frees them: a message that comes
//   meanwhile is refused, and one that takes a slot after finds the
//   tombstone. A session first stored after the read (a message to a new
//   id) is not touched.
// - A decision on a held call (approvals.hpp). Its time is taken at the
//   step that commits it, after any wait (a call whose time to live ran out
//   during the wait is expired). With the slot, in one commit: the
//   decision, its audit entry and, for a call that will never run, its
//   answer; a rejection or an expiry that decided the call ends the
//   session's wait ("aborted"), and so does a decision that finds the call
//   decided already while the session still waits with nothing left to
//   wait for (another decision, made beside a run, left the wait to
//   whoever holds the slot). A second stop of one wait finds the wait
//   ended and commits nothing. An approval hands the slot on to its resume;
//   an "always" approval saves its rule once its commit stored it approved,
//   so an approval that lost the call, or whose commit failed, saves none.
//   Beside a run: when that run is the one that held the call and has not
//   closed yet, the decision waits up to kRunEndWait for it and tries once
//   more; otherwise an approval decides nothing (409 `session_busy`), and a
//   rejection or an expiry commits the decision, its audit entry and the
//   call's answer alone: no status, no event. The run's close then finds
//   the wait decided away and ends it (run_close.hpp).
//
// Coroutines for the shared runtime; the AppState must outlive the awaits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "base/src/error.hpp"
#include "daemon/src/sessions/run_registry.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

// How long an act waits for the run that holds a session's slot to close.
inline constexpr std::chrono::seconds kRunEndWait{5};

// How an act that runs no model enters a session (see the header comment).
struct SessionEntry {
  // Cancels the run that holds the slot first and waits up to kRunEndWait
  // for it to free the slot (an abort, a delete).
  bool cancels_run = false;
  // With cancels_run: when the slot is found taken after that wait by a
  // newer holder, that holder is cancelled too, once, waited for up to
  // kRunEndWait, and the slot tried once more (an abort that found a call
  // held when it came: see the header comment). The run first waited for,
  // still holding the slot, is not waited for again.
  bool cancels_newer_holder = false;
  // Asked once when the slot is taken: true when its holder is the run this
  // act must come after (it is about to close); then the act waits up to
  // kRunEndWait for the slot and tries once more.
  std::function<boost::asio::awaitable<bool>()> waits_for_close;
  // The act with the slot held. The slot is freed when it returns, unless
  // it moved the reservation on (an approval hands it to its resume).
  std::function<boost::asio::awaitable<void>(SessionRunReservation& slot)> with_slot;
  // The act beside the run that holds the slot (its id).
  std::function<boost::asio::awaitable<void>(const SessionBusy& busy)> beside_run;
};

// Enters the session as `entry` says. True when it cancelled a run that was
// still listening (as cancel_session_run answers).
boost::asio::awaitable<bool> enter_session(const AppState& state, std::string session_id,
                                           SessionEntry entry);

// For tests: the gaps between two steps of an act on a session where
// another act may come at the same instant. A test sets a hook that runs
// its other act there, which makes the race it shows deterministic; with
// none set (always, outside tests) the acts pass through.
enum class DoorGap {
  kDecisionRowRead,    // a decision read the row and has not entered the session
  kDecisionSlotHeld,   // a decision holds the slot, has not taken its time or committed
  kMessageNotDeleted,  // a message found no tombstone and has not taken the slot
  kMessageSlotHeld,    // a message holds the slot, found no tombstone, has not committed
  kDeleteAllRead,      // a delete-all read the stored sessions' ids, has taken no slot
  kRunCancelled,       // an abort or a delete cancelled the run, or found none, and has not
                       // taken the slot
  kWaitingForClose,    // an act waits for the close of the slot's holder
  kHolderCancelled,    // an act cancelled the run holding the slot, has not waited for it
};
using DoorGapHook =
    std::function<boost::asio::awaitable<void>(DoorGap gap, const std::string& session_id)>;
void set_door_gap_hook_for_testing(DoorGapHook hook);
// Runs the hook, when one is set, at the gap.
boost::asio::awaitable<void> at_door_gap(DoorGap gap, const std::string& session_id);

// The reason a call withdrawn from the client hosts' queues before a host
// took it is audited with.
inline constexpr char kHostCallWithdrawn[] = "client_host_call_withdrawn";

// The history answer of a withdrawn call that a host had taken, by its
// session and tool call id.
using TakenCallAnswer =
    std::function<std::string(const std::string& session_id, const std::string& tool_call_id)>;

// What withdraw_host_calls took out of the queues.
struct WithdrawnHostCalls {
  // The (session id, tool call id) of each call no host had taken: it never
  // ran.
  std::set<std::pair<std::string, std::string>> never_taken;
  // The (session id, tool call id) of each call a host had taken.
  std::set<std::pair<std::string, std::string>> taken;
  // The first audit record that could not be stored.
  Status audited;
};

// Takes the calls of the sessions `withdraw` names still queued for a
// client host out of every queue, so that no host carries out a call of a
// run that no longer waits for it, and audits each once. A call no host
// had taken never ran: denied, with the reason
// "client_host_call_withdrawn: <why>". A call a host had taken (on its
// stream or in a poll) may have run: audited as such
// (build_answered_call_record, result status error) with its history
// answer, `answer` when given, else "<why>: " followed by
// store::kMayHaveRunText. Every call is withdrawn whatever happens to the
// audit records.
boost::asio::awaitable<WithdrawnHostCalls> withdraw_host_calls(
    const AppState& state, std::function<bool(const std::string& session_id)> withdraw,
    std::string why, TakenCallAnswer answer = nullptr);

}  // namespace korvend::daemon
