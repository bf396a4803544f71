#include "daemon/src/routes/sessions.hpp"

#include "base/src/async/runtime.hpp"
#include "daemon/src/events/session_stream.hpp"
#include "daemon/src/events/sse.hpp"
#include "daemon/src/http/query.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/session_events.hpp"

namespace korvend::daemon {

boost::asio::awaitable<http::Response> get_session_events(const AppState& state, http::Request&,
                                                          const http::Captures& captures) {
  const std::string& id = captures.at("id");
  const store::Store& store = state.store;
  auto load = [&store, &id] { return store::load_session_events_after(store, id, 0); };
  Result<std::vector<store::LoadedEvent>> loaded = co_await run_blocking(std::move(load));
  if (!loaded) {
    co_return json_response_with_status(500, {{"error", loaded.error().message()}, {"ok", false}});
  }
  co_return json_ok(
      {{"events", store::parsed_events(std::move(*loaded))}, {"ok", true}, {"session_id", id}});
}

boost::asio::awaitable<http::Response> stream_session_events(const AppState& state,
                                                             http::Request& request,
                                                             const http::Captures& captures) {
  http::Extracted<std::optional<std::int64_t>> after_seq = http::query_i64(request, "after_seq");
  if (!after_seq) co_return std::move(after_seq.error());
  std::int64_t cursor = stream_cursor(*after_seq, request.header("last-event-id"));
  SessionStreamInputs inputs = co_await open_session_stream(state, captures.at("id"), cursor);
  co_return sse_response(session_stream(std::move(inputs)));
}

}  // namespace korvend::daemon
