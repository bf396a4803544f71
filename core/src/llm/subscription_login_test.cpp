// The subscription login file as the profile loader reads it.
#include "core/src/llm/subscription_login.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>

#include "core/src/llm/profile.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::llm {
namespace {

namespace stdfs = std::filesystem;

using korvend::testing::ScopedEnv;

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SubscriptionLoginTest : public ::testing::Test {
 protected:
  // Replaces the whole file, so one test can try several contents in turn. Binary mode keeps bytes
  // such as "\xff\xfe" as given, and the stream's destructor flushes and closes the file before
  // the login is read.
  void write(std::string_view contents) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << contents;
  }

  // Starts with a style, mode and URL that differ from what a login sets, so a test can tell a
  // field that was overwritten from one that was left alone.
  static LlmConfig subscription_profile() {
    LlmConfig c;
    c.provider = "openai_subscription";
    c.api_style = "anthropic";
    c.auth_mode = "none";
    c.base_url = "https://ignored.test";
    return c;
  }

  // Members are initialised in declaration order: dir_ needs tmp_, and path_ needs dir_. Moving
  // them would read a member before it is constructed.
  korvend::testing::TempDir tmp_;
  stdfs::path dir_ = tmp_.path();
  stdfs::path path_ = dir_ / "openai_subscription.json";
};

TEST_F(SubscriptionLoginTest, ValidLoginSetsKeyStyleModeAndEndpoint) {
  ScopedEnv auth("QZ_OPENAI_SUBSCRIPTION_AUTH_PATH", path_.c_str());
  ScopedEnv base("KORVEND_OPENAI_SUBSCRIPTION_BASE_URL", " http://127.0.0.1:9/ ");
  // The doubled braces are fmt escapes for literal ones. In the raw string "\n" stays a JSON
  // escape, so the parsed token ends in a real newline, and trimming "  tok-1\n" has to give
  // "tok-1". The expiry lies an hour ahead so that it cannot pass during the test.
  write(fmt::format(R"({{"access_token":"  tok-1\n","expires_at":{},"refresh_token":"r"}})",
                    now_seconds() + 3600));
  LlmConfig config = subscription_profile();
  ASSERT_TRUE(apply_subscription_login(config).has_value());
  EXPECT_EQ(config.api_key, "tok-1");
  EXPECT_EQ(config.api_style, "openai");
  EXPECT_EQ(config.auth_mode, "bearer");
  EXPECT_EQ(config.base_url, "http://127.0.0.1:9/backend-api/codex/responses");

  // The full loader adds the default model and validates.
  nlohmann::json settings = {
      {"llm",
       {{"regular", {{"provider", "openai_subscription"}, {"base_url", ""}, {"model", ""}}}}}};
  // The settings leave base_url and model empty: the key comes from the login file and the model
  // from the loader's default.
  LlmResult<LlmConfig> loaded = load_llm_profile(settings, "regular");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->model, "gpt-5.5");
  EXPECT_EQ(loaded->api_key, "tok-1");
}

TEST_F(SubscriptionLoginTest, DefaultEndpointIsTheProvidersHost) {
  ScopedEnv base("KORVEND_OPENAI_SUBSCRIPTION_BASE_URL", std::nullopt);
  EXPECT_EQ(subscription_endpoint_url(), "https://chatgpt.com/backend-api/codex/responses");
  // Three spaces trim to nothing, so the default host stays in place just as it does for the unset
  // variable above.
  ScopedEnv blank("KORVEND_OPENAI_SUBSCRIPTION_BASE_URL", "   ");
  EXPECT_EQ(subscription_endpoint_url(), "https://chatgpt.com/backend-api/codex/responses");
}

