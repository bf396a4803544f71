/*
 * Builds a FallbackPlanner from the text of an environment variable and picks the planner the
 * daemon will share. The text is read as a JSON array, with json_read called on for its entries;
 * each entry's profile then becomes a client, and the named clients go to FallbackPlanner::create.
 * The functions ending in _from do the work, while the others only fetch the variable and forward
 * it. A chain error is returned by the load functions, but in the choice of planner it costs only
 * a report line before the regular profile is tried.
 */
#include "core/src/planner/fallback_chain.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/src/text.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/llm/profile.hpp"
#include "core/src/planner/llm_planner.hpp"

namespace korvend::planner {

namespace {

constexpr std::string_view kEntryExpectation = "struct FallbackEntry";

void print_to_stderr(std::string_view line) {
  std::string out = std::string(line) + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

json::ReadResult<FallbackEntry> json_read(json::Tag<FallbackEntry>, json::Input& in) {
  if (auto s = in.begin_object(kEntryExpectation); !s) return std::unexpected(s.error());
  // Errors met while the object is open go through abandon_object; those of begin_object,
  // end_object and the profile reader do not.
  auto fail = [&](json::ReadError e) { return std::unexpected(in.abandon_object(std::move(e))); };
  std::optional<std::string> name;
  // The profile's keys are set aside in their order and read as a profile
  // once the object is complete, so the profile's own reader judges them
  // (aliases, defaults, required keys).
  nlohmann::ordered_json profile = nlohmann::ordered_json::object();
  for (;;) {
    auto key = in.next_key();
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    bool is_name = **key == "name";
    // The name never enters `profile`, so its repeat is detected by the optional being set. Both
    // checks run before the value is entered, so the second value of a repeated key is not read.
    if (is_name ? name.has_value() : profile.contains(**key)) {
      return fail(json::duplicate_field(**key));
    }
    if (auto s = in.enter_value(); !s) return fail(std::move(s.error()));
    if (is_name) {
      auto value = in.read_string("a string");
      if (!value) {
        // The error starts at the value, so the key is put in front to show where in the entry it
        // lies.
        value.error().prepend_key("name");
        return fail(std::move(value.error()));
      }
      name = std::move(*value);
      continue;
    }
    auto value = in.read_value();
    if (!value) {
      value.error().prepend_key(**key);
      return fail(std::move(value.error()));
    }
    profile[**key] = nlohmann::ordered_json(std::move(*value));
  }
  // Checked before the profile is read: an entry lacking both its name and its model is reported
  // for the name.
  if (!name) return fail(json::missing_field("name"));
  if (auto s = in.end_object(); !s) return std::unexpected(s.error());
  // Two names of one field, such as timeout and request_timeout_seconds, are different keys to the
  // loop above; the clash is found here.
  json::ReadResult<llm::LlmConfig> config = json::from_value<llm::LlmConfig>(profile);
  if (!config) return std::unexpected(in.locate(std::move(config.error())));
  return FallbackEntry{std::move(*name), std::move(*config)};
}

Result<std::optional<FallbackPlanner>> load_planner_fallback_chain_from(
    const std::optional<std::string>& value, std::shared_ptr<const llm::RequestGate> gate) {
  // No chain is a success holding an empty optional, distinct from an error. The text "[]" is not
  // blank, so it passes here and fails at the check for entries below.
  if (!value || !text::is_valid_utf8(*value) || text::trim(*value).empty()) {
    return std::optional<FallbackPlanner>();
  }
  json::ReadResult<std::vector<FallbackEntry>> entries =
      json::read<std::vector<FallbackEntry>>(*value);
  if (!entries) {
    return failf("failed to parse KORVEND_PLANNER_FALLBACK_CHAIN JSON: {}", entries.error().text());
  }
  if (entries->empty()) return fail("fallback chain is empty; declare at least one entry");
  std::vector<FallbackMember> members;
  for (FallbackEntry& entry : *entries) {
    // The gate is copied for each client because all of them share it. One client that cannot be
    // built fails the whole chain; no shorter chain is returned.
    llm::LlmResult<llm::LlmClient> client = llm::new_llm_client(std::move(entry.profile), gate);
    if (!client) return fail(client.error().to_error());
    members.push_back(FallbackMember{std::move(entry.name), std::move(*client)});
  }
  Result<FallbackPlanner> chain = FallbackPlanner::create(std::move(members));
  if (!chain) return std::unexpected(std::move(chain.error()));
  return std::optional<FallbackPlanner>(std::move(*chain));
}

Result<std::optional<FallbackPlanner>> load_planner_fallback_chain(
    std::shared_ptr<const llm::RequestGate> gate) {
  const char* value = std::getenv(kFallbackChainEnv);
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  return load_planner_fallback_chain_from(
      value == nullptr ? std::nullopt : std::optional<std::string>(value), std::move(gate));
}

std::shared_ptr<Planner> choose_daemon_planner_from(const std::optional<std::string>& chain,
                                                    const nlohmann::json& settings,
                                                    std::shared_ptr<const llm::RequestGate> gate,
                                                    ReportLine report) {
  // The gate is copied, not moved, because the regular client below may still need it.
  Result<std::optional<FallbackPlanner>> loaded = load_planner_fallback_chain_from(chain, gate);
  // Both layers are tested: the Result for an error, the optional for an absent chain. An absent
  // chain falls through to the regular profile without a report.
  if (loaded && *loaded) return std::make_shared<FallbackPlanner>(std::move(**loaded));
  if (!loaded) {
    // Not dropped in silence: the user asked for a chain and gets another
    // planner.
    std::string line =
        fmt::format("korvend planner fallback chain ignored: {}", loaded.error().message());
    if (report) {
      report(line);
    } else {
      print_to_stderr(line);
    }
  }
  llm::LlmResult<llm::LlmConfig> regular = llm::load_llm_profile(settings, "regular");
  if (!regular) return nullptr;
  llm::LlmResult<llm::LlmClient> client = llm::new_llm_client(std::move(*regular), std::move(gate));
  if (!client) return nullptr;
  return std::make_shared<LlmPlanner>(std::move(*client));
}

std::shared_ptr<Planner> choose_daemon_planner(const nlohmann::json& settings,
                                               std::shared_ptr<const llm::RequestGate> gate,
                                               ReportLine report) {
  const char* value = std::getenv(kFallbackChainEnv);
  return choose_daemon_planner_from(
      value == nullptr ? std::nullopt : std::optional<std::string>(value), settings,
      std::move(gate), std::move(report));
}

}  // namespace korvend::planner
