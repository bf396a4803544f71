// Sessions as a new user meets them, against a daemon with no planner and a
// fresh data directory: creating and listing sessions, posting messages and
// reading back what each run left in the store, the journal and the audit
// chain, aborting and deleting.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/session_client.hpp"
#include "tests/support/shared_daemon.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/sse_client.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;

// Drives the session routes of a real daemon and compares each answer with the rows, journal lines
// and stream frames behind it. The SessionsTest cases share one daemon and database, so rows of
// one test are still there in the next, and each test keeps to its own ids or prefixes. Rows that
// the routes would not easily produce are inserted by SQL through the client, which also reads
// single values back. With no planner, a posted message ends in an error event and a done event.
// The restart test runs a daemon of its own, as it stops it and deletes all its sessions.
bool is_v4_uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The dashes of the 8-4-4-4-12 form stand at these four indexes.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    // Refuses both a dash in the wrong place and a missing one.
    if (dash != (c == '-')) return false;
    // Hex digits must be lower case; a capital A to F fails.
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Index 14 opens the third group and holds the version digit; index 19 opens the fourth, where
  // the variant allows only 8, 9, a or b.
  return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

using Client = SessionClient;

class SessionsTest : public SharedDaemonTest<SessionsTest> {
 protected:
  // gtest builds a fixture object for each test, so the client is new each time while the daemon
  // behind it is shared.
  Client client{*daemon_};
};

TEST_F(SessionsTest, CreatingASessionAnswersItsIdAndBinding) {
  HttpResult plain = client.call("POST", "/api/sessions", "{}");
  EXPECT_EQ(plain.status, 200);
  nlohmann::json created = nlohmann::json::parse(plain.body);
  // A session without a binding answers its id alone: the host and label are left out, not sent as
  // null.
  ASSERT_EQ(created.size(), 1u) << plain.body;
  EXPECT_TRUE(is_v4_uuid(created["session_id"])) << plain.body;
  // typeof turns a missing goal into the text "null". Joining the NULL itself with || would make
  // the whole result NULL.
  EXPECT_EQ(client.scalar("SELECT status || '|' || typeof(goal) FROM sessions WHERE id = '" +
                          created["session_id"].get<std::string>() + "'"),
            "open|null");

  // A session can be bound only to a registered host, so the host is registered first.
  ASSERT_EQ(client
                .call("POST", "/api/hosts/register",
                      R"({"host_id":"desk-1","device_label":"Desk","capabilities":[]})")
                .status,
            200);
  HttpResult bound =
      client.call("POST", "/api/sessions", R"({"client_label":"main","host_id":"desk-1"})");
  EXPECT_EQ(bound.status, 200);
  // A typed answer: its keys keep their declared order.
  EXPECT_EQ(bound.body.substr(0, 15), R"({"session_id":")") << bound.body;
  // The leading quote closes the random id. The host comes before the label although the request
  // named them the other way round.
  EXPECT_TRUE(bound.body.ends_with(R"(","host_id":"desk-1","client_label":"main"})")) << bound.body;
  std::string id = nlohmann::json::parse(bound.body)["session_id"];
  EXPECT_EQ(
      client.scalar("SELECT host_id || '|' || client_label FROM sessions WHERE id = '" + id + "'"),
      "desk-1|main");

  // An empty host_id counts as a named host that is not registered, not as a request without a
  // host.
  const std::pair<std::string, std::string> unknown_hosts[] = {
      {R"({"host_id":"nope"})", R"({"error":"host_not_registered","host_id":"nope","ok":false})"},
      {R"({"host_id":""})", R"({"error":"host_not_registered","host_id":"","ok":false})"},
  };
  // Other tests leave sessions in the shared database, so the count is compared with its value
  // before the refused requests, not with zero.
  std::string rows_before = client.scalar("SELECT count(*) FROM sessions");
  for (const auto& [body, answer] : unknown_hosts) {
    HttpResult r = client.call("POST", "/api/sessions", body);
    EXPECT_EQ(r.status, 404) << body;
    EXPECT_EQ(r.body, answer);
  }
  EXPECT_EQ(client.scalar("SELECT count(*) FROM sessions"), rows_before);
}

