// The crash-point table: for each named point between two durable writes of
// an act or a close, the daemon (its test build, tests/workout/daemon) is
// started on a fresh data directory with the point armed, a client drives a
// scenario over HTTP (the fake provider scripting the model, a fake client
// host where the scenario needs one) until the daemon ends at the point, as
// a power cut would end it; the daemon users run is started again on the
// same directory, and what it finds once its start-up repairs are done must
// keep the promises of restart_invariants.hpp. A row without a point runs
// its scenario to its end and stops the daemon as a user does: it shows that
// what a crash row finds broken is the crash's doing.
//
// Each row is a test of its own, so that ctest runs rows side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/src/crash_point.hpp"
#include "tests/e2e/restart_invariants.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_host.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/session_client.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kSession[] = "crash-1";
constexpr char kHostTool[] = "widget_get_state";   // a client host's, run without asking
constexpr char kHeldHostTool[] = "watchlist_add";  // a client host's, held for approval
// The confirming search a registered host adds
// (SessionClient::register_confirming_search_host):
// held for approval, run by the daemon's memory connector once approved.
constexpr char kHeldSearch[] = "memory__memory_search";
// How long a scenario waits for one thing the daemon does before it counts
// as stuck.
constexpr auto kStepWait = 20s;

// What a scenario drives: the daemon of the row (armed or not), its model
// and the client's calls, each of which says whether the daemon is still
// there to go on with.
class Stage {
 public:
  Stage(DaemonProcess& daemon, FakeProvider& model) : daemon_(daemon), model_(model) {}

  DaemonProcess& daemon() { return daemon_; }
  FakeProvider& model() { return model_; }

  // False once the daemon has ended (at its crash point, or otherwise).
  bool alive() { return !daemon_.wait_exit(0ms).has_value(); }

  // Waits until `ready` holds: false without a failure once the daemon has
  // ended, false with one when it is still up after kStepWait.
  bool until(const std::function<bool()>& ready, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + kStepWait;
    for (;;) {
      if (!alive()) return false;
      if (ready()) return true;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the scenario is stuck: " << what;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // A call whose answer must be `expected`: false without a failure when
  // the daemon ended before it answered.
  bool call(const std::string& method, const std::string& path, const std::string& body,
            long expected) {
    return answered(daemon_.api_call(method, path, body, kStepWait), expected, method + " " + path);
  }

  // Whether `what` was answered `expected`, as call() tells it.
  bool answered(const HttpResult& answer, long expected, const std::string& what) {
    if (answer.status == expected) return true;
    // A call the crash cut off gets no answer; give the exit a moment to
    // show.
    if (answer.status == 0 && daemon_.wait_exit(2s)) return false;
    ADD_FAILURE() << what << " answered " << answer.status << " " << answer.body;
    return false;
  }

  bool post_message(const std::string& session, const std::string& text) {
    return call("POST", "/api/sessions/" + session + "/messages", Json{{"message", text}}.dump(),
                202);
  }

  std::string scalar(const std::string& sql) {
    SqliteFile db(daemon_.data_dir() / "korvend.sqlite");
    return db.scalar(sql);
  }

  // Waits until the session has stored `count` `done` events.
  bool dones(const std::string& session, int count) {
    return until(
        [&] {
          return std::stoi(scalar("SELECT count(*) FROM session_events WHERE session_id = '" +
                                  session + "' AND json_extract(event_json, '$.type') = 'done'")) >=
                 count;
        },
        "session " + session + " ends " + std::to_string(count) + " runs");
  }

  // Waits for the session's call that awaits a decision; its action's id.
  std::optional<std::string> held_action(const std::string& session) {
    std::string id;
    bool found = until(
        [&] {
          id = scalar("SELECT id FROM pending_actions WHERE session_id = '" + session +
                      "' AND status = 'pending'");
          return !id.empty();
        },
        "a call of " + session + " awaits a decision");
    if (!found) return std::nullopt;
    return id;
  }

  bool approve(const std::string& action, const std::string& scope) {
    return call("POST", "/api/pending/" + action + "/approve",
                Json{{"approval_scope", scope}}.dump(), 200);
  }

  // Arms a store or file write fault through the workout daemon's fault
  // file ("sqlite <after> <count>", tests/workout/daemon/main.cpp) and
  // waits until the daemon took it.
  bool arm_fault(const std::string& line) {
    write_file(fault_file, line + "\n");
    return until([&] { return !std::filesystem::exists(fault_file); }, "the fault is armed");
  }

  // Runs statements on the daemon's store from outside (a trigger that makes
  // it refuse some writes, as a store short of space would).
  void store_exec(const std::string& sql) {
    SqliteFile db(daemon_.data_dir() / "korvend.sqlite");
    db.exec(sql);
  }

  // Waits until the daemon logged that it could not store a run's close.
  bool close_refused() {
    return until(
        [&] {
          return daemon_.stdout_text().find("failed to persist the events that close a run") !=
                 std::string::npos;
        },
        "the run's close is refused");
  }

  // Where the workout daemon reads its faults.
  std::filesystem::path fault_file;

  // The next call the host is handed.
  std::optional<Json> handed(FakeHost& host) {
    Json call;
    bool got = until(
        [&] {
          call = host.next_call(50ms);
          return call.is_object();
        },
        "host " + host.id() + " is handed a call");
    if (!got) return std::nullopt;
    return call;
  }

 private:
  DaemonProcess& daemon_;
  FakeProvider& model_;
};

// A result too large to reach the model whole: it is kept in full under
// tool-results/ (with the small context window of the rows' profile).
Json large_result() {
  Json rows = Json::array();
  for (int i = 0; i < 400; ++i) {
    rows.push_back("row " + std::to_string(i) + ": price " + std::to_string(1000 + i * 7) +
                   " volume " + std::to_string(i * 131 % 977) + " note the tape moved again");
  }
  return {{"rows", rows}};
}

// ---- The scenarios

// A message whose run calls the memory search twice, a step each, and
// answers.
void read_calls(Stage& stage) {
  FakeProvider& model = stage.model();
  model.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"call_r1", "memory_search", {{"query", "first"}}}}));
  model.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"call_r2", "memory_search", {{"query", "second"}}}}));
  model.enqueue(kOpenAiChatPath, answer_step("found nothing"));
  if (!stage.post_message(kSession, "search my memory twice")) return;
  stage.dones(kSession, 1);
}

