/*
 * Settles the page size of a run list, clamping before the cast to size_t.
 */
#include "daemon/src/store/run_paging.hpp"

#include <algorithm>

namespace korvend::store {

std::size_t page_limit(const PageQuery& query) {
  std::uint64_t limit =
      std::clamp<std::uint64_t>(query.limit.value_or(kDefaultPageLimit), 1, kMaxPageLimit);
  return static_cast<std::size_t>(limit);
}

}  // namespace korvend::store
