// The session turn over recording ports: which flow a turn takes, and the
// order in which it publishes and stores — a crash must never find a
// session marked finished without its history, and nothing the turn
// publishes itself may overtake the run's own events.
#include "core/src/chat/turn.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "core/src/chat/testing.hpp"

namespace korvend::chat {
namespace {

using boost::asio::awaitable;
using testing::line;
using testing::step_answering;
using testing::step_calling;

// Records every port call as one line, in call order. Events handed to the
// run's sink are recorded as "sink <event>".
class RecordingPorts final : public TurnPorts {
 public:
  std::vector<std::string> calls;
  Conversation history;
  std::vector<std::string> stored_history;  // the conversation store_run_result was given
  bool kill_switch = false;
  bool cancelled = false;  // until_cancelled reports a cancel without running its task
  bool stopped = false;    // what stop_requested answers
  Status text_answer;
  Status run_result;    // what store_run_result answers
  Status checkpoint;    // what store_checkpoint answers
  Status call_records;  // what store_call_records answers
  // Phases whose transition cannot be stored, with the error.
  std::map<std::string, Error> failing_transitions;

  const std::string& session_id() const override { return session_id_; }
  const ChatToolInvoker& tool_invoker() const override { return invoker; }
  awaitable<std::optional<std::string>> kill_switch_armed() override {
    calls.push_back("kill_switch");
    if (!kill_switch) co_return std::nullopt;
    co_return "kill switch engaged: test";
  }
  bool stop_requested() override { return stopped; }
  awaitable<bool> until_cancelled(awaitable<void> task) override {
    if (cancelled) co_return false;
    co_await std::move(task);
    co_return true;
  }
  awaitable<Status> publish_event(ChatEvent event) override {
    calls.push_back("publish " + line(event));
    co_return Status();
  }
  // The run's errors as the events the close stores, then the close.
  awaitable<void> finish_run(RunEnd end) override {
    for (const std::string& error : end.errors) {
      calls.push_back("publish " + line(new_error_event(error)));
    }
    std::string call = "finish " + std::string(done_status_name(end.done));
    calls.push_back(std::move(call));
    co_return;
  }
  AgenticRunOptions run_options(const TurnSettings& settings) override {
    // The options do not own these ports: the test keeps them.
    return agentic_run_options(std::shared_ptr<TurnPorts>(std::shared_ptr<void>(), this), settings);
  }
  ChatEventSink open_run_events() override {
    calls.push_back("open_run_events");
    return [this](const ChatEvent& event) { calls.push_back("sink " + line(event)); };
  }
  awaitable<Status> run_events_published() override {
    calls.push_back("run_events_published");
    co_return Status();
  }
  awaitable<Result<Conversation>> load_history() override {
    calls.push_back("load_history");
    co_return history;
  }
  awaitable<Status> store_checkpoint(std::string, std::string,
                                     std::optional<std::vector<SessionGoal>> goals,
                                     const Conversation* conversation) override {
    std::string call = goals ? "store_checkpoint with goals" : "store_checkpoint";
    if (conversation) call += " and " + std::to_string(conversation->messages.size()) + " messages";
    calls.push_back(std::move(call));
    co_return checkpoint;
  }
  awaitable<Status> store_run_result(const Conversation& conversation,
                                     const std::vector<ChatEvent>&,
                                     std::vector<SessionGoal> goals) override {
    calls.push_back("store_run_result with " + std::to_string(goals.size()) + " goals");
    for (const SessionMessage& m : conversation.messages) {
      stored_history.push_back(std::string(message_role_name(m.role)) + " " + m.text);
    }
    co_return run_result;
  }
  awaitable<Status> store_call_records() override {
    calls.push_back("store_call_records");
    co_return call_records;
  }
  awaitable<void> store_reflection(std::vector<memory::MemoryRecordInput> records) override {
    calls.push_back("store_reflection " + std::to_string(records.size()));
    co_return;
  }
  awaitable<Status> append_plan_transition(std::string phase, std::string status,
                                           std::string detail) override {
    calls.push_back("transition " + phase + " " + status + " " + detail);
    auto failing = failing_transitions.find(phase);
    if (failing != failing_transitions.end()) co_return fail(failing->second);
    co_return Status();
  }
  awaitable<Status> append_plan_transitions(std::vector<PlanTransitionNote> transitions) override {
    Status first;
    for (PlanTransitionNote& note : transitions) {
      Status one = co_await append_plan_transition(std::move(note.phase), std::move(note.status),
                                                   std::move(note.detail));
      if (first) first = std::move(one);
    }
    co_return first;
  }
  bool writes_memories() const override { return false; }
  void write_memory(memory::MemoryRecordInput) override {}
  awaitable<std::optional<std::string>> keep_full_result(std::string, std::string, std::string,
                                                         std::string) override {
    co_return std::nullopt;
  }
  awaitable<Status> stream_text_answer(planner::PlanRequest request) override {
    calls.push_back("stream_text_answer " + request.user_message);
    co_return text_answer;
  }

