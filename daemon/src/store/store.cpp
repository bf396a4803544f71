#include "daemon/src/store/store.hpp"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/src/clock.hpp"
#include "base/src/fs.hpp"
#include "base/src/log.hpp"
#include "daemon/src/config/data_dir.hpp"
#include "daemon/src/store/audit.hpp"
#include "daemon/src/store/schema.hpp"

namespace korvend::store {
namespace {

constexpr char kStoreLogTarget[] = "korvend_daemon::store";

Status open_into(ConnectionSlot& slot, const std::filesystem::path& db_path) {
  std::filesystem::path parent = db_path.parent_path();
  if (!parent.empty()) {
    // The data directory holds the token and the settings: owner only.
    if (Status made = fs::create_dir_all(parent, 0700); !made) {
      return fail(made.error().context(fmt::format("创建存储目录 {}", parent.string())));
    }
  }
  // A log a stop left behind keeps the size it grew to, room a full disk
  // needs for start-up's own writes.
  Result<fs::Metadata> left_log = fs::metadata(db_path.string() + "-wal");
  const bool log_left = left_log && left_log->size > 0;
  Result<Connection> conn = Connection::open(db_path.string());
  if (!conn) {
    return fail(conn.error().context(fmt::format("打开 SQLite 存储 {}", db_path.string())));
  }
  for (const char* pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
    if (Status applied = conn->execute_batch(pragma); !applied) return applied;
  }
  if (log_left) {
    if (Status truncated = conn->truncate_log(); !truncated) {
      log::warn(kStoreLogTarget, "the store's log could not give its room back",
                {{"error", truncated.error().message()}});
    }
  }
  if (Status schema = apply_schema(*conn, now_ms()); !schema) return schema;
  auto checkpointer = std::make_unique<WalCheckpointer>(db_path, slot.mutex);
  // Every commit leaves a page or more in the log: each one is told.
  conn->hand_off_checkpoints(1, [target = checkpointer.get()](int pages_in_log) {
    target->committed();
    if (pages_in_log >= kWalCheckpointPages) target->request(pages_in_log);
  });
  OpenStore& open = slot.open.emplace(std::move(*conn));
  open.db_path = db_path;
  open.checkpointer = std::move(checkpointer);
  for (std::string_view stream : {kToolCallStream, kPlanTransitionStream}) {
    open.mirrored.emplace(stream, MirroredJournal{});
  }
  // The slot keeps the open store where it is for the process's lifetime.
  open.conn.before_each_commit([&open] { read_rows_to_journal(open); });
  return {};
}

}  // namespace

Store::Store()
    : conn(std::make_shared<ConnectionSlot>()),
      reader(std::make_shared<ReaderSlot>()),
      path(std::make_shared<PathSlot>()) {}

void Store::set_path(std::filesystem::path db_path) const {
  std::lock_guard<std::mutex> lock(path->mutex);
  path->path = std::move(db_path);
}

std::filesystem::path default_db_path() {
  // The same directory as every other file of the daemon, so the store and
  // the token never end up apart.
  return daemon::resolve_data_dir() / kDatabaseFileName;
}

Status ensure_open(const Store& store) {
  std::lock_guard<std::mutex> conn_lock(store.conn->mutex);
  if (store.conn->open) return {};
  std::filesystem::path db_path;
  {
    std::lock_guard<std::mutex> path_lock(store.path->mutex);
    db_path = store.path->path ? *store.path->path : default_db_path();
  }
  return open_into(*store.conn, db_path);
}

Result<Connection*> open_reader(const Store& store, std::unique_lock<std::mutex>& lock) {
  // The writer opens first: it creates the file and applies the schema.
  if (Status opened = ensure_open(store); !opened) return fail(opened.error());
  std::filesystem::path db_path;
  {
    std::lock_guard<std::mutex> conn_lock(store.conn->mutex);
    db_path = expect_store_connection(store.conn->open).db_path;
  }
  lock = std::unique_lock<std::mutex>(store.reader->mutex);
  if (!store.reader->conn) {
    Result<Connection> conn = Connection::open_read_only(db_path.string());
    if (!conn) {
      return fail(conn.error().context(fmt::format("打开 SQLite 存储 {}", db_path.string())));
    }
    store.reader->conn.emplace(std::move(*conn));
  }
  return &*store.reader->conn;
}

void give_back_log_room(OpenStore& open) {
  if (open.conn.in_transaction() || !open.conn.take_disk_full()) return;
  if (Status truncated = open.conn.truncate_log(); !truncated) {
    // The next write the disk refuses asks again.
    log::warn(kStoreLogTarget, "the store's log could not give its room back",
              {{"error", truncated.error().message()}});
    return;
  }
  open.checkpointer->log_emptied();
}

Result<Statement*> prepare_cached(OpenStore& open, std::string_view sql) {
  if (auto it = open.prepared.find(sql); it != open.prepared.end()) return &it->second;
  Result<Statement> stmt = open.conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  return &open.prepared.emplace(std::string(sql), std::move(*stmt)).first->second;
}

OpenStore& expect_store_connection(std::optional<OpenStore>& slot) {
  if (!slot) {
    std::fputs("ensure_open 返回但未填充 store\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
  return *slot;
}

}  // namespace korvend::store
