/*
 * Runs child sessions against a real store in a temporary directory and a fake model provider, and
 * checks the handoff, the tool journal and the audit and calls_out tables they leave. A fixture
 * starts without a planner, so a run takes the baseline path until use_planner swaps in one that
 * talks to the fake; answers have to be queued there before the run that consumes them. The
 * derived fixture starts no child: it notes calls as handed off, tells some of them to a
 * ChildCallsNoted, and settles them as a run that was cut would.
 */
#include "daemon/src/sessions/runs/child_session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/text.hpp"
#include "core/src/planner/llm_planner.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/sessions/calls/call_settlement.hpp"
#include "daemon/src/sessions/runs/start_up_waits.hpp"
#include "daemon/src/sessions/runs/turn_ports.hpp"
#include "daemon/src/sessions/store_value_testing.hpp"
#include "daemon/src/state_testing.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/tools/executor.hpp"
#include "daemon/src/tools/tool_audit.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/write_fault.hpp"

namespace korvend::daemon {
namespace {

using korvend::testing::FakeProvider;
using korvend::testing::kOpenAiChatPath;
using korvend::testing::openai_text_stream;
using korvend::testing::openai_tool_calls_stream;
using records::AgentTask;
using records::HandoffPackage;
using store::testing::TempDir;

// Holds one daemon state per test, with the runtime that drives its coroutines. Tests reach the
// child through run(), and choose between baseline and agentic by whether they called
// use_planner() first.
class ChildSessionTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the temporary directory exists when the state
  // is created in it.
  ChildSessionTest() { make_state({}); }

  void make_state(settings::AgentSettings agent) {
    state = testing::make_test_state(tmp.path(), std::move(agent));
  }

  // A planner over the fake provider, as start-up builds it from the
  // "regular" profile.
  void use_planner() {
    // The address is that of the fake, so requests of a planner built from this profile, or from a
    // copy with another model, arrive there.
    llm::LlmConfig config;
    config.provider = "openai";
    config.api_style = "openai";
    config.base_url = fake.base_url() + "/v1";
    config.model = "m";
    config.request_timeout_seconds = 5;
    // The services are copied, changed and put back as a whole, which keeps the fields not set
    // here, such as the gate that child_planner hands to a new client.
    auto models = std::make_shared<ModelServices>(*state.models);
    // The profile is needed beside the planner: child_planner copies it to apply a model override
    // and falls back to the daemon's planner without it, and the context window is read from it
    // too.
    models->llm_config = std::make_shared<const llm::LlmConfig>(config);
    models->planner = std::make_shared<planner::LlmPlanner>(*llm::new_llm_client(config, nullptr));
    state.models = std::move(models);
  }

  // The inherited handoffs are default-built, since the baseline path uses just their number: 0
  // adds the open question about cross-checking, 2 gives "inherited_handoffs=2". The root goal
  // equals the prompt set by task_with.
  Result<HandoffPackage> run(AgentTask task, std::size_t inherited = 0) {
    return async_test::run_with_deadline(
        rt, run_scoped_child_session(state, std::move(task), "child-1", "find the notes",
                                     std::vector<HandoffPackage>(inherited)));
  }

  std::string tool_journal() const { return read_text(state.config->tool_audit_path); }

