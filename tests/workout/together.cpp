// The workout's steps whose requests are released at the same instant, each
// from its own client (connection), and the bookkeeping of their answers.
#include <algorithm>
#include <latch>
#include <thread>

#include "tests/workout/invariants.hpp"
#include "tests/workout/workout.hpp"

namespace korvend::testing::workout {

namespace {

std::vector<std::string> split_kind(const std::string& kind) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = kind.find('+', from)) != std::string::npos; from = at + 1) {
    parts.push_back(kind.substr(from, at - from));
  }
  parts.push_back(kind.substr(from));
  return parts;
}

}  // namespace

// ---- the steps sent at once

std::function<HttpResult()> Workout::request(const std::string& method, const std::string& path,
                                             const std::string& body) const {
  return [this, method, path, body] { return reader_.call(method, path, body); };
}

std::vector<HttpResult> Workout::at_once(
    const std::vector<std::function<HttpResult()>>& requests) const {
  std::vector<HttpResult> answers(requests.size());
  std::latch ready(static_cast<std::ptrdiff_t>(requests.size()));
  std::latch go(1);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < requests.size(); ++i) {
    clients.emplace_back([&, i] {
      ready.count_down();
      go.wait();
      answers[i] = requests[i]();
    });
  }
  ready.wait();
  go.count_down();
  for (std::thread& t : clients) t.join();
  return answers;
}

// The parts of a together step act on one held call (a decision, an abort
// of its session, a message to it, an arming) or on one session; their
// answers are then taken in the order in which both succeeding is allowed:
// messages first, then decisions, the arming, aborts and deletes last.
void Workout::together(const Step& s, Found& found) {
  const std::vector<std::string> parts = split_kind(s.kind);
  const std::string scope = kScopes[s.b % 4];
  std::string id = session(s.a);
  auto has = [&](const char* part) {
    return std::find(parts.begin(), parts.end(), part) != parts.end();
  };
  const bool on_held = has("approve") || has("reject") || has("stale");
  std::optional<Json> item;
  if (on_held) {
    item = held_of(id, s.a, found);
    if (!item) return;
    id = item->value("session_id", "");
    if (has("stale"))
      std::this_thread::sleep_for(std::chrono::milliseconds(kTtlSeconds * 1000 + 300));
  }
  const std::string action = item ? item->value("id", "") : "";
  std::vector<std::function<HttpResult()>> requests;
  std::vector<std::string> texts(parts.size());
  std::map<std::string, Ledger::Armed> running;
  Json handed;
  std::string trigger;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part == "approve" || part == "stale") {
      requests.push_back(
          request("POST", "/api/pending/" + action + "/approve",
                  Json{{"approval_scope", part == "stale" ? "once" : scope}}.dump()));
    } else if (part == "reject") {
      requests.push_back(request("POST", "/api/pending/" + action + "/reject", "{}"));
    } else if (part == "abort") {
      requests.push_back(request("POST", "/api/sessions/" + id + "/abort", "{}"));
    } else if (part == "delete") {
      requests.push_back(request("DELETE", "/api/sessions/" + id, ""));
    } else if (part == "delete_all") {
      requests.push_back(request("DELETE", "/api/sessions", ""));
    } else if (part == "post") {
      // As for one message: a scenario turn that ran out of time is over.
      if (key(id).starts_with("scn-") && timed_out_last(id)) state_.end_runs(key(id));
      texts[i] = "[k=" + key(id) + "] message " + std::to_string(++messages_sent_);
      requests.push_back(
          request("POST", "/api/sessions/" + id + "/messages", Json{{"message", texts[i]}}.dump()));
    } else if (part == "arm") {
      running = going();
      requests.push_back(request("POST", "/api/kill_switch", Json{{"reason", "workout"}}.dump()));
    } else if (part == "fire") {
      trigger = make_trigger();
      if (trigger.empty()) return;
      requests.push_back(request("POST", "/api/loop/triggers/" + trigger + "/fire", "{}"));
    } else if (part == "host") {
      // A result of a call handed out for this session (or any).
      poll_host(found);
      if (handed_.empty()) return;
      size_t pick = 0;
      for (size_t k = 0; k < handed_.size(); ++k) {
        if (handed_[k].value("session_id", "") == id) pick = k;
      }
      handed = handed_[pick];
      handed_.erase(handed_.begin() + static_cast<long>(pick));
      id = handed.value("session_id", "");
      requests.push_back(
          request("POST", "/api/sessions/" + id + "/tool_result", host_answer(handed, "right")));
    }
  }
  // An abort part of "abort+host" aims at the session of the handed call.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "abort") requests[i] = request("POST", "/api/sessions/" + id + "/abort", "{}");
  }
  // An abort beside a message may end the session's run as soon as it is
  // sent, and the message's run then ask the model before both answers are
  // back: a new run of the session is licensed from the moment they leave.
  if (has("abort") && has("post")) state_.end_runs(key(id));
  const int64_t sent = now_ms();
  std::vector<HttpResult> answers = at_once(requests);
  // Beside a delete, an answered message is gone with its session when the
  // delete came second: it is looked for once the delete's answer is known.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "post") after_post(id, texts[i], sent, answers[i], found, !has("delete"));
  }
  bool posted = false;  // a message beside was answered 202
  for (size_t i = 0; i < parts.size(); ++i)
    posted = posted || (parts[i] == "post" && answers[i].status == 202);
  int deciding = 0;
  bool stopped = false;  // a reject or an expiry ended the wait
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "approve" || parts[i] == "stale") {
      bool decided = after_approve(*item, sent, answers[i], false, found);
      deciding += decided;
      stopped = stopped || (decided && answers[i].status == 410);
    } else if (parts[i] == "reject") {
      bool decided = after_reject(*item, answers[i], found);
      deciding += decided;
      stopped = stopped || decided;
    }
  }
  if (on_held) check_one_decision(action, deciding, found);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "arm") after_arm(true, running, answers[i]);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "abort") {
      // An abort beside a decision that ended the wait finds it ended and
      // stores nothing: the two are one ending.
      if (stopped && answers[i].status == 200) {
        state_.end_runs(key(id));
        ledger_.aborted_at[id] = now_ms();
        poll_host(found);
      } else if (posted && answers[i].status == 200) {
        // Beside a message both may succeed in either order (an abort of
        // the message's run, or a message after the abort): leave to close
        // the session, but no promise that it stays aborted.
        state_.end_runs(key(id));
        licence(id, false);
        // An abort stores a session that is not stored (a deleted one) as
        // aborted.
        ledger_.deleted_at.erase(id);
        poll_host(found);
      } else {
        after_abort(id, answers[i], found);
      }
    } else if (parts[i] == "delete") {
      after_remove(id, answers[i], found);
      for (size_t k = 0; k < parts.size(); ++k) {
        if (parts[k] != "post" || answers[k].status != 202 || ledger_.deleted_at.contains(id)) {
          continue;
        }
        if (reader_.stored_message_count(id, texts[k]) == 0) {
          found.push_back("acked-stored: message '" + texts[k] + "' to " + id +
                          " was answered 202, and the delete beside it deleted nothing, but it "
                          "is not stored");
        }
      }
    } else if (parts[i] == "delete_all") {
      after_remove_all(answers[i], found);
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "fire" && answers[i].status == 200) {
      started("loop-" + std::to_string(loops_), "a loop run", sent);
      join_pool_from_trigger(trigger, "loop-" + std::to_string(loops_));
    }
  }
}

}  // namespace korvend::testing::workout
