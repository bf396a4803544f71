#include "daemon/src/sessions/calls/noted_call.hpp"

#include <utility>
#include <vector>

#include "base/src/crash_point.hpp"
#include "daemon/src/sessions/calls/call_settlement.hpp"

namespace korvend::daemon {

boost::asio::awaitable<RecordedToolCall> execute_noted_tool_call(const AppState& state,
                                                                 std::string source,
                                                                 ToolCallRequest request) {
  const bool leaves = request.decision != records::PermissionDecision::kDeny;
  if (leaves) {
    if (Status noted = co_await note_call_handed_off(state, request, source); !noted) {
      co_return RecordedToolCall{std::unexpected(std::move(noted.error())), std::nullopt};
    }
  }
  std::string session_id = request.session_id;
  std::string tool_call_id = request.tool_call_id;
  RecordedToolCall called =
      co_await execute_recorded_tool_call(state, std::move(source), std::move(request));
  if (!leaves || called.missing_record) co_return called;
  // The record is stored, the note not yet dropped: the next start finds
  // the record in the chain and keeps it as the call's one record.
  crash_point("noted_call.recorded");
  std::vector<std::string> returned;
  returned.push_back(std::move(tool_call_id));
  co_await drop_call_notes(state, std::move(session_id), std::move(returned));
  co_return called;
}

}  // namespace korvend::daemon
