/*
 * Checks how an Error wrapped by repeated context() calls renders its chain of causes, and that
 * with_context adds a layer only to a failed Result.
 */
#include "base/src/error.hpp"

#include <gtest/gtest.h>

namespace korvend {
namespace {

TEST(ErrorTest, ReportListsCausesOutermostFirst) {
  Error one("disk full");
  EXPECT_EQ(one.report(), "disk full");

  Error two = one.context("write settings");
  EXPECT_EQ(two.message(), "write settings");
  EXPECT_EQ(two.report(), "write settings\n\nCaused by:\n    disk full");

  Error three = two.context("save");
  // Two causes are numbered from 0, while the single cause above is printed without a number.
  EXPECT_EQ(three.report(), "save\n\nCaused by:\n    0: write settings\n    1: disk full");
  EXPECT_EQ(three.chain(), (std::vector<std::string>{"save", "write settings", "disk full"}));
  // Wrapping must leave the original error without the outer layers.
  EXPECT_EQ(one.joined(), "disk full");
  EXPECT_EQ(three.joined(), "save: write settings: disk full");
}

TEST(ErrorTest, WithContextLeavesSuccessAlone) {
  Result<int> ok = 5;
  EXPECT_EQ(*with_context(ok, "x"), 5);
  Result<int> bad = fail("inner");
  auto wrapped = with_context(bad, "outer");
  // Stops the test here on a success, which has no error() to read below.
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "outer");
  EXPECT_EQ(wrapped.error().cause()->message(), "inner");
}

}  // namespace
}  // namespace korvend
