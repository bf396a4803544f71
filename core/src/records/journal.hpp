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
// keeps a torn append from disabling the journal for good: a final line
// without a line end that breaks off before its JSON is complete is skipped
// with a line on standard error.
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
  explicit JournalCursor(std::string_view text);

  // The next line that is not blank, or nullopt at the end. `unterminated`
  // tells whether it is the final line and has no line end.
  struct Line {
    std::string_view text;
    bool unterminated = false;
  };
  std::optional<Line> next_line();

  // Set when the final line was skipped as a torn append; its parse error.
  const std::optional<json::ReadError>& torn_tail() const { return torn_tail_; }
  void set_torn_tail(json::ReadError error) { torn_tail_ = std::move(error); }

 private:
  fs::JournalLines lines_;
  std::size_t next_ = 0;
  std::optional<json::ReadError> torn_tail_;
};

// Whether a failed read of `line` is a torn append: the line is the final,
// unterminated one and the text ends before its value is complete.
bool is_torn_append(const JournalCursor::Line& line, const json::ReadError& error);

// The next record, nullopt at the end, or the error of the first bad line.
template <class T>
json::ReadResult<std::optional<T>> next_journal_record(JournalCursor& cursor) {
  while (std::optional<JournalCursor::Line> line = cursor.next_line()) {
    json::ReadResult<T> record = json::read<T>(line->text);
    if (record) return std::optional<T>(std::move(*record));
    if (is_torn_append(*line, record.error())) {
      cursor.set_torn_tail(std::move(record.error()));
      break;
    }
    return std::unexpected(std::move(record.error()));
  }
  return std::optional<T>();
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

// Appends the record's line, creating the directory and the file (0666
// before umask) when missing.
template <class T>
Status append_journal_record(const std::filesystem::path& path, const T& record) {
  return fs::append_line(path, journal_line(record));
}

// The journal's text for reading: nullopt when the file does not exist.
// Text that is not UTF-8 fails with "stream did not contain valid UTF-8",
// except in a final line without a line end, which is left for the reader
// to judge (`tail_not_utf8`).
struct JournalText {
  std::string text;
  bool tail_not_utf8 = false;
};
Result<std::optional<JournalText>> read_journal_text(const std::filesystem::path& path);

// Reports a skipped torn last line on standard error.
void report_torn_tail(const std::filesystem::path& path, const json::ReadError& error);

// Every record in file order; an empty list when the file does not exist.
template <class T>
Result<std::vector<T>> read_journal(const std::filesystem::path& path) {
  Result<std::optional<JournalText>> text = read_journal_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<T> records;
  if (!*text) return records;
  JournalCursor cursor((*text)->text);
  for (;;) {
    json::ReadResult<std::optional<T>> next = next_journal_record<T>(cursor);
    if (!next) return std::unexpected(next.error().to_error());
    if (!*next) break;
    records.push_back(std::move(**next));
  }
  if (cursor.torn_tail()) {
    report_torn_tail(path, *cursor.torn_tail());
  } else if ((*text)->tail_not_utf8) {
    return fail("stream did not contain valid UTF-8");
  }
  return records;
}

}  // namespace korvend::records

// The journal records' readers are compiled once, in journal.cpp.
KORVEND_JSON_EXTERN_READER(korvend::records::PlanTransition);
KORVEND_JSON_EXTERN_READER(korvend::records::ToolAuditRecord);
KORVEND_JSON_EXTERN_READER(korvend::records::ResearchRunRecord);
KORVEND_JSON_EXTERN_READER(korvend::records::SubagentRunRecord);
KORVEND_JSON_EXTERN_READER(korvend::records::EvalSuiteRunRecord);
