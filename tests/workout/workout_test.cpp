// The session workout: from a seed, a few sessions of a real daemon (with the
// suite's write faults armable at a chosen write) are driven through random
// sequences of what a client, a client host and the user's machine can do
// to them, on a scripted model whose answers the seed chooses. After every
// step, and after every restart, the promises of the documentation are
// checked from what a client can read (routes) and from the store:
//
//   one-run-per-slot   the model never gets two requests of one session at once
//   answered-calls     no model request holds a tool call without its answer
//   status-is-done     a session's stored status is what its last `done` says
//   done-ends-run      after a `done`, events come only from a run (or a close)
//                      that a client started after it
//   abort-wins         after an answered abort the session stays aborted until
//                      a new run is started
//   ended-not-held     no held call of a run that ended stays approvable
//   withdrawn-host     a client host is not handed calls of a session aborted
//                      or deleted before they were queued
//   acked-stored       a 2xx is only given for what is stored, and is found
//                      again after a restart
//   audit-chain        the audit chain verifies
//   start-up           a restart comes up, settles every wait it can, and
//                      leaves no session waiting with nothing to approve, a
//                      write fault during start-up included
//   armed-asks-none    no run started while the kill switch is armed (a
//                      session's, a research or a subagent run) asks the
//                      model, and its answer names the switch; a run going
//                      when it was armed asks no more
//   ran-told           a call whose resume a crash cut short after it ran is
//                      answered as one that may have run
//   switch-cancels     every run the kill switch cancelled ends aborted
//   expiry             a held call older than its time to live is not approved
//
// A failure names the seed and the shortest sequence of steps (found by
// dropping steps while the same check still fails) that shows it, as a line
// to replay: KORVEND_WORKOUT_REPLAY='<seed>:<step>;<step>;...'.
//
// Tests: FixedSeeds (a bounded run for `make test`), FixedSequences (the
// sequences it printed once, kept), Fresh (fresh seeds for
// KORVEND_WORKOUT_SECONDS, `make workout`) and Replay (a printed sequence).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/sse_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kHeldTool[] = "memory__memory_search";
constexpr char kHostTool[] = "widget_get_state";
constexpr char kHost[] = "desk";
constexpr int kTtlSeconds = 2;
constexpr int kHostTimeoutMs = 1500;
constexpr int kSessions = 3;  // the sessions a workout starts with

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t hash_text(uint64_t seed, const std::string& text) {
  uint64_t h = mix(seed);
  for (unsigned char c : text) h = mix(h ^ c);
  return h;
}

// ---------------------------------------------------------------------------
// Steps

const char* const kScopes[] = {"once", "session", "session_all", "always"};
const char* const kHostModes[] = {"right", "late", "twice", "unknown"};
const char* const kFaultKinds[] = {"sqlite", "file"};

struct Step {
  std::string kind;
  int a = 0;
  int b = 0;
  int c = 0;
};

int index_of(const char* const* names, int count, const std::string& name) {
  for (int i = 0; i < count; ++i) {
    if (name == names[i]) return i;
  }
  return 0;
}

std::string format_step(const Step& s) {
  std::ostringstream out;
  out << s.kind;
  if (s.kind == "post" || s.kind == "reject" || s.kind == "expire" || s.kind == "abort" ||
      s.kind == "delete" || s.kind == "wait" || s.kind == "slow") {
    out << ' ' << s.a;
  } else if (s.kind == "approve") {
    out << ' ' << s.a << ' ' << kScopes[s.b % 4];
  } else if (s.kind == "host") {
    out << ' ' << s.a << ' ' << kHostModes[s.b % 4];
  } else if (s.kind == "fault" || s.kind == "restart_fault") {
    out << ' ' << kFaultKinds[s.a % 2] << ' ' << s.b << ' ' << s.c;
  }
  return out.str();
}

std::optional<Step> parse_step(const std::string& text) {
  std::istringstream in(text);
  Step s;
  if (!(in >> s.kind)) return std::nullopt;
  std::string word;
  if (s.kind == "approve" || s.kind == "host") {
    in >> s.a >> word;
    s.b = s.kind == "approve" ? index_of(kScopes, 4, word) : index_of(kHostModes, 4, word);
  } else if (s.kind == "fault" || s.kind == "restart_fault") {
    in >> word >> s.b >> s.c;
    s.a = index_of(kFaultKinds, 2, word);
  } else if (s.kind == "research" || s.kind == "subagent") {
  } else {
    in >> s.a;
  }
  return s;
}

std::string format_steps(uint64_t seed, const std::vector<Step>& steps) {
  std::string out = std::to_string(seed) + ":";
  for (size_t i = 0; i < steps.size(); ++i) out += (i ? ";" : "") + format_step(steps[i]);
  return out;
}

// "<seed>:<step>;<step>;..."
std::pair<uint64_t, std::vector<Step>> parse_steps(const std::string& text) {
  size_t colon = text.find(':');
  uint64_t seed = std::stoull(text.substr(0, colon));
  std::vector<Step> steps;
  std::istringstream in(colon == std::string::npos ? "" : text.substr(colon + 1));
  for (std::string item; std::getline(in, item, ';');) {
    if (std::optional<Step> s = parse_step(item)) steps.push_back(*s);
  }
  return {seed, steps};
}

// A random sequence: weights keep messages, decisions and host results the
// common steps, and crashes, faults and bulk deletes rare.
std::vector<Step> generate(uint64_t seed, size_t count) {
  std::mt19937_64 rng(seed);
  struct Kind {
    const char* name;
    int weight;
  };
  // A research and a subagent run are no session's runs; restart_fault is a
  // restart whose start-up meets a write fault; slow makes every store write
  // take longer (a slow disk), which widens the gaps between a run's commits.
  const Kind kinds[] = {{"post", 24},    {"approve", 12},      {"reject", 6},     {"expire", 1},
                        {"abort", 7},    {"delete", 3},        {"delete_all", 1}, {"arm", 2},
                        {"disarm", 3},   {"fire", 5},          {"scenario", 3},   {"host", 12},
                        {"kill", 3},     {"fault", 4},         {"wait", 10},      {"research", 2},
                        {"subagent", 1}, {"restart_fault", 1}, {"slow", 1}};
  // KORVEND_WORKOUT_KINDS="post,approve,..." draws from those kinds only.
  std::string only =
      std::getenv("KORVEND_WORKOUT_KINDS") ? std::getenv("KORVEND_WORKOUT_KINDS") : "";
  auto weight = [&](const Kind& k) {
    if (only.empty()) return k.weight;
    return ("," + only + ",").find(std::string(",") + k.name + ",") == std::string::npos ? 0
                                                                                         : k.weight;
  };
  int total = 0;
  for (const Kind& k : kinds) total += weight(k);
  std::vector<Step> steps;
  for (size_t i = 0; i < count; ++i) {
    int pick = static_cast<int>(rng() % total);
    const Kind* kind = &kinds[0];
    for (const Kind& k : kinds) {
      if (pick < weight(k)) {
        kind = &k;
        break;
      }
      pick -= weight(k);
    }
    Step s{kind->name};
    s.a = static_cast<int>(rng() % 8);
    s.b = static_cast<int>(rng() % 4);
    if (s.kind == "approve") s.b = static_cast<int>(rng() % 10) < 7 ? 0 : s.b;  // mostly once
    if (s.kind == "wait") s.a = 100 + static_cast<int>(rng() % 12) * 100;
    if (s.kind == "fault") {
      s.a = static_cast<int>(rng() % 2);
      s.b = static_cast<int>(rng() % (s.a == 0 ? 40 : 4));
      s.c = 1 + static_cast<int>(rng() % 3);
    }
    if (s.kind == "slow") s.a = (static_cast<int>(rng() % 3)) * 15;  // ms a write
    if (s.kind == "restart_fault") {
      // Start-up writes little: a fault early in its writes, failing a few
      // of them or (0) all until the next restart.
      s.a = static_cast<int>(rng() % 4) == 0 ? 1 : 0;
      s.b = static_cast<int>(rng() % (s.a == 0 ? 16 : 3));
      s.c = static_cast<int>(rng() % 4);
    }
    steps.push_back(s);
  }
  return steps;
}

