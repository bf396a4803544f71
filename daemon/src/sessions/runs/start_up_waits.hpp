// What start-up settles of the waits a stopped daemon left: approved calls
// whose resume a crash cut short (before or after the call ran), and held
// calls older than the pending time-to-live. Each such call is answered in
// its session's history, and its session's wait ends as a closing run's
// would (status and events, close_session_run's forms), in one commit per
// session. An action whose session row is missing is settled without an
// answer; the others go on.
//
// Blocking: called once on the blocking pool before the daemon serves.
#pragma once

#include "daemon/src/state.hpp"

namespace korvend::daemon {

// What ends a run a stopped daemon left without an end.
inline constexpr char kStoppedMidRunText[] = "daemon stopped mid-run";

// The calls a run handed off that a crash cut short (left marked out, see
// store/calls_out.hpp), settled by settle_noted_calls with the cause
// kStoppedMidRunText: a call whose audit record its run stored keeps that
// record and is answered with its outcome; every other call gets an audit
// record (decision "allow", result "error", its result the text below)
// and, in its session's history, the call (when the history does not ask
// for it yet) and the answer may_have_run_answer(kStoppedMidRunText), so
// that neither the audit nor the model takes it for a call that did not
// run. Research and subagent calls have no history: their record is all.
// The calls of resumes are reconcile_orphaned's, which runs before. One
// commit per session; the counts go to standard error.
void settle_calls_out(const AppState& state);

// Actions left "approved" or "executing" become "orphaned", their calls
// answered crashed_mid_resume_answer() (call_settlement.hpp: the outcome is
// unknown, the call may have run) and audited so (allowed, result status
// "error"), their notes dropped, their sessions "error" with that `error`
// and `done` "error", each session in one commit; the count goes to the
// audit chain ("pending_reconcile") and to standard error. Runs before
// settle_calls_out.
void reconcile_orphaned(const AppState& state);

// A session stored "pending" that holds no call awaiting a decision or a
// resume, but an "executed" one (a crash stopped the resume after the
// approved call ran and was answered, before the run's close), ends its wait
// with the `error` kStoppedAfterResumedCallText and `done` "error", status
// "error"; every call keeps its answer. The count goes to standard error.
void close_answered_waits(const AppState& state);

// A session stored "open" that holds calls awaiting a decision (stored
// "pending") was left by an older daemon that stopped after its run stored
// them and before that run's close: it ends as that close would have, in
// one commit per session: status "pending", a `tool_pending` event per held
// call rebuilt from its row, oldest first, then `done` "pending". The count
// goes to standard error.
void close_held_runs(const AppState& state);

// A session stored "open" that was sent a message (it has messages or
// events) or "pending", that holds
// no call awaiting a decision or a resume, was left by a run the daemon
// stopped: it ends as that run would have closed when cut short, with the
// `error` kStoppedMidRunText and `done` "aborted", status "aborted", one
// commit per session, so that its status, its events and its stream agree.
// The count goes to standard error. Runs after the other settlements.
void close_abandoned_runs(const AppState& state);

// With a pending time-to-live (not 0), every held call older than it
// becomes "expired", answered "pending action expired", its session
// "aborted" with that `error` and `done` "aborted"; the count goes to
// standard error.
void expire_stale(const AppState& state);

}  // namespace korvend::daemon
