#include "daemon/src/sessions/session_doors.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/async/cancel_signal.hpp"
#include "base/src/async/sleep.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/runs/service.hpp"
#include "daemon/src/sessions/run_persistence.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/tools/executor.hpp"
#include "daemon/src/tools/tool_audit.hpp"

namespace korvend::daemon {

namespace {

std::mutex door_gap_mu;
DoorGapHook door_gap_hook;  // guarded by door_gap_mu

// Waits until `finished` fires (its run freed the slot), at most kRunEndWait.
boost::asio::awaitable<void> wait_for_run_end(const CancelSignal& finished) {
  auto wait = sleep_for(kRunEndWait);
  (void)co_await finished.until_cancelled(std::move(wait));
}

// Waits until the session's slot is freed, at most kRunEndWait.
boost::asio::awaitable<void> wait_for_slot(const AppState& state, const std::string& session_id) {
  RunKey key{RunKind::kSession, session_id};
  std::optional<CancelSignal> finished = co_await state.runs->completion(std::move(key));
  if (finished) co_await wait_for_run_end(*finished);
}

// What cancelling the slot's holder found.
struct HolderCancelled {
  bool listened = false;  // the run was still listening (as cancel_session_run answers)
  // The completion flag of the run waited on; none when the slot was free.
  // Unfired after the wait: that run still holds the slot.
  std::optional<CancelSignal> finished;
};

// Cancels the run that holds the session's slot and waits up to kRunEndWait
// for it to free the slot. The completion flag is taken before the cancel,
// so a run that ends at once is not missed.
boost::asio::awaitable<HolderCancelled> cancel_holder(const AppState& state,
                                                      const std::string& session_id) {
  HolderCancelled out;
  RunKey key{RunKind::kSession, session_id};
  out.finished = co_await state.runs->completion(key);
  if (!out.finished) co_return out;
  out.listened = co_await state.runs->cancel(std::move(key));
  co_await at_door_gap(DoorGap::kHolderCancelled, session_id);
  // Either outcome goes on: a run that ignores its signal is acted beside.
  co_await wait_for_run_end(*out.finished);
  co_return out;
}

}  // namespace

void set_door_gap_hook_for_testing(DoorGapHook hook) {
  std::lock_guard lock(door_gap_mu);
  door_gap_hook = std::move(hook);
}

boost::asio::awaitable<void> at_door_gap(DoorGap gap, const std::string& session_id) {
  DoorGapHook hook;
  {
    std::lock_guard lock(door_gap_mu);
    hook = door_gap_hook;
  }
  if (hook) co_await hook(gap, session_id);
}

boost::asio::awaitable<bool> enter_session(const AppState& state, std::string session_id,
                                           SessionEntry entry) {
  bool cancelled = false;
  // The run this act cancelled and waited for: never waited for twice.
  std::optional<CancelSignal> waited_on;
  if (entry.cancels_run) {
    HolderCancelled holder = co_await cancel_holder(state, session_id);
    cancelled = holder.listened;
    waited_on = std::move(holder.finished);
    co_await at_door_gap(DoorGap::kRunCancelled, session_id);
  }
  bool waited = false;
  while (true) {
    std::variant<SessionRunReservation, SessionBusy> reserved =
        co_await reserve_session_run(state, session_id);
    if (auto* slot = std::get_if<SessionRunReservation>(&reserved)) {
      co_await entry.with_slot(*slot);
      co_await slot->release();
      co_return cancelled;
    }
    const SessionBusy& busy = std::get<SessionBusy>(reserved);
    // The run waited on above still holds the slot (it ignored its cancel):
    // a newer holder it is not.
    bool same_holder = waited_on && !waited_on->is_cancelled();
    if (!waited && entry.cancels_run && entry.cancels_newer_holder && !same_holder) {
      waited = true;
      HolderCancelled newer = co_await cancel_holder(state, session_id);
      cancelled = cancelled || newer.listened;
      continue;
    }
    if (!waited && entry.waits_for_close && co_await entry.waits_for_close()) {
      waited = true;
      co_await at_door_gap(DoorGap::kWaitingForClose, session_id);
      co_await wait_for_slot(state, session_id);
      continue;
    }
    co_await entry.beside_run(busy);
    co_return cancelled;
  }
}

boost::asio::awaitable<WithdrawnHostCalls> withdraw_host_calls(
    const AppState& state, std::function<bool(const std::string& session_id)> withdraw,
    std::string why, TakenCallAnswer answer) {
  std::vector<HostToolCallLease> withdrawn =
      co_await state.hosts->withdraw_sessions(std::move(withdraw));
  WithdrawnHostCalls out;
  for (HostToolCallLease& lease : withdrawn) {
    tools::ToolCallRequest request;
    request.connector_id = std::move(lease.connector_id);
    request.tool_name = std::move(lease.tool_name);
    request.tool_call_id = std::move(lease.tool_call_id);
    request.session_id = std::move(lease.session_id);
    request.args = std::move(lease.args);
    request.decision = lease.decision;
    request.execution_class = records::ToolOwnershipClass::kFrontendLocal;
    request.execution_policy = lease.execution_policy;
    records::ToolAuditRecord record;
    if (lease.taken) {
      out.taken.emplace(request.session_id, request.tool_call_id);
      std::string answered = answer ? answer(request.session_id, request.tool_call_id)
                                    : why + ": " + store::kMayHaveRunText;
      record = build_answered_call_record(request, kSourceChat, records::ToolResultStatus::kError,
                                          answered);
    } else {
      out.never_taken.emplace(request.session_id, request.tool_call_id);
      Result<tools::ToolCallResult> outcome =
          tools::ToolCallResult{{{"ok", false},
                                 {"error", kHostCallWithdrawn},
                                 {"reason", why},
                                 {"tool_name", request.tool_name}},
                                records::ToolResultStatus::kError};
      record = build_tool_audit_record(request, kSourceChat, "deny",
                                       std::string(kHostCallWithdrawn) + ": " + why, outcome);
    }
    Status audited = co_await write_tool_audit_record(state, std::move(record));
    warn_if_write_failed(audited, "auditing a withdrawn client host call", request.session_id);
    if (!audited && out.audited) out.audited = std::move(audited);
  }
  co_return out;
}

}  // namespace korvend::daemon
