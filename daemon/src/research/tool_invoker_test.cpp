#include "daemon/src/research/tool_invoker.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "daemon/src/state_testing.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_fault.hpp"

namespace korvend::daemon {
namespace {

using korvend::testing::FileWriteFault;
using korvend::testing::SqliteWriteFault;

// A research call that ran gives the expert its result even when its audit
// record could not be stored; the run learns of the first such record,
// which ends it in error once its findings are sent.
TEST(ResearchToolInvokerTest, ACallWhoseRecordIsMissingAnswersAndIsNoted) {
  korvend::testing::TempDir tmp;
  Runtime runtime;
  AppState state = testing::make_test_state(tmp.path());
  auto missing = std::make_shared<MissingToolRecord>();
  ExecutorResearchToolInvoker invoker(state, missing);
  auto search = [&] {
    research::ResearchToolCall call;
    call.connector_id = "memory";
    call.tool_name = "memory_search";
    call.tool_call_id = "c1";
    call.session_id = "research_1";
    call.args = {{"query", "book"}};
    return async_test::run_with_deadline(runtime, invoker.invoke_research_tool(call));
  };

  ASSERT_TRUE(search());  // the journal and the store exist
  EXPECT_EQ(missing->first(), std::nullopt);
  {
    // A journal line that cannot be written misses nothing: the record is
    // stored, and its line follows the next commit of a record.
    FileWriteFault full({.path_part = "tool_calls.jsonl"});
    ASSERT_TRUE(search());
  }
  EXPECT_EQ(missing->first(), std::nullopt);
  korvend::testing::SqliteFile db(tmp.path() / store::kDatabaseFileName);
  db.exec(
      "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit WHEN NEW.stream = 'tool_call' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  {
    Result<research::ResearchToolOutcome> outcome = search();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, records::ToolResultStatus::kOk);
    EXPECT_EQ(outcome->result["ok"], true);
  }
  const std::string refused =
      "tool call audit record could not be stored: database or disk is full";
  EXPECT_EQ(missing->first(), refused);
  db.exec("DROP TRIGGER refuse_audit");
  {
    // A store that cannot note the call before it leaves: it is not made,
    // and the first missing record stays the one named.
    SqliteWriteFault full;
    Result<research::ResearchToolOutcome> refused_note = search();
    ASSERT_FALSE(refused_note);
    EXPECT_NE(refused_note.error().message().find("call hand-off could not be stored"),
              std::string::npos)
        << refused_note.error().message();
  }
  EXPECT_EQ(missing->first(), refused);
  // The call whose record is missing keeps its note for the next start; the
  // ones recorded do not.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM calls_out WHERE source = 'research'"), "1");
  ASSERT_TRUE(search());
  // Every stored record has its line, in the chain's order.
  EXPECT_EQ(korvend::testing::read_json_lines(state.config->tool_audit_path).size(), 3u);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM audit WHERE stream = 'tool_call'"), "3");
}

}  // namespace
}  // namespace korvend::daemon
