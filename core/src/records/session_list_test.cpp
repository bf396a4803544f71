#include "core/src/records/session_list.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/src/json_writer.hpp"

namespace korvend::records {
namespace {

using Row = SessionRow;

TEST(SessionListTest, OneSortedEntryPerRowInOrder) {
  std::vector<Row> rows = {
      {"s2", "open", std::nullopt, 1700000000000, 1700000000500, std::nullopt},
      {"s1", "completed", "Rebalance", 5, 6, R"({"goal":"g","done":["a \"b\""]})"},
  };
  EXPECT_EQ(json::compact(session_row_to_value(rows)),
            R"([{"created_at_ms":1700000000000,"goal":null,"id":"s2",)"
            R"("last_checkpoint_json":null,"status":"open","updated_at_ms":1700000000500},)"
            R"({"created_at_ms":5,"goal":"Rebalance","id":"s1",)"
            R"("last_checkpoint_json":"{\"goal\":\"g\",\"done\":[\"a \\\"b\\\"\"]}",)"
            R"("status":"completed","updated_at_ms":6}])");
  EXPECT_EQ(json::compact(session_row_to_value(std::vector<Row>{})), "[]");
}

}  // namespace
}  // namespace korvend::records
