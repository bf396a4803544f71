// Whole session runs in process, over the daemon's own ports, store and
// executor, with a scripted planner: what a client sees (the live events and
// the stored status) when a write the run depends on cannot be stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/clock.hpp"
#include "core/src/chat/testing.hpp"
#include "core/src/chat/turn.hpp"
#include "core/src/planner/testing.hpp"
#include "core/src/settings/settings.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/event_frame_testing.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/sessions/acts/approvals.hpp"
#include "daemon/src/sessions/acts/deletion.hpp"
#include "daemon/src/sessions/acts/messages.hpp"
#include "daemon/src/sessions/calls/call_settlement.hpp"
#include "daemon/src/sessions/calls/full_result.hpp"
#include "daemon/src/sessions/queue/run_registry.hpp"
#include "daemon/src/sessions/queue/session_doors.hpp"
#include "daemon/src/sessions/queue/session_queue.hpp"
#include "daemon/src/sessions/runs/agentic_turn.hpp"
#include "daemon/src/sessions/runs/chat_turn.hpp"
#include "daemon/src/sessions/runs/resume.hpp"
#include "daemon/src/sessions/runs/run_close.hpp"
#include "daemon/src/sessions/runs/run_start.hpp"
#include "daemon/src/sessions/runs/start_up_waits.hpp"
#include "daemon/src/sessions/runs/turn_ports.hpp"
#include "daemon/src/sessions/store_value_testing.hpp"
#include "daemon/src/state_testing.hpp"
#include "daemon/src/store/calls_out.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/short_write.hpp"
#include "daemon/src/tools/kill_switch_control.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/write_fault.hpp"

namespace korvend::daemon::run_records {
namespace {

using boost::asio::awaitable;

constexpr char kDiskFull[] = "database or disk is full";

using chat::testing::step_answering;
using chat::testing::step_calling;

// The arguments of every memory search the planner asks for.
const nlohmann::json kQuery = {{"query", "notes"}};

// The memory connector's search as the planner sees it: run at once, or
// (`held`) a write that waits for approval.
records::Capability memory_search(bool held = false) {
  records::Capability capability = chat::testing::capability(
      "memory_search", held ? records::CapabilityRisk::kWrite : records::CapabilityRisk::kRead,
      held ? records::ExecutionPolicy::kConfirm : records::ExecutionPolicy::kAuto);
  capability.connector_id = "memory";
  return capability;
}

// One line per event a live follower got: its type, then its content or
// its status.
std::string event_line(const nlohmann::json& event) {
  std::string line = event.value("type", "?");
  if (event.contains("content")) {
    line += " " + event.value("content", "");
  } else if (event.contains("status")) {
    line += " " + event.value("status", "");
  }
  return line;
}

class RunRecordsTest : public ::testing::Test {
 public:
  RunRecordsTest() : state(daemon::testing::make_test_state(tmp.path())) {
    auto models = std::make_shared<ModelServices>(*state.models);
    models->planner = planner;
    state.models = models;
  }

  // Runs one agentic turn of the session on the run slot, as a posted
  // message does, and returns what a follower of the session's stream got.
  std::vector<std::string> run_turn(const std::string& session, chat::SessionToolPolicy policy,
                                    chat::TurnStrategy strategy = chat::TurnStrategy::kAgentic,
                                    std::shared_ptr<planner::Planner> turn_planner = nullptr) {
    EventFrameBroadcast::Receiver rx = subscribe_session_events(state, session);
    // A run the test started before (a message's, a resume's) frees its slot
    // right after its closing commit, which the test may have read already.
    async_test::wait_until(
        [&] { return !async_test::run_with_deadline(runtime, current_run(state, session)); },
        "the session's earlier run to free its slot");
    auto turn = [&]() -> awaitable<void> {
      auto reserved = co_await reserve_session_run(state, session);
      chat::TurnInput input;
      input.message = "look at my notes";
      input.policy = std::move(policy);
      input.planner = turn_planner ? turn_planner : planner;
      input.strategy = strategy;
      input.settings = turn_settings(state);
      co_await run_reserved_turn(state, session, std::move(input),
                                 std::get<SessionRunReservation>(std::move(reserved)));
    };
    async_test::run_with_deadline(runtime, turn());
    return followed(rx);
  }

  // A turn of a new session whose memory search waits for approval.
  void hold_search(const std::string& session) {
    daemon::testing::add_session_row(state, session);
    planner->add(step_calling("memory_search", "c1", kQuery));
    chat::SessionToolPolicy held;
    held.capabilities = {memory_search(/*held=*/true)};
    run_turn(session, std::move(held));
  }

  // Approves the session's held call and runs its resume on the run slot,
  // as the approval route does; what a follower of the session got.
  std::vector<std::string> approve_and_resume(const std::string& session) {
    EventFrameBroadcast::Receiver rx = subscribe_session_events(state, session);
    auto resume = [&]() -> awaitable<void> {
      Result<std::vector<store::PendingAction>> held = store::list_pending_actions(state.store);
      EXPECT_TRUE(held && held->size() == 1u);
      if (!held || held->size() != 1u) co_return;
      Result<std::optional<store::PendingAction>> approved =
          store::approve_pending_row(state.store, held->front().id, now_ms(), 0);
      EXPECT_TRUE(approved && *approved);
      if (!approved || !*approved) co_return;
      auto reserved = co_await reserve_session_run(state, session);
      co_await run_approved_resume(state, std::move(**approved), session,
                                   std::get<SessionRunReservation>(std::move(reserved)));
    };
    async_test::run_with_deadline(runtime, resume());
    return followed(rx);
  }

  static std::vector<std::string> followed(const EventFrameBroadcast::Receiver& rx) {
    std::vector<std::string> lines;
    while (std::optional<EventFrameBroadcast::Item> item = rx.try_recv()) {
      if (const auto* frame = std::get_if<SharedEventFrame>(&*item)) {
        nlohmann::json event = daemon::testing::frame_event(**frame);
        if (!is_broadcast_only(event)) lines.push_back(event_line(event));
      }
    }
    return lines;
  }

  std::string scalar(const std::string& sql) {
    return daemon::testing::stored_value(state.store, sql);
  }

  // Makes the store refuse inserts into `table` as a full disk would.
  void refuse_inserts(const std::string& table) {
    ASSERT_TRUE(store::with_connection(state.store, [&table](store::Connection& conn) {
      return conn.execute_batch("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table +
                                " BEGIN SELECT RAISE(ABORT, '" + kDiskFull + "'); END");
    }));
  }

  store::testing::TempDir tmp;
  Runtime runtime{{.workers = 2}};
  AppState state;
  std::shared_ptr<chat::testing::ScriptedPlanner> planner =
      std::make_shared<chat::testing::ScriptedPlanner>();
};

// One tool step (a memory search), then the answer "done".
void script_search_then_answer(chat::testing::ScriptedPlanner& planner) {
  planner.add(step_calling("memory_search", "c1", kQuery));
  planner.add(step_answering("done"));
}

std::string incomplete(const std::string& what, const std::string& reason) {
  return "error run record incomplete: " + what + " could not be stored: " + reason;
}

// Each write a run depends on, made to fail: the run goes no further than
// that write and ends with an `error` naming what could not be stored and
// the store's reason, then `done` "error", leaving the session "error". A
// close the store refuses (its `done`, its status, its calls' records) is
// told to the followers as the run ended; the run keeps the session, and
// once the store takes writes again its retry stores that end.
TEST_F(RunRecordsTest, AWriteThatFailsEndsTheRunInItsError) {
  const std::string disk_full = kDiskFull;
  const std::string no_space = "No space left on device (os error 28)";
  const std::vector<std::string> searched = {"tool_call", "tool_result ok",
                                             "trace connector tool completed"};
  auto then = [](std::vector<std::string> lines, std::vector<std::string> more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  struct Case {
    std::string name;
    std::function<void(RunRecordsTest&)> refuse;
    bool held = false;                   // the call waits for approval
    std::optional<std::string> journal;  // the journal whose appends fail
    std::vector<std::string> events;     // what a follower got
    std::string status;                  // the session's stored status
    std::size_t model_calls;
  };
  auto trigger = [](std::string sql) {
    return [sql](RunRecordsTest& t) {
      ASSERT_TRUE(store::with_connection(
          t.state.store, [&sql](store::Connection& conn) { return conn.execute_batch(sql); }));
    };
  };
  const std::string raise = std::string(" BEGIN SELECT RAISE(ABORT, '") + kDiskFull + "'); END";
  // A tool step is stored while the next model request runs: a step that
  // cannot be stored leaves that request's answer unused.
  const Case cases[] = {
      {"step", trigger("CREATE TRIGGER refuse BEFORE INSERT ON checkpoints" + raise), false,
       std::nullopt, then(searched, {incomplete("run step", disk_full), "done error"}), "error", 2},
      {"conversation", trigger("CREATE TRIGGER refuse BEFORE INSERT ON messages" + raise), false,
       std::nullopt, then(searched, {incomplete("conversation", disk_full), "done error"}), "error",
       2},
      {"audit chain row",
       trigger("CREATE TRIGGER refuse BEFORE INSERT ON audit WHEN NEW.stream = 'tool_call'" +
               raise),
       false, std::nullopt,
       then(searched, {incomplete("tool call audit record", disk_full), "done error"}), "error", 2},
      // A journal line that cannot be written fails nothing: the record is
      // stored in the chain, and its line is owed until the journal takes
      // writes.
      {"audit journal line", nullptr, false, "tool_calls.jsonl",
       then(searched, {"text done", "done completed"}), "completed", 2},
      {"plan transition journal line", nullptr, false, "plan_transitions.jsonl",
       then(searched, {"text done", "done completed"}), "completed", 2},
      // The read-back of the call, then the turn's own end: the same
      // failure is told once.
      {"plan transition",
       trigger("CREATE TRIGGER refuse BEFORE INSERT ON audit WHEN NEW.stream = "
               "'plan_transition'" +
               raise),
       false, std::nullopt,
       then(searched, {"text done", incomplete("plan transition", disk_full), "done error"}),
       "error", 2},
      // A call's `tool_pending` is told in the commit that holds the call:
      // a call that could not be held is never offered for a decision.
      {"held call",
       trigger("CREATE TRIGGER refuse BEFORE INSERT ON pending_actions" + raise),
       true,
       std::nullopt,
       {incomplete("held call", disk_full), "done error"},
       "error",
       1},
      // The held call, its `tool_pending` and the run's `done` are one
      // commit: when it cannot be stored, nothing of the call is, and the
      // run's followers learn that it ended in error.
      {"close of a run that holds a call",
       trigger("CREATE TRIGGER refuse BEFORE INSERT ON session_events WHEN "
               "json_extract(NEW.event_json, '$.type') = 'done'" +
               raise),
       true,
       std::nullopt,
       {incomplete("held call", kCloseNotStored), "done error"},
       "error",
       1},
      {"final status", trigger("CREATE TRIGGER refuse BEFORE UPDATE ON sessions" + raise), false,
       std::nullopt, then(searched, {"text done", "done completed"}), "completed", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string session = "s-" + std::to_string(&c - cases);
    daemon::testing::add_session_row(state, session);
    if (c.refuse) c.refuse(*this);
    std::optional<korvend::testing::FileWriteFault> full_journal;
    if (c.journal) {
      korvend::testing::WriteFaultOptions journal_only;
      journal_only.path_part = *c.journal;
      full_journal.emplace(journal_only);
    }
    planner->requests.clear();
    script_search_then_answer(*planner);
    chat::SessionToolPolicy policy;
    policy.capabilities = {memory_search(c.held)};
    EXPECT_EQ(run_turn(session, std::move(policy)), c.events);
    full_journal.reset();
    ASSERT_TRUE(store::with_connection(state.store, [](store::Connection& conn) {
      return conn.execute_batch("DROP TRIGGER IF EXISTS refuse");
    }));
    // A refused close is stored by its retry, which frees the slot.
    async_test::wait_until(
        [&] { return !async_test::run_with_deadline(runtime, current_run(state, session)); },
        "the run's close");
    EXPECT_EQ(scalar("SELECT status FROM sessions WHERE id = '" + session + "'"), c.status);
    // No call is left held by a run that did not end waiting for it.
    EXPECT_EQ(scalar("SELECT count(*) FROM pending_actions WHERE session_id = '" + session + "'"),
              "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM session_events WHERE session_id = '" + session +
                     "' AND json_extract(event_json, '$.type') = 'tool_pending'"),
              "0");
    EXPECT_EQ(planner->requests.size(), c.model_calls);
    planner->clear();
  }
}

// The single planned call of a turn without the agentic loop has no step:
// its audit record is stored once the call is over, and one that cannot be
// stored ends the turn after the call's events; the record stays owed with
// the run's close until the store takes it.
TEST_F(RunRecordsTest, TheSingleCallEndsInItsAuditRecordsError) {
  daemon::testing::add_session_row(state, "s1");
  auto json_planner = std::make_shared<planner::testing::ScriptedJsonPlanner>();
  json_planner->add(planner::testing::tool_plan_outcome("memory_search", {{"query", "notes"}}));
  chat::SessionToolPolicy policy;
  policy.capabilities = {memory_search()};
  ASSERT_TRUE(store::with_connection(state.store, [](store::Connection& conn) {
    return conn.execute_batch(std::string("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit "
                                          "WHEN NEW.stream = 'tool_call' BEGIN SELECT "
                                          "RAISE(ABORT, '") +
                              kDiskFull + "'); END");
  }));
  std::vector<std::string> events =
      run_turn("s1", std::move(policy), chat::TurnStrategy::kPlain, json_planner);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(
      std::vector<std::string>(events.end() - 3, events.end()),
      (std::vector<std::string>{"trace connector tool completed",
                                incomplete("tool call audit record", kDiskFull), "done error"}));
  // The close, which holds the record, is refused with it: the run keeps
  // the session until the store takes the record, then stores both.
  EXPECT_TRUE(async_test::run_with_deadline(runtime, current_run(state, "s1")));
  EXPECT_EQ(scalar("SELECT count(*) FROM session_events WHERE session_id = 's1' AND "
                   "json_extract(event_json, '$.type') = 'done'"),
            "0");
  ASSERT_TRUE(store::with_connection(state.store, [](store::Connection& conn) {
    return conn.execute_batch("DROP TRIGGER refuse_audit");
  }));
  async_test::wait_until(
      [&] { return !async_test::run_with_deadline(runtime, current_run(state, "s1")); },
      "the run's close");
  EXPECT_EQ(scalar("SELECT status FROM sessions WHERE id = 's1'"), "error");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE stream = 'tool_call'"), "1");
}

// A resumed run stores its steps as a run does: one that cannot be stored
// ends the resume in that error.
TEST_F(RunRecordsTest, AResumedRunEndsInTheErrorOfAStepItCannotStore) {
  hold_search("s1");
  refuse_inserts("checkpoints");
  // After the approved call, the loop goes on with a step of its own.
  planner->add(step_calling("memory_search", "c2", kQuery));
  planner->add(step_answering("done"));
  std::vector<std::string> events = approve_and_resume("s1");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"error approved but resume failed: run record incomplete: "
                                      "run step could not be stored: " +
                                          std::string(kDiskFull),
                                      "done error"}));
  EXPECT_EQ(std::count(events.begin(), events.end(), "tool_result ok"), 2);
}

// An approved call that ran is "executed" as soon as it returns: a failure
// of the rest of the run (here the model's next answer) fails the run, not
// the action, and the history keeps the call's real result as its answer.
TEST_F(RunRecordsTest, AnApprovedCallThatRanStaysExecutedWhenTheRunFails) {
  hold_search("s1");
  planner->add(fail(Error("LLM planner request failed")));
  std::vector<std::string> events = approve_and_resume("s1");
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "tool_result ok", "error approved but resume failed: LLM planner request failed",
                "done error"}));
  EXPECT_EQ(scalar("SELECT status || ' ' || (exec_finished_at_ms >= exec_started_at_ms) FROM "
                   "pending_actions"),
            "executed 1");
  EXPECT_EQ(scalar("SELECT group_concat(content_json) FROM messages WHERE tool_call_id = 'c1'"),
            R"({"result":{"hits":[],"ok":true},"status":"ok"})");
}

// Under a full disk from the run's first model call on, nothing the run
// does is stored, so nothing of it is sent either (a live follower sees
// only what a replay would show), and its call is not made (its hand-off
// cannot be noted): the follower gets the errors naming the store's reason
// and `done` "error", which could not be stored; the session is left
// "open", among the incomplete ones.
TEST_F(RunRecordsTest, UnderAFullDiskTheRunSaysItsRecordIsIncomplete) {
  daemon::testing::add_session_row(state, "s1");
  korvend::testing::WriteFaultOptions later;
  later.pass = 1'000'000;
  korvend::testing::SqliteWriteFault disk(later);
  planner->on_request = [&disk](std::size_t request) {
    if (request == 1) disk.fail_all();
  };
  script_search_then_answer(*planner);
  chat::SessionToolPolicy policy;
  policy.capabilities = {memory_search()};
  std::vector<std::string> events = run_turn("s1", std::move(policy));
  // Read while the disk is still full: an audit record the run could not
  // store is tried again in the background and may land once the disk has
  // room.
  const std::string audited = scalar("SELECT count(*) FROM audit");
  disk.heal();
  const std::string reason = std::string(kDiskFull) + " (code 13)";  // SQLITE_FULL
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), "done error");
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_TRUE(events[i].starts_with("error run record incomplete: ") &&
                events[i].ends_with(" could not be stored: " + reason))
        << events[i];
  }
  EXPECT_EQ(planner->requests.size(), 1u);
  EXPECT_EQ(scalar("SELECT status FROM sessions WHERE id = 's1'"), "open");
  EXPECT_EQ(scalar("SELECT count(*) FROM session_events"), "0");
  EXPECT_EQ(audited, "0");
}

// A history the store cannot read ends the run before any model is asked,
// in error naming the read, and the stored conversation stays as it was: a
// run that started from an empty history would store its own in its place
// at its first step. The reads of the messages table's pages fail at the
// VFS (from the main file: the log is checkpointed and the page cache
// emptied first).
TEST_F(RunRecordsTest, AnUnreadableHistoryEndsTheRunAndKeepsTheStoredOne) {
  daemon::testing::add_session_row(state, "s1");
  planner->add(step_answering("first answer"));
  run_turn("s1", {});
  const std::string rows =
      "SELECT group_concat(seq || ' ' || role || ' ' || content_json, '|') FROM (SELECT * FROM "
      "messages WHERE session_id = 's1' ORDER BY seq)";
  const std::string before = scalar(rows);
  ASSERT_EQ(before, "0 user look at my notes|1 assistant first answer");

  const auto page_size = std::stoull(scalar("SELECT page_size FROM pragma_page_size"));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pages;
  std::stringstream listed(scalar(
      "SELECT group_concat(pageno) FROM dbstat WHERE name IN (SELECT name FROM sqlite_schema "
      "WHERE tbl_name = 'messages')"));
  for (std::string page; std::getline(listed, page, ',');) {
    const std::uint64_t first = (std::stoull(page) - 1) * page_size;
    pages.emplace_back(first, first + page_size);
  }
  ASSERT_FALSE(pages.empty());
  ASSERT_TRUE(store::with_connection(state.store, [](store::Connection& conn) {
    return conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA shrink_memory;");
  }));
  std::vector<std::string> events;
  {
    korvend::testing::WriteFaultOptions unreadable;
    unreadable.error = EIO;
    unreadable.path_end = store::kDatabaseFileName;
    unreadable.ranges = pages;
    korvend::testing::SqliteReadFault fault(unreadable);
    planner->add(step_answering("second answer"));
    events = run_turn("s1", {});
    EXPECT_GT(fault.failed(), 0u);
  }
  // SQLite tells a read the file system failed (EIO) as a damaged file.
  const std::string unread =
      "the session's history could not be read: database disk image is malformed (code 11)";
  EXPECT_EQ(events, (std::vector<std::string>{"error " + unread, "done error"}));
  EXPECT_EQ(planner->requests.size(), 1u);
  EXPECT_EQ(scalar(rows), before);
  EXPECT_EQ(scalar("SELECT status FROM sessions WHERE id = 's1'"), "error");
  EXPECT_EQ(scalar("SELECT json_extract(event_json, '$.content') FROM session_events WHERE "
                   "session_id = 's1' AND json_extract(event_json, '$.type') = 'error'"),
            unread);
}

}  // namespace
}  // namespace korvend::daemon::run_records

namespace korvend::daemon::run_records {
namespace {

// How a session stands once its run is over, as a client and the next
// model request see it.
struct Closed {
  std::string last_event;  // the last stored event: "done <status>"
  std::string status;      // the session's stored status
  std::string held;        // its actions' statuses, oldest first
  std::string unanswered;  // tool calls of its history without an answer
};

class RunEndingsTest : public RunRecordsTest {
 public:
  Closed closed(const std::string& session) {
    Closed out;
    std::string last = scalar(
        "SELECT json_extract(event_json, '$.type') || ' ' || "
        "COALESCE(json_extract(event_json, '$.status'), '') FROM session_events WHERE "
        "session_id = '" +
        session + "' ORDER BY seq DESC LIMIT 1");
    out.last_event = last;
    out.status = scalar("SELECT status FROM sessions WHERE id = '" + session + "'");
    out.held = scalar(
        "SELECT COALESCE(group_concat(status, ','), '') FROM (SELECT status FROM "
        "pending_actions WHERE session_id = '" +
        session + "' ORDER BY created_at_ms, rowid)");
    // Every tool-use id of an assistant message without a tool message
    // answering it.
    out.unanswered = scalar(
        "SELECT COALESCE(group_concat(json_extract(b.value, '$.id'), ','), '') FROM messages m, "
        "json_each(m.tool_use_blocks_json) b WHERE m.session_id = '" +
        session +
        "' AND m.role = 'assistant' AND NOT EXISTS (SELECT 1 FROM messages t WHERE "
        "t.session_id = m.session_id AND t.role = 'tool' AND t.tool_call_id = "
        "json_extract(b.value, '$.id'))");
    return out;
  }

