#include "daemon/src/loops/loop_manager.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "daemon/src/loops/registry.hpp"
#include "daemon/src/state_testing.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/time_zone.hpp"

namespace korvend::daemon {
namespace {

using namespace std::chrono_literals;
using korvend::testing::LogCapture;
using korvend::testing::ScopedEnv;
using records::LoopTriggerStatus;

// 2026-12-14 at hh:mm:ss UTC.
SystemTime at(int hh, int mm, int ss = 0) {
  return korvend::testing::utc(2026, 12, 14, hh, mm, ss);
}

std::uint64_t ms(SystemTime t) { return static_cast<std::uint64_t>(to_unix_ms(t)); }

LoopTrigger trigger(std::string id, bool paused, std::optional<std::uint64_t> next) {
  LoopTrigger t;
  t.id = std::move(id);
  t.label = "label of " + t.id;
  t.prompt = "prompt of " + t.id;
  t.schedule = records::IntervalSchedule{600};
  t.max_runs = 5;
  t.status = paused ? LoopTriggerStatus::kPaused : LoopTriggerStatus::kActive;
  t.next_fire_ms = next;
  return t;
}

class LoopTickTest : public ::testing::Test {
 protected:
  ScopedEnv tz_{"TZ", "UTC"};
  LoopManager manager_;
  int fired_[2] = {0, 0};

  void add_jobs() {
    register_nightly_job(manager_,
                         {"a", 3, 7, std::nullopt, [this](const AppState&) { ++fired_[0]; }});
    register_nightly_job(manager_,
                         {"b", 3, 12, std::nullopt, [this](const AppState&) { ++fired_[1]; }});
  }
};

TEST_F(LoopTickTest, NightlyJobsFireOncePerLocalDayAfterTheirTime) {
  add_jobs();
  LoopTick before = loop_tick(manager_, at(3, 6, 59));
  EXPECT_TRUE(before.due_jobs.empty());
  EXPECT_EQ(before.wait, 1s);  // wakes for the first job even with no trigger

  LoopTick first = loop_tick(manager_, at(3, 7));
  ASSERT_EQ(first.due_jobs.size(), 1u);
  first.due_jobs[0](AppState{});
  EXPECT_EQ(fired_[0], 1);
  EXPECT_EQ(first.wait, kMaxLoopWait);  // the next job is five minutes away

  // Late in the day the one not fired yet fires, and only once.
  LoopTick late = loop_tick(manager_, at(22, 0));
  ASSERT_EQ(late.due_jobs.size(), 1u);
  late.due_jobs[0](AppState{});
  EXPECT_EQ(fired_[1], 1);
  EXPECT_TRUE(loop_tick(manager_, at(23, 0)).due_jobs.empty());
  EXPECT_EQ(manager_.registry.nightly[1].last_fired, (LocalDate{2026, 12, 14}));
  // The next day at 03:07 the first fires again.
  EXPECT_EQ(loop_tick(manager_, at(3, 7) + 24h).due_jobs.size(), 1u);
}

TEST_F(LoopTickTest, LocalTimeFollowsTz) {
  ScopedEnv tokyo("TZ", "Asia/Tokyo");  // UTC+9: 18:07 UTC is 03:07 the next local day
  add_jobs();
  EXPECT_TRUE(loop_tick(manager_, at(18, 6)).due_jobs.empty());
  EXPECT_EQ(loop_tick(manager_, at(18, 7)).due_jobs.size(), 1u);
  EXPECT_EQ(manager_.registry.nightly[0].last_fired, (LocalDate{2026, 12, 15}));
}

TEST_F(LoopTickTest, WaitsForTheEarliestActiveTriggerWithinItsBounds) {
  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::vector<LoopTrigger> triggers;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {"nothing scheduled", {}, kMaxLoopWait},
      {"soon", {trigger("t", false, ms(at(12, 0, 30)))}, 30s},
      {"paused ignored",
       {trigger("t", false, ms(at(12, 0, 30))), trigger("p", true, ms(at(12, 0, 1)))},
       30s},
      {"further than the cap", {trigger("t", false, ms(at(12, 30)))}, kMaxLoopWait},
      {"never due", {trigger("t", false, kNever)}, kMaxLoopWait},
      {"overdue", {trigger("t", false, ms(at(11, 0)))}, kMinLoopWait},
      {"due in less than the least wait", {trigger("t", false, ms(at(12, 0)) + 10)}, kMinLoopWait},
  };
  for (const Case& c : cases) {
    LoopManager m;
    for (const LoopTrigger& t : c.triggers) add_trigger(m, t);
    EXPECT_EQ(loop_tick(m, at(12, 0)).wait, c.wait) << c.what;
  }
}

TEST_F(LoopTickTest, TheDaemonsNightlyTableFiresInOrderOnlyPastItsTimes) {
  for (NightlyJob& job : nightly_jobs()) register_nightly_job(manager_, std::move(job));
  LogCapture log;
  EXPECT_TRUE(loop_tick(manager_, at(2, 59)).due_jobs.empty());
  EXPECT_TRUE(log.lines_with("firing nightly loop job").empty());

  EXPECT_EQ(loop_tick(manager_, at(3, 20)).due_jobs.size(), 3u);
  std::vector<std::string> lines = log.lines_with("firing nightly loop job");
  ASSERT_EQ(lines.size(), 3u);
  const char* expected[] = {R"("label":"memory_consolidation","hour":3,"minute":7)",
                            R"("label":"dashboard_checks","hour":3,"minute":12)",
                            R"("label":"eval_regression","hour":3,"minute":17)"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(lines[i].find(R"("level":"DEBUG")"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
  }
}

// Two due triggers run through the daemon's own run, one after the other.
TEST(LoopPassTest, DueTriggersRunInRegistryOrderEachSettledBeforeTheNext) {
  korvend::testing::TempDir tmp;
  AppState state = testing::make_test_state(tmp.path());
  Runtime runtime;
  LoopManager& m = *state.loops;
  const std::uint64_t now = ms(at(12, 0));
  add_trigger(m, trigger("first", false, now - 1000));
  add_trigger(m, trigger("second", false, now));
  add_trigger(m, trigger("later", false, now + 1));

  // What the registry showed as each run began.
  struct Seen {
    std::string id;
    std::uint32_t first_runs;
    bool first_running;
  };
  std::vector<Seen> seen;
  TriggerRunner run = [&](std::string id, std::string label,
                          std::string prompt) -> boost::asio::awaitable<void> {
    std::optional<LoopTrigger> first = find_trigger(m, "first");
    bool first_running = false;
    {
      std::lock_guard lock(m.mutex);
      first_running = m.registry.running.contains("first");
    }
    seen.push_back({id, first->run_count, first_running});
    co_await fire_trigger_run(state, std::move(id), std::move(label), std::move(prompt));
  };
  async_test::run_with_deadline(runtime, run_due_triggers(m, now, run));

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, "first");
  EXPECT_EQ(seen[0].first_runs, 0u);
  EXPECT_TRUE(seen[0].first_running);
  EXPECT_EQ(seen[1].id, "second");
  EXPECT_EQ(seen[1].first_runs, 1u) << "the first run's counters settled before the second began";
  EXPECT_FALSE(seen[1].first_running);
  EXPECT_EQ(find_trigger(m, "second")->run_count, 1u);
  EXPECT_EQ(find_trigger(m, "later")->run_count, 0u);
  std::vector<LoopRunRecord> runs = list_runs(m);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].trigger_id, "second");
  EXPECT_EQ(runs[1].trigger_id, "first");
}

