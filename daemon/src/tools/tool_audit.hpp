// The tool audit record of one executed (or refused) tool call: built from
// the call and its outcome, then written as a line of `tool_calls.jsonl` and
// as a row of the audit chain on stream "tool_call".
//
// Thread-safety: build_tool_audit_record is pure; write_tool_audit_record is
// a coroutine that does its file and store work under the store's
// connection lock, on the calling thread when the connection is free, else
// on the serial thread; take_tool_audits_for_step is called under that lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/records/tool_audit_record.hpp"
#include "daemon/src/store/store.hpp"
#include "daemon/src/tools/executor.hpp"

namespace korvend::daemon {

// Stamped now, with the digests of the arguments and of the result value (of
// a JSON string holding the message for an error outcome).
records::ToolAuditRecord build_tool_audit_record(const ToolCallRequest& request,
                                                 std::string_view source, std::string_view decision,
                                                 std::optional<std::string> deny_reason,
                                                 const Result<ToolCallResult>& outcome);

// Appends the record's line to the journal (creating the folder and the file,
// 0600, when missing), then adds it to the audit chain, and returns when
// both are done (kNow) or once the record is queued (kWithStep). Records of
// calls made at once are written together (see ToolAuditQueue). Never fails:
// a journal failure is one line on standard error ("korvend audit write
// failed for {connector}:{tool}: {error}") and the chain row is still tried;
// a chain failure is dropped.
boost::asio::awaitable<void> write_tool_audit_record(const AppState& state,
                                                     records::ToolAuditRecord record,
                                                     ToolAuditWrite when = ToolAuditWrite::kNow);

// Writes every queued record as write_tool_audit_record does, and returns
// once every record queued before it is written (by it or by whoever took
// it).
boost::asio::awaitable<void> write_queued_tool_audits(const AppState& state);

// For a run's step transaction, under the store's connection lock: takes
// every queued record, appends their journal lines (a failure reported as
// above) and returns their chain payloads, for append_tool_audit_chain in
// the transaction, or append_tool_audit_chain_apart should it fail.
std::vector<nlohmann::json> take_tool_audits_for_step(const AppState& state);

// Appends the payloads to the chain on stream "tool_call", in the open
// store's transaction.
Status append_tool_audit_chain(store::OpenStore& open, std::span<const nlohmann::json> payloads);

// Appends them one by one, each failure logged.
void append_tool_audit_chain_apart(const store::Store& store,
                                   std::span<const nlohmann::json> payloads);

}  // namespace korvend::daemon
