/*
 * Checks the expert runners' tool filter and model exchange, and the two ways of writing the final
 * report. The fixture points a real client at a fake provider, so what is checked is the request
 * that was actually sent. Provider answers are queued in the order in which the stages ask, and a
 * scripted invoker plays the tools. Each test builds its own runner from a catalog, an expert and
 * that invoker, runs it to the end, then reads both recordings.
 */
#include "core/src/research/expert_runners.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "core/src/research/synthesizers.hpp"
#include "tests/support/fake_provider.hpp"

namespace korvend::research {
namespace {

using records::Capability;
using records::CapabilityRisk;
using records::ExecutionPolicy;
using records::ResearchExpertCall;
using records::ToolOwnershipClass;
using records::ToolResultStatus;
using testing::kOpenAiChatPath;

// A tool that passes every condition of the filter once an expert names it. Tests change one field
// to show that this field alone rules it out.
Capability read_tool(std::string name) {
  Capability c;
  // Built before the next line moves `name` away.
  c.id = "plug." + name;
  c.tool_name = std::move(name);
  c.connector_id = "mcp_plug_srv";
  c.risk = CapabilityRisk::kRead;
  c.execution_policy = ExecutionPolicy::kAuto;
  c.execution_class = ToolOwnershipClass::kConnectorOwned;
  return c;
}

// The expert used throughout; only its tool list varies. Its id, name, domain and prompt come back
// in the expected system prompt.
plugins::ResearchExpertRef macro_expert(std::vector<std::string> tools) {
  return {"macro", "Macro", "rates", {"rates"}, std::move(tools), "Watch the curve."};
}

// Answers the calls in turn from its script (then "ok" results) and keeps
// every call.
class ScriptedInvoker final : public ResearchToolInvoker {
 public:
  // The nth call gets the nth entry. Set it before the run, since it is read without a copy being
  // taken first.
  std::vector<Result<ResearchToolOutcome>> script;

  boost::asio::awaitable<Result<ResearchToolOutcome>> invoke_research_tool(
      ResearchToolCall call) const override {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    // The call is already recorded, so the size is its number counted from 1: the first call sees
    // size 1 and takes entry 0.
    if (calls_.size() <= script.size()) co_return script[calls_.size() - 1];
    co_return ResearchToolOutcome{{{"ok", true}}, ToolResultStatus::kOk};
  }
  std::vector<ResearchToolCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Guards the list between the runtime's worker, which adds to it, and the test's thread, which
  // copies it. Mutable because the invoker's method is const.
  mutable std::mutex mu_;
  mutable std::vector<ResearchToolCall> calls_;
};

class ResearchExpertsTest : public ::testing::Test {
 protected:
  // Runs before each test, so each starts with an empty recording. A client that cannot be built
  // fails here, and the test body is then not run.
  void SetUp() override {
    llm::LlmConfig config;
    config.provider = "openai";
    config.api_style = "openai";
    config.base_url = fake_.base_url() + "/v1";
    config.model = "m";
    // Bounds the wait for an answer, so a request the provider does not serve fails the test
    // instead of holding it up.
    config.request_timeout_seconds = 5;
    llm::LlmResult<llm::LlmClient> client = llm::new_llm_client(config, nullptr);
    ASSERT_TRUE(client) << client.error().display();
    client_ = *client;
    invoker_ = std::make_shared<ScriptedInvoker>();
  }

  // The runner is taken by reference and used until the coroutine ends; this waits for the result,
  // so a runner local to the test lives long enough.
  Result<TextCompletion> run(const LlmExpertRunner& runner, ResearchExpertCall call,
                             ResearchRequest request) {
    return async_test::run_with_deadline(
        runtime_, runner.run_expert_with_usage(std::move(call), std::move(request)));
  }

  // The system prompt and the parsed user message of each model request.
  std::vector<std::pair<std::string, nlohmann::json>> sent() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const testing::ReceivedRequest& r : fake_.requests_to(kOpenAiChatPath)) {
      nlohmann::json body = r.json();
      // Message 0 is the system prompt and message 1 the user message, whose content is itself
      // JSON text and has to be parsed a second time.
      std::string user = body["messages"][1]["content"];
      nlohmann::json parsed = nlohmann::json::parse(user);
      // The user message is compact with sorted keys.
      EXPECT_EQ(user, json::compact(parsed));
      out.emplace_back(body["messages"][0]["content"], std::move(parsed));
    }
    return out;
  }

