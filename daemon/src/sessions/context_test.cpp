/*
 * Runs chat_context_build over a table of contexts, from none to a full one, and checks that
 * summary, trace and context agree.
 */
#include "daemon/src/sessions/context.hpp"

#include <gtest/gtest.h>

#include "base/src/json_writer.hpp"

namespace korvend::daemon {
namespace {

TEST(ChatContextBuildTest, SummaryAndTraceFollowWhatTheContextHolds) {
  // Not empty, though all its counts are zero: it must still give a trace, while its summary reads
  // the same as that of no context.
  records::ChatContext profile_only{.user_profile_summary = "Runtime consistency: 90%"};
  records::ChatContext full{
      .workspace_snapshot = records::WorkspaceSnapshot{"h1", "chart", {}, nullptr, std::nullopt},
      .context_refs = {records::ContextRef{}, records::ContextRef{}},
      .memory_hits = {records::MemoryContextHit{}},
      .truncated = true};
  struct Case {
    std::optional<records::ChatContext> context;
    std::string summary;
    // None means that neither a trace nor a context is expected in the result.
    std::optional<std::string> trace;
  };
  // The second case sets only `truncated`, which does not make a context count as filled, so its
  // summary still says truncated=false.
  const Case cases[] = {
      {std::nullopt, "workspace_snapshot=no, context_refs=0, memory_hits=0, truncated=false",
       std::nullopt},
      {records::ChatContext{.truncated = true},
       "workspace_snapshot=no, context_refs=0, memory_hits=0, truncated=false", std::nullopt},
      {profile_only, "workspace_snapshot=no, context_refs=0, memory_hits=0, truncated=false",
       R"({"content":"runtime context injected: workspace_snapshot=no, context_refs=0, )"
       R"(memory_hits=0, truncated=false","data":{"context_refs":0,"memory_hits":0,)"
       R"("truncated":false,"workspace_snapshot":false},"type":"trace"})"},
      {full, "workspace_snapshot=yes, context_refs=2, memory_hits=1, truncated=true",
       R"({"content":"runtime context injected: workspace_snapshot=yes, context_refs=2, )"
       R"(memory_hits=1, truncated=true","data":{"context_refs":2,"memory_hits":1,)"
       R"("truncated":true,"workspace_snapshot":true},"type":"trace"})"},
  };
  for (const Case& c : cases) {
    ChatContextBuild build = chat_context_build(c.context);
    EXPECT_EQ(build.summary, c.summary);
    EXPECT_EQ(build.context.has_value(), c.trace.has_value()) << c.summary;
    // Stops the test on a mismatch, because the comparison below dereferences the trace.
    ASSERT_EQ(build.trace.has_value(), c.trace.has_value()) << c.summary;
    if (c.trace) {
      EXPECT_EQ(json::compact(*chat::chat_event_to_json(*build.trace)), *c.trace);
    }
  }
}

}  // namespace
}  // namespace korvend::daemon
