#include "daemon/src/events/event_bus.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/src/async/sleep.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "daemon/src/events/event_frame_testing.hpp"
#include "daemon/src/events/service.hpp"
#include "daemon/src/events/sse.hpp"
#include "daemon/src/state_testing.hpp"
#include "daemon/src/store/session_events.hpp"
#include "tests/support/sync_recorder.hpp"

namespace korvend::daemon {
namespace {

using boost::asio::awaitable;
using store::testing::TempDir;
using testing::add_session_row;
using testing::make_test_state;

// Every value the receiver holds right now (lag reports as {"lagged":n}).
std::vector<nlohmann::json> drain(const EventFrameBroadcast::Receiver& rx) {
  std::vector<nlohmann::json> out;
  while (auto item = rx.try_recv()) {
    if (auto* value = std::get_if<0>(&*item)) {
      out.push_back(testing::frame_event(**value));
    } else if (auto* lag = std::get_if<Lagged>(&*item)) {
      out.push_back({{"lagged", lag->missed}});
    } else {
      break;
    }
  }
  return out;
}

// Captures log records for the lifetime of the object.
struct LogCapture {
  LogCapture() {
    log::set_line_writer([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { log::set_line_writer(nullptr); }
  std::string all() {
    std::lock_guard lock(mu);
    std::string out;
    for (const std::string& l : lines) out += l;
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

struct EventBusTest : ::testing::Test {
  EventBusTest() : state(make_test_state(tmp.path())) {}

  Result<nlohmann::json> publish_result(const std::string& session, nlohmann::json event) {
    return async_test::run_with_deadline(rt,
                                         publish_session_event(state, session, std::move(event)));
  }
  // A publish the store takes.
  nlohmann::json publish(const std::string& session, nlohmann::json event) {
    Result<nlohmann::json> published = publish_result(session, std::move(event));
    EXPECT_TRUE(published) << published.error().message();
    return published ? *published : nlohmann::json();
  }
  EventFrameBroadcast::Receiver subscribe(const std::string& session) {
    return subscribe_session_events(state, session);
  }
  std::vector<std::string> stored(const std::string& session) {
    auto rows = store::with_connection(
        state.store, [&](store::Connection& conn) -> Result<std::vector<std::string>> {
          Result<store::Statement> stmt = conn.prepare(
              "SELECT event_json FROM session_events WHERE session_id = ?1 ORDER BY seq");
          if (!stmt) return fail(stmt.error());
          if (Status b = stmt->bind(1, session); !b) return fail(b.error());
          return store::collect_rows(*stmt,
                                     [](const store::Statement& r) { return r.column_text(0); });
        });
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::string>{};
  }
  std::size_t channel_count() {
    std::lock_guard lock(state.events->session_channels.mu);
    return state.events->session_channels.map.size();
  }

  TempDir tmp;
  Runtime rt{{.workers = 4}};
  AppState state;
};

// What is stamped, what is stored, what is broadcast, for each kind of input.
TEST_F(EventBusTest, StampsStoresOnlyDurableEventsAndBroadcastsAll) {
  add_session_row(state, "s1");
  EventFrameBroadcast::Receiver rx = subscribe("s1");
  struct Case {
    nlohmann::json in;
    std::string out;  // as returned and broadcast
    bool stored;
  };
  const Case cases[] = {
      {{{"type", "text"}, {"content", "hi"}},
       R"({"content":"hi","seq":1,"session_id":"s1","type":"text","v":1})",
       true},
      {{{"type", "text"}, {"session_id", "other"}, {"v", 2}},
       R"({"seq":2,"session_id":"other","type":"text","v":2})",
       true},
      {{{"type", "text_delta"}, {"content", "h"}},
       R"({"content":"h","session_id":"s1","type":"text_delta","v":1})",
       false},
      {{{"type", "reasoning_delta"}},
       R"({"session_id":"s1","type":"reasoning_delta","v":1})",
       false},
      {{{"type", "tool_arguments_delta"}},
       R"({"session_id":"s1","type":"tool_arguments_delta","v":1})",
       false},
      {{{"type", "trace"}, {"data", {{"ephemeral", true}}}},
       R"({"data":{"ephemeral":true},"session_id":"s1","type":"trace","v":1})",
       false},
      {{{"type", "trace"}, {"data", {{"ephemeral", "true"}}}},
       R"({"data":{"ephemeral":"true"},"seq":3,"session_id":"s1","type":"trace","v":1})",
       true},
      {{{"type", "trace"}, {"data", {{"ephemeral", 1}}}},
       R"({"data":{"ephemeral":1},"seq":4,"session_id":"s1","type":"trace","v":1})",
       true},
      {{{"type", "trace"}, {"data", nlohmann::json::array({true})}},
       R"({"data":[true],"seq":5,"session_id":"s1","type":"trace","v":1})",
       true},
      {{{"type", "text_delta "}},
       R"({"seq":6,"session_id":"s1","type":"text_delta ","v":1})",
       true},
      {{{"content", "no type"}}, R"({"content":"no type","session_id":"s1","v":1})", false},
      {{{"type", 7}}, R"({"session_id":"s1","type":7,"v":1})", false},
      {nlohmann::json::array({1, 2}), "[1,2]", false},
  };
  std::vector<std::string> expected_rows;
  for (const Case& c : cases) {
    nlohmann::json out = publish("s1", c.in);
    EXPECT_EQ(json::compact(out), c.out);
    std::vector<nlohmann::json> got = drain(rx);
    ASSERT_EQ(got.size(), 1u) << c.out;
    EXPECT_EQ(json::compact(got[0]), c.out);
    if (c.stored) expected_rows.push_back(c.out);
  }
  EXPECT_EQ(stored("s1"), expected_rows);
  EXPECT_TRUE(stored("other").empty());
}

// A batch leaves exactly as its events published one after another would:
// same stamps, numbers, stored rows and broadcast order, ephemeral events
// keeping their places between durable ones.
TEST_F(EventBusTest, BatchKeepsTheOrderOfOneByOnePublishing) {
  add_session_row(state, "s1");
  EventFrameBroadcast::Receiver rx = subscribe("s1");
  publish("s1", {{"type", "text"}, {"content", "before"}});
  drain(rx);
  std::vector<nlohmann::json> batch = {
      {{"type", "text"}, {"content", "a"}},
      {{"type", "text_delta"}, {"content", "x"}},
      {{"type", "text"}, {"content", "b"}},
      {{"type", "tool_call"}, {"v", 2}},
      {{"type", "trace"}, {"data", {{"ephemeral", true}}}},
      {{"type", "text"}, {"content", "c"}},
  };
  async_test::run_with_deadline(rt, publish_session_events(state, "s1", std::move(batch)));
  std::vector<std::string> expected = {
      R"({"content":"a","seq":2,"session_id":"s1","type":"text","v":1})",
      R"({"content":"x","session_id":"s1","type":"text_delta","v":1})",
      R"({"content":"b","seq":3,"session_id":"s1","type":"text","v":1})",
      R"({"seq":4,"session_id":"s1","type":"tool_call","v":2})",
      R"({"data":{"ephemeral":true},"session_id":"s1","type":"trace","v":1})",
      R"({"content":"c","seq":5,"session_id":"s1","type":"text","v":1})",
  };
  std::vector<std::string> broadcast;
  for (const nlohmann::json& value : drain(rx)) broadcast.push_back(json::compact(value));
  EXPECT_EQ(broadcast, expected);
  std::vector<std::string> rows = stored("s1");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 1, rows.end()),
            (std::vector<std::string>{expected[0], expected[2], expected[3], expected[5]}));
}

TEST_F(EventBusTest, NumberingContinuesAfterARestart) {
  add_session_row(state, "s1");
  for (int i = 0; i < 7; ++i) publish("s1", {{"type", "text"}});
  // A second state over the same data directory starts with an empty cache.
  AppState restarted = make_test_state(tmp.path());
  Result<nlohmann::json> next =
      async_test::run_with_deadline(rt, publish_session_event(restarted, "s1", {{"type", "text"}}));
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["seq"], 8);
}

TEST_F(EventBusTest, ConcurrentProducersGetConsecutiveNumbersBroadcastInOrder) {
  add_session_row(state, "s1");
  EventFrameBroadcast::Receiver rx = subscribe("s1");
  constexpr int kPerProducer = 200;
  auto producer = [this](int id) -> awaitable<void> {
    for (int i = 0; i < kPerProducer; ++i) {
      nlohmann::json event = {{"type", "text"}, {"content", fmt::format("{}:{}", id, i)}};
      EXPECT_TRUE(co_await publish_session_event(state, "s1", std::move(event)));
    }
  };
  std::vector<awaitable<void>> tasks;
  tasks.push_back(producer(0));
  tasks.push_back(producer(1));
  async_test::run_tasks(rt, std::move(tasks));
  std::vector<nlohmann::json> got = drain(rx);
  ASSERT_EQ(got.size(), 2u * kPerProducer);
  int next_of[2] = {0, 0};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]["seq"], i + 1);
    // Each producer's own events keep their order too.
    std::string content = got[i]["content"];
    int id = content[0] - '0';
    EXPECT_EQ(content, fmt::format("{}:{}", id, next_of[id]++));
  }
  EXPECT_EQ(stored("s1").size(), 2u * kPerProducer);
}

// Many producers over several sessions: events that pile up behind the lock
// are stored together, yet per session the numbers are consecutive, the
// broadcast order is the number order and the stored order, each producer's
// events keep their order, and each publisher gets back exactly what was
// broadcast and stored for its event.
TEST_F(EventBusTest, ManyProducersKeepNumberingStoringAndBroadcastOrderTogether) {
  const std::vector<std::string> sessions = {"s1", "s2", "s3"};
  std::map<std::string, EventFrameBroadcast::Receiver> receivers;
  for (const std::string& session : sessions) {
    add_session_row(state, session);
    receivers.emplace(session, subscribe(session));
  }
  constexpr int kProducers = 9;
  constexpr int kPerProducer = 60;
  std::vector<std::vector<nlohmann::json>> returned(kProducers);
  auto producer = [&](int id) -> awaitable<void> {
    const std::string& session = sessions[id % sessions.size()];
    for (int i = 0; i < kPerProducer; ++i) {
      nlohmann::json event = {{"type", "text"}, {"content", fmt::format("{}:{}", id, i)}};
      Result<nlohmann::json> published =
          co_await publish_session_event(state, session, std::move(event));
      returned[id].push_back(published ? *published : nlohmann::json());
    }
  };
  std::vector<awaitable<void>> tasks;
  for (int id = 0; id < kProducers; ++id) tasks.push_back(producer(id));
  async_test::run_tasks(rt, std::move(tasks));

  std::map<std::string, nlohmann::json> returned_by_content;
  for (const auto& events : returned) {
    for (const nlohmann::json& event : events) returned_by_content[event["content"]] = event;
  }
  for (const std::string& session : sessions) {
    std::vector<nlohmann::json> got = drain(receivers.at(session));
    const std::size_t expected = kPerProducer * kProducers / sessions.size();
    ASSERT_EQ(got.size(), expected) << session;
    std::map<int, int> next_of;
    std::vector<std::string> broadcast_rows;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]["seq"], i + 1) << session;
      std::string content = got[i]["content"];
      const int id = std::stoi(content.substr(0, content.find(':')));
      EXPECT_EQ(content, fmt::format("{}:{}", id, next_of[id]++));
      EXPECT_EQ(returned_by_content.at(content), got[i]);
      broadcast_rows.push_back(json::compact(got[i]));
    }
    EXPECT_EQ(stored(session), broadcast_rows) << session;
  }
}

