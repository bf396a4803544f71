// Held tool calls as a new user meets them: the "regular" profile on the
// scripted fake provider and a registered client host whose capability
// (connector "memory", tool "memory_search", policy "confirm") the catalog
// lists as memory__memory_search. A run that plans it holds it; the client
// lists, approves or rejects it; what the stream, the store, the journal,
// the chain and settings.json hold afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/provider_daemon_test.hpp"
#include "tests/support/session_client.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kHeldTool[] = "memory__memory_search";
constexpr char kNotFound[] =
    R"({"error":"pending action not found or already resolved","ok":false})";

FakeAnswer held_step(const std::string& call_id) {
  return openai_tool_calls_stream({{call_id, kHeldTool, {{"query", "x"}}}});
}

std::vector<std::string> types(const Json& events) {
  std::vector<std::string> out;
  for (const Json& e : events) out.push_back(e.value("type", ""));
  return out;
}

class ApprovalsTest : public ProviderDaemonTest {
 protected:
  // Starts the daemon (with the "regular" profile unless `planner` is off)
  // and registers the host whose capability has this risk.
  void start(bool planner = true, const std::string& risk = "read", Json agent = Json::object()) {
    daemon_ = std::make_unique<DaemonProcess>();
    daemon_->stop();
    agent["goal_decompose"] = false;
    Json settings = {{"agent", agent}};
    if (planner) {
      settings["llm"] = {{"regular",
                          {{"provider", "openai"},
                           {"api_style", "openai"},
                           {"base_url", fake_.base_url() + "/v1"},
                           {"model", "m"}}}};
    }
    write_file(settings_path(), settings.dump());
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
    client_ = std::make_unique<SessionClient>(*daemon_);
    HttpResult registered = client().register_confirming_search_host(risk);
    ASSERT_EQ(registered.status, 200) << registered.body;
  }

  std::filesystem::path settings_path() const { return daemon_->data_dir() / "settings.json"; }

