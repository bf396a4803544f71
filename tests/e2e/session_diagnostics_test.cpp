// The eval export and the debug view of a session, as a client reads them
// after a run on the scripted fake provider.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/provider_daemon_test.hpp"
#include "tests/support/session_client.hpp"

namespace korvend::testing {
namespace {

using Json = nlohmann::json;

// Runs a daemon against a scripted model provider and reads back, over HTTP, what a finished run
// left for the eval export and the debug view. SetUp starts a new daemon and client for each test.
// A test queues the model's answers first, then sends its message and checks the routes as JSON or
// raw text. Later steps build on earlier ones: memories are stored before the run that should find
// them, and the journal is damaged only after the good exports are read.
class SessionDiagnosticsTest : public ProviderDaemonTest {
 protected:
  void SetUp() override {
    daemon_ = start_daemon_on_fake_provider(fake_.base_url(), Json::object());
    // A fatal failure here makes gtest skip the test body, so no test talks to a daemon that did
    // not come up.
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
    client_ = std::make_unique<SessionClient>(*daemon_);
  }
};

TEST_F(SessionDiagnosticsTest, ExportEval) {
  // The run takes its model answers in queue order: first a call of memory_search, then the text
  // that ends the turn.
  fake_.enqueue(kOpenAiChatPath,
                openai_tool_calls_stream({{"call_1", "memory_search", {{"query", "x"}}}}));
  fake_.enqueue(kOpenAiChatPath, openai_text_stream({"done"}, 1, 1));
  client_->run_message("S", "look it up");
  // Waits for the events of one finished run, so that the export below sees the whole turn.
  client_->events_after_runs("S", 1);

  // The query decodes to "a, ,b": it is split at commas, the blank piece is dropped and the
  // unknown key is ignored, which leaves a and b.
  HttpResult exported =
      client_->call("GET", "/api/sessions/S/export_eval?expected_tool=a,%20,b&unknown=1");
  ASSERT_EQ(exported.status, 200) << exported.body;
  Json body = Json::parse(exported.body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["expectations"].dump(),
            R"({"expected_tools":["a","b"],"forbidden_tool_prefixes":[],"required_readbacks":[]})");
  Json calls = body["trajectory"]["tool_calls"];
  ASSERT_EQ(calls.size(), 1u);
  // For a call that was not denied the key is left out altogether, not sent as null.
  EXPECT_FALSE(calls[0].contains("deny_reason"));
  EXPECT_EQ(calls[0]["tool_name"], "memory_search");
  EXPECT_EQ(calls[0]["source"], "chat");
  EXPECT_EQ(body["trajectory"]["session_id"], "S");
  EXPECT_FALSE(body["trajectory"]["plan_transitions"].empty());
  // The run called only memory_search, so both expected tools are reported missing.
  EXPECT_EQ(body["trajectory_score"]["missing_expected_tools"], Json::parse(R"(["a","b"])"));
  // Compared exactly, with no tolerance. The export below that names no expected tool scores 1.0.
  EXPECT_EQ(body["trajectory_score"]["score"], 0.6);
  // Key order is read from the raw text, because the parsed Json keeps its keys sorted and would
  // hide the order sent.
  EXPECT_EQ(keys_in_order(exported.body),
            (std::vector<std::string>{"expectations", "ok", "trajectory", "trajectory_score"}));

  // An unknown session exports an empty trajectory.
  Json unknown = Json::parse(client_->call("GET", "/api/sessions/nobody/export_eval").body);
  EXPECT_EQ(unknown["trajectory"]["tool_calls"], Json::array());
  EXPECT_EQ(unknown["trajectory_score"]["score"], 1.0);

  // Several tools go in one comma-separated value; repeating the key is an error, not a second
  // entry.
  HttpResult repeated =
      client_->call("GET", "/api/sessions/S/export_eval?expected_tool=a&expected_tool=b");
  EXPECT_EQ(repeated.status, 400);
  EXPECT_EQ(repeated.body, "Failed to deserialize query string: duplicate field `expected_tool`");

  // One line that is not JSON makes the whole export fail instead of being skipped. The daemon is
  // still running, so the export must read the journal at request time. This comes last, as the
  // journal stays broken afterwards.
  std::filesystem::path journal = daemon_->data_dir() / "audit" / "tool_calls.jsonl";
  write_file(journal, read_file(journal) + "{not json\n");
  HttpResult broken = client_->call("GET", "/api/sessions/S/export_eval");
  EXPECT_EQ(broken.status, 500);
  Json failure = Json::parse(broken.body);
  EXPECT_EQ(failure["ok"], false);
  EXPECT_TRUE(failure["error"].is_string());
}

TEST_F(SessionDiagnosticsTest, DebugContext) {
  // Stored before the message is sent, so that the turn's own context search can find it.
  Json memory = {{"namespace", "notes"}, {"content", "the quarterly report is due friday"}};
  ASSERT_EQ(client_->call("POST", "/api/memory", memory.dump()).status, 200);
  fake_.enqueue(kOpenAiChatPath, openai_text_stream({"sure"}, 1, 1));
  client_->run_message("D", "when is the quarterly report due");
  client_->events_after_runs("D", 1);

  HttpResult debug = client_->call("GET", "/api/sessions/D/debug_context");
  ASSERT_EQ(debug.status, 200) << debug.body;
  EXPECT_EQ(keys_in_order(debug.body),
            (std::vector<std::string>{"checkpoints", "context_preview", "messages"}));
  Json body = Json::parse(debug.body);
  // The turn's runtime context (the matching memory) is stored before the
  // user message it came with.
  ASSERT_EQ(body["messages"].size(), 3u) << debug.body;
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // rfind with position 0 returns 0 only when the text starts with the given prefix; the hits that
  // follow are not pinned.
  EXPECT_EQ(body["messages"][0]["content_json"].get<std::string>().rfind(
                "Runtime context JSON:\n{\"memory_hits\":[", 0),
            0u);
  // The whole row is pinned, with its varying time copied from the answer itself. Its seq of 1
  // shows that the context message before it took 0.
  EXPECT_EQ(body["messages"][1].dump(),
            R"({"content_json":"when is the quarterly report due","kind":null,"role":"user",)"
            R"("seq":1,"thinking_blocks_json":null,"tool_call_id":null,"tool_name":null,)"
            R"("tool_use_blocks_json":null,"ts_ms":)" +
                body["messages"][1]["ts_ms"].dump() + R"(,"usage_json":null})");
  EXPECT_EQ(body["messages"][2]["content_json"], "sure");
  ASSERT_FALSE(body["checkpoints"].empty());
  // The checkpoint arrives as JSON text inside a string, not as a nested object.
  EXPECT_TRUE(body["checkpoints"][0]["checkpoint_json"].is_string());
  Json preview = body["context_preview"];
  EXPECT_EQ(preview["disclaimer"],
            "Disclaimer: System prompts are not persisted. This context preview is recomputed and "
            "does not represent exactly what the model saw during the execution.");
  EXPECT_EQ(preview["has_workspace"], false);
  EXPECT_EQ(preview["memory_hits_count"], 1);
  ASSERT_EQ(preview["memory_hit_ids"].size(), 1u);

  // The preview is no access of the memory: the one counted is the turn's
  // own context search.
  Json search = Json::parse(
      client_->call("POST", "/api/memory/search", R"({"query":"quarterly report"})").body);
  ASSERT_FALSE(search["hits"].empty()) << search.dump();
  // A preview that counted as an access would make this 2.
  EXPECT_EQ(search["hits"][0]["entry"]["access_count"], 1);

  // Unlike the export, which answers an unknown session with an empty trajectory, this route
  // answers 404.
  HttpResult unknown = client_->call("GET", "/api/sessions/x/debug_context");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"session 'x' not found"})");
}

