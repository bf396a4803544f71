/*
 * Drives the daemon's event-stream bodies over in-memory broadcast channels and compares the text
 * they emit with exact "data:" frames. A test builds a body on a fresh subscription, sends events
 * into the channel, then pulls the result with frames(), which runs the body's coroutine on the
 * fixture's runtime under a deadline. Where a test sends everything before it reads, the channel's
 * capacity fixes how many events are lost, so the expected lag counts follow by subtraction. A
 * stream's end shows up as an "<end>" entry, brought about by a terminal status or by destroying
 * the channel.
 */
#include "daemon/src/events/streams.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"
#include "base/src/async/test_support.hpp"

namespace korvend::daemon {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using JsonChannel = Broadcast<nlohmann::json>;

// A session's channel, sending JSON values as the bus does: as frames.
struct SessionChannel {
  explicit SessionChannel(std::size_t capacity) : channel(capacity) {}
  std::size_t send(nlohmann::json event) const { return channel.send(make_event_frame(event)); }
  EventFrameBroadcast::Receiver subscribe() const { return channel.subscribe(); }
  std::size_t receiver_count() const { return channel.receiver_count(); }
  EventFrameBroadcast channel;
};

// The next `count` frames of a body ("<end>" once it ended). A chunk may hold
// several frames; it is split at the blank lines that end them.
std::vector<std::string> frames(Runtime& rt, http::BodyStream& body, std::size_t count) {
  auto read = [&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // The count is checked between chunks only, so a chunk with several frames can push the result
    // past `count`. Asking for more frames than a stream holds is how the tests prove that it
    // ended: the surplus request yields "<end>" and stops.
    while (out.size() < count) {
      std::optional<std::string> chunk = co_await body.next();
      if (!chunk) {
        out.push_back("<end>");
        break;
      }
      for (std::size_t start = 0; start < chunk->size();) {
        // The + 2 keeps the blank line as part of the frame. This relies on each chunk ending with
        // one, since find() would otherwise return npos and the sum would wrap.
        std::size_t end = chunk->find("\n\n", start) + 2;
        out.push_back(chunk->substr(start, end - start));
        start = end;
      }
    }
    co_return out;
  };
  // The coroutine reaches `count` and `body` through the local closure `read`, so it has to finish
  // before this function returns.
  return async_test::run_with_deadline(rt, read());
}

nlohmann::json text(std::int64_t seq) {
  return {{"seq", seq}, {"session_id", "s1"}, {"type", "text"}, {"v", 1}};
}
// Keys stand in alphabetical order because nlohmann::json sorts object members by default. An
// event with a seq repeats it in an "id:" line; one without a seq has no such line, as in
// kDoneCompleted.
std::string text_frame(std::int64_t seq) {
  return fmt::format(
      "data: "
      "{{\"seq\":{},\"session_id\":\"s1\",\"type\":\"text\","
      "\"v\":1}}\nid: {}\n\n",
      seq, seq);
}
const std::string kDoneCompleted =
    "data: "
    "{\"session_id\":\"s1\",\"status\":\"completed\",\"type\":\"done\",\"v\":1}"
    "\n\n";

// Inputs of a live session stream (no terminal status).
SessionStreamInputs live(SessionChannel& tx, std::int64_t last_seq,
                         std::vector<nlohmann::json> replay = {}) {
  SessionStreamInputs in;
  in.replay_first = std::move(replay);
  in.session_id = "s1";
  // The subscription starts here, so events sent after this call wait in the channel until the
  // body is read, up to its capacity.
  in.receiver = tx.subscribe();
  in.last_seq = last_seq;
  return in;
}

struct StreamsTest : ::testing::Test {
  Runtime rt{{.workers = 2}};
};

// Covers the four ways a finished session can end: the done is added after the replay, a stored
// done is replayed and not doubled, two replay parts go out in order, and an empty replay still
// yields a done.
TEST_F(StreamsTest, AFinishedSessionReplaysThenEndsWithOneDone) {
  struct Case {
    std::vector<nlohmann::json> first, second;
    bool done_seen;
    std::vector<std::string> expected;
  };
  // This done comes from the replay, so it keeps its seq 9 and its id line, unlike the one the
  // stream adds itself.
  nlohmann::json stored_done = {
      {"seq", 9}, {"session_id", "s1"}, {"status", "completed"}, {"type", "done"}, {"v", 1}};
  const Case cases[] = {
      {{text(6), text(7), text(8), text(9)},
       {},
       false,
       {text_frame(6), text_frame(7), text_frame(8), text_frame(9), kDoneCompleted, "<end>"}},
      {{text(6), text(7), text(8), stored_done},
       {},
       true,
       {text_frame(6), text_frame(7), text_frame(8),
        "data: "
        "{\"seq\":9,\"session_id\":\"s1\",\"status\":\"completed\",\"type\":"
        "\"done\",\"v\":1}"
        "\nid: 9\n\n",
        "<end>"}},
      {{text(6)}, {text(7)}, false, {text_frame(6), text_frame(7), kDoneCompleted, "<end>"}},
      {{}, {}, false, {kDoneCompleted, "<end>"}},
  };
  for (const Case& c : cases) {
    SessionChannel tx(8);
    auto body = session_stream({.replay_first = c.first,
                                .replay_second = c.second,
                                .session_id = "s1",
                                .receiver = tx.subscribe(),
                                .last_seq = 9,
                                .done_seen = c.done_seen,
                                .terminal_status = DoneStatus::kCompleted});
    // `tx` is still alive here, so the "<end>" comes from the terminal status and not from a
    // closed channel. Ten exceeds the longest expectation of six entries, which would expose a
    // second done.
    EXPECT_EQ(frames(rt, *body, 10), c.expected);
  }
}

// With last_seq 9, the live events 9 and 3 are dropped as already replayed and 10 passes. The
// text_delta has no seq to compare, so it goes through, without an id line.
TEST_F(StreamsTest, ALiveSessionDropsReplayedEventsAndKeepsDeltas) {
  SessionChannel tx(8);
  auto body = session_stream(live(tx, 9, {text(8), text(9)}));
  tx.send(text(9));
  tx.send({{"session_id", "s1"}, {"type", "text_delta"}, {"v", 1}});
  tx.send(text(3));
  tx.send(text(10));
  EXPECT_EQ(
      frames(rt, *body, 4),
      (std::vector<std::string>{text_frame(8), text_frame(9),
                                "data: {\"session_id\":\"s1\",\"type\":\"text_delta\",\"v\":1}\n\n",
                                text_frame(10)}));
  // The turn's own done does not end a live stream; a closed channel does.
  tx.send({{"seq", 11}, {"session_id", "s1"}, {"status", "completed"}, {"type", "done"}});
  { SessionChannel gone = std::move(tx); }
  // Three entries are requested but two come back: the done with seq 11, which was still buffered
  // when the channel went away, and then "<end>".
  std::vector<std::string> rest = frames(rt, *body, 3);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[1], "<end>");
}

