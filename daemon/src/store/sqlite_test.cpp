/*
 * Runs the SQLite wrapper against real in-memory databases and compares values, stored types and
 * error texts exactly, so rewording a wrapper message breaks a test here. Each test opens its own
 * database through a shared helper, and nothing carries over between tests. Reader results are
 * flattened to strings, which lets one table hold both the values and the errors expected. The
 * later tests follow a statement through failure, reset and rebinding, and a transaction through
 * rollback and commit.
 */
#include "daemon/src/store/sqlite.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace korvend::store {
namespace {

// Each call yields a separate, empty database that vanishes with its connection. A failed open
// aborts because gtest's ASSERT macros work only in functions returning void.
Connection memory_db() {
  Result<Connection> conn = Connection::open(":memory:");
  if (!conn) std::abort();
  return std::move(*conn);
}

// One overload per type a column reader returns: outcome picks by T at compile time, so a reader
// with a new result type needs its own here.
std::string show(const std::optional<std::string>& v) { return v ? *v : "<none>"; }
std::string show(const std::string& v) { return v; }
std::string show(std::int64_t v) { return std::to_string(v); }
// A whole number prints without a fraction, which is why the INTEGER 7 read as a real is expected
// as "7".
std::string show(double v) { return fmt::format("{}", v); }
std::string show(std::optional<double> v) { return v ? show(*v) : "<none>"; }
std::string show(bool v) { return v ? "true" : "false"; }
std::string show(const std::vector<std::uint8_t>& v) {
  std::string out = "blob:";
  for (auto b : v) out += fmt::format("{:02x}", b);
  return out;
}

// The value a reader gives, or "error: <text>".
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? show(*r) : "error: " + r.error().message();
}

TEST(SqliteColumnTest, ConversionKindsAcceptTheirTypesAndNameTheOthers) {
  Connection db = memory_db();
  // Ten columns, indexes 0 to 9, so 10 is the first position past the list. 4294967296 is 2^32,
  // outside the signed 32-bit range, and -2147483648 is that range's lowest value. The byte FF
  // never occurs in valid UTF-8, and the cast gives it type TEXT without checking it.
  Result<Statement> stmt = db.prepare(
      "SELECT 7 AS i, 2.5 AS r, 'txt' AS t, NULL AS n, X'0102' AS b, 4294967296 AS big, "
      "-2147483648 AS low, 2 AS two, X'' AS empty, CAST(X'FF' AS TEXT) AS bad");
  ASSERT_TRUE(stmt) << stmt.error().message();
  // The readers need a current row. This one stays current for all the cases, since nothing steps
  // or resets the statement again.
  ASSERT_TRUE(*stmt->step());
  const Statement& row = *stmt;

  using Read = std::function<std::string(int)>;
  Read integer = [&](int i) { return outcome(row.column_integer(i)); };
  Read real = [&](int i) { return outcome(row.column_real(i)); };
  Read opt_real = [&](int i) { return outcome(row.column_optional_real(i)); };
  Read text = [&](int i) { return outcome(row.column_text(i)); };
  Read opt_text = [&](int i) { return outcome(row.column_optional_text(i)); };
  Read flag = [&](int i) { return outcome(row.column_flag(i)); };
  Read blob = [&](int i) { return outcome(row.column_blob(i)); };

  struct Case {
    const char* kind;
    Read read;
    int index;
    std::string expected;
  };
  const Case cases[] = {
      {"integer", integer, 0, "7"},
      {"integer", integer, 1, "error: Invalid column type Real at index: 1, name: r"},
      {"integer", integer, 2, "error: Invalid column type Text at index: 2, name: t"},
      {"integer", integer, 3, "error: Invalid column type Null at index: 3, name: n"},
      {"real", real, 1, "2.5"},
      {"real", real, 0, "7"},
      {"real", real, 3, "error: Invalid column type Null at index: 3, name: n"},
      {"real", real, 2, "error: Invalid column type Text at index: 2, name: t"},
      {"optional real", opt_real, 3, "<none>"},
      {"optional real", opt_real, 0, "7"},
      {"optional real", opt_real, 2, "error: Invalid column type Text at index: 2, name: t"},
      {"text", text, 2, "txt"},
      {"text", text, 3, "error: Invalid column type Null at index: 3, name: n"},
      {"text", text, 0, "error: Invalid column type Integer at index: 0, name: i"},
      {"text", text, 4, "error: Invalid column type Blob at index: 4, name: b"},
      {"text", text, 9, "error: Invalid UTF-8 text at index: 9, name: bad"},
      {"optional text", opt_text, 3, "<none>"},
      {"optional text", opt_text, 2, "txt"},
      {"optional text", opt_text, 1, "error: Invalid column type Real at index: 1, name: r"},
      {"flag", flag, 7, "true"},
      {"flag", flag, 6, "true"},
      {"flag", flag, 5, "error: Integer 4294967296 out of range at index 5"},
      {"flag", flag, 1, "error: Invalid column type Real at index: 1, name: r"},
      {"flag", flag, 3, "error: Invalid column type Null at index: 3, name: n"},
      {"blob", blob, 4, "blob:0102"},
      {"blob", blob, 8, "blob:"},
      {"blob", blob, 2, "error: Invalid column type Text at index: 2, name: t"},
      {"integer", integer, 10, "error: Invalid column index: 10"},
      {"optional text", opt_text, 10, "error: Invalid column index: 10"},
      {"flag", flag, -1, "error: Invalid column index: -1"},
  };
  // The reader's kind and index go into the failure message, as one EXPECT line serves every case.
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(c.index), c.expected) << c.kind << " at " << c.index;
  }
}

