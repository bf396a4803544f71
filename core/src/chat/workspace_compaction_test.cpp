/*
 * Checks compaction at its size boundaries and compares the reference lists and replacement
 * summaries as exact JSON text. Limits are derived from measured sizes where a single byte
 * matters, so those tests keep working if the serialized form grows or shrinks. Small hand-built
 * snapshots supply the input, with the symbol count raised where the caps have to show.
 */
#include "core/src/chat/workspace_compaction.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/src/json_writer.hpp"

namespace korvend::chat {
namespace {

using records::ChatContext;
using records::WorkspaceSnapshot;
using Json = nlohmann::json;

// Symbols are named by position (s0, s1, ...), so a test can tell which ones were kept as well as
// how many. The default of 3 is below both caps and is never cut.
WorkspaceSnapshot snapshot(Json summary, std::size_t symbols = 3) {
  WorkspaceSnapshot s;
  s.host_id = "h";
  s.active_surface = "chart";
  for (std::size_t i = 0; i < symbols; ++i) s.focused_symbols.push_back("s" + std::to_string(i));
  s.summary = std::move(summary);
  return s;
}

// Uses the same serializer as the code under test, so a limit computed from this is exact to the
// byte.
std::size_t text_size(const ChatContext& context) {
  return records::chat_context_to_text(context).size();
}

// Pins the comparison as inclusive: a limit equal to the measured size returns the input
// unchanged, with `truncated` unset and no references.
TEST(CompactWorkspaceSnapshotTest, ASnapshotAtTheLimitStaysWholeAndOneByteMoreIsCompacted) {
  WorkspaceSnapshot s = snapshot({{"positions", Json::array({1, 2, 3})}});
  const std::size_t whole = text_size(ChatContext{.workspace_snapshot = s});
  ChatContext at_limit = compact_workspace_snapshot(s, whole);
  EXPECT_EQ(at_limit, ChatContext{.workspace_snapshot = s});
  // The replacement is longer than this tiny original, since its note alone outweighs the three
  // numbers. Being over the limit is what triggers compaction, not whether it saves space.
  ChatContext over = compact_workspace_snapshot(s, whole - 1);
  EXPECT_TRUE(over.truncated);
  ASSERT_EQ(over.context_refs.size(), 1u);
  EXPECT_EQ(over.context_refs[0].ref_id, "workspace.summary.positions");
}

// Covers both shapes of reference list. The sizes are those of the compact values: [1,2] is 5
// bytes, "long text" is 9 characters plus 2 quotes, and an empty object is 2.
TEST(CompactWorkspaceSnapshotTest, TheSummaryBecomesReferencesToItsSections) {
  const struct {
    const char* what;
    Json summary;
    std::string refs;  // the context_refs as compact text
  } cases[] = {
      {"one reference per key, in byte order",
       {{"b", {1, 2}}, {"a", "xy"}, {"B", nullptr}},
       R"([{"ref_id":"workspace.summary.B","kind":"workspace_snapshot_summary","paths":["B"],)"
       R"("byte_size":4,"description":"Client host workspace summary section `B`"},)"
       R"({"ref_id":"workspace.summary.a","kind":"workspace_snapshot_summary","paths":["a"],)"
       R"("byte_size":4,"description":"Client host workspace summary section `a`"},)"
       R"({"ref_id":"workspace.summary.b","kind":"workspace_snapshot_summary","paths":["b"],)"
       R"("byte_size":5,"description":"Client host workspace summary section `b`"}])"},
      {"a text is one reference to the whole", "long text",
       R"([{"ref_id":"workspace.summary","kind":"workspace_snapshot_summary","paths":[],)"
       R"("byte_size":11,"description":"Client host workspace summary"}])"},
      {"so is an empty object", Json::object(),
       R"([{"ref_id":"workspace.summary","kind":"workspace_snapshot_summary","paths":[],)"
       R"("byte_size":2,"description":"Client host workspace summary"}])"},
      {"and null", nullptr,
       R"([{"ref_id":"workspace.summary","kind":"workspace_snapshot_summary","paths":[],)"
       R"("byte_size":4,"description":"Client host workspace summary"}])"},
  };
  for (const auto& c : cases) {
    // A limit of 10 bytes is too small for any of these contexts, so every case is compacted
    // whatever its summary.
    ChatContext compacted = compact_workspace_snapshot(snapshot(c.summary), 10);
    EXPECT_TRUE(compacted.truncated) << c.what;
    // The ordered form keeps the record's own field order, with ref_id first, unlike the
    // references embedded in a summary, whose keys are sorted.
    EXPECT_EQ(json::compact(json::to_ordered(compacted.context_refs)), c.refs) << c.what;
  }
}

// 25 symbols exceed both caps, and the 3000-character section pushes the whole context over 2000
// bytes. Replacing that section with a short reference is what lets the first reduction fit.
TEST(CompactWorkspaceSnapshotTest, TwoReductionsKeepFewerSymbolsAndLessOfTheReferences) {
  WorkspaceSnapshot s = snapshot({{"b", {1, 2}}, {"a", std::string(3000, 'x')}}, 25);
  s.refs = Json{{"kept", true}};

  // Big enough for the first reduction.
  ChatContext first = compact_workspace_snapshot(s, 2000);
  ASSERT_TRUE(first.workspace_snapshot);
  EXPECT_LE(text_size(first), 2000u);
  EXPECT_EQ(first.workspace_snapshot->focused_symbols.size(), 20u);
  EXPECT_EQ(first.workspace_snapshot->focused_symbols.back(), "s19");
  EXPECT_EQ(first.workspace_snapshot->host_id, "h");
  EXPECT_EQ(first.workspace_snapshot->active_surface, "chart");
  EXPECT_EQ(first.workspace_snapshot->refs, s.refs);
  // Keys come out sorted here, so "note" precedes "workspace.refs" and "byte_size" leads each
  // reference. Section `a` measures 3002 bytes: 3000 characters and two quotes.
  EXPECT_EQ(
      json::compact(first.workspace_snapshot->summary),
      R"({"note":"Large client host workspace snapshot was replaced with context refs. Call )"
      R"(workspace_fetchContextRef with refId and paths for details.","workspace.refs":[)"
      R"({"byte_size":3002,"description":"Client host workspace summary section `a`",)"
      R"("kind":"workspace_snapshot_summary","paths":["a"],"ref_id":"workspace.summary.a"},)"
      R"({"byte_size":5,"description":"Client host workspace summary section `b`",)"
      R"("kind":"workspace_snapshot_summary","paths":["b"],"ref_id":"workspace.summary.b"}]})");

  // One byte short of the first reduction: the second, unmeasured.
  ChatContext second = compact_workspace_snapshot(s, text_size(first) - 1);
  ASSERT_TRUE(second.workspace_snapshot);
  EXPECT_TRUE(second.truncated);
  // Only the summary inside the snapshot shrinks to ids; the context's own reference list stays
  // complete in both reductions.
  EXPECT_EQ(second.context_refs, first.context_refs);
  EXPECT_EQ(second.workspace_snapshot->focused_symbols,
            (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4"}));
  EXPECT_EQ(json::compact(second.workspace_snapshot->summary),
            R"({"note":"Large client host workspace snapshot was replaced with context refs.",)"
            R"("workspace.refs":["workspace.summary.a","workspace.summary.b"]})");
  // Nothing can fit in 0 bytes, yet the result equals the one for the larger limit, because the
  // second reduction is the final answer.
  EXPECT_EQ(compact_workspace_snapshot(s, 0), second) << "never checked against the limit";
}

}  // namespace
}  // namespace korvend::chat
