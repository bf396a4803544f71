// The store handle: one SQLite connection for the whole daemon, opened on
// first use, and the path it is opened from; beside it, one read-only
// connection to the same file for long reads.
//
// `Store` is a cheap copyable handle; every copy shares the same two slots.
// The connection slot is guarded by a plain std::mutex that admits one user
// at a time; hold it only for a few statements or one transaction, never
// across an await point and never while calling something that takes it
// again. Lock order: the connection slot before the path slot.
//
// Every user follows one protocol: ensure_open, lock the connection slot,
// expect_store_connection, run statements, unlock. with_open_store and
// with_connection do exactly that around a callable. They block, so
// coroutines call them through the blocking pool.
//
// The one exception: try_with_open_store never waits. It runs its callable
// only when the store is open already and the connection slot is free at
// that instant, and otherwise returns at once without running it, so an I/O
// thread may call it for one short transaction on a hot path (the event
// bus's appends) and hand the work to a blocking thread only when it returns
// nothing. What the callable does still costs no wait on another thread:
// in WAL mode with synchronous NORMAL a commit writes to the log without
// syncing the disk, checkpoints run on their own thread and connection
// (wal_checkpointer.hpp), and the only other connection only reads. Never
// open the store, read many rows or run anything long through it.
//
// Which threads may sync the disk: the checkpointer's (its checkpoints),
// and those that call with_open_store, with_connection and the rest (the
// blocking pool, the runtime's serial thread): the first commit after a
// checkpoint copied the whole log back starts the log over, which writes
// and syncs the log's header even with synchronous NORMAL. Never an I/O
// thread: try_with_open_store also returns nothing while such a restart is
// pending (WalCheckpointer::log_restart_pending), so that commit is handed
// over, once after each checkpoint that emptied the log, and at first.
//
// Long reads (replays of many events, the audit chain's verification) go
// through with_reader instead: the database is in WAL mode, so the read-only
// connection reads while the writer writes, each statement seeing what was
// committed when it began, and a long read never holds up the writer's users
// (an event publish among them). The reader slot has a mutex of its own,
// never taken together with the connection slot's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/store/service.hpp"
#include "daemon/src/store/sqlite.hpp"
#include "daemon/src/store/wal_checkpointer.hpp"

namespace korvend::store {

inline constexpr char kDatabaseFileName[] = "korvend.sqlite";

// A row of the audit chain as the journal that mirrors its stream needs it.
struct JournalRow {
  std::int64_t id = 0;
  std::string payload_json;
};

// Where a journal stands: the id of the last chain row whose line it holds
// (0 when none is recorded) and its length in bytes through that line
// (nothing for a store made before lengths were kept).
struct JournalMark {
  std::int64_t through_id = 0;
  std::optional<std::int64_t> length;
  friend bool operator==(const JournalMark&, const JournalMark&) = default;
};

// The rows of a stream past its journal's line, read inside a transaction
// right before its commit: once that commit went through, they are the
// rows whose lines the commit owes, and the writer need not read them again.
struct RowsAtCommit {
  // Connection::commits() the commit makes when it goes through.
  std::uint64_t commit = 0;
  // The journal's `journaled_through` they follow.
  std::int64_t after = 0;
  std::vector<JournalRow> rows;
  // The transaction also holds the journal's mark at `after`, stored by
  // the commit with the rows.
  bool stores_mark = false;
};

// Where a journal that mirrors a stream of the audit chain stands (the
// tool-call journal mirrors the `tool_call` rows): kept with the open store,
// under the connection lock.
struct MirroredJournal {
  // Set when a row of the stream is appended: its line is owed once the row
  // is committed.
  bool rows_appended = false;
  // The id of the last chain row whose line is written, and the journal's
  // length through that line, where the next line goes; read from
  // `journal_marks` by the first writer of lines.
  std::optional<std::int64_t> journaled_through;
  std::int64_t journal_length = 0;
  // How far `journaled_through` and `journal_length` are past what
  // `journal_marks` holds for the journal: the lines written since, or
  // store::kLinesPerMark when the stored position no longer names this
  // file's bytes; 0 when they are what it holds.
  std::int64_t lines_past_mark = 0;
  // The mark an open transaction stored for the journal, until the hook
  // before its commit looked whether the transaction still holds it: the
  // count above starts again only once that commit went through.
  std::optional<JournalMark> mark_in_transaction;
  // The rows read right before the last commit that appended rows of the
  // stream (store/audit.hpp, read_rows_to_journal).
  std::optional<RowsAtCommit> at_commit;
  // The id of the last row whose line's failure was printed.
  std::int64_t failures_printed_through = 0;
};

// What the connection slot holds once the store is open.
struct OpenStore {
  explicit OpenStore(Connection opened) : conn(std::move(opened)) {}