// A message whose run calls a client host's tool, whose large result is
// kept in full and leaves a reflection, then answers.
void run_kept_result(Stage& stage, FakeHost& host, const std::string& session) {
  FakeProvider& model = stage.model();
  model.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"call_k1", kHostTool, Json::object()}}));
  model.enqueue(kOpenAiChatPath, answer_step("the chart is busy"));
  if (!stage.post_message(session, "what does the chart show")) return;
  std::optional<Json> call = stage.handed(host);
  if (!call) return;
  if (!stage.call("POST", "/api/sessions/" + session + "/tool_result",
                  Json{{"tool_call_id", "call_k1"}, {"result", large_result()}}.dump(), 200)) {
    return;
  }
  stage.dones(session, 1);
}

void kept_result(Stage& stage) {
  FakeHost host(stage.daemon(), "desk-k", {kHostTool});
  host.follow();
  run_kept_result(stage, host, kSession);
}

// Posts a message whose run holds `call` and approves the call with
// `scope` once it waits; the resumed run's model says `then`, if anything.
// False when the daemon ended first.
bool hold_and_approve(Stage& stage, const FakeToolCall& call, const std::string& scope,
                      std::optional<std::string> then = std::nullopt) {
  stage.model().enqueue(kOpenAiChatPath, openai_tool_calls_stream({call}));
  if (then) stage.model().enqueue(kOpenAiChatPath, answer_step(*then));
  if (!stage.post_message(kSession, "please do it")) return false;
  std::optional<std::string> action = stage.held_action(kSession);
  return action && stage.approve(*action, scope);
}

// A message whose run holds the confirming search; the call is approved
// with `scope` and the resumed run answers.
void approved_search(Stage& stage, const std::string& scope) {
  SessionClient client(stage.daemon());
  if (!stage.answered(client.register_confirming_search_host(), 200, "the host's registration")) {
    return;
  }
  if (!hold_and_approve(stage, {"call_a1", kHeldSearch, {{"query", "held"}}}, scope, "found it")) {
    return;
  }
  stage.dones(kSession, 2);
}

void approved_once(Stage& stage) { approved_search(stage, "once"); }
void approved_always(Stage& stage) { approved_search(stage, "always"); }

// A message whose run holds a client host's call; the call is approved
// once, the host takes it and answers, and the resumed run answers.
void held_host_call(Stage& stage) {
  FakeHost host(stage.daemon(), "desk-h", {kHeldHostTool});
  host.follow();
  if (!hold_and_approve(stage, {"call_h1", kHeldHostTool, {{"symbol", "AAPL"}}}, "once", "added") ||
      !stage.handed(host)) {
    return;
  }
  if (!stage.call("POST", std::string("/api/sessions/") + kSession + "/tool_result",
                  Json{{"tool_call_id", "call_h1"}, {"result", {{"added", true}}}}.dump(), 200)) {
    return;
  }
  stage.dones(kSession, 2);
}

// A message whose run asks for two client host calls at once: one the host
// takes and does not answer, one the run holds for approval (stored only
// with the run's close, which never comes); the session is then ended from
// outside by `end_method` on `end_path` (an abort or a delete).
void two_host_calls_then(Stage& stage, FakeHost& host, const std::string& end_method,
                         const std::string& end_path) {
  FakeProvider& model = stage.model();
  model.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"call_o1", kHostTool, Json::object()},
                                          {"call_o2", kHeldHostTool, {{"symbol", "MSFT"}}}}));
  if (!stage.post_message(kSession, "look at the chart and add MSFT")) return;
  if (!stage.handed(host)) return;
  stage.call(end_method, end_path, {}, 200);
}

void aborted_with_calls_out(Stage& stage) {
  FakeHost host(stage.daemon(), "desk-a", {kHostTool, kHeldHostTool});
  host.follow();
  two_host_calls_then(stage, host, "POST", std::string("/api/sessions/") + kSession + "/abort");
}

// A message whose run holds a client host's call; the call is approved
// once and the host takes it (the resumed run waits for its answer) when
// the session is aborted.
void aborted_resume(Stage& stage) {
  FakeHost host(stage.daemon(), "desk-r", {kHeldHostTool});
  host.follow();
  if (!hold_and_approve(stage, {"call_h1", kHeldHostTool, {{"symbol", "AAPL"}}}, "once") ||
      !stage.handed(host)) {
    return;
  }
  stage.call("POST", std::string("/api/sessions/") + kSession + "/abort", {}, 200);
}

// As the abort, on a session that kept a large result before: a delete.
void deleted_with_calls_out(Stage& stage) {
  FakeHost host(stage.daemon(), "desk-d", {kHostTool, kHeldHostTool});
  host.follow();
  run_kept_result(stage, host, kSession);
  if (!stage.alive()) return;
  two_host_calls_then(stage, host, "DELETE", std::string("/api/sessions/") + kSession);
}

