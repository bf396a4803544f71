// The dashboard as a client host meets it: the snapshot with the
// scheduler's status, the open alerts and the insights; acknowledging
// alerts; the profile; a store that cannot be opened; and the nightly
// checks, run at start-up past their hour, that write the behaviour
// insights and the user profile.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/time_zone.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// Runs a real daemon on its own data directory and checks it from two sides: through the HTTP API
// and through the SQLite file and memory journal beneath it. The helpers fail softly and return
// parsed parts of an answer, which the tests compare as exact text or values. A nightly run is
// repeated by stopping the daemon, rewriting the journal, dropping the record of earlier runs and
// starting again. The text below, awaited on stdout, marks the point from which the results of a
// run may be read.
constexpr char kChecksCompleted[] = "korvend nightly dashboard checks completed";

// Uses EXPECT since gtest's ASSERT macros need a function returning void; a wrong status is
// recorded and the test goes on.
Json snapshot(const DaemonProcess& d) {
  HttpResult r = d.api_call("GET", "/api/dashboard/snapshot");
  EXPECT_EQ(r.status, 200) << r.body;
  return Json::parse(r.body, nullptr, false)["snapshot"];
}

// The snapshot's agent state and active loop count, "idle/0".
std::string agent_state(const DaemonProcess& d) {
  Json agent = snapshot(d)["agent"];
  return agent["state"].get<std::string>() + "/" + agent["active_loops"].dump();
}

