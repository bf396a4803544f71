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
  bool deleted = false;  // a session row was deleted
};

// Tombstones the session first, so no new run starts; cancels its run and
// waits up to 5 seconds for the run to free its slot; withdraws its calls
// queued for a client host; deletes its pending actions and its row (with
// its messages, events, tool calls, goals and checkpoints) in one
// transaction; then forgets it in the registries (seen sessions, host
// bindings, event channel, approval grants), all with the session's slot
// held when the run freed it (session_doors.hpp). A store failure is
// returned and leaves the registries as they were (the tombstone stays).
boost::asio::awaitable<Result<DeleteOutcome>> delete_session(const AppState& state,
                                                             std::string session_id);

struct DeleteAllOutcome : MissingRecord {
  std::int64_t deleted = 0;  // session rows deleted
};

// Reads the ids of the stored sessions (session rows and the sessions
// pending actions name) and deletes each whose slot it can take and that no
// loop trigger ran: holding those slots, it tombstones them, withdraws
// their calls queued for a client host, deletes their rows and pending
// actions in one transaction and forgets them in the registries, then frees
// the slots. A session whose slot is taken (a message came first) stays,
// as does one stored after the read. Returns the number of session rows
// deleted; on a store failure the tombstones stay and the registries are
// untouched.
boost::asio::awaitable<Result<DeleteAllOutcome>> delete_all_sessions(const AppState& state);

struct AbortOutcome : MissingRecord {
  bool cancelled_running = false;     // a run was still listening to its cancel signal
  std::int64_t rejected_pending = 0;  // held tool calls refused
};

// Cancels the session's run and waits up to 5 seconds for it to close
// (a cancelled run closes "aborted"); then, holding the session's slot,
// withdraws its calls still queued for a client host and, in one commit,
// rejects its pending actions (each call answered "pending action
// rejected"), sets its status to "aborted" (creating the row for an unknown
// id) and stores an `error` "session aborted" and a `done` "aborted", unless
// the session's last event is already that `done`, or the session was
// deleted and its row is gone (then nothing is stored). When the slot is still
// held (the run ignored its cancel, or a newer run took it), nothing is
// committed: that run's end is its own. When the commit fails, its error is
// returned (the run stays cancelled) and nothing of it is stored.
boost::asio::awaitable<Result<AbortOutcome>> abort_session(const AppState& state,
                                                           std::string session_id);

}  // namespace korvend::daemon
