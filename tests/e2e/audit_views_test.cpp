// The audit views as a client sees them: the tool-call journal listed from a
// file written beside the running daemon, and the hash chain verified before
// and after rows are tampered with in the database.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/daemon_process.hpp"
#include "tests/support/shared_daemon.hpp"
#include "tests/support/sqlite_file.hpp"

namespace korvend::testing {
namespace {

namespace fs = std::filesystem;

// Sends authorised GET requests to the daemon and compares most answers, byte for byte, with JSON
// text spelled out here. For the tool-call view, line() makes the input and listed() the matching
// output, so a test writes chosen numbers to journal() and expects those numbers back. daemon_ is
// static state, so each journal test first puts the file into the state it needs. The chain test
// needs an intact chain at its start and leaves it broken, so nothing run after it on the same
// daemon can expect a valid verdict.
class AuditViewsTest : public SharedDaemonTest<AuditViewsTest> {
 protected:
  static HttpResult get(const std::string& path) {
    return http_call("GET", daemon_->base_url() + path,
                     {"Authorization: Bearer " + daemon_->token()});
  }
  static fs::path journal() { return daemon_->data_dir() / "audit" / "tool_calls.jsonl"; }
};

// A journal line as the executor writes it, with tool name "t{n}".
std::string line(int n) {
  // The number is both the timestamp and the tool-name suffix, so a record that is missing or out
  // of place shows up in the comparison. deny_reason and result_digest are not written here, and
  // listed() expects them left out of the answer, not set to null.
  return R"({"timestamp_ms":)" + std::to_string(n) +
         R"(,"session_id":"s","connector_id":"c","tool_name":"t)" + std::to_string(n) +
         R"(","source":"chat","decision":"allow","result_status":"ok","args_digest":"sha256:0"})";
}
// The same record as the view answers it: keys sorted.
std::string listed(int n) {
  return R"({"args_digest":"sha256:0","connector_id":"c","decision":"allow","result_status":"ok",)"
         R"("session_id":"s","source":"chat","timestamp_ms":)" +
         std::to_string(n) + R"(,"tool_name":"t)" + std::to_string(n) + R"("})";
}

TEST_F(AuditViewsTest, ToolCallsListInFileOrderWithSortedKeys) {
  // A journal that does not exist counts as an empty one: the view answers 200 with no records.
  fs::remove(journal());
  HttpResult missing = get("/api/audit/tool_calls");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, R"({"ok":true,"records":[]})");

  // The input mixes blank lines, a line of spaces, CRLF and LF endings, and a last record with no
  // newline after it; the three records must still come through. Their timestamps run 2, 1, 3, so
  // a view that sorted by time would fail here.
  write_file(journal(),
             "\r\n" + line(2) + "\r\n\r\n   \n" +
                 R"({"timestamp_ms":1,"session_id":"s","connector_id":"c","tool_name":"x",)"
                 R"("source":"connector_invoke","decision":"deny_kill_switch",)"
                 R"("deny_reason":"kill_switch_engaged","result_status":"denied",)"
                 R"("args_digest":"sha256:1","result_digest":"sha256:2"})"
                 "\r\n" +
                 line(3));
  HttpResult r = get("/api/audit/tool_calls");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.body, R"({"ok":true,"records":[)" + listed(2) +
                        R"(,{"args_digest":"sha256:1","connector_id":"c",)"
                        R"("decision":"deny_kill_switch","deny_reason":"kill_switch_engaged",)"
                        R"("result_digest":"sha256:2","result_status":"denied","session_id":"s",)"
                        R"("source":"connector_invoke","timestamp_ms":1,"tool_name":"x"},)" +
                        listed(3) + "]}");
}

TEST_F(AuditViewsTest, LimitKeepsTheNewestRecords) {
  std::string text;
  for (int n = 1; n <= 70; ++n) text += line(n) + "\n";
  write_file(journal(), text);
  // Both bounds are inclusive and the records are expected oldest first, even though the limit
  // counts from the newest end.
  auto expect_range = [](const std::string& query, int first, int last) {
    std::string body = R"({"ok":true,"records":[)";
    for (int n = first; n <= last; ++n) body += (n == first ? "" : ",") + listed(n);
    body += "]}";
    HttpResult r = get("/api/audit/tool_calls" + query);
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.body, body) << query;
  };
  // Without a limit the view keeps 50 records: of 70, those from 70 - 50 + 1 = 21 on.
  expect_range("", 21, 70);
  expect_range("?limit=1000", 1, 70);
  expect_range("?limit=70&other=x", 1, 70);
  expect_range("?limit=3", 68, 70);
  // With first above last the loop adds nothing, so this expects an empty list: zero means no
  // records, not no limit.
  expect_range("?limit=0", 1, 0);

  text.clear();
  for (int n = 1; n <= 600; ++n) text += line(n) + "\n";
  write_file(journal(), text);
  // The limit is capped at 500: asking for 501 of 600 starts at record 101, not 100. The 70
  // records above are too few to show the cap.
  expect_range("?limit=501", 101, 600);

  // A bad limit is refused, not replaced by the default, and the refusal is plain text without the
  // JSON envelope.
  const std::pair<std::string, std::string> rejected[] = {
      {"?limit=abc", "Failed to deserialize query string: invalid digit found in string"},
      {"?limit=-1", "Failed to deserialize query string: invalid digit found in string"},
      {"?limit=1&limit=2", "Failed to deserialize query string: duplicate field `limit`"},
  };
  for (const auto& [query, body] : rejected) {
    HttpResult r = get("/api/audit/tool_calls" + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, body) << query;
    EXPECT_EQ(r.headers["x-korvend-api-version"], "3");
  }
}

