// The nightly memory consolidation as a user meets it: a daemon started past
// the job's hour summarises the day's valid episodes into a semantic memory,
// links it to them and says so on standard output; an invalidated memory
// never comes back through the summary.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/provider_daemon_test.hpp"
#include "tests/support/session_client.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/time_zone.hpp"

namespace korvend::testing {
namespace {

using Json = nlohmann::json;

// Wall-clock milliseconds since 1970, the unit that created_at_ms and invalidated_at_ms take in
// the journal. A steady clock would not do, as it has no fixed start to compare with the daemon's
// dates.
int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(MemoryConsolidationTest, TheDaysEpisodesBecomeALinkedSemanticSummary) {
  DaemonOptions options;
  // Asks for a zone where it is now hour 12, so the result does not hang on the hour the test runs
  // at. An episode made one hour ago then also falls on the same local day.
  options.env["TZ"] = zone_with_local_hour(12);
  DaemonProcess d(options);
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  d.stop();

  const int64_t now_ms = unix_now_ms();
  std::string journal;
  for (std::string content : {"a", "b", "c"}) {
    // The ids come out as ep-a, ep-b and ep-c, and 3'600'000 ms puts their creation one hour back.
    journal += Json{{"id", "ep-" + content},      {"namespace", "notes"},
                    {"content", content},         {"tags", {"btc"}},
                    {"metadata", Json::object()}, {"created_at_ms", now_ms - 3'600'000}}
                   .dump() +
               "\n";
  }
  write_file(d.data_dir() / "memory" / "memories.jsonl", journal);
  // The first start was already past the job's hour, so its record has to go before the second
  // start can run the job over this journal.
  forget_nightly_runs(d.data_dir());  // the next night
  d.start();
  ASSERT_TRUE(d.wait_for_stdout("korvend nightly consolidation produced 1 semantic summaries"))
      << d.stdout_text() << d.stderr_text();
  // Read without a further wait, so this line has to be printed before the one awaited above.
  EXPECT_NE(
      d.stdout_text().find("korvend consolidation: appended 1 semantic summary memory entries\n"),
      std::string::npos);

  std::vector<Json> entries = read_json_lines(d.data_dir() / "memory" / "memories.jsonl");
  // Three episodes and one appended summary. It has to be an ASSERT, because entries[3] is read
  // next.
  ASSERT_EQ(entries.size(), 4u);
  const Json& summary = entries[3];
  EXPECT_EQ(summary["content"], "Semantic summary (3 episodes tagged 'btc'): a | b | c");
  // Two plain strings in braces make a JSON array, so the order counts too: the shared tag first,
  // then the marker.
  EXPECT_EQ(summary["tags"], Json({"btc", "semantic_summary"}));
  EXPECT_EQ(summary["kind"], "semantic");
  // Json keeps object keys sorted, so the dump has one fixed text whatever order the daemon wrote
  // them in.
  EXPECT_EQ(summary["metadata"].dump(),
            R"({"__prov_origin":"consolidation","episode_count":3,"source":"consolidation"})");

  std::vector<Json> links = read_json_lines(d.data_dir() / "memory" / "links.jsonl");
  ASSERT_EQ(links.size(), 3u);
  // Link i has to point at episode i, so the links follow the journal's order.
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

class InvalidatedMemoryTest : public ProviderDaemonTest {};

// Four memories tagged aapl, one of them invalidated: the night's summary
// holds the three valid ones, and the next run shows the model the summary
// and those three, never the invalidated text.
TEST_F(InvalidatedMemoryTest, AnInvalidatedMemoryNeverReturnsThroughTheSummary) {
  DaemonOptions options;
  options.env["TZ"] = zone_with_local_hour(12);
  daemon_ = std::make_unique<DaemonProcess>(options);
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  daemon_->stop();

  const int64_t now_ms = unix_now_ms();
  const std::string withdrawn = "aapl guidance raised to 9 percent";
  std::string journal;
  const std::vector<std::string> contents = {
      "aapl support at 180", withdrawn, "aapl earnings on thursday", "aapl options volume doubled"};
  for (const std::string& content : contents) {
    // The journal's length grows with each entry, so it serves as a distinct id; the first is
    // ep-0.
    Json entry = {{"id", "ep-" + std::to_string(journal.size())},
                  {"namespace", "notes"},
                  {"content", content},
                  {"tags", {"aapl"}},
                  {"metadata", Json::object()},
                  {"created_at_ms", now_ms - 3'600'000}};
    // Valid for 59 minutes, then withdrawn one minute ago, so it is already invalid when the job
    // runs.
    if (content == withdrawn) entry["invalidated_at_ms"] = now_ms - 60'000;
    journal += entry.dump() + "\n";
  }
  write_file(daemon_->data_dir() / "memory" / "memories.jsonl", journal);
  forget_nightly_runs(daemon_->data_dir());  // the next night
  // With goal_decompose off, the message sent below is expected to cost exactly one chat request.
  restart_on_fake_provider(*daemon_, fake_.base_url(), Json{{"goal_decompose", false}});
  ASSERT_TRUE(
      daemon_->wait_for_stdout("korvend nightly consolidation produced 1 semantic summaries"))
      << daemon_->stdout_text() << daemon_->stderr_text();

  const std::string summary =
      "Semantic summary (3 episodes tagged 'aapl'): aapl support at 180 | aapl earnings on "
      "thursday | aapl options volume doubled";
  std::vector<Json> entries = read_json_lines(daemon_->data_dir() / "memory" / "memories.jsonl");
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[4]["content"], summary);
  EXPECT_EQ(entries[4]["metadata"]["episode_count"], 3);
  EXPECT_EQ(read_json_lines(daemon_->data_dir() / "memory" / "links.jsonl").size(), 3u);

  client_ = std::make_unique<SessionClient>(*daemon_);
  // Queued before the message goes out, so the model's answer is there when the run asks for it.
  fake_.enqueue(kOpenAiChatPath, answer_step("noted"));
  client().run_message("aapl-next", "what do we know about aapl");
  std::vector<ReceivedRequest> requests = fake_.requests_to(kOpenAiChatPath);
  ASSERT_EQ(requests.size(), 1u);
  // These words stand in the withdrawn memory alone, not in the question, so finding them would
  // mean it leaked.
  EXPECT_EQ(requests[0].body.find("guidance raised"), std::string::npos) << requests[0].body;
  // Shows that memories did reach the model, without which the check above would pass on an empty
  // recall. The summary holds nothing that JSON escapes, so it can be sought in the raw body.
  EXPECT_NE(requests[0].body.find(summary), std::string::npos) << requests[0].body;
}

}  // namespace
}  // namespace korvend::testing
