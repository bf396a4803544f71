// Loop triggers as a new user meets them, against a daemon with no planner:
// creating triggers and their refusals, firing, pausing, resuming and
// deleting them, reading the runs, and what a run leaves behind (the alert
// row, the audit entry, the dashboard message and the session); an interval
// trigger that runs by itself; the nightly jobs at start-up, once a day
// across restarts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/shared_daemon.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/sse_client.hpp"
#include "tests/support/time_zone.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The text looked for in the daemon's standard output to tell whether a nightly job fired. Tests
// that expect it to be absent prove something only with the debug log switched on, so their
// daemons start from with_debug_log().
constexpr char kNightlyLine[] = "firing nightly loop job";

// The daemon's own debug lines on standard output.
DaemonOptions with_debug_log() {
  DaemonOptions options;
  // Debug level is asked for the daemon's own lines alone, with warn for the rest, so the captured
  // output stays small enough to print in a failure message.
  options.env["KORVEND_LOG"] = "korvend_daemon=debug,warn";
  return options;
}

// Wraps authorised HTTP calls to one daemon. The token and base URL are asked of the daemon on
// every call and not kept here, and the daemon must outlive the client because only a reference is
// held.
class Client {
 public:
  explicit Client(DaemonProcess& daemon) : daemon_(daemon) {}

