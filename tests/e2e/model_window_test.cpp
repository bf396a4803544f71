// Every request a model receives fits the window of the profile that sends
// it, whatever sends it: tried as a new user with a small-window model would,
// the "regular" profile on the fake provider at windows of 2,000 to 128,000
// tokens, with a triage model, embeddings and goal decomposition on, and
// every kind of request driven from outside: session runs (their goal
// decomposition, triage, memory embeddings, planner steps and summaries),
// the single planned call and the text answer of a turn without the loop,
// subagent plans and children, research experts and synthesis, a scenario
// suite's turns and judge, and direct completions. Each request the
// provider received is counted with the run's own counter (the heuristic
// one, chosen in the settings); a request that cannot fit is never sent,
// and its caller is told so with the window error.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/src/tokens/token_counter.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/provider_daemon_test.hpp"
#include "tests/support/session_client.hpp"
#include "tests/support/sse_client.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kWindowError[] =
    "does not fit the context window of {} tokens "
    "(context_window_tokens)";

// The heuristic count, the counter the settings choose.
std::uint64_t tokens_of(const std::string& text) {
  static const std::shared_ptr<const core::TokenCounter> counter =
      core::make_token_counter("heuristic");
  return counter->count_tokens(text);
}

// Many different words, about `tokens` tokens by the heuristic count.
std::string text_of_tokens(std::uint64_t tokens, int seed) {
  std::string out;
  const std::size_t bytes = static_cast<std::size_t>(tokens) * 7 / 2;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "w" + std::to_string((i * 7919 + seed * 104729) % 100003) + " ";
  }
  return out;
}

class ModelWindowTest : public ProviderDaemonTest {
 protected:
  // Starts the daemon on the fake provider with the window, the heuristic
  // counter, a triage model, embeddings, goal decomposition and a research
  // plugin; the agentic loop on or off.
  void start(std::uint64_t window, bool agentic_loop) {
    fake_.set_default(kOpenAiChatPath, openai_text_answer("noted", 3, 2));
    fake_.set_default(kEmbeddingsPath, embeddings_answer({{0.25, 0.5, 0.75}}));
    daemon_ = std::make_unique<DaemonProcess>();
    daemon_->stop();
    Json settings = {{"llm",
                      {{"regular",
                        {{"provider", "openai"},
                         {"api_style", "openai"},
                         {"base_url", fake_.base_url() + "/v1"},
                         {"model", "m"},
                         {"context_window_tokens", window}}}}},
                     {"agent",
                      {{"agentic_loop", agentic_loop},
                       {"goal_decompose", true},
                       {"token_counter", "heuristic"},
                       {"triage_model", "triage-model"},
                       {"embedding_model", "embed"},
                       {"embedding_base_url", fake_.base_url()}}}};
    write_file(daemon_->data_dir() / "settings.json", settings.dump());
    Json expert = {{"id", "macro"},          {"name", "Macro"},
                   {"domain", "crypto"},     {"keywords", {"btc"}},
                   {"tools", Json::array()}, {"prompt", "Think about the macro picture."}};
    Json plugin = {{"manifest",
                    {{"id", "research-plugin"},
                     {"name", "research-plugin"},
                     {"version", "1.0.0"},
                     {"description", ""},
                     {"research_experts", {expert}}}},
                   {"enabled", true}};
    write_file(daemon_->data_dir() / "plugins" / "research-plugin" / "plugin.installed.json",
               plugin.dump());
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
    client_ = std::make_unique<SessionClient>(*daemon_);
  }

  std::size_t received() const { return fake_.requests().size(); }

  // Every request received from the `from`th on fits `window`.
  void expect_within(std::size_t from, std::uint64_t window, const std::string& kind) {
    std::vector<ReceivedRequest> sent = fake_.requests();
    for (std::size_t i = from; i < sent.size(); ++i) {
      EXPECT_LE(tokens_of(sent[i].body), window)
          << kind << ": request " << i << " to " << sent[i].path();
    }
  }

  // The last `error` event of a session.
  std::string last_error(const std::string& session, std::size_t runs) {
    std::string out;
    for (const Json& event : client().events_after_runs(session, runs)) {
      if (event.value("type", "") == "error") out = event.value("content", "");
    }
    return out;
  }

