/*
 * Keeps the kill switch's state as a JSON file in the data directory and words the message for an
 * armed switch. Nothing here takes a lock: change_and_persist holds its persist lock across the
 * write, which keeps files in the order of the changes.
 */
#include "daemon/src/tools/kill_switch.hpp"

#include "base/src/fs.hpp"
#include "base/src/json_writer.hpp"

namespace korvend::daemon {

std::string kill_switch_engaged_text(const std::optional<std::string>& reason) {
  std::string text = "kill switch engaged";
  // An empty reason counts as none, so the text does not end in a bare ": ".
  if (reason && !reason->empty()) text += ": " + *reason;
  return text;
}

std::filesystem::path kill_switch_path(const std::filesystem::path& data_dir) {
  return data_dir / "kill_switch.json";
}

std::filesystem::path kill_switch_temp_path(const std::filesystem::path& data_dir) {
  std::filesystem::path tmp = kill_switch_path(data_dir);
  // Turns kill_switch.json into kill_switch.json.tmp in the same directory, so the rename stays on
  // one filesystem.
  tmp.replace_extension("json.tmp");
  return tmp;
}

KillSwitchState load_kill_switch(const std::filesystem::path& data_dir) {
  Result<std::string> text = fs::read_file_text(kill_switch_path(data_dir));
  if (!text) return KillSwitchState{};
  json::ReadResult<KillSwitchState> state = json::read<KillSwitchState>(*text);
  return state ? std::move(*state) : KillSwitchState{};
}

Status persist_kill_switch(const std::filesystem::path& data_dir, const KillSwitchState& state) {
  std::filesystem::path path = kill_switch_path(data_dir);
  if (Status made = fs::create_dir_all(path.parent_path(), 0700); !made) return made;
  std::string text = json::pretty(json::to_ordered(state));
  return fs::write_file_atomic_via(path, kill_switch_temp_path(data_dir), text, 0600);
}

}  // namespace korvend::daemon
