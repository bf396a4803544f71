/*
 * Gathers a workspace snapshot, matching memories and a profile summary into one ChatContext, then
 * derives the summary line and trace that go with it. build_chat_context awaits its sources one
 * after another, the host id first because the choice of a stored snapshot depends on it. Store
 * reads go through run_blocking, which keeps them off the coroutine's own thread. A source that
 * yields nothing leaves its field unset, and chat_context_build decides at the end whether the
 * result counts as a context.
 */
#include "daemon/src/sessions/runs/context.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "core/src/chat/profile_summary.hpp"
#include "core/src/chat/workspace_compaction.hpp"
#include "core/src/memory/records.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/dashboard/user_profile.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/memory/search.hpp"
#include "daemon/src/sessions/queue/service.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/sessions.hpp"

namespace korvend::daemon {

namespace {

// The session's host: the binding made at creation, else the one stored
// with its row, which is then remembered. None when neither names one (or
// the store cannot be read; nothing is remembered then).
boost::asio::awaitable<std::optional<std::string>> session_host_id(const AppState& state,
                                                                   const std::string& session_id) {
  if (std::optional<SessionHost> bound = co_await state.sessions->host_of(session_id)) {
    co_return bound->host_id;
  }
  // The lambda only borrows the store and the session id. Both outlive the read, because this
  // coroutine and the caller that owns the id stay suspended until it is done.
  const store::Store& store = state.store;
  auto read = [&store, &session_id] { return store::read_session_host(store, session_id); };
  Result<std::optional<store::SessionHostRow>> row = co_await run_blocking(read);
  if (!row || !*row) co_return std::nullopt;
  // Copied out on its own, since `host` is moved into remember_host before the value is returned.
  // Once remembered, the binding answers the next call in the first branch, without a store read.
  std::optional<std::string> host_id = (*row)->host_id;
  SessionHost host{(*row)->host_id, (*row)->client_label};
  co_await state.sessions->remember_host(session_id, std::move(host));
  co_return host_id;
}

boost::asio::awaitable<std::vector<records::MemoryContextHit>> memory_hits(const AppState& state,
                                                                           std::string message) {
  memory::MemorySearchQuery query;
  query.query = std::move(message);
  query.limit = state.config->settings.memory_context_limit;
  query.prefer_semantic = true;
  // An invalidated memory is no longer true: the model is not shown it.
  query.only_valid = true;
  std::vector<memory::MemoryHit> hits = co_await search_memory(state, std::move(query));
  std::vector<records::MemoryContextHit> out;
  // Keeps the order the search returned. The entries are moved from, so `hits` must not be read
  // after this loop.
  for (memory::MemoryHit& hit : hits) {
    out.push_back({.id = std::move(hit.entry.id),
                   .namespace_ = std::move(hit.entry.namespace_),
                   .content = std::move(hit.entry.content),
                   .tags = std::move(hit.entry.tags),
                   .metadata = std::move(hit.entry.metadata),
                   .score = static_cast<double>(hit.score)});
  }
  co_return out;
}

// The summary of the stored profile; none without one, and none when it
// cannot be read.
boost::asio::awaitable<std::optional<std::string>> profile_summary(const AppState& state) {
  const store::Store& store = state.store;
  auto load = [&store] { return load_user_profile(store); };
  Result<std::optional<records::UserProfile>> profile = co_await run_blocking(load);
  if (!profile || !*profile) co_return std::nullopt;
  co_return chat::user_profile_summary(**profile);
}

}  // namespace

ChatContextBuild chat_context_build(std::optional<records::ChatContext> context) {
  ChatContextBuild build;
  // A context with just `truncated` set ends here too, and its line then says truncated=false. One
  // with just a profile summary goes on: it gets the same line but keeps its context and trace.
  if (!context || records::chat_context_is_empty(*context)) {
    build.summary = "workspace_snapshot=no, context_refs=0, memory_hits=0, truncated=false";
    return build;
  }
  // These values are read before the context is moved into the build, and they feed both the text
  // and the trace data. The snapshot is yes or no in the text but a boolean in the data.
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
  build.context = std::move(context);
  return build;
}

// The strings and the snapshot are taken by value so that they live in the coroutine frame across
// suspensions. `state` is a reference and must outlive the whole call.
boost::asio::awaitable<ChatContextBuild> build_chat_context(
    const AppState& state, std::string session_id, std::string message,
    std::optional<records::WorkspaceSnapshot> snapshot, bool search_memory) {
  std::optional<std::string> host_id = co_await session_host_id(state, session_id);
  // The host was looked up even if the message carried a snapshot, so its binding is remembered on
  // such turns as well.
  if (!snapshot) snapshot = co_await state.hosts->snapshot_for(host_id);
  records::ChatContext context;
  // This assigns the whole context, so it must come before the memory and profile fields are
  // filled, or it would wipe them.
  if (snapshot) {
    context =
        chat::compact_workspace_snapshot(*snapshot, state.config->settings.context_budget_bytes);
  }
  // In this function the bool parameter hides the search function of the same name, which is
  // reached through memory_hits instead.
  if (search_memory) context.memory_hits = co_await memory_hits(state, std::move(message));
  context.user_profile_summary = co_await profile_summary(state);
  co_return chat_context_build(std::move(context));
}

}  // namespace korvend::daemon
