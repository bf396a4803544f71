/*
 * Brings a SQLite database to the layout the store works on, whether the file is new or already
 * holds tables. `apply_schema` runs the SQL batch, hands each entry of the column table to
 * `ensure_column`, and records the version last. That order is needed: a column can only be added
 * to a table the batch has made sure exists. Each step leaves alone what is already in place, so
 * the whole sequence can run again on a current database or after a run that stopped halfway. The
 * first failure ends the run and comes back with its context.
 */
#include "daemon/src/store/schema.hpp"

#include <array>
#include <string>
#include <vector>

namespace korvend::store {
namespace {

// IF NOT EXISTS looks at names alone, so a changed definition reaches only databases that lack the
// object. A new column on an old table therefore needs an entry in `kColumnMigrations`, and a
// changed index or trigger needs a new name plus a DROP of the old one. Statements here must not
// use a column that only a migration adds to older tables, since the migrations run afterwards:
// the `journal_marks` inserts leave out `through_length` for this to work. They also need `audit`
// created above them; with no rows there, COALESCE turns the null MAX into 0.
constexpr std::string_view kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
  version INTEGER PRIMARY KEY,
  applied_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  status TEXT NOT NULL DEFAULT 'open',
  goal TEXT,
  host_id TEXT,
  client_label TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sessions_status ON sessions(status);
-- The session list reads the newest updates first without sorting every row.
CREATE INDEX IF NOT EXISTS idx_sessions_updated_at ON sessions(updated_at_ms);
-- The incomplete-session list reads the unfinished sessions oldest first, a
-- page at a time, without visiting the finished ones. Every write of a
-- session's status evaluates the condition: as plain comparisons it needs
-- no temporary table, which a NOT IN list costs each time (the index of
-- earlier files, written so, is replaced).
DROP INDEX IF EXISTS idx_sessions_incomplete_created_at;
CREATE INDEX IF NOT EXISTS idx_sessions_unfinished_created_at ON sessions(created_at_ms)
  WHERE status <> 'completed' AND status <> 'aborted' AND status <> 'failed'
    AND status <> 'error';

CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  kind TEXT,
  content_json TEXT NOT NULL,
  tool_call_id TEXT,
  tool_name TEXT,
  usage_json TEXT,
  tool_use_blocks_json TEXT,
  thinking_blocks_json TEXT,
  ts_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_session_seq ON messages(session_id, seq);

CREATE TABLE IF NOT EXISTS session_events (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  ts_ms INTEGER NOT NULL,
  event_json TEXT NOT NULL,
  PRIMARY KEY (session_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_session_events_session_seq ON session_events(session_id, seq);

CREATE TABLE IF NOT EXISTS tool_calls (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  connector_id TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  args_json TEXT NOT NULL,
  result_json TEXT,
  status TEXT NOT NULL,
  started_at_ms INTEGER NOT NULL,
  finished_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_tool_calls_session ON tool_calls(session_id);

CREATE TABLE IF NOT EXISTS goals (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  parent_id TEXT,
  kind TEXT NOT NULL,
  summary TEXT NOT NULL,
  status TEXT NOT NULL,
  metadata_json TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_goals_session_status ON goals(session_id, status);

CREATE TABLE IF NOT EXISTS checkpoints (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  ts_ms INTEGER NOT NULL,
  checkpoint_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_checkpoints_session_ts ON checkpoints(session_id, ts_ms);

CREATE TABLE IF NOT EXISTS memory (
  id TEXT PRIMARY KEY,
  namespace TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'episodic',
  content TEXT NOT NULL,
  tags_json TEXT NOT NULL DEFAULT '[]',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  outcome_json TEXT,
  embedding BLOB,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_namespace_kind ON memory(namespace, kind);
CREATE INDEX IF NOT EXISTS idx_memory_created_at ON memory(created_at_ms);

CREATE TABLE IF NOT EXISTS pending_actions (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  tool_call_id TEXT NOT NULL,
  connector_id TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  capability_json TEXT NOT NULL,
  args_json TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'chat',
  status TEXT NOT NULL DEFAULT 'pending',
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pending_actions_status ON pending_actions(status);
CREATE INDEX IF NOT EXISTS idx_pending_actions_session ON pending_actions(session_id);
CREATE INDEX IF NOT EXISTS idx_pending_status_created ON pending_actions(status, created_at_ms);

CREATE TABLE IF NOT EXISTS persistent_allow_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tool_name TEXT NOT NULL,
  args_pattern_json TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  UNIQUE (tool_name, args_pattern_json)
);
CREATE INDEX IF NOT EXISTS idx_persistent_allow_rules_tool ON persistent_allow_rules(tool_name);

CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stream TEXT NOT NULL,
  ts_ms INTEGER NOT NULL,
  prev_hash TEXT NOT NULL DEFAULT '',
  curr_hash TEXT NOT NULL,
  payload_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_stream_ts ON audit(stream, ts_ms);

-- How far each journal that mirrors the audit chain is written: `through_id`
-- is the id of the last chain row whose line the journal holds (the
-- tool-call journal, audit/tool_calls.jsonl, mirrors the `tool_call` rows,
-- the plan-transition journal the `plan_transition` rows), and
-- `through_length` the journal's length in bytes through that row's line.
-- A row's line is written after the commit that stores the row, so a crash
-- in between leaves rows past the mark, whose lines the next writer adds at
-- `through_length`, cutting off whatever the journal holds past it. The
-- mark is stored with the next append of rows and may lag behind by the
-- lines written since: those are cut and written again.
-- A store made before the mark existed had every row's line written first:
-- its mark starts at its last row. One made before the length was kept
-- has none (NULL): its journal is taken as far as its last whole line.
CREATE TABLE IF NOT EXISTS journal_marks (
  journal TEXT PRIMARY KEY,
  through_id INTEGER NOT NULL,
  through_length INTEGER
);
INSERT OR IGNORE INTO journal_marks (journal, through_id)
  SELECT 'tool_calls', COALESCE(MAX(id), 0) FROM audit;
INSERT OR IGNORE INTO journal_marks (journal, through_id)
  SELECT 'plan_transitions', COALESCE(MAX(id), 0) FROM audit;

DROP TABLE IF EXISTS positions;
DROP TABLE IF EXISTS equity_snapshots;

CREATE TABLE IF NOT EXISTS dashboard_alerts (
  id TEXT PRIMARY KEY,
  category TEXT NOT NULL,
  severity TEXT NOT NULL,
  title TEXT NOT NULL,
  detail TEXT NOT NULL,
  symbol TEXT,
  acknowledged INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_alerts_ack ON dashboard_alerts(acknowledged, created_at_ms);

CREATE TABLE IF NOT EXISTS behavior_insights (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  label TEXT NOT NULL,
  detail TEXT NOT NULL,
  confidence REAL NOT NULL,
  source_memory_ids_json TEXT NOT NULL DEFAULT '[]',
  created_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS user_profiles (
  id TEXT PRIMARY KEY,
  profile_json TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  updated_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS rules (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  mode TEXT NOT NULL,
  state TEXT NOT NULL,
  fire_count INTEGER NOT NULL DEFAULT 0,
  expires_ms INTEGER,
  last_fired_ms INTEGER,
  thesis_memory_id TEXT,
  rule_json TEXT NOT NULL,
  daily_executed_notional REAL NOT NULL DEFAULT 0,
  daily_anchor_ms INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_rules_state ON rules(state);
CREATE INDEX IF NOT EXISTS idx_rules_mode ON rules(mode);
CREATE INDEX IF NOT EXISTS idx_rules_thesis ON rules(thesis_memory_id);

CREATE TABLE IF NOT EXISTS briefs (
  id TEXT PRIMARY KEY,
  status TEXT NOT NULL DEFAULT 'open',
  intent_symbol TEXT,
  origin TEXT,
  stance TEXT,
  confidence REAL,
  brief_json TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_briefs_status ON briefs(status);
CREATE INDEX IF NOT EXISTS idx_briefs_created ON briefs(created_at_ms);
CREATE INDEX IF NOT EXISTS idx_briefs_symbol ON briefs(intent_symbol);

-- The calls a session's run (or a direct invocation, a research expert)
-- handed to their connector whose answer is not in the session's history
-- (or whose audit record is not stored) yet: a row is stored before the hand-off and goes
-- in the commit that stores the call's answer (with its audit record), or
-- with its session. What a crash leaves here may have run: start-up audits
-- and answers it.
CREATE TABLE IF NOT EXISTS calls_out (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  tool_call_id TEXT NOT NULL,
  connector_id TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  args_json TEXT NOT NULL,
  source TEXT NOT NULL,
  started_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_calls_out_call ON calls_out(session_id, tool_call_id);
-- Stores made before the writes of answers dropped their notes themselves
-- had a trigger for it, which made every insert of a message slower.
DROP TRIGGER IF EXISTS calls_out_answered;
-- A direct invocation of a connector's tool ("connector_invoke") may name
-- any session id, but is no call of that session's runs: its note stays
-- until its own record is stored, whatever happens to the session.
DROP TRIGGER IF EXISTS calls_out_session_deleted;
CREATE TRIGGER IF NOT EXISTS calls_out_run_session_deleted AFTER DELETE ON sessions BEGIN
  DELETE FROM calls_out WHERE session_id = OLD.id AND source <> 'connector_invoke';
END;

-- The research and subagent runs under way: a row is stored when a run
-- starts, holding the journal record owed if a stop cuts it short, and
-- goes once the run's own record is in its journal. Start-up journals
-- what a stop left (store/open_runs.hpp).
CREATE TABLE IF NOT EXISTS open_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  run_id TEXT NOT NULL,
  started_at_ms INTEGER NOT NULL,
  record_json TEXT NOT NULL
);

-- The outbox: what a commit owes outside the store that no other row tells
-- (an `always` approval's rule for settings.json). The row goes in the
-- commit that decides the effect; the daemon carries the effect out after
-- that commit, and at start-up when a stop came first, then drops the row.
-- Each effect can be carried out twice without harm (outbox/outbox.hpp).
-- `under_way`, null until then, is stored right before the effect is
-- carried out: a fingerprint of what it changes as it stood, which tells a
-- later carrying out whether the first one got as far as the change.
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  under_way TEXT
);
)sql";

// The two `pending_actions` columns appear only here, so a new database gets them through these
// entries as well; the other three are also in the batch and are added only to tables made without
// them. The types carry no NOT NULL because existing rows get NULL in an added column, and SQLite
// refuses to add a NOT NULL column without a default to a table that holds rows. The array size
// has to match the entries: a larger one would leave entries with empty names, which would end up
// in the SQL text.
constexpr std::array<ColumnMigration, 5> kColumnMigrations = {{
    {"pending_actions", "exec_started_at_ms", "INTEGER"},
    {"pending_actions", "exec_finished_at_ms", "INTEGER"},
    {"messages", "thinking_blocks_json", "TEXT"},
    {"outbox", "under_way", "TEXT"},
    {"journal_marks", "through_length", "INTEGER"},
}};

}  // namespace

// The view, like the span returned below, points at a constant with static storage, so callers may
// keep it for the life of the program.
std::string_view schema_batch() { return kSchemaBatch; }

std::span<const ColumnMigration> column_migrations() { return kColumnMigrations; }

// Looks the column up first because SQLite's ALTER TABLE has no IF NOT EXISTS form for columns,
// and adding one twice is an error. Table and column names cannot be bound as parameters, which is
// why both statements are built by formatting. For a table that does not exist, `table_info`
// yields no rows, so the call goes on to the ALTER and the failure is reported from there.
Status ensure_column(Connection& conn, std::string_view table, std::string_view column,
                     std::string_view declared_type) {
  Result<Statement> info = conn.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!info) return fail(info.error());
  // table_info rows: cid, name, type, notnull, dflt_value, pk.
  Result<std::vector<std::string>> names =
      collect_rows(*info, [](const Statement& row) { return row.column_text(1); });
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    // The comparison is exact while SQLite ignores case in column names. An entry spelled
    // `Under_Way` would not match a stored `under_way`, and the ALTER would then fail on a
    // duplicate column, so entries have to keep the stored spelling.
    if (name == column) return {};
  }
  // For the entry {"outbox", "under_way", "TEXT"} this runs ALTER TABLE outbox ADD COLUMN
  // under_way TEXT. Rows already in the table read NULL there until something writes the column.
  Status added = conn.execute_batch(
      fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declared_type));
  // The context names the table and column, as in `outbox.under_way`, so the error tells which of
  // the entries failed once `apply_schema` has wrapped it again.
  if (!added) return fail(added.error().context(fmt::format("追加列 {}.{}", table, column)));
  return {};
}

// Has to succeed before other statements rely on these tables. The rows of `schema_version` are
// not read back to decide what to run: the batch tests for each object by name and `ensure_column`
// looks at the columns really present, so a database of any earlier layout takes the same path. No
// transaction is opened here, and a caller must not take a failure to mean that the database is
// unchanged.
Status apply_schema(Connection& conn, std::int64_t now_ms) {
  constexpr std::string_view kContext = "初始化 SQLite schema";
  // A failure gets two contexts, the inner one for this step and the outer one shared by the whole
  // set-up, so that it can be told from a failed migration.
  if (Status batch = conn.execute_batch(kSchemaBatch); !batch) {
    return fail(batch.error().context("创建基础 schema").context(std::string(kContext)));
  }
  // On a current database this costs one column lookup per entry and no ALTER. When an entry
  // fails, the later ones are not tried; columns added before it are found by the lookup on the
  // next run and passed over.
  for (const ColumnMigration& m : kColumnMigrations) {
    if (Status added = ensure_column(conn, m.table, m.column, m.declared_type); !added) {
      return fail(added.error().context(std::string(kContext)));
    }
  }
  // Comes last, so the row for a version is written only after the batch and all migrations went
  // through. `version` is the primary key and OR IGNORE keeps an existing row, so `applied_at_ms`
  // stays at the first time this version was applied. A database that holds a row for 10 gets a
  // second row for 11 beside it. The number of inserted rows is not looked at: an ignored insert
  // is a success too.
  Result<std::int64_t> version =
      conn.execute("INSERT OR IGNORE INTO schema_version(version, applied_at_ms) VALUES (?1, ?2)",
                   kSchemaVersion, now_ms);
  if (!version) return fail(version.error().context(std::string(kContext)));
  return {};
}

}  // namespace korvend::store
