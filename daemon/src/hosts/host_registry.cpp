/*
 * Decides which client host runs a tool call, leases queued calls to hosts, and keeps the
 * registry's map of host entries and their broadcast channels. The free functions work on the
 * values they are given, and the HostRegistry coroutines take a lock and apply them. Entries live
 * behind hosts_ and channels behind channels_; no method here holds both locks at once. A host
 * registers first, then either opens a stream, which subscribes and then leases, or polls with
 * lease. Leasing stamps a call but leaves it queued, so a call still queued when its lease window
 * has passed is handed out again.
 */
#include "daemon/src/hosts/host_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/src/clock.hpp"
#include "base/src/ids.hpp"
#include "base/src/text.hpp"
#include "daemon/src/hosts/service.hpp"

namespace korvend::daemon {
namespace {

// The host's channel, made when missing, after dropping the channels that
// no stream receives from any more (as the session channels are).
JsonBroadcast& host_channel(std::map<std::string, JsonBroadcast>& channels, std::string host_id) {
  // Pruning has to come before the insert: a channel just made has no receiver yet, so pruning
  // afterwards would drop the one about to be returned.
  prune_idle_channels(channels);
  auto it = channels.find(host_id);
  if (it == channels.end()) {
    it = channels.emplace(std::move(host_id), JsonBroadcast(kHostChannelCapacity)).first;
  }
  // The reference points into the map, so it is good only while the caller holds the channels
  // lock.
  return it->second;
}

}  // namespace

// The entry must carry a registration, since the pointer is dereferenced unchecked; register_host
// always sets one.
nlohmann::json host_row_to_value(const std::string& host_id, const ClientHostEntry& entry) {
  const ClientHostRegistration& r = *entry.registration;
  return {{"host_id", host_id},
          {"device_label", r.device_label},
          {"user_label", r.user_label ? nlohmann::json(*r.user_label) : nlohmann::json(nullptr)},
          {"capabilities", r.capabilities},
          {"has_snapshot", entry.workspace_snapshot.has_value()},
          {"pending_tool_call_count", entry.pending_tool_calls.size()},
          {"updated_at_ms", entry.updated_at_ms}};
}

bool host_offers_tool(const ClientHostRegistration& host, std::string_view tool_name) {
  if (host.custom_capabilities) {
    for (const records::Capability& custom : *host.custom_capabilities) {
      if (custom.tool_name == tool_name || custom.id == tool_name) return true;
    }
  }
  // Every underscore is turned, so "watchlist_add" finds "watchlist.add", while "widget_get_state"
  // becomes "widget.get.state" and does not find "widget.get_state". Custom capabilities are
  // compared above without this step.
  std::string dotted(tool_name);
  std::replace(dotted.begin(), dotted.end(), '_', '.');
  return std::any_of(host.capabilities.begin(), host.capabilities.end(),
                     [&](const std::string& name) {
                       return name == "frontend_local" || name == tool_name || name == dotted;
                     });
}

// Returns nothing when the registration is within the bound; a total of exactly kMaxHostTools
// still passes.
std::optional<std::string> host_tool_bound_error(const ClientHostRegistration& registration) {
  std::size_t tools =
      registration.capabilities.size() +
      (registration.custom_capabilities ? registration.custom_capabilities->size() : 0);
  if (tools <= kMaxHostTools) return std::nullopt;
  return fmt::format(
      "the client host offers {} tools (capabilities and custom_capabilities together), more "
      "than its limit of {}",
      tools, kMaxHostTools);
}

std::optional<http::FieldBreach> host_registration_breach(
    const ClientHostRegistration& registration) {
  if (!registration.custom_capabilities) return std::nullopt;
  http::FieldLimits limits;
  const std::vector<records::Capability>& custom = *registration.custom_capabilities;
  // The loop ends after the first entry that breaches a limit, so later entries are not measured,
  // and the index in the field name tells which entry it was.
  for (std::size_t i = 0; i < custom.size() && !limits.breach(); ++i) {
    limits
        .text(fmt::format("custom_capabilities[{}].description", i), custom[i].description,
              records::kMaxCapabilityDescriptionBytes)
        .json_text(fmt::format("custom_capabilities[{}].schema", i), custom[i].schema,
                   records::kMaxCapabilitySchemaBytes);
  }
  return limits.breach();
}

// A null `following` counts as nobody following, and a host that never fetched is out of reach
// even when fetched_since_ms is 0.
bool HostReach::reaches(const std::string& host_id, const ClientHostEntry& entry) const {
  if (following && following->contains(host_id)) return true;
  return entry.fetched_at_ms && *entry.fetched_at_ms >= fetched_since_ms;
}

std::optional<std::string> choose_client_host(const std::map<std::string, ClientHostEntry>& hosts,
                                              std::string_view tool_name, const HostReach& reach,
                                              const std::optional<std::string>& session_host) {
  // A client with several windows registers a host per window: the call
  // belongs in the window its session was opened from, and goes to another
  // only when that one cannot take it.
  bool own_offers = false;
  if (session_host) {
    auto own = hosts.find(*session_host);
    if (own != hosts.end() && host_offers_tool(*own->second.registration, tool_name)) {
      if (reach.reaches(own->first, own->second)) return own->first;
      // The own host offers the tool but cannot take it now. This is remembered so that it still
      // wins over first_offering if the scan below finds nobody reachable.
      own_offers = true;
    }
  }
  std::optional<std::string> first_offering;
  // The map is walked in id order, which makes the choice repeatable. With a, b and c all offering
  // and b the silent own host, a followed c is chosen; if nobody is reachable, b is.
  for (const auto& [id, entry] : hosts) {
    if (!host_offers_tool(*entry.registration, tool_name)) continue;
    if (reach.reaches(id, entry)) return id;
    if (!first_offering) first_offering = id;
  }
  if (own_offers) return session_host;
  return first_offering;
}

std::int64_t lease_window_ms(std::uint64_t host_tool_timeout_ms) {
  // Raising the timeout to 2 first keeps the window at 1 ms or more: 0 and 3 both give 1, and
  // 30000 gives 15000. UINT64_MAX halves to exactly INT64_MAX, so the cast below fits.
  std::uint64_t window = std::max<std::uint64_t>(host_tool_timeout_ms, 2) / 2;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(window, kMax));
}