  // A file that does not exist reads as an empty string, so a journal nobody has written yet looks
  // like one without records.
  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared first and therefore destroyed last: the state, whose files lie in this directory, is
  // gone before the directory is.
  TempDir tmp;
  Runtime rt;
  FakeProvider fake;
  AppState state;
};

// An empty tool list means different things on the two paths: the agentic run is offered the whole
// catalog, while the baseline loop goes over the list itself and so calls nothing.
AgentTask task_with(std::vector<std::string> tools, std::vector<std::string> scope = {}) {
  AgentTask task;
  task.id = "t1";
  task.role = "analyst";
  task.prompt = "find the notes";
  task.allowed_tools = std::move(tools);
  task.context_scope = std::move(scope);
  return task;
}

TEST(ChildSessionLimitsTest, IterationsTakeTheSmallerLimitWithinOneTo64) {
  struct Case {
    std::optional<std::uint32_t> task;
    std::uint64_t settings;
    std::uint64_t expected;
  };
  // Both limits are raised to at least 1 before the smallest is taken. With {80, 100} the result
  // is min(80, 100, 64) = 64; with a task limit of 0 it is min(1, 32, 64) = 1; with no task limit
  // and a setting of 0, the setting becomes 1 and the task takes it over.
  for (const Case& c : std::vector<Case>{{100, 32, 32},
                                         {5, 32, 5},
                                         {0, 32, 1},
                                         {std::nullopt, 32, 32},
                                         {std::nullopt, 0, 1},
                                         {std::nullopt, 500, 64},
                                         {80, 100, 64}}) {
    AgentTask task;
    task.max_iterations = c.task;
    // The 999 in the failure message stands for a task that sets no limit.
    EXPECT_EQ(child_max_iterations(task, c.settings), c.expected)
        << c.task.value_or(999) << " " << c.settings;
  }
}

// No planner is set, so the child goes through its allowed tools in order. One of the three is in
// the catalog and may run; the other two are recorded as skipped and do not fail the child.
TEST_F(ChildSessionTest, BaselineCallsTheToolsThatMayRunUnattended) {
  HandoffPackage handoff =
      *run(task_with({"memory_search", "missing_tool", "watchlist_add"}, {"memory_pack"}));

  EXPECT_EQ(handoff.task_id, "t1");
  EXPECT_EQ(handoff.summary,
            "analyst completed baseline handoff for scoped prompt: find the notes");
  // The four entries about the child come first, then one entry per allowed tool in the order the
  // task lists them. Other tests index into this layout.
  EXPECT_EQ(handoff.evidence,
            (std::vector<std::string>{"child_session=child-1", "scoped_context=memory_pack",
                                      "allowed_tools=memory_search,missing_tool,watchlist_add",
                                      "inherited_handoffs=0",
                                      R"(tool_result:memory_search:ok:{"hits":[],"ok":true})",
                                      "tool_skipped:missing_tool:capability_missing",
                                      // The host tool is in no catalog until a host offers it.
                                      "tool_skipped:watchlist_add:capability_missing"}));
  EXPECT_EQ(handoff.confidence.value, 0.6);
  EXPECT_EQ(handoff.open_questions, std::vector<std::string>{std::string(kNoInheritedHandoffs)});
  // The keys come out sorted by name, not in the order baseline_handoff writes them. The task sets
  // no token budget or execution class, so these are the defaults of AgentTask.
  EXPECT_EQ(json::compact(handoff.meta_json),
            R"({"child_session_id":"child-1","context_budget_tokens":8000,)"
            R"("execution_class":"connector_owned","inherited_handoff_count":0,"role":"analyst"})");
  // The call is recorded as the subagent's.
  EXPECT_NE(tool_journal().find(R"("session_id":"child-1","connector_id":"memory",)"
                                R"("tool_name":"memory_search","source":"subagent")"),
            std::string::npos)
      << tool_journal();
}

// Checks how baseline_args turns a context scope into refId and paths, and that a tool present in
// the catalog can still be held back by the approval rule.
TEST_F(ChildSessionTest, BaselineArgumentsOfTheContextReferenceTool) {
  // A host that offers the write tool puts it in the catalog.
  ClientHostRegistration host{.host_id = "h1",
                              .device_label = "desk",
                              .user_label = std::nullopt,
                              .capabilities = {"watchlist_add"},
                              .custom_capabilities = std::nullopt};
  // Registered before the runs, because each run lists the capabilities afresh when it starts.
  // Without the host, watchlist_add would be skipped as capability_missing instead.
  async_test::run_with_deadline(rt, state.hosts->register_host(host));

  struct Case {
    std::vector<std::string> scope;
    nlohmann::json args;
  };
  // In the first case "memory_pack" lacks the prefix and the first context_ref entry wins, so
  // "context_ref:other" is never looked at. What follows "workspace.summary." is "positions.
  // .AAPL", which splits into "positions", " " and "AAPL"; the blank segment is dropped from the
  // paths but stays in refId. "chart-7" is not under the workspace summary and gets no paths, and
  // a scope without a reference falls back to "workspace.summary".
  for (const Case& c : std::vector<Case>{
           {{"memory_pack", "context_ref:workspace.summary.positions. .AAPL", "context_ref:other"},
            {{"paths", {"positions", "AAPL"}}, {"refId", "workspace.summary.positions. .AAPL"}}},
           {{"context_ref:chart-7"}, {{"paths", nlohmann::json::array()}, {"refId", "chart-7"}}},
           {{"workspace_summary"},
            {{"paths", nlohmann::json::array()}, {"refId", "workspace.summary"}}}}) {
    HandoffPackage handoff =
        *run(task_with({"workspace_fetchContextRef", "watchlist_add"}, c.scope), 2);
    // The call's audit line carries the digest of the arguments it was given.
    std::string journal = tool_journal();
    // The search starts at size - 2 to step over the newline that ends the journal, and so finds
    // the one before the last line. With a single line rfind returns npos, and adding 1 wraps to
    // 0, the start of the text.
    std::string last = journal.substr(journal.rfind('\n', journal.size() - 2) + 1);
    EXPECT_EQ(nlohmann::json::parse(last)["args_digest"], json_digest(c.args)) << last;
    EXPECT_TRUE(handoff.open_questions.empty());
    EXPECT_EQ(handoff.evidence[3], "inherited_handoffs=2");
    // The tool is found in the catalog this time, so the reason comes from
    // auto_approval_block_reason and not from the lookup.
    EXPECT_EQ(handoff.evidence.back(), "tool_skipped:watchlist_add:risk_not_read");
    // A call that needs a client host comes back as a result with that status, not as an error,
    // hence "tool_result" and not "tool_error". Index 4 is the first entry after the four fixed
    // ones.
    EXPECT_TRUE(handoff.evidence[4].starts_with(
        "tool_result:workspace_fetchContextRef:requires_client_host:"))
        << handoff.evidence[4];
  }
}

TEST_F(ChildSessionTest, AgenticRunSeesOnlyTheAllowedToolsAndCondensesItsEvents) {
  use_planner();
  // The first answer asks for the tool, the second is the closing text given once the tool's
  // result has been sent back.
  fake.enqueue(kOpenAiChatPath,
               openai_tool_calls_stream({{"call_1", "memory_search", {{"query", "notes"}}}}));
  // The letter takes two bytes in UTF-8, so the summary's limit is shown to count characters: 400
  // of them are 800 bytes, where a cut at 400 bytes would keep 200.
  std::string long_answer;
  for (int i = 0; i < 1000; ++i) long_answer += "é";
  fake.enqueue(kOpenAiChatPath, openai_text_stream({long_answer}, 5, 5));
  AgentTask task = task_with({"memory_search"});
  task.memory_namespace = "desk-notes";

  HandoffPackage handoff = *run(task);

  std::vector<korvend::testing::ReceivedRequest> requests = fake.requests_to(kOpenAiChatPath);
  ASSERT_EQ(requests.size(), 2u);
  nlohmann::json first = requests[0].json();
  // The task's list cuts the catalog down before the policy is resolved, so the model is not even
  // told of other tools.
  ASSERT_EQ(first["tools"].size(), 1u) << first.dump();
  EXPECT_EQ(first["tools"][0]["function"]["name"], "memory_search");
  // The first message carries the task; the root goal is the prompt here.
  EXPECT_EQ(first["messages"].back()["content"],
            "Task t1 (analyst): find the notes\nGoal: find the notes");

  EXPECT_EQ(handoff.summary, text::truncate_chars(long_answer, 400));
  EXPECT_EQ(handoff.evidence,
            std::vector<std::string>{R"(tool_result:memory_search:ok:{"hits":[],"ok":true})"});
  // One successful tool result is enough for 0.75 and for leaving the open questions empty.
  EXPECT_EQ(handoff.confidence.value, 0.75);
  EXPECT_TRUE(handoff.open_questions.empty());
  nlohmann::json meta = handoff.meta_json;
  EXPECT_EQ(meta["ok_tool_count"], 1);
  EXPECT_EQ(meta["memory_namespace"], "desk-notes");
  EXPECT_EQ(meta["model_override"], nullptr);
  EXPECT_EQ(meta["child_session_id"], "child-1");
  EXPECT_GT(meta["total_events"].get<int>(), 4);
  EXPECT_NE(tool_journal().find(R"("source":"subagent")"), std::string::npos);
}

// Covers the fallbacks of condensed_handoff: no text from the model, no successful call, and a
// model override in place of the profile's model.
TEST_F(ChildSessionTest, AgenticRunWithoutASuccessfulResult) {
  use_planner();
  // The arguments lack the required query: the argument check refuses the call.
  fake.enqueue(kOpenAiChatPath,
               openai_tool_calls_stream({{"call_1", "memory_search", {{"limit", 2}}}}));
  // No allowed tools are named, which leaves the catalog unfiltered for an agentic run.
  AgentTask task = task_with({});
  task.model_override = "other-model";
  task.max_iterations = 1;  // the run ends without a word from the model

  HandoffPackage handoff = *run(task);

  std::vector<korvend::testing::ReceivedRequest> requests = fake.requests_to(kOpenAiChatPath);
  ASSERT_EQ(requests.size(), 1u);
  // The loop's opening event is skipped when the last text is looked for. Were it counted, its
  // banner would stand here in place of the role's summary.
  EXPECT_EQ(handoff.summary, "analyst completed agentic run");
  EXPECT_EQ(requests[0].json()["model"], "other-model");
  EXPECT_GE(requests[0].json()["tools"].size(), 2u);  // no filter: the whole catalog
  // A refused call still yields a tool result event. It is therefore kept as evidence, but its
  // status is not ok, so ok_tool_count stays 0 and the confidence drops to 0.4.
  ASSERT_EQ(handoff.evidence.size(), 1u);
  EXPECT_TRUE(handoff.evidence[0].starts_with(
      R"(tool_result:memory_search:error:{"error":"schema_validation_failed")"))
      << handoff.evidence[0];
  EXPECT_EQ(handoff.confidence.value, 0.4);
  EXPECT_EQ(handoff.open_questions,
            std::vector<std::string>{std::string(kNoSuccessfulToolResults)});
  EXPECT_EQ(handoff.meta_json["model_override"], "other-model");
  EXPECT_EQ(handoff.meta_json["memory_namespace"], nullptr);
}

TEST_F(ChildSessionTest, AFailingPlannerFailsTheChild) {
  use_planner();
  // Set as the default answer and not queued once, so each request to this path is refused,
  // however many the loop sends.
  fake.set_default(kOpenAiChatPath,
                   korvend::testing::FakeAnswer::json(400, {{"error", {{"message", "bad"}}}}));
  Result<HandoffPackage> handoff = run(task_with({"memory_search"}));
  ASSERT_FALSE(handoff);
  EXPECT_TRUE(handoff.error().message().starts_with("subagent loop failed: "))
      << handoff.error().message();
}

// A child whose calls' audit records cannot be stored fails with that
// error, agentic (at the step that made the calls) or baseline: its handoff
// would speak of calls the audit does not hold.
TEST_F(ChildSessionTest, CallsWhoseAuditCannotBeStoredFailTheChild) {
  // The trigger refuses just the tool call records, so the store's other writes go through and the
  // failure can come from nowhere else. Its text is the tail of the expected error.
  ASSERT_TRUE(store::with_connection(state.store, [](store::Connection& conn) {
    return conn.execute_batch(
        "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit WHEN NEW.stream = 'tool_call' "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }));
  const std::string error =
      "run record incomplete: tool call audit record could not be stored: database or disk is "
      "full";

  // The baseline run has to come first: once use_planner has been called, the same task runs
  // agentically.
  Result<HandoffPackage> baseline = run(task_with({"memory_search"}));
  ASSERT_FALSE(baseline);
  EXPECT_EQ(baseline.error().message(), error);

  use_planner();
  fake.enqueue(kOpenAiChatPath,
               openai_tool_calls_stream({{"call_1", "memory_search", {{"query", "notes"}}}}));
  fake.enqueue(kOpenAiChatPath, openai_text_stream({"found them"}, 5, 5));
  Result<HandoffPackage> agentic = run(task_with({"memory_search"}));
  ASSERT_FALSE(agentic);
  // The agentic path wraps the error in its own prefix, while the baseline path returned it
  // unchanged above.
  EXPECT_EQ(agentic.error().message(), "subagent loop failed: " + error);
  // The answer's request runs while the step is stored, and is cut when the
  // step fails: it may or may not have gone out by then, and was not used.
  EXPECT_LE(fake.requests_to(kOpenAiChatPath).size(), 2u);
}

// The calls of children their run cut short: three noted under one child
// session id, "a" with no record (cut before it came back), "b" whose record
// its child journaled, and "c", a newer run's call under the same id.
class CutChildCallsTest : public ChildSessionTest {
 protected:
  static constexpr char kChild[] = "subagent:r:t1";
  static constexpr char kCause[] = "subagent run aborted: kill switch engaged: stop";

  // The query is the call's id, which gives each call arguments, and thus an args_digest, of its
  // own. records_of relies on that to tell the calls apart.
  static tools::ToolCallRequest call(const std::string& id) {
    tools::ToolCallRequest request;
    request.connector_id = "memory";
    request.tool_name = "memory_search";
    request.tool_call_id = id;
    request.session_id = kChild;
    request.args = {{"query", id}};
    request.decision = records::PermissionDecision::kAllow;
    return request;
  }

  // A failed ASSERT in a helper returns from the helper alone, so callers wrap this in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void note(const std::string& id) {
    ASSERT_TRUE(
        async_test::run_with_deadline(rt, note_call_handed_off(state, call(id), kSourceSubagent)));
  }

  Status settle(const ChildCallsNoted& noted) {
    return async_test::run_with_deadline(
        rt, settle_cut_child_calls(state, noted, kCause, kSourceSubagent));
  }

  // The journal's records of the call.
  std::vector<nlohmann::json> records_of(const std::string& id) const {
    // Records are matched by the digest of their arguments, rebuilt here through call(id). Lines
    // of other calls are passed over, and an empty result means the call has no record.
    std::vector<nlohmann::json> out;
    std::istringstream lines(tool_journal());
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      nlohmann::json record = nlohmann::json::parse(line);
      if (record["args_digest"] == json_digest(call(id).args)) out.push_back(std::move(record));
    }
    return out;
  }

