/*
 * Reads and replaces the agent settings through the config service. A write passes three gates in
 * order: the body must be JSON, then an object, then readable as agent settings; only then is the
 * stored value replaced.
 */
#include "daemon/src/routes/settings.hpp"

#include "base/src/json_reader.hpp"
#include "core/src/settings/settings.hpp"
#include "daemon/src/config/agent_settings.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

// Sent with status 200, so a client learns of a refusal or a failed write from `ok`, not from the
// status.
http::Response not_ok(const std::string& error) {
  return json_ok({{"ok", false}, {"error", error}});
}

}  // namespace

boost::asio::awaitable<http::Response> get_agent_settings(const AppState& state, http::Request&,
                                                          const http::Captures&) {
  co_return http::Response::json_text(200, co_await agent_settings_answer(*state.config));
}

boost::asio::awaitable<http::Response> post_agent_settings(const AppState& state,
                                                           http::Request& request,
                                                           const http::Captures&) {
  http::Extracted<nlohmann::json> body = http::json_body(request);
  if (!body) co_return std::move(body.error());
  if (!body->is_object()) co_return not_ok("request body must be a JSON object");

  // A body that does not read as agent settings is refused rather than
  // replacing the stored settings with defaults.
  json::ReadResult<settings::AgentSettings> agent =
      json::read<settings::AgentSettings>(request.body);
  // The typed read goes over the raw body again, since the parsed value above served just to check
  // its form.
  if (!agent) co_return not_ok("invalid agent settings: " + agent.error().text());
  // Stored and echoed from the same value, so the answer shows the settings as they were read, not
  // the client's own text.
  nlohmann::json serialised = settings::agent_settings_to_json(*agent);

  Status written = co_await replace_agent_settings(*state.config, serialised);
  if (!written) co_return not_ok(written.error().message());
  co_return json_ok({{"ok", true}, {"settings", serialised}});
}

}  // namespace korvend::daemon
