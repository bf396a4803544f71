// The regression suite as a client grows it: reading the suite (the default
// when there is no file), promoting sessions seeded with stored messages and
// tool-call journals, concurrent promotes, and a malformed file that every
// reader refuses and nobody rewrites.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/daemon_process.hpp"
#include "tests/support/session_client.hpp"

namespace korvend::testing {
namespace {

using Json = nlohmann::json;

// Puts sessions into the store by SQL and tool calls into the audit journal, then has a live
// daemon turn them into cases. seed_session and the journal file come before promote, which reads
// both; the outcome is checked in the answer, through the read route and in the suite file.
// tool_call_line ends its JSON with a newline, so several results can be joined into one journal.
std::string tool_call_line(const std::string& session, const std::string& tool,
                           const std::string& decision, const std::string& result) {
  return Json{{"timestamp_ms", 1},       {"session_id", session},     {"connector_id", "memory"},
              {"tool_name", tool},       {"source", "chat"},          {"decision", decision},
              {"result_status", result}, {"args_digest", "sha256:00"}}
             .dump() +
         "\n";
}

class RegressionSuiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
    client_ = std::make_unique<SessionClient>(*daemon_);
  }

  std::filesystem::path suite_file() const {
    return daemon_->data_dir() / "evals" / "regression.suite.json";
  }
  // A session whose one user row holds `content`, after an assistant row.
  void seed_session(const std::string& id, const std::string& role, const std::string& content) {
    client_->call("GET", "/api/sessions");  // the store opens on first use
    // The values are pasted into the SQL text, so ids and contents must not hold a single quote.
    client_->exec("INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) VALUES ('" + id +
                  "', 'completed', 1, 1)");
    // The content goes in as JSON text, so callers pass the inner quotes themselves, as in
    // "\"hi\"". The assistant row takes seq 0, so a promote has to choose by role and not by
    // position.
    client_->exec("INSERT INTO messages(session_id, seq, role, content_json, ts_ms) VALUES ('" +
                  id + "', 0, 'assistant', '\"before\"', 1), ('" + id + "', 1, '" + role + "', '" +
                  content + "', 2)");
  }
  HttpResult promote(const Json& body) {
    return client_->call("POST", "/api/evals/regression/promote", body.dump());
  }

  // client_ is built on *daemon_ and declared after it, so it is destroyed first.
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<SessionClient> client_;
};

TEST_F(RegressionSuiteTest, AFreshDirectoryShowsTheDefaultSuiteAndWritesNothing) {
  HttpResult r = client_->call("GET", "/api/evals/regression");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"case_count":0,"ok":true,"suite":{"cases":[],)"
                    R"("description":"从真实 session 提升的回归 case","suite_id":"regression"}})");
  // The default suite is made up for the answer; reading it does not create the folder.
  EXPECT_FALSE(std::filesystem::exists(daemon_->data_dir() / "evals"));
}

