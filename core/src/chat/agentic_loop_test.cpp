// The agentic loop against a scripted planner and a scripted tool invoker:
// the events a client sees, the conversation the model sees next, and what
// the sinks receive, for each way a run can end.
#include "core/src/chat/agentic_loop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "core/src/chat/testing.hpp"
#include "core/src/tokens/token_counter.hpp"

namespace korvend::chat {
namespace {

using boost::asio::awaitable;
using Json = nlohmann::json;
using planner::PlannerStep;
using planner::PlannerStopReason;
using planner::ToolPlan;
using records::Capability;
using records::CapabilityRisk;
using records::ExecutionPolicy;
using records::ToolOwnershipClass;
using records::ToolResultStatus;
using testing::capability;
using testing::line;
using testing::ScriptedInvoker;
using testing::ScriptedPlanner;
using tools::ToolCallRequest;
using tools::ToolCallResult;

ToolPlan call(std::string tool, Json args = Json::object(),
              std::optional<std::string> id = std::nullopt) {
  static int next = 0;
  if (!id) id = "call-" + std::to_string(++next);
  return ToolPlan{std::move(tool), std::nullopt, std::move(id), std::move(args)};
}

PlannerStep tool_step(std::vector<ToolPlan> calls, std::optional<std::string> text = std::nullopt) {
  PlannerStep step;
  step.text = std::move(text);
  step.tool_calls = std::move(calls);
  step.stop_reason = PlannerStopReason::kToolUse;
  step.usage = records::TokenUsage{.input_tokens = 10, .output_tokens = 2};
  return step;
}

PlannerStep answer_step(std::string text) {
  PlannerStep step;
  step.text = std::move(text);
  step.stop_reason = PlannerStopReason::kEndTurn;
  return step;
}

std::vector<std::string> lines(const std::vector<ChatEvent>& events) {
  std::vector<std::string> out;
  for (const ChatEvent& e : events) out.push_back(line(e));
  return out;
}

// role, then tool call id and content for tool messages.
std::vector<std::string> transcript(const std::vector<SessionMessage>& messages) {
  std::vector<std::string> out;
  for (const SessionMessage& m : messages) {
    std::string text(message_role_name(m.role));
    if (m.role == MessageRole::kTool) text += " " + m.tool_name.value_or("?") + " " + m.text;
    if (!m.tool_use_blocks.empty()) text += " uses " + std::to_string(m.tool_use_blocks.size());
    if (m.role != MessageRole::kTool && !m.text.empty()) text += " " + m.text;
    out.push_back(text);
  }
  return out;
}

class AgenticLoopTest : public ::testing::Test {
 protected:
  AgenticLoopTest() {
    policy.capabilities = {capability("quote_get", CapabilityRisk::kRead),
                           capability("news_get", CapabilityRisk::kRead),
                           capability("order_place", CapabilityRisk::kWrite),
                           capability("secret_read", CapabilityRisk::kRead)};
    policy.permissions.hard_deny_prefixes = {"secret_"};
    options.max_iterations = 8;
    options.max_tool_calls = 16;
    options.max_frontend_local_calls = 4;
    options.chat_event_sink = [this](const ChatEvent& event) { sunk.push_back(event); };
    options.checkpoint_sink = [this](std::string session, std::string text) -> awaitable<Status> {
      EXPECT_EQ(session, "s-1");
      checkpoints.push_back(Json::parse(text)["key_facts"][0]);
      co_return Status();
    };
    options.memory_writeback = [this](memory::MemoryRecordInput record) {
      memories.push_back(std::move(record));
    };
    conversation.session_id = "s-1";
    conversation.messages.push_back(make_user_message("look it up"));
  }

  AgenticLoopResult run(const planner::Planner& plans) {
    return async_test::run_with_deadline(
        runtime_, start_agentic_loop(invoker, plans, policy, conversation, options));
  }
  AgenticLoopResult run() { return run(planner); }

