// The pure side of agent handoffs: the transfer body, the sender's package
// and the receiving task of a confidence-gated transfer, and how a strategy
// handoff finds its gateway connector and URL.
//
// Pure functions over plain values.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json_record.hpp"
#include "core/src/records/agent_task.hpp"
#include "core/src/records/subagent_run.hpp"
#include "core/src/records/unions.hpp"

namespace korvend::subagents {

// Auto-proceed at 0.7, escalation floor 0.45: fixed for transfers.
inline constexpr double kTransferAutoProceed = 0.7;
inline constexpr double kTransferEscalateBelow = 0.45;

inline constexpr char kHandoffConnectorEnv[] = "KORVEND_HANDOFF_CONNECTOR_ID";

// The body of POST /api/handoff/transfer; every member is required.
struct HandoffTransfer {
  std::string from_task_id{};
  std::string to_agent{};
  nlohmann::json typed_input{};
  records::HistoryFilter history_filter{};
  double confidence = 0;
  std::string reason{};
};
constexpr auto json_record(json::Tag<HandoffTransfer>) {
  using T = HandoffTransfer;
  return json::record<T>(
      "HandoffTransfer", json::required("from_task_id", &T::from_task_id),
      json::required("to_agent", &T::to_agent), json::required("typed_input", &T::typed_input),
      json::required("history_filter", &T::history_filter),
      json::required("confidence", &T::confidence), json::required("reason", &T::reason));
}

// The transfer echoed back (keys sorted, the filter in its tagged form).
nlohmann::json handoff_transfer_to_value(const HandoffTransfer& transfer);

// The sender's package: its task id, the reason as summary and the
// confidence clamped to 0..1.
records::HandoffPackage transfer_sender_package(const HandoffTransfer& transfer);

// The receiver's task "transfer:<to_agent>", whose prompt carries the typed
// input as pretty-printed JSON.
records::AgentTask transfer_receiver_task(const HandoffTransfer& transfer);

// The connector id of a strategy handoff: the body's `connector_id` when it
// has one, else its `connector`, when that is a string not blank after
// trimming; else `fallback` (the environment's) trimmed when not blank.
std::optional<std::string> handoff_connector_id(const nlohmann::json& body,
                                                std::optional<std::string_view> fallback);

// "<base>/api/strategy/handoff/execute" where base is the connector's URL
// without trailing slashes and then without one trailing "/mcp".
std::string strategy_gateway_url(std::string_view connector_url);

}  // namespace korvend::subagents
