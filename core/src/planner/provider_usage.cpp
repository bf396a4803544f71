/*
 * Turns the usage numbers in provider JSON into TokenUsage records. The readers look up fields
 * through count, which treats a value of the wrong type as absent, and finish with some, which
 * turns a record without counts into nullopt. Where the total is derived, input and output must be
 * filled first, because sum_or_total reads them from the record.
 */
#include "core/src/planner/provider_usage.hpp"

#include <cstdint>
#include <limits>

namespace korvend::planner {

namespace {

using records::TokenUsage;

std::optional<std::uint64_t> count(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  // The JSON parser stores a non-negative integer literal as unsigned, so 0 is a count, while -1,
  // 1.5 and "2" are not.
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> sum_or_total(const TokenUsage& usage, const nlohmann::json& object) {
  if (usage.input_tokens && usage.output_tokens) {
    std::uint64_t in = *usage.input_tokens;
    std::uint64_t out = *usage.output_tokens;
    // Comparing against max - out detects overflow without performing it: with out = 3, an input
    // above max - 3 gives max instead of wrapping round to a tiny total.
    return in > std::numeric_limits<std::uint64_t>::max() - out
               ? std::numeric_limits<std::uint64_t>::max()
               : in + out;
  }
  return count(object, "total_tokens");
}

std::optional<TokenUsage> some(const TokenUsage& usage) {
  if (!records::token_usage_has_any(usage)) return std::nullopt;
  return usage;
}

}  // namespace

std::optional<TokenUsage> parse_anthropic_usage(const nlohmann::json& event) {
  const nlohmann::json* usage = member(event, "usage");
  if (usage == nullptr) return std::nullopt;
  TokenUsage out;
  out.input_tokens = count(*usage, "input_tokens");
  out.output_tokens = count(*usage, "output_tokens");
  out.total_tokens = sum_or_total(out, *usage);
  out.cache_read_input_tokens = count(*usage, "cache_read_input_tokens");
  out.cache_creation_input_tokens = count(*usage, "cache_creation_input_tokens");
  return some(out);
}

std::optional<TokenUsage> parse_openai_usage(const nlohmann::json& event) {
  const nlohmann::json* usage = member(event, "usage");
  if (usage == nullptr) return std::nullopt;
  TokenUsage out;
  out.input_tokens = count(*usage, "prompt_tokens");
  out.output_tokens = count(*usage, "completion_tokens");
  // Taken as reported and never summed, so without total_tokens the total stays absent even when
  // both other counts are given.
  out.total_tokens = count(*usage, "total_tokens");
  if (const nlohmann::json* details = member(*usage, "prompt_tokens_details")) {
    out.cache_read_input_tokens = count(*details, "cached_tokens");
  }
  return some(out);
}

std::optional<TokenUsage> parse_usage_object(const nlohmann::json& usage) {
  TokenUsage out;
  out.input_tokens = count(usage, "input_tokens");
  // The fallback is decided per count, so an object that mixes the two namings is still read in
  // full.
  if (!out.input_tokens) out.input_tokens = count(usage, "prompt_tokens");
  out.output_tokens = count(usage, "output_tokens");
  if (!out.output_tokens) out.output_tokens = count(usage, "completion_tokens");
  out.total_tokens = sum_or_total(out, usage);
  const nlohmann::json* details = member(usage, "input_tokens_details");
  // The choice depends on the member being there, not on its content: an input_tokens_details
  // without cached_tokens still hides prompt_tokens_details.
  if (details == nullptr) details = member(usage, "prompt_tokens_details");
  if (details != nullptr) out.cache_read_input_tokens = count(*details, "cached_tokens");
  return some(out);
}

}  // namespace korvend::planner