  // Posts a message once the session is idle and waits for the end of its
  // turn: one more `done` event and one more "completed" transition (a
  // resumed run appends none, so the counts of the session differ).
  void run_turn(const std::string& session, const std::string& message) {
    auto counts = [&] {
      size_t done = 0;
      Json events = client().get_json("/api/sessions/" + session + "/events")["events"];
      for (const Json& e : events) {
        done += e.value("type", "") == "done";
      }
      size_t completed = 0;
      for (const std::string& line : client().transitions(session)) {
        completed += line.find(R"("phase":"completed")") != std::string::npos;
      }
      return std::pair(done, completed);
    };
    auto [done, completed] = counts();
    HttpResult posted = client().post_when_idle(session, message);
    ASSERT_EQ(posted.status, 202) << posted.body;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto [now_done, now_completed] = counts();
      if (now_done > done && now_completed > completed) return;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the turn of " << session << " did not end";
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Runs a message whose plan holds the call `call_id`; returns the id of
  // the pending action it left.
  std::string hold(const std::string& session, const std::string& call_id) {
    fake_.enqueue(kOpenAiChatPath, held_step(call_id));
    run_turn(session, "search my memory");
    return client().scalar("SELECT id FROM pending_actions WHERE tool_call_id = '" + call_id + "'");
  }

  // An approval with this JSON body; without one, a request without a
  // Content-Type header.
  HttpResult approve(const std::string& id, const std::string& body = {}) {
    std::string path = "/api/pending/" + id + "/approve";
    if (!body.empty()) return client().call("POST", path, body);
    return http_call("POST", daemon_->base_url() + path, {daemon_->auth_header(), "Content-Type:"});
  }

  std::string status_of(const std::string& id) {
    return client().scalar("SELECT status FROM pending_actions WHERE id = '" + id + "'");
  }

  // The session's stored events without deltas, once it has `dones` `done`
  // events and the action `id` has reached `status`.
  Json settled(const std::string& session, size_t dones, const std::string& id,
               const std::string& status) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      Json events = Json::array();
      size_t done = 0;
      Json stored = client().get_json("/api/sessions/" + session + "/events")["events"];
      for (Json& e : stored) {
        std::string type = e.value("type", "");
        if (type.ends_with("_delta")) continue;
        done += type == "done";
        events.push_back(std::move(e));
      }
      if (done >= dones && status_of(id) == status) return events;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "action " << id << " is " << status_of(id) << "; events " << events;
        return events;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // The stored answer of the call in the session's history.
  std::string tool_answer(const std::string& session, const std::string& call_id) {
    return client().scalar(
        "SELECT group_concat(content_json, '|') FROM messages WHERE role = "
        "'tool' AND session_id = '" +
        session + "' AND tool_call_id = '" + call_id + "'");
  }

  // The journal holds one tool call, the session's approved call, audited
  // as its answer says: allowed, and stopped before it ran.
  void expect_audited_as_not_run(const std::string& session) {
    std::vector<Json> audited = read_json_lines(daemon_->data_dir() / "audit" / "tool_calls.jsonl");
    ASSERT_EQ(audited.size(), 1u);
    EXPECT_EQ(audited[0]["session_id"], session) << audited[0];
    EXPECT_EQ(audited[0]["decision"], "allow") << audited[0];
    EXPECT_EQ(audited[0]["result_status"], "denied") << audited[0];
  }

  // The payloads of the chain's "pending_action_transition" rows, oldest first.
  std::vector<Json> transitions() {
    std::vector<Json> out;
    for (const auto& row : client().rows("SELECT payload_json FROM audit WHERE stream = "
                                         "'pending_action_transition' ORDER BY rowid")) {
      out.push_back(Json::parse(*row[0]));
    }
    return out;
  }
};

TEST_F(ApprovalsTest, AnApprovedCallRunsAndTheRunGoesOn) {
  start();
  std::string id = hold("ap-1", "call_1");
  Json events = client().get_json("/api/sessions/ap-1/events")["events"];
  ASSERT_GE(events.size(), 2u);
  const Json& held = events.end()[-2];
  EXPECT_EQ(held["type"], "tool_pending");
  EXPECT_EQ(held["content"], "awaiting approval for memory__memory_search (memory)");
  EXPECT_EQ(held["status"], "pending");
  EXPECT_EQ(held["provenance"]["decision"], "confirm");
  std::vector<std::string> options;
  for (const Json& o : held["provenance"]["approval_options"]) options.push_back(o["id"]);
  EXPECT_EQ(options, (std::vector<std::string>{"once", "session", "session_all", "always"}));
  EXPECT_EQ(events.back()["status"], "pending");
  EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = 'ap-1'"), "pending");

  Json listed = client().get_json("/api/pending");
  ASSERT_EQ(listed["items"].size(), 1u) << listed;
  EXPECT_EQ(listed["ok"], true);
  EXPECT_EQ(listed["items"][0]["id"], id);
  EXPECT_EQ(listed["items"][0]["source"], "chat");
  EXPECT_EQ(listed["items"][0]["tool_name"], kHeldTool);
  EXPECT_EQ(listed["items"][0]["args"], Json({{"query", "x"}}));

  // Bodies the reader refuses change nothing.
  for (std::string bad : {R"({"approval_scope":"bogus"})", R"({"x":1})"}) {
    HttpResult refused = approve(id, bad);
    EXPECT_EQ(refused.status, 422) << bad;
    EXPECT_EQ(refused.body.rfind("Failed to deserialize the JSON body into the target type", 0), 0u)
        << refused.body;
    EXPECT_EQ(status_of(id), "pending");
  }
  HttpResult wrong_type = http_call("POST", daemon_->base_url() + "/api/pending/" + id + "/approve",
                                    {daemon_->auth_header(), "Content-Type: text/plain"}, "{}");
  EXPECT_EQ(wrong_type.status, 415);
  EXPECT_EQ(status_of(id), "pending");

  fake_.enqueue(kOpenAiChatPath, answer_step("found it"));
  HttpResult approved = approve(id);
  ASSERT_EQ(approved.status, 200) << approved.body;
  Json answer = Json::parse(approved.body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["resumed"], true);
  EXPECT_EQ(answer["item"]["status"], "approved");
  EXPECT_EQ(answer["item"]["id"], id);

  events = settled("ap-1", 2, id, "executed");
  std::vector<std::string> after;
  size_t first = 0;
  while (first < events.size() && events[first]["type"] != "done") ++first;
  for (size_t i = first + 1; i < events.size(); ++i) after.push_back(events[i]["type"]);
  EXPECT_EQ(after, (std::vector<std::string>{"tool_result", "trace", "text", "done"})) << events;
  const Json& result = events[first + 1];
  EXPECT_EQ(result["tool_call_id"], "call_1");
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(events.back()["status"], "completed");
  EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = 'ap-1'"), "completed");
  EXPECT_EQ(client().scalar("SELECT (exec_started_at_ms IS NOT NULL) || (exec_finished_at_ms IS "
                            "NOT NULL) FROM pending_actions WHERE id = '" +
                            id + "'"),
            "11");

  // The model saw the call answered, and the history keeps it.
  std::vector<ReceivedRequest> requests = fake_.requests_to(kOpenAiChatPath);
  ASSERT_EQ(requests.size(), 2u);
  Json sent = requests[1].json()["messages"];
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back()["role"], "tool");
  EXPECT_EQ(sent.back()["tool_call_id"], "call_1");
  EXPECT_EQ(Json::parse(tool_answer("ap-1", "call_1"))["status"], "ok");

