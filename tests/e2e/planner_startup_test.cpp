// The daemon's planner as a user configures it: the fallback chain variable,
// else the "regular" profile of settings.json, seen through /health.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/daemon_process.hpp"

namespace korvend::testing {
namespace {

// Runs the daemon with a chosen environment or settings file and reads the result from two places,
// the mode in the health answer and the text on stderr. planner_mode parses with exceptions off,
// so a body that is not JSON or names no planner comes back in angle brackets and shows up in the
// failed comparison.
std::string planner_mode(const DaemonProcess& d) {
  HttpResult health = http_call("GET", d.base_url() + "/health");
  EXPECT_EQ(health.status, 200);
  nlohmann::json body = nlohmann::json::parse(health.body, nullptr, false);
  if (!body.is_object() || !body.contains("planner")) return "<" + health.body + ">";
  return body["planner"].value("mode", "<none>");
}

constexpr char kIgnoredEmpty[] =
    "korvend planner fallback chain ignored: fallback chain is empty; declare at least one entry";

TEST(PlannerStartupTest, ChainWithOneMemberIsThePlanner) {
  DaemonOptions options;
  options.env["KORVEND_PLANNER_FALLBACK_CHAIN"] =
      R"([{"name":"primary","provider":"fake","base_url":"http://127.0.0.1:9","model":"m"}])";
  DaemonProcess d(options);
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  EXPECT_EQ(planner_mode(d), "llm");
  // A chain that is turned down leaves a line here, so silence means this one was accepted.
  EXPECT_EQ(d.stderr_text(), "");
}

TEST(PlannerStartupTest, UnloadableChainIsReportedAndTheRegularProfileServes) {
  DaemonOptions options;
  // Valid JSON, but a list with no entry.
  options.env["KORVEND_PLANNER_FALLBACK_CHAIN"] = "[]";
  DaemonProcess d(options);
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  EXPECT_EQ(planner_mode(d), "unconfigured");
  EXPECT_EQ(d.stderr_lines(), std::vector<std::string>{kIgnoredEmpty});

  // The settings file is written while the daemon is down, so the next start finds it.
  d.stop();
  write_file(
      d.data_dir() / "settings.json",
      R"({"llm":{"regular":{"provider":"fake","base_url":"http://127.0.0.1:9","model":"m"}}})");
  d.start();
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  EXPECT_EQ(planner_mode(d), "llm");
  // One line, not two: the variable is still set at the second start, and the capture holds that
  // start's output alone.
  EXPECT_EQ(d.stderr_lines(), std::vector<std::string>{kIgnoredEmpty});
}

}  // namespace
}  // namespace korvend::testing
