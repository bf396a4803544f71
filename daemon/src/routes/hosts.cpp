/*
 * Translates between HTTP and the client-host registry held in the state. Handlers that take a
 * body read and check it first, then await one registry call, and turn an empty result into an
 * error answer. The registry reports an unknown host as a value, not as an error, and each route
 * that takes an id maps that to the same 404. Polling and the event stream both start from leases
 * on tool calls, sent as one JSON array or as server-sent events.
 */
#include "daemon/src/routes/hosts.hpp"

#include <fmt/format.h>

#include "daemon/src/events/sse.hpp"
#include "daemon/src/events/streams.hpp"
#include "daemon/src/hosts/host_registry.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {
namespace {

// The code in `error` is what separates the 404 cases, since the status is the same for an unknown
// host and for a missing snapshot.
http::Response not_found(const char* error) {
  return json_response_with_status(404, {{"ok", false}, {"error", error}});
}

}  // namespace

boost::asio::awaitable<http::Response> register_client_host_route(const AppState& state,
                                                                  http::Request& request,
                                                                  const http::Captures&) {
  http::Extracted<ClientHostRegistration> body = http::typed_body<ClientHostRegistration>(request);
  if (!body) co_return std::move(body.error());
  // Both limit checks must run before register_host, which is given the body by move. A breach of
  // the tool bound is answered first, so a body that breaks both limits gets the 422
  // host_tool_limit.
  if (std::optional<std::string> too_many = host_tool_bound_error(*body)) {
    co_return json_response_with_status(
        422, {{"ok", false}, {"error", "host_tool_limit"}, {"message", std::move(*too_many)}});
  }
  if (std::optional<http::FieldBreach> breach = host_registration_breach(*body)) {
    co_return http::field_limit_refusal(*breach);
  }
  // An empty result means that no room was left for another host. The id in a success answer comes
  // from the registry, so the client should use that one in later calls.
  std::optional<std::string> host_id = co_await state.hosts->register_host(std::move(*body));
  if (!host_id) {
    co_return json_response_with_status(
        409, {{"ok", false},
              {"error", "host_limit"},
              {"message", fmt::format("the daemon holds {} client hosts, its limit; register "
                                      "again under one of their ids",
                                      kMaxClientHosts)}});
  }
  co_return json_ok({{"ok", true}, {"host_id", std::move(*host_id)}});
}

boost::asio::awaitable<http::Response> list_client_hosts_route(const AppState& state,
                                                               http::Request&,
                                                               const http::Captures&) {
  std::vector<nlohmann::json> rows = co_await state.hosts->host_rows();
  co_return json_ok({{"hosts", rows}});
}

boost::asio::awaitable<http::Response> get_workspace_snapshot_route(
    const AppState& state, http::Request&, const http::Captures& captures) {
  SnapshotLookup lookup = co_await state.hosts->snapshot(captures.at("id"));
  // The order matters: an unknown host also has no snapshot, and testing the snapshot first would
  // hide that the client needs to register.
  if (!lookup.registered) co_return not_found("host_not_registered");
  if (!lookup.snapshot) co_return not_found("workspace_snapshot_missing");
  co_return json_ok({{"ok", true}, {"snapshot", json::to_value(*lookup.snapshot)}});
}

boost::asio::awaitable<http::Response> put_workspace_snapshot_route(
    const AppState& state, http::Request& request, const http::Captures& captures) {
  http::Extracted<records::WorkspaceSnapshot> body =
      http::typed_body<records::WorkspaceSnapshot>(request);
  if (!body) co_return std::move(body.error());
  const std::string& id = captures.at("id");
  // The body was read before the host is looked up, so a malformed snapshot sent for an unknown
  // host gets the body error and not the 404.
  if (!co_await state.hosts->put_snapshot(id, std::move(*body))) {
    co_return not_found("host_not_registered");
  }
  co_return json_ok({{"ok", true}, {"host_id", id}});
}

boost::asio::awaitable<http::Response> get_host_tool_calls(const AppState& state, http::Request&,
                                                           const http::Captures& captures) {
  const std::string& id = captures.at("id");
  std::optional<std::vector<HostToolCallLease>> leased = co_await state.hosts->lease(id);
  if (!leased) co_return not_found("host_not_registered");
  // Starts as an explicit array so that a host with no waiting calls gets `[]`; a
  // default-constructed json value would be sent as null.
  nlohmann::json calls = nlohmann::json::array();
  for (const HostToolCallLease& lease : *leased) calls.push_back(host_tool_call_poll_value(lease));
  co_return json_ok({{"ok", true}, {"host_id", id}, {"tool_calls", std::move(calls)}});
}

boost::asio::awaitable<http::Response> host_event_stream(const AppState& state, http::Request&,
                                                         const http::Captures& captures) {
  std::optional<HostStreamStart> start = co_await state.hosts->open_stream(captures.at("id"));
  if (!start) co_return not_found("host_not_registered");
  // The leases and the receiver come from the same open_stream call and are moved into the stream,
  // which outlives this coroutine's locals. An unknown host has already been answered with a plain
  // 404, so no stream is opened for it.
  co_return sse_response(host_stream(std::move(start->leases), std::move(start->receiver)));
}

}  // namespace korvend::daemon
