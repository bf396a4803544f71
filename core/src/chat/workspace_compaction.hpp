// Keeping a client host's workspace snapshot within the byte budget of the
// runtime context: a snapshot too large to inline is replaced by one that
// lists references to its summary sections, which the model fetches on
// demand with the built-in context-ref tool.
//
// Pure functions over plain values.
#pragma once

#include <cstdint>

#include "core/src/records/chat_context.hpp"
#include "core/src/records/workspace_snapshot.hpp"

namespace korvend::chat {

// The context holding the snapshot, measured as the compact JSON text of a
// context with only the snapshot (the text the model is sent). Within
// `limit_bytes` it is returned whole. Otherwise its summary becomes
// references (one per entry of a non-empty summary object, in key order,
// else one for the whole summary), `truncated` is set, and the snapshot
// keeps its first 20 focused symbols with a summary listing the references
// in full; when that is still over the limit, the first 5 symbols and only
// the references' ids.
records::ChatContext compact_workspace_snapshot(const records::WorkspaceSnapshot& snapshot,
                                                std::uint64_t limit_bytes);

}  // namespace korvend::chat
