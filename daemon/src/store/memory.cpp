/*
 * Writes memory entries to SQLite and converts their vectors to and from the bytes kept beside
 * them. An insert or a vector update comes in two forms: the one taking a Store borrows the open
 * store through with_open_store and calls the one taking an OpenStore, which does the work.
 * Vectors pass through encode_embedding on their way into the row, and decode_embedding is its
 * inverse. Errors from preparing, binding or executing go back to the caller as they came.
 */
#include "daemon/src/store/memory.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "base/src/json_record.hpp"
#include "base/src/json_writer.hpp"

namespace korvend::store {

Status insert_memory_row(OpenStore& open, const memory::MemoryEntry& entry) {
  std::optional<std::string> outcome;
  if (entry.outcome) outcome = json::compact(*entry.outcome);
  // In SQLite a REPLACE deletes the conflicting row and inserts a new one. Writing an id again
  // therefore resets its embedding to the column's default, so a vector has to be stored after the
  // row, not before.
  Result<Statement*> insert = prepare_cached(
      open,
      "INSERT OR REPLACE INTO memory (id, namespace, kind, content, tags_json, metadata_json, "
      "outcome_json, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!insert) return fail(insert.error());
  Status bound =
      (*insert)->bind_all(entry.id, entry.namespace_, json::to_value(entry.kind).get<std::string>(),
                          entry.content, json::compact(nlohmann::json(entry.tags)),
                          json::compact(entry.metadata), outcome, entry.created_at_ms);
  if (!bound) return bound;
  Result<std::int64_t> done = (*insert)->execute();
  if (!done) return fail(done.error());
  return {};
}

Status insert_memory_row(const Store& store, const memory::MemoryEntry& entry) {
  return with_open_store(store,
                         [&entry](OpenStore& open) { return insert_memory_row(open, entry); });
}

Result<std::vector<std::string>> load_memory_row_ids(const Store& store) {
  return with_connection(store, [](Connection& conn) -> Result<std::vector<std::string>> {
    Result<Statement> stmt = conn.prepare("SELECT id FROM memory");
    if (!stmt) return fail(stmt.error());
    return collect_rows(*stmt, [](const Statement& row) { return row.column_text(0); });
  });
}

std::vector<std::uint8_t> encode_embedding(std::span<const float> vector) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(vector.size() * 4);
  for (float value : vector) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // Shifting the bits, rather than copying memory, fixes the byte order whatever the host's:
    // 1.0f is 0x3f800000 and is stored as 00 00 80 3f.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back((bits >> shift) & 0xff);
  }
  return bytes;
}

std::optional<std::vector<float>> decode_embedding(std::span<const std::uint8_t> bytes) {
  // Five bytes give no vector, while zero bytes pass this check and give an empty one.
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    // Each byte is widened to unsigned before its shift; left as a promoted int, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    std::uint32_t bits = std::uint32_t(bytes[4 * i]) | std::uint32_t(bytes[4 * i + 1]) << 8 |
                         std::uint32_t(bytes[4 * i + 2]) << 16 |
                         std::uint32_t(bytes[4 * i + 3]) << 24;
    std::memcpy(&out[i], &bits, sizeof bits);
  }
  return out;
}

Status update_memory_embedding(OpenStore& open, std::string_view id,
                               std::span<const float> vector) {
  std::vector<std::uint8_t> bytes = encode_embedding(vector);
  Result<std::int64_t> done =
      open.conn.execute("UPDATE memory SET embedding = ?1 WHERE id = ?2", Blob{bytes}, id);
  if (!done) return fail(done.error());
  return {};
}

Status update_memory_embedding(const Store& store, std::string_view id,
                               std::span<const float> vector) {
  return with_open_store(
      store, [&id, &vector](OpenStore& open) { return update_memory_embedding(open, id, vector); });
}

}  // namespace korvend::store
