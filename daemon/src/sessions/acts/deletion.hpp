// Ending sessions from the outside: deleting one session, deleting every
// session that is not running, and aborting a session's run.
//
// Deletion deletes a session's stored rows, then tombstones it in the
// SessionRegistry (messages to it are refused until the daemon stops) and
// forgets it in the in-memory registries. Abort stops the running run,
// refuses the session's held tool calls and marks it "aborted" without
// deleting anything. Each is one commit; what lives outside the store
// changes only once that commit is stored.
//
// All functions may be called from any runtime thread; each holds one
// registry lock at a time and none across a store call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

struct DeleteOutcome {
  bool deleted = false;            // a session row was deleted
  bool cancelled_running = false;  // a run was still listening to its cancel signal
};

// One step of the session's queue (session_doors.hpp): reads the calls the
// session has out and holds those queued for a client host
// (call_settlement.hpp); then, in one commit, stores their audit records
// and deletes its pending actions and its row (with its messages, events,
// tool calls, goals and checkpoints). Only after that commit: withdraws its
// calls from the hosts' queues, tombstones the session (messages to it are
// refused until the daemon stops), ends its current run (freed and
// cancelled, never waited for: its later writes store nothing) and forgets
// it in the registries (seen sessions, host bindings, event channel,
// approval grants). A failed commit is returned and leaves the session as
// it was, but for its run: that is cancelled all the same and closes
// "aborted" itself.
boost::asio::awaitable<Result<DeleteOutcome>> delete_session(const AppState& state,
                                                             std::string session_id);

// A session delete-all could not delete, and why.
struct FailedDelete {
  std::string session_id;
  std::string error;
};

struct DeleteAllOutcome {
  std::int64_t deleted = 0;          // session rows deleted
  std::vector<FailedDelete> failed;  // sessions whose delete was not stored
};

// Reads the ids of the stored sessions (session rows and the sessions
// pending actions name) and, one step of each session's queue at a time,
// deletes each that runs nothing and that no loop trigger ran, as
// delete_session does, each in a commit of its own; but only a session
// this process knows of is tombstoned (one of an earlier start loses its
// rows, and a later message to its id starts it anew). A session that runs
// something (a message came first) stays, as does one stored after the
// read. A session whose delete fails stays as it was and is named in
// `failed`; the others go on. Fails only when the ids cannot be read
// (nothing deleted).
boost::asio::awaitable<Result<DeleteAllOutcome>> delete_all_sessions(const AppState& state);

struct AbortOutcome {
  bool cancelled_running = false;     // a run was still listening to its cancel signal
  std::int64_t rejected_pending = 0;  // held tool calls refused
};

// One step of the session's queue: reads the calls the session has out and
// holds those queued for a client host (call_settlement.hpp); then, in one
// commit, stores their audit records and answers them in the history,
// rejects its pending actions (each call answered "pending action
// rejected"), sets its status to "aborted" (creating the row for an unknown
// id) and stores an `error` "session aborted" and a `done` "aborted"; only
// then withdraws those calls from the hosts' queues and ends its current
// run without waiting for it. Nothing is stored when the session runs
// nothing and its last event is already that `done`, or when it was
// deleted. When the commit fails, its error is returned and nothing of the
// abort is stored, but the run is cancelled all the same: it closes
// "aborted" itself, naming "session aborted".
boost::asio::awaitable<Result<AbortOutcome>> abort_session(const AppState& state,
                                                           std::string session_id);

}  // namespace korvend::daemon
