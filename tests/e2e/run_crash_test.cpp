// Crashes in the middle of agentic runs: the daemon is killed again and
// again while runs with tool calls are in flight, and after each restart
// everything a client was told is kept: every message answered 202 has its
// user row, every executed call of a session has its tool message up to the
// step that was cut off (and its audit-chain entry exactly when it has its
// tool message), and no session is marked "completed" without its `done`
// event. Each successful call journals a memory whose row follows shortly
// after; a kill in between leaves journal lines without their rows, and the
// next start writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/src/async/test_support.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/session_client.hpp"
#include "tests/support/sqlite_file.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Each run takes this many tool steps (one read call each) before its answer.
constexpr int kStepsPerRun = 3;

// Answers each planner step from the conversation it is sent: a tool step
// while the turn has fewer than kStepsPerRun tool results, then the answer.
// Stateless, so a restarted daemon's runs are answered the same way.
void script_runs(FakeProvider& fake) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  fake.set_responder(
      kOpenAiChatPath, [calls](const ReceivedRequest& request) -> std::optional<FakeAnswer> {
        Json messages = request.json()["messages"];
        int results = 0;
        for (const Json& m : messages) {
          if (m.value("role", "") == "user") results = 0;
          if (m.value("role", "") == "tool") ++results;
        }
        if (results >= kStepsPerRun) {
          return openai_text_stream({"all done"}, 5, 2).after(10ms);
        }
        std::string id = "call_" + std::to_string(calls->fetch_add(1));
        return openai_tool_calls_stream({{id, "memory_search", {{"query", id}}}}).after(10ms);
      });
}

// Posts one message to a new session after another until stopped, keeping
// the sessions whose message was answered 202.
class Poster {
 public:
  explicit Poster(const DaemonProcess& d) : thread_([this, &d] { run(d); }) {}
  ~Poster() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  void run(const DaemonProcess& d) {
    while (!stop_) {
      HttpResult created = d.api_call("POST", "/api/sessions", "{}", 2s);
      if (created.status != 200) continue;
      std::string session = Json::parse(created.body)["session_id"];
      HttpResult posted = d.api_call("POST", "/api/sessions/" + session + "/messages",
                                     Json{{"message", "question of " + session}}.dump(), 2s);
      if (posted.status == 202) {
        std::lock_guard lock(mu_);
        accepted_.push_back(session);
      }
    }
  }
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::vector<std::string> accepted_;
  std::thread thread_;
};

TEST(RunCrashTest, KillsDuringRunsKeepEverythingAcknowledged) {
  FakeProvider fake;
  script_runs(fake);
  std::unique_ptr<DaemonProcess> d = start_daemon_on_fake_provider(fake.base_url(), {});
  ASSERT_TRUE(d);
  std::mt19937 random(std::random_device{}());
  std::vector<std::string> accepted;
  constexpr int kKills = 8;
  for (int kill = 0; kill < kKills; ++kill) {
    if (kill > 0) {
      d->start();
      ASSERT_TRUE(d->wait_ready()) << d->stderr_text();
    }
    {
      Poster first(*d);
      Poster second(*d);
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 900)(random)));
      d->kill();
      first.stop();
      second.stop();
      for (Poster* p : {&first, &second}) {
        for (std::string& s : p->accepted()) accepted.push_back(std::move(s));
      }
    }
  }
  d->start();
  ASSERT_TRUE(d->wait_ready()) << d->stderr_text();
  SessionClient client(*d);
  ASSERT_FALSE(accepted.empty());

  // Executed calls per session, from the audit journal.
  std::map<std::string, int> executed;
  for (const Json& line : read_json_lines(d->data_dir() / "audit" / "tool_calls.jsonl")) {
    if (line.value("decision", "") == "allow") ++executed[line.value("session_id", "")];
  }
  int cut_runs = 0;
  for (const std::string& session : accepted) {
    SCOPED_TRACE(session);
    EXPECT_EQ(client.scalar("SELECT COUNT(*) FROM messages WHERE session_id = '" + session +
                            "' AND role = 'user' AND content_json = 'question of " + session + "'"),
              "1");
    int answered = std::stoi(client.scalar("SELECT COUNT(*) FROM messages WHERE session_id = '" +
                                           session + "' AND role = 'tool'"));
    // Only the call of the step that was cut off may lack its answer.
    EXPECT_GE(answered, executed[session] - 1);
    EXPECT_LE(answered, executed[session]);
    // A call's audit-chain entry is stored in the commit of the conversation
    // holding its result: never one without the other.
    EXPECT_EQ(client.scalar("SELECT COUNT(*) FROM audit WHERE stream = 'tool_call' AND "
                            "json_extract(payload_json, '$.session_id') = '" +
                            session + "'"),
              std::to_string(answered));
    cut_runs += answered < kStepsPerRun;
  }
  EXPECT_EQ(client.scalar("SELECT COUNT(*) FROM sessions s WHERE s.status = 'completed' AND NOT "
                          "EXISTS (SELECT 1 FROM session_events e WHERE e.session_id = s.id AND "
                          "json_extract(e.event_json, '$.type') = 'done')"),
            "0");
  // A session whose run was cut off was ended by the next start: none is
  // left running or listed as incomplete, and each one's stored status is
  // what its last `done` says.
  Json incomplete = client.incomplete_sessions();
  std::string listed = incomplete.dump();
  for (const std::string& session : accepted) {
    SCOPED_TRACE(session);
    std::string status = client.scalar("SELECT status FROM sessions WHERE id = '" + session + "'");
    EXPECT_NE(status, "open");
    EXPECT_EQ(listed.find(session), std::string::npos) << status;
    EXPECT_EQ(client.scalar("SELECT json_extract(event_json, '$.type') || ' ' || "
                            "json_extract(event_json, '$.status') FROM session_events WHERE "
                            "session_id = '" +
                            session + "' ORDER BY seq DESC LIMIT 1"),
              "done " + status);
  }
  std::printf("%d kills: %zu messages accepted, %d runs cut off\n", kKills, accepted.size(),
              cut_runs);
}

