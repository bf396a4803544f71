// The confinement profile of a sandboxed stdio MCP server, and its reading
// back by the sandbox program.
//
// The daemon writes the profile as one argument of the sandbox program
// (never to a file): a fixed head, one "file-read*" group with the default
// read paths (sorted, without duplicates, with the command and its parent
// folder when the command is a path) followed by the server's own `read`
// paths as written, a "file-write*" group when the server has `write`
// paths, and "(allow network*)" when it may use the network. Each path is a
// `subpath` rule (a folder and everything below it) or a `literal` rule (that
// one file), with backslashes and double quotes escaped.
//
// Pure functions; safe from any thread. sandbox_path_rule and
// sandbox_profile look at the file system only to tell folders from files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "mcp/src/client.hpp"

namespace korvend::mcp {

// "\n(subpath \"{}\")" for a path that ends with "/" or names an existing
// folder (symbolic links followed), with every trailing "/" removed;
// "\n(literal \"{}\")" otherwise. In both the path is escaped: "\" becomes
// "\\", then "\"" becomes "\\\"".
std::string sandbox_path_rule(std::string_view path);

// The profile of a server started as `command` under `sandbox`.
std::string sandbox_profile(std::string_view command, const McpStdioSandbox& sandbox);

// A profile read back: the paths that may be read and written, and whether
// the network may be used.
struct SandboxPathRule {
  std::string path;
  bool subpath = false;  // else a single file

  bool operator==(const SandboxPathRule&) const = default;
};
struct SandboxRules {
  std::vector<SandboxPathRule> read;
  std::vector<SandboxPathRule> write;
  bool network = false;

  bool operator==(const SandboxRules&) const = default;
};

// Reads a profile of the form sandbox_profile writes. Any other rule, or
// text that is not a well-formed profile, fails with what was not
// understood: a sandbox program must not run a server under rules it does
// not know.
Result<SandboxRules> parse_sandbox_profile(std::string_view profile);

}  // namespace korvend::mcp
