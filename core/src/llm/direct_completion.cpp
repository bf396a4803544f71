/*
 * Picks a model profile for a direct completion and builds a client from it. Selection tries the
 * settings first and falls back to the start-up profile, dropping load errors on the way. Only a
 * failure to build the client is reported to the caller.
 */
#include "core/src/llm/direct_completion.hpp"

#include <algorithm>

#include "base/src/ascii_case.hpp"
#include "base/src/text.hpp"
#include "core/src/llm/profile.hpp"
#include "core/src/settings/settings.hpp"

namespace korvend::llm {

namespace {

constexpr char kRegular[] = "regular";

// settings["llm"][name]["use_regular"] is the JSON value true.
bool redirects_to_regular(const nlohmann::json& settings, std::string_view name) {
  if (!settings.is_object()) return false;
  auto llm = settings.find("llm");
  if (llm == settings.end() || !llm->is_object()) return false;
  auto profile = llm->find(name);
  if (profile == llm->end() || !profile->is_object()) return false;
  auto use_regular = profile->find("use_regular");
  // Compares JSON values, so the string "true" or the number 1 does not redirect.
  return use_regular != profile->end() && *use_regular == true;
}

// Discards the reason for a failure, which lets the caller simply try the next profile.
std::optional<LlmConfig> load_quietly(const nlohmann::json& settings, std::string_view name) {
  LlmResult<LlmConfig> loaded = load_llm_profile(settings, name);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

}  // namespace

std::string parse_llm_profile(std::string_view profile) {
  std::string name = text::ascii_lowercase(text::trim(profile));
  if (name == "thinking" || name == "cheap") return name;
  return kRegular;
}

std::optional<LlmConfig> select_llm_profile(const Result<nlohmann::json>& settings,
                                            std::string_view name,
                                            const std::optional<LlmConfig>& startup_profile) {
  std::optional<LlmConfig> chosen;
  if (settings) {
    std::string_view effective = name;
    // The redirect is followed once, and the flag is not looked up on "regular" itself, so there
    // can be no loop. After a redirect the named profile is out of the running even if "regular"
    // fails to load.
    if (effective != kRegular && redirects_to_regular(*settings, effective)) effective = kRegular;
    chosen = load_quietly(*settings, effective);
    // Skipped when "regular" was the profile just tried, as a second load would fail the same way.
    if (!chosen && effective != kRegular) chosen = load_quietly(*settings, kRegular);
  }
  if (!chosen) chosen = startup_profile;
  return chosen;
}

uint32_t direct_completion_max_tokens(std::optional<uint32_t> requested) {
  if (!requested) return kDirectCompletionDefaultMaxTokens;
  // A request for 0 becomes 1 and one for 100000 becomes 8192.
  return std::clamp<uint32_t>(*requested, 1, kDirectCompletionMaxTokensLimit);
}

DirectCompletionClient prepare_direct_completion(const std::filesystem::path& data_dir,
                                                 std::string_view name,
                                                 std::optional<uint32_t> max_tokens,
                                                 const std::optional<LlmConfig>& startup_profile,
                                                 std::shared_ptr<const RequestGate> gate) {
  DirectCompletionClient out;
  std::optional<LlmConfig> profile =
      select_llm_profile(settings::read_settings_json(data_dir), name, startup_profile);
  if (!profile) return out;
  // Must come before the client is built, because the profile is moved into it.
  profile->max_tokens = direct_completion_max_tokens(max_tokens);
  LlmResult<LlmClient> client = new_llm_client(std::move(*profile), std::move(gate));
  if (client) {
    out.client = std::move(*client);
  } else {
    out.build_error = std::move(client.error());
  }
  return out;
}

}  // namespace korvend::llm
