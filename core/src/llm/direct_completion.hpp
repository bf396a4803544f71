// Choosing the model client of a direct completion: the requested profile
// name, its fallbacks ("regular", then the profile the daemon loaded at
// start-up) and the output-token limit of the call. Plain functions on
// caller-owned values; prepare_direct_completion reads files and so runs
// on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/llm/config.hpp"
#include "core/src/llm/llm_error.hpp"

namespace korvend::llm {

inline constexpr uint32_t kDirectCompletionDefaultMaxTokens = 1024;
inline constexpr uint32_t kDirectCompletionMaxTokensLimit = 8192;

// "thinking" or "cheap" when the name, trimmed and lower-cased in ASCII, is
// one of them; "regular" for everything else.
std::string parse_llm_profile(std::string_view profile);

// The profile that answers a request for `name` (as parse_llm_profile gives
// it): the settings' profile of that name, or of "regular" when the named
// one has `use_regular` true or does not load; else the start-up profile.
// Load errors only lead to the next choice. An unreadable settings document
// (`settings` holding an error) offers no profile.
std::optional<LlmConfig> select_llm_profile(const Result<nlohmann::json>& settings,
                                            std::string_view name,
                                            const std::optional<LlmConfig>& startup_profile);

// The requested limit clamped to 1..8192, or 1024 when none was asked for.
// The profile's own limit never applies to a direct completion.
uint32_t direct_completion_max_tokens(std::optional<uint32_t> requested);

struct DirectCompletionClient {
  // Set when a client was built.
  std::optional<LlmClient> client;
  // Set when a profile was found but its client could not be built.
  std::optional<LlmError> build_error;
  // Neither set: no profile is configured at all.
};

// Reads settings.json of `data_dir` afresh, selects the profile, sets its
// output-token limit and builds its client, whose requests pass `gate`
// (none when null). Blocking.
DirectCompletionClient prepare_direct_completion(const std::filesystem::path& data_dir,
                                                 std::string_view name,
                                                 std::optional<uint32_t> max_tokens,
                                                 const std::optional<LlmConfig>& startup_profile,
                                                 std::shared_ptr<const RequestGate> gate);

}  // namespace korvend::llm
