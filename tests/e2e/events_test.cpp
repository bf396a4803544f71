// Session event streams, stored events, client hosts and the dashboard
// stream as a client sees them, against a daemon whose store was seeded with
// sessions and events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/shared_daemon.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/sse_client.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;

// Builds an event as it is stored in a session_events row. It has no ts_ms, which the daemon adds
// from the row when it sends the event. The text holds no single quote, so it can be placed
// straight into an SQL string.
std::string text_event(const std::string& session, int seq) {
  return R"({"content":"e)" + std::to_string(seq) + R"(","seq":)" + std::to_string(seq) +
         R"(,"session_id":")" + session + R"(","type":"text","v":1})";
}

// All the tests share one daemon, whose store is seeded once before the first of them. Most only
// read the seeded sessions; the host test adds a host that stays registered, so no test should
// count on an empty host list or on the order in which tests run.
class EventsTest : public SharedDaemonTest<EventsTest> {
 protected:
  // The inserts need tables that already exist, so the daemon is started once, stopped, and
  // started again on the seeded store. The second start matters too: it is what ends the session
  // named "crashed".
  static void SetUpTestSuite() {
    SharedDaemonTest::SetUpTestSuite();
    // A fatal failure in the base class returns only from that function, so it has to be checked
    // here before daemon_ is used.
    if (HasFatalFailure()) return;
    daemon_->stop();
    {
      // The block closes the database before the daemon opens it again.
      SqliteFile db(daemon_->data_dir() / "korvend.sqlite");
      // "crashed" and "fresh" are both open; what sets them apart is that only "crashed" gets
      // events below. "held" waits on a pending action created at the current time in
      // milliseconds, while the other rows simply carry 1.
      db.exec(R"(INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) VALUES
          ('finished', 'completed', 1, 1), ('finished_done', 'completed', 1, 1),
          ('crashed', 'open', 1, 1), ('fresh', 'open', 1, 1), ('held', 'pending', 1, 1),
          ('failed', 'failed', 1, 1), ('broken', 'completed', 1, 1);
        INSERT INTO pending_actions(id, session_id, tool_call_id, connector_id, tool_name,
            capability_json, args_json, status, created_at_ms, updated_at_ms)
          VALUES ('p1', 'held', 'c1', 'client_host', 'watchlist_add', '{}', '{}', 'pending',
                  strftime('%s','now') * 1000, 1);)");
      // "finished" gets nine text events with times 1001 to 1009 and no done event.
      // "finished_done" has its done event at 8 and one more text event after it, so the done is
      // not the last row.
      for (int seq = 1; seq <= 9; ++seq) {
        std::string done_text =
            R"({"seq":8,"session_id":"finished_done","status":"completed","type":"done","v":1})";
        db.exec("INSERT INTO session_events VALUES ('finished', " + std::to_string(seq) + ", " +
                std::to_string(1000 + seq) + ", '" + text_event("finished", seq) + "')");
        db.exec("INSERT INTO session_events VALUES ('finished_done', " + std::to_string(seq) +
                ", 1, '" + (seq == 8 ? done_text : text_event("finished_done", seq)) + "')");
      }
      // The second event of "broken" is not valid JSON, with a good one on either side, so a test
      // can see whether reading carries on past it.
      for (int seq = 1; seq <= 3; ++seq) {
        db.exec("INSERT INTO session_events VALUES ('crashed', " + std::to_string(seq) + ", 1, '" +
                text_event("crashed", seq) + "')");
        db.exec("INSERT INTO session_events VALUES ('broken', " + std::to_string(seq) + ", 1, '" +
                (seq == 2 ? std::string("{no longer json") : text_event("broken", seq)) + "')");
      }
    }
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  }

