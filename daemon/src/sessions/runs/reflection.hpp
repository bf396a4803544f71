// Session reflection: what a finished run leaves in long-term memory about
// itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/src/chat/events.hpp"
#include "core/src/memory/records.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

struct RunEventsForwarding;

// The run's reflection memories (chat::session_reflection_records), stored
// by store_reflection_records.
//
// Turns the run's successful tool results into reflection memories (and a
// session summary once two or more came out), reinforcing the memories that
// share an entity tag with each, and writes them in order, each as a write
// of the run `forwarding` tells of (record_run_memory: nothing once another
// act ended the run; any run when null); their vectors are fetched
// detached. Nothing for evaluation-scenario or deleted sessions. Never
// fails its caller.
boost::asio::awaitable<void> record_session_reflection(
    const AppState& state, std::string session_id, const std::vector<chat::ChatEvent>& events,
    std::shared_ptr<RunEventsForwarding> forwarding = nullptr);

// Writes the records as record_session_reflection says.
boost::asio::awaitable<void> store_reflection_records(
    const AppState& state, std::string session_id, std::vector<memory::MemoryRecordInput> records,
    std::shared_ptr<RunEventsForwarding> forwarding = nullptr);

}  // namespace korvend::daemon
