// What the benchmarks that drive the daemon binary share: the daemon started
// on its temporary data directory with the scripted fake model provider as
// its "regular" profile (OpenAI style), and (round_stats.hpp) the median of
// the runs' figures, and the resident size of a process.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/round_stats.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"

namespace korvend::bench {

// The resident set size (VmRSS) of the process in MB; 0 when /proc has none
// for it.
inline double rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// Stops the daemon, writes its settings.json (the "regular" profile on the
// fake provider with the model "bench-model" and the members of
// `profile_extra`; `agent` as the agent settings) and starts it again.
// False when it does not come up.
inline bool restart_on_fake_provider(
    testing::DaemonProcess& daemon, const testing::FakeProvider& fake, nlohmann::json agent,
    const nlohmann::json& profile_extra = nlohmann::json::object()) {
  daemon.stop();
  nlohmann::json profile = {{"provider", "openai"},
                            {"api_style", "openai"},
                            {"base_url", fake.base_url() + "/v1"},
                            {"model", "bench-model"}};
  profile.update(profile_extra);
  nlohmann::json settings = {{"llm", {{"regular", std::move(profile)}}},
                             {"agent", std::move(agent)}};
  testing::write_file(daemon.data_dir() / "settings.json", settings.dump());
  daemon.start();
  return daemon.wait_ready();
}

}  // namespace korvend::bench
