#include "tests/workout/workout.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "tests/support/sse_client.hpp"
#include "tests/workout/invariants.hpp"

namespace korvend::testing::workout {

using namespace std::chrono_literals;

Workout::Workout(uint64_t seed, bool verbose) : seed_(seed), verbose_(verbose) {
  state_.seed = seed;
  // A provider takes its time to refuse too: the run stays in flight.
  fake_.refuse_unanswered_tool_calls(true, 400ms);
  fake_.set_responder(kOpenAiChatPath, [this](const ReceivedRequest& r) {
    return std::optional<FakeAnswer>(model_answer(state_, r));
  });
  for (int i = 0; i < kSessions; ++i) {
    std::string id = "w" + std::to_string(seed % 100000) + "-s" + std::to_string(i);
    pool_.push_back(id);
    key_[id] = id;
  }
}

Workout::~Workout() {
  if (daemon_) daemon_->kill();
  // Their calls end once the daemon is gone.
  for (std::thread& t : background_) t.join();
}

std::optional<std::string> Workout::run(const std::vector<Step>& steps) {
  if (auto v = start_daemon(true)) return v;
  std::vector<std::string> all;
  std::set<std::string> seen;
  auto gather = [&](Found& found, const std::string& where) {
    for (std::string& v : found) {
      if (seen.insert(v).second) all.push_back(v + " (" + where + ")");
    }
  };
  auto joined = [&] {
    std::string out = all.front();
    for (size_t i = 1; i < all.size(); ++i) out += "\n  also: " + all[i];
    return out;
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    if (verbose_) std::fprintf(stderr, "step %zu: %s\n", i, format_step(steps[i]).c_str());
    Found found;
    auto began = Clock::now();
    do_step(steps[i], found);
    auto stepped = Clock::now();
    check_all(found, true);
    if (verbose_) {
      auto ms = [](auto d) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      };
      std::fprintf(stderr, "step %zu took %ld ms, its checks %ld ms\n", i, ms(stepped - began),
                   ms(Clock::now() - stepped));
    }
    gather(found, "at step " + std::to_string(i));
    if (!all.empty() && !verbose_) return joined();
  }
  // A last look once the runs had time to end.
  std::this_thread::sleep_for(1500ms);
  Found found;
  check_all(found, true);
  gather(found, "after the last step");
  dump_events();
  if (!all.empty()) return joined();
  return std::nullopt;
}

void Workout::dump_events() const {
  if (!verbose_) return;
  for (const auto& row : reader_.query("SELECT session_id, seq, event_json FROM session_events "
                                       "ORDER BY session_id, seq")) {
    std::fprintf(stderr, "  event %s %s %s\n", row[0].value_or("").c_str(),
                 row[1].value_or("").c_str(), row[2].value_or("").substr(0, 200).c_str());
  }
}

// ---- the daemon

std::optional<std::string> Workout::start_daemon(bool first, bool fault_at_start) {
  if (first) {
    daemon_ = std::make_unique<DaemonProcess>(
        DaemonOptions{{{"KORVEND_WORKOUT_FAULT_FILE", (fault_dir_ / "fault").string()}}});
    // Its first start makes the data folder; the settings go in before the next.
    daemon_->wait_ready();
    daemon_->kill();
    Json agent = {{"goal_decompose", false},
                  {"memory_context_limit", 0},
                  {"pending_ttl_seconds", kTtlSeconds},
                  {"host_tool_timeout_ms", kHostTimeoutMs}};
    // One seed in four grades each message with a triage model first.
    if (seed_ % 4 == 3) agent["triage_model"] = kTriageModel;
    Json settings = {{"llm",
                      {{"regular",
                        {{"provider", "openai"},
                         {"api_style", "openai"},
                         {"base_url", fake_.base_url() + "/v1"},
                         {"model", "m"}}}}},
                     {"agent", agent}};
    write_file(daemon_->data_dir() / "settings.json", settings.dump());
    install_research_plugin();
  }
  // A fault written for this start meets start-up's writes.
  if (!fault_at_start) std::filesystem::remove(fault_dir_ / "fault");
  daemon_->start();
  if (!daemon_->wait_ready()) {
    return "start-up: the daemon did not come up: " + daemon_->stderr_text();
  }
  hosts_.clear();
  return register_host(kHost);
}

