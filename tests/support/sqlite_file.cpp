/*
 * Runs SQL on a database file and reports errors as failures of the current test instead of
 * throwing, so callers get empty results after a failed prepare.
 */
#include "tests/support/sqlite_file.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace korvend::testing {

SqliteFile::SqliteFile(const std::filesystem::path& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    // SQLite normally gives a handle even when opening fails; the message is read from it, and the
    // destructor closes it in either case.
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
  }
  // Waits up to 5 seconds for a lock held by another connection, such as the running daemon's,
  // before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
}

SqliteFile::~SqliteFile() { sqlite3_close(db_); }

void SqliteFile::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    ADD_FAILURE() << "sql failed: " << (err ? err : "?") << "\n" << sql;
    // SQLite allocated the message, so it must be released with its own function, which accepts
    // null.
    sqlite3_free(err);
  }
}

std::vector<std::vector<std::optional<std::string>>> SqliteFile::rows(const std::string& sql) {
  std::vector<std::vector<std::optional<std::string>>> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << "\n" << sql;
    return out;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::optional<std::string>> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        row.push_back(std::nullopt);
      } else {
        const auto* text = sqlite3_column_text(stmt, i);
        // The byte count keeps text with embedded zero bytes whole. It is asked for after the text
        // conversion, so an integer 42 gives "42" and 2.
        row.push_back(std::string(reinterpret_cast<const char*>(text),
                                  static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
      }
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return out;
}

std::string SqliteFile::scalar(const std::string& sql) {
  auto r = rows(sql);
  // No row, a NULL and an empty text all give "", so use rows to tell them apart.
  if (r.empty() || r[0].empty() || !r[0][0]) return "";
  return *r[0][0];
}

}  // namespace korvend::testing
