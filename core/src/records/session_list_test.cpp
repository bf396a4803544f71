/*
 * Holds the two routes from rows to JSON together: the first test fixes the value form against
 * literal text, the second compares the directly written text with the compact form of an equal
 * value.
 */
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
  // No rows must give an empty array, not null, which is why the list starts as an explicit array.
  EXPECT_EQ(json::compact(session_row_to_value(std::vector<Row>{})), "[]");
}

// The lists' answer text is the compact JSON of the same value, byte for
// byte, whatever the rows hold.
TEST(SessionListTest, AnswerTextIsTheCompactJsonOfTheValue) {
  // The lists cover no rows, the comma between two rows, a negative time, absent fields, and
  // strings with quotes, control characters, non-ASCII text and broken UTF-8.
  std::vector<std::vector<Row>> lists = {
      {},
      {{"s2", "open", std::nullopt, 1700000000000, 1700000000500, std::nullopt},
       {"s1", "completed", "Rebalance", -5, 0, R"({"goal":"g","done":["a \"b\""]})"}},
      {{"q\"\\/\n\t\x01", "st\u00e9", "\xff bad utf-8 \xe2\x82", 1, 2, ""}},
  };
  for (const std::vector<Row>& rows : lists) {
    // Each inner pair starts with a string, so nlohmann builds an object from the braces, not an
    // array.
    nlohmann::json value = {{"items", session_row_to_value(rows)}, {"ok", true}};
    EXPECT_EQ(session_list_text(rows), json::compact(value)) << rows.size();
  }
}

}  // namespace
}  // namespace korvend::records
