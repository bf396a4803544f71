#include "daemon/src/store/briefs.hpp"

namespace korvend::store {

Result<BriefRow> map_brief_row(const Statement& row) { return read_row(row, kBriefColumns); }

Result<std::optional<BriefRow>> next_brief_row(Statement& stmt) {
  return next_row(stmt, map_brief_row);
}

}  // namespace korvend::store
