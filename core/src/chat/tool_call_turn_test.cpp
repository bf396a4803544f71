// The single planned call against a scripted planner and a scripted tool
// invoker: the events of each ending, the requests the planner saw on a
// retry, and the errors that end the turn without events.
#include "core/src/chat/tool_call_turn.hpp"

#include <gtest/gtest.h>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "core/src/chat/testing.hpp"
#include "core/src/planner/testing.hpp"

namespace korvend::chat {
namespace {

using boost::asio::awaitable;
using Json = nlohmann::json;
using planner::PlanOutcome;
using records::Capability;
using records::CapabilityRisk;
using records::ExecutionPolicy;
using records::ToolResultStatus;
using testing::capability;
using testing::line;
using testing::ScriptedInvoker;
using tools::ToolCallRequest;
using tools::ToolCallResult;

// Wraps a tool name and arguments as a scripted planner answer; arguments default to an empty
// object, so a test that leaves them out gets past the check that they are an object.
PlanOutcome plan(std::string tool, Json args = Json::object()) {
  return planner::testing::tool_plan_outcome(std::move(tool), std::move(args));
}

// A default outcome holds no tool plan. The turn traces no usage for it either, which is why the
// no-tool test expects no usage line.
PlanOutcome no_plan() { return PlanOutcome{}; }

// The usage the turn traces for each plan built by plan(). The total is unknown, so the budget
// test's figure of 12 tokens is 10 input plus 2 output.
constexpr char kUsage[] =
    "trace planner usage: attempt={}, input_tokens=10, output_tokens=2, total_tokens=unknown";
std::string usage_line(int attempt) { return fmt::format(fmt::runtime(kUsage), attempt); }

class ToolCallTurnTest : public ::testing::Test {
 protected:
  ToolCallTurnTest() {
    // secret_read is listed here and also denied by the prefix below, so a plan for it passes the
    // availability check and is refused by policy instead.
    policy.capabilities = {capability("quote_get", CapabilityRisk::kRead),
                           capability("web_fetch", CapabilityRisk::kExternalNetwork),
                           capability("secret_read", CapabilityRisk::kRead)};
    policy.permissions.hard_deny_prefixes = {"secret_"};
  }

  // Gives the raw Result, for tests in which the turn itself fails; the others go through
  // run_lines(), which treats a failed turn as a test failure.
  Result<std::vector<ChatEvent>> run() {
    return async_test::run_with_deadline(
        runtime_,
        run_tool_call_turn(planner::PlanRequest("s-1", "look it up"), policy, invoker, planner));
  }

  // Runs one turn and renders its events as text, one string per event. A failed turn records a
  // test failure with the error's report and gives an empty list.
  std::vector<std::string> run_lines() {
    Result<std::vector<ChatEvent>> result = run();
    EXPECT_TRUE(result.has_value()) << result.error().report();
    std::vector<std::string> out;
    if (!result) return out;
    for (const ChatEvent& e : *result) out.push_back(line(e));
    return out;
  }

  // Answers come back in the order they were added, and each request is recorded. Tests assign a
  // fresh planner to drop both the unused answers and the old requests.
  planner::testing::ScriptedJsonPlanner planner;
  // A call with no scripted result left gets an "ok" result, so tests add only the failures they
  // need.
  ScriptedInvoker invoker;
  SessionToolPolicy policy;