  static std::string auth() { return "Authorization: Bearer " + daemon_->token(); }
  // Without a stop condition the read is meant to end when the server closes the stream, with the
  // deadline as the limit. The headers are taken by value, so adding the token leaves the caller's
  // list alone.
  static SseCapture stream(const std::string& path, std::vector<std::string> headers = {},
                           SseStop stop = nullptr, std::chrono::milliseconds deadline = 10s) {
    headers.push_back(auth());
    return sse_read(daemon_->base_url() + path, headers, std::move(stop), deadline);
  }
  static HttpResult call(const std::string& method, const std::string& path,
                         const std::string& body = {}) {
    std::vector<std::string> headers = {auth()};
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return http_call(method, daemon_->base_url() + path, headers, body);
  }
  // "<id>|<data>" per frame, "<id>" empty when the frame has none.
  static std::vector<std::string> lines(const SseCapture& capture) {
    std::vector<std::string> out;
    for (const SseFrame& f : capture.frames) {
      // A comment frame is written as ": " and its text, so a stray comment shows up as a
      // difference in a comparison instead of being dropped.
      out.push_back(f.id.value_or("") + "|" + f.data.value_or(": " + f.comment.value_or("")));
    }
    return out;
  }
};

// The done event the daemon makes up when none is stored. It belongs to no row, so it has no id,
// seq or ts_ms; the leading "|" stands for the empty id.
const std::string kDone = R"(|{"session_id":"finished","status":"completed","type":"done","v":1})";

// The line expected for a stored event once it is streamed: the row's seq as the id, and ts_ms
// placed between session_id and type because the keys are sorted. For example, seq 6 of "finished"
// with time 1006 starts with "6|" and carries "ts_ms":1006.
std::string replayed(const std::string& session, int seq, int ts) {
  return std::to_string(seq) + R"(|{"content":"e)" + std::to_string(seq) + R"(","seq":)" +
         std::to_string(seq) + R"(,"session_id":")" + session + R"(","ts_ms":)" +
         std::to_string(ts) + R"(,"type":"text","v":1})";
}

TEST_F(EventsTest, AFinishedSessionReplaysAfterTheCursorThenOneDoneThenEnds) {
  // The cursor is exclusive: after 5 come 6 to 9, then the done event.
  SseCapture c = stream("/api/sessions/finished/stream?after_seq=5");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.headers["content-type"], "text/event-stream");
  EXPECT_EQ(c.headers["cache-control"], "no-cache");
  EXPECT_TRUE(c.ended) << "a finished session's stream ends by itself";
  EXPECT_EQ(lines(c), (std::vector<std::string>{
                          replayed("finished", 6, 1006), replayed("finished", 7, 1007),
                          replayed("finished", 8, 1008), replayed("finished", 9, 1009), kDone}));
  // The wire form: data line, id line for stored events only, blank line, no
  // event names.
  EXPECT_TRUE(c.raw.starts_with("data: {\"content\":\"e6\",") &&
              c.raw.find("\nid: 6\n\n") != std::string::npos);
  // The last frame has no id line, so a client that reconnects still holds 9, the last stored
  // event, as its cursor.
  EXPECT_TRUE(c.raw.ends_with(
      "data: "
      "{\"session_id\":\"finished\",\"status\":\"completed\",\"type\":\"done\",\"v\":1}\n\n"));
  EXPECT_EQ(c.raw.find("event:"), std::string::npos);
}

// HTTP/1.0 has no chunked coding: the stream goes out as plain bytes and ends
// with the connection.
TEST_F(EventsTest, AnHttp10ClientGetsThePlainStreamEndedByClosing) {
  RawExchange got =
      raw_exchange(daemon_->port(), "GET /api/sessions/finished/stream?after_seq=8 HTTP/1.0\r\n" +
                                        auth() + "\r\n\r\n");
  ASSERT_TRUE(got.closed);
  size_t head_end = got.received.find("\r\n\r\n");
  // Fatal, because the head and the body are both cut at this position.
  ASSERT_NE(head_end, std::string::npos) << got.received;
  std::string head = got.received.substr(0, head_end);
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
  EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
  // Comparing the whole rest of the answer shows that no chunk sizes are mixed into the stream.
  // The 4 skips the blank line that ends the head.
  EXPECT_EQ(got.received.substr(head_end + 4),
            "data: {\"content\":\"e9\",\"seq\":9,\"session_id\":\"finished\",\"ts_ms\":1009,"
            "\"type\":\"text\",\"v\":1}\nid: 9\n\n"
            "data: {\"session_id\":\"finished\",\"status\":\"completed\",\"type\":\"done\","
            "\"v\":1}\n\n");
}

