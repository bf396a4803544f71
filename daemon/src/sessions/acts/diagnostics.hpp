// Looking back at a session: its trajectory exported with rule-check
// expectations and their score, and what it stored (messages, checkpoints)
// with a recomputed preview of the context a new turn would get. Both are
// read-only: the memory preview counts as no access.
//
// Coroutines for any task of the runtime; store and journal reads run on
// the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "base/src/error.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

inline constexpr char kContextPreviewDisclaimer[] =
    "Disclaimer: System prompts are not persisted. This context preview is recomputed and does "
    "not represent exactly what the model saw during the execution.";

// The three optional comma-separated lists of the export query.
struct ExportEvalQuery {
  std::optional<std::string> expected_tool;
  std::optional<std::string> forbidden_tool_prefix;
  std::optional<std::string> required_readback;
};

// {"expectations", "ok": true, "trajectory", "trajectory_score"}, or the
// error of loading the trajectory (an unreadable or malformed journal). An
// unknown session exports an empty trajectory.
boost::asio::awaitable<Result<nlohmann::json>> export_session_eval(const AppState& state,
                                                                   std::string session_id,
                                                                   ExportEvalQuery query);

struct SessionNotFound {};
// {"checkpoints", "context_preview", "messages"}; SessionNotFound when the
// store has no such session; an Error when the store fails.
using DebugContext = std::variant<nlohmann::json, SessionNotFound, Error>;
boost::asio::awaitable<DebugContext> get_debug_context(const AppState& state,
                                                       std::string session_id);

}  // namespace korvend::daemon
