/*
 * Pins the audit chain at two levels. Fixed digests hold chain_hash and json_digest to exact
 * bytes, then the fixture appends to a SQLite file of its own, reads the rows back in id order and
 * rehashes them. The append tests end in expect_valid_chain, so a row that was lost, left over or
 * linked to the wrong predecessor shows up whichever path wrote it: single, concurrent, batched,
 * or inside a caller's transaction. Triggers make SQLite itself refuse an insert, which exercises
 * the rollback paths.
 */
#include "daemon/src/audit/chain.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <thread>

#include "daemon/src/store/testing.hpp"

namespace korvend::daemon {
namespace {

using store::testing::TempDir;

// Expected values computed outside this code base (Python's hashlib over the
// documented layout: prev, 0x1F, stream, 0x1F, ts_ms as big-endian i64, 0x1F,
// payload).
TEST(ChainHashTest, MatchesTheDocumentedByteLayout) {
  struct Case {
    std::string prev;
    std::string stream;
    std::int64_t ts_ms;
    std::string payload;
    std::string expected;
  };
  // Each case covers an edge of the layout. With every text empty and ts_ms 0 the input is still
  // 11 bytes: three separators and the eight bytes of the integer. The timestamp -1 becomes eight
  // 0xFF bytes, and the smallest i64 is 0x80 followed by seven zero bytes. The \xc3\xa9 payload
  // must be hashed as its raw UTF-8 bytes, not in an escaped form.
  const Case cases[] = {
      {"", "pending_reconcile", 1700000000123, R"({"orphaned":3})",
       "9ec64d693336eca8a451fafceedec4ff7438db7668181d1b86620dfedf25c829"},
      {std::string(64, 'a'), "kill_switch", -1, R"({"armed":false})",
       "7a3c14856017b26392d7314a5d4a967fb833fa1fbe4afd30df4568e9f01de1a3"},
      {"", "", 0, "", "471bfd708199aa36635cc693e0df43666cc4631f418ff2f20d98960db2c56a4b"},
      {"", "s", std::numeric_limits<std::int64_t>::min(), "{\"k\":\"\xc3\xa9\"}",
       "4ad7377ebd7d062348daaa9f254c463267ce511335abe6c331030008ebdf5f06"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chain_hash(c.prev, c.stream, c.ts_ms, c.payload), c.expected) << c.stream;
  }
}

// Digests of JSON values: the compact text with keys sorted (sha256sum of
// `null`, `{"query":"x"}` and `{"hits":[],"ok":true}`).
TEST(JsonDigestTest, DigestsTheSortedCompactText) {
  // The last value is built with ok before hits, but its expected digest is that of the text with
  // hits first, so insertion order must not reach the digest. The "sha256:" prefix is part of the
  // returned string.
  const struct {
    nlohmann::json value;
    std::string expected;
  } cases[] = {
      {nullptr, "sha256:74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b"},
      {{{"query", "x"}}, "sha256:3b7b5a17b6341261ae9f7ba2054b1c2aebc1937087a423f16f88bc40ec2ec0c1"},
      {{{"ok", true}, {"hits", nlohmann::json::array()}},
       "sha256:aa653f8a7e92a92e61f54e5bfe70d757a24be874c4cf8a03f8818014973f75a9"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_digest(c.value), c.expected) << c.value.dump();
}

// GoogleTest builds a new fixture for each test, so every chain starts in its own directory with
// no rows.
struct AuditFixture : ::testing::Test {
  void SetUp() override { db.set_path(tmp / "korvend.sqlite"); }

  // Every stored row, oldest first.
  std::vector<AuditChainEntry> rows() {
    auto all = store::with_connection(
        db, [](store::Connection& conn) -> Result<std::vector<AuditChainEntry>> {
          Result<store::Statement> stmt = conn.prepare(
              "SELECT id, stream, ts_ms, prev_hash, curr_hash, payload_json FROM audit "
              "ORDER BY id");
          if (!stmt) return fail(stmt.error());
          return store::collect_rows(*stmt,
                                     [](const store::Statement& r) -> Result<AuditChainEntry> {
                                       AuditChainEntry e;
                                       // A column that does not read becomes -1 or "?" instead of
                                       // ending the query, so the damage appears in the
                                       // expectations next to the other rows.
                                       e.id = r.column_integer(0).value_or(-1);
                                       e.stream = r.column_text(1).value_or("?");
                                       e.ts_ms = r.column_integer(2).value_or(-1);
                                       e.prev_hash = r.column_text(3).value_or("?");
                                       e.curr_hash = r.column_text(4).value_or("?");
                                       e.payload_json = r.column_text(5).value_or("?");
                                       return e;
                                     });
        });
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns the rows. On failure the caller gets an empty vector.
    EXPECT_TRUE(all);
    return all ? *all : std::vector<AuditChainEntry>{};
  }

  // Each row's hash recomputes from its columns and the next row links to it.
  void expect_valid_chain(const std::vector<AuditChainEntry>& chain) {
    // The first row of a chain has no predecessor and must store the empty string.
    std::string prev;
    for (const AuditChainEntry& e : chain) {
      EXPECT_EQ(e.prev_hash, prev) << "row " << e.id;
      // Hashes with the row's own prev_hash rather than the expected one, so a broken link and a
      // wrong hash are reported as separate failures.
      EXPECT_EQ(e.curr_hash, chain_hash(e.prev_hash, e.stream, e.ts_ms, e.payload_json))
          << "row " << e.id;
      // Follows the stored hash, not the recomputed one: a single bad curr_hash then fails once
      // instead of failing the link of the next row too.
      prev = e.curr_hash;
    }
  }

  // Members are destroyed in reverse order, so the store goes before the directory its database
  // file lives in. Keep tmp declared first.
  TempDir tmp;
  store::Store db;
};

TEST_F(AuditFixture, AppendsLinkEachRowToThePreviousOne) {
  Result<AuditChainEntry> first =
      append_audit_chain(db, "pending_reconcile", nlohmann::json{{"orphaned", 3}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->prev_hash, "");
  EXPECT_EQ(first->payload_json, R"({"orphaned":3})");
  // The append picks the timestamp itself, so the expected hash has to be built from the returned
  // ts_ms.
  EXPECT_EQ(first->curr_hash,
            chain_hash("", "pending_reconcile", first->ts_ms, first->payload_json));

  // Keys are written in ascending byte order, whatever order they came in.
  nlohmann::json payload = nlohmann::json::object();
  payload["status"] = "approved";
  payload["id"] = "p1";
  payload["Z"] = nullptr;
  Result<AuditChainEntry> second = append_audit_chain(db, "pending_action_transition", payload);
  ASSERT_TRUE(second) << second.error().message();
  // Byte order puts upper case before lower case: Z is 0x5A, i is 0x69 and s is 0x73. The null
  // member is written out, not dropped.
  EXPECT_EQ(second->payload_json, R"({"Z":null,"id":"p1","status":"approved"})");
  EXPECT_EQ(second->prev_hash, first->curr_hash);
  EXPECT_GT(second->id, first->id);

  std::vector<AuditChainEntry> stored = rows();
  // Must be an ASSERT, since the lines below index stored[1].
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].id, second->id);
  EXPECT_EQ(stored[1].stream, "pending_action_transition");
  EXPECT_EQ(stored[1].ts_ms, second->ts_ms);
  EXPECT_EQ(stored[1].curr_hash, second->curr_hash);
  expect_valid_chain(stored);
}

// If two appends read the same newest hash, both rows would store the same prev_hash, and the
// later one by id would fail the link check. The order in which threads get their turn is not
// fixed, so only the count, 8 * 12 = 96 rows, and the links are checked.
TEST_F(AuditFixture, ConcurrentAppendsNeverShareAPredecessor) {
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  // One counter per thread: each thread writes only its own element, so no lock is needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!append_audit_chain(db, "tool_call", {{"thread", t}, {"i", i}})) ++failures[t];
      }
    });
  }
  // The counters and the table may be read only after all threads have been joined.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  std::vector<AuditChainEntry> stored = rows();
  EXPECT_EQ(stored.size(), static_cast<size_t>(kThreads * kEach));
  expect_valid_chain(stored);
}

