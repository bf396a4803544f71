// The agent part of settings.json as the settings routes read and replace
// it. Blocking file work: call through the blocking pool.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/src/error.hpp"
#include "core/src/settings/settings.hpp"

namespace korvend::daemon {

// The agent settings of the current file; defaults when the file is missing
// or does not read.
settings::AgentSettings read_agent_settings(const std::filesystem::path& data_dir);

// Replaces the file's `agent` value with `agent` (in its JSON form), keeping
// every other key. The current file must read as a JSON object (or be
// missing): otherwise it is left untouched and the error returned, so a
// damaged file is never replaced by one holding only `agent`.
Status store_agent_settings(const std::filesystem::path& data_dir, const nlohmann::json& agent);

}  // namespace korvend::daemon
