// Routes acknowledge only what they stored: with the store's or the files'
// writes failing as on a full disk, a route answers 500 with the reason and
// leaves nothing half-stored, and once the disk heals the same request is
// accepted and what it acknowledged can be read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/src/clock.hpp"
#include "daemon/src/routes/api_testing.hpp"
#include "daemon/src/tools/approval_grants.hpp"
#include "tests/support/api_contract.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_fault.hpp"

namespace korvend::daemon {
namespace {

using daemon::testing::InProcessApi;
using korvend::testing::FileWriteFault;
using korvend::testing::HttpResult;
using korvend::testing::SqliteFile;
using korvend::testing::SqliteWriteFault;
using korvend::testing::TempDir;
using korvend::testing::WriteFault;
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

void PrintTo(const StoreFailure& failure, std::ostream* out) { *out << failure.name; }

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
  }
  // A run whose close the full disk refused keeps its session until the
  // store takes its close again.
  for (const std::string& id : accepted) {
    ASSERT_TRUE(api.wait_session_idle(id, std::chrono::seconds(120))) << id;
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

// A message whose commit fails at one write of the store's log, the disk
// having room again from the next write on: it is answered 500, and it is
// not there after a crash either, when the restarted store recovers every
// commit the log holds. The crash leaves the data directory as it is, less
// the store's shared index, which a restart rebuilds from the log.
TEST(PostedMessageTest, AMessageRefusedAtOneFailedWriteIsNotThereAfterACrash) {
  TempDir dir;
  TempDir crashed;
  {
    InProcessApi api(dir.path());
    ASSERT_EQ(post_message(api, "known", R"({"message":"first"})").status, 202);
    ASSERT_TRUE(api.wait_session_idle("known"));
    {
      SqliteWriteFault once({.pass = 0, .fail = 1, .path_part = "-wal"});
      HttpResult answer = post_message(api, "refused", R"({"message":"lost"})");
      EXPECT_EQ(answer.status, 500) << answer.body;
      EXPECT_THAT(answer.body,
                  HasSubstr("the message could not be stored: database or disk is full"));
      EXPECT_EQ(once.failed(), 1u);
    }
    std::filesystem::copy(dir.path(), crashed.path(), std::filesystem::copy_options::recursive);
  }
  std::filesystem::remove(crashed.path() / (std::string(store::kDatabaseFileName) + "-shm"));
  InProcessApi restarted(crashed.path());
  EXPECT_THAT(user_messages(restarted, "known"), ::testing::ElementsAre("first"));
  EXPECT_THAT(user_messages(restarted, "refused"), ::testing::IsEmpty());
  EXPECT_EQ(session_status(restarted, "refused"), "");
}

// The routes that write, each refused once by a failing store or file
// write and then asked again on a healthy disk.
struct WriteRoute {
  const char* name;
  // Healthy set-up before the request.
  std::function<void(InProcessApi&)> prepare;
  std::string method;
  std::string path;
  std::string body;
  // The file whose writes fail (a part of its path); empty: the store's.
  std::string file;
  int refused_status;
  std::string refused_error;  // a part of the refusal's `error`
  int accepted_status;
  // What the request stores, read back: unchanged by the refused request,
  // `stored` after the accepted one.
  std::function<std::string(InProcessApi&)> probe;
  std::string stored;
  // The path, when it names something prepare made.
  std::function<std::string(InProcessApi&)> path_of = {};
};

void run_sql(const InProcessApi& api, const std::string& sql) {
  Result<std::int64_t> done = store::execute_statement(api.state().store, sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message();
}

// A probe reading the first value of `sql`'s answer from the store's file.
std::function<std::string(InProcessApi&)> sql_probe(std::string sql) {
  return [sql = std::move(sql)](InProcessApi& api) {
    SqliteFile db(api.state().config->data_dir / store::kDatabaseFileName);
    return db.scalar(sql);
  };
}

std::filesystem::path data_file(const InProcessApi& api, const std::string& name) {
  return api.state().config->data_dir / name;
}

// The value at `pointer` in a JSON file of the data directory, "absent"
// without the file.
std::string file_value(const InProcessApi& api, const std::string& name,
                       const std::string& pointer) {
  std::filesystem::path path = data_file(api, name);
  if (!std::filesystem::exists(path)) return "absent";
  nlohmann::json value = nlohmann::json::parse(korvend::testing::read_file(path), nullptr, false);
  nlohmann::json::json_pointer at(pointer);
  return value.contains(at) ? value[at].dump() : "absent";
}

// The distinct run keys of a run journal's lines.
std::string journal_runs(const InProcessApi& api, const std::string& name, const std::string& key) {
  std::set<std::string> runs;
  for (const nlohmann::json& line : korvend::testing::read_json_lines(data_file(api, name))) {
    runs.insert(line[key].get<std::string>());
  }
  return std::to_string(runs.size());
}

void add_pending(const InProcessApi& api, const std::string& id, const std::string& session_id) {
  run_sql(api,
          "INSERT INTO pending_actions(id, session_id, tool_call_id, connector_id, tool_name, "
          "capability_json, args_json, status, created_at_ms, updated_at_ms) VALUES ('" +
              id + "', '" + session_id + "', 'call-" + id +
              "', 'memory', 'memory_search', '{}', '{}', 'pending', 1, 1)");
}

// A held call of the session made now, within its time to live.
void add_fresh_pending(const InProcessApi& api, const std::string& id,
                       const std::string& session_id) {
  add_pending(api, id, session_id);
  run_sql(api, "UPDATE pending_actions SET created_at_ms = " + std::to_string(now_ms()) +
                   ", args_json = '{\"query\":\"book\"}' WHERE id = '" + id + "'");
}

void add_session(const InProcessApi& api, const std::string& id) {
  run_sql(api, "INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) VALUES ('" + id +
                   "', 'open', 1, 1)");
}

void expect_answer(const HttpResult& answer, int status) {
  ASSERT_EQ(answer.status, status) << answer.body;
}

// A plugin folder to install from.
std::filesystem::path plugin_source(const InProcessApi& api) {
  std::filesystem::path folder = api.state().config->data_dir.parent_path() / "plugin-source";
  std::filesystem::create_directories(folder);
  korvend::testing::write_file(folder / "plugin.json",
                               R"({"id":"desk","name":"Desk","version":"1","description":"d"})");
  return folder;
}

// The id of the memory entry a client wrote, and "<valid|invalidated>/<audit
// entries of the invalidation>" of it: what the journal and the chain say.
void add_memory(InProcessApi& api) {
  expect_answer(api.call("POST", "/api/memory", R"({"namespace":"notes","content":"the book"})"),
                200);
}

std::string memory_id(InProcessApi& api) {
  std::vector<nlohmann::json> lines =
      korvend::testing::read_json_lines(api.state().config->memory_dir / "memories.jsonl");
  return lines.empty() ? "" : lines.front()["id"].get<std::string>();
}

std::string memory_invalidation(InProcessApi& api) {
  std::vector<nlohmann::json> lines =
      korvend::testing::read_json_lines(api.state().config->memory_dir / "memories.jsonl");
  bool invalidated =
      !lines.empty() && !lines.front().value("invalidated_at_ms", nlohmann::json()).is_null();
  return std::string(invalidated ? "invalidated" : "valid") + "/" +
         sql_probe("SELECT count(*) FROM audit WHERE stream = 'memory_invalidate'")(api);
}

std::vector<WriteRoute> write_routes() {
  const std::string full = "database or disk is full";
  const std::string kAlwaysRule =
      R"([{"args_pattern":{"query":"book"},"tool_name":"memory_search"}])";
  const std::string no_space = "No space left on device";
  auto nothing = [](InProcessApi&) {};
  auto one_session = [](InProcessApi& api) { add_session(api, "s1"); };
  auto held_call = [](InProcessApi& api) {
    add_session(api, "s1");
    add_pending(api, "p1", "s1");
  };
  auto fresh_held_call = [](InProcessApi& api) {
    add_session(api, "s1");
    add_fresh_pending(api, "p1", "s1");
  };
  auto session_count = sql_probe("SELECT count(*) FROM sessions");
  auto held_call_state = sql_probe(
      "SELECT s.status || '/' || p.status FROM sessions s JOIN pending_actions p "
      "ON p.session_id = s.id WHERE p.id = 'p1'");
  // A decision's act on p1: where the call stands ("pending", or "approved
  // or later" once decided and its resume went its way) and the rules of
  // settings.json.
  auto decision_act = [](InProcessApi& api) {
    EXPECT_TRUE(api.wait_session_idle("s1"));
    std::string status = sql_probe("SELECT status FROM pending_actions WHERE id = 'p1'")(api);
    if (status != "pending" && status != "rejected" && status != "expired") {
      status = "approved or later";
    }
    std::string rules = file_value(api, "settings.json", "/agent/permission_allow_rules");
    return status + "/" + (rules == "absent" || rules == "[]" ? "no rule" : rules);
  };
  // A message's act on s1 with its held call p1: the call's status, the
  // session's user messages and its allow-all grant.
  auto message_act = [](InProcessApi& api) {
    EXPECT_TRUE(api.wait_session_idle("s1"));
    return sql_probe("SELECT status FROM pending_actions WHERE id = 'p1'")(api) + "/" +
           sql_probe("SELECT count(*) FROM messages WHERE session_id = 's1' AND role = 'user'")(
               api) +
           "/" + (api.state().grants->allows_all("s1") ? "allow-all" : "no grant");
  };
  auto rule_count = [](InProcessApi& api) {
    nlohmann::json rules = json_of(api.call("GET", "/api/rules"));
    return std::to_string(rules["persistent_rules"].size());
  };
  auto add_rule = [](InProcessApi& api) {
    expect_answer(api.call("POST", "/api/rules", R"({"tool_name":"memory_search"})"), 201);
  };
  auto armed = [](InProcessApi& api) { return file_value(api, "kill_switch.json", "/armed"); };
  auto installed = [](InProcessApi& api) {
    expect_answer(api.call("POST", "/api/plugins/install",
                           nlohmann::json{{"path", plugin_source(api).string()}}.dump()),
                  200);
  };
  auto plugin_enabled = [](InProcessApi& api) {
    return file_value(api, "plugins/desk/plugin.installed.json", "/enabled");
  };
  auto brief = [](InProcessApi& api) {
    expect_answer(api.call("POST", "/api/briefs", R"({"id":"b1"})"), 201);
  };
  auto with_user_message = [](InProcessApi& api) {
    expect_answer(post_message(api, "s1", R"({"message":"buy the dip"})"), 202);
    ASSERT_TRUE(api.wait_session_idle("s1"));
  };
  auto eval_runs = [](InProcessApi& api) {
    return journal_runs(api, "evals/eval_runs.jsonl", "run_id");
  };
  const std::string one_case_suite =
      R"({"suite":{"suite_id":"s","cases":[{"case_id":"c","turns":[{"prompt":"hi"}]}]}})";

  return {
      {"CreateSession", nothing, "POST", "/api/sessions", R"({"client_label":"desk"})", "", 500,
       "the session could not be stored: " + full, 200, session_count, "1"},
      {"AbortSession", held_call, "POST", "/api/sessions/s1/abort", "", "", 500,
       "the session's abort could not be stored: " + full, 200, held_call_state,
       "aborted/rejected"},
      {"AbortIdleSession", one_session, "POST", "/api/sessions/s1/abort", "", "", 500,
       "the session's abort could not be stored: " + full, 200,
       sql_probe("SELECT status FROM sessions"), "aborted"},
      {"DeleteSession", one_session, "DELETE", "/api/sessions/s1", "", "", 500, full, 200,
       session_count, "0"},
      {"RejectHeldCall", held_call, "POST", "/api/pending/p1/reject", "", "", 500, full, 200,
       held_call_state, "aborted/rejected"},
      // The acts on a session, each refused at its commit: nothing of it is
      // stored (no decision, no rule, no message, no grant), and the session
      // takes the same act afterwards.
      {"PostMessageToHeldCall", held_call, "POST", "/api/sessions/s1/messages",
       R"({"message":"sell the book","allow_mutating_tools":true})", "", 500,
       "the message could not be stored: " + full, 202, message_act, "rejected/1/allow-all"},
      {"ApproveHeldCall", fresh_held_call, "POST", "/api/pending/p1/approve",
       R"({"approval_scope":"once"})", "", 500, "the decision could not be stored: " + full, 200,
       decision_act, "approved or later/no rule"},
      {"ApproveHeldCallAlways", fresh_held_call, "POST", "/api/pending/p1/approve",
       R"({"approval_scope":"always"})", "", 500, "the decision could not be stored: " + full, 200,
       decision_act, "approved or later/" + kAlwaysRule},
      {"AcknowledgeAlert",
       [](InProcessApi& api) {
         run_sql(api,
                 "INSERT INTO dashboard_alerts(id, category, severity, title, detail, "
                 "acknowledged, created_at_ms) VALUES ('a1', 'loop', 'info', 't', 'd', 0, 1)");
       },
       "POST", "/api/dashboard/alerts/a1/ack", "", "", 500, full, 200,
       sql_probe("SELECT acknowledged FROM dashboard_alerts WHERE id = 'a1'"), "1"},
      {"CreateBrief", nothing, "POST", "/api/briefs", R"({"id":"b1"})", "", 500, full, 201,
       sql_probe("SELECT count(*) FROM briefs"), "1"},
      {"ResolveBrief", brief, "POST", "/api/briefs/b1/resolve", R"({"status":"confirmed"})", "",
       500, full, 200, sql_probe("SELECT status FROM briefs"), "confirmed"},
      {"AddRule", nothing, "POST", "/api/rules", R"({"tool_name":"memory_search"})",
       "settings.json", 500, "persist failed: ", 201, rule_count, "1"},
      {"DeleteRule", add_rule, "DELETE", "/api/rules/memory_search", "", "settings.json", 500,
       "persist failed: ", 200, rule_count, "0"},
      {"WriteSettings", nothing, "POST", "/api/settings/agent", R"({"goal_decompose":false})",
       "settings.json", 200, "write ", 200,
       [](InProcessApi& api) { return file_value(api, "settings.json", "/agent/goal_decompose"); },
       "false"},
      {"ArmKillSwitch", nothing, "POST", "/api/kill_switch", R"({"reason":"drill"})",
       "kill_switch.json", 500, "persist failed: ", 200, armed, "true"},
      {"DisarmKillSwitch",
       [](InProcessApi& api) { expect_answer(api.call("POST", "/api/kill_switch", "{}"), 200); },
       "DELETE", "/api/kill_switch", "", "kill_switch.json", 500, "persist failed: ", 200, armed,
       "false"},
      {"InstallPlugin", nothing, "POST", "/api/plugins/install", "", "plugins", 400,
       "io error: ", 200,
       [](InProcessApi& api) {
         return std::to_string(json_of(api.call("GET", "/api/plugins"))["plugins"].size());
       },
       "1"},
      {"DisablePlugin", installed, "POST", "/api/plugins/desk/disable", "", "plugin.installed.json",
       500, "io error: ", 200, plugin_enabled, "false"},
      {"PromoteRegressionCase", with_user_message, "POST", "/api/evals/regression/promote",
       R"({"session_id":"s1"})", "regression.suite", 500, no_space, 200,
       [](InProcessApi& api) { return file_value(api, "evals/regression.suite.json", "/cases"); },
       R"([{"case_id":"regr_s1","expectations":{"expected_tools":[],"forbidden_tool_prefixes":[],)"
       R"("required_readbacks":[]},"min_score":0.7,"timeout_secs":120,"turns":[{"prompt":)"
       R"("buy the dip"}]}])"},
      {"RunEvalSuite", nothing, "POST", "/api/evals/run", R"({"suite_id":"s"})", "eval_runs.jsonl",
       500, "the eval run record could not be stored: " + no_space, 200, eval_runs, "1"},
      {"StartScenarioRun", nothing, "POST", "/api/evals/scenarios/run", one_case_suite,
       "eval_runs.jsonl", 500, "Failed to write running status to store: ", 202, eval_runs, "1"},
      {"RunSubagents", nothing, "POST", "/api/subagents/run", R"({"goal":"check the book"})",
       "subagent_runs.jsonl", 500, "the subagent run record could not be stored: " + no_space, 200,
       [](InProcessApi& api) {
         return journal_runs(api, "subagents/subagent_runs.jsonl", "session_id");
       },
       "1"},
      {"InvalidateMemoryUnaudited", add_memory, "POST", "", "", "", 500,
       "the memory invalidation's audit entry could not be stored: " + full, 200,
       memory_invalidation, "invalidated/1",
       [](InProcessApi& api) { return "/api/memory/" + memory_id(api) + "/invalidate"; }},
      // A direct invocation is noted before it leaves: a call whose note
      // cannot be stored is not made, and leaves no record.
      {"InvokeToolUnnoted", nothing, "POST", "/api/connectors/memory/tools/memory_search/invoke",
       R"({"args":{"query":"book"}})", "", 502,
       "run record incomplete: call hand-off could not be stored: " + full, 200,
       [](InProcessApi& api) {
         return std::to_string(
                    korvend::testing::read_json_lines(api.state().config->tool_audit_path).size()) +
                "/" + sql_probe("SELECT count(*) FROM audit WHERE stream = 'tool_call'")(api);
       },
       "1/1"},
      {"RunSubagentsUnrecordedStart", nothing, "POST", "/api/subagents/run",
       R"({"goal":"check the book"})", "", 500,
       "run record incomplete: subagent run start could not be stored: " + full, 200,
       [](InProcessApi& api) {
         return journal_runs(api, "subagents/subagent_runs.jsonl", "session_id");
       },
       "1"},
  };
}

void PrintTo(const WriteRoute& route, std::ostream* out) { *out << route.name; }

// While it lives, every write to the file whose path holds `file` fails as
// on a full disk, or every write of the store when `file` is empty.
class FailingWrites {
 public:
  explicit FailingWrites(const std::string& file) {
    WriteFaultOptions failing;
    failing.path_part = file;
    if (file.empty()) {
      fault_ = &store_fault_.emplace(failing);
    } else {
      fault_ = &file_fault_.emplace(failing);
    }
  }
  WriteFault& fault() { return *fault_; }
  // The failure's reason as the store or the file system gives it.
  const char* reason() const {
    return store_fault_ ? "database or disk is full" : "No space left on device";
  }

 private:
  std::optional<SqliteWriteFault> store_fault_;
  std::optional<FileWriteFault> file_fault_;
  WriteFault* fault_ = nullptr;
};

class WriteRouteTest : public ::testing::TestWithParam<WriteRoute> {};

TEST_P(WriteRouteTest, AWriteThatFailsIsNotAcknowledgedAndLeavesNothingHalfStored) {
  const WriteRoute& route = GetParam();
  TempDir dir;
  InProcessApi api(dir.path() / "data");
  // The store is open before its writes fail: opening it writes too.
  ASSERT_EQ(api.call("GET", "/api/sessions").status, 200);
  ASSERT_NO_FATAL_FAILURE(route.prepare(api));
  std::string body = route.body;
  if (route.path == "/api/plugins/install") {
    body = nlohmann::json{{"path", plugin_source(api).string()}}.dump();
  }
  const std::string path = route.path_of ? route.path_of(api) : route.path;
  const std::string before = route.probe(api);
  ASSERT_NE(before, route.stored);

  {
    FailingWrites failing(route.file);
    HttpResult refused = api.call(route.method, path, body);
    EXPECT_EQ(refused.status, route.refused_status) << refused.body;
    nlohmann::json answer = json_of(refused);
    EXPECT_NE(answer.value("ok", false), true) << refused.body;
    EXPECT_THAT(answer.value("error", ""), HasSubstr(route.refused_error));
    EXPECT_THAT(answer.value("error", ""), HasSubstr(failing.reason()));
    EXPECT_GT(failing.fault().failed(), 0u);
  }
  EXPECT_EQ(route.probe(api), before) << "the refused request left a trace";

  HttpResult accepted = api.call(route.method, path, body);
  EXPECT_EQ(accepted.status, route.accepted_status) << accepted.body;
  EXPECT_EQ(route.probe(api), route.stored);
}

INSTANTIATE_TEST_SUITE_P(Routes, WriteRouteTest, ::testing::ValuesIn(write_routes()),
                         [](const auto& info) { return std::string(info.param.name); });

// An "always" approval with the store's writes failing from each place in
// turn on, its decision's commit first: answered 200, the call is approved
// and its rule is in settings.json, unless the answer says the rule is owed
// (the store refused the mark that comes before the file's write: a later
// carrying out writes it); answered 500, neither, and the call is approved
// on the next try. Never a 500 with the call approved.
TEST(AlwaysApprovalTest, TheDecisionAndItsRuleAreStoredBothOrNeither) {
  TempDir dir;
  InProcessApi api(dir.path() / "data");
  ASSERT_EQ(api.call("GET", "/api/sessions").status, 200);
  auto call_status = [&api](const std::string& id) {
    return sql_probe("SELECT status FROM pending_actions WHERE id = '" + id + "'")(api);
  };
  auto rule_listed = [&api](const std::string& query) {
    std::string rules = file_value(api, "settings.json", "/agent/permission_allow_rules");
    return rules.find(R"("query":")" + query + "\"") != std::string::npos;
  };
  WriteFaultOptions healthy;
  healthy.pass = std::numeric_limits<std::uint64_t>::max();
  SqliteWriteFault fault(healthy);
  std::set<int> statuses;
  for (std::uint64_t at = 0; at < 10; ++at) {
    const std::string n = std::to_string(at);
    SCOPED_TRACE("failed write " + n);
    const std::string session = "s" + n;
    const std::string id = "p" + n;
    add_session(api, session);
    add_fresh_pending(api, id, session);
    run_sql(api, "UPDATE pending_actions SET args_json = '{\"query\":\"" + n + "\"}' WHERE id = '" +
                     id + "'");
    const std::string path = "/api/pending/" + id + "/approve";
    fault.fail_next(at, 0);
    HttpResult answer = api.call("POST", path, R"({"approval_scope":"always"})");
    fault.heal();
    statuses.insert(answer.status);
    if (answer.status == 500) {
      EXPECT_THAT(answer.body, HasSubstr("could not be stored: "));
      EXPECT_EQ(call_status(id), "pending");
      EXPECT_FALSE(rule_listed(n));
      answer = api.call("POST", path, R"({"approval_scope":"always"})");
    }
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(call_status(id), "pending");
    EXPECT_EQ(rule_listed(n), !json_of(answer).contains("rule_owed")) << answer.body;
    ASSERT_TRUE(api.wait_session_idle(session));
  }
  // The failed write struck the decision's commit at least once.
  EXPECT_TRUE(statuses.contains(500));
  // One more approval carries out what is left: every rule is listed once.
  add_session(api, "s-last");
  add_fresh_pending(api, "p-last", "s-last");
  HttpResult last =
      api.call("POST", "/api/pending/p-last/approve", R"({"approval_scope":"always"})");
  ASSERT_EQ(last.status, 200) << last.body;
  ASSERT_TRUE(api.wait_session_idle("s-last"));
  for (std::uint64_t at = 0; at < 10; ++at) EXPECT_TRUE(rule_listed(std::to_string(at))) << at;
  EXPECT_EQ(sql_probe("SELECT count(*) FROM outbox")(api), "0");
}

// The store refusing the drop of a rule's outbox row once the rule is in
// settings.json: the approval answers 200 without `rule_owed` (the rule is
// in the file); a rule the user then deletes through the rules route stays
// deleted through later "always" approvals, which write their own rules,
// and once the store takes the drops again. The rest of settings.json, the
// user's own keys inside `agent` too, is kept as written.
TEST(AlwaysApprovalTest, ARuleTheUserDeletedStaysDeletedThoughItsRowWasNotDropped) {
  TempDir dir;
  InProcessApi api(dir.path() / "data");
  ASSERT_EQ(api.call("GET", "/api/sessions").status, 200);
  const nlohmann::json user_settings = nlohmann::json::parse(R"({
    "agent": {"pending_ttl_seconds": 900, "my_team": "desk-3"},
    "my_section": {"keep": [1, 2]}
  })");
  korvend::testing::write_file(data_file(api, "settings.json"), user_settings.dump());
  auto listed = [&api] {
    nlohmann::json answer = json_of(api.call("GET", "/api/rules"));
    std::vector<std::string> queries;
    for (const nlohmann::json& rule : answer["persistent_rules"]) {
      queries.push_back(rule["args_pattern"]["query"].get<std::string>());
    }
    return queries;
  };
  auto approve = [&api](const std::string& n) {
    add_session(api, "s" + n);
    add_fresh_pending(api, "p" + n, "s" + n);
    run_sql(api, "UPDATE pending_actions SET args_json = '{\"query\":\"" + n +
                     "\"}' WHERE id = 'p" + n + "'");
    HttpResult answer =
        api.call("POST", "/api/pending/p" + n + "/approve", R"({"approval_scope":"always"})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_FALSE(json_of(answer).contains("rule_owed")) << answer.body;
    EXPECT_TRUE(api.wait_session_idle("s" + n));
  };
  run_sql(api,
          "CREATE TRIGGER refuse_drop BEFORE DELETE ON outbox "
          "BEGIN SELECT RAISE(ABORT, 'drop refused'); END");
  approve("1");
  EXPECT_EQ(listed(), std::vector<std::string>{"1"});
  EXPECT_EQ(sql_probe("SELECT count(*) FROM outbox")(api), "1");

  HttpResult deleted = api.call("DELETE", "/api/rules/memory_search");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(json_of(deleted)["removed"], 1);
  EXPECT_TRUE(listed().empty());
  approve("2");
  EXPECT_EQ(listed(), std::vector<std::string>{"2"});
  run_sql(api, "DROP TRIGGER refuse_drop");
  approve("3");
  EXPECT_EQ(listed(), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(sql_probe("SELECT count(*) FROM outbox")(api), "0");

  nlohmann::json kept =
      nlohmann::json::parse(korvend::testing::read_file(data_file(api, "settings.json")));
  kept["agent"].erase("permission_allow_rules");
  EXPECT_EQ(kept, user_settings);
}

// An "always" approval whose rule settings.json cannot take once the
// decision is stored (a full disk) is approved all the same, its rule owed:
// the 200 says why in `rule_owed`, and the rule is written by the next
// "always" approval once the file takes writes (or by the next start).
TEST(AlwaysApprovalTest, ARuleTheFileCannotTakeAfterTheCommitIsOwedAndWrittenLater) {
  TempDir dir;
  InProcessApi api(dir.path() / "data");
  ASSERT_EQ(api.call("GET", "/api/sessions").status, 200);
  auto rules = [&api] { return file_value(api, "settings.json", "/agent/permission_allow_rules"); };
  auto owed = sql_probe("SELECT count(*) FROM outbox");
  for (const std::string n : {"1", "2"}) {
    add_session(api, "s" + n);
    add_fresh_pending(api, "p" + n, "s" + n);
    run_sql(api, "UPDATE pending_actions SET args_json = '{\"query\":\"" + n +
                     "\"}' WHERE id = 'p" + n + "'");
  }
  {
    FailingWrites failing("settings.json");
    HttpResult answer =
        api.call("POST", "/api/pending/p1/approve", R"({"approval_scope":"always"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_THAT(json_of(answer)["rule_owed"].get<std::string>(), HasSubstr(failing.reason()));
  }
  ASSERT_TRUE(api.wait_session_idle("s1"));
  EXPECT_NE(sql_probe("SELECT status FROM pending_actions WHERE id = 'p1'")(api), "pending");
  EXPECT_EQ(rules(), "absent");
  EXPECT_EQ(owed(api), "1");

  HttpResult next = api.call("POST", "/api/pending/p2/approve", R"({"approval_scope":"always"})");
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_FALSE(json_of(next).contains("rule_owed")) << next.body;
  ASSERT_TRUE(api.wait_session_idle("s2"));
  EXPECT_THAT(rules(), HasSubstr(R"("query":"1")"));
  EXPECT_THAT(rules(), HasSubstr(R"("query":"2")"));
  EXPECT_EQ(owed(api), "0");
}

// A delete-all deletes each session in a commit of its own: one the store
// refuses stays as it was and is named with its cause in a 200, beside the
// sessions it deleted; on a healed disk the same request deletes it.
TEST(DeleteAllTest, TheSessionsADeleteAllCouldNotDeleteAreNamedAndKept) {
  TempDir dir;
  InProcessApi api(dir.path() / "data");
  ASSERT_EQ(api.call("GET", "/api/sessions").status, 200);
  add_session(api, "s1");
  add_session(api, "s2");
  auto session_count = sql_probe("SELECT count(*) FROM sessions");
  {
    FailingWrites failing("");
    HttpResult answer = api.call("DELETE", "/api/sessions");
    EXPECT_EQ(answer.status, 200) << answer.body;
    nlohmann::json body = json_of(answer);
    EXPECT_EQ(body["deleted"], 0);
    ASSERT_EQ(body["failed"].size(), 2u) << answer.body;
    EXPECT_EQ(body["failed"][0]["session_id"], "s1");
    EXPECT_EQ(body["failed"][1]["session_id"], "s2");
    EXPECT_THAT(body["failed"][0]["error"].get<std::string>(), HasSubstr(failing.reason()));
  }
  EXPECT_EQ(session_count(api), "2");
  HttpResult healed = api.call("DELETE", "/api/sessions");
  EXPECT_EQ(healed.status, 200) << healed.body;
  EXPECT_EQ(json_of(healed)["deleted"], 2);
  EXPECT_FALSE(json_of(healed).contains("failed")) << healed.body;
  EXPECT_EQ(session_count(api), "0");
}

// Writes that an action cannot take back once done (a tool call that ran,
// the kill switch), or that a run started by a route makes after the route
// answered: when one fails, the action still happens and what the client
// reads of it (the answer, or the run's record) names the missing record and
// why; on a healthy disk the same action reads without it.
struct ReportedWrite {
  const char* name;
  std::function<void(InProcessApi&)> prepare;
  // The file whose writes fail (a part of its path); empty: the store's.
  std::string file;
  // Makes the request, waits for the work it started, and gives what the
  // client reads of it.
  std::function<nlohmann::json(InProcessApi&)> act;
  // Parts of that text (the whole value written out) under the fault.
  std::vector<std::string> seen;
  std::function<std::string(InProcessApi&)> probe;
  std::string stored_refused;  // after the request under the fault
  std::string stored_healed;   // after the same request on a healthy disk
};

void PrintTo(const ReportedWrite& write, std::ostream* out) { *out << write.name; }

// The answer's body, once its status is `status`.
nlohmann::json answered(const HttpResult& answer, int status) {
  EXPECT_EQ(answer.status, status) << answer.body;
  return json_of(answer);
}

// Polls `read` until its "status" is not "running"; that value.
nlohmann::json until_ended(const std::function<nlohmann::json()>& read) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  nlohmann::json value = read();
  while (value.value("status", "running") == "running" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    value = read();
  }
  EXPECT_NE(value.value("status", "running"), "running") << value.dump();
  return value;
}

std::vector<ReportedWrite> reported_writes() {
  auto nothing = [](InProcessApi&) {};
  auto arm = [](InProcessApi& api) {
    return answered(api.call("POST", "/api/kill_switch", R"({"reason":"drill"})"), 200);
  };
  auto kill_switch = [](InProcessApi& api) {
    return file_value(api, "kill_switch.json", "/armed") + "/" +
           sql_probe("SELECT count(*) FROM audit WHERE stream = 'kill_switch'")(api);
  };
  auto write_memory = [](InProcessApi& api) {
    return answered(
        api.call("POST", "/api/memory", R"({"namespace":"notes","content":"basis widened"})"), 200);
  };
  auto memory_records = [](InProcessApi& api) {
    return std::to_string(
               korvend::testing::read_json_lines(api.state().config->memory_dir / "memories.jsonl")
                   .size()) +
           "/" +
           sql_probe(
               "SELECT (SELECT count(*) FROM memory) || '/' || "
               "(SELECT count(*) FROM audit WHERE stream = 'memory_write')")(api);
  };
  auto fire_trigger = [](InProcessApi& api) {
    nlohmann::json made = answered(
        api.call("POST", "/api/loop/triggers",
                 R"({"label":"sweep","prompt":"sweep the book","schedule":{"kind":"manual"}})"),
        200);
    std::string id = made["trigger"]["id"];
    answered(api.call("POST", "/api/loop/triggers/" + id + "/fire"), 200);
    return until_ended([&api, &id] {
      nlohmann::json listed = json_of(api.call("GET", "/api/loop/runs"));
      for (const nlohmann::json& run : listed["items"]) {
        if (run["trigger_id"] == id) return run;
      }
      return nlohmann::json::object();
    });
  };
  auto alerts = sql_probe(
      "SELECT (SELECT count(*) FROM dashboard_alerts) || '/' || "
      "(SELECT count(*) FROM audit WHERE stream = 'loop_trigger_alert')");
  auto run_scenario = [](InProcessApi& api) {
    nlohmann::json started = answered(
        api.call(
            "POST", "/api/evals/scenarios/run",
            R"({"suite":{"suite_id":"s","cases":[{"case_id":"c","turns":[{"prompt":"hi"}]}]}})"),
        202);
    std::string run_id = started["run_id"];
    return until_ended(
        [&api, &run_id] { return json_of(api.call("GET", "/api/evals/runs/" + run_id))["run"]; });
  };

  return {
      {"ArmKillSwitch",
       nothing,
       "",
       arm,
       {R"("missing_record":"kill switch audit entry could not be stored: )"},
       kill_switch,
       "true/0",
       "true/1"},
      {"DisarmKillSwitch",
       [arm](InProcessApi& api) { arm(api); },
       "",
       [](InProcessApi& api) { return answered(api.call("DELETE", "/api/kill_switch"), 200); },
       {R"("missing_record":"kill switch audit entry could not be stored: )"},
       kill_switch,
       "false/1",
       "false/2"},
      // A record the store refuses has no journal line either: each line
      // follows its chain row's commit.
      // The journal holds the memory: it stands, its row and audit-chain
      // entry missing.
      {"WriteMemoryUnstored",
       nothing,
       "",
       write_memory,
       {R"("missing_record":"memory row and audit entry could not be stored: )", R"("ok":true)"},
       memory_records,
       "1/0/0",
       "2/1/1"},
      // The session cannot be stored: no turn; nor can the alert.
      {"LoopTriggerRun",
       nothing,
       "",
       fire_trigger,
       {R"("result_summary":"error: the session could not be stored: )",
        R"("missing_record":"dashboard alert could not be stored: )", R"("status":"failed")"},
       alerts,
       "0/0",
       "1/1"},
      {"ScenarioCase",
       nothing,
       "",
       run_scenario,
       {R"("error":"the scenario session could not be stored: )", R"("status":"error")"},
       sql_probe("SELECT count(*) FROM sessions WHERE id LIKE 'eval_scn_%'"),
       "0",
       "1"},
  };
}

class ReportedWriteTest : public ::testing::TestWithParam<ReportedWrite> {};

TEST_P(ReportedWriteTest, AWriteThatFailsAfterTheActionIsReportedWithIt) {
  const ReportedWrite& write = GetParam();
  TempDir dir;
  InProcessApi api(dir.path() / "data");
  ASSERT_EQ(api.call("GET", "/api/sessions").status, 200);
  ASSERT_NO_FATAL_FAILURE(write.prepare(api));
  {
    FailingWrites failing(write.file);
    std::string seen = write.act(api).dump();
    for (const std::string& part : write.seen) EXPECT_THAT(seen, HasSubstr(part));
    EXPECT_THAT(seen, HasSubstr(std::string("could not be stored: ") + failing.reason()));
    EXPECT_GT(failing.fault().failed(), 0u);
  }
  EXPECT_EQ(write.probe(api), write.stored_refused);

  std::string healed = write.act(api).dump();
  EXPECT_THAT(healed, ::testing::Not(HasSubstr("could not be stored"))) << healed;
  EXPECT_THAT(healed, ::testing::Not(HasSubstr(R"("missing_record":")"))) << healed;
  EXPECT_EQ(write.probe(api), write.stored_healed);
}

INSTANTIATE_TEST_SUITE_P(Writes, ReportedWriteTest, ::testing::ValuesIn(reported_writes()),
                         [](const auto& info) { return std::string(info.param.name); });

// The data frames of a finished event stream, parsed.
std::vector<nlohmann::json> stream_frames(const HttpResult& answer, const std::string& url) {
  std::vector<nlohmann::json> frames;
  std::size_t at = 0;
  while ((at = answer.body.find("data: ", at)) != std::string::npos) {
    std::size_t end = answer.body.find('\n', at);
    std::string data = answer.body.substr(at + 6, end - at - 6);
    korvend::testing::check_api_stream_frame("POST", url, data);
    frames.push_back(nlohmann::json::parse(data, nullptr, false));
    at = end;
  }
  return frames;
}

// A research run answers with its stream at once, so a record that cannot
// be journaled is told on the stream: the run's findings, then an error and
// a `done` with status "error" instead of its own `done`.
TEST(ResearchRecordTest, ARunWhoseRecordIsNotStoredEndsInError) {
  TempDir dir;
  InProcessApi api(dir.path());
  const std::string question = R"({"question":"what moves the book"})";
  std::vector<nlohmann::json> refused;
  {
    WriteFaultOptions failing;
    failing.path_part = "research_runs.jsonl";
    FileWriteFault full(failing);
    HttpResult answer = api.call("POST", "/api/research", question);
    ASSERT_EQ(answer.status, 200);
    refused = stream_frames(answer, api.base_url() + "/api/research");
    EXPECT_GT(full.failed(), 0u);
  }
  ASSERT_GE(refused.size(), 3u);
  std::vector<std::string> types;
  for (const nlohmann::json& frame : refused) types.push_back(frame["type"]);
  EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 1);
  const nlohmann::json& error = refused[refused.size() - 2];
  EXPECT_EQ(error["type"], "error");
  EXPECT_THAT(error.value("error", ""),
              HasSubstr("the research run record could not be stored: No space left on device"));
  EXPECT_EQ(refused.back()["type"], "done");
  EXPECT_EQ(refused.back()["status"], "error");
  EXPECT_EQ(journal_runs(api, "research/research_runs.jsonl", "run_id"), "0");

  // On a healthy disk the same run ends completed, and is journaled.
  HttpResult accepted = api.call("POST", "/api/research", question);
  std::vector<nlohmann::json> frames = stream_frames(accepted, api.base_url() + "/api/research");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()["type"], "done");
  EXPECT_NE(frames.back()["status"], "error");
  EXPECT_EQ(journal_runs(api, "research/research_runs.jsonl", "run_id"), "1");
}

// A scenario run whose report cannot be appended does not stay "running":
// a shorter line says that it failed, and why.
TEST(ScenarioRecordTest, ARunWhoseReportIsNotAppendedEndsInError) {
  TempDir dir;
  InProcessApi api(dir.path() / "data");
  ASSERT_EQ(api.call("GET", "/api/sessions").status, 200);
  nlohmann::json run;
  {
    // The run's first line goes through, the line with its report does not.
    WriteFaultOptions once;
    once.pass = 1;
    once.fail = 1;
    once.path_part = "eval_runs.jsonl";
    FileWriteFault full(once);
    nlohmann::json started = answered(
        api.call(
            "POST", "/api/evals/scenarios/run",
            R"({"suite":{"suite_id":"s","cases":[{"case_id":"c","turns":[{"prompt":"hi"}]}]}})"),
        202);
    const std::string run_id = started["run_id"];
    run = until_ended(
        [&api, &run_id] { return json_of(api.call("GET", "/api/evals/runs/" + run_id))["run"]; });
    EXPECT_EQ(full.failed(), 1u);
  }
  EXPECT_EQ(run["status"], "error") << run;
  EXPECT_THAT(run.value("error", ""),
              HasSubstr("the eval run record could not be stored: No space left on device"));
  EXPECT_TRUE(run["completed_at_ms"].is_number_integer()) << run;
  EXPECT_EQ(run["case_count"], 1);
  EXPECT_FALSE(run.contains("scenario_report")) << run;
}

}  // namespace
}  // namespace korvend::daemon