// ---- Owed work: a refused record, a refused close

// Heals every store write fault the workout daemon holds: the next four
// billion writes go through.
constexpr char kHealed[] = "sqlite 4000000000 1";

// A message whose run calls a client host's tool; once the host holds the
// call, the store refuses every write, so that the call comes back to a
// run that can store neither its record nor its close. The run keeps the
// session until its close is stored. False when the daemon ended first.
bool refused_host_call(Stage& stage, FakeHost& host) {
  FakeProvider& model = stage.model();
  model.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"call_f1", kHostTool, Json::object()}}));
  model.enqueue(kOpenAiChatPath, answer_step("the chart is calm"));
  if (!stage.post_message(kSession, "what does the left chart show")) return false;
  if (!stage.handed(host) || !stage.arm_fault("sqlite 0 0")) return false;
  if (!stage.call("POST", std::string("/api/sessions/") + kSession + "/tool_result",
                  Json{{"tool_call_id", "call_f1"}, {"result", {{"calm", true}}}}.dump(), 200)) {
    return false;
  }
  return stage.close_refused();
}

// The store takes writes again: the run's close is stored with the call's
// record.
void refused_record_healed(Stage& stage) {
  FakeHost host(stage.daemon(), "desk-f", {kHostTool});
  host.follow();
  if (!refused_host_call(stage, host) || !stage.arm_fault(kHealed)) return;
  stage.dones(kSession, 1);
}

// The daemon is stopped while the close is owed.
void refused_record_stopped(Stage& stage) {
  FakeHost host(stage.daemon(), "desk-f", {kHostTool});
  host.follow();
  refused_host_call(stage, host);
}

// The store refuses the chain rows of calls and the `done` of runs (a store
// that refuses some writes); a run's host call comes back and its close is
// refused; a message then is refused busy, for the run keeps the session
// until its close is stored. False when the daemon ended first.
constexpr char kRefuseRecordsAndDones[] =
    "CREATE TRIGGER refuse_record BEFORE INSERT ON audit WHEN NEW.stream = 'tool_call' BEGIN "
    "SELECT RAISE(ABORT, 'database or disk is full'); END; "
    "CREATE TRIGGER refuse_done BEFORE INSERT ON session_events WHEN "
    "json_extract(NEW.event_json, '$.type') = 'done' BEGIN SELECT RAISE(ABORT, 'database or "
    "disk is full'); END;";
constexpr char kTakeEveryWrite[] =
    "DROP TRIGGER IF EXISTS refuse_record; DROP TRIGGER IF EXISTS refuse_done;";

bool owed_close_then_busy(Stage& stage, FakeHost& host) {
  FakeProvider& model = stage.model();
  model.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"call_m1", kHostTool, Json::object()}}));
  model.enqueue(kOpenAiChatPath, answer_step("the chart moved"));
  stage.store_exec(kRefuseRecordsAndDones);
  if (!stage.post_message(kSession, "what does the right chart show")) return false;
  if (!stage.handed(host)) return false;
  if (!stage.call("POST", std::string("/api/sessions/") + kSession + "/tool_result",
                  Json{{"tool_call_id", "call_m1"}, {"result", {{"moved", true}}}}.dump(), 200) ||
      !stage.close_refused()) {
    return false;
  }
  return stage.call("POST", std::string("/api/sessions/") + kSession + "/messages",
                    Json{{"message", "and now"}}.dump(), 409);
}

// The store takes every write again: the earlier run's close is stored,
// then a message starts the next run.
void owed_close_then_message(Stage& stage) {
  FakeHost host(stage.daemon(), "desk-m", {kHostTool});
  host.follow();
  if (!owed_close_then_busy(stage, host)) return;
  stage.store_exec(kTakeEveryWrite);
  if (!stage.dones(kSession, 1)) return;
  stage.model().enqueue(kOpenAiChatPath, answer_step("still moving"));
  if (!stage.until(
          [&] {
            return stage.daemon()
                       .api_call("POST", std::string("/api/sessions/") + kSession + "/messages",
                                 Json{{"message", "and now"}}.dump(), kStepWait)
                       .status == 202;
          },
          "the session takes a message")) {
    return;
  }
  stage.dones(kSession, 2);
}

// The daemon is stopped while the close is owed (the store is mended while
// it is down).
void owed_close_stopped(Stage& stage) {
  FakeHost host(stage.daemon(), "desk-m", {kHostTool});
  host.follow();
  owed_close_then_busy(stage, host);
}

// ---- Calls and changes outside a session's run

constexpr char kInvokeSession[] = "invoke-1";

// A direct invocation of the memory connector's search, naming a session id
// no session has.
void direct_invocation(Stage& stage) {
  stage.call("POST", "/api/connectors/memory/tools/memory_search/invoke",
             Json{{"session_id", kInvokeSession}, {"args", {{"query", "direct"}}}}.dump(), 200);
}

// The invocation has one audit record, whether it came back before the stop
// or start-up audited it from its note.
void invocation_recorded_once(DaemonProcess& daemon, Findings& found) {
  SqliteFile db(daemon.data_dir() / "korvend.sqlite");
  const std::string records = db.scalar(
      "SELECT count(*) FROM audit WHERE stream = 'tool_call' AND "
      "json_extract(payload_json, '$.source') = 'connector_invoke' AND "
      "json_extract(payload_json, '$.session_id') = '" +
      std::string(kInvokeSession) + "'");
  if (records != "1") {
    found.push_back("invocation-recorded: the direct invocation has " + records + " record(s)");
  }
}