std::optional<std::string> Workout::register_host(const std::string& id) {
  Json capability = {{"id", "memory.confirm"},
                     {"tool_name", "memory_search"},
                     {"description", "search with a confirmation"},
                     {"schema", Json::object()},
                     {"risk", "read"},
                     {"surface", {"host"}},
                     {"execution_policy", "confirm"},
                     {"execution_class", "connector_owned"},
                     {"connector_id", "memory"}};
  Json registration = {{"host_id", id},
                       {"device_label", "Desk " + id},
                       {"capabilities", {kHostTool}},
                       {"custom_capabilities", {capability}}};
  HttpResult r = reader_.call("POST", "/api/hosts/register", registration.dump());
  if (r.status != 200) return "start-up: host " + id + " could not register: " + r.body;
  if (id != kIdleHost) hosts_.insert(id);
  return std::nullopt;
}

std::string Workout::key(const std::string& session) const {
  auto it = key_.find(session);
  return it == key_.end() ? session : it->second;
}

void Workout::licence(const std::string& session, bool run) {
  ledger_.licences[session].push_back({now_ms(), run});
  if (run) ledger_.aborted_at.erase(session);
  // A session that stored no `done` since the switch was armed had no run
  // going then (its last run's close was not stored, a store fault): the
  // `done` of the run started now is not one the switch cancelled.
  auto armed = ledger_.cancelled_by_switch.find(session);
  if (run && armed != ledger_.cancelled_by_switch.end() &&
      !reader_.done_after(session, armed->second.seq)) {
    ledger_.cancelled_by_switch.erase(armed);
  }
}

void Workout::started(const std::string& key, const std::string& what, int64_t sent_ms) {
  if (ledger_.armed_answered_ms != 0 && sent_ms >= ledger_.armed_answered_ms) {
    ledger_.armed_starts.push_back({key, what, sent_ms, INT64_MAX});
  }
}

std::optional<Json> Workout::pending_of(const std::string& session, int index) {
  HttpResult r = reader_.call("GET", "/api/pending");
  Json items = Reader::json_of(r).value("items", Json::array());
  if (!items.is_array() || items.empty()) return std::nullopt;
  std::vector<Json> mine;
  for (const Json& item : items) {
    if (item.value("session_id", "") == session) mine.push_back(item);
  }
  if (!mine.empty()) return mine[index % mine.size()];
  return items[index % items.size()];
}

std::optional<Json> Workout::held_of(const std::string& session, int index, Found& found) {
  if (std::optional<Json> item = pending_of(session, index)) return item;
  // Up to three messages, each followed until its run holds a call or ends;
  // a session that refuses messages (a deleted one) has none to give.
  auto until = Clock::now() + 2500ms;
  for (int tries = 0; tries < 3 && Clock::now() < until; ++tries) {
    int64_t sent = now_ms();
    if (post(session, found) == 404) return std::nullopt;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      HttpResult r = reader_.call("GET", "/api/pending");
      for (const Json& item : Reader::json_of(r).value("items", Json::array())) {
        if (item.value("session_id", "") == session) return item;
      }
      auto last = reader_.query(
          "SELECT json_extract(event_json, '$.type'), ts_ms FROM session_events WHERE "
          "session_id = " +
          Reader::quoted(session) + " ORDER BY seq DESC LIMIT 1");
      if (last.empty() || last[0][0].value_or("") != "done" ||
          std::stoll(last[0][1].value_or("0")) < sent) {
        continue;
      }
      break;  // its run ended without holding a call
    }
  }
  return std::nullopt;
}

// ---- the steps

