/*
 * Runs the nightly checks against a real store in a temporary directory and looks at the outcome
 * from three sides: the rows read through a separate SQLite handle, the profile read back through
 * load_user_profile, and the messages on the dashboard channel. The fixture fills the memory, runs
 * the checks and collects what they sent. One test covers a full rebuild followed by a night
 * without matches, the other a replacement the database refuses.
 */
#include "daemon/src/dashboard/nightly_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/src/async/test_support.hpp"
#include "base/src/ids.hpp"
#include "daemon/src/dashboard/user_profile.hpp"
#include "daemon/src/state_testing.hpp"
#include "daemon/src/store/insights.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sqlite_file.hpp"

namespace korvend::daemon {
namespace {

using store::testing::TempDir;

std::vector<nlohmann::json> refresh_only() {
  return {nlohmann::json::parse(R"({"type":"refresh"})")};
}

class NightlyChecksTest : public ::testing::Test {
 protected:
  // The store is opened before a test body starts, because the first test inserts rows directly
  // before any check has used the store.
  NightlyChecksTest() : state(testing::make_test_state(tmp.path())) {
    EXPECT_TRUE(store::ensure_open(state.store));
  }

  void add_memory(std::vector<std::string> tags, std::string namespace_ = "notes") {
    async_test::run_with_deadline(rt, state.memory->with_store([&](memory::MemoryStore& memory) {
      memory::MemoryEntry entry;
      // Ids follow insertion order, m1, m2 and so on, which is what the expected
      // source_memory_ids_json lists refer to. They stay unique as long as no entry is removed
      // between two calls.
      entry.id = "m" + std::to_string(memory.entries.size() + 1);
      entry.namespace_ = std::move(namespace_);
      entry.tags = std::move(tags);
      memory.entries.push_back(std::move(entry));
    }));
  }
  // Runs the checks; the messages they sent to the dashboard channel.
  std::vector<nlohmann::json> run_checks() {
    // Subscribes before the checks run, since a send reaches only the receivers that exist at that
    // moment.
    auto receiver = state.dashboard->channel.subscribe();
    async_test::run_with_deadline(rt, run_dashboard_checks(state));
    std::vector<nlohmann::json> sent;
    while (auto item = receiver.try_recv()) {
      // Items of the channel that hold something other than a JSON value are skipped.
      if (auto* value = std::get_if<nlohmann::json>(&*item)) sent.push_back(*value);
    }
    return sent;
  }
  std::vector<std::string> insight_rows() {
    std::vector<std::string> out;
    for (const auto& row :
         db.rows("SELECT id, kind, confidence, source_memory_ids_json FROM behavior_insights "
                 "ORDER BY kind")) {
      // Nightly rows get a new UUID, so the id is masked to keep the comparison stable; a fixed id
      // such as manual-1 stays visible and shows that the row survived.
      std::string id = is_uuid(*row[0]) ? "<uuid>" : *row[0];
      out.push_back(id + " " + *row[1] + " " + *row[2] + " " + *row[3]);
    }
    return out;
  }

  // Order matters: the directory must exist before the state and the database path use it.
  // Destruction runs in reverse, so the runtime goes first and the directory last.
  TempDir tmp;
  AppState state;
  korvend::testing::SqliteFile db{tmp / "korvend.sqlite"};
  Runtime rt{Runtime::Options{.workers = 2}};
};

TEST_F(NightlyChecksTest, InsightsAndProfileAreRebuiltAndStreamsToldToReload) {
  add_memory({"FOMO_chase"});
  add_memory({"fomo"}, "trades");
  add_memory({"trade_count", "research "});
  add_memory({"panic", "discipline"});
  db.exec(
      "INSERT INTO behavior_insights (id, kind, label, detail, confidence, created_at_ms) "
      "VALUES ('manual-1', 'note', '手工', 'd', 0.9, 1)");
  db.exec(
      "INSERT INTO user_profiles (id, profile_json, version, updated_at_ms) VALUES "
      "('default', '{}', 4, 1)");

  EXPECT_EQ(run_checks(), refresh_only());
  // The tags FOMO_chase, fomo and panic of m1, m2 and m4 fall into one bias row, and trade_count
  // of m3 gives the frequency row. The manual row is left alone.
  EXPECT_EQ(insight_rows(), (std::vector<std::string>{R"(<uuid> bias 0.3 ["m1","m2","m4"])",
                                                      R"(<uuid> frequency 0.8 ["m3"])",
                                                      R"(manual-1 note 0.9 [])"}));

  Result<std::optional<records::UserProfile>> loaded = load_user_profile(state.store);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  const std::optional<records::UserProfile>& profile = *loaded;
  // The upsert replaces the JSON of the existing row but leaves its version at 4.
  EXPECT_EQ(db.scalar("SELECT version FROM user_profiles WHERE id = 'default'"), "4");
  // Topics are trimmed and sorted by byte, so the capital F comes first and "research " loses its
  // blank; the task list below keeps that blank.
  EXPECT_EQ(profile->preferred_topics,
            (std::vector<std::string>{"FOMO_chase", "discipline", "fomo", "panic", "research",
                                      "trade_count"}));
  EXPECT_EQ(profile->preferred_tasks, std::vector<std::string>{"research "});
  EXPECT_EQ(profile->memory_namespaces,
            (std::vector<records::NamespaceUsageStat>{{"notes", 3}, {"trades", 1}}));
  std::vector<std::string> kinds;
  for (const records::RuntimePattern& p : profile->detected_patterns) kinds.push_back(p.kind);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"bias:交易偏差模式", "frequency:交易频率", "note:手工"}));
  // The three confidences sum to 2.0 and average 0.667; with the factor 0.3 the score is 0.2.
  EXPECT_DOUBLE_EQ(profile->runtime_consistency_score, 0.3 * (0.3 + 0.8 + 0.9) / 3);
  EXPECT_EQ(profile->session_frequency_per_week, 0.0);
  // The column gets a time read after the profile was derived, so it may be equal or later.
  EXPECT_LE(profile->updated_at_ms,
            std::stoll(db.scalar("SELECT updated_at_ms FROM user_profiles")));

  // A night without matches clears the nightly insights only.
  async_test::run_with_deadline(
      rt, state.memory->with_store([](memory::MemoryStore& memory) { memory.entries.clear(); }));
  run_checks();
  EXPECT_EQ(insight_rows(), std::vector<std::string>{R"(manual-1 note 0.9 [])"});
}

TEST_F(NightlyChecksTest, AFailedReplacementIsLoggedAndKeepsTheEarlierInsights) {
  add_memory({"trade_count"});
  run_checks();
  ASSERT_EQ(insight_rows().size(), 1u);
  // The trigger makes each insert fail, so the earlier row can remain only if the replacement
  // takes effect as a whole or not at all.
  db.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON behavior_insights BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END;");
  // Changes the input of the second run, so that an unchanged m1 row points to the earlier insight
  // and not to a fresh one.
  add_memory({"frequency"});

  korvend::testing::LogCapture log("korvend_daemon=warn");
  EXPECT_EQ(run_checks(), refresh_only());
  std::vector<std::string> warnings = log.lines_with("failed to replace nightly insights: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("refused"), std::string::npos) << warnings[0];
  EXPECT_EQ(insight_rows(), std::vector<std::string>{R"(<uuid> frequency 0.8 ["m1"])"});
}

}  // namespace
}  // namespace korvend::daemon