void arm(Stage& stage) {
  stage.call("POST", "/api/kill_switch", Json{{"reason", "drill"}}.dump(), 200);
}

void arm_then_disarm(Stage& stage) {
  if (!stage.call("POST", "/api/kill_switch", Json{{"reason", "drill"}}.dump(), 200)) return;
  stage.call("DELETE", "/api/kill_switch", {}, 200);
}

// Every change the rows stop at was committed: the restart holds it.
void switch_is(DaemonProcess& daemon, Findings& found, bool expected) {
  Json served = Json::parse(daemon.api_call("GET", "/api/kill_switch").body, nullptr, false);
  const bool armed = served.is_object() && served["state"].value("armed", false);
  if (armed != expected) {
    found.push_back(std::string("switch-holds-change: the switch is ") +
                    (armed ? "armed" : "not armed") + " after its change was committed");
  }
}
void switch_armed(DaemonProcess& daemon, Findings& found) { switch_is(daemon, found, true); }
void switch_disarmed(DaemonProcess& daemon, Findings& found) { switch_is(daemon, found, false); }

// A subagent run whose one child calls a client host's tool; the host takes
// the call and does not answer, and the daemon is cut off (SIGKILL) while
// the call is out.
void subagent_host_call(Stage& stage) {
  FakeHost host(stage.daemon(), "desk-s", {kHostTool});
  host.follow();
  Json plan = {
      {"root_goal", "rg"},
      {"tasks",
       {{{"id", "only"}, {"role", "solo"}, {"prompt", "p"}, {"allowed_tools", {kHostTool}}}}}};
  stage.model().enqueue(kOpenAiChatPath, openai_text_answer(plan.dump(), 3, 2));
  stage.model().enqueue(kOpenAiChatPath,
                        openai_tool_calls_stream({{"call_s1", kHostTool, Json::object()}}, 11, 3));
  const std::string url = stage.daemon().base_url() + "/api/subagents/run";
  const std::vector<std::string> headers = {stage.daemon().auth_header(),
                                            "Content-Type: application/json"};
  // Answered only when the run ends: the kill ends the wait.
  std::thread run([url, headers] {
    (void)http_call("POST", url, headers, Json{{"goal", "g"}}.dump(), kStepWait);
  });
  if (stage.handed(host)) stage.daemon().kill();
  run.join();
}

// The run the kill cut is journaled as cut short.
void subagent_run_journaled(DaemonProcess& daemon, Findings& found) {
  Json runs = Json::parse(daemon.api_call("GET", "/api/subagents/runs").body, nullptr, false);
  if (!runs.is_object() || runs["runs"].size() != 1 || runs["runs"][0]["status"] != "failed" ||
      runs["runs"][0]["error"] != "daemon stopped mid-run") {
    found.push_back("run-journaled: GET /api/subagents/runs answered " + runs.dump());
  }
}

struct Scenario {
  const char* name;
  void (*drive)(Stage&);
  // What the scenario's restart must find besides the invariants (may be
  // null).
  void (*check)(DaemonProcess&, Findings&) = nullptr;
};

const Scenario kScenarios[] = {
    {"read", read_calls},
    {"kept", kept_result},
    {"once", approved_once},
    {"always", approved_always},
    {"host_held", held_host_call},
    {"abort", aborted_with_calls_out},
    {"abort_resume", aborted_resume},
    {"delete", deleted_with_calls_out},
    {"refused_record", refused_record_healed},
    {"refused_record_stop", refused_record_stopped},
    {"owed_close", owed_close_then_message},
    {"owed_close_stop", owed_close_stopped},
    {"invoke", direct_invocation, invocation_recorded_once},
    {"arm", arm, switch_armed},
    {"disarm", arm_then_disarm, switch_disarmed},
    {"subagent_host", subagent_host_call, subagent_run_journaled},
};

const Scenario& scenario_named(const std::string& name) {
  for (const Scenario& scenario : kScenarios) {
    if (name == scenario.name) return scenario;
  }
  throw std::runtime_error("no scenario " + name);
}

// ---- The table

// The point of a row whose scenario cuts the daemon off itself (SIGKILL).
constexpr char kKilled[] = "kill";

struct Row {
  const char* scenario;
  const char* point;  // "<name>@<passing>"; empty: no crash; kKilled: the
                      // scenario kills the daemon itself (SIGKILL)
  // With no crash point: the daemon is killed (SIGKILL) at the scenario's
  // end instead of stopped, and the store takes every write at the restart.
  bool kill = false;
};

