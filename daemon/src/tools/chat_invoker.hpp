// The tool invoker of the daemon's agentic runs: each call goes through
// execute_tool_call with the run's source ("chat", or "subagent" for scoped
// child sessions), its audit record written as `audit_write` says.
//
// Holds a copy of the daemon state; safe to call from several tasks at once.
#pragma once

#include "core/src/chat/tool_invoker.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/tools/executor.hpp"

namespace korvend::daemon {

class DaemonToolInvoker final : public chat::ChatToolInvoker {
 public:
  explicit DaemonToolInvoker(AppState state, std::string source = kSourceChat,
                             ToolAuditWrite audit_write = ToolAuditWrite::kNow)
      : state_(std::move(state)), source_(std::move(source)), audit_write_(audit_write) {}

  boost::asio::awaitable<Result<tools::ToolCallResult>> invoke(
      tools::ToolCallRequest request) const override;

 private:
  AppState state_;
  std::string source_;
  ToolAuditWrite audit_write_;
};

}  // namespace korvend::daemon
