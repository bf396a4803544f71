/*
 * Tests the loop registry's operations directly on a local LoopManager, with made-up times instead
 * of a clock. Triggers are built by a helper and a run is played as begin_trigger_run followed by
 * settle. The cases cover which triggers are due, how runs are counted and completed, what removal
 * leaves behind, how many records are kept and listed, and which changes notify the manager. Only
 * the last case needs a runtime, to wait on the notifier.
 */
#include "daemon/src/loops/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"

namespace korvend::daemon {
namespace {

using records::IntervalSchedule;
using records::LoopRunStatus;
using records::LoopTriggerStatus;
using records::ManualSchedule;

// Base for the times below, which are written as offsets from it; it is large enough that
// subtracting a few milliseconds cannot wrap the unsigned value.
constexpr std::uint64_t kT0 = 1'800'000'000'000;

// Sets the fire time directly instead of computing it from the schedule, so a test can place it in
// the past or at the numeric limit.
LoopTrigger trigger(std::string id, records::LoopSchedule schedule,
                    std::optional<std::uint32_t> max_runs, std::optional<std::uint64_t> next) {
  LoopTrigger t;
  t.id = std::move(id);
  // Built from t.id because the parameter has been moved from.
  t.label = "label of " + t.id;
  t.prompt = "prompt of " + t.id;
  t.schedule = schedule;
  t.max_runs = max_runs;
  t.next_fire_ms = next;
  return t;
}

// One run of the trigger as the manager settles it, ending at `end_ms`.
void settle(LoopManager& m, const std::string& id, std::uint64_t end_ms) {
  // Frees the running mark before the run is counted, so a trigger that stays active can begin
  // again at once.
  end_trigger_run(m, id);
  complete_trigger_run(m, id, end_ms);
}

std::vector<std::string> due_ids(LoopManager& m, std::uint64_t now) {
  std::vector<std::string> ids;
  for (const LoopTrigger& t : due_triggers(m, now)) ids.push_back(t.id);
  return ids;
}

TEST(LoopRegistryTest, DueMeansActiveWithAFireTimeReached) {
  LoopManager m;
  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  add_trigger(m, trigger("a", IntervalSchedule{60}, 5, kT0));
  add_trigger(m, trigger("paused", IntervalSchedule{60}, 5, kT0 - 10));
  add_trigger(m, trigger("manual", ManualSchedule{}, std::nullopt, std::nullopt));
  // A saturated fire time is never reached, however late it gets.
  add_trigger(m, trigger("far", IntervalSchedule{kNever / 1000}, 5, kNever));
  add_trigger(m, trigger("b", IntervalSchedule{60}, 5, kT0 - 5));
  // Its fire time is the earliest of all, so it would show up in each check below if the status
  // were ignored.
  ASSERT_TRUE(set_trigger_status(m, "paused", LoopTriggerStatus::kPaused));

  // One millisecond before "b", the earliest active trigger, is due.
  EXPECT_EQ(due_ids(m, kT0 - 6), std::vector<std::string>{});
  // At exactly kT0 "a" is due too, as the comparison includes equality. "b" has the earlier time
  // but was added later, so it comes second.
  EXPECT_EQ(due_ids(m, kT0), (std::vector<std::string>{"a", "b"}));  // registry order
  EXPECT_EQ(due_ids(m, kNever - 1), (std::vector<std::string>{"a", "b"}));
  // The wake time comes from "b"; the paused trigger's kT0 - 10 must not win.
  EXPECT_EQ(next_wake_ms(m), kT0 - 5);

  // Resumed with its old fire time in the past, it is due on the next pass.
  ASSERT_TRUE(set_trigger_status(m, "paused", LoopTriggerStatus::kActive));
  EXPECT_EQ(due_ids(m, kT0), (std::vector<std::string>{"a", "paused", "b"}));
  // Resuming did not recompute the fire time, so the old one now sets the earliest wake-up.
  EXPECT_EQ(next_wake_ms(m), kT0 - 10);
}

TEST(LoopRegistryTest, RunsSettleCountersAndCompleteAtMaxRuns) {
  LoopManager m;
  add_trigger(m, trigger("once", IntervalSchedule{600}, 1, kT0));
  add_trigger(m, trigger("every", IntervalSchedule{600}, 3, kT0));
  add_trigger(m, trigger("manual", ManualSchedule{}, std::nullopt, std::nullopt));

  std::optional<TriggerRunStart> start = begin_trigger_run(m, "once");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->label, "label of once");
  EXPECT_EQ(start->prompt, "prompt of once");
  // The id is still in the running set, although the trigger itself is active.
  EXPECT_FALSE(begin_trigger_run(m, "once")) << "a second run while the first is in progress";
  EXPECT_FALSE(begin_trigger_run(m, "nope"));

