// Briefs and their quality check as a client meets them: storing,
// resolving, reading and listing briefs with the messages dashboard
// streams receive, the refusals, a damaged stored document, and the
// rule-based verdict on a brief.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/sse_client.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// Drives the brief routes over HTTP and, where an answer alone would not show enough, reads or
// edits the daemon's SQLite file directly. Each test gets its own fixture object and so its own
// daemon, which lets them all use ids such as b1. The tests rest on one split: the posted document
// is kept as JSON text, while status, symbol, stance and confidence also have columns of their
// own. Reads return the document, and the status that counts is the column, which resolving
// changes.
class BriefsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test sends requests to a
  // daemon that never became ready.
  void SetUp() override { ASSERT_TRUE(d.wait_ready()) << d.stderr_text(); }

  DaemonProcess d;
};

TEST_F(BriefsTest, CreateResolveRepostAndReadWithTheirDashboardMessages) {
  // Set on the reader thread and polled on this one, hence atomic. The plain stream object is
  // written by the reader and may be read here only after join().
  std::atomic<bool> connected{false};
  SseCapture stream;
  std::thread reader([&] {
    // The predicate runs as frames arrive: its first call shows that the stream is open, and the
    // third frame ends the read. The 10 s limit keeps join() from waiting forever when a message
    // never comes.
    stream = sse_read(
        d.base_url() + "/api/dashboard/stream", {d.auth_header()},
        [&](const std::vector<SseFrame>& frames) {
          connected = true;
          return frames.size() >= 3;
        },
        10s);
  });
  // Posting before the stream is open could lose the brief_created message, so the first POST
  // waits for the reader, for 10 s at most.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!connected && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);

  // The same document as the one posted below, with its keys sorted. Its "cancelled" status stays
  // in the document, but the new row's status column must still be "open".
  const std::string posted =
      R"({"confidence":1,"id":"b1","intent":{"symbol":"AAPL"},"status":"cancelled"})";
  HttpResult created =
      d.api_call("POST", "/api/briefs",
                 R"({"id":"b1","intent":{"symbol":"AAPL"},"confidence":1,"status":"cancelled"})");
  // Checks made while the reader runs are EXPECTs: an ASSERT would leave the function with the
  // thread still joinable, and destroying such a thread ends the program.
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, R"({"brief":)" + posted + R"(,"ok":true})");
  SqliteFile db(d.data_dir() / "korvend.sqlite");
  // The last column is a comparison, not an assignment: it yields 1 when both times are equal, as
  // they must be on a new row.
  const std::string select =
      "SELECT status, intent_symbol, origin, stance, confidence, brief_json, "
      "created_at_ms = updated_at_ms FROM briefs WHERE id = 'b1'";
  EXPECT_EQ(db.rows(select),
            (Rows{{"open", "AAPL", std::nullopt, std::nullopt, "1.0", posted, "1"}}));

  HttpResult resolved = d.api_call("POST", "/api/briefs/b1/resolve", R"({"status":"confirmed"})");
  EXPECT_EQ(resolved.status, 200);
  EXPECT_EQ(resolved.body, R"({"ok":true})");
  reader.join();
  ASSERT_TRUE(stream.stopped) << stream.raw;
  std::vector<std::string> frames;
  // A frame without data becomes "?", so it shows up as a mismatch in the comparison instead of an
  // empty optional being read.
  for (const SseFrame& frame : stream.frames) frames.push_back(frame.data.value_or("?"));
  EXPECT_EQ(frames, (std::vector<std::string>{
                        R"({"type":"connected"})",
                        R"({"brief":)" + posted + R"(,"brief_id":"b1","type":"brief_created"})",
                        R"({"brief_id":"b1","status":"confirmed","type":"brief_resolved"})"}));

  // Posted again, the brief keeps its status and creation time.
  std::string created_at = db.scalar("SELECT created_at_ms FROM briefs WHERE id = 'b1'");
  std::this_thread::sleep_for(5ms);  // so the update time can move on
  HttpResult again = d.api_call("POST", "/api/briefs", R"({"id":"b1","stance":"against"})");
  EXPECT_EQ(again.status, 201);
  // The second post replaces the document and does not merge it: the symbol from the first post is
  // gone and its column is NULL, while the status set by the resolve survives.
  EXPECT_EQ(db.rows("SELECT status, intent_symbol, stance, created_at_ms, "
                    "updated_at_ms > created_at_ms FROM briefs WHERE id = 'b1'"),
            (Rows{{"confirmed", std::nullopt, "against", created_at, "1"}}));

  HttpResult one = d.api_call("GET", "/api/briefs/b1");
  EXPECT_EQ(one.status, 200);
  // The status stands beside the brief because the stored document no longer has one of its own.
  EXPECT_EQ(one.body, R"({"brief":{"id":"b1","stance":"against"},"ok":true,"status":"confirmed"})");
  HttpResult open = d.api_call("GET", "/api/briefs?status=open");
  EXPECT_EQ(open.body, R"({"count":0,"items":[],"ok":true})");
  // The unknown parameter is ignored; only status filters the list.
  HttpResult confirmed = d.api_call("GET", "/api/briefs?status=confirmed&other=x");
  EXPECT_EQ(confirmed.body, R"({"count":1,"items":[{"id":"b1","stance":"against"}],"ok":true})");
}

