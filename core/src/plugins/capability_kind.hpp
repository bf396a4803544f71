// The kind words of plugin capabilities ("read", "Local-UI", "proposal only",
// ...) and the risk and execution policy they give a plugin's MCP tool.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/src/records/wire_enums.hpp"

namespace korvend::plugins {

// The word trimmed of white space, without any ASCII white space, "-" or
// ".", lower-cased (Unicode); "_" is kept. " Local-UI " gives "localui".
std::string normalize_capability_kind(std::string_view kind);

// read: read/auto; localui or local_ui: local_ui/confirm; externalnetwork or
// external_network: external_network/confirm; write: write/confirm;
// destructive: destructive/confirm; proposalonly or proposal_only:
// trading_denied/proposal_only; any other word (the empty one included):
// trading_denied/confirm.
std::pair<records::CapabilityRisk, records::ExecutionPolicy> parse_capability_keywords(
    std::string_view kind);

}  // namespace korvend::plugins