  void set_limits(std::uint64_t iterations, std::uint64_t tool_calls) {
    auto config = std::make_shared<DaemonConfig>(*state.config);
    config->settings.agentic_max_iterations = iterations;
    config->settings.max_tool_calls = tool_calls;
    state.config = config;
  }

  // The session's one held action.
  store::PendingAction held_action(const std::string& session) {
    Result<std::vector<store::PendingAction>> held = store::list_pending_actions(state.store);
    EXPECT_TRUE(held);
    for (const store::PendingAction& action : held ? *held : std::vector<store::PendingAction>{}) {
      if (action.session_id == session) return action;
    }
    ADD_FAILURE() << "no held action in " << session;
    return {};
  }

  // A run of `session` that holds the call `call`, approved and claimed by
  // its resume, as a resume leaves it once the call started: the action.
  store::PendingAction claim_held_call(const std::string& session, const std::string& call) {
    daemon::testing::add_session_row(state, session);
    planner->add(step_calling("memory_search", call, kQuery));
    chat::SessionToolPolicy policy;
    policy.capabilities = {memory_search(/*held=*/true)};
    run_turn(session, std::move(policy));
    store::PendingAction action = held_action(session);
    EXPECT_TRUE(store::approve_pending_row(state.store, action.id, now_ms(), 0));
    EXPECT_TRUE(store::mark_pending_executing(state.store, action.id, now_ms()));
    return action;
  }

  // How many allow rules settings.json lists.
  std::size_t allow_rules() {
    Result<nlohmann::json> document = settings::read_settings_json(state.config->data_dir);
    EXPECT_TRUE(document);
    if (!document) return 0;
    return settings::agent_settings_from_json(*document).permission_allow_rules.size();
  }

  PendingResolution resolve(const std::string& session, std::optional<ApprovalScope> scope) {
    return async_test::run_with_deadline(
        runtime, resolve_pending_action(state, held_action(session).id, scope));
  }

  // Approves the session's held call (unless `approved` is given: the
  // approval made already) and runs its resume on the run slot, as the
  // approval route does.
  void resume(const std::string& session,
              std::optional<store::PendingAction> approved = std::nullopt) {
    if (!approved) approved = approve(session);
    if (!approved) return;
    auto run = [&]() -> awaitable<void> {
      auto reserved = co_await reserve_session_run(state, session);
      co_await run_approved_resume(state, std::move(*approved), session,
                                   std::get<SessionRunReservation>(std::move(reserved)));
    };
    async_test::run_with_deadline(runtime, run());
  }

  std::optional<store::PendingAction> approve(const std::string& session) {
    Result<std::optional<store::PendingAction>> approved =
        store::approve_pending_row(state.store, held_action(session).id, now_ms(), 0);
    EXPECT_TRUE(approved && *approved);
    if (!approved || !*approved) return std::nullopt;
    return std::move(**approved);
  }
};

void trigger(RunEndingsTest& t, const std::string& sql) {
  ASSERT_TRUE(store::with_connection(
      t.state.store, [&sql](store::Connection& conn) { return conn.execute_batch(sql); }));
}

// Every way a run ends, from the session's stored record: the last stored
// event is the closing `done`, the stored status is what that `done` says,
// a held call stays only for a run that waits for it, and every call of the
// history has its answer (but a call still awaiting its approval).
TEST_F(RunEndingsTest, EveryEndingStoresTheStatusItsDoneSays) {
  const std::string raise = std::string(" BEGIN SELECT RAISE(ABORT, '") + kDiskFull + "'); END";
  struct Case {
    std::string name;
    std::function<void(RunEndingsTest&, const std::string&)> run;
    Closed want;
  };
  auto search_turn = [](bool held) {
    return [held](RunEndingsTest& t, const std::string& session) {
      chat::SessionToolPolicy policy;
      policy.capabilities = {memory_search(held)};
      t.run_turn(session, std::move(policy));
    };
  };
  const Case cases[] = {
      {"end turn",
       [&](RunEndingsTest& t, const std::string& s) {
         script_search_then_answer(*t.planner);
         search_turn(false)(t, s);
       },
       {"done completed", "completed", "", ""}},
      {"iteration limit",
       [&](RunEndingsTest& t, const std::string& s) {
         t.set_limits(1, 64);
         t.planner->add(step_calling("memory_search", "c1", kQuery));
         t.planner->add(step_calling("memory_search", "c2", kQuery));
         search_turn(false)(t, s);
       },
       {"done error", "error", "", ""}},
      {"tool-call budget",
       [&](RunEndingsTest& t, const std::string& s) {
         t.set_limits(8, 1);
         t.planner->add(step_calling("memory_search", "c1", kQuery));
         t.planner->add(step_calling("memory_search", "c2", kQuery));
         t.planner->add(step_answering("done"));
         search_turn(false)(t, s);
       },
       {"done error", "error", "", ""}},
      {"model error",
       [&](RunEndingsTest& t, const std::string& s) {
         t.planner->add(fail(Error("LLM planner request failed")));
         search_turn(false)(t, s);
       },
       {"done error", "error", "", ""}},
      {"held call",
       [&](RunEndingsTest& t, const std::string& s) {
         t.planner->add(step_calling("memory_search", "c1", kQuery));
         search_turn(true)(t, s);
       },
       {"done pending", "pending", "pending", "c1"}},
      {"held call, then its run's end not recorded",
       [&](RunEndingsTest& t, const std::string& s) {
         trigger(t,
                 "CREATE TRIGGER refuse BEFORE INSERT ON audit WHEN NEW.stream = "
                 "'plan_transition' AND NEW.payload_json LIKE '%\"phase\":\"completed\"%'" +
                     raise);
         t.planner->add(step_calling("memory_search", "c1", kQuery));
         search_turn(true)(t, s);
       },
       {"done error", "error", "rejected", ""}},
      {"abort during the run",
       [&](RunEndingsTest& t, const std::string& s) {
         t.planner->add(step_calling("memory_search", "c1", kQuery));
         t.planner->add(step_answering("done"));
         auto cancelled = std::make_shared<std::atomic<bool>>(false);
         t.planner->on_request = [&t, s, cancelled](std::size_t request) {
           if (request != 1) return;
           auto abort = [](AppState state, std::string session,
                           std::shared_ptr<std::atomic<bool>> done) -> awaitable<void> {
             (void)co_await cancel_session_run(state, session);
             *done = true;
           };
           t.runtime.spawn(abort(t.state, s, cancelled), "abort");
           // The abort is answered while the run still plans.
           async_test::wait_until([&] { return cancelled->load(); }, "the abort");
         };
         search_turn(false)(t, s);
       },
       {"done aborted", "aborted", "", ""}},
      {"kill switch",
       [&](RunEndingsTest& t, const std::string& s) {
         (void)async_test::run_with_deadline(
             t.runtime, arm_kill_switch(t.state, std::string("test"), now_ms()));
         search_turn(false)(t, s);
         (void)async_test::run_with_deadline(t.runtime, disarm_kill_switch(t.state));
       },
       {"done aborted", "aborted", "", ""}},
      {"rejected held call",
       [&](RunEndingsTest& t, const std::string& s) {
         t.planner->add(step_calling("memory_search", "c1", kQuery));
         search_turn(true)(t, s);
         EXPECT_EQ(t.resolve(s, std::nullopt).status, 200);
       },
       {"done aborted", "aborted", "rejected", ""}},
      {"expired approval",
       [&](RunEndingsTest& t, const std::string& s) {
         t.planner->add(step_calling("memory_search", "c1", kQuery));
         search_turn(true)(t, s);
         trigger(t, "UPDATE pending_actions SET created_at_ms = 1");
         EXPECT_EQ(t.resolve(s, ApprovalScope::kOnce).status, 410);
       },
       {"done aborted", "aborted", "expired", ""}},
      {"approved call, then the model fails",
       [&](RunEndingsTest& t, const std::string& s) {
         t.planner->add(step_calling("memory_search", "c1", kQuery));
         search_turn(true)(t, s);
         t.planner->add(fail(Error("LLM planner request failed")));
         t.resume(s);
       },
       {"done error", "error", "executed", ""}},
      {"approved call whose step is not stored",
       [&](RunEndingsTest& t, const std::string& s) {
         t.planner->add(step_calling("memory_search", "c1", kQuery));
         search_turn(true)(t, s);
         // The resume stores the whole history from seq 0: that step fails,
         // the close still answers the call with its real result.
         trigger(t, "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.seq = 0" + raise);
         t.resume(s);
       },
       {"done error", "error", "executed", ""}},
      {"approved call, then the run answers",
       [&](RunEndingsTest& t, const std::string& s) {
         t.planner->add(step_calling("memory_search", "c1", kQuery));
         search_turn(true)(t, s);
         t.planner->add(step_calling("memory_search", "c2", kQuery));
         t.planner->add(step_answering("done"));
         t.resume(s);
       },
       {"done completed", "completed", "executed", ""}},
      {"abort of a waiting session",
       [&](RunEndingsTest& t, const std::string& s) {
         t.planner->add(step_calling("memory_search", "c1", kQuery));
         search_turn(true)(t, s);
         Result<AbortOutcome> aborted =
             async_test::run_with_deadline(t.runtime, abort_session(t.state, s));
         ASSERT_TRUE(aborted);
         EXPECT_EQ(aborted->rejected_pending, 1);
       },
       {"done aborted", "aborted", "rejected", ""}},
      {"loop-trigger run that fails",
       [&](RunEndingsTest& t, const std::string& s) {
         t.planner->add(fail(Error("LLM planner request failed")));
         TurnRequest request;
         request.session_id = s;
         request.message = "check my notes";
         request.policy.capabilities = {memory_search()};
         request.forwarding = std::make_shared<RunEventsForwarding>();
         TurnResult result = async_test::run_with_deadline(
             t.runtime, drive_agentic_turn(t.planner, t.state, std::move(request)));
         EXPECT_FALSE(result);
       },
       {"done error", "error", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string session = "s-" + std::to_string(&c - cases);
    daemon::testing::add_session_row(state, session);
    set_limits(8, 64);
    c.run(*this, session);
    trigger(*this, "DROP TRIGGER IF EXISTS refuse");
    planner->clear();
    planner->on_request = nullptr;
    Closed got = closed(session);
    EXPECT_EQ(got.last_event, c.want.last_event);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.held, c.want.held);
    EXPECT_EQ(got.unanswered, c.want.unanswered);
  }
}

// The close commits the run's end with what it decides, or nothing: a run
// whose slot was cancelled before its close closes "aborted" and drops the
// call it held, however it was about to end.
TEST_F(RunEndingsTest, ACancelBeforeTheCloseWinsOverTheRunsEnd) {
  planner->add(step_calling("memory_search", "c1", kQuery));
  daemon::testing::add_session_row(state, "s1");
  chat::SessionToolPolicy policy;
  policy.capabilities = {memory_search(/*held=*/true)};
  run_turn("s1", std::move(policy));
  ASSERT_EQ(closed("s1").status, "pending");
  auto close = [&]() -> awaitable<void> {
    auto reserved = co_await reserve_session_run(state, "s1");
    auto& reservation = std::get<SessionRunReservation>(reserved);
    EXPECT_TRUE(co_await cancel_session_run(state, "s1"));
    SessionClosing closing;
    closing.end.done = chat::DoneStatus::kPending;
    closing.reservation = &reservation;
    EXPECT_TRUE(co_await close_session_run(state, "s1", std::move(closing)));
  };
  async_test::run_with_deadline(runtime, close());
  Closed got = closed("s1");
  EXPECT_EQ(got.last_event, "done aborted");
  EXPECT_EQ(got.status, "aborted");
  EXPECT_EQ(got.held, "rejected");
  EXPECT_EQ(got.unanswered, "");
  EXPECT_EQ(scalar("SELECT group_concat(json_extract(event_json, '$.content'), '|') FROM "
                   "session_events WHERE session_id = 's1' AND json_extract(event_json, "
                   "'$.type') = 'error'"),
            "session aborted");
}

// A decision whose commit fails changes nothing and tells live followers
// nothing: the call still waits, the answer is a 500 with the reason, and
// an "always" approval leaves no rule.
TEST_F(RunEndingsTest, ADecisionThatCannotBeStoredChangesAndSendsNothing) {
  daemon::testing::add_session_row(state, "s1");
  planner->add(step_calling("memory_search", "c1", kQuery));
  chat::SessionToolPolicy policy;
  policy.capabilities = {memory_search(/*held=*/true)};
  run_turn("s1", std::move(policy));
  for (std::optional<ApprovalScope> scope :
       {std::optional<ApprovalScope>(), std::optional<ApprovalScope>(ApprovalScope::kAlways)}) {
    SCOPED_TRACE(scope ? "always approval" : "rejection");
    trigger(*this, std::string("CREATE TRIGGER refuse BEFORE INSERT ON audit BEGIN SELECT "
                               "RAISE(ABORT, '") +
                       kDiskFull + "'); END");
    EventFrameBroadcast::Receiver rx = subscribe_session_events(state, "s1");
    PendingResolution refused = resolve("s1", scope);
    trigger(*this, "DROP TRIGGER refuse");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body.value("error", ""),
              std::string("the decision could not be stored: ") + kDiskFull);
    EXPECT_TRUE(followed(rx).empty());
    Closed got = closed("s1");
    EXPECT_EQ(got.last_event, "done pending");
    EXPECT_EQ(got.status, "pending");
    EXPECT_EQ(got.held, "pending");
    EXPECT_EQ(got.unanswered, "c1");
    EXPECT_EQ(allow_rules(), 0u);
  }
}

// A single failed write anywhere in an approval's resume, its close
// included: whatever the run could store, the session's status is what its
// last stored `done` says, and no call of its history goes unanswered but
// one that still awaits its approval or resume. A history that lost an
// answer anyway (a crash) is answered before the next model sees it.
TEST_F(RunEndingsTest, AFailedWriteAnywhereInAResumeKeepsTheSessionWhole) {
  const std::map<std::string, std::string> status_of_done = {{"done completed", "completed"},
                                                             {"done error", "error"},
                                                             {"done aborted", "aborted"},
                                                             {"done pending", "pending"}};
  std::uint64_t faults_hit = 0;
  for (std::uint64_t pass = 0; pass < 80; ++pass) {
    SCOPED_TRACE("write " + std::to_string(pass));
    std::string session = "w-" + std::to_string(pass);
    daemon::testing::add_session_row(state, session);
    planner->add(step_calling("memory_search", "c1", kQuery));
    chat::SessionToolPolicy policy;
    policy.capabilities = {memory_search(/*held=*/true)};
    run_turn(session, std::move(policy));
    planner->add(step_calling("memory_search", "c2", kQuery));
    planner->add(step_answering("done"));
    std::optional<store::PendingAction> approved = approve(session);
    std::uint64_t failed = 0;
    {
      korvend::testing::WriteFaultOptions one;
      one.pass = pass;
      one.fail = 1;
      korvend::testing::SqliteWriteFault disk(one);
      resume(session, std::move(approved));
      failed = disk.failed();
    }
    faults_hit += failed;
    planner->clear();
    Closed got = closed(session);
    ASSERT_TRUE(status_of_done.contains(got.last_event)) << got.last_event;
    EXPECT_EQ(got.status, status_of_done.at(got.last_event));
    // A call awaits only while its action does.
    bool awaiting = got.held.find("executing") != std::string::npos ||
                    got.held.find("approved") != std::string::npos;
    if (!awaiting) {
      EXPECT_EQ(got.unanswered, "");
      // Every call the history answers with an outcome (not a rejection of
      // a held call) has its audit record, once the owed ends are stored,
      // and no call has two: the resume makes two calls at most (a call
      // whose step was refused has its record and no answer).
      async_test::run_with_deadline(runtime, write_queued_tool_audits(state));
      async_test::wait_until(
          [&] { return !async_test::run_with_deadline(runtime, current_run(state, session)); },
          "the session's owed close");
      const int records =
          std::stoi(scalar("SELECT count(*) FROM audit WHERE stream = 'tool_call' AND "
                           "json_extract(payload_json, '$.session_id') = '" +
                           session + "'"));
      const int answered = std::stoi(
          scalar("SELECT count(*) FROM messages WHERE session_id = '" + session +
                 "' AND role = 'tool' AND content_json NOT LIKE '%pending action rejected%'"));
      EXPECT_GE(records, answered);
      EXPECT_LE(records, 2);
    }
    if (failed == 0) break;
  }
  EXPECT_GT(faults_hit, 5u);
}

// A crash between the approved call's return and its stored step leaves
// the action "executing" and the call unanswered: the next start answers
// it, orphans the action and ends the session's wait in error, and a new
// run's model never sees the call without its answer.
TEST_F(RunEndingsTest, ACrashAfterTheApprovedCallLeavesItAnsweredAfterTheRestart) {
  // What a kill -9 right after the call leaves: the claim committed, nothing
  // after it.
  claim_held_call("s1", "c1");
  EXPECT_EQ(closed("s1").unanswered, "c1");

  AppState restarted = daemon::testing::make_test_state(tmp.path());
  reconcile_orphaned(restarted);
  Closed got = closed("s1");
  EXPECT_EQ(got.last_event, "done error");
  EXPECT_EQ(got.status, "error");
  EXPECT_EQ(got.held, "orphaned");
  EXPECT_EQ(got.unanswered, "");
  EXPECT_EQ(scalar("SELECT content_json FROM messages WHERE tool_call_id = 'c1'"),
            store::synthetic_tool_result_json(
                "daemon stopped mid-resume: the call's outcome is unknown and it may have run"));
}

// Sessions a stopped daemon left in a run: the next start ends each one that
// was sent a message and waits for no decision, as a cut-short run would,
// once; a session only created, one that waits for an approval and one that
// finished are left as they are.
TEST_F(RunEndingsTest, RunsAStoppedDaemonLeftAreClosedAtTheNextStart) {
  struct Row {
    const char* session;
    const char* status;  // stored before the start
    bool event;          // it stored an event of its run
    bool message;        // it was sent a message
    const char* action;  // the status of a held call it has, if any
    const char* status_after;
    const char* last_event_after;  // "NULL": none
    // The events stored after its run's, when not those of a run the
    // daemon stopped (or none).
    const char* told_after = nullptr;
  };
  const std::vector<Row> rows = {
      {"ran", "open", true, true, nullptr, "aborted", "done aborted"},
      {"accepted", "open", false, true, nullptr, "aborted", "done aborted"},
      {"created", "open", false, false, nullptr, "open", "NULL"},
      {"waits", "pending", true, true, "pending", "pending", "text "},
      {"waited", "pending", true, true, "rejected", "aborted", "done aborted"},
      {"finished", "completed", true, true, nullptr, "completed", "text "},
      // An older daemon stopped after the run stored its held call and
      // before its close: the run's close is made as the run would have
      // made it, and the call still waits for its decision.
      {"held", "open", true, true, "pending", "pending", "done pending",
       "tool_pending awaiting approval for memory_search (memory); done pending"},
  };
  ASSERT_TRUE(store::with_connection(state.store, [&](store::Connection& conn) -> Status {
    for (const Row& row : rows) {
      const std::string id = row.session;
      std::string sql = "INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) VALUES ('" +
                        id + "', '" + row.status + "', 1, 1);";
      if (row.event) {
        sql += "INSERT INTO session_events VALUES ('" + id +
               R"(', 1, 1, '{"content":"working","type":"text","v":1}');)";
      }
      if (row.message) {
        sql += "INSERT INTO messages(session_id, seq, role, content_json, ts_ms) VALUES ('" + id +
               "', 0, 'user', 'do it', 1);";
      }
      if (row.action != nullptr) {
        sql +=
            "INSERT INTO pending_actions(id, session_id, tool_call_id, connector_id, "
            "tool_name, capability_json, args_json, source, status, created_at_ms, "
            "updated_at_ms) VALUES ('p-" +
            id + "', '" + id + "', 'c-" + id + "', 'memory', 'memory_search', " +
            "'{\"connector_id\":\"memory\",\"decision\":\"confirm\"}', " +
            "'{\"query\":\"notes\"}', 'chat', '" + row.action + "', " + std::to_string(now_ms()) +
            ", 1);";
      }
      if (Status done = conn.execute_batch(sql); !done) return done;
    }
    return {};
  }));

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    AppState restarted = daemon::testing::make_test_state(tmp.path());
    reconcile_orphaned(restarted);
    close_answered_waits(restarted);
    expire_stale(restarted);
    close_held_runs(restarted);
    close_abandoned_runs(restarted);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.session);
      Closed got = closed(row.session);
      EXPECT_EQ(got.status, row.status_after);
      EXPECT_EQ(got.last_event, row.last_event_after);
      std::string told = row.told_after != nullptr ? row.told_after
                         : row.status_after == std::string("aborted")
                             ? std::string("error ") + kStoppedMidRunText + "; done aborted"
                             : "";
      EXPECT_EQ(scalar("SELECT COALESCE(group_concat(line, '; '), '') FROM (SELECT "
                       "json_extract(event_json, '$.type') || ' ' || COALESCE(json_extract("
                       "event_json, '$.content'), json_extract(event_json, '$.status')) AS line "
                       "FROM session_events WHERE session_id = '" +
                       std::string(row.session) + "' AND seq > " + (row.event ? "1" : "0") +
                       " ORDER BY seq)"),
                told);
    }
    // The rebuilt `tool_pending` is the one the run would have sent: the
    // call, its arguments and the capability snapshot stored with it.
    EXPECT_EQ(scalar("SELECT json_extract(event_json, '$.tool_call_id') || ' ' || "
                     "json_extract(event_json, '$.connector_id') || ' ' || "
                     "json_extract(event_json, '$.args') || ' ' || "
                     "json_extract(event_json, '$.provenance') || ' ' || "
                     "json_extract(event_json, '$.session_id') FROM session_events WHERE "
                     "session_id = 'held' AND json_extract(event_json, '$.type') = "
                     "'tool_pending'"),
              R"(c-held memory {"query":"notes"} {"connector_id":"memory","decision":"confirm"} )"
              R"(held)");
    EXPECT_EQ(held_action("held").stored_status, "pending");
  }
}

