// A test helper for row readers: a query on a fresh in-memory database,
// read the way every list query reads. Header-only; tests only.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/store/sqlite.hpp"

namespace korvend::store::testing {

// Runs a query on a fresh in-memory database (after `setup`) and collects the
// records of one row reader the way every list query does: step until the
// end, the first error ends the list.
template <class Next>
auto read_list(const std::string& setup, const std::string& query, Next next) -> Result<
    std::vector<typename std::invoke_result_t<Next, Statement&>::value_type::value_type>> {
  using Row = typename std::invoke_result_t<Next, Statement&>::value_type::value_type;
  Result<Connection> conn = Connection::open(":memory:");
  if (!conn) return fail(conn.error());
  if (!setup.empty()) {
    if (Status s = conn->execute_batch(setup); !s) return fail(s.error());
  }
  Result<Statement> stmt = conn->prepare(query);
  if (!stmt) return fail(stmt.error());
  std::vector<Row> rows;
  for (;;) {
    auto row = next(*stmt);
    if (!row) return fail(row.error());
    if (!*row) return rows;
    rows.push_back(std::move(**row));
  }
}

}  // namespace korvend::store::testing
