// The eval-run routes as a client sees them: scoring finished sessions from
// seeded audit journals, the records the runs leave in eval_runs.jsonl, and
// the paged list and detail views of that journal.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "tests/support/daemon_process.hpp"

namespace korvend::testing {
namespace {

using Json = nlohmann::json;

// Matches a lowercase version 4 UUID: the third group must start with 4 and the fourth with 8, 9,
// a or b. It holds no capture group, so it can be placed inside another pattern's group without
// shifting the numbers of the groups.
constexpr char kUuidPattern[] =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Builds one complete line of the tool-call audit journal, closing newline included. The connector
// is fixed to "c", so a call of tool "t" is reported as "c:t" in a score's issues.
std::string eval_tool_call_line(const std::string& session, const std::string& tool,
                                const std::string& decision, const std::string& result) {
  return Json{{"timestamp_ms", 1},       {"session_id", session},     {"connector_id", "c"},
              {"tool_name", tool},       {"source", "chat"},          {"decision", decision},
              {"result_status", result}, {"args_digest", "sha256:00"}}
             .dump() +
         "\n";
}

// Builds one journal record by joining text, so both arguments must be free of characters that
// JSON escapes. The counts and "passed" stay the same whatever the status, which leaves the run id
// and status as the only things that tell seeded records apart.
std::string run_line(const std::string& run_id, const std::string& status) {
  return R"({"run_id":")" + run_id + R"(","suite_id":"s","status":")" + status +
         R"(","started_at_ms":1,"completed_at_ms":null,"case_count":0,"passed":true,)"
         R"("passed_count":0,"failed_count":0})" +
         "\n";
}

// Each test gets a daemon of its own, because the tests overwrite its journals and also check that
// a journal does not exist yet. A test seeds files under the data directory, calls the routes over
// HTTP, then reads the run journal back from disk.
class EvalRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  }

  // Sends the JSON content type only along with a body, so a POST without one goes out untyped;
  // the 415 check relies on that.
  HttpResult call(const std::string& method, const std::string& path,
                  const std::string& body = {}) {
    std::vector<std::string> headers = {"Authorization: Bearer " + daemon_->token()};
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return http_call(method, daemon_->base_url() + path, headers, body);
  }
  std::filesystem::path audit(const std::string& name) const {
    return daemon_->data_dir() / "audit" / name;
  }
  std::filesystem::path eval_runs() const {
    return daemon_->data_dir() / "evals" / "eval_runs.jsonl";
  }
  // Returns the journal's lines without their newlines. A missing file counts as no runs, so a
  // test can ask before anything has been recorded.
  std::vector<std::string> run_lines() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(eval_runs())) return lines;
    std::string text = read_file(eval_runs());
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(EvalRunsTest, SuiteWithoutCasesPassesAndIsRecorded) {
  HttpResult r = call("POST", "/api/evals/run", R"({"suite_id":"s"})");
  EXPECT_EQ(r.status, 200);
  std::smatch m;
  // The raw strings use the delimiter "re" because the pattern itself contains a parenthesis
  // followed by a quote. Group 1 opens before "eval_" and closes after the UUID, so it captures
  // the whole run id with its prefix.
  ASSERT_TRUE(std::regex_match(
      r.body, m,
      std::regex(
          std::string(R"re(\{"ok":true,"report":\{"case_results":\[\],"failed_count":0,)re"
                      R"re("passed":true,"passed_count":0,"suite_id":"s"\},"run_id":"(eval_)re") +
          kUuidPattern + R"re()"\})re")))
      << r.body;
  // Copied out as a string, because the next match refills m.
  std::string run_id = m[1];

  std::vector<std::string> lines = run_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The journal keeps its own key order, starting with run_id, while the HTTP answer sorts its
  // keys; hence a second pattern for the same run. The run id can go into it unescaped, since
  // letters, digits, "_" and "-" stand for themselves there.
  ASSERT_TRUE(std::regex_match(
      lines[0], m,
      std::regex(R"re(\{"run_id":")re" + run_id +
                 R"re(","suite_id":"s","status":"completed","started_at_ms":(\d+),)re"
                 R"re("completed_at_ms":(\d+),"case_count":0,"passed":true,"passed_count":0,)re"
                 R"re("failed_count":0,"report":\{"suite_id":"s","passed":true,"passed_count":0,)re"
                 R"re("failed_count":0,"case_results":\[\]\}\})re")))
      << lines[0];
  // Both times may fall in the same millisecond, so equal values pass.
  EXPECT_LE(std::stoll(m[1]), std::stoll(m[2]));

  HttpResult one = call("GET", "/api/evals/runs/" + run_id);
  EXPECT_EQ(one.status, 200);
  Json run = Json::parse(one.body)["run"];
  EXPECT_EQ(run["status"], "completed");
  EXPECT_EQ(run["report"]["suite_id"], "s");
  // Json sorts its keys when dumped, as the daemon's answers do, so the record from the detail
  // route can be compared byte for byte with the one in the list.
  EXPECT_EQ(call("GET", "/api/evals/runs").body,
            R"({"count":1,"ok":true,"runs":[)" + run.dump() + "]}");
}

