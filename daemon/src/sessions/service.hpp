// The session subsystem's shared registries.
//
// SessionRegistry: which sessions exist for the running daemon and what runs
// in them.
//
// Thread-safety: the registries are async-locked (a holder may wait while
// holding one); take at most one of them at a time unless a comment at the
// call says otherwise.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/src/async/async_locked.hpp"
#include "base/src/async/cancel_signal.hpp"
#include "core/src/settings/settings.hpp"
#include "daemon/src/sessions/run_cancel.hpp"

namespace korvend::daemon {

// Running work (a session run, a research run, ...), keyed by kind prefix
// and id in `active_runs`.
struct ActiveRun {
  std::string run_id;
  // The sending end of the work's cancel signal. Taken out (and fired) by
  // the kill switch, an abort or a delete; the entry stays registered
  // without it. Removing the entry drops it, which cancels the work too.
  std::optional<RunCancelSender> cancel;
};

// What the session subsystem remembers of a session's host.
struct SessionHost {
  std::optional<std::string> host_id;
  std::optional<std::string> client_label;
};

struct SessionRegistry {
  // Ids of the sessions this process has seen: created, posted to or run by
  // a loop trigger. Deleting all sessions tombstones these.
  AsyncLocked<std::set<std::string>> known_sessions;
  // Ids of the sessions loop triggers ran. Deleting all sessions keeps these
  // (and their pending actions); deleting one removes it from the set.
  AsyncLocked<std::set<std::string>> loop_session_ids;
  // Ids of sessions deleted by this process (messages to them are refused).
  AsyncLocked<std::set<std::string>> deleted_sessions;
  // Session id -> its host and client label: set at creation, else filled
  // from the sessions row on first need.
  AsyncLocked<std::map<std::string, SessionHost>> session_hosts;
  // Work key (kind prefix and id) -> the running work. A session's run slot
  // is its key "sess_" + id (sessions/run_registry.hpp); a research run's
  // entry "res_" + run id (research/runs.hpp).
  AsyncLocked<std::map<std::string, ActiveRun>> active_runs;
  // Work key -> a completion flag made with each run registered in
  // active_runs, fired when the run frees its slot (deletion waits on it).
  AsyncLocked<std::map<std::string, CancelSignal>> run_signals;
};

}  // namespace korvend::daemon