// The id is converted from JSON to a string, so an answer without a string id throws and ends the
// test at this call.
std::string create_trigger(const DaemonProcess& d, const Json& body) {
  HttpResult r = d.api_call("POST", "/api/loop/triggers", body.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  return Json::parse(r.body, nullptr, false)["trigger"]["id"];
}

TEST(DashboardTest, SnapshotAlertsAndProfileOfAFreshDaemon) {
  DaemonProcess d;
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();

  HttpResult fresh = d.api_call("GET", "/api/dashboard/snapshot");
  EXPECT_EQ(fresh.status, 200);
  // The whole body must match, which pins the key order and the empty lists too. The time of the
  // last action is the one part that may vary, held to thirteen digits, the width of a present-day
  // Unix time in milliseconds.
  EXPECT_TRUE(std::regex_match(
      fresh.body, std::regex(R"(\{"ok":true,"snapshot":\{"agent":\{"active_loops":0,)"
                             R"("current_task":null,"last_action_ms":\d{13},"state":"idle",)"
                             R"("watched_symbols":\[\]\},"alerts":\[\],"insights":\[\]\}\})")))
      << fresh.body;

  // Only active triggers count: paused and completed ones do not.
  std::string manual =
      create_trigger(d, {{"label", "m"}, {"prompt", "p"}, {"schedule", {{"kind", "manual"}}}});
  EXPECT_EQ(agent_state(d), "monitoring/1");
  EXPECT_EQ(d.api_call("POST", "/api/loop/triggers/" + manual + "/pause").status, 200);
  EXPECT_EQ(agent_state(d), "idle/0");
  // The first trigger is paused here, so the active count depends on this one alone. One run is
  // its limit, and a single fire uses it up.
  std::string once = create_trigger(
      d, {{"label", "o"}, {"prompt", "p"}, {"schedule", {{"kind", "manual"}}}, {"max_runs", 1}});
  EXPECT_EQ(d.api_call("POST", "/api/loop/triggers/" + once + "/fire").status, 200);
  // The fire request may return before the run has ended, so the state is polled. The check after
  // the loop reports the last state if the deadline passes first.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (agent_state(d) != "idle/0" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(agent_state(d), "idle/0");
  EXPECT_EQ(d.api_call("POST", "/api/loop/triggers/" + manual + "/resume").status, 200);
  EXPECT_EQ(agent_state(d), "monitoring/1");

  // The fired trigger left an alert; seeded ones join it.
  SqliteFile db(d.data_dir() / "korvend.sqlite");
  // Emptied first, so that the exact comparison below sees the seeded rows alone. The daemon keeps
  // running, so its next snapshot has to reflect rows written by another connection.
  db.exec("DELETE FROM dashboard_alerts");
  // The a3 row is already acknowledged and is the newest, so it would head the list if it were not
  // filtered out. The i1 row has a number among its source ids.
  db.exec(
      "INSERT INTO dashboard_alerts (id, category, severity, title, detail, symbol, acknowledged, "
      "created_at_ms) VALUES ('a1', 'risk', 'warn', 'T1', 'D1', 'XAU', 0, 10),"
      "('a2', 'risk', 'info', 'T2', 'D2', NULL, 0, 20), ('a3', 'risk', 'info', 'T3', 'D3', NULL, "
      "1, "
      "30);"
      "INSERT INTO behavior_insights (id, kind, label, detail, confidence, "
      "source_memory_ids_json, created_at_ms) VALUES ('i1', 'bias', 'L', 'D', 0.5, "
      "'[\"m1\",2]', 7), ('i2', 'note', 'L2', 'D2', 1, '[\"m9\"]', 8);");
  Json seeded = snapshot(d);
  // Newest first: a2 from 20 comes before a1 from 10, and a3 is left out.
  EXPECT_EQ(seeded["alerts"].dump(),
            R"([{"acknowledged":false,"category":"risk","created_at_ms":20,"detail":"D2",)"
            R"("id":"a2","severity":"info","symbol":null,"title":"T2"},)"
            R"({"acknowledged":false,"category":"risk","created_at_ms":10,"detail":"D1",)"
            R"("id":"a1","severity":"warn","symbol":"XAU","title":"T1"}])");
  // The mixed list of i1 comes back empty as a whole; its valid "m1" is not kept. The insight
  // itself still appears.
  EXPECT_EQ(seeded["insights"].dump(),
            R"([{"confidence":1.0,"created_at_ms":8,"detail":"D2","id":"i2","kind":"note",)"
            R"("label":"L2","source_memory_ids":["m9"]},)"
            R"({"confidence":0.5,"created_at_ms":7,"detail":"D","id":"i1","kind":"bias",)"
            R"("label":"L","source_memory_ids":[]}])");

  const std::string gone = R"({"error":"alert not found or already acknowledged","ok":false})";
  HttpResult ack = d.api_call("POST", "/api/dashboard/alerts/a2/ack");
  EXPECT_EQ(ack.status, 200);
  EXPECT_EQ(ack.body, R"({"ok":true})");
  // Acknowledged a moment ago, seeded as acknowledged, and unknown: the three cases give the same
  // answer, so a repeated request gets 404 and not a second success.
  for (const char* id : {"a2", "a3", "nope"}) {
    HttpResult again = d.api_call("POST", std::string("/api/dashboard/alerts/") + id + "/ack");
    EXPECT_EQ(again.status, 404) << id;
    EXPECT_EQ(again.body, gone) << id;
  }
  Json after = snapshot(d)["alerts"];
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], "a1");
  // Acknowledging hides an alert from the snapshot but keeps its row.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM dashboard_alerts"), "3");

  // No profile yet: the empty one.
  HttpResult profile = d.api_call("GET", "/api/dashboard/profile");
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(profile.body,
            R"({"ok":true,"profile":{"detected_patterns":[],"id":"default","memory_namespaces":[],)"
            R"("most_used_tools":[],"preferred_tasks":[],"preferred_topics":[],)"
            R"("runtime_consistency_score":0.0,"session_frequency_per_week":0.0,)"
            R"("updated_at_ms":0}})");
  // The stored JSON breaks off after its first member. A damaged profile must give an error, not
  // the empty profile that a missing row gives.
  db.exec(
      "INSERT INTO user_profiles (id, profile_json, version, updated_at_ms) VALUES "
      "('default', '{\"id\":\"default\",', 1, 1)");
  HttpResult damaged = d.api_call("GET", "/api/dashboard/profile");
  EXPECT_EQ(damaged.status, 500);
  Json error = Json::parse(damaged.body, nullptr, false);
  EXPECT_EQ(error["ok"], false);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(error["error"].get<std::string>().rfind("EOF while parsing", 0), 0u) << damaged.body;
}

