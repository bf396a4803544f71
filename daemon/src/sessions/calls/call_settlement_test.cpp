/*
 * Pins the exact wording of the answers given for calls that end without a stored result. A table
 * pairs each text a builder returns with the literal it must equal, and one loop compares them, so
 * any change of wording fails here.
 */
#include "daemon/src/sessions/calls/call_settlement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace korvend::daemon {
namespace {

// The answers users read in a session's history and in the audit journal,
// as the manual quotes them: every ending builds them here.
TEST(CallAnswerTextTest, EachAnswerReadsAsTheManualQuotesIt) {
  // The endings nest: interrupted_after_hand_off reads as "resume interrupted: " followed by the
  // whole text may_have_run_answer gives for the same reason.
  const std::pair<std::string, std::string> cases[] = {
      {may_have_run_answer("session aborted"),
       "session aborted: the call's outcome is unknown and it may have run"},
      {may_have_run_answer("daemon stopped mid-run"),
       "daemon stopped mid-run: the call's outcome is unknown and it may have run"},
      {withdrawn_answer("session deleted"), "client_host_call_withdrawn: session deleted"},
      {not_stored_answer("daemon stopped mid-run", "ok"),
       "daemon stopped mid-run: the call ended with status ok, but its answer was not stored"},
      {resume_interrupted("session aborted"), "resume interrupted: session aborted"},
      {interrupted_after_hand_off("session aborted"),
       "resume interrupted: session aborted: the call's outcome is unknown and it may have run"},
      {interrupted_withdrawn("session aborted"),
       "resume interrupted: client_host_call_withdrawn: session aborted"},
      {interrupted_by_kill_switch(), "resume interrupted: kill switch engaged"},
      {crashed_mid_resume_answer(),
       "daemon stopped mid-resume: the call's outcome is unknown and it may have run"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every answer that changed.
  for (const auto& [built, expected] : cases) EXPECT_EQ(built, expected);
}

}  // namespace
}  // namespace korvend::daemon
