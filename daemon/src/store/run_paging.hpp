// The paging of the run lists (eval, research and subagent runs): each run
// once, with its latest journal line, newest first, a page at a time.
//
// Plain functions and values: the functions are thread-safe, a RunPager is
// thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvend::store {

inline constexpr std::uint64_t kDefaultPageLimit = 20;
inline constexpr std::uint64_t kMaxPageLimit = 100;

struct PageQuery {
  std::optional<std::uint64_t> limit{};
  std::optional<std::uint64_t> offset{};
};

// The page size: 20 when absent, 0 counts as 1, above 100 as 100.
std::size_t page_limit(const PageQuery& query);

// Collects one page of runs from records given in file order (each run key
// kept at its newest line, newest first, `offset` runs skipped, up to the
// page size taken) while holding no more than offset + page size records at
// a time, so a journal of any length is paged in bounded memory. A key's
// newest line only moves later, so a key pushed out by that many keys with
// newer lines can come back only with a line newer still.
// `key(record)` gives the record's run key.
template <class T, class Key>
class RunPager {
 public:
  RunPager(Key key, const PageQuery& query)
      : key_(std::move(key)), limit_(page_limit(query)), skip_(query.offset.value_or(0)) {
    keep_ = skip_ > UINT64_MAX - limit_ ? UINT64_MAX : skip_ + limit_;
  }

  void add(T record) {
    std::string run_key(key_(record));
    auto [found, inserted] = position_.try_emplace(std::move(run_key), next_);
    if (!inserted) {
      newest_.erase(found->second);
      found->second = next_;
    }
    newest_.emplace(next_++, std::move(record));
    if (newest_.size() > keep_) {
      auto oldest = newest_.begin();
      position_.erase(std::string(key_(oldest->second)));
      newest_.erase(oldest);
    }
  }

  std::vector<T> page() && {
    std::vector<T> page;
    std::uint64_t skip = skip_;
    for (auto it = newest_.rbegin(); it != newest_.rend() && page.size() < limit_; ++it) {
      if (skip > 0) {
        --skip;
        continue;
      }
      page.push_back(std::move(it->second));
    }
    return page;
  }

 private:
  Key key_;
  std::size_t limit_;
  std::uint64_t skip_;
  std::uint64_t keep_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, T> newest_;                        // by line number
  std::unordered_map<std::string, std::uint64_t> position_;  // run key -> line number
};

// The page of RunPager over records in file order.
template <class T, class Key>
std::vector<T> page_runs(std::vector<T> records, Key key, const PageQuery& query) {
  RunPager<T, Key> pager(std::move(key), query);
  for (T& record : records) pager.add(std::move(record));
  return std::move(pager).page();
}

}  // namespace korvend::store
