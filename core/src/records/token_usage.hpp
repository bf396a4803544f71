// Token counts of one model call or of a sum of calls, and the merge that
// folds the usage reports of a stream into one.
//
// Plain value; the functions are pure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/src/json_record.hpp"

namespace korvend::records {

// Every member has an initialiser, so designated initialisers may name any
// subset of the counts.
struct TokenUsage {
  std::optional<std::uint64_t> input_tokens{};
  std::optional<std::uint64_t> output_tokens{};
  std::optional<std::uint64_t> total_tokens{};
  std::optional<std::uint64_t> cache_read_input_tokens{};
  std::optional<std::uint64_t> cache_creation_input_tokens{};

  bool operator==(const TokenUsage&) const = default;
};
constexpr auto json_record(json::Tag<TokenUsage>) {
  using U = TokenUsage;
  return json::record<U>(
      "TokenUsage", json::defaulted("input_tokens", &U::input_tokens).omit_when_none(),
      json::defaulted("output_tokens", &U::output_tokens).omit_when_none(),
      json::defaulted("total_tokens", &U::total_tokens).omit_when_none(),
      json::defaulted("cache_read_input_tokens", &U::cache_read_input_tokens).omit_when_none(),
      json::defaulted("cache_creation_input_tokens", &U::cache_creation_input_tokens)
          .omit_when_none());
}

// Whether any count is present; a usage without counts counts as no usage.
bool token_usage_has_any(const TokenUsage& usage);

// An object holding only the present counts, keys sorted (`{}` when none).
nlohmann::json token_usage_to_value(const TokenUsage& usage);
// The same, or null for an absent usage.
nlohmann::json token_usage_to_value(const std::optional<TokenUsage>& usage);

// Folds a newer usage report into the running one: each count the newer
// report holds replaces the running count; when it holds no total, the total
// is recomputed from input and output when both are known (so a stale total
// never survives). The running usage stays as it was when the result would
// hold no count.
void merge_token_usage(std::optional<TokenUsage>& running, const TokenUsage& newer);

// Adds the counts of one call to a sum of calls: each count the part holds is
// added to the sum's count (absent counts count as none, not as 0). The sum
// stays as it was when the part holds no count.
void add_token_usage(std::optional<TokenUsage>& sum, const TokenUsage& part);

}  // namespace korvend::records

// Usage is read and written by every model transport, run and journal; its
// reader and writer are compiled once, in token_usage.cpp.
KORVEND_JSON_EXTERN_READER(korvend::records::TokenUsage);
KORVEND_JSON_EXTERN_WRITER(korvend::records::TokenUsage);