TEST(FireTriggerTest, FiresOnlyAnActiveTriggerWithoutARunInProgress) {
  korvend::testing::TempDir tmp;
  AppState state = testing::make_test_state(tmp.path());
  Runtime runtime;
  LoopManager& m = *state.loops;
  add_trigger(m, trigger("idle", false, std::nullopt));
  add_trigger(m, trigger("busy", false, std::nullopt));
  add_trigger(m, trigger("paused", true, std::nullopt));
  add_trigger(m, trigger("completed", false, std::nullopt));
  ASSERT_TRUE(set_trigger_status(m, "completed", LoopTriggerStatus::kCompleted));
  ASSERT_TRUE(begin_trigger_run(m, "busy"));  // a run in progress elsewhere

  auto fire = [&](std::string id) {
    auto task = [&state, id]() -> boost::asio::awaitable<FireOutcome> {
      co_return fire_trigger(state, id);
    };
    return async_test::run_with_deadline(runtime, task());
  };
  EXPECT_EQ(fire("nope"), FireOutcome::kNotFound);
  EXPECT_EQ(fire("busy"), FireOutcome::kAlreadyRunning);
  EXPECT_EQ(fire("paused"), FireOutcome::kNotActive);
  EXPECT_EQ(fire("completed"), FireOutcome::kNotActive);
  EXPECT_EQ(fire("idle"), FireOutcome::kFired);
  // The fired run settles by itself.
  async_test::wait_until([&] { return find_trigger(m, "idle")->run_count == 1; },
                         "the fired run settled");
  EXPECT_EQ(fire("idle"), FireOutcome::kFired);
  async_test::wait_until([&] { return find_trigger(m, "idle")->run_count == 2; },
                         "the second fired run settled");
  EXPECT_EQ(list_runs(m).size(), 2u);
}

}  // namespace
}  // namespace korvend::daemon
