// Test helpers for the store: a temporary directory removed at scope end and
// a scoped environment variable (tests/support), and a checkpoint on demand.
// Header-only and used by the *_test.cpp files only.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "daemon/src/store/store.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::store::testing {

using korvend::testing::TempDir;

using korvend::testing::ScopedEnv;

// Opens the store if need be, has its checkpointer copy the log back at
// once and waits for it (20 s at most): with no reader or writer meanwhile
// the whole log is copied, and the next commit starts it over. False when
// the store does not open or the checkpoint does not end in time.
inline bool checkpoint_whole_log(const Store& store) {
  WalCheckpointer* checkpointer = nullptr;
  std::uint64_t before = 0;
  Status asked = with_open_store(store, [&](OpenStore& open) -> Status {
    checkpointer = open.checkpointer.get();
    before = checkpointer->finished();
    checkpointer->request(kWalUrgentCheckpointPages);
    return {};
  });
  if (!asked) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (checkpointer->finished() == before) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace korvend::store::testing
