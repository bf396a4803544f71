/*
 * Writes, searches and invalidates memories over HTTP. Bodies are parsed and held to field limits
 * before they are moved into the memory functions, which do the storing and ranking. The journal
 * decides success: if it takes a change but the database misses a record of it, the answer is
 * still ok and names what is missing. A change that could not be kept is answered as a failure.
 */
#include "daemon/src/routes/memory.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/src/clock.hpp"
#include "core/src/memory/entries.hpp"
#include "core/src/memory/ranking.hpp"
#include "daemon/src/audit/missing_record.hpp"
#include "daemon/src/memory/limits.hpp"
#include "daemon/src/memory/search.hpp"
#include "daemon/src/memory/write.hpp"

namespace korvend::daemon {

boost::asio::awaitable<http::Response> create_memory_entry(const AppState& state,
                                                           http::Request& request,
                                                           const http::Captures&) {
  http::Extracted<memory::MemoryRecordInput> input =
      http::typed_body<memory::MemoryRecordInput>(request);
  if (!input) co_return std::move(input.error());
  if (std::optional<http::FieldBreach> breach = memory_input_breach(*input)) {
    co_return http::field_limit_refusal(*breach);
  }
  auto written = co_await record_client_memory(state, std::move(*input));
  if (!written) {
    // A rejected input is the client's to correct, hence 400. Other write errors, such as a full
    // disk under the journal, are 500.
    co_return json_failure(written.error().kind == MemoryWriteError::kRejected ? 400 : 500,
                           written.error().message);
  }
  // The memory stands once journaled; a row or audit entry the store did
  // not take is named in the answer.
  nlohmann::json answer = {{"entry", memory::memory_entry_to_value(written->entry)}, {"ok", true}};
  if (written->missing_record) answer[kMissingRecordKey] = std::move(*written->missing_record);
  co_return json_ok(answer);
}

boost::asio::awaitable<http::Response> search_memory_entries(const AppState& state,
                                                             http::Request& request,
                                                             const http::Captures&) {
  http::Extracted<memory::MemorySearchQuery> query =
      http::typed_body<memory::MemorySearchQuery>(request);
  if (!query) co_return std::move(query.error());
  // Checked before the search because the query is moved into it, and a query over the limits
  // should cost no ranking work.
  if (std::optional<http::FieldBreach> breach = memory_query_breach(*query)) {
    co_return http::field_limit_refusal(*breach);
  }
  std::vector<memory::MemoryHit> hits = co_await search_memory_plain(state, std::move(*query));
  co_return json_ok({{"hits", memory::memory_hits_to_json(hits)}, {"ok", true}});
}

boost::asio::awaitable<http::Response> invalidate_memory_entry(const AppState& state,
                                                               http::Request&,
                                                               const http::Captures& captures) {
  std::string id = captures.at("id");
  // Read once, so that the time handed to invalidate_memory and the time in the answer are the
  // same number.
  const int64_t now = now_ms();
  Result<Invalidated> done = co_await invalidate_memory(state, id, now);
  if (!done) co_return json_failure(500, done.error().message());
  switch (done->outcome) {
    case InvalidateOutcome::kNotFound:
      co_return json_failure(404, "memory entry not found");
    // Repeating an invalidation is a success, but the answer leaves out `invalidated_at_ms`: `now`
    // is the time of this request, not of the earlier invalidation.
    case InvalidateOutcome::kAlreadyInvalidated:
      co_return json_ok({{"already_invalidated", true}, {"id", id}, {"ok", true}});
    case InvalidateOutcome::kInvalidated:
      break;
  }
  nlohmann::json answer = {{"id", id}, {"invalidated_at_ms", now}, {"ok", true}};
  // Set when the invalidation stands without its audit entry, so the client learns of the gap
  // although the status is 200.
  if (done->missing_record) answer[kMissingRecordKey] = std::move(*done->missing_record);
  co_return json_ok(answer);
}

}  // namespace korvend::daemon
