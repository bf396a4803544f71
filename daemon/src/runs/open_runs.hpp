// The row of a research or subagent run under way (store/open_runs.hpp),
// from its start to its record in its journal, and start-up's journaling
// of the runs a stop cut short: a run a stop cut is journaled as cut, never
// absent from its run list.
//
// open_journaled_run and close_journaled_run are coroutines for any task of
// the runtime; journal_cut_runs is blocking, for start-up.
#pragma once

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "base/src/json_record.hpp"
#include "core/src/records/journal.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/open_runs.hpp"
#include "daemon/src/store/run_journal.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::daemon {

// The kinds of open runs.
inline constexpr char kResearchRunKind[] = "research";
inline constexpr char kSubagentRunKind[] = "subagent";

// The error a run a stop cut short is journaled with.
inline constexpr char kRunCutByStop[] = "daemon stopped mid-run";

// Stores the run as open, owing `cut_record` (the journal record that tells
// it was cut short) until close_journaled_run. The row's id, or "run record
// incomplete: <kind> run start could not be stored: <reason>": a run that
// cannot be stored as open does not start.
boost::asio::awaitable<Result<std::int64_t>> open_journaled_run(const AppState& state,
                                                                std::string_view kind,
                                                                std::string run_id,
                                                                std::int64_t started_at_ms,
                                                                nlohmann::json cut_record);

// Once the run owes nothing more (its own record is in its journal, or it
// ended as runs that are not journaled do), `owed` empty: drops its row.
// Else (the journal refused its record) stores `owed`, that record, as what
// the row owes, so that start-up writes it. A failure is logged: start-up
// then journals what the row holds, unless the journal holds the run's
// record already.
boost::asio::awaitable<void> close_journaled_run(const AppState& state, std::int64_t id,
                                                 std::optional<nlohmann::json> owed);

// Start-up: for each open run of `kind`, appends the record its row owes to
// the journal at `path` (keyed by `key`) unless the journal's newest line of
// that run started when the row's run did (the run journaled itself before
// the stop dropped its row), then drops the row. `finish(Record&)` stamps
// the record's end. A row whose record does not read is dropped. Returns
// the number of runs journaled, or the first failure (its row kept).
template <class Record, class Finish>
Result<std::size_t> journal_cut_runs(const store::Store& store, std::string_view kind,
                                     const std::filesystem::path& path, std::string Record::*key,
                                     Finish finish) {
  Result<std::vector<store::OpenRun>> open = store::with_connection(
      store, [kind](store::Connection& conn) { return store::list_open_runs(conn, kind); });
  if (!open) return fail(open.error());
  std::size_t journaled = 0;
  for (const store::OpenRun& run : *open) {
    json::ReadResult<Record> record = json::from_value<Record>(run.record);
    if (record) {
      auto field = [key](const Record& r) -> const std::string& { return r.*key; };
      Result<std::optional<Record>> newest =
          store::read_newest_journal_run<Record>(path, field, run.run_id);
      if (!newest) return fail(newest.error());
      if (!*newest || (*newest)->started_at_ms != run.started_at_ms) {
        finish(*record);
        if (Status appended = records::append_journal_record(path, *record); !appended) {
          return fail(appended.error());
        }
        ++journaled;
      }
    }
    Status closed = store::with_connection(
        store, [&run](store::Connection& conn) { return store::close_run(conn, run.id); });
    if (!closed) return fail(closed.error());
  }
  return journaled;
}

}  // namespace korvend::daemon
