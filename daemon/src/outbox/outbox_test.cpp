#include "daemon/src/outbox/outbox.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/clock.hpp"
#include "daemon/src/store/outbox.hpp"
#include "daemon/src/store/testing.hpp"

namespace korvend::daemon {
namespace {

using Json = nlohmann::json;
using store::testing::TempDir;

struct OutboxTest : ::testing::Test {
  OutboxTest() { store.set_path(tmp.path() / "korvend.sqlite"); }
  std::filesystem::path settings_path() const { return tmp.path() / "settings.json"; }
  void write(const std::string& text) const { std::ofstream(settings_path()) << text; }
  std::string text() const {
    std::ifstream in(settings_path());
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void owe(const std::string& kind, const Json& payload) {
    ASSERT_TRUE(store::with_connection(store, [&](store::Connection& conn) {
      return store::owe_effect(conn, kind, payload, now_ms());
    }));
  }
  std::vector<std::string> owed_kinds() {
    Result<std::vector<store::OwedEffect>> owed =
        store::with_connection(store, store::list_owed_effects);
    std::vector<std::string> kinds;
    if (owed) {
      for (const store::OwedEffect& effect : *owed) kinds.push_back(effect.kind);
    }
    return kinds;
  }
  TempDir tmp;
  store::Store store;
  const settings::ToolAllowRule rule{.tool_name = "memory__memory_search",
                                     .args_pattern = {{"query", "x"}}};
};

TEST_F(OutboxTest, AnAlwaysRuleIsAddedOnceAndTheRestOfTheFileKept) {
  write(R"({"llm":{"regular":{"api_key":"k","model":"m"}},"agent":{"max_tool_calls":7}})");
  EXPECT_EQ(add_always_rule(tmp.path(), rule), true);
  EXPECT_EQ(add_always_rule(tmp.path(), rule), false);
  Json document = Json::parse(text());
  EXPECT_EQ(document["llm"], Json::parse(R"({"regular":{"api_key":"k","model":"m"}})"));
  EXPECT_EQ(document["agent"]["max_tool_calls"], 7);
  EXPECT_EQ(document["agent"]["pending_ttl_seconds"], 3600);  // written whole
  EXPECT_EQ(document["agent"]["permission_allow_rules"],
            Json::parse(R"([{"args_pattern":{"query":"x"},"tool_name":"memory__memory_search"}])"));

  std::filesystem::remove(settings_path());
  EXPECT_EQ(add_always_rule(tmp.path(), rule), true);
  EXPECT_EQ(Json::parse(text())["agent"]["permission_allow_rules"].size(), 1u);
}

// A file that cannot take the rule is left exactly as it was, and says so
// before any decision is made.
TEST_F(OutboxTest, AnUnreadableSettingsFileIsLeftAlone) {
  for (std::string bad : {R"({"llm":{"regular":{"api_key":"k"}},)", R"([1,2])",
                          R"({"llm":{},"agent":{"max_tool_calls":"many"}})"}) {
    SCOPED_TRACE(bad);
    write(bad);
    EXPECT_FALSE(settings_can_take_rule(tmp.path()));
    EXPECT_FALSE(add_always_rule(tmp.path(), rule));
    EXPECT_EQ(text(), bad);
  }
  std::filesystem::remove(settings_path());
  EXPECT_TRUE(settings_can_take_rule(tmp.path()));
}

// The outbox's effects are carried out oldest first and dropped once done;
// one that cannot be carried out keeps its row (and names its error) while
// the others go on, and is done by a later carrying out. Carried out twice,
// a rule is listed once.
TEST_F(OutboxTest, OwedEffectsAreCarriedOutOnceAndKeptUntilTheyAre) {
  owe(kAlwaysRuleEffect,
      Json::parse(R"({"args_pattern":{"query":"x"},"tool_name":"memory__memory_search"})"));
  owe("written_by_a_newer_daemon", Json::object());
  owe(kAlwaysRuleEffect,
      Json::parse(R"({"args_pattern":null,"tool_name":"memory__memory_write"})"));
  write("[1,2]");
  Status first = carry_out_owed_effects(store, tmp.path());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "settings.json does not hold a JSON object");
  EXPECT_EQ(owed_kinds(), (std::vector<std::string>{kAlwaysRuleEffect, "written_by_a_newer_daemon",
                                                    kAlwaysRuleEffect}));
  std::filesystem::remove(settings_path());
  ASSERT_TRUE(add_always_rule(tmp.path(), rule));  // carried out before, its row kept
  Status second = carry_out_owed_effects(store, tmp.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "unknown owed effect written_by_a_newer_daemon");
  EXPECT_EQ(owed_kinds(), std::vector<std::string>{"written_by_a_newer_daemon"});
  EXPECT_EQ(Json::parse(text())["agent"]["permission_allow_rules"],
            Json::parse(R"([{"args_pattern":{"query":"x"},"tool_name":"memory__memory_search"},)"
                        R"({"args_pattern":null,"tool_name":"memory__memory_write"}])"));
}

}  // namespace
}  // namespace korvend::daemon
