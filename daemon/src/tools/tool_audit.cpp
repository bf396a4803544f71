#include "daemon/src/tools/tool_audit.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/fs.hpp"
#include "core/src/records/journal.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/short_write.hpp"
#include "daemon/src/tools/service.hpp"

namespace korvend::daemon {

namespace {

// Writes every queued record: the journal lines in one append, the chain
// rows in one transaction, through the store handle or on the open store the
// caller holds.
template <class StoreHandle>
void write_queued_records(ToolAuditQueue& queue, const std::filesystem::path& journal,
                          StoreHandle& store) {
  std::vector<records::ToolAuditRecord> batch;
  {
    std::lock_guard lock(queue.mu);
    batch.swap(queue.pending);
  }
  if (batch.empty()) return;  // an earlier job wrote this caller's record
  std::string lines;
  std::vector<nlohmann::json> payloads;
  payloads.reserve(batch.size());
  for (const records::ToolAuditRecord& record : batch) {
    lines += records::journal_line(record);
    payloads.push_back(records::tool_audit_record_to_json(record));
  }
  if (Status written = fs::append_line(journal, lines); !written) {
    for (const records::ToolAuditRecord& record : batch) {
      std::string line =
          fmt::format("korvend audit write failed for {}:{}: {}\n", record.connector_id,
                      record.tool_name, written.error().message());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  if (!append_audit_chain_batch(store, "tool_call", payloads)) {
    // One row the store refuses must not cost the others theirs; a row that
    // fails on its own too is logged.
    for (const nlohmann::json& payload : payloads) {
      append_audit_chain_or_log(store, "tool_call", payload);
    }
  }
}

}  // namespace

records::ToolAuditRecord build_tool_audit_record(const ToolCallRequest& request,
                                                 std::string_view source, std::string_view decision,
                                                 std::optional<std::string> deny_reason,
                                                 const Result<ToolCallResult>& outcome) {
  records::ToolAuditRecord record;
  record.timestamp_ms = now_ms();
  record.session_id = request.session_id;
  record.connector_id = request.connector_id;
  record.tool_name = request.tool_name;
  record.source = source;
  record.decision = decision;
  record.deny_reason = std::move(deny_reason);
  record.result_status =
      tool_result_status_str(outcome ? outcome->status : records::ToolResultStatus::kError);
  record.args_digest = json_digest(request.args);
  record.result_digest =
      json_digest(outcome ? outcome->result : nlohmann::json(outcome.error().message()));
  return record;
}

boost::asio::awaitable<void> write_tool_audit_record(const AppState& state,
                                                     records::ToolAuditRecord record) {
  ToolAuditQueue& queue = *state.tool_audit;
  {
    std::lock_guard lock(queue.mu);
    queue.pending.push_back(std::move(record));
  }
  const std::filesystem::path& journal = state.config->tool_audit_path;
  // The journal append writes to the page cache without syncing the disk,
  // like the chain's commit, so both may run on the calling thread when the
  // store is free (run_short_write).
  // Without a store the journal still gets its lines, and each chain row
  // that cannot be written is logged.
  const store::Store& store = state.store;
  auto drain = [&queue, &journal](store::OpenStore& open) {
    write_queued_records(queue, journal, open);
  };
  auto unopened = [&queue, &journal, &store] { write_queued_records(queue, journal, store); };
  co_await store::run_short_write_or(store, std::move(drain), std::move(unopened));
}

}  // namespace korvend::daemon
