/*
 * Runs work on a session inside its queue turn, and settles the tool calls a session still has out
 * when its run is cut short. The step functions wait for a turn and hold it in a local while they
 * reserve a run or await the caller's step; those bound to a run id first compare it with the
 * holder of the session's run slot. Settling has two stages: settle_session_calls_out reads the
 * noted calls and unfinished resumes and settles them, then answer_settled_calls turns its outcome
 * into a write for a closing to run on an open store. Calls leased to client hosts are withdrawn
 * separately, with one audit record per lease.
 */
#include "daemon/src/sessions/session_doors.hpp"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "core/src/chat/run_record.hpp"
#include "core/src/records/tool_audit_record.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/runs/service.hpp"
#include "daemon/src/sessions/resume.hpp"
#include "daemon/src/sessions/run_persistence.hpp"
#include "daemon/src/sessions/session_queue.hpp"
#include "daemon/src/sessions/turn_ports.hpp"
#include "daemon/src/store/calls_out.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/store.hpp"
#include "daemon/src/tools/executor.hpp"
#include "daemon/src/tools/tool_audit.hpp"

namespace korvend::daemon {

namespace {

// The reading, ending and cancelling functions below all build their key here, so they address the
// same slot.
RunKey run_slot_key(const std::string& session_id) { return RunKey{RunKind::kSession, session_id}; }

}  // namespace

// `step` is a by-value parameter, so the coroutine frame keeps the callable and its captures alive
// while the step is suspended. `state` is only a reference and must outlive the await.
boost::asio::awaitable<void> in_session_step(const AppState& state, std::string session_id,
                                             std::function<boost::asio::awaitable<void>()> step) {
  SessionQueue::Turn turn = co_await state.session_queue->enter(std::move(session_id));
  co_await step();
}

boost::asio::awaitable<std::variant<SessionRunReservation, SessionBusy>> start_run_in_step(
    const AppState& state, std::string session_id) {
  // The turn stays in scope until the reservation has completed, so the slot is taken within the
  // turn. The id is copied here because the next line moves it.
  SessionQueue::Turn turn = co_await state.session_queue->enter(session_id);
  co_return co_await reserve_session_run(state, std::move(session_id));
}

boost::asio::awaitable<std::optional<std::string>> current_run(const AppState& state,
                                                               const std::string& session_id) {
  RunKey key = run_slot_key(session_id);
  co_return co_await state.runs->holder(std::move(key));
}

// Gives the turn only if `run_id` still holds the session's slot. The holder is read after the
// wait, since the run may have ended or been replaced meanwhile. An empty holder compares unequal
// to any id, so a session with no run also yields nullopt, and the turn is dropped on return.
boost::asio::awaitable<std::optional<SessionQueue::Turn>> enter_as_run(const AppState& state,
                                                                       std::string session_id,
                                                                       const std::string& run_id) {
  SessionQueue::Turn turn = co_await state.session_queue->enter(session_id);
  if (co_await current_run(state, session_id) != run_id) co_return std::nullopt;
  co_return std::move(turn);
}

// False means the step was not called, because the run no longer held the slot. Otherwise the turn
// is kept until the step finishes.
boost::asio::awaitable<bool> in_run_step(const AppState& state, std::string session_id,
                                         std::string run_id,
                                         std::function<boost::asio::awaitable<void>()> step) {
  std::optional<SessionQueue::Turn> turn = co_await enter_as_run(state, session_id, run_id);
  if (!turn) co_return false;
  co_await step();
  co_return true;
}

boost::asio::awaitable<bool> end_current_run(const AppState& state, const std::string& session_id) {
  RunKey key = run_slot_key(session_id);
  co_return co_await state.runs->remove_and_cancel(std::move(key));
}

boost::asio::awaitable<bool> cancel_current_run(const AppState& state,
                                                const std::string& session_id) {
  RunKey key = run_slot_key(session_id);
  co_return co_await state.runs->cancel(std::move(key));
}

boost::asio::awaitable<SettledSessionCalls> settle_session_calls_out(const AppState& state,
                                                                     const std::string& session_id,
                                                                     const std::string& why) {
  SettledSessionCalls out;
  const store::Store& store = state.store;
  struct Read {
    Result<std::vector<store::CallOut>> noted;
    Result<std::vector<store::PendingAction>> resumes;
  };
  // Both reads share one blocking job but use separate with_connection calls, so they are not one
  // snapshot. The captured references hold because this coroutine awaits the job.
  auto read = [&store, &session_id] {
    auto noted = [&session_id](store::Connection& conn) {
      return store::list_session_calls_out(conn, session_id);
    };
    auto resumes = [](store::Connection& conn) { return store::list_unfinished_resumes(conn); };
    return Read{store::with_connection(store, noted), store::with_connection(store, resumes)};
  };
  Read read_back = co_await run_blocking(std::move(read));
  // A failed read returns before anything is settled, with the error in `listed` and no calls or
  // resumes.
  if (!read_back.noted) {
    out.listed = fail(std::move(read_back.noted.error()));
    co_return out;
  }
  if (!read_back.resumes) {
    out.listed = fail(std::move(read_back.resumes.error()));
    co_return out;
  }
  std::set<std::string> noted;
  std::vector<CallToSettle> calls;
  for (const store::CallOut& call : *read_back.noted) {
    out.calls.push_back(call_request(call));
    calls.push_back({call_request(call), call.started_at_ms});
    noted.insert(call.tool_call_id);
  }
  // An approved call its resume handed off may have run; one it never
  // handed off did not run: allowed, and not run.
  std::map<std::string, std::string> answers;
  std::vector<RecordToSettle> not_run;
  // The listing is not limited to a session, hence the filter. With `why` as "run aborted", a
  // resume whose call was not noted gets "resume interrupted: run aborted" and a denied record; a
  // noted one gets the hand-off text and no record here. The action is moved last, after its ids
  // and time have been used.
  for (store::PendingAction& action : *read_back.resumes) {
    if (action.session_id != session_id) continue;
    const bool handed_off = noted.contains(action.tool_call_id);
    std::string text = handed_off ? interrupted_after_hand_off(why) : "resume interrupted: " + why;
    if (handed_off) {
      answers[action.tool_call_id] = text;
    } else {
      not_run.push_back({action.tool_call_id,
                         build_answered_call_record(approved_call(action), kSourceChat,
                                                    records::ToolResultStatus::kDenied, text),
                         action.updated_at_ms});
    }
    out.resumes.emplace_back(std::move(action), std::move(text));
  }
  const std::string may_have_run = why + ": " + store::kMayHaveRunText;
  // Holds references to locals of this frame, so it must not be called after this coroutine ends.
  // Calls without a resume get the general text.
  MayHaveRunAnswer answer = [&answers, &may_have_run](const std::string& tool_call_id) {
    auto own = answers.find(tool_call_id);
    return own != answers.end() ? own->second : may_have_run;
  };
  std::string reason = why;
  out.settlement = co_await settle_calls(state, session_id, std::move(calls), std::move(reason),
                                         std::move(answer), std::move(not_run));
  // Queued for a host that had not taken it: it never ran, as its audit
  // says.
  for (auto& [action, text] : out.resumes) {
    if (out.settlement.never_ran.contains(action.tool_call_id)) {
      text = "resume interrupted: " + std::string(kHostCallWithdrawn) + ": " + why;
    }
  }
  co_return out;
}

std::function<Status(store::OpenStore&, chat::RunEnd&)> answer_settled_calls(
    const SettledSessionCalls& settled, std::string session_id, std::string why) {
  std::map<std::string, std::string> answers;
  for (const auto& [action, text] : settled.resumes) answers[action.tool_call_id] = text;
  auto answer_out = answer_calls_out(settled.calls, session_id, why,
                                     /*deleted=*/false, settled.settlement.never_ran, answers);
  // The resumes are captured by copy, so `settled` need not live until the write runs. Resumes are
  // orphaned and answered before the remaining calls, and the first error ends the write.
  return [resumes = settled.resumes, answer_out = std::move(answer_out)](
             store::OpenStore& open, chat::RunEnd& end) -> Status {
    for (const auto& [action, text] : resumes) {
      Result<bool> orphaned = store::mark_pending_orphaned(open.conn, action.id, now_ms());
      if (!orphaned) return fail(std::move(orphaned.error()));
      if (Status answered = store::write_orphan_tool_result(open.conn, action, text); !answered) {
        return answered;
      }
    }
    return answer_out(open, end);
  };
}

// A taken lease may have run, so it is audited as an error with the text from `answer`, or with
// the default text when `answer` is empty; an untaken one is audited as withdrawn. `source` is a
// view, so its characters must stay valid until the coroutine finishes.
boost::asio::awaitable<WithdrawnHostCalls> withdraw_host_calls(
    const AppState& state, std::function<bool(const std::string& session_id)> withdraw,
    std::string why, TakenCallAnswer answer, std::string_view source) {
  std::vector<HostToolCallLease> withdrawn =
      co_await state.hosts->withdraw_sessions(std::move(withdraw));
  WithdrawnHostCalls out;
  for (const HostToolCallLease& lease : withdrawn) {
    tools::ToolCallRequest request = host_call_request(lease);
    records::ToolAuditRecord record;
    if (lease.taken) {
      out.taken.emplace(request.session_id, request.tool_call_id);
      std::string answered = answer ? answer(request.session_id, request.tool_call_id)
                                    : why + ": " + store::kMayHaveRunText;
      record =
          build_answered_call_record(request, source, records::ToolResultStatus::kError, answered);
    } else {
      out.never_taken.emplace(request.session_id, request.tool_call_id);
      record = withdrawn_call_record(request, why, source);
    }
    Status audited = co_await write_tool_audit_record(state, std::move(record));
    warn_if_write_failed(audited, "auditing a withdrawn client host call", request.session_id);
    // Only the first audit failure is kept for the caller; later ones are just warned about, and
    // the remaining leases are still audited.
    if (!audited && out.audited) out.audited = std::move(audited);
  }
  co_return out;
}

}  // namespace korvend::daemon
