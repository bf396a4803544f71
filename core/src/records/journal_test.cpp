/*
 * Runs the journal functions against real files in a temporary directory and compares bytes,
 * records and error texts exactly. Most tests put chosen bytes on disk through the fixture's
 * write, read them back and compare tool names in order, so a lost, doubled or reordered line
 * shows. Three outcomes are told apart: blank lines vanish, a line that breaks off before its JSON
 * value is complete is skipped with a note on stderr, and a line that is wrong in another way
 * fails the read.
 */
#include "core/src/records/journal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace korvend::records {
namespace {

namespace stdfs = std::filesystem;

class JournalTest : public ::testing::Test {
 protected:
  // Puts exactly these bytes at one fixed path; truncation makes a later call in the same test
  // replace the earlier journal. The stream is a temporary, so it is flushed and closed at the end
  // of its statement, before the path reaches a reader.
  stdfs::path write(const std::string& bytes) {
    stdfs::path path = dir_ / "audit" / "tool_calls.jsonl";
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  // Gives the raw bytes, since binary mode leaves line ends alone. A file that cannot be opened
  // gives an empty string, the same as an empty file.
  static std::string slurp(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Must stay above dir_, whose initialiser calls tmp_.path(); members are built in declaration
  // order.
  korvend::testing::TempDir tmp_;
  stdfs::path dir_ = tmp_.path();
};

// An allowed call with a result digest and no deny reason; tests change what they need from there.
// The designated initialisers must keep the order of the struct's members.
ToolAuditRecord audit_record(std::int64_t ts, std::string tool) {
  return ToolAuditRecord{.timestamp_ms = ts,
                         .session_id = "s1",
                         .connector_id = "builtin",
                         .tool_name = std::move(tool),
                         .source = "chat",
                         .decision = "allow",
                         .deny_reason = std::nullopt,
                         .result_status = "ok",
                         .args_digest = "sha256:aa",
                         .result_digest = "sha256:bb"};
}

// Leaves out both optional keys, deny_reason and result_digest. It is 153 bytes long, which a
// column number in FirstBadLineFailsTheRead depends on.
constexpr char kLineA[] =
    R"({"timestamp_ms":1,"session_id":"s1","connector_id":"c","tool_name":"a","source":"chat",)"
    R"("decision":"allow","result_status":"ok","args_digest":"sha256:01"})";
// Has a deny reason and an explicit null for result_digest, so it covers the null form of an
// absent value where kLineA covers the missing key.
constexpr char kLineB[] =
    R"({"timestamp_ms":2,"session_id":"s1","connector_id":"c","tool_name":"b","source":"chat",)"
    R"("decision":"deny_kill_switch","deny_reason":"kill_switch_engaged",)"
    R"("result_status":"denied","args_digest":"sha256:02","result_digest":null})";

std::vector<std::string> tool_names(const std::vector<ToolAuditRecord>& records) {
  std::vector<std::string> out;
  for (const ToolAuditRecord& r : records) out.push_back(r.tool_name);
  return out;
}

TEST_F(JournalTest, AppendWritesOneCompactLineInDeclarationOrder) {
  stdfs::path path = dir_ / "not" / "yet" / "tool_calls.jsonl";
  ToolAuditRecord first = audit_record(1700000000000, "quote");
  ToolAuditRecord second = audit_record(-5, "orders");
  second.decision = "deny";
  second.deny_reason = "connector_not_found";
  second.result_digest.reset();
  ASSERT_TRUE(append_journal_record(path, first));
  ASSERT_TRUE(append_journal_record(path, second));
  EXPECT_EQ(slurp(path),
            R"({"timestamp_ms":1700000000000,"session_id":"s1","connector_id":"builtin",)"
            R"("tool_name":"quote","source":"chat","decision":"allow","result_status":"ok",)"
            R"("args_digest":"sha256:aa","result_digest":"sha256:bb"})"
            "\n"
            R"({"timestamp_ms":-5,"session_id":"s1","connector_id":"builtin","tool_name":"orders",)"
            R"("source":"chat","decision":"deny","deny_reason":"connector_not_found",)"
            R"("result_status":"ok","args_digest":"sha256:aa"})"
            "\n");
  Result<std::vector<ToolAuditRecord>> back = read_journal<ToolAuditRecord>(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, (std::vector<ToolAuditRecord>{first, second}));
  // The same record as a dynamic value: keys sorted, absent keys still left out.
  EXPECT_EQ(json::compact(tool_audit_record_to_json(second)),
            R"({"args_digest":"sha256:aa","connector_id":"builtin","decision":"deny",)"
            R"("deny_reason":"connector_not_found","result_status":"ok","session_id":"s1",)"
            R"("source":"chat","timestamp_ms":-5,"tool_name":"orders"})");
}

TEST_F(JournalTest, ConcurrentAppendsKeepWholeLines) {
  stdfs::path path = dir_ / "audit" / "tool_calls.jsonl";
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // path is shared by reference, which holds because the threads are joined before it goes out
    // of scope; t is copied because the loop changes it. A failed assertion inside leaves only
    // this thread's lambda.
    writers.emplace_back([&path, t] {
      for (int i = 0; i < 50; ++i) {
        // Long lines, so a split write would show.
        ToolAuditRecord r = audit_record(t * 1000 + i, std::string(70000, 'a' + t));
        ASSERT_TRUE(append_journal_record(path, r));
      }
    });
  }
  for (std::thread& w : writers) w.join();
  Result<std::vector<ToolAuditRecord>> back = read_journal<ToolAuditRecord>(path);
  ASSERT_TRUE(back) << back.error().message();
  // 4 threads times 50 records. Mixed-up lines would fail the read or, if skipped as torn, lower
  // the count, as a lost append would.
  EXPECT_EQ(back->size(), 200u);
}

// Each case must read without error. Blank covers more than spaces: tabs, a lone carriage return
// and the no-break space (C2 A0) count too. In the array form the values stand in declaration
// order, with null seventh for deny_reason, and the trailing result_digest may be left off, so
// nine values are enough.
TEST_F(JournalTest, ReadingRules) {
  const struct {
    std::string name;
    std::string bytes;
    std::vector<std::string> tools;  // of the records read
  } cases[] = {
      {"empty file", "", {}},
      {"blank lines only", "  \n\t\r\n\r\n\n \xC2\xA0\n", {}},
      {"LF lines", std::string(kLineA) + "\n" + kLineB + "\n", {"a", "b"}},
      {"CRLF lines", std::string(kLineA) + "\r\n" + kLineB + "\r\n", {"a", "b"}},
      {"blank lines between",
       "\n" + std::string(kLineA) + "\n \n\r\n" + kLineB + "\n\n",
       {"a", "b"}},
      {"last line without line end", std::string(kLineA) + "\n" + kLineB, {"a", "b"}},
      {"array form",
       R"([3,"s","c","t","chat","allow",null,"ok","sha256:03"])"
       "\n",
       {"t"}},
      {"unknown keys skipped",
       R"({"later":{"x":[1]},"timestamp_ms":1,"session_id":"s","connector_id":"c","tool_name":"u",)"
       R"("source":"chat","decision":"allow","result_status":"ok","args_digest":"d"})"
       "\n",
       {"u"}},
  };
  for (const auto& c : cases) {
    Result<std::vector<ToolAuditRecord>> records = read_journal<ToolAuditRecord>(write(c.bytes));
    ASSERT_TRUE(records) << c.name << ": " << records.error().message();
    EXPECT_EQ(tool_names(*records), c.tools) << c.name;
  }
  Result<std::vector<ToolAuditRecord>> missing =
      read_journal<ToolAuditRecord>(dir_ / "nowhere" / "tool_calls.jsonl");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  Result<std::vector<ToolAuditRecord>> optional_keys =
      read_journal<ToolAuditRecord>(write(std::string(kLineA) + "\n" + kLineB + "\n"));
  ASSERT_TRUE(optional_keys);
  EXPECT_EQ((*optional_keys)[0].deny_reason, std::nullopt);
  EXPECT_EQ((*optional_keys)[0].result_digest, std::nullopt);
  EXPECT_EQ((*optional_keys)[1].deny_reason, "kill_switch_engaged");
  EXPECT_EQ((*optional_keys)[1].result_digest, std::nullopt);
}

// The tail of a journal is the end of what the whole read gives, for every
// layout of the reading rules and any count.
TEST_F(JournalTest, TailReadsTheLastRecordsAsTheWholeReadHasThem) {
  const std::string a(kLineA), b(kLineB);
  const std::string layouts[] = {
      "",
      "\n\n \n",
      a + "\n",
      a + "\n" + b + "\n",
      a + "\r\n" + b + "\r\n" + a,
      "\n" + a + "\n \n\r\n" + b + "\n\n\n\n",
      a + "\n" + b + "\n" + R"({"timestamp_ms":3,"session_id":"s1","conn)",  // torn last line
  };
  for (const std::string& bytes : layouts) {
    stdfs::path path = write(bytes);
    Result<std::vector<ToolAuditRecord>> whole = read_journal<ToolAuditRecord>(path);
    ASSERT_TRUE(whole);
    for (std::size_t count : {0u, 1u, 2u, 5u}) {
      Result<std::vector<ToolAuditRecord>> tail = read_journal_tail<ToolAuditRecord>(path, count);
      ASSERT_TRUE(tail) << tail.error().message();
      std::vector<std::string> expected = tool_names(*whole);
      // Keeps the last count names: with a and b read, a count of 1 leaves b, 0 leaves nothing and
      // 5 leaves both. In the torn layout the tail for 1 is still b, so the skipped line must not
      // use up a place.
      if (expected.size() > count) expected.erase(expected.begin(), expected.end() - count);
      EXPECT_EQ(tool_names(*tail), expected) << bytes << " count " << count;
    }
  }
  Result<std::vector<ToolAuditRecord>> missing =
      read_journal_tail<ToolAuditRecord>(dir_ / "nowhere.jsonl", 3);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

// A long journal is read from its end only: a bad line far before the last
// records (which fails the whole read) is never reached, lines cut by the
// read's blocks come out whole, and blank lines between the last records
// make the read go further back.
TEST_F(JournalTest, TailOfALongJournalReadsOnlyItsEnd) {
  std::string bytes = "not json at all\n";
  for (int i = 0; i < 4000; ++i) {
    // Multi-byte characters, so the blocks also cut inside characters.
    bytes += journal_line(audit_record(i, fmt::format("t\u00e9\u4e2d{}", i)));
    if (i > 3900) bytes += "\n\n\n";
  }
  stdfs::path path = write(bytes);
  // Shows that the first line really is bad; without this the tail's success would prove nothing
  // about where it stops reading.
  EXPECT_FALSE(read_journal<ToolAuditRecord>(path));
  Result<std::vector<ToolAuditRecord>> tail = read_journal_tail<ToolAuditRecord>(path, 500);
  ASSERT_TRUE(tail) << tail.error().message();
  ASSERT_EQ(tail->size(), 500u);
  // Timestamps run from 0 to 3999, so the last 500 start at 4000 - 500 = 3500 and come oldest
  // first.
  for (std::size_t i = 0; i < tail->size(); ++i) {
    EXPECT_EQ((*tail)[i].timestamp_ms, static_cast<std::int64_t>(3500 + i));
    EXPECT_EQ((*tail)[i].tool_name, fmt::format("t\u00e9\u4e2d{}", 3500 + i));
  }
  // Asking for more than the good records reaches the bad line.
  EXPECT_FALSE(read_journal_tail<ToolAuditRecord>(path, 4001));
}

// Columns count from 1, and the line number is 1 even when the bad line stands second, because
// positions are relative to the line being parsed. Two objects on one line fail at column 154
// since the first takes 153 bytes. In the duplicate key case, column 32 is the end of the second
// key. Invalid UTF-8 is reported without a position.
TEST_F(JournalTest, FirstBadLineFailsTheRead) {
  // The enclosing object takes one level, so the limit is hit at the 128th bracket: the nine bytes
  // of {"later": plus 128 give column 137.
  std::string deep = std::string(129, '[') + std::string(129, ']');
  const struct {
    std::string name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"missing field",
       R"({"timestamp_ms":1,"session_id":"s","connector_id":"c","tool_name":"t","source":"x",)"
       R"("decision":"allow","result_status":"ok"})"
       "\n" +
           std::string(kLineA) + "\n",
       "missing field `args_digest` at line 1 column 123"},
      {"bad line in the middle", std::string(kLineA) + "\n{\"timestamp_ms\":1 2}\n" + kLineB + "\n",
       "expected `,` or `}` at line 1 column 19"},
      {"two objects on a line", std::string(kLineA) + kLineA + "\n",
       "trailing characters at line 1 column 154"},
      {"empty array", "[]\n",
       "invalid length 0, expected struct ToolAuditRecord with 10 elements "
       "at line 1 column 2"},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kLineA) + "\n",
       "expected value at line 1 column 1"},
      {"duplicate key",
       R"({"timestamp_ms":1,"timestamp_ms":2})"
       "\n",
       "duplicate field `timestamp_ms` at line 1 column 32"},
      {"too deep", R"({"later":)" + deep + "}\n", "recursion limit exceeded at line 1 column 137"},
      // A complete line without a line end is not a torn append.
      {"complete bad last line", std::string(kLineA) + "\n{\"timestamp_ms\":1}",
       "missing field `session_id` at line 1 column 18"},
      // Nor is a last line that goes wrong before its end.
      {"garbage last line", std::string(kLineA) + "\n{\"a\" 1", "expected `:` at line 1 column 6"},
      {"not UTF-8", std::string(kLineA) + "\n\xFF\n", "stream did not contain valid UTF-8"},
      // Bad UTF-8 passes only as a character cut at the end of a torn line.
      {"bad byte inside a torn line",
       std::string(kLineA) + "\n{\"session_id\":\"\xFF\xE6\x97\n" + kLineB + "\n",
       "stream did not contain valid UTF-8"},
      {"cut character after a complete value",
       std::string(kLineA) + "\n" + kLineB + "\xE6\x97\n" + kLineA + "\n",
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    Result<std::vector<ToolAuditRecord>> records = read_journal<ToolAuditRecord>(write(c.bytes));
    ASSERT_FALSE(records) << c.name;
    EXPECT_EQ(records.error().message(), c.error) << c.name;
  }
}

