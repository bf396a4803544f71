#include "daemon/src/store/store.hpp"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "daemon/src/store/schema.hpp"

namespace korvend::store {
namespace {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return ".";
}

bool is_existing_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the directory and its missing ancestors, each with `mode`;
// directories that exist already are left as they are.
Status create_dir_all(const std::filesystem::path& path, mode_t mode) {
  if (path.empty() || is_existing_dir(path)) return {};
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (Status made = create_dir_all(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  // Lost a race with another creator, or the path ends in "." or "..".
  if (is_existing_dir(path)) return {};
  return fail(os_error_text(err));
}

Status open_into(ConnectionSlot& slot, const std::filesystem::path& db_path) {
  std::filesystem::path parent = db_path.parent_path();
  if (!parent.empty()) {
    // The data directory holds the token and the settings: owner only.
    if (Status made = create_dir_all(parent, 0700); !made) {
      return fail(made.error().context(fmt::format("创建存储目录 {}", parent.string())));
    }
  }
  Result<Connection> conn = Connection::open(db_path.string());
  if (!conn) {
    return fail(conn.error().context(fmt::format("打开 SQLite 存储 {}", db_path.string())));
  }
  for (const char* pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
    if (Status applied = conn->execute_batch(pragma); !applied) return applied;
  }
  if (Status schema = apply_schema(*conn, unix_now_ms()); !schema) return schema;
  slot.open.emplace(OpenStore{{}, std::move(*conn)});
  return {};
}

}  // namespace

void Store::set_path(std::filesystem::path db_path) const {
  std::lock_guard<std::mutex> lock(path->mutex);
  path->path = std::move(db_path);
}

std::filesystem::path default_data_dir() {
  // Taken as bytes, unchanged: the store, the token and the settings must
  // always land in the same directory.
  if (const char* dir = std::getenv("KORVEND_DATA_DIR"); dir != nullptr) {
    return std::filesystem::path(dir);
  }
  return home_dir() / ".korvend";
}

std::filesystem::path default_db_path() { return default_data_dir() / kDatabaseFileName; }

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

OpenStore& expect_store_connection(std::optional<OpenStore>& slot) {
  if (!slot) {
    std::fputs("ensure_open 返回但未填充 store\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
  return *slot;
}

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace korvend::store
