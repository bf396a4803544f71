// The journals that mirror streams of the audit chain, a line for each row
// in the chain's order: audit/tool_calls.jsonl for the `tool_call` rows (the
// tool calls' audit records) and audit/plan_transitions.jsonl for the
// `plan_transition` rows. A row's line is written after the commit that
// stored the row, never before: a commit that fails leaves no line, and
// every line is a record the store keeps.
//
// The store's connection slot runs the writer after each user that appended
// such rows (store.hpp, `after_use`), under the connection lock, so lines
// keep the order of the commits. The lines owed are the rows past the
// journal's mark (store/audit.hpp), read inside the transaction right
// before its commit (store/audit.hpp, read_rows_to_journal) and taken by
// the writer once that commit went through: a commit that fails, and rows
// rolled back before it, leave no line. A line that cannot be written (a
// full disk) stays owed and is tried again after the next commit of a row
// of its stream and at the next start.
//
// Each journal's position is the byte length through the line of its
// marked row, kept in memory and stored with the mark (with the next rows
// of its stream once the journal is store::kLinesPerMark lines past the
// stored mark, and at start-up). Lines are written at that
// position, whatever the file holds past it: a write that failed part way
// is cut off by the next one, and the first writer of a process cuts the
// journal to the stored position before anything else, so lines written
// after the mark was last stored, and a torn line or bytes a crash left,
// go before the rows past the mark get their lines: one line per row.
//
// Blocking file and store work under the connection lock: it runs where
// the commit ran (the store's users are on the blocking pool or, for one
// short write, an I/O thread; an append writes to the page cache without
// syncing the disk, as the commit does).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::daemon {

// Where the mirroring journals are.
struct ChainJournalPaths {
  std::filesystem::path tool_calls;
  std::filesystem::path plan_transitions;
};

// Writes the lines of the committed rows past each journal's mark (of the
// streams whose rows were appended since the last write, or of all of them
// when `all`), and moves the marks past them. A failure is printed once for
// each record whose line it leaves owed ("korvend audit write failed for
// {connector}:{tool}: {error}" for a tool call, "korvend plan transition
// audit write failed for {session}:{phase}: {error}" for a transition) and
// the first is returned; the lines stay owed. Call with the connection lock
// held and no transaction open.
Status write_owed_journal_lines(store::OpenStore& open, const ChainJournalPaths& paths,
                                bool all = false);

// The `after_use` of the store's connection slot.
std::function<void(store::OpenStore&)> chain_journal_writer(ChainJournalPaths paths);

// For start-up, before anything is served: cuts each journal to its
// stored position, writes the lines a stopped daemon left owed, and stores
// the marks with their positions.
Status write_owed_journal_lines_now(const store::Store& store, const ChainJournalPaths& paths);

// The line the writer makes of a chain row's payload by scanning it (the
// `tool_call` stream's when `tool_call`, else the `plan_transition`
// stream's), or nothing when the payload is not one the scan takes and the
// writer reads the record and writes it instead. A line it gives is that
// record's own journal line, byte for byte; a fuzz target holds it to that.
std::optional<std::string> scanned_journal_line(bool tool_call, std::string_view payload);

}  // namespace korvend::daemon
