/*
 * Answers the plugin routes by running each directory operation through run_blocking and turning
 * the PluginAnswer it yields into the response. Status and body both come from that answer, so
 * refusals and successes take the same path. Each job is a closure that owns its inputs, copied or
 * moved in before the coroutine suspends. Enabling and disabling share set_enabled.
 */
#include "daemon/src/routes/plugins.hpp"

#include <filesystem>
#include <string>

#include "base/src/async/runtime.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/plugins/install.hpp"
#include "daemon/src/plugins/plugins.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

// Copies the directory and the id into the job, so it holds no reference to the state or the
// captures while this coroutine waits. The caller's flag picks the direction: true from
// post_plugin_enable, false from post_plugin_disable.
boost::asio::awaitable<http::Response> set_enabled(const AppState& state,
                                                   const http::Captures& captures, bool enabled) {
  std::filesystem::path plugins_dir = state.config->plugins_dir;
  std::string id = captures.at("id");
  auto job = [plugins_dir, id, enabled] { return set_plugin_enabled(plugins_dir, id, enabled); };
  PluginAnswer answer = co_await run_blocking(std::move(job));
  co_return json_response_with_status(answer.status, answer.body);
}

}  // namespace

boost::asio::awaitable<http::Response> get_plugins(const AppState& state, http::Request&,
                                                   const http::Captures&) {
  auto job = [plugins_dir = state.config->plugins_dir] { return list_plugins(plugins_dir); };
  PluginAnswer answer = co_await run_blocking(std::move(job));
  co_return json_response_with_status(answer.status, answer.body);
}

boost::asio::awaitable<http::Response> post_plugin_install(const AppState& state,
                                                           http::Request& request,
                                                           const http::Captures&) {
  http::Extracted<InstallPluginBody> body = http::typed_body<InstallPluginBody>(request);
  // A body that cannot be extracted is answered here, before an install job is made.
  if (!body) co_return std::move(body.error());
  auto job = [plugins_dir = state.config->plugins_dir, body = std::move(*body)] {
    return install_plugin(plugins_dir, body);
  };
  PluginAnswer answer = co_await run_blocking(std::move(job));
  co_return json_response_with_status(answer.status, answer.body);
}

boost::asio::awaitable<http::Response> post_plugin_enable(const AppState& state, http::Request&,
                                                          const http::Captures& captures) {
  co_return co_await set_enabled(state, captures, true);
}

boost::asio::awaitable<http::Response> post_plugin_disable(const AppState& state, http::Request&,
                                                           const http::Captures& captures) {
  co_return co_await set_enabled(state, captures, false);
}

}  // namespace korvend::daemon
