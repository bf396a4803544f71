// A run's window on its session's stored messages, and where a store of the
// run's conversation puts its rows.
//
// A run loads the last messages of its session (sessions/runs/
// conversation_rows.hpp), works on them, and stores its conversation in
// their place, step after step. Along the session's seqs:
//
//   0 ........ older-1 | older .. older+unchanged-1 | older+unchanged ..
//   the older rows     | the window's rows the run  | the window's other rows:
//   (not loaded; no    | stored last, unchanged     | changed or added since
//   store of the run   | since                      |
//   touches them)      |                            |
//
// `older` counts rows as the store holds them, in the read the window was
// cut from. A window counted over rows the store does not hold (a history
// mended in memory whose mending the store refused) would leave some of
// the window's rows among the older ones and store them a second time: a
// run whose history repair the store refuses does not start.
//
// Pure values and functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvend::store {

struct HistoryWindow {
  // The session's stored messages before the window (seq 0 to older - 1).
  std::size_t older = 0;
  // The window's first rows that the run stored last and has not changed
  // since (0 before its first store): stored as they are, under seq older
  // onwards, unless the store changed under the run.
  std::size_t unchanged = 0;
};

// What the store holds of the session when a window is stored, read in the
// storing transaction.
struct StoredHistory {
  std::int64_t count = 0;        // the session's stored messages
  std::int64_t last = -1;        // their highest seq; -1 for none
  std::int64_t last_older = -1;  // the highest seq below `older`; -1 for none
};

// How a store of a window's rows goes.
struct WindowStore {
  // The seq of the window's first row: right after the older rows, or right
  // after what is left of them when the history was cut short under the
  // run (fewer than `older` stored before the window).
  std::int64_t at = 0;
  // The window's first row that is inserted, under seq at + insert_from;
  // those before it are stored already.
  std::size_t insert_from = 0;
  // Whether the stored rows from `at` on are replaced by the window's: the
  // store holds something else than the older rows followed by the
  // unchanged ones (another writer added, removed or moved rows since the
  // run stored last). The answers written meanwhile to calls the window
  // holds without one are kept, in their place.
  bool replace = false;
};

// Where the `rows` rows of `window` go, given what the store holds. Only
// the rows after the unchanged ones are inserted when the store holds
// exactly the older rows followed by the unchanged ones, seq 0 onwards
// without a gap; every other store replaces the window from `at` on.
WindowStore window_store(const HistoryWindow& window, std::size_t rows,
                         const StoredHistory& stored);

}  // namespace korvend::store
