/*
 * Examines a daemon's stored state and appends a message to a shared Findings list for each broken
 * invariant it meets, so an empty list means the checks passed. Helpers read the SQLite store into
 * session histories, held-call statuses and audit chain payloads. The checks compare these with
 * each other, with files in the data directory and, in two cases, with what the daemon answers
 * over HTTP. restart_invariant_faults runs them one after another; they share only the daemon and
 * the list, so none depends on an earlier one.
 */
#include "tests/e2e/restart_invariants.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/src/audit/chain.hpp"
#include "daemon/src/sessions/calls/full_result.hpp"
#include "tests/support/sqlite_file.hpp"

namespace korvend::testing {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Statuses of a held call's action that say it was approved.
const std::set<std::string> kApproved = {"approved", "executing", "executed", "orphaned"};

SqliteFile store_of(const DaemonProcess& daemon) {
  return SqliteFile(daemon.data_dir() / "korvend.sqlite");
}

// A missing text gives JSON null and a malformed one nlohmann's discarded value, since the call
// turns exceptions off. Neither is an object or an array, so one is_object() or is_array() test
// rules out both.
Json parsed(const std::optional<std::string>& text) {
  return text ? Json::parse(*text, nullptr, false) : Json();
}

// One tool call a session's history asks for.
struct AskedCall {
  std::string id;
  std::string name;  // as the model named it
  Json args;
  std::int64_t seq = 0;  // of the assistant message that asks for it
};

// The messages of one session in history order.
struct StoredMessage {
  std::int64_t seq = 0;
  std::string role;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> content;
};

// Both lists run in seq order, and a call's seq points back to its asking message, which lets
// check_one_answer judge where an answer stands.
struct SessionHistory {
  std::vector<StoredMessage> messages;
  std::vector<AskedCall> calls;
};

// Every stored session's history, by session id.
std::map<std::string, SessionHistory> histories(SqliteFile& db) {
  std::map<std::string, SessionHistory> out;
  // The bare out[...] makes an entry even for a session without messages. check_one_record ignores
  // chain records of sessions absent from this map, so without the entry such a session's records
  // would go unreported.
  for (const auto& row : db.rows("SELECT id FROM sessions")) out[row[0].value_or("")];
  for (const auto& row : db.rows("SELECT session_id, seq, role, tool_call_id, content_json, "
                                 "tool_use_blocks_json FROM messages ORDER BY session_id, seq")) {
    SessionHistory& history = out[row[0].value_or("")];
    StoredMessage message{std::stoll(row[1].value_or("0")), row[2].value_or(""), row[3], row[4]};
    Json blocks = parsed(row[5]);
    // NULL or malformed blocks parse to a non-array and yield no calls. A block without an id is
    // skipped, as no answer could be matched to it.
    if (message.role == "assistant" && blocks.is_array()) {
      for (const Json& block : blocks) {
        if (!block.is_object() || !block.contains("id")) continue;
        history.calls.push_back({block.value("id", ""), block.value("name", ""),
                                 block.value("input", Json::object()), message.seq});
      }
    }
    history.messages.push_back(std::move(message));
  }
  return out;
}

// The status of each held call's action, by session and call id.
std::map<std::pair<std::string, std::string>, std::string> held_statuses(SqliteFile& db) {
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const auto& row :
       db.rows("SELECT session_id, tool_call_id, status FROM pending_actions ORDER BY rowid")) {
    // Rows come in rowid order and each overwrites the one before, so a call with two rows,
    // 'pending' and then 'executed', ends as 'executed'.
    out[{row[0].value_or(""), row[1].value_or("")}] = row[2].value_or("");
  }
  return out;
}

// The payloads of the chain's rows of `stream`, in the chain's order.
std::vector<Json> chain_rows(SqliteFile& db, const std::string& stream) {
  std::vector<Json> out;
  for (const auto& row :
       db.rows("SELECT payload_json FROM audit WHERE stream = '" + stream + "' ORDER BY id")) {
    out.push_back(parsed(row[0]));
  }
  return out;
}

std::vector<Json> chain_tool_calls(SqliteFile& db) { return chain_rows(db, "tool_call"); }