TEST_F(EventsTest, TheCursorComesFromAfterSeqElseLastEventId) {
  // An empty list of expected lines means a replay from the start, checked by count: nine stored
  // events and one done make 10 frames. The second case also covers another spelling of the header
  // name and spaces around its value.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"last-event-id: 7", {replayed("finished", 8, 1008), replayed("finished", 9, 1009), kDone}},
      {"Last-Event-ID:  8 ", {replayed("finished", 9, 1009), kDone}},
      {"last-event-id: x9", {}},  // ignored: replay from the start
  };
  for (const auto& [header, expected] : cases) {
    SseCapture c = stream("/api/sessions/finished/stream", {header});
    if (expected.empty()) {
      EXPECT_EQ(c.frames.size(), 10u) << header;
    } else {
      EXPECT_EQ(lines(c), expected) << header;
    }
  }
  // The query wins over the header: a cursor of 2 would have replayed 3 to 9 as well.
  SseCapture both = stream("/api/sessions/finished/stream?after_seq=8", {"last-event-id: 2"});
  EXPECT_EQ(lines(both), (std::vector<std::string>{replayed("finished", 9, 1009), kDone}));
  // A negative cursor is valid and lies before every event, so everything is replayed. A cursor on
  // the last event, 9, leaves only the done event.
  SseCapture negative = stream("/api/sessions/finished/stream?after_seq=-4");
  EXPECT_EQ(negative.frames.size(), 10u);
  SseCapture past = stream("/api/sessions/finished/stream?after_seq=9");
  EXPECT_EQ(lines(past), (std::vector<std::string>{kDone}));
}

// Unlike a bad Last-Event-ID, which is ignored, a bad after_seq is refused. The third value has
// twenty digits and is too large for any 64-bit integer.
TEST_F(EventsTest, AMalformedAfterSeqIsAPlainTextRefusal) {
  const std::pair<std::string, std::string> cases[] = {
      {"after_seq=abc", "invalid digit found in string"},
      {"after_seq=1&after_seq=2", "duplicate field `after_seq`"},
      {"after_seq=99999999999999999999", "number too large to fit in target type"},
  };
  for (const auto& [query, detail] : cases) {
    HttpResult r = call("GET", "/api/sessions/finished/stream?" + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, "Failed to deserialize query string: " + detail);
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  }
}

TEST_F(EventsTest, AStoredDoneIsNotRepeated) {
  SseCapture c = stream("/api/sessions/finished_done/stream?after_seq=5");
  EXPECT_TRUE(c.ended);
  // Events 6 to 9 and nothing more: the stored done at 8 counts although an event follows it, so
  // no fifth frame is made up at the end.
  ASSERT_EQ(c.frames.size(), 4u);
  EXPECT_EQ(c.frames[2].id, "8");
  EXPECT_NE(c.frames[2].data->find(R"("type":"done")"), std::string::npos);
  EXPECT_EQ(c.frames[3].id, "9");
}

TEST_F(EventsTest, SessionsLeftOpenOrFailedEndWithTheirStatus) {
  // The start ended the run a crash left open; its ending is stored.
  SseCapture crashed = stream("/api/sessions/crashed/stream");
  EXPECT_TRUE(crashed.ended);
  // Three seeded events, then the error and the done that the daemon added when it started. The id
  // of 5 on the last frame shows that this done is a stored row and was not made up for the
  // stream.
  ASSERT_EQ(crashed.frames.size(), 5u) << crashed.raw;
  nlohmann::json error = nlohmann::json::parse(*crashed.frames[3].data);
  nlohmann::json done = nlohmann::json::parse(*crashed.frames[4].data);
  EXPECT_EQ(crashed.frames[4].id, "5");
  EXPECT_EQ(error["type"], "error");
  EXPECT_EQ(error["content"], "daemon stopped mid-run");
  EXPECT_EQ(done["type"], "done");
  EXPECT_EQ(done["status"], "aborted");
  SseCapture failed = stream("/api/sessions/failed/stream");
  EXPECT_TRUE(failed.ended);
  // A session stored as "failed" is reported to clients with the status "error". It has no events,
  // so the done is all there is.
  EXPECT_EQ(lines(failed),
            (std::vector<std::string>{
                R"(|{"session_id":"failed","status":"error","type":"done","v":1})"}));
}

