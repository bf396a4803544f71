// The tool invoker of the daemon's agentic runs: each call goes through
// execute_tool_call with the source "chat".
//
// Holds a copy of the daemon state; safe to call from several tasks at once.
#pragma once

#include "core/src/chat/tool_invoker.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

class DaemonToolInvoker final : public chat::ChatToolInvoker {
 public:
  explicit DaemonToolInvoker(AppState state) : state_(std::move(state)) {}

  boost::asio::awaitable<Result<tools::ToolCallResult>> invoke(
      tools::ToolCallRequest request) const override;

 private:
  AppState state_;
};

}  // namespace korvend::daemon