const Row kRows[] = {
    // No crash: the scenario runs to its end and the daemon is stopped.
    {"read", ""},
    {"kept", ""},
    {"once", ""},
    {"always", ""},
    {"host_held", ""},
    {"abort", ""},
    {"abort_resume", ""},
    {"delete", ""},
    // A message's acceptance.
    {"read", "message.accepted@1"},
    // A run's steps and the journal lines of the records they store
    // (audit.chained passes after every commit that stores rows the
    // journals mirror, plan transitions' too: these passings are the ones
    // after a step's tool call records).
    {"read", "audit.chained@2"},
    {"read", "audit.chained@3"},
    {"read", "step.committed@1"},
    {"read", "step.committed@2"},
    {"read", "close.committed@1"},
    // A kept full result and the run's reflection.
    {"kept", "full_result.kept@1"},
    {"kept", "reflection.stored@1"},
    // Held calls: the run that holds one closes, a decision (with its owed
    // rule, carried out after the commit), the resume's steps and close.
    {"once", "close.committed@1"},
    {"once", "approval.decided@1"},
    {"once", "audit.chained@3"},
    {"once", "close.committed@2"},
    {"always", "approval.decided@1"},
    {"always", "outbox.rule_marked@1"},
    {"always", "outbox.carried_out@1"},
    {"host_held", "approval.decided@1"},
    {"host_held", "audit.chained@3"},
    {"host_held", "close.committed@2"},
    // Acts from outside on a session with calls out: their commit, then the
    // journal lines of the records they store.
    {"abort", "abort.committed@1"},
    {"abort", "audit.chained@2"},
    {"abort_resume", "approval.decided@1"},
    {"abort_resume", "abort.committed@1"},
    {"abort_resume", "audit.chained@3"},
    {"delete", "message.accepted@2"},
    {"delete", "delete.committed@1"},
    {"delete", "audit.chained@6"},
    // Owed work: a record the store refused, then the store heals (the
    // close's retry stores it) or the daemon stops first (start-up settles
    // the call from its note); a close the store refused, then a message.
    {"refused_record", ""},
    {"refused_record", "close.committed@1"},
    {"refused_record_stop", "", true},
    {"owed_close", ""},
    {"owed_close", "close.committed@1"},
    {"owed_close_stop", "", true},
    // A direct invocation: the call ran and its record is not written yet;
    // its record is stored and its note not dropped yet.
    {"invoke", ""},
    {"invoke", "recorded_call.ran@1"},
    {"invoke", "noted_call.recorded@1"},
    // The kill switch's changes: the chain entry committed with the file it
    // owes, then the file written before its row is dropped.
    {"arm", ""},
    {"arm", "kill_switch.committed@1"},
    {"arm", "kill_switch.file_written@1"},
    {"disarm", ""},
    {"disarm", "kill_switch.committed@2"},
    {"disarm", "kill_switch.file_written@2"},
    // A subagent run's child with a client host's call out, cut off where
    // no crash point sits.
    {"subagent_host", kKilled},
};

// How ctest lists a row.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.scenario << " " << (*row.point ? row.point : row.kill ? "killed" : "no crash");
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string name = std::string(info.param.scenario) + "_";
  name += *info.param.point ? info.param.point : info.param.kill ? "killed" : "no_crash";
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  return name;
}

// The rows' settings: the "regular" profile on the fake provider with a
// small context window, so that a result of some kilobytes is kept in full.
Json settings_for(const FakeProvider& model) {
  return {{"llm",
           {{"regular",
             {{"provider", "openai"},
              {"api_style", "openai"},
              {"base_url", model.base_url() + "/v1"},
              {"model", "m"},
              {"context_window_tokens", 16000}}}}},
          {"agent", {{"goal_decompose", false}}}};
}

// Starts `daemon` (made stopped, with the crash point and fault file its
// options name) as the workout daemon on `settings`, the text of its
// settings.json. False when it did not come up.
bool start_workout_daemon(DaemonProcess& daemon, const std::string& settings) {
  daemon.stop();
  write_file(daemon.data_dir() / "settings.json", settings);
  daemon.use_binary(required_test_variable("KORVEND_WORKOUT_DAEMON"));
  daemon.start();
  return daemon.wait_ready();
}

class CrashPointsTest : public ::testing::TestWithParam<Row> {};

TEST_P(CrashPointsTest, ARestartFindsEveryActWholeOrAbsent) {
  const Row& row = GetParam();
  const std::string point = row.point;
  const Scenario& scenario = scenario_named(row.scenario);
  FakeProvider model;
  model.set_default(kOpenAiChatPath, answer_step("nothing more"));
  TempDir faults;
  const bool killed = point == kKilled;
  DaemonOptions options;
  if (!point.empty() && !killed) options.env["KORVEND_CRASH_POINT"] = point;
  options.env["KORVEND_WORKOUT_FAULT_FILE"] = (faults.path() / "fault").string();
  DaemonProcess daemon(options);
  ASSERT_TRUE(start_workout_daemon(daemon, settings_for(model).dump())) << daemon.stderr_text();

  {
    Stage stage(daemon, model);
    stage.fault_file = faults.path() / "fault";
    scenario.drive(stage);
  }
  if (row.kill) {
    daemon.kill();
  } else if (point.empty()) {
    daemon.stop();
  } else if (killed) {
    ASSERT_TRUE(daemon.wait_exit(0ms).has_value()) << "the scenario never cut the daemon off";
  } else {
    std::optional<int> ended = daemon.wait_exit(kStepWait);
    if (!ended) {
      daemon.kill();
      FAIL() << "the daemon never reached " << point << ": scenario " << scenario.name
             << " ran to its end and the daemon still ran";
    }
    ASSERT_EQ(*ended, kCrashPointExitCode)
        << "the daemon ended otherwise than at " << point << ":\n"
        << daemon.stderr_text();
  }
  ASSERT_FALSE(HasFailure()) << "the scenario did not run as written:\n" << daemon.stderr_text();

  // What the scenario made the store refuse, it takes again.
  {
    SqliteFile db(daemon.data_dir() / "korvend.sqlite");
    db.exec(kTakeEveryWrite);
  }
  daemon.use_binary("");
  daemon.start();
  ASSERT_TRUE(daemon.wait_ready()) << daemon.stderr_text();
  Findings found = restart_invariant_faults(daemon);
  if (scenario.check) scenario.check(daemon, found);
  std::string listed;
  for (const std::string& fault : found) listed += "\n  " + fault;
  EXPECT_TRUE(found.empty()) << "after " << (point.empty() ? "no crash" : "a crash at " + point)
                             << " in scenario " << scenario.name << ", the restart finds:" << listed
                             << "\nstart-up said:\n"
                             << daemon.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Table, CrashPointsTest, ::testing::ValuesIn(kRows), row_name);

