// The JSONL journals: appending one record as one line and reading a whole
// journal back in file order.
//
// A journal record type T has a json_record table and a `journal_json(const
// T&)` overload giving its line in declaration order (PlanTransition,
// ToolAuditRecord, ResearchRunRecord, SubagentRunRecord, EvalSuiteRunRecord).
//
// Appends to one path are serialised within the process and each line goes
// to the kernel in one write (fs::append_line). Reading takes UTF-8 text
// split at line feeds (a carriage return before one is dropped), skips blank
// lines, and reads each other line on its own: the first bad line fails the
// read with the JSON reader's error (positions name line 1). One exception
// keeps a crash from disabling the journal for good: a line that breaks off
// before its JSON value is complete is a torn append, wherever it stands
// (the writer died in the middle of it and later appends went on below it),
// and is skipped with a line on standard error. A torn line may end inside a
// multi-byte character; any other text that is not UTF-8 fails the read.
//
// The functions block; coroutines call them on the blocking pool. A cursor
// is used by one thread at a time and borrows the text it reads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/fs.hpp"
#include "base/src/json_record.hpp"
#include "base/src/json_writer.hpp"
#include "core/src/records/eval_run.hpp"
#include "core/src/records/plan_transition.hpp"
#include "core/src/records/research_run.hpp"
#include "core/src/records/subagent_run.hpp"
#include "core/src/records/tool_audit_record.hpp"

namespace korvend::records {

// The remaining text of a journal, read one record at a time.
class JournalCursor {
 public:
  // `check_utf8`: the text is not all UTF-8, so each line is checked on its
  // own (read_journal_text tells).
  explicit JournalCursor(std::string_view text, bool check_utf8 = false);

  // The next line that is not blank, or nullopt at the end. `cut_character`
  // tells that the line ends inside a multi-byte character (and is UTF-8
  // before it); a line that is not UTF-8 otherwise is an error.
  struct Line {
    std::string_view text;
    bool cut_character = false;
  };
  json::ReadResult<std::optional<Line>> next_line();

  // The parse errors of the lines skipped as torn appends so far.
  const std::vector<json::ReadError>& torn_lines() const { return torn_lines_; }
  void add_torn_line(json::ReadError error) { torn_lines_.push_back(std::move(error)); }