TEST_F(BriefsTest, RefusalsAnswerTheirStatusAndText) {
  // b1 has to exist, so that the refusals on its resolve route come from the body and not from an
  // unknown id.
  ASSERT_EQ(d.api_call("POST", "/api/briefs", R"({"id":"b1"})").status, 201);
  const std::string missing_id = R"({"error":"缺少简报 ID","ok":false})";
  const std::string missing_status = R"({"error":"缺少 status 字段","ok":false})";
  const std::string bad_status =
      R"({"error":"status 必须是 open|confirmed|cooldown|cancelled|expired 之一","ok":false})";
  const std::string not_found = R"({"error":"简报不存在","ok":false})";
  // The rows also fix the order of the checks: for the unknown id "nope", the invalid status
  // "closed" gives 400, and only a valid one gets as far as 404. A status that is absent or not a
  // string counts as missing, while "" and "Open" are present but invalid, so matching is
  // case-sensitive.
  const struct {
    const char* method;
    const char* path;
    const char* body;
    long status;
    std::string answer;
  } cases[] = {
      {"POST", "/api/briefs", R"({"id":""})", 400, missing_id},
      {"POST", "/api/briefs", R"({"id":7})", 400, missing_id},
      {"POST", "/api/briefs", R"({"intent":{}})", 400, missing_id},
      {"POST", "/api/briefs", R"(["b1"])", 400, missing_id},
      {"POST", "/api/briefs/b1/resolve", R"({"status":"Open"})", 400, bad_status},
      {"POST", "/api/briefs/b1/resolve", R"({"status":""})", 400, bad_status},
      {"POST", "/api/briefs/b1/resolve", R"({"state":"open"})", 400, missing_status},
      {"POST", "/api/briefs/b1/resolve", R"({"status":1})", 400, missing_status},
      {"POST", "/api/briefs/nope/resolve", R"({"status":"closed"})", 400, bad_status},
      {"POST", "/api/briefs/nope/resolve", R"({"status":"expired"})", 404, not_found},
      {"GET", "/api/briefs/nope", "", 404, not_found},
      {"GET", "/api/briefs?status=open&status=open", "", 400,
       "Failed to deserialize query string: duplicate field `status`"},
  };
  for (const auto& c : cases) {
    HttpResult r = d.api_call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.path << " " << c.body;
  }
  // None of the refused requests may have changed the brief: it is still open and its document is
  // as posted.
  EXPECT_EQ(d.api_call("GET", "/api/briefs/b1").body,
            R"({"brief":{"id":"b1"},"ok":true,"status":"open"})");
}

