// ChatToolInvoker: how an agentic run executes one tool call. The loop knows
// only this interface; the daemon implements it over its executor.
//
// Implementations are shared by a run's concurrent batch calls and must be
// safe to call concurrently.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/src/error.hpp"
#include "core/src/tools/tool_call.hpp"

namespace korvend::chat {

class ChatToolInvoker {
 public:
  virtual ~ChatToolInvoker() = default;

  // The call's result (whatever its status), or the error of an execution
  // that could not be made.
  virtual boost::asio::awaitable<Result<tools::ToolCallResult>> invoke(
      tools::ToolCallRequest request) const = 0;
};

}  // namespace korvend::chat
