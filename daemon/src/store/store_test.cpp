#include "daemon/src/store/store.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/src/store/schema.hpp"
#include "daemon/src/store/testing.hpp"
#include "tests/support/write_fault.hpp"

namespace korvend::store {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Opens the file without going through ensure_open, so no schema is created and no migration runs.
// That lets a test build an old database first, or inspect the result without changing it. It
// aborts on failure because gtest's ASSERT macros work only in functions that return void.
Connection raw_connection(const std::filesystem::path& path) {
  Result<Connection> conn = Connection::open(path.string());
  if (!conn) std::abort();
  return std::move(*conn);
}

// Returns the first column of each row as text. A query that fails to prepare or run marks the
// test as failed and yields an empty list, so a caller expecting no rows still cannot pass on a
// broken query. The streamed text is evaluated only on failure, so error() is not asked of a good
// result.
std::vector<std::string> strings(Connection& conn, const std::string& sql) {
  Result<Statement> stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << sql << ": " << stmt.error().message();
  if (!stmt) return {};
  auto rows = collect_rows(*stmt, [](const Statement& r) { return r.column_text(0); });
  EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
  return rows ? *rows : std::vector<std::string>{};
}

// One line per column: name, declared type, NN, DEFAULT, PKn.
std::vector<std::string> describe_columns(Connection& conn, const std::string& table) {
  // The default is the SQL text as declared, so its quotes stay: sessions.status gives "status
  // TEXT NN DEFAULT 'open'". The name notnull is quoted because it is also an SQLite operator.
  // SQLite does not report NOT NULL for a primary key unless it was declared, hence "id TEXT PK1"
  // but "session_id TEXT NN PK1". The table name is pasted into the SQL, so pass plain names only.
  // An unknown table gives an empty list.
  return strings(conn,
                 "SELECT name || ' ' || type || iif(\"notnull\", ' NN', '') || "
                 "iif(dflt_value IS NULL, '', ' DEFAULT ' || dflt_value) || "
                 "iif(pk > 0, ' PK' || pk, '') FROM pragma_table_info('" +
                     table + "') ORDER BY cid");
}

// "table:column->parent(column) on_delete" for each foreign key of a table.
std::vector<std::string> describe_foreign_keys(Connection& conn, const std::string& table) {
  return strings(conn, "SELECT '" + table +
                           ":' || \"from\" || '->' || \"table\" || '(' || \"to\" || ') ' || "
                           "on_delete FROM pragma_foreign_key_list('" +
                           table + "')");
}

// "name table(col,col)" for every index we created (SQLite's own excluded).
std::vector<std::string> describe_indexes(Connection& conn) {
  // The innermost query sorts by seqno before group_concat joins the names, so a two-column index
  // reads in key order: "messages(session_id,seq)". Sorting by the rowid of sqlite_master lists
  // the indexes of a fresh database in the order they were created.
  return strings(conn,
                 "SELECT m.name || ' ' || m.tbl_name || '(' || "
                 "(SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(m.name) "
                 "ORDER BY seqno)) || ')' FROM sqlite_master m "
                 "WHERE m.type = 'index' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.rowid");
}

// Creation order, as the fresh-open test sorts sqlite_master by rowid. The same list drives the
// column and foreign key checks, so each name here needs an entry in kColumns; at() throws for a
// missing one.
const std::vector<std::string> kTablesInOrder = {
    "schema_version",
    "sessions",
    "messages",
    "session_events",
    "tool_calls",
    "goals",
    "checkpoints",
    "memory",
    "pending_actions",
    "persistent_allow_rules",
    "audit",
    "journal_marks",
    "dashboard_alerts",
    "behavior_insights",
    "user_profiles",
    "rules",
    "briefs",
    "calls_out",
    "open_runs",
    "outbox",
};

// Looked up by table name, so the order of the entries is free, but the columns inside each entry
// are in declaration order. The pending_actions entry is also compared with a migrated table,
// where added columns come last, so its two exec_ columns must stay at the end.
const std::map<std::string, std::vector<std::string>> kColumns = {
    {"schema_version", {"version INTEGER PK1", "applied_at_ms INTEGER NN"}},
    {"sessions",
     {"id TEXT PK1", "status TEXT NN DEFAULT 'open'", "goal TEXT", "host_id TEXT",
      "client_label TEXT", "created_at_ms INTEGER NN", "updated_at_ms INTEGER NN"}},
    {"messages",
     {"id INTEGER PK1", "session_id TEXT NN", "seq INTEGER NN", "role TEXT NN", "kind TEXT",
      "content_json TEXT NN", "tool_call_id TEXT", "tool_name TEXT", "usage_json TEXT",
      "tool_use_blocks_json TEXT", "thinking_blocks_json TEXT", "ts_ms INTEGER NN"}},
    {"session_events",
     {"session_id TEXT NN PK1", "seq INTEGER NN PK2", "ts_ms INTEGER NN", "event_json TEXT NN"}},
    {"tool_calls",
     {"id TEXT PK1", "session_id TEXT NN", "connector_id TEXT NN", "tool_name TEXT NN",
      "args_json TEXT NN", "result_json TEXT", "status TEXT NN", "started_at_ms INTEGER NN",
      "finished_at_ms INTEGER"}},
    {"goals",
     {"id TEXT PK1", "session_id TEXT NN", "parent_id TEXT", "kind TEXT NN", "summary TEXT NN",
      "status TEXT NN", "metadata_json TEXT", "created_at_ms INTEGER NN",
      "updated_at_ms INTEGER NN"}},
    {"checkpoints",
     {"id INTEGER PK1", "session_id TEXT NN", "ts_ms INTEGER NN", "checkpoint_json TEXT NN"}},
    {"memory",
     {"id TEXT PK1", "namespace TEXT NN", "kind TEXT NN DEFAULT 'episodic'", "content TEXT NN",
      "tags_json TEXT NN DEFAULT '[]'", "metadata_json TEXT NN DEFAULT '{}'", "outcome_json TEXT",
      "embedding BLOB", "created_at_ms INTEGER NN"}},
    {"pending_actions",
     {"id TEXT PK1", "session_id TEXT NN", "tool_call_id TEXT NN", "connector_id TEXT NN",
      "tool_name TEXT NN", "capability_json TEXT NN", "args_json TEXT NN",
      "source TEXT NN DEFAULT 'chat'", "status TEXT NN DEFAULT 'pending'",
      "created_at_ms INTEGER NN", "updated_at_ms INTEGER NN", "exec_started_at_ms INTEGER",
      "exec_finished_at_ms INTEGER"}},
    {"persistent_allow_rules",
     {"id INTEGER PK1", "tool_name TEXT NN", "args_pattern_json TEXT NN",
      "created_at_ms INTEGER NN"}},
    {"audit",
     {"id INTEGER PK1", "stream TEXT NN", "ts_ms INTEGER NN", "prev_hash TEXT NN DEFAULT ''",
      "curr_hash TEXT NN", "payload_json TEXT NN"}},
    {"dashboard_alerts",
     {"id TEXT PK1", "category TEXT NN", "severity TEXT NN", "title TEXT NN", "detail TEXT NN",
      "symbol TEXT", "acknowledged INTEGER NN DEFAULT 0", "created_at_ms INTEGER NN"}},
    {"behavior_insights",
     {"id TEXT PK1", "kind TEXT NN", "label TEXT NN", "detail TEXT NN", "confidence REAL NN",
      "source_memory_ids_json TEXT NN DEFAULT '[]'", "created_at_ms INTEGER NN"}},
    {"user_profiles",
     {"id TEXT PK1", "profile_json TEXT NN", "version INTEGER NN DEFAULT 1",
      "updated_at_ms INTEGER NN"}},
    {"rules",
     {"id TEXT PK1", "label TEXT NN", "mode TEXT NN", "state TEXT NN",
      "fire_count INTEGER NN DEFAULT 0", "expires_ms INTEGER", "last_fired_ms INTEGER",
      "thesis_memory_id TEXT", "rule_json TEXT NN", "daily_executed_notional REAL NN DEFAULT 0",
      "daily_anchor_ms INTEGER NN DEFAULT 0", "created_at_ms INTEGER NN",
      "updated_at_ms INTEGER NN"}},
    {"briefs",
     {"id TEXT PK1", "status TEXT NN DEFAULT 'open'", "intent_symbol TEXT", "origin TEXT",
      "stance TEXT", "confidence REAL", "brief_json TEXT NN", "created_at_ms INTEGER NN",
      "updated_at_ms INTEGER NN"}},
    {"calls_out",
     {"id INTEGER PK1", "session_id TEXT NN", "tool_call_id TEXT NN", "connector_id TEXT NN",
      "tool_name TEXT NN", "args_json TEXT NN", "source TEXT NN", "started_at_ms INTEGER NN"}},
    {"journal_marks", {"journal TEXT PK1", "through_id INTEGER NN", "through_length INTEGER"}},
    {"open_runs",
     {"id INTEGER PK1", "kind TEXT NN", "run_id TEXT NN", "started_at_ms INTEGER NN",
      "record_json TEXT NN"}},
    {"outbox",
     {"id INTEGER PK1", "kind TEXT NN", "payload_json TEXT NN", "created_at_ms INTEGER NN",
      "under_way TEXT"}},
};

// Creation order again. The strings carry name, table and columns and nothing else about an index.
// The index behind a UNIQUE constraint is named by SQLite and left out here; the fresh-open test
// checks it separately.
const std::vector<std::string> kIndexesInOrder = {
    "idx_sessions_status sessions(status)",
    "idx_sessions_updated_at sessions(updated_at_ms)",
    "idx_sessions_unfinished_created_at sessions(created_at_ms)",
    "idx_messages_session_seq messages(session_id,seq)",
    "idx_session_events_session_seq session_events(session_id,seq)",
    "idx_tool_calls_session tool_calls(session_id)",
    "idx_goals_session_status goals(session_id,status)",
    "idx_checkpoints_session_ts checkpoints(session_id,ts_ms)",
    "idx_memory_namespace_kind memory(namespace,kind)",
    "idx_memory_created_at memory(created_at_ms)",
    "idx_pending_actions_status pending_actions(status)",
    "idx_pending_actions_session pending_actions(session_id)",
    "idx_pending_status_created pending_actions(status,created_at_ms)",
    "idx_persistent_allow_rules_tool persistent_allow_rules(tool_name)",
    "idx_audit_stream_ts audit(stream,ts_ms)",
    "idx_alerts_ack dashboard_alerts(acknowledged,created_at_ms)",
    "idx_rules_state rules(state)",
    "idx_rules_mode rules(mode)",
    "idx_rules_thesis rules(thesis_memory_id)",
    "idx_briefs_status briefs(status)",
    "idx_briefs_created briefs(created_at_ms)",
    "idx_briefs_symbol briefs(intent_symbol)",
    "idx_calls_out_call calls_out(session_id,tool_call_id)",
};

// Starts two directory levels below what exists, so opening has to create "a" and "data" before
// the database file.
TEST(StoreOpenTest, FreshOpenCreatesTheWholeSchemaOwnerOnly) {
  TempDir tmp;
  std::filesystem::path data = tmp / "a" / "data";
  Store store;
  store.set_path(data / "korvend.sqlite");
  // The streamed message runs only when the first open fails; it then tries the open once more to
  // get an error text.
  ASSERT_TRUE(ensure_open(store)) << ensure_open(store).error().message();
  ASSERT_TRUE(store.conn->open.has_value());

  // Both created directories are private to the owner.
  for (const auto& dir : {tmp / "a", data}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }

  Connection db = raw_connection(data / "korvend.sqlite");
  EXPECT_EQ(strings(db,
                    "SELECT name FROM sqlite_master WHERE type = 'table' "
                    "AND name NOT LIKE 'sqlite_%' ORDER BY rowid"),
            kTablesInOrder);
  for (const std::string& table : kTablesInOrder) {
    EXPECT_EQ(describe_columns(db, table), kColumns.at(table)) << table;
  }
  EXPECT_EQ(describe_indexes(db), kIndexesInOrder);
  // Origin 'u' selects the index that SQLite made for a UNIQUE constraint. Its generated name
  // begins with sqlite_, so describe_indexes skips it, and this query finds it by origin to prove
  // that the tool and argument pattern are unique as a pair.
  EXPECT_EQ(strings(db,
                    "SELECT group_concat(name) FROM pragma_index_info((SELECT name FROM "
                    "pragma_index_list('persistent_allow_rules') WHERE origin = 'u'))"),
            std::vector<std::string>{"tool_name,args_pattern_json"});

  // Tables without foreign keys add nothing, so the comparison also proves that the others have
  // none. For example, pending_actions and calls_out have a session_id column but no link to
  // sessions, and deleting a session does not cascade to them.
  std::vector<std::string> fks;
  for (const std::string& table : kTablesInOrder) {
    for (std::string& fk : describe_foreign_keys(db, table)) fks.push_back(std::move(fk));
  }
  EXPECT_EQ(fks, (std::vector<std::string>{
                     "messages:session_id->sessions(id) CASCADE",
                     "session_events:session_id->sessions(id) CASCADE",
                     "tool_calls:session_id->sessions(id) CASCADE",
                     "goals:session_id->sessions(id) CASCADE",
                     "checkpoints:session_id->sessions(id) CASCADE",
                 }));

  // A fresh database holds a single version row, with no rows for the versions before it.
  EXPECT_EQ(strings(db, "SELECT CAST(version AS TEXT) FROM schema_version"),
            std::vector<std::string>{"11"});
  // WAL mode is recorded in the database file, so a separate connection can see it.
  EXPECT_EQ(strings(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  // The store's own connection runs with foreign keys on.
  OpenStore& open = expect_store_connection(store.conn->open);
  // Unlike the journal mode, foreign key enforcement is a setting of each connection and is not
  // stored in the file. It has to be read through the store's own connection; the raw one would
  // tell nothing about it.
  EXPECT_EQ(strings(open.conn, "SELECT CAST(foreign_keys AS TEXT) FROM pragma_foreign_keys"),
            std::vector<std::string>{"1"});
}

// Builds a version 10 database by hand, opens it with two stores in turn, and checks that the
// first open upgrades it without touching its rows and that the second changes nothing.
TEST(StoreOpenTest, OldDatabaseGainsMigratedColumnsAndKeepsItsRows) {
  TempDir tmp;
  std::filesystem::path path = tmp / "korvend.sqlite";
  {
    // The inner scope closes this connection before the store opens the file.
    Connection old = raw_connection(path);
    // Compared with kColumns, this layout lacks thinking_blocks_json in messages, the two exec_
    // columns in pending_actions and under_way in outbox. Each of these tables has a row, so the
    // checks below can tell an added column from a rebuilt, emptied table. The time 555 marks the
    // old version row.
    ASSERT_TRUE(old.execute_batch(R"sql(
      CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at_ms INTEGER NOT NULL);
      INSERT INTO schema_version VALUES (10, 555);
      CREATE TABLE sessions (id TEXT PRIMARY KEY, status TEXT NOT NULL DEFAULT 'open', goal TEXT,
        host_id TEXT, client_label TEXT, created_at_ms INTEGER NOT NULL,
        updated_at_ms INTEGER NOT NULL);
      INSERT INTO sessions(id, created_at_ms, updated_at_ms) VALUES ('s1', 1, 2);
      CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL,
        seq INTEGER NOT NULL, role TEXT NOT NULL, kind TEXT, content_json TEXT NOT NULL,
        tool_call_id TEXT, tool_name TEXT, usage_json TEXT, tool_use_blocks_json TEXT,
        ts_ms INTEGER NOT NULL);
      INSERT INTO messages(session_id, seq, role, content_json, ts_ms)
        VALUES ('s1', 0, 'user', 'hello', 3);
      CREATE TABLE pending_actions (id TEXT PRIMARY KEY, session_id TEXT NOT NULL,
        tool_call_id TEXT NOT NULL, connector_id TEXT NOT NULL, tool_name TEXT NOT NULL,
        capability_json TEXT NOT NULL, args_json TEXT NOT NULL,
        source TEXT NOT NULL DEFAULT 'chat', status TEXT NOT NULL DEFAULT 'pending',
        created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);
      INSERT INTO pending_actions VALUES ('p1', 's1', 'c1', 'k', 't', '{}', '{}', 'chat',
        'approved', 4, 5);
      CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL,
        payload_json TEXT NOT NULL, created_at_ms INTEGER NOT NULL);
      INSERT INTO outbox(kind, payload_json, created_at_ms) VALUES ('always_rule', '{}', 6);
      CREATE TABLE positions (symbol TEXT, qty REAL);
      INSERT INTO positions VALUES ('X', 1);
      CREATE TABLE equity_snapshots (ts_ms INTEGER, equity REAL);
    )sql"));
  }

  Store first;
  first.set_path(path);
  ASSERT_TRUE(ensure_open(first)) << ensure_open(first).error().message();
  {
    Connection db = raw_connection(path);
    // Both tables are gone after the upgrade, even positions, which held a row.
    EXPECT_EQ(strings(db,
                      "SELECT name FROM sqlite_master WHERE name IN "
                      "('positions', 'equity_snapshots')"),
              std::vector<std::string>{});
    EXPECT_EQ(describe_columns(db, "pending_actions"), kColumns.at("pending_actions"));
    // An added column goes to the end of the table. In a fresh database thinking_blocks_json
    // stands before ts_ms, so a migrated messages table does not match kColumns in order, and only
    // its last column is checked here.
    EXPECT_EQ(strings(db,
                      "SELECT name FROM pragma_table_info('messages') ORDER BY cid DESC "
                      "LIMIT 1"),
              std::vector<std::string>{"thinking_blocks_json"});
    // The old status survives and the new columns are NULL: 'p1', 'approved' and two nulls read
    // "p1:approved:nullnull".
    EXPECT_EQ(strings(db,
                      "SELECT id || ':' || status || ':' || "
                      "typeof(exec_started_at_ms) || typeof(exec_finished_at_ms) "
                      "FROM pending_actions"),
              std::vector<std::string>{"p1:approved:nullnull"});
    EXPECT_EQ(strings(db,
                      "SELECT content_json || ':' || typeof(thinking_blocks_json) "
                      "FROM messages"),
              std::vector<std::string>{"hello:null"});
    EXPECT_EQ(strings(db, "SELECT kind || ':' || typeof(under_way) FROM outbox"),
              std::vector<std::string>{"always_rule:null"});
    // The comparison yields 1 or 0, so "10:1" means the old row kept its time of 555, while "11:0"
    // means a new row was added with another time. The real time is not known beforehand and is
    // left out of the check.
    EXPECT_EQ(strings(db,
                      "SELECT version || ':' || (applied_at_ms = 555) FROM schema_version "
                      "ORDER BY version"),
              (std::vector<std::string>{"10:1", "11:0"}));
    // Mark 11's row so a later open that rewrote it would show.
    ASSERT_TRUE(db.execute("UPDATE schema_version SET applied_at_ms = 42 WHERE version = 11"));
  }

  // A second process start: the same file, a new store handle.
  Store second;
  second.set_path(path);
  ASSERT_TRUE(ensure_open(second));
  Connection db = raw_connection(path);
  // The 42 written above is still there, so opening an up-to-date file does not write its version
  // row again.
  EXPECT_EQ(strings(db,
                    "SELECT version || ':' || applied_at_ms FROM schema_version "
                    "ORDER BY version"),
            (std::vector<std::string>{"10:555", "11:42"}));
  EXPECT_EQ(describe_columns(db, "pending_actions"), kColumns.at("pending_actions"));
}

TEST(StoreOpenTest, DataDirectoryThatIsAFileFailsUntilItIsFixed) {
  TempDir tmp;
  std::filesystem::path data = tmp / "data";
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // store tries to use its path as a directory.
  std::ofstream(data) << "not a directory";
  Store store;
  store.set_path(data / "korvend.sqlite");

  Status first = ensure_open(store);
  ASSERT_FALSE(first);
  // The chain runs from the outermost context to the system's own cause.
  EXPECT_EQ(first.error().chain(), (std::vector<std::string>{"创建存储目录 " + data.string(),
                                                             "File exists (os error 17)"}));
  EXPECT_FALSE(store.conn->open.has_value());

  std::filesystem::remove(data);
  // The same Store is used again: a failed open leaves its slot empty and is not remembered, so
  // the next call makes a full new attempt.
  ASSERT_TRUE(ensure_open(store));
  EXPECT_TRUE(std::filesystem::exists(data / "korvend.sqlite"));
}

TEST(StoreOpenTest, FailuresCarryTheirContextsAndLeaveTheStoreClosed) {
  TempDir tmp;
  {
    // The database path is a directory.
    Store store;
    // The parent directory exists here, so the step that creates directories passes and opening
    // the database is what fails.
    store.set_path(tmp.path());
    Status status = ensure_open(store);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "打开 SQLite 存储 " + tmp.path().string());
    EXPECT_FALSE(store.conn->open.has_value());
  }
  {
    Store store;
    // The explicit length of 3 keeps the NUL inside the string; without it the literal would end
    // after "a".
    store.set_path(tmp / std::string("a\0b", 3));
    Status status = ensure_open(store);
    ASSERT_FALSE(status);
    ASSERT_EQ(status.error().chain().size(), 2u);
    EXPECT_EQ(status.error().chain()[1], "file name contained an unexpected NUL byte");
  }
  {
    // An existing table the batch cannot index.
    std::filesystem::path path = tmp / "broken.sqlite";
    // The temporary connection closes at the end of the statement. The table has only an id, so
    // creating the base schema fails where it needs status, and the error gains two contexts on
    // its way out.
    ASSERT_TRUE(raw_connection(path).execute_batch("CREATE TABLE sessions(id TEXT PRIMARY KEY)"));
    Store store;
    store.set_path(path);
    Status status = ensure_open(store);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().chain(),
              (std::vector<std::string>{"初始化 SQLite schema", "创建基础 schema",
                                        "no such column: status"}));
    EXPECT_FALSE(store.conn->open.has_value());
  }
}

