// A call that left the daemon (to a client host, an MCP server or a built-in
// tool), from its note to its settlement: what it is answered and audited
// with on every path. Nothing outside this module builds one of its answers
// or settles one; the answers of held calls that never left (rejected,
// expired, superseded, orphaned) are written through it too.
//
// Before it leaves, a call is noted: in the store (note_call_handed_off,
// store/calls_out.hpp), so that a crash cannot lose it, and in its run
// (CallsOut). TrackedToolInvoker does both; a call whose note cannot be
// stored, or of a run another act ended, is not made. A call outside a
// session's run (a direct invocation, a research expert's) is noted by
// execute_noted_tool_call (noted_call.hpp), its note dropped once its
// record is stored. A call that comes
// back is audited by its run and its note dropped with its next step (or
// with its records, where no history answers it). Every other call is
// settled by the ending that cuts it short:
//
// clang-format off
// ending               before the commit         in the commit               after the commit
// -------------------  ------------------------  --------------------------  ----------------------
// an abort, a delete   settle_session_calls_out  answer_settled_calls        withdraw_settled_calls
// (acts/deletion.hpp)  -> EndingSettlement       (answers, cut resumes
//                                                orphaned); the records:
//                                                SessionClosing::settlement
// a run's close, a     settle_calls_out          answer_calls_out; the       withdraw_settled_calls
// resume's close, a    -> CallSettlement         records:
// cancelled run's      (resume_cut_answer, and   SessionClosing::settlement
// close (runs/:        not_run_record for the
// run_close, resume)   approved call)
// start-up, a          -                         settle_noted_calls          -
// scenario turn's                                -> NotedCallsSettled
// time-out, a refused                            (records, answers, notes
// close's retry                                  dropped)
// cut child runs       withdraw_host_calls,      settle_noted_calls          -
// (research,           first
// subagents, handoff)  -> WithdrawnHostCalls
// a held call's        -                         answer_held_call            -
// decision, its
// expiry, a
// superseding
// message, start-up's
// orphaned resumes
// clang-format on
//
// What each settled call is answered and audited with, the same in both:
//   - a call no client host had taken never ran: denied with the reason
//     withdrawn_answer(why), answered the same;
//   - any other may have run: allowed, result status "error", its result
//     and its answer may_have_run_answer(cause);
//   - an approved call whose resume was cut: resume_cut_answer (before it
//     left, allowed with result status "denied", not_run_record; after it
//     left, as a call that may have run; withdrawn, as a withdrawn call);
//   - a call whose record its run stored before its answer could be:
//     that record kept, answered not_stored_answer(cause, status).
//
// The settlement of an act or a close, in one order for all of them:
// 1. In the act's step, before its commit: the session's calls queued for a
//    client host are held (no host is handed one), and each call is given
//    its audit record and its history answer from what was read.
// 2. In the act's commit: the answers, and the records' chain rows
//    (SettlementAudits::store); their journal lines follow the commit.
// 3. After the commit (withdraw_settled_calls): the calls are taken out of
//    the hosts' queues and the hold is lifted. An act whose commit failed
//    drops its settlement instead: the hold is lifted, and the calls stay
//    queued for the run that still waits for them. The hold is simpler than
//    marking the calls in the step: the hosts' queues live in memory, so a
//    hold taken and lifted around the commit is all a stop can cut, and the
//    queues end with the process.
//
// Coroutines for the shared runtime; the AppState must outlive the awaits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/chat/tool_invoker.hpp"
#include "core/src/chat/turn_ports.hpp"
#include "core/src/records/tool_audit_record.hpp"
#include "core/src/tools/tool_call.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/calls_out.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/store.hpp"
#include "daemon/src/tools/chat_invoker.hpp"
#include "daemon/src/tools/tool_audit.hpp"