// Each line of a journal parsed (a line that does not read, a torn last
// line without its line feed among them, is kept as its text, which no
// chain row equals).
std::vector<Json> journal_records(const fs::path& journal) {
  std::vector<Json> out;
  // A missing journal counts as empty: compare_journal then reports each chain row, or passes if
  // the chain has none either.
  if (!fs::exists(journal)) return out;
  const std::string text = read_file(journal);
  for (const std::string& line : read_lines(journal)) {
    Json record = Json::parse(line, nullptr, false);
    out.push_back(record.is_discarded() ? Json(line) : std::move(record));
  }
  // The last line can be whole JSON and still lack its line feed. Turned into a string it no
  // longer equals its chain row, so both the line and the row are reported. A last line that did
  // not parse is already a string.
  if (!text.empty() && !text.ends_with('\n') && !out.empty() && out.back().is_object()) {
    out.back() = Json("(no line feed) " + out.back().dump());
  }
  return out;
}

// The journal against the chain's rows it mirrors: each side's records the
// other lacks, then the order.
void compare_journal(const std::string& invariant, const std::vector<Json>& chain,
                     const std::vector<Json>& journal, Findings& found) {
  if (chain == journal) return;
  // Each chain row strikes out one journal line at most, so repeats count: chain [A, A, B] against
  // journal [A, B] leaves the second A in only_chain.
  std::vector<Json> only_journal = journal;
  std::vector<Json> only_chain;
  for (const Json& row : chain) {
    auto line = std::find(only_journal.begin(), only_journal.end(), row);
    if (line == only_journal.end()) {
      only_chain.push_back(row);
    } else {
      only_journal.erase(line);
    }
  }
  for (const Json& line : only_journal) {
    found.push_back(invariant + ": a journal line without its chain row: " + line.dump());
  }
  for (const Json& row : only_chain) {
    found.push_back(invariant + ": a chain row without its journal line: " + row.dump());
  }
  // Both lists are empty only when the two sides hold the same records, and the early return has
  // ruled out equal sequences, so only the order can differ.
  if (only_journal.empty() && only_chain.empty()) {
    found.push_back(invariant + ": the journal holds the chain's " + std::to_string(chain.size()) +
                    " records in another order");
  }
}

// The stored answer of the call, parsed; null when there is none.
Json answer_of(const SessionHistory& history, const std::string& call_id) {
  // The first tool message with this id is taken; check_one_answer reports a second one through
  // its count.
  for (const StoredMessage& message : history.messages) {
    if (message.role == "tool" && message.tool_call_id == call_id) return parsed(message.content);
  }
  return Json();
}

// The result digests a record of a call may hold to say what the call's
// stored answer says: that of the result it answers or, for an error, that
// of {"error": text} or of the text alone. None when the answer cannot be
// compared: a result shortened for the model (a record holds the digest of
// the whole), an answer that says the result was not stored, or no answer
// of a known form.
std::optional<std::vector<std::string>> answered_digests(const Json& answer) {
  // The shortened form is tested first, so an answer with that key is not compared even if it also
  // holds "result" or "error".
  if (!answer.is_object() || answer.contains("__compressed__")) return std::nullopt;
  if (answer.contains("result")) return std::vector{daemon::json_digest(answer["result"])};
  if (!answer.contains("error")) return std::nullopt;
  // The answer of a call whose record was stored and whose answer was not:
  // it names the record's status, not its result.
  if (answer["error"].is_string() &&
      answer["error"].get<std::string>().ends_with("but its answer was not stored")) {
    return std::nullopt;
  }
  // For {"error": "timeout"} these are the digests of that object and of the bare string
  // "timeout"; a record holding either one agrees with the answer.
  return std::vector{daemon::json_digest(Json{{"error", answer["error"]}}),
                     daemon::json_digest(answer["error"])};
}

}  // namespace