// A crash after the approved call's answer was stored with the executed
// mark, before the run's close, leaves the session stored "pending" with
// nothing to approve: the next start closes it in error, once, and keeps the
// call's real answer.
TEST_F(RunEndingsTest, ACrashAfterTheApprovedCallsAnswerClosesTheWaitAfterTheRestart) {
  // What a kill -9 after the resume's first step leaves: the call answered
  // and its action executed, in one commit, and nothing after it.
  store::PendingAction action = claim_held_call("s1", "c1");
  const std::string answer = R"({"hits":[]})";
  store::MessageRow row = store::synthetic_tool_answer("c1", "memory_search", "unused");
  row.content_json = answer;
  ASSERT_TRUE(store::with_connection(state.store, [&](store::Connection& conn) {
    return store::answer_tool_call(conn, "s1", row);
  }));
  ASSERT_TRUE(store::mark_pending_executed(state.store, action.id, now_ms()));
  ASSERT_EQ(closed("s1").status, "pending");

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    AppState restarted = daemon::testing::make_test_state(tmp.path());
    reconcile_orphaned(restarted);
    close_answered_waits(restarted);
    expire_stale(restarted);
    Closed got = closed("s1");
    EXPECT_EQ(got.last_event, "done error");
    EXPECT_EQ(got.status, "error");
    EXPECT_EQ(got.held, "executed");
    EXPECT_EQ(got.unanswered, "");
    EXPECT_EQ(scalar("SELECT content_json FROM messages WHERE tool_call_id = 'c1'"), answer);
    EXPECT_EQ(
        scalar("SELECT group_concat(json_extract(event_json, '$.type') || ' ' || "
               "json_extract(event_json, CASE json_extract(event_json, '$.type') WHEN 'done' THEN "
               "'$.status' ELSE '$.content' END), '; ') FROM (SELECT event_json "
               "FROM session_events WHERE session_id = 's1' ORDER BY seq DESC LIMIT 3)"),
        std::string("done error; error ") + store::kStoppedAfterResumedCallText + "; done pending");
  }
}

// A history that holds a call without its answer (stored by an older
// release) is answered in place before the next model request, and stays
// so: the model is sent the call followed by its answer.
TEST_F(RunEndingsTest, AHistoryWithAnUnansweredCallIsMendedBeforeTheModelSeesIt) {
  daemon::testing::add_session_row(state, "s1");
  trigger(*this,
          R"sql(INSERT INTO messages(session_id, seq, role, content_json, tool_use_blocks_json,
                                     ts_ms) VALUES
                ('s1', 0, 'user', 'find notes', NULL, 1),
                ('s1', 1, 'assistant', '',
                 '[{"type":"tool_use","id":"lost","name":"memory_search","input":{}}]', 2),
                ('s1', 2, 'user', 'and now?', NULL, 3))sql");
  planner->add(step_answering("done"));
  chat::SessionToolPolicy policy;
  policy.capabilities = {memory_search()};
  run_turn("s1", std::move(policy));
  ASSERT_FALSE(planner->requests.empty());
  std::vector<std::string> sent;
  for (const chat::SessionMessage& m : planner->requests.front()) {
    sent.push_back(std::string(chat::message_role_name(m.role)) + " " + m.text);
  }
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[1], "assistant ");
  EXPECT_EQ(sent[2],
            R"(tool {"error":"interrupted: the call's answer was not stored","status":"error"})");
  EXPECT_EQ(closed("s1").unanswered, "");
}

// How a session's record reads against the rules every runner keeps.
struct Kept {
  std::string dones;       // the statuses of its stored `done` events, in order
  std::string status;      // its stored status
  std::string approvable;  // the tool call ids of its actions awaiting a decision
  std::string unanswered;  // tool calls of its history without an answer
  std::string unseen;      // calls a model request held without their answer
  std::string host_calls;  // its calls a client host would be handed now
};

class RunnerEventsTest : public RunEndingsTest {
 public:
  RunnerEventsTest() {
    auto config = std::make_shared<DaemonConfig>(*state.config);
    config->settings.agentic_loop = true;
    state.config = config;
  }

  // The statuses of the session's stored `done` events, in order. Unlike
  // kept(), it takes nothing a host would be handed: a wait may poll it.
  std::string dones(const std::string& session) {
    return scalar(
        "SELECT COALESCE(group_concat(s, ','), '') FROM (SELECT json_extract(event_json, "
        "'$.status') AS s FROM session_events WHERE session_id = '" +
        session + "' AND json_extract(event_json, '$.type') = 'done' ORDER BY seq)");
  }

  Kept kept(const std::string& session) {
    Kept out;
    out.dones = dones(session);
    out.status = scalar("SELECT status FROM sessions WHERE id = '" + session + "'");
    out.approvable = scalar(
        "SELECT COALESCE(group_concat(tool_call_id, ','), '') FROM pending_actions WHERE "
        "session_id = '" +
        session + "' AND status = 'pending'");
    out.unanswered = closed(session).unanswered;
    // Every request the model was sent: each call followed by its answer.
    std::vector<std::string> unseen;
    for (const std::vector<chat::SessionMessage>& request : planner->requests) {
      for (std::size_t i = 0; i < request.size(); ++i) {
        for (const nlohmann::json& block : request[i].tool_use_blocks) {
          std::string id = block.value("id", "");
          bool answered = false;
          for (std::size_t j = i + 1; j < request.size(); ++j) {
            answered = answered || (request[j].role == chat::MessageRole::kTool &&
                                    request[j].tool_call_id == id);
          }
          if (!answered) unseen.push_back(id);
        }
      }
    }
    for (const std::string& id : unseen) out.unseen += (out.unseen.empty() ? "" : ",") + id;
    std::optional<std::vector<HostToolCallLease>> leased =
        async_test::run_with_deadline(runtime, state.hosts->lease("desk"));
    for (const HostToolCallLease& call : leased ? *leased : std::vector<HostToolCallLease>{}) {
      if (call.session_id != session) continue;
      out.host_calls += (out.host_calls.empty() ? "" : ",") + call.tool_call_id;
    }
    return out;
  }

  // Runs `task` to its end from inside a model request (the run waits).
  template <class T>
  T meanwhile(awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    auto keep = [](awaitable<T> inner, std::shared_ptr<std::optional<T>> into) -> awaitable<void> {
      into->emplace(co_await std::move(inner));
    };
    runtime.spawn(keep(std::move(task), out), "meanwhile");
    async_test::wait_until([&] { return out->has_value(); }, "the task meanwhile");
    return std::move(**out);
  }

  // A loop trigger's run on the session, as the trigger drives it (the turn
  // body on the slot it reserved); `during` runs inside its first model
  // request.
  void loop_run(const std::string& session, const std::function<void()>& during) {
    planner->on_request = [&](std::size_t request) {
      if (request == 1) during();
    };
    auto run = [&]() -> awaitable<void> {
      auto reserved = co_await reserve_session_run(state, session);
      auto& reservation = std::get<SessionRunReservation>(reserved);
      TurnBodyInput input;
      input.request.session_id = session;
      input.request.message = "check my notes";
      input.request.forwarding = std::make_shared<RunEventsForwarding>();
      input.planner = planner;
      input.agentic = true;
      input.reservation = &reservation;
      (void)co_await run_turn_body(state, std::move(input));
      co_await reservation.release();
    };
    async_test::run_with_deadline(runtime, run());
  }

  void register_desk_host() {
    ClientHostRegistration host;
    host.host_id = "desk";
    host.device_label = "desk";
    host.capabilities = {"widget_get_state"};
    (void)async_test::run_with_deadline(runtime, state.hosts->register_host(std::move(host)));
  }

  // A call of the session queued for the desk host by a run that was then
  // cut short (its wait dropped, the call still queued).
  void queue_host_call(const std::string& session, const std::string& call_id) {
    HostToolCallLease call;
    call.tool_call_id = call_id;
    call.session_id = session;
    call.connector_id = "client_host";
    call.tool_name = "widget_get_state";
    call.args = nlohmann::json::object();
    auto queue = [](AppState s, HostToolCallLease lease) -> awaitable<void> {
      std::optional<HostCall> queued = co_await s.hosts->enqueue(std::move(lease));
      EXPECT_TRUE(queued.has_value());
    };
    async_test::run_with_deadline(runtime, queue(state, std::move(call)));
  }

  // An act on a session (a message, a decision, an abort, a delete...),
  // started as a task of its own.
  using Act = std::function<awaitable<void>()>;

  // An act whose answer lands in `into`: `start` starts it.
  template <class T, class Start>
  static Act answered(std::optional<T>& into, Start start) {
    return
        [&into, start = std::move(start)]() -> awaitable<void> { into.emplace(co_await start()); };
  }

  // Acts that come at the same instant, decided in the order given: holds
  // the session's queue, starts each act once the one before waits in it
  // (or ended without a step, as a second approval of a call under way
  // does), runs `meanwhile` while they all wait, then lets them go and
  // waits for each to end.
  void in_order(const std::string& session, std::vector<Act> acts,
                const std::function<void()>& meanwhile = nullptr) {
    SessionQueue& queue = *state.session_queue;
    SessionQueue::Turn held = async_test::run_with_deadline(runtime, queue.enter(session));
    const std::size_t holding = queue.queued(session);
    auto ended = std::make_shared<std::atomic<std::size_t>>(0);
    auto run = [](Act act, std::shared_ptr<std::atomic<std::size_t>> done) -> awaitable<void> {
      co_await act();
      ++*done;
    };
    for (std::size_t i = 0; i < acts.size(); ++i) {
      runtime.spawn(run(std::move(acts[i]), ended), "an act in order");
      async_test::wait_until(
          [&] { return queue.queued(session) + ended->load() >= holding + i + 1; },
          "the act waiting in the session's queue");
    }
    if (meanwhile) meanwhile();
    held.release();
    async_test::wait_until([&] { return ended->load() == acts.size(); }, "the acts' ends");
  }

  // Queues a call of the session for the desk host, from inside a task.
  static awaitable<bool> queue_host_call_in(AppState s, std::string session, std::string call_id) {
    HostToolCallLease call;
    call.tool_call_id = std::move(call_id);
    call.session_id = std::move(session);
    call.connector_id = "client_host";
    call.tool_name = "widget_get_state";
    call.args = nlohmann::json::object();
    std::optional<HostCall> queued = co_await s.hosts->enqueue(std::move(call));
    co_return queued.has_value();
  }

  // A turn on `ports` whose model's search is held for approval (the
  // planner's steps are the test's).
  awaitable<void> held_search_turn(std::shared_ptr<chat::TurnPorts> ports) {
    chat::TurnInput input;
    input.message = "look at my notes";
    input.policy.capabilities = {memory_search(/*held=*/true)};
    input.planner = planner;
    input.strategy = chat::TurnStrategy::kAgentic;
    input.settings = turn_settings(state);
    awaitable<void> run = chat::run_turn(std::move(input), std::move(ports));
    co_await std::move(run);
  }

  // The types of the session's stored events, in order.
  std::string stored_types(const std::string& session) {
    return scalar(
        "SELECT COALESCE(group_concat(t, ','), '') FROM (SELECT json_extract(event_json, "
        "'$.type') AS t FROM session_events WHERE session_id = '" +
        session + "' ORDER BY seq)");
  }

  // Whether a run holds the session's slot. A run's `done` is stored before
  // its slot is freed: a test that waits for the stored `done` and then
  // takes the slot waits for this too.
  bool has_run(const std::string& session) {
    return async_test::run_with_deadline(runtime, current_run(state, session)).has_value();
  }

  // The session's slot, taken by the test (a run of its own).
  SessionRunReservation take_slot(const std::string& session) {
    auto slot = [&]() -> awaitable<SessionRunReservation> {
      auto reserved = co_await reserve_session_run(state, session);
      co_return std::get<SessionRunReservation>(std::move(reserved));
    };
    return async_test::run_with_deadline(runtime, slot());
  }

  // Closes the test's run on the slot as one that answered "done".
  void close_completed(const std::string& session, SessionRunReservation& reservation) {
    auto close = [&]() -> awaitable<void> {
      SessionClosing closing;
      closing.end.done = chat::DoneStatus::kCompleted;
      closing.reservation = &reservation;
      EXPECT_TRUE(co_await close_session_run(state, session, std::move(closing)));
    };
    async_test::run_with_deadline(runtime, close());
  }

  int approve_status(const std::string& session, const std::string& call_id, std::string* error) {
    std::string id = scalar("SELECT id FROM pending_actions WHERE session_id = '" + session +
                            "' AND tool_call_id = '" + call_id + "'");
    PendingResolution answered = async_test::run_with_deadline(
        runtime, resolve_pending_action(state, id, ApprovalScope::kOnce));
    if (error != nullptr) *error = answered.body.value("error", "");
    return answered.status;
  }
};

// The daemon's ports of a run whose reflection write starts `meanwhile`,
// then waits until the run is cut short, which abandons the write there.
class CutAtReflection final : public DaemonTurnPorts {
 public:
  CutAtReflection(AppState state, std::string session, SessionRunReservation* reservation,
                  std::function<void()> meanwhile)
      : DaemonTurnPorts(std::move(state), std::move(session), nullptr, reservation),
        meanwhile_(std::move(meanwhile)) {}

  awaitable<void> store_reflection(std::vector<memory::MemoryRecordInput>) override {
    meanwhile_();
    boost::asio::steady_timer uncut(co_await boost::asio::this_coro::executor,
                                    async_test::kDeadline);
    co_await uncut.async_wait(boost::asio::use_awaitable);
  }

 private:
  std::function<void()> meanwhile_;
};

// The daemon's ports of a run that, when it writes its reflection (after it
// finished, before its close), first awaits `meanwhile`.
class AwaitAtReflection final : public DaemonTurnPorts {
 public:
  AwaitAtReflection(AppState state, std::string session, SessionRunReservation* reservation,
                    std::function<awaitable<void>()> meanwhile)
      : DaemonTurnPorts(std::move(state), std::move(session), nullptr, reservation),
        meanwhile_(std::move(meanwhile)) {}

  awaitable<void> store_reflection(std::vector<memory::MemoryRecordInput> records) override {
    co_await meanwhile_();
    co_await DaemonTurnPorts::store_reflection(std::move(records));
  }

 private:
  std::function<awaitable<void>()> meanwhile_;
};

// The run's own writes an act can land right before.
enum class RunWrite {
  kCallNote,    // the note of a call about to leave
  kEventBatch,  // the forwarder's batch holding the run's first `tool_call`
  kStep,        // the commit of a step (the conversation and its calls' records)
  kHeldCalls,   // the commit of the calls the run holds for approval
  kReflection,  // the reflection of a run that holds no call, its result stored
};

// The daemon's ports of a run that, right before its write `at` (the first
// one), lets `act` run to its end: the run's thread waits for it, so the
// act lands between what the run did last and that write. The run holds
// no turn of its session there.
class ActBeforeWrite final : public DaemonTurnPorts {
 public:
  ActBeforeWrite(AppState state, std::string session, SessionRunReservation* reservation,
                 RunWrite at, std::function<void()> act)
      : DaemonTurnPorts(std::move(state), std::move(session), nullptr, reservation),
        at_(at),
        act_(std::move(act)),
        calls_(*this) {}

  const chat::ChatToolInvoker& tool_invoker() const override { return calls_; }

  chat::ChatEventSink open_run_events() override {
    return [this, sink = DaemonTurnPorts::open_run_events()](const chat::ChatEvent& event) {
      if (std::holds_alternative<chat::event_kind::ToolCall>(event)) act_at(RunWrite::kEventBatch);
      sink(event);
    };
  }

  awaitable<Status> store_checkpoint(std::string session_id, std::string checkpoint,
                                     std::optional<std::vector<chat::SessionGoal>> goals,
                                     const chat::Conversation* conversation) override {
    act_at(RunWrite::kStep);
    co_return co_await DaemonTurnPorts::store_checkpoint(
        std::move(session_id), std::move(checkpoint), std::move(goals), conversation);
  }

  awaitable<Status> store_run_result(const chat::Conversation& conversation,
                                     const std::vector<chat::ChatEvent>& events,
                                     std::vector<chat::SessionGoal> goals) override {
    act_at(RunWrite::kHeldCalls);
    co_return co_await DaemonTurnPorts::store_run_result(conversation, events, std::move(goals));
  }

  awaitable<void> store_reflection(std::vector<memory::MemoryRecordInput> records) override {
    act_at(RunWrite::kReflection);
    co_await DaemonTurnPorts::store_reflection(std::move(records));
  }

 private:
  // The run's invoker, letting the act in before the call's note.
  class ActBeforeNote final : public chat::ChatToolInvoker {
   public:
    explicit ActBeforeNote(const ActBeforeWrite& ports) : ports_(ports) {}
    awaitable<Result<tools::ToolCallResult>> invoke(tools::ToolCallRequest request) const override {
      ports_.act_at(RunWrite::kCallNote);
      co_return co_await ports_.DaemonTurnPorts::tool_invoker().invoke(std::move(request));
    }

   private:
    const ActBeforeWrite& ports_;
  };

  void act_at(RunWrite write) const {
    if (write == at_ && !acted_.exchange(true)) act_();
  }

  RunWrite at_;
  std::function<void()> act_;
  mutable std::atomic<bool> acted_{false};
  ActBeforeNote calls_;
};

