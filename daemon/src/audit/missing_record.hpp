// How an action that took effect says that a record of it is missing.
//
// Some actions cannot be refused once they are done (a tool call that ran,
// the kill switch armed or disarmed): when their record cannot be stored,
// their answer still reports the action, with the member `missing_record`
// naming the record that was not stored and why. Never a plain success.
#pragma once

#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "core/src/chat/run_record.hpp"

namespace korvend::daemon {

inline constexpr char kMissingRecordKey[] = "missing_record";

// The records an answer can name, besides a tool call's
// (chat::kToolAuditRecord).
inline constexpr char kKillSwitchAuditEntry[] = "kill switch audit entry";
inline constexpr char kMemoryInvalidateAuditEntry[] = "memory invalidation audit entry";
inline constexpr char kDashboardAlertRecord[] = "dashboard alert";
inline constexpr char kEvalRunRecord[] = "eval run record";
// The audit record of a call withdrawn from the client hosts' queues.
inline constexpr char kWithdrawnHostCallAuditRecord[] = "withdrawn client host call audit record";
// A memory's SQLite row, its audit-chain entry, or both (a failed commit).
inline constexpr char kMemoryRow[] = "memory row";
inline constexpr char kMemoryAuditEntry[] = "memory audit entry";
inline constexpr char kMemoryRowAndAuditEntry[] = "memory row and audit entry";

// "<what> could not be stored: <the store's or the file system's reason>".
inline std::string missing_record(std::string_view what, const Error& cause) {
  return chat::record_not_stored(what, cause);
}

}  // namespace korvend::daemon
