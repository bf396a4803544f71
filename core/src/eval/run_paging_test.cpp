/*
 * Tests the page-size rule and the two templates that reduce a run list to its newest lines, using
 * lines held in memory. Order in the vector stands for order in the journal, so the last element
 * is the newest.
 */
#include "core/src/eval/run_paging.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvend::eval {
namespace {

// The run is the key; the state shows which of a run's lines was kept.
struct Line {
  std::string run;
  std::string state;
};

std::vector<std::string> page_of(const std::vector<Line>& lines, PageQuery query) {
  std::vector<std::string> out;
  for (const Line& line : page_runs(
           lines, [](const Line& l) { return l.run; }, query)) {
    out.push_back(line.run + ":" + line.state);
  }
  return out;
}

TEST(RunPagingTest, LimitRules) {
  EXPECT_EQ(page_limit({}), 20u);
  EXPECT_EQ(page_limit({.limit = 0}), 1u);
  EXPECT_EQ(page_limit({.limit = 1}), 1u);
  EXPECT_EQ(page_limit({.limit = 100}), 100u);
  EXPECT_EQ(page_limit({.limit = 500}), 100u);
  EXPECT_EQ(page_limit({.limit = UINT64_MAX}), 100u);
}

TEST(RunPagingTest, EachRunOnceAtItsLatestLineNewestFirst) {
  std::vector<Line> lines = {
      {"a", "running"}, {"b", "running"}, {"a", "completed"}, {"c", "completed"}, {"b", "error"}};
  // The offset counts runs, not lines: read from the end the runs are b, c, a, so offset 1 with
  // limit 2 gives c and a. The older lines of b and a never appear.
  const struct {
    PageQuery query;
    std::vector<std::string> page;
  } cases[] = {
      {{}, {"b:error", "c:completed", "a:completed"}},
      {{.limit = 0}, {"b:error"}},
      {{.limit = 2, .offset = 1}, {"c:completed", "a:completed"}},
      {{.offset = 2}, {"a:completed"}},
      {{.offset = 3}, {}},
      {{.offset = UINT64_MAX}, {}},
  };
  for (const auto& c : cases) {
    // In the failure message 99 stands for an absent value.
    EXPECT_EQ(page_of(lines, c.query), c.page)
        << c.query.limit.value_or(99) << "/" << c.query.offset.value_or(99);
  }

  // More distinct runs than the largest page, so the cap decides the size.
  std::vector<Line> many;
  for (int i = 0; i < 150; ++i) many.push_back({std::to_string(i), "x"});
  EXPECT_EQ(page_of(many, {.limit = 500}).size(), 100u);
  EXPECT_EQ(page_of(many, {}).front(), "149:x");
  EXPECT_TRUE(page_of({}, {}).empty());
}

TEST(RunPagingTest, FindsTheNewestLineOfARun) {
  std::vector<Line> lines = {{"a", "running"}, {"ab", "x"}, {"a", "completed"}, {"b", "error"}};
  auto key = [](const Line& l) { return l.run; };
  EXPECT_EQ(find_newest_run(lines, key, "a")->state, "completed");
  EXPECT_FALSE(find_newest_run(lines, key, "A"));
  EXPECT_FALSE(find_newest_run(lines, key, " a"));
  EXPECT_FALSE(find_newest_run(std::vector<Line>{}, key, "a"));
}

}  // namespace
}  // namespace korvend::eval
