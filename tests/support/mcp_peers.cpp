/*
 * Finds the installed MCP server packages and runs one of them under node as a child process. A
 * test passes the folder from mcp_peers_dir to EverythingServer and calls wait_ready before it
 * uses url, because the constructor itself does not wait for the listening line.
 */
#include "tests/support/mcp_peers.hpp"

#include <cstdlib>

#include "tests/support/daemon_process.hpp"
#include "tests/support/test_paths.hpp"

namespace korvend::testing {

std::optional<std::filesystem::path> mcp_peers_dir() {
  std::filesystem::path dir = source_dir() / "tests" / "node_modules";
  // Only this one package is looked for, so a folder that lacks another peer still counts as
  // installed.
  if (!std::filesystem::exists(dir / "@modelcontextprotocol" / "server-everything")) {
    return std::nullopt;
  }
  // The output is discarded and the exit status decides; a shell that cannot find node also exits
  // nonzero.
  if (std::system("node --version >/dev/null 2>&1") != 0) return std::nullopt;
  return dir;
}

std::string mcp_peer_script(const std::filesystem::path& peers, const char* package) {
  return (peers / "@modelcontextprotocol" / package / "dist" / "index.js").string();
}

EverythingServer::EverythingServer(const std::filesystem::path& peers) : port_(free_port()) {
  std::string script = mcp_peer_script(peers, "server-everything");
  // The server listens on every interface unless told otherwise; the
  // preloaded shim keeps it on the loopback address.
  std::string loopback_only = (source_dir() / "tests" / "support" / "loopback_listen.cjs").string();
  // The port chosen for port_ reaches the server through PORT, so url() and the child agree on it.
  child_ = std::make_unique<TestChild>(
      TestChild::Options{.argv = {"node", "--require", loopback_only, script, "streamableHttp"},
                         .env = {{"PORT", std::to_string(port_)}},
                         .cwd = {}});
}

bool EverythingServer::wait_ready() {
  return child_->wait_for_stderr("listening on port", std::chrono::seconds(30));
}

std::string EverythingServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
}

std::string EverythingServer::output() const {
  return child_->stdout_text() + child_->stderr_text();
}

}  // namespace korvend::testing
