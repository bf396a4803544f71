/*
 * Combines token counts in two ways: merging replaces older counts with newer ones for reports on
 * the same call, adding sums the counts of separate calls. Both work on a copy and assign it at
 * the end, and both keep an absent count distinct from zero.
 */
#include "core/src/records/token_usage.hpp"

#include "base/src/arithmetic.hpp"

namespace korvend::records {

bool token_usage_has_any(const TokenUsage& usage) {
  // Tests presence, not value: a count of 0 makes this true.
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
  // With input 10, output 5 and total 15 running, a report of output 8 alone gives 10 + 8 = 18.
  // The sum uses merged counts, so it must follow the takes above.
  if (!newer.total_tokens && merged.input_tokens && merged.output_tokens) {
    merged.total_tokens = saturating_add(*merged.input_tokens, *merged.output_tokens);
  }
  if (token_usage_has_any(merged)) running = merged;
}

void add_token_usage(std::optional<TokenUsage>& sum, const TokenUsage& part) {
  if (!token_usage_has_any(part)) return;
  TokenUsage added = sum.value_or(TokenUsage{});
  auto add = [](std::optional<std::uint64_t>& into, const std::optional<std::uint64_t>& from) {
    // An absent count starts from 0 only once the part supplies one; the addition stops at the
    // largest value instead of wrapping.
    if (from) into = saturating_add(into.value_or(0), *from);
  };
  add(added.input_tokens, part.input_tokens);
  add(added.output_tokens, part.output_tokens);
  add(added.total_tokens, part.total_tokens);
  add(added.cache_read_input_tokens, part.cache_read_input_tokens);
  add(added.cache_creation_input_tokens, part.cache_creation_input_tokens);
  sum = added;
}

}  // namespace korvend::records

// Placed outside the namespace with full type names, like their extern counterparts in the header.
KORVEND_JSON_INSTANTIATE_READER(korvend::records::TokenUsage);
KORVEND_JSON_INSTANTIATE_WRITER(korvend::records::TokenUsage);
