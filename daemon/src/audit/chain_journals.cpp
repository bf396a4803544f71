#include "daemon/src/audit/chain_journals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/src/crash_point.hpp"
#include "base/src/fs.hpp"
#include "base/src/json_record.hpp"
#include "core/src/records/journal.hpp"
#include "core/src/records/plan_transition.hpp"
#include "core/src/records/tool_audit_record.hpp"
#include "daemon/src/store/audit.hpp"

namespace korvend::daemon {

namespace {

template <class Record>
struct OwedLine {
  std::int64_t id = 0;
  Record record;
};

// The records of the rows, in their order. A payload that does not read as
// a record (no daemon writes one) has no line to write: it is passed over.
template <class Record>
std::vector<OwedLine<Record>> owed_lines(const std::vector<store::AuditRow>& rows) {
  std::vector<OwedLine<Record>> owed;
  owed.reserve(rows.size());
  for (const store::AuditRow& row : rows) {
    json::ReadResult<Record> record = json::read<Record>(row.payload_json);
    if (!record) continue;
    owed.push_back({row.id, std::move(*record)});
  }
  return owed;
}

std::string failure_line(const records::ToolAuditRecord& record, const Error& error) {
  return fmt::format("korvend audit write failed for {}:{}: {}\n", record.connector_id,
                     record.tool_name, error.message());
}

std::string failure_line(const records::PlanTransition& transition, const Error& error) {
  return fmt::format("korvend plan transition audit write failed for {}:{}: {}\n",
                     transition.session_id, transition.phase, error.message());
}

// How many of `owed`, from the first, the journal's last lines already
// are (the longest run of its tail equal to a run of `owed` from the start).
template <class Record>
Result<std::size_t> already_written(const std::filesystem::path& journal,
                                    const std::vector<OwedLine<Record>>& owed) {
  Result<std::vector<Record>> tail = records::read_journal_tail<Record>(journal, owed.size());
  if (!tail) return fail(std::move(tail.error()));
  for (std::size_t written = std::min(tail->size(), owed.size()); written > 0; --written) {
    auto end = tail->end();
    bool same = std::equal(end - static_cast<std::ptrdiff_t>(written), end, owed.begin(),
                           [](const Record& line, const auto& row) { return line == row.record; });
    if (same) return written;
  }
  return std::size_t{0};
}

// The first writer of a process: reads the journal's mark and cuts the
// journal to its position, before anything else is written to it, whether
// lines are owed or not. A store made before positions were kept (or a new
// one) has none: the journal is taken as far as its last whole line, the
// lines of rows past the mark it already ends with (written before a stop
// that came before their mark was stored, as such stores kept their marks)
// are taken as written, and that position is stored at once, so that lines
// written after it are cut again at the next start rather than taken for
// lines of earlier rows.
template <class Record>
Status start_journal(store::OpenStore& open, std::string_view stream,
                     const std::filesystem::path& path) {
  Result<store::JournalMark> mark =
      store::read_journal_mark(open, *store::mirroring_journal(stream));
  if (!mark) return fail(std::move(mark.error()));
  std::optional<std::uint64_t> length;
  if (mark->length) length = static_cast<std::uint64_t>(*mark->length);
  Result<std::uint64_t> cut = fs::write_journal_at(path, length, {});
  if (!cut) return fail(std::move(cut.error()));
  const auto position = static_cast<std::int64_t>(*cut);
  std::int64_t through = mark->through_id;
  if (!mark->length) {
    Result<std::vector<store::AuditRow>> rows =
        store::read_stream_rows_after(open, stream, through);
    if (!rows) return fail(std::move(rows.error()));
    std::vector<OwedLine<Record>> owed = owed_lines<Record>(*rows);
    Result<std::size_t> written = already_written(path, owed);
    if (!written) return fail(std::move(written.error()));
    if (*written > 0) through = owed[*written - 1].id;
    if (Status stored = store::store_journal_mark(open, stream, through, position); !stored) {
      return fail(std::move(stored.error()));
    }
  }
  store::MirroredJournal& journal = open.mirrored[std::string(stream)];
  journal.journaled_through = through;
  journal.journal_length = position;
  journal.mark_stored = through;
  journal.length_stored = mark->length ? *mark->length : position;
  return {};
}

Result<std::int64_t> stored_mark(store::OpenStore& open, std::string_view stream) {
  Result<store::JournalMark> mark =
      store::read_journal_mark(open, *store::mirroring_journal(stream));
  if (!mark) return fail(std::move(mark.error()));
  return mark->through_id;
}

// The owed lines of one stream's journal, written at the journal's
// position: what the journal holds past it (lines written before a stop
// that came before their mark was stored, what a failed write or a crash
// left) is cut off first, so each row has one line.
template <class Record>
Status write_stream(store::OpenStore& open, std::string_view stream,
                    const std::filesystem::path& path) {
  store::MirroredJournal& journal = open.mirrored[std::string(stream)];
  journal.rows_appended = false;
  Status started;
  if (!journal.journaled_through) started = start_journal<Record>(open, stream, path);
  // Without a position (the start failed) the rows past the stored mark
  // are still said to be owed; the next writer starts again.
  Result<std::int64_t> through = journal.journaled_through
                                     ? Result<std::int64_t>(*journal.journaled_through)
                                     : stored_mark(open, stream);
  if (!through) {
    if (!started) return started;
    return fail(std::move(through.error()));
  }
  Result<std::vector<store::AuditRow>> rows = store::read_stream_rows_after(open, stream, *through);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return started;
  std::vector<OwedLine<Record>> owed = owed_lines<Record>(*rows);
  Result<std::uint64_t> written = std::uint64_t{0};
  if (!started) {
    written = fail(started.error());
  } else {
    // The rows are stored; their lines are not yet.
    crash_point("audit.chained");
    std::string lines;
    for (const OwedLine<Record>& line : owed) lines += records::journal_line(line.record);
    written = fs::write_journal_at(path, static_cast<std::uint64_t>(journal.journal_length), lines);
  }
  if (!written) {
    // A journal that stays unwritable prints each record's failure once.
    for (const OwedLine<Record>& line : owed) {
      if (line.id <= journal.failures_printed_through) continue;
      std::string text = failure_line(line.record, written.error());
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
    journal.failures_printed_through = std::max(journal.failures_printed_through, rows->back().id);
    return fail(std::move(written.error()));
  }
  journal.journaled_through = rows->back().id;
  journal.journal_length = static_cast<std::int64_t>(*written);
  // The lines are written; their mark is not stored yet.
  crash_point("audit.journaled");
  return {};
}

}  // namespace

Status write_owed_journal_lines(store::OpenStore& open, const ChainJournalPaths& paths, bool all) {
  Status first;
  auto owes = [&open, all](std::string_view stream) {
    auto journal = open.mirrored.find(stream);
    return all || (journal != open.mirrored.end() && journal->second.rows_appended);
  };
  if (owes(store::kToolCallStream)) {
    first = write_stream<records::ToolAuditRecord>(open, store::kToolCallStream, paths.tool_calls);
  }
  if (owes(store::kPlanTransitionStream)) {
    Status written = write_stream<records::PlanTransition>(open, store::kPlanTransitionStream,
                                                           paths.plan_transitions);
    if (first) first = std::move(written);
  }
  return first;
}

std::function<void(store::OpenStore&)> chain_journal_writer(ChainJournalPaths paths) {
  return [paths = std::move(paths)](store::OpenStore& open) {
    // A failure was printed; the lines are tried again after the next row.
    (void)write_owed_journal_lines(open, paths);
  };
}

Status write_owed_journal_lines_now(const store::Store& store, const ChainJournalPaths& paths) {
  return store::with_open_store(store, [&paths](store::OpenStore& open) -> Status {
    Status first = write_owed_journal_lines(open, paths, /*all=*/true);
    for (auto& [stream, journal] : open.mirrored) {
      if (!journal.journaled_through || (*journal.journaled_through == journal.mark_stored &&
                                         journal.journal_length == journal.length_stored)) {
        continue;
      }
      Status marked = store::store_journal_mark(open, stream, *journal.journaled_through,
                                                journal.journal_length);
      if (first) first = std::move(marked);
    }
    return first;
  });
}

}  // namespace korvend::daemon
