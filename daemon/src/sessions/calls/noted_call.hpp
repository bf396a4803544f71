// A call that leaves the daemon outside a session's run (a direct invocation
// of a connector's tool, a research expert's call): noted in the store
// before it leaves, like every call a run hands off (note_call_handed_off),
// so that a stop between the call and its audit record still leaves a note
// start-up audits and settles (settle_noted_calls); its record is written
// when it comes back, and its note dropped once that record is stored.
//
// Coroutine for the shared runtime; the AppState must outlive the await.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "daemon/src/state.hpp"
#include "daemon/src/tools/executor.hpp"

namespace korvend::daemon {

// Notes the call (`source` names its caller), runs it with
// execute_recorded_tool_call and drops its note once its record is stored;
// a call whose record is missing keeps its note for the next start. A call
// whose note cannot be stored is not made: its outcome is that error
// (chat::run_record_incomplete of chat::kCallOutRecord). A call the policy
// denies never leaves and is not noted.
boost::asio::awaitable<RecordedToolCall> execute_noted_tool_call(const AppState& state,
                                                                 std::string source,
                                                                 ToolCallRequest request);

}  // namespace korvend::daemon
