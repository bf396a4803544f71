/*
 * Checks that embeddings come back byte for byte, that NULL ones are left out, and that one value
 * of the wrong type fails the load.
 */
#include "daemon/src/store/embeddings.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/src/store/testing.hpp"

namespace korvend::store {
namespace {

struct EmbeddingsFixture : ::testing::Test {
  void SetUp() override { store.set_path(tmp / "korvend.sqlite"); }

  void exec(const std::string& sql) {
    Status done = with_connection(store, [&](Connection& conn) { return conn.execute_batch(sql); });
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  testing::TempDir tmp;
  Store store;
};

TEST_F(EmbeddingsFixture, EmbeddingsComeBackAsRawBytes) {
  // m2 is NULL and is left out. m3 is an empty blob, which is not NULL, so it is returned with
  // zero bytes.
  exec(R"sql(
    INSERT INTO memory(id, namespace, content, embedding, created_at_ms) VALUES
      ('m1', 'n', 'a', X'0000803F', 1), ('m2', 'n', 'b', NULL, 2),
      ('m3', 'n', 'c', X'', 3), ('m4', 'n', 'd', X'010203040506', 4);
  )sql");
  auto rows = load_embeddings(store);
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::pair<std::string, size_t>> seen;
  for (const auto& [id, bytes] : *rows) seen.emplace_back(id, bytes.size());
  // The query sets no order, so the pairs are sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, size_t>>{{"m1", 4}, {"m3", 0}, {"m4", 6}}));
  for (const auto& [id, bytes] : *rows) {
    if (id == "m1") {
      EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}));
    }
  }

  // The four earlier rows are still there, so the error below shows that the readable ones are not
  // returned on their own.
  exec(
      "INSERT INTO memory(id, namespace, content, embedding, created_at_ms) "
      "VALUES ('m5', 'n', 'e', 'text', 5)");
  auto bad = load_embeddings(store);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "query embeddings: Invalid column type Text at index: 1, name: embedding");
}

}  // namespace
}  // namespace korvend::store
