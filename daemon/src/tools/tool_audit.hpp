// The tool audit record of one executed (or refused) tool call: built from
// the call and its outcome, then stored as a row of the audit chain on
// stream "tool_call", in the commit of what it records; its line of
// `tool_calls.jsonl` follows that commit (audit/tool_call_journal.hpp).
//
// A session run keeps its calls' records in a queue of its own
// (RunToolAudits) and stores them with its steps; every other caller writes
// its record at once.
//
// Thread-safety: build_tool_audit_record is pure; write_tool_audit_record and
// store_run_tool_audits are coroutines that do their store work under the
// store's connection lock, on the calling thread when the connection is
// free, else on the serial thread.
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

// Stores the record's chain row (its journal line follows the commit), and
// returns when it is stored. Records of calls made at once are stored
// together (see ToolAuditQueue). A failure is also one line on standard
// error ("korvend audit write failed for {connector}:{tool}: {error}") and
// is returned: the caller tells whoever asked for the call that its record
// is missing.
boost::asio::awaitable<Status> write_tool_audit_record(const AppState& state,
                                                       records::ToolAuditRecord record);

// For start-up, before anything else writes: stores `records` on the
// calling thread as write_tool_audit_record does, and returns the first
// failure.
Status write_tool_audit_records_now(const AppState& state,
                                    std::vector<records::ToolAuditRecord> records);

// Stores every queued record as write_tool_audit_record does, and returns
// once every record queued before it is stored (by it or by whoever took
// it).
boost::asio::awaitable<void> write_queued_tool_audits(const AppState& state);

// The tool audit records of one session run's calls, kept until the run
// stores them: in the transaction of its next step that stores the
// conversation holding the calls' answers, or at its end. Records a run
// leaves behind (it was abandoned where it stood) are handed to the
// daemon's writer, by a task spawned when the queue goes, on the runtime it
// goes on.
//
// Thread-safety: add, take and give_back may be called from any thread
// (the run's concurrent calls add theirs).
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
  // Takes every kept record, for a commit to store.
  std::vector<records::ToolAuditRecord> take();
  // Gives back records whose commit failed: the next store of the run's
  // records (at the latest when the run closes) tries them again.
  void give_back(std::vector<records::ToolAuditRecord> records);

 private:
  AppState state_;
  // The records left once allowed calls' are dropped, when they are.
  std::vector<records::ToolAuditRecord> kept(std::vector<records::ToolAuditRecord> records) const;

  mutable std::mutex mu_;
  std::function<bool()> dropped_;                  // set before the run's first call
  std::vector<records::ToolAuditRecord> records_;  // guarded by mu_
};

// Stores the records the run kept now, in one transaction with `also` (may
// be empty; the notes of the calls they record, for a run no history
// answers). The error, chat::run_record_incomplete of the tool call audit
// record, is the store's; the records are kept for the next try.
boost::asio::awaitable<Status> store_run_tool_audits(
    const AppState& state, RunToolAudits& audits,
    std::function<Status(store::OpenStore&)> also = nullptr);

// Appends the records' chain rows on stream "tool_call", in the open
// store's transaction.
Status append_tool_audit_chain(store::OpenStore& open,
                               std::span<const records::ToolAuditRecord> records);

}  // namespace korvend::daemon
