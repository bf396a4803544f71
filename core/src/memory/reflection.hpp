// Reflections: what a finished run leaves in long-term memory about the tool
// results it saw — one record per successful result the rules recognise, a
// session summary once there are at least two, and the reinforcement of the
// memories that share an entity with a new record.
//
// The kind of trading work a result reflects is told from the tool's name
// (backtest, strategy, research, risk, or any other run); the known figures
// are read from the tool's JSON result under their usual names.
//
// Pure functions over plain values; safe from any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/memory/records.hpp"

namespace korvend::memory {

inline constexpr char kReflectionsNamespace[] = "reflections";
// Outputs shorter than this (bytes) leave no run reflection.
inline constexpr std::size_t kMinReflectedOutputBytes = 80;
inline constexpr float kMaxReinforcedImportance = 5.0f;
// The bytes of a result (its compact JSON) a reflection keeps as its
// outcome. A memory stays in the daemon's memory for its whole life: a
// larger result is kept as the start of its text, cut on a character
// boundary at this bound and followed by "...", as a JSON string.
inline constexpr std::size_t kMaxReflectedOutcomeBytes = 4096;

// One successful tool result of a run.
struct ToolOutcome {
  std::string session_id;
  std::string tool_name;
  std::string result_text;               // the result's compact JSON
  std::optional<nlohmann::json> result;  // absent when the result is null
};

// The reflection of one outcome in the namespace "reflections" (kind
// semantic, metadata {"session_id","source","tool_name"}): a backtest,
// strategy, research or risk line with its figures and entity tags, or for
// any other tool "Run reflection [session=<id>] <tool>: <output cut to 250
// characters>" (none for an output under 80 bytes). Its outcome is the
// result (see kMaxReflectedOutcomeBytes), or for a backtest its figures.
// Provenance is left to the caller.
std::optional<MemoryRecordInput> build_reflection_records(const std::string& session_id,
                                                          const ToolOutcome& outcome);

// The summary of a run with at least two reflections: "Session reflection
// [session=<id>]: ran tools [<distinct names sorted, joined by ", ">]",
// counting every outcome.
MemoryRecordInput session_summary_record(const std::string& session_id,
                                         const std::vector<ToolOutcome>& outcomes);

// The record's tags that begin "symbol:" or "strategy:", in tag order.
std::vector<std::string> entity_tags(const MemoryRecordInput& record);

// Raises by 10 % (to at most 5.0) the importance of every entry in the
// record's namespace that carries one of its entity tags, unless both the
// record and the entry are trusted "agent_self" (absent trust reads
// "unknown").
void reinforce_entries(std::vector<MemoryEntry>& entries, const MemoryRecordInput& record);

}  // namespace korvend::memory
