/*
 * Checks how settings.json is read, serialised and written. The agent cases wrap a JSON text as
 * the `agent` member, read it into AgentSettings and look at fields or at the compact text written
 * back. The file cases work in a temporary directory and check both the returned result and what
 * is on disk afterwards.
 */
#include "core/src/settings/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/src/json_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::settings {
namespace {

nlohmann::json doc(std::string_view agent_json) {
  return nlohmann::json{{"agent", nlohmann::json::parse(agent_json)}};
}

// Compact text of AgentSettings{}, keys sorted. The struct has 18 members, but `embedding_model`
// and `embedding_base_url` are left out while none, which gives 16 keys. A changed default must be
// entered here too.
const std::string kDefaults =
    R"({"agentic_loop":true,"agentic_max_iterations":32,"context_budget_bytes":12000,)"
    R"("goal_decompose":true,"hard_deny_prefixes":["admin_","admin.","system.","internal.",)"
    R"("debug."],"hooks":[],"host_tool_timeout_ms":30000,"max_frontend_local_calls":16,)"
    R"("max_tool_calls":64,"mcp_tool_overrides":{},"mcp_trust":{},"memory_context_limit":5,)"
    R"("pending_ttl_seconds":3600,"permission_allow_rules":[],"token_counter":"cl100k_base",)"
    R"("triage_model":null})";

// Reading has no error to return, so a refused `agent` member is recognised by its text being
// equal to kDefaults.
std::string agent_text(const nlohmann::json& document) {
  return json::compact(agent_settings_to_json(agent_settings_from_json(document)));
}

TEST(SettingsTest, DefaultsSerialiseSortedWithSixteenKeys) {
  nlohmann::json value = agent_settings_to_json(AgentSettings{});
  EXPECT_EQ(value.size(), 16u);
  EXPECT_EQ(json::compact(value), kDefaults);
  EXPECT_EQ(agent_text(nlohmann::json::object()), kDefaults);
  EXPECT_EQ(agent_text(nlohmann::json{{"agent", nullptr}}), kDefaults);
  EXPECT_EQ(agent_text(nlohmann::json::array()), kDefaults);
}

TEST(SettingsTest, InvalidAgentMemberFallsBackToAllDefaults) {
  // Each of these holds one invalid value somewhere; nothing of it survives.
  for (const char* agent : {
           R"({"max_tool_calls":-1,"agentic_loop":false})",
           R"({"max_tool_calls":10.0})",
           R"({"max_tool_calls":"10"})",
           R"({"mcp_tool_overrides":{"x":"confirm"}})",
           R"({"mcp_tool_overrides":{"x":{"kind":"k","execution_policy":"Confirm"}}})",
           R"({"permission_allow_rules":[{"args_pattern":null}]})",
           R"({"mcp_trust":{"s":{}}})",
           R"({"hooks":[{"event":"PreToolUse","action":{"action":"exec","command":"x"}}]})",
           R"({"hooks":[{"event":"PreToolUse","action":{"command":"x"}}]})",
           R"({"hooks":[{"action":{"action":"run_shell","command":"x"}}]})",
           R"({"agentic_loop":false,"agentic_loop":true})",
           R"([true,1,2,3,true,null,"h",1,1,1,null,null,[],[],{},{},[],1,"surplus"])",
           R"("text")",
       }) {
    // Two rows are easy to misread. The object that repeats `agentic_loop` is refused for the
    // duplicate key. The array is refused for its length: members may be given by position, but it
    // holds 19 values for 18 members.
    EXPECT_EQ(agent_text(doc(agent)), kDefaults) << agent;
  }
}

TEST(SettingsTest, ReadsKnownKeysAndKeepsDefaultsForTheRest) {
  AgentSettings s = agent_settings_from_json(doc(R"({"max_tool_calls":10,"unknown":[1]})"));
  EXPECT_EQ(s.max_tool_calls, 10u);
  EXPECT_TRUE(s.agentic_loop);
  EXPECT_EQ(s.hard_deny_prefixes.size(), 5u);

  // A list that is present replaces the default one, even when empty; nothing is merged.
  s = agent_settings_from_json(doc(R"({"hard_deny_prefixes":[]})"));
  EXPECT_TRUE(s.hard_deny_prefixes.empty());

  // An array fills the members in the order of json_record, so its single value is `agentic_loop`.
  s = agent_settings_from_json(doc(R"([false])"));
  EXPECT_FALSE(s.agentic_loop);
  EXPECT_EQ(s.max_tool_calls, 64u);

  // A policy reads both as a plain string and as an object with the name as key and null as value.
  s = agent_settings_from_json(
      doc(R"({"mcp_tool_overrides":{"t":{"kind":"k","execution_policy":"confirm"},)"
          R"("u":{"kind":"k","execution_policy":{"deny":null}}}})"));
  ASSERT_EQ(s.mcp_tool_overrides.size(), 2u);
  EXPECT_EQ(s.mcp_tool_overrides["t"].execution_policy, records::ExecutionPolicy::kConfirm);
  EXPECT_EQ(s.mcp_tool_overrides["u"].execution_policy, records::ExecutionPolicy::kDeny);
}

TEST(SettingsTest, HooksAndRulesRoundTrip) {
  AgentSettings s = agent_settings_from_json(
      doc(R"({"hooks":[{"event":"PreToolUse","action":{"action":"run_shell","command":"echo"}},)"
          R"({"event":"PostToolUse","tool_name_pattern":"a*","action":["ignored?"]}],)"
          R"("permission_allow_rules":[{"tool_name":"t"}],"triage_model":"small",)"
          R"("embedding_model":"e"})"));
  // The second hook's action is not an object with a tag: all defaults.
  EXPECT_TRUE(s.hooks.empty());

  s = agent_settings_from_json(doc(
      R"({"hooks":[{"event":"PreToolUse","action":{"action":"run_shell","command":"echo"}},)"
      R"({"event":"PostToolUse","tool_name_pattern":"a*","action":{"action":"http_post",)"
      R"("url":"http://x","extra":1}}],"permission_allow_rules":[{"tool_name":"t"}],)"
      R"("mcp_trust":{"srv":{"allow_read_only":true}},"triage_model":"small","embedding_model":"e"})"));
  ASSERT_EQ(s.hooks.size(), 2u);
  EXPECT_EQ(s.hooks[0].tool_name_pattern, "*");
  const auto& shell = std::get<RunShellAction>(s.hooks[0].action);
  EXPECT_TRUE(shell.args.empty());
  EXPECT_EQ(shell.timeout_ms, 5000u);
  nlohmann::json out = agent_settings_to_json(s);
  // Members the input left out come back with their defaults, while the unlisted key `extra` is
  // gone.
  EXPECT_EQ(json::compact(out["hooks"]),
            R"([{"action":{"action":"run_shell","args":[],"command":"echo","timeout_ms":5000},)"
            R"("event":"PreToolUse","tool_name_pattern":"*"},{"action":{"action":"http_post",)"
            R"("headers":{},"timeout_ms":5000,"url":"http://x"},"event":"PostToolUse",)"
            R"("tool_name_pattern":"a*"}])");
  EXPECT_EQ(json::compact(out["permission_allow_rules"]),
            R"([{"args_pattern":null,"tool_name":"t"}])");
  EXPECT_EQ(json::compact(out["mcp_trust"]), R"({"srv":{"allow_read_only":true}})");
  EXPECT_EQ(out["triage_model"], "small");
  EXPECT_EQ(out["embedding_model"], "e");
  EXPECT_FALSE(out.contains("embedding_base_url"));
}

class SettingsFileTest : public ::testing::Test {
 protected:
  // Must stay above dir_, whose initialiser calls tmp_.path(): members are initialised in order of
  // declaration.
  korvend::testing::TempDir tmp_;
  // Not created: the tests start from a data directory that does not exist.
  std::filesystem::path dir_ = tmp_.path() / "data";
};

TEST_F(SettingsFileTest, ReadMissingUnreadableAndUnparsable) {
  Result<nlohmann::json> missing = read_settings_json(dir_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nlohmann::json::object());

  std::filesystem::create_directories(dir_);
  // The text has 9 characters and ends where a value must follow, hence column 9 in the message.
  // The temporary stream closes at the end of the statement, so the read sees all of it.
  std::ofstream(dir_ / "settings.json") << "{\"agent\":";
  Result<nlohmann::json> bad = read_settings_json(dir_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse " + (dir_ / "settings.json").string() +
                                       ": EOF while parsing a value at line 1 column 9");
  EXPECT_EQ(settings_value_or_default(bad, nlohmann::json::object()), nlohmann::json::object());
}

TEST_F(SettingsFileTest, WriteKeepsOtherKeysPrivateAndPretty) {
  nlohmann::json document = {{"llm", {{"regular", {{"model", "m"}}}}}, {"zz", 1}};
  document["agent"] = agent_settings_to_json(AgentSettings{});
  ASSERT_TRUE(write_settings_file(dir_, document));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<nlohmann::json> back = read_settings_json(dir_);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, document);
  std::ifstream in(dir_ / "settings.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // 17 characters reach two spaces into the third line, enough to show the line breaks and that
  // `agent` sorts first.
  EXPECT_EQ(text.substr(0, 17), "{\n  \"agent\": {\n  ");
  EXPECT_NE(text.back(), '\n');
  // A single entry means that the temporary sibling is gone once it has replaced the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(SettingsFileTest, UpdateRefusesToOverwriteAnUnreadableFile) {
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "settings.json") << "{broken";
  // The file does not parse, so the update must fail and leave its bytes as they were, whatever
  // `change` would return.
  auto result = update_settings_file(dir_, [](nlohmann::json d) -> Result<nlohmann::json> {
    d["agent"] = nlohmann::json::object();
    return d;
  });
  EXPECT_FALSE(result);
  std::ifstream in(dir_ / "settings.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{broken");
}

}  // namespace
}  // namespace korvend::settings
