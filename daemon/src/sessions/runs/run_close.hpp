// The one place a session's run ends. Every run (a chat turn, a text answer,
// a resume after an approval, a loop-trigger or scenario run) and every end
// of a session's wait from outside (rejection, expiry, abort) closes through
// close_session_run or, from a step that holds the session's turn already,
// close_in_step, which in one commit stores:
// - the writes of `also` (the held calls, conversation and goals of a run
//   that ends holding calls, the decided action, the held call's answer,
//   the answers of calls cut short), which may stop the closing there,
// - the rejection, with its answer, of each call its session holds (taken
//   from the stored rows), unless the run ends waiting for them
//   ("pending"): a held call always belongs to a run that still waits for
//   it,
// - the session's status, taken from the closing `done` alone
//   (session_status_for_done),
// - the `tool_pending` events of the calls it holds when it ends
//   "pending", then its `error` events and its `done`;
// then frees the run slot and only then sends the events to live followers.
// A run's close the store refuses (all of it, or the chain rows of its
// calls' records) is owed: the run keeps its slot, so that no other run
// starts and no message is accepted in its session, and its notes of the
// calls it had out stay in the store (start-up audits and answers them
// after a stop); a retry stores the ending once the store takes writes
// (store_refused_close).
// A run closes in a step of its session's queue (session_doors.hpp) while
// it is the session's current run; a run another act ended (an abort, a
// delete, a scenario turn's time-out) stores nothing. A run cancelled by
// the kill switch closes "aborted" whatever it was about to say. The calls
// a closing settles (`settlement`, call_settlement.hpp; for a cancelled run
// at least the session's calls still queued for a client host) are held in
// the hosts' queues from its step, audited in its commit and withdrawn
// after it: after a run's close whatever it stored, after a close from
// outside only when it was stored (else the hold is lifted). A closer from
// outside that finds the session deleted, its row gone, stores nothing at
// all.
//
// Coroutines for the shared runtime; the AppState must outlive the awaits.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/chat/events.hpp"
#include "core/src/chat/turn_ports.hpp"
#include "daemon/src/sessions/calls/call_settlement.hpp"
#include "daemon/src/sessions/queue/run_registry.hpp"
#include "daemon/src/sessions/queue/session_queue.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/store.hpp"
#include "daemon/src/tools/tool_audit.hpp"