  testing::ScriptedInvoker invoker;

 private:
  std::string session_id_ = "s1";
};

// The calls that are not the run's own streamed events.
std::vector<std::string> without_sink(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const std::string& call : calls) {
    if (!call.starts_with("sink ")) out.push_back(call);
  }
  return out;
}

class TurnTest : public ::testing::Test {
 protected:
  void run(TurnInput input) {
    async_test::run_with_deadline(runtime_, run_turn(std::move(input), ports));
  }
  TurnInput input(TurnStrategy strategy, std::shared_ptr<planner::Planner> planner) {
    TurnInput in;
    in.message = "look it up";
    in.policy.capabilities = {testing::capability("quote_get", records::CapabilityRisk::kRead)};
    in.planner = std::move(planner);
    in.strategy = strategy;
    return in;
  }

  std::shared_ptr<RecordingPorts> ports = std::make_shared<RecordingPorts>();

 private:
  Runtime runtime_;
};

TEST(TurnStrategyTest, ChosenOnceFromPlannerSettingAndModel) {
  struct Case {
    bool planner, agentic_loop, text_model;
    TurnStrategy want;
  };
  const Case cases[] = {
      {true, true, true, TurnStrategy::kAgentic},
      {true, true, false, TurnStrategy::kAgentic},
      {true, false, true, TurnStrategy::kTextAnswer},
      {false, true, true, TurnStrategy::kTextAnswer},
      {true, false, false, TurnStrategy::kPlain},
      {false, true, false, TurnStrategy::kPlain},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_turn_strategy(c.planner, c.agentic_loop, c.text_model), c.want)
        << c.planner << c.agentic_loop << c.text_model;
  }
}

// The agentic flow: the turn's context replaces the stored one and the
// stored message goes last; the result is stored only once the run's events
// are published, before the reflection, the goals and the run's closing
// `done` with the session's status.
TEST_F(TurnTest, AgenticTurnStoresAfterItsEventsAndBeforeItsStatus) {
  records::ChatContext old_context;
  old_context.user_profile_summary = "older";
  ports->history.session_id = "s1";
  ports->history.messages = {make_user_message("first"), *runtime_context_message(old_context),
                             make_user_message("look it up")};
  auto planner = std::make_shared<testing::ScriptedPlanner>();
  planner->add(step_calling("quote_get", "c1", nlohmann::json::object(), "Checking."));
  planner->add(step_answering("done"));
  TurnInput in = input(TurnStrategy::kAgentic, planner);
  in.message_stored = true;
  in.context.emplace();
  in.context->user_profile_summary = "newer";
  run(std::move(in));

  EXPECT_EQ(without_sink(ports->calls),
            (std::vector<std::string>{"kill_switch", "load_history", "open_run_events",
                                      "store_checkpoint with goals and 5 messages",
                                      "store_checkpoint with goals", "run_events_published",
                                      "store_run_result with 1 goals", "store_reflection 0",
                                      "run_events_published", "store_call_records",
                                      "transition tool_readback ok "
                                      "connector=conn;tool=quote_get;status=ok",
                                      "transition completed ok events=9", "finish completed"}));
  // The closing `done` leaves with finish_run, after the run is stored.
  EXPECT_EQ(std::count(ports->calls.begin(), ports->calls.end(), "sink done completed"), 0);
  ASSERT_EQ(ports->stored_history.size(), 6u);
  EXPECT_EQ(ports->stored_history[0], "user first");
  EXPECT_NE(ports->stored_history[1].find("newer"), std::string::npos);
  EXPECT_EQ(ports->stored_history[2], "user look it up");
  EXPECT_EQ(ports->calls.back(), "finish completed");
}

