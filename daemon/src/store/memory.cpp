#include "daemon/src/store/memory.hpp"

#include <optional>
#include <string>

#include "base/src/json_record.hpp"
#include "base/src/json_writer.hpp"

namespace korvend::store {

Status insert_memory_row(const Store& store, const memory::MemoryEntry& entry) {
  std::optional<std::string> outcome;
  if (entry.outcome) outcome = json::compact(*entry.outcome);
  Result<std::int64_t> done = with_connection(store, [&](Connection& conn) {
    return conn.execute(
        "INSERT OR REPLACE INTO memory (id, namespace, kind, content, tags_json, metadata_json, "
        "outcome_json, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        entry.id, entry.namespace_, json::to_value(entry.kind).get<std::string>(), entry.content,
        json::compact(nlohmann::json(entry.tags)), json::compact(entry.metadata), outcome,
        entry.created_at_ms);
  });
  if (!done) return fail(done.error());
  return {};
}

}  // namespace korvend::store
