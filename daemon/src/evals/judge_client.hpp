// The judge of the eval subsystem: a client of the "regular" model profile
// that start-up loaded.
#pragma once

#include <optional>

#include "core/src/llm/client.hpp"

namespace korvend::daemon {

struct AppState;

// None when no profile was loaded or its client cannot be built; neither is
// reported.
std::optional<llm::LlmClient> startup_judge_client(const AppState& state);

}  // namespace korvend::daemon