  std::string scalar(const std::string& sql) { return testing::stored_value(state.store, sql); }
};

TEST_F(CutChildCallsTest, EachCallOfTheCutChildrenIsAuditedOnceAndItsNoteDropped) {
  for (const char* id : {"a", "b", "c"}) ASSERT_NO_FATAL_FAILURE(note(id));
  // The record is stored while the note of "b" remains, the state left when a child is cut after
  // its call came back but before the note was dropped.
  records::ToolAuditRecord came_back = build_tool_audit_record(
      call("b"), kSourceSubagent, "allow", std::nullopt,
      tools::ToolCallResult{{{"hits", nlohmann::json::array()}}, records::ToolResultStatus::kOk});
  ASSERT_TRUE(async_test::run_with_deadline(rt, write_tool_audit_record(state, came_back)));
  // "c" is left out on purpose: it is noted under the same child session id, and the set of ids
  // told here is all that separates it from the cut children's calls.
  ChildCallsNoted noted;
  noted.handing_off(kChild, "a");
  noted.handing_off(kChild, "b");

  ASSERT_TRUE(settle(noted));
  // Settling again finds nothing left to settle.
  ASSERT_TRUE(settle(noted));

  std::vector<nlohmann::json> a = records_of("a");
  ASSERT_EQ(a.size(), 1u) << tool_journal();
  EXPECT_EQ(a[0]["source"], "subagent");
  EXPECT_EQ(a[0]["decision"], "allow");
  EXPECT_EQ(a[0]["result_status"], "error");
  // The stored result is the error answer made of the cause, a colon and the may-have-run text, so
  // the digest also proves that the cause passed to the settlement reached the record.
  EXPECT_EQ(a[0]["result_digest"],
            json_digest({{"error", std::string(kCause) + ": " + kMayHaveRunText}}));
  std::vector<nlohmann::json> b = records_of("b");
  ASSERT_EQ(b.size(), 1u) << tool_journal();
  // The status is still "ok": the settlement found the record of "b" and did not replace it with
  // an error.
  EXPECT_EQ(b[0]["result_status"], "ok");
  EXPECT_TRUE(records_of("c").empty());
  // One row each for "a" and "b", even after the second settlement.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE stream = 'tool_call'"), "2");
  // The newer run's call is still its own.
  EXPECT_EQ(scalar("SELECT group_concat(tool_call_id) FROM calls_out"), "c");
}

