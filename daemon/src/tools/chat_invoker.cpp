/*
 * Hands over the invoker's own members, so the invoker must outlive every call that is being
 * awaited.
 */
#include "daemon/src/tools/chat_invoker.hpp"

#include "daemon/src/tools/executor.hpp"

namespace korvend::daemon {

boost::asio::awaitable<Result<tools::ToolCallResult>> DaemonToolInvoker::invoke(
    tools::ToolCallRequest request) const {
  co_return co_await execute_tool_call(state_, source_, std::move(request), audits_.get());
}

}  // namespace korvend::daemon
