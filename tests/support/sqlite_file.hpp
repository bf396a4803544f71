// Direct access to a daemon's SQLite file from tests: seeding rows before a
// start and reading what the daemon wrote.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace korvend::testing {

class SqliteFile {
 public:
  explicit SqliteFile(const std::filesystem::path& path);
  ~SqliteFile();
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;

  // Runs statements; fails the current test on error.
  void exec(const std::string& sql);
  // Every row of a query, each column as text (NULL as nullopt).
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql);
  // The first column of the first row as text ("" when there is none).
  std::string scalar(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace korvend::testing
