// The model clients start-up builds from settings.json: the "regular"
// profile and the triage client.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/src/llm/client.hpp"
#include "core/src/llm/config.hpp"
#include "core/src/settings/settings.hpp"

namespace korvend::daemon {

// The "regular" profile of the settings document, or none.
std::optional<llm::LlmConfig> load_regular_llm_config(const nlohmann::json& document);

// The client of the triage model: the "regular" profile with the triage
// model, and the "regular" profile itself. They are also the routes of a
// graded request: easy and medium requests are planned over the triage
// profile; hard ones go to the shared planner, and the "regular" profile
// stands as the hard route's profile without a client of its own being
// built from it.
struct TriageClient {
  llm::LlmClient client;
  llm::LlmConfig triage;   // the easy-and-medium route
  llm::LlmConfig regular;  // the hard route
};

// The triage client: the "regular" profile with the trimmed triage model,
// its requests passing `gate`; none without a triage model or a "regular"
// profile, or when the client cannot be built.
std::optional<TriageClient> build_triage(const std::optional<llm::LlmConfig>& regular,
                                         const settings::AgentSettings& settings,
                                         std::shared_ptr<const llm::RequestGate> gate);

}  // namespace korvend::daemon
