// How an action that took effect says that a record of it is missing.
//
// Some actions cannot be refused once they are done (a tool call that ran,
// the kill switch armed or disarmed): when their record cannot be stored,
// their answer still reports the action, with the member `missing_record`
// naming the record that was not stored and why. Never a plain success.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/src/error.hpp"

namespace korvend::daemon {

inline constexpr char kMissingRecordKey[] = "missing_record";

// The records an answer can name.
inline constexpr char kToolCallRecord[] = "tool call audit record";
inline constexpr char kKillSwitchAuditEntry[] = "kill switch audit entry";
inline constexpr char kMemoryInvalidateAuditEntry[] = "memory invalidation audit entry";
inline constexpr char kDashboardAlertRecord[] = "dashboard alert";
inline constexpr char kEvalRunRecord[] = "eval run record";

// "<what> could not be stored: <the store's or the file system's reason>".
inline std::string missing_record(std::string_view what, const Error& cause) {
  return fmt::format("{} could not be stored: {}", what, cause.message());
}

}  // namespace korvend::daemon
