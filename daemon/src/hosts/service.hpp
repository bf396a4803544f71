// HostRegistry: the registered client hosts with their queues of tool calls,
// the calls waiting for a host's outcome, and one broadcast channel per host
// (capacity 512).
//
// Thread-safety: every method may be called from any runtime thread. The
// hosts, the channels and the waiters sit behind one async mutex each, and a
// method takes them one at a time: it releases one before it takes the next,
// and holds none across a wait for a host. An outcome is handed to its waiter
// under the waiters' lock, so a call that has taken its own waiter out knows
// that nothing more comes. Made with std::make_shared: a call cut short
// removes its waiter from a task of its own, which keeps the registry alive.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/src/async/async_locked.hpp"
#include "base/src/async/oneshot.hpp"
#include "core/src/records/workspace_snapshot.hpp"
#include "core/src/tools/tool_call.hpp"
#include "daemon/src/events/host_tool_call.hpp"
#include "daemon/src/events/json_broadcast.hpp"
#include "daemon/src/hosts/client_host.hpp"

namespace korvend::daemon {

inline constexpr std::size_t kHostChannelCapacity = 512;

class HostRegistry;

// One hold of a session's queued calls (HostRegistry::hold_session), lifted
// when it goes. Move-only.
class HostCallHold {
 public:
  HostCallHold() = default;
  HostCallHold(std::shared_ptr<HostRegistry> hosts, std::string session_id)
      : hosts_(std::move(hosts)), session_id_(std::move(session_id)) {}
  HostCallHold(HostCallHold&& other) noexcept
      : hosts_(std::exchange(other.hosts_, nullptr)), session_id_(std::move(other.session_id_)) {}
  HostCallHold& operator=(HostCallHold&& other) noexcept;
  HostCallHold(const HostCallHold&) = delete;
  HostCallHold& operator=(const HostCallHold&) = delete;
  ~HostCallHold() { lift(); }

  bool held() const { return hosts_ != nullptr; }
  void lift();

 private:
  std::shared_ptr<HostRegistry> hosts_;
  std::string session_id_;
};

// A session's queued calls as they stood when hold_session held them.
struct HeldHostCalls {
  std::vector<HostToolCallLease> leases;
  HostCallHold hold;
};

struct SnapshotLookup {
  bool registered = false;
  std::optional<records::WorkspaceSnapshot> snapshot;
};

// What a host's stream starts from: a receiver on the host's channel and the
// calls leased to this connection.
struct HostStreamStart {
  JsonBroadcast::Receiver receiver;
  std::vector<HostToolCallLease> leases;
};

// What a waiting host call is found by: the session that made the call and
// the call's id. The id alone is not unique: models reuse ids such as
// "call_0" in every conversation.
struct HostCallKey {
  std::string session_id;
  std::string tool_call_id;
  auto operator<=>(const HostCallKey&) const = default;
};

struct HostResultDelivery {
  bool found = false;      // a queued call of the session had this id
  bool delivered = false;  // its waiting call received the outcome
};

// Why a host call ended without the host's outcome.
enum class HostCallFailure {
  kResultChannelClosed,  // a later call of the session under the same tool call id took the
                         // waiter over
  kTimeout,              // no outcome within the host tool timeout
};

// A tool call queued for a host, from enqueue() to the end of its wait. Its
// waiter (registered under the session id and the tool call id, told apart
// from a later call's under the same pair by a ticket) is removed however the
// call ends: by await_result(), or, when the call is dropped before (the run
// was cancelled), from a task of its own. Move-only.
class HostCall {
 public:
  HostCall(HostCall&& other) noexcept;
  HostCall& operator=(HostCall&&) = delete;
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;
  ~HostCall();

  // The host the call was queued for.
  const std::string& host_id() const { return host_id_; }

 private:
  friend class HostRegistry;
  HostCall(std::shared_ptr<HostRegistry> registry, HostToolCallLease lease,
           OneShotReceiver<tools::ToolCallResult> receiver);
  // Keeps the registry alive until the waiter is out.
  static boost::asio::awaitable<void> remove_waiter_of(std::shared_ptr<HostRegistry> registry,
                                                       HostCallKey key, std::uint64_t ticket);

