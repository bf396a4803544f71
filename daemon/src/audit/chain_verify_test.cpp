/*
 * Builds genuine chains with append_audit_chain, damages them with raw SQL, and checks what
 * verify_audit_chain_rows reports. The entries returned by append() keep the original ids and
 * hashes, from which the expected reasons are built once the table has changed. Broken chains come
 * back as a ChainBreak inside a successful result, while unreadable rows are errors.
 */
#include "daemon/src/audit/chain_verify.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/src/audit/chain.hpp"
#include "daemon/src/store/testing.hpp"

namespace korvend::daemon {
namespace {

struct AuditVerifyTest : ::testing::Test {
  void SetUp() override { db.set_path(tmp / "korvend.sqlite"); }

  std::vector<AuditChainEntry> append(int n) {
    std::vector<AuditChainEntry> out;
    for (int i = 0; i < n; ++i) {
      Result<AuditChainEntry> e = append_audit_chain(db, "tool_call", {{"n", i}});
      // A failed append is recorded and left out, so the result may be shorter than n. Tests that
      // index it check its size first.
      EXPECT_TRUE(e);
      if (e) out.push_back(*e);
    }
    return out;
  }
  // Changes rows without recomputing any hash, which is how the tests produce damage.
  void exec(const std::string& sql) {
    ASSERT_TRUE(store::with_connection(
        db, [&](store::Connection& conn) { return conn.execute_batch(sql); }));
  }

  store::testing::TempDir tmp;
  store::Store db;
};

TEST_F(AuditVerifyTest, EmptyAndIntactChainsAreValid) {
  Result<std::optional<ChainBreak>> empty = verify_audit_chain_rows(db);
  ASSERT_TRUE(empty) << empty.error().message();
  // The outer Result says that the check ran; the empty optional inside says that no break was
  // found.
  EXPECT_FALSE(*empty);
  append(3);
  Result<std::optional<ChainBreak>> intact = verify_audit_chain_rows(db);
  ASSERT_TRUE(intact) << intact.error().message();
  EXPECT_FALSE(*intact);
}

TEST_F(AuditVerifyTest, FirstBrokenRowIsReported) {
  std::vector<AuditChainEntry> rows = append(4);
  ASSERT_EQ(rows.size(), 4u);

  // An edited payload no longer hashes to the stored value.
  exec("UPDATE audit SET payload_json = '{\"n\":99}' WHERE id = " + std::to_string(rows[1].id));
  Result<std::optional<ChainBreak>> edited = verify_audit_chain_rows(db);
  ASSERT_TRUE(edited && *edited);
  // Only the payload changed, so the row's link still matches and the break is found by the hash
  // comparison.
  EXPECT_EQ((*edited)->row_id, rows[1].id);
  EXPECT_EQ((*edited)->reason,
            "curr_hash 不匹配：行存储 " + rows[1].curr_hash + "，重新计算 " +
                chain_hash(rows[1].prev_hash, "tool_call", rows[1].ts_ms, R"({"n":99})"));

  // Put it back, then take a row out of the middle: the next one breaks.
  exec("UPDATE audit SET payload_json = '{\"n\":1}' WHERE id = " + std::to_string(rows[1].id));
  exec("DELETE FROM audit WHERE id = " + std::to_string(rows[2].id));
  Result<std::optional<ChainBreak>> gap = verify_audit_chain_rows(db);
  ASSERT_TRUE(gap && *gap);
  // Row 3 still stores the hash of the deleted row 2, while the walk arrives with the hash of row
  // 1.
  EXPECT_EQ((*gap)->row_id, rows[3].id);
  EXPECT_EQ((*gap)->reason,
            "prev_hash 不匹配：行存储 " + rows[2].curr_hash + "，期望 " + rows[1].curr_hash);

  // A first row that claims a predecessor is broken too.
  exec("DELETE FROM audit WHERE id = " + std::to_string(rows[0].id));
  Result<std::optional<ChainBreak>> headless = verify_audit_chain_rows(db);
  ASSERT_TRUE(headless && *headless);
  // The gap before row 3 is still there, but the walk stops at the first break. The expected hash
  // is empty at the start, so the reason ends right after its last label.
  EXPECT_EQ((*headless)->row_id, rows[1].id);
  EXPECT_EQ((*headless)->reason, "prev_hash 不匹配：行存储 " + rows[0].curr_hash + "，期望 ");
}

TEST_F(AuditVerifyTest, RowsOfTheWrongTypeAreErrors) {
  append(1);
  // An integer column in SQLite keeps text that does not look like a number as text. The empty
  // prev_hash would break the link as well, but reading the row fails before any comparison.
  exec(
      "INSERT INTO audit(stream, ts_ms, prev_hash, curr_hash, payload_json) "
      "VALUES ('x', 'soon', '', '', '{}')");
  Result<std::optional<ChainBreak>> verdict = verify_audit_chain_rows(db);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message(), "Invalid column type Text at index: 2, name: ts_ms");
}

}  // namespace
}  // namespace korvend::daemon
