/*
 * Walks the audit table in id order and stops at the first row that does not fit the chain.
 * read_chain_row turns each result row into an entry, and the loop carries one hash from row to
 * row to compare links and recompute contents. The statement is stepped row by row, so the table
 * is never held in memory whole.
 */
#include "daemon/src/audit_verify.hpp"

#include <fmt/format.h>

#include "daemon/src/audit.hpp"
#include "daemon/src/store/sqlite.hpp"

namespace korvend::daemon {

namespace {

// The column indexes follow the order of the SELECT below and must change with it. The first
// column that does not read as its type fails the whole row; no default is put in its place.
Result<AuditChainEntry> read_chain_row(const store::Statement& row) {
  AuditChainEntry out;
  Result<std::int64_t> id = row.column_integer(0);
  if (!id) return fail(id.error());
  Result<std::string> stream = row.column_text(1);
  if (!stream) return fail(stream.error());
  Result<std::int64_t> ts_ms = row.column_integer(2);
  if (!ts_ms) return fail(ts_ms.error());
  Result<std::string> prev_hash = row.column_text(3);
  if (!prev_hash) return fail(prev_hash.error());
  Result<std::string> curr_hash = row.column_text(4);
  if (!curr_hash) return fail(curr_hash.error());
  Result<std::string> payload_json = row.column_text(5);
  if (!payload_json) return fail(payload_json.error());
  return AuditChainEntry{*id,
                         std::move(*stream),
                         *ts_ms,
                         std::move(*prev_hash),
                         std::move(*curr_hash),
                         std::move(*payload_json)};
}

}  // namespace

Result<std::optional<ChainBreak>> verify_audit_chain_rows(const store::Store& store) {
  // The entire walk runs inside one callback, on the one connection passed to it.
  return store::with_connection(
      store, [](store::Connection& conn) -> Result<std::optional<ChainBreak>> {
        Result<store::Statement> stmt = conn.prepare(
            "SELECT id, stream, ts_ms, prev_hash, curr_hash, payload_json\n"
            "FROM audit ORDER BY id ASC");
        if (!stmt) return fail(stmt.error());
        // Starts empty because the first row must store an empty prev_hash.
        std::string expected;
        for (;;) {
          Result<std::optional<AuditChainEntry>> row = store::next_row(*stmt, read_chain_row);
          if (!row) return fail(row.error());
          // Running out of rows means that no break was found, which also covers an empty table.
          if (!*row) return std::nullopt;
          const AuditChainEntry& r = **row;
          // The link is compared before the hash: when a row has been removed, the row after it is
          // reported here although its own columns still hash correctly.
          if (r.prev_hash != expected) {
            return ChainBreak{
                r.id, fmt::format("prev_hash 不匹配：行存储 {}，期望 {}", r.prev_hash, expected)};
          }
          std::string recomputed = chain_hash(r.prev_hash, r.stream, r.ts_ms, r.payload_json);
          if (recomputed != r.curr_hash) {
            return ChainBreak{r.id, fmt::format("curr_hash 不匹配：行存储 {}，重新计算 {}",
                                                r.curr_hash, recomputed)};
          }
          // Copied, because r refers to the row of this iteration only.
          expected = r.curr_hash;
        }
      });
}

}  // namespace korvend::daemon