TEST_F(EventBusTest, ChannelsWithoutReceiversDoNotStay) {
  add_session_row(state, "s1");
  publish("s1", {{"type", "text"}});
  publish("s2", {{"type", "text_delta"}});
  EXPECT_EQ(channel_count(), 0u);
  {
    EventFrameBroadcast::Receiver rx = subscribe("s1");
    publish("s1", {{"type", "text"}});
    EXPECT_EQ(channel_count(), 1u);
    EXPECT_EQ(drain(rx).size(), 1u);
  }
  // The next lookup of any session drops the abandoned entry.
  publish("s3", {{"type", "text_delta"}});
  EXPECT_EQ(channel_count(), 0u);
}

// Every stream of a session receives the one frame the publisher made: the
// event is serialised once, whatever the number of subscribers.
TEST_F(EventBusTest, SubscribersShareOneFramePerEvent) {
  add_session_row(state, "s1");
  std::vector<EventFrameBroadcast::Receiver> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(subscribe("s1"));
  for (const nlohmann::json& in : {nlohmann::json{{"type", "text"}, {"content", "a\nb"}},
                                   nlohmann::json{{"type", "text_delta"}, {"content", "x"}}}) {
    nlohmann::json out = publish("s1", in);
    std::vector<const EventFrame*> seen;
    for (const EventFrameBroadcast::Receiver& rx : receivers) {
      std::optional<EventFrameBroadcast::Item> item = rx.try_recv();
      ASSERT_TRUE(item);
      const SharedEventFrame& frame = std::get<0>(*item);
      EXPECT_EQ(frame->frame(), sse_frame_from_event(out));
      EXPECT_EQ(frame->seq(), event_seq(out));
      seen.push_back(frame.get());
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[1], seen[2]);
  }
}

