/*
 * Pins the exact JSON text of a loop trigger with a manual, a clock and an interval schedule, and
 * with each LoopTriggerStatus. Comparing compact text rather than parsed values makes the key
 * order and the explicit nulls part of the check.
 */
#include "core/src/records/loop_trigger.hpp"

#include <gtest/gtest.h>

#include "base/src/json_writer.hpp"

namespace korvend::records {
namespace {

TEST(LoopTriggerTest, WrittenWithEveryKeySorted) {
  LoopTrigger manual{"3f1c",
                     "Morning brief",
                     "Summarise the news",
                     ManualSchedule{},
                     std::nullopt,
                     0,
                     LoopTriggerStatus::kActive,
                     std::nullopt,
                     1700000000000};
  EXPECT_EQ(json::compact(loop_trigger_to_value(manual)),
            R"({"created_ms":1700000000000,"id":"3f1c","label":"Morning brief","max_runs":null,)"
            R"("next_fire_ms":null,"prompt":"Summarise the news","run_count":0,)"
            R"("schedule":{"kind":"manual"},"status":"active"})");

  // The schedule's kind is sorted in among its own fields, so ClockSchedule{3, 7} gives hour,
  // kind, minute.
  LoopTrigger clock{"9a0b",       "Open", "Check the open",           ClockSchedule{3, 7},
                    10,           2,      LoopTriggerStatus::kPaused, 1700000420000,
                    1700000000000};
  EXPECT_EQ(json::compact(loop_trigger_to_value(clock)),
            R"({"created_ms":1700000000000,"id":"9a0b","label":"Open","max_runs":10,)"
            R"("next_fire_ms":1700000420000,"prompt":"Check the open","run_count":2,)"
            R"("schedule":{"hour":3,"kind":"clock","minute":7},"status":"paused"})");

  // Reuses the clock trigger, so only these three members differ from the text above. Resetting
  // next_fire_ms turns its number into null and keeps the key.
  clock.status = LoopTriggerStatus::kCompleted;
  clock.schedule = IntervalSchedule{600};
  clock.next_fire_ms.reset();
  EXPECT_EQ(json::compact(loop_trigger_to_value(clock)),
            R"({"created_ms":1700000000000,"id":"9a0b","label":"Open","max_runs":10,)"
            R"("next_fire_ms":null,"prompt":"Check the open","run_count":2,)"
            R"("schedule":{"kind":"interval","secs":600},"status":"completed"})");
}

}  // namespace
}  // namespace korvend::records