void Workout::do_step(const Step& s, Found& found) {
  if (is_together(s)) {
    together(s, found);
  } else if (s.kind == "post") {
    post(session(s.a), found);
  } else if (s.kind == "approve") {
    approve(s, found);
  } else if (s.kind == "reject") {
    reject(s, found);
  } else if (s.kind == "expire") {
    expire(s, found);
  } else if (s.kind == "quick") {
    quick(session(s.a), "once", found);
  } else if (s.kind == "abort") {
    abort(session(s.a), found);
  } else if (s.kind == "delete") {
    remove(session(s.a), found);
  } else if (s.kind == "delete_all") {
    remove_all(found);
  } else if (s.kind == "arm") {
    arm(true, found);
  } else if (s.kind == "disarm") {
    arm(false, found);
  } else if (s.kind == "fire") {
    fire();
  } else if (s.kind == "scenario") {
    scenario(s.a % 2 == 1);
  } else if (s.kind == "own") {
    own_session(s.a, found);
  } else if (s.kind == "register") {
    registration(s.a, found);
  } else if (s.kind == "host") {
    host_result(s, found);
  } else if (s.kind == "kill") {
    restart(found);
  } else if (s.kind == "restart_fault") {
    restart(found, &s);
  } else if (s.kind == "research") {
    research(found);
  } else if (s.kind == "subagent") {
    subagent(found);
  } else if (s.kind == "fault") {
    fault(s);
  } else if (s.kind == "slow") {
    slow_disk(s.a);
  } else if (s.kind == "wait") {
    std::this_thread::sleep_for(std::chrono::milliseconds(s.a));
  }
}

long Workout::post(const std::string& id, Found& found) {
  std::string text = "[k=" + key(id) + "] message " + std::to_string(++messages_sent_);
  // A scenario turn that ran out of time dropped its model request before
  // it closed, but the model, which answers it close to that limit, only
  // learns so when it writes: that request is over for the session.
  if (key(id).starts_with("scn-") && timed_out_last(id)) state_.end_runs(key(id));
  int64_t sent = now_ms();
  HttpResult r =
      reader_.call("POST", "/api/sessions/" + id + "/messages", Json{{"message", text}}.dump());
  after_post(id, text, sent, r, found);
  return r.status;
}

void Workout::after_post(const std::string& id, const std::string& text, int64_t sent,
                         const HttpResult& r, Found& found, bool look) {
  if (r.status != 202) return;
  licence(id, true);
  started(key(id), "a message to " + id, sent);
  ledger_.deleted_at.erase(id);
  ledger_.acked_messages.push_back({id, text});
  if (look && reader_.stored_message_count(id, text) == 0) {
    found.push_back("acked-stored: message '" + text + "' to " + id +
                    " was answered 202 but is not stored");
  }
}

// Whether the session's last stored events are the `error` "turn timeout"
// and the `done` of a scenario turn that ran out of time.
bool Workout::timed_out_last(const std::string& id) const {
  auto rows = reader_.query(
      "SELECT json_extract(event_json, '$.type'), json_extract(event_json, '$.content') FROM "
      "session_events WHERE session_id = " +
      Reader::quoted(id) + " ORDER BY seq DESC LIMIT 2");
  return rows.size() == 2 && rows[0][0].value_or("") == "done" &&
         rows[1][1].value_or("") == "turn timeout";
}

void Workout::approve(const Step& s, Found& found) {
  std::optional<Json> item = pending_of(session(s.a), s.b + s.a);
  if (!item) return;
  int64_t sent = now_ms();
  HttpResult r = reader_.call("POST", "/api/pending/" + item->value("id", "") + "/approve",
                              Json{{"approval_scope", kScopes[s.b % 4]}}.dump());
  after_approve(*item, sent, r, true, found);
}

bool Workout::after_approve(const Json& item, int64_t sent, const HttpResult& r, bool lone,
                            Found& found) {
  std::string action = item.value("id", "");
  std::string owner = item.value("session_id", "");
  int64_t created = item.value("created_at_ms", int64_t{0});
  if (r.status == 200) {
    licence(owner, true);
    started(key(owner), "the approval of " + action, sent);
    ledger_.approved.insert(action);
    check_expiry(action, owner, sent - created, kTtlSeconds * 1000, found);
    std::optional<std::string> status = reader_.action_status(action);
    if (!status || *status == "pending" || *status == "rejected" || *status == "expired") {
      found.push_back("acked-stored: approval of " + action + " answered 200 but its status is " +
                      status.value_or("missing"));
    }
    return true;
  }
  if (r.status == 410) {
    licence(owner, false);
    return true;
  }
  if (r.status == 409 && lone) {
    ledger_.lone_busy.push_back(
        "the approval of held call " + action + " of session " + owner +
        ", which raced no other decision or message, was answered 409: " + r.body.substr(0, 200));
  }
  return false;
}

void Workout::reject(const Step& s, Found& found) {
  std::optional<Json> item = pending_of(session(s.a), s.a);
  if (!item) return;
  HttpResult r = reader_.call("POST", "/api/pending/" + item->value("id", "") + "/reject", "{}");
  after_reject(*item, r, found);
}