// A follower that reads, however slowly, is given every delta: a publisher
// with a full channel waits for it. One that reads nothing is given up on
// after kFollowerPatience and told what it lost, while the publisher goes on.
TEST_F(EventBusTest, DeltasWaitForAFollowerThatReadsAndNotForOneThatDoesNot) {
  constexpr int kDeltas = 3000;  // about three channels full
  auto reading = subscribe("s1");
  std::vector<std::string> got;
  std::thread follower([&] {
    while (got.size() < kDeltas) {
      std::optional<EventFrameBroadcast::Item> item = reading.try_recv();
      if (!item) {
        std::this_thread::yield();
        continue;
      }
      if (auto* frame = std::get_if<0>(&*item)) {
        got.push_back(testing::frame_event(**frame)["content"]);
      } else {
        got.push_back("<lag or end>");
      }
      if (got.size() % 256 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  async_test::run_with_deadline(rt, [this]() -> awaitable<void> {
    for (int i = 0; i < kDeltas; ++i) {
      nlohmann::json delta = {{"type", "text_delta"}, {"content", std::to_string(i)}};
      co_await publish_session_event(state, "s1", std::move(delta));
    }
  }());
  follower.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kDeltas));
  for (int i = 0; i < kDeltas; ++i) ASSERT_EQ(got[i], std::to_string(i)) << i;

  reading = EventFrameBroadcast::Receiver();
  auto stalled = subscribe("s1");
  for (int i = 0; i < 1024 + 3; ++i) publish("s1", {{"type", "text_delta"}, {"content", "x"}});
  std::vector<nlohmann::json> left = drain(stalled);
  ASSERT_EQ(left.size(), 1025u);
  EXPECT_EQ(left[0], (nlohmann::json{{"lagged", 3}}));
}

// The store's cached last number of a session goes with the session's
// channel, so the cache does not grow with every session ever followed; the
// numbering goes on from the table afterwards.
TEST_F(EventBusTest, TheNumberCacheIsPrunedWithItsChannel) {
  auto cached = [this] {
    std::lock_guard lock(state.store.conn->mutex);
    std::vector<std::string> ids;
    for (const auto& [id, seq] : state.store.conn->open->seq_cache) ids.push_back(id);
    return ids;
  };
  for (const char* id : {"s1", "s2", "s3"}) add_session_row(state, id);
  {
    EventFrameBroadcast::Receiver rx1 = subscribe("s1");
    EventFrameBroadcast::Receiver rx2 = subscribe("s2");
    publish("s1", {{"type", "text"}});
    publish("s2", {{"type", "text"}});
    publish("s2", {{"type", "text"}});
    EXPECT_EQ(cached(), (std::vector<std::string>{"s1", "s2"}));
  }
  // The next store of events (after a lookup dropped both idle channels)
  // forgets their numbers.
  {
    EventFrameBroadcast::Receiver rx3 = subscribe("s3");
    publish("s3", {{"type", "text"}});
    EXPECT_EQ(cached(), (std::vector<std::string>{"s3"}));
  }
  EXPECT_EQ(publish("s2", {{"type", "text"}})["seq"], 3);
  EXPECT_EQ(publish("s1", {{"type", "text"}})["seq"], 2);
  EXPECT_EQ(stored("s2").size(), 3u);
}

// Sessions published to without a follower are bounded too: past its
// bound the cache starts over, and numbers still follow the table.
TEST_F(EventBusTest, TheNumberCacheStaysWithinItsBound) {
  const std::size_t sessions = store::kMaxCachedEventSeqs + 3;
  std::vector<store::EventAppend> batch;
  Status added = store::with_connection(state.store, [&](store::Connection& conn) -> Status {
    if (Status begun = conn.execute_batch("BEGIN"); !begun) return begun;
    for (std::size_t i = 0; i < sessions; ++i) {
      Result<std::int64_t> row = conn.execute(
          "INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) "
          "VALUES (?1, 'open', 1, 1)",
          fmt::format("b{}", i));
      if (!row) return fail(row.error());
    }
    return conn.execute_batch("COMMIT");
  });
  ASSERT_TRUE(added) << added.error().message();
  for (std::size_t i = 0; i < sessions; ++i) {
    batch.push_back({fmt::format("b{}", i), {{"type", "text"}}, fail("not appended"), {}});
  }
  store::append_session_events(state.store, batch);
  for (const store::EventAppend& item : batch) ASSERT_TRUE(item.stored) << item.session_id;
  {
    std::lock_guard lock(state.store.conn->mutex);
    EXPECT_LE(state.store.conn->open->seq_cache.size(), store::kMaxCachedEventSeqs);
  }
  for (const char* id : {"b0", "b4097", "b4098"}) {
    EXPECT_EQ(publish(id, {{"type", "text"}})["seq"], 2) << id;
  }
}

// With the store's connection held elsewhere, a publish hands its append
// over instead of waiting on its own thread: the single worker of its
// runtime goes on running other tasks meanwhile. Appended here or handed
// over, events get the same numbers, rows and broadcast order.
TEST_F(EventBusTest, AHeldConnectionHandsTheAppendOverWithoutBlockingThePublisher) {
  add_session_row(state, "s1");
  EventFrameBroadcast::Receiver rx = subscribe("s1");
  Runtime single{{.workers = 1}};
  auto publish_on_single = [&](nlohmann::json event) {
    Result<nlohmann::json> published =
        async_test::run_with_deadline(single, publish_session_event(state, "s1", std::move(event)));
    return published ? *published : nlohmann::json();
  };
  std::vector<nlohmann::json> returned;
  returned.push_back(publish_on_single({{"type", "text"}, {"content", "free"}}));
  {
    std::unique_lock held(state.store.conn->mutex);
    std::thread publisher([&] {
      returned.push_back(publish_on_single({{"type", "text"}, {"content", "held"}}));
    });
    // Runs on the same worker; sees the publish holding the bus's lock,
    // hence suspended on the hand-off.
    auto publish_is_waiting = [this]() -> awaitable<void> {
      while (std::optional<AsyncMutex::Guard> free = state.events->event_persist_lock.try_lock()) {
        free->unlock();
        co_await sleep_for(std::chrono::milliseconds(1));
      }
    };
    async_test::run_with_deadline(single, publish_is_waiting());
    held.unlock();
    publisher.join();
  }
  returned.push_back(publish_on_single({{"type", "text"}, {"content", "free again"}}));
  std::vector<std::string> expected;
  for (const char* content : {"free", "held", "free again"}) {
    expected.push_back(
        fmt::format(R"({{"content":"{}","seq":{},"session_id":"s1","type":"text","v":1}})", content,
                    expected.size() + 1));
  }
  std::vector<std::string> got_returned;
  for (const nlohmann::json& value : returned) got_returned.push_back(json::compact(value));
  EXPECT_EQ(got_returned, expected);
  std::vector<std::string> broadcast;
  for (const nlohmann::json& value : drain(rx)) broadcast.push_back(json::compact(value));
  EXPECT_EQ(broadcast, expected);
  EXPECT_EQ(stored("s1"), expected);
}

// Publishes a text event on session "s1": the thread it was published from.
awaitable<std::thread::id> publish_from_here(const AppState& state, std::string content) {
  std::thread::id here = std::this_thread::get_id();
  nlohmann::json event = {{"type", "text"}, {"content", std::move(content)}};
  EXPECT_TRUE(co_await publish_session_event(state, "s1", std::move(event)));
  co_return here;
}

// The first publish after a checkpoint that copied the whole log back
// hands its append over too: its commit starts the log over, which syncs
// the disk, and the publishing I/O thread does not wait for that. The event
// is stored all the same.
TEST_F(EventBusTest, ThePublishThatStartsTheLogOverSyncsOffItsThread) {
  add_session_row(state, "s1");
  Runtime single{{.workers = 1}};
  auto publish_on_single = [&](std::string content) {
    return async_test::run_with_deadline(single, publish_from_here(state, std::move(content)));
  };
  publish_on_single("before");
  ASSERT_TRUE(store::testing::checkpoint_whole_log(state.store));
  korvend::testing::SyncRecorder syncs;
  std::thread::id worker = publish_on_single("after");
  EXPECT_GT(syncs.count(std::string(store::kDatabaseFileName) + "-wal"), 0u)
      << "the log did not start over";
  EXPECT_EQ(syncs.count_on(worker, store::kDatabaseFileName), 0u);
  EXPECT_EQ(stored("s1").size(), 2u);
}

// An event the store refuses is not sent: a live follower never sees what a
// replay will not show. The publisher gets the refusal; ephemeral events
// still go out.
TEST_F(EventBusTest, AnEventTheStoreRefusesIsNotSent) {
  // A file where the data directory should be: the store cannot be created.
  std::filesystem::path blocker = tmp.path() / "blocker";
  { std::ofstream(blocker) << "x"; }
  state.store = store::Store{};
  state.store.set_path(blocker / "korvend.sqlite");
  EventFrameBroadcast::Receiver rx = subscribe("s1");
  LogCapture logs;
  Result<nlohmann::json> out = publish_result("s1", {{"type", "text"}});
  EXPECT_FALSE(out);
  EXPECT_TRUE(drain(rx).empty());
  Result<nlohmann::json> delta = publish_result("s1", {{"type", "text_delta"}, {"content", "x"}});
  ASSERT_TRUE(delta);
  EXPECT_EQ(drain(rx).size(), 1u);
  std::string lines = logs.all();
  EXPECT_NE(lines.find(R"("message":"failed to persist session event")"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find(R"("session_id":"s1")"), std::string::npos);
  EXPECT_NE(lines.find(R"("level":"WARN")"), std::string::npos);
}

TEST(McpProgressTest, TextFromMessageOrCounts) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"params":{"progress":3,"total":10}})", "3/10"},
      {R"({"params":{"progress":3,"total":0}})", "3"},
      {R"({"params":{"progress":3,"total":-1}})", "3"},
      {R"({"params":{"progress":3,"total":2.5}})", "3"},
      {R"({"params":{"progress":3}})", "3"},
      {R"({"params":{"progress":1.5}})", "working"},
      {R"({"params":{"progress":-1,"total":5}})", "working"},
      {R"({"params":{"message":"indexing","progress":3,"total":10}})", "indexing"},
      {R"({"params":{"message":7,"progress":3}})", "3"},
      {R"({"params":[]})", "working"},
      {R"({"method":"notifications/progress"})", "working"},
      {"[]", "working"},
  };
  for (const auto& [message, text] : cases) {
    EXPECT_EQ(mcp_progress_text(nlohmann::json::parse(message)), text) << message;
  }
}

