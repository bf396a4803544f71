/*
 * Runs a single system-plus-user prompt against a model profile and returns the text with its
 * token usage. The body is checked first, then a client is prepared off the event loop, and last
 * the completion is awaited. The status shows which stage failed: 400 for the request or the
 * client's build, 503 for a profile with no client, 502 for the model call.
 */
#include "daemon/src/routes/llm.hpp"

#include "base/src/async/runtime.hpp"
#include "base/src/text.hpp"
#include "core/src/llm/completion.hpp"
#include "core/src/llm/direct_completion.hpp"
#include "core/src/records/token_usage.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

boost::asio::awaitable<http::Response> post_llm_complete(const AppState& state,
                                                         http::Request& request,
                                                         const http::Captures&) {
  http::Extracted<LlmCompleteBody> body = http::typed_body<LlmCompleteBody>(request);
  if (!body) co_return std::move(body.error());
  // Trimming is just for the test: a prompt of blanks is refused, but an accepted prompt goes to
  // the model with its whitespace intact.
  if (text::trim(body->system_prompt).empty())
    co_return json_failure(400, "system_prompt is required");
  if (text::trim(body->user_prompt).empty()) co_return json_failure(400, "user_prompt is required");

  std::string profile = llm::parse_llm_profile(body->profile);
  // Reading settings.json and the subscription login are file reads.
  auto job = [data_dir = state.config->data_dir, profile, max_tokens = body->max_tokens,
              startup = state.models->llm_config
                            ? std::optional<llm::LlmConfig>(*state.models->llm_config)
                            : std::nullopt,
              gate = state.models->gate] {
    // The job holds its own copies of the path, limits and startup config. A null llm_config
    // becomes an empty optional, so the pointer is not followed when no model was configured at
    // startup.
    return llm::prepare_direct_completion(data_dir, profile, max_tokens, startup, gate);
  };
  llm::DirectCompletionClient prepared = co_await run_blocking(std::move(job));
  // The build error is tested before the missing client, so a failed build reports its own reason
  // instead of the general 503.
  if (prepared.build_error) co_return json_failure(400, prepared.build_error->display());
  if (!prepared.client) co_return json_failure(503, "LLM profile is not configured");

  llm::LlmClient client = std::move(*prepared.client);
  // Provider and model are copied out now because the client is moved into complete_text, and the
  // answer still needs both afterwards.
  std::string provider = client.config.provider;
  std::string model = client.config.model;
  Result<llm::TextCompletion> completion = co_await llm::complete_text(
      std::move(client), std::move(body->system_prompt), std::move(body->user_prompt));
  if (!completion) co_return json_failure(502, completion.error().report());
  co_return json_ok({{"ok", true},
                     {"content", completion->text},
                     {"usage", records::token_usage_to_value(completion->usage)},
                     {"provider", provider},
                     {"model", model},
                     {"profile", profile}});
}

}  // namespace korvend::daemon