  std::vector<std::string> journal = read_lines(daemon_->data_dir() / "audit" / "tool_calls.jsonl");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(Json::parse(journal[0])["tool_name"], "memory_search");
  EXPECT_EQ(Json::parse(journal[0])["source"], "chat");
  std::vector<Json> chain = transitions();
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0], Json({{"connector_id", "memory"},
                            {"id", id},
                            {"session_id", "ap-1"},
                            {"source", "chat"},
                            {"status", "approved"},
                            {"tool_call_id", "call_1"},
                            {"tool_name", kHeldTool}}));

  HttpResult again = approve(id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, kNotFound);
  EXPECT_EQ(client().get_json("/api/pending")["items"], Json::array());
  EXPECT_EQ(client().get_json("/api/audit/chain/verify")["verdict"], "valid");
}

// The run that resumes after an approval, like the one that held the call,
// loads only the last 50 messages of a long session and keeps the older
// ones stored as they were.
TEST_F(ApprovalsTest, AResumedRunKeepsTheMessagesBeforeItsWindow) {
  start();
  client().exec(
      "INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) "
      "VALUES ('ap-long', 'completed', 1, 1)");
  std::string rows;
  for (int seq = 0; seq < 60; ++seq) {
    if (!rows.empty()) rows += ", ";
    rows += "('ap-long', " + std::to_string(seq) + ", '" + (seq % 2 == 0 ? "user" : "assistant") +
            "', 'm" + std::to_string(seq) + "', 1)";
  }
  client().exec("INSERT INTO messages(session_id, seq, role, content_json, ts_ms) VALUES " + rows);
  const std::string listed =
      "SELECT seq, role, content_json, tool_call_id FROM messages WHERE session_id = 'ap-long' "
      "ORDER BY seq";
  auto before = client().rows(listed);

  std::string id = hold("ap-long", "call_l");
  fake_.enqueue(kOpenAiChatPath, answer_step("found it"));
  ASSERT_EQ(approve(id).status, 200);
  settled("ap-long", 2, id, "executed");
  EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = 'ap-long'"), "completed");

  auto after = client().rows(listed);
  ASSERT_EQ(after.size(), 64u);
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(*after[i][0], std::to_string(i));
  EXPECT_EQ(std::vector(after.begin(), after.begin() + 60), before);
  std::vector<std::string> added;
  for (size_t i = 60; i < after.size(); ++i) {
    added.push_back(*after[i][1] + ":" + after[i][3].value_or(after[i][2].value_or("")));
  }
  EXPECT_EQ(added, (std::vector<std::string>{"user:search my memory", "assistant:", "tool:call_l",
                                             "assistant:found it"}));
}

