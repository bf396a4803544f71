// The serving path under load as a client sees it: store requests answered
// while many model calls are held by the provider, and long reads (a chain
// of audit rows and a replay of a long session, both longer than one page)
// coming back whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "daemon/src/audit/chain.hpp"
#include "daemon/src/store/store.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/session_client.hpp"
#include "tests/support/shared_daemon.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/sse_client.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// More model calls than the runtime has threads for blocking work, each held
// by the provider: all of them are in flight at once, and store requests are
// still answered meanwhile, as a model transfer holds no thread while it
// waits.
TEST(ServingTest, StoreRequestsAreAnsweredWhileModelCallsAreHeld) {
  auto provider = std::make_unique<FakeProvider>();
  provider->set_default(kOpenAiChatPath, openai_text_answer("late", 1, 1).after(10min));
  auto daemon = std::make_unique<DaemonProcess>();
  restart_on_fake_provider(*daemon, provider->base_url());
  ASSERT_TRUE(daemon->wait_ready()) << daemon->stderr_text();

  constexpr int kHeldCalls = 72;  // the blocking pool has 64 threads
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kHeldCalls; ++i) {
    callers.emplace_back([&daemon, &answered] {
      daemon->api_call("POST", "/api/llm/complete", R"({"system_prompt":"s","user_prompt":"u"})",
                       60s);
      ++answered;
    });
  }
  ASSERT_TRUE(provider->wait_for_requests(kHeldCalls, 30s));

  for (const char* path : {"/api/sessions", "/api/audit/chain/verify", "/api/settings/agent"}) {
    HttpResult r = daemon->api_call("GET", path, {}, 20s);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  }
  EXPECT_EQ(answered.load(), 0) << "the model calls were still held";

  // Ending the daemon closes the callers' connections.
  daemon.reset();
  for (std::thread& t : callers) t.join();
}

class LongReadsTest : public SharedDaemonTest<LongReadsTest> {
 protected:
  static constexpr int kChainRows = 2500;      // pages of 1000 rows
  static constexpr int kSessionEvents = 1234;  // pages of 500 rows

  static void SetUpTestSuite() {
    SharedDaemonTest::SetUpTestSuite();
    if (HasFatalFailure()) return;
    daemon_->stop();
    const std::filesystem::path db_path = daemon_->data_dir() / "korvend.sqlite";
    {
      store::Store store;
      store.set_path(db_path);
      for (int i = 0; i < kChainRows; ++i) {
        ASSERT_TRUE(daemon::append_audit_chain(store, "seed", Json{{"n", i}}));
      }
    }
    SqliteFile db(db_path);
    db.exec(
        "INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) "
        "VALUES ('long', 'completed', 1, 1)");
    db.exec("BEGIN");
    for (int seq = 1; seq <= kSessionEvents; ++seq) {
      db.exec("INSERT INTO session_events VALUES ('long', " + std::to_string(seq) + ", 1, " +
              R"('{"content":"e)" + std::to_string(seq) +
              R"(","session_id":"long","type":"text","v":1}'))");
    }
    db.exec("COMMIT");
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  }
};

TEST_F(LongReadsTest, AChainOfManyPagesVerifiesAndABreakInALaterPageIsFound) {
  auto verify = [] { return daemon_->api_call("GET", "/api/audit/chain/verify", {}, 60s); };
  HttpResult valid = verify();
  EXPECT_EQ(valid.status, 200);
  EXPECT_EQ(valid.body, R"({"ok":true,"verdict":"valid"})");

  // Rows are read in pages while the daemon keeps appending: a row appended
  // now is checked too.
  ASSERT_EQ(daemon_->api_call("POST", "/api/kill_switch", "{}").status, 200);
  EXPECT_EQ(verify().body, R"({"ok":true,"verdict":"valid"})");

  SqliteFile db(daemon_->data_dir() / "korvend.sqlite");
  auto rows = db.rows("SELECT id, prev_hash FROM audit ORDER BY id LIMIT 1 OFFSET 2200");
  ASSERT_EQ(rows.size(), 1u);
  const std::string id = *rows[0][0];
  db.exec("UPDATE audit SET prev_hash = 'x' WHERE id = " + id);
  HttpResult broken = verify();
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(Json::parse(broken.body)["at_row_id"], std::stoll(id)) << broken.body;
  db.exec("UPDATE audit SET prev_hash = '" + *rows[0][1] + "' WHERE id = " + id);
  EXPECT_EQ(verify().body, R"({"ok":true,"verdict":"valid"})");
}

TEST_F(LongReadsTest, ALongSessionReplaysWholeFromAnyCursor) {
  for (int cursor : {0, 499, 500, 1001}) {
    SseCapture capture = sse_read(
        daemon_->base_url() + "/api/sessions/long/stream?after_seq=" + std::to_string(cursor),
        {daemon_->auth_header()}, nullptr, 60s);
    ASSERT_EQ(capture.frames.size(), static_cast<std::size_t>(kSessionEvents - cursor + 1))
        << cursor;
    for (int seq = cursor + 1; seq <= kSessionEvents; ++seq) {
      const SseFrame& frame = capture.frames[seq - cursor - 1];
      ASSERT_EQ(frame.id, std::to_string(seq)) << cursor;
    }
    EXPECT_NE(capture.frames.back().data->find(R"("type":"done")"), std::string::npos);
  }
  HttpResult listed = daemon_->api_call("GET", "/api/sessions/long/events", {}, 60s);
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(R"("content":"e1234")"), std::string::npos);
}

}  // namespace
}  // namespace korvend::testing