  std::shared_ptr<HostRegistry> registry_;
  HostToolCallLease lease_;
  std::string host_id_;
  OneShotReceiver<tools::ToolCallResult> receiver_;
  std::uint64_t ticket_;
  bool waiter_armed_ = true;  // the waiter may still be registered
};

class HostRegistry : public std::enable_shared_from_this<HostRegistry> {
 public:
  // `host_tool_timeout_ms` bounds a call's wait for its host and sets the
  // lease window (lease_window_ms).
  explicit HostRegistry(std::uint64_t host_tool_timeout_ms);
  HostRegistry(const HostRegistry&) = delete;
  HostRegistry& operator=(const HostRegistry&) = delete;

  // --- Hosts ---

  // Registers under the given id, or under a new UUID when the id is blank
  // after trimming white space; a non-blank id is kept as sent. Registering
  // a held id again replaces its registration and drops its snapshot; the
  // calls queued for it stay queued, to be handed out again at its next
  // connect or poll. Returns the id used; nothing (and nothing changed) when
  // the id is new and the registry already holds kMaxClientHosts hosts.
  boost::asio::awaitable<std::optional<std::string>> register_host(
      ClientHostRegistration registration);

  // Puts the entry under the id, replacing any: registration does this with a
  // fresh entry; tests use it for a host in a given state.
  boost::asio::awaitable<void> put_host(std::string host_id, ClientHostEntry entry);

  // A copy of the host's entry; nothing when it is not registered.
  boost::asio::awaitable<std::optional<ClientHostEntry>> host(std::string host_id);

  // True when a host is registered under this id.
  boost::asio::awaitable<bool> is_registered(std::string host_id);

  // True when any host is registered.
  boost::asio::awaitable<bool> any_registered();

  // Every registered host's row (host_row_to_value), in id order.
  boost::asio::awaitable<std::vector<nlohmann::json>> host_rows();

  // The registrations, the most recently updated host first (ties in id
  // order).
  boost::asio::awaitable<std::vector<std::shared_ptr<const ClientHostRegistration>>>
  registrations_newest_first();

  // --- Workspace snapshots ---

  // Stores the snapshot (its host_id set to `host_id`) for a registered host;
  // false when the host is not registered.
  boost::asio::awaitable<bool> put_snapshot(std::string host_id,
                                            records::WorkspaceSnapshot snapshot);

  boost::asio::awaitable<SnapshotLookup> snapshot(std::string host_id);

  // The named host's snapshot (none when it is not registered), or, with no
  // host named, the snapshot of the host updated last among those that have
  // one.
  boost::asio::awaitable<std::optional<records::WorkspaceSnapshot>> snapshot_for(
      std::optional<std::string> host_id);

  // True when any registered host holds a snapshot.
  boost::asio::awaitable<bool> any_snapshot();

  // --- Leases and streams ---

  // lease_calls on the host's entry now, with the registry's window; nothing
  // when the host is not registered.
  boost::asio::awaitable<std::optional<std::vector<HostToolCallLease>>> lease(std::string host_id);

  // A receiver on the host's channel (made when missing) and the calls
  // leased to this connection. Nothing (and no channel made) when the host
  // is not registered.
  boost::asio::awaitable<std::optional<HostStreamStart>> open_stream(std::string host_id);

  // The host's sender, its channel made when missing. The channels nobody
  // listens to any more are dropped first.
  boost::asio::awaitable<JsonBroadcast> sender(std::string host_id);

  // The hosts whose channel has a receiver: someone follows their stream.
  boost::asio::awaitable<std::set<std::string>> following_hosts();

  // How many host channels exist.
  boost::asio::awaitable<std::size_t> channel_count();

  // --- Tool calls run by a host ---

