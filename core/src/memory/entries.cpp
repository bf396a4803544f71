/*
 * Builds memory entries from caller input and turns them into JSON for storage, display and audit.
 * record_memory is the main path: it cleans the text, folds provenance into the metadata and
 * appends the entry to the caller's list. Defaults from default_provenance reach an entry only if
 * they are applied to the input before that call.
 */
#include "core/src/memory/entries.hpp"

#include <algorithm>
#include <utility>

#include "base/src/clock.hpp"
#include "base/src/ids.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/text.hpp"

namespace korvend::memory {

namespace {

// Touches only the bytes 'A' to 'Z', whatever the locale, so multi-byte UTF-8 characters pass
// through unchanged.
void ascii_lower_in_place(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

// "  Notes " becomes "notes", and blank text becomes "default", so the result is never empty.
std::string normalize_namespace(std::string_view text) {
  std::string out(text::trim(text));
  if (out.empty()) return "default";
  ascii_lower_in_place(out);
  return out;
}

std::vector<std::string> normalize_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  out.reserve(tags.size());
  for (const std::string& tag : tags) {
    std::string t(text::trim(tag));
    if (t.empty()) continue;
    ascii_lower_in_place(t);
    out.push_back(std::move(t));
  }
  // unique() drops only neighbours, so lowercasing and sorting must come first: {" BTC", "eth",
  // "btc"} gives {"btc", "eth"}. The first tag, by which consolidation groups, is thus the lowest
  // in byte order, not the caller's first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void default_provenance(MemoryRecordInput& input, std::string_view origin, std::string_view trust) {
  // An empty string counts as given and is kept.
  if (!input.source_origin) input.source_origin = std::string(origin);
  if (!input.trust) input.trust = std::string(trust);
}

Result<MemoryEntry> record_memory(std::vector<MemoryEntry>& entries, MemoryRecordInput input) {
  std::string content(text::trim(input.content));
  // Fails before anything is appended, so the list is unchanged on error.
  if (content.empty()) return fail(kEmptyContentError);
  // Metadata of another JSON type is replaced by an empty object, since the keys below need one.
  nlohmann::json metadata =
      input.metadata.is_object() ? std::move(input.metadata) : nlohmann::json::object();
  if (input.source_origin) metadata["__prov_origin"] = std::move(*input.source_origin);
  if (input.trust) metadata["__prov_trust"] = std::move(*input.trust);

  MemoryEntry entry;
  entry.id = uuid_v4();
  entry.namespace_ = normalize_namespace(input.namespace_);
  entry.content = std::move(content);
  entry.tags = normalize_tags(input.tags);
  entry.metadata = std::move(metadata);
  entry.created_at_ms = now_ms();
  entry.kind = input.kind.value_or(MemoryKind::kEpisodic);
  // A JSON null counts as no outcome.
  if (input.outcome && !input.outcome->is_null()) entry.outcome = std::move(input.outcome);
  // Copied in, so the returned entry stays valid when the list later grows.
  entries.push_back(entry);
  return entry;
}

std::string write_memory_entry_json(const MemoryEntry& entry) {
  return json::compact(json::to_ordered(entry));
}

nlohmann::json memory_entry_to_value(const MemoryEntry& entry) {
  nlohmann::json value = json::to_value(entry);
  value["importance"] = static_cast<double>(entry.importance.value);
  return value;
}

// Leaves out content and metadata, so the memory's text does not enter the payload.
nlohmann::json memory_audit_payload(const MemoryEntry& entry) {
  return {{"created_at_ms", entry.created_at_ms},
          {"id", entry.id},
          {"kind", json::to_value(entry.kind)},
          {"namespace", entry.namespace_},
          {"tags", entry.tags}};
}

void add_memory_link(MemoryStore& store, std::string from_id, std::string to_id,
                     std::string relation) {
  auto& pairs = store.links[std::move(from_id)];
  std::pair<std::string, std::string> pair{std::move(to_id), std::move(relation)};
  // Only the same target with the same relation is a duplicate; another relation to that target is
  // added.
  if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(std::move(pair));
}

}  // namespace korvend::memory
