#include "daemon/src/store/wal_checkpointer.hpp"

#include <optional>
#include <utility>

#include "base/src/log.hpp"
#include "daemon/src/store/sqlite.hpp"

namespace korvend::store {

namespace {

constexpr char kWalCheckpointerLogTarget[] = "korvend_daemon::store::wal_checkpointer";

}  // namespace

WalCheckpointer::WalCheckpointer(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void WalCheckpointer::request() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    requested_ = true;
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { loop(); });
      return;
    }
  }
  wake_.notify_one();
}

void WalCheckpointer::loop() {
  std::optional<Connection> conn;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) return;
    requested_ = false;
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