// Uses a database in memory, as ensure_column needs only a connection and no open store.
TEST(StoreOpenTest, EnsureColumnAddsOnlyMissingColumns) {
  Result<Connection> conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t(a TEXT)"));
  ASSERT_TRUE(ensure_column(*conn, "t", "b", "INTEGER"));
  // SQLite refuses to add a column twice, so this repeat succeeds only because the column is
  // looked for first.
  ASSERT_TRUE(ensure_column(*conn, "t", "b", "INTEGER"));
  // Only the name counts: column a exists as TEXT, and asking for INTEGER neither fails nor
  // changes its type, as the expected "a TEXT" shows.
  ASSERT_TRUE(ensure_column(*conn, "t", "a", "INTEGER"));
  EXPECT_EQ(describe_columns(*conn, "t"), (std::vector<std::string>{"a TEXT", "b INTEGER"}));

  Status missing = ensure_column(*conn, "nope", "c", "TEXT");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(),
            (std::vector<std::string>{"追加列 nope.c", "no such table: nope"}));
}

TEST(StoreOpenTest, PathChangesAfterOpeningHaveNoEffect) {
  TempDir tmp;
  Store store;
  store.set_path(tmp / "one.sqlite");
  ASSERT_TRUE(ensure_open(store));
  // A copy shares the open connection with its source. The new path given to the copy is therefore
  // not used, and its insert lands in one.sqlite.
  Store copy = store;
  copy.set_path(tmp / "two.sqlite");
  Result<std::int64_t> wrote = with_connection(copy, [](Connection& conn) {
    return conn.execute(
        "INSERT INTO sessions(id, created_at_ms, updated_at_ms) VALUES ('x', 1, 1)");
  });
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(std::filesystem::exists(tmp / "two.sqlite"));
  Connection db = raw_connection(tmp / "one.sqlite");
  EXPECT_EQ(strings(db, "SELECT id FROM sessions"), std::vector<std::string>{"x"});
}

