#include "core/src/records/chat_context.hpp"

#include <exception>

#include "base/src/json_writer.hpp"

namespace korvend::records {

bool chat_context_is_empty(const ChatContext& context) {
  return !context.workspace_snapshot && context.context_refs.empty() &&
         context.memory_hits.empty() && !context.user_profile_summary;
}

std::string chat_context_to_text(const ChatContext& context) {
  try {
    return json::compact(json::to_ordered(context));
  } catch (const std::exception&) {
    // The text goes into a prompt; an empty context is better than no turn.
    return "{}";
  }
}

}  // namespace korvend::records