 private:
  // Declared last and so destroyed first, while the planner, invoker and policy that the coroutine
  // refers to still exist.
  Runtime runtime_;
};

TEST_F(ToolCallTurnTest, NoToolEndsAtOnceWithTheNoToolError) {
  planner.add(no_plan());
  std::vector<std::string> events = run_lines();
  EXPECT_EQ(events,
            (std::vector<std::string>{"text Received. Planning connector tool call.",
                                      "error planner did not select a tool", "done completed"}));
  // Choosing no tool is a final answer, not a refused plan: the second attempt of the default
  // budget stays unused.
  EXPECT_EQ(planner.requests.size(), 1u);
}

TEST_F(ToolCallTurnTest, AnExecutedCallEndsCompletedWithoutError) {
  planner.add(plan("quote_get", {{"symbol", "AAPL"}}));
  EXPECT_EQ(run_lines(),
            (std::vector<std::string>{"text Received. Planning connector tool call.", usage_line(1),
                                      "tool_call quote_get", "tool_result quote_get ok",
                                      "trace connector tool completed", "done completed"}));
  ASSERT_EQ(invoker.requests().size(), 1u);
  EXPECT_EQ(invoker.requests()[0].session_id, "s-1");
  EXPECT_EQ(invoker.requests()[0].connector_id, "conn");
  EXPECT_EQ(invoker.requests()[0].decision, records::PermissionDecision::kAllow);
  EXPECT_FALSE(invoker.requests()[0].tool_call_id.empty());
}

// Every refusal, first with a retry left (the repair comes from the input
// request), then without one.
TEST_F(ToolCallTurnTest, RefusedPlansAreRepairedOnceThenReported) {
  // Present for this test only: a known tool that no policy prefix denies, so its need for
  // confirmation is what gets it refused.
  policy.capabilities.push_back(
      capability("watch_add", CapabilityRisk::kWrite, ExecutionPolicy::kConfirm));
  struct Case {
    PlanOutcome plan;
    std::string refusal;
  };
  // One case per check: an unknown name, a known tool with the array [1] as arguments, a tool that
  // needs confirmation, and a listed tool whose name matches the denied prefix.
  const Case cases[] = {
      {plan("nope"), "planned tool is not available or not allowed: nope"},
      {plan("quote_get", Json::array({1})), "planned tool args must be an object for quote_get"},
      {plan("watch_add"),
       "planned tool is not allowed to auto execute without confirmation: watch_add"},
      {plan("secret_read"), "planned tool is not allowed by policy: secret_read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    // Refused, then usable.
    planner = planner::testing::ScriptedJsonPlanner();
    invoker.clear_requests();
    planner.add(c.plan);
    planner.add(plan("quote_get"));
    // A refused plan still has its usage traced but leaves no tool_call event; the repair trace
    // stands between the two attempts.
    EXPECT_EQ(run_lines(), (std::vector<std::string>{
                               "text Received. Planning connector tool call.", usage_line(1),
                               "trace planner repair retry 1: " + c.refusal, usage_line(2),
                               "tool_call quote_get", "tool_result quote_get ok",
                               "trace connector tool completed", "done completed"}));
    ASSERT_EQ(planner.requests.size(), 2u);
    // The feedback is appended to the user's message after a blank line, as compact JSON, so the
    // planner reads the original request first.
    EXPECT_EQ(planner.requests[1].user_message,
              "look it up\n\nPlanner repair feedback JSON:\n{\"error\":\"" + c.refusal +
                  "\",\"instruction\":\"Select exactly one currently provided capability, keep "
                  "connector_id/tool_name unchanged from the capability list, and return args as "
                  "a JSON object.\"}");
    EXPECT_EQ(planner.requests[1].session_id, "s-1");

    // Refused twice: one repair, then the refusal as the error. Nothing ran.
    planner = planner::testing::ScriptedJsonPlanner();
    // The first half ran quote_get; without this the check below that nothing ran would see that
    // call.
    invoker.clear_requests();
    planner.add(c.plan);
    planner.add(c.plan);
    EXPECT_EQ(run_lines(),
              (std::vector<std::string>{"text Received. Planning connector tool call.",
                                        usage_line(1), "trace planner repair retry 1: " + c.refusal,
                                        usage_line(2), "error " + c.refusal, "done completed"}));
    EXPECT_TRUE(invoker.requests().empty());
    // The first and last positions of the marker agree, so the feedback is not in the message
    // twice.
    EXPECT_EQ(planner.requests[1].user_message.find("Planner repair feedback JSON:"),
              planner.requests[1].user_message.rfind("Planner repair feedback JSON:"));
  }
}

TEST_F(ToolCallTurnTest, AToolErrorIsRepairedOnceAndTheLastErrorResultStands) {
  // Only one failure is scripted: the first call takes it and the repaired call gets the default
  // "ok".
  invoker.add("quote_get", ToolCallResult{{{"error", "bad symbol"}}, ToolResultStatus::kError});
  planner.add(plan("quote_get", {{"symbol", "??"}}));
  planner.add(plan("quote_get", {{"symbol", "AAPL"}}));
  // Unlike a refused plan, a failed call did run, so its tool_call and tool_result events stay in
  // the list ahead of the repair.
  EXPECT_EQ(run_lines(),
            (std::vector<std::string>{
                "text Received. Planning connector tool call.", usage_line(1),
                "tool_call quote_get", "tool_result quote_get error", "trace connector tool failed",
                R"(trace tool repair retry 1: planned tool returned error: {"error":"bad symbol"})",
                usage_line(2), "tool_call quote_get", "tool_result quote_get ok",
                "trace connector tool completed", "done completed"}));
  ASSERT_EQ(planner.requests.size(), 2u);
  // The tool's own JSON result is embedded as a string inside the feedback JSON, hence the escaped
  // quotes.
  EXPECT_EQ(planner.requests[1].user_message,
            "look it up\n\nTool repair feedback JSON:\n"
            R"({"error":"planned tool returned error: {\"error\":\"bad symbol\"}",)"
            R"("instruction":"The previous tool call executed but returned an error. Select a )"
            R"(currently provided allowed capability and adjust args as a JSON object. Do not )"
            R"(retry the same failing args."})");

  // An error result on the last attempt ends the list without an `error`.
  planner = planner::testing::ScriptedJsonPlanner();
  // Two failures use up both attempts of the default budget.
  for (int i = 0; i < 2; ++i) {
    invoker.add("quote_get", ToolCallResult{{{"error", "down"}}, ToolResultStatus::kError});
    planner.add(plan("quote_get"));
  }
  std::vector<std::string> events = run_lines();
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"tool_result quote_get error", "trace connector tool failed",
                                      "done completed"}));
  // Only `error` events render with "error" at the start; the line "tool_result quote_get error"
  // merely ends with it and is not counted.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.starts_with("error"); }),
            0);
}