// Expects one stored answer for each asked call, or none while its action is 'pending', and then
// looks for stored answers that no call asked for.
void check_one_answer(const DaemonProcess& daemon, Findings& found) {
  SqliteFile db = store_of(daemon);
  const auto held = held_statuses(db);
  for (const auto& [session, history] : histories(db)) {
    std::set<std::string> asked;
    for (const AskedCall& call : history.calls) {
      asked.insert(call.id);
      auto status = held.find({session, call.id});
      const bool waits = status != held.end() && status->second == "pending";
      // Its answers, and whether each follows the asking message with only
      // answers in between.
      std::vector<std::int64_t> answers;
      bool in_place = true;
      bool after_ask = false;
      bool only_answers = true;
      // If calls a and b are asked at seq 4, answers at 5 and 6 are both in place. If a user
      // message takes seq 6 and b's answer 7, only_answers is already false and b is out of place.
      // An answer before the ask fails too, because after_ask is still false.
      for (const StoredMessage& message : history.messages) {
        if (message.seq == call.seq) {
          after_ask = true;
        } else if (message.role == "tool" && message.tool_call_id == call.id) {
          answers.push_back(message.seq);
          in_place = in_place && after_ask && only_answers;
        } else if (after_ask && message.role != "tool") {
          only_answers = false;
        }
      }
      const std::size_t expected = waits ? 0 : 1;
      std::string where = "session " + session + " call " + call.id + " (" + call.name + ")";
      if (answers.size() != expected) {
        found.push_back("one-answer: " + where + " has " + std::to_string(answers.size()) +
                        " answers, expected " + std::to_string(expected) +
                        (waits ? " (it waits for a decision)" : ""));
      } else if (!in_place) {
        // in_place turns false only once an answer is seen, and the count has already matched, so
        // exactly one answer exists and front() is valid.
        found.push_back("one-answer: " + where + " asked at seq " + std::to_string(call.seq) +
                        " is answered at seq " + std::to_string(answers.front()) +
                        ", not in its place");
      }
    }
    // This must follow the loop above, which fills `asked` with the ids of the whole session;
    // before that, good answers would look unasked for.
    for (const StoredMessage& message : history.messages) {
      if (message.role == "tool" &&
          (!message.tool_call_id || !asked.contains(*message.tool_call_id))) {
        found.push_back("one-answer: session " + session + " stores at seq " +
                        std::to_string(message.seq) + " an answer to " +
                        message.tool_call_id.value_or("no call") +
                        ", which its history does not ask for");
      }
    }
  }
}

// Groups each session's calls by name and argument digest, files the session's chat records under
// those groups, then compares the counts and pairs records with answers by digest.
void check_one_record(const DaemonProcess& daemon, Findings& found) {
  SqliteFile db = store_of(daemon);
  const auto held = held_statuses(db);
  const std::map<std::string, SessionHistory> stored = histories(db);
  // The chain's records of each stored session's calls, by session.
  std::map<std::string, std::vector<Json>> records;
  for (Json& record : chain_tool_calls(db)) {
    std::string session = record.value("session_id", "");
    if (stored.contains(session) && record.value("source", "") == "chat") {
      records[session].push_back(std::move(record));
    }
  }
  struct Recorded {
    std::string id;
    Json answer;
    // nullopt when the answer cannot be compared; such a call accepts a record that fits no other
    // remaining call.
    std::optional<std::vector<std::string>> digests;
  };
  // Calls of one tool with the same arguments share their records: a record
  // cannot tell them apart.
  struct Alike {
    std::string name;
    std::string args_digest;
    std::vector<std::string> calls;  // every one, for the report
    std::vector<Recorded> to_record;
    std::vector<Json> records;
  };
  for (const auto& [session, history] : stored) {
    std::vector<Alike> groups;
    for (const AskedCall& call : history.calls) {
      // This has to be the digest that records carry in args_digest, or no record would find its
      // group.
      const std::string digest = daemon::json_digest(call.args);
      auto group = std::find_if(groups.begin(), groups.end(), [&](const Alike& alike) {
        return alike.name == call.name && alike.args_digest == digest;
      });
      if (group == groups.end())
        group = groups.insert(groups.end(), Alike{call.name, digest, {}, {}, {}});
      auto status = held.find({session, call.id});
      // A call is listed here even if it expects no record. Of two alike calls, one 'executed' and
      // one 'pending', both are named in a report but only the first enters to_record, so one
      // record is expected.
      group->calls.push_back(call.id +
                             (status != held.end() ? " (held, " + status->second + ")" : ""));
      // A held call never approved was decided, not run: its decision is
      // its record.
      if (status != held.end() && !kApproved.contains(status->second)) continue;
      Json answer = answer_of(history, call.id);
      group->to_record.push_back({call.id, answer, answered_digests(answer)});
    }
    for (const Json& record : records[session]) {
      const std::string tool = record.value("tool_name", "");
      const std::string connector = record.value("connector_id", "");
      // A record with connector_id "mail" and tool_name "send" fits a call named either "send" or
      // "mail__send".
      auto group = std::find_if(groups.begin(), groups.end(), [&](const Alike& alike) {
        return record.value("args_digest", "") == alike.args_digest &&
               (alike.name == tool || alike.name == connector + "__" + tool);
      });
      if (group == groups.end()) {
        found.push_back("one-record: session " + session +
                        " has a chain record of no call of its history: " + record.dump());
      } else {
        group->records.push_back(record);
      }
    }
    for (Alike& group : groups) {
      // Unequal counts are reported once and the group is skipped. The pairing below relies on
      // this: with n records, n entries and one entry erased per record, front() is not reached on
      // an empty list.
      if (group.records.size() != group.to_record.size()) {
        std::string calls;
        for (const std::string& call : group.calls) calls += (calls.empty() ? "" : ", ") + call;
        found.push_back("one-record: session " + session + " call " + calls + " of " + group.name +
                        " has " + std::to_string(group.records.size()) +
                        " records on the chain, expected " +
                        std::to_string(group.to_record.size()));
        continue;
      }
      // Each record to a call whose answer it says, else to one whose
      // answer cannot be compared.
      for (const Json& record : group.records) {
        const std::string digest = record.value("result_digest", "");
        auto says = [&digest](const Recorded& call) {
          return call.digests && std::find(call.digests->begin(), call.digests->end(), digest) !=
                                     call.digests->end();
        };
        // Digest matches come before incomparable calls. Say call a has digest D, call b cannot be
        // compared, and the records hold D and X: D takes a and X takes b. Had D taken b, X would
        // be set against a and reported.
        auto call = std::find_if(group.to_record.begin(), group.to_record.end(), says);
        if (call == group.to_record.end()) {
          call = std::find_if(group.to_record.begin(), group.to_record.end(),
                              [](const Recorded& one) { return !one.digests; });
        }
        if (call != group.to_record.end()) {
          group.to_record.erase(call);
          continue;
        }
        // The first remaining call is named and struck out to keep one entry per record. Among
        // alike calls it need not be the one the record came from.
        const Recorded& first = group.to_record.front();
        found.push_back("record-says-answer: session " + session + " call " + first.id +
                        " is answered " + first.answer.dump() + " and its chain record (" +
                        record.value("result_status", "") + ") holds another result");
        group.to_record.erase(group.to_record.begin());
      }
    }
  }
}

