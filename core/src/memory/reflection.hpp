// Strategy reflections: what one successful tool call of a finished run
// teaches, as a semantic memory in the namespace "reflections". The kind of
// trading work is told from the tool's name (backtest, strategy, research,
// risk, or any other run), the known figures are read from the tool's JSON
// result under their usual names, and a one-line summary, tags and details
// are written into a memory input. Pure: reads only its inputs.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/src/memory/records.hpp"

namespace korvend::memory {

// One successful tool call of a run.
struct ToolOutcome {
  std::string tool_name;
  std::optional<nlohmann::json> result;  // absent when the tool returned null
  std::string output_text;               // the result's compact JSON text
};

// The reflection of one tool call, or none (a tool of no known kind whose
// output text is shorter than 80 bytes). Provenance is left to the caller.
std::optional<MemoryRecordInput> build_reflection_records(const std::string& session_id,
                                                          const ToolOutcome& outcome);

}  // namespace korvend::memory
