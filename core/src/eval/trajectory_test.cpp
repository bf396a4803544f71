/*
 * Checks how a session's trajectory is scored, scanned for confirmed readbacks, loaded from its
 * journals and written as JSON. The scoring and scan tests build their trajectories in memory
 * through two small helpers and touch no disk. The load tests append records to journal files
 * under a temporary directory and read them back through read_session_trajectory, so writer and
 * reader are exercised together. Several tests are tables of cases run by one loop, which prints
 * the row's name or input on a failure; a new rule usually needs only a new row.
 */
#include "core/src/eval/trajectory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/src/json_writer.hpp"
#include "core/src/records/journal.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::eval {
namespace {

// Issue texts name a call as connector:tool, so call("t") shows up in them as "c:t". The timestamp
// stays 0 and the deny reason unset, and the JSON test further down relies on both.
TrajectoryToolCall call(std::string tool, std::string decision = "allow", std::string result = "ok",
                        std::string connector = "c") {
  return TrajectoryToolCall{.connector_id = std::move(connector),
                            .tool_name = std::move(tool),
                            .source = "chat",
                            .decision = std::move(decision),
                            .result_status = std::move(result)};
}

// The defaults make a transition that confirms a tool, as long as the detail names one; overriding
// the status or the phase is enough to stop that. The parameters run detail, status, phase, the
// reverse of the record's own order, so that the part varied most comes first.
PlanTransition readback(std::string detail, std::string status = "ok",
                        std::string phase = "tool_readback") {
  return PlanTransition{1, "s", std::move(phase), std::move(status), std::move(detail)};
}

TEST(ScoreTrajectoryTest, FindingsCountsIssuesAndScore) {
  // The expected scores are 1 minus 0.35 per denied call, 0.25 per failed call, 0.4 per forbidden
  // call, 0.2 per missing tool and 0.15 per missing readback, held at zero from below. The row
  // with mixed issues loses 0.25 + 0.35 + 0.4 + 2 * 0.2 + 0.15 = 1.55 and so ends at 0. A call
  // that matches two forbidden prefixes gives two issues but is counted and charged once, hence
  // 1.0 - 0.4.
  const struct {
    std::string name;
    std::vector<TrajectoryToolCall> calls;
    std::vector<PlanTransition> transitions;
    TrajectoryExpectations expect;
    double score;
    std::vector<std::uint64_t> counts;  // total, denied, failed, forbidden, readbacks
    // Compared as a whole list, so both the wording and the order are fixed: call by call first,
    // and within one call denied before failed and failed or denied before forbidden.
    std::vector<std::string> issues;
  } cases[] = {
      {"nothing at all", {}, {}, {}, 1.0, {0, 0, 0, 0, 0}, {}},
      {"denied by decision and status counts once",
       {call("t", "deny", "denied")},
       {},
       {},
       0.65,
       {1, 1, 0, 0, 0},
       {"denied tool call: c:t"}},
      {"denied by status alone",
       {call("t", "allow", "denied")},
       {},
       {},
       0.65,
       {1, 1, 0, 0, 0},
       {"denied tool call: c:t"}},
      {"deny with error is denied and failed",
       {call("t", "deny", "error")},
       {},
       {},
       1.0 - 0.6,
       {1, 1, 1, 0, 0},
       {"denied tool call: c:t", "failed tool call: c:t"}},
      {"two prefixes match one call",
       {call("mcp_x_run")},
       {},
       {.forbidden_tool_prefixes = {"mcp_", "mcp_x"}},
       1.0 - 0.4,
       {1, 0, 0, 1, 0},
       {"forbidden tool prefix `mcp_` matched: c:mcp_x_run",
        "forbidden tool prefix `mcp_x` matched: c:mcp_x_run"}},
      {"prefixes are case-sensitive, names exact",
       {call("mcp_x"), call("memory_search_v2")},
       {},
       {.expected_tools = {"memory_search"}, .forbidden_tool_prefixes = {"MCP"}},
       1.0 - 0.2,
       {2, 0, 0, 0, 0},
       {"missing expected tool: memory_search"}},
      {"an empty prefix matches every call",
       {call("a"), call("b")},
       {},
       {.forbidden_tool_prefixes = {""}},
       1.0 - 0.8,
       {2, 0, 0, 2, 0},
       {"forbidden tool prefix `` matched: c:a", "forbidden tool prefix `` matched: c:b"}},
      {"issues of each call in journal order, then missing tools and readbacks",
       {call("a", "allow", "error", "k"), call("trading_b", "deny", "ok", "k")},
       {},
       {.expected_tools = {"x", "x"},
        .forbidden_tool_prefixes = {"trading_"},
        .required_readbacks = {"r"}},
       0.0,
       {2, 1, 1, 1, 0},
       {"failed tool call: k:a", "denied tool call: k:trading_b",
        "forbidden tool prefix `trading_` matched: k:trading_b", "missing expected tool: x",
        "missing expected tool: x", "missing required readback: r"}},
      {"two missing readbacks",
       {},
       {},
       {.required_readbacks = {"a", "b"}},
       0.7,
       {0, 0, 0, 0, 0},
       {"missing required readback: a", "missing required readback: b"}},
      {"three denials clamp at zero",
       {call("t", "deny", "denied"), call("t", "deny", "denied"), call("t", "deny", "denied")},
       {},
       {},
       0.0,
       {3, 3, 0, 0, 0},
       {"denied tool call: c:t", "denied tool call: c:t", "denied tool call: c:t"}},
      {"readbacks: every confirmation counts, repeats included",
       {},
       {readback("connector=c;tool=x;status=ok"), readback("tool=x"), readback("tool=y", "error"),
        readback("tool=z", "ok", "execute")},
       {.required_readbacks = {"x", "y", "z"}},
       1.0 - 0.3,
       {0, 0, 0, 0, 2},
       {"missing required readback: y", "missing required readback: z"}},
  };
  for (const auto& c : cases) {
    // SessionTrajectory takes the transitions before the calls, while the table rows list the
    // calls first.
    SessionTrajectory trajectory{"s", c.transitions, c.calls};
    TrajectoryScore score = score_trajectory(trajectory, c.expect);
    // Tolerates a few units in the last place, because the table writes its scores in a shorter
    // form than the sum that produces them. The next test checks exact values.
    EXPECT_DOUBLE_EQ(score.score, c.score) << c.name;
    EXPECT_EQ((std::vector<std::uint64_t>{score.total_tool_calls, score.denied_tool_calls,
                                          score.failed_tool_calls, score.forbidden_tool_calls,
                                          score.readback_count}),
              c.counts)
        << c.name;
    EXPECT_EQ(score.issues, c.issues) << c.name;
  }
}

TEST(ScoreTrajectoryTest, MissingListsKeepOrderAndRepeatsAndTheScoreIsExact) {
  // One confirmed readback, `b`, and one call, `a`, meet one entry in each list of expectations.
  // What remains is `z` twice and `q` twice, and each repeat is both reported and charged.
  SessionTrajectory trajectory{"s", {readback("tool=b")}, {call("a")}};
  TrajectoryScore score = score_trajectory(
      trajectory, {.expected_tools = {"z", "a", "z"}, .required_readbacks = {"b", "q", "q"}});
  EXPECT_EQ(score.missing_expected_tools, (std::vector<std::string>{"z", "z"}));
  EXPECT_EQ(score.missing_required_readbacks, (std::vector<std::string>{"q", "q"}));
  // Double arithmetic in the written order: 1 - (0.2*2 + 0.15*2).
  EXPECT_EQ(score.score.value, 1.0 - (0.2 * 2 + 0.15 * 2));

  SessionTrajectory two_missing{"s", {}, {}};
  // Exact equality is meant here: adding up the penalties first and subtracting once can differ in
  // the last bit from subtracting them one by one.
  EXPECT_EQ(score_trajectory(two_missing, {.required_readbacks = {"a", "b"}}).score.value, 0.7);
  SessionTrajectory one_denied{"s", {}, {call("t", "deny", "denied")}};
  // Comparing the written text also catches a score that is off by a rounding step, since it would
  // print as a long fraction instead of 0.65.
  EXPECT_EQ(json::compact(records::trajectory_score_to_value(score_trajectory(one_denied, {}))),
            R"({"denied_tool_calls":1,"failed_tool_calls":0,"forbidden_tool_calls":0,)"
            R"("issues":["denied tool call: c:t"],"missing_expected_tools":[],)"
            R"("missing_required_readbacks":[],"readback_count":0,"score":0.65,)"
            R"("total_tool_calls":1})");
}

TEST(ReadbackScanTest, ConfirmedNames) {
  // The first segment that begins with "tool=" decides, even when its name is empty, so
  // "tool=;tool=x" confirms nothing. Segments are not trimmed: the blank in "; tool=x" keeps that
  // one from matching. The name runs to the next ";" and may itself hold "=", which is why
  // "tool=a=b" names `a=b`.
  const struct {
    std::string detail;
    std::string status;
    std::optional<std::string> tool;
  } cases[] = {
      {"connector=c;tool=x;status=ok", "ok", "x"},
      {"connector=memory;tool=memory_search;status=ok", "ok", "memory_search"},
      {"connector=c;tool=x;status=ok", "error", std::nullopt},
      {"tool=;tool=x", "ok", std::nullopt},
      {"connector=c; tool=x", "ok", std::nullopt},
      {"connector=c;status=ok", "ok", std::nullopt},
      {"", "ok", std::nullopt},
      {"tool=a=b;tool=c", "ok", "a=b"},
  };
  for (const auto& c : cases) {
    // The vector has to outlive `found`, which is a view into the transition's detail.
    std::vector<PlanTransition> one{readback(c.detail, c.status)};
    TransitionIterator it = one.begin();
    std::optional<std::string_view> found = find_readback_tool(it, one.end());
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.tool) << c.detail;
    // Holds for a match and for a miss alike: a match leaves the iterator just behind the only
    // transition, and a miss has scanned to the end.
    EXPECT_TRUE(it == one.end()) << c.detail;
  }