// Each runner meeting each event on its session, checked against the same
// rules: one `done` per run and the stored status that of the last; no
// model request holding a call without its answer; no call approvable once
// the run that held it ended; no call of an aborted or deleted session
// handed to a client host; the events of a session never go on after its
// last `done` without a new run; no call leaves after the act that ended
// its run, and every call that left is answered and audited once. The
// events are acts (alone, two or three at once, in each order) and the
// run's own writes meeting them.
TEST_F(RunnerEventsTest, EveryRunnerKeepsTheRulesWhateverHappensOnItsSession) {
  struct Case {
    std::string name;
    // Runs the case on the session (a loop run makes its own and returns
    // it); empty: the given one.
    std::function<std::string(RunnerEventsTest&, const std::string&)> run;
    Kept want;
  };
  auto held_turn = [](RunnerEventsTest& t, const std::string& s) {
    t.planner->add(step_calling("memory_search", "c1", kQuery));
    chat::SessionToolPolicy policy;
    policy.capabilities = {memory_search(/*held=*/true)};
    t.run_turn(s, std::move(policy));
  };
  // A decision on the held call c1 while another run of the session holds
  // its slot, then that run answering "done".
  auto decide_during_other_run = [](RunnerEventsTest& t, const std::string& s,
                                    std::optional<ApprovalScope> scope, int want) {
    auto other = [&]() -> awaitable<void> {
      auto reserved = co_await reserve_session_run(t.state, s);
      auto& reservation = std::get<SessionRunReservation>(reserved);
      const std::string id = t.held_action(s).id;
      PendingResolution decided = co_await resolve_pending_action(t.state, id, scope);
      EXPECT_EQ(decided.status, want);
      // The decision ended nothing: no status, no event.
      EXPECT_EQ(t.closed(s).last_event, "done pending");
      EXPECT_EQ(t.closed(s).status, "pending");
      t.planner->add(step_answering("done"));
      chat::TurnInput input;
      input.message = "and now?";
      input.policy.capabilities = {memory_search()};
      input.planner = t.planner;
      input.strategy = chat::TurnStrategy::kAgentic;
      input.settings = turn_settings(t.state);
      co_await run_reserved_turn(t.state, s, std::move(input), std::move(reservation));
    };
    async_test::run_with_deadline(t.runtime, other());
  };
  // Two stops of the held call c1 at the same instant, `first` decided
  // first: it ends the wait; `second` then finds it ended and stores
  // nothing.
  using Stop = std::function<awaitable<int>(RunnerEventsTest&, const std::string&)>;
  // The ids are named locals: a temporary in a co_await expression is
  // destroyed twice.
  auto reject = [](RunnerEventsTest& t, const std::string& s) -> awaitable<int> {
    const std::string id = t.held_action(s).id;
    co_return (co_await resolve_pending_action(t.state, id, std::nullopt)).status;
  };
  auto approve_once = [](RunnerEventsTest& t, const std::string& s) -> awaitable<int> {
    const std::string id = t.held_action(s).id;
    co_return (co_await resolve_pending_action(t.state, id, ApprovalScope::kOnce)).status;
  };
  auto abort = [](RunnerEventsTest& t, const std::string& s) -> awaitable<int> {
    Result<AbortOutcome> aborted = co_await abort_session(t.state, s);
    co_return aborted ? 200 : 500;
  };
  auto stop_twice = [&](RunnerEventsTest& t, const std::string& s, Stop first, int first_status,
                        Stop second, int second_status, bool expired = false) {
    held_turn(t, s);
    if (expired) trigger(t, "UPDATE pending_actions SET created_at_ms = 1");
    int firsts = 0;
    int seconds = 0;
    t.in_order(s, {[&]() -> awaitable<void> { firsts = co_await first(t, s); },
                   [&]() -> awaitable<void> { seconds = co_await second(t, s); }});
    EXPECT_EQ(firsts, first_status);
    EXPECT_EQ(seconds, second_status);
    // One ending: one `error` before the one closing `done`.
    EXPECT_EQ(t.scalar("SELECT count(*) FROM session_events WHERE session_id = '" + s +
                       "' AND json_extract(event_json, '$.type') = 'error'"),
              "1");
    return s;
  };
  // A decision sent on tool_pending, as soon as a follower reads it: the
  // run stores its held call in its close, which frees the session before
  // the `tool_pending` reaches followers, so the decision finds the call
  // held and no run: the session's wait ends with it (an approval's run, or
  // a rejection's `done` "aborted"). Until that close nothing of the call is
  // stored: when the run writes its reflection, no call is held and the
  // session is still "open". `while_waiting` runs before the decision.
  auto decide_on_tool_pending = [](RunnerEventsTest& t, const std::string& s,
                                   std::optional<ApprovalScope> scope, const std::string& dones,
                                   int want = 200,
                                   std::function<awaitable<void>()> while_waiting = nullptr) {
    t.planner->add(step_calling("memory_search", "c1", kQuery));
    t.planner->add(step_answering("done"));
    EventFrameBroadcast::Receiver rx = subscribe_session_events(t.state, s);
    int status = 0;
    auto turn = [&]() -> awaitable<void> {
      auto reserved = co_await reserve_session_run(t.state, s);
      auto& reservation = std::get<SessionRunReservation>(reserved);
      auto at_reflection = [&]() -> awaitable<void> {
        EXPECT_EQ(t.closed(s).held, "");
        EXPECT_EQ(t.closed(s).status, "open");
        co_return;
      };
      std::shared_ptr<chat::TurnPorts> ports =
          std::make_shared<AwaitAtReflection>(t.state, s, &reservation, at_reflection);
      co_await t.held_search_turn(std::move(ports));
      co_await reservation.release();
    };
    async_test::run_with_deadline(t.runtime, turn());
    const std::vector<std::string> live = followed(rx);
    EXPECT_EQ(std::count(live.begin(), live.end(),
                         "tool_pending awaiting approval for memory_search (memory)"),
              1);
    auto decide = [&]() -> awaitable<void> {
      if (while_waiting) co_await while_waiting();
      status = (co_await resolve_pending_action(t.state, t.held_action(s).id, scope)).status;
    };
    async_test::run_with_deadline(t.runtime, decide());
    EXPECT_EQ(status, want);
    if (status == want) {
      async_test::wait_until([&] { return t.dones(s) == dones; }, "the session's end");
    }
    return s;
  };
  // Acts that come at once, each answer landing in `into`.
  using Aborted = std::optional<Result<AbortOutcome>>;
  using Deleted = std::optional<Result<DeleteOutcome>>;
  using DeletedAll = std::optional<Result<DeleteAllOutcome>>;
  using Posted = std::optional<PostMessageOutcome>;
  auto aborting = [](RunnerEventsTest& t, const std::string& s, Aborted& into) {
    return RunnerEventsTest::answered(into, [&t, s] { return abort_session(t.state, s); });
  };
  auto deleting = [](RunnerEventsTest& t, const std::string& s, Deleted& into) {
    return RunnerEventsTest::answered(into, [&t, s] { return delete_session(t.state, s); });
  };
  auto deleting_all = [](RunnerEventsTest& t, DeletedAll& into) {
    return RunnerEventsTest::answered(into, [&t] { return delete_all_sessions(t.state); });
  };
  auto posting = [](RunnerEventsTest& t, const std::string& s, Posted& into) {
    return RunnerEventsTest::answered(into, [&t, s] {
      return post_session_message(t.state, s, MessageBody{"hi", {}, {}});
    });
  };
  // An abort and a delete of the session holding c1 at once, in the order
  // given: the session goes, and nothing the abort writes brings it back
  // (an abort of a deleted session is answered and stores nothing).
  auto abort_and_delete = [&](RunnerEventsTest& t, const std::string& s, bool abort_first) {
    held_turn(t, s);
    Aborted aborted;
    Deleted deleted;
    if (abort_first) {
      t.in_order(s, {aborting(t, s, aborted), deleting(t, s, deleted)});
    } else {
      t.in_order(s, {deleting(t, s, deleted), aborting(t, s, aborted)});
    }
    EXPECT_TRUE(deleted && *deleted && (*deleted)->deleted);
    EXPECT_TRUE(aborted && *aborted);
    if (aborted && *aborted) {
      EXPECT_EQ((*aborted)->rejected_pending, abort_first ? 1 : 0);
    }
    EXPECT_EQ(t.stored_types(s), "");
  };
  // A message and a delete-all at once, in the order given, to a session
  // this daemon knows: a message that came first is stored and runs, and
  // its session stays; one that came after finds the session deleted and
  // stores nothing.
  auto message_and_delete_all = [&](RunnerEventsTest& t, const std::string& s, bool message_first) {
    async_test::run_with_deadline(t.runtime, t.state.sessions->note_known(s));
    t.planner->add(step_answering("done"));
    Posted posted;
    DeletedAll deleted;
    if (message_first) {
      t.in_order(s, {posting(t, s, posted), deleting_all(t, deleted)});
    } else {
      t.in_order(s, {deleting_all(t, deleted), posting(t, s, posted)});
    }
    EXPECT_TRUE(deleted && *deleted);
    EXPECT_TRUE(posted && (message_first ? std::holds_alternative<MessageAccepted>(*posted)
                                         : std::holds_alternative<SessionDeleted>(*posted)));
    if (message_first) {
      async_test::wait_until([&] { return t.dones(s) == "completed"; }, "the run's end");
    }
    EXPECT_EQ(async_test::run_with_deadline(t.runtime, is_session_deleted(t.state, s)),
              !message_first);
    EXPECT_EQ(
        t.scalar("SELECT count(*) FROM messages WHERE session_id = '" + s + "' AND role = 'user'"),
        message_first ? "1" : "0");
  };
  // An "always" approval and a rejection of the held call c1 at once, in
  // the order given: the one decided second finds the call decided and
  // writes nothing (no rule in settings.json, no change of the row, no
  // event).
  auto approve_always_and_reject = [](RunnerEventsTest& t, const std::string& s,
                                      bool approval_first) {
    const std::filesystem::path& dir = t.state.config->data_dir;
    Result<nlohmann::json> before = settings::read_settings_json(dir);
    EXPECT_TRUE(before);
    const std::string id = t.held_action(s).id;
    int approved = 0;
    int rejected = 0;
    RunnerEventsTest::Act approve = [&]() -> awaitable<void> {
      approved = (co_await resolve_pending_action(t.state, id, ApprovalScope::kAlways)).status;
    };
    RunnerEventsTest::Act reject_it = [&]() -> awaitable<void> {
      rejected = (co_await resolve_pending_action(t.state, id, std::nullopt)).status;
    };
    if (approval_first) {
      t.in_order(s, {approve, reject_it});
    } else {
      t.in_order(s, {reject_it, approve});
    }
    EXPECT_EQ(approved, approval_first ? 200 : 404);
    EXPECT_EQ(rejected, approval_first ? 404 : 200);
    // Only the approval that was stored saved its rule.
    EXPECT_EQ(t.allow_rules(), approval_first ? 1u : 0u);
    // One decision, audited once, and an `error` only for a rejection that
    // was stored.
    EXPECT_EQ(t.scalar("SELECT count(*) FROM audit WHERE stream = 'pending_action_transition' "
                       "AND json_extract(payload_json, '$.id') = '" +
                       id + "'"),
              "1");
    EXPECT_EQ(t.scalar("SELECT count(*) FROM session_events WHERE session_id = '" + s +
                       "' AND json_extract(event_json, '$.type') = 'error'"),
              approval_first ? "0" : "1");
    const std::string status =
        t.scalar("SELECT status FROM pending_actions WHERE id = '" + id + "'");
    if (approval_first) {
      EXPECT_NE(status, "rejected");
    } else {
      EXPECT_EQ(status, "rejected");
    }
    // The rule goes: it would let the held searches of later cases run.
    EXPECT_TRUE(settings::write_settings_file(dir, before ? *before : nlohmann::json::object()));
  };
  // A run taking the session in a step of its queue, as a message's does,
  // that queues a call for the desk host in that step: `newer` holds it.
  auto start_run_with_host_call = [](RunnerEventsTest& t, const std::string& s,
                                     std::optional<SessionRunReservation>& newer) {
    return RunnerEventsTest::Act([&t, s, &newer]() -> awaitable<void> {
      auto step = [&]() -> awaitable<void> {
        auto reserved = co_await reserve_session_run(t.state, s);
        if (auto* taken = std::get_if<SessionRunReservation>(&reserved)) {
          newer.emplace(std::move(*taken));
        }
        EXPECT_TRUE(co_await queue_host_call_in(t.state, s, "h4"));
      };
      co_await in_session_step(t.state, s, std::move(step));
      EXPECT_TRUE(newer.has_value());
    });
  };
  // A run whose model calls the search c1 (held for approval when `held`),
  // then answers "done", on ports that let `act` run to its end right before
  // the run's write `at`. Every call that left the daemon then has one audit
  // record, in the chain and in the journal: `audited` of them.
  auto act_before = [](RunnerEventsTest& t, const std::string& s, RunWrite at, bool held,
                       std::function<void()> act, int audited) {
    t.planner->add(step_calling("memory_search", "c1", kQuery));
    t.planner->add(step_answering("done"));
    auto turn = [&]() -> awaitable<void> {
      auto reserved = co_await reserve_session_run(t.state, s);
      auto& reservation = std::get<SessionRunReservation>(reserved);
      chat::TurnInput input;
      input.message = "look at my notes";
      input.policy.capabilities = {memory_search(held)};
      input.planner = t.planner;
      input.strategy = chat::TurnStrategy::kAgentic;
      input.settings = turn_settings(t.state);
      std::shared_ptr<chat::TurnPorts> ports =
          std::make_shared<ActBeforeWrite>(t.state, s, &reservation, at, act);
      awaitable<void> run = chat::run_turn(std::move(input), std::move(ports));
      co_await std::move(run);
      co_await reservation.release();
    };
    async_test::run_with_deadline(t.runtime, turn());
    async_test::run_with_deadline(t.runtime, write_queued_tool_audits(t.state));
    EXPECT_EQ(t.scalar("SELECT count(*) FROM audit WHERE stream = 'tool_call' AND "
                       "json_extract(payload_json, '$.session_id') = '" +
                       s + "'"),
              std::to_string(audited));
    int journaled = 0;
    for (const std::string& line : korvend::testing::read_lines(t.state.config->tool_audit_path)) {
      journaled += nlohmann::json::parse(line).value("session_id", "") == s ? 1 : 0;
    }
    EXPECT_EQ(journaled, audited);
    return s;
  };
  // The acts act_before lets in, each checking its answer.
  auto abort_now = [](RunnerEventsTest& t, const std::string& s) {
    return [&t, s] {
      Result<AbortOutcome> aborted = t.meanwhile(abort_session(t.state, s));
      EXPECT_TRUE(aborted && aborted->cancelled_running);
    };
  };
  auto delete_now = [](RunnerEventsTest& t, const std::string& s) {
    return [&t, s] {
      Result<DeleteOutcome> deleted = t.meanwhile(delete_session(t.state, s));
      EXPECT_TRUE(deleted && deleted->deleted && deleted->cancelled_running);
    };
  };
  // A delete-all keeps a session whose run is under way.
  auto delete_all_now = [](RunnerEventsTest& t, const std::string& s) {
    return [&t, s] {
      Result<DeleteAllOutcome> deleted = t.meanwhile(delete_all_sessions(t.state));
      EXPECT_TRUE(deleted);
      EXPECT_FALSE(t.meanwhile(is_session_deleted(t.state, s)));
    };
  };
  // A message to a session whose run is under way is refused and stores
  // nothing.
  auto post_now = [](RunnerEventsTest& t, const std::string& s) {
    return [&t, s] {
      PostMessageOutcome posted =
          t.meanwhile(post_session_message(t.state, s, MessageBody{"and now?", {}, {}}));
      EXPECT_TRUE(std::holds_alternative<SessionBusy>(posted));
    };
  };
  // A run that holds the search c1, while whose reflection write (its held
  // call stored, its close perhaps not yet) `act` comes: the run goes on
  // once the act has ended or waits in the session's queue.
  auto act_at_reflection = [](RunnerEventsTest& t, const std::string& s,
                              RunnerEventsTest::Act act) {
    t.planner->add(step_calling("memory_search", "c1", kQuery));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto run = [](RunnerEventsTest::Act act,
                  std::shared_ptr<std::atomic<bool>> done) -> awaitable<void> {
      co_await act();
      *done = true;
    };
    auto turn = [&]() -> awaitable<void> {
      auto reserved = co_await reserve_session_run(t.state, s);
      auto& reservation = std::get<SessionRunReservation>(reserved);
      auto at_reflection = [&]() -> awaitable<void> {
        t.runtime.spawn(run(act, ended), "an act at the reflection");
        for (auto end = std::chrono::steady_clock::now() + async_test::kDeadline;
             !*ended && t.state.session_queue->queued(s) < 2 &&
             std::chrono::steady_clock::now() < end;) {
          co_await sleep_for(std::chrono::milliseconds(1));
        }
      };
      std::shared_ptr<chat::TurnPorts> ports =
          std::make_shared<AwaitAtReflection>(t.state, s, &reservation, at_reflection);
      co_await t.held_search_turn(std::move(ports));
      co_await reservation.release();
    };
    async_test::run_with_deadline(t.runtime, turn());
    async_test::wait_until([&] { return ended->load(); }, "the act's end");
  };
  // A decision on the held call c1 ("always" approval, or rejection) and a
  // delete or a delete-all at once, in the order given. A decision after the
  // delete finds no call (404) and saves no rule; an approval first starts
  // its resume, which a delete ends and a delete-all lets run.
  auto decision_and_delete = [&](RunnerEventsTest& t, const std::string& s, bool approve,
                                 bool decision_first, bool all) {
    held_turn(t, s);
    t.planner->add(step_answering("done"));
    const std::filesystem::path& dir = t.state.config->data_dir;
    Result<nlohmann::json> before = settings::read_settings_json(dir);
    EXPECT_TRUE(before);
    const std::string id = t.held_action(s).id;
    int decided = 0;
    Deleted deleted;
    DeletedAll deleted_all;
    RunnerEventsTest::Act decide = [&]() -> awaitable<void> {
      std::optional<ApprovalScope> scope;
      if (approve) scope = ApprovalScope::kAlways;
      decided = (co_await resolve_pending_action(t.state, id, scope)).status;
    };
    RunnerEventsTest::Act remove = all ? deleting_all(t, deleted_all) : deleting(t, s, deleted);
    t.in_order(s, decision_first ? std::vector<RunnerEventsTest::Act>{decide, remove}
                                 : std::vector<RunnerEventsTest::Act>{remove, decide});
    EXPECT_EQ(decided, decision_first ? 200 : 404);
    EXPECT_TRUE(all ? deleted_all && *deleted_all : deleted && *deleted && (*deleted)->deleted);
    EXPECT_EQ(t.allow_rules(), approve && decision_first ? 1u : 0u);
    if (all && approve && decision_first) {
      async_test::wait_until([&] { return t.dones(s) == "pending,completed"; }, "the resume's end");
    }
    // The rule goes: it would let the held searches of later cases run.
    EXPECT_TRUE(settings::write_settings_file(dir, before ? *before : nlohmann::json::object()));
  };
  // Acts at the same instant, in the order given: the HTTP statuses they
  // were answered, joined by ",".
  auto at_once = [](RunnerEventsTest& t, const std::string& s,
                    std::vector<Stop> acts) -> std::string {
    std::vector<int> got(acts.size(), 0);
    std::vector<RunnerEventsTest::Act> in_order;
    for (std::size_t i = 0; i < acts.size(); ++i) {
      in_order.push_back(
          [&t, s, &got, i, act = acts[i]]() -> awaitable<void> { got[i] = co_await act(t, s); });
    }
    t.in_order(s, std::move(in_order));
    std::string out;
    for (int status : got) out += (out.empty() ? "" : ",") + std::to_string(status);
    return out;
  };
  // The decision `scope` (none: a rejection) on the held action `id`.
  auto deciding = [](std::string id, std::optional<ApprovalScope> scope) {
    return Stop([id, scope](RunnerEventsTest& t, const std::string&) -> awaitable<int> {
      co_return (co_await resolve_pending_action(t.state, id, scope)).status;
    });
  };
  Stop post = [](RunnerEventsTest& t, const std::string& s) -> awaitable<int> {
    // A named body: a temporary in a co_await expression is destroyed twice.
    MessageBody body{"hi", {}, {}};
    PostMessageOutcome posted = co_await post_session_message(t.state, s, std::move(body));
    if (std::holds_alternative<MessageAccepted>(posted)) co_return 202;
    if (std::holds_alternative<SessionDeleted>(posted)) co_return 404;
    co_return std::holds_alternative<SessionBusy>(posted) ? 409 : 500;
  };
  Stop delete_it = [](RunnerEventsTest& t, const std::string& s) -> awaitable<int> {
    Result<DeleteOutcome> deleted = co_await delete_session(t.state, s);
    if (!deleted) co_return 500;
    co_return deleted->deleted ? 200 : 404;
  };
  const Case
      cases
          [] =
              {
                  {"loop run, its session aborted",
                   [](RunnerEventsTest& t, const std::string& s) {
                     t.planner->add(step_answering("done"));
                     bool cancelled = false;
                     // The abort finds the loop run on the session's slot.
                     t.loop_run(s,
                                [&] { cancelled = t.meanwhile(cancel_session_run(t.state, s)); });
                     EXPECT_TRUE(cancelled);
                     Result<AbortOutcome> aborted =
                         async_test::run_with_deadline(t.runtime, abort_session(t.state, s));
                     EXPECT_TRUE(aborted);
                     return s;
                   },
                   {"aborted", "aborted", "", "", "", ""}},
                  {"abort after a message reopened an aborted session and a crash cut its run off",
                   [](RunnerEventsTest& t, const std::string& s) {
                     EXPECT_TRUE(
                         async_test::run_with_deadline(t.runtime, abort_session(t.state, s)));
                     // The message's commit (status "open", its user message) came
                     // after that `done`, and its run stored no event before the crash.
                     trigger(t, "UPDATE sessions SET status = 'open' WHERE id = '" + s + "'");
                     EXPECT_TRUE(
                         async_test::run_with_deadline(t.runtime, abort_session(t.state, s)));
                     return s;
                   },
                   {"aborted,aborted", "aborted", "", "", "", ""}},
                  {"loop run, a message meanwhile",
                   [](RunnerEventsTest& t, const std::string& s) {
                     t.planner->add(step_answering("done"));
                     bool busy = false;
                     t.loop_run(s, [&] {
                       PostMessageOutcome posted = t.meanwhile(
                           post_session_message(t.state, s, MessageBody{"hello", {}, {}}));
                       busy = std::holds_alternative<SessionBusy>(posted);
                     });
                     EXPECT_TRUE(busy);
                     return s;
                   },
                   {"completed", "completed", "", "", "", ""}},
                  {"scenario turn, its session aborted",
                   [](RunnerEventsTest& t, const std::string& s) {
                     t.planner->add(step_answering("done"));
                     t.planner->on_request = [&t, s](std::size_t request) {
                       if (request != 1) return;
                       EXPECT_TRUE(t.meanwhile(cancel_session_run(t.state, s)));
                     };
                     auto turn = [&]() -> awaitable<void> {
                       auto reserved = co_await reserve_session_run(t.state, s);
                       auto& reservation = std::get<SessionRunReservation>(reserved);
                       TurnRequest request;
                       request.session_id = s;
                       request.message = "check my notes";
                       request.forwarding = std::make_shared<RunEventsForwarding>();
                       (void)co_await drive_agentic_turn(t.planner, t.state, std::move(request),
                                                         &reservation);
                       co_await reservation.release();
                     };
                     async_test::run_with_deadline(t.runtime, turn());
                     return s;
                   },
                   {"aborted", "aborted", "", "", "", ""}},
                  {"reject while another run holds the slot",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     held_turn(t, s);
                     decide_during_other_run(t, s, std::nullopt, 200);
                     return s;
                   },
                   {"pending,completed", "completed", "", "", "", ""}},
                  {"approval while a message's run holds the slot, its commit after",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     held_turn(t, s);
                     auto action_row = [&] {
                       return t.scalar(
                                  "SELECT status || ' ' || updated_at_ms FROM pending_actions "
                                  "WHERE "
                                  "session_id = '" +
                                  s + "'") +
                              " " +
                              t.scalar(
                                  "SELECT count(*) FROM audit WHERE stream = "
                                  "'pending_action_transition'");
                     };
                     std::string before = action_row();
                     // The message's run has taken the slot and not yet committed the
                     // message: the approval finds the slot taken and decides nothing
                     // (no write, no audit entry), so no commit of the message can fall
                     // between an approval and its withdrawal.
                     SessionRunReservation reservation = t.take_slot(s);
                     std::string error;
                     EXPECT_EQ(t.approve_status(s, "c1", &error), 409);
                     EXPECT_EQ(error, "session_busy");
                     EXPECT_EQ(action_row(), before);
                     // The message's commit then supersedes the call that still waits.
                     async_test::run_with_deadline(t.runtime, reservation.release());
                     t.planner->add(step_answering("done"));
                     PostMessageOutcome posted = async_test::run_with_deadline(
                         t.runtime,
                         post_session_message(t.state, s, MessageBody{"forget it", {}, {}}));
                     EXPECT_TRUE(std::holds_alternative<MessageAccepted>(posted));
                     async_test::wait_until([&] { return t.dones(s) == "pending,completed"; },
                                            "the message's run");
                     EXPECT_EQ(t.approve_status(s, "c1", &error), 404);
                     EXPECT_EQ(error, store::kPendingSupersededText);
                     return s;
                   },
                   {"pending,completed", "completed", "", "", "", ""}},
                  {"expiry while another run holds the slot",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     held_turn(t, s);
                     trigger(t, "UPDATE pending_actions SET created_at_ms = 1");
                     decide_during_other_run(t, s, ApprovalScope::kOnce, 410);
                     return s;
                   },
                   {"pending,completed", "completed", "", "", "", ""}},
                  {"message while a call waits",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     held_turn(t, s);
                     t.planner->add(step_answering("done"));
                     PostMessageOutcome posted = async_test::run_with_deadline(
                         t.runtime,
                         post_session_message(t.state, s, MessageBody{"forget it", {}, {}}));
                     EXPECT_TRUE(std::holds_alternative<MessageAccepted>(posted));
                     async_test::wait_until([&] { return t.dones(s) == "pending,completed"; },
                                            "the message's run");
                     std::string error;
                     EXPECT_EQ(t.approve_status(s, "c1", &error), 404);
                     EXPECT_EQ(error, store::kPendingSupersededText);
                     EXPECT_EQ(
                         t.scalar("SELECT content_json FROM messages WHERE tool_call_id = 'c1' AND "
                                  "session_id = '" +
                                  s + "'"),
                         store::synthetic_tool_result_json(store::kPendingSupersededText));
                     return s;
                   },
                   {"pending,completed", "completed", "", "", "", ""}},
                  {"abort with a call queued for a client host",
                   [](RunnerEventsTest& t, const std::string& s) {
                     t.queue_host_call(s, "h1");
                     Result<AbortOutcome> aborted =
                         async_test::run_with_deadline(t.runtime, abort_session(t.state, s));
                     EXPECT_TRUE(aborted);
                     EXPECT_EQ(
                         t.scalar(
                             "SELECT count(*) FROM audit WHERE stream = 'tool_call' AND "
                             "payload_json LIKE '%client_host_call_withdrawn: session aborted%' "
                             "AND payload_json LIKE '%" +
                             s + "%'"),
                         "1");
                     return s;
                   },
                   {"aborted", "aborted", "", "", "", ""}},
                  {"delete with a call queued for a client host",
                   [](RunnerEventsTest& t, const std::string& s) {
                     t.queue_host_call(s, "h2");
                     Result<DeleteOutcome> deleted =
                         async_test::run_with_deadline(t.runtime, delete_session(t.state, s));
                     EXPECT_TRUE(deleted);
                     return s;
                   },
                   {"", "NULL", "", "", "", ""}},
                  {"kill switch armed, then a message",
                   [](RunnerEventsTest& t, const std::string& s) {
                     (void)async_test::run_with_deadline(
                         t.runtime,
                         arm_kill_switch(t.state, std::string("market closed"), now_ms()));
                     PostMessageOutcome posted = async_test::run_with_deadline(
                         t.runtime, post_session_message(t.state, s, MessageBody{"buy", {}, {}}));
                     EXPECT_TRUE(std::holds_alternative<MessageAccepted>(posted));
                     async_test::wait_until([&] { return t.dones(s) == "aborted"; },
                                            "the run's end");
                     (void)async_test::run_with_deadline(t.runtime, disarm_kill_switch(t.state));
                     EXPECT_EQ(
                         t.scalar(
                             "SELECT json_extract(event_json, '$.content') FROM session_events "
                             "WHERE session_id = '" +
                             s + "' AND json_extract(event_json, '$.type') = 'error'"),
                         "kill switch engaged: market closed");
                     EXPECT_TRUE(t.planner->requests.empty());
                     return s;
                   },
                   {"aborted", "aborted", "", "", "", ""}},
                  {"kill switch armed during the reflection write",
                   [](RunnerEventsTest& t, const std::string& s) {
                     t.planner->add(step_calling("memory_search", "c1", kQuery));
                     auto armed = std::make_shared<std::atomic<bool>>(false);
                     auto arm = [](AppState state,
                                   std::shared_ptr<std::atomic<bool>> done) -> awaitable<void> {
                       (void)co_await arm_kill_switch(state, std::string("market closed"),
                                                      now_ms());
                       *done = true;
                     };
                     auto turn = [&]() -> awaitable<void> {
                       auto reserved = co_await reserve_session_run(t.state, s);
                       auto& reservation = std::get<SessionRunReservation>(reserved);
                       // The run holds its call when it writes its reflection; its close,
                       // which stores the call, is still to come.
                       std::shared_ptr<chat::TurnPorts> ports = std::make_shared<CutAtReflection>(
                           t.state, s, &reservation,
                           [&] { t.runtime.spawn(arm(t.state, armed), "arm"); });
                       co_await t.held_search_turn(std::move(ports));
                       co_await reservation.release();
                     };
                     async_test::run_with_deadline(t.runtime, turn());
                     async_test::wait_until([&] { return armed->load(); }, "the kill switch");
                     (void)async_test::run_with_deadline(t.runtime, disarm_kill_switch(t.state));
                     EXPECT_EQ(t.closed(s).held, "rejected");
                     EXPECT_EQ(
                         t.scalar("SELECT content_json FROM messages WHERE tool_call_id = 'c1' AND "
                                  "session_id = '" +
                                  s + "'"),
                         store::synthetic_tool_result_json(kHeldCallDroppedText));
                     EXPECT_EQ(t.approve_status(s, "c1", nullptr), 404);
                     return s;
                   },
                   {"aborted", "aborted", "", "", "", ""}},
                  {"abort while the run that holds a call writes its reflection",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     t.planner->add(step_calling("memory_search", "c1", kQuery));
                     Aborted aborted;
                     auto act = [](RunnerEventsTest::Act abort) -> awaitable<void> {
                       co_await abort();
                     };
                     auto turn = [&]() -> awaitable<void> {
                       auto reserved = co_await reserve_session_run(t.state, s);
                       auto& reservation = std::get<SessionRunReservation>(reserved);
                       // The run has finished and holds its call for its close: the
                       // abort takes its step at once, stores its end and cuts the run
                       // short, which waits here until then (a run that kept its
                       // session's turn until its close would keep the abort out).
                       std::shared_ptr<chat::TurnPorts> ports = std::make_shared<CutAtReflection>(
                           t.state, s, &reservation,
                           [&] { t.runtime.spawn(act(aborting(t, s, aborted)), "abort"); });
                       co_await t.held_search_turn(std::move(ports));
                       co_await reservation.release();
                     };
                     async_test::run_with_deadline(t.runtime, turn());
                     async_test::wait_until([&] { return aborted.has_value(); },
                                            "the abort's answer");
                     EXPECT_TRUE(aborted && *aborted && (*aborted)->cancelled_running);
                     // The call was never held: there is nothing to reject or decide.
                     EXPECT_EQ(t.closed(s).held, "");
                     return s;
                   },
                   {"aborted", "aborted", "", "", "", ""}},
                  {"two rejects of one held call at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return stop_twice(t, s, reject, 200, reject, 404);
                   },
                   {"pending,aborted", "aborted", "", "", "", ""}},
                  {"a reject, then an abort, at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return stop_twice(t, s, reject, 200, abort, 200);
                   },
                   {"pending,aborted", "aborted", "", "", "", ""}},
                  {"an abort, then a reject, at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return stop_twice(t, s, abort, 200, reject, 404);
                   },
                   {"pending,aborted", "aborted", "", "", "", ""}},
                  {"an abort, then an approval, at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return stop_twice(t, s, abort, 200, approve_once, 404);
                   },
                   {"pending,aborted", "aborted", "", "", "", ""}},
                  {"two approvals of an expired call at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return stop_twice(t, s, approve_once, 410, approve_once, 404,
                                       /*expired=*/true);
                   },
                   {"pending,aborted", "aborted", "", "", "", ""}},
                  {"an approval (always), then a rejection, at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     held_turn(t, s);
                     t.planner->add(step_answering("done"));
                     approve_always_and_reject(t, s, /*approval_first=*/true);
                     async_test::wait_until([&] { return t.dones(s) == "pending,completed"; },
                                            "the resume's end");
                     return s;
                   },
                   {"pending,completed", "completed", "", "", "", ""}},
                  {"a rejection, then an approval (always), at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     held_turn(t, s);
                     approve_always_and_reject(t, s, /*approval_first=*/false);
                     return s;
                   },
                   {"pending,aborted", "aborted", "", "", "", ""}},
                  {"an approval, then an abort, at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     held_turn(t, s);
                     t.planner->add(step_answering("done"));
                     std::string id = t.held_action(s).id;
                     int approved = 0;
                     Aborted aborted;
                     t.in_order(
                         s, {[&]() -> awaitable<void> { approved = co_await approve_once(t, s); },
                             aborting(t, s, aborted)});
                     EXPECT_EQ(approved, 200);
                     // The approval's resume was the session's current run: the abort
                     // ended it before its call left, and stored the session's end
                     // itself, the approved call orphaned and answered.
                     EXPECT_TRUE(aborted && *aborted);
                     if (!aborted || !*aborted) return s;
                     EXPECT_TRUE((*aborted)->cancelled_running);
                     EXPECT_EQ(t.dones(s), "pending,aborted");
                     EXPECT_EQ(
                         t.scalar("SELECT status FROM pending_actions WHERE id = '" + id + "'"),
                         "orphaned");
                     EXPECT_EQ(
                         t.scalar("SELECT content_json FROM messages WHERE session_id = '" + s +
                                  "' AND role = 'tool' AND tool_call_id = 'c1'"),
                         store::synthetic_tool_result_json("resume interrupted: session aborted"));
                     return s;
                   },
                   {"pending,aborted", "aborted", "", "", "", ""}},
                  {"a delete, then a message, at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     t.planner->add(step_answering("done"));
                     Deleted deleted;
                     Posted posted;
                     t.in_order(s, {deleting(t, s, deleted), posting(t, s, posted)});
                     EXPECT_TRUE(deleted && *deleted && (*deleted)->deleted);
                     EXPECT_TRUE(posted && std::holds_alternative<SessionDeleted>(*posted));
                     EXPECT_EQ(
                         t.scalar("SELECT count(*) FROM messages WHERE session_id = '" + s + "'"),
                         "0");
                     EXPECT_TRUE(t.planner->requests.empty());
                     return s;
                   },
                   {"", "NULL", "", "", "", ""}},
                  {"a message, then a delete-all, at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     message_and_delete_all(t, s, /*message_first=*/true);
                     return s;
                   },
                   {"completed", "completed", "", "", "", ""}},
                  {"a delete-all, then a message, at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     message_and_delete_all(t, s, /*message_first=*/false);
                     return s;
                   },
                   {"", "NULL", "", "", "", ""}},
                  {"an abort, then a run that takes the session, at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     // The abort ended the session's wait before the run took it: the
                     // run and the call it queues for a host go on.
                     std::optional<SessionRunReservation> newer;
                     Aborted aborted;
                     t.in_order(s,
                                {aborting(t, s, aborted), start_run_with_host_call(t, s, newer)});
                     EXPECT_TRUE(aborted && *aborted);
                     if (!aborted || !*aborted) return s;
                     EXPECT_FALSE((*aborted)->cancelled_running);
                     EXPECT_EQ(t.dones(s), "aborted");
                     // The host is handed the newer run's call (leased now, so not
                     // handed again below).
                     EXPECT_EQ(t.kept(s).host_calls, "h4");
                     // The newer run ends as it would have.
                     if (newer) t.close_completed(s, *newer);
                     return s;
                   },
                   {"aborted,completed", "completed", "", "", "", ""}},
                  {"a run that takes the session, then an abort, at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     // The abort ends the run that took the session before it, and
                     // withdraws the call that run queued for a host.
                     std::optional<SessionRunReservation> newer;
                     Aborted aborted;
                     t.in_order(s,
                                {start_run_with_host_call(t, s, newer), aborting(t, s, aborted)});
                     EXPECT_TRUE(aborted && *aborted);
                     if (!aborted || !*aborted) return s;
                     EXPECT_TRUE((*aborted)->cancelled_running);
                     EXPECT_EQ(t.dones(s), "aborted");
                     // The ended run's close stores nothing: the abort stored its end.
                     if (newer) t.close_completed(s, *newer);
                     return s;
                   },
                   {"aborted", "aborted", "", "", "", ""}},
                  // A run's slot its owner drops without releasing it is freed in a
                  // step of the session's queue: no step under way sees it freed.
                  {"a run's slot dropped while a step holds the session's turn",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     std::optional<SessionRunReservation> slot(t.take_slot(s));
                     SessionQueue& queue = *t.state.session_queue;
                     SessionQueue::Turn held =
                         async_test::run_with_deadline(t.runtime, queue.enter(s));
                     const std::size_t holding = queue.queued(s);
                     auto drop = [&]() -> awaitable<void> {
                       slot.reset();
                       co_return;
                     };
                     async_test::run_with_deadline(t.runtime, drop());
                     auto running = [&] {
                       return async_test::run_with_deadline(t.runtime, current_run(t.state, s))
                           .has_value();
                     };
                     async_test::wait_until([&] { return queue.queued(s) > holding || !running(); },
                                            "the dropped slot's release");
                     EXPECT_TRUE(running());
                     held.release();
                     async_test::wait_until([&] { return !running(); }, "the slot freed");
                     return s;
                   },
                   {"", "open", "", "", "", ""}},
                  {"loop run cancelled with a call queued for a client host",
                   [](RunnerEventsTest& t, const std::string& s) {
                     t.planner->add(step_answering("done"));
                     // The run closes aborted and withdraws its call before it frees
                     // the session: no abort needs to come after it.
                     t.loop_run(s, [&] {
                       EXPECT_TRUE(t.meanwhile(queue_host_call_in(t.state, s, "h5")));
                       EXPECT_TRUE(t.meanwhile(cancel_session_run(t.state, s)));
                     });
                     EXPECT_EQ(
                         t.scalar(
                             "SELECT count(*) FROM audit WHERE stream = 'tool_call' AND "
                             "payload_json LIKE '%client_host_call_withdrawn: session aborted%' "
                             "AND payload_json LIKE '%" +
                             s + "%'"),
                         "1");
                     return s;
                   },
                   {"aborted", "aborted", "", "", "", ""}},
                  {"approval sent on tool_pending as soon as it is read",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return decide_on_tool_pending(t, s, ApprovalScope::kOnce, "pending,completed");
                   },
                   {"pending,completed", "completed", "", "", "", ""}},
                  {"rejection sent on tool_pending as soon as it is read",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return decide_on_tool_pending(t, s, std::nullopt, "pending,aborted");
                   },
                   {"pending,aborted", "aborted", "", "", "", ""}},
                  {"message while a call waits: followers get the call's answer",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     held_turn(t, s);
                     EventFrameBroadcast::Receiver rx = subscribe_session_events(t.state, s);
                     t.planner->add(step_answering("done"));
                     PostMessageOutcome posted = async_test::run_with_deadline(
                         t.runtime,
                         post_session_message(t.state, s, MessageBody{"forget it", {}, {}}));
                     const auto* accepted = std::get_if<MessageAccepted>(&posted);
                     EXPECT_TRUE(accepted != nullptr);
                     async_test::wait_until([&] { return t.dones(s) == "pending,completed"; },
                                            "the message's run");
                     std::vector<std::string> live = followed(rx);
                     EXPECT_EQ(live.empty() ? "" : live.front(), "tool_result error");
                     // A client that reads on from the 202's `last_seq` gets it.
                     if (accepted != nullptr) {
                       EXPECT_EQ(
                           t.scalar("SELECT seq FROM session_events WHERE session_id = '" + s +
                                    "' AND json_extract(event_json, '$.type') = "
                                    "'tool_result'"),
                           std::to_string(accepted->last_seq + 1));
                     }
                     EXPECT_EQ(
                         t.scalar(
                             "SELECT json_extract(event_json, '$.tool_call_id') || ' ' || "
                             "json_extract(event_json, '$.result.error') FROM session_events WHERE "
                             "session_id = '" +
                             s + "' AND json_extract(event_json, '$.type') = 'tool_result'"),
                         std::string("c1 ") + store::kPendingSupersededText);
                     return s;
                   },
                   {"pending,completed", "completed", "", "", "", ""}},
                  {"message while a call waits: the call's answer cannot be stored",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     // The message's acceptance is one commit, the superseded call's
                     // `tool_result` in it: when the store refuses that event, nothing of
                     // the message is stored, and the call still waits for a decision.
                     held_turn(t, s);
                     trigger(t,
                             "CREATE TRIGGER refuse_answer BEFORE INSERT ON session_events WHEN "
                             "NEW.session_id = '" +
                                 s +
                                 "' AND json_extract(NEW.event_json, '$.type') = 'tool_result' "
                                 "BEGIN SELECT RAISE(ABORT, 'no room'); END");
                     const std::string events =
                         "SELECT count(*) FROM session_events WHERE session_id = '" + s + "'";
                     const std::string events_before = t.scalar(events);
                     PostMessageOutcome refused = async_test::run_with_deadline(
                         t.runtime,
                         post_session_message(t.state, s, MessageBody{"forget it", {}, {}}));
                     const auto* not_stored = std::get_if<MessageNotStored>(&refused);
                     EXPECT_TRUE(not_stored != nullptr);
                     if (not_stored != nullptr) {
                       EXPECT_EQ(not_stored->error, "the message could not be stored: no room");
                     }
                     EXPECT_EQ(t.scalar(events), events_before);
                     EXPECT_EQ(t.held_action(s).status, store::PendingStatus::kPending);
                     EXPECT_EQ(t.scalar("SELECT count(*) FROM messages WHERE session_id = '" + s +
                                        "' AND role = 'user' AND content_json LIKE '%forget%'"),
                               "0");
                     trigger(t, "DROP TRIGGER refuse_answer");
                     EventFrameBroadcast::Receiver rx = subscribe_session_events(t.state, s);
                     t.planner->add(step_answering("done"));
                     PostMessageOutcome posted = async_test::run_with_deadline(
                         t.runtime,
                         post_session_message(t.state, s, MessageBody{"forget it", {}, {}}));
                     EXPECT_TRUE(std::holds_alternative<MessageAccepted>(posted));
                     async_test::wait_until([&] { return t.dones(s) == "pending,completed"; },
                                            "the message's run");
                     std::vector<std::string> live = followed(rx);
                     EXPECT_EQ(live.empty() ? "" : live.front(), "tool_result error");
                     return s;
                   },
                   {"pending,completed", "completed", "", "", "", ""}},
                  {"approval sent on tool_pending once its call's time to live ran out",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     const std::filesystem::path& dir = t.state.config->data_dir;
                     Result<nlohmann::json> before = settings::read_settings_json(dir);
                     EXPECT_TRUE(before);
                     nlohmann::json short_ttl = before ? *before : nlohmann::json::object();
                     short_ttl["agent"] = {{"pending_ttl_seconds", 1}};
                     EXPECT_TRUE(settings::write_settings_file(dir, short_ttl));
                     auto past_ttl = [&]() -> awaitable<void> {
                       std::int64_t created = t.held_action(s).created_at_ms;
                       for (auto end = std::chrono::steady_clock::now() + async_test::kDeadline;
                            now_ms() <= created + 1000 && std::chrono::steady_clock::now() < end;) {
                         co_await sleep_for(std::chrono::milliseconds(10));
                       }
                     };
                     decide_on_tool_pending(t, s, ApprovalScope::kOnce, "pending,aborted", 410,
                                            past_ttl);
                     EXPECT_TRUE(settings::write_settings_file(dir, before ? *before : short_ttl));
                     EXPECT_EQ(t.scalar("SELECT status FROM pending_actions WHERE session_id = '" +
                                        s + "'"),
                               "expired");
                     return s;
                   },
                   {"pending,aborted", "aborted", "", "", "", ""}},
                  {"rejection sent on tool_pending is stamped when it is made",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     std::int64_t waited = 0;
                     auto wait_a_little = [&]() -> awaitable<void> {
                       std::int64_t from = now_ms();
                       while (now_ms() <= from + 20)
                         co_await sleep_for(std::chrono::milliseconds(5));
                       waited = now_ms();
                     };
                     decide_on_tool_pending(t, s, std::nullopt, "pending,aborted", 200,
                                            wait_a_little);
                     EXPECT_GE(
                         std::stoll(t.scalar("SELECT updated_at_ms FROM pending_actions WHERE "
                                             "session_id = '" +
                                             s + "'")),
                         waited);
                     return s;
                   },
                   {"pending,aborted", "aborted", "", "", "", ""}},
                  {"abort while a call is held and a run that ignores its cancel holds the slot",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     held_turn(t, s);
                     // The test's run holds the slot and never listens to its cancel.
                     SessionRunReservation reservation = t.take_slot(s);
                     Result<AbortOutcome> aborted =
                         async_test::run_with_deadline(t.runtime, abort_session(t.state, s));
                     EXPECT_TRUE(aborted && aborted->cancelled_running);
                     EXPECT_EQ(aborted ? aborted->rejected_pending : -1, 1);
                     // The abort did not wait for the run: it stored the session's end
                     // while the run still holds on.
                     EXPECT_EQ(t.dones(s), "pending,aborted");
                     // The run's close, when it comes, stores nothing.
                     t.close_completed(s, reservation);
                     return s;
                   },
                   {"pending,aborted", "aborted", "", "", "", ""}},
                  {"abort while the run's model call hangs",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     // The model answers nothing until its request is cut.
                     auto in_call = std::make_shared<std::atomic<bool>>(false);
                     t.planner->add(step_answering("done"));
                     t.planner->before_answer = [in_call](std::size_t) -> awaitable<void> {
                       struct Leaves {
                         std::atomic<bool>& in_call;
                         ~Leaves() { in_call = false; }
                       } leaves{*in_call};
                       *in_call = true;
                       co_await sleep_for(std::chrono::hours(1));
                     };
                     PostMessageOutcome posted = async_test::run_with_deadline(
                         t.runtime, post_session_message(t.state, s, MessageBody{"hello", {}, {}}));
                     EXPECT_TRUE(std::holds_alternative<MessageAccepted>(posted));
                     async_test::wait_until([&] { return in_call->load(); }, "the model call");
                     Result<AbortOutcome> aborted =
                         async_test::run_with_deadline(t.runtime, abort_session(t.state, s));
                     EXPECT_TRUE(aborted && aborted->cancelled_running);
                     // Stored by the abort itself, the model having answered nothing.
                     EXPECT_EQ(t.dones(s), "aborted");
                     EXPECT_EQ(t.scalar("SELECT status FROM sessions WHERE id = '" + s + "'"),
                               "aborted");
                     EXPECT_EQ(t.planner->requests.size(), 1u);
                     // The cut reaches the model call; the run stores nothing after.
                     async_test::wait_until([&] { return !in_call->load(); },
                                            "the model call's end");
                     return s;
                   },
                   {"aborted", "aborted", "", "", "", ""}},
                  {"a delete, then an abort, at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     abort_and_delete(t, s, /*abort_first=*/false);
                     return s;
                   },
                   {"", "NULL", "", "", "", ""}},
                  {"an abort, then a delete, at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     abort_and_delete(t, s, /*abort_first=*/true);
                     return s;
                   },
                   {"", "NULL", "", "", "", ""}},
                  {"a message to a new id that commits after a delete-all read the stored sessions",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     std::string fresh = s + "-new";
                     t.planner->add(step_answering("done"));
                     DeletedAll deleted;
                     // The delete-all has read the stored sessions and waits for the
                     // turn of s: the message to the new id commits and its run ends
                     // meanwhile.
                     auto message = [&] {
                       PostMessageOutcome posted = async_test::run_with_deadline(
                           t.runtime,
                           post_session_message(t.state, fresh, MessageBody{"hi", {}, {}}));
                       EXPECT_TRUE(std::holds_alternative<MessageAccepted>(posted));
                       async_test::wait_until([&] { return t.dones(fresh) == "completed"; },
                                              "the new session's run");
                     };
                     t.in_order(s, {deleting_all(t, deleted)}, message);
                     EXPECT_TRUE(deleted && *deleted);
                     EXPECT_FALSE(async_test::run_with_deadline(
                         t.runtime, is_session_deleted(t.state, fresh)));
                     EXPECT_EQ(t.scalar("SELECT count(*) FROM messages WHERE session_id = '" +
                                        fresh + "' AND role = 'user'"),
                               "1");
                     return fresh;
                   },
                   {"completed", "completed", "", "", "", ""}},
                  {"a session stored before this daemon started, then a delete-all, then a message",
                   [](RunnerEventsTest& t, const std::string& s) {
                     Result<DeleteAllOutcome> deleted =
                         async_test::run_with_deadline(t.runtime, delete_all_sessions(t.state));
                     EXPECT_TRUE(deleted && deleted->deleted >= 1);
                     EXPECT_EQ(t.scalar("SELECT count(*) FROM sessions WHERE id = '" + s + "'"),
                               "0");
                     // The delete-all took the session from the store but left no
                     // tombstone for a session of an earlier start: a message to it
                     // starts it anew, and is kept.
                     EXPECT_FALSE(
                         async_test::run_with_deadline(t.runtime, is_session_deleted(t.state, s)));
                     t.planner->add(step_answering("done"));
                     PostMessageOutcome posted = async_test::run_with_deadline(
                         t.runtime, post_session_message(t.state, s, MessageBody{"back?", {}, {}}));
                     EXPECT_TRUE(std::holds_alternative<MessageAccepted>(posted));
                     async_test::wait_until([&] { return t.dones(s) == "completed"; },
                                            "the new run");
                     EXPECT_EQ(t.scalar("SELECT count(*) FROM messages WHERE session_id = '" + s +
                                        "' AND role = 'user'"),
                               "1");
                     return s;
                   },
                   {"completed", "completed", "", "", "", ""}},
                  // The acts against the run's own writes. A write of a run an act
                  // ended stores nothing: no call leaves after the abort or the delete
                  // that ended its run was answered.
                  {"an abort right before a call's note",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return act_before(t, s, RunWrite::kCallNote, false, abort_now(t, s), 0);
                   },
                   {"aborted", "aborted", "", "", "", ""}},
                  {"a delete right before a call's note",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return act_before(t, s, RunWrite::kCallNote, false, delete_now(t, s), 0);
                   },
                   {"", "NULL", "", "", "", ""}},
                  {"a delete-all right before a call's note",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return act_before(t, s, RunWrite::kCallNote, false, delete_all_now(t, s), 1);
                   },
                   {"completed", "completed", "", "", "", ""}},
                  {"a message right before a call's note",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return act_before(t, s, RunWrite::kCallNote, false, post_now(t, s), 1);
                   },
                   {"completed", "completed", "", "", "", ""}},
                  {"an abort right before the event batch telling a call",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return act_before(t, s, RunWrite::kEventBatch, false, abort_now(t, s), 1);
                   },
                   {"aborted", "aborted", "", "", "", ""}},
                  {"a delete right before the event batch telling a call",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return act_before(t, s, RunWrite::kEventBatch, false, delete_now(t, s), 1);
                   },
                   {"", "NULL", "", "", "", ""}},
                  // The call came back: the act that ended the run audits and answers
                  // it, the run's own record of it is dropped.
                  {"an abort right before a step's commit",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return act_before(t, s, RunWrite::kStep, false, abort_now(t, s), 1);
                   },
                   {"aborted", "aborted", "", "", "", ""}},
                  {"a delete right before a step's commit",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return act_before(t, s, RunWrite::kStep, false, delete_now(t, s), 1);
                   },
                   {"", "NULL", "", "", "", ""}},
                  {"a delete-all right before a step's commit",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return act_before(t, s, RunWrite::kStep, false, delete_all_now(t, s), 1);
                   },
                   {"completed", "completed", "", "", "", ""}},
                  {"a message right before a step's commit",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return act_before(t, s, RunWrite::kStep, false, post_now(t, s), 1);
                   },
                   {"completed", "completed", "", "", "", ""}},
                  {"an abort after a step's commit, in the next model request",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     script_search_then_answer(*t.planner);
                     t.planner->on_request = [&t, s](std::size_t request) {
                       if (request != 2) return;
                       Result<AbortOutcome> aborted = t.meanwhile(abort_session(t.state, s));
                       EXPECT_TRUE(aborted && aborted->cancelled_running);
                     };
                     chat::SessionToolPolicy policy;
                     policy.capabilities = {memory_search()};
                     t.run_turn(s, std::move(policy));
                     return s;
                   },
                   {"aborted", "aborted", "", "", "", ""}},
                  // Nothing is held for a run an act ended: no call is left approvable.
                  {"an abort right before the held-call commit",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return act_before(t, s, RunWrite::kHeldCalls, true, abort_now(t, s), 0);
                   },
                   {"aborted", "aborted", "", "", "", ""}},
                  {"a delete right before the held-call commit",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return act_before(t, s, RunWrite::kHeldCalls, true, delete_now(t, s), 0);
                   },
                   {"", "NULL", "", "", "", ""}},
                  {"a delete-all right before the held-call commit",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return act_before(t, s, RunWrite::kHeldCalls, true, delete_all_now(t, s), 0);
                   },
                   {"pending", "pending", "c1", "c1", "", ""}},
                  {"a message right before the held-call commit",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return act_before(t, s, RunWrite::kHeldCalls, true, post_now(t, s), 0);
                   },
                   {"pending", "pending", "c1", "c1", "", ""}},
                  {"an abort right before the reflection of a run that ran a call",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return act_before(t, s, RunWrite::kReflection, false, abort_now(t, s), 1);
                   },
                   {"aborted", "aborted", "", "", "", ""}},
                  {"a delete right before the reflection of a run that ran a call",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     return act_before(t, s, RunWrite::kReflection, false, delete_now(t, s), 1);
                   },
                   {"", "NULL", "", "", "", ""}},
                  {"an abort while the run that held a call writes its reflection",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     Aborted aborted;
                     act_at_reflection(t, s, aborting(t, s, aborted));
                     EXPECT_TRUE(aborted && *aborted);
                     return s;
                   },
                   // The reflection comes before the held call's commit, which is the
                   // run's close: the abort's end is the session's only one.
                   {"aborted", "aborted", "", "", "", ""}},
                  {"a delete while the run that held a call writes its reflection",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     Deleted deleted;
                     act_at_reflection(t, s, deleting(t, s, deleted));
                     EXPECT_TRUE(deleted && *deleted && (*deleted)->deleted);
                     return s;
                   },
                   {"", "NULL", "", "", "", ""}},
                  {"a delete while the run's call waits for its host",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     records::Capability widget = chat::testing::capability(
                         "widget_get_state", records::CapabilityRisk::kRead,
                         records::ExecutionPolicy::kAuto);
                     widget.connector_id = "client_host";
                     widget.execution_class = records::ToolOwnershipClass::kFrontendLocal;
                     t.planner->add(
                         step_calling("widget_get_state", "w1", nlohmann::json::object()));
                     auto ended = std::make_shared<std::atomic<bool>>(false);
                     auto turn = [](AppState state, std::string session, chat::TurnInput input,
                                    std::shared_ptr<std::atomic<bool>> done) -> awaitable<void> {
                       auto reserved = co_await reserve_session_run(state, session);
                       co_await run_reserved_turn(
                           state, session, std::move(input),
                           std::get<SessionRunReservation>(std::move(reserved)));
                       *done = true;
                     };
                     chat::TurnInput input;
                     input.message = "what does the chart show";
                     input.policy.capabilities = {widget};
                     input.planner = t.planner;
                     input.strategy = chat::TurnStrategy::kAgentic;
                     input.settings = turn_settings(t.state);
                     t.runtime.spawn(turn(t.state, s, std::move(input), ended), "host call turn");
                     async_test::wait_until(
                         [&] {
                           std::optional<ClientHostEntry> desk = async_test::run_with_deadline(
                               t.runtime, t.state.hosts->host("desk"));
                           return desk && std::any_of(desk->pending_tool_calls.begin(),
                                                      desk->pending_tool_calls.end(),
                                                      [&](const HostToolCallLease& c) {
                                                        return c.session_id == s;
                                                      });
                         },
                         "the call queued for the host");
                     // The delete withdraws the call and audits it once; the run, cut
                     // short, stores nothing more.
                     Result<DeleteOutcome> deleted =
                         async_test::run_with_deadline(t.runtime, delete_session(t.state, s));
                     EXPECT_TRUE(deleted && deleted->deleted && deleted->cancelled_running);
                     async_test::wait_until([&] { return ended->load(); }, "the run's end");
                     async_test::run_with_deadline(t.runtime, write_queued_tool_audits(t.state));
                     EXPECT_EQ(t.scalar("SELECT count(*) FROM audit WHERE stream = 'tool_call' AND "
                                        "json_extract(payload_json, '$.session_id') = '" +
                                        s + "'"),
                               "1");
                     return s;
                   },
                   {"", "NULL", "", "", "", ""}},
                  // Three acts at once.
                  {"an approval, a rejection and an abort of one held call at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     held_turn(t, s);
                     const std::string id = t.held_action(s).id;
                     EXPECT_EQ(at_once(t, s,
                                       {deciding(id, ApprovalScope::kOnce),
                                        deciding(id, std::nullopt), abort}),
                               "200,404,200");
                     async_test::wait_until([&] { return t.dones(s) == "pending,aborted"; },
                                            "the end");
                     return s;
                   },
                   {"pending,aborted", "aborted", "", "", "", ""}},
                  {"a rejection, an approval and an abort of one held call at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     held_turn(t, s);
                     const std::string id = t.held_action(s).id;
                     EXPECT_EQ(at_once(t, s,
                                       {deciding(id, std::nullopt),
                                        deciding(id, ApprovalScope::kOnce), abort}),
                               "200,404,200");
                     return s;
                   },
                   {"pending,aborted", "aborted", "", "", "", ""}},
                  {"an abort, an approval and a rejection of one held call at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     held_turn(t, s);
                     const std::string id = t.held_action(s).id;
                     EXPECT_EQ(at_once(t, s,
                                       {abort, deciding(id, ApprovalScope::kOnce),
                                        deciding(id, std::nullopt)}),
                               "200,404,404");
                     return s;
                   },
                   {"pending,aborted", "aborted", "", "", "", ""}},
                  {"a message, a delete and an abort at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     t.planner->add(step_answering("done"));
                     EXPECT_EQ(at_once(t, s, {post, delete_it, abort}), "202,200,200");
                     return s;
                   },
                   {"", "NULL", "", "", "", ""}},
                  {"a delete, a message and an abort at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     EXPECT_EQ(at_once(t, s, {delete_it, post, abort}), "200,404,200");
                     EXPECT_TRUE(t.planner->requests.empty());
                     return s;
                   },
                   {"", "NULL", "", "", "", ""}},
                  {"an abort, a message and a delete of a waiting session at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     held_turn(t, s);
                     t.planner->add(step_answering("done"));
                     EXPECT_EQ(at_once(t, s, {abort, post, delete_it}), "200,202,200");
                     return s;
                   },
                   {"", "NULL", "", "", "", ""}},
                  // A delete or a delete-all and a decision at once.
                  {"an approval (always), then a delete, at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     decision_and_delete(t, s, /*approve=*/true, /*decision_first=*/true,
                                         /*all=*/false);
                     return s;
                   },
                   {"", "NULL", "", "", "", ""}},
                  {"a delete, then an approval (always), at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     decision_and_delete(t, s, /*approve=*/true, /*decision_first=*/false,
                                         /*all=*/false);
                     return s;
                   },
                   {"", "NULL", "", "", "", ""}},
                  {"a rejection, then a delete, at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     decision_and_delete(t, s, /*approve=*/false, /*decision_first=*/true,
                                         /*all=*/false);
                     return s;
                   },
                   {"", "NULL", "", "", "", ""}},
                  {"an approval (always), then a delete-all, at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     decision_and_delete(t, s, /*approve=*/true, /*decision_first=*/true,
                                         /*all=*/true);
                     return s;
                   },
                   {"pending,completed", "completed", "", "", "", ""}},
                  {"a delete-all, then an approval (always), at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     decision_and_delete(t, s, /*approve=*/true, /*decision_first=*/false,
                                         /*all=*/true);
                     return s;
                   },
                   {"", "NULL", "", "", "", ""}},
                  {"a rejection, then a delete-all, at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     decision_and_delete(t, s, /*approve=*/false, /*decision_first=*/true,
                                         /*all=*/true);
                     return s;
                   },
                   {"", "NULL", "", "", "", ""}},
                  {"a delete-all, then a rejection, at once",
                   [&](RunnerEventsTest& t, const std::string& s) {
                     decision_and_delete(t, s, /*approve=*/false, /*decision_first=*/false,
                                         /*all=*/true);
                     return s;
                   },
                   {"", "NULL", "", "", "", ""}},
              };
  register_desk_host();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string session = "r-" + std::to_string(&c - cases);
    daemon::testing::add_session_row(state, session);
    planner->clear();
    planner->requests.clear();
    planner->on_request = nullptr;
    std::string ran = c.run(*this, session);
    planner->on_request = nullptr;
    planner->before_answer = nullptr;
    Kept got = kept(ran);
    EXPECT_EQ(got.dones, c.want.dones);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.approvable, c.want.approvable);
    EXPECT_EQ(got.unanswered, c.want.unanswered);
    EXPECT_EQ(got.unseen, c.want.unseen);
    EXPECT_EQ(got.host_calls, c.want.host_calls);
    // Every call that left was answered and audited by the act or the close
    // that ended its run: none is left noted out, which the next start
    // would answer and audit after the session's end.
    EXPECT_EQ(scalar("SELECT count(*) FROM calls_out WHERE session_id = '" + ran + "'"), "0");
    // Nothing is stored after the session's last `done`.
    EXPECT_EQ(scalar("SELECT count(*) FROM session_events WHERE session_id = '" + ran +
                     "' AND seq > (SELECT COALESCE(max(seq), 0) FROM session_events WHERE "
                     "session_id = '" +
                     ran + "' AND json_extract(event_json, '$.type') = 'done')"),
              "0");
  }
}