TEST_F(StreamsTest, ASubscriberThatMissedEventsIsToldAndGoesOn) {
  SessionChannel tx(1024);
  auto body = session_stream(live(tx, 0));
  // Nothing reads during the loop, so the 1024 slots keep the newest events: 2124 - 1024 = 1100
  // are lost and seq 1101 is the oldest left. The lag notice plus 1024 events gives the 1025
  // frames read below.
  for (int seq = 1; seq <= 2124; ++seq) tx.send(text(seq));
  std::vector<std::string> got = frames(rt, *body, 1025);
  ASSERT_EQ(got.size(), 1025u);
  EXPECT_EQ(got[0],
            "data: {\"content\":\"session stream lagged by 1100 events\",\"session_id\":\"s1\","
            "\"status\":\"error\",\"type\":\"error\"}\n\n");
  EXPECT_EQ(got[1], text_frame(1101));
  EXPECT_EQ(got[1024], text_frame(2124));
}

TEST_F(StreamsTest, IdleLiveStreamsSendKeepAlives) {
  SessionChannel tx(8);
  // The 1ms interval makes the idle timer fire quickly; nothing is sent before the first read, so
  // keep-alives are all it can return.
  auto session = session_stream(live(tx, 0), 1ms);
  EXPECT_EQ(frames(rt, *session, 2),
            (std::vector<std::string>{": keepalive\n\n", ": keepalive\n\n"}));
  tx.send(text(1));
  std::vector<std::string> after = frames(rt, *session, 1);
  // The event is never lost to the timer; keep-alives may come before it.
  while (after.back() == ": keepalive\n\n") after = frames(rt, *session, 1);
  EXPECT_EQ(after.back(), text_frame(1));

  JsonChannel host_tx(8);
  auto host = host_stream({}, host_tx.subscribe(), 1ms);
  EXPECT_EQ(frames(rt, *host, 1), (std::vector<std::string>{": keepalive\n\n"}));
}

TEST_F(StreamsTest, HostStreamSendsItsLeasesFirstThenLiveCalls) {
  // Two slots for three live calls: live0 is lost, hence the lag of 1. The two leases are handed
  // to the stream directly and take no room in the channel.
  JsonChannel tx(2);
  HostToolCallLease lease{.leased_at_ms = 20,
                          .tool_call_id = "c1",
                          .session_id = "s1",
                          .connector_id = "client_host",
                          .tool_name = "layout_inspect",
                          .args = nlohmann::json::object(),
                          .requested_at_ms = 10};
  HostToolCallLease second = lease;
  second.tool_call_id = "c2";
  auto body = host_stream({lease, second}, tx.subscribe());
  for (int i = 0; i < 3; ++i)
    tx.send({{"tool_call_id", fmt::format("live{}", i)}, {"type", "tool_call"}});
  std::vector<std::string> got = frames(rt, *body, 5);
  // The expected text includes a decision, an execution policy, a type and a version that the
  // lease above does not set.
  auto lease_text = [](const char* id) {
    return std::string(
               "data: "
               "{\"args\":{},\"connector_id\":\"client_host\","
               "\"decision\":\"allow\","
               "\"execution_policy\":\"auto\",\"leased_at_ms\":20,\"requested_at_ms\":10,"
               "\"session_id\":\"s1\",\"tool_call_id\":\"") +
           id +
           "\",\"tool_name\":\"layout_inspect\",\"type\":\"tool_call\",\"v\":1}"
           "\n\n";
  };
  EXPECT_EQ(got, (std::vector<std::string>{
                     lease_text("c1"), lease_text("c2"),
                     "data: {\"content\":\"host stream lagged by 1 tool calls\",\"type\":\"error\","
                     "\"v\":1}\n\n",
                     "data: {\"tool_call_id\":\"live1\",\"type\":\"tool_call\"}\n\n",
                     "data: {\"tool_call_id\":\"live2\",\"type\":\"tool_call\"}\n\n"}));
}

