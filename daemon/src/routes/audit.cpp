/*
 * Serves two read-only views of the audit data: the tail of the tool-call journal, read from a
 * file, and the verdict on the hash chain, read from the store. Both handlers copy what they need
 * out of the state into a job, hand it to run_blocking and wait for its result, so the file and
 * store work stays off the coroutine's own thread. A job that fails becomes a 500 through
 * failure().
 */
#include "daemon/src/routes/audit.hpp"

#include <algorithm>
#include <cstddef>

#include "base/src/async/runtime.hpp"
#include "core/src/records/journal.hpp"
#include "daemon/src/audit/chain_verify.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/http/query.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

constexpr std::uint64_t kDefaultLimit = 50;
constexpr std::uint64_t kMaxLimit = 500;

http::Response failure(const Error& error) {
  return json_response_with_status(500, {{"ok", false}, {"error", error.message()}});
}

}  // namespace

boost::asio::awaitable<http::Response> list_tool_audit_records(const AppState& state,
                                                               http::Request& request,
                                                               const http::Captures&) {
  http::Extracted<std::optional<std::uint64_t>> limit = http::query_u64(request, "limit");
  if (!limit) co_return std::move(limit.error());
  // Without a limit 50 records are kept, limit=20 keeps 20 and limit=9000 is cut to 500, so a
  // caller cannot make the daemon load an arbitrarily long journal.
  std::uint64_t keep = std::min(limit->value_or(kDefaultLimit), kMaxLimit);

  // Only the journal's last `keep` records are read, from its end.
  std::filesystem::path path = state.config->tool_audit_path;
  // The path and the count are captured by value, so the job does not depend on the state's config
  // while it runs.
  auto job = [path, keep] {
    return records::read_journal_tail<records::ToolAuditRecord>(path,
                                                                static_cast<std::size_t>(keep));
  };
  Result<std::vector<records::ToolAuditRecord>> read = co_await run_blocking(std::move(job));
  if (!read) co_return failure(read.error());

  nlohmann::json listed = nlohmann::json::array();
  for (const records::ToolAuditRecord& record : *read) {
    listed.push_back(records::tool_audit_record_to_json(record));
  }
  co_return json_ok({{"ok", true}, {"records", std::move(listed)}});
}

boost::asio::awaitable<http::Response> verify_audit_chain(const AppState& state, http::Request&,
                                                          const http::Captures&) {
  store::Store store = state.store;
  auto job = [store] { return verify_audit_chain_rows(store); };
  Result<std::optional<ChainBreak>> verdict = co_await run_blocking(std::move(job));
  if (!verdict) co_return failure(verdict.error());
  // There are two levels here: the outer Result fails when the check itself could not be done, and
  // an empty optional inside it means no break was found. A broken chain is still a 200 with "ok"
  // true, because the check succeeded; callers must read "verdict".
  if (!*verdict) co_return json_ok({{"ok", true}, {"verdict", "valid"}});
  co_return json_ok({{"at_row_id", (*verdict)->row_id},
                     {"ok", true},
                     {"reason", (*verdict)->reason},
                     {"verdict", "broken"}});
}

}  // namespace korvend::daemon