// The store stays in scope until the end on purpose: SQLite also checkpoints when the last
// connection to a file closes, which would hide a background checkpoint that never ran.
TEST(StoreOpenTest, FullLogIsCheckpointedInTheBackgroundWhileTheStoreStaysOpen) {
  TempDir tmp;
  Store store;
  std::filesystem::path db_path = tmp / "korvend.sqlite";
  store.set_path(db_path);
  ASSERT_TRUE(ensure_open(store));
  ASSERT_TRUE(with_connection(
      store, [](Connection& conn) { return conn.execute_batch("CREATE TABLE bulk(b BLOB)"); }));
  // One commit per row, a page or two each: well past the log's limit.
  for (int i = 0; i < 1500; ++i) {
    Result<std::int64_t> wrote = with_connection(store, [](Connection& conn) {
      return conn.execute("INSERT INTO bulk(b) VALUES (zeroblob(4000))");
    });
    ASSERT_TRUE(wrote) << wrote.error().message();
  }
  // Until a checkpoint copies the log back, the database file keeps the few
  // pages it had when the store opened.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::uintmax_t size = 0;
  // The checkpoint runs in the background, so the test polls and stops as soon as the file has
  // grown. The 1500 blobs of 4000 bytes come to about 6 MB, well above the 1 MiB waited for, so a
  // checkpoint of part of the log is enough. If the deadline passes, the last size read fails the
  // check below.
  while (std::chrono::steady_clock::now() < deadline) {
    size = std::filesystem::file_size(db_path);
    if (size >= 1024 * 1024) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(size, 1024u * 1024u);
  // The rows are all there for a reader of the file.
  Connection db = raw_connection(db_path);
  // A reader combines the database file with its log, so the count is 1500 however much has been
  // copied back.
  EXPECT_EQ(strings(db, "SELECT CAST(count(*) AS TEXT) FROM bulk"),
            std::vector<std::string>{"1500"});
}

// A disk that refuses writes fails the store's commits with SQLite's own
// reason, on the store's connection and its VFS, and the store works again
// once writes go through; the commit refused is not in the file.
TEST(StoreOpenTest, RefusedWritesFailCommitsUntilTheDiskHasRoomAgain) {
  TempDir tmp;
  Store store;
  std::filesystem::path db_path = tmp / "korvend.sqlite";
  store.set_path(db_path);
  ASSERT_TRUE(ensure_open(store));
  // Goes through with_connection each time, so the commits before, during and after the fault use
  // the same open store.
  auto insert = [&store](const char* value) {
    return with_connection(store, [value](Connection& conn) {
      return conn.execute("INSERT INTO settings_kv(key, value) VALUES (?1, 'v')", value);
    });
  };
  ASSERT_TRUE(with_connection(store, [](Connection& conn) {
    return conn.execute_batch("CREATE TABLE IF NOT EXISTS settings_kv(key TEXT, value TEXT)");
  }));
  ASSERT_TRUE(insert("before"));
  {
    // Writes are refused from here until heal() is called.
    korvend::testing::SqliteWriteFault full;
    Result<std::int64_t> refused = insert("refused");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("database or disk is full"), std::string::npos)
        << refused.error().message();
    // Proves that the injected fault was really hit and that the insert did not fail for some
    // other reason.
    EXPECT_GE(full.failed(), 1u);
    full.heal();
    // No reopening in between: the connection that saw the failure has to take the next commit.
    Result<std::int64_t> healed = insert("after");
    EXPECT_TRUE(healed) << healed.error().message();
  }
  Connection db = raw_connection(db_path);
  EXPECT_EQ(strings(db, "SELECT key FROM settings_kv ORDER BY rowid"),
            (std::vector<std::string>{"before", "after"}));
}

