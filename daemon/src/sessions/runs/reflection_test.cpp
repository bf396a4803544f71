/*
 * Runs the reflection of hand-made tool results against a test state in a temporary directory and
 * reads the memory store back. The fixture drives each coroutine from the test thread and polls
 * the store until enough entries are there or a deadline passes, so the tests compare finished
 * entries by content, not by timing.
 */
#include "daemon/src/sessions/runs/reflection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "daemon/src/state_testing.hpp"

namespace korvend::daemon {
namespace {

using store::testing::TempDir;

chat::ChatEvent result_event(std::string tool, nlohmann::json result,
                             records::ToolResultStatus status = records::ToolResultStatus::kOk) {
  return chat::new_tool_result_event({"c-" + tool, "host", tool}, std::move(result), status);
}

// The 80 dots make the result long enough to be reflected; a short one such as {"ok": true} leaves
// no reflection of its own.
nlohmann::json long_result(const std::string& text) {
  return {{"text", text + std::string(80, '.')}};
}

class ReflectionTest : public ::testing::Test {
 protected:
  ReflectionTest() : state(testing::make_test_state(tmp.path())) {}

  void reflect(const std::string& session, const std::vector<chat::ChatEvent>& events) {
    async_test::run_with_deadline(rt, record_session_reflection(state, session, events));
  }
  // The entries once `count` of them are in memory (the write-backs run
  // detached), in the order they were recorded.
  std::vector<memory::MemoryEntry> entries_once(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      // The closure is a temporary that lives to the end of this full expression, and the
      // coroutine reads `this` through it, so it must finish within the call.
      std::vector<memory::MemoryEntry> entries = async_test::run_with_deadline(
          rt, [this]() -> boost::asio::awaitable<std::vector<memory::MemoryEntry>> {
            co_return co_await state.memory->with_store(
                [](const memory::MemoryStore& store) { return store.entries; });
          }());
      // Past the deadline the entries found so far are returned, and the caller's size check
      // reports the shortfall.
      if (entries.size() >= count || std::chrono::steady_clock::now() > deadline) return entries;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Members are built in this order and destroyed in reverse: the state needs the directory's path
  // when it is built, and goes before the runtime and the directory do.
  TempDir tmp;
  Runtime rt;
  AppState state;
};

TEST_F(ReflectionTest, SuccessfulResultsLeaveReflectionsAndASummary) {
  reflect("S", {chat::new_text_event("hi"), result_event("b", long_result("b")),
                result_event("skipped", long_result("x"), records::ToolResultStatus::kError),
                result_event("a", long_result("a")), result_event("short", {{"ok", true}})});
  // Two long successful results give two reflections, and those two bring the summary. The text
  // event and the failed call add nothing.
  std::vector<memory::MemoryEntry> entries = entries_once(3);
  ASSERT_EQ(entries.size(), 3u);
  std::vector<std::string> contents;
  for (const memory::MemoryEntry& entry : entries) {
    EXPECT_EQ(entry.namespace_, "reflections");
    EXPECT_EQ(entry.metadata["__prov_origin"], "agent");
    EXPECT_EQ(entry.metadata["__prov_trust"], "agent_self");
    contents.push_back(entry.content);
  }
  // The results came in as b, then a; sorting puts a first and the summary last, since "Run" sorts
  // before "Session".
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents[0], "Run reflection [session=S] a: " + json::compact(long_result("a")));
  EXPECT_EQ(contents[1], "Run reflection [session=S] b: " + json::compact(long_result("b")));
  // Three successful outcomes, two of them reflected; the tool list is
  // sorted and holds every successful tool.
  EXPECT_EQ(contents[2], "Session reflection [session=S]: ran tools [a, b, short]");
  for (const memory::MemoryEntry& entry : entries) {
    if (entry.content.starts_with("Session")) {
      EXPECT_EQ(entry.metadata["tool_count"], 3);
      EXPECT_EQ(entry.kind, memory::MemoryKind::kSemantic);
      EXPECT_EQ(entry.tags, (std::vector<std::string>{"reflection", "session_summary"}));
    }
  }
}

TEST_F(ReflectionTest, NothingForOneReflectionOrAScenarioSession) {
  // The same two results would leave three entries in an ordinary session, so any that got through
  // would break the count below.
  reflect("eval_scn_1", {result_event("b", long_result("b")), result_event("a", long_result("a"))});
  reflect("S", {result_event("b", long_result("b"))});
  std::vector<memory::MemoryEntry> entries = entries_once(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].content.starts_with("Run reflection [session=S] b: "));
}

}  // namespace
}  // namespace korvend::daemon
