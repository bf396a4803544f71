// The check that every documented answer is received by some test
// (tests/api_coverage/check.py) reads what the answer checker records: an
// answer and a stream frame checked here land in a records folder of the
// test's own, and the check, run on it, lists what is still missing and
// leaves out what was seen; it judges only a run in which every listed test
// ran.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/api_contract.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_child.hpp"
#include "tests/support/test_paths.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;

struct CheckRun {
  std::optional<int> exit;
  std::string out;
};

CheckRun run_check(const TempDir& dir) {
  TestChild check(
      {.argv = {"python3", (source_dir() / "tests" / "api_coverage" / "check.py").string(),
                (source_dir() / "docs" / "openapi.json").string(), (dir / "records").string(),
                (dir / "lists").string()},
       .env = {},
       .cwd = {}});
  CheckRun run;
  run.exit = check.wait_exit(30s);
  run.out = check.stdout_text();
  return run;
}

TEST(ApiCoverageTest, TheCheckListsWhatNoTestReceived) {
  TempDir dir;
  // ctest writes the lists as it loads the tests, before any test records.
  std::filesystem::create_directories(dir / "lists");
  write_file(dir / "lists" / "e2e_test.txt", "Suite.First\nSuite.Second\nSuite.DISABLED_Off\n");
  ASSERT_EQ(::setenv("KORVEND_API_RECORDS_DIR", (dir / "records").c_str(), 1), 0);
  const std::string base = "http://127.0.0.1:1";
  check_api_answer(
      "GET", base + "/health", 200, {{"content-type", "application/json"}},
      R"({"connectors":{},"ok":true,"planner":{"mode":"llm"},"service":"korvend-daemon"})");
  // Without the token: the route's documented 401.
  check_api_answer("GET", base + "/api/sessions/s1/goals", 401,
                   {{"content-type", "application/json"}},
                   R"({"error":"unauthorized","ok":false})");
  check_api_stream_frame("GET", base + "/api/sessions/s1/stream",
                         R"({"session_id":"s1","status":"completed","type":"done","v":1})");
  // An answer that does not conform counts for nothing (and fails, as expected).
  EXPECT_NONFATAL_FAILURE(check_api_answer("GET", "http://127.0.0.1:1/api/version", 200,
                                           {{"content-type", "application/json"}}, "{}"),
                          "does not match docs/openapi.json");
  ASSERT_EQ(::unsetenv("KORVEND_API_RECORDS_DIR"), 0);
  write_file(dir / "records" / "1.records", "test\tSuite.First\n");
  // The records of an earlier run, left when the records were not emptied
  // before this one: older than the lists, they are not read.
  const std::filesystem::path stale = dir / "records" / "0.records";
  write_file(stale, "test\tSuite.Second\nanswer\tGET /api/version 200\n");
  std::filesystem::last_write_time(
      stale, std::filesystem::last_write_time(dir / "lists" / "e2e_test.txt") - 1h);

  // Suite.Second did not run: a partial run is not judged.
  CheckRun partial = run_check(dir);
  EXPECT_EQ(partial.exit, 77) << partial.out;
  EXPECT_NE(partial.out.find("1 of 2 tests ran"), std::string::npos) << partial.out;

  write_file(dir / "records" / "2.records", "test\tSuite.Second\n");
  CheckRun whole = run_check(dir);
  EXPECT_EQ(whole.exit, 1) << whole.out;
  for (const char* missing :
       {"answer GET /api/version 200\n", "answer GET /api/sessions/{id}/goals 200\n",
        "event  SessionEvent text\n", "event  ResearchEvent started\n"}) {
    EXPECT_NE(whole.out.find(missing), std::string::npos) << missing << " in:\n" << whole.out;
  }
  for (const char* seen : {"answer GET /health 200\n", "answer GET /api/sessions/{id}/goals 401\n",
                           "event  SessionEvent done\n"}) {
    EXPECT_EQ(whole.out.find(seen), std::string::npos) << seen << " in:\n" << whole.out;
  }
}

}  // namespace
}  // namespace korvend::testing