// A log keeps the size it grew to: once the disk refuses a write, the log
// is checkpointed and cut to nothing, so that room a user frees goes to the
// next writes; the rows it held are in the database file, and the store
// takes writes again once there is room. A log a stop left behind gives its
// room back when the store opens.
TEST(StoreOpenTest, ARefusedWriteGivesTheLogsRoomBack) {
  TempDir tmp;
  std::filesystem::path db_path = tmp / "korvend.sqlite";
  std::filesystem::path log_path = tmp / "korvend.sqlite-wal";
  auto fill = [](Store& store) {
    // One transaction of some 500 pages: a large log, short of the size at
    // which a checkpoint is asked for.
    return with_connection(store, [](Connection& conn) {
      // Adds 500 rows on each call, as the table is created only once. At 4000 bytes each that is
      // about 2 MB, enough for the 1 MiB checks on the log's size.
      return conn.execute_batch(
          "CREATE TABLE IF NOT EXISTS bulk(b BLOB);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
          "INSERT INTO bulk(b) SELECT zeroblob(4000) FROM n;");
    });
  };
  auto insert = [](Store& store) {
    return with_connection(
        store, [](Connection& conn) { return conn.execute("INSERT INTO bulk(b) VALUES (x'01')"); });
  };
  {
    Store store;
    store.set_path(db_path);
    ASSERT_TRUE(fill(store));
    // Without a large log at this point, the later check for size 0 would prove nothing.
    ASSERT_GE(std::filesystem::file_size(log_path), 1024u * 1024u);
    {
      // The fault is limited to the log by its path, so the checkpoint can still write the log's
      // pages to the database file.
      korvend::testing::SqliteWriteFault full({.path_part = "-wal"});
      Result<std::int64_t> refused = insert(store);
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().message().find("database or disk is full"), std::string::npos)
          << refused.error().message();
      // Checked while the fault is still in place: the room is given back as part of the refused
      // write, not by a later one that succeeds.
      EXPECT_EQ(std::filesystem::file_size(log_path), 0u);
    }
    Result<std::int64_t> healed = insert(store);
    EXPECT_TRUE(healed) << healed.error().message();
    ASSERT_TRUE(fill(store));
    ASSERT_GE(std::filesystem::file_size(log_path), 1024u * 1024u);
    // The process stops with the log as it is.
    std::filesystem::copy_file(db_path, tmp / "stopped.sqlite");
    // Both files are copied while the store is open, because closing the last connection would
    // checkpoint the log and remove it. The copy keeps the "-wal" suffix on the new base name, as
    // SQLite finds a log by that name.
    std::filesystem::copy_file(log_path, tmp / "stopped.sqlite-wal");
  }
  Store reopened;
  reopened.set_path(tmp / "stopped.sqlite");
  ASSERT_TRUE(ensure_open(reopened));
  // Opening alone empties the leftover log; no write has been made through this store.
  EXPECT_EQ(std::filesystem::file_size(tmp / "stopped.sqlite-wal"), 0u);
  Connection db = raw_connection(tmp / "stopped.sqlite");
  // The first fill gives 500 rows, the healed insert 1 and the second fill 500, so 1001. The
  // refused row is not counted, and the rows that were only in the copied log are present.
  EXPECT_EQ(strings(db, "SELECT CAST(count(*) AS TEXT) FROM bulk"),
            std::vector<std::string>{"1001"});
}