  // The run's events; the sink got the same list without the first event.
  std::vector<std::string> run_events() { return run_events(planner); }
  std::vector<std::string> run_events(const planner::Planner& plans) {
    AgenticLoopResult result = run(plans);
    EXPECT_TRUE(result.has_value()) << result.error().report();
    if (!result) return {};
    EXPECT_EQ(line(result->front()), std::string("text ") + kAgenticLoopStartText);
    EXPECT_EQ(lines(sunk), lines({result->begin() + 1, result->end()}));
    return lines({result->begin() + 1, result->end()});
  }

  ScriptedPlanner planner;
  ScriptedInvoker invoker;
  SessionToolPolicy policy;
  AgenticRunOptions options;
  Conversation conversation;
  std::vector<ChatEvent> sunk;
  std::vector<std::string> checkpoints;
  std::vector<memory::MemoryRecordInput> memories;

 private:
  Runtime runtime_;
};

TEST_F(AgenticLoopTest, AToolStepThenAnAnswer) {
  options.goals = std::make_shared<SharedGoals>(std::vector<SessionGoal>{
      {.id = "g1", .summary = "Run QUOTE_GET for AAPL"}, {.id = "g2", .summary = "Summarise"}});
  std::vector<std::vector<SessionGoal>> goal_reports;
  options.goal_sink = [&](std::vector<SessionGoal> goals) -> awaitable<void> {
    goal_reports.push_back(std::move(goals));
    co_return;
  };
  planner.add(tool_step({call("quote_get", {{"symbol", "AAPL"}}, "c1")}, "Checking."));
  planner.add(answer_step("done"));

  EXPECT_EQ(run_events(), (std::vector<std::string>{
                              "text_delta Checking.",
                              "trace planner usage: attempt=1, input_tokens=10, output_tokens=2, "
                              "total_tokens=unknown",
                              "text Checking.",
                              "goal_update Run QUOTE_GET for AAPL",
                              "tool_call quote_get",
                              "tool_result quote_get ok",
                              "trace connector tool completed",
                              "goal_update Run QUOTE_GET for AAPL",
                              "text_delta done",
                              "text done",
                              "done completed",
                          }));
  // The usage trace's data, and the goal moves.
  EXPECT_EQ(std::get<event_kind::Trace>(sunk[1]).data,
            Json::parse(R"({"attempt":1,"llm_usage":{"input_tokens":10,"output_tokens":2}})"));
  EXPECT_EQ(std::get<event_kind::GoalUpdate>(sunk[3]).status, "active");
  EXPECT_EQ(std::get<event_kind::GoalUpdate>(sunk[7]).status, "done");
  EXPECT_EQ(options.goals->snapshot()[0].status, GoalStatus::kDone);

  // The second planner request saw the call and its result.
  ASSERT_EQ(planner.requests.size(), 2u);
  EXPECT_EQ(transcript(planner.requests[1]),
            (std::vector<std::string>{
                "user look it up", "assistant uses 1 Checking.",
                R"(tool quote_get {"result":{"echo":{"symbol":"AAPL"}},"status":"ok"})"}));
  EXPECT_EQ(conversation.messages[1].tool_use_blocks[0],
            Json::parse(R"({"id":"c1","input":{"symbol":"AAPL"},"name":"quote_get",)"
                        R"("type":"tool_use"})"));
  EXPECT_EQ(transcript(conversation.messages).back(), "assistant done");

  ToolCallRequest sent = invoker.requests().at(0);
  EXPECT_EQ(sent.connector_id, "conn");
  EXPECT_EQ(sent.tool_call_id, "c1");
  EXPECT_EQ(sent.session_id, "s-1");
  EXPECT_EQ(sent.execution_class, ToolOwnershipClass::kConnectorOwned);

  EXPECT_EQ(checkpoints, (std::vector<std::string>{"status: in_progress", "status: completed"}));
  ASSERT_EQ(goal_reports.size(), 2u);
  EXPECT_EQ(goal_reports[1][0].status, GoalStatus::kDone);

  ASSERT_EQ(memories.size(), 1u);
  EXPECT_EQ(memories[0].namespace_, "session:s-1");
  EXPECT_EQ(memories[0].content, R"(session=s-1 tool=quote_get: {"echo":{"symbol":"AAPL"}})");
  EXPECT_EQ(memories[0].tags, (std::vector<std::string>{"tool_outcome", "tool:quote_get"}));
  EXPECT_EQ(memories[0].metadata,
            Json::parse(R"({"session_id":"s-1","source":"agentic_loop","tool_name":"quote_get"})"));
  EXPECT_EQ(memories[0].outcome, Json::parse(R"({"echo":{"symbol":"AAPL"}})"));
  EXPECT_EQ(memories[0].kind, memory::MemoryKind::kEpisodic);
}

// Two reads run at once (the first waits until the second has started) and
// are recorded in the model's order; a failed execution becomes an error
// result, an oversized one is shortened as a call run alone. A batch moves
// no goal and writes no memory.
TEST_F(AgenticLoopTest, ABatchOfReadsRunsTogether) {
  options.goals = std::make_shared<SharedGoals>(
      std::vector<SessionGoal>{{.id = "g", .summary = "quote_get and news_get"}});
  invoker.waits_for_company = "quote_get";
  invoker.add("quote_get",
              ToolCallResult{{{"rows", std::string(200000, 'r')}}, ToolResultStatus::kOk});
  invoker.add("news_get", fail("news feed down"));
  invoker.add("news_get", fail("news feed still down"));
  planner.add(
      tool_step({call("quote_get", Json::object(), "a"), call("news_get", Json::object(), "b")}));
  planner.add(answer_step("ok"));

  std::vector<std::string> events = run_events();
  EXPECT_EQ(
      std::vector<std::string>(events.begin() + 1, events.end() - 3),
      (std::vector<std::string>{"tool_call quote_get", "tool_call news_get",
                                "tool_result quote_get ok", "trace connector tool completed",
                                "tool_result news_get error", "trace connector tool failed"}));
  // The read was retried once.
  EXPECT_EQ(invoker.requests().size(), 3u);
  EXPECT_EQ(transcript(conversation.messages)[3],
            R"(tool news_get {"result":{"error":"tool_invocation_failed",)"
            R"("message":"news feed still down","tool":"news_get"},"status":"error"})");
  Json quote = Json::parse(conversation.messages[2].text);
  EXPECT_EQ(quote["__compressed__"], true);
  EXPECT_EQ(quote["result"], R"({"rows":")" + std::string(200, 'r') + R"(...[200000 chars]"})");
  EXPECT_TRUE(memories.empty());
  EXPECT_EQ(options.goals->snapshot()[0].status, GoalStatus::kPending);
}

// Each refusal reaches the model as a tool message; the ways a step's calls
// can end the run.
TEST_F(AgenticLoopTest, RefusalsHoldsAndDenials) {
  struct Case {
    std::string name;
    std::vector<ToolPlan> calls;
    std::vector<std::string> events;  // after the usage trace
    std::vector<std::string> tool_messages;
    std::vector<std::string> checkpoints;
  };
  const std::string echo = R"({"result":{"echo":{}},"status":"ok"})";
  const Case cases[] = {
      {"batch falls back when an argument is not an object",
       {call("quote_get"), call("news_get", "AAPL")},
       {"tool_call quote_get", "tool_result quote_get ok", "trace connector tool completed",
        "trace planned tool is not available or not allowed: nope",
        "trace planned tool args must be an object for news_get", "text_delta end", "text end",
        "done completed"},
       {echo, R"({"error":"planned tool is not available or not allowed: nope","ok":false})",
        R"({"error":"planned tool args must be an object for news_get","ok":false})"},
       {"status: in_progress", "status: completed"}},
      {"a held call ends the run pending",
       {call("quote_get"), call("order_place"), call("news_get")},
       {"tool_call quote_get", "tool_result quote_get ok", "trace connector tool completed",
        "tool_pending order_place awaiting approval for order_place (conn)",
        "trace skipped: awaiting approval of prior tool", "done pending"},
       {echo, R"({"error":"skipped: awaiting approval of prior tool","ok":false})"},
       {"status: pending"}},
      {"a denied call ends the run completed",
       {call("secret_read"), call("quote_get", Json::object(), "call-skipped")},
       {"trace planned tool is denied by policy: secret_read",
        "tool_denied secret_read planned tool is denied by policy: secret_read",
        "trace skipped: prior tool was denied", "done completed"},
       {R"({"error":"planned tool is denied by policy: secret_read","ok":false})",
        R"({"error":"skipped: prior tool was denied","ok":false})"},
       {"status: denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sunk.clear();
    checkpoints.clear();
    conversation.messages.resize(1);
    std::vector<ToolPlan> calls = c.calls;
    if (c.name.starts_with("batch")) calls.insert(calls.begin() + 1, call("nope"));
    ScriptedPlanner plans;
    plans.add(tool_step(calls));
    plans.add(answer_step("end"));
    std::vector<std::string> events = run_events(plans);
    EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()), c.events);
    std::vector<std::string> tool_messages;
    for (const SessionMessage& m : conversation.messages) {
      if (m.role == MessageRole::kTool) tool_messages.push_back(m.text);
    }
    EXPECT_EQ(tool_messages, c.tool_messages);
    EXPECT_EQ(checkpoints, c.checkpoints);
  }
  // The held call's snapshot offers the approval options; the denial names
  // its connector and risk; the skipped call's trace names the call.
  const auto* denied = std::get_if<event_kind::ToolDenied>(&sunk[2]);
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->data,
            Json::parse(R"({"connector_id":"conn","decision":"Deny","risk":"read"})"));
  const auto* skipped = std::get_if<event_kind::Trace>(&sunk[3]);
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->data, Json({{"tool_call_id", "call-skipped"}, {"tool_name", "quote_get"}}));
}

