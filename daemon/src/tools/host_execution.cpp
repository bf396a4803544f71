#include "daemon/src/tools/host_execution.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "base/src/async/oneshot.hpp"
#include "base/src/async/runtime.hpp"
#include "base/src/async/within.hpp"
#include "base/src/clock.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/hosts/host_registry.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

using records::ToolResultStatus;
using tools::ToolCallRequest;
using tools::ToolCallResult;

// Longer settings wait this long (about 31 years): the wait's deadline must
// stay within the steady clock's range.
constexpr std::uint64_t kLongestHostWaitMs = 1'000'000'000'000;

std::uint64_t next_waiter_ticket() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

ToolCallResult host_failure(const char* error, const std::string& host_id,
                            const std::string& tool_name) {
  return {{{"ok", false}, {"error", error}, {"host_id", host_id}, {"tool_name", tool_name}},
          ToolResultStatus::kError};
}

// Removes the waiter registered under `tool_call_id` when it is still the
// one with `ticket`; a later call's waiter under the same id stays.
boost::asio::awaitable<void> remove_own_waiter(AppState state, std::string tool_call_id,
                                               std::uint64_t ticket) {
  std::optional<HostResultWaiter> removed;
  {
    auto waiters = co_await state.hosts->host_result_waiters.lock();
    auto it = waiters->find(tool_call_id);
    if (it == waiters->end() || it->second.ticket != ticket) co_return;
    removed = std::move(it->second);
    waiters->erase(it);
  }
}

// A call's entry in host_result_waiters for as long as the call waits. The
// entry is removed through remove() where the wait ends normally; a wait cut
// short (the run was cancelled and the call unwinds) removes it from a task
// of its own, since the unwinding call can no longer wait for the lock.
class WaiterRegistration {
 public:
  WaiterRegistration(const AppState& state, std::string tool_call_id)
      : state_(state), tool_call_id_(std::move(tool_call_id)), ticket_(next_waiter_ticket()) {}
  WaiterRegistration(const WaiterRegistration&) = delete;
  WaiterRegistration& operator=(const WaiterRegistration&) = delete;
  ~WaiterRegistration() {
    if (!armed_) return;
    if (Runtime* runtime = Runtime::current()) {
      runtime->spawn(remove_own_waiter(std::move(state_), std::move(tool_call_id_), ticket_),
                     "host result waiter removal");
    }
  }

  // Puts the sender in, replacing (and so closing) an earlier call's under
  // the same id.
  boost::asio::awaitable<void> install(OneShotSender<ToolCallResult> sender) {
    std::optional<HostResultWaiter> replaced;
    auto waiters = co_await state_.hosts->host_result_waiters.lock();
    auto it = waiters->find(tool_call_id_);
    if (it == waiters->end()) {
      waiters->emplace(tool_call_id_, HostResultWaiter{std::move(sender), ticket_});
      co_return;
    }
    replaced = std::move(it->second);
    it->second = HostResultWaiter{std::move(sender), ticket_};
  }

  boost::asio::awaitable<void> remove() {
    co_await remove_own_waiter(state_, tool_call_id_, ticket_);
    armed_ = false;
  }

  // The entry is gone already: taken by the tool-result route, or replaced
  // by a later call's.
  void forget() { armed_ = false; }

 private:
  AppState state_;
  std::string tool_call_id_;
  std::uint64_t ticket_;
  bool armed_ = true;
};

// Changes the host's entry under the registry's lock; nothing when the host
// is no longer registered.
template <class F>
boost::asio::awaitable<void> change_host_entry(const AppState& state, const std::string& host_id,
                                               F change) {
  auto hosts = co_await state.hosts->client_hosts.lock();
  auto host = hosts->find(host_id);
  if (host != hosts->end()) change(host->second);
}

}  // namespace

bool host_offers_tool(const ClientHostRegistration& host, std::string_view tool_name) {
  if (host.custom_capabilities) {
    for (const records::Capability& custom : *host.custom_capabilities) {
      if (custom.tool_name == tool_name || custom.id == tool_name) return true;
    }
  }
  std::string dotted(tool_name);
  std::replace(dotted.begin(), dotted.end(), '_', '.');
  return std::any_of(host.capabilities.begin(), host.capabilities.end(),
                     [&](const std::string& name) {
                       return name == "frontend_local" || name == tool_name || name == dotted;
                     });
}

std::optional<std::string> choose_client_host(const std::map<std::string, ClientHostEntry>& hosts,
                                              std::string_view tool_name) {
  for (const auto& [id, entry] : hosts) {
    if (host_offers_tool(entry.registration, tool_name)) return id;
  }
  return std::nullopt;
}

