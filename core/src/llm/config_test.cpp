// Model profiles: reading with aliases, presets, validation, the
// authentication headers and loading a named profile from settings.
#include "core/src/llm/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/src/json_reader.hpp"
#include "core/src/llm/auth_headers.hpp"
#include "core/src/llm/llm_error.hpp"
#include "core/src/llm/profile.hpp"

namespace korvend::llm {
namespace {

// A failed read is recorded with EXPECT, because the ASSERT macros need a function that returns
// void. The caller then goes on with a default LlmConfig, so its later checks may fail as well.
// The streamed message, and with it error(), is evaluated only when the check fails.
LlmConfig read_ok(std::string_view text) {
  json::ReadResult<LlmConfig> config = json::read<LlmConfig>(text);
  EXPECT_TRUE(config.has_value()) << text << ": " << config.error().text();
  return config ? *config : LlmConfig{};
}

// Sets the three fields that have no default; the rest keep the struct's own initial values. The
// unchanged first case of the validation test shows that this config passes, so a test that spoils
// one field sees only that field's effect.
LlmConfig minimal_config() {
  LlmConfig c;
  c.provider = "anthropic";
  c.base_url = "https://api.example.test";
  c.model = "m";
  return c;
}

// The api_style default is fixed and does not follow from the provider: an unknown provider "p"
// still reads as "anthropic". Reading applies no presets and no validation.
TEST(LlmConfigReadTest, MinimalProfileTakesDefaults) {
  LlmConfig c = read_ok(R"({"provider":"p","base_url":"https://x.test","model":"m"})");
  EXPECT_EQ(c.provider, "p");
  EXPECT_EQ(c.api_style, "anthropic");
  EXPECT_EQ(c.auth_mode, "bearer");
  EXPECT_EQ(c.api_key, "");
  EXPECT_EQ(c.request_timeout_seconds, 120.0);
  EXPECT_EQ(c.max_tokens, 4096u);
  EXPECT_FALSE(c.max_turns_override);
  EXPECT_FALSE(c.parallel_tools);
  EXPECT_FALSE(c.context_window_tokens);
  EXPECT_FALSE(c.thinking_budget_tokens);
  EXPECT_FALSE(c.reasoning_effort);
}

TEST(LlmConfigReadTest, AliasesAndOptionalFields) {
  // Holds the required fields without braces, so that more fields can be added behind them. In the
  // format string below, doubled braces stand for literal ones: an extra of "timeout":30 gives
  // {"provider":"p","base_url":"u","model":"m","timeout":30}.
  constexpr std::string_view kBase = R"("provider":"p","base_url":"u","model":"m")";
  auto with = [&](std::string_view extra) {
    return read_ok(fmt::format("{{{},{}}}", kBase, extra));
  };
  // An alias changes only which key is accepted. The value stays as written, so "x-api-key" is not
  // turned into "x_api_key" while reading.
  EXPECT_EQ(with(R"("auth_type":"x-api-key")").auth_mode, "x-api-key");
  // The three spellings of the timeout fill one field, and whole numbers are accepted for this
  // floating-point value.
  EXPECT_EQ(with(R"("timeout":30)").request_timeout_seconds, 30.0);
  EXPECT_EQ(with(R"("request_timeout":30.5)").request_timeout_seconds, 30.5);
  EXPECT_EQ(with(R"("request_timeout_seconds":7)").request_timeout_seconds, 7.0);

  // Neither "use_regular" nor "anything" is a field of LlmConfig, and both are skipped, nested
  // value included. Refusing unknown keys would break profiles that carry use_regular, which
  // profile selection reads from the raw settings.
  LlmConfig full =
      with(R"("max_turns_override":9,"parallel_tools":true,"context_window_tokens":200000,)"
           R"("thinking_budget_tokens":1024,"reasoning_effort":"high","use_regular":true,)"
           R"("anything":{"deep":[1,2]})");
  EXPECT_EQ(full.max_turns_override, 9u);
  EXPECT_EQ(full.parallel_tools, true);
  EXPECT_EQ(full.context_window_tokens, 200000u);
  EXPECT_EQ(full.thinking_budget_tokens, 1024u);
  EXPECT_EQ(full.reasoning_effort, "high");

  // For an optional field null means the same as leaving it out. A field with a plain default
  // differs: a null request_timeout_seconds is refused in the next test.
  LlmConfig nulls = with(R"("max_turns_override":null,"reasoning_effort":null)");
  EXPECT_FALSE(nulls.max_turns_override);
  EXPECT_FALSE(nulls.reasoning_effort);

  // The array form lists the fields in declaration order.
  LlmConfig array = read_ok(R"(["p","openai","none","k","u","m",5])");
  // The seven elements fill provider to request_timeout_seconds, and fields after them keep their
  // defaults. Since position alone decides, moving a field in the struct changes what an existing
  // array means.
  EXPECT_EQ(array.api_style, "openai");
  EXPECT_EQ(array.auth_mode, "none");
  EXPECT_EQ(array.request_timeout_seconds, 5.0);
  EXPECT_EQ(array.max_tokens, 4096u);
}

TEST(LlmConfigReadTest, RefusedProfiles) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Aliases count as the same field, so two spellings clash in either order and the message names
  // the main spelling. 4294967296 is 2^32, one more than a u32 holds. In "invalid length 4" the
  // number is not the size of the array, which is 2: the elements at index 2 and 3 have defaults,
  // and base_url at index 4 is the first one missing that has none.
  const Case cases[] = {
      {R"({"provider":"p","base_url":"u","model":"m","timeout":1,"request_timeout":2})",
       "duplicate field `request_timeout_seconds`"},
      {R"({"provider":"p","base_url":"u","model":"m","request_timeout_seconds":1,"timeout":2})",
       "duplicate field `request_timeout_seconds`"},
      {R"({"provider":"p","base_url":"u","model":"m","auth_type":"none","auth_mode":"none"})",
       "duplicate field `auth_mode`"},
      {R"({"base_url":"u","model":"m"})", "missing field `provider`"},
      {R"({"provider":"p","model":"m"})", "missing field `base_url`"},
      {R"({"provider":"p","base_url":"u"})", "missing field `model`"},
      {R"({"provider":"p","base_url":"u","model":"m","request_timeout_seconds":null})",
       "invalid type: null, expected f64"},
      {R"({"provider":"p","base_url":"u","model":"m","max_tokens":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"provider":"p","base_url":"u","model":"m","max_tokens":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"provider":"p","base_url":"u","model":"m","max_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"provider":"p","base_url":"u","model":"m","context_window_tokens":-5})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"provider":7,"base_url":"u","model":"m"})",
       "invalid type: integer `7`, expected a string"},
      {R"(["p","anthropic"])", "invalid length 4, expected struct LlmConfig with 13 elements"},
      {R"("p")", "invalid type: string \"p\", expected struct LlmConfig"},
  };
  for (const Case& c : cases) {
    json::ReadResult<LlmConfig> config = json::read<LlmConfig>(c.text);
    // Stops here if a profile is accepted by mistake, because there would be no error to read on
    // the next line.
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error().message(), c.message) << c.text;
  }
}

