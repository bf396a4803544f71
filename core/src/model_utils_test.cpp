/*
 * Exercises the JSON content helpers, the capability search and lookup, and the small string scans
 * on hand-made inputs, with attention to fallbacks, case and misses.
 */
#include "core/src/model_utils.hpp"

#include <gtest/gtest.h>

namespace korvend::core {
namespace {

// Sets just the three fields that search and lookup read; the others keep their defaults.
records::Capability cap(std::string connector, std::string tool, std::string description) {
  records::Capability c;
  c.connector_id = std::move(connector);
  c.tool_name = std::move(tool);
  c.description = std::move(description);
  return c;
}

TEST(ModelUtilsTest, ContentAndSchemaHelpers) {
  EXPECT_EQ(normalize_input_schema(nullptr), nlohmann::json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(normalize_input_schema(nlohmann::json::array()),
            nlohmann::json::parse(R"({"type":"object","properties":{}})"));
  // An empty object is already an object, so it comes back without "type" or "properties" being
  // added.
  EXPECT_EQ(normalize_input_schema(nlohmann::json::object()), nlohmann::json::object());
  // The parts give "a", nothing, "b" and "c"; the last falls back to "delta" because its "text" is
  // a number.
  auto content = nlohmann::json::parse(R"([{"text":"a"},{"x":1},{"delta":"b"},{"text":5,"delta":"c"}])");
  EXPECT_EQ(join_content_text(content), "abc");
  EXPECT_EQ(collect_message_content_texts({nlohmann::json::parse(R"({"content":[{"text":"t"}]})"),
                                           nlohmann::json::parse(R"({"content":"s"})")}),
            std::vector<std::string>{"t"});
  auto blocks = nlohmann::json::parse(R"([{"type":"tool_use"},{"type":"text","text":"x"}])");
  ASSERT_NE(first_text_block(blocks), nullptr);
  EXPECT_EQ((*first_text_block(blocks))["text"], "x");
}

TEST(ModelUtilsTest, CapabilitySearchAndLookup) {
  std::vector<records::Capability> caps = {cap("c1", "get_quote", "Latest QUOTE for a symbol"),
                                           cap("c2", "chart_snapshot", "Image"),
                                           cap("c1", "place", "Order")};
  // The first capability matches by name and by its lowered description, yet is listed once.
  auto found = search_capabilities_by_text(caps, "quote");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].tool_name, "get_quote");
  EXPECT_EQ(search_capabilities_by_text(caps, "snap").size(), 1u);
  EXPECT_EQ(search_capabilities_by_text(caps, "").size(), 3u);
  // No capability has connector c9, so that triple is dropped. The description "Order" shows that
  // the record comes from the catalog, since the triple's own description is empty.
  auto calls = capability_for_call({{"c1", "place", ""}, {"c9", "place", ""}}, caps);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].description, "Order");
}

TEST(ModelUtilsTest, SmallScans) {
  // "Symbol: X" is passed over for its capital S, which leaves the later strategy line as the
  // first match.
  EXPECT_EQ(find_symbol_or_strategy_line({"note", "Symbol: X", "strategy: mean reversion"}),
            "strategy: mean reversion");
  EXPECT_FALSE(find_symbol_or_strategy_line({"Symbol: X"}));
  EXPECT_TRUE(list_contains_str({"a", "B"}, "B"));
  EXPECT_FALSE(list_contains_str({"a", "B"}, "b"));
  EXPECT_EQ(judge_dimension_name(JudgeDimension::kHallucination), "Hallucination");
}

}  // namespace
}  // namespace korvend::core
