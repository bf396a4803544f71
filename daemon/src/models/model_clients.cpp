/*
 * Derives model configurations from settings: the loaded profile is the base the triage client is
 * built on, and a failure at either stage becomes an empty optional, its error dropped.
 */
#include "daemon/src/models/model_clients.hpp"

#include <string>
#include <string_view>

#include "base/src/text.hpp"
#include "core/src/llm/profile.hpp"

namespace korvend::daemon {

std::optional<llm::LlmConfig> load_regular_llm_config(const nlohmann::json& document) {
  llm::LlmResult<llm::LlmConfig> regular = llm::load_llm_profile(document, "regular");
  if (!regular) return std::nullopt;
  return std::move(*regular);
}

std::optional<TriageClient> build_triage(const std::optional<llm::LlmConfig>& regular,
                                         const settings::AgentSettings& settings,
                                         std::shared_ptr<const llm::RequestGate> gate) {
  if (!settings.triage_model || !regular) return std::nullopt;
  std::string_view model = text::trim(*settings.triage_model);
  // A triage model of only blanks counts as unset; " m " would give "m".
  if (model.empty()) return std::nullopt;
  llm::LlmConfig triage = *regular;
  triage.model = std::string(model);
  // `triage` is not moved here because the returned struct still needs it.
  llm::LlmResult<llm::LlmClient> client = llm::new_llm_client(triage, std::move(gate));
  if (!client) return std::nullopt;
  return TriageClient{std::move(*client), std::move(triage), *regular};
}

}  // namespace korvend::daemon