bool Workout::after_reject(const Json& item, const HttpResult& r, Found& found) {
  if (r.status != 200) return false;
  std::string action = item.value("id", "");
  licence(item.value("session_id", ""), false);
  ledger_.rejected.insert(action);
  std::optional<std::string> status = reader_.action_status(action);
  if (status != "rejected") {
    found.push_back("acked-stored: reject of " + action + " answered 200 but its status is " +
                    status.value_or("missing"));
  }
  return true;
}

void Workout::expire(const Step& s, Found& found) {
  std::optional<Json> item = pending_of(session(s.a), s.a);
  if (!item) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(kTtlSeconds * 1000 + 300));
  int64_t sent = now_ms();
  HttpResult r = reader_.call("POST", "/api/pending/" + item->value("id", "") + "/approve",
                              Json{{"approval_scope", "once"}}.dump());
  after_approve(*item, sent, r, true, found);
}

// A message, then the approval of the call it holds as soon as the pending
// route lists it, as a client that approves on `tool_pending` does.
void Workout::quick(const std::string& id, const std::string& scope, Found& found) {
  post(id, found);
  auto until = Clock::now() + 4s;
  while (Clock::now() < until) {
    HttpResult r = reader_.call("GET", "/api/pending");
    for (const Json& item : Reader::json_of(r).value("items", Json::array())) {
      if (item.value("session_id", "") != id) continue;
      int64_t sent = now_ms();
      HttpResult answer = reader_.call("POST", "/api/pending/" + item.value("id", "") + "/approve",
                                       Json{{"approval_scope", scope}}.dump());
      after_approve(item, sent, answer, true, found);
      return;
    }
    std::this_thread::sleep_for(2ms);
  }
}

void Workout::abort(const std::string& id, Found& found) {
  HttpResult r = reader_.call("POST", "/api/sessions/" + id + "/abort", "{}");
  after_abort(id, r, found);
}

void Workout::after_abort(const std::string& id, const HttpResult& r, Found& found) {
  state_.end_runs(key(id));
  if (r.status != 200) return;
  licence(id, false);
  ledger_.aborted_at[id] = now_ms();
  // Aborting a session that is not stored (a deleted one included) stores
  // it as aborted.
  ledger_.deleted_at.erase(id);
  poll_host(found);
}

void Workout::remove(const std::string& id, Found& found) {
  HttpResult r = reader_.call("DELETE", "/api/sessions/" + id);
  after_remove(id, r, found);
}

void Workout::after_remove(const std::string& id, const HttpResult& r, Found& found) {
  state_.end_runs(key(id));
  if (r.status != 200 || !Reader::json_of(r).value("deleted", false)) return;
  forget(id);
  if (reader_.session_rows(id) != 0) {
    found.push_back("acked-stored: delete of " + id + " answered 200 but its row is stored");
  }
  poll_host(found);
}

void Workout::forget(const std::string& id) {
  ledger_.deleted_at[id] = now_ms();
  ledger_.cancelled_by_switch.erase(id);
  ledger_.aborted_at.erase(id);
  std::erase_if(ledger_.acked_messages, [&](const auto& m) { return m.first == id; });
}

void Workout::remove_all(Found& found) {
  HttpResult r = reader_.call("DELETE", "/api/sessions");
  after_remove_all(r, found);
}

void Workout::after_remove_all(const HttpResult& r, Found& found) {
  state_.end_all_runs();
  if (r.status != 200) return;
  for (const std::string& id : pool_) {
    // A loop run's session may have no row yet; it is kept all the same.
    if (!loop_sessions_.contains(id) && reader_.session_rows(id) == 0) forget(id);
  }
  poll_host(found);
}