TEST_F(StreamsTest, DashboardConnectsThenAsksForARefreshAfterLosses) {
  // Held by pointer so that the test can destroy the channel with reset() while the body lives on.
  auto tx = std::make_unique<JsonChannel>(64);
  auto body = dashboard_stream(tx->subscribe());
  // 67 events into 64 slots lose n = 0, 1 and 2. The body then yields the connected frame, one
  // refresh with missed 3, and n = 3 to 66, which makes 66 frames.
  for (int i = 0; i < 67; ++i) tx->send({{"n", i}, {"type", "loop_run_finished"}});
  std::vector<std::string> got = frames(rt, *body, 66);
  ASSERT_EQ(got.size(), 66u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
            (std::vector<std::string>{"data: {\"type\":\"connected\"}\n\n",
                                      "data: {\"missed\":3,\"type\":\"refresh\"}\n\n",
                                      "data: {\"n\":3,\"type\":\"loop_run_finished\"}\n\n"}));
  EXPECT_EQ(got.back(), "data: {\"n\":66,\"type\":\"loop_run_finished\"}\n\n");
  tx.reset();
  EXPECT_EQ(frames(rt, *body, 1), (std::vector<std::string>{"<end>"}));
}

TEST_F(StreamsTest, ResearchRunStreamEndsWhenTheRunDropsItsChannel) {
  auto tx = std::make_unique<JsonChannel>(8);
  auto body = research_run_stream(tx->subscribe());
  tx->send({{"seq", 4}, {"type", "expert_started"}});
  tx->send({{"type", "done"}});
  // Both messages are still unread when the channel goes; they must be delivered before the end.
  // The done message does not end this stream by itself, the closed channel does.
  tx.reset();
  EXPECT_EQ(frames(rt, *body, 4),
            (std::vector<std::string>{"data: {\"seq\":4,\"type\":\"expert_started\"}\n\n",
                                      "data: {\"type\":\"done\"}\n\n", "<end>"}));
}

// A run's messages do not pile up behind a client that reads slowly: the
// channel keeps the newest, and the stream says how many were lost.
TEST_F(StreamsTest, ASlowResearchClientLagsInsteadOfQueueingWithoutBound) {
  auto tx = std::make_unique<JsonChannel>(4);
  auto body = research_run_stream(tx->subscribe());
  // Four slots keep n = 6 to 9, so 10 - 4 = 6 messages are reported lost. Seven entries are
  // requested and six arrive, the last being "<end>".
  for (int i = 0; i < 10; ++i) tx->send({{"n", i}});
  tx.reset();
  EXPECT_EQ(
      frames(rt, *body, 7),
      (std::vector<std::string>{
          "data: {\"content\":\"research stream lagged by 6 messages\",\"type\":\"error\"}\n\n",
          "data: {\"n\":6}\n\n", "data: {\"n\":7}\n\n", "data: {\"n\":8}\n\n",
          "data: {\"n\":9}\n\n", "<end>"}));
}

// A pending next() that loses a race (as when the client goes away) takes
// nothing; destroying the body releases its subscription.
TEST_F(StreamsTest, ACancelledWaitLosesNothingAndTheBodyFreesItsReceiver) {
  SessionChannel tx(8);
  auto body = session_stream(live(tx, 0));
  EXPECT_EQ(tx.receiver_count(), 1u);
  auto race = [&]() -> awaitable<bool> {
    // The || operator finishes with whichever side completes first and cancels the other; index 1
    // is the sleep. Nothing has been sent yet, so next() is still pending when it is cancelled.
    auto outcome = co_await (body->next() || sleep_for(1ms));
    co_return outcome.index() == 1;
  };
  EXPECT_TRUE(async_test::run_with_deadline(rt, race()));
  tx.send(text(1));
  // The same body is read again after the cancelled wait, so this also shows that cancelling
  // next() does not end the stream.
  EXPECT_EQ(frames(rt, *body, 1), (std::vector<std::string>{text_frame(1)}));
  body.reset();
  EXPECT_EQ(tx.receiver_count(), 0u);
}

}  // namespace
}  // namespace korvend::daemon