TEST_F(AgenticLoopTest, HeldCallSnapshotOffersTheApprovalOptions) {
  planner.add(tool_step({call("order_place", {{"qty", 1}})}));
  run_events();
  const auto* held = std::get_if<event_kind::ToolPending>(&sunk[1]);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->args, Json::parse(R"({"qty":1})"));
  EXPECT_EQ(held->provenance.decision, records::PermissionDecision::kConfirm);
  EXPECT_EQ(held->provenance.approval_options.size(), 4u);
  EXPECT_TRUE(invoker.requests().empty());
}

// Only reads are retried, once; a sequential invocation that still fails
// ends the run with the executor's error and leaves no tool message.
TEST_F(AgenticLoopTest, RetriesOnlyReads) {
  invoker.add("quote_get", fail("flaky"));
  planner.add(tool_step({call("quote_get")}));
  planner.add(answer_step("ok"));
  std::vector<std::string> events = run_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "tool_call quote_get"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "tool_result quote_get ok"), 1);
  EXPECT_EQ(invoker.requests().size(), 2u);

  struct Case {
    std::string tool;
    int failures;
    std::size_t requests;
  };
  for (const Case& c : {Case{"order_place", 1, 1}, Case{"quote_get", 2, 2}}) {
    SCOPED_TRACE(c.tool);
    ScriptedInvoker failing;
    for (int i = 0; i < c.failures; ++i) failing.add(c.tool, fail("broken " + c.tool));
    ScriptedPlanner plans;
    plans.add(tool_step({call(c.tool)}));
    // The write is allowed by a rule, so it runs without approval.
    policy.permissions.persistent_rules = {{"order_place", nullptr}};
    conversation.messages.resize(1);
    sunk.clear();
    Runtime runtime;
    AgenticLoopResult result = async_test::run_with_deadline(
        runtime, start_agentic_loop(failing, plans, policy, conversation, options));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "broken " + c.tool);
    EXPECT_EQ(failing.requests().size(), c.requests);
    EXPECT_EQ(transcript(conversation.messages).back(), "assistant uses 1");
    for (const ChatEvent& e : sunk) EXPECT_NE(line(e).rfind("tool_", 0), 0u) << line(e);
  }
}

