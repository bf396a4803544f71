// SQLite as it ships, for the benches' references: a connection on SQLite's
// own default VFS (the store's connections write their log through a VFS of
// the daemon's), in WAL mode with synchronous NORMAL as the store runs it,
// and SQLite's default of no foreign-key checks.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace korvend::bench {

class BareSqlite {
 public:
  // Opens `path`, a store file whose tables exist already.
  explicit BareSqlite(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      die(db_ != nullptr ? sqlite3_errmsg(db_) : "open failed");
    }
    exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
  }
  ~BareSqlite() { sqlite3_close_v2(db_); }
  BareSqlite(const BareSqlite&) = delete;
  BareSqlite& operator=(const BareSqlite&) = delete;

  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
  }

  // Seconds of running the INSERT `sql` once for each of `rows` rows, each
  // in a transaction of its own (BEGIN DEFERRED, the insert, COMMIT, all
  // three prepared beforehand). `bind(stmt, i)` binds row i's values with
  // bind_value.
  template <class Bind>
  double commit_rows_one_by_one(const char* sql, std::size_t rows, Bind bind) {
    sqlite3_stmt* begin = prepare("BEGIN DEFERRED");
    sqlite3_stmt* insert = prepare(sql);
    sqlite3_stmt* commit = prepare("COMMIT");
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < rows; ++i) {
      run(begin);
      bind(insert, i);
      run(insert);
      run(commit);
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    for (sqlite3_stmt* stmt : {begin, insert, commit}) sqlite3_finalize(stmt);
    return took.count();
  }

  static void bind_value(sqlite3_stmt* stmt, int index, std::int64_t value) {
    sqlite3_bind_int64(stmt, index, value);
  }
  // The text is not copied: it must live until the statement has run.
  static void bind_value(sqlite3_stmt* stmt, int index, const std::string& value) {
    sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  }
  static void bind_value(sqlite3_stmt* stmt, int index, std::string&& value) = delete;
  static void bind_value(sqlite3_stmt* stmt, int index, const std::optional<std::string>& value) {
    if (value) {
      bind_value(stmt, index, *value);
    } else {
      sqlite3_bind_null(stmt, index);
    }
  }

 private:
  [[noreturn]] static void die(const char* what) {
    std::fprintf(stderr, "bare sqlite: %s\n", what);
    std::exit(1);
  }

  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
    return stmt;
  }

  void run(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) die(sqlite3_errmsg(db_));
    sqlite3_reset(stmt);
  }

  sqlite3* db_ = nullptr;
};

}  // namespace korvend::bench
