/*
 * Answers two read-outs of one session: an evaluation export steered by three query values, and a
 * debug view. Both await a function that gathers the data and then turn its outcome into a status
 * and a JSON body. The two differ in their failures: the export uses json_failure, while the debug
 * view answers with a bare `error`.
 */
#include "daemon/src/routes/session_diagnostics.hpp"

#include <fmt/format.h>

#include <utility>

#include "daemon/src/http/query.hpp"
#include "daemon/src/sessions/acts/diagnostics.hpp"

namespace korvend::daemon {

boost::asio::awaitable<http::Response> export_session_eval_route(const AppState& state,
                                                                 http::Request& request,
                                                                 const http::Captures& captures) {
  ExportEvalQuery query;
  // Pairs each query key with the member it fills, so one loop reads them all. The members must
  // share one type, or the list of pairs does not compile. The first bad value ends the request
  // before the export starts.
  for (auto [key, field] :
       {std::pair{"expected_tool", &ExportEvalQuery::expected_tool},
        std::pair{"forbidden_tool_prefix", &ExportEvalQuery::forbidden_tool_prefix},
        std::pair{"required_readback", &ExportEvalQuery::required_readback}}) {
    http::Extracted<std::optional<std::string>> value = http::query_text(request, key);
    if (!value) co_return std::move(value.error());
    query.*field = std::move(*value);
  }
  Result<nlohmann::json> exported =
      co_await export_session_eval(state, captures.at("id"), std::move(query));
  if (!exported) co_return json_failure(500, exported.error().message());
  co_return json_ok(*exported);
}

boost::asio::awaitable<http::Response> get_debug_context_route(const AppState& state,
                                                               http::Request&,
                                                               const http::Captures& captures) {
  const std::string& id = captures.at("id");
  DebugContext context = co_await get_debug_context(state, id);
  // The two failures are ruled out first, so the std::get at the end finds the JSON alternative;
  // with a further alternative left unhandled here it would throw.
  if (std::holds_alternative<SessionNotFound>(context)) {
    co_return json_response_with_status(404,
                                        {{"error", fmt::format("session '{}' not found", id)}});
  }
  if (const Error* error = std::get_if<Error>(&context)) {
    co_return json_response_with_status(500, {{"error", error->message()}});
  }
  co_return json_ok(std::get<nlohmann::json>(context));
}

}  // namespace korvend::daemon