TEST_F(ToolCallTurnTest, OneAttemptLeavesNoRetry) {
  // Zero behaves as one: the planner is asked once whatever the budget says.
  for (std::uint64_t attempts : {0u, 1u}) {
    SCOPED_TRACE(attempts);
    policy.budget.max_planner_attempts = attempts;
    planner = planner::testing::ScriptedJsonPlanner();
    planner.add(plan("nope"));
    // A usable plan that must stay unread; a retry would take it and the turn would end without
    // the error.
    planner.add(plan("quote_get"));
    EXPECT_EQ(run_lines(),
              (std::vector<std::string>{
                  "text Received. Planning connector tool call.", usage_line(1),
                  "error planned tool is not available or not allowed: nope", "done completed"}));
    EXPECT_EQ(planner.requests.size(), 1u);
  }
}

// With three attempts each repair is built from the input request again: a
// request never carries two feedbacks, and every trace says "retry 1".
TEST_F(ToolCallTurnTest, RepairsStartFromTheInputRequest) {
  // Attempt 1 is refused, attempt 2 runs and gets an error result, attempt 3 is refused with no
  // budget left, so its refusal becomes the closing error.
  policy.budget.max_planner_attempts = 3;
  invoker.add("quote_get", ToolCallResult{{{"error", "down"}}, ToolResultStatus::kError});
  planner.add(plan("nope"));
  planner.add(plan("quote_get"));
  planner.add(plan("nope"));
  std::vector<std::string> events = run_lines();
  EXPECT_EQ(events.back(), "done completed");
  EXPECT_EQ(events[events.size() - 2], "error planned tool is not available or not allowed: nope");
  ASSERT_EQ(planner.requests.size(), 3u);
  EXPECT_TRUE(planner.requests[1].user_message.starts_with(
      "look it up\n\nPlanner repair feedback JSON:\n"));
  EXPECT_TRUE(
      planner.requests[2].user_message.starts_with("look it up\n\nTool repair feedback JSON:\n"));
  EXPECT_EQ(planner.requests[2].user_message.find("Planner repair"), std::string::npos);
}

TEST_F(ToolCallTurnTest, BudgetGates) {
  // Over the token limit after the first plan: its call never runs.
  policy.budget.max_tokens = 5;
  // The plan itself is valid, so only the budget can stop it: 12 tokens against 5.
  planner.add(plan("quote_get"));
  EXPECT_EQ(run_lines(), (std::vector<std::string>{
                             "text Received. Planning connector tool call.", usage_line(1),
                             "trace budget halt after attempt 1: budget halt: tokens 12/5 exceeded",
                             "error budget halt: tokens 12/5 exceeded", "done completed"}));
  EXPECT_TRUE(invoker.requests().empty());

  // Near the limit: a warning, and the call runs.
  policy.budget.max_tokens = 14;
  // Usage is counted per turn: this second turn on the same fixture reports 12 of 14, not 24.
  planner.add(plan("quote_get"));
  std::vector<std::string> events = run_lines();
  // Stops the test before events[2] is read from a list that is too short.
  ASSERT_GE(events.size(), 3u);
  EXPECT_TRUE(events[2].starts_with("trace budget warn: tokens=12/14")) << events[2];
  EXPECT_EQ(events.back(), "done completed");
  EXPECT_EQ(invoker.requests().size(), 1u);
}

TEST_F(ToolCallTurnTest, PlannerAndExecutorErrorsEndTheTurn) {
  // A planner that fails, unlike one that gives a bad plan, is not asked again: the error comes
  // back as the Result, not as an event.
  planner.add(fail("LLM planner request failed"));
  Result<std::vector<ChatEvent>> planned = run();
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(planned.error().message(), "LLM planner request failed");

  // Only reads are executed twice; the error of any other call ends the
  // turn.
  invoker.add("web_fetch", fail("connector unreachable"));
  // web_fetch is an external-network call, not a read, so a single scripted failure is enough to
  // end the turn.
  planner.add(plan("web_fetch"));
  Result<std::vector<ChatEvent>> executed = run();
  ASSERT_FALSE(executed.has_value());
  EXPECT_EQ(executed.error().message(), "connector unreachable");
}

TEST(NoToolSelectedTest, MatchesEitherText) {
  EXPECT_TRUE(is_no_tool_selected("planner did not select a tool"));
  // The phrase is found anywhere in the text, here between a prefix and a full stop.
  EXPECT_TRUE(is_no_tool_selected("x: no allowed capability matched the request."));
  // A refusal by policy must not match, or turn.cpp would drop the error and answer in plain text.
  EXPECT_FALSE(is_no_tool_selected("planned tool is not allowed by policy: x"));
  EXPECT_FALSE(is_no_tool_selected(""));
}

}  // namespace
}  // namespace korvend::chat
