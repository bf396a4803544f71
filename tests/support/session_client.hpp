// The calls a client makes to a running daemon's sessions, and reads of
// what their runs left in the store and the plan-transition journal. Every
// wait has a deadline and fails the current test when it passes.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/daemon_process.hpp"

namespace korvend::testing {

// Starts a daemon whose "regular" profile is the OpenAI-style endpoint of a
// fake provider at `provider_base_url`, with these agent settings (goal
// decomposition off unless they say); fails the current test when it does
// not come up.
std::unique_ptr<DaemonProcess> start_daemon_on_fake_provider(const std::string& provider_base_url,
                                                             nlohmann::json agent);

// Stops the daemon, writes a settings.json whose "regular" profile (model
// "m") is the OpenAI-style endpoint of a fake provider at
// `provider_base_url`, with `agent` as its agent settings when given, and
// starts the daemon again; fails the current test when it does not come up.
void restart_on_fake_provider(DaemonProcess& daemon, const std::string& provider_base_url,
                              std::optional<nlohmann::json> agent = std::nullopt);

class SessionClient {
 public:
  explicit SessionClient(DaemonProcess& daemon) : daemon_(daemon) {}

  // A call with the daemon's token; a JSON content type when there is a body
  // and `json` is set.
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = {},
                  bool json = true) const;
  // A GET answered 200, as JSON (discarded when not JSON).
  nlohmann::json get_json(const std::string& path) const;
  // Every item of GET /api/sessions/incomplete, read page by page.
  nlohmann::json incomplete_sessions() const;
  HttpResult post_message(const std::string& session, const std::string& message) const;
  // Installs the plugin "P" (version "1") whose one MCP server is `server`
  // (a server entry of plugin.json), from a source folder in the daemon's
  // home; the install's answer.
  HttpResult install_mcp_plugin(const nlohmann::json& server) const;
  // Registers the client host "desk" whose one capability is the memory
  // search as a tool of connector "memory" at `risk` that asks for a
  // confirmation: the catalog lists it as memory__memory_search, and a run
  // that plans it holds the call.
  HttpResult register_confirming_search_host(const std::string& risk = "read") const;

  // The session's lines of plan_transitions.jsonl, in file order.
  std::vector<std::string> transitions(const std::string& session) const;

  // The session's stored events once `runs` runs have ended: as many `done`
  // events, and as many "completed" transitions.
  nlohmann::json events_after_runs(const std::string& session, std::size_t runs) const;

  // Posts once the session's previous run has freed its slot (a run frees it
  // before its `done` reaches live followers, but a stream that replays a
  // stored `done` may read it a moment before).
  HttpResult post_when_idle(const std::string& session, const std::string& message) const;

  // Waits until no run holds the slot of a session whose runs ended (none
  // waits for an approval). A stream opened then replays the stored events
  // and ends by itself; one opened while a run holds the slot follows the
  // run.
  void wait_until_idle(const std::string& session) const;

  // Posts a message and waits for the end of its run.
  void run_message(const std::string& session, const std::string& message) const;

  std::string scalar(const std::string& sql) const;
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql) const;
  void exec(const std::string& sql) const;

 private:
  DaemonProcess& daemon_;
};

}  // namespace korvend::testing
