#include "daemon/src/outbox/outbox.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/clock.hpp"
#include "core/src/tools/permission_rules.hpp"
#include "daemon/src/store/outbox.hpp"
#include "daemon/src/store/testing.hpp"
#include "daemon/src/tools/kill_switch.hpp"
#include "tests/support/write_fault.hpp"

namespace korvend::daemon {
namespace {

using Json = nlohmann::json;
using store::testing::TempDir;

constexpr char kRuleValue[] =
    R"({"args_pattern":{"query":"x"},"tool_name":"memory__memory_search"})";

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
  Json rules() const {
    Json document = Json::parse(text());
    return document["agent"].value("permission_allow_rules", Json::array());
  }
  void owe(const std::string& kind, const Json& payload) {
    ASSERT_TRUE(store::with_connection(store, [&](store::Connection& conn) {
      return store::owe_effect(conn, kind, payload, now_ms());
    }));
  }
  void owe_rule() { owe(kAlwaysRuleEffect, Json::parse(kRuleValue)); }
  void sql(const std::string& text) {
    ASSERT_TRUE(store::with_connection(
        store, [&](store::Connection& conn) { return conn.execute_batch(text); }));
  }
  std::vector<store::OwedEffect> owed() {
    Result<std::vector<store::OwedEffect>> rows =
        store::with_connection(store, store::list_owed_effects);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<store::OwedEffect>{};
  }
  std::vector<std::string> owed_kinds() {
    std::vector<std::string> kinds;
    for (const store::OwedEffect& effect : owed()) kinds.push_back(effect.kind);
    return kinds;
  }
  TempDir tmp;
  store::Store store;
  const settings::ToolAllowRule rule{.tool_name = "memory__memory_search",
                                     .args_pattern = {{"query", "x"}}};
};

// Only `permission_allow_rules` changes: every other key of the file and
// of its `agent` object stays as the user wrote it, keys no daemon knows
// and defaults left out included. Carried out twice, the rule is listed
// once; a missing file gets a file with the rule alone.
TEST_F(OutboxTest, AnAlwaysRuleChangesOnlyTheRuleList) {
  const Json before = Json::parse(R"({
    "llm": {"regular": {"api_key": "k", "model": "m", "my_label": "desk"}},
    "agent": {"max_tool_calls": 7, "team_note": {"owner": "ops"},
              "permission_allow_rules": [{"tool_name": "memory__memory_write"}]},
    "my_own_section": [1, 2, 3]
  })");
  write(before.dump(2));
  owe_rule();
  owe_rule();
  ASSERT_TRUE(carry_out_owed_effects(store, tmp.path()));
  EXPECT_TRUE(owed().empty());
  Json after = Json::parse(text());
  EXPECT_EQ(after["agent"]["permission_allow_rules"],
            Json::parse(R"([{"args_pattern":null,"tool_name":"memory__memory_write"},)" +
                        std::string(kRuleValue) + "]"));
  after["agent"].erase("permission_allow_rules");
  Json expected = before;
  expected["agent"].erase("permission_allow_rules");
  EXPECT_EQ(after, expected);

  std::filesystem::remove(settings_path());
  owe_rule();
  ASSERT_TRUE(carry_out_owed_effects(store, tmp.path()));
  EXPECT_EQ(Json::parse(text()), Json::parse(R"({"agent":{"permission_allow_rules":[)" +
                                             std::string(kRuleValue) + "]}}"));
}

// A file that cannot take the rule is left exactly as it was, and says so
// before any decision is made; the rule stays owed.
TEST_F(OutboxTest, AnUnreadableSettingsFileIsLeftAlone) {
  for (std::string bad : {R"({"llm":{"regular":{"api_key":"k"}},)", R"([1,2])",
                          R"({"llm":{},"agent":{"max_tool_calls":"many"}})"}) {
    SCOPED_TRACE(bad);
    write(bad);
    EXPECT_FALSE(settings_can_take_rule(tmp.path()));
    owe_rule();
    CarriedOut carried = carry_out_owed_effects_reporting(store, tmp.path());
    EXPECT_FALSE(carried.status);
    EXPECT_EQ(carried.left_owed.size(), 1u);
    EXPECT_EQ(text(), bad);
    sql("DELETE FROM outbox");
  }
  std::filesystem::remove(settings_path());
  EXPECT_TRUE(settings_can_take_rule(tmp.path()));
}

