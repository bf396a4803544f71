#include "daemon/src/audit/chain_journals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

// ---- the lines of the payloads this daemon writes, without reading them
//
// A chain row's payload is the compact text of a value with its keys sorted
// by bytes; its journal line is the record's compact text in declaration
// order. For a record whose fields are all plain (texts, integers,
// booleans, optional ones of those) and a payload that is exactly the text
// the writer gives such a record (the rows this daemon appends), the line
// is the payload's members in declaration order: a scan instead of reading
// the record and writing it again. The scan takes only what reading and
// writing would give back byte for byte: texts of printable ASCII without
// escapes, integers in their shortest form, true, false and null, no white
// space, no unknown or repeated key. Anything else gives nothing, and the
// record is read and written.

enum class TokenKind { kText, kInteger, kTrue, kFalse, kNull };

struct PlainMember {
  std::string_view key;
  std::string_view value;  // the token as the payload has it, a text with its quotes
  TokenKind kind;
};

// The most members a payload read by the scan may have.
constexpr std::size_t kMostPlainMembers = 32;

// The members of a compact object whose values are all plain tokens, or
// nothing.
std::optional<std::size_t> scan_plain_object(std::string_view text,
                                             std::array<PlainMember, kMostPlainMembers>& out) {
  std::size_t i = 0;
  auto at = [&text](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
  // A text of printable ASCII without quotes or escapes, from the quote at i.
  auto plain_text = [&]() -> std::optional<std::string_view> {
    const std::size_t start = i++;
    while (i < text.size() && text[i] != '"') {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
      ++i;
    }
    if (i == text.size()) return std::nullopt;
    ++i;
    return text.substr(start, i - start);
  };
  if (at(i++) != '{') return std::nullopt;
  std::size_t count = 0;
  if (at(i) == '}') return i + 1 == text.size() ? std::optional<std::size_t>(0) : std::nullopt;
  for (;;) {
    if (count == out.size() || at(i) != '"') return std::nullopt;
    std::optional<std::string_view> key = plain_text();
    if (!key || at(i++) != ':') return std::nullopt;
    PlainMember member{key->substr(1, key->size() - 2), {}, TokenKind::kNull};
    const std::size_t start = i;
    const char first = at(i);
    if (first == '"') {
      std::optional<std::string_view> value = plain_text();
      if (!value) return std::nullopt;
      member.value = *value;
      member.kind = TokenKind::kText;
    } else if (first == '-' || (first >= '0' && first <= '9')) {
      if (first == '-') ++i;
      const std::size_t digits = i;
      while (at(i) >= '0' && at(i) <= '9') ++i;
      // Shortest form only: no leading zero, no "-0" (it reads as 0).
      if (i == digits || (at(digits) == '0' && (i - digits > 1 || first == '-'))) {
        return std::nullopt;
      }
      member.value = text.substr(start, i - start);
      member.kind = TokenKind::kInteger;
    } else {
      for (auto [word, kind] : {std::pair{std::string_view("true"), TokenKind::kTrue},
                                {std::string_view("false"), TokenKind::kFalse},
                                {std::string_view("null"), TokenKind::kNull}}) {
        if (text.substr(start).starts_with(word)) {
          member.value = word;
          member.kind = kind;
          i += word.size();
          break;
        }
      }
      if (member.value.empty()) return std::nullopt;
    }
    out[count++] = member;
    const char next = at(i++);
    if (next == '}') return i == text.size() ? std::optional<std::size_t>(count) : std::nullopt;
    if (next != ',') return std::nullopt;
  }
}

template <class M>
constexpr bool kPlainType = std::is_same_v<M, std::string> || std::is_same_v<M, bool> ||
                            (std::is_integral_v<M> && !std::is_same_v<M, char> && sizeof(M) <= 8);

template <class M>
struct PlainField : std::bool_constant<kPlainType<M>> {};
template <class M>
struct PlainField<std::optional<M>> : std::bool_constant<kPlainType<M>> {};

template <class Record>
constexpr bool kPlainRecord = []<class... Ms>(const std::tuple<json::Field<Record, Ms>...>*) {
  return (PlainField<Ms>::value && ...);
}(static_cast<const std::remove_cvref_t<decltype(json::detail::kRecord<Record>.fields)>*>(nullptr));

// Whether the token reads as a value of M: the kind it needs and, for an
// integer, M's range.
template <class M>
bool reads_as(const PlainMember& member) {
  if constexpr (std::is_same_v<M, std::string>) {
    return member.kind == TokenKind::kText;
  } else if constexpr (std::is_same_v<M, bool>) {
    return member.kind == TokenKind::kTrue || member.kind == TokenKind::kFalse;
  } else {
    if (member.kind != TokenKind::kInteger) return false;
    M value{};
    const char* end = member.value.data() + member.value.size();
    auto [stop, error] = std::from_chars(member.value.data(), end, value);
    return error == std::errc() && stop == end;
  }
}

// Whether the writer writes a member the token reads as (the field's
// omission rule); nothing when the token does not read as M.
template <class Record, class M>
std::optional<bool> written_member(const json::Field<Record, M>& field, const PlainMember& member) {
  bool none_or_empty = false;
  bool none = false;
  if constexpr (json::detail::IsOptional<M>::value) {
    if (member.kind == TokenKind::kNull) {
      none = none_or_empty = true;
    } else if (!reads_as<typename M::value_type>(member)) {
      return std::nullopt;
    }
  } else {
    if (!reads_as<M>(member)) return std::nullopt;
    none_or_empty = member.value == "\"\"" || member.kind == TokenKind::kFalse;
  }
  if (field.omit == json::Omit::kWhenNone) return !none;
  if (field.omit == json::Omit::kWhenEmpty) return !none_or_empty;
  return true;
}

// The journal line of a payload this daemon wrote for a record of plain
// fields, or nothing (see above).
template <class Record>
std::optional<std::string> line_of_payload(std::string_view payload) {
  if constexpr (!kPlainRecord<Record>) {
    return std::nullopt;
  } else {
    constexpr auto& table = json::detail::kRecord<Record>;
    constexpr std::size_t n = table.names.size();
    std::array<PlainMember, kMostPlainMembers> members;
    std::optional<std::size_t> count = scan_plain_object(payload, members);
    if (!count) return std::nullopt;
    // Each member's field; an unknown or repeated key is left to the reader.
    std::array<const PlainMember*, n> of_field{};
    for (std::size_t m = 0; m < *count; ++m) {
      std::size_t index = 0;
      while (index < n && table.names[index] != members[m].key) ++index;
      if (index == n || of_field[index] != nullptr) return std::nullopt;
      of_field[index] = &members[m];
    }
    std::string line;
    line.reserve(payload.size() + 2);
    line.push_back('{');
    bool ok = true;
    json::detail::for_each_index<n>([&](auto i) {
      const auto& field = std::get<i>(table.fields);
      if (!ok) return;
      const PlainMember* member = of_field[i];
      if (member == nullptr) {
        // An absent field reads as the record's default; the scan writes
        // none, so only one the writer leaves out may be absent.
        static const Record defaults{};
        const auto& value = defaults.*(field.member);
        ok = json::detail::may_be_absent(field) &&
             ((field.omit == json::Omit::kWhenNone && json::detail::is_none_member(value)) ||
              (field.omit == json::Omit::kWhenEmpty && json::detail::is_empty_member(value)));
        return;
      }
      std::optional<bool> written = written_member(field, *member);
      if (!written) {
        ok = false;
        return;
      }
      if (!*written) return;
      if (line.size() > 1) line.push_back(',');
      line.push_back('"');
      line.append(field.name);
      line.append("\":");
      line.append(member->value);
    });
    if (!ok) return std::nullopt;
    line.append("}\n");
    return line;
  }
}

struct OwedLine {
  std::int64_t id = 0;
  std::string line;
  const std::string* payload = nullptr;  // the row's, for the failure's words
};

// The lines of the rows, in their order. A payload that does not read as a
// record (no daemon writes one) has no line to write: it is passed over.
template <class Record>
std::vector<OwedLine> owed_lines(const std::vector<store::JournalRow>& rows) {
  std::vector<OwedLine> owed;
  owed.reserve(rows.size());
  for (const store::JournalRow& row : rows) {
    std::optional<std::string> line = line_of_payload<Record>(row.payload_json);
    if (!line) {
      json::ReadResult<Record> record = json::read<Record>(row.payload_json);
      if (!record) continue;
      line = records::journal_line(*record);
    }
    owed.push_back({row.id, std::move(*line), &row.payload_json});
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
                                    const std::vector<OwedLine>& owed) {
  Result<std::vector<Record>> tail = records::read_journal_tail<Record>(journal, owed.size());
  if (!tail) return fail(std::move(tail.error()));
  std::vector<Record> records;
  records.reserve(owed.size());
  for (const OwedLine& line : owed) {
    json::ReadResult<Record> record = json::read<Record>(*line.payload);
    records.push_back(record ? std::move(*record) : Record{});
  }
  for (std::size_t written = std::min(tail->size(), owed.size()); written > 0; --written) {
    auto end = tail->end();
    if (std::equal(end - static_cast<std::ptrdiff_t>(written), end, records.begin())) {
      return written;
    }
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
    Result<std::vector<store::JournalRow>> rows =
        store::read_journal_rows_after(open, stream, through);
    if (!rows) return fail(std::move(rows.error()));
    std::vector<OwedLine> owed = owed_lines<Record>(*rows);
    Result<std::size_t> written = already_written<Record>(path, owed);
    if (!written) return fail(std::move(written.error()));
    if (*written > 0) through = owed[*written - 1].id;
    if (Status stored = store::store_journal_mark(open, stream, through, position); !stored) {
      return fail(std::move(stored.error()));
    }
  }
  store::MirroredJournal& journal = open.mirrored[std::string(stream)];
  journal.journaled_through = through;
  journal.journal_length = position;
  // A journal shorter than its stored position was cut by another hand:
  // where it stands now is stored after its owed lines.
  journal.lines_past_mark = mark->length && *mark->length != position ? store::kLinesPerMark : 0;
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
  // The rows read inside the transaction right before the last commit are
  // the rows owed when that commit went through and was the last one.
  std::optional<store::RowsAtCommit> at_commit = std::exchange(journal.at_commit, std::nullopt);
  const bool committed =
      at_commit && at_commit->commit == open.conn.commits() && at_commit->after == *through;
  // That commit stored the mark at the journal's line, before these rows.
  if (committed && at_commit->stores_mark) journal.lines_past_mark = 0;
  Result<std::vector<store::JournalRow>> rows =
      committed ? Result<std::vector<store::JournalRow>>(std::move(at_commit->rows))
                : store::read_journal_rows_after(open, stream, *through);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return started;
  std::vector<OwedLine> owed = owed_lines<Record>(*rows);
  Result<std::uint64_t> written = std::uint64_t{0};
  std::string lines;
  if (!started) {
    written = fail(started.error());
  } else {
    // The rows are stored; their lines are not yet.
    crash_point("audit.chained");
    for (const OwedLine& line : owed) lines += line.line;
    written = fs::write_journal_at(path, static_cast<std::uint64_t>(journal.journal_length), lines);
  }
  if (!written) {
    // A journal that stays unwritable prints each record's failure once.
    for (const OwedLine& line : owed) {
      if (line.id <= journal.failures_printed_through) continue;
      json::ReadResult<Record> record = json::read<Record>(*line.payload);
      if (!record) continue;
      std::string text = failure_line(*record, written.error());
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
    journal.failures_printed_through = std::max(journal.failures_printed_through, rows->back().id);
    return fail(std::move(written.error()));
  }
  // Lines that did not go where the journal's position said (the journal
  // was renamed away, or cut, by another hand) make the stored position
  // name another file's bytes: the next rows store where it stands now.
  const bool moved = *written != static_cast<std::uint64_t>(journal.journal_length) + lines.size();
  journal.journaled_through = rows->back().id;
  journal.journal_length = static_cast<std::int64_t>(*written);
  journal.lines_past_mark = moved
                                ? store::kLinesPerMark
                                : journal.lines_past_mark + static_cast<std::int64_t>(owed.size());
  // The lines are written; their mark is not stored yet.
  crash_point("audit.journaled");
  return {};
}

}  // namespace

std::optional<std::string> scanned_journal_line(bool tool_call, std::string_view payload) {
  return tool_call ? line_of_payload<records::ToolAuditRecord>(payload)
                   : line_of_payload<records::PlanTransition>(payload);
}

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
      if (!journal.journaled_through || journal.lines_past_mark == 0) continue;
      Status marked = store::store_journal_mark(open, stream, *journal.journaled_through,
                                                journal.journal_length);
      if (first) first = std::move(marked);
    }
    return first;
  });
}

}  // namespace korvend::daemon