std::vector<HostToolCallLease> lease_calls(
    ClientHostEntry& entry, std::int64_t now_ms, std::int64_t window_ms,
    const std::function<bool(const std::string& session_id)>& held) {
  std::vector<HostToolCallLease> leased;
  for (HostToolCallLease& call : entry.pending_tool_calls) {
    // Held calls are skipped before anything is written, so their `taken` and `leased_at_ms` stay
    // as they were.
    if (held && held(call.session_id)) continue;
    if (call.leased_at_ms) {
      // A lease stamped in the future (the clock went back) still counts as
      // out; the difference is taken without overflow.
      __int128 age = static_cast<__int128>(now_ms) - *call.leased_at_ms;
      // With a window of 15000, a call leased 14999 ms ago is skipped and one leased 15000 ms ago
      // goes out again.
      if (age < window_ms) continue;
    }
    // Stamped before the copy is made, so the returned lease carries the same time and `taken`
    // flag as the queued call.
    call.leased_at_ms = now_ms;
    call.taken = true;
    leased.push_back(call);
  }
  // An empty fetch counts too, because HostReach::reaches reads this stamp to tell whether the
  // host is still asking. updated_at_ms moves only when calls went out, so idle polls do not
  // reorder the hosts that are ranked by it.
  entry.fetched_at_ms = now_ms;
  if (!leased.empty()) entry.updated_at_ms = now_ms;
  return leased;
}

nlohmann::json host_tool_call_poll_value(const HostToolCallLease& lease) {
  nlohmann::json value = host_tool_call_to_json(lease);
  value.erase("v");
  value.erase("type");
  return value;
}

HostRegistry::HostRegistry(std::uint64_t host_tool_timeout_ms)
    : host_tool_timeout_ms_(host_tool_timeout_ms) {}

