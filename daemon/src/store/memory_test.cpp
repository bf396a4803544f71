/*
 * Writes entries through insert_memory_row into a database in a temporary directory, then reads
 * the table with plain SQL and compares whole rows, so a value bound to the wrong column shows up.
 */
#include "daemon/src/store/memory.hpp"

#include <gtest/gtest.h>

#include "daemon/src/store/testing.hpp"

namespace korvend::store {
namespace {

TEST(MemoryRowTest, TheRowMirrorsTheEntry) {
  testing::TempDir tmp;
  Store store;
  store.set_path(tmp / "korvend.sqlite");
  memory::MemoryEntry e;
  e.id = "m1";
  e.namespace_ = "notes";
  e.content = "止损";
  e.tags = {"a", "b"};
  e.metadata = {{"__prov_origin", "user"}};
  e.created_at_ms = 7;
  e.kind = memory::MemoryKind::kSemantic;
  ASSERT_TRUE(insert_memory_row(store, e));
  // The entry is reused with a new id and an outcome, so the two rows differ just there: m1 covers
  // the NULL outcome and m2 the stored JSON.
  e.id = "m2";
  e.outcome = nlohmann::json({{"ok", true}});
  ASSERT_TRUE(insert_memory_row(store, e));
  ASSERT_TRUE(insert_memory_row(store, e));  // replaced, not doubled

  using Row = std::tuple<std::string, std::string, std::string, std::string, std::string,
                         std::string, std::optional<std::string>, bool, int64_t>;
  auto rows = with_connection(store, [](Connection& conn) -> Result<std::vector<Row>> {
    Result<Statement> stmt = conn.prepare(
        "SELECT id, namespace, kind, content, tags_json, metadata_json, outcome_json, "
        "embedding IS NULL, created_at_ms FROM memory ORDER BY id");
    if (!stmt) return fail(stmt.error());
    std::vector<Row> out;
    while (true) {
      Result<bool> more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      // Column 6 is read as optional text because m1 holds NULL there. Column 7 is the result of
      // IS NULL, which SQLite gives as the integer 1 or 0, hence the comparison.
      out.emplace_back(*stmt->column_text(0), *stmt->column_text(1), *stmt->column_text(2),
                       *stmt->column_text(3), *stmt->column_text(4), *stmt->column_text(5),
                       *stmt->column_optional_text(6), *stmt->column_integer(7) == 1,
                       *stmt->column_integer(8));
    }
    return out;
  });
  ASSERT_TRUE(rows) << rows.error().message();
  // Two rows, not three, show that the repeated insert of m2 replaced its row. The JSON columns
  // are compared as exact text, so this also pins the compact form without spaces, and the true in
  // each row says that inserting sets no embedding.
  EXPECT_EQ(*rows, (std::vector<Row>{
                       {"m1", "notes", "semantic", "止损", R"(["a","b"])",
                        R"({"__prov_origin":"user"})", std::nullopt, true, 7},
                       {"m2", "notes", "semantic", "止损", R"(["a","b"])",
                        R"({"__prov_origin":"user"})", R"({"ok":true})", true, 7},
                   }));
}

}  // namespace
}  // namespace korvend::store
