// The real MCP servers the tests talk to, from the npm registry at the
// versions pinned in tests/package.json; scripts/test-setup installs them
// into tests/node_modules. Tests that need them skip with kMcpPeersMissing
// when they are not installed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/test_child.hpp"

namespace korvend::testing {

inline constexpr char kMcpPeersMissing[] =
    "the MCP test peers are not installed: run scripts/test-setup (needs node and npm)";

// tests/node_modules when it holds the peers and `node` runs; else nullopt.
std::optional<std::filesystem::path> mcp_peers_dir();

// The entry script of one pinned server package under `peers`, such as
// "server-everything" or "server-filesystem", to run with node.
std::string mcp_peer_script(const std::filesystem::path& peers, const char* package);

// The reference server of every MCP feature, over Streamable HTTP on a free
// port. It listens on every interface; tests talk to 127.0.0.1 only.
class EverythingServer {
 public:
  explicit EverythingServer(const std::filesystem::path& peers);

  // Waits (with a deadline) for "listening on port" on its standard error.
  bool wait_ready();
  // "http://127.0.0.1:<port>/mcp"
  std::string url() const;
  std::string output() const;

 private:
  unsigned short port_;
  std::unique_ptr<TestChild> child_;
};

}  // namespace korvend::testing
