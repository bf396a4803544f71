// Crashes in the middle of writes: the daemon is killed while it rewrites
// its files, again and again, and after each restart every file is whole
// (the old or the new state), no temporary file is left and the store is
// intact.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "tests/support/daemon_process.hpp"
#include "tests/support/sqlite_file.hpp"

namespace korvend::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Rewrites the plugin state, the settings and the kill switch without pause.
class Writer {
 public:
  explicit Writer(const DaemonProcess& d) : thread_([this, &d] { run(d); }) {}
  ~Writer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(const DaemonProcess& d) {
    for (int n = 0; !stop_; ++n) {
      switch (n % 4) {
        case 0:
          d.api_call("POST", "/api/plugins/p1/disable", {}, 2s);
          break;
        case 1:
          d.api_call("POST", "/api/settings/agent",
                     R"({"max_tool_calls":)" + std::to_string(n) + "}", 2s);
          break;
        case 2:
          d.api_call("POST", "/api/kill_switch", R"({"reason":"r"})", 2s);
          break;
        default:
          d.api_call("DELETE", "/api/kill_switch", {}, 2s);
      }
    }
  }
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

std::vector<std::string> leftover_temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") out.push_back(e.path().string());
  }
  return out;
}

TEST(CrashSafetyTest, KillsDuringWritesLeaveEveryFileWhole) {
  DaemonProcess d;
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  const std::string token = d.token();
  d.stop();
  // A large state file widens the moment a cut write would be visible.
  nlohmann::json manifest = {{"id", "p1"},
                             {"name", "P"},
                             {"version", "1"},
                             {"description", "d"},
                             {"default_prompts", nlohmann::json::array()}};
  for (int i = 0; i < 64; ++i) manifest["default_prompts"].push_back(std::string(2048, 'p'));
  write_file(d.data_dir() / "plugins" / "p1" / "plugin.installed.json",
             nlohmann::json{{"manifest", manifest}, {"enabled", true}}.dump());

  std::mt19937 random(std::random_device{}());
  for (int kill = 0; kill < 4; ++kill) {
    d.start();
    ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
    {
      Writer writer(d);
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
      d.kill();  // SIGKILL in the middle of the writes
    }
    d.start();
    ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
    SCOPED_TRACE("after kill " + std::to_string(kill));

    EXPECT_EQ(d.token(), token);
    nlohmann::json plugin = nlohmann::json::parse(
        read_file(d.data_dir() / "plugins" / "p1" / "plugin.installed.json"), nullptr, false);
    ASSERT_TRUE(plugin.is_object());
    EXPECT_EQ(plugin["manifest"]["id"], "p1");
    EXPECT_EQ(plugin["manifest"]["default_prompts"], manifest["default_prompts"]);
    EXPECT_TRUE(plugin["enabled"].is_boolean());
    if (fs::exists(d.data_dir() / "settings.json")) {
      nlohmann::json settings =
          nlohmann::json::parse(read_file(d.data_dir() / "settings.json"), nullptr, false);
      EXPECT_TRUE(settings.is_object()) << read_file(d.data_dir() / "settings.json");
    }
    if (fs::exists(d.data_dir() / "kill_switch.json")) {
      nlohmann::json ks =
          nlohmann::json::parse(read_file(d.data_dir() / "kill_switch.json"), nullptr, false);
      EXPECT_TRUE(ks.is_object() && ks["armed"].is_boolean()) << ks;
    }
    // Start-up removed the temporary files a cut write left.
    EXPECT_EQ(leftover_temporaries(d.data_dir()), std::vector<std::string>{});
    SqliteFile db(d.data_dir() / "korvend.sqlite");
    EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
    d.stop();
  }
}

}  // namespace
}  // namespace korvend::testing