boost::asio::awaitable<std::optional<std::string>> HostRegistry::register_host(
    ClientHostRegistration registration) {
  // Only a blank id is replaced. Any other is kept exactly as sent, so " a " keeps its spaces and
  // is a different host from "a".
  if (text::trim(registration.host_id).empty()) registration.host_id = uuid_v4();
  // Copied here because the registration, id included, is moved away two lines down.
  std::string host_id = registration.host_id;
  ClientHostEntry entry;
  // Shared and const, so a pointer given out by registrations_newest_first stays valid and
  // unchanged after the host registers again.
  entry.registration = std::make_shared<const ClientHostRegistration>(std::move(registration));
  entry.updated_at_ms = now_ms();
  auto hosts = co_await hosts_.lock();
  auto held = hosts->find(host_id);
  if (held == hosts->end()) {
    // The bound applies to new ids only; a host already held can register again while the registry
    // is full.
    if (hosts->size() >= kMaxClientHosts) co_return std::nullopt;
    hosts->emplace(host_id, std::move(entry));
    co_return host_id;
  }
  // A host registers again when its client restarts: the calls it was handed
  // stay queued and answerable, and are handed out again at its next
  // connect or poll, since the new instance never saw them.
  entry.pending_tool_calls = std::move(held->second.pending_tool_calls);
  // Without a stamp lease_calls treats the call as never leased. `taken` is left set, so it still
  // tells that the call was once handed out.
  for (HostToolCallLease& call : entry.pending_tool_calls) call.leased_at_ms.reset();
  // Only the calls were carried over: the old snapshot and fetched_at_ms go, so the host is not
  // reachable by fetch until it asks for calls again.
  held->second = std::move(entry);
  co_return host_id;
}

// Replaces the whole entry, calls and snapshot included, or inserts it for a new id; the bound on
// hosts is applied in register_host, not here.
boost::asio::awaitable<void> HostRegistry::put_host(std::string host_id, ClientHostEntry entry) {
  auto hosts = co_await hosts_.lock();
  (*hosts)[std::move(host_id)] = std::move(entry);
}

boost::asio::awaitable<std::optional<ClientHostEntry>> HostRegistry::host(std::string host_id) {
  auto hosts = co_await hosts_.lock();
  auto it = hosts->find(host_id);
  if (it == hosts->end()) co_return std::nullopt;
  // A copy: changing it does not touch the registry until it is written back with put_host.
  co_return it->second;
}

boost::asio::awaitable<bool> HostRegistry::is_registered(std::string host_id) {
  auto hosts = co_await hosts_.lock();
  co_return hosts->contains(host_id);
}

boost::asio::awaitable<bool> HostRegistry::any_registered() {
  auto hosts = co_await hosts_.lock();
  co_return !hosts->empty();
}

boost::asio::awaitable<std::vector<nlohmann::json>> HostRegistry::host_rows() {
  std::vector<nlohmann::json> rows;
  auto hosts = co_await hosts_.lock();
  for (const auto& [id, entry] : *hosts) rows.push_back(host_row_to_value(id, entry));
  co_return rows;
}

boost::asio::awaitable<std::vector<std::shared_ptr<const ClientHostRegistration>>>
HostRegistry::registrations_newest_first() {
  auto hosts = co_await hosts_.lock();
  std::vector<const ClientHostEntry*> newest_first;
  newest_first.reserve(hosts->size());
  // These pointers lead into the locked map, so the lock is kept until the registrations have been
  // copied out.
  for (const auto& [id, entry] : *hosts) newest_first.push_back(&entry);
  // The sort is stable, so hosts with equal updated_at_ms stay in id order.
  std::stable_sort(newest_first.begin(), newest_first.end(),
                   [](const ClientHostEntry* a, const ClientHostEntry* b) {
                     return a->updated_at_ms > b->updated_at_ms;
                   });
  std::vector<std::shared_ptr<const ClientHostRegistration>> registrations;
  registrations.reserve(newest_first.size());
  for (const ClientHostEntry* entry : newest_first) registrations.push_back(entry->registration);
  co_return registrations;
}

boost::asio::awaitable<bool> HostRegistry::put_snapshot(std::string host_id,
                                                        records::WorkspaceSnapshot snapshot) {
  auto hosts = co_await hosts_.lock();
  auto it = hosts->find(host_id);
  if (it == hosts->end()) co_return false;
  // The path names the host, whatever the body said.
  snapshot.host_id = std::move(host_id);
  it->second.workspace_snapshot = std::move(snapshot);
  // This also makes the host the newest one for snapshot_for when that is called without an id.
  it->second.updated_at_ms = now_ms();
  co_return true;
}

