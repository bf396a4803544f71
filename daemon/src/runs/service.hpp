// RunRegistry: the work running in the daemon (session runs, research runs,
// subagent runs, handoff transfers' child runs), one entry per RunKey. An entry holds the run's id
// (its owner token), the sending end of its cancel signal and a completion flag that fires when the
// entry leaves the registry.
//
// A session's run slot is refused while it is held (try_register); research
// and subagent runs replace and cancel an earlier holder of their key
// (register_replacing). A run frees its entry with release, which leaves an
// entry a newer run took alone. The kill switch fires every signal still
// held (cancel_all); an act that ends a session's run (an abort, a delete)
// removes its entry and cancels it (remove_and_cancel) without waiting: the
// run finds its entry gone at its next write (sessions/queue/session_doors.hpp).
//
// Thread-safety: every method may be called from any runtime thread. The
// entries sit behind one async lock, held for one lookup, insert or removal
// and never across a store call or a wait; no other lock is taken under it,
// and signals are fired after it is released. The registry must outlive the
// awaits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/async/async_locked.hpp"
#include "base/src/async/cancel_signal.hpp"
#include "daemon/src/runs/run_cancel.hpp"

namespace korvend::daemon {

enum class RunKind { kSession, kResearch, kSubagent, kHandoff };

// Which work an entry belongs to: a session run and a subagent run by their
// session id, a research run by its run id, a handoff transfer's child run
// by its child session id. Name a key before the co_await
// that takes it: g++ 12 destroys a braced temporary inside a co_await
// expression twice.
struct RunKey {
  RunKind kind = RunKind::kSession;
  std::string id;

  friend auto operator<=>(const RunKey&, const RunKey&) = default;
};

// A registered run: its key, its owner token and the receiving end of its
// cancel signal.
struct RunTicket {
  RunKey key;
  std::string run_id;
  RunCancelReceiver cancel;
};

// The answer for a key that is already held: the holder's run id.
struct RunBusy {
  std::string run_id;
};

// What list() tells of an entry.
struct ActiveRunInfo {
  RunKey key;
  std::string run_id;
  bool cancellable = false;  // its cancel signal has not been taken yet
};

class RunRegistry {
 public:
  // Takes the key with a new run id and cancel signal, or answers busy with
  // the holder's run id.
  boost::asio::awaitable<std::variant<RunTicket, RunBusy>> try_register(RunKey key);

  // Takes the key with a new run id and cancel signal, replacing any earlier
  // holder, whose cancel signal fires.
  boost::asio::awaitable<RunTicket> register_replacing(RunKey key);

  // Removes the entry when it is still held by `run_id` (dropping its cancel
  // sender) and then fires its completion flag; an entry held by another run
  // is left as it is.
  boost::asio::awaitable<void> release(RunKey key, std::string run_id);

  // Takes the cancel sender out of the entry (the entry stays) and fires it.
  // Mind the sense, the inverse of send_cancel_signal: true when a run was
  // still listening; false without an entry, with the sender already taken,
  // or when the run no longer listened.
  boost::asio::awaitable<bool> cancel(RunKey key);

  // Takes the cancel sender out of the entry held by `run_id` without firing
  // it, so that no cancel reaches that run any more (cancel and cancel_all
  // no longer count it). Nothing when the entry is gone or another run's,
  // or when its sender was already taken: a cancel was sent or is on its
  // way.
  boost::asio::awaitable<std::optional<RunCancelSender>> take_cancel(RunKey key,
                                                                     std::string run_id);

  // As cancel, but removes the entry too (firing its completion flag).
  boost::asio::awaitable<bool> remove_and_cancel(RunKey key);

  // Fires every cancel signal still held, whatever kind of work holds it;
  // the entries stay. Returns how many runs were still listening.
  boost::asio::awaitable<std::uint64_t> cancel_all();

  // The completion flag of the entry under `key`, if there is one.
  boost::asio::awaitable<std::optional<CancelSignal>> completion(RunKey key);

  boost::asio::awaitable<bool> is_active(RunKey key);

  // The run id of the entry under `key`, if there is one.
  boost::asio::awaitable<std::optional<std::string>> holder(RunKey key);

  // The ids of the keys of this kind that are held, in id order.
  boost::asio::awaitable<std::vector<std::string>> active_ids(RunKind kind);

  // Every entry, in key order.
  boost::asio::awaitable<std::vector<ActiveRunInfo>> list();

 private:
  struct Entry {
    std::string run_id;
    // Taken out (and fired) by the kill switch, an abort or a delete; the
    // entry stays registered without it. Removing the entry drops it, which
    // cancels the work too.
    std::optional<RunCancelSender> cancel;
    CancelSignal finished;
  };

  AsyncLocked<std::map<RunKey, Entry>> entries_;
};

}  // namespace korvend::daemon
