#include "daemon/src/store/wal_checkpointer.hpp"

#include <optional>
#include <utility>

#include "base/src/log.hpp"
#include "daemon/src/store/sqlite.hpp"

namespace korvend::store {

namespace {

constexpr char kWalCheckpointerLogTarget[] = "korvend_daemon::store::wal_checkpointer";

// A PASSIVE checkpoint: whether it copied the whole log back, which makes
// the next commit start the log over (or write the header of an empty one).
Result<bool> checkpoint(Connection& conn) {
  Result<Statement> stmt = conn.prepare("PRAGMA wal_checkpoint(PASSIVE)");
  if (!stmt) return fail(stmt.error());
  Result<bool> row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("the checkpoint returned no row");
  // busy, frames in the log, frames copied back
  Result<std::int64_t> in_log = stmt->column_integer(1);
  if (!in_log) return fail(in_log.error());
  Result<std::int64_t> copied = stmt->column_integer(2);
  if (!copied) return fail(copied.error());
  return *copied == *in_log;
}

}  // namespace

WalCheckpointer::WalCheckpointer(std::filesystem::path db_path, std::mutex& writers,
                                 std::chrono::milliseconds quiet, int urgent_pages)
    : db_path_(std::move(db_path)), writers_(writers), quiet_(quiet), urgent_pages_(urgent_pages) {}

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
    set_restart_pending(true);
    // Unknown after a failure: the whole log may have been copied.
    bool whole_log = true;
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
      if (Result<bool> copied = checkpoint(*conn); copied) {
        whole_log = *copied;
      } else {
        log::warn(kWalCheckpointerLogTarget, "checkpoint of the store's log failed",
                  {{"error", copied.error().message()}});
      }
    }
    // A commit made while the checkpoint ran may have cleared it: what the
    // checkpoint left decides.
    set_restart_pending(whole_log);
    finished_.fetch_add(1);
    lock.lock();
  }
}

void WalCheckpointer::set_restart_pending(bool pending) {
  std::lock_guard writers(writers_);
  restart_pending_.store(pending, std::memory_order_relaxed);
}

}  // namespace korvend::store
