/*
 * Starts research runs, streams their events, and reads or aborts them by id. A new run is joined
 * to its HTTP answer by a ResearchStream: the spawned task holds the sending end and the SSE
 * response the receiving end. List and detail hand the research-run journal and the same record
 * converter to the shared run-list helpers.
 */
#include "daemon/src/routes/research.hpp"

#include "base/src/async/runtime.hpp"
#include "daemon/src/events/sse.hpp"
#include "daemon/src/events/streams.hpp"
#include "daemon/src/research/limits.hpp"
#include "daemon/src/research/runs.hpp"
#include "daemon/src/routes/run_lists.hpp"

namespace korvend::daemon {

boost::asio::awaitable<http::Response> start_research_run(const AppState& state,
                                                          http::Request& request,
                                                          const http::Captures&) {
  http::Extracted<ResearchBody> body = http::typed_body<ResearchBody>(request);
  if (!body) co_return std::move(body.error());
  // Limits are checked before anything is spawned, so a refused body gets an ordinary answer and
  // no stream.
  if (std::optional<http::FieldBreach> breach = research_body_breach(*body)) {
    co_return http::field_limit_refusal(*breach);
  }
  ResearchStream sender(kResearchStreamCapacity);
  // Subscribe first: the sender is moved into the task on the next line, and the receiver has to
  // exist before the run can send its first event.
  ResearchStream::Receiver receiver = sender.subscribe();
  spawn(run_research_task(state, std::move(*body), std::move(sender)), "research run");
  co_return sse_response(research_run_stream(std::move(receiver)));
}

boost::asio::awaitable<http::Response> list_research_runs(const AppState& state,
                                                          http::Request& request,
                                                          const http::Captures&) {
  return run_list_route(research_run_journal(state), request, records::research_run_to_value);
}

boost::asio::awaitable<http::Response> get_research_run(const AppState& state, http::Request&,
                                                        const http::Captures& captures) {
  return run_detail_route(research_run_journal(state), captures.at("run_id"),
                          records::research_run_to_value);
}

boost::asio::awaitable<http::Response> abort_research_run(const AppState& state, http::Request&,
                                                          const http::Captures& captures) {
  const std::string& run_id = captures.at("run_id");
  // A false result still answers 200 with aborted true; only cancelled_running tells the two cases
  // apart.
  bool cancelled_running = co_await cancel_research_run(state, run_id);
  co_return json_ok({{"aborted", true},
                     {"cancelled_running", cancelled_running},
                     {"ok", true},
                     {"run_id", run_id}});
}

}  // namespace korvend::daemon