TEST_F(AgenticLoopTest, ACallWithoutAnIdGetsOneUsedEverywhere) {
  planner.add(tool_step({ToolPlan{"quote_get", std::nullopt, std::nullopt, Json::object()}}));
  planner.add(answer_step("ok"));
  run_events();
  const std::string id = conversation.messages[1].tool_use_blocks.at(0)["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(conversation.messages[2].tool_call_id, id);
  EXPECT_EQ(std::get<event_kind::ToolCall>(sunk[1]).tool_call_id, id);
  EXPECT_EQ(std::get<event_kind::ToolResult>(sunk[2]).tool_call_id, id);
  EXPECT_EQ(invoker.requests().at(0).tool_call_id, id);
}

TEST_F(AgenticLoopTest, LimitsAndOtherEndings) {
  // max_iterations 0 still runs one iteration.
  options.max_iterations = 0;
  planner.add(tool_step({call("quote_get")}));
  EXPECT_EQ(run_events().back(), "done error");
  EXPECT_EQ(line(sunk.end()[-2]), std::string("error ") + kIterationsExhausted);
  EXPECT_EQ(planner.requests.size(), 1u);
  EXPECT_EQ(checkpoints, std::vector<std::string>{"status: in_progress"});

  // The second sequential call exceeds max_tool_calls 1; it and the rest are
  // refused.
  options.max_iterations = 8;
  options.max_tool_calls = 1;
  sunk.clear();
  conversation.messages.resize(1);
  planner.add(tool_step({call("order_place"), call("quote_get"), call("news_get")}));
  policy.permissions.persistent_rules = {{"order_place", nullptr}};
  std::vector<std::string> events = run_events();
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{
                "error tool call budget exceeded: used=1, requested=1, limit=1", "done error"}));
  EXPECT_EQ(transcript(conversation.messages).back(),
            R"(tool news_get {"error":"tool call budget exceeded: used=1, requested=1, limit=1",)"
            R"("ok":false})");

  // Calls of a step without the tool-use flag end the turn unexecuted.
  sunk.clear();
  conversation.messages.resize(1);
  PlannerStep spoken = tool_step({call("quote_get")}, "Just text.");
  spoken.stop_reason = PlannerStopReason::kEndTurn;
  planner.add(spoken);
  std::size_t executed = invoker.requests().size();
  EXPECT_EQ(run_events().back(), "done completed");
  EXPECT_EQ(invoker.requests().size(), executed);
  EXPECT_EQ(transcript(conversation.messages),
            (std::vector<std::string>{"user look it up", "assistant Just text."}));

  // A planner error ends the run with it.
  planner.add(fail("planner broke"));
  AgenticLoopResult failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "planner broke");
}

