#include "daemon/src/store/wal_checkpointer.hpp"

#include <optional>
#include <utility>

#include "base/src/log.hpp"
#include "daemon/src/store/sqlite.hpp"

namespace korvend::store {

namespace {

constexpr char kWalCheckpointerLogTarget[] = "korvend_daemon::store::wal_checkpointer";

}  // namespace

WalCheckpointer::WalCheckpointer(std::filesystem::path db_path, std::chrono::milliseconds quiet,
                                 int urgent_pages)
    : db_path_(std::move(db_path)), quiet_(quiet), urgent_pages_(urgent_pages) {}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void WalCheckpointer::request(int pages_in_log) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    last_request_ = Clock::now();
    // A thread waiting for quiet looks at last_request_ when its wait ends:
    // only a first request or a log that needs a checkpoint now wakes it, so
    // a commit costs no wake-up of another thread.
    wake = !requested_ || (pages_in_log >= urgent_pages_ && !urgent_);
    requested_ = true;
    urgent_ = urgent_ || pages_in_log >= urgent_pages_;
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { loop(); });
      return;
    }
  }
  if (wake) wake_.notify_one();
}

void WalCheckpointer::loop() {
  std::optional<Connection> conn;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return requested_ || stopping_; });
    while (!urgent_ && !stopping_) {
      const Clock::time_point quiet_at = last_request_ + quiet_;
      if (Clock::now() >= quiet_at) break;
      wake_.wait_until(lock, quiet_at);
    }
    if (stopping_) return;
    requested_ = false;
    urgent_ = false;
    lock.unlock();
    if (!conn) {
      Result<Connection> opened = Connection::open(db_path_.string());
      if (opened) {
        conn.emplace(std::move(*opened));
      } else {
        log::warn(kWalCheckpointerLogTarget, "failed to open the store for a checkpoint",
                  {{"error", opened.error().message()}});
      }
    }
    if (conn) {
      if (Status done = conn->execute_batch("PRAGMA wal_checkpoint(PASSIVE)"); !done) {
        log::warn(kWalCheckpointerLogTarget, "checkpoint of the store's log failed",
                  {{"error", done.error().message()}});
      }
    }
    lock.lock();
  }
}

}  // namespace korvend::store