// ---------------------------------------------------------------------------
// The scripted model: each answer is chosen from the seed, the session's key
// (the "[k=...]" mark of its first message) and how long its history is, so a
// run's answers do not depend on the order in which sessions ask.

struct ModelState {
  std::mutex mu;
  uint64_t seed = 0;
  struct Slot {
    int64_t busy_until = 0;  // steady ms the last answer's body is sent at
    int epoch = -1;
  };
  std::map<std::string, Slot> slots;
  std::map<std::string, int> epochs;  // bumped when the workout ends a session's run
  int all_epoch = 0;
  bool armed = false;
  std::vector<std::string> violations;

  void end_runs(const std::string& key) {
    std::lock_guard lock(mu);
    ++epochs[key];
  }
  void end_all_runs() {
    std::lock_guard lock(mu);
    ++all_epoch;
  }
  // Runs started while the switch is armed must not ask at all; a run that
  // was going when it was armed may have had one request on the wire.
  std::set<std::string> started_armed;
  std::map<std::string, int> asked_armed;
  void started(const std::string& key) {
    std::lock_guard lock(mu);
    if (armed) started_armed.insert(key);
  }
  void set_armed(bool value) {
    std::lock_guard lock(mu);
    if (armed != value) {
      started_armed.clear();
      asked_armed.clear();
    }
    armed = value;
  }
  bool is_armed() {
    std::lock_guard lock(mu);
    return armed;
  }
  std::vector<std::string> take_violations() {
    std::lock_guard lock(mu);
    return std::exchange(violations, {});
  }
};

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string text_of(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  return content.dump();
}

// The session key of a chat request: the mark in its first user message.
std::string key_of(const Json& messages) {
  for (const Json& m : messages) {
    if (m.value("role", "") != "user") continue;
    std::string text = text_of(m.value("content", Json()));
    size_t at = text.find("[k=");
    if (at == std::string::npos) continue;
    size_t end = text.find(']', at);
    if (end == std::string::npos) continue;
    return text.substr(at + 3, end - at - 3);
  }
  return "";
}

// The key of a subagent run, whose children share it: they ask at once, and
// each may have had a request on the wire when the kill switch was armed.
bool many_runs_share(const std::string& key) { return key.starts_with("sub-"); }

FakeAnswer model_answer(ModelState& state, const ReceivedRequest& request) {
  Json body = request.json();
  Json messages = body.value("messages", Json::array());
  std::string key = key_of(messages);
  uint64_t h = hash_text(state.seed, key + "#" + std::to_string(messages.size()));
  // Tool answers since the last user message.
  int answers = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it).value("role", "") == "user") break;
    answers += (*it).value("role", "") == "tool";
  }
  const int delays[] = {0, 0, 150, 600, 1200};
  int delay = delays[(h >> 8) % 5];
  // A scenario turn's limit is one second: its model answers its step close
  // to it (and its triage at once), so that the turn's own end and its
  // timeout meet.
  const int near_limit[] = {700, 800, 850, 900};
  if (key.starts_with("scn-")) {
    delay = body.value("stream", false) ? near_limit[(h >> 8) % 4] : 0;
  }
  {
    std::lock_guard lock(state.mu);
    if (state.armed && (state.started_armed.contains(key) ||
                        (!many_runs_share(key) && ++state.asked_armed[key] > 1))) {
      // Holds once every runner is refused at once while the switch is armed,
      // and the switch's cancel reaches every running run.
      state.violations.push_back("armed-asks-none: the model was asked for session " +
                                 (key.empty() ? std::string("?") : key) +
                                 " while the kill switch was armed");
    }
    if (!key.empty() && !many_runs_share(key)) {
      int epoch = state.epochs[key] + state.all_epoch * 100000;
      ModelState::Slot& slot = state.slots[key];
      if (slot.epoch == epoch && slot.busy_until > steady_ms()) {
        state.violations.push_back("one-run-per-slot: the model was asked for session " + key +
                                   " while its previous request was still being answered");
      }
      slot.epoch = epoch;
      slot.busy_until = steady_ms() + delay;
    }
  }
  // A request that does not ask for a stream (a research expert's, a
  // synthesis, a plan) gets one JSON answer, as from a provider.
  if (!body.value("stream", false)) {
    return openai_text_answer("answer " + std::to_string(h % 1000), 11, 3)
        .after(std::chrono::milliseconds(delay));
  }
  FakeAnswer answer = answer_step("answer " + std::to_string(h % 1000));
  int pick = static_cast<int>(h % 100);
  std::string id = "call_" + std::to_string(messages.size()) + "_" + std::to_string(h % 997);
  if (!key.empty() && answers < 2) {
    if (pick < 25) {
      answer = openai_tool_calls_stream({{id, kHeldTool, {{"query", "q"}}}});
    } else if (pick < 50) {
      answer = openai_tool_calls_stream({{id, kHostTool, Json::object()}});
    } else if (pick < 56) {
      answer = openai_tool_calls_stream(
          {{id + "a", kHeldTool, {{"query", "a"}}}, {id + "b", kHeldTool, {{"query", "b"}}}});
    }
  }
  return std::move(answer).after(std::chrono::milliseconds(delay));
}

// ---------------------------------------------------------------------------
// One workout: a daemon, a model and what the client knows it was told.

struct Licence {
  int64_t at_ms;
  bool run;  // a run; else only a close (error and done)
};