TEST_F(EvalRunsTest, CasesAreScoredAgainstTheirSessionsTrajectories) {
  // Session S gets a single denied call and session E gets no line at all, which gives one case
  // that fails and one that passes.
  write_file(audit("tool_calls.jsonl"), eval_tool_call_line("S", "t", "deny", "denied"));
  // The keys "extra" and "unknown" check that unknown fields are accepted. The first case leaves
  // expected_tools out and the second gives it empty; neither may produce a missing tool.
  HttpResult r = call("POST", "/api/evals/run",
                      R"({"suite_id":"s","extra":1,"cases":[)"
                      R"({"case_id":"k1","session_id":"S","min_score":0.5},)"
                      R"({"case_id":"k2","session_id":"E","min_score":1.0,"expected_tools":[],)"
                      R"("unknown":true}]})");
  EXPECT_EQ(r.status, 200) << r.body;
  Json body = Json::parse(r.body);
  // k1 scores 0.65, above its minimum of 0.5, and still has to fail, so the score alone does not
  // decide a case with a denied call. k2 has no calls, scores 1.0 and passes by just reaching its
  // minimum of 1.0.
  EXPECT_EQ(body["report"].dump(),
            R"({"case_results":[{"case_id":"k1","min_score":0.5,"score":{"denied_tool_calls":1,)"
            R"("failed_tool_calls":0,"forbidden_tool_calls":0,)"
            R"("issues":["denied tool call: c:t"],"missing_expected_tools":[],)"
            R"("missing_required_readbacks":[],"readback_count":0,"score":0.65,)"
            R"("total_tool_calls":1},"session_id":"S","status":"fail"},)"
            R"({"case_id":"k2","min_score":1.0,"score":{"denied_tool_calls":0,)"
            R"("failed_tool_calls":0,"forbidden_tool_calls":0,"issues":[],)"
            R"("missing_expected_tools":[],"missing_required_readbacks":[],"readback_count":0,)"
            R"("score":1.0,"total_tool_calls":0},"session_id":"E","status":"pass"}],)"
            R"("failed_count":1,"passed":false,"passed_count":1,"suite_id":"s"})");
  std::vector<std::string> lines = run_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Only fragments are compared, because the run id and the times differ from run to run. They
  // also pin the journal's key order, in which "score" comes first inside the score object.
  EXPECT_NE(lines[0].find(R"("case_count":2,"passed":false,"passed_count":1,"failed_count":1,)"
                          R"("report":{"suite_id":"s","passed":false,)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"({"case_id":"k1","session_id":"S","status":"fail","min_score":0.5,)"
                          R"("score":{"score":0.65,"total_tool_calls":1,"denied_tool_calls":1,)"),
            std::string::npos)
      << lines[0];

  // A complete malformed line fails the run at its first case.
  write_file(audit("tool_calls.jsonl"),
             eval_tool_call_line("S", "t", "allow", "ok") + "{\"timestamp_ms\":1}\n");
  r = call("POST", "/api/evals/run",
           R"({"suite_id":"s","cases":[{"case_id":"k1","session_id":"S","min_score":0.5},)"
           R"({"case_id":"k2","session_id":"E","min_score":1}]})");
  EXPECT_EQ(r.status, 500);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.body, m,
      std::regex(R"re(\{"case_id":"k1","error":"missing field `session_id` at line 1 column 18",)re"
                 R"re("ok":false,"run_id":"(eval_[0-9a-f-]{36})","session_id":"S"\})re")))
      << r.body;
  lines = run_lines();
  ASSERT_EQ(lines.size(), 2u);
  // The failed run is recorded as well, under the id the client was given. Both cases count as
  // failed although the run stopped at the first, and the record has an "error" in place of a
  // "report".
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(
          R"re(\{"run_id":")re" + std::string(m[1]) +
          R"re(","suite_id":"s","status":"error","started_at_ms":\d+,)re"
          R"re("completed_at_ms":\d+,"case_count":2,"passed":false,"passed_count":0,)re"
          R"re("failed_count":2,"error":"missing field `session_id` at line 1 column 18"\})re")))
      << lines[1];

  // Text that is not UTF-8 fails the load too.
  write_file(audit("tool_calls.jsonl"), "\xFF\n");
  // The byte 0xFF cannot occur in UTF-8. The case's minimum of 0 does not rescue it: the journal
  // fails to load before there is a score to compare.
  r = call("POST", "/api/evals/run",
           R"({"suite_id":"s","cases":[{"case_id":"k","session_id":"S","min_score":0}]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Json::parse(r.body)["error"], "stream did not contain valid UTF-8");
}

