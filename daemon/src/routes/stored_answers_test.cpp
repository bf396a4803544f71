// Routes acknowledge only what they stored: with the store's or the files'
// writes failing as on a full disk, a route answers 500 with the reason and
// leaves nothing half-stored, and once the disk heals the same request is
// accepted and what it acknowledged can be read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "daemon/src/routes/api_testing.hpp"
#include "daemon/src/tools/approval_grants.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_fault.hpp"

namespace korvend::daemon {
namespace {

using daemon::testing::InProcessApi;
using korvend::testing::HttpResult;
using korvend::testing::SqliteFile;
using korvend::testing::SqliteWriteFault;
using korvend::testing::TempDir;
using korvend::testing::WriteFaultOptions;
using ::testing::HasSubstr;

nlohmann::json json_of(const HttpResult& answer) {
  return nlohmann::json::parse(answer.body, nullptr, false);
}

// The texts of the session's stored user messages, oldest first.
std::vector<std::string> user_messages(const InProcessApi& api, const std::string& session_id) {
  nlohmann::json answer =
      json_of(api.call("GET", "/api/sessions/" + session_id + "/user_messages"));
  std::vector<std::string> texts;
  for (const nlohmann::json& item : answer["items"]) {
    texts.push_back(item["content"].get<std::string>());
  }
  return texts;
}

// The session's stored status; empty when it has no row.
std::string session_status(const InProcessApi& api, const std::string& session_id) {
  nlohmann::json sessions = json_of(api.call("GET", "/api/sessions"));
  for (const nlohmann::json& row : sessions["items"]) {
    if (row["id"] == session_id) return row["status"].get<std::string>();
  }
  return "";
}

HttpResult post_message(const InProcessApi& api, const std::string& session_id,
                        const std::string& body) {
  return api.call("POST", "/api/sessions/" + session_id + "/messages", body);
}

struct StoreFailure {
  const char* name;
  int error;            // what the failing write call reports
  const char* message;  // the store's reason for it
};

class RefusedMessageTest : public ::testing::TestWithParam<StoreFailure> {};

TEST_P(RefusedMessageTest, AMessageTheStoreRefusesIsAnswered500AndStartsNothing) {
  TempDir dir;
  InProcessApi api(dir.path());
  ASSERT_EQ(post_message(api, "known", R"({"message":"first"})").status, 202);
  ASSERT_TRUE(api.wait_session_idle("known"));
  const std::string known_status = session_status(api, "known");

  {
    WriteFaultOptions every_write;
    every_write.error = GetParam().error;
    SqliteWriteFault full(every_write);
    // A session with a row and messages, and one never seen.
    for (const std::string id : {"known", "fresh"}) {
      SCOPED_TRACE(id);
      HttpResult answer =
          post_message(api, id, R"({"message":"second","allow_mutating_tools":true})");
      EXPECT_EQ(answer.status, 500);
      nlohmann::json body = json_of(answer);
      EXPECT_EQ(body["ok"], false);
      EXPECT_THAT(body["error"].get<std::string>(),
                  HasSubstr(std::string("the message could not be stored: ") + GetParam().message));
      // No run holds the slot, and the refused message granted nothing.
      EXPECT_FALSE(api.session_running(id));
      EXPECT_FALSE(api.state().grants->allows_all(id));
    }
    EXPECT_GT(full.failed(), 0u);
  }

  // Nothing of the refused posts was stored: no message, no new row, no
  // status change.
  EXPECT_THAT(user_messages(api, "known"), ::testing::ElementsAre("first"));
  EXPECT_EQ(session_status(api, "known"), known_status);
  EXPECT_EQ(session_status(api, "fresh"), "");

  // The slot is free: the next post is accepted, and what it acknowledged
  // is there.
  ASSERT_EQ(post_message(api, "fresh", R"({"message":"third"})").status, 202);
  EXPECT_THAT(user_messages(api, "fresh"), ::testing::ElementsAre("third"));
  EXPECT_TRUE(api.wait_session_idle("fresh"));
}

INSTANTIATE_TEST_SUITE_P(WriteErrors, RefusedMessageTest,
                         ::testing::Values(StoreFailure{"DiskFull", ENOSPC,
                                                        "database or disk is full"},
                                           StoreFailure{"IoError", EIO, "disk I/O error"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Messages posted while the disk fills: every message answered 202 is
// stored, and every one that was not stored was answered 500.
TEST(PostedMessageTest, EveryAcceptedMessageIsStoredWhileTheDiskFills) {
  constexpr int kPosts = 1000;
  TempDir dir;
  InProcessApi api(dir.path());
  ASSERT_EQ(post_message(api, "opening", R"({"message":"open the store"})").status, 202);
  ASSERT_TRUE(api.wait_session_idle("opening"));

  std::vector<std::string> accepted;
  std::set<std::string> refused;
  {
    // The store takes some more writes (posts and the runs they start),
    // then none.
    WriteFaultOptions filling;
    filling.pass = 400;
    SqliteWriteFault full(filling);
    for (int i = 0; i < kPosts; ++i) {
      std::string id = "s" + std::to_string(i);
      HttpResult answer = post_message(api, id, R"({"message":"order )" + id + R"("})");
      if (answer.status == 202) {
        accepted.push_back(id);
      } else {
        ASSERT_EQ(answer.status, 500) << answer.body;
        refused.insert(id);
      }
    }
    for (const std::string& id : accepted) ASSERT_TRUE(api.wait_session_idle(id)) << id;
  }

  std::map<std::string, std::vector<std::string>> stored;
  SqliteFile db(dir.path() / store::kDatabaseFileName);
  for (const auto& row : db.rows("SELECT session_id, content_json FROM messages WHERE role = "
                                 "'user' ORDER BY session_id, seq")) {
    stored[*row[0]].push_back(*row[1]);
  }
  std::size_t accepted_stored = 0;
  for (const std::string& id : accepted) {
    EXPECT_THAT(stored[id], ::testing::ElementsAre("order " + id)) << id;
    accepted_stored += stored[id].size() == 1 ? 1 : 0;
  }
  for (const std::string& id : refused) EXPECT_FALSE(stored.contains(id)) << id;
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sessions WHERE id LIKE 's%'"),
            std::to_string(accepted.size()));
  // The fault struck while posting: some were accepted, some refused.
  EXPECT_GT(accepted.size(), 0u);
  EXPECT_GT(refused.size(), 0u);
  std::printf("posted %d: answered 202 %zu, of them stored %zu; answered 500 %zu\n", kPosts,
              accepted.size(), accepted_stored, refused.size());
}

}  // namespace
}  // namespace korvend::daemon
