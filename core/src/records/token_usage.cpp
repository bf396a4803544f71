#include "core/src/records/token_usage.hpp"

#include <limits>

namespace korvend::records {

bool token_usage_has_any(const TokenUsage& usage) {
  return usage.input_tokens || usage.output_tokens || usage.total_tokens ||
         usage.cache_read_input_tokens || usage.cache_creation_input_tokens;
}

nlohmann::json token_usage_to_value(const TokenUsage& usage) { return json::to_value(usage); }

nlohmann::json token_usage_to_value(const std::optional<TokenUsage>& usage) {
  if (!usage) return nullptr;
  return token_usage_to_value(*usage);
}

void merge_token_usage(std::optional<TokenUsage>& running, const TokenUsage& newer) {
  TokenUsage merged = running.value_or(TokenUsage{});
  auto take = [](std::optional<std::uint64_t>& into, const std::optional<std::uint64_t>& from) {
    if (from) into = from;
  };
  take(merged.input_tokens, newer.input_tokens);
  take(merged.output_tokens, newer.output_tokens);
  take(merged.total_tokens, newer.total_tokens);
  take(merged.cache_read_input_tokens, newer.cache_read_input_tokens);
  take(merged.cache_creation_input_tokens, newer.cache_creation_input_tokens);
  if (!newer.total_tokens && merged.input_tokens && merged.output_tokens) {
    // Counts come from provider answers; a sum past the range saturates
    // rather than wrapping to a small, plausible-looking total.
    std::uint64_t in = *merged.input_tokens;
    std::uint64_t out = *merged.output_tokens;
    merged.total_tokens = in > std::numeric_limits<std::uint64_t>::max() - out
                              ? std::numeric_limits<std::uint64_t>::max()
                              : in + out;
  }
  if (token_usage_has_any(merged)) running = merged;
}

}  // namespace korvend::records
