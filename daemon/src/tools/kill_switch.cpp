#include "daemon/src/tools/kill_switch.hpp"

#include "base/src/fs.hpp"
#include "base/src/json_writer.hpp"

namespace korvend::daemon {

std::filesystem::path kill_switch_path(const std::filesystem::path& data_dir) {
  return data_dir / "kill_switch.json";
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
  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp");
  std::string text = json::pretty(json::to_ordered(state));
  if (Status written = fs::write_file_in_place(tmp, text, 0600); !written) return written;
  if (Status owner = fs::set_owner_only_permissions(tmp); !owner) return owner;
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return {};
}

}  // namespace korvend::daemon