TEST_F(AuditViewsTest, TornLineIsSkippedButABadLineFailsTheView) {
  // The cut at 40 characters falls inside the key "connector_id", after its first four letters.
  // That is why the note below speaks of an unfinished string and of column 40; changing the
  // fields in line() moves both.
  std::string torn = line(2).substr(0, 40);
  write_file(journal(), line(1) + "\n" + torn);
  HttpResult r = get("/api/audit/tool_calls");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"records":[)" + listed(1) + "]}");
  std::string expected_note = "korvend journal " + journal().string() +
                              ": skipped an unfinished last line: EOF while parsing a string at "
                              "line 1 column 40";
  // The note may reach the captured stderr after the HTTP answer, so it is looked for up to 100
  // times, 20 ms apart, about two seconds in all.
  bool noted = false;
  for (int i = 0; i < 100 && !noted; ++i) {
    for (const std::string& l : daemon_->stderr_lines()) noted = noted || l == expected_note;
    if (!noted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(noted) << daemon_->stderr_text();

  // Appends that went on below the torn line are read too.
  write_file(journal(), line(1) + "\n" + torn + "\n" + line(3) + "\n");
  HttpResult later = get("/api/audit/tool_calls");
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, R"({"ok":true,"records":[)" + listed(1) + "," + listed(3) + "]}");

  // This line is complete JSON that lacks required fields, so it is not taken for an interrupted
  // write, and the good record before it is not returned either. Column 18 is the closing brace of
  // the 18-character line.
  write_file(journal(), line(1) + "\n" + R"({"timestamp_ms":1})" + "\n");
  HttpResult incomplete = get("/api/audit/tool_calls");
  EXPECT_EQ(incomplete.status, 500);
  EXPECT_EQ(incomplete.body,
            R"({"error":"missing field `session_id` at line 1 column 18","ok":false})");
}

TEST_F(AuditViewsTest, ChainVerifiesUntilARowIsChanged) {
  HttpResult start = get("/api/audit/chain/verify");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.body, R"({"ok":true,"verdict":"valid"})");

  // Arming and disarming the kill switch each append a chain row.
  std::vector<std::string> headers = {"Authorization: Bearer " + daemon_->token()};
  // Two rounds of arming and disarming give at least four rows, enough for a row to change with
  // neighbours on both sides.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(http_call("POST", daemon_->base_url() + "/api/kill_switch",
                        {headers[0], "Content-Type: application/json"}, "{}")
                  .status,
              200);
    ASSERT_EQ(http_call("DELETE", daemon_->base_url() + "/api/kill_switch", headers).status, 200);
  }
  EXPECT_EQ(get("/api/audit/chain/verify").body, R"({"ok":true,"verdict":"valid"})");

  SqliteFile db(daemon_->data_dir() / "korvend.sqlite");
  // These values are read before any tampering, and the expected messages below are built from
  // them: index 0 is the id, 1 prev_hash and 2 curr_hash.
  auto rows = db.rows("SELECT id, prev_hash, curr_hash FROM audit ORDER BY id");
  ASSERT_GE(rows.size(), 4u);
  std::string second = *rows[1][0];
  // Only the payload changes and the stored curr_hash stays, so the hash recomputed from the row
  // no longer matches it.
  db.exec("UPDATE audit SET payload_json = '{\"armed\":true,\"cancelled_active\":7}' WHERE id = " +
          second);
  {
    HttpResult r = get("/api/audit/chain/verify");
    EXPECT_EQ(r.status, 200);
    // The recomputed hash is not known here, so only the text before and after it is checked. A
    // broken chain is still a successful request: status 200 and ok true, with the verdict telling
    // the result.
    std::string prefix = R"({"at_row_id":)" + second +
                         R"(,"ok":true,"reason":"curr_hash 不匹配：行存储 )" + *rows[1][2] +
                         "，重新计算 ";
    ASSERT_EQ(r.body.rfind(prefix, 0), 0u) << r.body;
    EXPECT_TRUE(r.body.ends_with(R"(","verdict":"broken"})")) << r.body;
  }

  // With the edit gone but a row deleted, the row after the gap breaks.
  db.exec("DELETE FROM audit WHERE id = " + second);
  HttpResult gap = get("/api/audit/chain/verify");
  EXPECT_EQ(gap.status, 200);
  // The third row still stores the deleted row's hash as its prev_hash, while the row now before
  // it is the first, whose curr_hash is the one expected.
  EXPECT_EQ(gap.body, R"({"at_row_id":)" + *rows[2][0] +
                          R"(,"ok":true,"reason":"prev_hash 不匹配：行存储 )" + *rows[2][1] +
                          "，期望 " + *rows[0][2] + R"(","verdict":"broken"})");
}

}  // namespace
}  // namespace korvend::testing