TEST(SqliteBindTest, TypedBindsStoreTheirSqliteTypes) {
  Connection db = memory_db();
  // Column v is declared without a type, so SQLite applies no conversion and typeof reports what
  // was bound.
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(k INTEGER PRIMARY KEY, v)"));
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  const std::vector<std::uint8_t> none;
  std::optional<std::string> absent;
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1, ?1)", std::int64_t{-5}));
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2, ?1)", 0.25));
  // The explicit length 3 keeps the embedded NUL; a bind that stopped at the terminator would
  // store one byte.
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (3, ?1)", std::string("a\0b", 3)));
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (4, ?1)", absent));
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (5, ?1)", Blob{bytes}));
  // An empty vector's data pointer may be null, and SQLite binds a null blob pointer as NULL; the
  // expected "blob:0" demands a BLOB of zero length instead.
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (6, ?1)", Blob{none}));
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (7, ?1)", std::optional<std::string>("x")));

  Result<Statement> read =
      db.prepare("SELECT typeof(v) || ':' || length(CAST(v AS BLOB)) FROM t ORDER BY k");
  ASSERT_TRUE(read);
  auto rows = collect_rows(*read, [](const Statement& r) { return r.column_optional_text(0); });
  ASSERT_TRUE(rows);
  std::vector<std::string> shown;
  for (const auto& r : *rows) shown.push_back(show(r));
  EXPECT_EQ(shown, (std::vector<std::string>{"integer:2", "real:4", "text:3", "<none>", "blob:3",
                                             "blob:0", "text:1"}));

  // The largest unsigned value exceeds the signed 64-bit maximum, so bind refuses it before the
  // statement runs.
  Result<std::int64_t> too_big =
      db.execute("INSERT INTO t VALUES (8, ?1)", std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(),
            "Integer 18446744073709551615 out of range for a bind at index 1");
}

TEST(SqliteErrorTest, DatabaseErrorsReadLikeSqliteMessages) {
  Connection db = memory_db();
  // SQLite resolves table names while preparing, so the error comes before any step.
  Result<Statement> missing = db.prepare("SELECT * FROM x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such table: x");

  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (?1)", "a"));
  Result<std::int64_t> dup = db.execute("INSERT INTO t VALUES (?1)", "a");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.id");

  // The first statement succeeds; the batch must report the error of the second.
  Status batch = db.execute_batch("CREATE TABLE u(a); INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "no such table: nowhere");

  // Passed on as a C string, this name would end at the NUL and open a file called "a".
  Result<Connection> nul = Connection::open(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "file name contained an unexpected NUL byte");
}

TEST(SqliteRowsTest, FirstBadRowEndsTheIterationAndTheStatementRunsAgain) {
  Connection db = memory_db();
  ASSERT_TRUE(db.execute_batch(
      "CREATE TABLE t(k INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (1, 10), (2, 'x'), (3, 30)"));
  Result<Statement> stmt = db.prepare("SELECT v FROM t WHERE k <= ?1 ORDER BY k");
  ASSERT_TRUE(stmt);
  auto as_int = [](const Statement& r) { return r.column_integer(0); };

  // The bound 3 takes in row 2, whose text fails as_int after row 1 was read; the 10 already
  // collected is dropped.
  ASSERT_TRUE(stmt->bind(1, 3));
  auto all = collect_rows(*stmt, as_int);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "Invalid column type Text at index: 0, name: v");

  // SQLite refuses binds on a statement still in mid-run, so this also proves collect_rows reset
  // it after the failure.
  ASSERT_TRUE(stmt->bind(1, 1));
  auto first = collect_rows(*stmt, as_int);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, std::vector<std::int64_t>{10});

  // The step form gives the rows one by one, then the end.
  auto one = next_row(*stmt, as_int);
  // The outer check is for an error, the inner for a row. The bind of 1 survived the reset, so the
  // same single row comes back.
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, 10);
  auto end = next_row(*stmt, as_int);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(SqliteTransactionTest, RollsBackUnlessCommitted) {
  Connection db = memory_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(v INTEGER)"));
  {
    // The inner scope matters: tx is destroyed at its closing brace, uncommitted, and that rolls
    // the insert back.
    Result<Transaction> tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(db.in_transaction());
  }
  EXPECT_FALSE(db.in_transaction());
  {
    Result<Transaction> tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
    // After this the destructor must leave the stored row alone.
    ASSERT_TRUE(tx->commit());
  }
  Result<Statement> read = db.prepare("SELECT v FROM t");
  ASSERT_TRUE(read);
  auto rows = collect_rows(*read, [](const Statement& r) { return r.column_integer(0); });
  ASSERT_TRUE(rows);
  // Only 2 remains: the 1 went with the rollback.
  EXPECT_EQ(*rows, std::vector<std::int64_t>{2});
}

}  // namespace
}  // namespace korvend::store