// Malformed requests are refused in plain text before anything is stored.
TEST_F(SessionsTest, MalformedRequestsChangeNothing) {
  struct Case {
    std::string session;
    std::string body;
    // Whether the body is sent with the JSON content type.
    bool json;
    long status;
    // Only the start of the answer is compared, since the parser's own words may follow it.
    std::string answer_start;
  };
  // The status tells the cause: 422 for valid JSON that does not fit the message, 400 for JSON cut
  // short, 415 for a good body without the JSON content type.
  const Case cases[] = {
      {"bad-empty", "{}", true, 422,
       "Failed to deserialize the JSON body into the target type: missing field `message`"},
      {"bad-type", R"({"message":1})", true, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"bad-repeat", R"({"message":"a","message":"b"})", true, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"bad-json", R"({"message":)", true, 400, "Failed to parse the request body as JSON: "},
      {"bad-plain", R"({"message":"hi"})", false, 415,
       "Expected request with `Content-Type: application/json`"},
  };
  for (const Case& c : cases) {
    HttpResult r = client.call("POST", "/api/sessions/" + c.session + "/messages", c.body, c.json);
    EXPECT_EQ(r.status, c.status) << c.session << ": " << r.body;
    EXPECT_EQ(r.body.rfind(c.answer_start, 0), 0u) << c.session << ": " << r.body;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << c.session;
  }
  // An accepted message would create its session, so no row with this prefix means that each
  // request was refused before the store was touched.
  EXPECT_EQ(client.scalar("SELECT count(*) FROM sessions WHERE id LIKE 'bad-%'"), "0");
  EXPECT_EQ(client.call("POST", "/api/sessions", "[1]").status, 422);

  // A negative number, a word and a repeated key are errors; none of them falls back to the
  // default limit.
  for (std::string query : {"limit=-1", "limit=x", "limit=1&limit=2"}) {
    HttpResult r = client.call("GET", "/api/sessions?" + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
  }

  // The array form of the body is a message too.
  HttpResult array =
      client.call("POST", "/api/sessions/array-form/messages", R"(["hi",null,null])");
  EXPECT_EQ(array.status, 202) << array.body;
}

// The whole road of a message to a session nobody created: the answer, the
// run's events, the session row, the plan transitions in the journal and
// the chain, the stream, and the next message.
TEST_F(SessionsTest, AMessageRunsOneTurnToItsEnd) {
  const std::string s = "life-1";
  // The spaces at the ends, the run of spaces and the tab are there for the goal check below,
  // which expects "hello big world".
  HttpResult posted = client.post_message(s, "  hello   big\tworld ");
  ASSERT_EQ(posted.status, 202) << posted.body;
  nlohmann::json answer = nlohmann::json::parse(posted.body);
  std::string run_id = answer["run_id"];
  EXPECT_TRUE(is_v4_uuid(run_id));
  // last_seq is 0 because the session had no events before this run; the run's own events are
  // numbered from 1.
  EXPECT_EQ(posted.body,
            R"({"last_seq":0,"ok":true,"run_id":")" + run_id + R"(","session_id":"life-1"})");

  nlohmann::json events = client.events_after_runs(s, 1);
  ASSERT_EQ(events.size(), 2u) << events;
  // The time differs from run to run, so it is removed before the events are compared whole.
  for (nlohmann::json& e : events) e.erase("ts_ms");
  EXPECT_EQ(events[0], nlohmann::json::parse(R"({"content":"no planner configured","seq":1,)"
                                             R"("session_id":"life-1","status":"error",)"
                                             R"("type":"error","v":1})"));
  EXPECT_EQ(events[1], nlohmann::json::parse(R"({"seq":2,"session_id":"life-1","status":"error",)"
                                             R"("type":"done","v":1})"));

  EXPECT_EQ(client.scalar("SELECT status || '|' || goal FROM sessions WHERE id = 'life-1'"),
            "error|hello big world");

  std::vector<std::string> lines = client.transitions(s);
  ASSERT_EQ(lines.size(), 2u);
  // Cuts a journal line just before its session_id key, dropping the time in front. The rest is
  // compared as raw text, so the key order counts too. A line without that key would make substr
  // throw.
  auto without_time = [](const std::string& line) {
    return line.substr(line.find(",\"session_id\""));
  };
  EXPECT_EQ(without_time(lines[0]),
            R"(,"session_id":"life-1","phase":"message_received","status":"ok",)"
            R"("detail":"workspace_snapshot=no, context_refs=0, memory_hits=0, truncated=false"})");
  EXPECT_EQ(without_time(lines[1]),
            R"(,"session_id":"life-1","phase":"completed","status":"error",)"
            R"("detail":"error=no planner configured"})");
  // The audit table is shared by all sessions, so the rows are filtered by id. The inner query
  // sorts them, as group_concat joins rows in the order it receives them.
  EXPECT_EQ(client.scalar("SELECT group_concat(json_extract(payload_json, '$.phase'), ',') FROM "
                          "(SELECT payload_json FROM audit WHERE stream = 'plan_transition' AND "
                          "json_extract(payload_json, '$.session_id') = 'life-1' ORDER BY id)"),
            "message_received,completed");
  EXPECT_EQ(client.call("GET", "/api/audit/chain/verify").body, R"({"ok":true,"verdict":"valid"})");

  // The session is finished, so the stream replays its stored events and then ends by itself. The
  // 10 seconds bound the wait if it does not.
  SseCapture stream = sse_read(daemon_->base_url() + "/api/sessions/life-1/stream",
                               {"Authorization: Bearer " + daemon_->token()}, nullptr, 10s);
  EXPECT_TRUE(stream.ended) << stream.raw;
  ASSERT_EQ(stream.frames.size(), 2u) << stream.raw;
  // A frame's id is the event's seq, which a client can hand back as a cursor.
  EXPECT_EQ(stream.frames[0].id, "1");
  EXPECT_EQ(stream.frames[1].id, "2");

  // A run can hold its session for a moment after its done event, so the post waits until the
  // session is free.
  HttpResult next = client.post_when_idle(s, "again");
  ASSERT_EQ(next.status, 202) << next.body;
  nlohmann::json next_answer = nlohmann::json::parse(next.body);
  // The two events of the first run are already stored, so the second run continues from 2.
  EXPECT_EQ(next_answer["last_seq"], 2);
  EXPECT_NE(next_answer["run_id"], run_id);
  // Each run adds an error and a done event, and the first run's two are still there: 2 + 2 = 4.
  EXPECT_EQ(client.events_after_runs(s, 2).size(), 4u);
}

TEST_F(SessionsTest, TheGoalComesFromTheFirstMessageOnly) {
  struct Case {
    std::string session;
    std::vector<std::string> messages;
    std::string goal;
  };
  // The goal holds up to 80 characters. With 81 the first 80 are kept and an ellipsis is added
  // after them; with exactly 80 nothing is added. A first message of blanks fixes an empty goal,
  // which the later message does not fill.
  const Case cases[] = {
      {"goal-81", {std::string(81, 'a')}, std::string(80, 'a') + "\u2026"},
      {"goal-80", {std::string(80, 'a')}, std::string(80, 'a')},
      {"goal-later", {"first words", "second words"}, "first words"},
      {"goal-empty", {" \t ", "now with words"}, ""},
  };
  for (const Case& c : cases) {
    for (const std::string& message : c.messages) client.run_message(c.session, message);
    // quote gives '' for an empty goal and NULL for a missing one, so the two cannot be confused.
    EXPECT_EQ(client.scalar("SELECT quote(goal) FROM sessions WHERE id = '" + c.session + "'"),
              "'" + c.goal + "'")
        << c.session;
  }
}

TEST_F(SessionsTest, AbortRefusesHeldCallsAndEndsTheStream) {
  // Four held calls: two pending in this session, one already executed, and one pending in another
  // session. The abort may change only the first two.
  client.exec(R"sql(
    INSERT INTO sessions(id, status, goal, created_at_ms, updated_at_ms)
      VALUES ('abort-idle', 'pending', 'g', 1, 1);
    INSERT INTO pending_actions(id, session_id, tool_call_id, connector_id, tool_name,
        capability_json, args_json, status, created_at_ms, updated_at_ms) VALUES
      ('ab-p1', 'abort-idle', 'c1', 'client_host', 'watchlist_add', '{}', '{}', 'pending', 1, 1),
      ('ab-p2', 'abort-idle', 'c2', 'client_host', 'watchlist_add', '{}', '{}', 'pending', 1, 1),
      ('ab-p3', 'abort-idle', 'c3', 'client_host', 'watchlist_add', '{}', '{}', 'executed', 1, 1),
      ('ab-p4', 'abort-other', 'c4', 'client_host', 'watchlist_add', '{}', '{}', 'pending', 1, 1);
  )sql");
  // No run is going on, so cancelled_running is false, and rejected_pending counts the two calls
  // that were still pending.
  const std::pair<std::string, std::string> cases[] = {
      {"abort-idle", R"({"aborted":true,"cancelled_running":false,"ok":true,"rejected_pending":2,)"
                     R"("session_id":"abort-idle"})"},
      // An id nobody used gets a row, so its two events can be stored.
      {"abort-unknown",
       R"({"aborted":true,"cancelled_running":false,"ok":true,"rejected_pending":0,)"
       R"("session_id":"abort-unknown"})"},
  };
  for (const auto& [session, answer] : cases) {
    HttpResult r = client.call("POST", "/api/sessions/" + session + "/abort");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, answer);
    EXPECT_EQ(client.scalar("SELECT status FROM sessions WHERE id = '" + session + "'"), "aborted");
    // Read after the abort, the stream must replay the stored events and end, not stay open for
    // more.
    SseCapture stream = sse_read(daemon_->base_url() + "/api/sessions/" + session + "/stream",
                                 {"Authorization: Bearer " + daemon_->token()}, nullptr, 10s);
    EXPECT_TRUE(stream.ended) << session;
    ASSERT_EQ(stream.frames.size(), 2u) << stream.raw;
    nlohmann::json error = nlohmann::json::parse(*stream.frames[0].data);
    nlohmann::json done = nlohmann::json::parse(*stream.frames[1].data);
    EXPECT_EQ(error["type"], "error");
    EXPECT_EQ(error["content"], "session aborted");
    // The error event carries the status "error", while the done event carries "aborted", the same
    // as the session's row.
    EXPECT_EQ(error["status"], "error");
    EXPECT_EQ(done["type"], "done");
    EXPECT_EQ(done["status"], "aborted");
  }
  // The executed call and the other session's call keep their status.
  EXPECT_EQ(client.scalar("SELECT group_concat(id || ':' || status, ',') FROM (SELECT id, status "
                          "FROM pending_actions WHERE id LIKE 'ab-%' ORDER BY id)"),
            "ab-p1:rejected,ab-p2:rejected,ab-p3:executed,ab-p4:pending");
}