  // Public because the event stream test opens its own connection and needs the same header.
  std::vector<std::string> auth() const { return {"Authorization: Bearer " + daemon_.token()}; }
  HttpResult call(const std::string& method, const std::string& path,
                  const std::string& body = {}) const {
    std::vector<std::string> headers = auth();
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return http_call(method, daemon_.base_url() + path, headers, body);
  }
  Json get_json(const std::string& path) const {
    HttpResult r = call("GET", path);
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value. Parsing therefore still runs after a failure, and with exceptions off an unreadable
    // body gives a discarded value instead of throwing.
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  // The new trigger's object; fails the test when the create is refused.
  Json create(const Json& body) const {
    HttpResult r = call("POST", "/api/loop/triggers", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // A refusal such as {"error":...,"ok":false} has no "trigger" key, so the lookup gives null.
    // The caller's conversion of its "id" to a string then throws, which also ends the test.
    return Json::parse(r.body, nullptr, false)["trigger"];
  }
  Json trigger(const std::string& id) const {
    // Kept in a named variable because a range-for over get_json(...)["items"] would iterate
    // inside a temporary that is already destroyed. An unknown id gives null, which after_runs()
    // and the delete test rely on.
    Json triggers = get_json("/api/loop/triggers");
    for (const Json& t : triggers["items"]) {
      if (t["id"] == id) return t;
    }
    return nullptr;
  }
  // The trigger once `runs` of its runs have ended, within the deadline.
  Json after_runs(const std::string& id, int runs,
                  std::chrono::seconds deadline = std::chrono::seconds(10)) const {
    // The steady clock keeps the deadline unaffected by changes to the system time.
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      Json t = trigger(id);
      // The count covers the trigger's whole life and must match exactly: after a second firing
      // pass 2, not 1. A trigger already past the wanted count never matches and runs into the
      // deadline. The is_object() test keeps a null from trigger() out of the lookup.
      if (t.is_object() && t["run_count"] == runs) return t;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "trigger " << id << " did not reach " << runs << " runs: " << t;
        return t;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  DaemonProcess& daemon_;
};

// Tests here find their own trigger, alert and audit entry by id, so what other tests leave in the
// same daemon does not disturb them. Keep to that when adding a test.
class LoopsTest : public SharedDaemonTest<LoopsTest> {
 public:
  // The interval test searches standard output for nightly firings, so the debug lines must be on.
  static DaemonOptions daemon_options() { return with_debug_log(); }

 protected:
  // The initialiser dereferences daemon_, so the daemon has to exist before the fixture object is
  // built; creating it in SetUp() would be too late.
  Client client{*daemon_};
};

TEST_F(LoopsTest, CreateChecksTheBodyAndAnswersTheNewTrigger) {
  struct Case {
    std::string body;
    long status;
    std::string answer;  // the whole answer, or its start for the framework's 422
  };
  const std::string interval =
      R"({"error":"interval loop must be at least 10 seconds","ok":false})";
  const std::string periodic = R"({"error":"periodic loop requires max_runs","ok":false})";
  const std::string max_runs = R"({"error":"max_runs must be between 1 and 1000","ok":false})";
  const std::string hour = R"({"error":"clock loop hour/minute is out of range","ok":false})";
  const std::string unreadable = "Failed to deserialize the JSON body into the target type: ";
  // Several bodies pin which check answers first. Hour 24 without max_runs gets the hour error,
  // not the missing max_runs one, and an interval with max_runs 0 gets the range error. Hour 24 is
  // still readable and fails the range check with 400, while hour 300 is already refused when the
  // body is read, with 422.
  const Case cases[] = {
      {R"({"label":"i","prompt":"p","schedule":{"kind":"interval","secs":5},"max_runs":3})", 400,
       interval},
      {R"({"label":"i","prompt":"p","schedule":{"kind":"interval","secs":60}})", 400, periodic},
      {R"({"label":"c","prompt":"p","schedule":{"kind":"clock","hour":9,"minute":0}})", 400,
       periodic},
      {R"({"label":"m","prompt":"p","schedule":{"kind":"manual"},"max_runs":0})", 400, max_runs},
      {R"({"label":"m","prompt":"p","schedule":{"kind":"manual"},"max_runs":1001})", 400, max_runs},
      {R"({"label":"i","prompt":"p","schedule":{"kind":"interval","secs":60},"max_runs":0})", 400,
       max_runs},
      {R"({"label":"c","prompt":"p","schedule":{"kind":"clock","hour":24,"minute":0},"max_runs":1})",
       400, hour},
      {R"({"label":"c","prompt":"p","schedule":{"kind":"clock","hour":24,"minute":0}})", 400, hour},
      {R"({"label":"c","prompt":"p","schedule":{"kind":"clock","hour":300,"minute":0},"max_runs":1})",
       422, unreadable},
      {R"({"label":"x","prompt":"p","schedule":{"kind":"weekly"}})", 422, unreadable},
      {R"({"prompt":"p","schedule":{"kind":"manual"}})", 422, unreadable},
  };
  for (const Case& c : cases) {
    HttpResult r = client.call("POST", "/api/loop/triggers", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status == 422) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The rest of a
      // 422 answer varies with what could not be read.
      EXPECT_EQ(r.body.rfind(c.answer, 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
  }
  HttpResult weekly = client.call("POST", "/api/loop/triggers",
                                  R"({"label":"x","prompt":"p","schedule":{"kind":"weekly"}})");
  EXPECT_NE(weekly.body.find("unknown variant `weekly`, expected one of `interval`, `clock`, "
                             "`manual`"),
            std::string::npos)
      << weekly.body;

  HttpResult made = client.call("POST", "/api/loop/triggers",
                                R"({"label":"m","prompt":"p","schedule":{"kind":"manual"}})");
  ASSERT_EQ(made.status, 200) << made.body;
  Json answer = Json::parse(made.body);
  EXPECT_EQ(made.body.rfind(R"({"ok":true,"trigger":{"created_ms":)", 0), 0u) << made.body;
  Json t = answer["trigger"];
  // The JSON library iterates an object in key order, so this list shows which keys exist, not how
  // they were sent. A field added to or dropped from the trigger fails the comparison.
  std::vector<std::string> keys;
  for (const auto& [key, value] : t.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"created_ms", "id", "label", "max_runs", "next_fire_ms",
                                            "prompt", "run_count", "schedule", "status"}));
  EXPECT_EQ(t["max_runs"], nullptr);
  EXPECT_EQ(t["next_fire_ms"], nullptr);
  EXPECT_EQ(t["run_count"], 0);
  EXPECT_EQ(t["schedule"], Json({{"kind", "manual"}}));
  EXPECT_EQ(t["status"], "active");
  // The listing must give the same object as the create answer, field for field.
  EXPECT_EQ(client.trigger(t["id"]), t);
}

TEST_F(LoopsTest, AFiredRunIsRecordedAlertedAuditedAndBroadcast) {
  Json t = client.create({{"label", "m"}, {"prompt", "p"}, {"schedule", {{"kind", "manual"}}}});
  const std::string id = t["id"];

  // A dashboard client, connected before the fire.
  std::atomic<bool> connected{false};
  // Written by the reader thread without a lock, so it may be read only after join(). The
  // connected flag is read while the thread still runs and is atomic for that reason.
  SseCapture stream;
  // Until reader.join() only non-fatal checks may be used: an ASSERT that returned early would
  // destroy a joinable thread, which terminates the whole test program.
  std::thread reader([&] {
    stream = sse_read(
        daemon_->base_url() + "/api/dashboard/stream", client.auth(),
        [&](const std::vector<SseFrame>& frames) {
          // The first callback shows that the stream is delivering. Firing earlier could let the
          // message go out before this client listens.
          connected = true;
          for (const SseFrame& f : frames) {
            if (f.data && f.data->find("loop_run_finished") != std::string::npos) return true;
          }
          return false;
        },
        10s);
  });
  // If the stream never connects, this gives up quietly after ten seconds and the checks on the
  // captured frames report it.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!connected && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);

  HttpResult fired = client.call("POST", "/api/loop/triggers/" + id + "/fire");
  EXPECT_EQ(fired.status, 200);
  EXPECT_EQ(fired.body, R"({"fired":true,"ok":true})");
  Json after = client.after_runs(id, 1);
  reader.join();

  Json runs = client.get_json("/api/loop/runs")["items"];
  ASSERT_FALSE(runs.empty());
  // Relies on the list putting the newest run first; the trigger_id check below catches a run of
  // another test.
  Json run = runs[0];
  EXPECT_EQ(run["trigger_id"], id);
  EXPECT_EQ(run["trigger_label"], "m");
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["result_summary"], "error: no planner configured");
  EXPECT_TRUE(run["finished_ms"].is_number());
  HttpResult one = client.call("GET", "/api/loop/runs/" + run["id"].get<std::string>());
  EXPECT_EQ(one.status, 200);
  // Comparing with the dumped list entry shows that both routes give the same run, byte for byte.
  EXPECT_EQ(one.body, Json({{"ok", true}, {"run", run}}).dump());
  EXPECT_EQ(after["run_count"], 1);
  EXPECT_EQ(after["status"], "active");
  EXPECT_EQ(after["next_fire_ms"], nullptr);

  const std::string detail =
      "触发器: " + id + " | 执行: m | 状态: failed | 结果: error: no planner configured";
  SqliteFile db(daemon_->data_dir() / "korvend.sqlite");
  auto alerts = db.rows(
      "SELECT id, category, severity, title, detail, symbol, acknowledged FROM dashboard_alerts "
      "WHERE detail LIKE '%" +
      id + "%'");
  ASSERT_EQ(alerts.size(), 1u);
  // The id is generated, so it is taken from the row itself and the comparison really tests the
  // other six columns. A null symbol reads as nullopt, and the acknowledged flag as the text "0".
  std::vector<std::optional<std::string>> expected_row = {
      alerts[0][0], "loop_trigger", "warn", "任务失败: m", detail, std::nullopt, "0"};
  EXPECT_EQ(alerts[0], expected_row);
  const std::string alert_id = *alerts[0][0];
  Json alert =
      Json::parse(db.scalar("SELECT payload_json FROM audit WHERE stream = "
                            "'loop_trigger_alert' AND payload_json LIKE '%" +
                            alert_id + "%'"));
  EXPECT_EQ(alert["category"], "loop_trigger");
  EXPECT_EQ(alert["detail"], detail);
  EXPECT_EQ(alert["acknowledged"], false);
  EXPECT_EQ(alert["symbol"], nullptr);
  // The failed run closed its session like any run.
  EXPECT_EQ(db.scalar("SELECT status FROM sessions WHERE id = '" +
                      run["session_id"].get<std::string>() + "'"),
            "error");

  ASSERT_TRUE(stream.stopped) << stream.raw;
  // At least the greeting and the finished message. Other frames may come between them, so only
  // the first and the last are checked.
  ASSERT_GE(stream.frames.size(), 2u);
  EXPECT_EQ(stream.frames[0].data, R"({"type":"connected"})");
  Json message = Json::parse(*stream.frames.back().data);
  // The broadcast must carry the same alert object as the audit entry.
  EXPECT_EQ(*stream.frames.back().data, Json({{"alert", alert},
                                              {"run_id", run["id"]},
                                              {"session_id", run["session_id"]},
                                              {"status", "failed"},
                                              {"trigger_id", id},
                                              {"trigger_label", "m"},
                                              {"type", "loop_run_finished"}})
                                            .dump());
}

// Takes one trigger with max_runs 1 through its states: active, completed, resumed and completed
// again, resumed and paused, then deleted.
TEST_F(LoopsTest, CompletedPausedAndDeletedTriggers) {
  Json t = client.create(
      {{"label", "once"}, {"prompt", "p"}, {"schedule", {{"kind", "manual"}}}, {"max_runs", 1}});
  const std::string id = t["id"];
  const std::string base = "/api/loop/triggers/" + id;
  const std::string not_active = R"({"error":"trigger is not active","ok":false})";
  const std::string not_found = R"({"error":"trigger not found","ok":false})";

  EXPECT_EQ(client.call("POST", base + "/fire").status, 200);
  Json done = client.after_runs(id, 1);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["next_fire_ms"], nullptr);
  HttpResult refused = client.call("POST", base + "/fire");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, not_active);