 private:
  fs::JournalLines lines_;
  std::size_t next_ = 0;
  bool check_utf8_ = false;
  std::vector<json::ReadError> torn_lines_;
};

// Whether a line whose reading failed with `error` is a torn append: a line
// cut short is a proper prefix of a complete value, so its reading can only
// fail by running out of text.
bool is_torn_append(const json::ReadError& error);

// The failure of a journal holding text that is not UTF-8.
json::ReadError not_utf8_error();

// The next record, nullopt at the end, or the error of the first bad line.
template <class T>
json::ReadResult<std::optional<T>> next_journal_record(JournalCursor& cursor) {
  for (;;) {
    json::ReadResult<std::optional<JournalCursor::Line>> line = cursor.next_line();
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return std::optional<T>();
    json::ReadResult<T> record = json::read<T>((*line)->text);
    if (record && !(*line)->cut_character) return std::optional<T>(std::move(*record));
    if (!record && is_torn_append(record.error())) {
      cursor.add_torn_line(std::move(record.error()));
      continue;
    }
    if ((*line)->cut_character) return std::unexpected(not_utf8_error());
    return std::unexpected(std::move(record.error()));
  }
}

json::ReadResult<std::optional<PlanTransition>> next_plan_transition(JournalCursor& cursor);
json::ReadResult<std::optional<ToolAuditRecord>> next_tool_audit_record(JournalCursor& cursor);
json::ReadResult<std::optional<ResearchRunRecord>> next_research_run_record(JournalCursor& cursor);
json::ReadResult<std::optional<SubagentRunRecord>> next_subagent_run_record(JournalCursor& cursor);
json::ReadResult<std::optional<EvalSuiteRunRecord>> next_eval_suite_run_record(
    JournalCursor& cursor);

// The record's line: compact JSON in declaration order and one line feed.
template <class T>
std::string journal_line(const T& record) {
  std::string line = json::compact(journal_json(record));
  line.push_back('\n');
  return line;
}

// Appends the record's line, creating the directory and the file (0600)
// when missing.
template <class T>
Status append_journal_record(const std::filesystem::path& path, const T& record) {
  return fs::append_line(path, journal_line(record));
}

// The journal's text for reading: nullopt when the file does not exist.
// Text that is not UTF-8 fails with "stream did not contain valid UTF-8",
// except where a line ends inside a multi-byte character: that is left for
// the reader to judge line by line (`check_utf8`).
struct JournalText {
  std::string text;
  bool check_utf8 = false;
};
Result<std::optional<JournalText>> read_journal_text(const std::filesystem::path& path);

// As read_journal_text, for the end of the journal only (fs::read_file_tail
// with `lines`): the text from a line start on, and whether that is the
// whole journal. The part before it is neither read nor checked.
struct JournalTailText {
  JournalText journal;
  bool whole = false;
};
Result<std::optional<JournalTailText>> read_journal_tail_text(const std::filesystem::path& path,
                                                              std::size_t lines);

// Reports each skipped torn line on standard error.
void report_torn_lines(const std::filesystem::path& path, const JournalCursor& cursor);

// Calls `take(T&&)` with every record left in the cursor, in order. Stops at
// the first failure.
template <class T, class Take>
Status take_journal_records(JournalCursor& cursor, Take&& take) {
  for (;;) {
    json::ReadResult<std::optional<T>> next = next_journal_record<T>(cursor);
    if (!next) return std::unexpected(next.error().to_error());
    if (!*next) return {};
    take(std::move(**next));
  }
}

// Calls `take(T&&)` with every record in file order; nothing when the file
// does not exist. Stops at the first failure.
template <class T, class Take>
Status for_each_journal_record(const std::filesystem::path& path, Take&& take) {
  Result<std::optional<JournalText>> text = read_journal_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return {};
  JournalCursor cursor((*text)->text, (*text)->check_utf8);
  if (Status taken = take_journal_records<T>(cursor, take); !taken) return taken;
  report_torn_lines(path, cursor);
  return {};
}

// The last `count` records in file order (fewer when the journal holds
// fewer; an empty list when it does not exist), reading the file from its
// end only as far as they need: a journal that grows for months costs a
// request no more than its last records. The lines before them are not
// read, so a bad line there fails nothing; a bad line among them fails the
// read as read_journal does.
template <class T>
Result<std::vector<T>> read_journal_tail(const std::filesystem::path& path, std::size_t count) {
  std::vector<T> records;
  if (count == 0) return records;
  // Blank and torn lines hold no record: read further back until enough
  // records are found or the whole journal was read.
  for (std::size_t lines = count;; lines *= 2) {
    Result<std::optional<JournalTailText>> tail = read_journal_tail_text(path, lines);
    if (!tail) return std::unexpected(std::move(tail.error()));
    if (!*tail) return records;
    records.clear();
    JournalCursor cursor((*tail)->journal.text, (*tail)->journal.check_utf8);
    Status taken =
        take_journal_records<T>(cursor, [&records](T&& r) { records.push_back(std::move(r)); });
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (records.size() >= count || (*tail)->whole) {
      report_torn_lines(path, cursor);
      break;
    }
  }
  if (records.size() > count) records.erase(records.begin(), records.end() - count);
  return records;
}

// Every record in file order; an empty list when the file does not exist.
template <class T>
Result<std::vector<T>> read_journal(const std::filesystem::path& path) {
  std::vector<T> records;
  Status read = for_each_journal_record<T>(
      path, [&records](T&& record) { records.push_back(std::move(record)); });
  if (!read) return std::unexpected(std::move(read.error()));
  return records;
}

}  // namespace korvend::records

// The journal records' readers are compiled once, in journal.cpp.
KORVEND_JSON_EXTERN_READER(korvend::records::PlanTransition);
KORVEND_JSON_EXTERN_READER(korvend::records::ToolAuditRecord);
KORVEND_JSON_EXTERN_READER(korvend::records::ResearchRunRecord);
KORVEND_JSON_EXTERN_READER(korvend::records::SubagentRunRecord);
KORVEND_JSON_EXTERN_READER(korvend::records::EvalSuiteRunRecord);
