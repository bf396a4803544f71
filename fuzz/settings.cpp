// settings.json as start-up reads it: the file read from a data directory,
// the agent settings taken from it, the fallback chain or the "regular"
// profile chosen as the planner, and the persistent tool allow rules.
#include "core/src/settings/settings.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/src/llm/profile.hpp"
#include "core/src/planner/fallback_chain.hpp"
#include "core/src/tools/permission_rules.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvend::fuzz::AllocationBound bound(size);
  std::string_view text = korvend::fuzz::as_text(data, size);
  {
    std::ofstream out(korvend::settings::settings_json_path(korvend::fuzz::scratch_dir()),
                      std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  korvend::Result<nlohmann::json> read =
      korvend::settings::read_settings_json(korvend::fuzz::scratch_dir());
  nlohmann::json document =
      korvend::settings::settings_value_or_default(read, nlohmann::json::object());
  (void)korvend::settings::agent_settings_from_json(document);
  (void)korvend::llm::load_llm_profile(document, "regular");
  (void)korvend::planner::choose_daemon_planner_from(std::nullopt, document, nullptr,
                                                     [](std::string_view) {});
  (void)korvend::planner::choose_daemon_planner_from(std::string("regular,fast"), document, nullptr,
                                                     [](std::string_view) {});
  (void)korvend::tools::load_persistent_allow_rules(korvend::fuzz::scratch_dir());
  return 0;
}
