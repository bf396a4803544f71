// Rows of the `audit` table, the hash-chained audit log: appending a batch of
// linked rows, and reading the rows back in pages. How a row's hash is made
// is the audit chain's rule (audit/chain.hpp); the append takes it as a
// function.
//
// Blocking functions over the store handle. An append holds the store's
// connection for its one transaction and runs its statements through the
// prepared-statement cache (every tool call, memory write and plan
// transition passes here). A page read holds only the read-only connection,
// so a long walk over the table never holds up the writer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/store/columns.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::store {

struct AuditRow {
  std::int64_t id = 0;
  std::string stream;
  std::int64_t ts_ms = 0;
  std::string prev_hash;
  std::string curr_hash;
  std::string payload_json;
};
// Columns: id, stream, ts_ms, prev_hash, curr_hash, payload_json.
inline constexpr auto kAuditColumns =
    row_columns<AuditRow>(column(0, &AuditRow::id), column(1, &AuditRow::stream),
                          column(2, &AuditRow::ts_ms), column(3, &AuditRow::prev_hash),
                          column(4, &AuditRow::curr_hash), column(5, &AuditRow::payload_json));
Result<AuditRow> map_audit_row(const Statement& row);

// Appends the rows (their stream and payload_json set) in order in one
// transaction. Each row's prev_hash becomes the curr_hash of the row before
// it, the first's that of the newest stored row ("" in an empty table); then
// `seal` sets the row's ts_ms and curr_hash, and the row is inserted and gets
// its id. `seal` runs under the connection lock. A failure leaves nothing of
// the batch written.
Status append_audit_rows(const Store& store, std::span<AuditRow> rows,
                         const std::function<void(AuditRow&)>& seal);
// The same on an open store whose connection the caller holds. When the
// caller has a transaction open, the rows go into it instead of one of their
// own and commit with the caller's other writes; after a failure the caller
// rolls it back to keep the batch all or nothing.
Status append_audit_rows(OpenStore& open, std::span<AuditRow> rows,
                         const std::function<void(AuditRow&)>& seal);

// The streams of the chain that a journal mirrors, line for row, and the
// journals' names in `journal_marks`: the tool calls' audit records
// (audit/tool_calls.jsonl) and the plan transitions
// (audit/plan_transitions.jsonl).
inline constexpr char kToolCallStream[] = "tool_call";
inline constexpr char kToolCallJournal[] = "tool_calls";
inline constexpr char kPlanTransitionStream[] = "plan_transition";
inline constexpr char kPlanTransitionJournal[] = "plan_transitions";

// The journal that mirrors `stream`, or nothing.
std::optional<std::string_view> mirroring_journal(std::string_view stream);

// A journal's mark, and its update, on a connection the caller holds (inside
// its transaction, or as one write of its own). Rows of a mirrored stream
// appended while the open store knows how far its journal is written store
// that mark in the same transaction.
Result<JournalMark> read_journal_mark(OpenStore& open, std::string_view journal);
Status store_journal_mark(OpenStore& open, std::string_view stream, std::int64_t through_id,
                          std::int64_t length);

// How many lines a journal's writer may write past its stored mark before
// the next rows of its stream store the mark again.
inline constexpr std::int64_t kLinesPerMark = 64;

// The rows of `stream` with an id above `after_id`, in id order, on the
// writer's connection (a few rows: those a commit just stored).
Result<std::vector<JournalRow>> read_journal_rows_after(OpenStore& open, std::string_view stream,
                                                        std::int64_t after_id);

// The connection's hook before each commit (Connection::before_each_commit):
// for each mirrored stream whose rows the transaction appended, keeps the
// rows past its journal's line, read inside the transaction, in
// MirroredJournal::at_commit. The writer that runs after the commit takes
// them when that commit went through, and reads them itself otherwise. A
// read that fails keeps nothing.
void read_rows_to_journal(OpenStore& open);

// At most `limit` rows with an id above `after_id`, in id order, read through
// the read-only connection in one hold of it. Rows whose columns do not have
// the expected types fail the page.
Result<std::vector<AuditRow>> read_audit_page(const Store& store, std::int64_t after_id,
                                              std::int64_t limit);

}  // namespace korvend::store
