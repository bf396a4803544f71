// The records of the client-host registry: what a desktop client sends when
// it registers as a host, and what the daemon keeps per host (the
// registration, the tool calls queued for it, its last workspace snapshot).
//
// Plain values; the registry in AppState guards them with its mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json_record.hpp"
#include "core/src/records/capability.hpp"
#include "core/src/records/workspace_snapshot.hpp"
#include "daemon/src/events/host_tool_call.hpp"
#include "daemon/src/http/field_limits.hpp"

namespace korvend::daemon {

// Body of POST /api/hosts/register. Unknown keys are skipped; a custom
// capability is read by the capability rules (a missing member or an unknown
// enum value fails the body, naming its path).
struct ClientHostRegistration {
  std::string host_id;  // may be blank: the daemon then makes one up
  std::string device_label;
  std::optional<std::string> user_label;
  std::vector<std::string> capabilities;  // built-in capability names
  std::optional<std::vector<records::Capability>> custom_capabilities;

  bool operator==(const ClientHostRegistration&) const = default;
};
constexpr auto json_record(json::Tag<ClientHostRegistration>) {
  using R = ClientHostRegistration;
  return json::record<R>("ClientHostRegistration", json::required("host_id", &R::host_id),
                         json::required("device_label", &R::device_label),
                         json::defaulted("user_label", &R::user_label),
                         json::required("capabilities", &R::capabilities),
                         json::defaulted("custom_capabilities", &R::custom_capabilities));
}

// The tools one host may offer: its capability names and its custom
// capabilities together. A registration with more is refused.
inline constexpr std::size_t kMaxHostTools = 1000;
// The hosts the registry holds at once. A registration under a new id is
// refused while it holds this many; one under a held id replaces it.
inline constexpr std::size_t kMaxClientHosts = 64;

// The message refusing a registration that offers more than kMaxHostTools
// tools; nothing when it is within the bound.
std::optional<std::string> host_tool_bound_error(const ClientHostRegistration& registration);

// The first custom capability field over its bound
// (records::kMaxCapabilityDescriptionBytes for a description,
// records::kMaxCapabilitySchemaBytes for a schema as compact JSON), named
// "custom_capabilities[<index>].description" or "...schema"; nothing when
// every one is within. Such a registration is refused with 400.
std::optional<http::FieldBreach> host_registration_breach(
    const ClientHostRegistration& registration);

struct ClientHostEntry {
  // Shared and never changed once registered: the capability catalog takes
  // the registrations without copying their tools.
  std::shared_ptr<const ClientHostRegistration> registration =
      std::make_shared<const ClientHostRegistration>();
  std::vector<HostToolCallLease> pending_tool_calls;  // in enqueue order
  std::optional<records::WorkspaceSnapshot> workspace_snapshot;
  // Last registration, snapshot or lease change (or queue change by tool
  // execution); the capability catalog orders hosts by it.
  std::int64_t updated_at_ms = 0;
  // When the host last fetched its calls (a poll or a stream connect); tool
  // calls prefer hosts that poll or follow their stream.
  std::optional<std::int64_t> fetched_at_ms;
};

}  // namespace korvend::daemon