TEST_F(SubscriptionLoginTest, RefusedLoginFiles) {
  ScopedEnv auth("QZ_OPENAI_SUBSCRIPTION_AUTH_PATH", path_.c_str());
  // Taken once, before the cases run. The comparison in the code is "at or before now", so a login
  // that expires in this very second is already refused, which the second case pins down.
  const int64_t now = now_seconds();
  const std::string future = std::to_string(now + 3600);
  const std::string expired = "OpenAI 订阅登录已过期，请在设置中刷新或重新登录";
  const std::string no_token = "OpenAI 订阅登录状态缺少 access_token";
  struct Case {
    std::string contents;
    std::string message;
  };
  // A value such as "<future>.5" is a float and the quoted one a string, so both read as 0 and
  // count as expired. "[1,2]" has no expiry either and gets that message, not the one for a
  // missing token. The three no_token cases need a future expiry to get past the first test. The
  // cut-off JSON is 16 characters long, hence column 16, and the invalid UTF-8 already fails in
  // the read, before parsing.
  const std::vector<Case> cases = {
      // Expiry is tested before the token, and only whole integers count.
      {R"({"access_token":"t","expires_at":)" + std::to_string(now - 1) + "}", expired},
      {R"({"access_token":"t","expires_at":)" + std::to_string(now) + "}", expired},
      {R"({"access_token":"t","expires_at":)" + future + ".5}", expired},
      {R"({"access_token":"t","expires_at":")" + future + R"("})", expired},
      {R"({"access_token":"t","expires_at":99999999999999999999})", expired},
      {R"({"access_token":"t"})", expired},
      {R"({"access_token":""})", expired},
      {"[1,2]", expired},
      {R"({"access_token":"  ","expires_at":)" + future + "}", no_token},
      {R"({"access_token":7,"expires_at":)" + future + "}", no_token},
      {R"({"expires_at":)" + future + "}", no_token},
      {"{\"access_token\":", "OpenAI 订阅登录状态损坏：解析 " + path_.string() +
                                 " 失败：EOF while parsing a value at line 1 column 16"},
      {"\xff\xfe", "请先登录 OpenAI 订阅：读取 " + path_.string() +
                       " 失败：stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    write(c.contents);
    // A new configuration for each case, so api_key starts empty and a key set by one case could
    // not hide in the next.
    LlmConfig config = subscription_profile();
    Status login = apply_subscription_login(config);
    ASSERT_FALSE(login.has_value()) << c.contents;
    EXPECT_EQ(login.error().message(), c.message) << c.contents;
    EXPECT_EQ(config.api_key, "") << "a refused login changes nothing";
  }

  // Through the loader the message becomes an invalid configuration.
  write(R"({"access_token":"t","expires_at":1})");
  // An expires_at of 1 is one second after the epoch, so this login is expired; the loader puts
  // its own prefix before the unchanged message.
  LlmResult<LlmConfig> loaded = prepare_llm_config(subscription_profile());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(), "invalid LLM configuration: " + expired);
}

TEST_F(SubscriptionLoginTest, MissingFileAndPathChoice) {
  // This test never writes the file, so the path names a file that does not exist and the system's
  // error text ends the message.
  ScopedEnv auth("QZ_OPENAI_SUBSCRIPTION_AUTH_PATH", path_.c_str());
  LlmConfig config = subscription_profile();
  Status login = apply_subscription_login(config);
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().message(), "请先登录 OpenAI 订阅：读取 " + path_.string() +
                                         " 失败：No such file or directory (os error 2)");

  {
    // The inner scope steps through the fallbacks: a blank path variable leads to HOME, and with
    // HOME gone too the bare relative name is left.
    ScopedEnv blank("QZ_OPENAI_SUBSCRIPTION_AUTH_PATH", "  ");
    ScopedEnv home("HOME", dir_.c_str());
    EXPECT_EQ(subscription_login_path(), dir_ / ".korvend" / "auth" / "openai_subscription.json");
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(subscription_login_path(), stdfs::path("openai_subscription.json"));
  }
  // A set path is used untrimmed.
  ScopedEnv spaced("QZ_OPENAI_SUBSCRIPTION_AUTH_PATH", " /x/y.json");
  EXPECT_EQ(subscription_login_path(), stdfs::path(" /x/y.json"));
}

TEST_F(SubscriptionLoginTest, OtherProvidersIgnoreTheLogin) {
  // The path names a file that is never created. Success therefore shows that another provider
  // returns before the login file is read.
  ScopedEnv auth("QZ_OPENAI_SUBSCRIPTION_AUTH_PATH", (dir_ / "absent.json").c_str());
  LlmConfig config = subscription_profile();
  config.provider = "openai";
  ASSERT_TRUE(apply_subscription_login(config).has_value());
  EXPECT_EQ(config.base_url, "https://ignored.test");
  EXPECT_EQ(config.auth_mode, "none");
}

}  // namespace
}  // namespace korvend::llm