  testing::FakeProvider fake_;
  llm::LlmClient client_;
  std::shared_ptr<ScriptedInvoker> invoker_;
  Runtime runtime_{Runtime::Options{.workers = 1}};
};

// Starts from a tool that is allowed and breaks one condition per case, so a wrong answer points
// at a single rule.
TEST(ResearchToolFilterTest, NamedReadOnlyToolsThatRunWithoutAsking) {
  // Returns a fresh copy each time, so one case's change does not reach the next.
  auto changed = [](auto change) {
    Capability c = read_tool("quote");
    change(c);
    return c;
  };
  // Denies by the beginning of the name: "quo" covers "quote". The capability in that case is
  // otherwise the allowed one, so the refusal comes from the policy.
  tools::ToolPermissionContext deny_quote{.hard_deny_prefixes = {"quo"}};
  const struct {
    const char* name;
    Capability capability;
    tools::ToolPermissionContext policy;
    bool allowed;
  } cases[] = {
      {"named, read, auto, connector owned", read_tool("quote"), {}, true},
      {"gateway owned",
       changed([](Capability& c) { c.execution_class = ToolOwnershipClass::kGatewayOwned; }),
       {},
       true},
      {"not named", read_tool("depth"), {}, false},
      {"named in another case", read_tool("Quote"), {}, false},
      {"risk write", changed([](Capability& c) { c.risk = CapabilityRisk::kWrite; }), {}, false},
      {"policy confirm",
       changed([](Capability& c) { c.execution_policy = ExecutionPolicy::kConfirm; }),
       {},
       false},
      {"frontend local",
       changed([](Capability& c) { c.execution_class = ToolOwnershipClass::kFrontendLocal; }),
       {},
       false},
      {"denied by the runner's policy", read_tool("quote"), deny_quote, false},
  };
  // "depth" is missing from this list, and "Quote" differs from "quote" by its capital, so both
  // count as not named.
  plugins::ResearchExpertRef expert = macro_expert({"quote", "place"});
  for (const auto& c : cases) {
    EXPECT_EQ(is_research_tool_allowed(c.capability, expert, c.policy), c.allowed) << c.name;
  }
}