// Covers tool_call rows of whatever session or source, where check_one_record narrows to chat
// records of stored sessions.
void check_journal_is_chain(const DaemonProcess& daemon, Findings& found) {
  SqliteFile db = store_of(daemon);
  compare_journal("journal-is-chain", chain_tool_calls(db),
                  journal_records(daemon.data_dir() / "audit" / "tool_calls.jsonl"), found);
}

void check_plan_journal_is_chain(const DaemonProcess& daemon, Findings& found) {
  SqliteFile db = store_of(daemon);
  compare_journal("plan-journal-is-chain", chain_rows(db, "plan_transition"),
                  journal_records(daemon.data_dir() / "audit" / "plan_transitions.jsonl"), found);
}

// With no settings file or no rules array there is nothing to justify, so the check passes; a file
// that is not a JSON object is itself a finding.
void check_rule_has_decision(const DaemonProcess& daemon, Findings& found) {
  const fs::path path = daemon.data_dir() / "settings.json";
  if (!fs::exists(path)) return;
  Json settings = Json::parse(read_file(path), nullptr, false);
  if (!settings.is_object()) {
    found.push_back("rule-has-decision: settings.json does not read as a JSON object");
    return;
  }
  Json rules = settings.value("agent", Json::object()).value("permission_allow_rules", Json());
  if (!rules.is_array()) return;
  SqliteFile db = store_of(daemon);
  auto approvals = db.rows("SELECT tool_name, args_json, status FROM pending_actions");
  // Each rule is sought among those before it, so the later copy is the one reported: in [A, B, A]
  // the third entry finds A at index 0 and skips the approval lookup.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Json& rule = rules[i];
    // An owed rule carried out again (after a crash) is not added twice.
    if (std::find(rules.begin(), rules.begin() + static_cast<std::ptrdiff_t>(i), rule) !=
        rules.begin() + static_cast<std::ptrdiff_t>(i)) {
      found.push_back("rule-has-decision: settings.json lists " + rule.dump() + " twice");
      continue;
    }
    const std::string tool = rule.value("tool_name", "");
    const Json args = rule.value("args_pattern", Json());
    // args_pattern is compared as a whole JSON value, not applied as a pattern; the order of
    // object keys makes no difference.
    const bool decided = std::any_of(approvals.begin(), approvals.end(), [&](const auto& row) {
      return row[0] == tool && parsed(row[1]) == args && kApproved.contains(row[2].value_or(""));
    });
    if (!decided) {
      found.push_back("rule-has-decision: settings.json allows " + rule.dump() +
                      " always, and no stored approval decided it");
    }
  }
}