// The kill switch stops a turn of any strategy before the history is read
// or a model asked, naming the switch and its reason.
TEST_F(TurnTest, KillSwitchAbortsBeforeAnyModelCall) {
  for (TurnStrategy strategy :
       {TurnStrategy::kAgentic, TurnStrategy::kPlain, TurnStrategy::kTextAnswer}) {
    ports = std::make_shared<RecordingPorts>();
    ports->kill_switch = true;
    auto planner = std::make_shared<planner::testing::ScriptedJsonPlanner>();
    run(input(strategy, planner));
    EXPECT_EQ(ports->calls, (std::vector<std::string>{
                                "kill_switch", "publish error kill switch engaged: test",
                                "run_events_published", "store_call_records",
                                "transition completed aborted events=1", "finish aborted"}));
    EXPECT_TRUE(planner->requests.empty());
  }
  // A switch the caller found armed before it gathered anything ends the
  // turn so even when it was disarmed since, and the start the caller did
  // gather (a context trace) is not told after the switch.
  for (TurnStrategy strategy :
       {TurnStrategy::kAgentic, TurnStrategy::kPlain, TurnStrategy::kTextAnswer}) {
    ports = std::make_shared<RecordingPorts>();
    auto planner = std::make_shared<planner::testing::ScriptedJsonPlanner>();
    TurnInput armed = input(strategy, planner);
    armed.kill_switch = "kill switch engaged: found first";
    armed.context_trace = new_plain_trace_event("runtime context injected: ...");
    armed.capability_sync_error = "connector down";
    run(std::move(armed));
    EXPECT_EQ(ports->calls, (std::vector<std::string>{
                                "publish error kill switch engaged: found first",
                                "run_events_published", "store_call_records",
                                "transition completed aborted events=1", "finish aborted"}));
    EXPECT_TRUE(planner->requests.empty());
  }
}

// A plain turn publishes its events once the body is over; a no-tool answer
// is replaced by the text answer; a cancel or a missing planner fails the
// turn with an `error` and a `done` event. A run whose cancel came before
// its body (which then has no planner) names the cancel, not the planner.
TEST_F(TurnTest, PlainAndTextAnswerFlowsAndTheirFailures) {
  auto no_tool = [] {
    auto planner = std::make_shared<planner::testing::ScriptedJsonPlanner>();
    planner->add(planner::PlanOutcome{});
    return planner;
  };
  run(input(TurnStrategy::kTextAnswer, no_tool()));
  EXPECT_EQ(
      ports->calls,
      (std::vector<std::string>{
          "kill_switch", "store_reflection 0", "run_events_published", "store_call_records",
          "publish text Received. Planning connector tool call.", "stream_text_answer look it up",
          "transition completed ok events=3", "finish completed"}));

  struct Case {
    TurnStrategy strategy;
    bool planner, cancelled, stopped;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {TurnStrategy::kPlain,
       false,
       false,
       false,
       {"kill_switch", "run_events_published", "store_call_records",
        "transition completed error error=no planner configured",
        "publish error no planner configured", "finish error"}},
      {TurnStrategy::kAgentic,
       true,
       true,
       false,
       {"run_events_published", "store_call_records",
        "transition completed aborted error=session aborted", "publish error session aborted",
        "finish aborted"}},
      {TurnStrategy::kTextAnswer,
       false,
       false,
       true,
       {"kill_switch", "run_events_published", "store_call_records",
        "transition completed error error=session aborted", "publish error session aborted",
        "finish error"}},
  };
  for (const Case& c : cases) {
    ports = std::make_shared<RecordingPorts>();
    ports->cancelled = c.cancelled;
    ports->stopped = c.stopped;
    run(input(c.strategy, c.planner ? no_tool() : nullptr));
    EXPECT_EQ(ports->calls, c.want);
  }

  // A failed text answer ends the turn with its error.
  ports = std::make_shared<RecordingPorts>();
  ports->text_answer = fail("LLM text stream request failed");
  run(input(TurnStrategy::kTextAnswer, no_tool()));
  std::vector<std::string> tail(ports->calls.end() - 3, ports->calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "transition completed error error=LLM text stream request failed",
                      "publish error LLM text stream request failed", "finish error"}));
}