// A rejected call is answered in the history, so the session's next
// message still reaches the model with a history it accepts.
TEST_F(ApprovalsTest, ARejectedCallIsAnsweredAndTheSessionAborted) {
  start();
  std::string id = hold("rej-1", "call_r");
  HttpResult rejected = client().call("POST", "/api/pending/" + id + "/reject");
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  Json answer = Json::parse(rejected.body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["item"]["status"], "rejected");
  Json events = settled("rej-1", 2, id, "rejected");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.end()[-2]["type"], "error");
  EXPECT_EQ(events.end()[-2]["content"], "pending action rejected");
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(events.back()["status"], "aborted");
  EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = 'rej-1'"), "aborted");
  EXPECT_EQ(tool_answer("rej-1", "call_r"),
            R"({"error":"pending action rejected","status":"error"})");
  EXPECT_EQ(transitions().at(0)["status"], "rejected");
  EXPECT_EQ(client().call("POST", "/api/pending/" + id + "/reject").body, kNotFound);
  EXPECT_EQ(approve(id).body, kNotFound);

  fake_.enqueue(kOpenAiChatPath, answer_step("ok then"));
  run_turn("rej-1", "never mind");
  Json sent = fake_.requests_to(kOpenAiChatPath).at(1).json()["messages"];
  std::vector<std::string> roles;
  for (const Json& m : sent) {
    if (m["role"] != "system") roles.push_back(m["role"]);
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "user"}));

  // Aborting a session answers its held calls the same way.
  std::string other = hold("rej-2", "call_a");
  HttpResult aborted = client().call("POST", "/api/sessions/rej-2/abort");
  EXPECT_EQ(Json::parse(aborted.body)["rejected_pending"], 1) << aborted.body;
  EXPECT_EQ(status_of(other), "rejected");
  EXPECT_EQ(tool_answer("rej-2", "call_a"),
            R"({"error":"pending action rejected","status":"error"})");
}

TEST_F(ApprovalsTest, AnApprovalPastTheTimeToLiveExpires) {
  start();
  std::string id = hold("ttl-1", "call_t");
  client().exec("UPDATE pending_actions SET created_at_ms = created_at_ms - 3601000");
  HttpResult expired = approve(id);
  EXPECT_EQ(expired.status, 410);
  Json answer = Json::parse(expired.body);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "pending_expired");
  EXPECT_EQ(answer["item"]["status"], "expired");
  EXPECT_EQ(status_of(id), "expired");
  EXPECT_EQ(transitions().at(0), Json({{"id", id},
                                       {"reason", "ttl_expired"},
                                       {"session_id", "ttl-1"},
                                       {"status", "expired"},
                                       {"tool_name", kHeldTool}}));
  EXPECT_EQ(tool_answer("ttl-1", "call_t"),
            R"({"error":"pending action expired","status":"error"})");
  EXPECT_EQ(approve(id).body, kNotFound);

  // The time-to-live is read afresh: 0 turns expiry off.
  std::string aged = hold("ttl-2", "call_u");
  client().exec("UPDATE pending_actions SET created_at_ms = 1 WHERE id = '" + aged + "'");
  Json settings = Json::parse(read_file(settings_path()));
  settings["agent"]["pending_ttl_seconds"] = 0;
  write_file(settings_path(), settings.dump());
  fake_.enqueue(kOpenAiChatPath, answer_step("done"));
  HttpResult approved = approve(aged);
  EXPECT_EQ(approved.status, 200) << approved.body;
  settled("ttl-2", 2, aged, "executed");
}

