#include "daemon/src/routes/router.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvend::daemon {
namespace {

TEST(RouteTableTest, HasEveryRouteOnce) {
  auto table = route_table();
  std::set<std::string> paths;
  std::set<std::pair<std::string, std::string>> routes(table.begin(), table.end());
  for (const auto& [method, path] : table) paths.insert(path);
  // 79 authenticated method routes on 70 paths; /api/version is the 80th.
  EXPECT_EQ(table.size(), 79u);
  EXPECT_EQ(routes.size(), 79u);
  EXPECT_EQ(paths.size(), 70u);
  EXPECT_EQ(paths.count("/api/version"), 0u);
}

}  // namespace
}  // namespace korvend::daemon
