#include "daemon/src/loops/loop_manager.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "daemon/src/loops/nightly_run_days.hpp"
#include "daemon/src/loops/registry.hpp"
#include "daemon/src/state_testing.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/time_zone.hpp"
#include "tests/support/write_fault.hpp"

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

// A pass's nightly step at `now`, as the loop-manager task makes it: the
// due jobs start and their callbacks are called. With `run` false the
// process dies once the due jobs are started and before their callbacks
// run: a crash in the middle of the jobs.
LoopTick nightly_pass(LoopManager& manager, const std::filesystem::path& data_dir, SystemTime now,
                      bool run = true) {
  LoopTick tick = loop_tick(manager, now);
  if (tick.due_jobs.empty()) return tick;
  Result<std::vector<NightlyCallback>> started = start_nightly_jobs(manager, data_dir, tick);
  EXPECT_TRUE(started) << started.error().message();
  if (started && run) {
    for (const NightlyCallback& job : *started) job(AppState{});
  }
  return tick;
}

class LoopTickTest : public ::testing::Test {
 protected:
  ScopedEnv tz_{"TZ", "UTC"};
  korvend::testing::TempDir data_;
  LoopManager manager_;
  int fired_[2] = {0, 0};

  void add_jobs() {
    register_nightly_job(manager_,
                         {"a", 3, 7, std::nullopt, [this](const AppState&) { ++fired_[0]; }});
    register_nightly_job(manager_,
                         {"b", 3, 12, std::nullopt, [this](const AppState&) { ++fired_[1]; }});
  }

  LoopTick pass(SystemTime now) { return nightly_pass(manager_, data_.path(), now); }
};

using Labels = std::vector<std::string>;

TEST_F(LoopTickTest, NightlyJobsFireOncePerLocalDayAfterTheirTime) {
  add_jobs();
  LoopTick before = pass(at(3, 6, 59));
  EXPECT_TRUE(before.due_jobs.empty());
  EXPECT_EQ(before.wait, 1s);  // wakes for the first job even with no trigger

  LoopTick first = pass(at(3, 7));
  EXPECT_EQ(first.due_jobs, Labels{"a"});
  EXPECT_EQ(fired_[0], 1);
  EXPECT_EQ(first.wait, kMaxLoopWait);  // the next job is five minutes away

  // Late in the day the one not fired yet fires, and only once.
  EXPECT_EQ(pass(at(22, 0)).due_jobs, Labels{"b"});
  EXPECT_EQ(fired_[1], 1);
  EXPECT_TRUE(pass(at(23, 0)).due_jobs.empty());
  EXPECT_EQ(manager_.registry.nightly[1].last_fired, (LocalDate{2026, 12, 14}));
  // The next day at 03:07 the first fires again.
  EXPECT_EQ(pass(at(3, 7) + 24h).due_jobs, Labels{"a"});
  EXPECT_EQ(fired_[0], 2);
}

TEST_F(LoopTickTest, LocalTimeFollowsTz) {
  ScopedEnv tokyo("TZ", "Asia/Tokyo");  // UTC+9: 18:07 UTC is 03:07 the next local day
  add_jobs();
  EXPECT_TRUE(pass(at(18, 6)).due_jobs.empty());
  EXPECT_EQ(pass(at(18, 7)).due_jobs, Labels{"a"});
  EXPECT_EQ(manager_.registry.nightly[0].last_fired, (LocalDate{2026, 12, 15}));
  EXPECT_EQ(read_nightly_run_days(data_.path()).value(),
            (NightlyRunDays{{"a", LocalDate{2026, 12, 15}}}));
}