// A tool step is stored while the next model request runs, which goes out
// first; the run takes that request's answer only once the step is stored.
// A step that cannot be stored cuts the request and ends the run in the
// store's error.
TEST_F(AgenticLoopTest, AToolStepIsStoredWhileTheNextRequestRuns) {
  std::vector<std::size_t> stored_before_request;
  planner.on_request = [&](std::size_t) { stored_before_request.push_back(checkpoints.size()); };
  std::vector<std::size_t> calls_when_stored;
  options.checkpoint_sink = [&](std::string, std::string text) -> awaitable<Status> {
    co_await sleep_for(std::chrono::milliseconds(20));
    calls_when_stored.push_back(invoker.requests().size());
    checkpoints.push_back(Json::parse(text)["key_facts"][0]);
    co_return Status();
  };
  planner.add(tool_step({call("quote_get", Json::object(), "c1")}));
  planner.add(tool_step({call("news_get", Json::object(), "c2")}));
  planner.add(answer_step("done"));
  EXPECT_EQ(run_events().back(), "done completed");
  EXPECT_EQ(stored_before_request, (std::vector<std::size_t>{0, 0, 1}));
  // The second step's call waited for the first step's commit.
  EXPECT_EQ(calls_when_stored, (std::vector<std::size_t>{1, 2, 2}));
  EXPECT_EQ(checkpoints, (std::vector<std::string>{"status: in_progress", "status: in_progress",
                                                   "status: completed"}));

  // The model never answers the second request; the store fails meanwhile.
  conversation.messages.resize(1);
  planner.clear();
  planner.on_request = nullptr;
  planner.before_answer = [](std::size_t number) -> awaitable<void> {
    if (number == 2) co_await sleep_for(std::chrono::hours(1));
  };
  options.checkpoint_sink = [](std::string, std::string) -> awaitable<Status> {
    co_return fail("run record incomplete: run step could not be stored: disk is full");
  };
  planner.add(tool_step({call("quote_get", Json::object(), "c3")}));
  planner.add(tool_step({call("news_get", Json::object(), "c4")}));
  std::size_t executed = invoker.requests().size();
  AgenticLoopResult failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "run record incomplete: run step could not be stored: disk is full");
  EXPECT_EQ(planner.requests.size(), 2u);
  EXPECT_EQ(invoker.requests().size(), executed + 1);
}

