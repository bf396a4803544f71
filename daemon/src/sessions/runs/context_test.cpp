/*
 * Tests the runtime context in two parts: chat_context_build as a pure function over a table of
 * cases, and build_chat_context against a test state in a temporary directory. The fixture runs
 * each coroutine to its end before the next step, so the test bodies read as plain sequential
 * code. Session and profile rows are written with raw SQL, while hosts and their snapshots go
 * through the host service. No test stores a memory, so snapshots and profiles alone decide the
 * outcomes.
 */
#include "daemon/src/sessions/runs/context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/state_testing.hpp"

namespace korvend::daemon {
namespace {

// The first three cases share one summary line, but just the third, which holds a profile summary,
// keeps its context and trace. The line alone therefore does not tell whether a context was built.
TEST(ChatContextBuildTest, SummaryAndTraceFollowWhatTheContextHolds) {
  records::ChatContext profile_only{.user_profile_summary = "Runtime consistency: 90%"};
  records::ChatContext full{
      .workspace_snapshot = records::WorkspaceSnapshot{"h1", "chart", {}, nullptr, std::nullopt},
      .context_refs = {records::ContextRef{}, records::ContextRef{}},
      .memory_hits = {records::MemoryContextHit{}},
      .truncated = true};
  struct Case {
    std::optional<records::ChatContext> context;
    std::string summary;
    // The expected trace as compact JSON. nullopt means that neither a trace nor a context is
    // expected.
    std::optional<std::string> trace;
  };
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
    // This has to stop the test on a mismatch, because the next step dereferences the trace
    // whenever the case expects one.
    ASSERT_EQ(build.trace.has_value(), c.trace.has_value()) << c.summary;
    if (c.trace) {
      // Compared as text, so the key order matters; the expected strings list their keys
      // alphabetically.
      EXPECT_EQ(json::compact(*chat::chat_event_to_json(*build.trace)), *c.trace);
    }
  }
}

// The member order matters: the state is made from the directory's path, so `tmp` is built first,
// and in destruction the state goes before the runtime and the directory.
struct BuildChatContextTest : ::testing::Test {
  store::testing::TempDir tmp;
  Runtime rt{{.workers = 1}};
  AppState state = testing::make_test_state(tmp.path());

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return async_test::run_with_deadline(rt, std::move(task));
  }
  // ASSERT_TRUE returns from this helper only, so a failed statement is reported but the calling
  // test runs on.
  void exec(const std::string& sql) {
    Result<std::int64_t> done = store::with_connection(
        state.store, [&](store::Connection& conn) { return conn.execute(sql); });
    ASSERT_TRUE(done) << done.error().message();
  }
  // Registers the host with a snapshot whose active surface names it.
  void host_with_snapshot(const std::string& id) {
    ClientHostRegistration r;
    r.host_id = id;
    r.device_label = "desk";
    run(state.hosts->register_host(r));
    records::WorkspaceSnapshot snapshot;
    snapshot.active_surface = "surface of " + id;
    ASSERT_TRUE(run(state.hosts->put_snapshot(id, snapshot)));
  }
  // Gives "none" both when no context was built and when the context has no snapshot.
  std::string surface(const std::string& session,
                      std::optional<records::WorkspaceSnapshot> posted = std::nullopt) {
    ChatContextBuild build = run(build_chat_context(state, session, "hello", std::move(posted)));
    if (!build.context || !build.context->workspace_snapshot) return "none";
    return build.context->workspace_snapshot->active_surface;
  }
  // Asks the bindings without falling back to the stored row. For a session inserted by SQL, a
  // value here shows that build_chat_context remembered the host.
  std::optional<SessionHost> binding(const std::string& session) {
    return run(state.sessions->host_of(session));
  }
};

TEST_F(BuildChatContextTest, TheSnapshotComesFromTheSessionsHostElseTheNewestHost) {
  host_with_snapshot("older");
  // Keeps the two update times apart, since the fallback picks the host updated last.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  host_with_snapshot("newer");
  // One row for each way a stored session can stand to its host: a registered one, none, and one
  // that was never registered. "no-row" below has no row at all.
  exec(
      "INSERT INTO sessions(id, status, created_at_ms, updated_at_ms, host_id, client_label) "
      "VALUES ('stored', 'open', 1, 1, 'older', 'app'), ('hostless', 'open', 1, 1, NULL, NULL), "
      "('gone', 'open', 1, 1, 'unknown', NULL)");

  // Must run before the binding is read, because this call is what creates it.
  EXPECT_EQ(surface("stored"), "surface of older") << "the row's host";
  std::optional<SessionHost> remembered = binding("stored");
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->host_id, "older");
  EXPECT_EQ(remembered->client_label, "app");
  EXPECT_EQ(surface("hostless"), "surface of newer") << "a row without host";
  EXPECT_EQ(surface("no-row"), "surface of newer");
  EXPECT_FALSE(binding("no-row")) << "nothing to remember";
  // Naming an unknown host does not fall back to the newest one; the fallback is for sessions that
  // name no host.
  EXPECT_EQ(surface("gone"), "none") << "a named host that is not registered";

  // "stored" is bound to "older" by now, so this shows that the posted snapshot wins over the
  // host's own.
  records::WorkspaceSnapshot posted;
  posted.active_surface = "posted";
  EXPECT_EQ(surface("stored", posted), "posted");
}

TEST_F(BuildChatContextTest, AProfileThatDoesNotReadContributesNothing) {
  // No host is registered in this test, so the unreadable profile is the only possible source and
  // the whole context comes out empty.
  exec(
      "INSERT INTO user_profiles (id, profile_json, version, updated_at_ms) VALUES "
      "('default', 'not json', 1, 1)");
  ChatContextBuild build = run(build_chat_context(state, "s", "hello", std::nullopt));
  EXPECT_FALSE(build.context);
  EXPECT_EQ(build.summary, "workspace_snapshot=no, context_refs=0, memory_hits=0, truncated=false");

  // Repairs the same row in place. The second build picks it up, as the profile is loaded anew on
  // each call, and the score 0.5 appears as 50%.
  exec("UPDATE user_profiles SET profile_json = '{\"runtime_consistency_score\":0.5}'");
  build = run(build_chat_context(state, "s", "hello", std::nullopt));
  ASSERT_TRUE(build.context);
  EXPECT_EQ(build.context->user_profile_summary, "Runtime consistency: 50%");
  EXPECT_TRUE(build.trace) << "a context of only a profile summary is a context";
}

}  // namespace
}  // namespace korvend::daemon
