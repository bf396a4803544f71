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

// Rows read per page.
constexpr std::int64_t kChainPage = 1000;

}  // namespace

Result<std::optional<ChainBreak>> verify_audit_chain_rows(const store::Store& store) {
  std::string expected;  // the hash the next row must link to
  std::int64_t after = 0;
  for (;;) {
    // One page per hold of the read-only connection: the writer never
    // waits for the verification, and rows appended meanwhile are checked
    // by the later pages (the chain only grows at its end).
    Result<std::vector<AuditChainEntry>> page =
        store::with_reader(store, [after](store::Connection& conn) {
          Result<store::Statement> stmt = conn.prepare(
              "SELECT id, stream, ts_ms, prev_hash, curr_hash, payload_json\n"
              "FROM audit WHERE id > ?1 ORDER BY id ASC LIMIT ?2");
          if (!stmt) return Result<std::vector<AuditChainEntry>>(std::unexpect, stmt.error());
          if (Status bound = stmt->bind_all(after, kChainPage); !bound) {
            return Result<std::vector<AuditChainEntry>>(std::unexpect, bound.error());
          }
          return store::collect_rows(*stmt, read_chain_row);
        });
    if (!page) return fail(page.error());
    for (const AuditChainEntry& r : *page) {
      if (r.prev_hash != expected) {
        return ChainBreak{
            r.id, fmt::format("prev_hash 不匹配：行存储 {}，期望 {}", r.prev_hash, expected)};
      }
      std::string recomputed = chain_hash(r.prev_hash, r.stream, r.ts_ms, r.payload_json);
      if (recomputed != r.curr_hash) {
        return ChainBreak{
            r.id, fmt::format("curr_hash 不匹配：行存储 {}，重新计算 {}", r.curr_hash, recomputed)};
      }
      expected = r.curr_hash;
    }
    if (static_cast<std::int64_t>(page->size()) < kChainPage) return std::nullopt;
    after = page->back().id;
  }
}

}  // namespace korvend::daemon
