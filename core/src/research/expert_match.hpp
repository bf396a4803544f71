// Matching research experts to a question by keyword, and finding the line
// that names a symbol or strategy in an expert's findings. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/records/research_run.hpp"

namespace korvend::research {

// What keyword matching needs of a research expert.
struct ExpertKeywords {
  std::string id;
  std::string name;
  std::vector<std::string> keywords;
};
// For each expert, in order, with a keyword (lower-cased, not blank) found
// in the question: a call {id, "{name}: {question}", group 1}; at most
// `max_calls` of them.
std::vector<records::ResearchExpertCall> match_expert_by_keyword(
    const std::vector<ExpertKeywords>& experts, std::string_view question, size_t max_calls);

// The first line beginning with "symbol:" or "strategy:" (case-sensitive).
std::optional<std::string> find_symbol_or_strategy_line(const std::vector<std::string>& lines);

}  // namespace korvend::research