namespace korvend::daemon {

struct RunGeneration;

// ---- The answers

// What the answer of a call says when the call left the daemon and its
// result was lost: a model told the call did not run might place it again.
inline constexpr char kMayHaveRunText[] = "the call's outcome is unknown and it may have run";

// The reason a call withdrawn from the client hosts' queues before a host
// took it is audited with.
inline constexpr char kHostCallWithdrawn[] = "client_host_call_withdrawn";

// The answer, after "<cause>: ", of a call noted out whose audit record its
// run stored before its answer could be (the record's result_status in
// place of {}).
inline constexpr char kNotStoredText[] =
    "the call ended with status {}, but its answer was not stored";

// "<cause>: " followed by kMayHaveRunText: the answer and the audited result
// of a call that left and whose outcome is unknown.
std::string may_have_run_answer(std::string_view cause);

// "client_host_call_withdrawn: <why>": the answer and the audited deny
// reason of a call withdrawn before a client host took it.
std::string withdrawn_answer(std::string_view why);

// "<cause>: " followed by kNotStoredText with `result_status`.
std::string not_stored_answer(std::string_view cause, std::string_view result_status);

// "resume interrupted: <why>": the answer of an approved call whose resume
// was cut short (by an abort, a delete or a failure) before the call left.
std::string resume_interrupted(std::string_view why);

// The same after the call left and before it came back: "resume
// interrupted: <why>: " followed by kMayHaveRunText.
std::string interrupted_after_hand_off(std::string_view why);

// The same for a call withdrawn before a client host took it: "resume
// interrupted: client_host_call_withdrawn: <why>".
std::string interrupted_withdrawn(std::string_view why);

// The answer of an approved call the kill switch stopped before its resume
// ran it: "resume interrupted: kill switch engaged" (the switch's reason is
// the run's `error`).
std::string interrupted_by_kill_switch();

// The answer of an approved call whose resume a crash cut short, whether or
// not it had left (start-up cannot tell): "daemon stopped mid-resume: "
// followed by kMayHaveRunText. Its session's `error` says the same.
std::string crashed_mid_resume_answer();

// Where an approved call's resume was cut short.
enum class ResumeCut {
  kBeforeHandOff,  // the call never left: resume_interrupted(why)
  kKillSwitch,     // the kill switch stopped it before it left
  kAfterHandOff,   // it left and did not come back: interrupted_after_hand_off(why)
  kWithdrawn,      // withdrawn before a client host took it: interrupted_withdrawn(why)
};

// The answer of an approved call whose resume was cut short at `cut`.
std::string resume_cut_answer(ResumeCut cut, std::string_view why);

// The record of an approved call stopped before it left the daemon:
// allowed, result status "denied", its result its answer.
records::ToolAuditRecord not_run_record(const tools::ToolCallRequest& approved,
                                        const std::string& answer);

// Answers a held call that will never leave the daemon (rejected, expired,
// superseded, or an approved call orphaned before or after its hand-off)
// with `text` in its session's history, unless the history answers it
// already, in its place (store::write_orphan_tool_result), inside the
// caller's transaction.
Status answer_held_call(store::Connection& conn, const store::PendingAction& action,
                        std::string_view text);

// ---- The note of a call before it leaves

// The calls a run handed to their connectors (a client host, an MCP server,
// a built-in tool) whose outcome it has not learnt. A run cut short drops
// its calls where they stand, or they come back with what the cut made of
// them (a withdrawn host call, a cancelled request): what is left here when
// it closes are calls whose outcome is unknown, which may have run, but for
// client host calls withdrawn before any host took them (settle_calls_out).
class CallsOut {
 public:
  // `stopped` (may be empty) says whether the run has been cut short: a
  // call that comes back after that stays out. Set before the first call.
  void stop_when(std::function<bool()> stopped) { stopped_ = std::move(stopped); }
  // Returns the number to hand to returned().
  std::uint64_t started(const tools::ToolCallRequest& request);
  void returned(std::uint64_t number);
  // The calls still out, in the order they started, each call id once.
  std::vector<tools::ToolCallRequest> out() const;
  // Those of them that never came back (their wait was dropped where it
  // stood): the executor has not audited them.
  std::vector<tools::ToolCallRequest> unreturned() const;
  // Whether a call under this id came back (the executor audited it).
  bool came_back(const std::string& tool_call_id) const;
  // The ids of every call the run started, each once: those out and those
  // that came back.
  std::vector<std::string> noted() const;
  // The ids of the calls that came back since the last take, for a run
  // whose stored audit records, not a history, end their notes.
  std::vector<std::string> take_returned();
  // Gives back ids taken whose records could not be stored: the next take
  // returns them again.
  void give_back_returned(std::vector<std::string> tool_call_ids);