boost::asio::awaitable<SnapshotLookup> HostRegistry::snapshot(std::string host_id) {
  auto hosts = co_await hosts_.lock();
  auto it = hosts->find(host_id);
  // The default lookup means an unknown host; `registered` set with no snapshot means a known host
  // that has not sent one.
  SnapshotLookup lookup;
  if (it == hosts->end()) co_return lookup;
  lookup.registered = true;
  lookup.snapshot = it->second.workspace_snapshot;
  co_return lookup;
}

boost::asio::awaitable<std::optional<records::WorkspaceSnapshot>> HostRegistry::snapshot_for(
    std::optional<std::string> host_id) {
  auto hosts = co_await hosts_.lock();
  // A named host gets no fallback: if it is unknown or has no snapshot, the answer is empty even
  // when other hosts have one.
  if (host_id) {
    auto it = hosts->find(*host_id);
    if (it == hosts->end()) co_return std::nullopt;
    co_return it->second.workspace_snapshot;
  }
  const ClientHostEntry* newest = nullptr;
  for (const auto& [id, entry] : *hosts) {
    // Skipped before times are compared, so a recently updated host without a snapshot does not
    // hide an older one that has it.
    if (!entry.workspace_snapshot) continue;
    if (!newest || entry.updated_at_ms > newest->updated_at_ms) newest = &entry;
  }
  if (!newest) co_return std::nullopt;
  co_return newest->workspace_snapshot;
}

boost::asio::awaitable<bool> HostRegistry::any_snapshot() {
  auto hosts = co_await hosts_.lock();
  for (const auto& [id, entry] : *hosts) {
    if (entry.workspace_snapshot) co_return true;
  }
  co_return false;
}

boost::asio::awaitable<std::optional<std::vector<HostToolCallLease>>> HostRegistry::lease(
    std::string host_id) {
  const std::int64_t now = now_ms();
  const std::int64_t window = lease_window_ms(host_tool_timeout_ms_);
  auto hosts = co_await hosts_.lock();
  auto it = hosts->find(host_id);
  if (it == hosts->end()) co_return std::nullopt;
  // Asked for each queued call while hosts_ is locked, as a plain call that cannot suspend.
  auto held = [this](const std::string& session_id) { return is_held(session_id); };
  co_return lease_calls(it->second, now, window, held);
}

boost::asio::awaitable<std::optional<HostStreamStart>> HostRegistry::open_stream(
    std::string host_id) {
  // Checked first so that an unknown id does not get a channel.
  if (!co_await is_registered(host_id)) co_return std::nullopt;
  HostStreamStart start;
  {
    // Subscribing comes before leasing, so anything sent on the channel while lease() runs already
    // has this receiver. The inner scope gives channels_ back before lease() locks hosts_.
    auto channels = co_await channels_.lock();
    start.receiver = host_channel(*channels, host_id).subscribe();
  }
  // A host that vanished meanwhile simply has nothing leased.
  std::optional<std::vector<HostToolCallLease>> leases = co_await lease(std::move(host_id));
  if (leases) start.leases = std::move(*leases);
  co_return start;
}

boost::asio::awaitable<JsonBroadcast> HostRegistry::sender(std::string host_id) {
  auto channels = co_await channels_.lock();
  // The copy sends to the same receivers as the channel in the map, so it can be used after the
  // lock is gone.
  co_return host_channel(*channels, std::move(host_id));
}

boost::asio::awaitable<std::set<std::string>> HostRegistry::following_hosts() {
  std::set<std::string> following;
  auto channels = co_await channels_.lock();
  for (const auto& [id, channel] : *channels) {
    // A channel may outlive its streams until the next prune, so its presence alone does not mean
    // that someone follows.
    if (channel.receiver_count() > 0) following.insert(id);
  }
  co_return following;
}

boost::asio::awaitable<std::size_t> HostRegistry::channel_count() {
  auto channels = co_await channels_.lock();
  co_return channels->size();
}

boost::asio::awaitable<void> HostRegistry::drop_unheard_channel(std::string host_id) {
  auto channels = co_await channels_.lock();
  auto it = channels->find(host_id);
  // Counted and erased under one lock, the same one open_stream subscribes under, so a stream
  // being opened cannot lose its channel in between.
  if (it != channels->end() && it->second.receiver_count() == 0) channels->erase(it);
}

}  // namespace korvend::daemon
