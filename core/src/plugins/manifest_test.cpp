/*
 * Checks plugin manifests on the way from text to record to installed text and back, then the
 * rules applied to a manifest that has been read. Reading failures are compared by message,
 * position and path, so changing a key or the spacing of an input moves the expected column.
 * Validation runs over a table whose inputs must first read without error, which keeps the two
 * kinds of failure apart.
 */
#include "core/src/plugins/manifest.hpp"

#include <gtest/gtest.h>

#include "core/src/records/capability.hpp"
#include "core/src/records/read_cases.hpp"

namespace korvend::plugins {
namespace {

using records::testing::expect_read_failures;

// Holds just the four required keys, in 52 characters. ReadingErrors counts on that length: 12
// characters before it and one closing brace after it put the missing enabled at column 65.
const char kMinimal[] = R"({"id":"p","name":"P","version":"1","description":""})";

// The fixed part is 53 characters long, so the members start at column 54 and "skills":null ends
// at column 66. The members must not be empty, since a comma already stands before them.
std::string manifest_with(const std::string& members) {
  return R"({"id":"p","name":"P","version":"1","description":"d",)" + members + "}";
}

TEST(PluginManifestTest, MinimalManifestIsInstalledWithEveryKey) {
  auto manifest = read_plugin_manifest(kMinimal);
  // The streamed error is evaluated only when the assertion fails, and ASSERT then leaves the
  // test, so the dereferences below run only with a value.
  ASSERT_TRUE(manifest) << manifest.error().text();
  // The description is empty here and still passes: its key is required for reading, but
  // validation tests only id, name and version for blankness.
  EXPECT_TRUE(validate_plugin_manifest(*manifest));
  // The braces fill InstalledPlugin in field order, manifest and then enabled. Comparing the whole
  // text catches a reordered field, a dropped empty array or an added final newline.
  EXPECT_EQ(write_installed_plugin({*manifest, true}),
            "{\n"
            "  \"manifest\": {\n"
            "    \"id\": \"p\",\n"
            "    \"name\": \"P\",\n"
            "    \"version\": \"1\",\n"
            "    \"description\": \"\",\n"
            "    \"skills\": [],\n"
            "    \"mcp_servers\": [],\n"
            "    \"research_experts\": [],\n"
            "    \"capabilities\": [],\n"
            "    \"permissions\": [],\n"
            "    \"card_schemas\": [],\n"
            "    \"default_prompts\": [],\n"
            "    \"eval_suites\": []\n"
            "  },\n"
            "  \"enabled\": true\n"
            "}");
}

// The input mixes keyed objects with positional arrays. The expert is given as id, name, domain,
// keywords, tools and prompt, so its third value has to arrive as the domain.
TEST(PluginManifestTest, EveryRecordRoundTripsThroughTheInstalledCopy) {
  // Unknown keys anywhere are accepted and not kept; text keeps its spaces
  // and non-ASCII characters.
  const std::string text = manifest_with(
      R"("extra":{"x":[1]},"skills":[{"id":"s","path":"skills/a.md","more":1}],)"
      R"("mcp_servers":[{"id":"srv","transport":"stdio","command":"node","args":["a"],)"
      R"("priority":4294967295,"sandbox":[true,true,["/r"]]},)"
      R"({"id":"web","transport":"http","url":"http://127.0.0.1:1/mcp","sandbox":null,)"
      R"("auth_bearer_env":"TOKEN"}],)"
      R"("research_experts":[["e","Expert","macro",["rates"],[],"Think."]],)"
      R"("capabilities":[{"id":"c","tool_name":"get_quote","kind":"read","surface":["x"]}],)"
      R"("permissions":["net"],"card_schemas":["card"],"default_prompts":[" Sé "],)"
      R"("eval_suites":[{"id":"e","path":"evals/e.json"}])");
  auto manifest = read_plugin_manifest(text);
  ASSERT_TRUE(manifest) << manifest.error().text();
  ASSERT_EQ(manifest->mcp_servers.size(), 2u);
  const McpServerRef& stdio = manifest->mcp_servers[0];
  // This is the largest value a uint32_t holds; ReadingErrors has the next one, 4294967296,
  // refused.
  EXPECT_EQ(stdio.priority, 4294967295u);
  ASSERT_TRUE(stdio.sandbox);
  // A short sandbox array takes the defaults for the rest.
  EXPECT_EQ(*stdio.sandbox, (McpSandboxRef{true, true, {"/r"}, {}, {}}));
  // A null sandbox reads as none, which is different from a sandbox that is present with its
  // defaults.
  EXPECT_EQ(manifest->mcp_servers[1].sandbox, std::nullopt);
  EXPECT_EQ(manifest->mcp_servers[1].auth_bearer_env, "TOKEN");
  EXPECT_EQ(manifest->research_experts[0].domain, "macro");
  EXPECT_EQ(manifest->default_prompts[0], " Sé ");

  std::string written = write_installed_plugin({*manifest, false});
  // These are plain substring searches, so they work only while no kept key or value contains
  // "extra" or "more".
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_EQ(written.find("more"), std::string::npos);
  // The second server has a null sandbox and no priority, and the capability has no command_type.
  // All three must be written as null, not left out.
  EXPECT_NE(written.find("\"sandbox\": null"), std::string::npos) << written;
  EXPECT_NE(written.find("\"priority\": null"), std::string::npos) << written;
  EXPECT_NE(written.find("\"command_type\": null"), std::string::npos) << written;
  EXPECT_NE(written.find("\" Sé \""), std::string::npos) << written;
  auto back = read_installed_plugin(written);
  ASSERT_TRUE(back) << back.error().text();
  // The defaulted operator== of each record compares field by field, down through the nested
  // lists, so a value lost in writing or reading back shows up here.
  EXPECT_EQ(*back, (InstalledPlugin{*manifest, false}));
}

TEST(PluginManifestTest, ReadingErrors) {
  // Each row gives an input, its message and the path of the value at fault. The column is where
  // reading stopped: a missing field is noticed at the closing brace, a repeated key at the end of
  // its second name, and a wrong number at its last digit. The priority -1 follows 108 characters,
  // hence column 110.
  expect_read_failures<PluginManifest>({
      {R"({"id":"p","name":"P","version":"1"})", "missing field `description` at line 1 column 35",
       ""},
      {R"({"id":"p","id":"q"})", "duplicate field `id` at line 1 column 14", ""},
      {manifest_with(R"("skills":null)"),
       "invalid type: null, expected a sequence at line 1 column 66", "skills"},
      {manifest_with(R"("skills":[["s"]])"),
       "invalid length 1, expected struct SkillRef with 2 elements at line 1 column 68",
       "skills[0]"},
      {manifest_with(R"("mcp_servers":[5])"),
       "invalid type: integer `5`, expected struct McpServerRef at line 1 column 69",
       "mcp_servers[0]"},
      {manifest_with(R"("mcp_servers":[{"id":"s","transport":"http","priority":-1}])"),
       "invalid value: integer `-1`, expected u32 at line 1 column 110", "mcp_servers[0].priority"},
      {manifest_with(R"("mcp_servers":[{"id":"s","transport":"http","priority":4294967296}])"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 118",
       "mcp_servers[0].priority"},
      {manifest_with(R"("mcp_servers":[{"id":"s","transport":"http","priority":1.0}])"),
       "invalid type: floating point `1.0`, expected u32 at line 1 column 111",
       "mcp_servers[0].priority"},
      {manifest_with(R"("capabilities":[{"id":"c","tool_name":"t"}])"),
       "missing field `kind` at line 1 column 95", "capabilities[0]"},
      {manifest_with(R"("default_prompts":["a",null])"),
       "invalid type: null, expected a string at line 1 column 80", "default_prompts[1]"},
      {R"(["p","P","1"])",
       "invalid length 3, expected struct PluginManifest with 12 elements at line 1 column 13", ""},
      {std::string(kMinimal) + " x", "trailing characters at line 1 column 54", ""},
  });
  // The empty array has no value for the required id, so it is refused at its closing bracket,
  // column 14, and the path names the outer member.
  expect_read_failures<InstalledPlugin>({
      {std::string(R"({"manifest":)") + kMinimal + "}",
       "missing field `enabled` at line 1 column 65", ""},
      {R"({"manifest":[],"enabled":true})",
       "invalid length 0, expected struct PluginManifest with 12 elements at line 1 column 14",
       "manifest"},
  });
}

// Where name and version are both blank the row expects name, because the first failure wins. The
// last two rows put a description exactly at the limit, then one byte over it on the second
// capability, so a check that looked at the first capability alone would not pass.
TEST(PluginManifestTest, Validation) {
  const struct {
    std::string members;  // replacing the required four
    std::string error;    // empty: valid
  } cases[] = {
      {R"("id":"   ","name":"P","version":"1","description":"")",
       "plugin manifest field `id` must not be empty"},
      {R"("id":" p ","name":"P","version":"1","description":"")", ""},
      {R"("id":"p","name":"","version":" ","description":"")",
       "plugin manifest field `name` must not be empty"},
      {R"("id":"p","name":"P","version":"\t","description":"")",
       "plugin manifest field `version` must not be empty"},
      {R"("id":"p","name":"P","version":"1","description":"",)"
       R"("capabilities":[{"id":"a","tool_name":"get_quote","kind":"read"},)"
       R"({"id":"b","tool_name":"place_order","kind":"read"}])",
       "plugin manifest capability `place_order` looks trading but kind is `read`"},
      {R"("id":"p","name":"P","version":"1","description":"",)"
       R"("capabilities":[{"id":"b","tool_name":"place_order","kind":"Proposal-Only"},)"
       R"({"id":"c","tool_name":"sell","kind":" destructive "},)"
       R"({"id":"d","tool_name":"order.cancel","kind":"Trading-Denied"},)"
       R"({"id":"e","tool_name":"buy","kind":"trading_denied"}])",
       ""},
      {R"("id":"p","name":"P","version":"1","description":"",)"
       R"("capabilities":[{"id":"b","tool_name":"close_position","kind":"Local-UI"}])",
       "plugin manifest capability `close_position` looks trading but kind is `Local-UI`"},
      // A capability's description at its bound, and one byte over it.
      {R"("id":"p","name":"P","version":"1","description":"",)"
       R"("capabilities":[{"id":"a","tool_name":"get_quote","kind":"read","description":")" +
           std::string(records::kMaxCapabilityDescriptionBytes, 'x') + R"("}])",
       ""},
      {R"("id":"p","name":"P","version":"1","description":"",)"
       R"("capabilities":[{"id":"a","tool_name":"get_quote","kind":"read"},)"
       R"({"id":"b","tool_name":"get_news","kind":"read","description":")" +
           std::string(records::kMaxCapabilityDescriptionBytes + 1, 'x') + R"("}])",
       "plugin manifest capability `get_news` description is longer than 8192 bytes"},
  };
  for (const auto& c : cases) {
    // Only the braces are added, so each row supplies all four required keys itself. Blank values
    // must read without error and be left for validation to refuse; the \t in one row is a JSON
    // escape that reads as a tab.
    auto manifest = read_plugin_manifest("{" + c.members + "}");
    ASSERT_TRUE(manifest) << c.members << ": " << manifest.error().text();
    Status valid = validate_plugin_manifest(*manifest);
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << c.members << ": " << valid.error().message();
    } else {
      ASSERT_FALSE(valid) << c.members;
      EXPECT_EQ(valid.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace korvend::plugins