// A running daemon whose clock steps back a day, or whose zone moves west
// across midnight, runs no job a second time on the day it already ran.
TEST_F(LoopTickTest, AClockOrZoneGoingBackRunsNoJobTwice) {
  add_jobs();
  EXPECT_EQ(pass(at(10, 0) + 24h).due_jobs, (Labels{"a", "b"}));  // the 15th
  EXPECT_TRUE(pass(at(10, 0)).due_jobs.empty());                  // back to the 14th
  EXPECT_TRUE(pass(at(23, 0) + 24h).due_jobs.empty());            // the 15th again
  EXPECT_EQ(pass(at(3, 20) + 48h).due_jobs, (Labels{"a", "b"}));  // the 16th
  EXPECT_EQ(fired_[0], 2);

  LoopManager zones;
  register_nightly_job(zones, {"a", 3, 7, std::nullopt, [](const AppState&) {}});
  {
    ScopedEnv tokyo("TZ", "Asia/Tokyo");
    EXPECT_EQ(nightly_pass(zones, data_.path(), at(18, 20)).due_jobs, Labels{"a"});
  }
  // 40 minutes later in UTC it is 19:00 on the 14th.
  EXPECT_TRUE(nightly_pass(zones, data_.path(), at(19, 0)).due_jobs.empty());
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

  LoopTick tick = loop_tick(manager_, at(3, 20));
  EXPECT_EQ(tick.due_jobs, (Labels{"memory_consolidation", "dashboard_checks", "eval_regression"}));
  EXPECT_TRUE(log.lines_with("firing nightly loop job").empty())
      << "nothing fires before it starts";
  // The jobs' own callbacks spawn them on a runtime: only their start here.
  ASSERT_EQ(start_nightly_jobs(manager_, data_.path(), tick).value().size(), 3u);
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

// One start of the daemon's nightly table on a data directory: the jobs
// registered and their run days restored, as the loop-manager task begins;
// each callback notes its label instead of spawning the job.
class NightlyStart {
 public:
  explicit NightlyStart(const std::filesystem::path& data_dir) : data_dir_(data_dir) {
    for (NightlyJob& job : nightly_jobs()) {
      job.callback = [this, label = job.label](const AppState&) { fired.push_back(label); };
      register_nightly_job(manager, std::move(job));
    }
    restore_nightly_jobs(manager, data_dir_);
  }

  // nightly_pass at `now`: the labels of the jobs started.
  Labels pass(SystemTime now, bool run = true) {
    return nightly_pass(manager, data_dir_, now, run).due_jobs;
  }

  LoopManager manager;
  Labels fired;

 private:
  std::filesystem::path data_dir_;
};

const Labels kAllJobs = {"memory_consolidation", "dashboard_checks", "eval_regression"};

TEST(NightlyRestartTest, AJobRunsAtStartUpOnlyWhenItHasNotRunThatDay) {
  ScopedEnv tz("TZ", "UTC");
  struct Case {
    const char* what;
    std::vector<SystemTime> earlier;  // the passes of the start before
    bool crash = false;               // the start before died in the middle of its jobs
    SystemTime restart;               // the first pass of the new start
    Labels fired;
    const char* zone_before = "UTC";  // the local time zone of each start
    const char* zone_after = "UTC";
  };
  const Case cases[] = {
      {"first start, before their times", {}, false, at(3, 0), {}},
      {"first start, past their times", {}, false, at(10, 0), kAllJobs},
      {"ran the day before, restarted before their times", {at(10, 0) - 24h}, false, at(3, 0), {}},
      {"ran today, restarted after their times", {at(3, 20)}, false, at(10, 0), {}},
      {"ran today, restarted the same minute", {at(3, 17)}, false, at(3, 17, 30), {}},
      {"ran only the day before, restarted after their times",
       {at(3, 20) - 24h},
       false,
       at(10, 0),
       kAllJobs},
      {"restarted between the jobs' times: only the job not run yet today",
       {at(3, 8)},
       false,
       at(3, 13),
       {"dashboard_checks"}},
      {"up for a night, then restarted the next day",
       {at(3, 20) - 24h, at(3, 20)},
       false,
       at(12, 0) + 24h,
       kAllJobs},
      {"died in the middle of today's jobs: they count as run", {at(3, 20)}, true, at(10, 0), {}},
      // The clock stepped back from the 15th, on which the jobs ran, to the
      // 14th: they wait for the 15th to pass.
      {"clock back a day", {at(3, 20) + 24h}, false, at(10, 0), {}},
      {"clock back a day, then the day they ran", {at(3, 20) + 24h}, false, at(10, 0) + 24h, {}},
      // Ran at 03:20 on the 15th in Tokyo (UTC+9); 40 minutes later the zone
      // is UTC, where it is 19:00 on the 14th.
      {"zone west across midnight", {at(18, 20)}, false, at(19, 0), {}, "Asia/Tokyo", "UTC"},
      // A day three days ahead was stored by a wrong clock: the jobs run, and
      // today is stored.
      {"stored day far ahead", {at(3, 20) + 72h}, false, at(10, 0), kAllJobs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    korvend::testing::TempDir data;
    {
      ScopedEnv zone("TZ", c.zone_before);
      NightlyStart before(data.path());
      for (SystemTime t : c.earlier) before.pass(t, !c.crash);
    }
    ScopedEnv zone("TZ", c.zone_after);
    NightlyStart after(data.path());
    EXPECT_EQ(after.pass(c.restart), c.fired);
    EXPECT_EQ(after.fired, c.fired);
    // The file holds what the running daemon holds.
    EXPECT_EQ(read_nightly_run_days(data.path()).value(), nightly_run_days(after.manager));
  }
}

// The day must be stored before a job starts, or a restart would run it a
// second time: while it cannot be, the jobs wait, and they start on the
// first pass after the disk has room again.
TEST(NightlyRestartTest, JobsWaitWhileTheirDayCannotBeStored) {
  ScopedEnv tz("TZ", "UTC");
  korvend::testing::TempDir data;
  NightlyStart first(data.path());
  ASSERT_EQ(first.pass(at(3, 8)), Labels{"memory_consolidation"});
  {
    korvend::testing::FileWriteFault full({.path_part = kNightlyJobsFileName});
    LoopTick tick = loop_tick(first.manager, at(3, 20));
    ASSERT_EQ(tick.due_jobs, (Labels{"dashboard_checks", "eval_regression"}));
    Result<std::vector<NightlyCallback>> started =
        start_nightly_jobs(first.manager, data.path(), tick);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message().find("No space left on device"), std::string::npos)
        << started.error().message();
    EXPECT_EQ(first.fired, Labels{"memory_consolidation"});
    EXPECT_EQ(loop_tick(first.manager, at(3, 21)).due_jobs.size(), 2u) << "still due";
    EXPECT_EQ(read_nightly_run_days(data.path()).value(),
              (NightlyRunDays{{"memory_consolidation", LocalDate{2026, 12, 14}}}));

    // A restart while the disk is full runs nothing twice either.
    NightlyStart restarted(data.path());
    EXPECT_EQ(loop_tick(restarted.manager, at(3, 22)).due_jobs,
              (Labels{"dashboard_checks", "eval_regression"}));
    full.heal();
  }
  EXPECT_EQ(first.pass(at(3, 23)), (Labels{"dashboard_checks", "eval_regression"}));
  EXPECT_EQ(first.fired, kAllJobs);
  EXPECT_TRUE(first.pass(at(3, 24)).empty());
  EXPECT_TRUE(NightlyStart(data.path()).pass(at(10, 0)).empty());
}

TEST(NightlyRestartTest, AnUnreadableFileCountsAsNoRunAndIsReplaced) {
  ScopedEnv tz("TZ", "UTC");
  struct Case {
    const char* what;
    std::string content;
    Labels fired;
    bool reported;  // a line on standard error
  };
  const Case cases[] = {
      {"not JSON", "{\"memory_consolidation\":", kAllJobs, true},
      {"not an object", R"(["2026-12-14"])", kAllJobs, true},
      {"days that are not days are skipped",
       R"({"memory_consolidation":"2026-12-1","dashboard_checks":20261214,)"
       R"("eval_regression":"2026-12-14","retired_job":"2026-12-14"})",
       {"memory_consolidation", "dashboard_checks"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    korvend::testing::TempDir data;
    korvend::testing::write_file(data.path() / kNightlyJobsFileName, c.content);
    ::testing::internal::CaptureStderr();
    NightlyStart start(data.path());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("korvend nightly run days not read, jobs count as not run: ") == 0,
              c.reported)
        << err;
    EXPECT_EQ(start.pass(at(10, 0)), c.fired);
    EXPECT_EQ(read_nightly_run_days(data.path()).value(),
              (NightlyRunDays{{"dashboard_checks", LocalDate{2026, 12, 14}},
                              {"eval_regression", LocalDate{2026, 12, 14}},
                              {"memory_consolidation", LocalDate{2026, 12, 14}}}));
  }
  EXPECT_EQ(local_date_text({2027, 1, 5}), "2027-01-05");
  EXPECT_EQ(parse_local_date("2027-01-05"), (LocalDate{2027, 1, 5}));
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
