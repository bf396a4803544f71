#include "daemon/src/audit/chain_verify.hpp"

#include <fmt/format.h>

#include "daemon/src/audit/chain.hpp"
#include "daemon/src/store/audit.hpp"

namespace korvend::daemon {

namespace {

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
    Result<std::vector<AuditChainEntry>> page = store::read_audit_page(store, after, kChainPage);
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