TEST_F(JournalTest, TornLinesAreSkippedWithANoteWhereverTheyStand) {
  std::string line_b(kLineB);
  // Every cut inside a line, including one in the middle of a multi-byte
  // character; at the end of the journal, or with later appends below it.
  std::vector<std::string> cuts;
  // Leaves an open brace alone, then {"timestamp_ms":2, where the number is whole but the object
  // is still open, then everything but the closing brace.
  for (std::size_t cut : {std::size_t{1}, std::size_t{17}, line_b.size() - 1}) {
    cuts.push_back(line_b.substr(0, cut));
  }
  // E6 97 are the first two bytes of a three-byte character, so the line ends inside both a string
  // and a character; the reader must take it as torn rather than as invalid UTF-8.
  cuts.push_back("{\"timestamp_ms\":1,\"session_id\":\"\xE6\x97");
  cuts.push_back("{\"timestamp_ms\":1,\"tool_name\":\"ab");
  std::vector<std::pair<std::string, std::size_t>> journals;  // bytes, lines read
  for (const std::string& cut : cuts) {
    journals.emplace_back(std::string(kLineA) + "\n" + cut, 1);
    journals.emplace_back(std::string(kLineA) + "\r\n" + cut + "\n" + kLineA + "\n", 2);
  }
  for (const auto& [bytes, whole] : journals) {
    stdfs::path path = write(bytes);
    ::testing::internal::CaptureStderr();
    Result<std::vector<ToolAuditRecord>> records = read_journal<ToolAuditRecord>(path);
    // Ends the capture before any check that can leave the test, so stderr is restored on failure
    // too.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(records) << bytes << ": " << records.error().message();
    EXPECT_EQ(tool_names(*records), std::vector<std::string>(whole, "a")) << bytes;
    // rfind with start 0 can match only at the front, so this checks how the note begins and
    // leaves the reason after it open.
    EXPECT_EQ(
        err.rfind("korvend journal " + path.string() + ": skipped an unfinished last line: ", 0),
        0u)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }

  // Two crashes, two notes; the lines around them are read.
  stdfs::path path = write(cuts[1] + "\n" + kLineA + "\n" + cuts[3] + "\n" + kLineB + "\n");
  ::testing::internal::CaptureStderr();
  Result<std::vector<ToolAuditRecord>> records = read_journal<ToolAuditRecord>(path);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(records) << records.error().message();
  EXPECT_EQ(tool_names(*records), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST_F(JournalTest, LineReadersWalkTheText) {
  std::string text = "\n" +
                     std::string(R"({"timestamp_ms":5,"session_id":"s","phase":"plan",)"
                                 R"("status":"start","detail":"d"})") +
                     "\r\n\n[6,\"s\",\"p\",\"done\",\"\"]";
  JournalCursor cursor(text);
  auto first = next_plan_transition(cursor);
  // There are two layers: the outer one is false for a bad line, the inner one when no record is
  // left. At the end of the text, below, the outer holds and the inner is empty.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->timestamp_ms, 5);
  auto second = next_plan_transition(cursor);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->status, "done");
  auto end = next_plan_transition(cursor);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_TRUE(cursor.torn_lines().empty());

  PlanTransition t{7, "s9", "execute", "ok", "ran quote"};
  EXPECT_EQ(journal_line(t),
            R"({"timestamp_ms":7,"session_id":"s9","phase":"execute","status":"ok",)"
            R"("detail":"ran quote"})"
            "\n");
  EXPECT_EQ(json::compact(plan_transition_to_json(t)),
            R"({"detail":"ran quote","phase":"execute","session_id":"s9","status":"ok",)"
            R"("timestamp_ms":7})");
  JournalCursor short_line(R"({"timestamp_ms":7,"session_id":"s9","phase":"execute"})");
  // All five fields are required. The gap is found at the closing brace, the 54th byte, and the
  // error names status, the first missing field in declaration order.
  auto missing = next_plan_transition(short_line);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `status` at line 1 column 54");
}

// A directory stands where the file should be. Unlike a missing file, which reads as an empty
// journal, this is an error and carries the system's message.
TEST_F(JournalTest, UnreadableJournalFails) {
  stdfs::path path = dir_ / "audit" / "tool_calls.jsonl";
  stdfs::create_directories(path);
  Result<std::vector<ToolAuditRecord>> records = read_journal<ToolAuditRecord>(path);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().message(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace korvend::records
