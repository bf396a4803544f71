/*
 * Checks the kind words through a table of spellings with the risk and policy each must give, then
 * the normalising step by itself. The table runs through parse_capability_keywords, so it covers
 * both steps together.
 */
#include "core/src/plugins/capability_kind.hpp"

#include <gtest/gtest.h>

namespace korvend::plugins {
namespace {

using records::CapabilityRisk;
using records::ExecutionPolicy;

// "External.Network" loses its dot and "w r i t e" its spaces before they are compared, so both
// match a known word. The empty word and "trade" match none and get the fallback pair.
TEST(CapabilityKindTest, KindWordsGiveRiskAndPolicy) {
  const struct {
    std::string kind;
    CapabilityRisk risk;
    ExecutionPolicy policy;
  } cases[] = {
      {"read", CapabilityRisk::kRead, ExecutionPolicy::kAuto},
      {" READ\t", CapabilityRisk::kRead, ExecutionPolicy::kAuto},
      {" Local-UI ", CapabilityRisk::kLocalUi, ExecutionPolicy::kConfirm},
      {"local_ui", CapabilityRisk::kLocalUi, ExecutionPolicy::kConfirm},
      {"External.Network", CapabilityRisk::kExternalNetwork, ExecutionPolicy::kConfirm},
      {"external_network", CapabilityRisk::kExternalNetwork, ExecutionPolicy::kConfirm},
      {"w r i t e", CapabilityRisk::kWrite, ExecutionPolicy::kConfirm},
      {"Destructive", CapabilityRisk::kDestructive, ExecutionPolicy::kConfirm},
      {"Proposal-Only", CapabilityRisk::kTradingDenied, ExecutionPolicy::kProposalOnly},
      {"proposal_only", CapabilityRisk::kTradingDenied, ExecutionPolicy::kProposalOnly},
      // "_" is kept, so it separates words that would otherwise match.
      {"re_ad", CapabilityRisk::kTradingDenied, ExecutionPolicy::kConfirm},
      {"", CapabilityRisk::kTradingDenied, ExecutionPolicy::kConfirm},
      {"trade", CapabilityRisk::kTradingDenied, ExecutionPolicy::kConfirm},
  };
  for (const auto& c : cases) {
    auto [risk, policy] = parse_capability_keywords(c.kind);
    EXPECT_EQ(risk, c.risk) << c.kind;
    EXPECT_EQ(policy, c.policy) << c.kind;
  }
  // Normalising does not judge the word: this result matches none of the words the parser knows.
  EXPECT_EQ(normalize_capability_kind(" Trading-Denied "), "tradingdenied");
  // The bytes are "Ä" and "ä" in UTF-8, which shows that lower-casing reaches beyond ASCII.
  EXPECT_EQ(normalize_capability_kind("\xC3\x84pfel"), "\xC3\xA4pfel");
}

}  // namespace
}  // namespace korvend::plugins