 private:
  std::function<bool()> stopped_;
  mutable std::mutex mutex_;
  std::uint64_t next_ = 0;                                             // guarded by mutex_
  std::vector<std::pair<std::uint64_t, tools::ToolCallRequest>> out_;  // guarded by mutex_
  std::set<std::uint64_t> came_back_;                                  // guarded by mutex_
  std::set<std::string> came_back_ids_;                                // guarded by mutex_
  std::vector<std::string> returned_;                                  // guarded by mutex_
};

// Stores the note of the call `source` ("chat", "subagent", "research")
// hands off now (store/calls_out.hpp), in one short commit. Its failure is
// chat::run_record_incomplete of chat::kCallOutRecord: the call is not
// to be made.
boost::asio::awaitable<Status> note_call_handed_off(const AppState& state,
                                                    const tools::ToolCallRequest& request,
                                                    std::string_view source);

// Drops the notes of the session's calls `tool_call_ids` once their audit
// records are stored, where no answer in a history drops them (research and
// subagent calls). A failure is logged: the calls stay marked, and the next
// start settles them from the audit records the journal already holds.
boost::asio::awaitable<void> drop_call_notes(const AppState& state, std::string session_id,
                                             std::vector<std::string> tool_call_ids);

// The run's tool invoker: the daemon's, keeping the calls out in `calls`,
// and in the store (store/calls_out.hpp) before each allowed call is handed
// off, so that one a crash cuts short is still audited and answered. A call
// whose hand-off cannot be stored is not made: it fails the run as a record
// it could not store (chat::kCallOutRecord).
class TrackedToolInvoker final : public chat::ChatToolInvoker {
 public:
  // `generation` (may be null) tells the run whose writes are steps of its
  // session's queue: a call of a run another act ended is not made.
  TrackedToolInvoker(AppState state, DaemonToolInvoker inner, std::shared_ptr<CallsOut> calls,
                     std::shared_ptr<RunGeneration> generation = nullptr)
      : state_(std::move(state)),
        inner_(std::move(inner)),
        calls_(std::move(calls)),
        generation_(std::move(generation)) {}

  boost::asio::awaitable<Result<tools::ToolCallResult>> invoke(
      tools::ToolCallRequest request) const override;

 private:
  AppState state_;
  DaemonToolInvoker inner_;
  std::shared_ptr<CallsOut> calls_;
  std::shared_ptr<RunGeneration> generation_;
};

// The request naming the call a stored record keeps (a noted call, a held
// one): its session, call id, connector, tool and arguments.
template <class Call>
tools::ToolCallRequest call_request(const Call& call) {
  tools::ToolCallRequest request;
  request.connector_id = call.connector_id;
  request.tool_name = call.tool_name;
  request.tool_call_id = call.tool_call_id;
  request.session_id = call.session_id;
  request.args = call.args;
  return request;
}

// The request of a call queued for a client host.
tools::ToolCallRequest host_call_request(const HostToolCallLease& lease);

// The approved call of a held action as its resume hands it to the run's
// invoker: allowed, with the execution class and policy its capability
// snapshot names (gateway-owned and "confirm" when it names none).
tools::ToolCallRequest approved_call(const store::PendingAction& action);

// ---- The settlement of an act or a close

// The record of a call withdrawn before a client host took it: denied, with
// the reason withdrawn_answer(why).
records::ToolAuditRecord withdrawn_call_record(const tools::ToolCallRequest& request,
                                               const std::string& why,
                                               std::string_view source = kSourceChat);

// The audit records of the calls one act settles, stored in its commit
// (their journal lines follow it), each call once.
class SettlementAudits {
 public:
  void add(std::string tool_call_id, records::ToolAuditRecord record);
  bool empty() const { return records_.empty(); }
  // Whether the call under this id has its record here.
  bool audits(const std::string& tool_call_id) const {
    return tool_call_ids_.contains(tool_call_id);
  }
  // Appends every record's chain row, in the commit's transaction.
  Status store(store::OpenStore& open) const;

