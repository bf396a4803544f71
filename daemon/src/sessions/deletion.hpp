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
#include <string>

#include "base/src/error.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

// Tombstones the session first, so no new run starts; cancels its run and
// waits up to 5 seconds for the run to free its slot; deletes its pending
// actions and its row (with its messages, events, tool calls, goals and
// checkpoints) in one transaction; then forgets it in the registries (seen
// sessions, host bindings, event channel, approval grants). True when a row
// was deleted. A store failure is returned and leaves the registries as
// they were (the tombstone stays).
boost::asio::awaitable<Result<bool>> delete_session(const AppState& state, std::string session_id);

// Deletes the rows and pending actions of every session without a run
// slot; tombstones the sessions this process has seen among them and forgets
// them in the registries. Sessions stored by an earlier process lose their
// rows but get no tombstone. Returns the number of session rows deleted;
// on a store failure the tombstones stay and the registries are untouched.
boost::asio::awaitable<Result<std::int64_t>> delete_all_sessions(const AppState& state);

struct AbortOutcome {
  bool cancelled_running = false;     // a run was still listening to its cancel signal
  std::int64_t rejected_pending = 0;  // held tool calls refused
};

// Cancels the session's run and waits up to 5 seconds for it to close
// (a cancelled run closes "aborted"), then, in one commit, rejects its
// pending actions (each call answered "pending action rejected"), sets its
// status to "aborted" (creating the row for an unknown id) and stores an
// `error` "session aborted" and a `done` "aborted", unless the session's
// last event is already that `done`. When that commit fails, its error is
// returned (the run stays cancelled) and nothing of it is stored.
boost::asio::awaitable<Result<AbortOutcome>> abort_session(const AppState& state,
                                                           std::string session_id);

}  // namespace korvend::daemon
