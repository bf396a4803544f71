/*
 * Checks the run journal at two levels. The fixture tests write JSONL text by hand and call the
 * blocking read functions directly, which allows blank and broken lines. The RunJournal tests go
 * through the coroutines on a one-worker runtime, appending records and reading them back from the
 * same file. The last test covers the choice of a run id and touches no file.
 */
#include "daemon/src/store/run_journal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/src/async/test_support.hpp"
#include "core/src/records/research_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::store {
namespace {

using records::ResearchRunRecord;

const std::string& run_key(const ResearchRunRecord& record) { return record.run_id; }

// The arguments go into the JSON unescaped, so they must hold no quotes or backslashes.
std::string line(const std::string& run, const std::string& question) {
  return R"({"run_id":")" + run + R"(","question":")" + question +
         R"(","status":"completed","started_at_ms":1})" + "\n";
}

class JournalRunsTest : public ::testing::Test {
 protected:
  // Opening the stream truncates the file, so a second write replaces the first. The temporary
  // stream closes at the end of the statement, before a read follows.
  void write(const std::string& text) { std::ofstream(path_) << text; }
  std::vector<std::string> page(PageQuery query) {
    Result<std::vector<ResearchRunRecord>> records =
        read_journal_page<ResearchRunRecord>(path_, run_key, query);
    EXPECT_TRUE(records) << records.error().message();
    std::vector<std::string> out;
    // After a failed read the loop runs over an empty list, so the test goes on with the failure
    // already recorded.
    for (const ResearchRunRecord& r : records.value_or(std::vector<ResearchRunRecord>{})) {
      out.push_back(r.run_id + ":" + r.question);
    }
    return out;
  }
  std::optional<std::string> newest(std::string_view run) {
    Result<std::optional<ResearchRunRecord>> found =
        read_newest_journal_run<ResearchRunRecord>(path_, run_key, run);
    EXPECT_TRUE(found) << found.error().message();
    if (!found || !*found) return std::nullopt;
    return (*found)->question;
  }

  // Must be declared before path_, whose initializer uses it.
  testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "runs.jsonl";
};

TEST_F(JournalRunsTest, PagesAndFindsRunsAtTheirNewestLines) {
  // Nothing has been written yet, so these two checks cover a missing file.
  EXPECT_TRUE(page({}).empty());
  EXPECT_EQ(newest("a"), std::nullopt);

  // The extra "\n" leaves a blank line in the middle, which the reads must skip.
  write(line("a", "1") + line("ab", "2") + "\n" + line("b", "3") + line("a", "4") + line("c", "5"));
  // Run a takes the place of its second line, between c and b, and its first line is gone.
  EXPECT_EQ(page({}), (std::vector<std::string>{"c:5", "a:4", "b:3", "ab:2"}));
  // The offset skips c:5, then the limit takes the next two runs.
  EXPECT_EQ(page({.limit = 2, .offset = 1}), (std::vector<std::string>{"a:4", "b:3"}));
  EXPECT_EQ(newest("a"), "4");
  EXPECT_EQ(newest("A"), std::nullopt);
  EXPECT_EQ(newest(" a"), std::nullopt);
}

TEST_F(JournalRunsTest, ABadLineAnywhereFailsBoth) {
  write(line("a", "1") + "not json\n" + line("b", "2"));
  EXPECT_FALSE((read_journal_page<ResearchRunRecord>(path_, run_key, PageQuery{})));
  // Run b has a valid line of its own, but the bad line before it fails the search.
  EXPECT_FALSE((read_newest_journal_run<ResearchRunRecord>(path_, run_key, "b")));
}

TEST(RunJournalTest, AppendsPagesAndFindsOnThePool) {
  testing::TempDir dir;
  Runtime runtime{Runtime::Options{.workers = 1}};
  // The "runs" folder does not exist yet, so the first append has to create it.
  const RunJournal<ResearchRunRecord> journal("research", dir / "runs" / "runs.jsonl",
                                              &ResearchRunRecord::run_id);
  auto run = [](std::string id, std::string question) {
    ResearchRunRecord record;
    record.run_id = std::move(id);
    record.question = std::move(question);
    record.started_at_ms = 1;
    return record;
  };
  // append keeps a reference to its record, so the records live in a named array that outlasts
  // each run.
  const ResearchRunRecord records[] = {run("a", "1"), run("b", "2"), run("a", "3")};
  for (const ResearchRunRecord& record : records) {
    ASSERT_TRUE(async_test::run_with_deadline(runtime, journal.append(record)));
  }
  Result<std::vector<ResearchRunRecord>> page =
      async_test::run_with_deadline(runtime, journal.page({.limit = 1}));
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 1u);
  // The third append is the newest line, so a page of one holds run a with question 3.
  EXPECT_EQ((*page)[0].question, "3");
  Result<std::optional<ResearchRunRecord>> found =
      async_test::run_with_deadline(runtime, journal.find("b"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->question, "2");
}

TEST(RunJournalTest, AFailedAppendIsReportedOnStandardError) {
  testing::TempDir dir;
  // A plain file stands where the journal's folder should be, so the append cannot succeed.
  std::ofstream(dir / "file") << "x";
  Runtime runtime{Runtime::Options{.workers = 1}};
  const RunJournal<ResearchRunRecord> journal("research", dir / "file" / "runs.jsonl",
                                              &ResearchRunRecord::run_id);
  ResearchRunRecord record;
  record.run_id = "r1";
  ::testing::internal::CaptureStderr();
  async_test::run_with_deadline(runtime, journal.append_or_report(record));
  std::string printed = ::testing::internal::GetCapturedStderr();
  // Only the start is compared, because the error text after it is not fixed by this test.
  EXPECT_TRUE(printed.starts_with("korvend research run write failed for r1: ")) << printed;
  EXPECT_TRUE(printed.ends_with("\n"));
}

TEST(RunJournalTest, AskedRunIdsAreTrimmedElseNew) {
  auto fresh = [] { return std::string("new"); };
  // Blank text counts as no id, outer spaces are cut, and the space inside "a b" stays.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "new"}, {"", "new"}, {" \t ", "new"}, {" r1 ", "r1"}, {"a b", "a b"}};
  for (const auto& [asked, want] : cases) {
    EXPECT_EQ(asked_or_new_run_id(asked, fresh), want) << asked.value_or("<none>");
  }
}

}  // namespace
}  // namespace korvend::store
