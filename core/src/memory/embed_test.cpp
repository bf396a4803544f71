/*
 * Runs embed_texts against a fake provider and checks what can be seen from outside: the vector
 * returned, the request that arrived and the warnings logged. The fixture catches log lines
 * through a writer for the length of each test. The last test also closes and reopens a request
 * gate while a transfer is held open, so its steps must happen in a set order.
 */
#include "core/src/memory/embed.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/log.hpp"
#include "base/src/net/http_client.hpp"
#include "core/src/llm/request_gate.hpp"
#include "tests/support/fake_provider.hpp"

namespace korvend::memory {
namespace {

using korvend::testing::embeddings_answer;
using korvend::testing::FakeAnswer;
using korvend::testing::FakeProvider;
using korvend::testing::kEmbeddingsPath;
using Json = nlohmann::json;

class EmbedTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The writer captures the fixture, so TearDown has to remove it before the fixture goes away.
    // The lock lets a line be written on another thread than the one reading the list.
    log::set_line_writer([this](std::string_view line) {
      std::lock_guard lock(mu_);
      warnings_.push_back(Json::parse(line)["fields"]["message"].get<std::string>());
    });
  }
  void TearDown() override { log::set_line_writer(nullptr); }

  // Without a gate argument the embedder holds a null gate, and its requests go out ungated.
  Embedder embedder(const std::string& base_url,
                    std::shared_ptr<const llm::RequestGate> gate = nullptr) {
    net::HttpClient::Options options;
    options.total_timeout = std::chrono::seconds(10);
    Embedder made{llm::LlmConfig{}, *net::HttpClient::create(std::move(options)), std::move(gate)};
    made.config.base_url = base_url;
    made.config.model = "emb-small";
    return made;
  }
  std::optional<std::vector<float>> embed(const std::string& base_url, std::string text) {
    return async_test::run_with_deadline(runtime_,
                                         embed_texts(embedder(base_url), std::move(text)));
  }
  // Hands out a copy made under the lock, so a test can compare it while more lines arrive.
  std::vector<std::string> warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