// Follows one expert from the tool catalog to the joined text, and compares each of the three
// model requests in full.
TEST_F(ResearchExpertsTest, ThreeStagesOverToolEvidence) {
  // The expert names this tool, so only its risk keeps it from being called.
  Capability write = read_tool("place");
  write.risk = CapabilityRisk::kWrite;
  // Walked in order: place is ruled out by its risk, t1 is called, other is not named, then t2 and
  // t3 are called. That makes three, so t4 and t5 are not called, though both are permitted.
  std::vector<Capability> catalog = {write,           read_tool("t1"), read_tool("other"),
                                     read_tool("t2"), read_tool("t3"), read_tool("t4"),
                                     read_tool("t5")};
  // One entry for each kind of outcome: a success, a call that fails, and a tool that answers with
  // a refusal.
  invoker_->script = {ResearchToolOutcome{{{"price", 1}}, ToolResultStatus::kOk},
                      std::unexpected(Error("connector gone", Error("cause"))),
                      ResearchToolOutcome{{{"ok", false}}, ToolResultStatus::kDenied}};
  LlmExpertRunner runner(client_, catalog, {},
                         {macro_expert({"place", "t1", "t2", "t3", "t4", "t5"})}, invoker_);
  // Only the first stage reports a count.
  fake_.enqueue(
      kOpenAiChatPath,
      testing::FakeAnswer::json(200, {{"choices",
                                       {{{"message", {{"role", "assistant"}, {"content", "facts"}}},
                                         {"finish_reason", "stop"}}}},
                                      {"usage", {{"prompt_tokens", 7}}}}));
  fake_.enqueue(
      kOpenAiChatPath,
      testing::FakeAnswer::json(200, {{"choices",
                                       {{{"message", {{"role", "assistant"}, {"content", "view"}}},
                                         {"finish_reason", "stop"}}}}}));
  fake_.enqueue(kOpenAiChatPath, testing::openai_text_answer("revised", 2, 3));

  Result<TextCompletion> answer =
      run(runner, {"macro", "Macro: rates?", 1}, {.question = "rates?", .run_id = "run-1"});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->text, "DataExtractor:\nfacts\n\nAnalyst:\nview\n\nChallenger:\nrevised");
  // Input is 7 + 2 = 9 and output 3. The total is the sum of the reported totals, here only the
  // last stage's 2 + 3 = 5; it is not worked out again as 9 + 3 = 12. The second stage reported
  // nothing and adds nothing.
  EXPECT_EQ(answer->usage,
            (records::TokenUsage{.input_tokens = 9, .output_tokens = 3, .total_tokens = 5}));

  std::vector<ResearchToolCall> calls = invoker_->calls();
  // Fatal because the loop below indexes three entries. The second call failed and still counts
  // towards the limit, otherwise t4 would be here as well.
  ASSERT_EQ(calls.size(), 3u);
  const char* invoked[] = {"t1", "t2", "t3"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].tool_name, invoked[i]);
    EXPECT_EQ(calls[i].connector_id, "mcp_plug_srv");
    EXPECT_TRUE(calls[i].tool_call_id.starts_with("research_tool_")) << calls[i].tool_call_id;
    EXPECT_EQ(calls[i].session_id, "run-1");
    // The unset scenario hint is sent as an empty string, not left out.
    EXPECT_EQ(calls[i].args, (nlohmann::json{{"expert_id", "macro"},
                                             {"question", "rates?"},
                                             {"scenario_hint", ""},
                                             {"sub_question", "Macro: rates?"}}));
    EXPECT_EQ(calls[i].execution_class, ToolOwnershipClass::kConnectorOwned);
  }
  // Two calls of one run share the session, so the call id is what tells them apart.
  EXPECT_NE(calls[0].tool_call_id, calls[1].tool_call_id);

  std::vector<std::pair<std::string, nlohmann::json>> requests = sent();
  ASSERT_EQ(requests.size(), 3u);
  // The failed call has an error and no result, with the outer message alone and nothing of its
  // cause. The denied call keeps the result the tool gave.
  nlohmann::json evidence = nlohmann::json::parse(
      R"([{"connector_id":"mcp_plug_srv","result":{"price":1},"status":"ok","tool_name":"t1"},)"
      R"({"connector_id":"mcp_plug_srv","error":"connector gone","status":"error","tool_name":"t2"},)"
      R"({"connector_id":"mcp_plug_srv","result":{"ok":false},"status":"denied","tool_name":"t3"}])");
  nlohmann::json common = {{"question", "rates?"},
                           {"scenario_hint", ""},
                           {"expert_id", "macro"},
                           {"sub_question", "Macro: rates?"},
                           {"parallel_group", 1}};
  // The first stage has no earlier text to see. All five permitted tools are listed, although only
  // three were called.
  nlohmann::json extractor = common;
  extractor.update({{"stage", "DataExtractor"},
                    {"instruction",
                     "Extract only directly relevant facts, variables, evidence gaps, and usable "
                     "tool evidence. Do not form the final thesis yet."},
                    {"available_tools", {"t1", "t2", "t3", "t4", "t5"}},
                    {"tool_evidence", evidence}});
  // Sees the same tools and evidence as the stage before, plus that stage's text.
  nlohmann::json analyst = common;
  analyst.update({{"stage", "Analyst"},
                  {"instruction",
                   "Use extracted facts and safe tool evidence to form the main view. Include "
                   "direction, evidence, and risks."},
                  {"available_tools", {"t1", "t2", "t3", "t4", "t5"}},
                  {"tool_evidence", evidence},
                  {"extracted_facts", "facts"}});
  // Gets neither the tool list nor the evidence, only the two earlier texts. As whole objects are
  // compared, a stray key would fail the test.
  nlohmann::json challenger = common;
  challenger.update({{"stage", "Challenger"},
                     {"instruction",
                      "Challenge the weakest assumptions in the analyst view, then give a revised "
                      "final expert view. Keep it evidence-oriented and avoid trade execution."},
                     {"extracted_facts", "facts"},
                     {"analyst_view", "view"}});
  EXPECT_EQ(requests[0].second, extractor);
  EXPECT_EQ(requests[1].second, analyst);
  EXPECT_EQ(requests[2].second, challenger);

  // Written out in full rather than built with the function under test, so a change of wording in
  // the prompt has to be made here as well.
  std::string expert_prompt =
      "你是 `macro`(Macro)领域 `rates` 的研究专家。\nWatch the curve.\n"
      "请返回一份简洁、面向证据的研究笔记。除非有工具证据支撑,"
      "否则不得下达任何交易或声称已执行工具。"
      "行情数字、价格与合约代码仅在提供的工具证据中出现的可以引用,其余一律标注为假设。"
      "方向性观点以概率或情景表达,不要使用确定性或保证性结论。";
  const char* stages[] = {"DataExtractor", "Analyst", "Challenger"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].first, expert_prompt + "\n\nYou are now the `" + stages[i] +
                                     "` stage for this expert mini-loop.");
  }
}