TEST_F(EventBusTest, ProgressBecomesAnEphemeralTraceOnTheSession) {
  add_session_row(state, "s1");
  EventFrameBroadcast::Receiver rx = subscribe("s1");
  auto callback = forward_mcp_progress(state, "s1", "search");
  auto call = [&callback]() -> awaitable<void> {
    callback(nlohmann::json::parse(
        R"({"method":"notifications/progress","params":{"progress":3,"total":10}})"));
    co_return;
  };
  async_test::run_with_deadline(rt, call());
  std::vector<nlohmann::json> got;
  async_test::wait_until(
      [&] {
        for (nlohmann::json& v : drain(rx)) got.push_back(std::move(v));
        return !got.empty();
      },
      "progress trace broadcast");
  EXPECT_EQ(json::compact(got[0]),
            R"({"content":"tool search: 3/10","data":{"ephemeral":true,"source":"mcp_progress"},)"
            R"("session_id":"s1","type":"trace","v":1})");
  EXPECT_TRUE(stored("s1").empty());
}

// A flood of progress is coalesced: one task at a time sends the latest
// value, and the last value is sent.
TEST_F(EventBusTest, AFloodOfProgressSendsTheLatestValue) {
  add_session_row(state, "s1");
  EventFrameBroadcast::Receiver rx = subscribe("s1");
  auto callback = forward_mcp_progress(state, "s1", "search");
  auto flood = [&callback]() -> awaitable<void> {
    for (int i = 1; i <= 1000; ++i) {
      callback(nlohmann::json{{"params", {{"progress", i}, {"total", 1000}}}});
    }
    co_return;
  };
  async_test::run_with_deadline(rt, flood());
  std::vector<std::string> got;
  async_test::wait_until(
      [&] {
        for (nlohmann::json& v : drain(rx)) got.push_back(v["content"]);
        return !got.empty() && got.back() == "tool search: 1000/1000";
      },
      "the last progress value");
  EXPECT_LT(got.size(), 10u);
}