 private:
  std::set<std::string> tool_call_ids_;
  std::vector<records::ToolAuditRecord> records_;
};

// What an act or a close decided for a session's calls in its step.
struct CallSettlement {
  // The tool call ids of the calls withdrawn before a client host took
  // them: they never ran.
  std::set<std::string> never_ran;
  // The calls held in the hosts' queues, by tool call id.
  std::set<std::string> held;
  HostCallHold hold;
  // Their records and those of the other calls settled; null when there
  // was nothing to settle.
  std::shared_ptr<SettlementAudits> audits;
  std::string why;
};

// A call the act settles with a record of its own (an approved call that
// never left the daemon), unless it is queued for a host.
struct RecordToSettle {
  std::string tool_call_id;
  records::ToolAuditRecord record;
};

// The answer a call that may have run gets, by tool call id.
using MayHaveRunAnswer = std::function<std::string(const std::string& tool_call_id)>;

// Step 3 of the order above, after a commit that stored the settlement: takes the
// session's calls out of the hosts' queues and lifts the hold. A call
// queued after the hold was taken that the settlement did not audit is
// audited now, as one withdrawn before a host took it (no host was handed
// it).
boost::asio::awaitable<void> withdraw_settled_calls(const AppState& state,
                                                    const std::string& session_id,
                                                    CallSettlement& settlement);

// ---- An abort, a delete

// What settle_session_calls_out read and decided.
struct EndingSettlement {
  // The session's calls noted out, as requests.
  std::vector<tools::ToolCallRequest> calls;
  // The approved calls whose resume the act cuts short ("approved" or
  // "executing"), each with its history answer: resume_interrupted(why)
  // when it never left the daemon, interrupted_withdrawn(why) when it was
  // queued for a client host that had not taken it,
  // interrupted_after_hand_off(why) otherwise.
  std::vector<std::pair<store::PendingAction, std::string>> resumes;
  // The calls' records, their hold in the hosts' queues and what never ran.
  CallSettlement settlement;
  // The store could not read the calls out or the resumes.
  Status listed;
};

// For an act that ends a session's run (an abort, a delete), in its step
// and before its commit: reads the session's calls noted out and its cut
// resumes, holds its calls queued for a client host, and builds the audit
// record of each call noted out (a call that may have run, or one withdrawn
// before a host took it), of each queued call, and of each approved call
// whose resume never handed it off (allowed, not run), with `why`. Nothing
// is written.
boost::asio::awaitable<EndingSettlement> settle_session_calls_out(const AppState& state,
                                                                  const std::string& session_id,
                                                                  const std::string& why);

// The writes, inside the act's commit, that answer what
// settle_session_calls_out settled: each cut resume's action orphaned and
// its call answered, then each call out answered (answer_calls_out). The
// calls' audit records go in the same commit (SessionClosing::settlement).
std::function<Status(store::OpenStore&, chat::RunEnd&)> answer_settled_calls(
    const EndingSettlement& settled, std::string session_id, std::string why);

// ---- A run's close

// Step 1 for the close of a run cut short, or one that left calls out,
// before its commit (its SessionClosing::settlement): holds the session's
// calls still queued for a client host (withdrawn after the close, with
// the reason `why`), and builds the record of each call the run handed off
// that did not come back (`unreturned`, with the approved call of a resume
// that did not reach its connector) as a call that may have run whose
// history answer is `answer(tool_call_id)`, which also answers the queued
// calls a host had taken; and the records of `own` (an approved call
// stopped before it was handed off, not_run_record).
boost::asio::awaitable<CallSettlement> settle_calls_out(
    const AppState& state, const std::string& session_id,
    std::vector<tools::ToolCallRequest> unreturned, std::string why, MayHaveRunAnswer answer,
    std::vector<RecordToSettle> own = {});

// The writes, inside a closing commit, that keep the calls still out in
// the session's history: an assistant message asking for those of them the
// history does not hold yet, and for each call without an answer
// may_have_run_answer(cause), so that a model is not told the calls did not
// run; a call of `never_ran` (a client host call withdrawn before a host
// took it) is answered withdrawn_answer(cause) instead, as it is audited.
// Nothing for a deleted session.
// `answers` replaces the answer for the calls it names (by tool call id).
std::function<Status(store::OpenStore&, chat::RunEnd&)> answer_calls_out(
    std::vector<tools::ToolCallRequest> calls, std::string session_id, std::string cause,
    bool deleted, std::set<std::string> never_ran = {},
    std::map<std::string, std::string> answers = {});

// ---- Calls noted out by a run that can no longer answer them (start-up,
// a scenario turn's time-out, cut child runs)

// How settle_noted_calls settled the calls.
struct NotedCallsSettled {
  std::size_t may_have_run = 0;  // audited now as calls that may have run
  std::size_t from_chain = 0;    // settled from the record the chain held
};

// Settles the session's calls left noted out by a run that can no longer
// answer them (a crash, a dropped turn), in the open store's transaction,
// so that each call has one audit record:
//   - a call whose record the chain holds (the same session, connector,
//     tool, source and arguments, stamped after the call left: its run
//     stored it with a step that did not hold its answer; each record
//     serves one call) keeps that record, and its answer is
//     not_stored_answer(cause, its result status);
//   - every other call gets its record now (decision "allow", result
//     "error" may_have_run_answer(cause)) and that answer;
// the answers go into the session's history (answer_calls_out; nothing for
// a session without a row), except for the calls `answered_elsewhere`
// names and a direct invocation's (source "connector_invoke", answered to
// its client alone), and the notes of `calls` are dropped (start-up gives all the
// session's; a run that cut its child runs short, those of its children).
Result<NotedCallsSettled> settle_noted_calls(store::OpenStore& open, const std::string& session_id,
                                             const std::vector<store::CallOut>& calls,
                                             std::string_view cause,
                                             const std::set<std::string>& answered_elsewhere = {});

// The history answer of a withdrawn call that a host had taken, by its
// session and tool call id.
using TakenCallAnswer =
    std::function<std::string(const std::string& session_id, const std::string& tool_call_id)>;

// What withdraw_host_calls took out of the queues.
struct WithdrawnHostCalls {
  // The (session id, tool call id) of each call no host had taken: it never
  // ran.
  std::set<std::pair<std::string, std::string>> never_taken;
  // The (session id, tool call id) of each call a host had taken.
  std::set<std::pair<std::string, std::string>> taken;
  // The first audit record that could not be stored.
  Status audited;
};

// For a run that cut child runs of its own (research, subagents, handoff),
// which has no session commit to put their records in: takes the calls of
// the sessions `withdraw` names still queued for a client host out of every
// queue, so that no host carries out a call of a run that no longer waits
// for it, and audits each once at once. A call no host had taken never ran:
// withdrawn_call_record. A call a host had taken (on its stream or in a
// poll) may have run: audited as such (build_answered_call_record, result
// status error) with its history answer, `answer` when given, else
// may_have_run_answer(why). The records name `source`, the runs' caller.
// Every call is withdrawn whatever happens to the audit records.
boost::asio::awaitable<WithdrawnHostCalls> withdraw_host_calls(
    const AppState& state, std::function<bool(const std::string& session_id)> withdraw,
    std::string why, TakenCallAnswer answer = nullptr, std::string_view source = kSourceChat);

}  // namespace korvend::daemon
