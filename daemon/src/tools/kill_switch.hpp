// The kill switch: while armed, no tool call runs. Its state lives in the
// daemon state behind an asynchronous read-write lock and in
// `kill_switch.json` in the data directory, so it survives restarts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/src/error.hpp"
#include "base/src/json_record.hpp"

namespace korvend::daemon {

struct KillSwitchState {
  bool armed = false;
  std::optional<int64_t> armed_at_ms;
  std::optional<std::string> reason;
};
constexpr auto json_record(json::Tag<KillSwitchState>) {
  return json::record<KillSwitchState>(
      "KillSwitchState", json::required("armed", &KillSwitchState::armed),
      json::defaulted("armed_at_ms", &KillSwitchState::armed_at_ms),
      json::defaulted("reason", &KillSwitchState::reason));
}

// The outbox kind of a change's `kill_switch.json` (its payload the state
// to write): stored in the commit of the change's chain entry, carried out
// by the change itself and at start-up (kill_switch_control.hpp), never by
// the outbox's other carriers, which would write an older state over a
// newer one.
inline constexpr char kKillSwitchFileEffect[] = "kill_switch_file";

// What ends the work the armed switch stops, naming it and its reason:
// "kill switch engaged: <reason>", or "kill switch engaged" without one.
std::string kill_switch_engaged_text(const std::optional<std::string>& reason);

// `kill_switch.json` in the data directory.
std::filesystem::path kill_switch_path(const std::filesystem::path& data_dir);
// `kill_switch.json.tmp` beside it, through which the file is replaced.
std::filesystem::path kill_switch_temp_path(const std::filesystem::path& data_dir);

// The stored state; a missing, unreadable or invalid file reads as not armed.
KillSwitchState load_kill_switch(const std::filesystem::path& data_dir);

// Writes the state pretty-printed (keys armed, armed_at_ms, reason; null for
// absent values) to `kill_switch.json.tmp` with mode 0600, fsyncs it and
// renames it over `kill_switch.json`, creating the data directory when
// missing.
Status persist_kill_switch(const std::filesystem::path& data_dir, const KillSwitchState& state);

}  // namespace korvend::daemon
