// What a session run leaves in the store and the journals outside its
// events: the session row's status (and, on a first message, its goal) and
// the run's plan transitions.
//
// The writers never fail a run: a failed step is reported where said and
// otherwise dropped, and the next step runs. All functions may be called
// from any runtime thread; the work runs on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/src/error.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/sessions.hpp"

namespace korvend::daemon {

// Appends {timestamp_ms: now, session_id, phase, status, detail} to
// `plan_transitions.jsonl` (creating its directory and file) and, whether or
// not that worked, to the audit chain on stream "plan_transition". A failed
// journal write prints "korvend plan transition audit write failed for
// <session>:<phase>: <error>" on standard error; a failed chain append is
// dropped.
boost::asio::awaitable<void> append_plan_transition(const AppState& state, std::string session_id,
                                                    std::string phase, std::string status,
                                                    std::string detail);

// The session upsert (store::upsert_session); the caller decides what a
// failure means.
boost::asio::awaitable<Status> upsert_session(const AppState& state, store::SessionUpsert upsert);

// The upsert of the status alone, stamped now: goal, host and label keep
// their stored values; an unknown session gets a row with this status.
boost::asio::awaitable<Status> set_session_status(const AppState& state, std::string session_id,
                                                  std::string status);

}  // namespace korvend::daemon