// When the call is answered, the text held back for the gap goes out at
// once, before finish() returns (and so before the call's result is
// published); progress arriving after that is dropped.
TEST_F(EventBusTest, FinishingSendsTheHeldTextAtOnceAndEndsTheForwarding) {
  add_session_row(state, "s1");
  EventFrameBroadcast::Receiver rx = subscribe("s1");
  McpProgressForward forward = forward_mcp_progress(state, "s1", "search");
  auto progress = [](int step) {
    return nlohmann::json{{"params", {{"progress", step}, {"total", 4}}}};
  };
  auto answered = [&]() -> awaitable<void> {
    // The first text may go out at once; the next ones are held for the gap.
    for (int step = 1; step <= 4; ++step) forward(progress(step));
    co_await forward.finish();
  };
  async_test::run_with_deadline(rt, answered());
  std::vector<std::string> got;
  for (nlohmann::json& v : drain(rx)) got.push_back(v["content"]);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "tool search: 4/4");
  EXPECT_LE(got.size(), 2u) << "the texts in between are coalesced";

  auto late = [&]() -> awaitable<void> {
    forward(progress(5));
    co_await forward.finish();
  };
  async_test::run_with_deadline(rt, late());
  EXPECT_TRUE(drain(rx).empty()) << "progress after the answer is ignored";
  EXPECT_TRUE(stored("s1").empty());
}

}  // namespace
}  // namespace korvend::daemon