// An invalidated memory is not shown to the model as current, before and
// after a restart, and the debug view's preview agrees; the search route
// keeps its default and still lists it with its invalidation time.
TEST_F(SessionDiagnosticsTest, InvalidatedMemoriesStayOutOfRunsAndThePreview) {
  // Stores one memory and returns its id. It checks with EXPECT because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  auto remember = [&](const std::string& content) {
    HttpResult stored = client_->call("POST", "/api/memory",
                                      Json{{"namespace", "notes"}, {"content", content}}.dump());
    EXPECT_EQ(stored.status, 200) << stored.body;
    return Json::parse(stored.body)["entry"]["id"].get<std::string>();
  };
  // Both texts match the question asked below and differ in the day, so the day tells which one
  // reached the model.
  const std::string stale = remember("the quarterly report is due friday");
  const std::string current = remember("the quarterly report is now due monday");
  ASSERT_EQ(client_->call("POST", "/api/memory/" + stale + "/invalidate").status, 200);

  auto expect_only_current = [&](const std::string& when) {
    fake_.enqueue(kOpenAiChatPath, openai_text_stream({"noted"}, 1, 1));
    // Requests recorded so far; only those from this index on belong to the run started next.
    std::size_t seen = fake_.requests().size();
    client_->run_message("M", "when is the quarterly report due");
    std::vector<ReceivedRequest> sent = fake_.requests();
    ASSERT_GT(sent.size(), seen) << when;
    bool current_shown = false;
    for (std::size_t k = seen; k < sent.size(); ++k) {
      // The word must be missing from each request of the run, while the current memory needs to
      // appear in just one. The question itself says "due" but not "due monday", so it cannot
      // satisfy that check.
      EXPECT_EQ(sent[k].body.find("friday"), std::string::npos) << when << ": " << sent[k].body;
      current_shown = current_shown || sent[k].body.find("due monday") != std::string::npos;
    }
    EXPECT_TRUE(current_shown) << when;
    Json preview = client_->get_json("/api/sessions/M/debug_context")["context_preview"];
    EXPECT_EQ(preview["memory_hit_ids"], Json::array({current})) << when;
    EXPECT_EQ(preview["memory_hits_count"], 1) << when;
  };
  expect_only_current("before a restart");
  // The same daemon object starts again, so the invalidation has to be read back from what was
  // stored.
  daemon_->stop();
  daemon_->start();
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  expect_only_current("after a restart");

  HttpResult searched =
      client_->call("POST", "/api/memory/search", R"({"query":"quarterly report due"})");
  Json hits = Json::parse(searched.body)["hits"];
  ASSERT_EQ(hits.size(), 2u) << searched.body;
  for (const Json& hit : hits) {
    // Checks both ways: the invalidated entry has the key and the current one lacks it.
    EXPECT_EQ(hit["entry"].contains("invalidated_at_ms"), hit["entry"]["id"] == stale) << hit;
  }
}

}  // namespace
}  // namespace korvend::testing