// Checks both directions: each reference must lead to a file, then each file under tool-results
// must belong to a stored session and be referred to. `referred` has to be complete before the
// walk, or files in use would be reported.
void check_kept_files(const DaemonProcess& daemon, Findings& found) {
  SqliteFile db = store_of(daemon);
  std::set<std::string> folders;  // the folder each stored session's files go in
  for (const auto& row : db.rows("SELECT id FROM sessions")) {
    folders.insert(daemon::sanitize_path_component(row[0].value_or("")));
  }
  std::set<fs::path> referred;
  for (const auto& row :
       db.rows("SELECT session_id, content_json FROM messages WHERE role = 'tool'")) {
    // A result kept in full is answered in its shortened form, which names
    // the file.
    Json answer = parsed(row[1]);
    if (!answer.is_object() || !answer.contains("__full_result_ref__")) continue;
    if (!answer["__full_result_ref__"].is_string()) continue;
    const std::string ref = answer["__full_result_ref__"];
    // Normalizing works on the text alone, so "a/./b" equals "a/b" but symbolic links are not
    // resolved. The walk recognizes a file only if the reference is spelled from the same root as
    // data_dir().
    fs::path file = fs::path(ref).lexically_normal();
    referred.insert(file);
    if (!fs::exists(file)) {
      found.push_back("kept-file: a tool message of session " + row[0].value_or("") +
                      " refers to " + ref + ", which is not there");
    }
  }
  const fs::path root = daemon.data_dir() / "tool-results";
  std::error_code ec;
  // With the error code passed, a missing tool-results folder gives an empty loop instead of an
  // exception.
  for (const auto& folder : fs::directory_iterator(root, ec)) {
    const bool stored = folders.contains(folder.path().filename().string());
    for (const auto& file : fs::recursive_directory_iterator(folder.path(), ec)) {
      if (!file.is_regular_file()) continue;
      const std::string shown = fs::relative(file.path(), daemon.data_dir()).string();
      if (!stored) {
        found.push_back("kept-file: " + shown + " is of a session that has no row");
      } else if (!referred.contains(file.path().lexically_normal())) {
        found.push_back("kept-file: " + shown + " is referred to by no stored tool message");
      }
    }
  }
}

void check_status_is_done(const DaemonProcess& daemon, Findings& found) {
  SqliteFile db = store_of(daemon);
  // Columns: 0 session id, 1 stored status, 2 status of the last 'done' event, 3 count of
  // messages, 4 count of pending actions. Subqueries keep one row per session, with column 2 NULL
  // where no done exists.
  auto rows = db.rows(
      "SELECT s.id, s.status, (SELECT json_extract(e.event_json, '$.status') FROM session_events "
      "e WHERE e.session_id = s.id AND json_extract(e.event_json, '$.type') = 'done' ORDER BY "
      "e.seq DESC LIMIT 1), (SELECT count(*) FROM messages m WHERE m.session_id = s.id), (SELECT "
      "count(*) FROM pending_actions p WHERE p.session_id = s.id AND p.status = 'pending') FROM "
      "sessions s ORDER BY s.id");
  for (const auto& row : rows) {
    const std::string id = row[0].value_or("");
    const std::string status = row[1].value_or("");
    const bool has_messages = row[3].value_or("0") != "0";
    const bool waits = row[4].value_or("0") != "0";
    // Without a done, only an 'open' session with no messages passes; an 'open' one with three
    // messages is reported.
    if (!row[2]) {
      if (status != "open" || has_messages) {
        found.push_back("status-is-done: session " + id + " is stored '" + status + "'" +
                        (has_messages ? " with messages" : "") + " and has no done");
      }
      continue;
    }
    if (status != *row[2]) {
      found.push_back("status-is-done: session " + id + " is stored '" + status +
                      "' but its last done says '" + *row[2] + "'");
    } else if (status == "pending" && !waits) {
      found.push_back("status-is-done: session " + id +
                      " is stored waiting ('pending') with no call awaiting a decision");
    }
  }
}

