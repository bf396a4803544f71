// The paging of the run lists (eval, research and subagent runs): each run
// once, with its latest journal line, newest first, a page at a time.
//
// Pure functions over plain values; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace korvend::eval {

inline constexpr std::uint64_t kDefaultPageLimit = 20;
inline constexpr std::uint64_t kMaxPageLimit = 100;

struct PageQuery {
  std::optional<std::uint64_t> limit{};
  std::optional<std::uint64_t> offset{};
};

// The page size: 20 when absent, 0 counts as 1, above 100 as 100.
std::size_t page_limit(const PageQuery& query);

// The records of one page: the journal's records (file order) read from the
// end, each run key kept at its newest line only, `offset` runs skipped and
// up to the page size taken. `key(record)` gives the record's run key.
template <class T, class Key>
std::vector<T> page_runs(std::vector<T> records, Key key, const PageQuery& query) {
  std::size_t limit = page_limit(query);
  std::uint64_t skip = query.offset.value_or(0);
  std::vector<T> page;
  std::unordered_set<std::string> seen;
  for (auto it = records.rbegin(); it != records.rend() && page.size() < limit; ++it) {
    if (!seen.insert(std::string(key(*it))).second) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    page.push_back(std::move(*it));
  }
  return page;
}

// The newest record (the last in file order) whose run key is `run_key`,
// compared exactly; nullopt when none has it.
template <class T, class Key>
std::optional<T> find_newest_run(std::vector<T> records, Key key, std::string_view run_key) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (key(*it) == run_key) return std::move(*it);
  }
  return std::nullopt;
}

}  // namespace korvend::eval
