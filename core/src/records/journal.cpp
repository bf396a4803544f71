/*
 * Turns the bytes of a journal file into lines that the record readers can take, and tells a line
 * cut off by a dying writer from real damage. File text is first checked as a whole; only if some
 * line ends in a cut character is the cursor told to check each line again. The cursor then hands
 * out lines, and next_journal_record in the header decides between a record, a torn line and an
 * error. Torn lines gather in the cursor until report_torn_lines prints them.
 */
#include "core/src/records/journal.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "base/src/text.hpp"

namespace korvend::records {

namespace {

// True when the text is UTF-8 up to a multi-byte character cut short at its
// very end, as a writer that died in the middle of the character leaves it.
bool ends_in_cut_character(std::string_view bytes) {
  // Steps over whole characters; the first one that does not decode settles the answer.
  while (!bytes.empty()) {
    text::Decoded d = text::decode_utf8(bytes);
    if (!d.valid) {
      auto lead = static_cast<unsigned char>(bytes.front());
      // Bytes 0xC2 to 0xF4 are those that can start a multi-byte character in UTF-8, and the bad
      // piece must reach the end of the text. A lone 0x80 at the end is no lead byte, so it gives
      // false, as does a broken character with more text after it.
      return lead >= 0xC2 && lead <= 0xF4 && d.length == bytes.size();
    }
    bytes.remove_prefix(d.length);
  }
  return false;
}

}  // namespace

JournalCursor::JournalCursor(std::string_view text, bool check_utf8)
    : lines_(fs::read_lines_for_journal(text)), check_utf8_(check_utf8) {}

json::ReadResult<std::optional<JournalCursor::Line>> JournalCursor::next_line() {
  while (next_ < lines_.lines.size()) {
    std::string_view line = lines_.lines[next_++];
    if (text::trim(line).empty()) continue;
    // Text already found to be UTF-8 as a whole skips the check for each line.
    if (!check_utf8_ || text::is_valid_utf8(line)) return Line{line, false};
    if (!ends_in_cut_character(line)) return std::unexpected(not_utf8_error());
    // The flag alone does not make the line torn: its JSON must also run out of text, or
    // next_journal_record fails the read.
    return Line{line, true};
  }
  return std::nullopt;
}

// Relies on the wording of the reader's message. If that prefix changed, a torn line would count
// as a bad one and fail the whole journal.
bool is_torn_append(const json::ReadError& error) {
  return error.is_syntax() && std::string_view(error.message()).starts_with("EOF while parsing");
}

json::ReadError not_utf8_error() {
  return json::ReadError::data("stream did not contain valid UTF-8");
}

json::ReadResult<std::optional<PlanTransition>> next_plan_transition(JournalCursor& cursor) {
  return next_journal_record<PlanTransition>(cursor);
}

json::ReadResult<std::optional<ToolAuditRecord>> next_tool_audit_record(JournalCursor& cursor) {
  return next_journal_record<ToolAuditRecord>(cursor);
}

json::ReadResult<std::optional<ResearchRunRecord>> next_research_run_record(JournalCursor& cursor) {
  return next_journal_record<ResearchRunRecord>(cursor);
}

json::ReadResult<std::optional<SubagentRunRecord>> next_subagent_run_record(JournalCursor& cursor) {
  return next_journal_record<SubagentRunRecord>(cursor);
}

json::ReadResult<std::optional<EvalSuiteRunRecord>> next_eval_suite_run_record(
    JournalCursor& cursor) {
  return next_journal_record<EvalSuiteRunRecord>(cursor);
}

namespace {

// The text as the journal reader takes it (see read_journal_text).
Result<JournalText> journal_text(std::string bytes) {
  JournalText out{std::move(bytes), false};
  if (text::is_valid_utf8(out.text)) return out;
  // A writer cut off inside a multi-byte character leaves bad UTF-8 at the
  // end of a line; the reader accepts that only in a torn line.
  for (std::string_view line : fs::read_lines_for_journal(out.text).lines) {
    // One bad line fails the whole text here, before any record is handed out.
    if (!text::is_valid_utf8(line) && !ends_in_cut_character(line)) {
      return fail(not_utf8_error().message());
    }
  }
  out.check_utf8 = true;
  return out;
}

}  // namespace

Result<std::optional<JournalText>> read_journal_text(const std::filesystem::path& path) {
  Result<std::string> bytes = fs::read_file_bytes(path);
  if (!bytes) {
    std::error_code ec;
    // Asked only after the read has failed, so an existing file costs no extra lookup. The
    // error_code overload does not throw, and any state other than not_found, such as a refused
    // lookup, returns the read's own error.
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) {
      return std::nullopt;
    }
    return std::unexpected(std::move(bytes.error()));
  }
  Result<JournalText> text = journal_text(std::move(*bytes));
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

Result<std::optional<JournalTailText>> read_journal_tail_text(const std::filesystem::path& path,
                                                              std::size_t lines) {
  Result<std::optional<fs::FileTail>> tail = fs::read_file_tail(path, lines);
  if (!tail) return std::unexpected(std::move(tail.error()));
  if (!*tail) return std::nullopt;
  Result<JournalText> text = journal_text(std::move((*tail)->text));
  if (!text) return std::unexpected(std::move(text.error()));
  // Only the text was moved out of the tail, so `whole` can still be read. read_journal_tail needs
  // it to stop asking for more lines.
  return JournalTailText{std::move(*text), (*tail)->whole};
}

void report_torn_lines(const std::filesystem::path& path, const JournalCursor& cursor) {
  for (const json::ReadError& error : cursor.torn_lines()) {
    std::string line = fmt::format("korvend journal {}: skipped an unfinished last line: {}\n",
                                   path.string(), error.text());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace korvend::records

// These pair with the extern declarations at the end of the header; a new journal record type
// needs an entry in both places.
KORVEND_JSON_INSTANTIATE_READER(korvend::records::PlanTransition);
KORVEND_JSON_INSTANTIATE_READER(korvend::records::ToolAuditRecord);
KORVEND_JSON_INSTANTIATE_READER(korvend::records::ResearchRunRecord);
KORVEND_JSON_INSTANTIATE_READER(korvend::records::SubagentRunRecord);
KORVEND_JSON_INSTANTIATE_READER(korvend::records::EvalSuiteRunRecord);
