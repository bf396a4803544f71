#include "daemon/src/sessions/calls/full_result.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/fs.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/sessions/acts/deletion.hpp"
#include "daemon/src/state_testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::daemon {
namespace {

TEST(FullResultTest, PathComponentsAreSanitised) {
  struct Case {
    const char* text;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{"a/b", "a_b"},
                                         {"tool name", "tool_name"},
                                         {"Mix-ed_1.2", "Mix-ed_1.2"},
                                         {"é€", "__"},
                                         {"..", "__"},
                                         {".", "_"},
                                         {"..a", "..a"},
                                         {"", ""}}) {
    EXPECT_EQ(sanitize_path_component(c.text), c.expected) << c.text;
  }
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FullResultTest, WritesThePrettyObjectUnderTheSession) {
  korvend::testing::TempDir tmp;
  std::filesystem::path dir = tmp.path() / "tool-results";
  std::optional<std::string> path =
      write_full_tool_result(dir, "s/1", "c1", "memory search", R"({"hits":[1]})");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (dir / "s_1" / "c1-memory_search.json").string());
  EXPECT_EQ(
      read(*path),
      "{\n  \"result\": {\n    \"hits\": [\n      1\n    ]\n  },\n  \"session_id\": \"s/1\",\n"
      "  \"tool_call_id\": \"c1\",\n  \"tool_name\": \"memory search\"\n}");

  // Text that is not JSON is kept as a string; a session id of dots stays
  // inside the folder.
  path = write_full_tool_result(dir, "..", "c2", "t", "not json");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (dir / "__" / "c2-t.json").string());
  EXPECT_NE(read(*path).find("\"result\": \"not json\""), std::string::npos);

  // A file where the folder should be: nothing is written.
  ASSERT_TRUE(fs::write_file_atomic(dir / "blocked", "x"));
  EXPECT_EQ(write_full_tool_result(dir, "blocked", "c3", "t", "{}"), std::nullopt);
}

// Kept results outlive nothing they belong to: a delete removes its
// session's folder after its commit, and a start removes the folders of
// sessions without a row (a stop came between a delete's commit and its
// folder) and the files no stored tool message refers to (a stop came
// between a file and the step that refers to it), keeping every other.
TEST(FullResultTest, KeptResultsGoWithTheirSessionOrTheStepThatReferredToThem) {
  korvend::testing::TempDir tmp;
  Runtime runtime;
  AppState state = testing::make_test_state(tmp.path());
  const std::filesystem::path dir = state.config->data_dir / kToolResultsDir;
  for (const char* session : {"kept", "deleted", "gone", "empty"}) {
    testing::add_session_row(state, session);
  }
  auto keep = [&dir](const std::string& session, const std::string& call) {
    std::optional<std::string> path = write_full_tool_result(dir, session, call, "t", "{}");
    EXPECT_TRUE(path);
    return path.value_or("");
  };
  auto refer = [&state](const std::string& session, const std::string& call,
                        const std::string& path) {
    ASSERT_TRUE(store::with_connection(state.store, [&](store::Connection& conn) {
      nlohmann::json content = {{"__compressed__", true}, {"__full_result_ref__", path}};
      return conn.execute(
          "INSERT INTO messages (session_id, seq, role, content_json, tool_call_id, ts_ms) "
          "VALUES (?1, (SELECT count(*) FROM messages WHERE session_id = ?1), 'tool', ?2, ?3, 1)",
          session, nlohmann::json(content.dump()).dump(), call);
    }));
  };
  refer("kept", "c1", keep("kept", "c1"));
  keep("kept", "c2");  // its step never stored
  keep("deleted", "c3");
  refer("gone", "c4", keep("gone", "c4"));
  keep("no-row", "c5");
  refer("empty", "c6", "elsewhere/c6-t.json");

  Result<DeleteOutcome> deleted =
      async_test::run_with_deadline(runtime, delete_session(state, "deleted"));
  ASSERT_TRUE(deleted && deleted->deleted);
  EXPECT_FALSE(std::filesystem::exists(dir / "deleted"));
  // A stop right after the commit of this delete.
  ASSERT_TRUE(store::with_connection(state.store, [](store::Connection& conn) {
    return conn.execute_batch("DELETE FROM sessions WHERE id = 'gone'");
  }));

  Result<std::size_t> removed = remove_unreferenced_results(state.store, dir);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 3u);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    left.push_back(std::filesystem::relative(entry.path(), dir).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"kept", "kept/c1-t.json"}));
  // Nothing more to remove the next time.
  EXPECT_EQ(remove_unreferenced_results(state.store, dir), std::size_t{0});
}

}  // namespace
}  // namespace korvend::daemon