// A run whose held call (or conversation) cannot be stored ends in the
// store's error, never in the `done` "pending" its loop ended with: no
// approval could find the call.
TEST_F(TurnTest, AResultThatCannotBeStoredEndsTheRunInError) {
  auto planner = std::make_shared<testing::ScriptedPlanner>();
  planner->add(step_calling("order_place", "c1", nlohmann::json::object(), "Placing."));
  TurnInput in = input(TurnStrategy::kAgentic, planner);
  in.policy.capabilities = {testing::capability("order_place", records::CapabilityRisk::kWrite,
                                                records::ExecutionPolicy::kConfirm)};
  ports->run_result = fail(run_record_incomplete(kHeldCallRecord, Error("disk is full")));
  run(std::move(in));
  const std::string error = "run record incomplete: held call could not be stored: disk is full";
  auto held = std::find(ports->calls.begin(), ports->calls.end(),
                        "sink tool_pending order_place awaiting approval for order_place (conn)");
  ASSERT_NE(held, ports->calls.end());
  EXPECT_EQ(
      std::vector<std::string>(held + 1, ports->calls.end()),
      (std::vector<std::string>{"store_checkpoint with goals", "run_events_published",
                                "store_run_result with 1 goals", "run_events_published",
                                "store_call_records", "transition completed error error=" + error,
                                "publish error " + error, "finish error"}));
  EXPECT_EQ(std::count(ports->calls.begin(), ports->calls.end(), "sink done pending"), 0);
}

// A record the turn cannot store ends it in that record's error: the run
// goes no further (no next step, no further read-back) and closes `done`
// "error" with the session status "error".
TEST_F(TurnTest, ARecordThatCannotBeStoredEndsTheTurn) {
  const std::string full = "disk is full";
  struct Case {
    std::string name;
    std::function<void(RecordingPorts&)> refuse;
    std::string error;
    std::vector<std::string> tail;  // the turn's last calls
  };
  const Case cases[] = {
      {"step",
       [&](RecordingPorts& p) {
         p.checkpoint = fail(run_record_incomplete(kRunStepRecord, Error(full)));
       },
       "run record incomplete: run step could not be stored: disk is full",
       {"store_checkpoint with goals and 3 messages", "run_events_published",
        "store_call_records"}},
      {"calls",
       [&](RecordingPorts& p) {
         p.call_records = fail(run_record_incomplete(kToolAuditRecord, Error(full)));
       },
       "run record incomplete: tool call audit record could not be stored: disk is full",
       {"run_events_published", "store_call_records"}},
      {"readback",
       [&](RecordingPorts& p) {
         p.failing_transitions.emplace("tool_readback",
                                       run_record_incomplete(kPlanTransitionRecord, Error(full)));
       },
       "run record incomplete: plan transition could not be stored: disk is full",
       {"store_call_records",
        "transition tool_readback ok connector=conn;tool=quote_get;status=ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ports = std::make_shared<RecordingPorts>();
    c.refuse(*ports);
    auto planner = std::make_shared<testing::ScriptedPlanner>();
    planner->add(step_calling("quote_get", "c1", nlohmann::json::object(), "Checking."));
    planner->add(step_answering("done"));
    run(input(TurnStrategy::kAgentic, planner));
    std::vector<std::string> want = c.tail;
    want.insert(want.end(), {"transition completed error error=" + c.error,
                             "publish error " + c.error, "finish error"});
    std::vector<std::string> calls = without_sink(ports->calls);
    ASSERT_GE(calls.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<std::ptrdiff_t>(want.size()),
                                       calls.end()),
              want);
    // A step that could not be stored is the run's last: the request made
    // while it was stored is the last one, and its answer is not used.
    if (c.name == "step") {
      EXPECT_EQ(planner->requests.size(), 2u);
    }
  }

  // A turn whose start could not be recorded calls no model.
  ports = std::make_shared<RecordingPorts>();
  auto unused = std::make_shared<testing::ScriptedPlanner>();
  TurnInput refused = input(TurnStrategy::kAgentic, unused);
  refused.failed_before = run_record_incomplete(kPlanTransitionRecord, Error(full));
  run(std::move(refused));
  const std::string start_error =
      "run record incomplete: plan transition could not be stored: disk is full";
  EXPECT_EQ(ports->calls,
            (std::vector<std::string>{"run_events_published", "store_call_records",
                                      "transition completed error error=" + start_error,
                                      "publish error " + start_error, "finish error"}));
  EXPECT_TRUE(unused->requests.empty());

  // The turn's own end that cannot be recorded is told too.
  ports = std::make_shared<RecordingPorts>();
  ports->failing_transitions.emplace("completed",
                                     run_record_incomplete(kPlanTransitionRecord, Error(full)));
  auto planner = std::make_shared<testing::ScriptedPlanner>();
  planner->add(step_answering("done"));
  run(input(TurnStrategy::kAgentic, planner));
  std::vector<std::string> tail(ports->calls.end() - 3, ports->calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "transition completed ok events=4",
                      "publish error run record incomplete: plan transition could not be "
                      "stored: disk is full",
                      "finish error"}));
}

}  // namespace
}  // namespace korvend::chat
