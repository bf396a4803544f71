#include "tests/workout/invariants.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

namespace korvend::testing::workout {

void check_status_is_done(const Reader& r, Found& found) {
  auto rows = r.query(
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
void check_done_ends_run(const Reader& r, const Ledger& l, Found& found) {
  auto rows = r.query(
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
    auto given = l.licences.find(id);
    const std::vector<Licence> free =
        given == l.licences.end() ? std::vector<Licence>{} : given->second;
    // What follows each `done`: a run (any event but `error` and `done`)
    // or a close alone.
    struct After {
      size_t done;  // index of the done in events
      size_t end;   // index of the next done, or events.size()
      bool run;
    };
    std::vector<After> afters;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      if (events[i].type != "done") continue;
      After a{i, i + 1, false};
      for (; a.end < events.size(); ++a.end) {
        if (events[a.end].type != "error" && events[a.end].type != "done") a.run = true;
        if (events[a.end].type == "done") break;
      }
      afters.push_back(a);
    }
    // Each needs its own licence given after its done: a run's for a run; a
    // close's or a run's for a close, since a run that ends at once (a
    // record it cannot store, the kill switch) stores only its `error` and
    // `done`. Licences are matched to them as a whole (an abort and a
    // message answered together license a close and a run in either order).
    auto fits = [&](const After& a, const Licence& licence) {
      return licence.at_ms >= events[a.done].ts && (!a.run || licence.run);
    };
    std::vector<int> holder(free.size(), -1);  // the after each licence serves
    std::function<bool(size_t, std::vector<bool>&)> place = [&](size_t a, std::vector<bool>& seen) {
      for (size_t k = 0; k < free.size(); ++k) {
        if (seen[k] || !fits(afters[a], free[k])) continue;
        seen[k] = true;
        if (holder[k] < 0 || place(static_cast<size_t>(holder[k]), seen)) {
          holder[k] = static_cast<int>(a);
          return true;
        }
      }
      return false;
    };
    for (size_t a = 0; a < afters.size(); ++a) {
      std::vector<bool> seen(free.size(), false);
      if (place(a, seen)) continue;
      const Event& done = events[afters[a].done];
      std::string after;
      for (size_t k = afters[a].done + 1; k < events.size() && k <= afters[a].end; ++k) {
        after +=
            " " + events[k].type + (events[k].status.empty() ? "" : "(" + events[k].status + ")");
      }
      found.push_back("done-ends-run: session " + id + " stored after its done(" + done.status +
                      ") at seq " + std::to_string(done.seq) +
                      " events that no later run or close started:" + after);
      break;
    }
  }
}

void check_abort_wins(const Reader& r, const Ledger& l, Found& found) {
  for (const auto& [id, at] : l.aborted_at) {
    auto rows = r.query(
        "SELECT s.status, (SELECT json_extract(e.event_json, '$.status') FROM session_events e "
        "WHERE e.session_id = s.id AND json_extract(e.event_json, '$.type') = 'done' ORDER BY "
        "e.seq DESC LIMIT 1) FROM sessions s WHERE s.id = " +
        Reader::quoted(id));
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

void check_ended_not_held(const Reader& r, Found& found) {
  auto rows = r.query(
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

namespace {

// Sessions stored `pending` with no held call left.
constexpr char kWaitsOnNothing[] =
    "SELECT s.id FROM sessions s WHERE s.status = 'pending' AND NOT EXISTS (SELECT 1 FROM "
    "pending_actions p WHERE p.session_id = s.id AND p.status = 'pending')";

// Sessions stored `pending` whose last event is a `done` "pending" and that
// have no held call left, with that event's seq.
std::map<std::string, std::string> waiting_on_nothing(const Reader& r) {
  std::map<std::string, std::string> out;
  auto rows = r.query(
      "SELECT s.id, e.seq FROM sessions s JOIN session_events e ON e.session_id = s.id WHERE "
      "s.status = 'pending' AND e.seq = (SELECT MAX(x.seq) FROM session_events x WHERE "
      "x.session_id = s.id) AND json_extract(e.event_json, '$.type') = 'done' AND "
      "json_extract(e.event_json, '$.status') = 'pending' AND NOT EXISTS (SELECT 1 FROM "
      "pending_actions p WHERE p.session_id = s.id AND p.status = 'pending')");
  for (const auto& row : rows) out[row[0].value_or("")] = row[1].value_or("");
  return out;
}

std::string calls_of(const Reader& r, const std::string& session) {
  std::string calls;
  for (const auto& action : r.query("SELECT id, status FROM pending_actions WHERE session_id = " +
                                    Reader::quoted(session))) {
    calls += " " + action[0].value_or("") + "=" + action[1].value_or("");
  }
  return calls.empty() ? std::string(" none") : calls;
}

// Whether a session a start met with a write fault left waiting on nothing
// is one that start-up could not settle: it waited on nothing before that
// start, the store holds it as it was then, and the daemon said that its
// settlement failed (its commit, or the search for what to settle).
bool left_unsettled(const Reader& r, const Ledger& l, const std::string& id) {
  auto it = l.unsettled.find(id);
  if (it == l.unsettled.end() || it->second != stored_wait(r, id)) return false;
  std::istringstream said(r.daemon().stderr_text());
  for (std::string line; std::getline(said, line);) {
    // The lines of start-up's settlements (start_up_waits.cpp).
    if (line.starts_with("korvend reconcile: session " + id + " could not be settled: ")) {
      return true;
    }
    if ((line.starts_with("korvend reconcile ") || line.starts_with("korvend expire stale ")) &&
        line.find(" failed: ") != std::string::npos && line.find(" audit ") == std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string stored_wait(const Reader& r, const std::string& id) {
  std::string wait;
  for (const auto& row :
       r.query("SELECT s.status, (SELECT MAX(e.seq) FROM session_events e WHERE e.session_id = "
               "s.id) FROM sessions s WHERE s.id = " +
               Reader::quoted(id))) {
    wait = row[0].value_or("") + " at " + row[1].value_or("none");
  }
  return wait + "," + calls_of(r, id);
}

std::map<std::string, std::string> waits_on_nothing(const Reader& r) {
  std::map<std::string, std::string> out;
  for (const auto& row : r.query(kWaitsOnNothing)) {
    out[row[0].value_or("")] = stored_wait(r, row[0].value_or(""));
  }
  return out;
}

void check_held_wait(const Reader& r, const Ledger& l, Found& found, bool settle) {
  std::map<std::string, std::string> waiting = waiting_on_nothing(r);
  std::erase_if(waiting, [&](const auto& w) { return left_unsettled(r, l, w.first); });
  // A decision's commit and its run's first events are not one commit: a
  // session only counts once it stayed so for a while.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settle ? 1500 : 0);
  while (!waiting.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::map<std::string, std::string> again = waiting_on_nothing(r);
    std::erase_if(waiting, [&](const auto& w) {
      auto it = again.find(w.first);
      return it == again.end() || it->second != w.second;
    });
  }
  if (waiting.empty()) return;
  std::set<std::string> listed;
  for (const Json& item :
       Reader::json_of(r.call("GET", "/api/pending")).value("items", Json::array())) {
    listed.insert(item.value("session_id", ""));
  }
  for (const auto& [id, seq] : waiting) {
    if (listed.contains(id)) continue;
    found.push_back(
        "held-wait: session " + id + " waits for an approval (its last done says " +
        "'pending') but nothing of it is listed to approve (its calls:" + calls_of(r, id) + ")");
  }
}

void check_one_decision(const std::string& action, int deciding, Found& found) {
  if (deciding > 1) {
    found.push_back("one-decision: " + std::to_string(deciding) + " decisions of held call " +
                    action + " sent at once were each answered as deciding it");
  }
}

void check_busy_means_race(const Ledger& l, Found& found) {
  for (const std::string& what : l.lone_busy) {
    found.push_back("busy-means-race: " + what);
  }
}

void check_withdrawn_host(const Json& handed, const Ledger& l, Found& found) {
  std::string owner = handed.value("session_id", "");
  int64_t requested = handed.value("requested_at_ms", int64_t{0});
  for (const auto* ended : {&l.aborted_at, &l.deleted_at}) {
    auto it = ended->find(owner);
    if (it != ended->end() && requested <= it->second) {
      found.push_back("withdrawn-host: the host was handed call " +
                      handed.value("tool_call_id", "") + " of session " + owner + " after it was " +
                      (ended == &l.aborted_at ? "aborted" : "deleted"));
    }
  }
}

// A call an abort withdrew from its host queue belongs to the run the abort
// ended: that run's `done` is "aborted", or was stored before the withdrawal
// (a run cut short earlier whose call outlived it).
void check_withdrawn_from_ended(const Reader& r, Found& found) {
  Json records = Reader::json_of(r.call("GET", "/api/audit/tool_calls?limit=500"));
  for (const Json& record : records.value("records", Json::array())) {
    if (!record.is_object()) continue;
    std::string reason = record.value("deny_reason", "");
    if (!reason.starts_with("client_host_call_withdrawn")) continue;
    const std::string session = record.value("session_id", "");
    const std::string call = record.value("tool_call_id", "");
    const int64_t at = record.value("timestamp_ms", int64_t{0});
    auto made = r.query(
        "SELECT MAX(seq) FROM session_events WHERE session_id = " + Reader::quoted(session) +
        " AND json_extract(event_json, '$.tool_call_id') = " + Reader::quoted(call) +
        " AND json_extract(event_json, '$.type') = 'tool_call'");
    if (made.empty() || !made[0][0]) continue;
    std::optional<std::pair<std::string, int64_t>> done =
        r.done_after(session, std::stoll(*made[0][0]));
    if (done && done->first != "aborted" && done->second >= at) {
      found.push_back("withdrawn-host: call " + call + " of session " + session +
                      " was withdrawn (" + reason + ") from a run that went on and ended '" +
                      done->first + "'");
    }
  }
}

void check_deleted_stay_deleted(const Reader& r, const Ledger& l, Found& found) {
  for (const auto& [id, at] : l.deleted_at) {
    if (r.session_rows(id) != 0) {
      found.push_back("acked-stored: session " + id +
                      " was deleted (answered 200) but has a stored row again");
    }
  }
}

void check_audit_chain(const Reader& r, Found& found) {
  HttpResult chain = r.call("GET", "/api/audit/chain/verify");
  if (chain.status == 200 && Reader::json_of(chain).value("verdict", "") != "valid") {
    found.push_back("audit-chain: " + chain.body);
  }
}

// A run a client started after the arming was answered (and before the
// disarm was sent) asks the model nothing: the model notes when each
// request came, so a request that came before the start's own answer counts
// too.
void check_armed_asks_none(const Ledger& l, ModelState& model, Found& found) {
  for (const Ledger::ArmedStart& start : l.armed_starts) {
    for (int64_t at : model.arrivals_of(start.key, start.sent_ms)) {
      if (at >= start.until_ms) continue;
      found.push_back("armed-asks-none: " + start.what + " (" + start.key +
                      "), started after the kill switch was armed, asked the model " +
                      std::to_string(at - start.sent_ms) + " ms after it was sent");
      break;
    }
  }
}

// Every run the workout saw going when the switch was armed ends `aborted`,
// but for a run past its last model answer (a text or a held call, whose
// close may have been under way) and a scenario turn, whose own time-out
// may have closed it first. The daemon's own count of what it cancelled
// plays no part: a run it failed to cancel must not widen the bound.
void check_switch_cancels(const Reader& r, const Ledger& l, Found& found) {
  for (const auto& [id, armed] : l.cancelled_by_switch) {
    if (armed.closing || armed.arming >= l.armings.size()) continue;
    const int64_t armed_at = l.armings[armed.arming].at_ms;
    std::optional<std::pair<std::string, int64_t>> done = r.done_after(id, armed.seq);
    if (!done || done->first == "aborted" || done->second < armed_at) continue;
    if (id.starts_with("eval_scn_") && done->first == "error") continue;
    found.push_back("switch-cancels: session " + id +
                    " had a run going (in its model answer) when the kill switch was armed "
                    "(answered 200), but it ended '" +
                    done->first + "'");
  }
}

void check_expiry(const std::string& action, const std::string& owner, int64_t age_ms, int ttl_ms,
                  Found& found) {
  if (age_ms > ttl_ms + 200) {
    found.push_back("expiry: held call " + action + " of " + owner + ", " + std::to_string(age_ms) +
                    " ms old, was approved");
  }
}

void check_start_up(const Reader& r, const Ledger& l, bool faulted, Found& found) {
  const DaemonProcess& daemon = r.daemon();
  if (!faulted && (daemon.stderr_text().find("stale pending failed") != std::string::npos ||
                   daemon.stdout_text().find("stale pending failed") != std::string::npos)) {
    found.push_back("start-up: expiring stale held calls failed at start-up");
  }
  for (const auto& [id, text] : l.acked_messages) {
    if (r.stored_message_count(id, text) == 0) {
      found.push_back("acked-stored: message '" + text +
                      "' (answered 202) is gone after a restart");
    }
  }
  for (const std::string& action : l.rejected) {
    std::optional<std::string> status = r.action_status(action);
    if (status && *status != "rejected") {
      found.push_back("acked-stored: rejected call " + action + " is '" + *status +
                      "' after a restart");
    }
  }
  for (const std::string& action : l.approved) {
    std::optional<std::string> status = r.action_status(action);
    if (status && (*status == "pending" || *status == "rejected")) {
      found.push_back("acked-stored: approved call " + action + " is '" + *status +
                      "' after a restart");
    }
  }
  if (l.armed) {
    Json state = Reader::json_of(r.call("GET", "/api/kill_switch"));
    if (!state["state"].value("armed", false)) {
      found.push_back("acked-stored: the kill switch (armed, answered 200) is off after a restart");
    }
  }
  check_ran_told(r, found);
  // Start-up settles each wait in one commit; one whose commit the store
  // refused stays as the stop left it.
  for (const auto& row : r.query(kWaitsOnNothing)) {
    if (faulted && left_unsettled(r, l, row[0].value_or(""))) continue;
    found.push_back("start-up: session " + row[0].value_or("") +
                    " waits for an approval after a restart but has no held call (its calls:" +
                    calls_of(r, row[0].value_or("")) + ")");
  }
}

// An approved call whose resume was cut short after the call ran (the audit
// journal has a run of its tool in its session after its hold and before the
// session's next message, allowed and not "denied" (an approved call
// stopped before it ran is recorded so): the session ran nothing else meanwhile, and a
// later run may call the same tool under a session grant; the call may come
// back after the commit that orphaned it) is answered as one that may have
// run: a model told otherwise may repeat it.
void check_ran_told(const Reader& r, Found& found) {
  auto rows = r.query(
      "SELECT p.id, p.session_id, p.tool_name, p.created_at_ms, m.content_json, "
      "(SELECT MIN(u.ts_ms) FROM messages u WHERE u.session_id = p.session_id AND u.role = "
      "'user' AND u.ts_ms > p.updated_at_ms) FROM "
      "pending_actions p JOIN messages m ON m.session_id = p.session_id AND m.role = 'tool' AND "
      "m.tool_call_id = p.tool_call_id WHERE p.status = 'orphaned'");
  if (rows.empty()) return;
  Json records = Reader::json_of(r.call("GET", "/api/audit/tool_calls?limit=500"));
  for (const auto& row : rows) {
    const std::string session = row[1].value_or("");
    const std::string tool = row[2].value_or("");
    const int64_t held_at = std::stoll(row[3].value_or("0"));
    const int64_t next_message_at =
        row[5] ? std::stoll(*row[5]) : std::numeric_limits<int64_t>::max();
    bool ran = false;
    for (const Json& record : records.value("records", Json::array())) {
      const std::string name = record.value("tool_name", "");
      ran = ran || (record.value("decision", "") == "allow" &&
                    record.value("result_status", "") != "denied" &&
                    record.value("session_id", "") == session && !name.empty() &&
                    tool.ends_with(name) && record.value("timestamp_ms", int64_t{0}) > held_at &&
                    record.value("timestamp_ms", int64_t{0}) < next_message_at);
    }
    std::string answer = row[4].value_or("");
    if (ran && answer.find("may have run") == std::string::npos) {
      found.push_back("ran-told: held call " + row[0].value_or("") + " of session " + session +
                      " ran before its resume was cut short, but is answered " + answer);
    }
  }
}

}  // namespace korvend::testing::workout