TEST_F(ApprovalsTest, ScopesLeaveGrantsAndRules) {
  start();
  // "always": a rule in settings.json, the other keys kept; the next
  // identical call in any session runs without a hold.
  std::string id = hold("sc-1", "call_1");
  fake_.enqueue(kOpenAiChatPath, answer_step("done"));
  ASSERT_EQ(approve(id, R"({"approval_scope":"always"})").status, 200);
  settled("sc-1", 2, id, "executed");
  Json settings = Json::parse(read_file(settings_path()));
  EXPECT_TRUE(settings.contains("llm"));
  EXPECT_EQ(settings["agent"]["goal_decompose"], false);
  EXPECT_EQ(settings["agent"]["permission_allow_rules"],
            Json::parse(R"([{"args_pattern":{"query":"x"},"tool_name":"memory__memory_search"}])"));
  fake_.enqueue(kOpenAiChatPath, held_step("call_2"));
  fake_.enqueue(kOpenAiChatPath, answer_step("done"));
  run_turn("sc-2", "search again");
  Json events = client().get_json("/api/sessions/sc-2/events")["events"];
  EXPECT_EQ(events.back()["status"], "completed") << events;
  EXPECT_EQ(client().scalar("SELECT count(*) FROM pending_actions WHERE session_id = 'sc-2'"), "0");

  // "session": the identical call runs in that session only.
  client().call("DELETE", "/api/rules/memory__memory_search");
  std::string in_session = hold("sc-3", "call_3");
  fake_.enqueue(kOpenAiChatPath, answer_step("done"));
  ASSERT_EQ(approve(in_session, R"({"approval_scope":"session"})").status, 200);
  settled("sc-3", 2, in_session, "executed");
  Json rules = client().get_json("/api/rules");
  EXPECT_EQ(rules["session_rules"], Json::parse(R"([["sc-3",[{"args_pattern":{"query":"x"},)"
                                                R"("tool_name":"memory__memory_search"}]]])"));
  fake_.enqueue(kOpenAiChatPath, held_step("call_4"));
  fake_.enqueue(kOpenAiChatPath, answer_step("done"));
  run_turn("sc-3", "once more");
  EXPECT_EQ(client().scalar("SELECT count(*) FROM pending_actions WHERE session_id = 'sc-3'"), "1");
  hold("sc-4", "call_5");
  EXPECT_EQ(client().scalar("SELECT status FROM pending_actions WHERE tool_call_id = 'call_5'"),
            "pending");

  // "session_all": the session is allowed everything.
  std::string all = client().scalar("SELECT id FROM pending_actions WHERE tool_call_id = 'call_5'");
  fake_.enqueue(kOpenAiChatPath, answer_step("done"));
  ASSERT_EQ(approve(all, R"({"approval_scope":"session_all"})").status, 200);
  settled("sc-4", 2, all, "executed");
  EXPECT_EQ(client().get_json("/api/rules")["session_allow_all"], Json::array({"sc-4"}));

  // A settings file that does not read is left as it is, and so is the
  // call: an approval and its rule are stored both or neither. The call
  // still waits, and is approved once the file reads again.
  std::string held = hold("sc-5", "call_6");
  const std::string readable = read_file(settings_path());
  write_file(settings_path(), "{\"llm\":");
  HttpResult refused = approve(held, R"({"approval_scope":"always"})");
  ASSERT_EQ(refused.status, 500);
  Json told = Json::parse(refused.body);
  EXPECT_EQ(told["ok"], false);
  EXPECT_FALSE(told.contains("resumed")) << refused.body;
  EXPECT_TRUE(
      told["error"].get<std::string>().starts_with("the approval's rule could not be saved: "))
      << refused.body;
  EXPECT_EQ(status_of(held), "pending");
  EXPECT_EQ(read_file(settings_path()), "{\"llm\":");
  EXPECT_NE(daemon_->stdout_text().find("failed to persist always approval allow rule"),
            std::string::npos);
  write_file(settings_path(), readable);
  fake_.enqueue(kOpenAiChatPath, answer_step("done"));
  ASSERT_EQ(approve(held, R"({"approval_scope":"always"})").status, 200);
  settled("sc-5", 2, held, "executed");
  EXPECT_EQ(Json::parse(read_file(settings_path()))["agent"]["permission_allow_rules"].size(), 1u);
}

