// The registry's tool-call protocol: queue a call for a host, wait for its
// outcome, hand a posted outcome to the waiting call.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/async/within.hpp"
#include "base/src/clock.hpp"
#include "daemon/src/hosts/host_registry.hpp"
#include "daemon/src/hosts/service.hpp"

namespace korvend::daemon {

namespace {

using tools::ToolCallResult;

// Longer settings wait this long (about 31 years): the wait's deadline must
// stay within the steady clock's range.
constexpr std::uint64_t kLongestHostWaitMs = 1'000'000'000'000;

std::uint64_t next_waiter_ticket() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

HostCallKey key_of(const HostToolCallLease& lease) {
  return {lease.session_id, lease.tool_call_id};
}

bool is_call(const HostToolCallLease& lease, const HostCallKey& key) {
  return lease.session_id == key.session_id && lease.tool_call_id == key.tool_call_id;
}

// The host's first queued call of the session with the key's id; none: end.
std::vector<HostToolCallLease>::iterator find_call(ClientHostEntry& entry, const HostCallKey& key) {
  auto& calls = entry.pending_tool_calls;
  return std::find_if(calls.begin(), calls.end(),
                      [&](const HostToolCallLease& c) { return is_call(c, key); });
}

}  // namespace

HostCall::HostCall(std::shared_ptr<HostRegistry> registry, HostToolCallLease lease,
                   OneShotReceiver<ToolCallResult> receiver)
    : registry_(std::move(registry)),
      lease_(std::move(lease)),
      receiver_(std::move(receiver)),
      ticket_(next_waiter_ticket()) {}

HostCall::HostCall(HostCall&& other) noexcept
    : registry_(std::move(other.registry_)),
      lease_(std::move(other.lease_)),
      host_id_(std::move(other.host_id_)),
      receiver_(std::move(other.receiver_)),
      ticket_(other.ticket_),
      waiter_armed_(std::exchange(other.waiter_armed_, false)) {}

// A wait cut short (the run was cancelled and the call unwinds) removes the
// waiter from a task of its own, since the unwinding call can no longer wait
// for the lock.
HostCall::~HostCall() {
  if (!waiter_armed_) return;
  if (Runtime* runtime = Runtime::current()) {
    runtime->spawn(remove_waiter_of(std::move(registry_), key_of(lease_), ticket_),
                   "host result waiter removal");
  }
}

boost::asio::awaitable<void> HostCall::remove_waiter_of(std::shared_ptr<HostRegistry> registry,
                                                        HostCallKey key, std::uint64_t ticket) {
  co_await registry->remove_waiter(std::move(key), ticket);
}

boost::asio::awaitable<void> HostRegistry::install_waiter(HostCallKey key, std::uint64_t ticket,
                                                          OneShotSender<ToolCallResult> sender) {
  // The replaced sender closes once the lock is released.
  std::optional<Waiter> replaced;
  auto waiters = co_await waiters_.lock();
  auto it = waiters->find(key);
  if (it == waiters->end()) {
    waiters->emplace(std::move(key), Waiter{std::move(sender), ticket});
    co_return;
  }
  replaced = std::move(it->second);
  it->second = Waiter{std::move(sender), ticket};
}

boost::asio::awaitable<void> HostRegistry::remove_waiter(HostCallKey key, std::uint64_t ticket) {
  // The removed sender closes once the lock is released.
  std::optional<Waiter> removed;
  {
    auto waiters = co_await waiters_.lock();
    auto it = waiters->find(key);
    if (it == waiters->end() || it->second.ticket != ticket) co_return;
    removed = std::move(it->second);
    waiters->erase(it);
  }
}

boost::asio::awaitable<void> HostRegistry::remove_call_waiter(HostCall& call) {
  co_await remove_waiter(key_of(call.lease_), call.ticket_);
  call.waiter_armed_ = false;
}

template <class F>
boost::asio::awaitable<void> HostRegistry::change_host(const std::string& host_id, F change) {
  auto hosts = co_await hosts_.lock();
  auto host = hosts->find(host_id);
  if (host != hosts->end()) change(host->second);
}

boost::asio::awaitable<std::optional<HostCall>> HostRegistry::enqueue(
    HostToolCallLease call, std::optional<std::string> session_host) {
  // The waiter goes in before the call is queued: a host may fetch the call
  // and answer it the moment it is queued, and that answer must find it.
  auto [result_tx, result_rx] = make_oneshot<ToolCallResult>();
  HostCall pending(shared_from_this(), std::move(call), std::move(result_rx));
  co_await install_waiter(key_of(pending.lease_), pending.ticket_, std::move(result_tx));

  const std::set<std::string> following = co_await following_hosts();
  pending.lease_.requested_at_ms = now_ms();
  const HostToolCallLease& lease = pending.lease_;
  // A host that fetched its calls within the time a call waits can still
  // answer one in time.
  const HostReach reach{&following,
                        lease.requested_at_ms - static_cast<std::int64_t>(wait_limit_ms())};
  std::optional<std::string> host_id;
  bool held = false;
  {
    auto hosts = co_await hosts_.lock();
    host_id = choose_client_host(*hosts, lease.tool_name, reach, session_host);
    if (host_id) {
      held = is_held(lease.session_id);
      ClientHostEntry& entry = hosts->at(*host_id);
      entry.pending_tool_calls.push_back(lease);
      // A host that follows its stream is sent the call below: it counts as
      // taken from here, so that a withdrawal meanwhile never takes a call
      // the host may have received for one that never ran.
      entry.pending_tool_calls.back().taken = !held && following.contains(*host_id);
      entry.updated_at_ms = lease.requested_at_ms;
    }
  }
  if (!host_id) {
    co_await remove_call_waiter(pending);
    co_return std::nullopt;
  }
  pending.host_id_ = std::move(*host_id);
  // An act holds the session's calls: this one waits, unannounced, for its
  // withdrawal or the host's next connect or poll.
  if (held) co_return std::move(pending);

  JsonBroadcast channel = co_await sender(pending.host_id_);
  bool heard = false;
  {
    // Announced and marked under the hosts' lock, as a hold reads the queue:
    // a hold sees the call taken by any host that may have received it, and
    // a call held meanwhile is not announced.
    auto hosts = co_await hosts_.lock();
    auto host = hosts->find(pending.host_id_);
    auto key = key_of(lease);
    if (host != hosts->end() && !is_held(lease.session_id)) {
      ClientHostEntry& entry = host->second;
      auto queued = find_call(entry, key);
      if (queued != entry.pending_tool_calls.end()) {
        if (channel.send(host_tool_call_to_json(lease)) > 0) {
          // Someone received it: the host's first queued call of the session
          // with this id counts as leased now.
          heard = true;
          queued->leased_at_ms = now_ms();
          queued->taken = true;
          entry.updated_at_ms = *queued->leased_at_ms;
        } else if (following.contains(pending.host_id_) && !queued->leased_at_ms) {
          // Nobody listens: the call stays queued for the host's next
          // connect or poll, and no host has it unless a poll leased it
          // meanwhile.
          queued->taken = false;
        }
      }
    }
  }
  if (!heard) co_await drop_unheard_channel(pending.host_id_);
  co_return std::move(pending);
}

std::uint64_t HostRegistry::wait_limit_ms() const {
  return std::min(host_tool_timeout_ms_, kLongestHostWaitMs);
}

boost::asio::awaitable<std::expected<ToolCallResult, HostCallFailure>> HostRegistry::await_result(
    HostCall& call) {
  const std::uint64_t limit_ms = wait_limit_ms();
  std::optional<std::optional<ToolCallResult>> answer =
      co_await within(std::chrono::milliseconds(limit_ms), call.receiver_.recv());
  if (answer) {
    // The entry is gone already: taken by deliver(), or replaced by a later
    // call's.
    call.waiter_armed_ = false;
    if (*answer) co_return std::move(**answer);
    co_return std::unexpected(HostCallFailure::kResultChannelClosed);
  }
  // Time is up. Once the waiter is out nothing more can be sent (deliver()
  // sends under the waiters' lock); an outcome sent in the meantime was
  // answered as delivered, so it counts.
  co_await remove_call_waiter(call);
  std::optional<ToolCallResult> late = co_await call.receiver_.recv();
  if (late) co_return std::move(*late);
  auto dequeue = [key = key_of(call.lease_)](ClientHostEntry& entry) {
    std::erase_if(entry.pending_tool_calls,
                  [&](const HostToolCallLease& queued) { return is_call(queued, key); });
    entry.updated_at_ms = now_ms();
  };
  co_await change_host(call.host_id_, dequeue);
  co_return std::unexpected(HostCallFailure::kTimeout);
}

boost::asio::awaitable<HostResultDelivery> HostRegistry::deliver(std::string session_id,
                                                                 std::string tool_call_id,
                                                                 ToolCallResult outcome) {
  const std::int64_t now = now_ms();
  HostCallKey key{std::move(session_id), std::move(tool_call_id)};
  HostResultDelivery delivery;
  {
    auto hosts = co_await hosts_.lock();
    for (auto& [id, entry] : *hosts) {
      std::size_t removed =
          std::erase_if(entry.pending_tool_calls,
                        [&](const HostToolCallLease& lease) { return is_call(lease, key); });
      if (removed == 0) continue;
      entry.updated_at_ms = now;
      delivery.found = true;
    }
  }
  if (!delivery.found) co_return delivery;
  // Sent under the lock: a call whose time ran out knows, once it has taken
  // its own waiter out, that nothing more comes.
  auto waiters = co_await waiters_.lock();
  auto it = waiters->find(key);
  if (it == waiters->end()) co_return delivery;
  OneShotSender<ToolCallResult> sender = std::move(it->second.sender);
  waiters->erase(it);
  delivery.delivered = std::move(sender).send(std::move(outcome));
  co_return delivery;
}

boost::asio::awaitable<std::vector<HostToolCallLease>> HostRegistry::withdraw_sessions(
    std::function<bool(const std::string& session_id)> withdraw) {
  std::vector<HostToolCallLease> withdrawn;
  const std::int64_t now = now_ms();
  auto hosts = co_await hosts_.lock();
  for (auto& [id, entry] : *hosts) {
    auto& calls = entry.pending_tool_calls;
    auto first = std::stable_partition(calls.begin(), calls.end(), [&](const HostToolCallLease& c) {
      return !withdraw(c.session_id);
    });
    if (first == calls.end()) continue;
    std::move(first, calls.end(), std::back_inserter(withdrawn));
    calls.erase(first, calls.end());
    entry.updated_at_ms = now;
  }
  co_return withdrawn;
}

boost::asio::awaitable<HeldHostCalls> HostRegistry::hold_session(std::string session_id) {
  HeldHostCalls held;
  auto hosts = co_await hosts_.lock();
  {
    std::lock_guard lock(held_mu_);
    held_.insert(session_id);
  }
  for (const auto& [id, entry] : *hosts) {
    for (const HostToolCallLease& call : entry.pending_tool_calls) {
      if (call.session_id == session_id) held.leases.push_back(call);
    }
  }
  held.hold = HostCallHold(shared_from_this(), std::move(session_id));
  co_return held;
}

bool HostRegistry::is_held(const std::string& session_id) const {
  std::lock_guard lock(held_mu_);
  return held_.contains(session_id);
}

void HostRegistry::lift_hold(const std::string& session_id) {
  std::lock_guard lock(held_mu_);
  auto it = held_.find(session_id);
  if (it != held_.end()) held_.erase(it);
}

HostCallHold& HostCallHold::operator=(HostCallHold&& other) noexcept {
  if (this != &other) {
    lift();
    hosts_ = std::exchange(other.hosts_, nullptr);
    session_id_ = std::move(other.session_id_);
  }
  return *this;
}

void HostCallHold::lift() {
  if (std::shared_ptr<HostRegistry> hosts = std::exchange(hosts_, nullptr)) {
    hosts->lift_hold(session_id_);
  }
}

boost::asio::awaitable<std::size_t> HostRegistry::waiter_count() {
  auto waiters = co_await waiters_.lock();
  co_return waiters->size();
}

}  // namespace korvend::daemon
