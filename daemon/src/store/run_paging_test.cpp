/*
 * Checks that paging a list of run lines gives one entry per run, the run's latest line, ordered
 * newest first, and that limit and offset count runs and not lines. Two ways into the pager are
 * covered: `page_of` goes through `page_runs` in one call, while the last test feeds a `RunPager`
 * line by line and compares it with a page worked out by brute force.
 */
#include "daemon/src/store/run_paging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvend::store {
namespace {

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
  // Read backwards, the lines give b:error, c:completed, a:completed; the two "running" lines are
  // superseded. Offset 3 is just past these three runs, and with UINT64_MAX the sum of offset and
  // limit no longer fits in 64 bits, yet the page must still be empty.
  std::vector<Line> lines = {
      {"a", "running"}, {"b", "running"}, {"a", "completed"}, {"c", "completed"}, {"b", "error"}};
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
    EXPECT_EQ(page_of(lines, c.query), c.page)
        << c.query.limit.value_or(99) << "/" << c.query.offset.value_or(99);
  }

  // 150 distinct runs exceed the cap of 100, so the size shows the cap at work and not the number
  // of runs.
  std::vector<Line> many;
  for (int i = 0; i < 150; ++i) many.push_back({std::to_string(i), "x"});
  EXPECT_EQ(page_of(many, {.limit = 500}).size(), 100u);
  EXPECT_EQ(page_of(many, {}).front(), "149:x");
  EXPECT_TRUE(page_of({}, {}).empty());
}

// The pager holds offset + limit records at most, yet pages as if it had
// kept them all: a run pushed out comes back with a newer line.
TEST(RunPagingTest, BoundedPagerMatchesTheWholeList) {
  auto key = [](const Line& l) { return l.run; };
  // Runs 0..5 in a pattern where early runs come back after many others.
  std::vector<Line> lines;
  // The state is the line's index, so a page that kept an older line of a run differs from the
  // expected one.
  for (int i = 0; i < 60; ++i) {
    int run = (i * 7 + i / 5) % 6;
    lines.push_back({std::to_string(run), std::to_string(i)});
  }
  for (std::uint64_t limit : {1, 2, 3, 6}) {
    for (std::uint64_t offset : {0, 1, 2, 4, 7}) {
      PageQuery query{.limit = limit, .offset = offset};
      // The reference: newest line of each run, newest first, by brute force.
      std::vector<std::string> expected;
      std::vector<std::string> seen;
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (std::find(seen.begin(), seen.end(), it->run) != seen.end()) continue;
        seen.push_back(it->run);
        // `seen` already counts the current run, so with offset 2 the third distinct run is the
        // first one taken.
        if (seen.size() > offset && expected.size() < limit) {
          expected.push_back(it->run + ":" + it->state);
        }
      }
      RunPager<Line, decltype(key)> pager(key, query);
      for (const Line& line : lines) pager.add(line);
      std::vector<std::string> got;
      for (const Line& line : std::move(pager).page()) got.push_back(line.run + ":" + line.state);
      EXPECT_EQ(got, expected) << limit << "/" << offset;
    }
  }
}

}  // namespace
}  // namespace korvend::store