// Each write a run makes beside its steps (a reflection memory, the
// write-back of a call, written with the run's next step, the full text of a
// shortened result) is a write of the run: made while the run is its
// session's current run, nothing once an abort or a delete ended it.
TEST_F(RunnerEventsTest, ARunAnotherActEndedWritesNoMemoryAndNoFile) {
  using End = std::function<awaitable<bool>(AppState, std::string)>;
  struct Case {
    std::string session;
    End end;  // what ends the run first, if anything
  };
  const Case cases[] = {
      {"current", nullptr},
      {"aborted",
       [](AppState st, std::string s) -> awaitable<bool> {
         Result<AbortOutcome> aborted = co_await abort_session(st, s);
         co_return aborted && aborted->cancelled_running;
       }},
      {"deleted",
       [](AppState st, std::string s) -> awaitable<bool> {
         Result<DeleteOutcome> deleted = co_await delete_session(st, s);
         co_return deleted && deleted->deleted;
       }},
  };
  auto note = [](const std::string& what, const std::string& session) {
    memory::MemoryRecordInput record;
    record.namespace_ = "notes";
    record.content = what + " of " + session;
    return record;
  };
  for (const Case& c : cases) {
    const std::string& s = c.session;
    SCOPED_TRACE(s);
    daemon::testing::add_session_row(state, s);
    SessionRunReservation reservation = take_slot(s);
    auto ports = std::make_shared<DaemonTurnPorts>(state, s, nullptr, &reservation);
    if (c.end) {
      EXPECT_TRUE(async_test::run_with_deadline(runtime, c.end(state, s)));
    }
    auto memories = [&]() -> awaitable<std::string> {
      co_return co_await state.memory->with_store([&s](const memory::MemoryStore& store) {
        std::vector<std::string> contents;
        for (const memory::MemoryEntry& entry : store.entries) {
          if (entry.content.ends_with(" of " + s)) contents.push_back(entry.content);
        }
        std::sort(contents.begin(), contents.end());
        std::string joined;
        for (const std::string& content : contents) joined += content + ";";
        return joined;
      });
    };
    std::optional<std::string> kept;
    auto writes = [&]() -> awaitable<void> {
      std::vector<memory::MemoryRecordInput> reflection{note("reflection", s)};
      co_await ports->store_reflection(std::move(reflection));
      kept = co_await ports->keep_full_result(s, "c1", "memory_search", "the whole result");
      // The write-back is held until the run's next step, which writes it.
      ports->write_memory(note("write-back", s));
      EXPECT_EQ(static_cast<bool>(co_await ports->store_call_records()), !c.end);
    };
    async_test::run_with_deadline(runtime, writes());
    const bool current = !c.end;
    EXPECT_EQ(async_test::run_with_deadline(runtime, memories()),
              current ? "reflection of current;write-back of current;" : "");
    EXPECT_EQ(kept.has_value(), current);
    EXPECT_EQ(std::filesystem::exists(state.config->data_dir / kToolResultsDir / s), current);
    async_test::run_with_deadline(runtime, reservation.release());
  }
}