  // Paused during its last allowed run, it still ends completed.
  ASSERT_TRUE(set_trigger_status(m, "once", LoopTriggerStatus::kPaused));
  // The count goes from 0 to 1 and reaches max_runs 1, so completion replaces the paused status.
  settle(m, "once", kT0 + 120'000);
  std::optional<LoopTrigger> once = find_trigger(m, "once");
  EXPECT_EQ(once->run_count, 1u);
  EXPECT_EQ(once->status, LoopTriggerStatus::kCompleted);
  EXPECT_EQ(once->next_fire_ms, std::nullopt);
  EXPECT_FALSE(begin_trigger_run(m, "once")) << "completed is not active";
  // Resumed, it runs once more and completes again.
  ASSERT_TRUE(set_trigger_status(m, "once", LoopTriggerStatus::kActive));
  // Completion had cleared the fire time and resuming does not restore it, but begin_trigger_run
  // checks only the status and the running mark.
  ASSERT_TRUE(begin_trigger_run(m, "once"));
  settle(m, "once", kT0 + 200'000);
  EXPECT_EQ(find_trigger(m, "once")->status, LoopTriggerStatus::kCompleted);
  // The count is not reset on resuming: 2 is past the limit of 1, and the comparison still
  // completes the trigger.
  EXPECT_EQ(find_trigger(m, "once")->run_count, 2u);

  // A 600 s interval whose run took 120 s is next due 600 s after it ended.
  ASSERT_TRUE(begin_trigger_run(m, "every"));
  settle(m, "every", kT0 + 120'000);
  EXPECT_EQ(find_trigger(m, "every")->next_fire_ms, kT0 + 720'000);
  // One run of three allowed, so it is rescheduled rather than completed.
  EXPECT_EQ(find_trigger(m, "every")->status, LoopTriggerStatus::kActive);
  EXPECT_TRUE(begin_trigger_run(m, "every")) << "the running mark was cleared";

  // A fired manual trigger keeps no fire time and is never due.
  ASSERT_TRUE(begin_trigger_run(m, "manual"));
  settle(m, "manual", kT0);
  EXPECT_EQ(find_trigger(m, "manual")->next_fire_ms, std::nullopt);
  EXPECT_EQ(find_trigger(m, "manual")->run_count, 1u);
  // "every" was begun again above and is still marked running, yet it is listed: being due does
  // not depend on the running mark. "once" and "manual" have no fire time, so even the largest
  // time leaves them out.
  EXPECT_EQ(due_ids(m, std::numeric_limits<std::uint64_t>::max()),
            std::vector<std::string>{"every"});
}

TEST(LoopRegistryTest, RemovingATriggerKeepsOthersAndItsRuns) {
  LoopManager m;
  add_trigger(m, trigger("a", ManualSchedule{}, std::nullopt, std::nullopt));
  add_trigger(m, trigger("b", ManualSchedule{}, std::nullopt, std::nullopt));
  add_trigger(m, trigger("c", ManualSchedule{}, std::nullopt, std::nullopt));
  // Leaves "b" marked as running, so the removal happens in the middle of a run.
  ASSERT_TRUE(begin_trigger_run(m, "b"));
  record_run_start(m, {"r1", "b", "label of b", "s1", kT0});

  EXPECT_TRUE(remove_trigger(m, "b"));
  // The second removal finds no trigger and reports false.
  EXPECT_FALSE(remove_trigger(m, "b"));
  EXPECT_FALSE(set_trigger_status(m, "b", LoopTriggerStatus::kPaused));
  std::vector<std::string> ids;
  for (const LoopTrigger& t : list_triggers(m)) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  // Its run ends after the delete: nothing left to count, the record stays.
  settle(m, "b", kT0);
  // Works without the trigger because the record is looked up by run id.
  finish_run_record(m, "r1", kT0 + 1, LoopRunStatus::kDone, "events=2");
  std::optional<LoopRunRecord> run = find_run(m, "r1");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, LoopRunStatus::kDone);
  EXPECT_EQ(run->finished_ms, kT0 + 1);
  EXPECT_EQ(run->result_summary, "events=2");
  EXPECT_FALSE(find_run(m, "r2"));
}

TEST(LoopRegistryTest, RunListKeepsTheNewestThousandAndShowsTheNewestHundred) {
  LoopManager m;
  // One more than the cap: r0 to r1000 are appended, and the last append pushes out r0.
  for (int i = 0; i < 1001; ++i) {
    record_run_start(m, {"r" + std::to_string(i), "t", "l", "s", kT0 + i});
  }
  EXPECT_EQ(m.registry.runs.size(), kMaxLoopRuns);
  EXPECT_FALSE(find_run(m, "r0")) << "the oldest was dropped";
  EXPECT_TRUE(find_run(m, "r1"));
  std::vector<LoopRunRecord> listed = list_runs(m);
  ASSERT_EQ(listed.size(), kListedLoopRuns);
  EXPECT_EQ(listed.front().id, "r1000");
  // A hundred records counted down from r1000 end at r901.
  EXPECT_EQ(listed.back().id, "r901");
}

TEST(LoopRegistryTest, ChangesWakeTheManagerAndLookupsDoNot) {
  Runtime runtime;
  LoopManager m;
  // Polls the notifier with a zero wait. A wake-up seen by one poll must be used up by it, or the
  // poll after the settled run would still report the one from add_trigger.
  auto woken = [&] {
    return async_test::run_with_deadline(runtime,
                                         m.notifier.wait_for(std::chrono::milliseconds(0)));
  };
  add_trigger(m, trigger("a", ManualSchedule{}, std::nullopt, std::nullopt));
  EXPECT_TRUE(woken());
  // None of the calls up to the next poll may notify: two fail on an unknown id, and starting and
  // settling a run are silent even though settling can change the fire time.
  EXPECT_FALSE(set_trigger_status(m, "x", LoopTriggerStatus::kPaused));
  EXPECT_FALSE(remove_trigger(m, "x"));
  ASSERT_TRUE(begin_trigger_run(m, "a"));
  settle(m, "a", kT0);
  EXPECT_FALSE(woken());
  // Each successful change is polled on its own, so one wake-up cannot stand in for the other.
  EXPECT_TRUE(set_trigger_status(m, "a", LoopTriggerStatus::kPaused));
  EXPECT_TRUE(woken());
  EXPECT_TRUE(remove_trigger(m, "a"));
  EXPECT_TRUE(woken());
}

}  // namespace
}  // namespace korvend::daemon
