// A thin RAII wrapper over one SQLite connection and its prepared statements.
//
// Connection owns one sqlite3 handle, opened without SQLite's own per-connection
// mutex: a Connection and every Statement prepared on it must be used by one
// thread at a time (the store serialises all use behind its lock). A Statement
// borrows its Connection, which must outlive it. Transaction rolls back on
// destruction unless it was committed. Every failure is returned as an Error
// whose text reads like SQLite's own message; nothing here throws.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/src/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace korvend::store {

// Bytes bound as a BLOB.
struct Blob {
  std::span<const std::uint8_t> bytes;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds by position, 1 first (the ?1, ?2 ... of the statement text).
  Status bind_int64(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, std::span<const std::uint8_t> value);
  Status bind_null(int index);

  template <std::integral T>
  Status bind(int index, T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
        return failf("Integer {} out of range for a bind at index {}", value, index);
      }
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  template <std::floating_point T>
  Status bind(int index, T value) {
    return bind_double(index, static_cast<double>(value));
  }
  Status bind(int index, std::string_view value) { return bind_text(index, value); }
  Status bind(int index, const std::string& value) { return bind_text(index, value); }
  Status bind(int index, const char* value) { return bind_text(index, value); }
  Status bind(int index, std::nullopt_t) { return bind_null(index); }
  Status bind(int index, Blob value) { return bind_blob(index, value.bytes); }
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // Binds the arguments to ?1, ?2 ... in order.
  template <class... Args>
  Status bind_all(const Args&... args) {
    Status status;
    int index = 1;
    ((status = status ? bind(index++, args) : status), ...);
    return status;
  }

  // Advances to the next row: true when a row is ready, false when the rows
  // have run out. A failure resets the statement.
  Result<bool> step();
  // Steps until the statement is done (rows it yields are skipped) and returns
  // the number of rows the statement changed.
  Result<std::int64_t> execute();
  // Makes the statement ready to run again; the binds stay.
  void reset();

  // Column readers by position, 0 first. Each accepts the stored types of its
  // kind and fails with "Invalid column type {} at index: {}, name: {}"
  // otherwise; a position past the select list fails with
  // "Invalid column index: {}".
  Result<std::int64_t> column_integer(int index) const;
  // REAL, or INTEGER converted to a float.
  Result<double> column_real(int index) const;
  Result<std::optional<double>> column_optional_real(int index) const;
  // TEXT only (NULL is a type error). Text that is not valid UTF-8 fails too,
  // so no caller has to guard its JSON writer against it.
  Result<std::string> column_text(int index) const;
  Result<std::optional<std::string>> column_optional_text(int index) const;
  // INTEGER within the signed 32-bit range, true when not 0; outside that
  // range "Integer {} out of range at index {}".
  Result<bool> column_flag(int index) const;
  // BLOB only.
  Result<std::vector<std::uint8_t>> column_blob(int index) const;

  int column_count() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<std::atomic<bool>> disk_full)
      : db_(db), stmt_(stmt), disk_full_(std::move(disk_full)) {}
  Result<int> checked_type(int index) const;
  Error type_error(int type, int index) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // The connection's note of a write refused for a full disk.
  std::shared_ptr<std::atomic<bool>> disk_full_;
};

class Connection {
 public:
  // Opens (creating when missing) the database file read-write, with URI file
  // names, without SQLite's per-connection mutex, extended result codes on and
  // a 5000 ms busy timeout.
  static Result<Connection> open(const std::string& path);
  // As open(), read-only, for a file that exists; writes through it fail.
  static Result<Connection> open_read_only(const std::string& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Result<Statement> prepare(std::string_view sql);
  // Runs every statement of the text in order; rows they yield are dropped.
  Status execute_batch(std::string_view sql);
  // Prepares one statement, binds the arguments to ?1, ?2 ... and runs it to
  // the end; returns the number of rows changed.
  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
    Result<Statement> stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind_all(args...); !bound) return fail(bound.error());
    return stmt->execute();
  }

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // True while a transaction is open on this connection.
  bool in_transaction() const;

  // True once after a statement of this connection failed with
  // SQLITE_FULL ("database or disk is full"): a write was refused for want
  // of room, since the last call. Clears the note.
  bool take_disk_full();
  // A truncating checkpoint: copies the write-ahead log back into the
  // database and cuts the log to zero bytes, giving its room back to the
  // file system (a log keeps its largest size otherwise). Waits for
  // readers as the busy timeout allows; fails SQLITE_BUSY when another
  // checkpoint runs. Call with no transaction open; syncs the disk.
  Status truncate_log();

  // Takes SQLite's own automatic checkpoint out of the commits of this
  // connection: after each commit that leaves `pages` pages or more in the
  // write-ahead log, `request` is called with the log's size in pages (on
  // the committing thread, before the commit returns; it must not use this
  // connection) and is expected to have the log checkpointed elsewhere.
  // Kept for the connection's lifetime.
  void hand_off_checkpoints(int pages, std::function<void(int pages_in_log)> request);

  // Runs `hook` inside each transaction right before Transaction::commit
  // issues its COMMIT: it may read through this connection what the commit
  // is about to store. Kept for the connection's lifetime.
  void before_each_commit(std::function<void()> hook);
  // How many Transaction::commit calls committed on this connection: with
  // the number read in the hook, tells whether the commit that followed it
  // went through.
  std::uint64_t commits() const { return commits_; }

 private:
  friend class Transaction;
  struct CheckpointHandOff;

  explicit Connection(sqlite3* db);
  static Result<Connection> open_with_flags(const std::string& path, int flags);
  // Runs `sql`, prepared into `kept` on first use.
  Status run_kept(std::optional<Statement>& kept, std::string_view sql);

  sqlite3* db_ = nullptr;
  std::shared_ptr<std::atomic<bool>> disk_full_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<CheckpointHandOff> hand_off_;
  // BEGIN DEFERRED and COMMIT, kept prepared: every transaction would parse
  // them anew otherwise.
  std::optional<Statement> begin_;
  std::optional<Statement> commit_;
  std::function<void()> before_commit_;
  std::uint64_t commits_ = 0;
};

// A deferred transaction; rolled back when destroyed uncommitted.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;
};

// Runs a row mapper (const Statement& -> Result<T>) over every row of an
// already bound statement. The first failing step or row ends the iteration
// and is returned; on success the statement is reset for another run.
template <class Mapper>
auto collect_rows(Statement& stmt, Mapper&& map)
    -> Result<std::vector<typename std::invoke_result_t<Mapper&, const Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<Mapper&, const Statement&>::value_type;
  std::vector<Row> rows;
  for (;;) {
    Result<bool> more = stmt.step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto row = map(static_cast<const Statement&>(stmt));
    if (!row) {
      stmt.reset();
      return fail(row.error());
    }
    rows.push_back(std::move(*row));
  }
  stmt.reset();
  return rows;
}

// One step of a row stream: the next record, std::nullopt at the end, or the
// error of the step or of the mapper.
template <class Mapper>
auto next_row(Statement& stmt, Mapper&& map)
    -> Result<std::optional<typename std::invoke_result_t<Mapper&, const Statement&>::value_type>> {
  Result<bool> more = stmt.step();
  if (!more) return fail(more.error());
  if (!*more) {
    stmt.reset();
    return std::nullopt;
  }
  auto row = map(static_cast<const Statement&>(stmt));
  if (!row) return fail(row.error());
  return std::move(*row);
}

}  // namespace korvend::store