// A session that never ran, one waiting for an approval and an unknown one
// stay open: nothing arrives and the server does not end the stream.
TEST_F(EventsTest, SessionsThatMayStillRunStayLive) {
  for (const std::string id : {"fresh", "held", "nobody"}) {
    // The read would stop at the first frame, so running into the 700 ms deadline shows that none
    // arrived. The unknown session also answers 200 and not 404.
    SseCapture c = stream("/api/sessions/" + id + "/stream", {}, after_frames(1), 700ms);
    EXPECT_EQ(c.status, 200) << id;
    EXPECT_TRUE(c.timed_out) << id;
    EXPECT_FALSE(c.ended) << id;
    EXPECT_TRUE(c.frames.empty()) << id << ": " << c.raw;
  }
}

TEST_F(EventsTest, AStoredEventThatNoLongerParsesIsSkipped) {
  // Skipped on the stream as in the list: an error event in its place would
  // read as a failed session.
  SseCapture c = stream("/api/sessions/broken/stream");
  EXPECT_TRUE(c.ended);
  // Events 1 and 3, then the made-up done. The ids keep their stored numbers, so the skipped row
  // shows as a gap.
  ASSERT_EQ(c.frames.size(), 3u);
  EXPECT_EQ(c.frames[0].id, "1");
  EXPECT_EQ(c.frames[1].id, "3");
  EXPECT_NE(c.frames[2].data->find(R"("status":"completed","type":"done")"), std::string::npos)
      << *c.frames[2].data;
  EXPECT_EQ(c.raw.find(R"("type":"error")"), std::string::npos) << c.raw;

  // The plain list skips it too.
  HttpResult list = call("GET", "/api/sessions/broken/events");
  EXPECT_EQ(list.status, 200);
  nlohmann::json body = nlohmann::json::parse(list.body);
  ASSERT_EQ(body["events"].size(), 2u);
  EXPECT_EQ(body["events"][1]["seq"], 3);
}

TEST_F(EventsTest, StoredEventsAreListedWithTheirRowKeys) {
  HttpResult r = call("GET", "/api/sessions/finished/events");
  EXPECT_EQ(r.status, 200);
  nlohmann::json body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["session_id"], "finished");
  ASSERT_EQ(body["events"].size(), 9u);
  // The time 1001 comes from the row's own column, as the stored JSON has none. The other keys are
  // passed on as they were stored.
  EXPECT_EQ(body["events"][0].dump(),
            R"({"content":"e1","seq":1,"session_id":"finished","ts_ms":1001,"type":"text","v":1})");
  EXPECT_TRUE(r.body.starts_with(R"({"events":[)"));
  // A session the store does not know gives an empty list and not an error, just as its stream
  // stays open.
  EXPECT_EQ(call("GET", "/api/sessions/nobody/events").body,
            R"({"events":[],"ok":true,"session_id":"nobody"})");
}