TEST_F(AuditFixture, FailedInsertRollsBackAndLeavesTheConnectionUsable) {
  ASSERT_TRUE(append_audit_chain(db, "a", {{"n", 1}}));
  // RAISE(ABORT) undoes the failing statement but leaves the surrounding transaction open, so the
  // append has to roll back by itself. If it did not, the later statements would run inside the
  // leftover transaction.
  ASSERT_TRUE(store::with_connection(db, [](store::Connection& conn) {
    return conn.execute_batch(
        "CREATE TRIGGER audit_closed BEFORE INSERT ON audit BEGIN "
        "SELECT RAISE(ABORT, 'audit closed'); END");
  }));
  Result<AuditChainEntry> refused = append_audit_chain(db, "b", {{"n", 2}});
  ASSERT_FALSE(refused);
  // The trigger's text arrives as the error message unchanged.
  EXPECT_EQ(refused.error().message(), "audit closed");

  ASSERT_TRUE(store::with_connection(
      db, [](store::Connection& conn) { return conn.execute_batch("DROP TRIGGER audit_closed"); }));
  ASSERT_TRUE(append_audit_chain(db, "c", {{"n", 3}}));
  std::vector<AuditChainEntry> stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  // Row c directly follows row a, so its prev_hash must be the hash of a; the refused row b leaves
  // no trace in the chain.
  EXPECT_EQ(stored[1].stream, "c");
  expect_valid_chain(stored);
}