// Both tests ignore ASCII case and blanks around the name, but not blanks inside it: "open ai" is
// no match. The plain "openai" provider is not the subscription one.
TEST(LlmConfigTest, StyleAndProviderTests) {
  EXPECT_TRUE(is_openai_style("openai"));
  EXPECT_TRUE(is_openai_style(" OpenAI\t"));
  EXPECT_FALSE(is_openai_style("anthropic"));
  EXPECT_FALSE(is_openai_style("open ai"));
  EXPECT_TRUE(is_subscription_provider(" OPENAI_SUBSCRIPTION "));
  EXPECT_FALSE(is_subscription_provider("openai"));
}

// Each row gives the values before and after apply_provider_presets. For the providers from kimi
// to minimax the auth mode becomes "x_api_key" unless the style is openai or the mode is none,
// both compared without case or outer blanks. A value that is left alone keeps its exact spelling,
// as " NONE " does.
TEST(ProviderPresetsTest, Table) {
  struct Case {
    std::string_view provider, style, mode, model;
    std::string_view want_style, want_mode, want_model;
  };
  // The model rename needs the whole name to match: "minimax-m3" becomes "MiniMax-M2.7" under the
  // anthropic style, while "MiniMax-M3.1" stays, and so does "MiniMax-M3" under the openai style.
  // The subscription provider forces openai and bearer even over "none", but fills in a model only
  // when it is blank.
  const Case cases[] = {
      {" KIMI ", "anthropic", "bearer", "k2", "anthropic", "x_api_key", "k2"},
      {" KIMI ", "OPENAI", "bearer", "k2", "OPENAI", "bearer", "k2"},
      {" KIMI ", "anthropic", " NONE ", "k2", "anthropic", " NONE ", "k2"},
      {"deepseek", "anthropic", "bearer", "d", "anthropic", "x_api_key", "d"},
      {"glm", "whatever", "bearer", "g", "whatever", "x_api_key", "g"},
      {"xiaomi_mimo", "anthropic", "x-api-key", "x", "anthropic", "x_api_key", "x"},
      {"minimax_cn", "anthropic", "bearer", "minimax-m3", "anthropic", "x_api_key", "MiniMax-M2.7"},
      {"minimax", "openai", "bearer", "MiniMax-M3", "openai", "bearer", "MiniMax-M3"},
      {"minimax", "anthropic", "bearer", "MiniMax-M3.1", "anthropic", "x_api_key", "MiniMax-M3.1"},
      {"openai_subscription", "anthropic", "none", "  ", "openai", "bearer", "gpt-5.5"},
      {"OpenAI_Subscription", "anthropic", "x_api_key", "gpt-x", "openai", "bearer", "gpt-x"},
      {"anthropic", "anthropic", "bearer", "c", "anthropic", "bearer", "c"},
  };
  for (const Case& c : cases) {
    LlmConfig config = minimal_config();
    config.provider = c.provider;
    config.api_style = c.style;
    config.auth_mode = c.mode;
    config.model = c.model;
    apply_provider_presets(config);
    EXPECT_EQ(config.api_style, c.want_style) << c.provider << "/" << c.style;
    EXPECT_EQ(config.auth_mode, c.want_mode) << c.provider << "/" << c.style;
    EXPECT_EQ(config.model, c.want_model) << c.provider << "/" << c.style;
    // Presets may recognise a provider by its trimmed, lower-cased name but must not write that
    // form back; " KIMI " stays as it was given. The base URL is left alone too.
    EXPECT_EQ(config.provider, c.provider);
    EXPECT_EQ(config.base_url, "https://api.example.test");
  }
}