TEST_F(SessionsTest, DeletingASessionTakesEverythingItOwnsAndRefusesItsMessages) {
  // The answer says that nothing was deleted, yet the id is marked as deleted: the message that
  // follows is refused with 404, where an unused id would get a new session.
  HttpResult unknown = client.call("DELETE", "/api/sessions/del-unknown");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"deleted":false,"ok":true,"session_id":"del-unknown"})");
  HttpResult refused = client.post_message("del-unknown", "hello?");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":"session_deleted","ok":false,"session_id":"del-unknown"})");
  // The refused message left no row behind.
  EXPECT_EQ(client.scalar("SELECT count(*) FROM sessions WHERE id = 'del-unknown'"), "0");

  // A real run gives the session its row and events; the SQL below adds a row in each of the other
  // tables that belong to it.
  client.run_message("del-full", "keep this around");
  client.exec(R"sql(
    INSERT INTO messages(session_id, seq, role, content_json, ts_ms)
      VALUES ('del-full', 0, 'user', 'hi', 1);
    INSERT INTO goals VALUES ('del-g1', 'del-full', NULL, 'generic', 's', 'pending', NULL, 1, 1);
    INSERT INTO checkpoints(session_id, ts_ms, checkpoint_json) VALUES ('del-full', 1, '{}');
    INSERT INTO pending_actions(id, session_id, tool_call_id, connector_id, tool_name,
        capability_json, args_json, status, created_at_ms, updated_at_ms)
      VALUES ('del-p1', 'del-full', 'c1', 'k', 't', '{}', '{}', 'approved', 1, 1);
  )sql");
  HttpResult deleted = client.call("DELETE", "/api/sessions/del-full");
  EXPECT_EQ(deleted.body, R"({"deleted":true,"ok":true,"session_id":"del-full"})");
  // Counts cannot be negative, so the sum is 0 only if all six tables hold nothing of this
  // session.
  EXPECT_EQ(client.scalar("SELECT (SELECT count(*) FROM sessions WHERE id = 'del-full') + "
                          "(SELECT count(*) FROM messages WHERE session_id = 'del-full') + "
                          "(SELECT count(*) FROM session_events WHERE session_id = 'del-full') + "
                          "(SELECT count(*) FROM goals WHERE session_id = 'del-full') + "
                          "(SELECT count(*) FROM checkpoints WHERE session_id = 'del-full') + "
                          "(SELECT count(*) FROM pending_actions WHERE session_id = 'del-full')"),
            "0");
  EXPECT_EQ(client.post_message("del-full", "back?").status, 404);
  // An abort of the deleted session is answered as an unknown id's, and
  // stores nothing that would bring it back.
  HttpResult aborted = client.call("POST", "/api/sessions/del-full/abort");
  EXPECT_EQ(aborted.status, 200);
  EXPECT_EQ(aborted.body,
            R"({"aborted":true,"cancelled_running":false,"ok":true,"rejected_pending":0,)"
            R"("session_id":"del-full"})");
  // An abort of an id that was not deleted stores a row and two events; here the deletion mark
  // prevents both.
  EXPECT_EQ(client.scalar("SELECT (SELECT count(*) FROM sessions WHERE id = 'del-full') + "
                          "(SELECT count(*) FROM session_events WHERE session_id = 'del-full')"),
            "0");
}

