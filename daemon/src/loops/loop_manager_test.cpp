#include "daemon/src/loops/loop_manager.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "daemon/src/state.hpp"

namespace korvend::daemon {
namespace {

class LoopTickTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TZ", "UTC", 1); }
  void TearDown() override { ::unsetenv("TZ"); }

  // 2026-12-14 at hh:mm:ss UTC.
  static SystemTime at(int hh, int mm, int ss = 0) {
    return from_unix_ms((1797206400LL + hh * 3600 + mm * 60 + ss) * 1000);
  }

  static LoopTrigger trigger(std::string id, bool paused, SystemTime next) {
    LoopTrigger t;
    t.id = std::move(id);
    t.status = paused ? records::LoopTriggerStatus::kPaused : records::LoopTriggerStatus::kActive;
    t.next_fire_ms = static_cast<uint64_t>(to_unix_ms(next));
    return t;
  }

  LoopRegistry registry_with_jobs(int* fired) {
    LoopRegistry r;
    r.nightly_jobs.push_back({"a", [fired](const AppState&) { ++fired[0]; }, std::nullopt, 3, 7});
    r.nightly_jobs.push_back({"b", [fired](const AppState&) { ++fired[1]; }, std::nullopt, 3, 12});
    return r;
  }
};

TEST_F(LoopTickTest, NightlyJobsFireOncePerLocalDayAfterTheirTime) {
  int fired[2] = {0, 0};
  LoopRegistry r = registry_with_jobs(fired);

  LoopTick before = loop_tick(r, at(3, 6, 59));
  EXPECT_TRUE(before.due_jobs.empty());
  ASSERT_TRUE(before.wake_at);
  EXPECT_EQ(*before.wake_at, at(3, 7));  // wakes for the first job even with no trigger

  LoopTick first = loop_tick(r, at(3, 7));
  ASSERT_EQ(first.due_jobs.size(), 1u);
  first.due_jobs[0](AppState{});
  EXPECT_EQ(fired[0], 1);
  EXPECT_EQ(*first.wake_at, at(3, 12));

  // Started late in the day: both fire at once, and only once.
  LoopTick late = loop_tick(r, at(22, 0));
  EXPECT_EQ(late.due_jobs.size(), 1u);  // "a" already fired today
  EXPECT_TRUE(loop_tick(r, at(23, 0)).due_jobs.empty());
  EXPECT_EQ(r.nightly_jobs[1].last_fired, (LocalDate{2026, 12, 14}));
  // Next day at 03:07 the first fires again.
  EXPECT_EQ(loop_tick(r, at(3, 7) + std::chrono::hours(24)).due_jobs.size(), 1u);
}

TEST_F(LoopTickTest, WakesForTheEarliestTriggerButNotSoonerThan50ms) {
  LoopRegistry r;
  EXPECT_FALSE(loop_tick(r, at(12, 0)).wake_at);  // nothing scheduled: wait for the notifier

  r.triggers.push_back(trigger("t1", false, at(12, 30)));
  r.triggers.push_back(trigger("t2", true, at(12, 1)));  // paused: ignored
  EXPECT_EQ(*loop_tick(r, at(12, 0)).wake_at, at(12, 30));
  EXPECT_FALSE(first_due_trigger(r.triggers, to_unix_ms(at(12, 29))));
  EXPECT_EQ(first_due_trigger(r.triggers, to_unix_ms(at(12, 30)))->id,
            "t1");  // due exactly now

  r.triggers.push_back(trigger("t3", false, at(11, 0)));  // overdue
  EXPECT_EQ(*loop_tick(r, at(12, 0)).wake_at, at(12, 0) + std::chrono::milliseconds(50));
  EXPECT_EQ(first_due_trigger(r.triggers, to_unix_ms(at(12, 0)))->id, "t3");
}

TEST_F(LoopTickTest, LocalTimeFollowsTz) {
  ::setenv("TZ", "Asia/Tokyo",
           1);  // UTC+9: 18:07 UTC is 03:07 the next local day
  int fired[2] = {0, 0};
  LoopRegistry r = registry_with_jobs(fired);
  EXPECT_TRUE(loop_tick(r, at(18, 6)).due_jobs.empty());
  EXPECT_EQ(loop_tick(r, at(18, 7)).due_jobs.size(), 1u);
  EXPECT_EQ(r.nightly_jobs[0].last_fired, (LocalDate{2026, 12, 15}));
}

}  // namespace
}  // namespace korvend::daemon