TEST_F(BriefsTest, DamagedRowsAreSkippedInTheListAndUnreadableOnTheirOwn) {
  // Fields of an unexpected type do not stop a brief from being stored. The confidence "0.8" is
  // text and the intent "AAPL" is not an object, so their columns stay NULL; 7.5 is a number and
  // is kept with no range check.
  for (const char* body : {R"({"id":"b1","confidence":"0.8"})", R"({"id":"b2","confidence":7.5})",
                           R"({"id":"b3","intent":"AAPL"})"}) {
    ASSERT_EQ(d.api_call("POST", "/api/briefs", body).status, 201) << body;
  }
  SqliteFile db(d.data_dir() / "korvend.sqlite");
  EXPECT_EQ(db.rows("SELECT id, confidence, intent_symbol FROM briefs ORDER BY id"),
            (Rows{{"b1", std::nullopt, std::nullopt},
                  {"b2", "7.5", std::nullopt},
                  {"b3", std::nullopt, std::nullopt}}));
  db.exec("UPDATE briefs SET brief_json = '{\"id\":' WHERE id = 'b2'");
  // Moves b1's creation time a second ahead, so that the order expected below, b1 before b3, does
  // not hang on posts made within the same millisecond.
  db.exec("UPDATE briefs SET created_at_ms = created_at_ms + 1000 WHERE id = 'b1'");

  HttpResult list = d.api_call("GET", "/api/briefs");
  EXPECT_EQ(list.status, 200);
  // The count covers the items returned, not the rows in the table: b2 is left out of both. b1's
  // confidence comes back as the text "0.8", since items are taken from the document and not from
  // the columns.
  EXPECT_EQ(list.body,
            R"({"count":2,"items":[{"confidence":"0.8","id":"b1"},{"id":"b3","intent":"AAPL"}],)"
            R"("ok":true})");
  std::string out = d.stdout_text();
  size_t warning = out.find("brief_json 解析失败，跳过该行");
  ASSERT_NE(warning, std::string::npos) << out;
  // Cuts the log from the warning to the end of its line, so the id and the error must belong to
  // this warning. If no newline has been captured yet, substr stops at the end of the text.
  std::string line = out.substr(warning, out.find('\n', warning) - warning);
  EXPECT_NE(line.find(R"("brief_id":"b2")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("error":"EOF while parsing a value)"), std::string::npos) << line;

  // Asked for by id, the damaged brief cannot be skipped, so the parse error becomes the answer.
  // Only its start is compared, as the position in the text follows.
  HttpResult one = d.api_call("GET", "/api/briefs/b2");
  EXPECT_EQ(one.status, 500);
  EXPECT_EQ(one.body.rfind(R"({"error":"解析 brief_json 失败: EOF while parsing a value)", 0), 0u)
      << one.body;

  // A confidence cell holding text fails the whole list.
  db.exec("UPDATE briefs SET confidence = 'high' WHERE id = 'b3'");
  // Unlike an unreadable document, which costs only its own row, a cell of the wrong type fails
  // the query result as a whole, although b3's document is still intact.
  HttpResult failed = d.api_call("GET", "/api/briefs");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            R"({"error":"Invalid column type Text at index: 5, name: confidence","ok":false})");
}

TEST_F(BriefsTest, QualityCheckOfABrief) {
  // The score is the share of the three checks that pass: the first brief fails only on evidence,
  // giving 2/3, and the second fails all three, giving 0.0. The second body is an array, whose
  // values are taken by position, and "buy" against "Buy" is a mismatch. The value 4294967296 is
  // one more than 32 unsigned bits can hold. Well-formed JSON that does not fit gives 422, and
  // JSON that is cut off gives 400.
  const struct {
    const char* body;
    long status;
    std::string answer;  // the whole answer, or the start of a plain-text refusal
  } cases[] = {
      {R"({"brief_decision":"buy","expected_decision":"buy"})", 200,
       R"({"ok":true,"report":{"behavioral_note":"behavioral verdict is proportional",)"
       R"("behavioral_reasonable":true,"evidence_note":"no indicator evidence cited",)"
       R"("evidence_real":false,"policy_consistent":true,)"
       R"("policy_note":"policy decision matches rule engine",)"
       R"("quality_score":0.6666666666666666}})"},
      {R"(["buy","Buy",0.6,3,false,false,5,0])", 200,
       R"({"ok":true,"report":{"behavioral_note":"no cooldown for pattern seen 5 times )"
       "\u2014"
       R"( too lenient","behavioral_reasonable":false,"evidence_note":"win rate cited but no )"
       R"(backtest data present; sample size 3 < 5, win rate unreliable; no indicator evidence )"
       R"(cited","evidence_real":false,"policy_consistent":false,)"
       R"("policy_note":"brief claims buy but rule engine returns Buy","quality_score":0.0}})"},
      {R"({"brief_decision":"a","expected_decision":"a","pattern_count":4294967296})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"brief_decision":"a","expected_decision":"a","cooldown_secs":-1})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"brief_decision":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"brief_decision":)", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    HttpResult r = d.api_call("POST", "/api/evals/brief_quality", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    // Reports are compared in full. Refusals are compared by their start only, because the
    // parser's own wording follows the fixed prefix.
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    } else {
      EXPECT_EQ(r.body.rfind(c.answer, 0), 0u) << r.body;
    }
  }
}

}  // namespace
}  // namespace korvend::testing
