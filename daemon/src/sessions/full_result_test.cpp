/*
 * Checks how ids become path components, then stores results in a temporary directory and compares
 * the returned path and the text read back from disk. The write cases use different session ids
 * under the same results folder.
 */
#include "daemon/src/sessions/full_result.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/src/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::daemon {
namespace {

TEST(FullResultTest, PathComponentsAreSanitised) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // The rows with dots show both sides of the rule: "." and ".." are rewritten, "..a" is not.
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

// A file that cannot be opened reads as an empty string, so a missing result shows up as a failed
// comparison.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FullResultTest, WritesThePrettyObjectUnderTheSession) {
  korvend::testing::TempDir tmp;
  std::filesystem::path dir = tmp.path() / "tool-results";
  // The slash and the space are replaced in the path but must survive in the JSON's "session_id"
  // and "tool_name".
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
  // The id "blocked" names a regular file here, so creating the session's folder fails and the
  // function returns before it writes.
  EXPECT_EQ(write_full_tool_result(dir, "blocked", "c3", "t", "{}"), std::nullopt);
}

}  // namespace
}  // namespace korvend::daemon
