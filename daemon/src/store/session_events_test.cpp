#include "daemon/src/store/session_events.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/src/json_writer.hpp"
#include "daemon/src/store/testing.hpp"

namespace korvend::store {
namespace {

using testing::TempDir;

struct SessionEventsFixture : ::testing::Test {
  void SetUp() override { store.set_path(tmp / "korvend.sqlite"); }

  void add_session(const std::string& id, const std::string& status = "open") {
    Result<std::int64_t> done = with_connection(store, [&](Connection& conn) {
      return conn.execute(
          "INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) VALUES (?1, ?2, 1, 1)",
          id, status);
    });
    ASSERT_TRUE(done) << done.error().message();
  }

  void add_raw_event(const std::string& session, std::int64_t seq, const std::string& text) {
    Result<std::int64_t> done = with_connection(store, [&](Connection& conn) {
      return conn.execute(
          "INSERT INTO session_events(session_id, seq, ts_ms, event_json) VALUES (?1, ?2, ?3, ?4)",
          session, seq, 1000 + seq, text);
    });
    ASSERT_TRUE(done) << done.error().message();
  }

  // "seq:event_json" of every stored row of the session.
  std::vector<std::string> stored(const std::string& session) {
    auto rows = with_connection(store, [&](Connection& conn) -> Result<std::vector<std::string>> {
      Result<Statement> stmt = conn.prepare(
          "SELECT seq || ':' || event_json FROM session_events WHERE session_id = ?1 ORDER BY seq");
      if (!stmt) return fail(stmt.error());
      if (Status b = stmt->bind(1, session); !b) return fail(b.error());
      return collect_rows(*stmt, [](const Statement& r) { return r.column_text(0); });
    });
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::string>{};
  }