TEST_F(RegressionSuiteTest, PromotingASessionWritesItsCase) {
  // The role is written `User` here and `user` in the tests below, and both count as user
  // messages.
  seed_session("s1", "User", "\"hi\"");
  std::string journal;
  // Three successful calls of one tool make a single expected tool. The denied call and the one
  // from another session must stay out of the case.
  for (int i = 0; i < 3; ++i) journal += tool_call_line("s1", "memory_search", "allow", "ok");
  journal += tool_call_line("s1", "memory_write", "deny", "denied");
  journal += tool_call_line("other", "other_tool", "allow", "ok");
  write_file(daemon_->data_dir() / "audit" / "tool_calls.jsonl", journal);

  // The prompt is the stored JSON text with its quotes, not the decoded word. The score 0.7 and
  // the 120 seconds are defaults, as the request names neither.
  const std::string expected_case =
      R"({"case_id":"regr_s1","expectations":{"expected_tools":["memory_search"],)"
      R"("forbidden_tool_prefixes":[],"required_readbacks":[]},"min_score":0.7,)"
      R"("timeout_secs":120,"turns":[{"prompt":"\"hi\""}]})";
  HttpResult r = promote({{"session_id", "s1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"case":)" + expected_case +
                        R"(,"case_count":1,"ok":true,"suite_id":"regression"})");

  std::string text = read_file(suite_file());
  // rfind with position 0 tests how the text begins. The file puts suite_id first, unlike the
  // answers with their sorted keys.
  EXPECT_EQ(text.rfind("{\n  \"suite_id\": \"regression\",\n  \"description\": "
                       "\"从真实 session 提升的回归 case\",\n  \"cases\": [\n    {\n"
                       "      \"case_id\": \"regr_s1\",\n      \"turns\": [",
                       0),
            0u)
      << text;
  EXPECT_NE(text.back(), '\n');
  // No temporary file may remain beside the suite.
  EXPECT_FALSE(
      std::filesystem::exists(daemon_->data_dir() / "evals" / "regression.suite.json.tmp"));

  // Promoting again replaces the case; another id adds one at the end.
  EXPECT_EQ(promote({{"session_id", "s1"}}).body, r.body);
  r = promote({{"session_id", "s1"},
               {"case_id", "mine"},
               {"min_score", 0.5},
               {"answer_rubric", "be brief"},
               {"forbidden_tool_prefixes", {"trade_"}}});
  EXPECT_EQ(r.status, 200);
  Json answer = Json::parse(r.body);
  EXPECT_EQ(answer["case_count"], 2);
  EXPECT_EQ(answer["case"]["answer_rubric"], "be brief");
  EXPECT_EQ(answer["case"]["min_score"], 0.5);
  EXPECT_EQ(answer["case"]["expectations"]["forbidden_tool_prefixes"], Json({"trade_"}));

  Json shown = client_->get_json("/api/evals/regression");
  EXPECT_EQ(shown["case_count"], 2);
  // Adding the second case has left the first one as it was.
  EXPECT_EQ(shown["suite"]["cases"][0].dump(), expected_case);
  EXPECT_EQ(shown["suite"]["cases"][1]["case_id"], "mine");

  // A session without user messages changes nothing.
  std::string before = read_file(suite_file());
  // Both rows of s2 are from the assistant, and `nobody` is not a session at all; the two get the
  // same 404.
  seed_session("s2", "assistant", "\"only me\"");
  for (std::string id : {"s2", "nobody"}) {
    HttpResult none = promote({{"session_id", id}});
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body,
              R"({"error":"session has no user messages","ok":false,"session_id":")" + id + "\"}");
  }
  EXPECT_EQ(read_file(suite_file()), before);

  // The regression source runs the promoted cases.
  HttpResult started =
      client_->call("POST", "/api/evals/scenarios/run", R"({"suite_id":"regression"})");
  // 202 says that the run was accepted; the test does not wait for its outcome.
  EXPECT_EQ(started.status, 202) << started.body;

  HttpResult unfit = promote({{"case_id", "x"}});
  EXPECT_EQ(unfit.status, 422);
  EXPECT_NE(unfit.body.find("session_id"), std::string::npos) << unfit.body;
}

TEST_F(RegressionSuiteTest, PromotesSentTogetherAllLand) {
  constexpr int kSessions = 6;
  // Seeding is done one by one up front, so just the promotes run at the same time.
  for (int i = 0; i < kSessions; ++i) seed_session("c" + std::to_string(i), "user", "\"q\"");
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element, so no lock is needed, and
  // the values are read after the joins.
  std::vector<int> statuses(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([this, i, &statuses] {
      statuses[i] = promote({{"session_id", "c" + std::to_string(i)}}).status;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  Json suite = Json::parse(read_file(suite_file()));
  // Each promote reads the suite, adds a case and writes it back. If two of them overlapped, one
  // case would be lost and the count would fall below six.
  EXPECT_EQ(suite["cases"].size(), static_cast<std::size_t>(kSessions));
}

TEST_F(RegressionSuiteTest, AMalformedFileIsRefusedEverywhereAndKept) {
  seed_session("m1", "user", "\"q\"");
  write_file(suite_file(), "{\"suite_id\":");
  HttpResult shown = client_->call("GET", "/api/evals/regression");
  EXPECT_EQ(shown.status, 500);
  Json body = Json::parse(shown.body);
  EXPECT_EQ(body["ok"], false);
  EXPECT_FALSE(body["error"].get<std::string>().empty());

  HttpResult promoted = promote({{"session_id", "m1"}});
  EXPECT_EQ(promoted.status, 500);
  EXPECT_EQ(Json::parse(promoted.body)["ok"], false);

  HttpResult run =
      client_->call("POST", "/api/evals/scenarios/run", R"({"suite_id":"regression"})");
  EXPECT_EQ(run.status, 500);
  Json error = Json::parse(run.body);
  // The run route answers with `error` alone, without the `ok` that the other two routes send.
  EXPECT_EQ(error.size(), 1u);
  EXPECT_EQ(error["error"].get<std::string>().rfind("failed to load regression suite: ", 0), 0u)
      << run.body;
  // Byte for byte what was written above: neither the refused promote nor the run replaced it.
  EXPECT_EQ(read_file(suite_file()), "{\"suite_id\":");

  // A hand-edited case without turns is shown, but no promote passes.
  write_file(suite_file(), R"({"suite_id":"regression","cases":[{"case_id":"bad","turns":[]}]})");
  // Reading does not validate the cases, but a promote checks the whole suite. Session m1 is fine
  // by itself; the old case `bad` is what fails it.
  EXPECT_EQ(client_->get_json("/api/evals/regression")["case_count"], 1);
  promoted = promote({{"session_id", "m1"}});
  EXPECT_EQ(promoted.status, 500);
  EXPECT_EQ(promoted.body,
            R"({"error":"regression suite validation failed: case 'bad' must have at least 1 )"
            R"(turn","ok":false})");
}

}  // namespace
}  // namespace korvend::testing
