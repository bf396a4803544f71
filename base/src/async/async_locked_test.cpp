/*
 * Six tasks on four workers bump one map entry through the lock, and the total shows whether an
 * update was lost.
 */
#include "base/src/async/async_locked.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"

namespace korvend {
namespace {

using boost::asio::awaitable;

TEST(AsyncLockedTest, RegistryUpdatesAcrossSuspensionsStayConsistent) {
  Runtime rt({.workers = 4});
  AsyncLocked<std::map<std::string, int>> registry(std::in_place,
                                                   std::map<std::string, int>{{"runs", 0}});
  auto bump = [&]() -> awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      auto map = co_await registry.lock();
      int seen = (*map)["runs"];
      // Suspends between the read and the write with the guard held; without exclusion, two tasks
      // could read the same count and one increment would vanish.
      co_await boost::asio::post(boost::asio::use_awaitable);
      map->insert_or_assign("runs", seen + 1);
    }
  };
  std::vector<awaitable<void>> tasks;
  for (int t = 0; t < 6; ++t) tasks.push_back(bump());
  async_test::run_tasks(rt, std::move(tasks));
  auto map = registry.try_lock();
  ASSERT_TRUE(map);
  EXPECT_EQ((**map)["runs"], 600);
  // `map` still holds the lock here.
  EXPECT_FALSE(registry.try_lock());
}

}  // namespace
}  // namespace korvend