TEST_F(ApprovalsTest, ATradingCallIsApprovedOnceOnly) {
  start(true, "trading_denied");
  std::string id = hold("tr-1", "call_1");
  Json events = client().get_json("/api/sessions/tr-1/events")["events"];
  std::vector<std::string> options;
  for (const Json& o : events.end()[-2]["provenance"]["approval_options"]) {
    options.push_back(o["id"]);
  }
  EXPECT_EQ(options, (std::vector<std::string>{"once", "session"}));
  std::string before = read_file(settings_path());
  fake_.enqueue(kOpenAiChatPath, answer_step("done"));
  ASSERT_EQ(approve(id, R"({"approval_scope":"always"})").status, 200);
  settled("tr-1", 2, id, "executed");

  std::string next = hold("tr-1", "call_2");
  fake_.enqueue(kOpenAiChatPath, answer_step("done"));
  ASSERT_EQ(approve(next, R"({"approval_scope":"session"})").status, 200);
  settled("tr-1", 4, next, "executed");
  std::string last = hold("tr-1", "call_3");
  fake_.enqueue(kOpenAiChatPath, answer_step("done"));
  ASSERT_EQ(approve(last, R"({"approval_scope":"session_all"})").status, 200);
  settled("tr-1", 6, last, "executed");

  EXPECT_EQ(read_file(settings_path()), before);
  Json rules = client().get_json("/api/rules");
  EXPECT_EQ(rules["session_rules"], Json::array());
  EXPECT_EQ(rules["session_allow_all"], Json::array());
}

// A message posted while a call waits ends that wait: the call is rejected
// and answered in the message's commit, and approving it afterwards is
// refused with the reason.
TEST_F(ApprovalsTest, AMessageEndsTheWaitOfAHeldCall) {
  start();
  std::string id = hold("busy-1", "call_1");
  size_t before = fake_.requests().size();
  fake_.enqueue(kOpenAiChatPath, answer_step("late").after(30s));
  HttpResult posted = client().post_when_idle("busy-1", "meanwhile");
  ASSERT_EQ(posted.status, 202) << posted.body;
  ASSERT_TRUE(fake_.wait_for_requests(before + 1, 10s));

  HttpResult refused = approve(id);
  EXPECT_EQ(refused.status, 404);
  Json answer = Json::parse(refused.body);
  EXPECT_EQ(answer["error"], "pending action rejected: a new message was posted to the session");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(status_of(id), "rejected");
  std::vector<Json> chain = transitions();
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0], Json({{"id", id},
                            {"reason", "superseded_by_message"},
                            {"session_id", "busy-1"},
                            {"status", "rejected"},
                            {"tool_name", kHeldTool}}));
  EXPECT_EQ(client().get_json("/api/pending")["items"].size(), 0u);
  client().call("POST", "/api/sessions/busy-1/abort");
}

TEST_F(ApprovalsTest, TheKillSwitchOrphansTheActionAnAbortAfterItsCallDoesNot) {
  start();
  std::string id = hold("ks-1", "call_1");
  ASSERT_EQ(client().call("POST", "/api/kill_switch", "{}").status, 200);
  HttpResult approved = approve(id);
  EXPECT_EQ(approved.status, 200) << approved.body;
  Json events = settled("ks-1", 2, id, "orphaned");
  EXPECT_EQ(events.back()["status"], "aborted");
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.end()[-4]["type"], "tool_pending");  // nothing ran in between
  EXPECT_EQ(events.end()[-3]["status"], "pending");
  EXPECT_EQ(events.end()[-2]["content"], "kill switch engaged");
  EXPECT_EQ(tool_answer("ks-1", "call_1"),
            R"({"error":"resume interrupted: kill switch engaged","status":"error"})");
  expect_audited_as_not_run("ks-1");
  ASSERT_EQ(client().call("DELETE", "/api/kill_switch").status, 200);

  // An abort while the resumed loop waits for the model.
  std::string held = hold("ab-1", "call_2");
  size_t before = fake_.requests().size();
  fake_.enqueue(kOpenAiChatPath, answer_step("late").after(30s));
  ASSERT_EQ(approve(held).status, 200);
  ASSERT_TRUE(fake_.wait_for_requests(before + 1, 10s));
  HttpResult aborted = client().call("POST", "/api/sessions/ab-1/abort");
  EXPECT_EQ(Json::parse(aborted.body)["cancelled_running"], true) << aborted.body;
  // The call ran before the abort: the action stays executed and the
  // history keeps its real result, so a later run does not repeat it.
  events = settled("ab-1", 2, held, "executed");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.end()[-3]["type"], "tool_result");
  EXPECT_EQ(events.end()[-2]["type"], "error");
  // The abort stores the run's end itself: the resume it ended adds none.
  EXPECT_EQ(events.end()[-2]["content"], "session aborted");
  EXPECT_EQ(events.back()["status"], "aborted");
  EXPECT_EQ(tool_answer("ab-1", "call_2"), R"({"result":{"hits":[],"ok":true},"status":"ok"})");
}

