#include "daemon/src/routes/settings.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/fs.hpp"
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
  const DaemonConfig& config = *state.config;
  AgentSettingsAnswers& answers = *config.agent_settings_answers;
  const std::filesystem::path path = settings::settings_json_path(config.data_dir);
  // One stat of a file in the data directory, answered from the kernel's
  // cache: cheap enough for this thread, unlike the read and the parse.
  const auto looked_at = std::chrono::system_clock::now();
  Result<fs::FileStamp> before = fs::file_stamp(path);
  if (before) {
    if (std::optional<std::string> kept = answers.find(*before)) {
      co_return http::Response::json_text(200, std::move(*kept));
    }
  }
  std::filesystem::path data_dir = config.data_dir;
  auto job = [data_dir, path] {
    settings::AgentSettings agent = read_agent_settings(data_dir);
    return std::make_pair(std::move(agent), fs::file_stamp(path));
  };
  auto [agent, after] = co_await run_blocking(std::move(job));
  http::Response answer =
      json_ok({{"ok", true}, {"settings", settings::agent_settings_to_json(agent)}});
  if (before && after) answers.keep(*before, *after, answer.body, looked_at);
  co_return answer;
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
  state.config->agent_settings_answers->clear();
  if (!written) co_return not_ok(written.error().message());
  co_return json_ok({{"ok", true}, {"settings", serialised}});
}

}  // namespace korvend::daemon
