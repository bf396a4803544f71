// For the sessions' tests: one value the store holds, read as text. Only for
// *_test.cpp files.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/src/error.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::daemon::testing {

// The value of a query of one value, as text ("NULL" for null, "" without
// a row); a failed query fails the current test.
inline std::string stored_value(const store::Store& store, const std::string& sql) {
  Result<std::string> value =
      store::with_connection(store, [&](store::Connection& conn) -> Result<std::string> {
        Result<store::Statement> stmt = conn.prepare("SELECT CAST((" + sql + ") AS TEXT)");
        if (!stmt) return fail(stmt.error());
        Result<std::optional<std::string>> row =
            store::next_row(*stmt, [](const store::Statement& r) -> Result<std::string> {
              Result<std::optional<std::string>> text = r.column_optional_text(0);
              if (!text) return fail(text.error());
              return text->value_or("NULL");
            });
        if (!row) return fail(row.error());
        return row->value_or("");
      });
  EXPECT_TRUE(value.has_value()) << sql << ": " << (value ? "" : value.error().message());
  return value.value_or("");
}

}  // namespace korvend::daemon::testing
