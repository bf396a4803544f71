#include "daemon/src/store/audit.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "daemon/src/store/sqlite.hpp"

namespace korvend::store {

Result<AuditRow> map_audit_row(const Statement& row) { return read_row(row, kAuditColumns); }

Status append_audit_rows(const Store& store, std::span<AuditRow> rows,
                         const std::function<void(AuditRow&)>& seal) {
  return with_open_store(store,
                         [&](OpenStore& open) { return append_audit_rows(open, rows, seal); });
}

Status append_audit_rows(OpenStore& open, std::span<AuditRow> rows,
                         const std::function<void(AuditRow&)>& seal) {
  std::optional<Transaction> own;
  if (!open.conn.in_transaction()) {
    Result<Transaction> tx = Transaction::begin(open.conn);
    if (!tx) return fail(tx.error());
    own.emplace(std::move(*tx));
  }
  Result<Statement*> last =
      prepare_cached(open, "SELECT curr_hash FROM audit ORDER BY id DESC LIMIT 1");
  if (!last) return fail(last.error());
  Result<std::vector<std::string>> found =
      collect_rows(**last, [](const Statement& row) { return row.column_text(0); });
  if (!found) return fail(found.error());
  std::string prev_hash = found->empty() ? std::string() : std::move(found->front());

  Result<Statement*> insert =
      prepare_cached(open,
                     "INSERT INTO audit(stream, ts_ms, prev_hash, curr_hash, payload_json)\n"
                     "                 VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return fail(insert.error());
  for (AuditRow& row : rows) {
    row.prev_hash = std::move(prev_hash);
    seal(row);
    if (Status bound = (*insert)->bind_all(row.stream, row.ts_ms, row.prev_hash, row.curr_hash,
                                           row.payload_json);
        !bound) {
      return fail(bound.error());
    }
    if (Result<std::int64_t> inserted = (*insert)->execute(); !inserted) {
      return fail(inserted.error());
    }
    row.id = open.conn.last_insert_rowid();
    prev_hash = row.curr_hash;
    if (auto mirrored = open.mirrored.find(row.stream); mirrored != open.mirrored.end()) {
      mirrored->second.rows_appended = true;
    }
  }
  // A journal's mark goes with the rows of its stream, in their transaction,
  // once it is kLinesPerMark lines behind: a mark that lags only has the
  // next start write those lines again, the same bytes at the same place,
  // and every commit that stores it writes one more page to the log.
  for (auto& [stream, journal] : open.mirrored) {
    if (!journal.rows_appended || !journal.journaled_through ||
        journal.lines_past_mark < kLinesPerMark) {
      continue;
    }
    if (Status marked =
            store_journal_mark(open, stream, *journal.journaled_through, journal.journal_length);
        !marked) {
      return marked;
    }
  }
  return own ? own->commit() : Status();
}

std::optional<std::string_view> mirroring_journal(std::string_view stream) {
  if (stream == kToolCallStream) return kToolCallJournal;
  if (stream == kPlanTransitionStream) return kPlanTransitionJournal;
  return std::nullopt;
}

Result<JournalMark> read_journal_mark(OpenStore& open, std::string_view journal) {
  Result<Statement*> read = prepare_cached(
      open,
      "SELECT through_id, COALESCE(through_length, -1) FROM journal_marks WHERE journal = ?1");
  if (!read) return fail(read.error());
  if (Status bound = (*read)->bind_all(journal); !bound) return fail(bound.error());
  Result<std::vector<JournalMark>> found =
      collect_rows(**read, [](const Statement& row) -> Result<JournalMark> {
        Result<std::int64_t> through = row.column_integer(0);
        if (!through) return fail(through.error());
        Result<std::int64_t> length = row.column_integer(1);
        if (!length) return fail(length.error());
        if (*length < 0) return JournalMark{*through, std::nullopt};
        return JournalMark{*through, *length};
      });
  if (!found) return fail(found.error());
  return found->empty() ? JournalMark{} : found->front();
}

Status store_journal_mark(OpenStore& open, std::string_view stream, std::int64_t through_id,
                          std::int64_t length) {
  std::optional<std::string_view> journal = mirroring_journal(stream);
  if (!journal) return fail(fmt::format("no journal mirrors the audit stream {}", stream));
  // The schema gives each journal its row, so the mark is an update in place:
  // it changes the row's table page only, where a replace also deletes and
  // inserts the key's index entry, one more page in every commit's log. A
  // row missing all the same (taken out by hand) is inserted.
  Result<Statement*> update = prepare_cached(
      open, "UPDATE journal_marks SET through_id = ?2, through_length = ?3 WHERE journal = ?1");
  if (!update) return fail(update.error());
  if (Status bound = (*update)->bind_all(*journal, through_id, length); !bound) {
    return fail(bound.error());
  }
  Result<std::int64_t> updated = (*update)->execute();
  if (!updated) return fail(updated.error());
  if (*updated == 0) {
    Result<Statement*> insert = prepare_cached(open,
                                               "INSERT INTO journal_marks (journal, through_id, "
                                               "through_length) VALUES (?1, ?2, ?3)");
    if (!insert) return fail(insert.error());
    if (Status bound = (*insert)->bind_all(*journal, through_id, length); !bound) {
      return fail(bound.error());
    }
    if (Result<std::int64_t> inserted = (*insert)->execute(); !inserted) {
      return fail(inserted.error());
    }
  }
  MirroredJournal& mirrored = open.mirrored[std::string(stream)];
  if (open.conn.in_transaction()) {
    // Stored only if the transaction commits with it (read_rows_to_journal).
    mirrored.mark_in_transaction = JournalMark{through_id, length};
  } else {
    mirrored.lines_past_mark = 0;
  }
  return {};
}

Result<std::vector<JournalRow>> read_journal_rows_after(OpenStore& open, std::string_view stream,
                                                        std::int64_t after_id) {
  // `+stream` keeps SQLite off the stream's index, whose walk (every row of
  // the stream, then a sort) grows with the chain: the rows after the id
  // are read by their key, the rows of every stream appended since the
  // mark, whatever the chain's length.
  Result<Statement*> read = prepare_cached(
      open, "SELECT id, payload_json FROM audit WHERE id > ?1 AND +stream = ?2 ORDER BY id ASC");
  if (!read) return fail(read.error());
  if (Status bound = (*read)->bind_all(after_id, stream); !bound) return fail(bound.error());
  return collect_rows(**read, [](const Statement& row) -> Result<JournalRow> {
    Result<std::int64_t> id = row.column_integer(0);
    if (!id) return fail(id.error());
    Result<std::string> payload = row.column_text(1);
    if (!payload) return fail(payload.error());
    return JournalRow{*id, std::move(*payload)};
  });
}

void read_rows_to_journal(OpenStore& open) {
  for (auto& [stream, journal] : open.mirrored) {
    journal.at_commit.reset();
    // A mark stored in a transaction rolled back since is no longer held:
    // it is looked for in the store, not taken on trust.
    std::optional<JournalMark> marked = std::exchange(journal.mark_in_transaction, std::nullopt);
    // Only a journal whose writer knows where it stands is owed lines by
    // this process's commits.
    if (!journal.rows_appended || !journal.journaled_through) continue;
    Result<std::vector<JournalRow>> rows =
        read_journal_rows_after(open, stream, *journal.journaled_through);
    // Unread, they are read again after the commit.
    if (!rows) continue;
    RowsAtCommit at{open.conn.commits() + 1, *journal.journaled_through, std::move(*rows)};
    const JournalMark here{*journal.journaled_through, journal.journal_length};
    if (marked && *marked == here) {
      // Unread, the mark is taken as not stored, and stored again.
      Result<JournalMark> held = read_journal_mark(open, *mirroring_journal(stream));
      at.stores_mark = held && *held == here;
    }
    journal.at_commit = std::move(at);
  }
}

Result<std::vector<AuditRow>> read_audit_page(const Store& store, std::int64_t after_id,
                                              std::int64_t limit) {
  return with_reader(store, [after_id, limit](Connection& conn) {
    Result<Statement> stmt = conn.prepare(
        "SELECT id, stream, ts_ms, prev_hash, curr_hash, payload_json\n"
        "FROM audit WHERE id > ?1 ORDER BY id ASC LIMIT ?2");
    if (!stmt) return Result<std::vector<AuditRow>>(std::unexpect, stmt.error());
    if (Status bound = stmt->bind_all(after_id, limit); !bound) {
      return Result<std::vector<AuditRow>>(std::unexpect, bound.error());
    }
    return collect_rows(*stmt, map_audit_row);
  });
}

}  // namespace korvend::store
