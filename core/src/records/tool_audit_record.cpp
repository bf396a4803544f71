/*
 * Converts an audit record to JSON through its json_record description, once with ordered and once
 * with sorted keys.
 */
#include "core/src/records/tool_audit_record.hpp"

namespace korvend::records {

nlohmann::ordered_json journal_json(const ToolAuditRecord& record) {
  return json::to_ordered(record);
}

nlohmann::json tool_audit_record_to_json(const ToolAuditRecord& record) {
  return json::to_value(record);
}

}  // namespace korvend::records