// The outbox's effects are carried out oldest first and dropped once done;
// one that cannot be carried out keeps its row (and names its error) while
// the others go on, and is done by a later carrying out.
TEST_F(OutboxTest, OwedEffectsAreCarriedOutOnceAndKeptUntilTheyAre) {
  owe(kAlwaysRuleEffect, Json::parse(kRuleValue));
  owe("written_by_a_newer_daemon", Json::object());
  owe(kAlwaysRuleEffect,
      Json::parse(R"({"args_pattern":null,"tool_name":"memory__memory_write"})"));
  write("[1,2]");
  CarriedOut first = carry_out_owed_effects_reporting(store, tmp.path());
  ASSERT_FALSE(first.status);
  EXPECT_EQ(first.status.error().message(), "settings.json does not hold a JSON object");
  EXPECT_EQ(first.left_owed.size(), 3u);
  EXPECT_EQ(owed_kinds(), (std::vector<std::string>{kAlwaysRuleEffect, "written_by_a_newer_daemon",
                                                    kAlwaysRuleEffect}));
  std::filesystem::remove(settings_path());
  Status second = carry_out_owed_effects(store, tmp.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "unknown owed effect written_by_a_newer_daemon");
  EXPECT_EQ(owed_kinds(), std::vector<std::string>{"written_by_a_newer_daemon"});
  EXPECT_EQ(rules(), Json::parse("[" + std::string(kRuleValue) +
                                 R"(,{"args_pattern":null,"tool_name":"memory__memory_write"}])"));
}

// A row whose drop the store refuses stays, marked: the rule is in the
// file and not owed (no `left_owed`), and a rule the user then removes, by
// the rules route or by hand, is never written back by a later carrying
// out, nor once the store takes the drop.
TEST_F(OutboxTest, ARuleTheUserRemovedAfterARefusedDropStaysRemoved) {
  struct Removal {
    const char* name;
    void (*remove)(OutboxTest&);
  };
  const Removal removals[] = {
      {"route",
       [](OutboxTest& t) {
         EXPECT_EQ(tools::delete_permission_rules(t.tmp.path(), t.rule.tool_name).removed, 1u);
       }},
      {"hand", [](OutboxTest& t) { t.write(R"({"agent":{"max_tool_calls":7}})"); }},
  };
  for (const Removal& removal : removals) {
    SCOPED_TRACE(removal.name);
    write(R"({"agent":{"max_tool_calls":7}})");
    sql("CREATE TRIGGER refuse_drop BEFORE DELETE ON outbox "
        "BEGIN SELECT RAISE(ABORT, 'drop refused'); END");
    owe_rule();
    CarriedOut carried = carry_out_owed_effects_reporting(store, tmp.path());
    ASSERT_FALSE(carried.status);
    EXPECT_NE(carried.status.error().message().find("drop refused"), std::string::npos);
    EXPECT_TRUE(carried.left_owed.empty());
    EXPECT_EQ(rules(), Json::parse("[" + std::string(kRuleValue) + "]"));
    ASSERT_EQ(owed().size(), 1u);
    EXPECT_TRUE(owed()[0].under_way.has_value());

    removal.remove(*this);
    EXPECT_TRUE(carry_out_owed_effects_reporting(store, tmp.path()).left_owed.empty());
    EXPECT_EQ(rules(), Json::array());
    sql("DROP TRIGGER refuse_drop");
    ASSERT_TRUE(carry_out_owed_effects(store, tmp.path()));
    EXPECT_TRUE(owed().empty());
    EXPECT_EQ(rules(), Json::array());
    EXPECT_EQ(Json::parse(text())["agent"]["max_tool_calls"], 7);
  }
}