  // Resumed, it runs once more and completes again.
  HttpResult resumed = client.call("POST", base + "/resume");
  EXPECT_EQ(resumed.status, 200);
  EXPECT_EQ(resumed.body, R"({"ok":true})");
  EXPECT_EQ(client.trigger(id)["status"], "active");
  EXPECT_EQ(client.call("POST", base + "/fire").status, 200);
  // Resuming does not reset the count: it goes from 1 to 2, beyond max_runs, and the trigger
  // completes again after that single run.
  EXPECT_EQ(client.after_runs(id, 2)["status"], "completed");

  // Resumed first so that the pause meets an active trigger, not a completed one.
  EXPECT_EQ(client.call("POST", base + "/resume").status, 200);
  EXPECT_EQ(client.call("POST", base + "/pause").body, R"({"ok":true})");
  EXPECT_EQ(client.trigger(id)["status"], "paused");
  EXPECT_EQ(client.call("POST", base + "/fire").body, not_active);

  for (const char* route : {"/pause", "/resume", "/fire"}) {
    HttpResult r = client.call("POST", std::string("/api/loop/triggers/nope") + route);
    EXPECT_EQ(r.status, 404) << route;
    EXPECT_EQ(r.body, not_found) << route;
  }
  HttpResult deleted = client.call("DELETE", base);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"ok":true})");
  HttpResult again = client.call("DELETE", base);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, not_found);
  EXPECT_EQ(client.trigger(id), nullptr);
  // Its runs stay listed.
  size_t kept = 0;
  Json runs = client.get_json("/api/loop/runs");
  for (const Json& run : runs["items"]) kept += run["trigger_id"] == id;
  // One run from each accepted fire. The two refused fires recorded none, and deleting the trigger
  // removed none.
  EXPECT_EQ(kept, 2u);
  HttpResult missing = client.call("GET", "/api/loop/runs/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"run not found","ok":false})");
}

