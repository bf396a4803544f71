#include "core/src/planner/capability_selection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korvend::planner {
namespace {

using records::Capability;

Capability cap(std::string connector, std::string tool, std::string id,
               std::string description = "") {
  Capability c;
  c.connector_id = std::move(connector);
  c.tool_name = std::move(tool);
  c.id = std::move(id);
  c.description = std::move(description);
  return c;
}

std::vector<std::string> ids(const std::vector<Capability>& caps) {
  std::vector<std::string> out;
  for (const Capability& c : caps) out.push_back(c.id);
  return out;
}

// `count` fillers named so that none matches the queries below, in reverse
// key order so sorting shows.
std::vector<Capability> catalog(size_t count) {
  std::vector<Capability> caps;
  for (size_t i = count; i > 0; --i) {
    caps.push_back(cap("zz", fmt::format("filler_{:03}", i), fmt::format("f{:03}", i), "x"));
  }
  return caps;
}

TEST(CapabilitySelectionTest, SmallCatalogsAreOfferedWholeAndUnsorted) {
  std::vector<Capability> caps = catalog(50);
  EXPECT_EQ(select_planner_capabilities(caps, "anything"), caps);
}

TEST(CapabilitySelectionTest, LargeCatalogsAreNarrowedByTheQuery) {
  std::vector<Capability> caps = catalog(49);
  caps.push_back(cap("broker", "buy_stock", "b2", "Place a purchase"));
  caps.push_back(cap("broker", "buy_stock", "b1", "second record of one tool"));
  caps.push_back(cap("alpha", "quote", "q1", "Latest price of AAPL"));
  caps.push_back(cap("cn", "order", "o1", "下单并确认"));
  ASSERT_GT(caps.size(), kMaxPlannerCapabilities);

  // The whole query does not match; its terms do (lower-cased when matched),
  // each tool once, standing for its first record, in key order.
  EXPECT_EQ(ids(select_planner_capabilities(caps, "BUY AAPL")),
            (std::vector<std::string>{"q1", "b2"}));
  // A whole-query match skips the terms.
  EXPECT_EQ(ids(select_planner_capabilities(caps, "  latest PRICE ")),
            (std::vector<std::string>{"q1"}));
  // Non-ASCII words match through their runs of 2 and 3 characters.
  EXPECT_EQ(ids(select_planner_capabilities(caps, "请帮我下单平仓")),
            (std::vector<std::string>{"o1"}));
  // Nothing matches: the first 50 of the whole catalog in key order.
  std::vector<Capability> fallback = select_planner_capabilities(caps, "zzzz-nothing");
  ASSERT_EQ(fallback.size(), 50u);
  EXPECT_EQ(fallback[0].id, "q1");
  // Sorted by id too, and not reduced to one per tool.
  EXPECT_EQ(fallback[1].id, "b1");
  EXPECT_EQ(fallback[2].id, "b2");
  EXPECT_EQ(fallback[3].id, "o1");
  EXPECT_EQ(fallback[4].id, "f001");
  EXPECT_EQ(fallback[49].id, "f046");
}

TEST(CapabilitySelectionTest, QueryTerms) {
  EXPECT_EQ(capability_query_terms("BUY AAPL, go"), (std::vector<std::string>{"BUY", "AAPL"}));
  EXPECT_EQ(capability_query_terms("下单平仓"),
            (std::vector<std::string>{"下单平仓", "下单", "单平", "平仓", "下单平", "单平仓"}));
  EXPECT_EQ(capability_query_terms("a-b_c x.y 日"), (std::vector<std::string>{"a-b_c"}));
  EXPECT_EQ(capability_query_terms("café"),
            (std::vector<std::string>{"café", "ca", "af", "fé", "caf", "afé"}));
  EXPECT_TRUE(capability_query_terms("").empty());
}

TEST(CapabilitySelectionTest, LastUserText) {
  using chat::MessageRole;
  using chat::SessionMessage;
  std::vector<SessionMessage> messages(3);
  messages[0].role = MessageRole::kUser;
  messages[0].text = "first";
  messages[1].role = MessageRole::kUser;
  messages[1].text = "second";
  messages[2].role = MessageRole::kAssistant;
  messages[2].text = "answer";
  EXPECT_EQ(last_user_text(messages), "second");
  EXPECT_EQ(last_user_text({}), "");
}

}  // namespace
}  // namespace korvend::planner