// A request larger than the window is never sent: a step whose call and
// result leave no room in the window (nothing before the message to
// summarise) ends the run with an error naming the window and the sizes,
// once the step is stored.
TEST_F(AgenticLoopTest, ARequestPastTheWindowIsNeverSent) {
  options.context_window_tokens = 4000;
  std::string words;
  for (int i = 0; i < 3000; ++i) words += "w ";
  planner.add(tool_step({call("quote_get", {{"symbol", words}}, "c1")}));
  planner.add(answer_step("never asked"));
  AgenticLoopResult failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("model request of "));
  EXPECT_NE(failed.error().message().find(
                " tokens does not fit the context window of 4000 tokens (context_window_tokens): "
                "the system prompt and tools take "),
            std::string::npos)
      << failed.error().message();
  EXPECT_EQ(planner.requests.size(), 1u);
  EXPECT_EQ(checkpoints, (std::vector<std::string>{"status: in_progress"}));
  EXPECT_EQ(transcript(conversation.messages).size(), 3u);
}

// A tool list that keeps even the smallest request from fitting the window
// loses its lowest-ranked tools, as few as make it fit, and the run says
// which in a trace; a message too large with no tool at all keeps the list
// and ends the run with the window error instead.
TEST_F(AgenticLoopTest, ToolsPastTheWindowAreLeftOutLowestRankedFirst) {
  options.context_window_tokens = 4000;
  options.token_counter = core::make_token_counter("heuristic");
  std::string long_text;
  for (int i = 0; i < 1500; ++i) long_text += "word ";
  for (int i = 1; i <= 3; ++i) {
    Capability big = capability("big_" + std::to_string(i), CapabilityRisk::kRead);
    big.description = long_text;
    policy.capabilities.push_back(big);
  }
  auto request_tokens = [&](std::size_t tools) {
    std::vector<Capability> offered(
        policy.capabilities.begin(),
        policy.capabilities.begin() + static_cast<std::ptrdiff_t>(tools));
    return planner.step_request_tokens(planner::StepRequest::borrowing("", conversation.messages),
                                       offered, *options.token_counter);
  };
  ASSERT_GT(request_tokens(policy.capabilities.size()), 4000u);
  planner.add(answer_step("done"));
  std::vector<std::string> events = run_events();
  ASSERT_EQ(planner.offered.size(), 1u);
  const std::vector<std::string>& offered = planner.offered[0];
  ASSERT_LT(offered.size(), policy.capabilities.size());
  ASSERT_GE(offered.size(), 4u);  // the small tools rank above the big ones
  for (std::size_t i = 0; i < offered.size(); ++i) {
    EXPECT_EQ(offered[i], policy.capabilities[i].tool_name);
  }
  EXPECT_LE(request_tokens(offered.size()), 4000u);
  EXPECT_GT(request_tokens(offered.size() + 1), 4000u);
  std::vector<std::string> left_out;
  for (std::size_t i = offered.size(); i < policy.capabilities.size(); ++i) {
    left_out.push_back(policy.capabilities[i].tool_name);
  }
  std::string trace = "trace tools left out to fit the context window of 4000 tokens: " +
                      fmt::format("{}", fmt::join(left_out, ", "));
  EXPECT_EQ(std::count(events.begin(), events.end(), trace), 1)
      << fmt::format("{}", fmt::join(events, "\n"));
  EXPECT_EQ(events.back(), "done completed");

  // A message that does not fit even with no tool: the list is kept, the
  // run ends in the window error, and nothing is asked.
  planner.clear();
  sunk.clear();
  std::string huge;
  for (int i = 0; i < 20000; ++i) huge += "w ";
  conversation.messages = {make_user_message(huge)};
  AgenticLoopResult failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("model request of "))
      << failed.error().message();
  EXPECT_TRUE(planner.requests.empty());
  for (const ChatEvent& event : sunk) {
    EXPECT_FALSE(line(event).starts_with("trace tools left out")) << line(event);
  }
}

