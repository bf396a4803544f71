/*
 * Writes small journals into a temporary directory and reads them back through both journal
 * readers, as pages and as the newest line of one run. The fixture's helpers reduce records to
 * short strings, so an expectation shows which run and which of its lines was kept. Until write is
 * called the journal does not exist, which is a case of its own.
 */
#include "core/src/eval/journal_runs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/src/records/research_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::eval {
namespace {

using records::ResearchRunRecord;

const std::string& run_key(const ResearchRunRecord& record) { return record.run_id; }

// The question serves as the line's version, telling two lines of one run apart. Both values are
// pasted in unescaped, so they must not contain quotes or backslashes.
std::string line(const std::string& run, const std::string& question) {
  return R"({"run_id":")" + run + R"(","question":")" + question +
         R"(","status":"completed","started_at_ms":1})" + "\n";
}

class JournalRunsTest : public ::testing::Test {
 protected:
  // Opening truncates, so each call replaces the journal; the temporary stream closes at the end
  // of the statement, before a reader opens the file.
  void write(const std::string& text) { std::ofstream(path_) << text; }
  std::vector<std::string> page(PageQuery query) {
    Result<std::vector<ResearchRunRecord>> records =
        read_journal_page<ResearchRunRecord>(path_, run_key, query);
    EXPECT_TRUE(records) << records.error().message();
    std::vector<std::string> out;
    // EXPECT_TRUE does not stop the test, so a failed read falls back to an empty list here.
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

  testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "runs.jsonl";
};

TEST_F(JournalRunsTest, PagesAndFindsRunsAtTheirNewestLines) {
  EXPECT_TRUE(page({}).empty());
  EXPECT_EQ(newest("a"), std::nullopt);

  // The extra line feed after "ab" makes a blank line, which must not count as a bad one. Run "ab"
  // would be found for "a" if keys were matched by prefix.
  write(line("a", "1") + line("ab", "2") + "\n" + line("b", "3") + line("a", "4") + line("c", "5"));
  EXPECT_EQ(page({}), (std::vector<std::string>{"c:5", "a:4", "b:3", "ab:2"}));
  EXPECT_EQ(page({.limit = 2, .offset = 1}), (std::vector<std::string>{"a:4", "b:3"}));
  EXPECT_EQ(newest("a"), "4");
  EXPECT_EQ(newest("A"), std::nullopt);
  EXPECT_EQ(newest(" a"), std::nullopt);
}

TEST_F(JournalRunsTest, ABadLineAnywhereFailsBoth) {
  write(line("a", "1") + "not json\n" + line("b", "2"));
  // The bad line sits between two good ones, so records already taken do not save the page.
  EXPECT_FALSE((read_journal_page<ResearchRunRecord>(path_, run_key, PageQuery{})));
  EXPECT_FALSE((read_newest_journal_run<ResearchRunRecord>(path_, run_key, "b")));
}

}  // namespace
}  // namespace korvend::eval