// A run whose close the store refuses tells its live followers its end;
// the session is owed that end, stored once the store takes it by the
// retry that follows the refusal after a second, while the run keeps the
// session's slot (a message meanwhile is refused busy, and drops nothing),
// also for the close of the run an abort cancelled when the abort's own
// commit failed too. Each stored ending is the one followers were told, with its `seq`,
// and the status it says.
TEST_F(RunnerEventsTest, ACloseTheStoreRefusedIsStoredOnceTheStoreTakesIt) {
  const std::string refuse_close =
      std::string(
          "CREATE TRIGGER refuse_close BEFORE INSERT ON session_events WHEN "
          "json_extract(NEW.event_json, '$.type') = 'done' BEGIN SELECT RAISE(ABORT, '") +
      kDiskFull + "'); END";
  struct Case {
    std::string name;
    // Ends the session's run with its close refused; then, with the store
    // taking writes again, what brings the owed end in.
    std::function<void(RunnerEventsTest&, const std::string&)> refused;
    std::function<void(RunnerEventsTest&, const std::string&)> then;
    std::string dones;
    std::string status;
  };
  auto answered_turn = [](RunnerEventsTest& t, const std::string& s) {
    t.planner->add(step_answering("done"));
    EXPECT_EQ(t.run_turn(s, {}).back(), "done completed");
  };
  const Case cases[] = {
      {"a message while it is owed", answered_turn,
       [](RunnerEventsTest& t, const std::string& s) {
         // The run that owes its close keeps the session: a message waits
         // for its retry, which no act drops.
         PostMessageOutcome busy = async_test::run_with_deadline(
             t.runtime, post_session_message(t.state, s, MessageBody{"more", {}, {}}));
         EXPECT_TRUE(std::holds_alternative<SessionBusy>(busy));
         async_test::wait_until([&] { return t.dones(s) == "completed"; }, "the retry");
         async_test::wait_until([&] { return !t.has_run(s); }, "the retry's release");
         t.planner->add(step_answering("again"));
         PostMessageOutcome posted = async_test::run_with_deadline(
             t.runtime, post_session_message(t.state, s, MessageBody{"more", {}, {}}));
         EXPECT_TRUE(std::holds_alternative<MessageAccepted>(posted));
         async_test::wait_until([&] { return t.dones(s) == "completed,completed"; },
                                "the message's run");
       },
       "completed,completed", "completed"},
      {"the retry", answered_turn,
       [](RunnerEventsTest& t, const std::string& s) {
         async_test::wait_until([&] { return t.dones(s) == "completed"; }, "the retry");
       },
       "completed", "completed"},
      {"a failed abort's run",
       [](RunnerEventsTest& t, const std::string& s) {
         // The run waits in its model call; the abort's commit fails, and it
         // cancels the run, whose own close is refused too.
         auto in_call = std::make_shared<std::atomic<bool>>(false);
         t.planner->before_answer = [in_call](std::size_t) -> awaitable<void> {
           *in_call = true;
           co_await sleep_for(std::chrono::hours(1));
         };
         t.planner->add(step_answering("never"));
         PostMessageOutcome posted = async_test::run_with_deadline(
             t.runtime, post_session_message(t.state, s, MessageBody{"hello", {}, {}}));
         EXPECT_TRUE(std::holds_alternative<MessageAccepted>(posted));
         async_test::wait_until([&] { return in_call->load(); }, "the run's model call");
         korvend::testing::LogCapture log;
         {
           korvend::testing::SqliteWriteFault full(korvend::testing::WriteFaultOptions{});
           EXPECT_FALSE(async_test::run_with_deadline(t.runtime, abort_session(t.state, s)));
         }
         // The cancelled run's close is refused too; the run keeps the
         // session for its retry.
         async_test::wait_until(
             [&] {
               for (const std::string& line :
                    log.lines_with("failed to persist the events that close a run")) {
                 if (line.find(s) != std::string::npos) return true;
               }
               return false;
             },
             "the cancelled run's close");
         EXPECT_TRUE(t.has_run(s));
         t.planner->before_answer = nullptr;
         EXPECT_EQ(t.dones(s), "");
       },
       [](RunnerEventsTest& t, const std::string& s) {
         async_test::wait_until([&] { return t.dones(s) == "aborted"; }, "the retry");
       },
       "aborted", "aborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s = "oc-" + std::to_string(&c - cases);
    daemon::testing::add_session_row(state, s);
    trigger(*this, refuse_close);
    c.refused(*this, s);
    trigger(*this, "DROP TRIGGER refuse_close");
    c.then(*this, s);
    Kept got = kept(s);
    EXPECT_EQ(got.dones, c.dones);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.unanswered, "");
    // Nothing is owed any more: the run that owed its close freed the slot.
    EXPECT_FALSE(has_run(s));
  }
}