TEST(StoreOpenTest, WithConnectionReturnsTheOpenErrorWithoutCalling) {
  TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  Store store;
  // The parent of the database path is a regular file, so the open fails before there is a
  // connection to pass on.
  store.set_path(tmp / "file" / "korvend.sqlite");
  bool called = false;
  Result<int> result = with_connection(store, [&](Connection&) -> Result<int> {
    called = true;
    return 1;
  });
  ASSERT_FALSE(result);
  EXPECT_FALSE(called);
  EXPECT_EQ(result.error().message(), "创建存储目录 " + (tmp / "file").string());
}

// try_with_open_store never opens the store, never waits for the
// connection and never makes the commit that may start the log over (the
// first after the store opens, as after a checkpoint): closed, taken or
// with that commit pending, it returns at once without calling.
TEST(StoreOpenTest, TryWithOpenStoreCallsOnlyWhenOpenAndFree) {
  TempDir tmp;
  Store store;
  store.set_path(tmp / "korvend.sqlite");
  int calls = 0;
  // Returns the running count, so a result of 1 shows that the call was the first one to get
  // through.
  auto count = [&calls](OpenStore&) -> Result<int> { return ++calls; };
  EXPECT_FALSE(try_with_open_store(store, count).has_value());
  EXPECT_FALSE(store.conn->open) << "it does not open the store";
  ASSERT_TRUE(ensure_open(store));
  EXPECT_FALSE(try_with_open_store(store, count).has_value()) << "before the first commit";
  // Makes the first commit after opening, which is what the refused call above was waiting on.
  ASSERT_TRUE(execute_statement(store, "CREATE TABLE t(v)"));
  // Two layers: the optional says whether the function was called at all, and the Result inside it
  // holds what the function returned.
  std::optional<Result<int>> free = try_with_open_store(store, count);
  ASSERT_TRUE(free && *free);
  EXPECT_EQ(**free, 1);
  std::optional<Result<int>> taken;
  {
    std::lock_guard held(store.conn->mutex);
    // Another thread, as the lock is not recursive: it must come back while
    // the connection is still held.
    std::thread other([&] { taken = try_with_open_store(store, count); });
    // Joining before reading makes the other thread's write to taken visible here. If the call
    // waited for the mutex, this join would hang, as the lock is released only after it.
    other.join();
  }
  EXPECT_FALSE(taken.has_value());
  // The three refusals, for a closed store, a pending first commit and a held lock, left the count
  // at 1.
  EXPECT_EQ(calls, 1);
}

