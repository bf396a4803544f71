// The runtime context of a chat turn as shown to the model: the workspace
// (or references to the parts of a large one that were left out), matching
// memories and a summary of the user's profile. Written directly as compact
// text in declaration order, each empty member left out.
//
// Plain values, copied when handed on; the functions are pure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json_record.hpp"
#include "core/src/records/workspace_snapshot.hpp"

namespace korvend::records {

// One section of the workspace that was not inlined; the model fetches it by
// `ref_id`. All five keys are always written.
struct ContextRef {
  std::string ref_id;
  std::string kind;
  std::vector<std::string> paths;  // summary keys covered; empty for the whole summary
  std::uint64_t byte_size = 0;
  std::string description;

  bool operator==(const ContextRef&) const = default;
};
constexpr auto json_record(json::Tag<ContextRef>) {
  using R = ContextRef;
  return json::record<R>("ContextRef", json::required("ref_id", &R::ref_id),
                         json::required("kind", &R::kind), json::required("paths", &R::paths),
                         json::required("byte_size", &R::byte_size),
                         json::required("description", &R::description));
}

// One memory shown to the model; `tags` left out when empty, `metadata` when
// null.
struct MemoryContextHit {
  std::string id;
  std::string namespace_;  // key `namespace`
  std::string content;
  std::vector<std::string> tags;
  nlohmann::json metadata;
  double score = 0.0;

  bool operator==(const MemoryContextHit&) const = default;
};
constexpr auto json_record(json::Tag<MemoryContextHit>) {
  using H = MemoryContextHit;
  return json::record<H>(
      "MemoryContextHit", json::required("id", &H::id), json::required("namespace", &H::namespace_),
      json::required("content", &H::content), json::defaulted("tags", &H::tags).omit_when_empty(),
      json::defaulted("metadata", &H::metadata).omit_when_none(),
      json::required("score", &H::score));
}

// Every member has an initialiser, so designated initialisers may name any
// subset.
struct ChatContext {
  std::optional<WorkspaceSnapshot> workspace_snapshot{};
  std::vector<ContextRef> context_refs{};
  std::vector<MemoryContextHit> memory_hits{};
  bool truncated = false;  // the snapshot was compacted; written only when true
  std::optional<std::string> user_profile_summary{};

  bool operator==(const ChatContext&) const = default;
};
constexpr auto json_record(json::Tag<ChatContext>) {
  using C = ChatContext;
  return json::record<C>(
      "ChatContext", json::defaulted("workspace_snapshot", &C::workspace_snapshot).omit_when_none(),
      json::defaulted("context_refs", &C::context_refs).omit_when_empty(),
      json::defaulted("memory_hits", &C::memory_hits).omit_when_empty(),
      json::defaulted("truncated", &C::truncated).omit_when_empty(),
      json::defaulted("user_profile_summary", &C::user_profile_summary).omit_when_none());
}

// A context with no snapshot, references, memory hits or profile summary
// (`truncated` is not looked at); such a context counts as no context.
bool chat_context_is_empty(const ChatContext& context);

// Compact text in declaration order; "{}" for a context with nothing to show
// and, should writing ever fail, "{}" as well. Never throws.
std::string chat_context_to_text(const ChatContext& context);

}  // namespace korvend::records
