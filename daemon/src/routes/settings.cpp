#include "daemon/src/routes/settings.hpp"

#include <filesystem>

#include "base/src/async/runtime.hpp"
#include "base/src/json_reader.hpp"
#include "core/src/settings/settings.hpp"
#include "daemon/src/config/agent_settings.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

http::Response not_ok(const std::string& error) {
  return json_ok({{"ok", false}, {"error", error}});
}

}  // namespace

boost::asio::awaitable<http::Response> get_agent_settings(const AppState& state, http::Request&,
                                                          const http::Captures&) {
  std::filesystem::path data_dir = state.config->data_dir;
  auto job = [data_dir] { return read_agent_settings(data_dir); };
  settings::AgentSettings agent = co_await run_blocking(std::move(job));
  co_return json_ok({{"ok", true}, {"settings", settings::agent_settings_to_json(agent)}});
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
  if (!agent) co_return not_ok("invalid agent settings: " + agent.error().text());
  nlohmann::json serialised = settings::agent_settings_to_json(*agent);

  std::filesystem::path data_dir = state.config->data_dir;
  auto job = [data_dir, serialised] { return store_agent_settings(data_dir, serialised); };
  Status written = co_await run_blocking(std::move(job));
  if (!written) co_return not_ok(written.error().message());
  co_return json_ok({{"ok", true}, {"settings", serialised}});
}

}  // namespace korvend::daemon