  // A scenario suite of one case with a judge rubric, to its end.
  Json scenario_run(const std::string& prompt) {
    Json suite = {
        {"suite_id", "s"},
        {"cases",
         {{{"case_id", "c"}, {"turns", {{{"prompt", prompt}}}}, {"answer_rubric", "ok"}}}}};
    HttpResult started =
        client().call("POST", "/api/evals/scenarios/run", Json{{"suite", suite}}.dump());
    EXPECT_EQ(started.status, 202) << started.body;
    const std::string run_id = Json::parse(started.body, nullptr, false).value("run_id", "");
    return finished_scenario_run(run_id, 60s);
  }
};

// Each kind of request at each window: what is sent fits, and what cannot
// fit is not sent and says so.
TEST_F(ModelWindowTest, EveryRequestFitsTheWindowOfItsProfile) {
  for (std::uint64_t window : {2000, 4000, 8000, 32000, 128000}) {
    SCOPED_TRACE(fmt::format("window {}", window));
    const std::string too_large = text_of_tokens(window + window / 4, 9);
    const std::string fits_error = fmt::format(kWindowError, window);

    // The agentic loop.
    start(window, true);
    std::size_t before = received();
    const std::string s = "w" + std::to_string(window);
    for (const std::string& message :
         {std::string("what do my notes say?"), text_of_tokens(window / 3, 1), std::string("ok")}) {
      client().run_message(s, message);
    }
    expect_within(before, window, "session runs");
    // Past the smallest window the memory is searched with embeddings.
    if (window >= 4000) {
      EXPECT_GT(fake_.requests_to(kEmbeddingsPath).size(), 0u);
    }

    // Too large for the window: no triage, no embedding, no request at all.
    before = received();
    client().run_message(s, too_large);
    EXPECT_EQ(received(), before);
    std::string refused = last_error(s, 4);
    EXPECT_TRUE(refused.starts_with("model request of ")) << refused;
    EXPECT_NE(refused.find(fits_error), std::string::npos) << refused;

    // Subagent plans and children, with a short goal and a 16 KB one.
    for (const std::string& goal :
         {std::string("review the btc breakout"), text_of_tokens(16 * 1024 * 2 / 7, 3)}) {
      before = received();
      HttpResult run = client().call("POST", "/api/subagents/run", Json{{"goal", goal}}.dump());
      // A child whose task cannot fit fails the run with the window error.
      if (run.status != 200) {
        EXPECT_EQ(run.status, 500);
        EXPECT_NE(run.body.find(fits_error), std::string::npos) << run.body.substr(0, 400);
      }
      expect_within(before, window, "subagent run");
    }

    // Research experts and the synthesis.
    before = received();
    SseCapture research = sse_post(
        daemon_->base_url() + "/api/research",
        {daemon_->auth_header(), "Content-Type: application/json"},
        Json{{"question",
              "BTC outlook " + text_of_tokens(std::min<std::uint64_t>(window / 8, 1500), 4)}}
            .dump(),
        nullptr, 60s);
    EXPECT_FALSE(research.frames.empty());
    expect_within(before, window, "research run");

    // A scenario suite: its turn and the judge.
    before = received();
    Json scenario =
        scenario_run("look up " + text_of_tokens(std::min<std::uint64_t>(window / 4, 4000), 5));
    EXPECT_TRUE(scenario.is_object());
    expect_within(before, window, "scenario run");

    // Direct completions: one that fits, one that is refused unsent.
    before = received();
    HttpResult answered = client().call(
        "POST", "/api/llm/complete",
        Json{{"system_prompt", "Be brief."}, {"user_prompt", text_of_tokens(window / 2, 6)}}
            .dump());
    EXPECT_EQ(answered.status, 200) << answered.body.substr(0, 400);
    expect_within(before, window, "direct completion");
    before = received();
    HttpResult refused_completion =
        client().call("POST", "/api/llm/complete",
                      Json{{"system_prompt", "Be brief."}, {"user_prompt", too_large}}.dump());
    EXPECT_EQ(refused_completion.status, 502);
    EXPECT_NE(refused_completion.body.find(fits_error), std::string::npos)
        << refused_completion.body.substr(0, 400);
    EXPECT_EQ(received(), before);

    // Without the loop: the single planned call and the text answer.
    start(window, false);
    before = received();
    const std::string t = "t" + std::to_string(window);
    client().run_message(t, "what do my notes say?");
    client().run_message(t, text_of_tokens(window / 3, 7));
    expect_within(before, window, "single planned call");
    before = received();
    client().run_message(t, too_large);
    EXPECT_EQ(received(), before);
    refused = last_error(t, 3);
    EXPECT_NE(refused.find(fits_error), std::string::npos) << refused;
  }
}

}  // namespace
}  // namespace korvend::testing
