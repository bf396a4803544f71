// ToolHookRunner: checks and post-processing that run around each sequential
// tool invocation of an agentic run.
//
// Implementations are shared by a run and must be safe to call from its task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/src/error.hpp"

namespace korvend::chat {

class ToolHookRunner {
 public:
  virtual ~ToolHookRunner() = default;

  // None when the call may go on, else the reason it is blocked.
  virtual boost::asio::awaitable<std::optional<std::string>> pre_tool_use(
      std::string session_id, std::string connector_id, std::string tool_name,
      nlohmann::json args) const = 0;

  // The result, possibly replaced, or the error that replaces it.
  virtual boost::asio::awaitable<Result<nlohmann::json>> post_tool_use(
      std::string session_id, std::string connector_id, std::string tool_name, nlohmann::json args,
      nlohmann::json result) const = 0;
};

}  // namespace korvend::chat
