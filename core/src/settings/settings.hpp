// settings.json: the agent settings (`agent`) and the model profiles (`llm`)
// of the daemon. The file is read afresh by each consumer; only start-up
// keeps a copy. Every writer goes through write_settings_file, which
// serialises writers process-wide and replaces the file atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/json_record.hpp"
#include "core/src/records/wire_enums.hpp"

namespace korvend::settings {

inline constexpr char kCl100kBaseCounter[] = "cl100k_base";

struct ToolAllowRule {
  std::string tool_name;
  nlohmann::json args_pattern;  // null matches any arguments
};
constexpr auto json_record(json::Tag<ToolAllowRule>) {
  return json::record<ToolAllowRule>("ToolAllowRule",
                                     json::required("tool_name", &ToolAllowRule::tool_name),
                                     json::defaulted("args_pattern", &ToolAllowRule::args_pattern));
}

struct McpServerTrust {
  bool allow_read_only = false;
};
constexpr auto json_record(json::Tag<McpServerTrust>) {
  return json::record<McpServerTrust>(
      "McpServerTrust", json::required("allow_read_only", &McpServerTrust::allow_read_only));
}

struct McpToolOverride {
  std::string kind;
  std::optional<records::ExecutionPolicy> execution_policy;
};
constexpr auto json_record(json::Tag<McpToolOverride>) {
  return json::record<McpToolOverride>(
      "McpToolOverride", json::required("kind", &McpToolOverride::kind),
      json::defaulted("execution_policy", &McpToolOverride::execution_policy).omit_when_none());
}

struct RunShellAction {
  std::string command;
  std::vector<std::string> args;
  uint32_t timeout_ms = 5000;
};
constexpr auto json_record(json::Tag<RunShellAction>) {
  return json::record<RunShellAction>("UserHookAction::RunShell",
                                      json::required("command", &RunShellAction::command),
                                      json::defaulted("args", &RunShellAction::args),
                                      json::defaulted("timeout_ms", &RunShellAction::timeout_ms));
}

struct HttpPostAction {
  std::string url;
  std::map<std::string, std::string> headers;
  uint32_t timeout_ms = 5000;
};
constexpr auto json_record(json::Tag<HttpPostAction>) {
  return json::record<HttpPostAction>("UserHookAction::HttpPost",
                                      json::required("url", &HttpPostAction::url),
                                      json::defaulted("headers", &HttpPostAction::headers),
                                      json::defaulted("timeout_ms", &HttpPostAction::timeout_ms));
}

// Tagged by the key `action` inside the object: "run_shell" or "http_post".
using UserHookAction = std::variant<RunShellAction, HttpPostAction>;
constexpr auto json_union(json::Tag<UserHookAction>) {
  return json::tagged_union<UserHookAction>("UserHookAction", "action", "run_shell", "http_post");
}
// The index of the named kind's alternative, or the unlisted-tag error
// ("unknown variant `{}`, expected ...").
inline json::ReadResult<std::size_t> match_hook_action_tag(std::string_view tag) {
  return json::match_union_kind<UserHookAction>(tag);
}

struct UserHook {
  std::string event;  // fires on exactly "PreToolUse" or "PostToolUse"
  std::string tool_name_pattern = "*";
  UserHookAction action;
};
constexpr auto json_record(json::Tag<UserHook>) {
  return json::record<UserHook>("UserHook", json::required("event", &UserHook::event),
                                json::defaulted("tool_name_pattern", &UserHook::tool_name_pattern),
                                json::required("action", &UserHook::action));
}

std::vector<std::string> default_hard_deny_prefixes();

struct AgentSettings {
  bool agentic_loop = true;
  uint64_t agentic_max_iterations = 32;
  uint64_t max_tool_calls = 64;
  uint64_t max_frontend_local_calls = 16;
  bool goal_decompose = true;
  std::optional<std::string> triage_model;
  std::string token_counter = kCl100kBaseCounter;
  uint64_t context_budget_bytes = 12000;
  uint64_t memory_context_limit = 5;
  uint64_t host_tool_timeout_ms = 30000;
  std::optional<std::string> embedding_model;
  std::optional<std::string> embedding_base_url;
  std::vector<ToolAllowRule> permission_allow_rules;
  std::vector<std::string> hard_deny_prefixes = default_hard_deny_prefixes();
  std::map<std::string, McpServerTrust> mcp_trust;
  std::map<std::string, McpToolOverride> mcp_tool_overrides;
  std::vector<UserHook> hooks;
  uint64_t pending_ttl_seconds = 3600;
};
constexpr auto json_record(json::Tag<AgentSettings>) {
  using S = AgentSettings;
  return json::record<S>(
      "AgentSettings", json::defaulted("agentic_loop", &S::agentic_loop),
      json::defaulted("agentic_max_iterations", &S::agentic_max_iterations),
      json::defaulted("max_tool_calls", &S::max_tool_calls),
      json::defaulted("max_frontend_local_calls", &S::max_frontend_local_calls),
      json::defaulted("goal_decompose", &S::goal_decompose),
      json::defaulted("triage_model", &S::triage_model),
      json::defaulted("token_counter", &S::token_counter),
      json::defaulted("context_budget_bytes", &S::context_budget_bytes),
      json::defaulted("memory_context_limit", &S::memory_context_limit),
      json::defaulted("host_tool_timeout_ms", &S::host_tool_timeout_ms),
      json::defaulted("embedding_model", &S::embedding_model).omit_when_none(),
      json::defaulted("embedding_base_url", &S::embedding_base_url).omit_when_none(),
      json::defaulted("permission_allow_rules", &S::permission_allow_rules),
      json::defaulted("hard_deny_prefixes", &S::hard_deny_prefixes),
      json::defaulted("mcp_trust", &S::mcp_trust),
      json::defaulted("mcp_tool_overrides", &S::mcp_tool_overrides),
      json::defaulted("hooks", &S::hooks),
      json::defaulted("pending_ttl_seconds", &S::pending_ttl_seconds));
}

// `settings.json` in the data directory.
std::filesystem::path settings_json_path(const std::filesystem::path& data_dir);

// The whole document: an empty object when the file does not exist (or its
// directory cannot be searched); "read {}: {}" or "parse {}: {}" otherwise.
Result<nlohmann::json> read_settings_json(const std::filesystem::path& data_dir);

// The document of a successful read, else `fallback`.
nlohmann::json settings_value_or_default(const Result<nlohmann::json>& read,
                                         nlohmann::json fallback);

// The agent part of a document. Never fails: an absent, null or invalid
// `agent` member gives the defaults, silently and as a whole.
AgentSettings agent_settings_from_json(const nlohmann::json& document);

// Reads an `agent` member, reporting why it does not read.
Result<AgentSettings> read_agent_settings(const nlohmann::json& agent);

// The object form: keys sorted, `embedding_model` and `embedding_base_url`
// left out when none, `triage_model` null when none.
nlohmann::json agent_settings_to_json(const AgentSettings& settings);

// Writes the whole document: creates the data directory (0700) when missing,
// serialises it pretty (two spaces, keys sorted) and replaces settings.json
// through a private (0600) temporary sibling, under one process-wide lock
// that every writer of the file shares. Errors: "create {}: {}",
// "serialize settings.json: {}", "write {}: {}".
Status write_settings_file(const std::filesystem::path& data_dir, const nlohmann::json& document);

// Runs a read-change-write cycle of settings.json under the writers' lock,
// so concurrent updates never lose one another. `change` gets the current
// document (an empty object when the file is missing) and returns the new
// one or an error, which is returned without writing.
Result<nlohmann::json> update_settings_file(
    const std::filesystem::path& data_dir,
    const std::function<Result<nlohmann::json>(nlohmann::json)>& change);

// settings.json as a read-change-write cycle read it.
struct SettingsFile {
  std::optional<std::string> bytes;  // none when the file does not exist
  nlohmann::json document;           // an empty object when it does not exist
};

// As update_settings_file, `change` also getting the file's bytes as read.
// Nothing else writes the file between that read and the write, so a
// caller can tell later, from the bytes, whether the file was replaced
// since, and may store what it needs for that inside `change`, before the
// write.
Result<nlohmann::json> update_settings_file_as_read(
    const std::filesystem::path& data_dir,
    const std::function<Result<nlohmann::json>(SettingsFile)>& change);

}  // namespace korvend::settings

// The readers of the settings and of the parts routes read on their own
// (permission rules, hook actions) are compiled once, in settings.cpp.
KORVEND_JSON_EXTERN_READER(korvend::settings::AgentSettings);
KORVEND_JSON_EXTERN_READER(korvend::settings::ToolAllowRule);
KORVEND_JSON_EXTERN_READER(korvend::settings::UserHookAction);
