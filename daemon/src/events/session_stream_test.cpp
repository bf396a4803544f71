/*
 * Checks how a client's stream of one session is opened and what then reaches the client, against
 * a state built on a temporary directory. Session rows, events and pending actions go into the
 * store first, and a registered run makes a session live whatever its row says. The opened inputs
 * are examined directly, or handed to session_stream() and read chunk by chunk. The last test
 * holds a closing publish between its commit and its broadcast and opens streams at each stage.
 */
#include "daemon/src/events/session_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "base/src/async/notifier.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/sse.hpp"
#include "daemon/src/events/streams.hpp"
#include "daemon/src/state_testing.hpp"
#include "daemon/src/store/session_events.hpp"
#include "daemon/src/store/sessions.hpp"

namespace korvend::daemon {
namespace {

using boost::asio::awaitable;
using store::testing::TempDir;
using testing::add_session_row;

TEST(SessionStreamCursorTest, AfterSeqWinsThenAReadableLastEventId) {
  // The accented letter's literal is split because a \x escape takes in every hex digit that
  // follows and would swallow the 41. A sign is accepted, so "+41" reads as 41; the twenty nines
  // exceed the signed 64-bit range and give nothing.
  const std::pair<std::string, std::optional<std::int64_t>> headers[] = {
      {"41", 41},
      {" 41\t", 41},
      {"+41", 41},
      {"-3", -3},
      {"4 1", std::nullopt},
      {"", std::nullopt},
      {"x", std::nullopt},
      {"41\x7f", std::nullopt},
      {"\xc3\xa9"
       "41",
       std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [header, expected] : headers) {
    EXPECT_EQ(parse_last_event_id(header), expected) << header;
  }
  EXPECT_EQ(stream_cursor(5, "41"), 5);
  EXPECT_EQ(stream_cursor(std::nullopt, "41"), 41);
  EXPECT_EQ(stream_cursor(std::nullopt, "x"), 0);
  EXPECT_EQ(stream_cursor(std::nullopt, std::nullopt), 0);
  EXPECT_EQ(stream_cursor(-1, std::nullopt), -1);
}

// Member order matters: tmp must exist before state, which is built from its path, and outlives
// it, as members are destroyed in reverse.
struct SessionStreamTest : ::testing::Test {
  SessionStreamTest() : state(testing::make_test_state(tmp.path())) {}

  template <class T>
  T run(awaitable<T> task) {
    return async_test::run_with_deadline(rt, std::move(task));
  }
  void add_events(const std::string& session, int count) {
    for (int i = 0; i < count; ++i) {
      nlohmann::json event = {{"type", "text"}};
      run(publish_session_event(state, session, std::move(event)));
    }
  }
  // The action's id is made from the session's, so two calls for one session would use the same
  // id. A failed insert ends only this helper, not the calling test.
  void add_pending(const std::string& session, const std::string& status = "pending") {
    Result<std::int64_t> done = store::with_connection(state.store, [&](store::Connection& conn) {
      return conn.execute(
          "INSERT INTO pending_actions(id, session_id, tool_call_id, connector_id, tool_name, "
          "capability_json, args_json, status, created_at_ms, updated_at_ms) "
          "VALUES (?1, ?2, 'c', 'k', 't', '{}', '{}', ?3, 1, 1)",
          "p_" + session, session, status);
    });
    ASSERT_TRUE(done) << done.error().message();
  }
  std::optional<DoneStatus> terminal(const std::string& session) {
    return run(session_terminal_status(state, session));
  }

  TempDir tmp;
  Runtime rt{{.workers = 2}};
  AppState state;
};

TEST_F(SessionStreamTest, TerminalStatusFollowsTheRunTheRowAndWhatItHolds) {
  struct Case {
    std::string id;
    std::string status;
    int events;
    std::optional<std::string> pending;  // status of a pending action of the session
    std::optional<DoneStatus> expected;
  };
  // No run is registered for these. An `open` session with stored events has lost its run and
  // counts as aborted; without events it is merely fresh. A `pending` action keeps "held" live, a
  // `cancelled` one does not. A session whose own status is `pending` is aborted even without
  // events, and status names match by exact case.
  const Case cases[] = {
      {"completed", "completed", 1, std::nullopt, DoneStatus::kCompleted},
      {"aborted", "aborted", 1, std::nullopt, DoneStatus::kAborted},
      {"failed", "failed", 0, std::nullopt, DoneStatus::kError},
      {"error", "error", 0, std::nullopt, DoneStatus::kError},
      {"crashed", "open", 2, std::nullopt, DoneStatus::kAborted},
      {"fresh", "open", 0, std::nullopt, std::nullopt},
      {"held", "open", 2, "pending", std::nullopt},
      {"held_odd", "open", 2, "cancelled", DoneStatus::kAborted},
      {"pending_ran", "pending", 2, std::nullopt, DoneStatus::kAborted},
      {"pending_new", "pending", 0, std::nullopt, DoneStatus::kAborted},
      {"weird", "thinking", 0, std::nullopt, std::nullopt},
      {"Completed", "Completed", 1, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    add_session_row(state, c.id, c.status);
    add_events(c.id, c.events);
    if (c.pending) add_pending(c.id, *c.pending);
  }
  for (const Case& c : cases) EXPECT_EQ(terminal(c.id), c.expected) << c.id;
  EXPECT_EQ(terminal("no_row"), std::nullopt);

  // A registered run makes any session live.
  run(state.runs->register_replacing({RunKind::kSession, "completed"}));
  EXPECT_EQ(terminal("completed"), std::nullopt);
}

TEST_F(SessionStreamTest, AnUnreadableLastRowIsSkippedButCounted) {
  add_session_row(state, "s1", "completed");
  add_events("s1", 2);
  ASSERT_TRUE(store::with_connection(state.store, [](store::Connection& conn) {
    return conn.execute("UPDATE session_events SET event_json = '{oops' WHERE seq = 2");
  }));
  SessionStreamInputs in = run(open_session_stream(state, "s1", 0));
  ASSERT_EQ(in.replay_first.size(), 1u);
  EXPECT_EQ(in.replay_first[0]["seq"], 1);
  // Only event 1 is replayed, yet last_seq is 2, the unreadable row's number, so a live copy of
  // that event would be dropped.
  EXPECT_EQ(in.last_seq, 2);
  EXPECT_TRUE(in.replay_second.empty());
  EXPECT_EQ(in.terminal_status, DoneStatus::kCompleted);
  EXPECT_FALSE(in.done_seen);
}

TEST_F(SessionStreamTest, AnUnreachableStoreIsReportedAndTheStreamStaysLive) {
  // A regular file stands where the database's parent directory would have to be, so the store
  // cannot be opened.
  std::filesystem::path blocker = tmp.path() / "blocker";
  { std::ofstream(blocker) << "x"; }
  state.store = store::Store{};
  state.store.set_path(blocker / "korvend.sqlite");
  SessionStreamInputs in = run(open_session_stream(state, "s1", 4));
  ASSERT_EQ(in.replay_first.size(), 1u);
  EXPECT_TRUE(in.replay_first[0]["content"].get<std::string>().starts_with(
      "failed to load session events: "));
  EXPECT_EQ(in.replay_first[0]["type"], "error");
  // The error event has no seq, so last_seq stays at the client's cursor; without a terminal
  // status the body would go on to follow live events.
  EXPECT_EQ(in.last_seq, 4);
  EXPECT_FALSE(in.terminal_status);
}

// The whole road: stored events replayed, a copy of a replayed event that
// arrives live is dropped, deltas and new events pass.
TEST_F(SessionStreamTest, AFollowedRunningSessionGetsReplayThenLiveEvents) {
  add_session_row(state, "s1");
  add_events("s1", 3);
  // The registered run keeps the session live, so the body follows the channel after replaying
  // events 2 and 3 instead of ending with a `done`.
  run(state.runs->register_replacing({RunKind::kSession, "s1"}));
  auto body = session_stream(run(open_session_stream(state, "s1", 1)));
  // A copy of event 3 arrives live (as when it was published during the
  // replay), then new events.
  run([this]() -> awaitable<void> {
    // Sending on the channel directly bypasses the store, so the copy keeps number 3; that is not
    // above last_seq, also 3, and the body drops it.
    EventFrameBroadcast sender = session_event_sender(state, "s1");
    sender.send(make_event_frame({{"seq", 3}, {"type", "text"}}));
    nlohmann::json delta = {{"type", "text_delta"}, {"content", "x"}};
    co_await publish_session_event(state, "s1", std::move(delta));
    nlohmann::json text = {{"type", "text"}, {"content", "y"}};
    co_await publish_session_event(state, "s1", std::move(text));
  }());
  std::vector<std::string> got;
  while (got.size() < 4) {
    std::optional<std::string> chunk = run(body->next());
    ASSERT_TRUE(chunk);
    // Frames that were ready together come in one chunk.
    for (std::size_t start = 0; start < chunk->size();) {
      // A blank line occurs only at the end of a frame, since compact JSON escapes line breaks;
      // adding 2 keeps it in the frame.
      std::size_t end = chunk->find("\n\n", start) + 2;
      got.push_back(chunk->substr(start, end - start));
      start = end;
    }
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].find("\nid: 2\n") != std::string::npos) << got[0];
  EXPECT_TRUE(got[1].find("\nid: 3\n") != std::string::npos) << got[1];
  // A delta carries no id line and uses up no number: the text published after it is still 4.
  EXPECT_EQ(got[2],
            "data: "
            "{\"content\":\"x\",\"session_id\":\"s1\",\"type\":\"text_"
            "delta\",\"v\":1}\n\n");
  EXPECT_TRUE(got[3].find("\"content\":\"y\"") != std::string::npos &&
              got[3].find("\nid: 4\n") != std::string::npos)
      << got[3];
}

// Reads the stream until it ends or has sent `keepalives` keep-alive
// comments, and returns what it sent.
std::string read_stream(http::BodyStream& body, Runtime& rt, int keepalives) {
  std::string sent;
  for (int seen = 0; seen < keepalives;) {
    std::optional<std::string> chunk = async_test::run_with_deadline(rt, body.next());
    if (!chunk) break;
    // The stream returns a keep-alive as a chunk of its own, never joined to events, so the whole
    // chunk can be compared.
    if (*chunk == keepalive_frame()) ++seen;
    sent += *chunk;
  }
  return sent;
}

std::size_t done_frames(const std::string& sent) {
  std::size_t count = 0;
  for (std::size_t at = sent.find(R"("type":"done")"); at != std::string::npos;
       at = sent.find(R"("type":"done")", at + 1)) {
    ++count;
  }
  return count;
}

// The event that closes a run is stored in one commit with the session's
// final status, and reaches live followers only once what runs in between
// (the release of the run slot) is over. A crash in between leaves both
// stored; a follower that connects in between, or after a restart, gets the
// `done` once, from the store, and never again live.
TEST_F(SessionStreamTest, AClosingDoneIsStoredWithTheStatusBeforeFollowersGetIt) {
  using namespace std::chrono_literals;
  add_session_row(state, "s1");
  add_events("s1", 2);
  RunKey slot{RunKind::kSession, "s1"};
  RunTicket ticket = run(state.runs->register_replacing(slot));
  // Opened while the slot is held, so it is live with last_seq 2 and can get the `done`, number 3,
  // only from the broadcast.
  auto early = session_stream(run(open_session_stream(state, "s1", 0)), 20ms);
  EXPECT_EQ(done_frames(read_stream(*early, rt, 1)), 0u);

  EventFrameBroadcast::Receiver live = subscribe_session_events(state, "s1");
  Notifier gate;
  std::atomic<bool> closed = false;
  // The coroutine works through this closure and the locals it refers to, so they must outlive it;
  // the later wait for `closed` sees to that.
  auto close = [&]() -> awaitable<void> {
    store::ClosingDecision also =
        [](store::OpenStore& open) -> Result<std::vector<nlohmann::json>> {
      // The status is written through the same open store that takes the returned `done`; a failed
      // write returns its error and no event.
      store::SessionUpsert upsert{"s1", "completed", std::nullopt, std::nullopt, std::nullopt, 7};
      if (Status written = store::upsert_session(open, upsert); !written) {
        return fail(written.error());
      }
      return std::vector<nlohmann::json>{done_event_value("s1", DoneStatus::kCompleted)};
    };
    BeforeBroadcast release = [&](bool) -> awaitable<void> {
      co_await gate.wait();
      // Nothing has reached a follower yet.
      EXPECT_FALSE(live.try_recv());
      co_await state.runs->release(slot, ticket.run_id);
    };
    Status stored = co_await publish_closing_session_events(state, "s1", also, release, {});
    EXPECT_TRUE(stored);
    closed = true;
  };
  rt.spawn(close(), "closing publish");
  // A failed read or a missing row gives an empty string, which just keeps the wait below polling.
  auto stored_status = [this] {
    Result<std::optional<std::string>> status = store::read_session_status(state.store, "s1");
    return status && *status ? **status : std::string();
  };
  async_test::wait_until([&] { return stored_status() == "completed"; }, "the closing commit");
  // Killed here: the `done` is stored with the status.
  EXPECT_EQ(run(load_replay_events(state, "s1", 2)).events.back()["type"], "done");
  // A second state on the same directory sees the same rows but not the run held in the first, so
  // the session is finished. The replayed `done` sets done_seen, and the body adds none of its
  // own.
  AppState restarted = testing::make_test_state(tmp.path());
  auto after_restart = session_stream(run(open_session_stream(restarted, "s1", 0)), 20ms);
  EXPECT_EQ(done_frames(read_stream(*after_restart, rt, 1)), 1u);
  // A follower that connects now, while the slot is still held.
  auto late = session_stream(run(open_session_stream(state, "s1", 0)), 20ms);

  // Lets the release run, and after it the broadcast, which must reach `early` but be dropped by
  // `late`, whose replay already held number 3.
  gate.notify_one();
  async_test::wait_until([&] { return closed.load(); }, "the closing broadcast");
  std::optional<EventFrameBroadcast::Item> broadcast = live.try_recv();
  ASSERT_TRUE(broadcast);
  ASSERT_TRUE(std::holds_alternative<SharedEventFrame>(*broadcast));
  EXPECT_EQ(std::get<SharedEventFrame>(*broadcast)->seq(), 3);
  EXPECT_FALSE(run(state.runs->is_active(slot)));
  // Both streams opened as live and do not end by themselves; reading on through three keep-alives
  // gives a second `done` time to show up.
  EXPECT_EQ(done_frames(read_stream(*early, rt, 3)), 1u);
  EXPECT_EQ(done_frames(read_stream(*late, rt, 3)), 1u);
}

}  // namespace
}  // namespace korvend::daemon
