// Checkpoints of the store's write-ahead log, run on a thread of their own.
//
// SQLite's automatic checkpoint runs inside the commit that fills the log
// past its limit: that one writer then waits for the log's pages to be
// copied back and for two syncs of the disk, holding the store's lock all
// the while. The store's connection hands that work over here instead
// (Connection::hand_off_checkpoints): a request wakes the thread, which runs
// a PASSIVE checkpoint, the mode of the automatic one, on a connection of
// its own, while writers go on appending to the log. Requests made while a
// checkpoint runs are folded into one more.
//
// Thread-safe: request() may be called from any thread. The thread starts
// with the first request; destruction stops it after the checkpoint in
// progress, if any, and joins it.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace korvend::store {

// SQLite's default limit of the automatic checkpoint, in pages of the log.
inline constexpr int kWalCheckpointPages = 1000;

class WalCheckpointer {
 public:
  explicit WalCheckpointer(std::filesystem::path db_path);
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;
  ~WalCheckpointer();

  // Asks for a checkpoint soon; returns at once.
  void request();

 private:
  void loop();

  const std::filesystem::path db_path_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool requested_ = false;  // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  std::thread thread_;      // started under mu_ by the first request
};

}  // namespace korvend::store