TEST(DashboardTest, AStoreThatCannotBeOpenedLeavesTheSnapshotEmpty) {
  DaemonProcess d;
  d.stop();
  // SQLite cannot open a directory as a database. Unlike removed file permissions, this also holds
  // when the tests run as root.
  std::filesystem::create_directories(d.data_dir() / "korvend.sqlite");
  d.start();
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  create_trigger(d, {{"label", "m"}, {"prompt", "p"}, {"schedule", {{"kind", "manual"}}}});

  // The snapshot still answers 200 with empty lists, and the trigger is counted, so the agent part
  // does not depend on the database.
  Json view = snapshot(d);
  EXPECT_EQ(view["alerts"], Json::array());
  EXPECT_EQ(view["insights"], Json::array());
  EXPECT_EQ(view["agent"]["state"], "monitoring");
  // Requests that need the store report the failure, where the snapshot falls back to empty lists.
  const std::pair<const char*, const char*> failing[] = {{"POST", "/api/dashboard/alerts/a1/ack"},
                                                         {"GET", "/api/dashboard/profile"}};
  for (const auto& [method, path] : failing) {
    HttpResult r = d.api_call(method, path);
    EXPECT_EQ(r.status, 500) << path;
    Json body = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(body["ok"], false) << r.body;
    EXPECT_FALSE(body["error"].get<std::string>().empty()) << r.body;
  }
}

// One journal line: a JSON object and its newline. The content is a fixed "c", so a match can come
// from the tags alone.
std::string memory_line(const std::string& id, const std::vector<std::string>& tags) {
  return Json{{"id", id},     {"namespace", "trading"},     {"content", "c"},
              {"tags", tags}, {"metadata", Json::object()}, {"created_at_ms", 1}}
             .dump() +
         "\n";
}

