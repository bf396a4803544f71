// The one place a session's run ends. Every run (a chat turn, a text answer,
// a resume after an approval, a loop-trigger or scenario run) and every end
// of a session's wait from outside (rejection, expiry, abort) closes through
// close_session_run, which in one commit stores:
// - the writes that end the wait (`also`: the decided action, the held
//   call's answer),
// - the rejection, with its answer, of each call its session holds (taken
//   from the stored rows), unless the run ends waiting for them
//   ("pending"): a held call always belongs to a run that still waits for
//   it,
// - the session's status, taken from the closing `done` alone
//   (session_status_for_done),
// - the run's `error` events and its `done`;
// then frees the run slot and only then sends the events to live followers.
// A run whose slot was cancelled (an abort answered, a delete, the kill
// switch) closes "aborted" whatever it was about to say: an answered abort
// always wins over a closing run; it withdraws, before it frees the slot,
// the session's calls still queued for a client host. A closer from outside
// the run (a decision, an abort: session_doors.hpp) may find the wait it
// came to end ended already (`ends_wait`): it then stores no second ending;
// one that finds the session deleted, its row gone, stores nothing at all.
//
// Coroutines for the shared runtime; the AppState must outlive the awaits.
#pragma once

#include <boost/asio/awaitable.hpp>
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
#include "daemon/src/sessions/run_registry.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::daemon {

// The status a session is left in by a run that closes with `done`:
// completed, error, aborted or pending; an evaluation scenario's held calls
// are not stored, so nothing waits there and "pending" reads "completed".
std::string session_status_for_done(std::string_view session_id, chat::DoneStatus done);

// The answer a held call gets when its run ended without waiting for it.
inline constexpr char kHeldCallDroppedText[] =
    "pending action rejected: the run that held it ended";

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
  // The run's slot, when the run holds one: a cancelled slot closes the run
  // "aborted"; it is released after the commit and before the events are
  // sent.
  SessionRunReservation* reservation = nullptr;
  // Writes made first in the closing commit, which may also reword the
  // ending (its errors); their failure fails the whole commit.
  std::function<Status(store::OpenStore& open, chat::RunEnd& end)> also;
  // For a closer that is not the session's run (a decision, an abort):
  // asked inside the commit, after `also`, whether there is still a wait
  // for it to end; it may reword the ending. False when another closer
  // ended it first (a second stop of the same wait): then the writes of
  // `also` are committed alone, with no status and no event, so that a
  // session never gets two endings for one wait.
  std::function<Result<bool>(store::OpenStore& open, chat::RunEnd& end)> ends_wait;
  // For a run closed from outside its body (a scenario turn's time-out):
  // nothing is stored when the session has a `done` stored after this
  // event sequence number (the run's own end).
  std::optional<std::int64_t> unless_done_after;
};

// The writes of a run's end on the open store, inside the caller's
// transaction: the rejection and answer of the session's held calls when it
// does not end waiting for them, the status its `done` says (neither answer nor status for a
// deleted session whose row is gone); the events to store after them (its `error`s, then its
// `done`).
Result<std::vector<nlohmann::json>> end_in_commit(store::OpenStore& open,
                                                  const std::string& session_id,
                                                  const chat::RunEnd& end, bool deleted);

// Closes the session's run as the header says. Returns the failure of the
// commit, after which nothing of it is stored (the status of a deleted
// session whose row is gone is never written; its events are).
boost::asio::awaitable<Status> close_session_run(const AppState& state, std::string session_id,
                                                 SessionClosing closing);

}  // namespace korvend::daemon
