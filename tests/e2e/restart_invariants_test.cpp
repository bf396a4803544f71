// The checks of restart_invariants.hpp see what they name: a data
// directory a finished run left keeps every promise, and each fault written
// into it by hand breaks the one promise it breaks.
#include "tests/e2e/restart_invariants.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/session_client.hpp"
#include "tests/support/sqlite_file.hpp"

namespace korvend::testing {
namespace {

using Json = nlohmann::json;

// One row of the table below. `write` gets both the daemon, for the files in its data directory,
// and an open handle on the store, and uses whichever the fault lives in.
struct Fault {
  const char* name;
  // Writes the fault into the data directory of the idle daemon.
  std::function<void(const DaemonProcess& daemon, SqliteFile& db)> write;
  // Holds one name per finding, not per invariant: a fault reported twice by one check lists that
  // name twice, and an empty list means nothing may be found.
  std::vector<std::string> found;  // the invariants broken, in check order
};

// Lists `rule` as an always rule in settings.json, `times` times.
void allow_always(const DaemonProcess& daemon, const Json& rule, int times) {
  std::filesystem::path path = daemon.data_dir() / "settings.json";
  Json settings = Json::parse(read_file(path));
  // Starting from an empty array makes the list hold exactly `times` copies, whatever rules were
  // there; the other settings are written back as read.
  settings["agent"]["permission_allow_rules"] = Json::array();
  for (int i = 0; i < times; ++i) settings["agent"]["permission_allow_rules"].push_back(rule);
  write_file(path, settings.dump());
}

const Json kSearchRule = {{"tool_name", "memory_search"}, {"args_pattern", Json::object()}};

// Keeps order and repeats, so the result compares directly with Fault::found: "kept-file: x" gives
// "kept-file".
std::vector<std::string> invariants_of(const Findings& found) {
  std::vector<std::string> names;
  for (const std::string& fault : found) names.push_back(fault.substr(0, fault.find(':')));
  return names;
}

TEST(RestartInvariantsTest, EachFaultBreaksTheInvariantItNames) {
  // The first case writes nothing: it shows that the run itself breaks no invariant, so what the
  // other cases find comes from their fault alone.
  const std::vector<Fault> faults = {
      {"none", [](const DaemonProcess&, SqliteFile&) {}, {}},
      {"an answer stored twice",
       [](const DaemonProcess&, SqliteFile& db) {
         // The first answer stays in its place; the copy at seq 9, past the closing message, gives
         // call_1 a second one.
         db.exec(
             "INSERT INTO messages(session_id, seq, role, content_json, tool_call_id, ts_ms) "
             "SELECT session_id, 9, role, content_json, tool_call_id, ts_ms FROM messages WHERE "
             "tool_call_id = 'call_1'");
       },
       {"one-answer"}},
      {"an answer after the next message",
       [](const DaemonProcess&, SqliteFile& db) {
         // Moved, not copied: call_1 still has exactly one answer, so only its place is wrong.
         db.exec("UPDATE messages SET seq = 9 WHERE tool_call_id = 'call_1'");
       },
       {"one-answer"}},
      {"a call without a record",
       [](const DaemonProcess&, SqliteFile& db) {
         // `$[#]` appends to the array, and json() makes the new element an object instead of a
         // string. The query "b" differs from call_1's "a", so call_1's record cannot match this
         // call.
         db.exec(
             "UPDATE messages SET tool_use_blocks_json = json_insert(tool_use_blocks_json, "
             "'$[#]', json('{\"id\":\"call_2\",\"input\":{\"query\":\"b\"},\"name\":"
             "\"memory_search\",\"type\":\"tool_use\"}')) WHERE role = 'assistant' AND "
             "tool_use_blocks_json IS NOT NULL");
         // call_2 also needs an answer in its place, here at call_1's seq, or one-answer would be
         // broken too.
         db.exec(
             "INSERT INTO messages(session_id, seq, role, content_json, tool_call_id, ts_ms) "
             "SELECT session_id, seq, role, content_json, 'call_2', ts_ms FROM messages WHERE "
             "tool_call_id = 'call_1'");
       },
       {"one-record"}},
      {"a record of another result",
       [](const DaemonProcess&, SqliteFile& db) {
         // Only the history changes. Chain and journal still agree with each other, so
         // journal-is-chain stays quiet.
         db.exec(
             "UPDATE messages SET content_json = '{\"result\":{\"hits\":[1]},\"status\":\"ok\"}' "
             "WHERE tool_call_id = 'call_1'");
       },
       {"record-says-answer"}},
      {"a journal line twice",
       [](const DaemonProcess& daemon, SqliteFile&) {
         std::filesystem::path journal = daemon.data_dir() / "audit" / "tool_calls.jsonl";
         std::vector<std::string> lines = read_lines(journal);
         // The repeated line is whole and ends in a line feed, so the fault is one record too
         // many, not a malformed one.
         write_file(journal, read_file(journal) + lines.front() + "\n");
       },
       {"journal-is-chain"}},
      {"a torn line at the journal's end",
       [](const DaemonProcess& daemon, SqliteFile&) {
         std::filesystem::path journal = daemon.data_dir() / "audit" / "tool_calls.jsonl";
         write_file(journal, read_file(journal) + "{\"timestamp_ms\":1");
       },
       {"journal-is-chain"}},
      {"a plan transition line twice",
       [](const DaemonProcess& daemon, SqliteFile&) {
         std::filesystem::path journal = daemon.data_dir() / "audit" / "plan_transitions.jsonl";
         std::vector<std::string> lines = read_lines(journal);
         write_file(journal, read_file(journal) + lines.back() + "\n");
       },
       {"plan-journal-is-chain"}},
      {"NUL bytes at the plan journal's end",
       [](const DaemonProcess& daemon, SqliteFile&) {
         std::filesystem::path journal = daemon.data_dir() / "audit" / "plan_transitions.jsonl";
         // The count constructor is needed: a plain "\0" literal would convert to an empty string
         // and append nothing.
         write_file(journal, read_file(journal) + std::string(8, '\0'));
       },
       {"plan-journal-is-chain"}},
      {"a rule nothing approved",
       [](const DaemonProcess& daemon, SqliteFile&) { allow_always(daemon, kSearchRule, 1); },
       {"rule-has-decision"}},
      {"a rule listed twice",
       [](const DaemonProcess& daemon, SqliteFile& db) {
         // Gives the rule its approval, with arguments `{}` equal to the rule's empty pattern, so
         // that being listed twice is the only fault left.
         db.exec(
             "INSERT INTO pending_actions(id, session_id, tool_call_id, connector_id, tool_name, "
             "capability_json, args_json, status, created_at_ms, updated_at_ms) VALUES ('p', "
             "'s-1', 'call_1', 'memory', 'memory_search', '{}', '{}', 'executed', 1, 1)");
         allow_always(daemon, kSearchRule, 2);
       },
       {"rule-has-decision"}},
      {"a kept file of no session",
       [](const DaemonProcess& daemon, SqliteFile&) {
         write_file(daemon.data_dir() / "tool-results" / "gone" / "call_9-x.json", "{}");
       },
       {"kept-file"}},
      {"a status its done does not say",
       [](const DaemonProcess&, SqliteFile& db) {
         db.exec("UPDATE sessions SET status = 'error'");
       },
       {"status-is-done"}},
      {"a changed chain row",
       [](const DaemonProcess&, SqliteFile& db) {
         // Takes a `plan_transition` row, not a `tool_call` one, so the checks on tool call
         // records and their journal stay out of it.
         db.exec(
             "UPDATE audit SET payload_json = json_set(payload_json, '$.detail', 'changed') "
             "WHERE id = (SELECT min(id) FROM audit WHERE stream = 'plan_transition')");
       },
       // Its journal line no longer says what the row says, either: a line
       // without its row and a row without its line.
       {"plan-journal-is-chain", "plan-journal-is-chain", "chain-verifies"}},
  };
  // Each fault gets a fresh provider and daemon, so none is seen by the next case.
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    FakeProvider model;
    model.enqueue(kOpenAiChatPath,
                  openai_tool_calls_stream({{"call_1", "memory_search", {{"query", "a"}}}}));
    model.enqueue(kOpenAiChatPath, answer_step("nothing found"));
    model.set_default(kOpenAiChatPath, answer_step("nothing more"));
    std::unique_ptr<DaemonProcess> daemon = start_daemon_on_fake_provider(model.base_url(), {});
    SessionClient client(*daemon);
    client.run_message("s-1", "search my memory");
    // The run must be over first: anything the daemon stored after the fault could change what is
    // found.
    client.wait_until_idle("s-1");
    // Written while the daemon is up and idle: a restart would mend some of
    // them, and what is checked here is the checks.
    {
      SqliteFile db(daemon->data_dir() / "korvend.sqlite");
      fault.write(*daemon, db);
    }
    Findings found = restart_invariant_faults(*daemon);
    // Whole lists are compared, so an extra finding fails the case just as a missing one does.
    EXPECT_EQ(invariants_of(found), fault.found) << Json(found).dump(1);
  }
}

}  // namespace
}  // namespace korvend::testing
