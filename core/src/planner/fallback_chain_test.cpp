// The fallback chain as the user writes it, as the daemon chooses its
// planner, and as it walks its members against the scripted fake provider.
#include "core/src/planner/fallback_chain.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/log.hpp"
#include "core/src/planner/llm_planner.hpp"
#include "core/src/planner/testing.hpp"
#include "tests/support/fake_provider.hpp"

namespace korvend::planner {
namespace {

using korvend::testing::FakeAnswer;
using korvend::testing::FakeProvider;
using korvend::testing::SseEvent;
using Json = nlohmann::json;
using testing::capability;
using testing::chat_message;

// The text in front of every read error; the cases below give only a part of what follows it.
constexpr char kParseError[] = "failed to parse KORVEND_PLANNER_FALLBACK_CHAIN JSON: ";

// Doubled braces are literal braces to fmt. `extra` goes in raw before the closing brace, so it
// must bring its own leading comma: passing ,"x":1 ends the object with "model":"m","x":1}.
std::string entry(std::string name, std::string base_url, std::string extra = "") {
  return fmt::format(R"({{"name":"{}","provider":"fake","base_url":"{}","model":"m"{}}})", name,
                     base_url, extra);
}

// Unset, whitespace only, and a byte that UTF-8 never contains. The last is not blank, so only the
// encoding check makes it count as no chain instead of a parse error.
TEST(FallbackChainLoadTest, NoChain) {
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(" \n\t "),
        std::optional<std::string>("[\xff]")}) {
    Result<std::optional<FallbackPlanner>> chain = load_planner_fallback_chain_from(value, nullptr);
    ASSERT_TRUE(chain.has_value());
    EXPECT_FALSE(chain->has_value());
  }
}

// The first entry uses the alternative keys timeout and auth_type, which must land in
// request_timeout_seconds and auth_mode. The second carries the unknown key x, which must not fail
// the load.
TEST(FallbackChainLoadTest, Members) {
  std::string value =
      "[" + entry("primary", "http://a.test", R"(,"timeout":30,"auth_type":"none")") + "," +
      entry("backup", "http://b.test", R"(,"api_style":"openai","x":1)") + "]";
  Result<std::optional<FallbackPlanner>> chain = load_planner_fallback_chain_from(value, nullptr);
  ASSERT_TRUE(chain.has_value()) << chain.error().report();
  ASSERT_TRUE(chain->has_value());
  const std::vector<FallbackMember>& members = (*chain)->members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, "primary");
  EXPECT_EQ(members[0].client.config.request_timeout_seconds, 30.0);
  EXPECT_EQ(members[0].client.config.auth_mode, "none");
  EXPECT_EQ(members[1].name, "backup");
  EXPECT_EQ(members[1].client.config.api_style, "openai");
  // The entry gives no max_tokens, so this is the profile's default.
  EXPECT_EQ(members[1].client.config.max_tokens, 4096u);
  EXPECT_NE(members[1].client.http, nullptr);
}

