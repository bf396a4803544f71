#include "daemon/src/hosts/host_registry.hpp"

#include <algorithm>
#include <limits>

#include "base/src/clock.hpp"
#include "base/src/ids.hpp"
#include "base/src/text.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {
namespace {

// The host's channel, made when missing, after dropping the channels that
// no stream receives from any more (as the session channels are).
JsonBroadcast& host_channel(std::map<std::string, JsonBroadcast>& channels, std::string host_id) {
  prune_idle_channels(channels);
  auto it = channels.find(host_id);
  if (it == channels.end()) {
    it = channels.emplace(std::move(host_id), JsonBroadcast(kHostChannelCapacity)).first;
  }
  return it->second;
}

}  // namespace

boost::asio::awaitable<std::string> register_client_host(const AppState& state,
                                                         ClientHostRegistration registration) {
  if (text::trim(registration.host_id).empty()) registration.host_id = uuid_v4();
  std::string host_id = registration.host_id;
  ClientHostEntry entry;
  entry.registration = std::move(registration);
  entry.updated_at_ms = now_ms();
  auto hosts = co_await state.hosts->client_hosts.lock();
  (*hosts)[host_id] = std::move(entry);
  co_return host_id;
}

nlohmann::json host_row_to_value(const std::string& host_id, const ClientHostEntry& entry) {
  const ClientHostRegistration& r = entry.registration;
  return {{"host_id", host_id},
          {"device_label", r.device_label},
          {"user_label", r.user_label ? nlohmann::json(*r.user_label) : nlohmann::json(nullptr)},
          {"capabilities", r.capabilities},
          {"has_snapshot", entry.workspace_snapshot.has_value()},
          {"pending_tool_call_count", entry.pending_tool_calls.size()},
          {"updated_at_ms", entry.updated_at_ms}};
}

boost::asio::awaitable<std::vector<nlohmann::json>> list_client_hosts(const AppState& state) {
  std::vector<nlohmann::json> rows;
  auto hosts = co_await state.hosts->client_hosts.lock();
  for (const auto& [id, entry] : *hosts) rows.push_back(host_row_to_value(id, entry));
  co_return rows;
}

boost::asio::awaitable<bool> put_workspace_snapshot(const AppState& state, std::string host_id,
                                                    records::WorkspaceSnapshot snapshot) {
  auto hosts = co_await state.hosts->client_hosts.lock();
  auto it = hosts->find(host_id);
  if (it == hosts->end()) co_return false;
  // The path names the host, whatever the body said.
  snapshot.host_id = std::move(host_id);
  it->second.workspace_snapshot = std::move(snapshot);
  it->second.updated_at_ms = now_ms();
  co_return true;
}

boost::asio::awaitable<bool> is_client_host_registered(const AppState& state, std::string host_id) {
  auto hosts = co_await state.hosts->client_hosts.lock();
  co_return hosts->contains(host_id);
}

boost::asio::awaitable<SnapshotLookup> get_workspace_snapshot(const AppState& state,
                                                              std::string host_id) {
  auto hosts = co_await state.hosts->client_hosts.lock();
  auto it = hosts->find(host_id);
  SnapshotLookup lookup;
  if (it == hosts->end()) co_return lookup;
  lookup.registered = true;
  lookup.snapshot = it->second.workspace_snapshot;
  co_return lookup;
}

std::int64_t lease_window_ms(std::uint64_t host_tool_timeout_ms) {
  std::uint64_t window = std::max<std::uint64_t>(host_tool_timeout_ms, 2) / 2;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(window, kMax));
}

std::vector<HostToolCallLease> lease_calls(ClientHostEntry& entry, std::int64_t now_ms,
                                           std::int64_t window_ms) {
  std::vector<HostToolCallLease> leased;
  for (HostToolCallLease& call : entry.pending_tool_calls) {
    if (call.leased_at_ms) {
      // A lease stamped in the future (the clock went back) still counts as
      // out; the difference is taken without overflow.
      __int128 age = static_cast<__int128>(now_ms) - *call.leased_at_ms;
      if (age < window_ms) continue;
    }
    call.leased_at_ms = now_ms;
    leased.push_back(call);
  }
  if (!leased.empty()) entry.updated_at_ms = now_ms;
  return leased;
}

boost::asio::awaitable<std::optional<std::vector<HostToolCallLease>>> lease_host_tool_calls(
    const AppState& state, std::string host_id) {
  const std::int64_t now = now_ms();
  const std::int64_t window = lease_window_ms(state.config->settings.host_tool_timeout_ms);
  auto hosts = co_await state.hosts->client_hosts.lock();
  auto it = hosts->find(host_id);
  if (it == hosts->end()) co_return std::nullopt;
  co_return lease_calls(it->second, now, window);
}

nlohmann::json host_tool_call_poll_value(const HostToolCallLease& lease) {
  nlohmann::json value = host_tool_call_to_json(lease);
  value.erase("v");
  value.erase("type");
  return value;
}

boost::asio::awaitable<JsonBroadcast> host_event_sender(const AppState& state,
                                                        std::string host_id) {
  auto channels = co_await state.hosts->host_channels.lock();
  co_return host_channel(*channels, std::move(host_id));
}

boost::asio::awaitable<void> drop_unheard_host_channel(const AppState& state, std::string host_id) {
  auto channels = co_await state.hosts->host_channels.lock();
  auto it = channels->find(host_id);
  if (it != channels->end() && it->second.receiver_count() == 0) channels->erase(it);
}

boost::asio::awaitable<std::optional<HostStreamStart>> open_host_stream(const AppState& state,
                                                                        std::string host_id) {
  {
    auto hosts = co_await state.hosts->client_hosts.lock();
    if (!hosts->contains(host_id)) co_return std::nullopt;
  }
  HostStreamStart start;
  {
    auto channels = co_await state.hosts->host_channels.lock();
    start.receiver = host_channel(*channels, host_id).subscribe();
  }
  // A host that vanished meanwhile simply has nothing leased.
  std::optional<std::vector<HostToolCallLease>> leases =
      co_await lease_host_tool_calls(state, std::move(host_id));
  if (leases) start.leases = std::move(*leases);
  co_return start;
}

}  // namespace korvend::daemon
