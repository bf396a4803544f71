/*
 * Builds an LLM client from the configuration and gate in the state's models. No configuration and
 * a failed construction both give nullopt, and the construction error is dropped.
 */
#include "daemon/src/evals/judge_client.hpp"

#include <utility>

#include "core/src/llm/config.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

std::optional<llm::LlmClient> startup_judge_client(const AppState& state) {
  if (!state.models->llm_config) return std::nullopt;
  llm::LlmResult<llm::LlmClient> client =
      llm::new_llm_client(*state.models->llm_config, state.models->gate);
  if (!client) return std::nullopt;
  return std::move(*client);
}

}  // namespace korvend::daemon