// Covers both stages of failure: reading the JSON, and what is checked once it has been read. A
// max_tokens of -1 fails in the first stage as an invalid value, while 0 reads well and is refused
// only when the client is built.
TEST(FallbackChainLoadTest, UnreadableChains) {
  struct Case {
    std::string value;
    std::string want;  // the whole message, or after kParseError when it ends in "..."
  };
  // The last case has a sound first entry and a bad second one, which shows that one bad entry
  // fails the chain. The entry with name 7 also lacks its profile keys, but the wrong type is met
  // first.
  const Case cases[] = {
      {"[]", "fallback chain is empty; declare at least one entry"},
      {" [ ] ", "fallback chain is empty; declare at least one entry"},
      {"[" + entry("a", "http://a.test", R"(,"timeout":1,"request_timeout_seconds":2)") + "]",
       "duplicate field `request_timeout_seconds`"},
      {"[" + entry("a", "http://a.test", R"(,"name":"b")") + "]", "duplicate field `name`"},
      {"[" + entry("a", "http://a.test", R"(,"model":"n")") + "]", "duplicate field `model`"},
      {R"([{"provider":"fake","base_url":"http://a.test","model":"m"}])", "missing field `name`"},
      {R"([{"name":"a","provider":"fake","base_url":"http://a.test"}])", "missing field `model`"},
      {R"([{"name":7}])", "invalid type"},
      {R"([5])", "invalid type"},
      {R"({"name":"a"})", "invalid type"},
      {"[" + entry("a", "http://a.test", R"(,"max_tokens":-1)") + "]", "invalid value"},
      {"[", "EOF while parsing"},
      {"[" + entry("a", "http://a.test") + "," + entry("b", "http://b.test", R"(,"max_tokens":0)") +
           "]",
       "invalid LLM configuration: max_tokens must be positive"},
  };
  for (const Case& c : cases) {
    Result<std::optional<FallbackPlanner>> chain =
        load_planner_fallback_chain_from(c.value, nullptr);
    ASSERT_FALSE(chain.has_value()) << c.value;
    const std::string& message = chain.error().message();
    // Failures after the JSON has been read carry no parse prefix, so their messages are compared
    // whole.
    if (c.want.starts_with("fallback") || c.want.starts_with("invalid LLM")) {
      EXPECT_EQ(message, c.want) << c.value;
    } else {
      EXPECT_TRUE(message.starts_with(kParseError)) << message;
      EXPECT_NE(message.find(c.want), std::string::npos) << message;
    }
  }
}

// Goes through the order of choice: a chain that loads, a blank one, a broken one, and then no
// usable regular profile. One list gathers the reports of all steps, so its content also shows
// which steps stayed silent.
TEST(ChooseDaemonPlannerTest, ChainElseRegularElseNone) {
  Json settings = {
      {"llm",
       {{"regular", {{"provider", "fake"}, {"base_url", "http://r.test"}, {"model", "m"}}}}}};
  std::vector<std::string> reported;
  auto report = [&](std::string_view line) { reported.emplace_back(line); };

  std::shared_ptr<Planner> chain = choose_daemon_planner_from(
      "[" + entry("one", "http://a.test") + "]", settings, nullptr, report);
  // The planner comes back as the base type; the cast tells which kind was chosen.
  EXPECT_NE(dynamic_cast<FallbackPlanner*>(chain.get()), nullptr);

  std::shared_ptr<Planner> regular = choose_daemon_planner_from("   ", settings, nullptr, report);
  auto* provider = dynamic_cast<LlmPlanner*>(regular.get());
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->client().config.base_url, "http://r.test");
  // Neither a chain that loads nor a blank value is a failure, so nothing has been reported up to
  // here.
  EXPECT_TRUE(reported.empty());

  // A chain that does not load is reported, and the regular profile serves.
  std::shared_ptr<Planner> after_error =
      choose_daemon_planner_from("[]", settings, nullptr, report);
  EXPECT_NE(dynamic_cast<LlmPlanner*>(after_error.get()), nullptr);
  EXPECT_EQ(reported, std::vector<std::string>{"korvend planner fallback chain ignored: fallback "
                                               "chain is empty; declare at least one entry"});

  // With no regular profile in the settings, a broken chain leaves no planner at all.
  EXPECT_EQ(choose_daemon_planner_from("[]", Json::object(), nullptr, report), nullptr);
  // The regular profile is there but lacks its model, so it does not load either.
  Json broken = {{"llm", {{"regular", {{"provider", "fake"}, {"base_url", "http://r.test"}}}}}};
  EXPECT_EQ(choose_daemon_planner_from(std::nullopt, broken, nullptr, report), nullptr);
}

// Two members on one fake provider, told apart by their base paths.
class FallbackPlannerTest : public ::testing::Test {
 protected:
  // Builds the planner through the same loader the daemon uses, then redirects log lines into
  // lines_. The writer captures this fixture, so TearDown has to take it out before the fixture is
  // destroyed.
  void SetUp() override {
    std::string value = "[" + entry("first", fake_.base_url() + "/first") + "," +
                        entry("second", fake_.base_url() + "/second") + "]";
    Result<std::optional<FallbackPlanner>> chain = load_planner_fallback_chain_from(value, nullptr);
    ASSERT_TRUE(chain.has_value() && chain->has_value());
    planner_ = std::make_shared<FallbackPlanner>(std::move(**chain));
    log::set_line_writer([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { log::set_line_writer(nullptr); }

  // Drives a coroutine on runtime_ under a deadline, so a planner that never finishes does not
  // hang the test.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return async_test::run_with_deadline(runtime_, std::move(task));
  }

  // Picks the fallback warnings out of all captured lines by their message. The lookup is on a
  // mutable record, so a line without these fields yields null and is skipped; a line that is not
  // JSON throws.
  std::vector<Json> warnings() {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const std::string& line : lines_) {
      Json record = Json::parse(line);
      if (record["fields"]["message"] == "planner fallback entry failed") out.push_back(record);
    }
    return out;
  }

  // Each member's base path followed by the request path used when the entry names no api_style.
  // Answers are queued by this path, which decides the member that gets them.
  static constexpr char kFirst[] = "/first/v1/messages";
  static constexpr char kSecond[] = "/second/v1/messages";

  // Members are destroyed in reverse order: the planner goes before the runtime, and the runtime
  // before the provider it talks to.
  FakeProvider fake_;
  Runtime runtime_;
  std::shared_ptr<FallbackPlanner> planner_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The first member gets a 400 and the second a usable tool call, so the outcome must come from the
// second with exactly one warning, for the first.
TEST_F(FallbackPlannerTest, AFailingMemberIsLoggedAndTheNextAnswers) {
  fake_.enqueue(kFirst, FakeAnswer::text(400, "nope"));
  fake_.enqueue(kSecond, FakeAnswer::json(200, Json::parse(R"({"content":[
      {"type":"tool_use","id":"t","name":"memory_search","input":{"q":"x"}}]})")));
  Result<PlanOutcome> outcome =
      run(planner_->plan_json(PlanRequest("s", "find"), {capability("memory_search")}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().report();
  EXPECT_EQ(outcome->plan->tool_name, "memory_search");
  std::vector<Json> logged = warnings();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "WARN");
  EXPECT_EQ(logged[0]["fields"]["entry"], "first");
  EXPECT_EQ(logged[0]["fields"]["error"],
            "LLM planner returned non-success status 400 Bad Request: nope");
}

// The chain runs from the outer error to its cause. Only the second member's 401 is in it; the
// first member's 400 shows up in the log alone, hence two warnings.
TEST_F(FallbackPlannerTest, WhenAllFailTheLastErrorIsTheCause) {
  fake_.enqueue(kFirst, FakeAnswer::text(400, "one"));
  fake_.enqueue(kSecond, FakeAnswer::text(401, "two"));
  Result<PlannerStep> step = run(planner_->plan_step(
      StepRequest("s", {chat_message(chat::MessageRole::kUser, "x")}), {capability("t")}));
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(
      step.error().chain(),
      (std::vector<std::string>{"all planner fallback entries failed",
                                "LLM planner returned non-success status 401 Unauthorized: two"}));
  EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(FallbackPlannerTest, AnyAnswerEndsTheWalk) {
  // No plan is still an answer: the second member is not asked.
  fake_.enqueue(kFirst, FakeAnswer::json(200, Json::parse(R"({"content":[]})")));
  Result<std::optional<ToolPlan>> plan =
      run(planner_->plan(PlanRequest("s", "x"), {capability("t")}));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(*plan, std::nullopt);

  // No capabilities: the first member answers without a request.
  Result<PlannerStep> step = run(planner_->plan_step(StepRequest("s", {}), {}));
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->text, "No capabilities available.");
  // The one request is from the plan call above; the step added none.
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_TRUE(warnings().empty());
}

// An awaitable does not run its body until it is awaited or spawned, so both operations are
// created here but start only after their planners are gone. They must own all they use by then.
TEST_F(FallbackPlannerTest, OperationsDoNotNeedThePlannerOnceCalled) {
  fake_.enqueue(kFirst, FakeAnswer::json(200, Json::parse(R"({"content":[
      {"type":"tool_use","id":"t","name":"a","input":{}}]})")));
  // Both answers wait on the same path and are taken in order, so the plan run first gets id t and
  // the step gets id u.
  fake_.enqueue(kFirst, FakeAnswer::json(200, Json::parse(R"({"content":[
      {"type":"tool_use","id":"u","name":"a","input":{}}]})")));
  auto planning = planner_->plan(PlanRequest("s", "x"), {capability("a")});
  // Takes the first member's client while planner_ still exists; the reset below ends the list it
  // comes from.
  auto provider = std::make_shared<LlmPlanner>(planner_->members()[0].client);
  auto stepping = provider->plan_step(StepRequest("s", {}), {capability("a")});
  planner_.reset();
  provider.reset();
  Result<std::optional<ToolPlan>> plan = run(std::move(planning));
  ASSERT_TRUE(plan.has_value()) << plan.error().report();
  EXPECT_EQ((*plan)->tool_call_id, "t");
  Result<PlannerStep> step = run(std::move(stepping));
  ASSERT_TRUE(step.has_value()) << step.error().report();
  EXPECT_EQ(step->tool_calls.at(0).tool_call_id, "u");
}

// The first member streams one good delta and then a line that is not valid JSON, so it fails
// after part of its text has reached the sink.
TEST_F(FallbackPlannerTest, StreamedDeltasOfEveryMemberReachTheSink) {
  FakeAnswer broken;
  broken.headers = {{"content-type", "text/event-stream"}};
  broken.chunks = std::vector<korvend::testing::StreamChunk>{
      {std::chrono::milliseconds(0),
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})"
       "\n"},
      {std::chrono::milliseconds(0), "data: {broken\n"}};
  fake_.enqueue(kFirst, std::move(broken));
  fake_.enqueue(kSecond, korvend::testing::anthropic_text_stream({"whole"}, 3, 4));
  std::mutex mu;
  std::vector<PlannerDelta> deltas;
  // The lock guards the list in case the sink is called on another thread than the test's.
  PlannerDeltaSink sink = [&](const PlannerDelta& d) {
    std::lock_guard lock(mu);
    deltas.push_back(d);
  };
  Result<PlannerStep> step = run(planner_->plan_step_streaming(
      StepRequest("s", {chat_message(chat::MessageRole::kUser, "x")}), {capability("t")}, sink));
  ASSERT_TRUE(step.has_value()) << step.error().report();
  // The step holds only the text of the member that succeeded; the "par" of the failed one is seen
  // by the sink alone.
  EXPECT_EQ(step->text, "whole");
  std::lock_guard lock(mu);
  EXPECT_EQ(deltas, (std::vector<PlannerDelta>{TextDelta{"par"}, TextDelta{"whole"}}));
  std::vector<Json> logged = warnings();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["fields"]["error"], "invalid LLM stream JSON data");
}

}  // namespace
}  // namespace korvend::planner
