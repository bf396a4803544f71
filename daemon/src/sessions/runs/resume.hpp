// The run that an approval starts: it executes the approved call, answers it
// in the session's conversation, continues the agentic loop from there and
// stores the outcome. Whatever stops it before the call has run leaves the
// action "orphaned" and its call answered with a synthetic error result, so
// the stored history never holds a call without an answer; once the call
// has run, the action is "executed" whatever happens to the rest of the run.
//
// Coroutines for the shared runtime; run_approved_resume runs as a detached
// task that owns its inputs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/chat/events.hpp"
#include "daemon/src/sessions/calls/call_settlement.hpp"
#include "daemon/src/sessions/queue/run_registry.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/sessions.hpp"

namespace korvend::daemon {

struct RunEventsForwarding;

// The resumed run's events, or the error that stopped it.
using ResumeResult = Result<std::vector<chat::ChatEvent>>;

// How far a resume got, also when it failed or was abandoned: what the
// run's close must still write for the approved call follows from it alone.
enum class ResumeStage {
  kNotRun,      // the call has not run: the close orphans the action
  kKillSwitch,  // the kill switch stopped it before the call: orphaned too
  // The call went to its connector (a client host, an MCP server, a
  // built-in tool) and has not come back: it may have run, and its answer
  // says so. The close orphans the action.
  kHandedOff,
  kReturned,  // the call returned; the close keeps its answer and the executed mark
  kStored,    // the answer and the executed mark are stored: the call is settled
};

struct ResumeProgress {
  ResumeStage stage = ResumeStage::kNotRun;
  std::optional<store::MessageRow> answer;  // the call's answer, from kReturned on
  // At kKillSwitch: "kill switch engaged: <reason>", the run's `error`.
  std::string kill_switch;
  // The calls of the run that have not come back (the approved call, those
  // of the continued loop), once the run has its ports.
  std::shared_ptr<CallsOut> calls_out;
  // The audit records of its calls that came back and that no commit has
  // stored yet (the approved call's, when its step was refused): stored in
  // the close, with the answers it keeps.
  std::shared_ptr<RunToolAudits> audits;
  // Whether the run has been cut short (may be empty).
  std::function<bool()> stopped;
};

// The resume of an approved action, up to its closing `done`, which it
// returns last among its events without publishing it (run_approved_resume
// closes the run). With the kill switch armed: nothing is executed, the
// events are a `done` "aborted" alone and `progress` says why (the close
// stores the `error` "kill switch engaged: <reason>" before that `done`,
// orphans the action and answers its call with interrupted_by_kill_switch()). An action no longer
// "approved" is left alone (a warning, no events). Otherwise the action is marked "executing", its
// call executed with decision allow and source "chat" without hooks (a "proposal_only" capability
// is answered with the approved-proposal object instead). As soon as the call returns, its result
// is appended to the conversation, which is stored with the call's audit
// record and the action marked "executed" (exec_finished_at_ms) in one
// transaction, and its `tool_result` is published; `progress` says the call
// ran. With a planner the agentic loop goes on from there (its events
// published through `forwarding`), else a `done` event closes the run. The
// conversation, goals and new held calls are stored before it returns.
boost::asio::awaitable<ResumeResult> resume_after_approval(
    const AppState& state, store::PendingAction action,
    std::shared_ptr<RunEventsForwarding> forwarding, ResumeProgress& progress);

// The task an approval spawns: resume_after_approval raced against the
// reservation's cancel signal (a cancel fails it with "session aborted"),
// then the run's close (close_session_run: the session's status follows the
// closing `done`), for which the run slot is released before the `done`
// reaches live followers. On a failure E the close stores an `error` event
// "approved but resume failed: E" and `done` "aborted" for an abort, else
// "error". An action whose call had not run by then is orphaned and its
// call answered with resume_interrupted(E), or, when the call had left
// the daemon and not come back, interrupted_after_hand_off(E); one whose call ran is
// "executed" with its real result as the answer, stored by the close when
// the run's step did not store it. A refused replay publishes nothing.
boost::asio::awaitable<void> run_approved_resume(AppState state, store::PendingAction action,
                                                 std::string session_id,
                                                 SessionRunReservation reservation);

}  // namespace korvend::daemon
