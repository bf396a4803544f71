/*
 * Tests which pending tool calls count as trading, what each approval scope leaves in the
 * in-memory grants, and how an always-allow rule is written to settings.json and taken back. The
 * trading and scope tests are tables run over hand-built pending actions. The settings tests share
 * a fixture with a temporary directory and one rule. They judge a save by reading the file again,
 * so what counts is the content on disk and not just the returned status.
 */
#include "daemon/src/sessions/approvals.hpp"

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

// Sets only the fields these tests depend on. The id is the same for each action, so no test here
// may tell two actions apart by it.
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
  // Either sign is enough: a risk of exactly the string "trading_denied", or a trading tool name.
  // So place_order is trading even with the risk "read", and broker__sell even with an empty
  // snapshot. The same word inside an array does not count, and a snapshot that is null or holds
  // only raw text must be accepted as not trading.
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
    // A trading call must yield no always rule, and any other call must yield one. The two
    // functions have to agree on each row.
    EXPECT_EQ(rule.has_value(), !c.trading) << c.tool << " " << c.snapshot;
    if (rule) {
      EXPECT_EQ(rule->tool_name, c.tool);
      // The rule carries the call's full arguments, so it covers this call and not the tool as a
      // whole.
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
  // Neither kOnce nor kAlways leaves anything in memory. Both session scopes refuse a trading call
  // and an empty session id, so nothing is filed under "".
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
    // Counting over all sessions, and not just the expected one, also catches a rule filed under
    // the wrong session.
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
  // Index 1 is the later grant, so the list keeps the order in which the rules were granted.
  EXPECT_EQ(grants.session_rules("s1")[1].args_pattern, Json({{"a", 2}}));
}

// GoogleTest builds a new fixture for each test, so settings.json does not exist until the test or
// the code under test writes it.
struct AlwaysRuleTest : ::testing::Test {
  std::filesystem::path settings_path() const { return tmp.path() / "settings.json"; }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next call reads it.
  void write(const std::string& text) const { std::ofstream(settings_path()) << text; }
  // Gives an empty string when the file is missing. Json::parse throws on that, so a test that
  // parses the result also proves that the file exists.
  std::string text() const {
    std::ifstream in(settings_path());
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  TempDir tmp;
  const settings::ToolAllowRule rule{.tool_name = "memory__memory_search",
                                     .args_pattern = {{"query", "x"}}};
};

TEST_F(AlwaysRuleTest, AddsTheRuleOnceAndKeepsTheRestOfTheFile) {
  write(R"({"llm":{"regular":{"api_key":"k","model":"m"}},"agent":{"max_tool_calls":7}})");
  ASSERT_TRUE(persist_always_rule(tmp.path(), rule));
  ASSERT_TRUE(persist_always_rule(tmp.path(), rule));
  Json document = Json::parse(text());
  // The llm section must come back with just the members it had, although the agent section gains
  // its defaults.
  EXPECT_EQ(document["llm"], Json::parse(R"({"regular":{"api_key":"k","model":"m"}})"));
  EXPECT_EQ(document["agent"]["max_tool_calls"], 7);
  EXPECT_EQ(document["agent"]["pending_ttl_seconds"], 3600);  // written whole
  EXPECT_EQ(document["agent"]["permission_allow_rules"],
            Json::parse(R"([{"args_pattern":{"query":"x"},"tool_name":"memory__memory_search"}])"));
}

TEST_F(AlwaysRuleTest, AMissingFileGetsTheRule) {
  ASSERT_TRUE(persist_always_rule(tmp.path(), rule));
  EXPECT_EQ(Json::parse(text())["agent"]["permission_allow_rules"].size(), 1u);
}

// A file that cannot take the rule is left exactly as it was.
TEST_F(AlwaysRuleTest, AnUnreadableFileIsLeftAlone) {
  // Three ways to be unusable: JSON cut off before its end, a top level that is not an object, and
  // a known setting of the wrong type.
  for (std::string bad : {R"({"llm":{"regular":{"api_key":"k"}},)", R"([1,2])",
                          R"({"llm":{},"agent":{"max_tool_calls":"many"}})"}) {
    write(bad);
    Status persisted = persist_always_rule(tmp.path(), rule);
    EXPECT_FALSE(persisted) << bad;
    // Compares the raw text, since the first case cannot be parsed and a mere reformatting would
    // also count as a change.
    EXPECT_EQ(text(), bad);
  }
}

// An approval whose commit fails takes its rule back: the file as it was
// when nobody wrote it since, else only the rule goes and what another
// writer changed meanwhile stays. A rule already listed before is not the
// save's to take back.
TEST_F(AlwaysRuleTest, TakingBackARuleLeavesWhatOthersWrote) {
  const Json other{{"args_pattern", nullptr}, {"tool_name", "memory__memory_write"}};
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    bool written_between;
    Json rules_after;  // permission_allow_rules once taken back
  };
  // With no file before, the file stays behind as an empty object and is not removed. The null in
  // rules_after is a filler, as that member is read only when another writer came between.
  for (const Case& c : std::vector<Case>{
           {"untouched", R"({"agent":{"max_tool_calls":7},"llm":{}})", false, nullptr},
           {"no file before", std::nullopt, false, nullptr},
           {"another writer between", R"({"llm":{}})", true, Json::array({other})},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the file of the previous case has to go first.
    std::filesystem::remove(settings_path());
    if (c.before) write(*c.before);
    Result<std::optional<AlwaysRuleSave>> saved = add_always_rule(tmp.path(), rule);
    // The outer result tells whether the save worked, the inner optional whether it added the
    // rule.
    ASSERT_TRUE(saved && *saved);
    if (c.written_between) {
      Json document = Json::parse(text());
      // The list is now the saved rule followed by the other one, and taking back must remove the
      // first and keep the second.
      document["agent"]["permission_allow_rules"].push_back(other);
      document["llm"] = {{"regular", {{"model", "m"}}}};
      write(document.dump());
    }
    ASSERT_TRUE(take_back_always_rule(tmp.path(), **saved));
    Json now = Json::parse(text());
    if (c.written_between) {
      EXPECT_EQ(now["agent"]["permission_allow_rules"], c.rules_after);
      EXPECT_EQ(now["llm"], Json::parse(R"({"regular":{"model":"m"}})"));
    } else {
      EXPECT_EQ(now, c.before ? Json::parse(*c.before) : Json::object());
    }
    // Taken back twice: nothing left to take.
    ASSERT_TRUE(take_back_always_rule(tmp.path(), **saved));
    EXPECT_EQ(Json::parse(text()), now);
  }

  // Listed before the save: nothing to take back.
  ASSERT_TRUE(persist_always_rule(tmp.path(), rule));
  Result<std::optional<AlwaysRuleSave>> again = add_always_rule(tmp.path(), rule);
  ASSERT_TRUE(again);
  // A success that holds no save: the rule was there already, so the caller gets nothing it could
  // take back.
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace korvend::daemon