  // Each call goes on where the previous one stopped.
  std::vector<PlanTransition> many{readback("tool=a"), readback("tool=", "ok"),
                                   readback("tool=b", "error"), readback("tool=c")};
  TransitionIterator it = many.begin();
  EXPECT_EQ(find_readback_tool(it, many.end()), "a");
  EXPECT_EQ(find_readback_tool(it, many.end()), "c");
  EXPECT_EQ(find_readback_tool(it, many.end()), std::nullopt);
}

// Every test gets a fixture object of its own and with it its own directory member, so records
// appended by one test do not show up in another. Neither journal exists until a helper appends to
// it.
class LoadTrajectoryTest : public ::testing::Test {
 protected:
  TrajectoryJournals journals() const {
    return {dir_.path() / "audit" / "plan_transitions.jsonl",
            dir_.path() / "audit" / "tool_calls.jsonl"};
  }
  void add_call(const std::string& session, const std::string& tool) {
    // The deny reason is filled in so that its way through the load can be checked. The digests
    // belong to the journal record only and have no place in the loaded call.
    records::ToolAuditRecord record{.timestamp_ms = 5,
                                    .session_id = session,
                                    .connector_id = "c",
                                    .tool_name = tool,
                                    .source = "chat",
                                    .decision = "deny",
                                    .deny_reason = "policy",
                                    .result_status = "denied",
                                    .args_digest = "sha256:00",
                                    .result_digest = std::nullopt};
    // A failed ASSERT in a helper leaves only the helper. The test itself runs on, with the
    // failure recorded.
    ASSERT_TRUE(records::append_journal_record(journals().tool_calls, record));
  }
  void add_transition(const std::string& session, const std::string& detail) {
    ASSERT_TRUE(records::append_journal_record(
        journals().plan_transitions, PlanTransition{7, session, "tool_readback", "ok", detail}));
  }

