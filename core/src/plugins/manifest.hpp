// A plugin's manifest (`plugin.json`) and its installed copy
// (`plugin.installed.json`): the records, their reading and writing, and the
// checks a manifest passes before it is installed.
//
// Both documents are read by one set of rules: keys are matched exactly,
// unknown keys are skipped and not kept, a key given twice is refused, and a
// record may also be given as an array of its values in field order. Values
// are kept exactly as written. The installed copy is written pretty-printed
// in field order with every field present.
//
// Plain values; the functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/json_record.hpp"

namespace korvend::plugins {

// A file of the plugin folder: a skill text or an eval suite.
struct SkillRef {
  std::string id;
  std::string path;  // relative to the plugin folder; checked when copied

  bool operator==(const SkillRef&) const = default;
};
constexpr auto json_record(json::Tag<SkillRef>) {
  return json::record<SkillRef>("SkillRef", json::required("id", &SkillRef::id),
                                json::required("path", &SkillRef::path));
}

struct EvalSuiteRef {
  std::string id;
  std::string path;

  bool operator==(const EvalSuiteRef&) const = default;
};
constexpr auto json_record(json::Tag<EvalSuiteRef>) {
  return json::record<EvalSuiteRef>("EvalSuiteRef", json::required("id", &EvalSuiteRef::id),
                                    json::required("path", &EvalSuiteRef::path));
}

// Confinement of a stdio server; every key may be absent.
struct McpSandboxRef {
  bool enabled = false;
  bool allow_network = false;
  std::vector<std::string> read;
  std::vector<std::string> write;
  std::vector<std::string> env;

  bool operator==(const McpSandboxRef&) const = default;
};
constexpr auto json_record(json::Tag<McpSandboxRef>) {
  using S = McpSandboxRef;
  return json::record<S>("McpSandboxRef", json::defaulted("enabled", &S::enabled),
                         json::defaulted("allow_network", &S::allow_network),
                         json::defaulted("read", &S::read), json::defaulted("write", &S::write),
                         json::defaulted("env", &S::env));
}

// An MCP server the plugin offers. `transport` is not checked here: the
// catalog leaves out entries it cannot use.
struct McpServerRef {
  std::string id;
  std::string transport;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::optional<uint32_t> priority;  // among servers offering one tool name; absent counts as 0
  std::optional<std::string> auth_bearer_env;  // names the variable holding the bearer token
  std::optional<McpSandboxRef> sandbox;

  bool operator==(const McpServerRef&) const = default;
};
constexpr auto json_record(json::Tag<McpServerRef>) {
  using M = McpServerRef;
  return json::record<M>("McpServerRef", json::required("id", &M::id),
                         json::required("transport", &M::transport),
                         json::defaulted("command", &M::command), json::defaulted("args", &M::args),
                         json::defaulted("url", &M::url), json::defaulted("priority", &M::priority),
                         json::defaulted("auth_bearer_env", &M::auth_bearer_env),
                         json::defaulted("sandbox", &M::sandbox));
}

struct ResearchExpertRef {
  std::string id;
  std::string name;
  std::string domain;
  std::vector<std::string> keywords;
  std::vector<std::string> tools;
  std::string prompt;

  bool operator==(const ResearchExpertRef&) const = default;
};
constexpr auto json_record(json::Tag<ResearchExpertRef>) {
  using R = ResearchExpertRef;
  return json::record<R>("ResearchExpertRef", json::required("id", &R::id),
                         json::required("name", &R::name), json::required("domain", &R::domain),
                         json::defaulted("keywords", &R::keywords),
                         json::defaulted("tools", &R::tools), json::required("prompt", &R::prompt));
}

// The risk and policy word of one MCP tool of the plugin's servers.
struct CapabilityRef {
  std::string id;
  std::string tool_name;
  std::optional<std::string> command_type;
  std::string kind;
  std::vector<std::string> surface;
  std::string description;

  bool operator==(const CapabilityRef&) const = default;
};
constexpr auto json_record(json::Tag<CapabilityRef>) {
  using C = CapabilityRef;
  return json::record<C>(
      "CapabilityRef", json::required("id", &C::id), json::required("tool_name", &C::tool_name),
      json::defaulted("command_type", &C::command_type), json::required("kind", &C::kind),
      json::defaulted("surface", &C::surface), json::defaulted("description", &C::description));
}

struct PluginManifest {
  std::string id;  // names the plugin folder and prefixes its connector ids
  std::string name;
  std::string version;
  std::string description;
  std::vector<SkillRef> skills;
  std::vector<McpServerRef> mcp_servers;
  std::vector<ResearchExpertRef> research_experts;
  std::vector<CapabilityRef> capabilities;
  std::vector<std::string> permissions;   // kept, not interpreted
  std::vector<std::string> card_schemas;  // kept, not interpreted
  std::vector<std::string> default_prompts;
  std::vector<EvalSuiteRef> eval_suites;

  bool operator==(const PluginManifest&) const = default;
};
constexpr auto json_record(json::Tag<PluginManifest>) {
  using P = PluginManifest;
  return json::record<P>(
      "PluginManifest", json::required("id", &P::id), json::required("name", &P::name),
      json::required("version", &P::version), json::required("description", &P::description),
      json::defaulted("skills", &P::skills), json::defaulted("mcp_servers", &P::mcp_servers),
      json::defaulted("research_experts", &P::research_experts),
      json::defaulted("capabilities", &P::capabilities),
      json::defaulted("permissions", &P::permissions),
      json::defaulted("card_schemas", &P::card_schemas),
      json::defaulted("default_prompts", &P::default_prompts),
      json::defaulted("eval_suites", &P::eval_suites));
}

// The whole content of `plugin.installed.json`.
struct InstalledPlugin {
  PluginManifest manifest;
  bool enabled = false;

  bool operator==(const InstalledPlugin&) const = default;
};
constexpr auto json_record(json::Tag<InstalledPlugin>) {
  return json::record<InstalledPlugin>("InstalledPlugin",
                                       json::required("manifest", &InstalledPlugin::manifest),
                                       json::required("enabled", &InstalledPlugin::enabled));
}

// The text of `plugin.json`; errors end with " at line L column C".
json::ReadResult<PluginManifest> read_plugin_manifest(std::string_view text);

// The text of `plugin.installed.json`.
json::ReadResult<InstalledPlugin> read_installed_plugin(std::string_view text);

// The bytes of `plugin.installed.json`: two-space indentation, fields in
// declaration order, absent optional values as null, no final newline.
std::string write_installed_plugin(const InstalledPlugin& plugin);

// Refuses a manifest whose `id`, `name` or `version` is blank, one of whose
// capabilities has a description longer than
// records::kMaxCapabilityDescriptionBytes, or one of whose capabilities has
// a tool name that speaks of trading while its kind is not a writing,
// trading or proposal kind. The first failing check wins.
Status validate_plugin_manifest(const PluginManifest& manifest);

}  // namespace korvend::plugins
