/*
 * Turns a question into expert calls by looking for each expert's keywords in it, and separately
 * picks one line out of an expert's findings.
 */
#include "core/src/research/expert_match.hpp"

#include "base/src/text.hpp"
#include "core/src/memory/search_tokens.hpp"

namespace korvend::research {

using core::unicode_lower;

std::vector<records::ResearchExpertCall> match_expert_by_keyword(
    const std::vector<plugins::ResearchExpertRef>& experts, std::string_view question,
    size_t max_calls) {
  std::string lowered_question = unicode_lower(question);
  std::vector<records::ResearchExpertCall> calls;
  for (const auto& expert : experts) {
    // Tested before the expert is looked at, so a limit of 0 gives no calls.
    if (calls.size() >= max_calls) break;
    for (const auto& keyword : expert.keywords) {
      std::string lowered = unicode_lower(keyword);
      // Needed because an empty string is found in every question.
      if (text::trim(lowered).empty()) continue;
      if (lowered_question.find(lowered) != std::string::npos) {
        calls.push_back({expert.id, expert.name + ": " + std::string(question), 1});
        // One matching keyword is enough; going on would add the expert again.
        break;
      }
    }
  }
  return calls;
}

std::optional<std::string> find_symbol_or_strategy_line(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (line.starts_with("symbol:") || line.starts_with("strategy:")) return line;
  }
  return std::nullopt;
}

}  // namespace korvend::research
