/*
 * Turns an optional runtime context into what a turn reports and plans with: a summary that is
 * always set, and a trace and the context itself only when there is something to inject.
 */
#include "daemon/src/sessions/context.hpp"

#include <fmt/format.h>

namespace korvend::daemon {

ChatContextBuild chat_context_build(std::optional<records::ChatContext> context) {
  ChatContextBuild build;
  // Leaves `trace` and `context` unset, so a caller can test either one to learn whether anything
  // was injected.
  if (!context || records::chat_context_is_empty(*context)) {
    build.summary = "workspace_snapshot=no, context_refs=0, memory_hits=0, truncated=false";
    return build;
  }
  bool snapshot = context->workspace_snapshot.has_value();
  std::size_t refs = context->context_refs.size();
  std::size_t hits = context->memory_hits.size();
  build.summary =
      fmt::format("workspace_snapshot={}, context_refs={}, memory_hits={}, truncated={}",
                  snapshot ? "yes" : "no", refs, hits, context->truncated);
  build.trace = chat::new_trace_event("runtime context injected: " + build.summary,
                                      {{"workspace_snapshot", snapshot},
                                       {"context_refs", refs},
                                       {"memory_hits", hits},
                                       {"truncated", context->truncated}});
  // Moved last, because the trace above still reads `truncated` from it.
  build.context = std::move(context);
  return build;
}

boost::asio::awaitable<ChatContextBuild> build_chat_context(
    const AppState&, std::string, std::string, std::optional<records::WorkspaceSnapshot>) {
  co_return chat_context_build(std::nullopt);
}

}  // namespace korvend::daemon