TEST(DashboardTest, NightlyChecksWriteInsightsAndTheProfile) {
  DaemonOptions options;
  // At local noon the hour of the checks has passed, so they run at start-up whatever the time on
  // the test machine.
  options.env["TZ"] = zone_with_local_hour(12);
  DaemonProcess d(options);
  // Nothing to find on the first night; the profile row is made.
  ASSERT_TRUE(d.wait_for_stdout(kChecksCompleted)) << d.stdout_text();
  d.stop();

  const std::filesystem::path journal = d.data_dir() / "memory" / "memories.jsonl";
  // m1 and m2 show that a tag matches in either case and as part of a longer word. m4 has two tags
  // but counts as one memory.
  write_file(journal, memory_line("m1", {"FOMO_chase"}) + memory_line("m2", {"fomo"}) +
                          memory_line("m3", {"trade_count"}) +
                          memory_line("m4", {"panic", "discipline"}));
  {
    // The block closes this connection before the daemon starts. The row has a kind the checks do
    // not produce, so it must outlive each run; its source ids are left to the column's default.
    SqliteFile db(d.data_dir() / "korvend.sqlite");
    db.exec(
        "INSERT INTO behavior_insights (id, kind, label, detail, confidence, created_at_ms) "
        "VALUES ('kept-note', 'note', '手记', 'd', 0.5, 1)");
  }
  forget_nightly_runs(d.data_dir());  // the next night
  d.start();
  ASSERT_TRUE(d.wait_for_stdout(kChecksCompleted)) << d.stdout_text();

  SqliteFile db(d.data_dir() / "korvend.sqlite");
  const std::string select =
      "SELECT kind, label, detail, confidence, source_memory_ids_json FROM behavior_insights "
      "ORDER BY kind";
  // Three bias memories, m1, m2 and m4, give 0.3, while a single frequency memory gives 0.8: the
  // two kinds are scored differently.
  EXPECT_EQ(db.rows(select),
            (Rows{{"bias", "交易偏差模式", "在最近的记忆中发现 3 条与认知偏差相关的记录", "0.3",
                   R"(["m1","m2","m4"])"},
                  {"frequency", "交易频率", "在最近的记忆中发现 1 条与交易频率相关的记录", "0.8",
                   R"(["m3"])"},
                  {"note", "手记", "d", "0.5", "[]"}}));
  // The id is generated anew, so its length is checked and not its value.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM behavior_insights WHERE kind = 'bias' AND "
                      "length(id) = 36"),
            "1");
  // The second run updates the profile row without raising its version.
  EXPECT_EQ(db.scalar("SELECT version FROM user_profiles WHERE id = 'default'"), "1");
  std::string stored = db.scalar("SELECT profile_json FROM user_profiles WHERE id = 'default'");
  // The stored text has its own key order, starting with the id, while the API answer below starts
  // with the detected patterns.
  EXPECT_EQ(
      stored.rfind(R"({"id":"default","preferred_tasks":[],"preferred_topics":["FOMO_chase",)", 0),
      0u)
      << stored;

  HttpResult profile = d.api_call("GET", "/api/dashboard/profile");
  ASSERT_EQ(profile.status, 200) << profile.body;
  EXPECT_EQ(profile.body.rfind(R"({"ok":true,"profile":{"detected_patterns":[{"confidence":)", 0),
            0u)
      << profile.body;
  Json p = Json::parse(profile.body)["profile"];
  std::vector<std::string> kinds;
  for (const Json& pattern : p["detected_patterns"]) kinds.push_back(pattern["kind"]);
  // Sorted because the order of the patterns is not part of what is checked.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"bias:交易偏差模式", "frequency:交易频率", "note:手记"}));
  EXPECT_EQ(p["memory_namespaces"], Json::parse(R"([{"entry_count":4,"namespace":"trading"}])"));
  // Each tag occurs once, and the tie is settled by byte order, which puts the capital F first.
  // Both tags of m4 are listed.
  EXPECT_EQ(p["preferred_topics"],
            Json({"FOMO_chase", "discipline", "fomo", "panic", "trade_count"}));
  d.stop();

  // Ten bias memories give the highest confidence and list five of them.
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += memory_line("b" + std::to_string(i), {"追涨"});
  write_file(journal, ten);
  forget_nightly_runs(d.data_dir());  // the next night
  d.start();
  ASSERT_TRUE(d.wait_for_stdout(kChecksCompleted)) << d.stdout_text();
  // By tenths, as with 3 giving 0.3, ten would reach 1.0; the result stops at 0.95. The count in
  // the text stays 10 though five ids are listed. The frequency row of the previous run is gone,
  // as nothing matched it.
  EXPECT_EQ(db.rows(select),
            (Rows{{"bias", "交易偏差模式", "在最近的记忆中发现 10 条与认知偏差相关的记录", "0.95",
                   R"(["b0","b1","b2","b3","b4"])"},
                  {"note", "手记", "d", "0.5", "[]"}}));
  d.stop();

  // A night without matches clears the nightly insights.
  write_file(journal, memory_line("q", {"quiet"}));
  forget_nightly_runs(d.data_dir());  // the next night
  d.start();
  ASSERT_TRUE(d.wait_for_stdout(kChecksCompleted)) << d.stdout_text();
  // Clearing covers the kinds the checks write; the note stays.
  EXPECT_EQ(db.rows(select), (Rows{{"note", "手记", "d", "0.5", "[]"}}));
  EXPECT_EQ(db.scalar("SELECT version FROM user_profiles WHERE id = 'default'"), "1");
}

}  // namespace
}  // namespace korvend::testing