// A marked row (a stop came after its mark) is written only when the file
// is still as its mark says: else the write happened, or the user changed
// the file since, and the decision is done.
TEST_F(OutboxTest, AMarkedRuleIsWrittenOnlyOnTheFileItsMarkSaw) {
  const std::string file = R"({"agent":{"max_tool_calls":7}})";
  struct Case {
    const char* name;
    // Between the mark and the carrying out: what happens to the file.
    void (*meanwhile)(OutboxTest&, const std::string& file);
    bool written;
  };
  const Case cases[] = {
      {"as marked", [](OutboxTest&, const std::string&) {}, true},
      {"rewritten with other bytes",
       [](OutboxTest& t, const std::string& file) { t.write(file + " "); }, false},
      // Bytes as they were, the file replaced: what an editor leaves that
      // takes out again a rule's key the daemon added.
      {"replaced with the same bytes",
       [](OutboxTest& t, const std::string& file) {
         std::filesystem::path other = t.tmp.path() / "edited.json";
         std::ofstream(other) << file;
         std::filesystem::rename(other, t.settings_path());
       },
       false},
      {"deleted",
       [](OutboxTest& t, const std::string&) { std::filesystem::remove(t.settings_path()); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(file);
    owe_rule();
    Result<std::string> mark = settings_fingerprint(tmp.path());
    ASSERT_TRUE(mark);
    sql("UPDATE outbox SET under_way = '" + *mark + "'");
    c.meanwhile(*this, file);
    ASSERT_TRUE(carry_out_owed_effects(store, tmp.path()));
    EXPECT_TRUE(owed().empty());
    if (!std::filesystem::exists(settings_path())) continue;  // deleted, and left so
    EXPECT_EQ(rules(),
              c.written ? Json::parse("[" + std::string(kRuleValue) + "]") : Json::array());
  }
}

// A mark the store refuses writes nothing: the rule stays owed, unmarked,
// and is written once the store takes the mark. A file write that fails
// takes the mark off again, so that a later change of the file by another
// writer is not taken for the rule's write.
TEST_F(OutboxTest, ARuleIsWrittenOnlyAfterItsMarkAndNotLostToAFailedWrite) {
  write(R"({"agent":{}})");
  sql("CREATE TRIGGER refuse_mark BEFORE UPDATE ON outbox "
      "BEGIN SELECT RAISE(ABORT, 'mark refused'); END");
  owe_rule();
  CarriedOut refused = carry_out_owed_effects_reporting(store, tmp.path());
  ASSERT_EQ(refused.left_owed.size(), 1u);
  EXPECT_EQ(refused.left_owed.begin()->second.message().rfind(
                "the rule's write could not be marked in the store: ", 0),
            0u);
  EXPECT_NE(refused.left_owed.begin()->second.message().find("mark refused"), std::string::npos);
  EXPECT_EQ(text(), R"({"agent":{}})");
  ASSERT_EQ(owed().size(), 1u);
  EXPECT_FALSE(owed()[0].under_way);
  sql("DROP TRIGGER refuse_mark");

  {
    korvend::testing::WriteFaultOptions full;
    full.path_part = "settings.json";
    korvend::testing::FileWriteFault fault(full);
    CarriedOut failed = carry_out_owed_effects_reporting(store, tmp.path());
    ASSERT_EQ(failed.left_owed.size(), 1u);
    EXPECT_NE(failed.left_owed.begin()->second.message().find("No space left on device"),
              std::string::npos);
  }
  EXPECT_EQ(text(), R"({"agent":{}})");
  ASSERT_EQ(owed().size(), 1u);
  EXPECT_FALSE(owed()[0].under_way);

  // Another writer changes the file before the next carrying out.
  settings::ToolAllowRule other{.tool_name = "memory__memory_write", .args_pattern = nullptr};
  ASSERT_EQ(tools::add_permission_rule(tmp.path(), other).kind, tools::RuleChange::Kind::kDone);
  ASSERT_TRUE(carry_out_owed_effects(store, tmp.path()));
  EXPECT_TRUE(owed().empty());
  EXPECT_EQ(rules(), Json::parse(R"([{"args_pattern":null,"tool_name":"memory__memory_write"},)" +
                                 std::string(kRuleValue) + "]"));
}

// A rule found listed already is done; its row is marked before the drop,
// so a drop the store refuses does not bring the rule back once the user
// removed it.
TEST_F(OutboxTest, ARuleFoundListedIsNotWrittenBackAfterARefusedDrop) {
  write(std::string(R"({"agent":{"permission_allow_rules":[)") + kRuleValue + "]}}");
  sql("CREATE TRIGGER refuse_drop BEFORE DELETE ON outbox "
      "BEGIN SELECT RAISE(ABORT, 'drop refused'); END");
  owe_rule();
  CarriedOut carried = carry_out_owed_effects_reporting(store, tmp.path());
  EXPECT_FALSE(carried.status);
  EXPECT_TRUE(carried.left_owed.empty());
  EXPECT_EQ(tools::delete_permission_rules(tmp.path(), rule.tool_name).removed, 1u);
  sql("DROP TRIGGER refuse_drop");
  ASSERT_TRUE(carry_out_owed_effects(store, tmp.path()));
  EXPECT_TRUE(owed().empty());
  EXPECT_EQ(rules(), Json::array());
}

// A kill switch change's file is written by the change itself, in the order
// of the changes, or by start-up: any other carrying out leaves it owed and
// the file untouched.
TEST_F(OutboxTest, AnOwedKillSwitchFileIsLeftToItsOwnCarrier) {
  owe(kKillSwitchFileEffect, {{"armed", true}});
  EXPECT_TRUE(carry_out_owed_effects(store, tmp.path()));
  EXPECT_EQ(owed_kinds(), std::vector<std::string>{kKillSwitchFileEffect});
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "kill_switch.json"));
}

}  // namespace
}  // namespace korvend::daemon
