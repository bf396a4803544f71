/*
 * Reads token counts out of provider JSON into a TokenUsage. Each parser checks that it has a
 * usage object, looks its counts up by key and ends in if_any, so a caller gets either a usage
 * with something in it or none. Two of the parsers derive the total through total_of, which
 * therefore runs after the input and output counts are settled; the OpenAI-style one passes the
 * reported total on.
 */
#include "core/src/llm/usage.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

#include "base/src/json_access.hpp"

namespace korvend::llm {

namespace {

using Count = std::optional<std::uint64_t>;

using ::korvend::json::member;

Count count_of(const nlohmann::json* value) { return json::unsigned_value(value); }

Count count(const nlohmann::json& object, std::string_view key) {
  return count_of(member(object, key));
}

// Provider counts are outside input: a sum past the range saturates rather
// than wrapping to a small, plausible-looking total.
Count total_of(Count input, Count output, Count reported) {
  // With one side unknown there is no sum to make, so the reported total stands, and it may be
  // absent too.
  if (!input || !output) return reported;
  // Compares against the room left above the output count, because the sum itself could wrap
  // before it was tested.
  if (*input > std::numeric_limits<std::uint64_t>::max() - *output) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return *input + *output;
}

std::optional<TokenUsage> if_any(const TokenUsage& usage) {
  if (!records::token_usage_has_any(usage)) return std::nullopt;
  return usage;
}

}  // namespace

std::optional<TokenUsage> parse_anthropic_usage(const nlohmann::json& event) {
  const nlohmann::json* usage = member(event, "usage");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  TokenUsage out;
  out.input_tokens = count(*usage, "input_tokens");
  out.output_tokens = count(*usage, "output_tokens");
  out.total_tokens = total_of(out.input_tokens, out.output_tokens, count(*usage, "total_tokens"));
  out.cache_read_input_tokens = count(*usage, "cache_read_input_tokens");
  out.cache_creation_input_tokens = count(*usage, "cache_creation_input_tokens");
  return if_any(out);
}

std::optional<TokenUsage> parse_openai_usage(const nlohmann::json& event) {
  const nlohmann::json* usage = member(event, "usage");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  TokenUsage out;
  out.input_tokens = count(*usage, "prompt_tokens");
  out.output_tokens = count(*usage, "completion_tokens");
  out.total_tokens = count(*usage, "total_tokens");
  // The cached count sits one level deeper than the others; without the details member it stays
  // unset.
  if (const nlohmann::json* details = member(*usage, "prompt_tokens_details")) {
    out.cache_read_input_tokens = count(*details, "cached_tokens");
  }
  return if_any(out);
}

std::optional<TokenUsage> parse_usage_object(const nlohmann::json& usage) {
  if (!usage.is_object()) return std::nullopt;
  TokenUsage out;
  out.input_tokens = count(usage, "input_tokens");
  // The second name is tried whenever the first gave no count, so a non-integer under the first
  // name does not block it.
  if (!out.input_tokens) out.input_tokens = count(usage, "prompt_tokens");
  out.output_tokens = count(usage, "output_tokens");
  if (!out.output_tokens) out.output_tokens = count(usage, "completion_tokens");
  out.total_tokens = total_of(out.input_tokens, out.output_tokens, count(usage, "total_tokens"));
  const nlohmann::json* details = member(usage, "input_tokens_details");
  // Here the fallback depends on the member being absent, not on its count: an empty
  // `input_tokens_details` still keeps `prompt_tokens_details` from being read.
  if (details == nullptr) details = member(usage, "prompt_tokens_details");
  if (details != nullptr) out.cache_read_input_tokens = count(*details, "cached_tokens");
  return if_any(out);
}

}  // namespace korvend::llm
