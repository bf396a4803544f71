#include "daemon/src/store/profiles.hpp"

#include <gtest/gtest.h>

#include "daemon/src/store/row_testing.hpp"

namespace korvend::store {
namespace {

using testing::read_list;

TEST(RowReadersTest, ToolUsageTakesCountAndShare) {
  Result<std::vector<records::ToolUsageStat>> rows = read_list(
      "CREATE TABLE tool_calls (tool_name, status);"
      "INSERT INTO tool_calls VALUES ('a', 'ok'), ('a', 'error'), ('b', 'ok');",
      "SELECT tool_name, COUNT(*) AS call_count, "
      "AVG(CASE WHEN status = 'ok' THEN 1.0 ELSE 0.0 END) AS success_rate "
      "FROM tool_calls GROUP BY tool_name ORDER BY call_count DESC, tool_name "
      "LIMIT 10",
      next_tool_usage_row);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<records::ToolUsageStat>{{"a", 2, 0.5}, {"b", 1, 1.0}}));
}

}  // namespace
}  // namespace korvend::store
