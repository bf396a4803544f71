// Ending sessions from the outside: deleting one session, deleting every
// session that is not running, and aborting a session's run.
//
// Deletion tombstones the session in the SessionRegistry (messages to it are
// refused until the daemon stops), deletes its stored rows and forgets it in
// the in-memory registries. Abort stops the running run, refuses the
// session's held tool calls and marks it "aborted" without deleting
// anything.
//
// All functions may be called from any runtime thread; each holds one
// registry lock at a time and none across a store call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/src/error.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

// What a delete, a delete-all or an abort reports besides its outcome: the
// record it could not store though the act took effect (the audit entry of
// a withdrawn client host call), as "<record> could not be stored: <why>".
struct MissingRecord {
  std::optional<std::string> missing_record;
};

struct DeleteOutcome : MissingRecord {
  bool deleted = false;            // a session row was deleted
  bool cancelled_running = false;  // a run was still listening to its cancel signal
};

// One step of the session's queue (session_doors.hpp): tombstones the
// session first, so no new run starts; withdraws its calls queued for a
// client host and audits its calls out once each; deletes its pending
// actions and its row (with its messages, events, tool calls, goals and
// checkpoints) in one transaction; ends its current run (freed and
// cancelled, never waited for: its later writes store nothing); then
// forgets it in the registries (seen sessions, host bindings, event
// channel, approval grants). A store failure is returned and leaves the
// registries as they were (the tombstone stays).
boost::asio::awaitable<Result<DeleteOutcome>> delete_session(const AppState& state,
                                                             std::string session_id);

struct DeleteAllOutcome : MissingRecord {
  std::int64_t deleted = 0;  // session rows deleted
};

// Reads the ids of the stored sessions (session rows and the sessions
// pending actions name) and, one step of each session's queue at a time,
// deletes each that runs nothing and that no loop trigger ran, as
// delete_session does. A session that runs something (a message came
// first) stays, as does one stored after the read. Returns the number of
// session rows deleted; the first store failure is returned after every
// session was tried.
boost::asio::awaitable<Result<DeleteAllOutcome>> delete_all_sessions(const AppState& state);

struct AbortOutcome : MissingRecord {
  bool cancelled_running = false;     // a run was still listening to its cancel signal
  std::int64_t rejected_pending = 0;  // held tool calls refused
};

// One step of the session's queue: withdraws the session's calls still
// queued for a client host and audits its calls out once each; then, in one
// commit, answers those calls in the history, rejects its pending actions
// (each call answered "pending action rejected"), sets its status to
// "aborted" (creating the row for an unknown id) and stores an `error`
// "session aborted" and a `done` "aborted"; then ends its current run
// without waiting for it. Nothing is stored when the session runs nothing
// and its last event is already that `done`, or when it was deleted. When
// the commit fails, its error is returned, the run goes on and nothing of
// the abort is stored.
boost::asio::awaitable<Result<AbortOutcome>> abort_session(const AppState& state,
                                                           std::string session_id);

}  // namespace korvend::daemon