TEST_F(LoopsTest, AnIntervalTriggerRunsByItself) {
  Json t = client.create({{"label", "tick"},
                          {"prompt", "p"},
                          {"schedule", {{"kind", "interval"}, {"secs", 10}}},
                          {"max_runs", 1}});
  ASSERT_TRUE(t["next_fire_ms"].is_number());
  // Ten seconds is the shortest interval allowed, and the first firing falls one full interval
  // after creation: 10 * 1000 ms.
  EXPECT_EQ(t["next_fire_ms"].get<std::uint64_t>(), t["created_ms"].get<std::uint64_t>() + 10000);
  // The run is due only after ten seconds, so the default ten-second deadline could pass just
  // before it ends.
  Json done = client.after_runs(t["id"], 1, 30s);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["next_fire_ms"], nullptr);
  // Local time here is before 03:00: the manager's passes fired no nightly job.
  EXPECT_EQ(daemon_->stdout_text().find(kNightlyLine), std::string::npos);
}

TEST(NightlyJobsTest, PastTheirTimeAllThreeFireOnTheFirstPassInTableOrder) {
  DaemonOptions options = with_debug_log();
  // Local noon is well past the jobs' hour of 3, so they are due as soon as the daemon starts.
  options.env["TZ"] = zone_with_local_hour(12);
  DaemonProcess d(options);
  // The last label in table order; once it shows, the other two firing lines are already in the
  // output.
  ASSERT_TRUE(d.wait_for_stdout(R"("label":"eval_regression")")) << d.stdout_text();
  std::string out = d.stdout_text();
  // Moves to the end of each line found, so every search starts after the previous job. That makes
  // the loop check the order, and lets the last search prove that no fourth firing follows.
  size_t at = 0;
  for (const char* label : {"memory_consolidation", "dashboard_checks", "eval_regression"}) {
    size_t line = out.find(kNightlyLine, at);
    ASSERT_NE(line, std::string::npos) << out;
    at = out.find('\n', line);
    std::string text = out.substr(line, at - line);
    EXPECT_NE(text.find(std::string(R"("label":")") + label + "\""), std::string::npos) << text;
  }
  EXPECT_EQ(out.find(kNightlyLine, at), std::string::npos) << "each fires once";
}

