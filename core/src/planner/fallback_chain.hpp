// The planner fallback chain as the user configures it, and the choice of
// the daemon's shared planner at start-up.
//
// KORVEND_PLANNER_FALLBACK_CHAIN holds a JSON array of entries, each a
// `name` plus the keys of a model profile in the same object. The variable
// is read once, at start-up. Plain functions; safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/json_record.hpp"
#include "core/src/llm/config.hpp"
#include "core/src/planner/fallback_planner.hpp"
#include "core/src/planner/planner.hpp"

namespace korvend::planner {

inline constexpr char kFallbackChainEnv[] = "KORVEND_PLANNER_FALLBACK_CHAIN";

struct FallbackEntry {
  std::string name;
  llm::LlmConfig profile;
};

// Reads {"name": ..., <profile keys>...}: keys match exactly, unknown keys
// are ignored, and a key given twice (also under two names of one profile
// field) is refused.
json::ReadResult<FallbackEntry> json_read(json::Tag<FallbackEntry>, json::Input& in);

// Reads the variable: nullopt when it is unset, not UTF-8 or blank, else the
// chain, else the error ("failed to parse KORVEND_PLANNER_FALLBACK_CHAIN
// JSON: ...", "fallback chain is empty; declare at least one entry", or the
// first entry's client error). Every request of the chain's clients passes
// `gate` (none when null).
Result<std::optional<FallbackPlanner>> load_planner_fallback_chain(
    std::shared_ptr<const llm::RequestGate> gate);
// The same for a given value of the variable (nullopt: unset).
Result<std::optional<FallbackPlanner>> load_planner_fallback_chain_from(
    const std::optional<std::string>& value, std::shared_ptr<const llm::RequestGate> gate);

// The daemon's shared planner: the fallback chain when one loads; else the
// "regular" profile of `settings` when it loads and its client builds; else
// none. A chain that fails to load is reported through `report` as
// "korvend planner fallback chain ignored: <error>" (standard error when
// `report` is empty), and start-up goes on without it. Every request of
// the planner passes `gate` (none when null).
using ReportLine = std::function<void(std::string_view line)>;
std::shared_ptr<Planner> choose_daemon_planner(const nlohmann::json& settings,
                                               std::shared_ptr<const llm::RequestGate> gate,
                                               ReportLine report = nullptr);
// The same with the variable's value given (nullopt: unset).
std::shared_ptr<Planner> choose_daemon_planner_from(const std::optional<std::string>& chain,
                                                    const nlohmann::json& settings,
                                                    std::shared_ptr<const llm::RequestGate> gate,
                                                    ReportLine report = nullptr);

}  // namespace korvend::planner
