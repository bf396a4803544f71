#include "daemon/src/store/embeddings.hpp"

namespace korvend::store {

using EmbeddingRow = std::pair<std::string, std::vector<std::uint8_t>>;

Result<std::vector<EmbeddingRow>> load_embeddings(const Store& store) {
  return with_connection(store, [](Connection& conn) -> Result<std::vector<EmbeddingRow>> {
    Result<Statement> stmt =
        conn.prepare("SELECT id, embedding FROM memory WHERE embedding IS NOT NULL");
    if (!stmt) return fail(stmt.error());
    Result<std::vector<EmbeddingRow>> rows =
        collect_rows(*stmt, [](const Statement& row) -> Result<EmbeddingRow> {
          Result<std::string> id = row.column_text(0);
          if (!id) return fail(id.error());
          Result<std::vector<std::uint8_t>> bytes = row.column_blob(1);
          if (!bytes) return fail(bytes.error());
          return EmbeddingRow(std::move(*id), std::move(*bytes));
        });
    if (!rows) return failf("query embeddings: {}", rows.error().message());
    return rows;
  });
}

}  // namespace korvend::store
