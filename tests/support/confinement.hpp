// What the machine offers to confine a sandboxed MCP server, for tests that
// skip (with the reason) what it does not. Header-only.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "mcp/src/sandbox/confine.hpp"

namespace korvend::testing {

// Why the sandbox program's confinement `method` ("bubblewrap" or
// "landlock") cannot be tried here, with or without shutting out the
// network; nothing when it can.
inline std::optional<std::string> confinement_unavailable(const std::string& method, bool network) {
  if (method == "bubblewrap") {
    if (std::system("bwrap --ro-bind / / true >/dev/null 2>&1") != 0) {
      return "bubblewrap (bwrap) does not run on this machine";
    }
    return std::nullopt;
  }
  int abi = mcp::sandbox::landlock_abi();
  if (abi < 1) return "this kernel has no Landlock";
  if (network && abi < 4) {
    return "this kernel's Landlock (ABI " + std::to_string(abi) + ") has no network rules";
  }
  return std::nullopt;
}

}  // namespace korvend::testing
