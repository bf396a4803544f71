#include "daemon/src/sessions/runs/resume.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "base/src/stderr_line.hpp"
#include "core/src/chat/agentic_loop.hpp"
#include "core/src/chat/compaction.hpp"
#include "core/src/chat/goals.hpp"
#include "core/src/chat/turn.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/sessions/calls/call_settlement.hpp"
#include "daemon/src/sessions/queue/session_doors.hpp"
#include "daemon/src/sessions/runs/conversation_rows.hpp"
#include "daemon/src/sessions/runs/reflection.hpp"
#include "daemon/src/sessions/runs/run_close.hpp"
#include "daemon/src/sessions/runs/run_persistence.hpp"
#include "daemon/src/sessions/runs/run_start.hpp"
#include "daemon/src/sessions/runs/session_policy.hpp"
#include "daemon/src/sessions/runs/turn_ports.hpp"
#include "daemon/src/store/goals.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/tools/catalog.hpp"
#include "daemon/src/tools/chat_invoker.hpp"
#include "daemon/src/tools/executor.hpp"
#include "daemon/src/tools/kill_switch_control.hpp"
#include "daemon/src/tools/tool_audit.hpp"

namespace korvend::daemon {

namespace {

constexpr char kResumeLogTarget[] = "korvend_daemon::sessions::resume";
constexpr char kAborted[] = "session aborted";

using records::ExecutionPolicy;
using records::ToolResultStatus;

// Whether the approved call is a proposal, which runs nowhere: its
// capability's execution policy says "proposal_only".
bool is_approved_proposal(const store::PendingAction& action) {
  return approved_call(action).execution_policy == ExecutionPolicy::kProposalOnly;
}

// A stored goal; an unknown status word reads as pending, said on stderr.
chat::SessionGoal goal_from_row(const store::GoalRow& row) {
  chat::SessionGoal goal;
  goal.id = row.id;
  goal.parent_id = row.parent_id;
  json::ReadResult<chat::GoalKind> kind =
      json::from_value<chat::GoalKind>(nlohmann::json(row.kind));
  goal.kind = kind ? *kind : chat::GoalKind::kGeneric;
  goal.summary = row.summary;
  json::ReadResult<chat::GoalStatus> status =
      json::from_value<chat::GoalStatus>(nlohmann::json(row.status));
  if (status) {
    goal.status = *status;
  } else {
    print_stderr_line(fmt::format(
        "korvend: unknown GoalStatus wire value {}, falling back to Pending", row.status));
  }
  goal.created_at_ms = row.created_at_ms;
  return goal;
}

boost::asio::awaitable<std::vector<chat::SessionGoal>> load_goals(const AppState& state,
                                                                  const std::string& session_id) {
  const store::Store& store = state.store;
  auto load = [&store, &session_id] { return store::load_session_goals(store, session_id); };
  Result<std::vector<store::GoalRow>> rows = co_await run_blocking(std::move(load));
  std::vector<chat::SessionGoal> goals;
  if (!rows) co_return goals;  // a failure gives no goals
  for (const store::GoalRow& row : *rows) goals.push_back(goal_from_row(row));
  co_return goals;
}

// The approved call's result: the approved-proposal object for a
// "proposal_only" capability, else that of the run's invoker.
boost::asio::awaitable<Result<tools::ToolCallResult>> run_approved_call(
    const chat::ChatToolInvoker& invoker, const store::PendingAction& action) {
  if (is_approved_proposal(action)) {
    co_return tools::ToolCallResult{{{"ok", true},
                                     {"proposal_status", "approved"},
                                     {"message", "Proposal approved by client host"}},
                                    ToolResultStatus::kOk};
  }
  co_return co_await invoker.invoke(approved_call(action));
}

bool holds_event(const std::vector<chat::ChatEvent>& events, auto kind) {
  using Kind = decltype(kind);
  return std::any_of(events.begin(), events.end(), [](const chat::ChatEvent& event) {
    return std::holds_alternative<Kind>(event);
  });
}

}  // namespace

boost::asio::awaitable<ResumeResult> resume_after_approval(
    const AppState& state, store::PendingAction action,
    std::shared_ptr<RunEventsForwarding> forwarding, ResumeProgress& progress) {
  const std::string session_id = action.session_id;
  const store::Store& store = state.store;
  if (std::optional<std::string> engaged = co_await kill_switch_engaged(state)) {
    // The call never runs: the run's close says why and answers it, so the
    // history stays one a model takes.
    progress.stage = ResumeStage::kKillSwitch;
    progress.kill_switch = std::move(*engaged);
    co_return std::vector<chat::ChatEvent>{chat::new_status_event(DoneStatus::kAborted)};
  }

  auto claim = [&store, &action] {
    return store::mark_pending_executing(store, action.id, now_ms());
  };
  Result<bool> claimed = co_await run_blocking(std::move(claim));
  if (!claimed) co_return fail(std::move(claimed.error()));
  if (!*claimed) {
    log::warn(kResumeLogTarget,
              "resume_after_approval: pending not in approved state, refusing replay",
              {{"pending_id", action.id}});
    co_return std::vector<chat::ChatEvent>{};
  }
  auto reload = [&store, &action] { return store::load_pending_action(store, action.id); };
  Result<std::optional<store::PendingAction>> reloaded = co_await run_blocking(std::move(reload));
  if (!reloaded) co_return fail(std::move(reloaded.error()));
  if (!*reloaded) co_return fail("pending action not found");
  action = std::move(**reloaded);

  // The run's ports: its calls' audit records go with its steps.
  auto ports = std::make_shared<DaemonTurnPorts>(state, session_id, forwarding);
  progress.calls_out = ports->calls_out();
  progress.audits = ports->audits();
  progress.calls_out->stop_when(progress.stopped);
  // An unread history fails the resume before its call runs: the call's
  // answer would be stored in place of the whole conversation.
  Result<chat::Conversation> loaded = co_await load_conversation_history(state, session_id);
  if (!loaded) co_return fail(std::move(loaded.error()));
  chat::Conversation conversation = std::move(*loaded);
  // From here until the call comes back its outcome is unknown: a run cut
  // short meanwhile must not tell the model the call did not run. An
  // approved proposal runs nowhere.
  if (!is_approved_proposal(action)) {
    progress.stage = ResumeStage::kHandedOff;
  }
  Result<tools::ToolCallResult> executed =
      co_await run_approved_call(ports->tool_invoker(), action);
  // A call that came back after the run was cut short came back with what
  // the cut made of it, not its outcome.
  if (progress.stopped && progress.stopped()) co_return fail(kAborted);
  if (!executed) co_return fail(std::move(executed.error()));
  ToolResultStatus call_status = executed->status;

  chat::SessionMessage answer;
  answer.role = chat::MessageRole::kTool;
  // An oversized result is shortened as on every other path.
  chat::AgenticRunOptions shortening;
  chat::apply_run_settings(shortening, turn_settings(state));
  shortening.full_result_writer = [ports](std::string session, std::string call, std::string tool,
                                          std::string text) {
    return ports->keep_full_result(std::move(session), std::move(call), std::move(tool),
                                   std::move(text));
  };
  answer.text = json::compact(
      co_await chat::tool_result_content(shortening, session_id, action.tool_call_id,
                                         action.tool_name, executed->result, call_status));
  answer.tool_call_id = action.tool_call_id;
  answer.tool_name = action.tool_name;
  answer.ts_ms = now_ms();
  // From here on the call has run: whatever stops the run, its close keeps
  // this answer.
  progress.answer = message_rows(chat::Conversation{session_id, {answer}}).front();
  progress.stage = ResumeStage::kReturned;
  place_tool_answer(conversation, std::move(answer));
  // The executed call's answer is kept at once, with its audit record and
  // the action marked executed: a failure or a crash during the rest of the
  // run must not let the call pass for one that did not run, and be repeated.
  StepPart executed_mark{[id = action.id](store::OpenStore& open) -> Status {
                           Result<bool> marked = store::mark_pending_executed(open, id, now_ms());
                           if (!marked) return fail(marked.error());
                           return {};
                         },
                         chat::kApprovedCallRecord};
  Status kept = co_await ports->store_conversation_step(conversation, std::move(executed_mark));
  if (!kept) co_return fail(std::move(kept.error()));
  progress.stage = ResumeStage::kStored;
  std::vector<chat::ChatEvent> events;
  events.push_back(chat::new_tool_result_event(
      {action.tool_call_id, action.connector_id, action.tool_name}, executed->result, call_status));
  auto publish = [&]() -> boost::asio::awaitable<Status> {
    Result<nlohmann::json> sent = co_await publish_session_event(
        state, session_id, session_event_value(session_id, events[0]));
    if (!sent) co_return fail(std::move(sent.error()));
    co_return Status();
  };
  Status sent = co_await run_write(state, session_id, forwarding.get(), std::move(publish));
  if (!sent) co_return fail(chat::run_record_incomplete(chat::kEventRecord, sent.error()));

  auto goals = std::make_shared<chat::SharedGoals>(co_await load_goals(state, session_id));
  CapabilityCatalog catalog = co_await list_capabilities(state);
  chat::SessionToolPolicy policy =
      co_await resolve_session_policy(state, std::move(catalog.capabilities), session_id);
  if (const std::shared_ptr<planner::Planner>& planner = state.models->planner) {
    // The options hold the sending end of the run's event queue: they go
    // before the wait for the forwarder to publish the last event.
    chat::AgenticLoopResult outcome;
    {
      chat::AgenticRunOptions options = ports->run_options(turn_settings(state));
      options.goals = goals;
      outcome = co_await chat::start_agentic_loop(ports->tool_invoker(), *planner, policy,
                                                  conversation, options);
    }
    Status published = co_await ports->run_events_published();
    if (!outcome) co_return fail(std::move(outcome.error()));
    if (!published) co_return fail(std::move(published.error()));
    std::move(outcome->begin(), outcome->end(), std::back_inserter(events));
  }

  // The run closes with the loop's `done` (held back until the run is
  // stored), or, without a loop, as the call went.
  DoneStatus closing = DoneStatus::kCompleted;
  if (!events.empty() && std::holds_alternative<chat::event_kind::Done>(events.back())) {
    closing = chat::closing_status(events);
  } else {
    closing =
        holds_event(events, chat::event_kind::ToolPending{})
            ? DoneStatus::kPending
            : (call_status == ToolResultStatus::kOk ? DoneStatus::kCompleted : DoneStatus::kError);
    events.push_back(chat::new_status_event(closing));
  }
  Status stored = co_await ports->store_run_result(conversation, events, goals->snapshot());
  if (!stored) co_return fail(std::move(stored.error()));
  if (Status recorded = co_await ports->store_call_records(); !recorded) {
    co_return fail(std::move(recorded.error()));
  }
  co_await record_session_reflection(state, session_id, events, forwarding);
  co_return events;
}

namespace {

// The closing writes of an action whose call never ran: orphaned, its call
// answered with `text` (not in a deleted session's history, whose messages
// are gone).
using ClosingWrites = std::function<Status(store::OpenStore&, chat::RunEnd&)>;

ClosingWrites orphan_in_closing(store::PendingAction action, std::string text, bool deleted) {
  return [action = std::move(action), text = std::move(text), deleted](store::OpenStore& open,
                                                                       chat::RunEnd&) -> Status {
    Result<bool> orphaned = store::mark_pending_orphaned(open.conn, action.id, now_ms());
    if (!orphaned) return fail(std::move(orphaned.error()));
    if (deleted) return {};
    return answer_held_call(open.conn, action, text);
  };
}

// The closing writes of an action whose call ran but whose step was not
// stored: the call's real answer (unless the history has one) and the
// executed mark, so the call neither goes unanswered nor passes for one that
// did not run.
ClosingWrites keep_answer_in_closing(store::PendingAction action, store::MessageRow answer,
                                     bool deleted) {
  return [action = std::move(action), answer = std::move(answer), deleted](
             store::OpenStore& open, chat::RunEnd&) -> Status {
    Result<bool> marked = store::mark_pending_executed(open, action.id, now_ms());
    if (!marked) return fail(std::move(marked.error()));
    if (deleted) return {};
    return store::answer_tool_call(open.conn, action.session_id, answer);
  };
}

// What the resume's close decides from: the approved action, how far its
// resume got, and what cut it short.
struct ResumeClose {
  const store::PendingAction& action;
  const ResumeProgress& progress;
  // The resume failed (or was cancelled) rather than returning its events.
  bool failed = false;
  // Its failure, or "session aborted" for a resume that did not fail: what
  // the calls it left out are answered and audited with.
  std::string cause;
  RunEventsForwarding& forwarding;
};

// How the resumed run ends: with the closing `done` of its events, after
// the kill switch's reading when the switch stopped it before its call;
// a failed resume ends "error", saying so.
chat::RunEnd resume_end(const ResumeResult& outcome, const ResumeClose& resume) {
  chat::RunEnd end;
  if (!resume.failed) {
    end.done = chat::closing_status(*outcome);
    // A resume the switch stopped says so, as a run started while it is
    // armed does.
    if (resume.progress.stage == ResumeStage::kKillSwitch) {
      end.errors.push_back(resume.progress.kill_switch);
    }
  } else {
    end.errors.push_back("approved but resume failed: " + resume.cause);
    end.done = DoneStatus::kError;
  }
  return end;
}

// Which answer the approved call gets when its resume was cut before the
// call came back (resume_cut_answer): stopped by the kill switch (a resume
// that did not fail had not run it otherwise), withdrawn when it left for a
// client host that never took it (`withdrawn`, known once the close
// settled its calls), interrupted after it left, or before.
std::string approved_call_answer(const ResumeClose& resume, bool withdrawn) {
  const ResumeStage stage = resume.progress.stage;
  ResumeCut cut = ResumeCut::kKillSwitch;
  if (stage == ResumeStage::kHandedOff && withdrawn) {
    cut = ResumeCut::kWithdrawn;
  } else if (resume.failed) {
    cut = stage == ResumeStage::kHandedOff ? ResumeCut::kAfterHandOff : ResumeCut::kBeforeHandOff;
  }
  return resume_cut_answer(cut, resume.cause);
}

// Which record the close gives the approved call itself: a call stopped
// before it left is allowed and not run, audited in the closing's commit
// with the calls the resume left out. One that left is settled with those
// calls (calls_left_out); one that came back has the record its run made.
std::vector<RecordToSettle> approved_call_record(const ResumeClose& resume,
                                                 const tools::ToolCallRequest& approved) {
  const ResumeStage stage = resume.progress.stage;
  if (stage != ResumeStage::kNotRun && stage != ResumeStage::kKillSwitch) return {};
  return {{approved.tool_call_id,
           not_run_record(approved, approved_call_answer(resume, /*withdrawn=*/false))}};
}

// Which calls the close settles as calls that may have run: those the
// resume handed off that did not come back, the approved one among them
// when it left and no connector returned it.
std::vector<tools::ToolCallRequest> calls_left_out(const ResumeClose& resume,
                                                   const tools::ToolCallRequest& approved) {
  const std::shared_ptr<CallsOut>& calls_out = resume.progress.calls_out;
  if (!calls_out) return {};
  std::vector<tools::ToolCallRequest> unreturned = calls_out->unreturned();
  const bool listed = std::any_of(unreturned.begin(), unreturned.end(), [&](const auto& call) {
    return call.tool_call_id == approved.tool_call_id;
  });
  if (resume.progress.stage == ResumeStage::kHandedOff && !listed &&
      !calls_out->came_back(approved.tool_call_id)) {
    unreturned.push_back(approved);
  }
  return unreturned;
}

// Holds the session's client host calls and settles the calls the resume
// left out, each audited once in the closing's commit as its answer says
// and withdrawn from the hosts' queues after it (a call still queued for a
// host that had not taken it never ran); nothing when the resume left
// nothing out and was not stopped.
boost::asio::awaitable<CallSettlement> settle_resume_calls(const AppState& state,
                                                           const std::string& session_id,
                                                           const ResumeClose& resume,
                                                           const tools::ToolCallRequest& approved) {
  std::vector<RecordToSettle> own = approved_call_record(resume, approved);
  std::vector<tools::ToolCallRequest> unreturned = calls_left_out(resume, approved);
  const ResumeProgress& progress = resume.progress;
  if (unreturned.empty() && own.empty() && !(progress.calls_out && progress.stopped())) {
    co_return CallSettlement{};
  }
  const std::string interrupted = approved_call_answer(resume, /*withdrawn=*/false);
  const std::string may_have_run = may_have_run_answer(resume.cause);
  MayHaveRunAnswer answer = [&](const std::string& id) {
    return id == approved.tool_call_id ? interrupted : may_have_run;
  };
  co_return co_await settle_calls_out(state, session_id, std::move(unreturned), resume.cause,
                                      std::move(answer), std::move(own));
}

// Which writes the closing commit makes for the approved action, by how far
// its resume got: a call that did not come back (not run, stopped by the
// kill switch, or out when the resume was cut) is orphaned and answered as
// `answer` says; one that returned and whose step was not stored keeps its
// real answer and the executed mark; one whose step was stored needs
// nothing.
ClosingWrites approved_action_writes(const ResumeClose& resume, std::string answer, bool deleted) {
  switch (resume.progress.stage) {
    case ResumeStage::kNotRun:
    case ResumeStage::kKillSwitch:
    case ResumeStage::kHandedOff:
      return orphan_in_closing(resume.action, std::move(answer), deleted);
    case ResumeStage::kReturned:
      return keep_answer_in_closing(resume.action, *resume.progress.answer, deleted);
    case ResumeStage::kStored:
      break;
  }
  return nullptr;
}

// `first` (may be empty), then the answers of the calls the continued loop
// left out, kept as calls that may have run (a client host call withdrawn
// before a host took it, of `never_ran`, as one withdrawn).
ClosingWrites then_answer_calls_out(ClosingWrites first, const ResumeClose& resume,
                                    const std::string& session_id, bool deleted,
                                    const std::set<std::string>& never_ran) {
  if (!resume.progress.calls_out) return first;
  std::vector<tools::ToolCallRequest> out = resume.progress.calls_out->out();
  if (out.empty()) return first;
  ClosingWrites answer_out =
      answer_calls_out(std::move(out), session_id, resume.cause, deleted, never_ran);
  return [first = std::move(first), answer_out = std::move(answer_out)](
             store::OpenStore& open, chat::RunEnd& end) -> Status {
    if (first) {
      if (Status written = first(open, end); !written) return written;
    }
    return answer_out(open, end);
  };
}

// The resume's close, in the closing's step once the resume is known to be
// current: settles the calls the resume left out, then sets the closing
// commit's writes (the approved action's first, the calls out's answers,
// and the held calls of a loop that holds calls again) and, when calls are
// held in the hosts' queues, its settlement.
boost::asio::awaitable<void> prepare_resume_close(const AppState& state,
                                                  const std::string& session_id,
                                                  const ResumeClose& resume,
                                                  SessionClosing& closing) {
  const tools::ToolCallRequest approved = approved_call(resume.action);
  CallSettlement settled = co_await settle_resume_calls(state, session_id, resume, approved);
  std::string answer =
      approved_call_answer(resume, settled.never_ran.contains(approved.tool_call_id));
  const bool deleted = co_await is_session_deleted(state, session_id);
  ClosingWrites writes =
      then_answer_calls_out(approved_action_writes(resume, std::move(answer), deleted), resume,
                            session_id, deleted, settled.never_ran);
  if (writes) closing.also = always_goes_on(std::move(writes));
  // A resume whose loop holds calls again stores them in this commit.
  closing.also = with_held_result(resume.forwarding.take_held_result(), std::move(closing.also));
  if (settled.hold.held()) closing.settlement = std::move(settled);
}

}  // namespace

boost::asio::awaitable<void> run_approved_resume(AppState state, store::PendingAction action,
                                                 std::string session_id,
                                                 SessionRunReservation reservation) {
  auto forwarding = std::make_shared<RunEventsForwarding>();
  forwarding->run_id = reservation.run_id();
  ResumeProgress progress;
  progress.stopped = [&reservation] { return reservation.cancel().is_complete(); };
  std::optional<ResumeResult> raced = co_await reservation.cancel().until_received(
      resume_after_approval(state, action, forwarding, progress));
  // What this task publishes follows every event the run published.
  Status published = co_await events_forwarded(*forwarding);
  ResumeResult outcome = raced ? std::move(*raced) : ResumeResult(fail(kAborted));
  if (outcome && !published) outcome = fail(std::move(published.error()));
  if (outcome && outcome->empty()) {
    // A refused replay ends without a word; its slot is freed in a step of
    // the session's queue, as every change of the session is made (an act
    // that ended the run freed it already).
    auto release = [&reservation]() -> boost::asio::awaitable<void> {
      co_await reservation.release();
    };
    const std::string run_id = reservation.run_id();
    if (!co_await in_run_step(state, session_id, run_id, std::move(release))) {
      co_await reservation.release();
    }
    co_return;
  }
  const ResumeClose resume{.action = action,
                           .progress = progress,
                           .failed = !outcome,
                           .cause = outcome ? std::string(kAborted) : outcome.error().joined(),
                           .forwarding = *forwarding};
  if (resume.failed) {
    log::warn(kResumeLogTarget, "approved pending action resume failed",
              {{"session_id", session_id}, {"error", resume.cause}});
  }
  // The run closes outside the race: freeing the slot before `done` reaches
  // live followers also ends the cancel signal, which must not cut the
  // closing short. A cancelled slot (an abort, a delete, the kill switch)
  // turns the end into "aborted" inside the closing commit.
  SessionClosing closing;
  closing.end = resume_end(outcome, resume);
  closing.reservation = &reservation;
  closing.held_events = forwarding->take_held_back();
  closing.ended = &forwarding->ended;
  // Every call the history answers has its record in the same commit.
  closing.audits = progress.audits;
  // Its own notes: the approved call's and those of its loop's calls.
  std::vector<std::string> own_calls;
  if (progress.calls_out) own_calls = progress.calls_out->noted();
  if (std::find(own_calls.begin(), own_calls.end(), action.tool_call_id) == own_calls.end()) {
    own_calls.push_back(action.tool_call_id);
  }
  closing.own_calls = std::move(own_calls);
  closing.prepare = [&](SessionClosing& closing) -> boost::asio::awaitable<void> {
    co_await prepare_resume_close(state, session_id, resume, closing);
  };
  Status closed = co_await close_session_run(state, session_id, std::move(closing));
  warn_if_write_failed(closed, "closing the resumed run", session_id);
  co_await reservation.release();
}

}  // namespace korvend::daemon