// Users see one message at a time, so the order of the rules is part of the behaviour. Cases that
// break several rules at once pin it: style before auth mode, auth mode before provider, provider
// before base URL, base URL before model, and timeout before max_tokens.
TEST(ValidateLlmConfigTest, FirstFailedRuleWins) {
  struct Case {
    // Applied to a fresh minimal_config, so no case sees the changes of another.
    std::function<void(LlmConfig&)> change;
    std::string_view message;  // empty: valid
  };
  // NaN compares false with every number, so a check written as "value <= 0" would let it through.
  // The cases expect it to be refused as not positive, while infinity is refused as too large.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Style and auth mode are accepted in any case and with outer blanks, and blank strings count as
  // missing. The largest accepted timeout here is 9.0e9 seconds and the smallest finite one
  // refused as too large is 1e19, so the limit lies between them.
  const std::vector<Case> cases = {
      {[](LlmConfig&) {}, ""},
      {[](LlmConfig& c) { c.api_style = "Anthropic "; }, ""},
      {[](LlmConfig& c) { c.auth_mode = " X-API-KEY"; }, ""},
      {[](LlmConfig& c) { c.request_timeout_seconds = 0.001; }, ""},
      {[](LlmConfig& c) { c.request_timeout_seconds = 9.0e9; }, ""},
      {[](LlmConfig& c) {
         c.api_style = "gemini";
         c.auth_mode = "oauth";
         c.model = "";
       },
       "api_style must be anthropic or openai"},
      {[](LlmConfig& c) {
         c.auth_mode = "oauth";
         c.provider = "";
       },
       "auth_mode must be bearer, x_api_key, x-api-key, or none"},
      {[](LlmConfig& c) {
         c.provider = " \t";
         c.base_url = "";
       },
       "provider is required"},
      {[](LlmConfig& c) {
         c.base_url = "  ";
         c.model = "";
       },
       "base_url is required"},
      {[](LlmConfig& c) { c.model = "\n"; }, "model is required"},
      {[](LlmConfig& c) {
         c.request_timeout_seconds = 0;
         c.max_tokens = 0;
       },
       "request_timeout_seconds must be positive"},
      {[](LlmConfig& c) { c.request_timeout_seconds = -3; },
       "request_timeout_seconds must be positive"},
      {[=](LlmConfig& c) { c.request_timeout_seconds = nan; },
       "request_timeout_seconds must be positive"},
      {[=](LlmConfig& c) { c.request_timeout_seconds = inf; },
       "request_timeout_seconds is too large"},
      {[](LlmConfig& c) { c.request_timeout_seconds = 1e19; },
       "request_timeout_seconds is too large"},
      {[](LlmConfig& c) { c.max_tokens = 0; }, "max_tokens must be positive"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    LlmConfig config = minimal_config();
    cases[i].change(config);
    Status valid = validate_llm_config(config);
    // An empty message marks a config that must pass. The cases have no names, so a failure
    // reports the index.
    if (cases[i].message.empty()) {
      EXPECT_TRUE(valid.has_value()) << "case " << i << ": " << valid.error().message();
    } else {
      ASSERT_FALSE(valid.has_value()) << "case " << i;
      EXPECT_EQ(valid.error().message(), cases[i].message) << "case " << i;
    }
  }
}

// Each kind puts its own prefix before the detail. to_error carries the full display text, so the
// prefix survives the conversion to a plain Error.
TEST(LlmErrorTest, DisplayTexts) {
  EXPECT_EQ(LlmError::invalid_config("x").display(), "invalid LLM configuration: x");
  EXPECT_EQ(LlmError::parse("y").display(), "failed to parse LLM configuration: y");
  EXPECT_EQ(LlmError::http_client_build("z").display(), "failed to build LLM HTTP client: z");
  EXPECT_EQ(LlmError::parse("y").to_error().message(), "failed to parse LLM configuration: y");
}

TEST(LoadLlmProfileTest, ReadsNormalisesAndReportsEachFailure) {
  // Each profile reaches a different stage of loading. "regular" succeeds, "cheap" has no model
  // and fails while being read, and "thinking" can be read but fails validation because max_tokens
  // is 0.
  nlohmann::json settings = {
      {"llm",
       {{"regular",
         {{"provider", " Kimi "},
          {"base_url", "https://k.test"},
          {"model", "k2"},
          {"timeout", 30}}},
        {"cheap", {{"provider", "p"}, {"base_url", "u"}}},
        {"thinking", {{"provider", "p"}, {"base_url", "u"}, {"model", "m"}, {"max_tokens", 0}}}}}};

  LlmResult<LlmConfig> regular = load_llm_profile(settings, "regular");
  ASSERT_TRUE(regular.has_value()) << regular.error().display();
  // Shows that presets run during loading: the settings name no auth mode, the default is bearer,
  // and " Kimi " turns it into x_api_key. The provider keeps its blanks.
  EXPECT_EQ(regular->auth_mode, "x_api_key");
  EXPECT_EQ(regular->provider, " Kimi ");
  EXPECT_EQ(regular->request_timeout_seconds, 30.0);

  struct Case {
    nlohmann::json settings;
    std::string_view name;
    LlmError::Kind kind;
    std::string_view display;
  };
  // A missing profile, a missing "llm" and an "llm" that is not an object are all reported as a
  // missing profile. The kind separates text that does not fit the struct (kParse) from values
  // that break a rule (kInvalidConfig).
  const Case cases[] = {
      {settings, "nope", LlmError::Kind::kInvalidConfig,
       "invalid LLM configuration: llm.nope profile is missing"},
      {nlohmann::json::object(), "regular", LlmError::Kind::kInvalidConfig,
       "invalid LLM configuration: llm.regular profile is missing"},
      {{{"llm", "text"}},
       "regular",
       LlmError::Kind::kInvalidConfig,
       "invalid LLM configuration: llm.regular profile is missing"},
      {settings, "cheap", LlmError::Kind::kParse,
       "failed to parse LLM configuration: missing field `model`"},
      {settings, "thinking", LlmError::Kind::kInvalidConfig,
       "invalid LLM configuration: max_tokens must be positive"},
  };
  for (const Case& c : cases) {
    LlmResult<LlmConfig> loaded = load_llm_profile(c.settings, c.name);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().kind(), c.kind) << c.name;
    EXPECT_EQ(loaded.error().display(), c.display) << c.name;
  }
}

