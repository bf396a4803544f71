/*
 * Wraps the SQLite C API in owning objects whose failures come back as Result or Status values.
 * Connection opens the database through the log-batching VFS and prepares Statements, handing each
 * the disk_full_ flag it shares, so a full disk met while stepping is seen later through
 * take_disk_full. A Statement is bound, stepped and read column by column, with the stored type
 * checked before a value is converted. Transaction borrows a Connection, runs BEGIN and COMMIT
 * through statements kept on it, and rolls back when destroyed without a successful commit.
 */
#include "daemon/src/store/sqlite.hpp"

#include <sqlite3.h>

#include <mutex>
#include <utility>

#include "daemon/src/store/log_batching_vfs.hpp"

namespace korvend::store {
namespace {

// Multi-thread mode: connections may live on any thread, each used by one
// thread at a time. The configuration only takes when it precedes the first
// initialisation in the process; a later attempt is refused by SQLite and the
// library keeps its compiled-in mode, which is at least as strict.
void initialize_sqlite_once() {
  // Threads opening their first connection together wait here until one has finished the block, so
  // none opens before the mode is set.
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    sqlite3_initialize();
  });
}

// SQLite's message for the connection's last failure, or the generic text of
// the result code with the code itself when the connection has nothing more
// specific to say (as for a busy database).
Error db_error(sqlite3* db, int rc) {
  const char* generic = sqlite3_errstr(rc);
  // The connection's message describes its latest failure, so it is used only when that failure's
  // extended code is the one being reported.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    std::string message = sqlite3_errmsg(db);
    if (message != generic) return Error(std::move(message));
  }
  return Error(fmt::format("{} (code {})", generic, rc));
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Decodes each sequence into cp and rejects what the byte patterns alone would let through. For
// example E2 82 AC starts with cp = 0x02, becomes 0x82, then 0x20AC, which is accepted.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    // C0 and C1 could only begin overlong forms of ASCII, so starting at C2 spares two-byte
    // sequences the overlong check below.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop reads ahead: E2 82 at the end of the text leaves 2 bytes where
    // extra is 2, so the sequence is cut short.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      disk_full_(std::move(other.disk_full_)) {}

// The statement held so far is finalized before its pointer is overwritten; finalizing null does
// nothing, so a moved-from target is fine.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    disk_full_ = std::move(other.disk_full_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// SQLite numbers parameters from 1, while the column readers below count from 0. It refuses to
// bind while a statement is partway through its rows, so reset comes first.
Status Statement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return {};
}

Status Statement::bind_double(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return {};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it.
Status Statement::bind_text(int index, std::string_view value) {
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return {};
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A null data pointer would bind NULL; an empty blob must stay a blob.
  static const std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return {};
}

Status Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return {};
}

// True means a row is ready for the column readers, false that the statement has finished.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Extended codes keep the primary code in the low byte, so the mask catches every variant of a
  // full disk.
  if ((rc & 0xff) == SQLITE_FULL && disk_full_) disk_full_->store(true);
  // The error is taken before the reset, which then leaves the statement ready to run again.
  Error error = db_error(db_, rc);
  sqlite3_reset(stmt_);
  return fail(std::move(error));
}

// Runs the statement to its end, discarding rows it yields, and returns the changed-row count.
// SQLite updates that count only for INSERT, UPDATE and DELETE, so after other statements it still
// tells of an earlier one.
Result<std::int64_t> Statement::execute() {
  for (;;) {
    Result<bool> more = step();
    if (!more) return fail(more.error());
    if (!*more) break;
  }
  // A statement left unreset could hold its read transaction open and would refuse new bindings.
  reset();
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

// Bound values survive a reset; a parameter not bound again keeps its last value.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// Guards the column readers, since SQLite leaves an out-of-range index undefined. It needs a
// current row, that is, a step that returned true.
Result<int> Statement::checked_type(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_)) {
    return failf("Invalid column index: {}", index);
  }
  return sqlite3_column_type(stmt_, index);
}

Error Statement::type_error(int type, int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return Error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), index,
                           name != nullptr ? name : ""));
}