  // The file the connection was opened from.
  std::filesystem::path db_path;
  // Last event number stored per session id; kept by the event bus.
  std::map<std::string, std::int64_t, std::less<>> seq_cache;
  // Runs the checkpoints `conn` hands off, and tells when its next commit
  // may start the log over. Declared before `conn`, so it outlives every
  // commit that may call it.
  std::unique_ptr<WalCheckpointer> checkpointer;
  Connection conn;
  // Statements of hot paths, prepared once and kept, keyed by their text.
  // Declared after `conn`, so they are finalized before it closes.
  std::map<std::string, Statement, std::less<>> prepared;
  // The journals that mirror streams of the audit chain (audit.hpp), by
  // stream: where each stands, for the slot's `after_use` to write the lines
  // of rows once they are committed.
  std::map<std::string, MirroredJournal, std::less<>> mirrored;
};

struct ConnectionSlot {
  std::mutex mutex;
  // Empty until ensure_open succeeds, then filled for the rest of the process.
  std::optional<OpenStore> open;
  // Called under the connection lock after each user of the open store
  // (with_open_store, try_with_open_store) that appended rows of a mirrored
  // stream returns, its transaction committed or rolled back: the lines
  // those commits owe their journals, in the commits' order. Set once,
  // before the store is first used; empty does nothing.
  std::function<void(OpenStore&)> after_use;
};

struct ReaderSlot {
  std::mutex mutex;
  // Empty until the first long read opens it.
  std::optional<Connection> conn;
};

struct PathSlot {
  std::mutex mutex;
  // When empty, each open attempt uses default_db_path().
  std::optional<std::filesystem::path> path;
};

// The data directory (daemon::resolve_data_dir: KORVEND_DATA_DIR unchanged,
// else HOME/.korvend) joined with "korvend.sqlite".
std::filesystem::path default_db_path();

// Opens the store unless it is open already: creates the parent directory
// (mode 0700, with missing ancestors), opens the database, applies the
// connection pragmas, the schema and its migrations. A failure leaves the
// store closed; the next call tries again from the start.
Status ensure_open(const Store& store);

// The open store of a locked connection slot. An empty slot after a
// successful ensure_open is an invariant failure: the process ends at once.
OpenStore& expect_store_connection(std::optional<OpenStore>& slot);

// The statement for `sql`, prepared on first use and kept in `open.prepared`.
// It is reset and ready; the caller leaves it reset (Statement::execute does).
Result<Statement*> prepare_cached(OpenStore& open, std::string_view sql);

// Runs the slot's `after_use` when a row of a mirrored stream was appended,
// outside any transaction; the connection lock is held.
inline void after_store_use(ConnectionSlot& slot, OpenStore& open) {
  if (!slot.after_use || open.conn.in_transaction()) return;
  for (const auto& [stream, journal] : open.mirrored) {
    if (journal.rows_appended) {
      slot.after_use(open);
      return;
    }
  }
}

// After a write the disk refused (SQLITE_FULL), outside any transaction:
// a truncating checkpoint gives the room the write-ahead log holds back to
// the file system, so the room a user frees goes to the next writes rather
// than to a log that keeps its largest size. Blocking (it syncs the disk):
// only the users that may wait call it; after try_with_open_store the note
// waits for the next of them. The connection lock is held.
void give_back_log_room(OpenStore& open);

// ensure_open, lock, call `fn(OpenStore&)`, unlock. `fn` returns a Result or
// Status, which is returned; an open failure is returned instead of calling.
template <class F>
auto with_open_store(const Store& store, F&& fn) -> std::invoke_result_t<F&, OpenStore&> {
  using R = std::invoke_result_t<F&, OpenStore&>;
  static_assert(std::is_same_v<typename R::error_type, Error>,
                "the callable must return Result<T> or Status");
  if (Status opened = ensure_open(store); !opened) return R(std::unexpect, opened.error());
  std::lock_guard<std::mutex> lock(store.conn->mutex);
  OpenStore& open = expect_store_connection(store.conn->open);
  R result = fn(open);
  after_store_use(*store.conn, open);
  give_back_log_room(open);
  return result;
}

// As with_open_store, without waiting or syncing (see the top of this
// file): calls `fn(OpenStore&)` and returns its result when the store is
// open, the connection slot free right now and no restart of the log
// pending; otherwise returns nothing, `fn` not called.
template <class F>
auto try_with_open_store(const Store& store, F&& fn)
    -> std::optional<std::invoke_result_t<F&, OpenStore&>> {
  std::unique_lock<std::mutex> lock(store.conn->mutex, std::try_to_lock);
  if (!lock.owns_lock() || !store.conn->open) return std::nullopt;
  OpenStore& open = *store.conn->open;
  if (open.checkpointer->log_restart_pending()) return std::nullopt;
  std::optional<std::invoke_result_t<F&, OpenStore&>> result(fn(open));
  after_store_use(*store.conn, open);
  return result;
}

// ensure_open, then the read-only connection (opened on first use, on the
// writer's file) locked for `fn(Connection&)`, which returns a Result or
// Status. Pages of a long read each take this anew, so other long reads
// interleave with them.
Result<Connection*> open_reader(const Store& store, std::unique_lock<std::mutex>& lock);
template <class F>
auto with_reader(const Store& store, F&& fn) -> std::invoke_result_t<F&, Connection&> {
  using R = std::invoke_result_t<F&, Connection&>;
  static_assert(std::is_same_v<typename R::error_type, Error>,
                "the callable must return Result<T> or Status");
  std::unique_lock<std::mutex> lock;
  Result<Connection*> conn = open_reader(store, lock);
  if (!conn) return R(std::unexpect, conn.error());
  return fn(**conn);
}

// As with_open_store, for callables that only need the connection.
template <class F>
auto with_connection(const Store& store, F&& fn) -> std::invoke_result_t<F&, Connection&> {
  return with_open_store(store, [&fn](OpenStore& open) { return fn(open.conn); });
}

// ensure_open, lock, run one statement with `args` bound to ?1, ?2 ...,
// unlock: the number of rows it changed.
template <class... Args>
Result<std::int64_t> execute_statement(const Store& store, std::string_view sql,
                                       const Args&... args) {
  return with_connection(store, [&](Connection& conn) { return conn.execute(sql, args...); });
}

// ensure_open, lock, run one query with `args` bound to ?1, ?2 ... and map
// every row with `map` (as collect_rows), unlock.
template <class Mapper, class... Args>
auto collect_statement(const Store& store, std::string_view sql, Mapper map, const Args&... args)
    -> Result<std::vector<typename std::invoke_result_t<Mapper&, const Statement&>::value_type>> {
  using Rows =
      Result<std::vector<typename std::invoke_result_t<Mapper&, const Statement&>::value_type>>;
  return with_connection(store, [&](Connection& conn) -> Rows {
    Result<Statement> stmt = conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind_all(args...); !bound) return fail(bound.error());
    return collect_rows(*stmt, map);
  });
}

}  // namespace korvend::store