void check_events_end_in_done(const DaemonProcess& daemon, Findings& found) {
  SqliteFile db = store_of(daemon);
  // The correlated max(seq) picks each session's last event. A session without events gives no row
  // here; check_status_is_done judges its missing done.
  auto rows = db.rows(
      "SELECT e.session_id, json_extract(e.event_json, '$.type') FROM session_events e WHERE "
      "e.seq = (SELECT max(l.seq) FROM session_events l WHERE l.session_id = e.session_id) "
      "ORDER BY e.session_id");
  for (const auto& row : rows) {
    const std::string type = row[1].value_or("");
    if (type != "done") {
      found.push_back("events-end-in-done: session " + row[0].value_or("") +
                      " has stored events whose last is '" + type + "', not its done");
    }
  }
}

// Needs a daemon that is answering requests. A body that is not JSON fails is_object() before
// value() is called on it, and goes into the finding as received.
void check_chain_verifies(const DaemonProcess& daemon, Findings& found) {
  HttpResult verified = daemon.api_call("GET", "/api/audit/chain/verify");
  Json verdict = Json::parse(verified.body, nullptr, false);
  if (verified.status != 200 || !verdict.is_object() || verdict.value("verdict", "") != "valid") {
    found.push_back("chain-verifies: GET /api/audit/chain/verify answered " +
                    std::to_string(verified.status) + " " + verified.body);
  }
}

// The chain's last entry is the reference that both the file and the daemon's answer must match.
void check_kill_switch_is_chain(const DaemonProcess& daemon, Findings& found) {
  SqliteFile db = store_of(daemon);
  // SQLite's json_extract gives 1 for JSON true, hence the test against "1". No entry, or one
  // without `armed`, becomes 0 and counts as not armed, which agrees with an absent
  // kill_switch.json.
  const std::string last = db.scalar(
      "SELECT COALESCE((SELECT json_extract(payload_json, '$.armed') FROM audit "
      "WHERE stream = 'kill_switch' ORDER BY id DESC LIMIT 1), 0)");
  const bool chained = last == "1";
  std::optional<std::string> text;
  if (fs::exists(daemon.data_dir() / "kill_switch.json")) {
    text = read_file(daemon.data_dir() / "kill_switch.json");
  }
  const bool filed = parsed(text).is_object() && parsed(text).value("armed", false);
  Json served = Json::parse(daemon.api_call("GET", "/api/kill_switch").body, nullptr, false);
  const bool armed = served.is_object() && served["state"].value("armed", false);
  if (filed != chained || armed != chained) {
    found.push_back(std::string("kill-switch-is-chain: the chain's last entry says ") +
                    (chained ? "armed" : "not armed") + ", kill_switch.json " +
                    (filed ? "armed" : "not armed") + ", the daemon " +
                    (armed ? "armed" : "not armed"));
  }
  // A row of this kind in the outbox is a finding even when the three states agree.
  const std::string owed = db.scalar("SELECT count(*) FROM outbox WHERE kind = 'kill_switch_file'");
  if (owed != "0") found.push_back("kill-switch-is-chain: " + owed + " file(s) still owed");
}

// Expects a daemon at rest: a single row in either table is a finding, given per table with its
// count.
void check_nothing_left_open(const DaemonProcess& daemon, Findings& found) {
  SqliteFile db = store_of(daemon);
  for (const char* table : {"calls_out", "open_runs"}) {
    const std::string left = db.scalar(std::string("SELECT count(*) FROM ") + table);
    if (left != "0") {
      found.push_back("nothing-left-open: " + left + " row(s) left in " + table);
    }
  }
}

// No check stops the next, and one fault can appear under several: a chain row missing for an
// answered chat call can fail both the record count and the journal comparison.
Findings restart_invariant_faults(const DaemonProcess& daemon) {
  Findings found;
  check_one_answer(daemon, found);
  check_one_record(daemon, found);
  check_journal_is_chain(daemon, found);
  check_plan_journal_is_chain(daemon, found);
  check_rule_has_decision(daemon, found);
  check_kept_files(daemon, found);
  check_status_is_done(daemon, found);
  check_events_end_in_done(daemon, found);
  check_chain_verifies(daemon, found);
  check_kill_switch_is_chain(daemon, found);
  check_nothing_left_open(daemon, found);
  return found;
}

}  // namespace korvend::testing