  TempDir tmp;
  Store store;
};

TEST_F(SessionEventsFixture, NumbersPerSessionFromOneAndStampsTheEvent) {
  add_session("s1");
  add_session("s2");
  Result<nlohmann::json> first = append_session_event(store, "s1", {{"type", "text"}, {"seq", 99}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(json::compact(*first), R"({"seq":1,"session_id":"s1","type":"text"})");
  // An event naming another session keeps that name but is stored under,
  // and numbered for, the session it was appended to.
  Result<nlohmann::json> foreign =
      append_session_event(store, "s1", {{"type", "text"}, {"session_id", "other"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ((*foreign)["seq"], 2);
  EXPECT_EQ((*foreign)["session_id"], "other");
  ASSERT_TRUE(append_session_event(store, "s2", {{"type", "done"}}));
  EXPECT_EQ(stored("s1"),
            (std::vector<std::string>{R"(1:{"seq":1,"session_id":"s1","type":"text"})",
                                      R"(2:{"seq":2,"session_id":"other","type":"text"})"}));
  EXPECT_EQ(stored("s2"),
            (std::vector<std::string>{R"(1:{"seq":1,"session_id":"s2","type":"done"})"}));
}

TEST_F(SessionEventsFixture, AFreshStoreContinuesAfterTheHighestStoredNumber) {
  add_session("s1");
  for (int seq = 1; seq <= 7; ++seq) add_raw_event("s1", seq, R"({"type":"text"})");
  // A new handle has an empty cache, as after a restart.
  Store reopened;
  reopened.set_path(tmp / "korvend.sqlite");
  Result<nlohmann::json> next = append_session_event(reopened, "s1", {{"type", "text"}});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ((*next)["seq"], 8);
}

TEST_F(SessionEventsFixture, AFailedAppendCachesNothingAndTheNumberIsReused) {
  // No sessions row: the foreign key refuses the insert.
  Result<nlohmann::json> refused = append_session_event(store, "ghost", {{"type", "text"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "FOREIGN KEY constraint failed");
  add_session("ghost");
  Result<nlohmann::json> stored_event = append_session_event(store, "ghost", {{"type", "text"}});
  ASSERT_TRUE(stored_event) << stored_event.error().message();
  EXPECT_EQ((*stored_event)["seq"], 1);
  EXPECT_EQ(stored("ghost").size(), 1u);
}

std::vector<EventAppend> batch_of(
    const std::vector<std::pair<std::string, std::string>>& session_and_content) {
  std::vector<EventAppend> batch;
  for (const auto& [session, content] : session_and_content) {
    batch.push_back({session, {{"type", "text"}, {"content", content}}, {}, {}});
  }
  return batch;
}

// One batch numbers each event as successive appends would (the cache, else
// MAX(seq), then the batch's own earlier rows) and stores every row.
TEST_F(SessionEventsFixture, ABatchNumbersAsSuccessiveAppends) {
  add_session("s1");
  add_session("s2");
  for (int seq = 1; seq <= 3; ++seq) add_raw_event("s1", seq, R"({"type":"text"})");
  std::vector<EventAppend> batch =
      batch_of({{"s1", "a"}, {"s2", "b"}, {"s1", "c"}, {"s2", "d"}, {"s1", "e"}});
  append_session_events(store, batch);
  const int expected[] = {4, 1, 5, 2, 6};
  for (std::size_t i = 0; i < batch.size(); ++i) {
    ASSERT_TRUE(batch[i].stored) << batch[i].stored.error().message();
    EXPECT_EQ((*batch[i].stored)["seq"], expected[i]);
    EXPECT_EQ((*batch[i].stored)["session_id"], batch[i].session_id);
    // The row's text comes along, so the stream frame needs no second write.
    EXPECT_EQ(batch[i].text, json::compact(*batch[i].stored));
  }
  EXPECT_EQ(stored("s2"), (std::vector<std::string>{
                              R"(1:{"content":"b","seq":1,"session_id":"s2","type":"text"})",
                              R"(2:{"content":"d","seq":2,"session_id":"s2","type":"text"})"}));
  EXPECT_EQ(stored("s1").size(), 6u);
  // The cache now holds the batch's last numbers.
  Result<nlohmann::json> next = append_session_event(store, "s1", {{"type", "text"}});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ((*next)["seq"], 7);
}

// A refused row in the middle of a batch fails only its own event; the rest
// are stored with the numbers they would have had alone, and the refused
// session's number stays free.
TEST_F(SessionEventsFixture, AFailingEventInABatchCostsTheOthersNothing) {
  add_session("s1");
  std::vector<EventAppend> batch =
      batch_of({{"s1", "a"}, {"ghost", "x"}, {"s1", "b"}, {"ghost", "y"}});
  append_session_events(store, batch);
  ASSERT_TRUE(batch[0].stored);
  ASSERT_TRUE(batch[2].stored);
  EXPECT_EQ((*batch[0].stored)["seq"], 1);
  EXPECT_EQ((*batch[2].stored)["seq"], 2);
  for (std::size_t i : {0u, 2u}) EXPECT_EQ(batch[i].text, json::compact(*batch[i].stored));
  for (std::size_t i : {1u, 3u}) {
    ASSERT_FALSE(batch[i].stored);
    EXPECT_EQ(batch[i].stored.error().message(), "FOREIGN KEY constraint failed");
    EXPECT_TRUE(batch[i].text.empty());
  }
  EXPECT_EQ(stored("s1"), (std::vector<std::string>{
                              R"(1:{"content":"a","seq":1,"session_id":"s1","type":"text"})",
                              R"(2:{"content":"b","seq":2,"session_id":"s1","type":"text"})"}));
  add_session("ghost");
  std::vector<EventAppend> again = batch_of({{"ghost", "z"}, {"s1", "c"}});
  append_session_events(store, again);
  ASSERT_TRUE(again[0].stored && again[1].stored);
  EXPECT_EQ((*again[0].stored)["seq"], 1);
  EXPECT_EQ((*again[1].stored)["seq"], 3);
}

TEST_F(SessionEventsFixture, ABatchOnAStoreThatCannotOpenFailsEveryEvent) {
  { std::ofstream(tmp / "blocker") << "x"; }
  Store blocked;
  blocked.set_path(tmp / "blocker" / "korvend.sqlite");
  std::vector<EventAppend> batch = batch_of({{"s1", "a"}, {"s2", "b"}});
  append_session_events(blocked, batch);
  for (const EventAppend& item : batch) {
    ASSERT_FALSE(item.stored);
    EXPECT_FALSE(item.stored.error().message().empty());
  }
}

TEST_F(SessionEventsFixture, LoadFillsMissingKeysAndPagesByRowNumbers) {
  add_session("s1");
  // 1,000 events in two full pages; one does not parse, one carries its own
  // seq and ts_ms (kept), one is not an object (kept as it is). Event 500,
  // the last of the first page, claims seq 1: paging must still move on.
  for (int seq = 1; seq <= 1000; ++seq) {
    std::string text = R"({"type":"text"})";
    if (seq == 3) text = "{broken";
    if (seq == 4) text = R"({"seq":40,"ts_ms":5,"type":"text"})";
    if (seq == 5) text = "[1,2]";
    if (seq == 500) text = R"({"seq":1,"type":"text"})";
    add_raw_event("s1", seq, text);
  }
  Result<std::vector<LoadedEvent>> loaded = load_session_events_after(store, "s1", 0);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 1000u);
  EXPECT_FALSE((*loaded)[2].value);
  EXPECT_EQ((*loaded)[2].row_seq, 3);
  EXPECT_EQ(json::compact(*(*loaded)[0].value),
            R"({"seq":1,"session_id":"s1","ts_ms":1001,"type":"text"})");
  EXPECT_EQ(json::compact(*(*loaded)[3].value),
            R"({"seq":40,"session_id":"s1","ts_ms":5,"type":"text"})");
  EXPECT_EQ(json::compact(*(*loaded)[4].value), "[1,2]");
  EXPECT_EQ((*loaded)[999].row_seq, 1000);

  std::vector<nlohmann::json> events = parsed_events(std::move(*loaded));
  EXPECT_EQ(events.size(), 999u);

  Result<std::vector<LoadedEvent>> tail = load_session_events_after(store, "s1", 998);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->size(), 2u);
  EXPECT_EQ((*tail)[0].row_seq, 999);
  Result<std::vector<LoadedEvent>> all = load_session_events_after(store, "s1", -5);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1000u);
  Result<std::vector<LoadedEvent>> none = load_session_events_after(store, "nobody", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A page holds up to `limit` parsed events and names the row after which the
// next page starts while parsed events remain; rows that do not parse neither
// fill a page nor make a page look unfinished.
TEST_F(SessionEventsFixture, PagesOfEventsSayWhereTheNextStarts) {
  add_session("s1");
  // Rows 1..7; 3 and 7 do not parse, 4 carries a seq of its own.
  for (int seq = 1; seq <= 7; ++seq) {
    std::string text = R"({"type":"text"})";
    if (seq == 3 || seq == 7) text = "{broken";
    if (seq == 4) text = R"({"seq":40,"type":"text"})";
    add_raw_event("s1", seq, text);
  }
  struct Case {
    std::int64_t after;
    std::size_t limit;
    std::vector<std::int64_t> row_seqs;  // by ts_ms, which comes from the row
    std::optional<std::int64_t> next;
  };
  const Case cases[] = {
      {0, 2, {1, 2}, 2},
      {2, 2, {4, 5}, 5},  // a row that does not parse is passed over
      {5, 2, {6}, {}},
      {5, 1, {6}, {}},  // only an unparsable row follows the last
      {0, 0, {1}, 1},
      {0, 5, {1, 2, 4, 5, 6}, {}},  // exactly the whole session
      {0, 500, {1, 2, 4, 5, 6}, {}},
      {7, 3, {}, {}},  // after the end
      {-9, 1, {1}, 1},
      {1, 1, {2}, 2},
  };
  for (const Case& c : cases) {
    Result<SessionEventPage> page = load_session_event_page(store, "s1", c.after, c.limit);
    ASSERT_TRUE(page) << page.error().message();
    std::vector<std::int64_t> row_seqs;
    for (const nlohmann::json& event : page->events)
      row_seqs.push_back(event["ts_ms"].get<std::int64_t>() - 1000);
    EXPECT_EQ(row_seqs, c.row_seqs) << c.after << " " << c.limit;
    EXPECT_EQ(page->next_after_seq, c.next) << c.after << " " << c.limit;
  }
  // Longer than a store page: paging by the cursor visits every event once.
  add_session("long");
  for (int seq = 1; seq <= 1201; ++seq) add_raw_event("long", seq, R"({"type":"text"})");
  std::int64_t after = 0;
  std::vector<std::size_t> sizes;
  for (int pages = 0; pages < 10; ++pages) {
    Result<SessionEventPage> page = load_session_event_page(store, "long", after, 600);
    ASSERT_TRUE(page) << page.error().message();
    sizes.push_back(page->events.size());
    if (!page->next_after_seq) break;
    after = *page->next_after_seq;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{600, 600, 1}));
}

TEST_F(SessionEventsFixture, ARowOfTheWrongTypeFailsTheLoad) {
  add_session("s1");
  add_raw_event("s1", 1, R"({"type":"text"})");
  ASSERT_TRUE(with_connection(store, [](Connection& conn) {
    return conn.execute("UPDATE session_events SET event_json = X'7B7D' WHERE seq = 1");
  }));
  Result<std::vector<LoadedEvent>> loaded = load_session_events_after(store, "s1", 0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "Invalid column type Blob at index: 2, name: event_json");
}

TEST_F(SessionEventsFixture, StatusAndEventPresence) {
  add_session("s1", "completed");
  add_session("s2");
  add_raw_event("s1", 1, R"({"type":"done"})");
  Result<std::optional<std::string>> status = read_session_status(store, "s1");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, std::optional<std::string>("completed"));
  Result<std::optional<std::string>> missing = read_session_status(store, "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  Result<bool> s1_has = session_has_events(store, "s1");
  Result<bool> s2_has = session_has_events(store, "s2");
  ASSERT_TRUE(s1_has && s2_has);
  EXPECT_TRUE(*s1_has);
  EXPECT_FALSE(*s2_has);
}

}  // namespace
}  // namespace korvend::store
