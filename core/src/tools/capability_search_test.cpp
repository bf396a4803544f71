/*
 * Exercises the text search, the way back from triples to capabilities and the automatic-execution
 * test on small hand-made lists, and also the keyword matching of research experts.
 */
#include "core/src/tools/capability_search.hpp"

#include <gtest/gtest.h>

#include "core/src/research/expert_match.hpp"

namespace korvend::tools {
namespace {

using research::match_expert_by_keyword;

// Leaves risk, policy and class at their defaults; tests that depend on them must set them.
records::Capability cap(std::string connector, std::string tool, std::string description) {
  records::Capability c;
  c.connector_id = std::move(connector);
  c.tool_name = std::move(tool);
  c.description = std::move(description);
  return c;
}

TEST(ModelUtilsTest, CapabilitySearchAndLookup) {
  std::vector<records::Capability> caps = {cap("c1", "get_quote", "Latest QUOTE for a symbol"),
                                           cap("c2", "chart_snapshot", "Image"),
                                           cap("c1", "place", "Order")};
  // Both the tool name and the description "Latest QUOTE for a symbol" match, yet the capability
  // is listed once.
  auto found = search_capabilities_by_text(caps, "quote");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].tool_name, "get_quote");
  EXPECT_EQ(search_capabilities_by_text(caps, "snap").size(), 1u);
  EXPECT_EQ(search_capabilities_by_text(caps, "").size(), 3u);
  // The second triple names an unknown connector and is dropped. The first has a blank
  // description, so "Order" must come from the catalog entry.
  auto calls = capability_for_call({{"c1", "place", ""}, {"c9", "place", ""}}, caps);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].description, "Order");
}

TEST(ModelUtilsTest, AutoExecutableCapabilitiesAndExperts) {
  records::Capability read = cap("c", "quote", "");
  read.risk = records::CapabilityRisk::kRead;
  read.execution_policy = records::ExecutionPolicy::kAuto;
  read.execution_class = records::ToolOwnershipClass::kConnectorOwned;
  EXPECT_TRUE(is_auto_executable(read));
  // Differs from the accepted capability in its class alone, which is enough to refuse it.
  records::Capability local = read;
  local.execution_class = records::ToolOwnershipClass::kFrontendLocal;
  EXPECT_FALSE(is_auto_executable(local));
  records::Capability write = read;
  write.risk = records::CapabilityRisk::kWrite;
  write.tool_name = "place";
  EXPECT_FALSE(is_auto_executable(write));
  // The write tool comes first in both lists but is passed over in favour of the later readable
  // one.
  EXPECT_EQ(first_auto_executable_tool({write, read}, {"place", "quote"})->tool_name, "quote");
  EXPECT_FALSE(first_auto_executable_tool({write}, {"place"}));

  std::vector<plugins::ResearchExpertRef> experts = {
      {"blank", "Blank", "", {"  "}, {}, ""},
      {"macro", "Macro", "", {"RATES", "fed"}, {}, ""},
      {"tech", "Tech", "", {"chart"}, {}, ""}};
  // "RATES" matches despite its case and "chart" matches too, while the expert whose keyword is
  // two spaces must stay out. That makes two calls under a limit of 5, and one under the limit of
  // 1 below.
  auto calls = match_expert_by_keyword(experts, "will rates move the chart", 5);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].expert_id, "macro");
  EXPECT_EQ(calls[0].sub_question, "Macro: will rates move the chart");
  EXPECT_EQ(calls[0].parallel_group, 1);
  EXPECT_EQ(match_expert_by_keyword(experts, "will rates move the chart", 1).size(), 1u);
}

}  // namespace
}  // namespace korvend::tools
