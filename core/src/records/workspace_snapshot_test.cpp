/*
 * Checks that a workspace snapshot keeps the host's own JSON through a read and a write, and that
 * malformed snapshots fail with exact messages. The rows vary only the members after a common
 * head, so they show how summary and refs behave when null, absent, nested or of another type.
 */
#include "core/src/records/workspace_snapshot.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/src/json_writer.hpp"
#include "core/src/records/read_cases.hpp"

namespace korvend::records {
namespace {

// The three leading members in declaration order, so the same text serves as input and as expected
// output. It is a std::string because "{" + kHead needs one.
const std::string kHead = R"("host_id":"h","active_surface":"chart","focused_symbols":["AAPL"])";

TEST(WorkspaceSnapshotTest, RefsAndSummaryAreHeldUnchanged) {
  const struct {
    std::string members;
    std::string written;
  } cases[] = {
      // summary is required but may be null; absent and null refs are none.
      {R"(,"summary":null)", R"(,"summary":null,"refs":null)"},
      {R"(,"summary":null,"refs":null)", R"(,"summary":null,"refs":null)"},
      // Any refs value comes back with the same content; objects inside it
      // are dynamic values, so their keys come out sorted.
      {R"(,"refs":[{"id":"r1","b":2,"a":1}],"summary":{"z":[],"y":"text"})",
       R"(,"summary":{"y":"text","z":[]},"refs":[{"a":1,"b":2,"id":"r1"}])"},
      {R"(,"summary":"s","refs":"ref")", R"(,"summary":"s","refs":"ref")"},
      {R"(,"summary":1.5,"refs":7)", R"(,"summary":1.5,"refs":7)"},
      {R"(,"summary":{},"device_label":"laptop")", R"(,"summary":{},"refs":null)"},
  };
  for (const auto& c : cases) {
    auto snapshot = json::read<WorkspaceSnapshot>("{" + kHead + c.members + "}");
    ASSERT_TRUE(snapshot) << c.members << ": " << snapshot.error().text();
    // Members come out in declaration order, so summary precedes refs even where the input had
    // refs first. The unknown device_label is dropped.
    EXPECT_EQ(json::compact(json::to_ordered(*snapshot)), "{" + kHead + c.written + "}")
        << c.members;
  }

  // Four elements are enough, since only the last field, refs, may be left off.
  auto array = json::read<WorkspaceSnapshot>(R"(["h","s",[],null])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->refs, std::nullopt);
  EXPECT_TRUE(array->summary.is_null());
}

TEST(WorkspaceSnapshotTest, ReadingErrors) {
  // The first missing field in declaration order is named: with active_surface and focused_symbols
  // both absent, the former is reported. A repeated key is refused even inside refs, whose content
  // is otherwise free. A three-element array is told that 5 are expected, though 4 would do.
  testing::expect_read_failures<WorkspaceSnapshot>({
      {"{" + kHead + "}", "missing field `summary` at line 1 column 67", ""},
      {R"({"host_id":"h","summary":1})", "missing field `active_surface` at line 1 column 27", ""},
      {R"({"host_id":"h","active_surface":"s","summary":1})",
       "missing field `focused_symbols` at line 1 column 48", ""},
      {R"({"focused_symbols":"AAPL"})",
       "invalid type: string \"AAPL\", expected a sequence at line 1 column 25", "focused_symbols"},
      {R"({"focused_symbols":["AAPL",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 28", "focused_symbols[1]"},
      {R"({"refs":{"a":1,"a":2}})", "duplicate field `a` at line 1 column 18", "refs"},
      {R"(["h","s",[]])",
       "invalid length 3, expected struct WorkspaceSnapshot with 5 elements at line 1 column 12",
       ""},
      {R"(["h","s",[],null,null,null])", "trailing characters at line 1 column 23", ""},
      {R"("snapshot")",
       "invalid type: string \"snapshot\", expected struct WorkspaceSnapshot at line 1 column 10",
       ""},
  });
}

}  // namespace
}  // namespace korvend::records
