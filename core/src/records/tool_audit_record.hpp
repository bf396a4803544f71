// One decision on one tool call and its outcome, as kept in
// `tool_calls.jsonl`, sent to the audit chain and shown by the audit view.
// `deny_reason` and `result_digest` are left out when absent, in every form.
//
// Plain value; the functions are pure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/src/json_record.hpp"

namespace korvend::records {

struct ToolAuditRecord {
  std::int64_t timestamp_ms = 0;
  std::string session_id{};
  std::string connector_id{};
  std::string tool_name{};
  std::string source{};    // "chat", "subagent", "connector_invoke", "research"
  std::string decision{};  // "allow", "deny", "deny_kill_switch"
  std::optional<std::string> deny_reason{};
  std::string result_status{};  // "ok", "error", "denied", "requires_client_host"
  std::string args_digest{};    // "sha256:" and 64 lower-case hex digits
  std::optional<std::string> result_digest{};

  bool operator==(const ToolAuditRecord&) const = default;
};
constexpr auto json_record(json::Tag<ToolAuditRecord>) {
  using R = ToolAuditRecord;
  return json::record<R>(
      "ToolAuditRecord", json::required("timestamp_ms", &R::timestamp_ms),
      json::required("session_id", &R::session_id),
      json::required("connector_id", &R::connector_id), json::required("tool_name", &R::tool_name),
      json::required("source", &R::source), json::required("decision", &R::decision),
      json::defaulted("deny_reason", &R::deny_reason).omit_when_none(),
      json::required("result_status", &R::result_status),
      json::required("args_digest", &R::args_digest),
      json::defaulted("result_digest", &R::result_digest).omit_when_none());
}

// The journal line's JSON: keys in declaration order.
nlohmann::ordered_json journal_json(const ToolAuditRecord& record);

// The dynamic value (keys sorted): the chain payload and the audit view.
nlohmann::json tool_audit_record_to_json(const ToolAuditRecord& record);

}  // namespace korvend::records