  // Queues the call for the host choose_client_host picks among those
  // offering its tool: the session's own host (`session_host`) when it
  // follows its stream or fetched its calls within the host tool timeout,
  // else the first such host in id order when there is one. Stamped
  // requested now, and announced on the host's channel. The call's waiter is registered first,
  // replacing (and so closing) an earlier call's of the same session under the same id, so a host
  // that answers at once is never missed. Models and scripted planners reuse tool call ids across
  // sessions, so calls of other sessions under the same id keep their own waiters. When some stream
  // received the announcement the call counts as leased; when none did, the
  // host's channel is dropped and the call waits for the host's next connect
  // or poll. Nothing (and no waiter left) when no host offers the tool.
  boost::asio::awaitable<std::optional<HostCall>> enqueue(
      HostToolCallLease call, std::optional<std::string> session_host = std::nullopt);

  // Waits for the call's outcome, at most the host tool timeout (capped at
  // about 31 years). An outcome delivered while the time runs out still
  // counts. On time-out the call is removed from its host's queue. The call's
  // own waiter is gone once this returns.
  boost::asio::awaitable<std::expected<tools::ToolCallResult, HostCallFailure>> await_result(
      HostCall& call);

  // The session's queued calls with this id are removed from every host;
  // when there were any, the outcome goes to the waiter the session's call
  // registered under the id (taken out), never to another session's, and
  // `delivered` tells whether the call still listened.
  boost::asio::awaitable<HostResultDelivery> deliver(std::string session_id,
                                                     std::string tool_call_id,
                                                     tools::ToolCallResult outcome);

  // How long a call waits for its host's outcome at most, in milliseconds.
  std::uint64_t wait_limit_ms() const;
  // Takes every queued call of the sessions `withdraw` names out of every
  // host's queue (their run was aborted or the sessions deleted: no host may
  // be handed them any more) and returns them; `taken` tells a call a host
  // was handed from one still waiting for its first host.
  boost::asio::awaitable<std::vector<HostToolCallLease>> withdraw_sessions(
      std::function<bool(const std::string& session_id)> withdraw);

  // How many calls wait for an outcome.
  boost::asio::awaitable<std::size_t> waiter_count();

  // Holds the session's queued calls while the returned hold lives: no
  // poll, stream connect or announcement hands one of them to a host, and a
  // call of the session queued meanwhile stays queued unannounced. Returns
  // the session's queued calls as they stand: a call not `taken` then is
  // one no host will have run before the hold is lifted. An act reads
  // them in its step, then withdraws them once its commit is stored, or
  // lets the hold go when the commit failed.
  boost::asio::awaitable<HeldHostCalls> hold_session(std::string session_id);
  // Whether a hold of the session lives.
  bool is_held(const std::string& session_id) const;

 private:
  friend class HostCallHold;
  void lift_hold(const std::string& session_id);

  friend class HostCall;

  // Where a host's outcome goes to the call waiting for it.
  struct Waiter {
    OneShotSender<tools::ToolCallResult> sender;
    std::uint64_t ticket = 0;
  };

  boost::asio::awaitable<void> install_waiter(HostCallKey key, std::uint64_t ticket,
                                              OneShotSender<tools::ToolCallResult> sender);
  // Removes the waiter under the key when it is still the one with `ticket`.
  boost::asio::awaitable<void> remove_waiter(HostCallKey key, std::uint64_t ticket);
  boost::asio::awaitable<void> remove_call_waiter(HostCall& call);
  // Changes the host's entry under the hosts' lock; nothing when the host is
  // no longer registered.
  template <class F>
  boost::asio::awaitable<void> change_host(const std::string& host_id, F change);
  boost::asio::awaitable<void> drop_unheard_channel(std::string host_id);

  const std::uint64_t host_tool_timeout_ms_;
  // Host id -> the registered host with its queue of pending tool calls.
  AsyncLocked<std::map<std::string, ClientHostEntry>> hosts_;
  // (Session id, tool call id) -> where its result goes to the waiting call.
  AsyncLocked<std::map<HostCallKey, Waiter>> waiters_;
  // Host id -> the host's channel, made on first use; channels without a
  // receiver are dropped on the next lookup.
  AsyncLocked<std::map<std::string, JsonBroadcast>> channels_;
  // The sessions whose calls are held, once per hold. Taken alone, or
  // inside the hosts' lock (hold_session, lease, enqueue), never across a
  // wait.
  mutable std::mutex held_mu_;
  std::multiset<std::string> held_;  // guarded by held_mu_
};

}  // namespace korvend::daemon
