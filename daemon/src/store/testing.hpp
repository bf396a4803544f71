// Test helpers for the store: a temporary directory removed at scope end and
// a scoped environment variable (tests/support), and checkpoints on demand.
// Header-only and used by the *_test.cpp files only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "daemon/src/store/store.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::store::testing {

using korvend::testing::TempDir;

using korvend::testing::ScopedEnv;

// Has the checkpointer run a checkpoint at once (`urgent_pages` is its
// urgent size) and waits for it to end (20 s at most); false when it does
// not end in time.
inline bool checkpoint_now(WalCheckpointer& checkpointer,
                           int urgent_pages = kWalUrgentCheckpointPages) {
  const std::uint64_t before = checkpointer.finished();
  checkpointer.request(urgent_pages);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (checkpointer.finished() == before) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Opens the store if need be and has its checkpointer copy the log back
// (checkpoint_now): with no reader or writer meanwhile the whole log is
// copied, and the next commit starts it over. False when the store does not
// open or the checkpoint does not end in time.
inline bool checkpoint_whole_log(const Store& store) {
  WalCheckpointer* checkpointer = nullptr;
  Status opened = with_open_store(store, [&checkpointer](OpenStore& open) -> Status {
    checkpointer = open.checkpointer.get();
    return {};
  });
  return opened && checkpoint_now(*checkpointer);
}

// SQLite's query plan of `sql` on `conn`: the detail of each step of the
// plan, one a line, each ending in a newline.
inline Result<std::string> query_plan(Connection& conn, const std::string& sql) {
  Result<Statement> explain = conn.prepare("EXPLAIN QUERY PLAN " + sql);
  if (!explain) return fail(explain.error());
  Result<std::vector<std::string>> details =
      collect_rows(*explain, [](const Statement& row) { return row.column_text(3); });
  if (!details) return fail(details.error());
  std::string plan;
  for (const std::string& detail : *details) plan += detail + "\n";
  return plan;
}

}  // namespace korvend::store::testing
