/*
 * Reads, lists and replaces the rows of `behavior_insights`. Reading goes through one mapper,
 * shared by the list and the step-by-step reader, while the replacement writes the id list as JSON
 * text that the same mapper parses back.
 */
#include "daemon/src/store/insights.hpp"

#include "base/src/json_record.hpp"
#include "base/src/json_writer.hpp"

namespace korvend::store {

// One element of the wrong type empties the whole list: [1,2] gives no ids and no error, so a
// damaged column never fails its row.
std::vector<std::string> source_memory_ids_from_json(std::string ids_json) {
  json::ReadResult<std::vector<std::string>> ids = json::read<std::vector<std::string>>(ids_json);
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

Result<BehaviorInsightRow> map_behavior_insight_row(const Statement& row) {
  return read_row(row, kBehaviorInsightColumns);
}

Result<std::optional<BehaviorInsightRow>> next_behavior_insight_row(Statement& stmt) {
  return next_row(stmt, map_behavior_insight_row);
}

// The mapper reads by position, so the SELECT must keep the order of kBehaviorInsightColumns. Rows
// with equal created_at_ms come in no set order.
Result<std::vector<BehaviorInsightRow>> list_behavior_insights(const Store& store) {
  return collect_statement(
      store,
      "SELECT id, kind, label, detail, confidence, source_memory_ids_json, created_at_ms\n"
      "FROM behavior_insights ORDER BY created_at_ms DESC",
      map_behavior_insight_row);
}

// In the LIKE pattern each underscore matches exactly one character of any kind, so only the
// length of 36 and the hyphen places count. An insight inserted under an id of another shape would
// survive the next replacement.
Status replace_nightly_insights(const Store& store,
                                const std::vector<BehaviorInsightRow>& insights) {
  return with_connection(store, [&insights](Connection& conn) -> Status {
    Result<Transaction> tx = Transaction::begin(conn);
    // Every early return from here on skips the commit, which is what keeps the earlier rows after
    // a failed delete or insert.
    if (!tx) return fail(tx.error());
    // Nightly insights have UUID ids; rows with ids of another shape were
    // put there by something else and are kept.
    Result<std::int64_t> deleted = conn.execute(
        "DELETE FROM behavior_insights WHERE id LIKE '________-____-____-____-____________'");
    if (!deleted) return fail(deleted.error());
    for (const BehaviorInsightRow& insight : insights) {
      Result<std::int64_t> inserted = conn.execute(
          "INSERT INTO behavior_insights(\n"
          "                        id, kind, label, detail, confidence, source_memory_ids_json, "
          "created_at_ms\n"
          "                     ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          insight.id, insight.kind, insight.label, insight.detail, insight.confidence,
          json::compact(nlohmann::json(insight.source_memory_ids)), insight.created_at_ms);
      if (!inserted) return fail(inserted.error());
    }
    return tx->commit();
  });
}

}  // namespace korvend::store
