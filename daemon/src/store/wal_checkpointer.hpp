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
// The commit that starts the log over, the first after a checkpoint that
// copied the whole log back (or the first into an empty log), writes the
// log's header and syncs it, whatever the synchronous setting: SQLite
// orders the new log's frames after it so. log_restart_pending() tells the
// writers when their next commit may be that one, so that they make it on a
// thread that may wait for the disk (store.hpp). It holds from before each
// checkpoint begins until a commit made after the checkpoint's end (which
// starts the log over, or finds a reader in the old log and appends), or
// until the checkpoint ends having left part of the log; and at first, as
// the log may be empty. The checkpointer's thread sets it under `writers`,
// the lock each writer holds from that check to its commit: a checkpoint
// never begins between a writer's check and its commit.
//
// Thread-safe: request() and finished() may be called from any thread,
// log_restart_pending() and committed() under `writers`. Lock order:
// `writers` before the checkpointer's own lock; the checkpointer's thread
// takes `writers` with its own lock released. The thread starts with the
// first request; destruction stops it after the checkpoint in progress, if
// any, and joins it (`writers` must outlive it and be free then).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  WalCheckpointer(std::filesystem::path db_path, std::mutex& writers,
                  std::chrono::milliseconds quiet = kWalCheckpointQuiet,
                  int urgent_pages = kWalUrgentCheckpointPages);
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;
  ~WalCheckpointer();

  // Asks for a checkpoint of a log of `pages_in_log` pages: once the store
  // has been quiet, or at once for a log of `urgent_pages` or more. Returns
  // at once.
  void request(int pages_in_log);

  // Under `writers`: whether the next commit may start the log over, and so
  // sync it.
  bool log_restart_pending() const { return restart_pending_.load(std::memory_order_relaxed); }
  // Under `writers`, after each commit: no restart is pending any more (the
  // commit made it, or appended to a log a reader still used).
  void committed() { restart_pending_.store(false, std::memory_order_relaxed); }
  // Under `writers`, after the writer's own connection emptied the log (a
  // truncating checkpoint): the next commit starts it over.
  void log_emptied() { restart_pending_.store(true, std::memory_order_relaxed); }

  // Checkpoints run so far, failed ones included.
  std::uint64_t finished() const { return finished_.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  void loop();
  void set_restart_pending(bool pending);

  const std::filesystem::path db_path_;
  std::mutex& writers_;
  const std::chrono::milliseconds quiet_;
  const int urgent_pages_;
  // Written under writers_ (atomic only so that misuse is no data race).
  std::atomic<bool> restart_pending_{true};
  std::atomic<std::uint64_t> finished_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  bool requested_ = false;            // guarded by mu_
  bool urgent_ = false;               // guarded by mu_
  Clock::time_point last_request_{};  // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  std::thread thread_;                // started under mu_ by the first request
};

}  // namespace korvend::store
