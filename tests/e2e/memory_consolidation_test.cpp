// The nightly memory consolidation as a user meets it: a daemon started past
// the job's hour summarises the day's episodes into a semantic memory, links
// it to them and says so on standard output.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/time_zone.hpp"

namespace korvend::testing {
namespace {

using Json = nlohmann::json;

TEST(MemoryConsolidationTest, TheDaysEpisodesBecomeALinkedSemanticSummary) {
  DaemonOptions options;
  options.env["TZ"] = zone_with_local_hour(12);
  DaemonProcess d(options);
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  d.stop();

  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string journal;
  for (std::string content : {"a", "b", "c"}) {
    journal += Json{{"id", "ep-" + content},      {"namespace", "notes"},
                    {"content", content},         {"tags", {"btc"}},
                    {"metadata", Json::object()}, {"created_at_ms", now_ms - 3'600'000}}
                   .dump() +
               "\n";
  }
  write_file(d.data_dir() / "memory" / "memories.jsonl", journal);
  forget_nightly_runs(d.data_dir());  // the next night
  d.start();
  ASSERT_TRUE(d.wait_for_stdout("korvend nightly consolidation produced 1 semantic summaries"))
      << d.stdout_text() << d.stderr_text();
  EXPECT_NE(
      d.stdout_text().find("korvend consolidation: appended 1 semantic summary memory entries\n"),
      std::string::npos);

  std::vector<Json> entries = read_json_lines(d.data_dir() / "memory" / "memories.jsonl");
  ASSERT_EQ(entries.size(), 4u);
  const Json& summary = entries[3];
  EXPECT_EQ(summary["content"], "Semantic summary (3 episodes tagged 'btc'): a | b | c");
  EXPECT_EQ(summary["tags"], Json({"btc", "semantic_summary"}));
  EXPECT_EQ(summary["kind"], "semantic");
  EXPECT_EQ(summary["metadata"].dump(),
            R"({"__prov_origin":"consolidation","episode_count":3,"source":"consolidation"})");

  std::vector<Json> links = read_json_lines(d.data_dir() / "memory" / "links.jsonl");
  ASSERT_EQ(links.size(), 3u);
  for (size_t i = 0; i < links.size(); ++i) {
    EXPECT_EQ(
        links[i].dump(),
        Json({{"from_id", summary["id"]}, {"relation", "summarizes"}, {"to_id", entries[i]["id"]}})
            .dump());
  }
  SqliteFile db(d.data_dir() / "korvend.sqlite");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM audit WHERE stream = 'memory_consolidation'"), "1");
  EXPECT_EQ(
      db.scalar("SELECT content FROM memory WHERE id = '" + summary["id"].get<std::string>() + "'"),
      "Semantic summary (3 episodes tagged 'btc'): a | b | c");
  d.stop();
}

}  // namespace
}  // namespace korvend::testing