// The sessions whose run is going (their last stored event is not a `done`,
// or a loop run names them), how far their events went, and whether the run
// was past its last model answer.
std::map<std::string, Ledger::Armed> Workout::going() {
  std::map<std::string, int64_t> running;
  for (const auto& row : reader_.query(
           "SELECT e.session_id, e.seq FROM session_events e WHERE e.seq = (SELECT MAX(x.seq) "
           "FROM session_events x WHERE x.session_id = e.session_id) AND "
           "json_extract(e.event_json, '$.type') != 'done'")) {
    running[row[0].value_or("")] = std::stoll(row[1].value_or("0"));
  }
  // Loop runs going may have stored nothing yet.
  for (const Json& run :
       Reader::json_of(reader_.call("GET", "/api/loop/runs")).value("items", Json::array())) {
    std::string id = run.value("session_id", "");
    if (run.value("status", "") != "running" || id.empty() || running.contains(id)) continue;
    auto last =
        reader_.query("SELECT COALESCE(MAX(seq), 0) FROM session_events WHERE session_id = " +
                      Reader::quoted(id));
    running[id] = last.empty() ? 0 : std::stoll(last[0][0].value_or("0"));
  }
  std::map<std::string, Ledger::Armed> out;
  const int64_t now = now_ms();
  for (const auto& [id, seq] : running) {
    auto last_done =
        reader_.query("SELECT COALESCE(MAX(ts_ms), 0) FROM session_events WHERE session_id = " +
                      Reader::quoted(id) + " AND seq <= " + std::to_string(seq) +
                      " AND json_extract(event_json, '$.type') = 'done'");
    int64_t done_at = last_done.empty() ? 0 : std::stoll(last_done[0][0].value_or("0"));
    std::optional<AnswerNote> note = state_.last_answer_of(key(id));
    // The run's own last answer, fully sent, and not a call it still waits on.
    bool closing = note && note->arrived_ms >= done_at && note->ends_at_ms <= now &&
                   note->kind != AnswerNote::kHostCall;
    out[id] = {seq, 0, closing};
  }
  return out;
}

void Workout::arm(bool on, Found& found) {
  std::map<std::string, Ledger::Armed> running;
  if (on) {
    running = going();
  } else {
    state_.set_armed(false);
    for (Ledger::ArmedStart& s : ledger_.armed_starts) s.until_ms = std::min(s.until_ms, now_ms());
    ledger_.armed_answered_ms = 0;
  }
  HttpResult r = on ? reader_.call("POST", "/api/kill_switch", Json{{"reason", "workout"}}.dump())
                    : reader_.call("DELETE", "/api/kill_switch");
  if (on) {
    after_arm(true, running, r);
  } else if (r.status == 200) {
    ledger_.armed = false;
  }
  (void)found;
}

void Workout::after_arm(bool on, const std::map<std::string, Ledger::Armed>& running,
                        const HttpResult& r) {
  if (!on) return;
  state_.end_all_runs();
  // Armed in memory even when its answer is not 200.
  state_.set_armed(true);
  if (r.status != 200) return;
  ledger_.armed = true;
  ledger_.armed_answered_ms = now_ms();
  Json state = Reader::json_of(reader_.call("GET", "/api/kill_switch"));
  const std::size_t arming = ledger_.armings.size();
  ledger_.armings.push_back({state["state"].value("armed_at_ms", int64_t{0})});
  for (auto [id, armed] : running) {
    armed.arming = arming;
    ledger_.cancelled_by_switch[id] = armed;
  }
}

std::string Workout::make_trigger() {
  std::string label = "loop-" + std::to_string(++loops_);
  HttpResult created = reader_.call("POST", "/api/loop/triggers",
                                    Json{{"label", label},
                                         {"prompt", "[k=" + label + "] watch the market"},
                                         {"schedule", {{"kind", "manual"}}}}
                                        .dump());
  if (created.status != 200) return "";
  return Reader::json_of(created)["trigger"].value("id", "");
}

void Workout::fire() {
  std::string trigger = make_trigger();
  if (trigger.empty()) return;
  std::string label = "loop-" + std::to_string(loops_);
  started(label, "a loop run", now_ms());
  if (reader_.call("POST", "/api/loop/triggers/" + trigger + "/fire", "{}").status != 200) return;
  join_pool_from_trigger(trigger, label);
}

