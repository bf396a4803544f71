// Building a model client from a profile, and what its requests carry on
// the wire.
#include "core/src/llm/client.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_provider.hpp"

namespace korvend::llm {
namespace {

using korvend::testing::FakeAnswer;
using korvend::testing::FakeProvider;

// Leaves the authentication mode, key and timeout at their defaults, so each test sets only what
// it is about.
LlmConfig minimal() {
  LlmConfig c;
  c.provider = "anthropic";
  c.base_url = "https://api.example.test";
  c.model = "m";
  return c;
}

TEST(NewLlmClientTest, BuildsClientWithLimitAndHeaders) {
  LlmConfig config = minimal();
  config.provider = "deepseek";
  config.api_key = "sk";
  config.request_timeout_seconds = 1.5;
  LlmResult<LlmClient> client = new_llm_client(config, nullptr);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  // The test sets no mode itself. The value is read from the client's own profile, which is the
  // prepared one and not the caller's.
  EXPECT_EQ(client->config.auth_mode, "x_api_key");
  EXPECT_EQ(client->http->options().total_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(client->http->options().default_headers,
            (net::HttpHeaders{{"x-api-key", "sk"}, {"anthropic-version", "2024-10-22"}}));

  // A copy shares the HTTP client.
  LlmClient copy = *client;
  EXPECT_EQ(copy.http.get(), client->http.get());

  LlmConfig tiny = minimal();
  // 1e-12 seconds is a thousandth of a nanosecond. Rounding up gives 1 ns, while cutting it off
  // would give 0, which stands for no limit at all.
  tiny.request_timeout_seconds = 1e-12;
  LlmResult<LlmClient> tiny_client = new_llm_client(tiny, nullptr);
  ASSERT_TRUE(tiny_client.has_value());
  EXPECT_GT(tiny_client->http->options().total_timeout.count(), 0);

  LlmConfig invalid = minimal();
  invalid.request_timeout_seconds = -1;
  EXPECT_EQ(new_llm_client(invalid, nullptr).error().display(),
            "invalid LLM configuration: request_timeout_seconds must be positive");

  LlmConfig bad_key = minimal();
  // The line break sits inside the key, where trimming cannot remove it, so the header check has
  // to refuse it. The client reports that as a configuration error.
  bad_key.api_key = "line\nbreak";
  EXPECT_EQ(new_llm_client(bad_key, nullptr).error().display(),
            "invalid LLM configuration: failed to parse header value");
}

TEST(NewLlmClientTest, RequestsCarryTheProfilesHeaders) {
  FakeProvider fake;
  fake.set_default("/x", FakeAnswer::text(200, "ok"));
  struct Case {
    std::string style, mode, key;
    std::optional<std::string> authorization, x_api_key;
  };
  // The key of two blanks must send no authentication header, and mode "none" must send none even
  // though a key is set. The last row also shows that a style in mixed case is accepted.
  const Case cases[] = {
      {"anthropic", "bearer", "  ", std::nullopt, std::nullopt},
      {"openai", "bearer", "sk-1", "Bearer sk-1", std::nullopt},
      {"anthropic", "x-api-key", "sk-2", std::nullopt, "sk-2"},
      {"OpenAI", "none", "sk-3", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    LlmConfig config = minimal();
    config.base_url = fake.base_url();
    config.api_style = c.style;
    config.auth_mode = c.mode;
    config.api_key = c.key;
    LlmResult<LlmClient> client = new_llm_client(config, nullptr);
    ASSERT_TRUE(client.has_value()) << client.error().display();
    net::HttpRequest request = net::client_post(fake.base_url() + "/x");
    net::set_json_body(request, nlohmann::json::object());
    // Sent straight through the HTTP client with no headers added here, so those that arrive come
    // from its defaults.
    ASSERT_TRUE(client->http->send(request).has_value());
    // One fake serves all the cases and gathers their requests, so the latest one belongs to this
    // case.
    testing::ReceivedRequest got = fake.requests().back();
    // Comparing optionals also proves absence: a header that should not be there fails the check
    // just as a wrong value does.
    EXPECT_EQ(got.header("authorization"), c.authorization) << c.style << "/" << c.mode;
    EXPECT_EQ(got.header("x-api-key"), c.x_api_key) << c.style << "/" << c.mode;
    // Whatever the style.
    EXPECT_EQ(got.header("anthropic-version"), "2024-10-22");
  }
}

}  // namespace
}  // namespace korvend::llm