// A settlement whose commit fails leaves the calls noted and no record of
// them anywhere: the next start gives each its one record.
TEST_F(CutChildCallsTest, ACommitThatFailsLeavesTheCallsToTheNextStartWithoutASecondRecord) {
  ASSERT_NO_FATAL_FAILURE(note("a"));
  ChildCallsNoted noted;
  noted.handing_off(kChild, "a");
  // Declared outside the block so that the result outlives the write fault, which has to be lifted
  // before the store is read and settled again below.
  Status settled;
  {
    korvend::testing::SqliteWriteFault full(korvend::testing::WriteFaultOptions{});
    settled = settle(noted);
  }
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().message(),
            "run record incomplete: tool call audit record could not be stored: database or disk "
            "is full (code 13)");
  // The note is what lets the call be settled later: the failed transaction must not have dropped
  // it.
  EXPECT_EQ(scalar("SELECT group_concat(tool_call_id) FROM calls_out"), "a");
  EXPECT_EQ(records_of("a").size(), 0u) << tool_journal();
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE stream = 'tool_call'"), "0");

  // Plays the part of the next start, now that writes succeed again. It works from the stored
  // notes alone and is not given the ChildCallsNoted.
  settle_calls_out(state);
  EXPECT_EQ(records_of("a").size(), 1u) << tool_journal();
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE stream = 'tool_call'"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM calls_out"), "0");
}

}  // namespace
}  // namespace korvend::daemon