// A run's close drops the notes of its own calls and no other: a note
// another run left in the session (one a stop cut short, here written
// directly) stays for whoever settles it, and start-up audits and answers
// it then.
TEST_F(RunnerEventsTest, ARunsCloseDropsItsOwnNotesOnly) {
  const std::string s = "own-notes";
  daemon::testing::add_session_row(state, s);
  ASSERT_TRUE(store::with_open_store(state.store, [&](store::OpenStore& open) {
    return store::note_call_out(
        open, store::CallOut{s, "earlier", "memory", "memory_search", kQuery, "chat", now_ms()});
  }));
  script_search_then_answer(*planner);
  chat::SessionToolPolicy policy;
  policy.capabilities = {memory_search()};
  EXPECT_EQ(run_turn(s, std::move(policy)).back(), "done completed");
  EXPECT_EQ(
      scalar("SELECT group_concat(tool_call_id) FROM calls_out WHERE session_id = '" + s + "'"),
      "earlier");
  // Start-up's settlement of the calls out, on this store.
  settle_calls_out(state);
  EXPECT_EQ(scalar("SELECT count(*) FROM calls_out"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE session_id = '" + s +
                   "' AND role = 'tool' AND tool_call_id = 'earlier'"),
            "1");
}

// A call noted out before an act's hold and queued at a client host after
// it (the queueing was under way when the act took its step) is audited
// once: by the act's settlement, as a call that may have run; the withdrawal
// after the commit takes it out of the queue without a second record.
TEST_F(RunnerEventsTest, ACallQueuedAfterTheActsHoldKeepsTheActsOneRecord) {
  register_desk_host();
  for (const std::string act : {"abort", "delete"}) {
    SCOPED_TRACE(act);
    const std::string s = "late-" + act;
    daemon::testing::add_session_row(state, s);
    ASSERT_TRUE(store::with_open_store(state.store, [&](store::OpenStore& open) {
      return store::note_call_out(open, store::CallOut{s, "h1", "client_host", "widget_get_state",
                                                       nlohmann::json::object(), "chat", now_ms()});
    }));
    auto settle_then_queue = [&]() -> awaitable<void> {
      auto step = [&]() -> awaitable<void> {
        EndingSettlement settled = co_await settle_session_calls_out(state, s, act);
        EXPECT_TRUE(settled.listed);
        // The call reaches the host's queue after the hold was taken.
        EXPECT_TRUE(co_await queue_host_call_in(state, s, "h1"));
        auto commit = [&](store::OpenStore& open) -> Status {
          Result<store::Transaction> tx = store::Transaction::begin(open.conn);
          if (!tx) return fail(tx.error());
          if (Status stored = settled.settlement.audits->store(open); !stored) return stored;
          return tx->commit();
        };
        EXPECT_TRUE(co_await store::run_short_write(state.store, std::move(commit)));
        co_await withdraw_settled_calls(state, s, settled.settlement);
      };
      co_await in_session_step(state, s, std::move(step));
    };
    async_test::run_with_deadline(runtime, settle_then_queue());
    EXPECT_EQ(scalar("SELECT group_concat(json_extract(payload_json, '$.result_status')) FROM "
                     "audit WHERE stream = 'tool_call' AND "
                     "json_extract(payload_json, '$.session_id') = '" +
                     s + "'"),
              "error");
    EXPECT_EQ(kept(s).host_calls, "");
  }
}

// Abort, delete, delete-all and a cancelled run's close withdraw a
// session's calls queued for a client host, each call's record stored in
// the act's commit, whatever happens to the journal: a line that cannot be
// written is owed, the act answers its success, and the line follows the
// next commit of a record once the journal takes writes again.
TEST_F(RunnerEventsTest, AWithdrawnHostCallKeepsItsRecordWhenItsJournalLineIsOwed) {
  using Act = std::function<void(RunnerEventsTest&, const std::string&)>;
  struct Case {
    std::string name;
    Act act;
  };
  const Case cases[] = {
      {"abort",
       [](RunnerEventsTest& t, const std::string& s) {
         EXPECT_TRUE(async_test::run_with_deadline(t.runtime, abort_session(t.state, s)));
       }},
      {"delete",
       [](RunnerEventsTest& t, const std::string& s) {
         Result<DeleteOutcome> out =
             async_test::run_with_deadline(t.runtime, delete_session(t.state, s));
         EXPECT_TRUE(out && out->deleted);
       }},
      {"delete all",
       [](RunnerEventsTest& t, const std::string&) {
         Result<DeleteAllOutcome> out =
             async_test::run_with_deadline(t.runtime, delete_all_sessions(t.state));
         EXPECT_TRUE(out && out->deleted >= 1 && out->failed.empty());
       }},
      {"a cancelled run's close",
       [](RunnerEventsTest& t, const std::string& s) {
         auto close = [&]() -> awaitable<void> {
           auto reserved = co_await reserve_session_run(t.state, s);
           auto& reservation = std::get<SessionRunReservation>(reserved);
           EXPECT_TRUE(co_await cancel_session_run(t.state, s));
           SessionClosing closing;
           closing.end.done = chat::DoneStatus::kAborted;
           closing.reservation = &reservation;
           EXPECT_TRUE(co_await close_session_run(t.state, s, std::move(closing)));
           co_await reservation.release();
         };
         async_test::run_with_deadline(t.runtime, close());
         // Nothing of the run is missing.
         EXPECT_EQ(t.scalar("SELECT count(*) FROM session_events WHERE session_id = '" + s +
                            "' AND json_extract(event_json, '$.content') LIKE "
                            "'run record incomplete: %'"),
                   "0");
       }},
  };
  register_desk_host();
  auto lines_of = [this](const std::string& session) {
    std::size_t n = 0;
    for (const std::string& line : korvend::testing::read_lines(state.config->tool_audit_path)) {
      if (line.find("\"" + session + "\"") != std::string::npos) ++n;
    }
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string session = "w-" + std::to_string(&c - cases);
    daemon::testing::add_session_row(state, session);
    queue_host_call(session, "h1");
    {
      korvend::testing::FileWriteFault full(
          korvend::testing::WriteFaultOptions{.path_part = "tool_calls"});
      c.act(*this, session);
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE stream = 'tool_call' AND "
                     "json_extract(payload_json, '$.session_id') = '" +
                     session + "'"),
              "1");
    EXPECT_EQ(lines_of(session), 0u);
    // Withdrawn all the same: no host is handed it.
    EXPECT_EQ(kept(session).host_calls, "");
    // The next record's commit writes the owed line first.
    tools::ToolCallRequest other;
    other.session_id = "other-" + session;
    other.connector_id = "memory";
    other.tool_name = "memory_search";
    EXPECT_TRUE(async_test::run_with_deadline(
        runtime, write_tool_audit_record(
                     state, build_answered_call_record(other, kSourceChat,
                                                       records::ToolResultStatus::kError, "x"))));
    EXPECT_EQ(lines_of(session), 1u);
    EXPECT_EQ(lines_of(other.session_id), 1u);
  }
}

// The audit record a call must have when its history answer is `answer`:
// a call withdrawn before a host took it never ran (denied, with the
// withdrawal named in its answer); any other call the run lost allowed,
// ended in an error when it may have run and "denied" when it did not, its
// result the answer itself.
struct AuditedCall {
  std::string decision;
  std::string deny_reason;  // empty: none
  std::string result_status;
  std::string result_digest;  // empty: not checked
  bool operator==(const AuditedCall&) const = default;
};
void PrintTo(const AuditedCall& a, std::ostream* os) {
  *os << a.decision << " [" << a.deny_reason << "] " << a.result_status << " " << a.result_digest;
}

AuditedCall audit_for_answer(const std::string& answer) {
  const std::string withdrawn = std::string(kHostCallWithdrawn) + ": ";
  if (std::size_t at = answer.find(withdrawn); at != std::string::npos) {
    return {"deny", answer.substr(at), "error", ""};
  }
  const bool may_have_run = answer.ends_with(kMayHaveRunText);
  return {"allow", "", may_have_run ? "error" : "denied",
          json_digest(nlohmann::json{{"error", answer}})};
}

// Every call that reaches a decision has one audit record (in the chain
// and in the journal), and it says what the call's answer in the history
// says. A client host call a host took (on its stream or in a poll) when
// its run was aborted or the kill switch armed may have run; one still
// queued for its host is withdrawn and never ran; an approved call whose
// resume an abort or the kill switch stopped at the instant of its approval
// never ran, and one a host took may have run.
TEST_F(RunnerEventsTest, EachCallsAuditRecordSaysWhatItsHistoryAnswerSays) {
  const std::string may_have_run = kMayHaveRunText;
  auto widget = [](bool held) {
    records::Capability c = chat::testing::capability(
        "widget_get_state", held ? records::CapabilityRisk::kWrite : records::CapabilityRisk::kRead,
        held ? records::ExecutionPolicy::kConfirm : records::ExecutionPolicy::kAuto);
    c.connector_id = "client_host";
    c.execution_class = records::ToolOwnershipClass::kFrontendLocal;
    return c;
  };
  // Waits until the desk host has the session's call queued.
  auto queued = [](RunnerEventsTest& t, const std::string& s) {
    async_test::wait_until(
        [&] {
          std::optional<ClientHostEntry> desk =
              async_test::run_with_deadline(t.runtime, t.state.hosts->host("desk"));
          return desk &&
                 std::any_of(desk->pending_tool_calls.begin(), desk->pending_tool_calls.end(),
                             [&](const HostToolCallLease& c) { return c.session_id == s; });
        },
        "the call queued for the host");
  };
  // The host polls: it takes the calls queued for it.
  auto take = [](RunnerEventsTest& t) {
    std::optional<std::vector<HostToolCallLease>> taken =
        async_test::run_with_deadline(t.runtime, t.state.hosts->lease("desk"));
    EXPECT_TRUE(taken && !taken->empty());
  };
  // A message's run whose model calls the host's widget tool, left waiting
  // for the host.
  auto host_call_turn = [&](RunnerEventsTest& t, const std::string& s) {
    t.planner->add(step_calling("widget_get_state", "w1", nlohmann::json::object()));
    chat::TurnInput input;
    input.message = "what does the chart show";
    input.policy.capabilities = {widget(false)};
    input.planner = t.planner;
    input.strategy = chat::TurnStrategy::kAgentic;
    input.settings = turn_settings(t.state);
    auto turn = [](AppState st, std::string session, chat::TurnInput in) -> awaitable<void> {
      auto reserved = co_await reserve_session_run(st, session);
      co_await run_reserved_turn(st, session, std::move(in),
                                 std::get<SessionRunReservation>(std::move(reserved)));
    };
    t.runtime.spawn(turn(t.state, s, std::move(input)), "host call turn");
    queued(t, s);
  };
  // A turn that holds the host's widget call for approval, then the
  // approval, whose resume is left waiting for the host.
  auto approved_host_call = [&](RunnerEventsTest& t, const std::string& s) {
    t.planner->add(step_calling("widget_get_state", "w1", nlohmann::json::object()));
    chat::SessionToolPolicy held;
    held.capabilities = {widget(true)};
    t.run_turn(s, std::move(held));
    EXPECT_EQ(t.approve_status(s, "w1", nullptr), 200);
    queued(t, s);
  };
  auto abort = [](RunnerEventsTest& t, const std::string& s) {
    EXPECT_TRUE(async_test::run_with_deadline(t.runtime, abort_session(t.state, s)));
  };
  auto arm_until = [](RunnerEventsTest& t, const std::string& s, const std::string& dones) {
    (void)async_test::run_with_deadline(
        t.runtime, arm_kill_switch(t.state, std::string("market closed"), now_ms()));
    async_test::wait_until([&] { return t.dones(s) == dones; }, "the run's end");
    (void)async_test::run_with_deadline(t.runtime, disarm_kill_switch(t.state));
  };
  auto held_search = [](RunnerEventsTest& t, const std::string& s) {
    t.planner->add(step_calling("memory_search", "w1", kQuery));
    chat::SessionToolPolicy held;
    held.capabilities = {memory_search(/*held=*/true)};
    t.run_turn(s, std::move(held));
  };
  // The held search approved as the kill switch is armed: the approval
  // waits in the session's queue while the switch is armed.
  auto approve_as_armed = [&](RunnerEventsTest& t, const std::string& s) {
    held_search(t, s);
    int approved = 0;
    auto arm = [&] {
      (void)async_test::run_with_deadline(
          t.runtime, arm_kill_switch(t.state, std::string("market closed"), now_ms()));
    };
    t.in_order(s, {[&]() -> awaitable<void> {
                 const std::string id = t.held_action(s).id;
                 approved =
                     (co_await resolve_pending_action(t.state, id, ApprovalScope::kOnce)).status;
               }},
               arm);
    EXPECT_EQ(approved, 200);
    async_test::wait_until([&] { return t.dones(s) == "pending,aborted"; }, "the resume's end");
    (void)async_test::run_with_deadline(t.runtime, disarm_kill_switch(t.state));
  };
  struct Row {
    std::string name;
    std::function<void(RunnerEventsTest&, const std::string&)> run;
    std::string answer;  // the history's answer of the call "w1"
  };
  const std::vector<Row> rows = {
      {"a host took the call, then an abort",
       [&](RunnerEventsTest& t, const std::string& s) {
         host_call_turn(t, s);
         take(t);
         abort(t, s);
       },
       "session aborted: " + may_have_run},
      {"a host took the call, then the kill switch",
       [&](RunnerEventsTest& t, const std::string& s) {
         host_call_turn(t, s);
         take(t);
         arm_until(t, s, "aborted");
       },
       "session aborted: " + may_have_run},
      {"the call still queued, then an abort",
       [&](RunnerEventsTest& t, const std::string& s) {
         host_call_turn(t, s);
         abort(t, s);
       },
       "client_host_call_withdrawn: session aborted"},
      {"the call still queued, then the kill switch",
       [&](RunnerEventsTest& t, const std::string& s) {
         host_call_turn(t, s);
         arm_until(t, s, "aborted");
       },
       "client_host_call_withdrawn: session aborted"},
      {"an approved call a host took, then an abort",
       [&](RunnerEventsTest& t, const std::string& s) {
         approved_host_call(t, s);
         take(t);
         abort(t, s);
       },
       "resume interrupted: session aborted: " + may_have_run},
      {"an approved call still queued, then an abort",
       [&](RunnerEventsTest& t, const std::string& s) {
         approved_host_call(t, s);
         abort(t, s);
       },
       "resume interrupted: client_host_call_withdrawn: session aborted"},
      {"an approval, then an abort, at the same instant",
       [&](RunnerEventsTest& t, const std::string& s) {
         held_search(t, s);
         int approved = 0;
         t.in_order(
             s, {[&]() -> awaitable<void> {
                   const std::string id = t.held_action(s).id;
                   approved =
                       (co_await resolve_pending_action(t.state, id, ApprovalScope::kOnce)).status;
                 },
                 [&]() -> awaitable<void> { EXPECT_TRUE(co_await abort_session(t.state, s)); }});
         EXPECT_EQ(approved, 200);
         EXPECT_EQ(t.dones(s), "pending,aborted");
       },
       "resume interrupted: session aborted"},
      {"an approval at the instant of arming",
       [&](RunnerEventsTest& t, const std::string& s) { approve_as_armed(t, s); },
       "resume interrupted: kill switch engaged"},
  };
  register_desk_host();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string s = "audited-" + std::to_string(&row - rows.data());
    daemon::testing::add_session_row(state, s);
    planner->clear();
    row.run(*this, s);
    // Every audit write of the run is done once its `done` is stored.
    async_test::run_with_deadline(runtime, write_queued_tool_audits(state));
    const std::string answer = scalar(
        "SELECT COALESCE(json_extract(content_json, '$.error'), content_json) FROM messages "
        "WHERE session_id = '" +
        s + "' AND role = 'tool' AND tool_call_id = 'w1'");
    EXPECT_EQ(answer, row.answer);
    // The session's one audited call, in the chain and in the journal.
    EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE stream = 'tool_call' AND "
                     "json_extract(payload_json, '$.session_id') = '" +
                     s + "'"),
              "1");
    std::vector<nlohmann::json> journaled;
    std::ifstream journal(state.config->tool_audit_path);
    for (std::string line; std::getline(journal, line);) {
      nlohmann::json record = nlohmann::json::parse(line);
      if (record["session_id"] == s) journaled.push_back(std::move(record));
    }
    ASSERT_EQ(journaled.size(), 1u);
    const nlohmann::json& record = journaled.front();
    AuditedCall want = audit_for_answer(answer);
    AuditedCall got{record.value("decision", ""), record.value("deny_reason", ""),
                    record.value("result_status", ""),
                    want.result_digest.empty() ? "" : record.value("result_digest", "")};
    EXPECT_EQ(got, want);
    // No approved call is left marked as running.
    EXPECT_EQ(scalar("SELECT COALESCE(group_concat(status), '') FROM pending_actions WHERE "
                     "session_id = '" +
                     s + "' AND status IN ('approved', 'executing')"),
              "");
    // No host is handed the call any more.
    EXPECT_EQ(kept(s).host_calls, "");
  }
}

// What the store and the hosts keep of a session's settled calls: its
// events, status, tombstone, audit chain rows and journal lines, and its
// calls queued for the desk host (without handing them out).
struct ActTraces {
  std::string events;         // the types of its stored events
  std::string status;         // its stored status ("NULL": no row)
  bool deleted = false;       // its tombstone
  std::string chained;        // its tool-call chain rows: decision/result status, in order
  std::size_t journaled = 0;  // its tool-call journal lines
  std::string queued;         // its calls queued for a host, "id:taken"
  bool held = false;          // a hold on its queued calls lives
  bool operator==(const ActTraces&) const = default;
};
void PrintTo(const ActTraces& t, std::ostream* os) {
  *os << "events=" << t.events << " status=" << t.status << " deleted=" << t.deleted
      << " chained=" << t.chained << " journaled=" << t.journaled << " queued=" << t.queued
      << " held=" << t.held;
}