// ---- An `always` rule, then the user's edit
//
// The carrying out of an `always` approval's rule cut by a stop (after the
// decision's commit, after the rule's mark, after the file's write) or by
// the store refusing to drop its outbox row; then the user removes the
// rule, by hand while the daemon is stopped or through
// `DELETE /api/rules/{tool_name}` once it runs. The rule stays removed
// through a restart, a later `always` approval of another call and another
// restart; the outbox ends empty, the keys the user wrote in settings.json
// stay as written, and the restart invariants hold.

enum class Removal { kByHandWhileStopped, kByRouteWhileRunning };

struct RuleRow {
  const char* point;  // "<name>@<passing>"; empty: the store refuses the row's drop instead
  Removal removal;
};

const RuleRow kRuleRows[] = {
    {"approval.decided@1", Removal::kByRouteWhileRunning},
    {"outbox.rule_marked@1", Removal::kByRouteWhileRunning},
    {"outbox.carried_out@1", Removal::kByRouteWhileRunning},
    {"outbox.carried_out@1", Removal::kByHandWhileStopped},
    {"", Removal::kByRouteWhileRunning},
    {"", Removal::kByHandWhileStopped},
};

void PrintTo(const RuleRow& row, std::ostream* out) {
  *out << (*row.point ? row.point : "refused drop") << ", removed "
       << (row.removal == Removal::kByHandWhileStopped ? "by hand" : "by route");
}

std::string rule_row_name(const ::testing::TestParamInfo<RuleRow>& info) {
  std::string name = *info.param.point ? info.param.point : "refused_drop";
  name += info.param.removal == Removal::kByHandWhileStopped ? "_by_hand" : "_by_route";
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  return name;
}

// The rows' settings with keys of the user's own, which only the rule list
// may change.
Json user_settings_for(const FakeProvider& model) {
  Json settings = settings_for(model);
  settings["agent"]["my_team"] = "desk-3";
  settings["agent"]["pending_ttl_seconds"] = 900;
  settings["my_section"] = {{"keep", {1, 2}}};
  return settings;
}

Json settings_of(const DaemonProcess& daemon) {
  return Json::parse(read_file(daemon.data_dir() / "settings.json"));
}

// The `query` of each `always` rule settings.json lists, in order.
std::vector<std::string> rule_queries(const DaemonProcess& daemon) {
  std::vector<std::string> queries;
  Json rules = settings_of(daemon)["agent"].value("permission_allow_rules", Json::array());
  for (const Json& rule : rules) queries.push_back(rule["args_pattern"].value("query", ""));
  return queries;
}

// Holds the confirming search with `query` and approves it with scope
// always once it waits; the resumed run answers. The approval's answer,
// unless the daemon ended first.
std::optional<Json> approve_always(Stage& stage, const std::string& call_id,
                                   const std::string& query) {
  SessionClient client(stage.daemon());
  if (!stage.answered(client.register_confirming_search_host(), 200, "the host's registration")) {
    return std::nullopt;
  }
  const std::string dones =
      stage.scalar(std::string("SELECT count(*) FROM session_events WHERE session_id = '") +
                   kSession + "' AND json_extract(event_json, '$.type') = 'done'");
  stage.model().enqueue(kOpenAiChatPath,
                        openai_tool_calls_stream({{call_id, kHeldSearch, {{"query", query}}}}));
  if (!stage.post_message(kSession, "search for " + query)) return std::nullopt;
  std::optional<std::string> action = stage.held_action(kSession);
  if (!action) return std::nullopt;
  HttpResult answer = stage.daemon().api_call("POST", "/api/pending/" + *action + "/approve",
                                              Json{{"approval_scope", "always"}}.dump(), kStepWait);
  if (!stage.answered(answer, 200, "the approval")) return std::nullopt;
  if (!stage.dones(kSession, std::stoi(dones) + 2)) return std::nullopt;
  return Json::parse(answer.body);
}

void refuse_outbox_drops(const DaemonProcess& daemon, bool refuse) {
  SqliteFile db(daemon.data_dir() / "korvend.sqlite");
  db.exec(refuse ? "CREATE TRIGGER refuse_drop BEFORE DELETE ON outbox "
                   "BEGIN SELECT RAISE(ABORT, 'drop refused'); END"
                 : "DROP TRIGGER refuse_drop");
}

// The rule with `query` removed from settings.json as a user's editor
// would: the file rewritten in its own layout.
void remove_rule_by_hand(const DaemonProcess& daemon, const std::string& query) {
  Json settings = settings_of(daemon);
  Json& rules = settings["agent"]["permission_allow_rules"];
  Json kept = Json::array();
  for (const Json& rule : rules) {
    if (rule["args_pattern"].value("query", "") != query) kept.push_back(rule);
  }
  rules = kept;
  write_file(daemon.data_dir() / "settings.json", settings.dump(4) + "\n");
}

// Removes the rules of the confirming search through the rules route.
void remove_rule_by_route(DaemonProcess& daemon) {
  HttpResult removed =
      daemon.api_call("DELETE", std::string("/api/rules/") + kHeldSearch, {}, kStepWait);
  EXPECT_EQ(removed.status, 200) << removed.body;
}

