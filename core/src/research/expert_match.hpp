// Matching research experts to a question by keyword, and finding the line
// that names a symbol or strategy in an expert's findings. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/plugins/manifest.hpp"
#include "core/src/records/research_run.hpp"

namespace korvend::research {

// For each expert, in order, with a keyword found in the question (both
// lower-cased with full Unicode lower-casing; a keyword blank after trimming
// never matches, any other is looked for untrimmed): a call {id,
// "{name}: {question as given}", group 1}; at most `max_calls` of them. An
// expert listed twice may match twice.
std::vector<records::ResearchExpertCall> match_expert_by_keyword(
    const std::vector<plugins::ResearchExpertRef>& experts, std::string_view question,
    size_t max_calls);

// The first line beginning with "symbol:" or "strategy:" (case-sensitive).
std::optional<std::string> find_symbol_or_strategy_line(const std::vector<std::string>& lines);

}  // namespace korvend::research
