/*
 * Checks the text that a chat context becomes for the model, and the separate question of whether
 * a context counts as empty. A table pairs contexts with their exact text, from nothing at all to
 * every member filled. The second test covers each member on its own, because a context can be
 * empty by that rule and still have something to write.
 */
#include "core/src/records/chat_context.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace korvend::records {
namespace {

// The score is 0.5, which a double holds exactly, so it prints as the same short text in each row
// that uses it.
MemoryContextHit hit(std::vector<std::string> tags, nlohmann::json metadata) {
  return MemoryContextHit{"m1", "trading", "Prefers ETFs", std::move(tags), std::move(metadata),
                          0.5};
}

TEST(ChatContextTest, LeavesOutWhatIsEmpty) {
  // A profile summary that is present but blank is still written. JSON has no infinity, so that
  // score becomes null. In the last row the summary keys are given as b and a but written as a and
  // b, and the snapshot's absent refs appear as null instead of being left out.
  const struct {
    const char* name;
    ChatContext context;
    std::string text;
  } cases[] = {
      {"nothing", {}, "{}"},
      {"truncated only", {.truncated = true}, R"({"truncated":true})"},
      {"profile summary", {.user_profile_summary = ""}, R"({"user_profile_summary":""})"},
      {"hit without tags or metadata",
       {.memory_hits = {hit({}, nullptr)}},
       R"({"memory_hits":[{"id":"m1","namespace":"trading","content":"Prefers ETFs",)"
       R"("score":0.5}]})"},
      // Metadata is a dynamic value: keys sorted. An empty object is not null.
      {"hit with tags and metadata",
       {.memory_hits = {hit({"etf"}, {{"z", 1}, {"a", nullptr}}),
                        hit({}, nlohmann::json::object())}},
       R"({"memory_hits":[{"id":"m1","namespace":"trading","content":"Prefers ETFs",)"
       R"("tags":["etf"],"metadata":{"a":null,"z":1},"score":0.5},{"id":"m1",)"
       R"("namespace":"trading","content":"Prefers ETFs","metadata":{},"score":0.5}]})"},
      {"non-finite score",
       {.memory_hits = {MemoryContextHit{
            "m", "n", "c", {}, nullptr, std::numeric_limits<double>::infinity()}}},
       R"({"memory_hits":[{"id":"m","namespace":"n","content":"c","score":null}]})"},
      {"everything",
       {.workspace_snapshot =
            WorkspaceSnapshot{"h", "chart", {}, {{"b", 1}, {"a", 2}}, std::nullopt},
        .context_refs = {ContextRef{"workspace.summary.positions",
                                    "workspace_snapshot_summary",
                                    {"positions"},
                                    2048,
                                    "Positions"}},
        .memory_hits = {hit({}, nullptr)},
        .truncated = true,
        .user_profile_summary = "Long-term investor"},
       R"({"workspace_snapshot":{"host_id":"h","active_surface":"chart","focused_symbols":[],)"
       R"("summary":{"a":2,"b":1},"refs":null},"context_refs":[{"ref_id":)"
       R"("workspace.summary.positions","kind":"workspace_snapshot_summary","paths":)"
       R"(["positions"],"byte_size":2048,"description":"Positions"}],"memory_hits":[{"id":"m1",)"
       R"("namespace":"trading","content":"Prefers ETFs","score":0.5}],"truncated":true,)"
       R"("user_profile_summary":"Long-term investor"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat_context_to_text(c.context), c.text) << c.name;
  }
}

TEST(ChatContextTest, EmptinessIgnoresTruncated) {
  EXPECT_TRUE(chat_context_is_empty({}));
  // The same context is written as {"truncated":true}, so a text other than {} does not mean that
  // the context is non-empty.
  EXPECT_TRUE(chat_context_is_empty({.truncated = true}));
  EXPECT_FALSE(chat_context_is_empty({.user_profile_summary = ""}));
  // One entry is enough, even a default one with blank strings: the length of the list decides,
  // not its content.
  EXPECT_FALSE(chat_context_is_empty({.context_refs = {ContextRef{}}}));
  EXPECT_FALSE(chat_context_is_empty({.memory_hits = {hit({}, nullptr)}}));
  EXPECT_FALSE(chat_context_is_empty({.workspace_snapshot = WorkspaceSnapshot{}}));
}

}  // namespace
}  // namespace korvend::records