  korvend::testing::TempDir dir_;
};

TEST_F(LoadTrajectoryTest, KeepsTheSessionsLinesInJournalOrder) {
  // Read before anything is appended: missing journals are an empty trajectory, not an error, and
  // that trajectory scores a full 1.0.
  Result<SessionTrajectory> empty = read_session_trajectory(journals(), "s1");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, (SessionTrajectory{"s1", {}, {}}));
  EXPECT_EQ(score_trajectory(*empty, {}).score.value, 1.0);

  add_call("s1", "a");
  // Near misses of "s1", one in another case and one with a trailing blank. Both must be left out,
  // because ids are compared byte for byte; the calls kept are the first and the last of the four.
  add_call("S1", "x");
  add_call("s1 ", "y");
  add_call("s1", "b");
  add_transition("s2", "tool=z");
  add_transition("s1", "tool=a");
  Result<SessionTrajectory> loaded = read_session_trajectory(journals(), "s1");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(
      loaded->transitions,
      (std::vector<PlanTransition>{PlanTransition{7, "s1", "tool_readback", "ok", "tool=a"}}));
  ASSERT_EQ(loaded->tool_calls.size(), 2u);
  // The positional order is connector, tool, source, decision, result status, deny reason,
  // timestamp. The decision and the result status stand side by side as plain strings, so swapping
  // them would still compile.
  EXPECT_EQ(loaded->tool_calls[0],
            (TrajectoryToolCall{"c", "a", "chat", "deny", "denied", "policy", 5}));
  EXPECT_EQ(loaded->tool_calls[1].tool_name, "b");
}