TEST_F(SessionsTest, ListsAndReadBacks) {
  std::string values;
  // 501 rows are one more than the largest page, so the cap of 500 can be seen. They share the
  // creation time 1 and are updated at 1000 to 1500.
  for (int i = 0; i < 501; ++i) {
    values += (i ? "," : "") + std::string("('many-") + std::to_string(i) + "', 'open', 1, " +
              std::to_string(1000 + i) + ")";
  }
  client.exec("INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) VALUES " + values);
  // A limit of 0 is raised to 1, no limit means 100, and 100000 is cut to 500.
  const std::pair<std::string, size_t> limits[] = {
      {"?limit=0", 1}, {"", 100}, {"?limit=7", 7}, {"?limit=100000", 500}};
  for (const auto& [query, count] : limits) {
    nlohmann::json listed = client.get_json("/api/sessions" + query);
    EXPECT_EQ(listed["ok"], true);
    EXPECT_EQ(listed["items"].size(), count) << query;
  }
  // Most recently updated first, each row with its six keys.
  nlohmann::json first = client.get_json("/api/sessions?limit=1")["items"][0];
  // The keys are counted before one is read, because operator[] on this Json would add a missing
  // key and change the count.
  EXPECT_EQ(first.size(), 6u) << first;
  EXPECT_EQ(first["last_checkpoint_json"], nullptr);

  // Completed, aborted, failed and error count as finished. A status outside the usual ones, here
  // "thinking", counts as incomplete.
  client.exec(R"sql(
    INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) VALUES
      ('inc-open', 'open', 1, 1), ('inc-pending', 'pending', 2, 1), ('inc-odd', 'thinking', 3, 1),
      ('inc-completed', 'completed', 4, 1), ('inc-aborted', 'aborted', 5, 1),
      ('inc-failed', 'failed', 6, 1), ('inc-error', 'error', 7, 1);
  )sql");
  // The 501 sessions above are incomplete too and come first (made earlier at
  // the same instant), so the list is read page by page.
  std::vector<std::string> incomplete;
  for (const nlohmann::json& row : client.incomplete_sessions()) {
    std::string id = row["id"];
    // Sessions of other tests are in the list too, so only this test's prefix is kept.
    if (id.starts_with("inc-")) incomplete.push_back(id);
  }
  // Oldest first, by the creation times 1, 2 and 3.
  EXPECT_EQ(incomplete, (std::vector<std::string>{"inc-open", "inc-pending", "inc-odd"}));

  // An unknown session reads as an empty list, not as a 404.
  EXPECT_EQ(client.call("GET", "/api/sessions/nobody/goals").body, R"({"items":[],"ok":true})");
  EXPECT_EQ(client.call("GET", "/api/sessions/nobody/user_messages").body,
            R"({"items":[],"ok":true,"session_id":"nobody"})");

  // The child goal is inserted before its parent but created later (20 against 10), so the answer
  // must sort by creation time. Of the four messages, two have the role user.
  client.exec(R"sql(
    INSERT INTO goals VALUES
      ('rb-g2', 'inc-open', 'rb-g1', 'backtest', 'sub', 'active', '{"m":1}', 20, 21),
      ('rb-g1', 'inc-open', NULL, 'generic', 'root', 'pending', NULL, 10, 11);
    INSERT INTO messages(session_id, seq, role, content_json, tool_call_id, ts_ms) VALUES
      ('inc-open', 0, 'tool', '{"r":1}', 'c1', 5), ('inc-open', 1, 'user', 'first', NULL, 6),
      ('inc-open', 2, 'assistant', 'ok', NULL, 7), ('inc-open', 3, 'user', 'say "hi"', NULL, 8);
  )sql");
  // The metadata comes back as the stored text in a string, hence the escaped quotes.
  EXPECT_EQ(client.call("GET", "/api/sessions/inc-open/goals").body,
            R"({"items":[{"created_at_ms":10,"id":"rb-g1","kind":"generic","metadata_json":null,)"
            R"("parent_id":null,"status":"pending","summary":"root"},{"created_at_ms":20,)"
            R"("id":"rb-g2","kind":"backtest","metadata_json":"{\"m\":1}","parent_id":"rb-g1",)"
            R"("status":"active","summary":"sub"}],"ok":true})");
  // The messages keep their stored seq, 1 and 3; they are not numbered anew after the others are
  // left out.
  EXPECT_EQ(client.call("GET", "/api/sessions/inc-open/user_messages").body,
            R"({"items":[{"content":"first","seq":1,"ts_ms":6},{"content":"say \"hi\"","seq":3,)"
            R"("ts_ms":8}],"ok":true,"session_id":"inc-open"})");
}

