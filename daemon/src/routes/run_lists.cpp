/*
 * Reads the paging part of a query and builds the JSON answers for lists of runs and for single
 * runs. The templates in the header turn typed records into JSON and hand them to these functions,
 * so the form of the answers is settled here.
 */
#include "daemon/src/routes/run_lists.hpp"

#include "daemon/src/http/query.hpp"
#include "daemon/src/routes/common.hpp"

namespace korvend::daemon {

http::Extracted<store::PageQuery> page_query(const http::Request& request) {
  http::Extracted<std::optional<std::uint64_t>> limit = http::query_u64(request, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  http::Extracted<std::optional<std::uint64_t>> offset = http::query_u64(request, "offset");
  if (!offset) return std::unexpected(std::move(offset.error()));
  // A key missing from the query stays empty here, so the default is left to whoever runs the page
  // query.
  return store::PageQuery{.limit = *limit, .offset = *offset};
}

http::Response run_list_answer(nlohmann::json runs) {
  // Taken before `runs` is moved into the answer, as a moved-from value would count 0.
  std::size_t count = runs.size();
  return json_ok({{"count", count}, {"ok", true}, {"runs", std::move(runs)}});
}

http::Response run_list_failure(const Error& error) {
  return json_ok(
      {{"count", 0}, {"error", error.message()}, {"ok", false}, {"runs", nlohmann::json::array()}});
}

http::Response run_detail_answer(const Result<std::optional<nlohmann::json>>& run) {
  if (!run) return json_ok({{"error", run.error().message()}, {"ok", false}});
  // The order matters: `*run` may be read only after the failure check, and `**run` only after
  // this one.
  if (!*run) return json_ok({{"error", "run not found"}, {"ok", false}});
  return json_ok({{"ok", true}, {"run", **run}});
}

}  // namespace korvend::daemon
