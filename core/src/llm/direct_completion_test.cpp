// Which profile answers a direct completion, and its output-token limit.
#include "core/src/llm/direct_completion.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace korvend::llm {
namespace {

using Json = nlohmann::json;

// The whole trimmed name has to match, so "thinking!" falls back to "regular", as do an empty name
// and one outside ASCII.
TEST(DirectCompletionTest, ProfileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"thinking", "thinking"}, {"  THINKING \t", "thinking"},
      {"Cheap", "cheap"},       {"regular", "regular"},
      {"", "regular"},          {"fast", "regular"},
      {"thinking!", "regular"}, {"\xC3\xA9", "regular"},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(parse_llm_profile(given), want) << given;
}

// Covers both ends of the range and the values beyond them. A missing limit gives 1024, whereas an
// explicit 0 is a request and is raised to 1.
TEST(DirectCompletionTest, MaxTokens) {
  EXPECT_EQ(direct_completion_max_tokens(std::nullopt), 1024u);
  EXPECT_EQ(direct_completion_max_tokens(0), 1u);
  EXPECT_EQ(direct_completion_max_tokens(1), 1u);
  EXPECT_EQ(direct_completion_max_tokens(8192), 8192u);
  EXPECT_EQ(direct_completion_max_tokens(100000), 8192u);
  EXPECT_EQ(direct_completion_max_tokens(UINT32_MAX), 8192u);
}

// Contains just the required fields, so it loads with defaults for the rest. The model name serves
// as the marker that tells which profile was chosen.
Json profile(std::string model) {
  return {{"provider", "openai"}, {"base_url", "http://127.0.0.1:9"}, {"model", std::move(model)}};
}

TEST(DirectCompletionTest, ProfileChoiceAndFallbacks) {
  LlmConfig startup;
  startup.provider = "anthropic";
  startup.base_url = "http://127.0.0.1:9";
  startup.model = "startup-model";

  Json redirected = profile("thinking-model");
  redirected["use_regular"] = true;
  Json not_redirected = profile("cheap-model");
  // A string, not a boolean, so this profile must still be used itself.
  not_redirected["use_regular"] = "true";
  Json no_model = profile("x");
  // Removes a required field, which makes the profile present but impossible to load.
  no_model.erase("model");

  struct Case {
    const char* name;
    // Holds either a settings document or the error from reading one, as select_llm_profile
    // receives it.
    Result<Json> settings;
    std::string requested;
    bool with_startup;
    std::optional<std::string> model;  // of the profile chosen
  };
  // The cases walk down the chain: named profile, "regular", start-up profile, nothing. Where
  // use_regular is true and "regular" is missing, the thinking profile could be loaded, yet the
  // start-up profile is expected, because the redirect has already ruled it out.
  const Case cases[] = {
      {"named profile", Json{{"llm", {{"regular", profile("r")}, {"cheap", profile("c")}}}},
       "cheap", true, "c"},
      {"use_regular true", Json{{"llm", {{"regular", profile("r")}, {"thinking", redirected}}}},
       "thinking", true, "r"},
      {"use_regular must be the JSON true",
       Json{{"llm", {{"regular", profile("r")}, {"cheap", not_redirected}}}}, "cheap", true,
       "cheap-model"},
      {"use_regular true but regular missing", Json{{"llm", {{"thinking", redirected}}}},
       "thinking", true, "startup-model"},
      {"missing profile falls back to regular", Json{{"llm", {{"regular", profile("r")}}}}, "cheap",
       true, "r"},
      {"invalid profile falls back to regular",
       Json{{"llm", {{"regular", profile("r")}, {"cheap", no_model}}}}, "cheap", true, "r"},
      {"regular missing too: start-up profile", Json{{"llm", {{"cheap", no_model}}}}, "cheap", true,
       "startup-model"},
      {"invalid regular: start-up profile", Json{{"llm", {{"regular", no_model}}}}, "regular", true,
       "startup-model"},
      {"unreadable settings: start-up profile", fail("parse settings.json: oops"), "regular", true,
       "startup-model"},
      {"settings not an object", Json::array(), "regular", true, "startup-model"},
      {"nothing at all", Json::object(), "cheap", false, std::nullopt},
      {"unreadable settings, no start-up profile", fail("read failed"), "regular", false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<LlmConfig> chosen = select_llm_profile(
        c.settings, c.requested, c.with_startup ? std::optional(startup) : std::nullopt);
    // After this check both values are present or both are absent, so reading c.model below is
    // valid whenever a profile was chosen.
    ASSERT_EQ(chosen.has_value(), c.model.has_value()) << c.name;
    if (chosen) {
      EXPECT_EQ(chosen->model, *c.model) << c.name;
    }
  }
}

// The temporary directory is given no settings.json, so the start-up profile is the one chosen
// throughout.
TEST(DirectCompletionTest, PreparedClientCarriesTheCallsLimit) {
  korvend::testing::TempDir tmp;
  const std::filesystem::path& dir = tmp.path();

  LlmConfig startup;
  startup.provider = "openai";
  startup.api_style = "openai";
  startup.base_url = "http://127.0.0.1:9/v1";
  startup.model = "m";
  // Differs from both limits expected below, 8192 and 1024, so either result proves that the
  // profile's own limit was replaced.
  startup.max_tokens = 4096;
  DirectCompletionClient built =
      prepare_direct_completion(dir, "regular", 100000, startup, nullptr);
  ASSERT_TRUE(built.client.has_value());
  EXPECT_EQ(built.client->config.max_tokens, 8192u);
  built = prepare_direct_completion(dir, "regular", std::nullopt, startup, nullptr);
  ASSERT_TRUE(built.client.has_value());
  EXPECT_EQ(built.client->config.max_tokens, 1024u);

  // A start-up profile that no longer builds (the login it needs is gone).
  startup.provider = "openai_subscription";
  ::setenv("QZ_OPENAI_SUBSCRIPTION_AUTH_PATH", (dir / "absent.json").c_str(), 1);
  // The variable points to a file that was not created, so the profile is found but its client
  // cannot be built. It has to be set during this call and is removed straight after, so that
  // later tests in the process do not see it.
  built = prepare_direct_completion(dir, "regular", 5, startup, nullptr);
  ::unsetenv("QZ_OPENAI_SUBSCRIPTION_AUTH_PATH");
  EXPECT_FALSE(built.client.has_value());
  ASSERT_TRUE(built.build_error.has_value());
  EXPECT_TRUE(built.build_error->display().starts_with("invalid LLM configuration: "));

  // With no profile from either source both members stay empty, which tells "nothing configured"
  // apart from the build failure above.
  built = prepare_direct_completion(dir, "regular", 5, std::nullopt, nullptr);
  EXPECT_FALSE(built.client.has_value());
  EXPECT_FALSE(built.build_error.has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvend::llm