boost::asio::awaitable<ToolCallResult> execute_on_client_host(const AppState& state,
                                                              const ToolCallRequest& request) {
  // The waiter goes in before the call is queued: a host may fetch the call
  // and answer it the moment it is queued, and that answer must find it.
  auto [sender, receiver] = make_oneshot<ToolCallResult>();
  WaiterRegistration waiter(state, request.tool_call_id);
  co_await waiter.install(std::move(sender));

  HostToolCallLease lease;
  lease.tool_call_id = request.tool_call_id;
  lease.session_id = request.session_id;
  lease.connector_id = request.connector_id;
  lease.tool_name = request.tool_name;
  lease.args = request.args;
  lease.requested_at_ms = now_ms();
  lease.decision = request.decision;
  lease.execution_policy = request.execution_policy;
  std::optional<std::string> host_id;
  {
    auto hosts = co_await state.hosts->client_hosts.lock();
    host_id = choose_client_host(*hosts, request.tool_name);
    if (host_id) {
      ClientHostEntry& entry = hosts->at(*host_id);
      entry.pending_tool_calls.push_back(lease);
      entry.updated_at_ms = lease.requested_at_ms;
    }
  }
  if (!host_id) {
    co_await waiter.remove();
    co_return ToolCallResult{
        {{"ok", false},
         {"error", "requires_client_host"},
         {"tool_name", request.tool_name},
         {"message", "This capability must be executed by a connected client host."}},
        ToolResultStatus::kRequiresClientHost};
  }

  JsonBroadcast channel = co_await host_event_sender(state, *host_id);
  const std::string& call_id = request.tool_call_id;
  if (channel.send(host_tool_call_to_json(lease)) > 0) {
    // Someone received it: the host's first queued call with this id counts
    // as leased now.
    auto mark_leased = [&call_id](ClientHostEntry& entry) {
      auto& calls = entry.pending_tool_calls;
      auto call = std::find_if(calls.begin(), calls.end(), [&](const HostToolCallLease& queued) {
        return queued.tool_call_id == call_id;
      });
      if (call == calls.end()) return;
      call->leased_at_ms = now_ms();
      entry.updated_at_ms = *call->leased_at_ms;
    };
    co_await change_host_entry(state, *host_id, mark_leased);
  } else {
    // Nobody listens: the call stays queued for the host's next connect or
    // poll.
    co_await drop_unheard_host_channel(state, *host_id);
  }

  const std::uint64_t limit_ms =
      std::min(state.config->settings.host_tool_timeout_ms, kLongestHostWaitMs);
  std::optional<std::optional<ToolCallResult>> answer =
      co_await within(std::chrono::milliseconds(limit_ms), receiver.recv());
  if (answer) {
    waiter.forget();
    if (*answer) co_return std::move(**answer);
    co_return host_failure("client_host_result_channel_closed", *host_id, request.tool_name);
  }
  // Time is up. Once the waiter is out nothing more can be sent (the route
  // sends under the waiters' lock); an outcome sent in the meantime was
  // answered as delivered, so it counts.
  co_await waiter.remove();
  std::optional<ToolCallResult> late = co_await receiver.recv();
  if (late) co_return std::move(*late);
  const std::string& session_id = request.session_id;
  auto dequeue = [&call_id, &session_id](ClientHostEntry& entry) {
    std::erase_if(entry.pending_tool_calls, [&](const HostToolCallLease& queued) {
      return queued.tool_call_id == call_id && queued.session_id == session_id;
    });
    entry.updated_at_ms = now_ms();
  };
  co_await change_host_entry(state, *host_id, dequeue);
  co_return host_failure("client_host_timeout", *host_id, request.tool_name);
}

boost::asio::awaitable<HostResultDelivery> deliver_host_tool_result(const AppState& state,
                                                                    std::string session_id,
                                                                    std::string tool_call_id,
                                                                    ToolCallResult outcome) {
  const std::int64_t now = now_ms();
  HostResultDelivery delivery;
  {
    auto hosts = co_await state.hosts->client_hosts.lock();
    for (auto& [id, entry] : *hosts) {
      std::size_t removed =
          std::erase_if(entry.pending_tool_calls, [&](const HostToolCallLease& lease) {
            return lease.tool_call_id == tool_call_id && lease.session_id == session_id;
          });
      if (removed == 0) continue;
      entry.updated_at_ms = now;
      delivery.found = true;
    }
  }
  if (!delivery.found) co_return delivery;
  // Sent under the lock: a call whose time ran out knows, once it has taken
  // its own waiter out, that nothing more comes.
  auto waiters = co_await state.hosts->host_result_waiters.lock();
  auto it = waiters->find(tool_call_id);
  if (it == waiters->end()) co_return delivery;
  OneShotSender<ToolCallResult> sender = std::move(it->second.sender);
  waiters->erase(it);
  delivery.delivered = std::move(sender).send(std::move(outcome));
  co_return delivery;
}

}  // namespace korvend::daemon
