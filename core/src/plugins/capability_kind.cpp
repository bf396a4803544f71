/*
 * Turns a plugin's kind word into a risk and an execution policy. The word is first normalised,
 * then compared whole with the known words; whatever matches none falls through to the last
 * return.
 */
#include "core/src/plugins/capability_kind.hpp"

#include "base/src/text.hpp"
#include "core/src/memory/search_tokens.hpp"

namespace korvend::plugins {

using records::CapabilityRisk;
using records::ExecutionPolicy;

std::string normalize_capability_kind(std::string_view kind) {
  std::string kept;
  for (char c : text::trim(kind)) {
    bool dropped =
        c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '-' || c == '.';
    if (!dropped) kept += c;
  }
  // Lower-casing takes the whole string, since a character such as "Ä" spans several bytes.
  return core::unicode_lower(kept);
}

std::pair<CapabilityRisk, ExecutionPolicy> parse_capability_keywords(std::string_view kind) {
  std::string word = normalize_capability_kind(kind);
  if (word == "read") return {CapabilityRisk::kRead, ExecutionPolicy::kAuto};
  // Both spellings are needed because "_" is kept: "Local-UI" becomes "localui", but "local_ui"
  // stays as it is.
  if (word == "localui" || word == "local_ui") {
    return {CapabilityRisk::kLocalUi, ExecutionPolicy::kConfirm};
  }
  if (word == "externalnetwork" || word == "external_network") {
    return {CapabilityRisk::kExternalNetwork, ExecutionPolicy::kConfirm};
  }
  if (word == "write") return {CapabilityRisk::kWrite, ExecutionPolicy::kConfirm};
  if (word == "destructive") return {CapabilityRisk::kDestructive, ExecutionPolicy::kConfirm};
  if (word == "proposalonly" || word == "proposal_only") {
    return {CapabilityRisk::kTradingDenied, ExecutionPolicy::kProposalOnly};
  }
  // A misspelt word ends here, so it cannot gain kAuto, which "read" alone gives.
  return {CapabilityRisk::kTradingDenied, ExecutionPolicy::kConfirm};
}

}  // namespace korvend::plugins
