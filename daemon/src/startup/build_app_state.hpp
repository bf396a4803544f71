// Building the daemon's state: every service made and loaded in a fixed
// order from the data directory's files. Start-up calls it once; tests and
// benchmarks build their own state with it over a temporary directory.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "daemon/src/state.hpp"

namespace korvend::llm {
struct LlmConfig;
class RequestGate;
}  // namespace korvend::llm
namespace korvend::planner {
class Planner;
}
namespace korvend::settings {
struct AgentSettings;
}

namespace korvend::daemon {

struct DataPaths;

// Builds the state; never fails. Trouble with a file is reported on standard
// error and that part starts empty. The API token is left unset, the store
// closed with no path. `model_gate` is the gate the planner's clients pass
// (a new one when null); it starts closed when the switch is restored armed.
AppState build_app_state(const std::filesystem::path& plugins_dir,
                         std::shared_ptr<planner::Planner> planner, const DataPaths& paths,
                         std::optional<llm::LlmConfig> regular, settings::AgentSettings settings,
                         std::shared_ptr<const llm::RequestGate> model_gate = nullptr);

}  // namespace korvend::daemon
