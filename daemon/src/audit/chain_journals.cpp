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

// How many of the owed lines, from the first, the journal already ends
// with: lines written after the mark was last stored, before a stop.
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

std::string failure_line(const records::ToolAuditRecord& record, const Error& error) {
  return fmt::format("korvend audit write failed for {}:{}: {}\n", record.connector_id,
                     record.tool_name, error.message());
}

std::string failure_line(const records::PlanTransition& transition, const Error& error) {
  return fmt::format("korvend plan transition audit write failed for {}:{}: {}\n",
                     transition.session_id, transition.phase, error.message());
}

// The owed lines of one stream's journal.
template <class Record>
Status write_stream(store::OpenStore& open, std::string_view stream,
                    const std::filesystem::path& path) {
  store::MirroredJournal& journal = open.mirrored[std::string(stream)];
  journal.rows_appended = false;
  const bool first = !journal.journaled_through;
  if (first) {
    std::optional<std::string_view> name = store::mirroring_journal(stream);
    Result<std::int64_t> mark = store::read_journal_mark(open, name ? *name : stream);
    if (!mark) return fail(std::move(mark.error()));
    journal.journaled_through = *mark;
    journal.mark_stored = *mark;
  }
  Result<std::vector<store::AuditRow>> rows =
      store::read_stream_rows_after(open, stream, *journal.journaled_through);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return {};
  // The rows are stored; their lines are not yet.
  crash_point("audit.chained");
  std::vector<OwedLine<Record>> owed = owed_lines<Record>(*rows);
  std::size_t skip = 0;
  Status appended;
  if (first) {
    Result<std::size_t> written = already_written(path, owed);
    if (written) {
      skip = *written;
    } else {
      appended = fail(std::move(written.error()));
    }
  }
  if (appended) {
    std::string lines;
    for (std::size_t i = skip; i < owed.size(); ++i) {
      lines += records::journal_line(owed[i].record);
    }
    if (!lines.empty()) appended = fs::append_line(path, lines);
  }
  if (!appended) {
    // A journal that stays unwritable prints each record's failure once.
    for (std::size_t i = skip; i < owed.size(); ++i) {
      if (owed[i].id <= journal.failures_printed_through) continue;
      std::string text = failure_line(owed[i].record, appended.error());
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
    journal.failures_printed_through = std::max(journal.failures_printed_through, rows->back().id);
    return appended;
  }
  journal.journaled_through = rows->back().id;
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
      if (!journal.journaled_through || *journal.journaled_through == journal.mark_stored) {
        continue;
      }
      Status marked = store::store_journal_mark(open, stream, *journal.journaled_through);
      if (first) first = std::move(marked);
    }
    return first;
  });
}

}  // namespace korvend::daemon
