/*
 * Derives both ends of a transfer from one body, the sender's package and the receiver's task, and
 * separately works out the connector id and the URL for a strategy handoff. Nothing is kept
 * between calls.
 */
#include "core/src/subagents/handoff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/src/json_access.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/text.hpp"

namespace korvend::subagents {

nlohmann::json handoff_transfer_to_value(const HandoffTransfer& transfer) {
  return json::to_value(transfer);
}

records::HandoffPackage transfer_sender_package(const HandoffTransfer& transfer) {
  double confidence = transfer.confidence;
  // NaN stays NaN: the gate rejects it.
  if (confidence < 0) confidence = 0;
  if (confidence > 1) confidence = 1;
  // The values go in by position, so their order must match the members of HandoffPackage.
  return records::HandoffPackage{transfer.from_task_id, transfer.reason, {},     {},
                                 std::nullopt,          confidence,      nullptr};
}

records::AgentTask transfer_receiver_task(const HandoffTransfer& transfer) {
  records::AgentTask task;
  task.id = fmt::format("transfer:{}", transfer.to_agent);
  task.role = transfer.to_agent;
  task.prompt =
      fmt::format("You are receiving a control-transfer handoff from agent `{}`.\n\nContext:\n{}",
                  transfer.from_task_id, json::pretty(transfer.typed_input));
  task.memory_namespace = fmt::format("handoff:{}", transfer.to_agent);
  return task;
}

std::optional<std::string> handoff_connector_id(const nlohmann::json& body,
                                                std::optional<std::string_view> fallback) {
  if (body.is_object()) {
    // The key is chosen by presence alone: a null `connector_id` still hides `connector`, and only
    // `fallback` is left.
    const char* key = body.contains("connector_id") ? "connector_id" : "connector";
    if (auto it = body.find(key); it != body.end() && it->is_string()) {
      if (auto id = json::non_blank_trimmed(&it->get_ref<const std::string&>())) return id;
    }
  }
  if (fallback) {
    std::string fallback_text(*fallback);
    return json::non_blank_trimmed(&fallback_text);
  }
  return std::nullopt;
}

std::string strategy_gateway_url(std::string_view connector_url) {
  while (connector_url.ends_with('/')) connector_url.remove_suffix(1);
  // Runs after the slashes are gone, so that "/mcp/" matches too. The slash in the suffix leaves a
  // last segment such as "xmcp" whole.
  if (connector_url.ends_with("/mcp")) connector_url.remove_suffix(4);
  return fmt::format("{}/api/strategy/handoff/execute", connector_url);
}

}  // namespace korvend::subagents