// While the kill switch is armed a run asks no model and does no other work
// first: a message's run (agentic or a single planned call, whose runtime
// context would otherwise show in a trace) and the resume of an approval
// each end with the `error` naming the switch and its reason, then `done`
// "aborted".
TEST_F(ApprovalsTest, ARunWhileTheSwitchIsArmedNamesItAndAsksNoModel) {
  struct Row {
    const char* name;
    bool agentic;
    bool resume;
  };
  const Json snapshot = {{"host_id", "desk"},
                         {"active_surface", "chart"},
                         {"focused_symbols", {"AAPL"}},
                         {"summary", "a daily chart"}};
  for (const Row& row : {Row{"agentic chat", true, false}, Row{"single-call chat", false, false},
                         Row{"resume", true, true}}) {
    SCOPED_TRACE(row.name);
    start(true, "read", {{"agentic_loop", row.agentic}});
    if (HasFatalFailure()) return;
    const std::string s = "armed-1";
    std::string held;
    if (row.resume) held = hold(s, "call_armed");
    HttpResult armed = client().call("POST", "/api/kill_switch", R"({"reason":"maintenance"})");
    ASSERT_EQ(armed.status, 200) << armed.body;
    const size_t asked = fake_.requests_to(kOpenAiChatPath).size();
    const size_t stored_before =
        client().get_json("/api/sessions/" + s + "/events")["events"].size();

    Json events;
    if (row.resume) {
      HttpResult approved = approve(held);
      ASSERT_EQ(approved.status, 200) << approved.body;
      EXPECT_EQ(Json::parse(approved.body)["resumed"], true) << approved.body;
      events = settled(s, 2, held, "orphaned");
      EXPECT_EQ(tool_answer(s, "call_armed"),
                R"({"error":"resume interrupted: kill switch engaged","status":"error"})");
    } else {
      Json body = {{"message", "what does the chart show"}, {"workspace_snapshot", snapshot}};
      HttpResult posted = client().call("POST", "/api/sessions/" + s + "/messages", body.dump());
      ASSERT_EQ(posted.status, 202) << posted.body;
      events = Json::array();
      for (Json& e : client().events_after_runs(s, 1)) {
        if (!e.value("type", "").ends_with("_delta")) events.push_back(std::move(e));
      }
    }
    // What this run stored, and nothing else.
    std::vector<Json> run(events.begin() + static_cast<std::ptrdiff_t>(stored_before),
                          events.end());
    ASSERT_EQ(types(run), (std::vector<std::string>{"error", "done"})) << events;
    EXPECT_EQ(run[0]["content"], "kill switch engaged: maintenance");
    EXPECT_EQ(run[1]["status"], "aborted");
    EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = '" + s + "'"), "aborted");
    EXPECT_EQ(fake_.requests_to(kOpenAiChatPath).size(), asked);
    // No work of the run was recorded: no received message, and no tool
    // call but the approved one, which did not run.
    if (row.resume) {
      expect_audited_as_not_run(s);
    } else {
      EXPECT_FALSE(std::filesystem::exists(daemon_->data_dir() / "audit" / "tool_calls.jsonl"));
    }
    if (!row.resume) {
      for (const std::string& line : client().transitions(s)) {
        EXPECT_EQ(line.find("message_received"), std::string::npos) << line;
      }
    }
    ASSERT_EQ(client().call("DELETE", "/api/kill_switch").status, 200);
  }
}

