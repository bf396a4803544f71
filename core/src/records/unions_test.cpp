/*
 * Pins down how the tagged unions for loop schedules, history filters and user hooks are read from
 * JSON, how schedules and hooks are written, and how a tag is matched to its kind. The tables give
 * accepted inputs with the expected alternative, and rejected inputs with the exact error text,
 * position and member path. A change in wording, column counting, member order or the order of a
 * variant's alternatives therefore shows up here.
 */
#include "core/src/records/unions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/src/json_writer.hpp"
#include "core/src/records/read_cases.hpp"
#include "core/src/settings/settings.hpp"

namespace korvend::records {
namespace {

using settings::HttpPostAction;
using settings::RunShellAction;
using settings::UserHookAction;
using testing::expect_read_failures;

// The tag may stand after the members it governs, so the kind cannot be assumed known when the
// first member is met. Members the chosen kind does not have are ignored, such as secs on a manual
// schedule. In the array form the tag comes first and the fields follow in declaration order.
TEST(LoopScheduleTest, Reads) {
  const struct {
    std::string input;
    LoopSchedule schedule;
  } cases[] = {
      {R"({"kind":"clock","hour":3,"minute":7})", ClockSchedule{3, 7}},
      {R"({"minute":7,"kind":"clock","hour":3})", ClockSchedule{3, 7}},
      // Whether this is a time of day is the loop routes' test.
      {R"({"kind":"clock","hour":30,"minute":0})", ClockSchedule{30, 0}},
      {R"({"kind":"manual","secs":10})", ManualSchedule{}},
      {R"({"kind":"interval","secs":18446744073709551615,"label":[]})",
       IntervalSchedule{18446744073709551615ULL}},
      {R"(["clock",3,7])", ClockSchedule{3, 7}},
      {R"(["manual"])", ManualSchedule{}},
  };
  for (const auto& c : cases) {
    auto schedule = json::read<LoopSchedule>(c.input);
    // A failed read ends the test here, before the result is dereferenced.
    ASSERT_TRUE(schedule) << c.input << ": " << schedule.error().text();
    EXPECT_EQ(*schedule, c.schedule) << c.input;
  }
}

TEST(LoopScheduleTest, ReadingErrors) {
  // Errors in a member's value are placed at the closing brace of the object, not at the value: -5
  // ends at column 28 but is reported at 29. A bad tag is placed at the tag itself, so `Interval`
  // is reported at column 18. With several required members missing, the first declared one is
  // named, hence `hour` for a clock with neither. Array lengths are counted without the tag, so
  // ["clock",3] has length 1.
  expect_read_failures<LoopSchedule>({
      {R"({"kind":"clock","hour":3})", "missing field `minute` at line 1 column 25", ""},
      {R"({"kind":"clock"})", "missing field `hour` at line 1 column 16", ""},
      {R"({"kind":"interval"})", "missing field `secs` at line 1 column 19", ""},
      {R"({"kind":"interval","secs":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 29", "secs"},
      {R"({"kind":"interval","secs":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 30", "secs"},
      {R"({"kind":"clock","hour":300,"minute":0})",
       "invalid value: integer `300`, expected u8 at line 1 column 38", "hour"},
      {R"({"kind":"clock","hour":3,"minute":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 38", "minute"},
      {R"({"kind":"Interval","secs":5})",
       "unknown variant `Interval`, expected one of `interval`, `clock`, `manual` at line 1 "
       "column 18",
       ""},
      {R"({"secs":5})", "missing field `kind` at line 1 column 10", ""},
      {R"({"kind":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 "
       "column 9",
       ""},
      // A tag is a string; the one-member object form is for enums only.
      {R"({"kind":{"interval":null},"secs":5})",
       "invalid type: map, expected variant identifier at line 1 column 8", ""},
      {R"({"kind":"clock","hour":1,"hour":2,"minute":0})",
       "duplicate field `hour` at line 1 column 31", ""},
      {R"(["interval"])",
       "invalid length 0, expected struct variant LoopSchedule::Interval with 1 element at line 1 "
       "column 12",
       ""},
      {R"(["clock",3])",
       "invalid length 1, expected struct variant LoopSchedule::Clock with 2 elements at line 1 "
       "column 11",
       ""},
      {"7",
       "invalid type: integer `7`, expected internally tagged enum LoopSchedule at line 1 "
       "column 1",
       ""},
  });
}

// The tag takes its sorted place among the fields: kind falls between hour and minute, and before
// secs.
TEST(LoopScheduleTest, WrittenWithSortedKeys) {
  EXPECT_EQ(json::compact(json::to_value(LoopSchedule{ClockSchedule{3, 7}})),
            R"({"hour":3,"kind":"clock","minute":7})");
  EXPECT_EQ(json::compact(json::to_value(LoopSchedule{IntervalSchedule{60}})),
            R"({"kind":"interval","secs":60})");
  EXPECT_EQ(json::compact(json::to_value(LoopSchedule{ManualSchedule{}})), R"({"kind":"manual"})");
}

// A tags value of the wrong type does no harm under summary, which has no such member, but fails
// under tagged. An empty tag list is accepted, while a missing one is an error.
TEST(HistoryFilterTest, ReadsAndFails) {
  const struct {
    std::string input;
    HistoryFilter filter;
  } cases[] = {
      {R"({"kind":"none"})", HistoryNone{}},
      {R"({"kind":"summary","tags":5})", HistorySummary{}},
      {R"({"kind":"tagged","tags":[]})", HistoryTagged{}},
      {R"({"tags":["a","b"],"kind":"tagged"})", HistoryTagged{{"a", "b"}}},
      {R"(["tagged",["x"]])", HistoryTagged{{"x"}}},
      {R"({"kind":"full"})", HistoryFull{}},
  };
  for (const auto& c : cases) {
    auto filter = json::read<HistoryFilter>(c.input);
    ASSERT_TRUE(filter) << c.input << ": " << filter.error().text();
    EXPECT_EQ(*filter, c.filter) << c.input;
  }
  expect_read_failures<HistoryFilter>({
      {R"({"kind":"tagged"})", "missing field `tags` at line 1 column 17", ""},
      {R"({"kind":"tagged","tags":"a"})",
       "invalid type: string \"a\", expected a sequence at line 1 column 28", "tags"},
      {R"({"kind":"all"})",
       "unknown variant `all`, expected one of `none`, `summary`, `tagged`, `full` at line 1 "
       "column 13",
       ""},
      {R"({})", "missing field `kind` at line 1 column 2", ""},
      {R"(null)",
       "invalid type: null, expected internally tagged enum HistoryFilter at line 1 "
       "column 4",
       ""},
  });
}

// This union names its tag member action, not kind. Only the command is given for the shell hook,
// so the checks after it show the defaults: no arguments and a timeout of 5000.
TEST(UserHookActionTest, ReadsAndFails) {
  auto shell = json::read<UserHookAction>(R"({"action":"run_shell","command":"echo"})");
  ASSERT_TRUE(shell) << shell.error().text();
  // std::get throws if the variant holds another kind, so a wrong alternative fails the test here.
  const auto& run = std::get<RunShellAction>(*shell);
  EXPECT_EQ(run.command, "echo");
  EXPECT_TRUE(run.args.empty());
  EXPECT_EQ(run.timeout_ms, 5000u);

  // The array gives the URL and the headers after the tag and leaves off the last of the three
  // fields, which is accepted.
  auto post = json::read<UserHookAction>(R"(["http_post","http://127.0.0.1:9/h",{"X-A":"1"}])");
  ASSERT_TRUE(post) << post.error().text();
  EXPECT_EQ(std::get<HttpPostAction>(*post).headers.at("X-A"), "1");

  // With two kinds the message reads "expected a or b", without the "one of" used for three or
  // more. The timeout 4294967296 is 2^32, one more than a u32 holds. A bare string is not accepted
  // as a short form of a hook, even when it is a listed tag.
  expect_read_failures<UserHookAction>({
      {R"({"action":"exec","command":"echo"})",
       "unknown variant `exec`, expected `run_shell` or `http_post` at line 1 column 16", ""},
      {R"({"command":"echo"})", "missing field `action` at line 1 column 18", ""},
      {R"(["run_shell"])",
       "invalid length 0, expected struct variant UserHookAction::RunShell with 3 elements at "
       "line 1 column 13",
       ""},
      {R"(["http_post"])",
       "invalid length 0, expected struct variant UserHookAction::HttpPost with 3 elements at "
       "line 1 column 13",
       ""},
      {R"({"action":"http_post","url":"u","timeout_ms":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 56", "timeout_ms"},
      {R"("run_shell")",
       "invalid type: string \"run_shell\", expected internally tagged enum UserHookAction at "
       "line 1 column 11",
       ""},
  });

  // Written inside the settings with all three fields of the kind.
  EXPECT_EQ(json::compact(json::to_value(UserHookAction{RunShellAction{"echo", {}, 5000}})),
            R"({"action":"run_shell","args":[],"command":"echo","timeout_ms":5000})");
}

// A match gives the zero-based place in the variant: full is the fourth history filter, so 3, and
// clock the second schedule, so 1. Reordering the alternatives changes these numbers.
TEST(TagMatchersTest, NameTheKindOrTheUnlistedTag) {
  EXPECT_EQ(settings::match_hook_action_tag("http_post"), 1u);
  EXPECT_EQ(match_history_filter_tag("full"), 3u);
  EXPECT_EQ(match_loop_schedule_tag("clock"), 1u);
  // Matching is case-sensitive. The text carries no line or column, because a lone tag is matched
  // here and no JSON is being read.
  EXPECT_EQ(match_loop_schedule_tag("Clock").error().text(),
            "unknown variant `Clock`, expected one of `interval`, `clock`, `manual`");
  EXPECT_EQ(settings::match_hook_action_tag("").error().text(),
            "unknown variant ``, expected `run_shell` or `http_post`");
  EXPECT_EQ(match_history_filter_tag("None").error().text(),
            "unknown variant `None`, expected one of `none`, `summary`, `tagged`, `full`");
}

}  // namespace
}  // namespace korvend::records
