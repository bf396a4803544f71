// The runtime context a chat turn shows the model besides the conversation:
// what was found, the trace that announces it and the one-line summary
// recorded with the "message_received" transition.
//
// build_chat_context may be called from any runtime thread; it takes the
// session bindings and the host registry one at a time, each for one lookup,
// and reads the store on the blocking pool. The summary and trace builders
// are pure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/src/chat/events.hpp"
#include "core/src/records/chat_context.hpp"
#include "core/src/records/workspace_snapshot.hpp"

namespace korvend::daemon {

struct AppState;

struct ChatContextBuild {
  std::optional<records::ChatContext> context;  // none when nothing was found
  // The "runtime context injected" trace; none without a context.
  std::optional<chat::ChatEvent> trace;
  // "workspace_snapshot=yes|no, context_refs=N, memory_hits=N, truncated=true|false"
  std::string summary;
};

// The build result for a gathered context: an empty one counts as none.
ChatContextBuild chat_context_build(std::optional<records::ChatContext> context);

// The context of a turn for the session's message and the snapshot the
// message carried: that snapshot, else the stored one of the session's host
// (the host bound at creation, else the one stored with the session's row),
// else, when the session names no host, the one of the host updated last;
// compacted to `context_budget_bytes`. Then up to `memory_context_limit`
// memories matching the message and the summary of the stored profile
// "default". Never fails: a source that fails contributes nothing. No
// memory is searched when `search_memory` is false (the run of a message
// too large for the window asks no embeddings model).
boost::asio::awaitable<ChatContextBuild> build_chat_context(
    const AppState& state, std::string session_id, std::string message,
    std::optional<records::WorkspaceSnapshot> snapshot, bool search_memory = true);

}  // namespace korvend::daemon
