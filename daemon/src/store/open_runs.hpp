// Open runs: the research and subagent runs under way, as stored in
// `open_runs`. A run's row is stored when it starts, holding the journal
// record that tells it was cut short; the run drops it once its own record
// is in its journal. A row a stop left is a run that never journaled its
// end: start-up appends the row's record to the run's journal (unless the
// journal holds the run's record already) and drops the row. A run whose own
// record the journal refused puts that record in its row instead, so that
// start-up writes it.
//
// The operations run on a connection the caller holds (store.hpp).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/store/sqlite.hpp"

namespace korvend::store {

struct OpenRun {
  std::int64_t id = 0;
  std::string kind;    // "research", "subagent"
  std::string run_id;  // the journal's key of the run
  std::int64_t started_at_ms = 0;
  nlohmann::json record;  // the journal record owed when the run cannot write its own
};

// Stores the run as open, with the record owed if it is cut short; returns
// the row's id.
Result<std::int64_t> open_run(Connection& conn, std::string_view kind, std::string_view run_id,
                              std::int64_t started_at_ms, const nlohmann::json& record);

// Replaces the record the open run owes.
Status owe_run_record(Connection& conn, std::int64_t id, const nlohmann::json& record);

// Drops the run's row once its record is in its journal.
Status close_run(Connection& conn, std::int64_t id);

// The open runs of a kind, oldest first. A record that does not parse reads
// as its text.
Result<std::vector<OpenRun>> list_open_runs(Connection& conn, std::string_view kind);

}  // namespace korvend::store
