// Session reflection: what a finished run leaves in long-term memory about
// itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "core/src/chat/events.hpp"
#include "core/src/memory/records.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

// The run's reflection memories (chat::session_reflection_records), stored
// by store_reflection_records.
//
// Turns the run's successful tool results into reflection memories (and a
// session summary once two or more came out), reinforcing the memories that
// share an entity tag with each, and writes them with detached write-backs.
// Nothing for evaluation-scenario or deleted sessions. Never fails its
// caller and does not wait for the writes.
boost::asio::awaitable<void> record_session_reflection(const AppState& state,
                                                       std::string session_id,
                                                       const std::vector<chat::ChatEvent>& events);

// Writes the records in order with detached write-backs, each reinforcing
// first the stored memories that share an entity tag with it. Nothing for
// evaluation-scenario or deleted sessions.
boost::asio::awaitable<void> store_reflection_records(
    const AppState& state, std::string session_id, std::vector<memory::MemoryRecordInput> records);

}  // namespace korvend::daemon