class ActCommitTest : public RunnerEventsTest {
 protected:
  ActTraces traces(const std::string& s) {
    ActTraces out;
    out.events = stored_types(s);
    out.status = scalar("SELECT status FROM sessions WHERE id = '" + s + "'");
    out.deleted = async_test::run_with_deadline(runtime, is_session_deleted(state, s));
    out.chained = scalar(
        "SELECT COALESCE(group_concat(json_extract(payload_json, '$.decision') || '/' || "
        "json_extract(payload_json, '$.result_status'), ','), '') FROM audit WHERE stream = "
        "'tool_call' AND json_extract(payload_json, '$.session_id') = '" +
        s + "'");
    for (const nlohmann::json& line :
         korvend::testing::read_json_lines(state.config->tool_audit_path)) {
      if (line.value("session_id", "") == s) ++out.journaled;
    }
    std::optional<ClientHostEntry> desk =
        async_test::run_with_deadline(runtime, state.hosts->host("desk"));
    for (const HostToolCallLease& call :
         desk ? desk->pending_tool_calls : std::vector<HostToolCallLease>{}) {
      if (call.session_id != s) continue;
      out.queued += (out.queued.empty() ? "" : ",") + call.tool_call_id + ":" +
                    (call.taken ? "taken" : "waiting");
    }
    out.held = state.hosts->is_held(s);
    return out;
  }
};

// An abort, a delete or a delete-all whose commit the store refuses
// answers its failure with the cause and leaves nothing of itself: no
// event, no status, no tombstone, no audit chain row, the session's calls
// still queued for their host (no host is handed them: the hold is lifted
// and they are left to the run that waits for them), no journal line, and
// the session able to take its next act, which gives each call one record
// and one line. A delete that failed leaves no tombstone: an abort then
// ends the session.
TEST_F(ActCommitTest, AnActWhoseCommitFailsLeavesNothingOfItAndTheSessionTakesItsNextAct) {
  const std::string full = "database or disk is full";
  using Act = std::function<std::string(ActCommitTest&, const std::string&)>;
  // Each act answers "ok", or its error.
  Act abort = [](ActCommitTest& t, const std::string& s) -> std::string {
    Result<AbortOutcome> out = async_test::run_with_deadline(t.runtime, abort_session(t.state, s));
    if (!out) return out.error().message();
    return "ok";
  };
  Act remove = [](ActCommitTest& t, const std::string& s) -> std::string {
    Result<DeleteOutcome> out =
        async_test::run_with_deadline(t.runtime, delete_session(t.state, s));
    if (!out) return out.error().message();
    EXPECT_TRUE(out->deleted);
    return "ok";
  };
  // A delete-all answers its sessions' failures beside what it deleted.
  Act remove_all = [](ActCommitTest& t, const std::string& s) -> std::string {
    Result<DeleteAllOutcome> out =
        async_test::run_with_deadline(t.runtime, delete_all_sessions(t.state));
    EXPECT_TRUE(out);
    if (!out) return out.error().message();
    for (const FailedDelete& failed : out->failed) {
      if (failed.session_id == s) return failed.error;
    }
    EXPECT_GE(out->deleted, 1);
    return "ok";
  };
  struct Row {
    std::string name;
    Act act;
    std::string refused;  // the start of the failed act's error
    Act next;             // the next act, on a healed disk
    ActTraces after;      // what is kept after it
  };
  // The calls withdrawn once the next act is stored: h1 a host had taken
  // (it may have run), h2 still waiting for one (it never ran).
  const std::string settled = "allow/error,deny/error";
  const std::vector<Row> rows = {
      {"abort, then the abort again", abort, "the session's abort could not be stored: " + full,
       abort, ActTraces{"error,done", "aborted", false, settled, 2, "", false}},
      {"delete, then an abort", remove, full, abort,
       ActTraces{"error,done", "aborted", false, settled, 2, "", false}},
      {"delete, then the delete again", remove, full, remove,
       ActTraces{"", "NULL", true, settled, 2, "", false}},
      {"delete-all, then the delete-all again", remove_all, full, remove_all,
       ActTraces{"", "NULL", true, settled, 2, "", false}},
  };
  register_desk_host();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string s = "a-" + std::to_string(&row - rows.data());
    daemon::testing::add_session_row(state, s);
    async_test::run_with_deadline(runtime, state.sessions->note_known(s));
    queue_host_call(s, "h1");
    ASSERT_TRUE(async_test::run_with_deadline(runtime, state.hosts->lease("desk")));
    queue_host_call(s, "h2");
    const ActTraces before = traces(s);
    ASSERT_EQ(before.queued, "h1:taken,h2:waiting");
    {
      korvend::testing::SqliteWriteFault store_full(korvend::testing::WriteFaultOptions{});
      EXPECT_THAT(row.act(*this, s), ::testing::StartsWith(row.refused));
      EXPECT_GT(store_full.failed(), 0u);
    }
    EXPECT_EQ(traces(s), before);
    EXPECT_EQ(row.next(*this, s), "ok");
    EXPECT_EQ(traces(s), row.after);
  }
}

// An abort whose commit fails still stops the session's run: the run is
// cancelled and closes "aborted" itself, naming the abort, and asks its
// model nothing more. Whichever of the run's close and the retried abort
// stores the session's end, each call has one audit record, in the chain
// and in the journal.
TEST_F(ActCommitTest, AFailedAbortStillStopsTheRunAndItsRetryAuditsEachCallOnce) {
  records::Capability widget = chat::testing::capability(
      "widget_get_state", records::CapabilityRisk::kRead, records::ExecutionPolicy::kAuto);
  widget.connector_id = "client_host";
  widget.execution_class = records::ToolOwnershipClass::kFrontendLocal;
  register_desk_host();
  const std::string s = "r1";
  daemon::testing::add_session_row(state, s);
  planner->add(step_calling("widget_get_state", "w1", nlohmann::json::object()));
  planner->add(step_answering("the chart is flat"));
  chat::TurnInput input;
  input.message = "what does the chart show";
  input.policy.capabilities = {widget};
  input.planner = planner;
  input.strategy = chat::TurnStrategy::kAgentic;
  input.settings = turn_settings(state);
  auto turn = [](AppState st, std::string session, chat::TurnInput in) -> awaitable<void> {
    auto reserved = co_await reserve_session_run(st, session);
    co_await run_reserved_turn(st, session, std::move(in),
                               std::get<SessionRunReservation>(std::move(reserved)));
  };
  runtime.spawn(turn(state, s, std::move(input)), "host call turn");
  async_test::wait_until([&] { return traces(s).queued == "w1:waiting"; }, "the queued call");
  // The host takes the call: it may run it.
  ASSERT_TRUE(async_test::run_with_deadline(runtime, state.hosts->lease("desk")));
  const std::size_t asked = planner->requests.size();
  {
    korvend::testing::SqliteWriteFault store_full(korvend::testing::WriteFaultOptions{});
    Result<AbortOutcome> refused = async_test::run_with_deadline(runtime, abort_session(state, s));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(),
                ::testing::HasSubstr("the session's abort could not be stored: "));
  }
  // Cancelled, the run ends without waiting for the host.
  async_test::wait_until(
      [&] { return !async_test::run_with_deadline(runtime, current_run(state, s)); },
      "the cancelled run's end");
  Result<AbortOutcome> aborted = async_test::run_with_deadline(runtime, abort_session(state, s));
  ASSERT_TRUE(aborted);
  EXPECT_EQ(planner->requests.size(), asked);
  ActTraces got = traces(s);
  EXPECT_EQ(got.status, "aborted");
  EXPECT_EQ(dones(s), "aborted");
  // Its first error names the abort (a record the run could not store
  // while the disk was full may follow).
  EXPECT_EQ(scalar("SELECT json_extract(event_json, '$.content') FROM session_events WHERE "
                   "session_id = '" +
                   s + "' AND json_extract(event_json, '$.type') = 'error' ORDER BY seq LIMIT 1"),
            chat::kTurnAborted);
  EXPECT_EQ(got.chained, "allow/error");
  EXPECT_EQ(got.journaled, 1u);
  EXPECT_EQ(got.queued, "");
  EXPECT_EQ(
      scalar("SELECT content_json FROM messages WHERE tool_call_id = 'w1' AND "
             "session_id = '" +
             s + "'"),
      store::synthetic_tool_result_json(std::string(chat::kTurnAborted) + ": " + kMayHaveRunText));
}

// Start-up settles each session's waits and ends them in one commit per
// session: a commit that fails leaves that session's wait whole (the call
// still held, nothing answered) for the next start, and an action whose
// session row is missing is settled without an answer while the others go
// on.
TEST_F(RunEndingsTest, StartUpSettlesEachSessionInOneCommit) {
  auto config = std::make_shared<DaemonConfig>(*state.config);
  config->settings.pending_ttl_seconds = 60;
  state.config = config;
  for (const std::string& s : {std::string("s1"), std::string("s2")}) {
    daemon::testing::add_session_row(state, s);
    planner->add(step_calling("memory_search", "c1", kQuery));
    chat::SessionToolPolicy policy;
    policy.capabilities = {memory_search(/*held=*/true)};
    run_turn(s, std::move(policy));
  }
  trigger(*this,
          "INSERT INTO pending_actions(id, session_id, tool_call_id, connector_id, tool_name, "
          "capability_json, args_json, status, created_at_ms, updated_at_ms) VALUES ('ghost', "
          "'gone', 'g1', 'memory', 'memory_search', '{}', '{}', 'pending', 1, 1)");
  trigger(*this, "UPDATE pending_actions SET created_at_ms = 1");
  // The close of s2 cannot be stored: its settling goes with it.
  trigger(*this, std::string("CREATE TRIGGER refuse BEFORE INSERT ON session_events WHEN "
                             "NEW.session_id = 's2' BEGIN SELECT RAISE(ABORT, '") +
                     kDiskFull + "'); END");
  expire_stale(state);
  trigger(*this, "DROP TRIGGER refuse");
  Closed s1 = closed("s1");
  EXPECT_EQ(s1.last_event, "done aborted");
  EXPECT_EQ(s1.status, "aborted");
  EXPECT_EQ(s1.held, "expired");
  EXPECT_EQ(s1.unanswered, "");
  Closed s2 = closed("s2");
  EXPECT_EQ(s2.last_event, "done pending");
  EXPECT_EQ(s2.status, "pending");
  EXPECT_EQ(s2.held, "pending");
  EXPECT_EQ(s2.unanswered, "c1");
  EXPECT_EQ(scalar("SELECT status FROM pending_actions WHERE id = 'ghost'"), "expired");
  // The next start settles what is left.
  expire_stale(state);
  s2 = closed("s2");
  EXPECT_EQ(s2.last_event, "done aborted");
  EXPECT_EQ(s2.status, "aborted");
  EXPECT_EQ(s2.held, "expired");
  EXPECT_EQ(s2.unanswered, "");
}

// A call that came back, then a stop before the step holding its answer and
// the run's close were stored (a kill -9 there leaves the same): the call
// has one audit record, one chain row and one journal line, and an answer
// that says the same. When the run stored the record on its own (first
// case), the next start keeps it and answers the call with its outcome;
// when the store refused the record too (second case), nothing the store
// keeps knows the outcome, and the next start audits and answers the call
// as one that may have run.
TEST_F(RunEndingsTest, ACallWhoseAnswerAStopCutShortHasOneRecordAtTheNextStart) {
  struct Row {
    const char* session;
    bool chain_refused;
  };
  for (const Row& row : {Row{"j1", false}, Row{"j2", true}}) {
    SCOPED_TRACE(row.session);
    const std::string s = row.session;
    daemon::testing::add_session_row(state, s);
    planner->add(step_calling("memory_search", "c1", kQuery));
    trigger(*this, std::string("CREATE TRIGGER refuse_answer BEFORE INSERT ON messages WHEN "
                               "NEW.role = 'tool' BEGIN SELECT RAISE(ABORT, '") +
                       kDiskFull + "'); END");
    trigger(*this,
            std::string("CREATE TRIGGER refuse_done BEFORE INSERT ON session_events WHEN "
                        "json_extract(NEW.event_json, '$.type') = 'done' BEGIN SELECT RAISE(ABORT, "
                        "'") +
                kDiskFull + "'); END");
    if (row.chain_refused) refuse_inserts("audit");
    chat::SessionToolPolicy policy;
    policy.capabilities = {memory_search()};
    run_turn(s, std::move(policy));
    // The stop comes once the records the run left are written (or refused
    // for good): no writer of this daemon is left beside the next start.
    async_test::run_with_deadline(runtime, write_queued_tool_audits(state));
    trigger(*this, "DROP TRIGGER refuse_answer; DROP TRIGGER refuse_done");
    if (row.chain_refused) trigger(*this, "DROP TRIGGER refuse_audit");
    ASSERT_EQ(scalar("SELECT count(*) FROM calls_out WHERE session_id = '" + s + "'"), "1");
    const std::string chained =
        "SELECT count(*) FROM audit WHERE stream = 'tool_call' AND "
        "json_extract(payload_json, '$.session_id') = '" +
        s + "'";
    ASSERT_EQ(scalar(chained), row.chain_refused ? "0" : "1");

    AppState restarted = daemon::testing::make_test_state(tmp.path());
    settle_calls_out(restarted);
    // This process still holds the first daemon's store: a write of its
    // failed run's aftermath can land beside the settle, which then leaves
    // the session for the next start, as a start-up does. That start comes
    // here (a real restart has no such writer left).
    if (scalar("SELECT count(*) FROM calls_out WHERE session_id = '" + s + "'") != "0") {
      AppState again = daemon::testing::make_test_state(tmp.path());
      settle_calls_out(again);
    }
    std::vector<nlohmann::json> lines;
    for (const std::string& line : korvend::testing::read_lines(state.config->tool_audit_path)) {
      nlohmann::json record = nlohmann::json::parse(line);
      if (record["session_id"] == s) lines.push_back(std::move(record));
    }
    const std::string outcome = row.chain_refused ? "error" : "ok";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["result_status"], outcome);
    EXPECT_EQ(scalar(chained), "1");
    EXPECT_EQ(scalar("SELECT json_extract(payload_json, '$.timestamp_ms') || ' ' || "
                     "json_extract(payload_json, '$.result_status') FROM audit WHERE stream = "
                     "'tool_call' AND json_extract(payload_json, '$.session_id') = '" +
                     s + "'"),
              std::to_string(lines[0]["timestamp_ms"].get<std::int64_t>()) + " " + outcome);
    EXPECT_EQ(scalar("SELECT content_json FROM messages WHERE session_id = '" + s +
                     "' AND role = 'tool' AND tool_call_id = 'c1'"),
              store::synthetic_tool_result_json(
                  row.chain_refused
                      ? std::string("daemon stopped mid-run: ") + kMayHaveRunText
                      : std::string("daemon stopped mid-run: the call ended with status ok, but "
                                    "its answer was not stored")));
    EXPECT_EQ(closed(s).unanswered, "");
    EXPECT_EQ(scalar("SELECT count(*) FROM calls_out"), "0");
  }
}

// A model step asks for two calls, one of which waits for approval (the
// other ran before it, or is refused until it is decided). Whatever act
// answers the held call, its answer is stored in its place: right after the
// message that asked for it and the answers of the calls listed before it,
// ahead of its step's later answers and of any later message; in an
// evaluation scenario's session, which waits for no approval, the run that
// held it answers it. The next run loads the history as it is stored, with
// nothing to mend.
TEST_F(RunnerEventsTest, AHeldCallsAnswerIsStoredInItsPlaceWhateverAnswersIt) {
  constexpr char kMended[] = "history held tool calls without their answer";
  // The session's messages in seq order: the role, then the calls an
  // assistant message asks for or the call a tool message answers.
  auto history = [](RunnerEventsTest& t, const std::string& s) {
    Result<std::vector<store::MessageRow>> rows = store::load_session_messages(t.state.store, s);
    EXPECT_TRUE(rows);
    std::string out;
    std::int64_t seq = 0;
    for (const store::MessageRow& row : rows ? *rows : std::vector<store::MessageRow>{}) {
      EXPECT_EQ(row.seq, seq++) << s;
      out += (out.empty() ? "" : ",") + row.role;
      if (row.tool_call_id) out += " " + *row.tool_call_id;
      if (row.tool_use_blocks_json) {
        std::string ids;
        for (const nlohmann::json& block : nlohmann::json::parse(*row.tool_use_blocks_json)) {
          ids += (ids.empty() ? "" : " ") + block.value("id", "");
        }
        out += "(" + ids + ")";
      }
    }
    return out;
  };
  // Who answers the held call "h", and what the history holds after the
  // asking step's answers.
  struct Act {
    std::string name;
    std::function<void(RunnerEventsTest&, const std::string&)> answer;
    std::string after;
  };
  const std::vector<Act> acts = {
      {"rejection",
       [](RunnerEventsTest& t, const std::string& s) {
         EXPECT_EQ(t.resolve(s, std::nullopt).status, 200);
       },
       ""},
      {"expiry",
       [](RunnerEventsTest& t, const std::string& s) {
         trigger(t, "UPDATE pending_actions SET created_at_ms = 1");
         EXPECT_EQ(t.resolve(s, ApprovalScope::kOnce).status, 410);
       },
       ""},
      {"abort",
       [](RunnerEventsTest& t, const std::string& s) {
         EXPECT_TRUE(async_test::run_with_deadline(t.runtime, abort_session(t.state, s)));
       },
       ""},
      {"rejection while another run holds the session",
       [](RunnerEventsTest& t, const std::string& s) {
         SessionRunReservation other = t.take_slot(s);
         EXPECT_EQ(t.resolve(s, std::nullopt).status, 200);
         t.close_completed(s, other);
       },
       ""},
      {"approval and its resume",
       [](RunnerEventsTest& t, const std::string& s) {
         t.planner->add(step_answering("done"));
         t.resume(s);
       },
       ",assistant"},
      {"message superseding the call",
       [](RunnerEventsTest& t, const std::string& s) {
         t.planner->add(step_answering("done"));
         PostMessageOutcome posted = async_test::run_with_deadline(
             t.runtime, post_session_message(t.state, s, MessageBody{"forget it", {}, {}}));
         EXPECT_TRUE(std::holds_alternative<MessageAccepted>(posted));
         async_test::wait_until([&] { return t.dones(s) == "pending,completed" && !t.has_run(s); },
                                "the message's run");
       },
       ",user,assistant"},
  };
  // The held call "h" first (the call after it refused until it is
  // decided), or second (the call before it ran).
  struct Step {
    std::vector<std::string> calls;
    std::string answered;
  };
  const std::vector<Step> steps = {{{"h", "k"}, "user,assistant(h k),tool h,tool k"},
                                   {{"r", "h"}, "user,assistant(r h),tool r,tool h"}};
  records::Capability lookup = chat::testing::capability(
      "memory_lookup", records::CapabilityRisk::kRead, records::ExecutionPolicy::kAuto);
  lookup.connector_id = "memory";
  int n = 0;
  for (const Step& step : steps) {
    for (const Act& act : acts) {
      const std::string s = "placed-" + std::to_string(n++);
      SCOPED_TRACE(step.calls.front() + " first, answered by " + act.name);
      daemon::testing::add_session_row(state, s);
      planner::PlannerStep asking;
      for (const std::string& id : step.calls) {
        asking.tool_calls.push_back(planner::ToolPlan{id == "h" ? "memory_search" : "memory_lookup",
                                                      std::nullopt, id, kQuery});
      }
      asking.stop_reason = planner::PlannerStopReason::kToolUse;
      planner->add(std::move(asking));
      chat::SessionToolPolicy policy;
      policy.capabilities = {memory_search(/*held=*/true), lookup};
      run_turn(s, std::move(policy));
      ASSERT_EQ(scalar("SELECT group_concat(tool_call_id) FROM pending_actions WHERE "
                       "session_id = '" +
                       s + "' AND status = 'pending'"),
                "h");
      korvend::testing::LogCapture log;
      act.answer(*this, s);
      EXPECT_EQ(history(*this, s), step.answered + act.after);
      // The next run takes the history as stored.
      planner->add(step_answering("again"));
      run_turn(s, {});
      EXPECT_EQ(history(*this, s), step.answered + act.after + ",user,assistant");
      EXPECT_EQ(log.lines_with(kMended), std::vector<std::string>{});
    }
  }
  // An evaluation scenario's session waits for no approval: a run there
  // that holds a call (a message's) stores it answered, in its place.
  for (const Step& step : steps) {
    const std::string s = "eval_scn_placed-" + std::to_string(n++);
    SCOPED_TRACE(step.calls.front() + " first, in " + s);
    daemon::testing::add_session_row(state, s);
    planner::PlannerStep asking;
    for (const std::string& id : step.calls) {
      asking.tool_calls.push_back(planner::ToolPlan{id == "h" ? "memory_search" : "memory_lookup",
                                                    std::nullopt, id, kQuery});
    }
    asking.stop_reason = planner::PlannerStopReason::kToolUse;
    planner->add(std::move(asking));
    chat::SessionToolPolicy policy;
    policy.capabilities = {memory_search(/*held=*/true), lookup};
    korvend::testing::LogCapture log;
    run_turn(s, std::move(policy));
    EXPECT_EQ(history(*this, s), step.answered);
    EXPECT_EQ(scalar("SELECT content_json FROM messages WHERE session_id = '" + s +
                     "' AND tool_call_id = 'h'"),
              store::synthetic_tool_result_json(kHeldCallDroppedText));
    EXPECT_EQ(scalar("SELECT count(*) FROM pending_actions WHERE session_id = '" + s + "'"), "0");
    planner->add(step_answering("again"));
    run_turn(s, {});
    EXPECT_EQ(history(*this, s), step.answered + ",user,assistant");
    EXPECT_EQ(log.lines_with(kMended), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace korvend::daemon::run_records
