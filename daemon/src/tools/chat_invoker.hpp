// The tool invoker of the daemon's agentic runs: each call goes through
// execute_tool_call with the run's source ("chat", or "subagent" for scoped
// child sessions), its audit record kept in the run's queue (the run stores
// it with its next step).
//
// Holds a copy of the daemon state; safe to call from several tasks at once.
#pragma once

#include <memory>
#include <string>

#include "core/src/chat/tool_invoker.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/tools/executor.hpp"
#include "daemon/src/tools/tool_audit.hpp"

namespace korvend::daemon {

class DaemonToolInvoker final : public chat::ChatToolInvoker {
 public:
  DaemonToolInvoker(AppState state, std::string source, std::shared_ptr<RunToolAudits> audits)
      : state_(std::move(state)), source_(std::move(source)), audits_(std::move(audits)) {}

  boost::asio::awaitable<Result<tools::ToolCallResult>> invoke(
      tools::ToolCallRequest request) const override;

  // The audit records' source.
  const std::string& source() const { return source_; }

 private:
  AppState state_;
  std::string source_;
  std::shared_ptr<RunToolAudits> audits_;
};

}  // namespace korvend::daemon