  FakeProvider fake_;
  Runtime runtime_;
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

TEST_F(EmbedTextsTest, SendsInputThenModelToTheEmbeddingsPath) {
  for (std::string suffix : {"", "/", "///"}) {
    // The second vector, {9.0}, is there to show that only the first is used. 0.25 and -1.0 are
    // exact in a float, so equality holds without a tolerance.
    fake_.enqueue(kEmbeddingsPath, embeddings_answer({{0.25, -1.0}, {9.0}}));
    EXPECT_EQ(embed(fake_.base_url() + suffix, "funding"), (std::vector<float>{0.25f, -1.0f}));
    auto sent = fake_.requests_to(kEmbeddingsPath);
    ASSERT_FALSE(sent.empty()) << suffix;
    EXPECT_EQ(sent.back().target, "/v1/embeddings") << suffix;
    // Comparing the raw text also pins the key order, which a comparison of parsed JSON would
    // miss.
    EXPECT_EQ(sent.back().body, R"({"input":"funding","model":"emb-small"})");
    EXPECT_EQ(sent.back().header("content-type"), "application/json");
  }
  // Only trailing slashes are dropped; a base URL that already ends in /v1 gets a second one.
  EXPECT_EQ(embeddings_url("https://e.test/v1/"), "https://e.test/v1/v1/embeddings");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(EmbedTextsTest, AnswersWithoutAVector) {
  struct Case {
    FakeAnswer answer;
    std::optional<std::vector<float>> vector;
    std::string warning;  // empty: none
  } cases[] = {
      {FakeAnswer::json(200, Json::parse(R"({"data":[{"embedding":[0.1,"x",2,null]}]})")),
       std::vector<float>{0.1f, 0.0f, 2.0f, 0.0f}, ""},
      {FakeAnswer::json(200, Json::parse(R"({"data":[]})")), std::nullopt, ""},
      {FakeAnswer::json(200, Json::parse(R"({"data":[{"embedding":[]}]})")), std::nullopt, ""},
      {FakeAnswer::json(200, Json::parse(R"({"data":[{"embedding":"x"}]})")), std::nullopt, ""},
      {FakeAnswer::json(200, Json::parse(R"({"data":[5]})")), std::nullopt, ""},
      {FakeAnswer::json(401, Json::parse(R"({"error":{"message":"bad key"}})")), std::nullopt, ""},
      {FakeAnswer::text(502, "<html><body>Bad gateway</body></html>", "text/html"), std::nullopt,
       "embedding response parse failed: expected value at line 1 column 1"},
  };
  for (Case& c : cases) {
    // Copied for the failure messages, because the answer is moved into the provider's queue on
    // the next line.
    std::string body = c.answer.body;
    fake_.enqueue(kEmbeddingsPath, std::move(c.answer));
    // Warnings pile up over the whole loop, so each case is judged by what it adds to this
    // snapshot.
    std::vector<std::string> before = warnings();
    EXPECT_EQ(embed(fake_.base_url(), "q"), c.vector) << body;
    std::vector<std::string> after = warnings();
    if (c.warning.empty()) {
      EXPECT_EQ(after, before) << body;
    } else {
      ASSERT_EQ(after.size(), before.size() + 1) << body;
      EXPECT_EQ(after.back(), c.warning);
    }
  }
}

TEST_F(EmbedTextsTest, AnUnreachableEndpointWarns) {
  EXPECT_EQ(embed("http://127.0.0.1:1", "q"), std::nullopt);
  ASSERT_EQ(warnings().size(), 1u);
  // Only the prefix is compared, since the rest is the transport's own error text.
  EXPECT_EQ(warnings()[0].rfind("embedding HTTP request failed: ", 0), 0u) << warnings()[0];
}

// Embedding requests pass the model gate: its closing cuts one in flight,
// whose late answer is not used, and the closed gate keeps the next one
// back, the provider not asked; each gives no vector and logs the gate's
// reason. Open again, requests go out.
TEST_F(EmbedTextsTest, TheGateCutsRequestsInFlightAndKeepsLaterOnesBack) {
  auto gate = std::make_shared<const llm::RequestGate>();
  const Embedder gated = embedder(fake_.base_url(), gate);
  auto hold = std::make_shared<korvend::testing::FakeHold>();
  fake_.enqueue(kEmbeddingsPath, embeddings_answer({{0.5}}).held(hold));
  // Starts at a value the last check rejects, so the test cannot pass if the closer never stores
  // its result.
  std::size_t held = 1;
  // Waits until the provider has the request, so that the close hits a transfer in flight. The
  // held answer is released only after held_after returns; released earlier, it could complete the
  // request before the cut.
  auto closer = [&]() -> boost::asio::awaitable<void> {
    while (fake_.requests_to(kEmbeddingsPath).empty()) {
      co_await sleep_for(std::chrono::milliseconds(2));
    }
    gate->close("kill switch engaged: stop");
    held = co_await gate->held_after(std::chrono::seconds(10));
    hold->release();
  };
  // Starts the closer from inside the runtime, next to the request it is to cut.
  auto cut = [&]() -> boost::asio::awaitable<std::optional<std::vector<float>>> {
    spawn(closer(), "closer");
    co_return co_await embed_texts(gated, "in flight");
  };
  EXPECT_EQ(async_test::run_with_deadline(runtime_, cut()), std::nullopt);

  fake_.enqueue(kEmbeddingsPath, embeddings_answer({{0.5}}));
  EXPECT_EQ(async_test::run_with_deadline(runtime_, embed_texts(gated, "kept back")), std::nullopt);
  // Still one request: the second never reached the provider. The answer queued for it therefore
  // stays in the queue and serves the request made after the gate opens.
  EXPECT_EQ(fake_.requests_to(kEmbeddingsPath).size(), 1u);
  EXPECT_EQ(warnings(), (std::vector<std::string>(
                            2, "embedding HTTP request failed: kill switch engaged: stop")));
  EXPECT_EQ(async_test::run_with_deadline(runtime_, gate->held_after(std::chrono::seconds(10))),
            0u);
  // The closer's wait ended once the cut transfer was off the wire.
  EXPECT_EQ(held, 0u);

  gate->open();
  EXPECT_EQ(async_test::run_with_deadline(runtime_, embed_texts(gated, "open")),
            (std::vector<float>{0.5f}));
}

}  // namespace
}  // namespace korvend::memory