class AlwaysRuleCrashTest : public ::testing::TestWithParam<RuleRow> {};

TEST_P(AlwaysRuleCrashTest, ARuleTheUserRemovedStaysRemoved) {
  const RuleRow& row = GetParam();
  const std::string point = row.point;
  FakeProvider model;
  model.set_default(kOpenAiChatPath, answer_step("nothing more"));
  DaemonOptions options;
  if (!point.empty()) options.env["KORVEND_CRASH_POINT"] = point;
  DaemonProcess daemon(options);
  const Json user_settings = user_settings_for(model);
  ASSERT_TRUE(start_workout_daemon(daemon, user_settings.dump(2))) << daemon.stderr_text();
  auto restart = [&daemon] {
    daemon.use_binary("");
    daemon.start();
    ASSERT_TRUE(daemon.wait_ready()) << daemon.stderr_text();
  };

  // The first approval, cut by the stop or its row's drop refused.
  {
    Stage stage(daemon, model);
    if (point.empty()) refuse_outbox_drops(daemon, true);
    std::optional<Json> first = approve_always(stage, "call_a1", "held");
    if (point.empty()) {
      ASSERT_TRUE(first) << daemon.stderr_text();
      EXPECT_FALSE(first->contains("rule_owed")) << first->dump();
      EXPECT_EQ(rule_queries(daemon), std::vector<std::string>{"held"});
      EXPECT_EQ(stage.scalar("SELECT count(*) FROM outbox"), "1");
      if (row.removal == Removal::kByRouteWhileRunning) {
        remove_rule_by_route(daemon);
        // Another approval carries out what the outbox holds, the refused
        // row among them.
        ASSERT_TRUE(approve_always(stage, "call_a2", "second"));
        EXPECT_EQ(rule_queries(daemon), std::vector<std::string>{"second"});
      }
    }
  }
  if (point.empty()) {
    daemon.stop();
    refuse_outbox_drops(daemon, false);
  } else {
    std::optional<int> ended = daemon.wait_exit(kStepWait);
    if (!ended) {
      daemon.kill();
      FAIL() << "the daemon never reached " << point;
    }
    ASSERT_EQ(*ended, kCrashPointExitCode) << daemon.stderr_text();
  }
  ASSERT_FALSE(HasFailure()) << "the scenario did not run as written:\n" << daemon.stderr_text();

  if (row.removal == Removal::kByHandWhileStopped) {
    ASSERT_EQ(rule_queries(daemon), std::vector<std::string>{"held"});
    remove_rule_by_hand(daemon, "held");
  }
  restart();
  if (row.removal == Removal::kByRouteWhileRunning && !point.empty()) {
    // Written before the stop or by the restart; removed now.
    ASSERT_EQ(rule_queries(daemon), std::vector<std::string>{"held"});
    remove_rule_by_route(daemon);
  }
  std::vector<std::string> expected;
  if (point.empty() && row.removal == Removal::kByRouteWhileRunning) expected.push_back("second");
  EXPECT_EQ(rule_queries(daemon), expected);
  {
    Stage stage(daemon, model);
    std::optional<Json> later = approve_always(stage, "call_a3", "later");
    ASSERT_TRUE(later) << daemon.stderr_text();
    EXPECT_FALSE(later->contains("rule_owed")) << later->dump();
  }
  expected.push_back("later");
  EXPECT_EQ(rule_queries(daemon), expected);

  daemon.stop();
  restart();
  EXPECT_EQ(rule_queries(daemon), expected);
  SqliteFile db(daemon.data_dir() / "korvend.sqlite");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM outbox"), "0");
  Json kept = settings_of(daemon);
  kept["agent"].erase("permission_allow_rules");
  EXPECT_EQ(kept, user_settings);
  Findings found = restart_invariant_faults(daemon);
  std::string listed;
  for (const std::string& fault : found) listed += "\n  " + fault;
  EXPECT_TRUE(found.empty()) << "the restart finds:" << listed << "\nstart-up said:\n"
                             << daemon.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Table, AlwaysRuleCrashTest, ::testing::ValuesIn(kRuleRows), rule_row_name);

}  // namespace

// ---- The journals' position, refused writes and delete-all
//
// Rows that also damage what a stop leaves or refuse writes before it: the
// journals' ends are torn or filled with NUL bytes while the daemon is down,
// the daemon's own file writes (the journals' lines) or its store's writes
// are refused for a while (the workout daemon's fault file) before the stop,
// and a delete of every session is stopped at and after its commits.

// Every session deleted at once: one session kept a large result, another
// holds a client host's call for approval when DELETE /api/sessions comes
// (a session still running is not deleted).
void deleted_all(Stage& stage) {
  FakeHost host(stage.daemon(), "desk-x", {kHostTool, kHeldHostTool});
  host.follow();
  run_kept_result(stage, host, kSession);
  if (!stage.alive()) return;
  stage.model().enqueue(kOpenAiChatPath, openai_tool_calls_stream(
                                             {{"call_x2", kHeldHostTool, {{"symbol", "MSFT"}}}}));
  if (!stage.post_message("crash-2", "add MSFT")) return;
  if (!stage.held_action("crash-2") || !stage.dones("crash-2", 1)) return;
  stage.call("DELETE", "/api/sessions", {}, 200);
}

struct DamageRow {
  const char* scenario;  // of kScenarios, or "delete_all"
  const char* point;     // as Row's
  // A line for the workout daemon's fault file ("file <after> <count>",
  // "sqlite <after> <count>"), armed once the scenario's first message is
  // accepted; empty: none.
  const char* fault;
  // Appended to both journals while the daemon is down: "torn" (half a
  // line), "nul" (NUL bytes); empty: nothing.
  const char* tail;
};

