/*
 * Table and example tests for the handoff helpers: which source supplies the connector id, how the
 * gateway URL is derived, and what the sender's package and the receiver's task of a transfer
 * contain. The helpers are called directly on plain values, so no set-up is needed.
 */
#include "core/src/subagents/handoff.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace korvend::subagents {
namespace {

using Json = nlohmann::json;

TEST(HandoffConnectorIdTest, BodyThenEnvironment) {
  struct Case {
    Json body;
    std::optional<std::string_view> env;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"connector", "  mcp_gw_s  "}}, std::nullopt, "mcp_gw_s"},
      {{{"connector_id", "a"}, {"connector", "b"}}, std::nullopt, "a"},
      // A present connector_id decides, even when it is not usable.
      {{{"connector_id", nullptr}, {"connector", "b"}}, std::nullopt, std::nullopt},
      {{{"connector_id", " "}, {"connector", "b"}}, " env ", "env"},
      {{{"connector", 5}}, std::nullopt, std::nullopt},
      {Json::array({"x"}), "e", "e"},
      {Json::object(), "  ", std::nullopt},
  };
  for (const Case& c : cases) {
    // Prints the body on a mismatch, as the rows have no names.
    EXPECT_EQ(handoff_connector_id(c.body, c.env), c.expected) << c.body;
  }
}

TEST(StrategyGatewayUrlTest, ReplacesTheMcpPath) {
  // The rows fix the order of the steps: trailing slashes go first, then a single "/mcp". So
  // "/mcp///" vanishes, "/mcp/mcp" keeps its first half and "/xmcp" is left alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h:1/mcp/", "http://h:1/api/strategy/handoff/execute"},
      {"http://h:1/mcp", "http://h:1/api/strategy/handoff/execute"},
      {"http://h:1/mcp///", "http://h:1/api/strategy/handoff/execute"},
      {"http://h:1/base/", "http://h:1/base/api/strategy/handoff/execute"},
      {"http://h:1/mcp/mcp", "http://h:1/mcp/api/strategy/handoff/execute"},
      {"http://h:1/xmcp", "http://h:1/xmcp/api/strategy/handoff/execute"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(strategy_gateway_url(url), expected) << url;
}

TEST(TransferTest, SenderPackageAndReceiverTask) {
  // The confidence of 1.7 lies above the range on purpose and must come out as 1; -0.2 below tests
  // the other end. The typed input lists `b` before `a` to show that the prompt sorts the keys.
  HandoffTransfer transfer{
      "planner", "executor", Json{{"b", 1}, {"a", "x"}}, records::HistoryNone{}, 1.7, "why"};
  records::HandoffPackage sender = transfer_sender_package(transfer);
  EXPECT_EQ(sender.task_id, "planner");
  EXPECT_EQ(sender.summary, "why");
  EXPECT_EQ(static_cast<double>(sender.confidence), 1.0);
  transfer.confidence = -0.2;
  EXPECT_EQ(static_cast<double>(transfer_sender_package(transfer).confidence), 0.0);

  records::AgentTask task = transfer_receiver_task(transfer);
  EXPECT_EQ(task.id, "transfer:executor");
  EXPECT_EQ(task.role, "executor");
  EXPECT_EQ(task.prompt,
            "You are receiving a control-transfer handoff from agent `planner`.\n\nContext:\n"
            "{\n  \"a\": \"x\",\n  \"b\": 1\n}");
  EXPECT_EQ(task.memory_namespace, "handoff:executor");
  // From here on the members are ones transfer_receiver_task does not set, so they hold the
  // defaults of AgentTask.
  EXPECT_EQ(task.context_budget_tokens, 8000u);
  EXPECT_TRUE(task.allowed_tools.empty());
  EXPECT_EQ(task.handoff_schema, records::default_handoff_schema());
}

}  // namespace
}  // namespace korvend::subagents
