/*
 * Compares the stored count and seqs with what the run expects, to choose between appending and
 * replacing.
 */
#include "daemon/src/store/history_window.hpp"

#include <algorithm>

namespace korvend::store {

WindowStore window_store(const HistoryWindow& window, std::size_t rows,
                         const StoredHistory& stored) {
  const auto older = static_cast<std::int64_t>(window.older);
  const auto unchanged = static_cast<std::int64_t>(std::min(window.unchanged, rows));
  WindowStore store;
  store.at = std::min(older, stored.last_older + 1);
  // Both must match: seqs 0, 1 and 3 give the expected count of 3, but a last of 3, not 2.
  const bool as_stored_last =
      stored.count == older + unchanged && stored.last == older + unchanged - 1;
  if (as_stored_last) {
    store.insert_from = static_cast<std::size_t>(unchanged);
  } else {
    store.replace = true;
  }
  return store;
}

}  // namespace korvend::store