struct JournalCheck {
  std::size_t memories = 0;  // distinct ids the journal holds (torn lines skipped)
  std::size_t without_row = 0;
};

// The daemon must not be running: the store is read as the next start finds it.
JournalCheck check_journal(const DaemonProcess& d) {
  JournalCheck out;
  std::set<std::string> journaled;
  for (const std::string& line : read_lines(d.data_dir() / "memory" / "memories.jsonl")) {
    Json entry = Json::parse(line, nullptr, false);
    if (entry.is_discarded()) continue;  // a line a kill cut short
    journaled.insert(entry["id"].get<std::string>());
  }
  std::set<std::string> rows;
  SqliteFile db(d.data_dir() / "korvend.sqlite");
  for (const auto& row : db.rows("SELECT id FROM memory")) rows.insert(*row[0]);
  out.memories = journaled.size();
  for (const std::string& id : journaled) out.without_row += !rows.contains(id);
  return out;
}

TEST(RunCrashTest, KilledMemoryWritebacksGetTheirRowsAtTheNextStart) {
  FakeProvider fake;
  script_runs(fake);
  std::unique_ptr<DaemonProcess> d = start_daemon_on_fake_provider(fake.base_url(), {});
  ASSERT_TRUE(d);
  std::mt19937 random(std::random_device{}());
  constexpr int kKills = 10;
  std::size_t lacking_before = 0;
  std::size_t lacking_after = 0;
  JournalCheck last;
  for (int kill = 0; kill < kKills; ++kill) {
    {
      Poster first(*d);
      Poster second(*d);
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 900)(random)));
      d->kill();
    }
    JournalCheck killed = check_journal(*d);
    lacking_before += killed.without_row;

    // Start-up writes the missing rows before it serves anything.
    d->start();
    ASSERT_TRUE(d->wait_ready()) << d->stderr_text();
    d->stop();
    last = check_journal(*d);
    EXPECT_EQ(last.without_row, 0u) << "after kill " << kill;
    lacking_after += last.without_row;
    d->start();
    ASSERT_TRUE(d->wait_ready()) << d->stderr_text();
  }
  HttpResult verified = d->api_call("GET", "/api/audit/chain/verify");
  EXPECT_EQ(verified.body, R"({"ok":true,"verdict":"valid"})");
  SqliteFile db(d->data_dir() / "korvend.sqlite");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM memory"), std::to_string(last.memories));
  std::printf(
      "%d kills: %zu memories journaled; journal lines without a row: %zu at the kills, %zu "
      "after the restarts\n",
      kKills, last.memories, lacking_before, lacking_after);
}

// A restart closes the runs a kill cut off while they waited on a slow model,
// and its "incomplete sessions waiting" line counts only what is still
// incomplete after that, as GET /api/sessions/incomplete lists it: no line
// when only cut runs were left, and a session that never ran when there is
// one.
TEST(RunCrashTest, ARestartCountsOnlyTheSessionsStillIncomplete) {
  FakeProvider fake;
  fake.set_default(kOpenAiChatPath, answer_step("too late").after(60s));
  std::unique_ptr<DaemonProcess> d = start_daemon_on_fake_provider(fake.base_url(), {});
  ASSERT_TRUE(d);
  SessionClient client(*d);
  auto new_session = [&] {
    HttpResult created = client.call("POST", "/api/sessions", "{}");
    EXPECT_EQ(created.status, 200) << created.body;
    return Json::parse(created.body)["session_id"].get<std::string>();
  };
  std::vector<std::string> never_ran;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) never_ran.push_back(new_session());
    const std::size_t asked = fake.requests_to(kOpenAiChatPath).size();
    for (int run = 0; run < 2; ++run) {
      HttpResult posted = client.post_message(new_session(), "question " + std::to_string(run));
      ASSERT_EQ(posted.status, 202) << posted.body;
    }
    async_test::wait_until([&] { return fake.requests_to(kOpenAiChatPath).size() >= asked + 2; },
                           "both runs wait on the model", 60s);
    d->kill();
    d->start();
    ASSERT_TRUE(d->wait_ready()) << d->stderr_text();

    std::vector<std::string> errors = d->stderr_lines();
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "korvend reconcile: 2 session(s) closed whose run the daemon stopped"),
              errors.end())
        << d->stderr_text();
    std::vector<std::string> listed;
    for (const Json& item : client.incomplete_sessions()) listed.push_back(item["id"]);
    EXPECT_EQ(listed, never_ran);
    std::vector<std::string> counted;
    for (const std::string& line : d->plain_stdout_lines()) {
      if (line.starts_with("korvend resume")) counted.push_back(line);
    }
    std::vector<std::string> expected;
    if (!listed.empty()) {
      expected.push_back("korvend resume: " + std::to_string(listed.size()) +
                         " incomplete session(s) waiting (use /api/sessions/incomplete)");
    }
    EXPECT_EQ(counted, expected);
  }
}

}  // namespace
}  // namespace korvend::testing