// Without a planner the approved call runs and the run ends there; of two
// approvals of one action at once exactly one wins.
TEST_F(ApprovalsTest, WithoutAPlannerTheCallStillRuns) {
  start(false);
  auto seed = [&](const std::string& session, const std::string& id) {
    client().exec("INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) VALUES ('" +
                  session + "', 'pending', 1, 1)");
    client().exec(
        "INSERT INTO messages(session_id, seq, role, content_json, ts_ms, tool_use_blocks_json) "
        "VALUES ('" +
        session + "', 0, 'user', 'search', 1, NULL), ('" + session +
        "', 1, 'assistant', '', 1, "
        "'[{\"id\":\"call_" +
        id + "\",\"input\":{\"query\":\"x\"},\"name\":\"memory__memory_search\",\"type\":" +
        "\"tool_use\"}]')");
    client().exec(
        "INSERT INTO pending_actions(id, session_id, tool_call_id, connector_id, tool_name, "
        "capability_json, args_json, source, status, created_at_ms, updated_at_ms) VALUES ('" +
        id + "', '" + session + "', 'call_" + id +
        "', 'memory', 'memory__memory_search', "
        "'{\"connector_id\":\"memory\",\"decision\":\"confirm\",\"execution_class\":"
        "\"connector_owned\",\"execution_policy\":\"confirm\",\"risk\":\"read\"}', "
        "'{\"query\":\"x\"}', 'chat', 'pending', strftime('%s','now') * 1000, 1)");
  };
  seed("np-1", "p1");
  HttpResult approved = approve("p1");
  ASSERT_EQ(approved.status, 200) << approved.body;
  Json events = settled("np-1", 1, "p1", "executed");
  EXPECT_EQ(types(events), (std::vector<std::string>{"tool_result", "done"}));
  EXPECT_EQ(events[0]["status"], "ok");
  EXPECT_EQ(events[1]["status"], "completed");
  EXPECT_EQ(client().scalar("SELECT group_concat(role) FROM messages WHERE session_id = 'np-1'"),
            "user,assistant,tool");
  EXPECT_EQ(Json::parse(tool_answer("np-1", "call_p1"))["status"], "ok");
  EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = 'np-1'"), "completed");

  seed("np-2", "p2");
  auto race = [&] { return approve("p2").status; };
  std::future<long> first = std::async(std::launch::async, race);
  std::future<long> second = std::async(std::launch::async, race);
  std::vector<long> answers = {first.get(), second.get()};
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<long>{200, 404}));
  settled("np-2", 1, "p2", "executed");
  EXPECT_EQ(read_lines(daemon_->data_dir() / "audit" / "tool_calls.jsonl").size(), 2u);
}

// Two clients stop one held call at the same instant (a double click, a
// reject beside an abort): the session's wait gets one ending, whichever
// comes first; the other stop stores nothing more.
TEST_F(ApprovalsTest, TwoStopsOfOneHeldCallAtOnceStoreOneEnding) {
  start();
  struct Case {
    std::string name;
    std::string second;  // the path of the stop sent beside the reject
  };
  const Case cases[] = {{"reject + reject", "/api/pending/{id}/reject"},
                        {"reject + abort", "/api/sessions/{session}/abort"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::string session = "twice-" + std::to_string(&c - cases) + "-" + std::to_string(attempt);
      std::string id =
          hold(session, "call_" + std::to_string(&c - cases) + std::to_string(attempt));
      std::string second = c.second;
      second.replace(second.find('{'), second.find('}') - second.find('{') + 1,
                     second.find("{id}") != std::string::npos ? id : session);
      auto send = [&](const std::string& path) { return client().call("POST", path).status; };
      std::future<long> first =
          std::async(std::launch::async, send, "/api/pending/" + id + "/reject");
      std::future<long> other = std::async(std::launch::async, send, second);
      long first_status = first.get();
      long other_status = other.get();
      EXPECT_TRUE(first_status == 200 || first_status == 404) << first_status;
      EXPECT_TRUE(other_status == 200 || other_status == 404) << other_status;
      // Of two rejects, one decides; an abort is answered 200 either way.
      if (c.second.find("{id}") != std::string::npos) {
        EXPECT_EQ(first_status + other_status, 604);
      }
      Json events = settled(session, 2, id, "rejected");
      std::vector<std::string> kinds = types(events);
      EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "done"), 2) << events;
      EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "error"), 1) << events;
      EXPECT_EQ(events.back()["status"], "aborted");
      EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = '" + session + "'"),
                "aborted");
    }
  }
}

}  // namespace
}  // namespace korvend::testing