Result<std::int64_t> Statement::column_integer(int index) const {
  Result<int> type = checked_type(index);
  if (!type) return fail(type.error());
  // Without this check SQLite would convert silently, turning the text 'abc' into 0.
  if (*type != SQLITE_INTEGER) return fail(type_error(*type, index));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

// Integers are accepted too, so a stored 3 reads as 3.0; beyond 2^53 the conversion may round.
Result<double> Statement::column_real(int index) const {
  Result<int> type = checked_type(index);
  if (!type) return fail(type.error());
  if (*type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, index);
  if (*type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  return fail(type_error(*type, index));
}

Result<std::optional<double>> Statement::column_optional_real(int index) const {
  Result<int> type = checked_type(index);
  if (!type) return fail(type.error());
  // Only NULL becomes an empty optional; a wrong type is still an error from column_real.
  if (*type == SQLITE_NULL) return std::nullopt;
  Result<double> value = column_real(index);
  if (!value) return fail(value.error());
  return *value;
}

Result<std::string> Statement::column_text(int index) const {
  Result<int> type = checked_type(index);
  if (!type) return fail(type.error());
  if (*type != SQLITE_TEXT) return fail(type_error(*type, index));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // Asked for after sqlite3_column_text, which may convert the value and so change its length. The
  // size is in bytes, so text with embedded NULs is kept whole.
  int size = sqlite3_column_bytes(stmt_, index);
  std::string text(data != nullptr ? data : "", static_cast<size_t>(size));
  // SQLite stores text without checking its encoding, so malformed bytes can reach this point.
  if (!is_valid_utf8(text)) {
    const char* name = sqlite3_column_name(stmt_, index);
    return failf("Invalid UTF-8 text at index: {}, name: {}", index, name != nullptr ? name : "");
  }
  return text;
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  Result<int> type = checked_type(index);
  if (!type) return fail(type.error());
  if (*type == SQLITE_NULL) return std::nullopt;
  Result<std::string> text = column_text(index);
  if (!text) return fail(text.error());
  return std::move(*text);
}

// Any non-zero integer in the 32-bit range counts as true: 2 gives true, while 2147483648 is an
// error.
Result<bool> Statement::column_flag(int index) const {
  Result<int> type = checked_type(index);
  if (!type) return fail(type.error());
  if (*type != SQLITE_INTEGER) return fail(type_error(*type, index));
  std::int64_t value = sqlite3_column_int64(stmt_, index);
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return failf("Integer {} out of range at index {}", value, index);
  }
  return value != 0;
}

Result<std::vector<std::uint8_t>> Statement::column_blob(int index) const {
  Result<int> type = checked_type(index);
  if (!type) return fail(type.error());
  if (*type != SQLITE_BLOB) return fail(type_error(*type, index));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  // SQLite returns a null pointer for a zero-length blob, which is a valid empty value here.
  if (data == nullptr || size <= 0) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(data, data + size);
}

// --------------------------------------------------------------- Connection

Result<Connection> Connection::open(const std::string& path) {
  // SQLITE_OPEN_NOMUTEX leaves out the connection's own lock, so callers must keep it to one
  // thread at a time. With SQLITE_OPEN_URI a path beginning with "file:" is read as a URI.
  return open_with_flags(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

// Creates nothing: a missing database file is an error here.
Result<Connection> Connection::open_read_only(const std::string& path) {
  return open_with_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Result<Connection> Connection::open_with_flags(const std::string& path, int flags) {
  // c_str() would end at the NUL, so "a\0b" would open the file "a" instead.
  if (path.find('\0') != std::string::npos) {
    return fail("file name contained an unexpected NUL byte");
  }
  initialize_sqlite_once();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, log_batching_vfs());
  if (rc != SQLITE_OK) {
    // Extended result codes are not switched on yet, so rc may be only the primary code; asking
    // the handle for the extended one lets db_error match it and use the specific message.
    Error error =
        db != nullptr ? db_error(db, sqlite3_extended_errcode(db)) : db_error(nullptr, rc);
    // A failed open usually still yields a handle, which has to be closed; closing null does
    // nothing.
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  // Makes later calls return the extended codes that db_error compares against.
  sqlite3_extended_result_codes(db, 1);
  // A locked database is retried for up to 5000 ms before the call fails as busy.
  rc = sqlite3_busy_timeout(db, 5000);
  if (rc != SQLITE_OK) {
    Error error = db_error(db, rc);
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  return Connection(db);
}

// State behind the commit hook. With pages = 1000, a commit leaving 999 pages in the log asks for
// nothing, while 1000 or more calls request, again on each such commit until the log shrinks.
struct Connection::CheckpointHandOff {
  int pages = 0;
  std::function<void(int)> request;

  static int on_commit(void* self, sqlite3*, const char*, int pages_in_log) {
    auto* hand_off = static_cast<CheckpointHandOff*>(self);
    if (pages_in_log >= hand_off->pages) hand_off->request(pages_in_log);
    // Any other code would be reported as an error by the statement that committed, although its
    // commit has already taken place.
    return SQLITE_OK;
  }
};

Connection::Connection(sqlite3* db) : db_(db) {}

// SQLite holds a raw pointer to the hand-off, which stays valid because moving the unique_ptr
// leaves the object where it is. The kept statements are exchanged for nullopt because a
// moved-from optional stays engaged, and run_kept would take its empty Statement for a prepared
// one.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      disk_full_(std::move(other.disk_full_)),
      hand_off_(std::move(other.hand_off_)),
      begin_(std::exchange(other.begin_, std::nullopt)),
      commit_(std::exchange(other.commit_, std::nullopt)),
      before_commit_(std::move(other.before_commit_)),
      commits_(other.commits_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Statements kept on the old connection are finalized as they are
    // replaced; sqlite3_close_v2 lets it go once the last one is.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    disk_full_ = std::move(other.disk_full_);
    hand_off_ = std::move(other.hand_off_);
    begin_ = std::exchange(other.begin_, std::nullopt);
    commit_ = std::exchange(other.commit_, std::nullopt);
    before_commit_ = std::move(other.before_commit_);
    commits_ = other.commits_;
  }
  return *this;
}

// Prepares sql on first use and reuses the statement afterwards. Once kept is filled sql is
// ignored, so each slot must go with one fixed text. A failed run keeps the statement, which step
// has already reset.
Status Connection::run_kept(std::optional<Statement>& kept, std::string_view sql) {
  if (!kept) {
    Result<Statement> prepared = prepare(sql);
    if (!prepared) return fail(prepared.error());
    kept.emplace(std::move(*prepared));
  }
  Result<std::int64_t> done = kept->execute();
  if (!done) return fail(done.error());
  return {};
}

// The kept statements are members, finalized after this body; sqlite3_close_v2 allows for that by
// putting off the real close until the last statement is gone.
Connection::~Connection() { sqlite3_close_v2(db_); }

void Connection::hand_off_checkpoints(int pages, std::function<void(int pages_in_log)> request) {
  hand_off_ = std::make_unique<CheckpointHandOff>(CheckpointHandOff{pages, std::move(request)});
  // Installing a hook of our own replaces SQLite's automatic checkpoint,
  // which is itself such a hook.
  sqlite3_wal_hook(db_, &CheckpointHandOff::on_commit, hand_off_.get());
}

// The hook runs only from Transaction::commit; autocommitted statements and a COMMIT inside
// execute_batch bypass it.
void Connection::before_each_commit(std::function<void()> hook) {
  before_commit_ = std::move(hook);
}

// Compiles only the first statement in the text; use execute_batch for several.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  // Empty text or a lone comment compiles successfully to no statement at all.
  if (stmt == nullptr) return fail("no SQL statement in the text");
  return Statement(db_, stmt, disk_full_);
}

// Runs the statements in order, ignoring rows, and stops at the first failure. Those already run
// stay in effect unless the batch is inside a transaction that is rolled back.
Status Connection::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);  // the connection keeps the same text for db_error
  if (rc == SQLITE_OK) return {};
  if ((rc & 0xff) == SQLITE_FULL) disk_full_->store(true);
  return fail(db_error(db_, rc));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Reads and clears in one atomic step, so a full disk reported meanwhile by a statement is not
// lost.
bool Connection::take_disk_full() { return disk_full_->exchange(false); }

// Copies the whole log into the database and cuts the log file to zero bytes. Readers or a writer
// in the way are waited for within the busy timeout, after which the call fails.
Status Connection::truncate_log() {
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return {};
}

// SQLite turns autocommit off from BEGIN until COMMIT or ROLLBACK.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// -------------------------------------------------------------- Transaction

Result<Transaction> Transaction::begin(Connection& conn) {
  // DEFERRED takes no database lock yet; the first read or write does, so a busy database shows up
  // there and not here.
  if (Status status = conn.run_kept(conn.begin_, "BEGIN DEFERRED"); !status) {
    return fail(status.error());
  }
  // Only the address is kept, so the connection must neither move nor be destroyed while the
  // transaction lives.
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
  // SQLite may already have rolled back on its own after some errors; only a
  // transaction that is still open needs the statement.
  if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
}

Status Transaction::commit() {
  if (conn_ == nullptr) return fail("transaction already finished");
  // Runs before the COMMIT is tried, so the hook may be called for a commit that then fails.
  if (conn_->before_commit_) conn_->before_commit_();
  // On failure conn_ stays set, so the caller may try again, and otherwise the destructor rolls
  // back what is still open.
  if (Status status = conn_->run_kept(conn_->commit_, "COMMIT"); !status) return status;
  ++conn_->commits_;
  // Marks the transaction finished: a second commit fails, and the destructor leaves alone any
  // later transaction on the same connection.
  conn_ = nullptr;
  return {};
}

}  // namespace korvend::store