// A tool result too large for a prompt reaches the expert shortened, as a
// session run would shorten it, and marked so; a small one is unchanged.
TEST_F(ResearchExpertsTest, AnOversizedToolResultIsShortenedInTheEvidence) {
  // Large enough to be shortened. The small result in the second entry goes through the same step
  // and shows that it is left alone.
  const std::string big(400'000, 'x');
  invoker_->script = {ResearchToolOutcome{{{"rows", big}}, ToolResultStatus::kOk},
                      ResearchToolOutcome{{{"price", 1}}, ToolResultStatus::kOk}};
  LlmExpertRunner runner(client_, {read_tool("t1"), read_tool("t2")}, {},
                         {macro_expert({"t1", "t2"})}, invoker_);
  // A default answer serves all three stages; their texts do not matter here.
  fake_.set_default(kOpenAiChatPath, testing::openai_text_answer("x", 1, 1));
  ASSERT_TRUE(run(runner, {"macro", "Macro: rates?", 1}, {.question = "rates?"}));
  std::vector<std::pair<std::string, nlohmann::json>> requests = sent();
  ASSERT_FALSE(requests.empty());
  // The first request is enough, since it already carries the evidence. This is a reference into
  // `requests`, which has to stay alive.
  const nlohmann::json& evidence = requests[0].second["tool_evidence"];
  ASSERT_EQ(evidence.size(), 2u);
  EXPECT_EQ(evidence[0]["__compressed__"], true);
  // The result was an object and becomes a string once shortened. Only an upper bound on its size
  // is checked, so the exact limit may change without breaking this test.
  ASSERT_TRUE(evidence[0]["result"].is_string());
  EXPECT_LT(evidence[0]["result"].get<std::string>().size(), 100'000u);
  // Compares the whole entry, which also proves that an unshortened result does not carry the
  // mark.
  EXPECT_EQ(evidence[1], nlohmann::json::parse(R"({"connector_id":"mcp_plug_srv",)"
                                               R"("result":{"price":1},"status":"ok",)"
                                               R"("tool_name":"t2"})"));
}

// Covers three gaps in the input: no tool catalog, no run id and an expert that is not known.
TEST_F(ResearchExpertsTest, WithoutCatalogOrRunIdOrExpert) {
  fake_.set_default(kOpenAiChatPath, testing::openai_text_answer("x", 1, 1));
  // An invoker is given, so it is the empty catalog alone that prevents tool calls.
  LlmExpertRunner empty_catalog(client_, {}, {}, {macro_expert({"quote", "depth"})}, invoker_);
  Result<TextCompletion> answer = run(empty_catalog, {"macro", "s", 1}, {.question = "q"});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(invoker_->calls().empty());
  nlohmann::json first = sent().at(0).second;
  // Without a catalog the expert's own tool names are passed on unfiltered. The evidence is then
  // an empty array, not a missing key.
  EXPECT_EQ(first["available_tools"], (nlohmann::json{"quote", "depth"}));
  EXPECT_EQ(first["tool_evidence"], nlohmann::json::array());

  LlmExpertRunner runner(client_, {read_tool("quote")}, {}, {macro_expert({"quote"})}, invoker_);
  ASSERT_TRUE(run(runner, {"macro", "s", 1}, {.question = "q"}));
  // The invoker is the one the first runner had. That runner made no calls, so the count of one
  // belongs to this run.
  ASSERT_EQ(invoker_->calls().size(), 1u);
  EXPECT_EQ(invoker_->calls()[0].session_id, "research:macro");

  // Taken after the earlier runs, so the comparison below shows that an unknown expert sends
  // nothing to the model.
  std::size_t before = fake_.requests().size();
  Result<TextCompletion> unknown = run(runner, {"zz", "s", 1}, {.question = "q"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "research expert `zz` not found");
  EXPECT_EQ(fake_.requests().size(), before);
}

// The facts stage succeeds and the analyst stage is refused, so the expert fails as a whole, even
// though one text was already there.
TEST_F(ResearchExpertsTest, AFailingStageEndsTheExpert) {
  fake_.enqueue(kOpenAiChatPath, testing::openai_text_answer("facts", 1, 1));
  fake_.enqueue(kOpenAiChatPath,
                testing::FakeAnswer::json(400, {{"error", {{"message", "bad request"}}}}));
  // No invoker at all, the other way to run without tools.
  LlmExpertRunner runner(client_, {}, {}, {macro_expert({})}, nullptr);
  Result<TextCompletion> answer = run(runner, {"macro", "s", 1}, {.question = "q"});
  ASSERT_FALSE(answer);
  // Exactly two requests: the refused one was not sent again, and the last stage did not start.
  EXPECT_EQ(fake_.requests_to(kOpenAiChatPath).size(), 2u);
}

// The synthesizer makes a single request, whose user message holds the question, the hint, the
// gate and all reports, failed ones included.
TEST_F(ResearchExpertsTest, ModelSynthesisSendsTheReports) {
  fake_.enqueue(kOpenAiChatPath, testing::openai_text_answer("final", 4, 6));
  LlmSynthesizer synthesizer(client_);
  std::vector<records::ResearchExpertReport> reports = {
      {.expert_id = "a", .status = records::ResearchExpertStatus::kCompleted, .content = "up"},
      {.expert_id = "b", .status = records::ResearchExpertStatus::kFailed, .error = "down"}};
  Result<TextCompletion> answer = async_test::run_with_deadline(
      runtime_,
      synthesizer.synthesize_with_usage({.question = "q", .scenario_hint = "h"}, reports, false));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->text, "final");
  EXPECT_EQ(answer->usage,
            (records::TokenUsage{.input_tokens = 4, .output_tokens = 6, .total_tokens = 10}));
  std::vector<testing::ReceivedRequest> requests = fake_.requests_to(kOpenAiChatPath);
  ASSERT_EQ(requests.size(), 1u);
  nlohmann::json body = requests[0].json();
  EXPECT_EQ(body["messages"][0]["content"],
            "你是研究综合撰写者。请将各专家报告整合为一份简洁、面向证据的最终报告。"
            "保留不确定性,把共识与分歧分开,不得推荐或执行交易。"
            "数值类事实须可追溯到专家报告原文,市场观点避免使用确定性或保证性结论。");
  // A report's missing content or error is written as null, so each entry has the same four keys.
  // The gate is passed on as given; false does not stop the synthesis.
  EXPECT_EQ(body["messages"][1]["content"],
            R"({"expert_reports":[{"content":"up","error":null,"expert_id":"a",)"
            R"("status":"completed"},{"content":null,"error":"down","expert_id":"b",)"
            R"("status":"failed"}],"question":"q","reviewer_gate_passed":false,)"
            R"("scenario_hint":"h"})");
}

// Shows what each kind of report puts under its heading: the content, the error, or "no content"
// when it has neither.
TEST(TemplateReportTest, SectionsPerReport) {
  std::vector<records::ResearchExpertReport> reports = {
      {.expert_id = "a", .status = records::ResearchExpertStatus::kCompleted, .content = "up"},
      {.expert_id = "b", .status = records::ResearchExpertStatus::kFailed, .error = "down"},
      {.expert_id = "c", .status = records::ResearchExpertStatus::kFailed}};
  EXPECT_EQ(render_template_report({.question = "q"}, reports, false),
            "# Research Report\n\nQuestion: q\n\n"
            "Reviewer: fewer than two experts completed, treat this as a preliminary result.\n\n"
            "## a\nup\n\n## b\nerror: down\n\n## c\nno content\n\n");
  // The reviewer line follows the flag alone. The list is empty here, yet true still selects the
  // sentence about two completed experts, so the caller must work out the gate.
  EXPECT_EQ(render_template_report({.question = "q"}, {}, true),
            "# Research Report\n\nQuestion: q\n\n"
            "Reviewer: at least two experts completed, synthesis is enabled.\n\n");
}

}  // namespace
}  // namespace korvend::research
