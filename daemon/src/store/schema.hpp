// The store's schema (version 11): the batch of CREATE ... IF NOT EXISTS
// statements run at every open, the column migrations for databases made by
// earlier versions, and the version row. Stateless; every function works on
// the connection it is given.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/src/error.hpp"
#include "daemon/src/store/sqlite.hpp"

namespace korvend::store {

inline constexpr std::int64_t kSchemaVersion = 11;

// Tables in a fixed order, each followed by its indexes; the retired
// `positions` and `equity_snapshots` tables are dropped right after `audit`.
std::string_view schema_batch();

// A column added to a table made before the column existed.
struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view declared_type;
};
// In the order they run.
std::span<const ColumnMigration> column_migrations();

// Adds the column unless the table already has it. The names are trusted
// constants: they are written into the statement text as they are.
Status ensure_column(Connection& conn, std::string_view table, std::string_view column,
                     std::string_view declared_type);

// Runs the batch, the migrations and inserts the version row (stamped
// `now_ms` unless a row for this version exists). Every failure comes back
// wrapped in "初始化 SQLite schema".
Status apply_schema(Connection& conn, std::int64_t now_ms);

}  // namespace korvend::store