const DamageRow kDamageRows[] = {
    // A journal's end torn or left with garbage: one line per chain row.
    {"read", "", "", "torn"},
    {"read", "", "", "nul"},
    {"read", "audit.chained@3", "", "nul"},
    {"host_held", "close.committed@2", "", "torn"},
    // Lines written after their mark was last stored, then a stop: the
    // start cuts them and writes them once.
    {"read", "audit.journaled@2", "", ""},
    {"read", "audit.journaled@3", "", "torn"},
    {"once", "audit.journaled@3", "", ""},
    // A failed journal write, then more commits (and a stop).
    {"read", "", "file 0 1", ""},
    {"read", "", "file 1 2", "nul"},
    {"read", "close.committed@1", "file 0 2", ""},
    {"host_held", "close.committed@2", "file 0 0", ""},
    // A store write refused, then a stop.
    {"read", "close.committed@1", "sqlite 0 1", ""},
    {"read", "audit.chained@3", "sqlite 2 1", ""},
    // A delete of every session, stopped at each session's commit.
    {"delete_all", "", "", ""},
    {"delete_all", "delete.committed@1", "", ""},
    {"delete_all", "delete.committed@2", "", ""},
};

void PrintTo(const DamageRow& row, std::ostream* out) {
  *out << row.scenario << " " << (*row.point ? row.point : "no crash") << " fault '" << row.fault
       << "' tail '" << row.tail << "'";
}

std::string damage_row_name(const ::testing::TestParamInfo<DamageRow>& info) {
  std::string name = std::string(info.param.scenario) + "_" +
                     (*info.param.point ? info.param.point : "no_crash") + "_" + info.param.fault +
                     "_" + info.param.tail;
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  return name;
}

// Arms the fault once the session's first message is stored, unless
// `over` comes first: the fault file is written and the daemon removes it
// once the fault is armed. Runs beside the scenario, reading the store's
// file only.
void arm_fault_when_accepted(const std::filesystem::path& db_path,
                             const std::filesystem::path& fault_file, const std::string& fault,
                             const std::atomic<bool>& over) {
  const auto deadline = std::chrono::steady_clock::now() + kStepWait;
  while (!over && std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(db_path)) {
      SqliteFile db(db_path);
      if (db.scalar("SELECT count(*) FROM messages WHERE session_id = '" + std::string(kSession) +
                    "'") != "0") {
        write_file(fault_file, fault + "\n");
        return;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
}

class DamageRowsTest : public ::testing::TestWithParam<DamageRow> {};

TEST_P(DamageRowsTest, ARestartFindsOneLinePerChainRow) {
  const DamageRow& row = GetParam();
  const std::string point = row.point;
  FakeProvider model;
  model.set_default(kOpenAiChatPath, answer_step("nothing more"));
  TempDir faults;
  const std::filesystem::path fault_file = faults.path() / "fault";
  DaemonOptions options;
  options.env["KORVEND_WORKOUT_FAULT_FILE"] = fault_file.string();
  if (!point.empty()) options.env["KORVEND_CRASH_POINT"] = point;
  DaemonProcess daemon(options);
  ASSERT_TRUE(start_workout_daemon(daemon, settings_for(model).dump())) << daemon.stderr_text();

  {
    Stage stage(daemon, model);
    std::atomic<bool> over = false;
    std::thread armer;
    if (*row.fault) {
      armer = std::thread([&] {
        arm_fault_when_accepted(daemon.data_dir() / "korvend.sqlite", fault_file, row.fault, over);
      });
    }
    if (std::string(row.scenario) == "delete_all") {
      deleted_all(stage);
    } else {
      scenario_named(row.scenario).drive(stage);
    }
    over = true;
    if (armer.joinable()) armer.join();
  }
  if (point.empty()) {
    daemon.stop();
  } else {
    std::optional<int> ended = daemon.wait_exit(kStepWait);
    if (!ended) {
      daemon.kill();
      FAIL() << "the daemon never reached " << point << ":\n" << daemon.stderr_text();
    }
    ASSERT_EQ(*ended, kCrashPointExitCode)
        << "the daemon ended otherwise than at " << point << ":\n"
        << daemon.stderr_text();
  }
  ASSERT_FALSE(HasFailure()) << "the scenario did not run as written:\n" << daemon.stderr_text();

  const std::string tail = row.tail;
  if (!tail.empty()) {
    const std::string bytes = tail == "torn"
                                  ? std::string("{\"timestamp_ms\":1,\"session_id\":\"cr")
                                  : std::string(9, '\0');
    for (const char* journal : {"tool_calls.jsonl", "plan_transitions.jsonl"}) {
      const std::filesystem::path path = daemon.data_dir() / "audit" / journal;
      write_file(path, (std::filesystem::exists(path) ? read_file(path) : "") + bytes);
    }
  }

  daemon.use_binary("");
  daemon.start();
  ASSERT_TRUE(daemon.wait_ready()) << daemon.stderr_text();
  Findings found = restart_invariant_faults(daemon);
  std::string listed;
  for (const std::string& fault : found) listed += "\n  " + fault;
  EXPECT_TRUE(found.empty()) << "the restart finds:" << listed << "\nstart-up said:\n"
                             << daemon.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Table, DamageRowsTest, ::testing::ValuesIn(kDamageRows), damage_row_name);

}  // namespace korvend::testing