TEST(BuildAuthHeadersTest, Table) {
  struct Case {
    std::string_view mode, key;
    net::HttpHeaders want;  // without the version header
  };
  // The mode is matched without case or outer blanks, and the key is trimmed, so " sk-1 " is sent
  // as "Bearer sk-1". A blank key gives no authentication header rather than an empty one or an
  // error, and mode "none" ignores a key that is set.
  const Case cases[] = {
      {"bearer", " sk-1 ", {{"Authorization", "Bearer sk-1"}}},
      {" BEARER ", "  ", {}},
      {"x_api_key", "k", {{"x-api-key", "k"}}},
      {"X-Api-Key", "k", {{"x-api-key", "k"}}},
      {"x-api-key", "", {}},
      {"none", "k", {}},
  };
  for (const Case& c : cases) {
    LlmConfig config = minimal_config();
    config.auth_mode = c.mode;
    config.api_key = c.key;
    Result<net::HttpHeaders> headers = build_auth_headers(config);
    ASSERT_TRUE(headers.has_value()) << c.mode;
    net::HttpHeaders want = c.want;
    // Expected in each row, even when no authentication header is sent. It comes after the
    // authentication header.
    want.emplace_back("anthropic-version", "2024-10-22");
    EXPECT_EQ(*headers, want) << c.mode;
  }

  // build_auth_headers refuses an unknown mode by itself, with the same text as
  // validate_llm_config, so it does not depend on validation having run.
  LlmConfig bad_mode = minimal_config();
  bad_mode.auth_mode = "oauth";
  EXPECT_EQ(build_auth_headers(bad_mode).error().message(),
            "auth_mode must be bearer, x_api_key, x-api-key, or none");
  // Line breaks would end the header early, and NUL and DEL are control characters too. The NUL
  // case passes its length, 3, because a view made from the bare literal would stop at the NUL and
  // hold just "a".
  for (std::string_view key : {std::string_view("a\nb"), std::string_view("a\rb"),
                               std::string_view("a\0b", 3), std::string_view("a\x7f")}) {
    LlmConfig bad_key = minimal_config();
    bad_key.api_key = std::string(key);
    EXPECT_EQ(build_auth_headers(bad_key).error().message(), "failed to parse header value");
  }
  // Bytes beyond ASCII are allowed in a header value.
  LlmConfig utf8_key = minimal_config();
  // The bytes C3 A9 are the UTF-8 form of one accented letter. The escape ends before "y" because
  // that is not a hex digit.
  utf8_key.api_key = "k\xC3\xA9y";
  EXPECT_TRUE(build_auth_headers(utf8_key).has_value());
}

}  // namespace
}  // namespace korvend::llm
