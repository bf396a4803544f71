#include "daemon/src/tools/tool_audit.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "core/src/records/journal.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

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
  const std::filesystem::path& journal = state.config->tool_audit_path;
  const store::Store& store = state.store;
  auto write = [&journal, &store, &record] {
    if (Status written = records::append_journal_record(journal, record); !written) {
      std::string line =
          fmt::format("korvend audit write failed for {}:{}: {}\n", record.connector_id,
                      record.tool_name, written.error().message());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    (void)append_audit_chain(store, "tool_call", records::tool_audit_record_to_json(record));
  };
  co_await run_blocking(std::move(write));
}

}  // namespace korvend::daemon
