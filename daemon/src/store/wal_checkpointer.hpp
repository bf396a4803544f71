// Checkpoints of the store's write-ahead log, run on a thread of their own.
//
// SQLite's automatic checkpoint runs inside the commit that fills the log
// past its limit: that one writer then waits for the log's pages to be
// copied back and for two syncs of the disk, holding the store's lock all
// the while. The store's connection hands that work over here instead
// (Connection::hand_off_checkpoints): a request wakes the thread, which runs
// a PASSIVE checkpoint, the mode of the automatic one, on a connection of
// its own, while writers go on appending to the log.
//
// The checkpoint waits until no commit has asked for one for `quiet`: a run
// commits a few times each step, and a checkpoint in the middle of its
// steps copies back only part of the log (the rest keeps arriving) and
// syncs the disk under the writers' feet, commit after commit. Once the
// store is quiet, one checkpoint copies the whole log back and the next
// writer starts the log over. A log that reaches `urgent_pages` (writers
// that never pause) is checkpointed at once, as before every commit.
// Requests made while a checkpoint runs are folded into one more.
//
// Thread-safe: request() may be called from any thread. The thread starts
// with the first request; destruction stops it after the checkpoint in
// progress, if any, and joins it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace korvend::store {

// SQLite's default limit of the automatic checkpoint, in pages of the log.
inline constexpr int kWalCheckpointPages = 1000;
// The store's quiet before a checkpoint, and the log that needs one at once.
inline constexpr std::chrono::milliseconds kWalCheckpointQuiet{20};
inline constexpr int kWalUrgentCheckpointPages = 8 * kWalCheckpointPages;

class WalCheckpointer {
 public:
  explicit WalCheckpointer(std::filesystem::path db_path,
                           std::chrono::milliseconds quiet = kWalCheckpointQuiet,
                           int urgent_pages = kWalUrgentCheckpointPages);
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;
  ~WalCheckpointer();

  // Asks for a checkpoint of a log of `pages_in_log` pages: once the store
  // has been quiet, or at once for a log of `urgent_pages` or more. Returns
  // at once.
  void request(int pages_in_log);

 private:
  using Clock = std::chrono::steady_clock;

  void loop();

  const std::filesystem::path db_path_;
  const std::chrono::milliseconds quiet_;
  const int urgent_pages_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool requested_ = false;            // guarded by mu_
  bool urgent_ = false;               // guarded by mu_
  Clock::time_point last_request_{};  // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  std::thread thread_;                // started under mu_ by the first request
};

}  // namespace korvend::store
