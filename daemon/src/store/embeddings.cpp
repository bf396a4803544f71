/*
 * Loads the id and raw embedding of the memory rows that have one, using a std::pair as the row
 * type of the column table.
 */
#include "daemon/src/store/embeddings.hpp"

#include "daemon/src/store/columns.hpp"

namespace korvend::store {

using EmbeddingRow = std::pair<std::string, std::vector<std::uint8_t>>;

namespace {

// Columns: id, embedding.
constexpr auto kEmbeddingColumns =
    row_columns<EmbeddingRow>(column(0, &EmbeddingRow::first), column(1, &EmbeddingRow::second));

}  // namespace

Result<std::vector<EmbeddingRow>> load_embeddings(const Store& store) {
  return with_connection(store, [](Connection& conn) -> Result<std::vector<EmbeddingRow>> {
    Result<Statement> stmt =
        conn.prepare("SELECT id, embedding FROM memory WHERE embedding IS NOT NULL");
    if (!stmt) return fail(stmt.error());
    // row_reader keeps a reference to the table it is given, which is sound here because
    // kEmbeddingColumns has static storage.
    Result<std::vector<EmbeddingRow>> rows = collect_rows(*stmt, row_reader(kEmbeddingColumns));
    if (!rows) return failf("query embeddings: {}", rows.error().message());
    return rows;
  });
}

}  // namespace korvend::store
