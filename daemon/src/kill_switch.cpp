/*
 * Loads the kill switch state from its JSON file under the data directory, building the path in
 * one place.
 */
#include "daemon/src/kill_switch.hpp"

#include "base/fs.hpp"

namespace korvend::daemon {

std::filesystem::path kill_switch_path(const std::filesystem::path& data_dir) {
  return data_dir / "kill_switch.json";
}

KillSwitchState load_kill_switch(const std::filesystem::path& data_dir) {
  Result<std::string> text = fs::read_file_text(kill_switch_path(data_dir));
  if (!text) return KillSwitchState{};
  json::ReadResult<KillSwitchState> state = json::read<KillSwitchState>(*text);
  // Text that fails to parse gives the default state, as a failed read does, so callers cannot
  // tell either from a stored default.
  return state ? std::move(*state) : KillSwitchState{};
}

}  // namespace korvend::daemon