// Paging the stored events: a page of at most `limit` events after the
// cursor, and the cursor of the next page while more follow.
TEST_F(EventsTest, StoredEventsComeInPagesWhenALimitIsGiven) {
  // One request with the sequence numbers it must return. An empty "next" means that the key must
  // be absent from the answer, not null.
  struct Case {
    std::string path;
    std::vector<int> seqs;
    std::optional<int> next;
  };
  // A limit of 8 out of nine events leaves one over, so the next cursor is 8; a limit of 9 takes
  // them all and gives no cursor. A limit of 0 is raised to 1. "%2B2" is an encoded "+2" and is
  // read as 2; a bare plus sign in a query could be taken for a space. In "broken", the page after
  // 1 steps over the bad row 2 and returns 3.
  const Case cases[] = {
      {"/api/sessions/finished/events?limit=4", {1, 2, 3, 4}, 4},
      {"/api/sessions/finished/events?limit=4&after_seq=4", {5, 6, 7, 8}, 8},
      {"/api/sessions/finished/events?after_seq=8&limit=4", {9}, std::nullopt},
      // Exactly one page.
      {"/api/sessions/finished/events?limit=9", {1, 2, 3, 4, 5, 6, 7, 8, 9}, std::nullopt},
      {"/api/sessions/finished/events?limit=8", {1, 2, 3, 4, 5, 6, 7, 8}, 8},
      {"/api/sessions/finished/events?limit=0", {1}, 1},
      {"/api/sessions/finished/events?limit=100000", {1, 2, 3, 4, 5, 6, 7, 8, 9}, std::nullopt},
      {"/api/sessions/finished/events?limit=%2B2&after_seq=-3", {1, 2}, 2},
      // Past the end, and a session without events.
      {"/api/sessions/finished/events?after_seq=50&limit=3", {}, std::nullopt},
      {"/api/sessions/nobody/events?limit=3", {}, std::nullopt},
      // A row that no longer parses neither fills a page nor ends one.
      {"/api/sessions/broken/events?limit=1", {1}, 1},
      {"/api/sessions/broken/events?limit=1&after_seq=1", {3}, std::nullopt},
      // Without a limit, every event after the cursor and no paging key.
      {"/api/sessions/finished/events?after_seq=7", {8, 9}, std::nullopt},
  };
  for (const Case& c : cases) {
    HttpResult r = call("GET", c.path);
    // Fatal, because a refusal is plain text and would not parse as JSON below.
    ASSERT_EQ(r.status, 200) << c.path << ": " << r.body;
    nlohmann::json body = nlohmann::json::parse(r.body);
    std::vector<int> seqs;
    for (const nlohmann::json& event : body["events"]) seqs.push_back(event["seq"]);
    EXPECT_EQ(seqs, c.seqs) << c.path;
    if (c.next) {
      EXPECT_EQ(body["next_after_seq"], *c.next) << c.path << ": " << r.body;
    } else {
      EXPECT_FALSE(body.contains("next_after_seq")) << c.path << ": " << r.body;
    }
  }
  // A limit may not be negative, although after_seq may, and an empty limit is refused and not
  // treated as absent.
  for (std::string query : {"limit=-1", "limit=x", "limit=", "limit=1&limit=2", "after_seq=1.5",
                            "after_seq=99999999999999999999"}) {
    HttpResult r = call("GET", "/api/sessions/finished/events?" + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
  }
}

TEST_F(EventsTest, HostsRegisterListSnapshotAndPoll) {
  // The risk "admin" is not an allowed value. The error has to name the exact place,
  // custom_capabilities[0].risk, and list the values that are accepted.
  HttpResult bad_risk = call("POST", "/api/hosts/register", R"({"host_id":"h","device_label":"d",
      "capabilities":[],"custom_capabilities":[{"id":"x","tool_name":"x","description":"",
      "schema":{},"risk":"admin","surface":[],"execution_policy":"auto",
      "execution_class":"frontend_local","connector_id":"client_host"}]})");
  EXPECT_EQ(bad_risk.status, 422);
  EXPECT_TRUE(bad_risk.body.starts_with(
      "Failed to deserialize the JSON body into the target type: custom_capabilities[0].risk: "
      "unknown variant `admin`, expected one of `read`, `write`"))
      << bad_risk.body;
  // This capability lacks schema and several later fields; only schema, the first one missing, is
  // reported.
  HttpResult missing = call("POST", "/api/hosts/register",
                            R"({"host_id":"h","device_label":"d","capabilities":[],
      "custom_capabilities":[{"id":"x","tool_name":"x","description":""}]})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("custom_capabilities[0]: missing field `schema`"), std::string::npos)
      << missing.body;

  // A null custom_capabilities is accepted as well as an array, and the unknown key "extra" is
  // ignored.
  HttpResult reg =
      call("POST", "/api/hosts/register",
           R"({"host_id":"desk-1","device_label":"Desk","capabilities":["watchlist.add"],
                            "custom_capabilities":null,"extra":1})");
  EXPECT_EQ(reg.status, 200);
  EXPECT_EQ(reg.body, R"({"host_id":"desk-1","ok":true})");

  // Must come before the snapshot is posted. A registered host without a snapshot has its own
  // error, different from the one for an unknown host further down.
  HttpResult none = call("GET", "/api/hosts/desk-1/workspace_snapshot");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"workspace_snapshot_missing","ok":false})");
  // The host in the path wins: the body says "other", but the snapshot is kept and returned under
  // desk-1. The refs left out here come back as null, and the keys of the summary come back
  // sorted.
  HttpResult put = call("POST", "/api/hosts/desk-1/workspace_snapshot",
                        R"({"host_id":"other","active_surface":"chart","focused_symbols":["XAU"],
                            "summary":{"b":1,"a":2}})");
  EXPECT_EQ(put.body, R"({"host_id":"desk-1","ok":true})");
  EXPECT_EQ(call("GET", "/api/hosts/desk-1/workspace_snapshot").body,
            R"({"ok":true,"snapshot":{"active_surface":"chart","focused_symbols":["XAU"],)"
            R"("host_id":"desk-1","refs":null,"summary":{"a":2,"b":1}}})");

  nlohmann::json hosts = nlohmann::json::parse(call("GET", "/api/hosts").body);
  ASSERT_TRUE(hosts.contains("hosts"));
  EXPECT_FALSE(hosts.contains("ok"));
  bool found = false;
  // Looks for its own row and does not compare the whole list, because the daemon is shared and
  // may hold other hosts.
  for (const auto& row : hosts["hosts"]) {
    if (row["host_id"] != "desk-1") continue;
    found = true;
    EXPECT_EQ(row["has_snapshot"], true);
    EXPECT_EQ(row["pending_tool_call_count"], 0);
    EXPECT_EQ(row["user_label"], nullptr);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(call("GET", "/api/hosts/desk-1/tool_calls").body,
            R"({"host_id":"desk-1","ok":true,"tool_calls":[]})");

  // The stream route is among them: for an unknown host it answers with a JSON 404 and does not
  // open a stream, unlike the stream of an unknown session.
  for (const std::string path : {"/api/hosts/ghost/workspace_snapshot",
                                 "/api/hosts/ghost/tool_calls", "/api/hosts/ghost/stream"}) {
    HttpResult r = call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"error":"host_not_registered","ok":false})") << path;
  }
  // The body has every field a snapshot needs, so the 404 comes from the unknown host and not from
  // the body's shape.
  HttpResult ghost_put =
      call("POST", "/api/hosts/ghost/workspace_snapshot",
           R"({"host_id":"g","active_surface":"","focused_symbols":[],"summary":null})");
  EXPECT_EQ(ghost_put.status, 404);

  // No frame is waited for, since nothing is queued for this host; only the status and the content
  // type matter.
  SseCapture host = stream("/api/hosts/desk-1/stream", {}, after_frames(0));
  EXPECT_EQ(host.status, 200);
  EXPECT_EQ(host.headers["content-type"], "text/event-stream");
}

TEST_F(EventsTest, DashboardStreamOpensWithConnected) {
  // Stops after one frame, so the test does not depend on the stream ending. The raw text must be
  // that frame alone, without an id line.
  SseCapture c = stream("/api/dashboard/stream", {}, after_frames(1));
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.headers["content-type"], "text/event-stream");
  EXPECT_EQ(c.raw, "data: {\"type\":\"connected\"}\n\n");
}

}  // namespace
}  // namespace korvend::testing
