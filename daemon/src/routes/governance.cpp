/*
 * Serves the stored agent settings and switches a plugin off. The handlers copy what they need out
 * of the state and the captures into a job, and await it through run_blocking so that file work
 * does not hold up the event loop. Saving settings is a read-modify-write of the settings document
 * that replaces its `agent` key and leaves the other keys in place. The plugin handler passes on
 * the status and body its job chose.
 */
#include "daemon/src/routes/governance.hpp"

#include "base/src/async/runtime.hpp"
#include "base/src/json_reader.hpp"
#include "core/src/settings.hpp"
#include "daemon/src/plugins.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

// Goes out through json_ok just as a success does, so a client has to look at `ok` to tell a
// refused save from a stored one.
http::Response not_ok(const std::string& error) {
  return json_ok({{"ok", false}, {"error", error}});
}

}  // namespace

boost::asio::awaitable<http::Response> get_agent_settings(const AppState& state, http::Request&,
                                                          const http::Captures&) {
  std::filesystem::path data_dir = state.data_dir;
  auto job = [data_dir] {
    // An empty object is the fallback handed in for settings that give no value, so the conversion
    // still has an object to work from.
    return settings::agent_settings_from_json(settings::settings_value_or_default(
        settings::read_settings_json(data_dir), nlohmann::json::object()));
  };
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
  // This one value is both what gets stored under `agent` and what the answer returns, so the
  // client sees the settings as converted, not its own raw body.
  nlohmann::json serialised = settings::agent_settings_to_json(*agent);

  std::filesystem::path data_dir = state.data_dir;
  auto job = [data_dir, serialised] {
    // The current file must read, or it would be replaced by a document
    // holding only `agent`.
    return settings::update_settings_file(
        data_dir, [&](nlohmann::json document) -> Result<nlohmann::json> {
          // A null document becomes an empty object first, because the object check below would
          // otherwise refuse it. An array or a string is still refused, which leaves the update
          // without a document to write.
          if (document.is_null()) document = nlohmann::json::object();
          if (!document.is_object()) return fail("settings.json does not hold a JSON object");
          document["agent"] = serialised;
          return document;
        });
  };
  Result<nlohmann::json> written = co_await run_blocking(std::move(job));
  if (!written) co_return not_ok(written.error().message());
  co_return json_ok({{"ok", true}, {"settings", serialised}});
}

boost::asio::awaitable<http::Response> post_plugin_disable(const AppState& state, http::Request&,
                                                           const http::Captures& captures) {
  std::filesystem::path plugins_dir = state.plugins_dir;
  std::string id = captures.at("id");
  auto job = [plugins_dir, id] { return set_plugin_enabled(plugins_dir, id, false); };
  PluginAnswer answer = co_await run_blocking(std::move(job));
  co_return json_response_with_status(answer.status, answer.body);
}

}  // namespace korvend::daemon