TEST(StoreOpenTest, EmptySlotAfterOpenEndsTheProcess) {
  std::optional<OpenStore> empty;
  // gtest runs the statement in a child process and looks for this text in its error output, so
  // the test process itself survives.
  EXPECT_DEATH(expect_store_connection(empty), "ensure_open 返回但未填充 store");
}

// Works out the expected home directory from the user database of the machine running the test,
// since it cannot be a fixed string. With no entry, or an empty directory in it, the result is the
// current directory, ".".
std::string home_from_user_database() {
  passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] != '\0' ? entry->pw_dir
                                                                                  : ".";
}

// KORVEND_DATA_DIR wins over HOME whenever it is set, even when empty: joining an empty directory
// with the file name gives the relative path "korvend.sqlite". The bytes \xff\xfe are not valid
// UTF-8 and must pass through as they are. An empty HOME counts as unset, and both cases fall back
// to the user database.
TEST(DefaultPathTest, DataDirectoryVariableIsTakenUnchanged) {
  struct Case {
    std::optional<std::string> data_dir;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"/tmp/x", "/h", "/tmp/x/korvend.sqlite"},
      {"/tmp/\xff\xfe", "/h", "/tmp/\xff\xfe/korvend.sqlite"},
      {"", "/h", "korvend.sqlite"},
      {std::nullopt, "/h", "/h/.korvend/korvend.sqlite"},
      {std::nullopt, "", home_from_user_database() + "/.korvend/korvend.sqlite"},
      {std::nullopt, std::nullopt, home_from_user_database() + "/.korvend/korvend.sqlite"},
  };
  for (const Case& c : cases) {
    // Both variables are set anew for each case, so no case depends on the environment the tests
    // were started in.
    ScopedEnv data("KORVEND_DATA_DIR", c.data_dir);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(default_db_path().string(), c.expected)
        << c.data_dir.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

// Without set_path the store takes its path from the environment when it opens, and creates the
// missing directory "d" on the way.
TEST(DefaultPathTest, UnsetPathOpensInTheDataDirectory) {
  TempDir tmp;
  ScopedEnv data("KORVEND_DATA_DIR", (tmp / "d").string());
  Store store;
  ASSERT_TRUE(ensure_open(store));
  EXPECT_TRUE(std::filesystem::exists(tmp / "d" / "korvend.sqlite"));
}

}  // namespace
}  // namespace korvend::store