class Workout {
 public:
  Workout(uint64_t seed, bool verbose) : seed_(seed), verbose_(verbose) {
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

  ~Workout() {
    if (daemon_) daemon_->kill();
    // Their calls end once the daemon is gone.
    for (std::thread& t : background_) t.join();
  }

  // Runs the steps until the first violation; none when every check held.
  // Runs the steps until the first violation (with `verbose`, to the end,
  // gathering each violation once); none when every check held.
  std::optional<std::string> run(const std::vector<Step>& steps) {
    if (auto v = start_daemon(true)) return v;
    std::vector<std::string> all;
    std::set<std::string> seen;
    auto gather = [&](std::vector<std::string>& found, const std::string& where) {
      for (std::string& v : found) {
        if (seen.insert(v).second) all.push_back(v + " (" + where + ")");
      }
    };
    for (size_t i = 0; i < steps.size(); ++i) {
      if (verbose_) std::fprintf(stderr, "step %zu: %s\n", i, format_step(steps[i]).c_str());
      std::vector<std::string> found;
      do_step(steps[i], found);
      check_all(found);
      gather(found, "at step " + std::to_string(i));
      if (!all.empty() && !verbose_) return joined(all);
    }
    // A last look once the runs had time to end.
    std::this_thread::sleep_for(1500ms);
    std::vector<std::string> found;
    check_all(found);
    gather(found, "after the last step");
    dump_events();
    if (!all.empty()) return joined(all);
    return std::nullopt;
  }

  // With `verbose`, every stored event.
  void dump_events() const {
    if (!verbose_) return;
    {
      for (const auto& row : query("SELECT session_id, seq, event_json FROM session_events ORDER "
                                   "BY session_id, seq")) {
        std::fprintf(stderr, "  event %s %s %s\n", row[0].value_or("").c_str(),
                     row[1].value_or("").c_str(), row[2].value_or("").substr(0, 200).c_str());
      }
    }
  }

  // The first violation, then the others a step showed, one a line.
  static std::string joined(const std::vector<std::string>& found) {
    std::string out = found.front();
    for (size_t i = 1; i < found.size(); ++i) out += "\n  also: " + found[i];
    return out;
  }

  std::string daemon_output() const { return daemon_ ? daemon_->stderr_text() : std::string(); }

 private:
  // ---- the daemon

  std::optional<std::string> start_daemon(bool first, bool fault_at_start = false) {
    if (first) {
      daemon_ = std::make_unique<DaemonProcess>(
          DaemonOptions{{{"KORVEND_WORKOUT_FAULT_FILE", (fault_dir_ / "fault").string()}}});
      // Its first start makes the data folder; the settings go in before the next.
      daemon_->wait_ready();
      daemon_->kill();
      Json settings = {{"llm",
                        {{"regular",
                          {{"provider", "openai"},
                           {"api_style", "openai"},
                           {"base_url", fake_.base_url() + "/v1"},
                           {"model", "m"}}}}},
                       {"agent",
                        {{"goal_decompose", false},
                         {"memory_context_limit", 0},
                         {"pending_ttl_seconds", kTtlSeconds},
                         {"host_tool_timeout_ms", kHostTimeoutMs}}}};
      write_file(daemon_->data_dir() / "settings.json", settings.dump());
      install_research_plugin();
    }
    // A fault written for this start meets start-up's writes.
    if (!fault_at_start) std::filesystem::remove(fault_dir_ / "fault");
    daemon_->start();
    if (!daemon_->wait_ready()) {
      return "start-up: the daemon did not come up: " + daemon_->stderr_text();
    }
    Json capability = {{"id", "memory.confirm"},
                       {"tool_name", "memory_search"},
                       {"description", "search with a confirmation"},
                       {"schema", Json::object()},
                       {"risk", "read"},
                       {"surface", {"host"}},
                       {"execution_policy", "confirm"},
                       {"execution_class", "connector_owned"},
                       {"connector_id", "memory"}};
    Json registration = {{"host_id", kHost},
                         {"device_label", "Desk"},
                         {"capabilities", {kHostTool}},
                         {"custom_capabilities", {capability}}};
    HttpResult r = call("POST", "/api/hosts/register", registration.dump());
    if (r.status != 200) return "start-up: the host could not register: " + r.body;
    return std::nullopt;
  }

  HttpResult call(const std::string& method, const std::string& path,
                  const std::string& body = {}) const {
    HttpResult r = daemon_->api_call(method, path, body, 15s);
    if (verbose_ && path.find("/chain/verify") == std::string::npos &&
        path.find("/tool_calls") == std::string::npos) {
      std::fprintf(stderr, "  %s %s -> %ld %s\n", method.c_str(), path.c_str(), r.status,
                   r.body.substr(0, 300).c_str());
    }
    return r;
  }

  Json json_of(const HttpResult& r) const { return Json::parse(r.body, nullptr, false); }

  std::string db_path() const { return (daemon_->data_dir() / "korvend.sqlite").string(); }

  std::vector<std::vector<std::optional<std::string>>> query(const std::string& sql) const {
    if (!std::filesystem::exists(db_path())) return {};
    SqliteFile db(db_path());
    return db.rows(sql);
  }

  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  const std::string& session(int index) const { return pool_[index % pool_.size()]; }

  std::string key(const std::string& session) const {
    auto it = key_.find(session);
    return it == key_.end() ? session : it->second;
  }

  void licence(const std::string& session, bool run) {
    licences_[session].push_back({now_ms(), run});
    if (run) aborted_at_.erase(session);
    // A session that stored no `done` since the switch was armed had no run
    // going then (its last run's close was not stored, a store fault): the
    // `done` of the run started now is not one the switch cancelled.
    if (run && !switch_done(session)) cancelled_by_switch_.erase(session);
  }

  // The held calls the pending route lists, of `session` first.
  std::optional<Json> pending_of(const std::string& session, int index) {
    HttpResult r = call("GET", "/api/pending");
    Json items = json_of(r).value("items", Json::array());
    if (!items.is_array() || items.empty()) return std::nullopt;
    std::vector<Json> mine;
    for (const Json& item : items) {
      if (item.value("session_id", "") == session) mine.push_back(item);
    }
    if (!mine.empty()) return mine[index % mine.size()];
    return items[index % items.size()];
  }

  // ---- the steps

  void do_step(const Step& s, std::vector<std::string>& found) {
    if (s.kind == "post") {
      post(session(s.a), found);
    } else if (s.kind == "approve") {
      approve(s, found);
    } else if (s.kind == "reject") {
      reject(s, found);
    } else if (s.kind == "expire") {
      expire(s, found);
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
      scenario();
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

  void post(const std::string& id, std::vector<std::string>& found) {
    std::string text = "[k=" + key(id) + "] message " + std::to_string(++messages_sent_);
    // A scenario turn that ran out of time dropped its model request before
    // it closed, but the model, which answers it close to that limit, only
    // learns so when it writes: that request is over for the session.
    if (key(id).starts_with("scn-") && timed_out_last(id)) state_.end_runs(key(id));
    HttpResult r =
        call("POST", "/api/sessions/" + id + "/messages", Json{{"message", text}}.dump());
    if (r.status != 202) return;
    licence(id, true);
    state_.started(key(id));
    deleted_at_.erase(id);
    acked_messages_.push_back({id, text});
    if (stored_message_count(id, text) == 0) {
      found.push_back("acked-stored: message '" + text + "' to " + id +
                      " was answered 202 but is not stored");
    }
  }

  // Whether the session's last stored events are the `error` "turn timeout"
  // and the `done` of a scenario turn that ran out of time.
  bool timed_out_last(const std::string& id) const {
    auto rows = query(
        "SELECT json_extract(event_json, '$.type'), json_extract(event_json, '$.content') FROM "
        "session_events WHERE session_id = " +
        quoted(id) + " ORDER BY seq DESC LIMIT 2");
    return rows.size() == 2 && rows[0][0].value_or("") == "done" &&
           rows[1][1].value_or("") == "turn timeout";
  }

  int stored_message_count(const std::string& id, const std::string& text) const {
    auto rows = query("SELECT COUNT(*) FROM messages WHERE session_id = " + quoted(id) +
                      " AND role = 'user' AND content_json LIKE " + quoted("%" + text + "%"));
    return rows.empty() || !rows[0][0] ? 0 : std::stoi(*rows[0][0]);
  }

  std::optional<std::string> action_status(const std::string& action) const {
    auto rows = query("SELECT status FROM pending_actions WHERE id = " + quoted(action));
    if (rows.empty()) return std::nullopt;
    return rows[0][0];
  }

  void approve(const Step& s, std::vector<std::string>& found) {
    std::optional<Json> item = pending_of(session(s.a), s.b + s.a);
    if (!item) return;
    decide_approve(*item, kScopes[s.b % 4], found);
  }

  void decide_approve(const Json& item, const std::string& scope, std::vector<std::string>& found) {
    std::string action = item.value("id", "");
    std::string owner = item.value("session_id", "");
    int64_t created = item.value("created_at_ms", int64_t{0});
    std::string body = Json{{"approval_scope", scope}}.dump();
    int64_t sent = now_ms();
    HttpResult r = call("POST", "/api/pending/" + action + "/approve", body);
    if (r.status == 200) {
      licence(owner, true);
      state_.started(key(owner));
      approved_.insert(action);
      if (sent - created > kTtlSeconds * 1000 + 200) {
        found.push_back("expiry: held call " + action + " of " + owner + ", " +
                        std::to_string(sent - created) + " ms old, was approved");
      }
      std::optional<std::string> status = action_status(action);
      if (!status || *status == "pending" || *status == "rejected" || *status == "expired") {
        found.push_back("acked-stored: approval of " + action + " answered 200 but its status is " +
                        status.value_or("missing"));
      }
    } else if (r.status == 410) {
      licence(owner, false);
    }
  }

  void reject(const Step& s, std::vector<std::string>& found) {
    std::optional<Json> item = pending_of(session(s.a), s.a);
    if (!item) return;
    std::string action = item->value("id", "");
    std::string owner = item->value("session_id", "");
    HttpResult r = call("POST", "/api/pending/" + action + "/reject", "{}");
    if (r.status != 200) return;
    licence(owner, false);
    rejected_.insert(action);
    std::optional<std::string> status = action_status(action);
    if (status != "rejected") {
      found.push_back("acked-stored: reject of " + action + " answered 200 but its status is " +
                      status.value_or("missing"));
    }
  }

  void expire(const Step& s, std::vector<std::string>& found) {
    std::optional<Json> item = pending_of(session(s.a), s.a);
    if (!item) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kTtlSeconds * 1000 + 300));
    decide_approve(*item, "once", found);
  }

  void abort(const std::string& id, std::vector<std::string>& found) {
    HttpResult r = call("POST", "/api/sessions/" + id + "/abort", "{}");
    state_.end_runs(key(id));
    if (r.status != 200) return;
    licence(id, false);
    aborted_at_[id] = now_ms();
    // Aborting a session that is not stored (a deleted one included) stores
    // it as aborted.
    deleted_at_.erase(id);
    check_withdrawn(found);
  }

  void remove(const std::string& id, std::vector<std::string>& found) {
    HttpResult r = call("DELETE", "/api/sessions/" + id);
    state_.end_runs(key(id));
    if (r.status != 200 || !json_of(r).value("deleted", false)) return;
    forget(id);
    if (session_rows(id) != 0) {
      found.push_back("acked-stored: delete of " + id + " answered 200 but its row is stored");
    }
    check_withdrawn(found);
  }

  void forget(const std::string& id) {
    deleted_at_[id] = now_ms();
    cancelled_by_switch_.erase(id);
    aborted_at_.erase(id);
    std::erase_if(acked_messages_, [&](const auto& m) { return m.first == id; });
  }

  int session_rows(const std::string& id) const {
    auto rows = query("SELECT COUNT(*) FROM sessions WHERE id = " + quoted(id));
    return rows.empty() || !rows[0][0] ? 0 : std::stoi(*rows[0][0]);
  }

  void remove_all(std::vector<std::string>& found) {
    HttpResult r = call("DELETE", "/api/sessions");
    state_.end_all_runs();
    if (r.status != 200) return;
    for (const std::string& id : pool_) {
      if (session_rows(id) == 0) forget(id);
    }
    check_withdrawn(found);
  }

  void arm(bool on, std::vector<std::string>& found) {
    if (!on) state_.set_armed(false);
    // The sessions whose run is going (their last stored event is not a
    // `done`) and how far their events went.
    std::map<std::string, int64_t> running;
    if (on) {
      for (const auto& row : query(
               "SELECT e.session_id, e.seq FROM session_events e WHERE e.seq = (SELECT MAX(x.seq) "
               "FROM session_events x WHERE x.session_id = e.session_id) AND "
               "json_extract(e.event_json, '$.type') != 'done'")) {
        running[row[0].value_or("")] = std::stoll(row[1].value_or("0"));
      }
      // And the sessions of loop runs going, which may have stored nothing yet.
      for (const Json& run : json_of(call("GET", "/api/loop/runs")).value("items", Json::array())) {
        std::string id = run.value("session_id", "");
        if (run.value("status", "") != "running" || id.empty() || running.contains(id)) continue;
        auto last = query("SELECT COALESCE(MAX(seq), 0) FROM session_events WHERE session_id = " +
                          quoted(id));
        running[id] = last.empty() ? 0 : std::stoll(last[0][0].value_or("0"));
      }
    }
    HttpResult r = on ? call("POST", "/api/kill_switch", Json{{"reason", "workout"}}.dump())
                      : call("DELETE", "/api/kill_switch");
    if (on) state_.end_all_runs();
    if (r.status == 200) {
      armed_ = on;
      if (on) state_.set_armed(true);
      if (on) {
        Json state = json_of(call("GET", "/api/kill_switch"));
        int64_t at = state["state"].value("armed_at_ms", int64_t{0});
        const std::size_t arming = armings_.size();
        armings_.push_back({at, json_of(r).value("cancelled_active", int64_t{0}),
                            static_cast<int64_t>(running.size()), side_runs_});
        side_runs_ = 0;
        for (const auto& [id, seq] : running) cancelled_by_switch_[id] = {seq, arming};
      }
    } else if (on) {
      // Armed in memory all the same.
      state_.set_armed(true);
    }
    (void)found;
  }

  void fire() {
    std::string label = "loop-" + std::to_string(++loops_);
    state_.started(label);
    HttpResult created = call("POST", "/api/loop/triggers",
                              Json{{"label", label},
                                   {"prompt", "[k=" + label + "] watch the market"},
                                   {"schedule", {{"kind", "manual"}}}}
                                  .dump());
    if (created.status != 200) return;
    std::string trigger = json_of(created)["trigger"].value("id", "");
    if (call("POST", "/api/loop/triggers/" + trigger + "/fire", "{}").status != 200) return;
    // Its session joins the pool once the run names it.
    auto until = Clock::now() + 1s;
    while (Clock::now() < until) {
      Json runs = json_of(call("GET", "/api/loop/runs")).value("items", Json::array());
      for (const Json& run : runs) {
        if (run.value("trigger_id", "") == trigger && run.value("session_id", "") != "") {
          std::string id = run["session_id"];
          pool_.push_back(id);
          key_[id] = label;
          return;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  void scenario() {
    std::string label = "scn-" + std::to_string(++scenarios_);
    state_.started(label);
    std::set<std::string> before = scenario_sessions();
    Json suite = {{"suite_id", label},
                  {"cases",
                   {{{"case_id", label},
                     {"timeout_secs", 1},
                     {"min_score", 0},
                     {"turns", {{{"prompt", "[k=" + label + "] check the book"}}}}}}}};
    HttpResult r = call("POST", "/api/evals/scenarios/run", Json{{"suite", suite}}.dump());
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

  std::set<std::string> scenario_sessions() const {
    std::set<std::string> out;
    for (const auto& row : query("SELECT id FROM sessions WHERE id LIKE 'eval_scn_%'")) {
      if (row[0]) out.insert(*row[0]);
    }
    return out;
  }

  // ---- research and subagent runs: no session's runs, on the same model

  // A plugin whose research expert answers questions about the market, so
  // that a research run asks the model (the expert, then the synthesis).
  void install_research_plugin() {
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

  std::vector<std::string> json_headers() const {
    return {daemon_->auth_header(), "Content-Type: application/json"};
  }

  // A research run; the workout leaves its stream once it started, and the
  // run goes on. One started while the switch is armed ends at once, naming
  // it: its stream is read to the end.
  void research(std::vector<std::string>& found) {
    std::string label = "res-" + std::to_string(++researches_);
    state_.started(label);
    const bool armed = state_.is_armed();
    if (!armed) ++side_runs_;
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
  void subagent(std::vector<std::string>& found) {
    std::string label = "sub-" + std::to_string(++subagents_);
    state_.started(label);
    std::string url = daemon_->base_url() + "/api/subagents/run";
    std::string body = Json{{"goal", "[k=" + label + "] review the book"},
                            {"session_id", "w" + std::to_string(seed_ % 100000) + "-" + label}}
                           .dump();
    if (!state_.is_armed()) {
      ++side_runs_;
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
    Json answer = json_of(r);
    if (r.status / 100 == 2 &&
        (!answer.is_object() || answer.value("status", "") != "cancelled" ||
         answer.value("error", "").find("kill switch engaged") == std::string::npos)) {
      found.push_back("armed-asks-none: subagent run " + label +
                      " started while the kill switch was armed was answered " +
                      std::to_string(r.status) + ": " + r.body.substr(0, 300));
    }
  }

  void host_result(const Step& s, std::vector<std::string>& found) {
    poll_host(found);
    const std::string& target = session(s.a);
    std::string mode = kHostModes[s.b % 4];
    if (mode == "unknown") {
      HttpResult r = call("POST", "/api/sessions/" + target + "/tool_result",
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
    if (mode == "late")
      std::this_thread::sleep_for(std::chrono::milliseconds(kHostTimeoutMs + 200));
    std::string owner = handed.value("session_id", "");
    std::string body =
        Json{{"tool_call_id", handed.value("tool_call_id", "")}, {"result", {{"price", 1}}}}.dump();
    HttpResult first = call("POST", "/api/sessions/" + owner + "/tool_result", body);
    if (mode == "twice") {
      HttpResult second = call("POST", "/api/sessions/" + owner + "/tool_result", body);
      if (json_of(first).value("delivered", false) && json_of(second).value("delivered", false)) {
        found.push_back("acked-stored: one host call's result was delivered twice");
      }
    }
  }

  // Takes the calls the host is handed now; a call of a session aborted or
  // deleted before it was queued must not be among them.
  void poll_host(std::vector<std::string>& found) {
    HttpResult r = call("GET", std::string("/api/hosts/") + kHost + "/tool_calls");
    if (r.status != 200) return;
    for (const Json& c : json_of(r).value("tool_calls", Json::array())) {
      std::string owner = c.value("session_id", "");
      int64_t requested = c.value("requested_at_ms", int64_t{0});
      for (const auto* ended : {&aborted_at_, &deleted_at_}) {
        auto it = ended->find(owner);
        if (it != ended->end() && requested <= it->second) {
          found.push_back("withdrawn-host: the host was handed call " +
                          c.value("tool_call_id", "") + " of session " + owner + " after it was " +
                          (ended == &aborted_at_ ? "aborted" : "deleted"));
        }
      }
      handed_.push_back(c);
    }
  }

  void check_withdrawn(std::vector<std::string>& found) { poll_host(found); }

  // Kills the daemon and starts it again; with `fault`, that start meets the
  // write fault it names (a start it keeps from coming up is followed by one
  // without).
  void restart(std::vector<std::string>& found, const Step* fault = nullptr) {
    daemon_->kill();
    state_.end_all_runs();
    int64_t killed = now_ms();
    for (const auto& row : query("SELECT id FROM sessions")) {
      if (row[0]) licences_[*row[0]].push_back({killed, true});
    }
    handed_.clear();
    // Start-up settles what a killed daemon left its own way.
    cancelled_by_switch_.clear();
    armings_.clear();
    side_runs_ = 0;
    if (fault) write_fault(*fault);
    std::optional<std::string> v = start_daemon(false, fault != nullptr);
    if (v && fault) {
      daemon_->kill();
      v = start_daemon(false);
    }
    if (v) {
      found.push_back(*v);
      return;
    }
    // What the restarted daemon holds (an arming answered 500 may not have
    // been kept) decides whether a model request is allowed.
    Json state = json_of(call("GET", "/api/kill_switch"));
    state_.set_armed(state.is_object() && state["state"].value("armed", false));
    check_after_restart(found, fault != nullptr);
  }

  void write_fault(const Step& s) {
    write_file(fault_dir_ / "fault", std::string(kFaultKinds[s.a % 2]) + " " + std::to_string(s.b) +
                                         " " + std::to_string(s.c) + "\n");
  }

  // Every store write of the running daemon takes `ms` longer from now on.
  void slow_disk(int ms) {
    std::filesystem::path file = fault_dir_ / "fault";
    write_file(file, "slow " + std::to_string(ms * 1000) + " 0\n");
    auto until = Clock::now() + 2s;
    while (std::filesystem::exists(file) && Clock::now() < until) std::this_thread::sleep_for(1ms);
  }

  void fault(const Step& s) {
    std::filesystem::path file = fault_dir_ / "fault";
    write_fault(s);
    auto until = Clock::now() + 2s;
    while (std::filesystem::exists(file) && Clock::now() < until) std::this_thread::sleep_for(1ms);
  }

  // ---- the checks

  void check_all(std::vector<std::string>& found) {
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
    check_status_is_done(found);
    check_done_ends_run(found);
    check_abort_wins(found);
    check_ended_not_held(found);
    check_switch_cancelled(found);
    poll_host(found);
    check_deleted_stay_deleted(found);
    HttpResult chain = call("GET", "/api/audit/chain/verify");
    if (chain.status == 200 && json_of(chain).value("verdict", "") != "valid") {
      found.push_back("audit-chain: " + chain.body);
    }
  }

  void check_status_is_done(std::vector<std::string>& found) {
    auto rows = query(
        "SELECT s.id, s.status, (SELECT json_extract(e.event_json, '$.status') FROM "
        "session_events e WHERE e.session_id = s.id AND json_extract(e.event_json, '$.type') = "
        "'done' ORDER BY e.seq DESC LIMIT 1) FROM sessions s");
    for (const auto& row : rows) {
      if (!row[0] || !row[1] || !row[2]) continue;
      static const std::set<std::string> ended = {"completed", "pending", "error", "aborted"};
      // A scenario session's run that ends waiting is stored completed:
      // nobody is there to approve.
      const bool scenario_pending =
          row[0]->starts_with("eval_scn_") && *row[2] == "pending" && *row[1] == "completed";
      if (ended.contains(*row[1]) && *row[1] != *row[2] && !scenario_pending) {
        found.push_back("status-is-done: session " + *row[0] + " is stored '" + *row[1] +
                        "' but its last done says '" + *row[2] + "'");
      }
    }
  }

  // After each `done`, the events up to the next one are a run's (they need a
  // run a client started after that done) or a close's alone (an `error` and
  // a `done`, which a decision, an abort or a restart after it may add).
  void check_done_ends_run(std::vector<std::string>& found) {
    auto rows = query(
        "SELECT session_id, seq, ts_ms, json_extract(event_json, '$.type'), "
        "json_extract(event_json, '$.status') FROM session_events ORDER BY session_id, seq");
    struct Event {
      int64_t seq;
      int64_t ts;
      std::string type;
      std::string status;
    };
    std::map<std::string, std::vector<Event>> by_session;
    for (const auto& row : rows) {
      by_session[row[0].value_or("")].push_back({std::stoll(row[1].value_or("0")),
                                                 std::stoll(row[2].value_or("0")),
                                                 row[3].value_or(""), row[4].value_or("")});
    }
    for (const auto& [id, events] : by_session) {
      std::vector<Licence> free = licences_[id];
      std::vector<bool> used(free.size(), false);
      for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].type != "done" || i + 1 == events.size()) continue;
        const Event& done = events[i];
        bool run = false;
        size_t end = i + 1;
        for (; end < events.size(); ++end) {
          if (events[end].type != "error" && events[end].type != "done") run = true;
          if (events[end].type == "done") break;
        }
        // The earliest unused licence given after that done: a run's for a
        // run; for a close, a close's or a run's alike, since a run that
        // ends at once (a record it cannot store, the kill switch) stores
        // only its `error` and `done`.
        bool licensed = false;
        for (size_t l = 0; l < free.size() && !licensed; ++l) {
          if (used[l] || free[l].at_ms < done.ts || (run && !free[l].run)) continue;
          used[l] = licensed = true;
        }
        if (!licensed) {
          std::string after;
          for (size_t k = i + 1; k < events.size() && k <= end; ++k) {
            after += " " + events[k].type +
                     (events[k].status.empty() ? "" : "(" + events[k].status + ")");
          }
          found.push_back("done-ends-run: session " + id + " stored after its done(" + done.status +
                          ") at seq " + std::to_string(done.seq) +
                          " events that no later run or close started:" + after);
          break;
        }
      }
    }
  }

  void check_abort_wins(std::vector<std::string>& found) {
    for (const auto& [id, at] : aborted_at_) {
      auto rows = query(
          "SELECT s.status, (SELECT json_extract(e.event_json, '$.status') FROM session_events e "
          "WHERE e.session_id = s.id AND json_extract(e.event_json, '$.type') = 'done' ORDER BY "
          "e.seq DESC LIMIT 1) FROM sessions s WHERE s.id = " +
          quoted(id));
      if (rows.empty()) continue;
      std::string status = rows[0][0].value_or("");
      std::string done = rows[0][1].value_or("");
      if (status != "aborted" || (!done.empty() && done != "aborted")) {
        found.push_back("abort-wins: session " + id + " was aborted (answered 200) and no run " +
                        "was started since, but it is stored '" + status + "' with last done '" +
                        done + "'");
      }
    }
  }

  void check_ended_not_held(std::vector<std::string>& found) {
    auto rows = query(
        "WITH last AS (SELECT e.session_id, e.ts_ms, json_extract(e.event_json, '$.type') AS "
        "type, json_extract(e.event_json, '$.status') AS status FROM session_events e WHERE "
        "e.seq = (SELECT MAX(x.seq) FROM session_events x WHERE x.session_id = e.session_id)) "
        "SELECT p.id, p.session_id, last.status FROM pending_actions p JOIN last ON "
        "last.session_id = p.session_id WHERE p.status = 'pending' AND last.type = 'done' AND "
        "last.status != 'pending' AND p.created_at_ms <= last.ts_ms");
    for (const auto& row : rows) {
      found.push_back("ended-not-held: held call " + row[0].value_or("") + " of session " +
                      row[1].value_or("") + " is still approvable after its run ended '" +
                      row[2].value_or("") + "'");
    }
  }

  // The status and time of the first `done` the session stored after the
  // events it had when the switch was armed.
  std::optional<std::pair<std::string, int64_t>> switch_done(const std::string& id) const {
    auto it = cancelled_by_switch_.find(id);
    if (it == cancelled_by_switch_.end()) return std::nullopt;
    auto rows = query(
        "SELECT json_extract(event_json, '$.status'), ts_ms FROM session_events WHERE "
        "session_id = " +
        quoted(id) + " AND seq > " + std::to_string(it->second.seq) +
        " AND json_extract(event_json, '$.type') = 'done' ORDER BY seq LIMIT 1");
    if (rows.empty()) return std::nullopt;
    return std::pair{rows[0][0].value_or(""), std::stoll(rows[0][1].value_or("0"))};
  }

  // Every run the kill switch cancelled (counted in `cancelled_active` of
  // the arming's answer) ends `aborted`. A run whose close was under way
  // when the switch came is not cancelled and not counted: it ends as it
  // would have. So of the sessions the workout saw going before an arming,
  // at most (sessions - cancelled runs) end otherwise after the arming; the
  // research and subagent runs started since the arming before may be among
  // the counted ones. One `done` stored before the switch was armed (the
  // daemon's armed_at_ms) closed a run that had ended by then. A counted run
  // the workout did not see going (it had stored nothing yet) makes the
  // bound stricter than it is; that takes a close under way at the same
  // time to show.
  void check_switch_cancelled(std::vector<std::string>& found) {
    for (std::size_t arming = 0; arming < armings_.size(); ++arming) {
      const Arming& a = armings_[arming];
      int64_t otherwise = 0;
      std::string seen;
      for (const auto& [id, armed] : cancelled_by_switch_) {
        if (armed.arming != arming) continue;
        std::optional<std::pair<std::string, int64_t>> done = switch_done(id);
        if (done && done->first != "aborted" && done->second >= a.at_ms) {
          ++otherwise;
          seen += " " + id + " '" + done->first + "'";
        }
      }
      const int64_t may = a.candidates - std::max<int64_t>(0, a.cancelled - a.side_runs);
      if (otherwise > 0 && otherwise > may) {
        found.push_back("switch-cancels: the kill switch cancelled " + std::to_string(a.cancelled) +
                        " runs (answered 200) of " + std::to_string(a.candidates) +
                        " sessions going, but runs of these ended otherwise:" + seen);
      }
    }
  }

  void check_deleted_stay_deleted(std::vector<std::string>& found) {
    for (const auto& [id, at] : deleted_at_) {
      if (session_rows(id) != 0) {
        found.push_back("acked-stored: session " + id +
                        " was deleted (answered 200) but has a stored row again");
      }
    }
  }

  // `faulted`: the start met a write fault, which may keep it from settling
  // what it would settle (the check is then that it leaves nothing half done).
  void check_after_restart(std::vector<std::string>& found, bool faulted = false) {
    if (!faulted && (daemon_->stderr_text().find("stale pending failed") != std::string::npos ||
                     daemon_->stdout_text().find("stale pending failed") != std::string::npos)) {
      found.push_back("start-up: expiring stale held calls failed at start-up");
    }
    for (const auto& [id, text] : acked_messages_) {
      if (stored_message_count(id, text) == 0) {
        found.push_back("acked-stored: message '" + text +
                        "' (answered 202) is gone after a restart");
      }
    }
    for (const std::string& action : rejected_) {
      std::optional<std::string> status = action_status(action);
      if (status && *status != "rejected") {
        found.push_back("acked-stored: rejected call " + action + " is '" + *status +
                        "' after a restart");
      }
    }
    for (const std::string& action : approved_) {
      std::optional<std::string> status = action_status(action);
      if (status && (*status == "pending" || *status == "rejected")) {
        found.push_back("acked-stored: approved call " + action + " is '" + *status +
                        "' after a restart");
      }
    }
    if (armed_) {
      Json state = json_of(call("GET", "/api/kill_switch"));
      if (!state["state"].value("armed", false)) {
        found.push_back(
            "acked-stored: the kill switch (armed, answered 200) is off after a restart");
      }
    }
    check_ran_told(found);
    // Holds once start-up settles each wait in one commit.
    auto rows = query(
        "SELECT s.id FROM sessions s WHERE s.status = 'pending' AND NOT EXISTS (SELECT 1 FROM "
        "pending_actions p WHERE p.session_id = s.id AND p.status = 'pending')");
    for (const auto& row : rows) {
      std::string calls;
      for (const auto& action : query("SELECT id, status FROM pending_actions WHERE session_id = " +
                                      quoted(row[0].value_or("")))) {
        calls += " " + action[0].value_or("") + "=" + action[1].value_or("");
      }
      found.push_back("start-up: session " + row[0].value_or("") +
                      " waits for an approval after a restart but has no held call (its "
                      "calls:" +
                      (calls.empty() ? std::string(" none") : calls) + ")");
    }
  }

  // An approved call whose resume was cut short after the call ran (the audit
  // journal has a run of its tool in its session since it was held) is
  // answered as one that may have run: a model told otherwise may repeat it.
  void check_ran_told(std::vector<std::string>& found) {
    auto rows = query(
        "SELECT p.id, p.session_id, p.tool_name, p.created_at_ms, m.content_json FROM "
        "pending_actions p JOIN messages m ON m.session_id = p.session_id AND m.role = 'tool' AND "
        "m.tool_call_id = p.tool_call_id WHERE p.status = 'orphaned'");
    if (rows.empty()) return;
    Json records = json_of(call("GET", "/api/audit/tool_calls?limit=500"));
    for (const auto& row : rows) {
      const std::string session = row[1].value_or("");
      const std::string tool = row[2].value_or("");
      const int64_t held_at = std::stoll(row[3].value_or("0"));
      bool ran = false;
      for (const Json& record : records.value("records", Json::array())) {
        const std::string name = record.value("tool_name", "");
        ran = ran || (record.value("decision", "") == "allow" &&
                      record.value("session_id", "") == session && !name.empty() &&
                      tool.ends_with(name) && record.value("timestamp_ms", int64_t{0}) >= held_at);
      }
      std::string answer = row[4].value_or("");
      if (ran && answer.find("may have run") == std::string::npos) {
        found.push_back("ran-told: held call " + row[0].value_or("") + " of session " + session +
                        " ran before its resume was cut short, but is answered " + answer);
      }
    }
  }

  uint64_t seed_;
  bool verbose_;
  ModelState state_;
  FakeProvider fake_;
  TempDir fault_dir_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::vector<std::string> pool_;
  std::map<std::string, std::string> key_;
  int messages_sent_ = 0;
  int loops_ = 0;
  int scenarios_ = 0;
  bool armed_ = false;
  std::map<std::string, std::vector<Licence>> licences_;
  std::map<std::string, int64_t> aborted_at_;
  std::map<std::string, int64_t> deleted_at_;
  struct Armed {
    int64_t seq;         // the session's last stored event when the switch was armed
    std::size_t arming;  // its index in armings_
  };
  std::map<std::string, Armed> cancelled_by_switch_;
  // Each arming answered 200: how many runs it cancelled (`cancelled_active`),
  // how many sessions the workout saw going before it, and how many research
  // and subagent runs, which it may have counted too, were started since the
  // arming before it.
  struct Arming {
    int64_t at_ms;
    int64_t cancelled;
    int64_t candidates;
    int64_t side_runs;
  };
  std::vector<Arming> armings_;
  int64_t side_runs_ = 0;
  std::vector<std::pair<std::string, std::string>> acked_messages_;
  std::set<std::string> approved_;
  std::set<std::string> rejected_;
  std::vector<Json> handed_;
  std::set<std::string> refusals_seen_;
  int researches_ = 0;
  int subagents_ = 0;
  std::vector<std::thread> background_;  // subagent runs, answered when they end
};

// ---------------------------------------------------------------------------
// Running, shrinking and reporting

// The check a violation names: the text before its first colon.
std::string check_name(const std::string& violation) {
  return violation.substr(0, violation.find(':'));
}

std::optional<std::string> run_once(uint64_t seed, const std::vector<Step>& steps, bool verbose) {
  Workout workout(seed, verbose);
  std::optional<std::string> v = workout.run(steps);
  if (verbose) std::fprintf(stderr, "daemon stderr:\n%s\n", workout.daemon_output().c_str());
  return v;
}

// Drops steps, larger chunks first, while the same check still fails, until
// no single step can go or the time is spent.
std::vector<Step> shrink(uint64_t seed, std::vector<Step> steps, const std::string& check,
                         std::string& last_violation, Clock::time_point deadline) {
  for (size_t chunk = std::max<size_t>(steps.size() / 2, 1); chunk >= 1;) {
    bool dropped = false;
    for (size_t at = 0; at < steps.size() && Clock::now() < deadline;) {
      std::vector<Step> candidate = steps;
      candidate.erase(candidate.begin() + static_cast<long>(at),
                      candidate.begin() + static_cast<long>(std::min(at + chunk, steps.size())));
      std::optional<std::string> v = run_once(seed, candidate, false);
      if (v && check_name(*v) == check) {
        steps = std::move(candidate);
        last_violation = *v;
        dropped = true;
      } else {
        at += chunk;
      }
    }
    if (Clock::now() >= deadline) break;
    if (chunk == 1 && !dropped) break;
    if (!dropped || chunk > 1) chunk = std::max<size_t>(chunk / 2, 1);
  }
  return steps;
}

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// Runs one seed; on a violation shrinks it and fails the test with the seed,
// the violation and the replay line.
bool workout_seed(uint64_t seed, size_t steps_count, int shrink_seconds) {
  std::vector<Step> steps = generate(seed, steps_count);
  std::optional<std::string> v = run_once(seed, steps, false);
  if (!v) return true;
  std::string check = check_name(*v);
  std::string last = *v;
  auto deadline = Clock::now() +
                  std::chrono::seconds(env_int("KORVEND_WORKOUT_SHRINK_SECONDS", shrink_seconds));
  std::vector<Step> shrunk = shrink(seed, steps, check, last, deadline);
  std::string report = "workout seed " + std::to_string(seed) + " failed: " + *v +
                       "\nshortest sequence found (" + std::to_string(shrunk.size()) + " of " +
                       std::to_string(steps.size()) + " steps) fails with: " + last +
                       "\nreplay: KORVEND_WORKOUT_REPLAY='" + format_steps(seed, shrunk) + "'";
  ADD_FAILURE() << report;
  return false;
}

class WorkoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workout's daemon: the daemon's own code with write faults that
    // start dormant.
    if (const char* binary = std::getenv("KORVEND_WORKOUT_DAEMON")) {
      ::setenv("KORVEND_DAEMON_BINARY", binary, 1);
    }
  }
};

// A bounded run with fixed seeds, for `make test`.
TEST_F(WorkoutTest, FixedSeeds) {
  for (uint64_t seed : {1u, 2u, 3u}) workout_seed(seed, 40, 30);
}

// Sequences that once showed a fault (or a check that misread a documented
// rule), replayed as they were printed.
TEST_F(WorkoutTest, FixedSequences) {
  const char* const sequences[] = {
      // A delete that fails on a store fault after it marked the session:
      // an abort then closes the session, which is still stored, as aborted.
      "366149358412:post 6;fault sqlite 2 2;delete 6;scenario;fire;abort 5",
      // A kill after the resumed call's answer was stored, before its close.
      "745569422380:post 3;abort 6;post 0;fire;approve 5 session;kill",
      // Runs that end at once with only `error` and `done` (a record they
      // cannot store, the kill switch) beside aborts and rejects.
      "436072514514:fault file 2 3;scenario;post 5;arm;post 1;post 1;kill;post 7;post 5;"
      "reject 7;disarm;reject 3",
      "526108578461:arm;scenario;post 0;fault file 0 3;post 4;abort 4",
      "369205340732:approve 0 session_all;post 2;fault file 3 2;post 1;wait 1000;host 6 unknown;"
      "host 3 late;post 1;expire 7;abort 4;post 2;abort 6;fault sqlite 17 3",
      // A run the kill switch cancelled while its event loop was busy went
      // on to ask the model before the cancel reached it.
      "60499343408:post 4;arm;post 3;post 5;post 1;disarm;post 1;post 2;post 2;wait 1100",
      // Delete-all after a run that left a call queued for a client host
      // ended (the kill switch, a scenario turn's time-out): no host is
      // handed the call.
      "864004588628:post 1;post 5;reject 5;arm;delete_all",
      "728813735900:scenario;wait 1000;delete_all",
  };
  for (const char* sequence : sequences) {
    auto [seed, steps] = parse_steps(sequence);
    std::optional<std::string> v = run_once(seed, steps, false);
    EXPECT_FALSE(v) << sequence << "\n" << v.value_or("");
  }
}

// Fresh seeds for KORVEND_WORKOUT_SECONDS (`make workout SECONDS=600`).
TEST_F(WorkoutTest, Fresh) {
  int seconds = env_int("KORVEND_WORKOUT_SECONDS", 0);
  if (seconds <= 0) GTEST_SKIP() << "KORVEND_WORKOUT_SECONDS is not set";
  auto until = Clock::now() + std::chrono::seconds(seconds);
  std::random_device device;
  int runs = 0;
  int failed = 0;
  while (Clock::now() < until) {
    uint64_t seed = (uint64_t{device()} << 32) | device();
    seed %= 1000000000000ULL;
    std::fprintf(stderr, "workout seed %llu\n", static_cast<unsigned long long>(seed));
    ++runs;
    failed += !workout_seed(seed, 60, 300);
  }
  std::fprintf(stderr, "workout: %d seeds, %d failed\n", runs, failed);
}

// A printed sequence again: KORVEND_WORKOUT_REPLAY='<seed>:<step>;...'.
TEST_F(WorkoutTest, Replay) {
  const char* replay = std::getenv("KORVEND_WORKOUT_REPLAY");
  if (replay == nullptr || *replay == '\0') GTEST_SKIP() << "KORVEND_WORKOUT_REPLAY is not set";
  auto [seed, steps] = parse_steps(replay);
  std::optional<std::string> v = run_once(seed, steps, true);
  EXPECT_FALSE(v) << *v;
}

}  // namespace
}  // namespace korvend::testing