TEST_F(EvalRunsTest, BadRequestsAreRefusedAndWriteNothing) {
  // In order: a case without min_score, a request without suite_id, a min_score given as a string,
  // and JSON that is cut off. The first three parse but have the wrong shape, hence 422; the last
  // does not parse, hence 400.
  const struct {
    std::string body;
    long status;
  } cases[] = {
      {R"({"suite_id":"s","cases":[{"case_id":"k","session_id":"S"}]})", 422},
      {R"({"cases":[]})", 422},
      {R"({"suite_id":"s","cases":[{"case_id":"k","session_id":"S","min_score":"1"}]})", 422},
      {R"({"suite_id":)", 400},
  };
  for (const auto& c : cases) {
    HttpResult r = call("POST", "/api/evals/run", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // that leaves room for a charset after the type.
    EXPECT_EQ(r.headers["content-type"].rfind("text/plain", 0), 0u) << c.body;
  }
  EXPECT_EQ(call("POST", "/api/evals/run").status, 415);
  // Holds only because this daemon is fresh: a single recorded run would have created the file.
  EXPECT_FALSE(std::filesystem::exists(eval_runs()));
}

TEST_F(EvalRunsTest, ListsShowEachRunOnceNewestFirst) {
  auto list = [this](const std::string& query) { return call("GET", "/api/evals/runs" + query); };
  const std::string empty = R"({"count":0,"ok":true,"runs":[]})";
  EXPECT_EQ(list("").body, empty) << "no journal";
  EXPECT_EQ(call("GET", "/api/evals/runs/x").body, R"({"error":"run not found","ok":false})");

  // Run "a" appears twice, first running and later completed, and the blank line between records
  // must be skipped.
  std::string text = run_line("a", "running") + "\n" + run_line("b", "completed") +
                     run_line("a", "completed") + run_line("c", "error");
  // Each older run is put in front of the text, so old149 ends up as the first line and the oldest
  // run. With a, b and c that makes 153 distinct runs.
  for (int i = 0; i < 150; ++i) text = run_line("old" + std::to_string(i), "completed") + text;
  write_file(eval_runs(), text);
  // Reduces a page to "id:status" entries, and checks on the way that "count" is the number of
  // runs on that page, not in the whole journal.
  auto ids = [](const HttpResult& r) {
    std::vector<std::string> out;
    Json body = Json::parse(r.body);
    EXPECT_EQ(body["count"], body["runs"].size());
    for (const Json& run : body["runs"])
      out.push_back(run["run_id"].get<std::string>() + ":" + run["status"].get<std::string>());
    return out;
  };
  // A run takes both its status and its place from its last line, so "a" is listed as completed
  // and ahead of "b", although its first line is older.
  EXPECT_EQ(ids(list("?limit=3")),
            (std::vector<std::string>{"c:error", "a:completed", "b:completed"}));
  // A limit of 0 is raised to 1 and one of 500 is cut to 100; without a limit a page holds 20. The
  // offset counts from the newest run, so an offset of 1 skips "c".
  EXPECT_EQ(ids(list("?limit=0")), std::vector<std::string>{"c:error"});
  EXPECT_EQ(ids(list("?limit=2&offset=1&other=x")),
            (std::vector<std::string>{"a:completed", "b:completed"}));
  EXPECT_EQ(ids(list("")).size(), 20u);
  EXPECT_EQ(ids(list("?limit=500")).size(), 100u);
  // With 153 runs, offset 152 reaches the last one, old149, and offset 153 is just past the end,
  // which gives an empty page and no error.
  EXPECT_EQ(list("?offset=153").body, empty);
  EXPECT_EQ(list("?offset=152").body,
            R"({"count":1,"ok":true,"runs":[{"case_count":0,"completed_at_ms":null,)"
            R"("failed_count":0,"passed":true,"passed_count":0,"run_id":"old149",)"
            R"("started_at_ms":1,"status":"completed","suite_id":"s"}]})");
  EXPECT_EQ(Json::parse(call("GET", "/api/evals/runs/a").body)["run"]["status"], "completed");

  const std::pair<std::string, std::string> rejected[] = {
      {"?limit=abc", "Failed to deserialize query string: invalid digit found in string"},
      {"?limit=1&limit=2", "Failed to deserialize query string: duplicate field `limit`"},
      {"?offset=-1", "Failed to deserialize query string: invalid digit found in string"},
  };
  for (const auto& [query, body] : rejected) {
    HttpResult r = list(query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, body) << query;
  }

  // This record lacks passed_count and completed_at_ms, yet only passed_count is reported. The
  // line is 114 characters long, so the column in the error is its closing brace.
  write_file(eval_runs(), text +
                              R"({"run_id":"z","suite_id":"s","status":"completed",)"
                              R"("started_at_ms":1,"case_count":0,"passed":true,)"
                              R"("failed_count":0})" +
                              "\n");
  const std::string error = "missing field `passed_count` at line 1 column 114";
  HttpResult broken = list("");
  // One bad line empties the whole list, and the status stays 200: only "ok" and "error" tell the
  // client. The lookup of run "a" fails with the same error even though that run's own lines are
  // intact.
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, R"({"count":0,"error":")" + error + R"(","ok":false,"runs":[]})");
  EXPECT_EQ(call("GET", "/api/evals/runs/a").body, R"({"error":")" + error + R"(","ok":false})");
}

}  // namespace
}  // namespace korvend::testing
