#include "daemon/src/audit/chain_journals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/src/json_record.hpp"
#include "base/src/json_writer.hpp"
#include "core/src/records/journal.hpp"
#include "core/src/records/plan_transition.hpp"
#include "core/src/records/tool_audit_record.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/store/audit.hpp"
#include "daemon/src/store/testing.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/write_fault.hpp"

namespace korvend::daemon {
namespace {

using store::testing::TempDir;

records::ToolAuditRecord record(std::string tool) {
  records::ToolAuditRecord r;
  r.timestamp_ms = 100;
  r.session_id = "s1";
  r.connector_id = "memory";
  r.tool_name = std::move(tool);
  r.source = "chat";
  r.decision = "allow";
  r.result_status = "ok";
  r.args_digest = "sha256:0";
  return r;
}

// A daemon's store: the journals' writer runs after each commit of their
// rows, unless `unjournaled` (a daemon stopped between its commits and its
// lines).
struct Daemon {
  Daemon(const TempDir& tmp, bool unjournaled = false)
      : paths{tmp / "tool_calls.jsonl", tmp / "plan_transitions.jsonl"} {
    store.set_path(tmp / "korvend.sqlite");
    if (!unjournaled) store.conn->after_use = chain_journal_writer(paths);
  }
  void chain(const std::vector<std::string>& tools) {
    std::vector<nlohmann::json> payloads;
    for (const std::string& tool : tools) {
      payloads.push_back(records::tool_audit_record_to_json(record(tool)));
    }
    ASSERT_TRUE(append_audit_chain_batch(store, "tool_call", payloads));
  }
  void transition(std::string phase) {
    records::PlanTransition t{.timestamp_ms = 1, .session_id = "s1", .phase = std::move(phase)};
    ASSERT_TRUE(append_audit_chain(store, "plan_transition", records::plan_transition_to_json(t)));
  }
  ChainJournalPaths paths;
  store::Store store;
};

// The tool names of the journal's lines, in order.
std::vector<std::string> journaled(const std::filesystem::path& journal) {
  std::vector<std::string> tools;
  for (const nlohmann::json& line : korvend::testing::read_json_lines(journal)) {
    tools.push_back(line.contains("tool_name") ? line["tool_name"] : line["phase"]);
  }
  return tools;
}

// Each row's line follows its commit, in the chain's order, whichever
// stream it is; lines a stopped daemon left owed are written by the next
// start, and those it wrote before it stopped (after the mark it had last
// stored) are not written twice.
TEST(ChainJournalsTest, EveryRowGetsOneLineInTheChainsOrderAcrossStops) {
  TempDir tmp;
  {
    Daemon first(tmp);
    first.chain({"a", "b"});
    first.transition("plan");
    first.chain({"c"});
    EXPECT_EQ(journaled(first.paths.tool_calls), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(journaled(first.paths.plan_transitions), (std::vector<std::string>{"plan"}));
  }
  {
    // Stopped after its commits, before their lines.
    Daemon stopped(tmp, /*unjournaled=*/true);
    stopped.chain({"d", "e"});
  }
  EXPECT_EQ(journaled(tmp / "tool_calls.jsonl"), (std::vector<std::string>{"a", "b", "c"}));
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    Daemon next(tmp);
    ASSERT_TRUE(write_owed_journal_lines_now(next.store, next.paths));
    EXPECT_EQ(journaled(next.paths.tool_calls),
              (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(journaled(next.paths.plan_transitions), (std::vector<std::string>{"plan"}));
  }
  Daemon last(tmp);
  last.chain({"f"});
  EXPECT_EQ(journaled(last.paths.tool_calls),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

// A journal that cannot be written leaves its lines owed, each failure said
// once on standard error; they are written, in order, after the next commit
// once the journal takes writes again. The rows are stored all along.
TEST(ChainJournalsTest, LinesAJournalRefusedFollowTheNextCommit) {
  TempDir tmp;
  Daemon daemon(tmp);
  daemon.chain({"a"});
  std::string err;
  {
    korvend::testing::FileWriteFault full({.path_part = "tool_calls.jsonl"});
    ::testing::internal::CaptureStderr();
    daemon.chain({"b"});
    daemon.chain({"c"});
    err = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(err,
            "korvend audit write failed for memory:b: No space left on device (os error 28)\n"
            "korvend audit write failed for memory:c: No space left on device (os error 28)\n");
  EXPECT_EQ(journaled(daemon.paths.tool_calls), (std::vector<std::string>{"a"}));
  daemon.chain({"d"});
  EXPECT_EQ(journaled(daemon.paths.tool_calls), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// What a stop or a failed write leaves at a journal's end (a torn line,
// bytes a crash left, lines written after the mark was last stored) is cut
// off at the position stored with the mark, and each row past the mark
// gets its line again: one line per row, whatever the end held.
TEST(ChainJournalsTest, AStartCutsTheJournalToItsPositionAndWritesWhatIsOwed) {
  const struct {
    const char* what;
    std::string end;  // appended to tool_calls.jsonl while the daemon is down
  } cases[] = {
      {"nothing", ""},
      {"a torn line", "{\"timestamp_ms\":100,\"session_id\":\"s1\",\"conn"},
      {"NUL bytes", std::string(16, '\0')},
      {"NUL bytes after a line feed", "\n" + std::string(5, '\0') + "\n"},
      {"a line already there",
       records::journal_line(record("c")) + records::journal_line(record("d"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    {
      Daemon first(tmp);
      first.chain({"a"});
      first.chain({"b"});  // stores the mark of "a" with the rows of "b"
    }
    {
      Daemon stopped(tmp, /*unjournaled=*/true);
      stopped.chain({"c"});
    }
    {
      std::ofstream journal(tmp / "tool_calls.jsonl", std::ios::app | std::ios::binary);
      journal << c.end;
    }
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start);
      Daemon next(tmp);
      ASSERT_TRUE(write_owed_journal_lines_now(next.store, next.paths));
      EXPECT_EQ(journaled(next.paths.tool_calls), (std::vector<std::string>{"a", "b", "c"}));
    }
    Daemon last(tmp);
    last.chain({"d"});
    EXPECT_EQ(journaled(last.paths.tool_calls), (std::vector<std::string>{"a", "b", "c", "d"}));
  }
}

// A store of a daemon that kept no journal positions stored each mark
// after the lines it covered, so its journal may end with lines of rows past
// the mark. The first start takes those as written and stores the position
// after them; it writes only the lines the journal lacks.
TEST(ChainJournalsTest, AStoreWithoutPositionsKeepsTheLinesItsJournalEndsWith) {
  const struct {
    const char* what;
    std::vector<std::string> journaled;  // chained "a".."d"; these have lines
  } cases[] = {
      {"every line there", {"a", "b", "c", "d"}},
      {"the last line missing", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    {
      Daemon first(tmp);
      first.chain({"a", "b", "c", "d"});
    }
    {
      // As such a daemon left it: the mark at "a", no position, the
      // journal holding the lines of `journaled`.
      korvend::testing::SqliteFile db(tmp / "korvend.sqlite");
      db.exec(
          "UPDATE journal_marks SET through_length = NULL, through_id = "
          "(SELECT min(id) FROM audit WHERE stream = 'tool_call') WHERE journal = "
          "'tool_calls'");
      std::ofstream journal(tmp / "tool_calls.jsonl", std::ios::trunc | std::ios::binary);
      for (const std::string& tool : c.journaled) journal << records::journal_line(record(tool));
    }
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start);
      Daemon next(tmp);
      ASSERT_TRUE(write_owed_journal_lines_now(next.store, next.paths));
      EXPECT_EQ(journaled(next.paths.tool_calls), (std::vector<std::string>{"a", "b", "c", "d"}));
    }
    Daemon last(tmp);
    last.chain({"e"});
    EXPECT_EQ(journaled(last.paths.tool_calls),
              (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  }
}

// A mark is stored in its journal's own row, with the rows of its stream
// once its journal is kLinesPerMark lines past it; one taken out of the
// store by hand is put back then, and a start owes no line twice.
TEST(ChainJournalsTest, AMarkRowTakenOutIsStoredAgain) {
  TempDir tmp;
  std::vector<std::string> lines = {"a"};
  {
    Daemon daemon(tmp);
    daemon.chain({"a"});
    korvend::testing::SqliteFile(tmp / "korvend.sqlite")
        .exec("DELETE FROM journal_marks WHERE journal = 'tool_calls'");
    std::vector<std::string> batch;
    for (std::int64_t i = 1; i < store::kLinesPerMark; ++i)
      batch.push_back("b" + std::to_string(i));
    daemon.chain(batch);
    lines.insert(lines.end(), batch.begin(), batch.end());
    // The journal is as far past its mark as it may go: the next rows store
    // it, through the batch's last line.
    daemon.chain({"c"});
    lines.push_back("c");
  }
  korvend::testing::SqliteFile db(tmp / "korvend.sqlite");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM journal_marks WHERE journal = 'tool_calls' AND "
                      "through_id = (SELECT id FROM audit WHERE payload_json LIKE "
                      "'%\"tool_name\":\"b" +
                      std::to_string(store::kLinesPerMark - 1) + "\"%')"),
            "1");
  Daemon next(tmp);
  ASSERT_TRUE(write_owed_journal_lines_now(next.store, next.paths));
  EXPECT_EQ(journaled(next.paths.tool_calls), lines);
}

// A journal renamed away while the daemon runs (rotated by hand) starts
// again with the next line; its mark is stored with the rows after that, so
// the next start finds the new journal as far as it was written and writes
// no line into it twice. So too when the store refuses the commit that was
// to store that mark: the mark goes with the next rows.
TEST(ChainJournalsTest, AJournalRotatedByHandKeepsOneLinePerRowAcrossAStop) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the mark's first commit refused" : "every commit stored");
    TempDir tmp;
    {
      Daemon daemon(tmp);
      daemon.chain({"a"});
      daemon.chain({"b"});
      std::filesystem::rename(daemon.paths.tool_calls, tmp / "tool_calls.jsonl.1");
      daemon.chain({"c"});
      if (refused) {
        korvend::testing::SqliteWriteFault full({.path_part = "-wal"});
        EXPECT_FALSE(append_audit_chain(daemon.store, "tool_call",
                                        records::tool_audit_record_to_json(record("refused"))));
      }
      daemon.chain({"d"});
    }
    Daemon next(tmp);
    ASSERT_TRUE(write_owed_journal_lines_now(next.store, next.paths));
    next.chain({"e"});
    EXPECT_EQ(journaled(tmp / "tool_calls.jsonl.1"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(journaled(next.paths.tool_calls), (std::vector<std::string>{"c", "d", "e"}));
  }
}

// A commit's lines are those of the rows it stored: not of rows rolled
// back to a savepoint inside it (whose ids the rows after take again), of
// a transaction rolled back, or of a commit the store refused.
TEST(ChainJournalsTest, LinesAreOnlyOfTheRowsTheCommitStored) {
  TempDir tmp;
  Daemon daemon(tmp);
  daemon.chain({"first"});
  auto payload = [](std::string tool) {
    return std::vector<nlohmann::json>{records::tool_audit_record_to_json(record(std::move(tool)))};
  };
  Status run = store::with_open_store(daemon.store, [&](store::OpenStore& open) -> Status {
    Result<store::Transaction> tx = store::Transaction::begin(open.conn);
    if (!tx) return fail(tx.error());
    if (auto kept = append_audit_chain_batch(open, "tool_call", payload("kept")); !kept) {
      return fail(kept.error());
    }
    if (Status saved = open.conn.execute_batch("SAVEPOINT inner"); !saved) return saved;
    if (auto undone = append_audit_chain_batch(open, "tool_call", payload("undone")); !undone) {
      return fail(undone.error());
    }
    if (Status back = open.conn.execute_batch("ROLLBACK TO inner; RELEASE inner"); !back) {
      return back;
    }
    if (auto after = append_audit_chain_batch(open, "tool_call", payload("after")); !after) {
      return fail(after.error());
    }
    return tx->commit();
  });
  ASSERT_TRUE(run) << run.error().message();
  // A savepoint rolled back with nothing appended after it.
  run = store::with_open_store(daemon.store, [&](store::OpenStore& open) -> Status {
    Result<store::Transaction> tx = store::Transaction::begin(open.conn);
    if (!tx) return fail(tx.error());
    if (Status saved = open.conn.execute_batch("SAVEPOINT inner"); !saved) return saved;
    if (auto undone = append_audit_chain_batch(open, "tool_call", payload("undone")); !undone) {
      return fail(undone.error());
    }
    if (Status back = open.conn.execute_batch("ROLLBACK TO inner; RELEASE inner"); !back) {
      return back;
    }
    return tx->commit();
  });
  ASSERT_TRUE(run) << run.error().message();
  // A transaction rolled back.
  run = store::with_open_store(daemon.store, [&](store::OpenStore& open) -> Status {
    Result<store::Transaction> tx = store::Transaction::begin(open.conn);
    if (!tx) return fail(tx.error());
    if (auto undone = append_audit_chain_batch(open, "tool_call", payload("undone")); !undone) {
      return fail(undone.error());
    }
    return {};
  });
  ASSERT_TRUE(run) << run.error().message();
  {
    // A commit the log refuses.
    korvend::testing::SqliteWriteFault full({.path_part = "-wal"});
    EXPECT_FALSE(append_audit_chain_batch(daemon.store, "tool_call", payload("refused")));
  }
  daemon.chain({"last"});
  EXPECT_EQ(journaled(daemon.paths.tool_calls),
            (std::vector<std::string>{"first", "kept", "after", "last"}));
  korvend::testing::SqliteFile db(tmp / "korvend.sqlite");
  EXPECT_EQ(db.scalar("SELECT group_concat(json_extract(payload_json, '$.tool_name'), ',') "
                      "FROM (SELECT payload_json FROM audit ORDER BY id)"),
            "first,kept,after,last");
}

// The first write of a process fails (a full disk): nothing of it stays,
// and the lines the journal already held past the stored mark are not
// written twice by the next commit.
TEST(ChainJournalsTest, AFailedFirstWriteLeavesNoLineTwice) {
  TempDir tmp;
  {
    Daemon first(tmp);
    first.chain({"a"});
    first.chain({"b"});
    first.transition("plan");
  }
  Daemon next(tmp);
  {
    korvend::testing::FileWriteFault full;
    ::testing::internal::CaptureStderr();
    next.chain({"c"});
    next.transition("step");
    (void)::testing::internal::GetCapturedStderr();
  }
  next.chain({"d"});
  next.transition("done");
  EXPECT_EQ(journaled(next.paths.tool_calls), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(journaled(next.paths.plan_transitions),
            (std::vector<std::string>{"plan", "step", "done"}));
  // The position goes with the mark: a start finds the journals whole.
  Daemon last(tmp);
  ASSERT_TRUE(write_owed_journal_lines_now(last.store, last.paths));
  EXPECT_EQ(journaled(last.paths.tool_calls), (std::vector<std::string>{"a", "b", "c", "d"}));
  auto stored = store::with_open_store(last.store, [](store::OpenStore& open) {
    return store::read_journal_mark(open, store::kToolCallJournal);
  });
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->length);
  EXPECT_EQ(static_cast<std::uintmax_t>(*stored->length),
            std::filesystem::file_size(last.paths.tool_calls));
}

// A row's line is its record's line (declaration order, the record's own
// omissions), whatever text the row's payload has: the payloads this
// daemon writes, payloads whose text or values reading and writing would
// change, and payloads that do not read as a record, which have no line.
TEST(ChainJournalsTest, EachRowsLineIsItsRecordsLineWhateverItsPayloadsText) {
  records::ToolAuditRecord full = record("full");
  full.deny_reason = "policy";
  full.result_digest = "sha256:1";
  records::ToolAuditRecord escaped = record("q\"uote\\back\nline\ttab\x01");
  records::ToolAuditRecord unicode = record("caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e");
  records::ToolAuditRecord negative = record("negative");
  negative.timestamp_ms = -5;
  records::ToolAuditRecord zero = record("zero");
  zero.timestamp_ms = 0;
  zero.session_id = "";
  records::ToolAuditRecord largest = record("largest");
  largest.timestamp_ms = 9223372036854775807;
  largest.deny_reason = "";
  auto text = [](const records::ToolAuditRecord& r) {
    return json::compact(records::tool_audit_record_to_json(r));
  };
  const std::string rest =
      R"("connector_id":"memory","decision":"allow","result_status":"ok","session_id":"s1",)"
      R"("source":"chat","timestamp_ms":100)";
  const std::vector<std::string> payloads = {
      text(record("plain")),
      text(full),
      text(escaped),
      text(unicode),
      text(negative),
      text(zero),
      text(largest),
      // Forms reading and writing change.
      R"({ "args_digest": "sha256:0", )" + rest + R"(, "tool_name": "spaced" })",
      R"({"args_digest":"sha256:0",)" + rest + R"(,"tool_name":"\u0061scii"})",
      R"({"args_digest":"sha256:0","connector_id":"memory","decision":"allow",)"
      R"("result_status":"ok","session_id":"s1","source":"chat","timestamp_ms":-0,)"
      R"("tool_name":"minus zero"})",
      R"({"args_digest":"sha256:0","deny_reason":null,)" + rest + R"(,"tool_name":"null"})",
      R"({"args_digest":"sha256:0",)" + rest + R"(,"tool_name":"unknown","zzz":1})",
      R"({"args_digest":"sha256:0","extra":{"a":[1,2]},)" + rest + R"(,"tool_name":"nested"})",
      R"([100,"s1","memory","array","chat","allow",null,"ok","sha256:0"])",
      // Payloads that do not read as a record.
      R"({"args_digest":"sha256:0",)" + rest + "}",
      R"({"args_digest":"sha256:0",)" + rest + R"(,"tool_name":"twice","tool_name":"again"})",
      R"({"args_digest":"sha256:0",)" + rest + R"(,"tool_name":5})",
      R"({"args_digest":"sha256:0",)" + rest + R"(,"tool_name":true})",
      R"({"args_digest":"sha256:0",)" + rest + R"(,"tool_name":{"a":1}})",
      R"({"args_digest":"sha256:0","connector_id":"memory","decision":"allow",)"
      R"("result_status":"ok","session_id":"s1","source":"chat","timestamp_ms":1.0,)"
      R"("tool_name":"float"})",
      R"({"args_digest":"sha256:0","connector_id":"memory","decision":"allow",)"
      R"("result_status":"ok","session_id":"s1","source":"chat",)"
      R"("timestamp_ms":9223372036854775808,"tool_name":"too large"})",
      R"({"args_digest":"sha256:0","connector_id":"memory","decision":"allow",)"
      R"("result_status":"ok","session_id":"s1","source":"chat","timestamp_ms":007,)"
      R"("tool_name":"leading zero"})",
      R"({"args_digest":"sha256:0",)" + rest + R"(,"tool_name":"trailing"}x)",
      "{}",
      "not json",
  };
  TempDir tmp;
  Daemon daemon(tmp);
  daemon.chain({"first"});
  Status inserted = store::with_open_store(daemon.store, [&](store::OpenStore& open) -> Status {
    for (const std::string& payload : payloads) {
      Result<store::Statement> insert = open.conn.prepare(
          "INSERT INTO audit(stream, ts_ms, prev_hash, curr_hash, payload_json) "
          "VALUES ('tool_call', 1, '', '', ?1)");
      if (!insert) return fail(insert.error());
      if (Status bound = insert->bind_all(payload); !bound) return bound;
      if (Result<std::int64_t> done = insert->execute(); !done) return fail(done.error());
    }
    return {};
  });
  ASSERT_TRUE(inserted) << inserted.error().message();
  daemon.chain({"last"});

  std::string expected = records::journal_line(record("first"));
  for (const std::string& payload : payloads) {
    json::ReadResult<records::ToolAuditRecord> read = json::read<records::ToolAuditRecord>(payload);
    if (read) expected += records::journal_line(*read);
  }
  expected += records::journal_line(record("last"));
  std::ifstream in(daemon.paths.tool_calls, std::ios::binary);
  std::string journal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(journal, expected);
  // The table holds both kinds of payload.
  const auto lines = static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n'));
  EXPECT_LT(lines, payloads.size() + 2);
  EXPECT_GT(lines, 14u);
}

// The lines owed after a commit are read by the rows' ids, a few rows
// whatever the chain's length, not by a walk over every row of the stream.
TEST(ChainJournalsTest, OwedRowsAreReadByTheirIds) {
  TempDir tmp;
  Daemon daemon(tmp);
  daemon.chain({"a"});
  daemon.transition("plan");
  auto plans = store::with_open_store(
      daemon.store, [](store::OpenStore& open) -> Result<std::vector<std::string>> {
        std::vector<std::string> plans;
        for (const auto& [sql, statement] : open.prepared) {
          if (sql.find("FROM audit") == std::string::npos || sql.find("id > ?1") == sql.npos) {
            continue;
          }
          Result<std::string> plan = store::testing::query_plan(open.conn, sql);
          if (!plan) return fail(plan.error());
          plans.push_back(std::move(*plan));
        }
        return plans;
      });
  ASSERT_TRUE(plans) << plans.error().message();
  ASSERT_FALSE(plans->empty());
  for (const std::string& plan : *plans) {
    EXPECT_EQ(plan, "SEARCH audit USING INTEGER PRIMARY KEY (rowid>?)\n");
  }
}

}  // namespace
}  // namespace korvend::daemon