// A steered message that brings the request past the window makes room as
// any other message does: what came before it is summarised, and the
// request goes out.
TEST_F(AgenticLoopTest, ASteeredMessageIsMadeRoomForLikeAnyOther) {
  options.context_window_tokens = 4000;
  auto words = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "w ";
    return text;
  };
  conversation.messages.insert(conversation.messages.begin(),
                               make_user_message("an older question " + words(1500)));
  bool steered = false;
  options.steering_source = [&] {
    std::vector<SessionMessage> messages;
    if (!std::exchange(steered, true)) messages.push_back(make_user_message(words(2000)));
    return messages;
  };
  planner.add(answer_step("done"));
  AgenticLoopResult result = run();
  ASSERT_TRUE(result.has_value()) << result.error().report();
  EXPECT_EQ(line(result->back()), "done completed");
  ASSERT_EQ(planner.requests.size(), 1u);
  const std::vector<SessionMessage>& sent = planner.requests[0];
  EXPECT_TRUE(sent.front().text.starts_with("[Compacted history")) << sent.front().text;
  EXPECT_EQ(sent.back().text, words(2000));
}

TEST_F(AgenticLoopTest, CostBudgetWarnsThenHalts) {
  policy.budget.max_cost_usd = 1.0;
  policy.price_per_output_token = 0.45;  // 2 output tokens per step: $0.90, then $1.80
  planner.add(tool_step({call("quote_get")}));
  planner.add(tool_step({call("quote_get")}));
  std::vector<std::string> events = run_events();
  EXPECT_EQ(events[1], "trace budget warn: tokens=12/0 cost=$0.9000/$1.00");
  EXPECT_EQ(
      std::vector<std::string>(events.end() - 2, events.end()),
      (std::vector<std::string>{"error budget halt: cost $1.8000/$1.00 exceeded", "done error"}));
  EXPECT_EQ(invoker.requests().size(), 1u);

  // A halt after a step without calls ends the run like an answer.
  sunk.clear();
  checkpoints.clear();
  policy.budget.max_cost_usd = 0.1;
  PlannerStep answer = answer_step("bye");
  answer.usage = records::TokenUsage{.output_tokens = 1};
  planner.add(answer);
  EXPECT_EQ(run_events().back(), "done completed");
  EXPECT_EQ(checkpoints, std::vector<std::string>{"status: completed"});
}

}  // namespace
}  // namespace korvend::chat
