#include "daemon/src/routes/plugins.hpp"

#include <filesystem>
#include <string>

#include "base/src/async/runtime.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/plugins/plugins.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

boost::asio::awaitable<http::Response> post_plugin_disable(const AppState& state, http::Request&,
                                                           const http::Captures& captures) {
  std::filesystem::path plugins_dir = state.config->plugins_dir;
  std::string id = captures.at("id");
  auto job = [plugins_dir, id] { return set_plugin_enabled(plugins_dir, id, false); };
  PluginAnswer answer = co_await run_blocking(std::move(job));
  co_return json_response_with_status(answer.status, answer.body);
}

}  // namespace korvend::daemon