// A desktop daemon starts with the user's session, often several times a
// day: each job runs once a day however often the daemon starts.
TEST(NightlyJobsTest, ARestartOnADayTheyRanRunsNoneAgain) {
  DaemonOptions options = with_debug_log();
  options.env["TZ"] = zone_with_local_hour(12);
  DaemonProcess d(options);
  // The last job's firing line (its day is stored by then).
  const std::string fired = R"("label":"eval_regression","hour":3)";
  ASSERT_TRUE(d.wait_for_stdout(fired)) << d.stdout_text();
  const std::filesystem::path days = d.data_dir() / "nightly_jobs.json";
  const Json stored = Json::parse(read_file(days));
  const Json today = stored["eval_regression"];
  ASSERT_TRUE(today.is_string()) << stored;
  EXPECT_TRUE(std::regex_match(today.get<std::string>(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
  // All three days are compared with one read from the file itself, so the test need not work out
  // the date in the daemon's time zone.
  EXPECT_EQ(stored, Json({{"dashboard_checks", today},
                          {"eval_regression", today},
                          {"memory_consolidation", today}}));
  d.stop();

  d.start();
  // dump() keeps the quotes around the day, as they appear in the log line.
  const std::string restored =
      R"("label":"memory_consolidation","day":)" + today.dump();  // the last of the three
  ASSERT_TRUE(d.wait_for_stdout(restored)) << d.stdout_text();
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  EXPECT_EQ(Client(d).get_json("/api/loop/triggers")["items"], Json::array());
  d.stop();
  // Read after the stop, so that a late firing would be included. The first start did log such
  // lines, so this holds only because the captured text begins anew with each start.
  EXPECT_EQ(d.stdout_text().find(kNightlyLine), std::string::npos) << d.stdout_text();
  EXPECT_EQ(d.stdout_text().find("korvend nightly"), std::string::npos) << d.stdout_text();

  // On another day they run again.
  write_file(days, R"({"dashboard_checks":"2000-01-01","eval_regression":"2000-01-01",)"
                   R"("memory_consolidation":"2000-01-01"})");
  // The old days were written while the daemon was stopped, so this start finds them and treats
  // every job as due.
  d.start();
  ASSERT_TRUE(d.wait_for_stdout(fired)) << d.stdout_text();
  // The days are back to the value stored first. Starting at local noon leaves hours before the
  // date changes, so both firings fall on the same day.
  EXPECT_EQ(Json::parse(read_file(days)), stored);
}

}  // namespace
}  // namespace korvend::testing