// The session of the trigger's run joins the pool once the run names it.
void Workout::join_pool_from_trigger(const std::string& trigger, const std::string& label) {
  auto until = Clock::now() + 1s;
  while (Clock::now() < until) {
    Json runs =
        Reader::json_of(reader_.call("GET", "/api/loop/runs")).value("items", Json::array());
    for (const Json& run : runs) {
      if (run.value("trigger_id", "") == trigger && run.value("session_id", "") != "") {
        std::string id = run["session_id"];
        pool_.push_back(id);
        key_[id] = label;
        loop_sessions_.insert(id);
        return;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
}

// A scenario case; a judged one carries a rubric, which the judge (the
// model, asked after the turn) grades.
void Workout::scenario(bool judged) {
  std::string label = "scn-" + std::to_string(++scenarios_);
  started(label, "a scenario run", now_ms());
  std::set<std::string> before = scenario_sessions();
  Json scenario_case = {{"case_id", label},
                        {"timeout_secs", 1},
                        {"min_score", 0},
                        {"turns", {{{"prompt", "[k=" + label + "] check the book"}}}}};
  if (judged) scenario_case["answer_rubric"] = "Names the book";
  Json suite = {{"suite_id", label}, {"cases", {scenario_case}}};
  HttpResult r = reader_.call("POST", "/api/evals/scenarios/run", Json{{"suite", suite}}.dump());
  if (r.status != 202) return;
  auto until = Clock::now() + 1s;
  while (Clock::now() < until) {
    for (const std::string& id : scenario_sessions()) {
      if (!before.contains(id)) {
        pool_.push_back(id);
        key_[id] = label;
        return;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::set<std::string> Workout::scenario_sessions() const {
  std::set<std::string> out;
  for (const auto& row : reader_.query("SELECT id FROM sessions WHERE id LIKE 'eval_scn_%'")) {
    if (row[0]) out.insert(*row[0]);
  }
  return out;
}

// A session made for the second host (when it is registered), which joins
// the pool and gets a message.
void Workout::own_session(int index, Found& found) {
  if (!hosts_.contains(kSecondHost)) return;
  HttpResult r = reader_.call("POST", "/api/sessions", Json{{"host_id", kSecondHost}}.dump());
  if (r.status != 200) return;
  std::string id = Reader::json_of(r).value("session_id", "");
  if (id.empty()) return;
  pool_.push_back(id);
  key_[id] = "own-" + std::to_string(++owned_) + "-" + std::to_string(index);
  post(id, found);
}

void Workout::registration(int which, Found& found) {
  const char* const ids[] = {kHost, kSecondHost, kIdleHost};
  if (std::optional<std::string> v = register_host(ids[which % 3])) found.push_back(*v);
}

// ---- research and subagent runs: no session's runs, on the same model

// A plugin whose research expert answers questions about the market, so
// that a research run asks the model (the expert, then the synthesis).
void Workout::install_research_plugin() {
  Json expert = {{"id", "desk_expert"},    {"name", "Desk expert"},
                 {"domain", "markets"},    {"keywords", {"market"}},
                 {"tools", Json::array()}, {"prompt", "Think about the market."}};
  Json state = {{"manifest",
                 {{"id", "workout"},
                  {"name", "workout"},
                  {"version", "1.0.0"},
                  {"description", ""},
                  {"research_experts", {expert}}}},
                {"enabled", true}};
  write_file(daemon_->data_dir() / "plugins" / "workout" / "plugin.installed.json", state.dump());
}

std::vector<std::string> Workout::json_headers() const {
  return {daemon_->auth_header(), "Content-Type: application/json"};
}

// A research run; the workout leaves its stream once it started, and the
// run goes on. One started while the switch is armed ends at once, naming
// it: its stream is read to the end.
void Workout::research(Found& found) {
  std::string label = "res-" + std::to_string(++researches_);
  started(label, "a research run", now_ms());
  const bool armed = state_.is_armed();
  std::string url = daemon_->base_url() + "/api/research";
  std::string body = Json{{"question", "[k=" + label + "] market outlook"}}.dump();
  SseStop stop = armed ? SseStop() : after_frames(1);
  SseCapture stream = sse_post(url, json_headers(), body, stop, armed ? 10s : 2s);
  if (verbose_) {
    std::fprintf(stderr, "  POST /api/research -> %ld %s\n", stream.status,
                 stream.raw.substr(0, 300).c_str());
  }
  if (armed && stream.status == 200 &&
      stream.raw.find("kill switch engaged") == std::string::npos) {
    found.push_back("armed-asks-none: research run " + label +
                    " started while the kill switch was armed did not end naming it: " +
                    stream.raw.substr(0, 300));
  }
}

// A subagent run: its answer comes when the run ends, so it is awaited on a
// thread of its own. One started while the switch is armed is answered at
// once, cancelled and naming the switch.
void Workout::subagent(Found& found) {
  std::string label = "sub-" + std::to_string(++subagents_);
  started(label, "a subagent run", now_ms());
  std::string url = daemon_->base_url() + "/api/subagents/run";
  std::string body = Json{{"goal", "[k=" + label + "] review the book"},
                          {"session_id", "w" + std::to_string(seed_ % 100000) + "-" + label}}
                         .dump();
  if (!state_.is_armed()) {
    background_.emplace_back([url, headers = json_headers(), body] {
      (void)http_call("POST", url, headers, body, 60s);
    });
    return;
  }
  HttpResult r = http_call("POST", url, json_headers(), body, 15s);
  if (verbose_) {
    std::fprintf(stderr, "  POST /api/subagents/run -> %ld %s\n", r.status,
                 r.body.substr(0, 300).c_str());
  }
  Json answer = Reader::json_of(r);
  if (r.status / 100 == 2 &&
      (!answer.is_object() || answer.value("status", "") != "cancelled" ||
       answer.value("error", "").find("kill switch engaged") == std::string::npos)) {
    found.push_back("armed-asks-none: subagent run " + label +
                    " started while the kill switch was armed was answered " +
                    std::to_string(r.status) + ": " + r.body.substr(0, 300));
  }
}

// ---- client hosts

std::string Workout::host_answer(const Json& handed, const std::string& mode) const {
  Json result = {{"price", 1}};
  // Over the result limit: the model must get it shortened.
  if (mode == "big") result = {{"rows", std::string(400 * 1024, 'x')}};
  return Json{{"tool_call_id", handed.value("tool_call_id", "")}, {"result", result}}.dump();
}

void Workout::host_result(const Step& s, Found& found) {
  poll_host(found);
  const std::string& target = session(s.a);
  std::string mode = kHostModes[s.b % kHostModeCount];
  if (mode == "unknown") {
    HttpResult r = reader_.call("POST", "/api/sessions/" + target + "/tool_result",
                                Json{{"tool_call_id", "call_nobody_asked"}, {"result", 1}}.dump());
    if (r.status / 100 == 2) {
      found.push_back("acked-stored: a result for a call nobody asked for was answered " +
                      std::to_string(r.status) + ": " + r.body);
    }
    return;
  }
  if (handed_.empty()) return;
  size_t pick = 0;
  for (size_t i = 0; i < handed_.size(); ++i) {
    if (handed_[i].value("session_id", "") == target) pick = i;
  }
  Json handed = handed_[pick];
  handed_.erase(handed_.begin() + static_cast<long>(pick));
  if (mode == "late") std::this_thread::sleep_for(std::chrono::milliseconds(kHostTimeoutMs + 200));
  std::string owner = handed.value("session_id", "");
  std::string body = host_answer(handed, mode);
  HttpResult first = reader_.call("POST", "/api/sessions/" + owner + "/tool_result", body);
  if (mode == "twice") {
    HttpResult second = reader_.call("POST", "/api/sessions/" + owner + "/tool_result", body);
    if (Reader::json_of(first).value("delivered", false) &&
        Reader::json_of(second).value("delivered", false)) {
      found.push_back("acked-stored: one host call's result was delivered twice");
    }
  }
}

// Takes the calls the hosts that poll are handed now; a call of a session
// aborted or deleted before it was queued must not be among them.
void Workout::poll_host(Found& found) {
  for (const std::string& host : hosts_) {
    HttpResult r = reader_.call("GET", "/api/hosts/" + host + "/tool_calls");
    if (r.status != 200) continue;
    for (const Json& c : Reader::json_of(r).value("tool_calls", Json::array())) {
      check_withdrawn_host(c, ledger_, found);
      handed_.push_back(c);
    }
  }
}

// ---- crashes and faults

// Kills the daemon and starts it again; with `fault`, that start meets the
// write fault it names (a start it keeps from coming up is followed by one
// without).
void Workout::restart(Found& found, const Step* fault) {
  daemon_->kill();
  state_.end_all_runs();
  int64_t killed = now_ms();
  // Start-up may close what a run left open (its last event is not a `done`)
  // and a wait (a `done` "pending"), each with an `error` and a `done`; a
  // session with an approved call may get that call's answer and events.
  for (const auto& row : reader_.query(
           "SELECT s.id, (SELECT json_extract(e.event_json, '$.type') || ':' || "
           "COALESCE(json_extract(e.event_json, '$.status'), '') FROM session_events e WHERE "
           "e.session_id = s.id ORDER BY e.seq DESC LIMIT 1), EXISTS (SELECT 1 FROM "
           "pending_actions p WHERE p.session_id = s.id AND p.status IN ('approved', "
           "'executing', 'executed')) FROM sessions s")) {
    if (!row[0]) continue;
    const std::string last = row[1].value_or("");
    const bool executing = row[2].value_or("0") == "1";
    if (executing) {
      ledger_.licences[*row[0]].push_back({killed, true});
    } else if (last.empty() || !last.starts_with("done:") || last == "done:pending") {
      ledger_.licences[*row[0]].push_back({killed, false});
    }
  }
  handed_.clear();
  loop_sessions_.clear();
  // Start-up settles what a killed daemon left its own way.
  ledger_.cancelled_by_switch.clear();
  ledger_.armings.clear();
  ledger_.unsettled.clear();
  if (fault) {
    ledger_.unsettled = waits_on_nothing(reader_);
    write_fault(*fault);
  }
  std::optional<std::string> v = start_daemon(false, fault != nullptr);
  if (v && fault) {
    daemon_->kill();
    ledger_.unsettled.clear();
    v = start_daemon(false);
  }
  if (v) {
    found.push_back(*v);
    return;
  }
  // What the restarted daemon holds (an arming answered 500 may not have
  // been kept) decides whether a model request is allowed.
  Json state = Reader::json_of(reader_.call("GET", "/api/kill_switch"));
  const bool armed = state.is_object() && state["state"].value("armed", false);
  state_.set_armed(armed);
  for (Ledger::ArmedStart& s : ledger_.armed_starts) s.until_ms = std::min(s.until_ms, killed);
  ledger_.armed_answered_ms = armed ? now_ms() : 0;
  check_start_up(reader_, ledger_, fault != nullptr, found);
}

void Workout::write_fault(const Step& s) {
  write_file(fault_dir_ / "fault", std::string(kFaultKinds[s.a % 2]) + " " + std::to_string(s.b) +
                                       " " + std::to_string(s.c) + "\n");
}

// Every store write of the running daemon takes `ms` longer from now on.
void Workout::slow_disk(int ms) {
  std::filesystem::path file = fault_dir_ / "fault";
  write_file(file, "slow " + std::to_string(ms * 1000) + " 0\n");
  auto until = Clock::now() + 2s;
  while (std::filesystem::exists(file) && Clock::now() < until) std::this_thread::sleep_for(1ms);
}

void Workout::fault(const Step& s) {
  std::filesystem::path file = fault_dir_ / "fault";
  write_fault(s);
  auto until = Clock::now() + 2s;
  while (std::filesystem::exists(file) && Clock::now() < until) std::this_thread::sleep_for(1ms);
}

// ---- the checks

void Workout::check_all(Found& found, bool settle) {
  if (std::optional<int> exited = daemon_->wait_exit(0ms)) {
    found.push_back("start-up: the daemon exited (" + std::to_string(*exited) +
                    "): " + daemon_->stderr_text());
    return;
  }
  for (std::string& v : state_.take_violations()) found.push_back(std::move(v));
  for (const std::string& refusal : fake_.refusals()) {
    if (refusals_seen_.insert(refusal).second) {
      found.push_back("answered-calls: the model was sent a history with an unanswered call: " +
                      refusal);
    }
  }
  check_status_is_done(reader_, found);
  check_done_ends_run(reader_, ledger_, found);
  check_abort_wins(reader_, ledger_, found);
  check_ended_not_held(reader_, found);
  check_held_wait(reader_, ledger_, found, settle);
  check_switch_cancels(reader_, ledger_, found);
  poll_host(found);
  check_withdrawn_from_ended(reader_, found);
  check_deleted_stay_deleted(reader_, ledger_, found);
  check_busy_means_race(ledger_, found);
  ledger_.lone_busy.clear();
  check_armed_asks_none(ledger_, state_, found);
  check_audit_chain(reader_, found);
}

}  // namespace korvend::testing::workout
