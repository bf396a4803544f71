/*
 * Turns JSON into a model profile and answers two questions about its provider and style. A field
 * is known by its number, which ties together the tables of names, aliases, required flags and
 * struct members. The object reader finds the number from the key and the array reader from the
 * position; both then store the value through the same routine. Failures inside a container leave
 * through a helper that abandons that container first.
 */
#include "core/src/llm/config.hpp"

#include <array>
#include <tuple>
#include <utility>

#include "base/src/ascii_case.hpp"
#include "base/src/text.hpp"

namespace korvend::llm {

namespace {

constexpr std::string_view kRecordName = "LlmConfig";

// Field names in declaration order; the index is the field's number.
constexpr std::array<std::string_view, 13> kNames = {"provider",
                                                     "api_style",
                                                     "auth_mode",
                                                     "api_key",
                                                     "base_url",
                                                     "model",
                                                     "request_timeout_seconds",
                                                     "max_tokens",
                                                     "max_turns_override",
                                                     "parallel_tools",
                                                     "context_window_tokens",
                                                     "thinking_budget_tokens",
                                                     "reasoning_effort"};

// `field` is an index into kNames, so inserting or reordering names means updating these numbers.
struct Alias {
  std::string_view name;
  std::size_t field;
};
constexpr std::array<Alias, 3> kAliases = {
    {{"auth_type", 2}, {"request_timeout", 6}, {"timeout", 6}}};

// Fields that must be present; the others keep the struct's defaults.
constexpr std::array<bool, 13> kRequired = {true,  false, false, false, true,  true, false,
                                            false, false, false, false, false, false};

// Must list the members in the order of kNames. The assertion below compares only the counts, so
// two swapped members of the same type would compile and be filled from each other's keys.
constexpr auto kMembers = std::make_tuple(
    &LlmConfig::provider, &LlmConfig::api_style, &LlmConfig::auth_mode, &LlmConfig::api_key,
    &LlmConfig::base_url, &LlmConfig::model, &LlmConfig::request_timeout_seconds,
    &LlmConfig::max_tokens, &LlmConfig::max_turns_override, &LlmConfig::parallel_tools,
    &LlmConfig::context_window_tokens, &LlmConfig::thinking_budget_tokens,
    &LlmConfig::reasoning_effort);
static_assert(std::tuple_size_v<decltype(kMembers)> == kNames.size());

// Matches exactly, including case. An empty result means an unknown key, which the object reader
// skips.
std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == key) return i;
  }
  for (const Alias& alias : kAliases) {
    if (alias.name == key) return alias.field;
  }
  return std::nullopt;
}

// Reads the value of field `index` into `out`.
json::ReadStatus read_field(json::Input& in, std::size_t index, LlmConfig& out) {
  json::ReadStatus status;
  // Turns the run-time index into a compile-time member. The fold compares the index with every
  // position and calls `one` only where they agree, so just one value is read: index 6 selects
  // request_timeout_seconds and reads a double.
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    auto one = [&](auto member) {
      using M = std::remove_reference_t<decltype(out.*member)>;
      json::ReadResult<M> value = json::read_next<M>(in);
      if (!value) {
        status = std::unexpected(std::move(value.error()));
      } else {
        // Assigned only after a good read, so a failed one leaves the default in place.
        out.*member = std::move(*value);
      }
    };
    ((Is == index ? one(std::get<Is>(kMembers)) : void()), ...);
  }
  (std::make_index_sequence<kNames.size()>{});
  return status;
}

// A field that may be left out: defaulted or optional.
bool may_be_absent(std::size_t index) { return !kRequired[index]; }

json::ReadResult<LlmConfig> read_object(json::Input& in) {
  if (auto s = in.begin_object("struct LlmConfig"); !s) return std::unexpected(s.error());
  // For errors once the object is open; a failing begin_object or end_object returns its error
  // directly.
  auto fail = [&](json::ReadError e) { return std::unexpected(in.abandon_object(std::move(e))); };
  LlmConfig out;
  std::array<bool, kNames.size()> seen{};
  for (;;) {
    auto key = in.next_key();
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    std::optional<std::size_t> index = field_index(**key);
    // Comes before the unknown-key test because skipping a value and reading it both need the
    // input to stand at the value.
    if (auto s = in.enter_value(); !s) return fail(std::move(s.error()));
    if (!index) {
      // The value has to be consumed even though it is unused, or the next key would be looked for
      // in the wrong place.
      if (auto s = in.skip_value(); !s) return fail(std::move(s.error()));
      continue;
    }
    // An alias and its canonical name (or two aliases) name one field.
    if (seen[*index]) return fail(json::duplicate_field(kNames[*index]));
    if (auto s = read_field(in, *index, out); !s) {
      // The path names the key as it was written, so a bad `timeout` is reported under that name,
      // whereas the duplicate error uses the canonical one.
      s.error().prepend_key(**key);
      return fail(std::move(s.error()));
    }
    // Marked by number, so `timeout` followed by `request_timeout` both hit field 6 and the second
    // is refused.
    seen[*index] = true;
  }
  // Reports the lowest-numbered gap: an object with only `model` fails on `provider`, although
  // `base_url` is missing too.
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (!seen[i] && !may_be_absent(i)) return fail(json::missing_field(kNames[i]));
  }
  if (auto s = in.end_object(); !s) return std::unexpected(s.error());
  return out;
}

json::ReadResult<LlmConfig> read_array(json::Input& in) {
  if (auto s = in.begin_array("struct LlmConfig"); !s) return std::unexpected(s.error());
  auto fail = [&](json::ReadError e) { return std::unexpected(in.abandon_array(std::move(e))); };
  LlmConfig out;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    auto more = in.next_element();
    if (!more) return fail(std::move(more.error()));
    // The required fields are numbers 0, 4 and 5. An array of two values passes over 2 and 3 and
    // fails at 4, while six values are enough.
    if (!*more) {
      // A short array keeps the defaults; the first required field it lacks
      // is reported by its number.
      if (!may_be_absent(i)) {
        return fail(json::invalid_length(
            i, json::struct_expectation("struct", kRecordName, kNames.size())));
      }
      continue;
    }
    if (auto s = read_field(in, i, out); !s) {
      s.error().prepend_index(i);
      return fail(std::move(s.error()));
    }
  }
  // The loop takes at most 13 elements; whatever follows them is left to end_array.
  if (auto s = in.end_array(); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace

json::ReadResult<LlmConfig> json_read(json::Tag<LlmConfig>, json::Input& in) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == json::Kind::kArray) return read_array(in);
  // Anything that is not an array goes here, so begin_object deals with a value of the wrong kind.
  return read_object(in);
}

bool is_openai_style(std::string_view api_style) {
  return text::equals_ignore_ascii_case(text::trim(api_style), "openai");
}

bool is_subscription_provider(std::string_view provider) {
  return text::equals_ignore_ascii_case(text::trim(provider), "openai_subscription");
}

}  // namespace korvend::llm
