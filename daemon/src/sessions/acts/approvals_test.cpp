/*
 * Checks how a pending action is judged for trading and what an approval scope leaves in
 * ApprovalGrants. action_of builds the actions in memory, so no store is opened. The first test
 * puts each action to is_trading_pending_action and always_rule_for_action and expects opposite
 * answers. The second starts each case from empty grants and counts what grant_session_scope
 * wrote.
 */
#include "daemon/src/sessions/acts/approvals.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "daemon/src/store/testing.hpp"
#include "daemon/src/tools/approval_grants.hpp"

namespace korvend::daemon {
namespace {

using Json = nlohmann::json;
using store::testing::TempDir;

store::PendingAction action_of(std::string session_id, std::string tool_name, Json snapshot,
                               Json args = {{"query", "x"}}) {
  store::PendingAction action;
  action.id = "p1";
  action.session_id = std::move(session_id);
  action.tool_name = std::move(tool_name);
  action.capability_snapshot = std::move(snapshot);
  action.args = std::move(args);
  return action;
}

TEST(ApprovalsTest, TradingGuard) {
  struct Case {
    std::string tool;
    Json snapshot;
    bool trading;
  };
  // Either sign is enough: place_order is trading by its name although its risk is "read",
  // broker__sell even with an empty snapshot, and memory_search only through the risk
  // "trading_denied". A snapshot that is null, has no risk or holds it in an array does not count
  // as trading.
  const Case cases[] = {
      {"memory_search", {{"risk", "read"}}, false},
      {"memory_search", {{"risk", "trading_denied"}}, true},
      {"place_order", {{"risk", "read"}}, true},
      {"broker__sell", Json::object(), true},
      {"memory_search", {{"raw", "{not json"}}, false},
      {"memory_search", {{"risk", Json::array({"trading_denied"})}}, false},
      {"memory_search", nullptr, false},
  };
  for (const Case& c : cases) {
    store::PendingAction action = action_of("s1", c.tool, c.snapshot);
    EXPECT_EQ(is_trading_pending_action(action), c.trading) << c.tool << " " << c.snapshot;
    std::optional<settings::ToolAllowRule> rule = always_rule_for_action(action);
    // A trading action must yield no rule, so that no standing approval can cover it.
    EXPECT_EQ(rule.has_value(), !c.trading) << c.tool << " " << c.snapshot;
    if (rule) {
      EXPECT_EQ(rule->tool_name, c.tool);
      // The rule is tied to the exact arguments of the call, here {"query": "x"}, and not to the
      // tool as a whole.
      EXPECT_EQ(rule->args_pattern, action.args);
    }
  }
}

// What each scope leaves in the in-memory grants, applied twice: the second
// grant of an equal rule adds nothing.
TEST(ApprovalsTest, SessionGrantsByScope) {
  struct Case {
    ApprovalScope scope;
    std::string session_id;
    Json snapshot;
    size_t rules;    // rules granted to the session
    bool allow_all;  // the session allowed everything
  };
  const Json read = {{"risk", "read"}};
  const Json trading = {{"risk", "trading_denied"}};
  // An empty session id or a trading action gets nothing under either session scope. kSessionAll
  // sets the allow-all mark without adding a rule, and kAlways leaves nothing in these grants.
  const Case cases[] = {
      {ApprovalScope::kOnce, "s1", read, 0, false},
      {ApprovalScope::kSession, "s1", read, 1, false},
      {ApprovalScope::kSession, "s1", trading, 0, false},
      {ApprovalScope::kSession, "", read, 0, false},
      {ApprovalScope::kSessionAll, "s1", read, 0, true},
      {ApprovalScope::kSessionAll, "s1", trading, 0, false},
      {ApprovalScope::kSessionAll, "", read, 0, false},
      {ApprovalScope::kAlways, "s1", read, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(korvend::json::enum_name(c.scope)) + " '" + c.session_id + "' " +
                 c.snapshot.dump());
    ApprovalGrants grants;
    store::PendingAction action = action_of(c.session_id, "memory__memory_search", c.snapshot);
    grant_session_scope(grants, action, c.scope);
    grant_session_scope(grants, action, c.scope);
    size_t rules = 0;
    // Goes through the rules of all sessions, so that a rule filed under a wrong id fails the case
    // too.
    for (const auto& [session, list] : grants.all_session_rules()) {
      EXPECT_EQ(session, c.session_id);
      rules += list.size();
    }
    EXPECT_EQ(rules, c.rules);
    EXPECT_EQ(grants.allows_all(c.session_id), c.allow_all);
    EXPECT_EQ(grants.allow_all_sessions().size(), c.allow_all ? 1u : 0u);
  }

  // Another call of the same tool is a rule of its own.
  ApprovalGrants grants;
  grant_session_scope(grants, action_of("s1", "t", Json::object(), {{"a", 1}}),
                      ApprovalScope::kSession);
  grant_session_scope(grants, action_of("s1", "t", Json::object(), {{"a", 2}}),
                      ApprovalScope::kSession);
  ASSERT_EQ(grants.session_rules("s1").size(), 2u);
  EXPECT_EQ(grants.session_rules("s1")[1].args_pattern, Json({{"a", 2}}));
}

}  // namespace
}  // namespace korvend::daemon