// A batch links like single appends made one after the other, and a row
// that cannot be inserted takes the whole batch back.
TEST_F(AuditFixture, BatchesLinkInOrderAndFailWhole) {
  ASSERT_TRUE(append_audit_chain(db, "a", {{"n", 0}}));
  std::vector<nlohmann::json> payloads = {{{"n", 1}}, {{"n", 2}}, {{"n", 3}}};
  Result<std::vector<AuditChainEntry>> batch = append_audit_chain_batch(db, "tool_call", payloads);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_EQ((*batch)[2].payload_json, R"({"n":3})");

  // This trigger refuses only payloads containing the word refuse, so a batch can fail part of the
  // way through.
  ASSERT_TRUE(store::with_connection(db, [](store::Connection& conn) {
    return conn.execute_batch(
        "CREATE TRIGGER audit_refuse BEFORE INSERT ON audit WHEN NEW.payload_json LIKE "
        "'%refuse%' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  // The refused payload is in the middle on purpose. The row with n 4 is inserted before the
  // failure, so its absence below shows that the batch was rolled back and not merely stopped.
  std::vector<nlohmann::json> refused = {{{"n", 4}}, {{"refuse", true}}, {{"n", 5}}};
  Result<std::vector<AuditChainEntry>> failed = append_audit_chain_batch(db, "tool_call", refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "refused");
  ASSERT_TRUE(append_audit_chain(db, "b", {{"n", 6}}));

  std::vector<AuditChainEntry> stored = rows();
  std::vector<std::string> texts;
  for (const AuditChainEntry& e : stored) texts.push_back(e.payload_json);
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"n":0})", R"({"n":1})", R"({"n":2})", R"({"n":3})",
                                             R"({"n":6})"}));
  // Index 0 is the single append, so the third row of the batch is stored[3]. The returned entry
  // must carry the hash that was stored, which is also what the row with n 6 links to.
  EXPECT_EQ(stored[3].curr_hash, (*batch)[2].curr_hash);
  expect_valid_chain(stored);
}

// Appended inside a transaction of the caller's, rows commit with the
// caller's other writes or are rolled back with them, and the chain stays
// whole either way.
TEST_F(AuditFixture, AppendsJoinTheCallersTransaction) {
  ASSERT_TRUE(append_audit_chain(db, "a", {{"n", 0}}));
  // The rolled back round comes first, so the committed row must link to n 0 and not to the hash
  // of the row that vanished.
  for (bool commit : {false, true}) {
    Status done = store::with_open_store(db, [commit](store::OpenStore& open) -> Status {
      Result<store::Transaction> tx = store::Transaction::begin(open.conn);
      if (!tx) return fail(tx.error());
      // This variant returns no result to check here; a failed append would show only as a missing
      // row in the final comparison.
      append_audit_chain_or_log(open, "joined", {{"commit", commit}});
      // An append that committed or rolled back by itself would have closed the transaction begun
      // above, and the caller's later writes would no longer be covered by it.
      if (!open.conn.in_transaction()) return fail("the append ended the caller's transaction");
      // Without a commit the round still reports success, and tx going out of scope rolls the row
      // back.
      return commit ? tx->commit() : Status();
    });
    ASSERT_TRUE(done) << done.error().message();
  }
  ASSERT_TRUE(append_audit_chain(db, "b", {{"n", 1}}));

  std::vector<AuditChainEntry> stored = rows();
  std::vector<std::string> texts;
  for (const AuditChainEntry& e : stored) texts.push_back(e.payload_json);
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"n":0})", R"({"commit":true})", R"({"n":1})"}));
  expect_valid_chain(stored);
}

TEST_F(AuditFixture, InvalidUtf8PayloadIsStoredRepairedAndClosedStoreIsAnError) {
  // The JSON writer never fails: bad bytes become U+FFFD, so the chain row
  // is still written.
  Result<AuditChainEntry> repaired = append_audit_chain(db, "a", {{"text", "\xff"}});
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->payload_json, "{\"text\":\"\xEF\xBF\xBD\"}");

  // The temporary stream closes at the end of the statement, leaving a regular file. A store path
  // beneath it cannot be opened, because its parent directory cannot be created.
  std::ofstream(tmp / "file") << "x";
  store::Store closed;
  closed.set_path(tmp / "file" / "korvend.sqlite");
  Result<AuditChainEntry> unopened = append_audit_chain(closed, "a", {{"n", 1}});
  ASSERT_FALSE(unopened);
  // Setting the path reports nothing; the failure surfaces at the first append and names the
  // directory, not the database file.
  EXPECT_EQ(unopened.error().message(), "创建存储目录 " + (tmp / "file").string());
}

}  // namespace
}  // namespace korvend::daemon
