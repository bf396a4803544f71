/*
 * Reads and writes the two plugin documents through the field records declared in the header, and
 * checks a manifest once it has been read. Reading settles only shape and types, so a blank id
 * still reads; validate_plugin_manifest has to be called on the result to catch it.
 */
#include "core/src/plugins/manifest.hpp"

#include <fmt/format.h>

#include "base/src/json_writer.hpp"
#include "base/src/text.hpp"
#include "core/src/planner/trade_intent.hpp"
#include "core/src/plugins/capability_kind.hpp"
#include "core/src/records/capability.hpp"

namespace korvend::plugins {

json::ReadResult<PluginManifest> read_plugin_manifest(std::string_view text) {
  return json::read<PluginManifest>(text);
}

json::ReadResult<InstalledPlugin> read_installed_plugin(std::string_view text) {
  return json::read<InstalledPlugin>(text);
}

std::string write_installed_plugin(const InstalledPlugin& plugin) {
  return json::pretty(json::to_ordered(plugin));
}

Status validate_plugin_manifest(const PluginManifest& manifest) {
  const std::pair<std::string_view, const std::string*> required[] = {
      {"id", &manifest.id}, {"name", &manifest.name}, {"version", &manifest.version}};
  for (const auto& [key, value] : required) {
    // Trimming serves the test only: an id of " p " passes and keeps its spaces, while one of
    // three spaces is refused.
    if (text::trim(*value).empty()) {
      return failf("plugin manifest field `{}` must not be empty", key);
    }
  }
  // This loop finishes before the trading check starts, so an overlong description on the last
  // capability is reported ahead of a bad kind on the first.
  for (const CapabilityRef& capability : manifest.capabilities) {
    if (capability.description.size() > records::kMaxCapabilityDescriptionBytes) {
      return failf("plugin manifest capability `{}` description is longer than {} bytes",
                   capability.tool_name, records::kMaxCapabilityDescriptionBytes);
    }
  }
  // A tool that places or changes orders may only be declared as something
  // that writes or that a person must see first.
  static constexpr std::string_view kTradingKinds[] = {
      "write",          "trade",        "trading",       "tradingdenied",
      "trading_denied", "proposalonly", "proposal_only", "destructive"};
  for (const CapabilityRef& capability : manifest.capabilities) {
    if (!planner::is_trade_intent(capability.tool_name)) continue;
    // The comparison uses the normalized word, so "Proposal-Only" passes, but the message quotes
    // the kind as it was written.
    std::string kind = normalize_capability_kind(capability.kind);
    bool allowed = false;
    for (std::string_view k : kTradingKinds) allowed = allowed || kind == k;
    if (!allowed) {
      return failf("plugin manifest capability `{}` looks trading but kind is `{}`",
                   capability.tool_name, capability.kind);
    }
  }
  return {};
}

}  // namespace korvend::plugins
