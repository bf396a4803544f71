#include "core/src/records/journal.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "base/src/text.hpp"

namespace korvend::records {

JournalCursor::JournalCursor(std::string_view text) : lines_(fs::read_lines_for_journal(text)) {}

std::optional<JournalCursor::Line> JournalCursor::next_line() {
  while (next_ < lines_.lines.size()) {
    std::size_t index = next_++;
    std::string_view line = lines_.lines[index];
    if (text::trim(line).empty()) continue;
    return Line{line, lines_.last_line_unterminated && index + 1 == lines_.lines.size()};
  }
  return std::nullopt;
}

bool is_torn_append(const JournalCursor::Line& line, const json::ReadError& error) {
  // A line cut short is a proper prefix of a complete value, so its reading
  // can only fail by running out of text; any other failure is a bad line.
  return line.unterminated && error.is_syntax() &&
         std::string_view(error.message()).starts_with("EOF while parsing");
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

Result<std::optional<JournalText>> read_journal_text(const std::filesystem::path& path) {
  Result<std::string> bytes = fs::read_file_bytes(path);
  if (!bytes) {
    std::error_code ec;
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) {
      return std::nullopt;
    }
    return std::unexpected(std::move(bytes.error()));
  }
  JournalText out{std::move(*bytes), false};
  if (text::is_valid_utf8(out.text)) return out;
  // A writer cut off inside a multi-byte character leaves bad UTF-8 only in
  // the final, unterminated line.
  std::size_t last_line_end = out.text.rfind('\n');
  std::size_t tail_start = last_line_end == std::string::npos ? 0 : last_line_end + 1;
  if (tail_start < out.text.size() &&
      text::is_valid_utf8(std::string_view(out.text).substr(0, tail_start))) {
    out.tail_not_utf8 = true;
    return out;
  }
  return fail("stream did not contain valid UTF-8");
}

void report_torn_tail(const std::filesystem::path& path, const json::ReadError& error) {
  std::string line = fmt::format("korvend journal {}: skipped an unfinished last line: {}\n",
                                 path.string(), error.text());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace korvend::records

KORVEND_JSON_INSTANTIATE_READER(korvend::records::PlanTransition);
KORVEND_JSON_INSTANTIATE_READER(korvend::records::ToolAuditRecord);
KORVEND_JSON_INSTANTIATE_READER(korvend::records::ResearchRunRecord);
KORVEND_JSON_INSTANTIATE_READER(korvend::records::SubagentRunRecord);
KORVEND_JSON_INSTANTIATE_READER(korvend::records::EvalSuiteRunRecord);