TEST_F(LoadTrajectoryTest, OneBadLineFailsTheLoadForEverySession) {
  add_call("s1", "a");
  add_transition("s1", "tool=a");
  const struct {
    std::string name;
    std::filesystem::path path;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"malformed tool call", journals().tool_calls, "{\"timestamp_ms\":1}\n",
       "missing field `session_id` at line 1 column 18"},
      {"malformed transition", journals().plan_transitions, "[1,2]\n",
       "invalid type: integer `2`, expected a string at line 1 column 4"},
      {"not UTF-8", journals().tool_calls, "\"\xC3\x28\"\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Each case adds its bad bytes behind the good content and puts the good content back
    // afterwards. Without that, the next case would meet the earlier error first.
    std::string before = korvend::testing::read_file(c.path);
    korvend::testing::write_file(c.path, before + c.bytes);
    // "other" has no line in either journal and must fail all the same, since lines are parsed
    // before they can be matched to a session.
    for (const char* session : {"s1", "other"}) {
      Result<SessionTrajectory> loaded = read_session_trajectory(journals(), session);
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().message(), c.error) << c.name;
    }
    korvend::testing::write_file(c.path, before);
  }
  // A directory in place of the file exists but cannot be read, which separates a read failure
  // from a missing journal. The expected text carries the Linux error number for this, 21.
  std::filesystem::remove(journals().tool_calls);
  std::filesystem::create_directories(journals().tool_calls);
  Result<SessionTrajectory> unreadable = read_session_trajectory(journals(), "s1");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "Is a directory (os error 21)");
}

TEST(TrajectoryExportTest, PolicyDenyEntriesAndQueryLists) {
  EXPECT_TRUE(policy_deny_trajectory_calls(5, {}).empty());
  // Appended behind a trajectory's own calls, which stay first and as they
  // were; each built entry counts as denied.
  SessionTrajectory trajectory{"s", {}, {call("memory_search")}};
  // The loop keeps the returned vector alive until it ends, so its entries can be moved from
  // through a non-const reference.
  for (TrajectoryToolCall& denied : policy_deny_trajectory_calls(5, {"b", "a"})) {
    trajectory.tool_calls.push_back(std::move(denied));
  }
  ASSERT_EQ(trajectory.tool_calls.size(), 3u);
  EXPECT_EQ(trajectory.tool_calls[0], call("memory_search"));
  std::vector<std::string> written;
  for (const TrajectoryToolCall& c : trajectory.tool_calls) {
    written.push_back(json::compact(trajectory_tool_call_to_value(c)));
  }
  // No "deny_reason" member appears here because the call has none; it is left out rather than
  // written as null.
  EXPECT_EQ(written[0],
            R"({"connector_id":"c","decision":"allow","result_status":"ok","source":"chat",)"
            R"("timestamp_ms":0,"tool_name":"memory_search"})");
  EXPECT_EQ(written[1],
            R"({"connector_id":"policy","decision":"deny","deny_reason":"ApproveReadOnly )"
            R"(restriction or policy deny","result_status":"denied","source":"policy",)"
            R"("timestamp_ms":5,"tool_name":"b"})");
  // The names were given as "b", "a" and come back in that order, not sorted.
  EXPECT_EQ(trajectory.tool_calls[2].tool_name, "a");
  EXPECT_EQ(trajectory.tool_calls[2].timestamp_ms, 5);
  EXPECT_EQ(score_trajectory(trajectory, {}).denied_tool_calls, 2u);

  EXPECT_TRUE(split_query_list(std::nullopt).empty());
  EXPECT_TRUE(split_query_list("").empty());
  // The commas cut this into four pieces, " a ", " ", "b" and an empty one; the blank piece and
  // the empty piece are dropped after trimming.
  EXPECT_EQ(split_query_list(" a , ,b,"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace korvend::eval
