// Verification of the hash-chained audit log: recomputes every row's hash in
// row-id order and finds the first row where the chain breaks.
//
// Reads the rows in pages through the store's read-only connection, so it
// never holds the writer's lock: rows are appended meanwhile (the chain only
// grows at its end) and are checked by the later pages. Blocks; coroutines
// call it on the blocking pool. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/src/error.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::daemon {

struct ChainBreak {
  std::int64_t row_id = 0;
  // "prev_hash 不匹配：行存储 {stored}，期望 {expected}" or
  // "curr_hash 不匹配：行存储 {stored}，重新计算 {recomputed}".
  std::string reason;
};

// nullopt when every row links to the one before it (the first to "") and
// carries the hash of its own columns; an empty table is valid. Store
// failures, and rows whose columns do not have the expected types, are
// errors.
Result<std::optional<ChainBreak>> verify_audit_chain_rows(const store::Store& store);

}  // namespace korvend::daemon