// The incomplete list pages as the session list does, by `limit` and
// `offset`, oldest first. The sessions made here are older than every other
// one of the suite, so they lead the list.
TEST_F(SessionsTest, IncompleteSessionsComeInPages) {
  // Negative creation times put these rows ahead of sessions made at real times. page-x is
  // completed and as old as page-2, so it would show up as a shifted page if it were counted.
  client.exec(R"sql(
    INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) VALUES
      ('page-0', 'open', -10, 1), ('page-1', 'pending', -9, 1), ('page-x', 'completed', -8, 1),
      ('page-2', 'open', -8, 1), ('page-3', 'open', -7, 1), ('page-4', 'open', -6, 1);
  )sql");
  struct Case {
    std::string query;
    std::vector<std::string> leading;  // the page's sessions of this test, in order
    std::size_t size;                  // the page's size; 0: at least `leading`, at most 100
  };
  const std::vector<std::string> all = {"page-0", "page-1", "page-2", "page-3", "page-4"};
  // With limit 2 and offset 2 the list skips page-0 and page-1 and gives page-2 and page-3, page-x
  // taking no place. An offset past the end gives an empty page, even at 18446744073709551615, the
  // largest 64-bit value, where adding the limit would wrap round. A limit of 0 gives one row.
  const Case cases[] = {
      {"?limit=2", {"page-0", "page-1"}, 2},
      {"?limit=2&offset=2", {"page-2", "page-3"}, 2},
      {"?limit=5", all, 5},
      {"?limit=0", {"page-0"}, 1},
      {"?offset=4&limit=1", {"page-4"}, 1},
      {"?offset=100000", {}, 0},
      {"?offset=18446744073709551615&limit=3", {}, 0},
      {"", all, 0},
      {"?limit=100000", all, 0},
  };
  for (const Case& c : cases) {
    HttpResult r = client.call("GET", "/api/sessions/incomplete" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    nlohmann::json items = nlohmann::json::parse(r.body)["items"];
    // Pages without a small limit also hold sessions of other tests, so only this test's ids are
    // compared, in order.
    std::vector<std::string> ours;
    for (const nlohmann::json& row : items) {
      std::string id = row["id"];
      if (id.starts_with("page-")) ours.push_back(id);
    }
    EXPECT_EQ(ours, c.leading) << c.query;
    // The size is exact when the case states one or expects an empty page. For the query "" the
    // size is 0 but sessions are expected, so only the upper bound is checked.
    if (c.size > 0 || c.leading.empty()) {
      EXPECT_EQ(items.size(), c.size) << c.query;
    } else {
      // The default page holds at most 100 rows, and a larger limit is cut to 500.
      EXPECT_LE(items.size(), c.query.empty() ? 100u : 500u) << c.query;
    }
  }
  // An empty offset is an error as well; it is not read as a missing one.
  for (std::string query : {"limit=-1", "limit=x", "offset=-2", "offset=", "offset=1&offset=2"}) {
    HttpResult r = client.call("GET", "/api/sessions/incomplete?" + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
  }
}

// Bulk deletion takes its sessions from the store and tombstones those this
// start knows until the next start: one stored by an earlier process loses
// its rows and no more, so a later message to its id starts it anew.
TEST(SessionsRestartTest, DeletingAllTombstonesTheSessionsThisStartKnowsUntilTheNextStart) {
  DaemonProcess d;
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  Client client(d);
  // This session belongs to the first process; after the restart the new process finds it only in
  // the store.
  client.run_message("earlier", "from the first process");
  // Stopping and starting keeps the data directory, so the rows stay while what the process held
  // in memory is gone.
  d.stop();
  d.start();
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  client.run_message("later", "from the second process");
  // A bulk delete keeps a session whose run still holds its slot.
  client.wait_until_idle("later");

  HttpResult deleted = client.call("DELETE", "/api/sessions");
  EXPECT_EQ(deleted.status, 200);
  // Both sessions are counted, the one of the earlier process included.
  EXPECT_EQ(deleted.body, R"({"deleted":2,"ok":true})");
  EXPECT_EQ(client.scalar("SELECT count(*) FROM sessions"), "0");
  // The second process ran this session itself, so its id is refused after the delete.
  EXPECT_EQ(client.post_message("later", "again").status, 404);
  // An abort of a deleted session is answered as an unknown id's and
  // brings no row back.
  HttpResult aborted = client.call("POST", "/api/sessions/later/abort");
  EXPECT_EQ(aborted.status, 200) << aborted.body;
  EXPECT_EQ(aborted.body,
            R"({"aborted":true,"cancelled_running":false,"ok":true,"rejected_pending":0,)"
            R"("session_id":"later"})");
  EXPECT_EQ(client.scalar("SELECT count(*) FROM sessions"), "0");
  // The session of the earlier start starts anew, and its message is kept.
  HttpResult anew = client.post_message("earlier", "again");
  EXPECT_EQ(anew.status, 202) << anew.body;
  // The old events are gone, so the numbering starts from 0 again.
  EXPECT_EQ(nlohmann::json::parse(anew.body)["last_seq"], 0);
  // The run must be over before its stored messages are counted.
  client.wait_until_idle("earlier");
  // One user message, the new one: "from the first process" was deleted with its session.
  EXPECT_EQ(client.scalar("SELECT count(*) FROM messages WHERE session_id = 'earlier' AND "
                          "role = 'user'"),
            "1");

  // The deletion marks do not outlive the process, so after this restart the id that was refused
  // above can be used again.
  d.stop();
  d.start();
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  HttpResult revived = client.post_message("later", "again");
  EXPECT_EQ(revived.status, 202) << revived.body;
  // The restart lifts the refusal but brings no deleted events back, so this is a new session.
  EXPECT_EQ(nlohmann::json::parse(revived.body)["last_seq"], 0);
}

}  // namespace
}  // namespace korvend::testing
