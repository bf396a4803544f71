#include "daemon/src/audit/chain_verify.hpp"

#include <fmt/format.h>

#include "daemon/src/audit/chain.hpp"
#include "daemon/src/store/columns.hpp"

namespace korvend::daemon {

namespace {

// Columns: id, stream, ts_ms, prev_hash, curr_hash, payload_json.
constexpr auto kChainColumns = store::row_columns<AuditChainEntry>(
    store::column(0, &AuditChainEntry::id), store::column(1, &AuditChainEntry::stream),
    store::column(2, &AuditChainEntry::ts_ms), store::column(3, &AuditChainEntry::prev_hash),
    store::column(4, &AuditChainEntry::curr_hash),
    store::column(5, &AuditChainEntry::payload_json));

Result<AuditChainEntry> read_chain_row(const store::Statement& row) {
  return store::read_row(row, kChainColumns);
}

}  // namespace

Result<std::optional<ChainBreak>> verify_audit_chain_rows(const store::Store& store) {
  return store::with_connection(
      store, [](store::Connection& conn) -> Result<std::optional<ChainBreak>> {
        Result<store::Statement> stmt = conn.prepare(
            "SELECT id, stream, ts_ms, prev_hash, curr_hash, payload_json\n"
            "FROM audit ORDER BY id ASC");
        if (!stmt) return fail(stmt.error());
        std::string expected;
        for (;;) {
          Result<std::optional<AuditChainEntry>> row = store::next_row(*stmt, read_chain_row);
          if (!row) return fail(row.error());
          if (!*row) return std::nullopt;
          const AuditChainEntry& r = **row;
          if (r.prev_hash != expected) {
            return ChainBreak{
                r.id, fmt::format("prev_hash 不匹配：行存储 {}，期望 {}", r.prev_hash, expected)};
          }
          std::string recomputed = chain_hash(r.prev_hash, r.stream, r.ts_ms, r.payload_json);
          if (recomputed != r.curr_hash) {
            return ChainBreak{r.id, fmt::format("curr_hash 不匹配：行存储 {}，重新计算 {}",
                                                r.curr_hash, recomputed)};
          }
          expected = r.curr_hash;
        }
      });
}

}  // namespace korvend::daemon
