// The tool audit record of one executed (or refused) tool call: built from
// the call and its outcome, then written as a line of `tool_calls.jsonl` and
// as a row of the audit chain on stream "tool_call".
//
// A session run keeps its calls' records in a queue of its own
// (RunToolAudits) and stores them with its steps; every other caller writes
// its record at once.
//
// Thread-safety: build_tool_audit_record is pure; write_tool_audit_record and
// store_run_tool_audits are coroutines that do their file and store work
// under the store's connection lock, on the calling thread when the
// connection is free, else on the serial thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/records/tool_audit_record.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/store.hpp"
#include "daemon/src/tools/executor.hpp"

namespace korvend::daemon {

// Stamped now, with the digests of the arguments and of the result value (of
// a JSON string holding the message for an error outcome).
records::ToolAuditRecord build_tool_audit_record(const ToolCallRequest& request,
                                                 std::string_view source, std::string_view decision,
                                                 std::optional<std::string> deny_reason,
                                                 const Result<ToolCallResult>& outcome);

// The record of a call the daemon has no outcome of, only the answer the
// session's history holds for it (`answer`): allowed, `status` its result
// status and {"error": answer} its result, so that the record says what
// the history says. A call that may have run ends in kError; an approved
// call stopped before it ran in kDenied.
records::ToolAuditRecord build_answered_call_record(const ToolCallRequest& request,
                                                    std::string_view source,
                                                    records::ToolResultStatus status,
                                                    const std::string& answer);

// Appends the record's line to the journal (creating the folder and the file,
// 0600, when missing), then adds it to the audit chain, and returns when
// both are done. Records of calls made at once are written together (see
// ToolAuditQueue). A journal failure is also one line on standard error
// ("korvend audit write failed for {connector}:{tool}: {error}") and the
// chain row is still tried; a chain failure is also logged. Returns the
// journal's failure, else the chain row's: the caller tells whoever asked
// for the call that its record is missing.
boost::asio::awaitable<Status> write_tool_audit_record(const AppState& state,
                                                       records::ToolAuditRecord record);

// For start-up, before anything else writes: writes `records` on the calling
// thread as write_tool_audit_record does, and returns the first failure.
Status write_tool_audit_records_now(const AppState& state,
                                    std::vector<records::ToolAuditRecord> records);

// Writes every queued record as write_tool_audit_record does, and returns
// once every record queued before it is written (by it or by whoever took
// it).
boost::asio::awaitable<void> write_queued_tool_audits(const AppState& state);

// The records taken from a run's queue: their chain payloads, in call
// order, and how the append of their journal lines went.
struct JournaledAudits {
  std::vector<nlohmann::json> payloads;
  Status journaled;
};

// The tool audit records of one session run's calls, kept until the run
// stores them: with its next step (their journal lines, then their chain
// rows in the step's transaction), or at its end. Records a run leaves
// behind (it was abandoned where it stood) are handed to the daemon's
// writer, by a task spawned when the queue goes, on the runtime it goes
// on.
//
// Thread-safety: add and take_and_journal may be called from any thread
// (the run's concurrent calls add theirs); take_and_journal is called under
// the store's connection lock, so journal lines and chain rows keep one
// order.
class RunToolAudits {
 public:
  explicit RunToolAudits(AppState state);
  RunToolAudits(const RunToolAudits&) = delete;
  RunToolAudits& operator=(const RunToolAudits&) = delete;
  ~RunToolAudits();

  void add(records::ToolAuditRecord record);
  bool empty() const;
  // Once `dropped` answers true, the records of allowed calls (kept or
  // added later) are dropped instead of stored: the run was ended by an act
  // that audited its calls out itself.
  void drop_allowed_when(std::function<bool()> dropped);
  // Takes every kept record and appends their journal lines in one write (a
  // failure also printed as write_tool_audit_record prints it); the chain
  // payloads of records journaled earlier whose chain rows were given back
  // come first.
  JournaledAudits take_and_journal();
  // Gives back the chain payloads of journaled records whose step could not
  // be stored: the next store of the run's records (at the latest when the
  // run closes) tries their chain rows again.
  void give_back_unchained(std::vector<nlohmann::json> payloads);

 private:
  AppState state_;
  // The records left once allowed calls' are dropped, when they are.
  std::vector<records::ToolAuditRecord> kept(std::vector<records::ToolAuditRecord> records) const;

  mutable std::mutex mu_;
  std::function<bool()> dropped_;                  // set before the run's first call
  std::vector<records::ToolAuditRecord> records_;  // guarded by mu_
  std::vector<nlohmann::json> unchained_;          // guarded by mu_
};

// Stores the records the run kept now: their journal lines, then their
// chain rows in one transaction. The error, chat::run_record_incomplete of
// the tool call audit record, is the journal's or the chain's first.
boost::asio::awaitable<Status> store_run_tool_audits(const AppState& state, RunToolAudits& audits);

// Appends the payloads to the chain on stream "tool_call", in the open
// store's transaction.
Status append_tool_audit_chain(store::OpenStore& open, std::span<const nlohmann::json> payloads);

// Appends them one by one, each failure logged; the first failure.
Status append_tool_audit_chain_apart(const store::Store& store,
                                     std::span<const nlohmann::json> payloads);

}  // namespace korvend::daemon