namespace korvend::daemon {

// The status a session is left in by a run that closes with `done`:
// completed, error, aborted or pending; an evaluation scenario's held calls
// are not stored, so nothing waits there and "pending" reads "completed".
std::string session_status_for_done(std::string_view session_id, chat::DoneStatus done);

// The answer a held call gets when its run ended without waiting for it.
inline constexpr char kHeldCallDroppedText[] =
    "pending action rejected: the run that held it ended";

// Why a run that holds calls tells its live followers it ended in error
// when its closing commit, which holds its calls, could not be stored.
inline constexpr char kCloseNotStored[] = "the run's close could not be stored";

// Who closes a session's run. That decides what live followers learn when
// nothing of the closing can be stored.
enum class Closer {
  // The run itself: live followers learn its end even when it cannot be
  // stored, so that none waits for it.
  kRun,
  // An act from outside the run that ends the session's wait (a rejection,
  // an expiry, an abort): its caller is told of a failure, which changed
  // nothing. Whether a wait is left for it to end is `ends_wait`'s to say.
  kFromOutside,
};

struct SessionClosing {
  chat::RunEnd end;
  Closer closer = Closer::kRun;
  // The run's slot, when the run holds one: the closing is stored only while
  // it is the session's current run; a cancelled slot closes the run
  // "aborted". It is released after the commit and before the events are
  // sent.
  SessionRunReservation* reservation = nullptr;
  // The run's `tool_pending` events, stored before its `done` when it ends
  // "pending" and dropped otherwise (its held calls are then rejected). A
  // run that holds calls stores them in its close (its `also` writes them,
  // held_run_result): should nothing of the closing be stored, its live
  // followers learn that it ended in error, not that calls wait.
  std::vector<nlohmann::json> held_events;
  // Set when the run is found ended by another act (when given).
  std::atomic<bool>* ended = nullptr;
  // Run in the closing's step before its commit, once the run is known to
  // be current: it may settle what the run left and set `also`.
  std::function<boost::asio::awaitable<void>(SessionClosing& closing)> prepare;
  // Writes made first in the closing commit, which may also reword the
  // ending (its errors); their failure fails the whole commit. False: the
  // closing stops there, and only these writes are committed (no status, no
  // event): a decision that lost its call, or one that ends no wait.
  std::function<Result<bool>(store::OpenStore& open, chat::RunEnd& end)> also;
  // The calls the closing settles, decided before its commit (by `prepare`
  // or its caller): their audit rows go in the commit when `also` goes on,
  // and they are withdrawn from the hosts' queues after it.
  std::optional<CallSettlement> settlement;
  // The run's records of calls that came back and that no commit stored
  // yet (may be null): taken before the commit and stored in it, whose
  // answers `also` may keep. A commit that cannot store them fails whole;
  // should it fail, a run's close keeps them for its retry, a close from
  // outside gives them back to the run.
  std::shared_ptr<RunToolAudits> audits;
  // The tool call ids of every call the run noted before handing it off,
  // when the closer knows them: its close drops those notes and no other
  // (a note of another run is that run's to settle). None: the session's
  // notes (a close from outside, which settles all of them).
  std::optional<std::vector<std::string>> own_calls;
};

// The writes of a run's end on the open store, inside the caller's
// transaction: the rejection and answer of the session's held calls when it
// does not end waiting for them, the status its `done` says (neither answer nor status for a
// deleted session whose row is gone); the events to store after them (its `error`s, then its
// `done`).
Result<std::vector<nlohmann::json>> end_in_commit(store::OpenStore& open,
                                                  const std::string& session_id,
                                                  const chat::RunEnd& end, bool deleted);

// Closes the session's run as the header says, in a step of the session's
// queue. Returns the failure of the commit, after which nothing of it is
// stored (the status of a deleted session whose row is gone is never
// written; its events are); a success when the run was no longer current.
boost::asio::awaitable<Status> close_session_run(const AppState& state, std::string session_id,
                                                 SessionClosing closing);

// The same from a step that holds the session's turn.
boost::asio::awaitable<Status> close_in_step(const AppState& state, const std::string& session_id,
                                             SessionClosing closing);

// How long after a run's close the store refused its first retry comes.
inline constexpr std::chrono::milliseconds kOwedCloseFirstRetry{1000};
// The longest wait between two retries: the session waits for its close,
// so a store that takes writes again ends that wait soon.
inline constexpr std::chrono::milliseconds kOwedCloseLastRetry{10000};

// What a run's close the store refused owes its session: the ending its
// live followers were told, the audit records of its calls that came back
// and that no commit stored, and which notes are its own.
struct OwedClose {
  chat::RunEnd end;
  std::vector<records::ToolAuditRecord> records;
  std::optional<std::vector<std::string>> own_calls;
};

// Stores a refused close, in a step that holds the session's turn as the
// run that owes it (while that run is current): in one commit, the records
// of its calls that came back, then the calls its notes still name (its
// own, or the session's when it does not know them) answered and audited
// (settle_noted_calls: a call whose record is now on the chain keeps it,
// any other is a call that may have run, its first error the cause), the
// session's held calls rejected unless it ends "pending", its status, its
// `error`s and its `done`, sent to followers once stored; the slot
// (`reservation`, may be null) is freed after that commit and before the
// broadcast. The store's failure is returned and the ending stays owed.
// close_in_step retries it after a back-off (kOwedCloseFirstRetry,
// doubling, at most kOwedCloseLastRetry) until it is stored, or until another act (an
// abort, a delete) ended the run: that act answered and audited the calls
// the run had out from their notes, and the run's records of them are
// dropped. A stop leaves the notes to start-up, which audits and answers
// them and closes the session.
boost::asio::awaitable<Status> store_refused_close(const AppState& state,
                                                   const std::string& session_id,
                                                   const OwedClose& owed,
                                                   SessionRunReservation* reservation);

}  // namespace korvend::daemon
