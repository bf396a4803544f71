/*
 * Measures a snapshot by the serialized text of a context that holds it and, when that is over
 * budget, tries two smaller replacements in turn. The summary is turned into references once, and
 * both replacements carry that same list in `context_refs`. They differ in how many symbols
 * survive and in whether the new summary embeds the references as objects or just as ids. The last
 * replacement is returned unmeasured, so a result may still exceed the limit.
 */
#include "core/src/chat/workspace_compaction.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json_writer.hpp"

namespace korvend::chat {

namespace {

using records::ChatContext;
using records::ContextRef;
using records::WorkspaceSnapshot;

constexpr char kSummaryRefKind[] = "workspace_snapshot_summary";
constexpr std::size_t kFirstReductionSymbols = 20;
constexpr std::size_t kSecondReductionSymbols = 5;

// Counts bytes of JSON text, not characters of content: the string "xy" gives 4 because its quotes
// count, and null gives 4.
std::uint64_t json_byte_size(const nlohmann::json& value) { return json::compact(value).size(); }

std::uint64_t context_byte_size(const ChatContext& context) {
  return records::chat_context_to_text(context).size();
}

// Iteration follows the JSON object's sorted keys, so the order is stable whatever order the host
// sent. An empty object falls through to the single whole-summary reference, which means the list
// is never empty.
std::vector<ContextRef> summary_refs(const nlohmann::json& summary) {
  std::vector<ContextRef> refs;
  if (summary.is_object() && !summary.empty()) {
    for (const auto& [key, value] : summary.items()) {
      refs.push_back({.ref_id = "workspace.summary." + key,
                      .kind = kSummaryRefKind,
                      .paths = {key},
                      .byte_size = json_byte_size(value),
                      .description = "Client host workspace summary section `" + key + "`"});
    }
    return refs;
  }
  refs.push_back({.ref_id = "workspace.summary",
                  .kind = kSummaryRefKind,
                  .paths = {},
                  .byte_size = json_byte_size(summary),
                  .description = "Client host workspace summary"});
  return refs;
}

// Builds a fresh snapshot and fills in chosen fields, so a field not assigned here keeps its
// default instead of being carried over. A new snapshot field that must survive compaction has to
// be copied here.
ChatContext reduced(const WorkspaceSnapshot& snapshot, std::size_t symbols, nlohmann::json refs,
                    const char* note, std::vector<ContextRef> context_refs) {
  WorkspaceSnapshot small;
  small.host_id = snapshot.host_id;
  small.active_surface = snapshot.active_surface;
  small.refs = snapshot.refs;
  // The clamp keeps the end iterator inside the list: 3 symbols under a cap of 20 keep 3, and 25
  // keep 20.
  std::size_t kept = std::min(snapshot.focused_symbols.size(), symbols);
  small.focused_symbols.assign(
      snapshot.focused_symbols.begin(),
      snapshot.focused_symbols.begin() + static_cast<std::ptrdiff_t>(kept));
  small.summary = {{"workspace.refs", std::move(refs)}, {"note", note}};
  return ChatContext{.workspace_snapshot = std::move(small),
                     .context_refs = std::move(context_refs),
                     .truncated = true};
}

}  // namespace

ChatContext compact_workspace_snapshot(const WorkspaceSnapshot& snapshot,
                                       std::uint64_t limit_bytes) {
  ChatContext whole{.workspace_snapshot = snapshot};
  if (context_byte_size(whole) <= limit_bytes) return whole;

  std::vector<ContextRef> refs = summary_refs(snapshot.summary);
  nlohmann::json listed = nlohmann::json::array();
  nlohmann::json ids = nlohmann::json::array();
  for (const ContextRef& ref : refs) {
    listed.push_back({{"ref_id", ref.ref_id},
                      {"kind", ref.kind},
                      {"paths", ref.paths},
                      {"byte_size", ref.byte_size},
                      {"description", ref.description}});
    ids.push_back(ref.ref_id);
  }
  // `refs` is copied here because the second reduction still needs it, while `listed` has no later
  // use and can be moved.
  ChatContext first = reduced(snapshot, kFirstReductionSymbols, std::move(listed),
                              "Large client host workspace snapshot was replaced with context "
                              "refs. Call workspace_fetchContextRef with refId and paths for "
                              "details.",
                              refs);
  if (context_byte_size(first) <= limit_bytes) return first;
  return reduced(snapshot, kSecondReductionSymbols, std::move(ids),
                 "Large client host workspace snapshot was replaced with context refs.",
                 std::move(refs));
}

}  // namespace korvend::chat
