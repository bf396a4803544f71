// Which successful tool calls of agentic runs leave a memory, as the README
// says: every call a run makes alone that the audit records as ok has its
// memory, whatever cut its run off (an abort, a delete, the kill switch,
// kill -9); reads asked for together, the call an approval resumes and a
// call the kill switch cut off in its post hooks leave none, and a memory
// the journal could not take is gone at the next start. Counted as a user
// would: the session's successful calls in the audit journal, its
// write-backs in the memory journal of the stopped daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/provider_daemon_test.hpp"
#include "tests/support/session_client.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kHeldTool[] = "memory__memory_search";  // held for approval

// The planner's script, read from the turn's message: each word is one step
// ("alone": one memory_search; "batch": two at once; "held": the call that
// waits for approval; "mixed": a memory_search and the held call; "wait": a
// step whose answer the hold keeps back), then the answer. Stateless, so a
// restarted daemon's runs are answered the same way.
FakeProvider::Responder script(std::shared_ptr<const FakeHold> wait) {
  auto calls = std::make_shared<int>(0);
  return [calls, wait](const ReceivedRequest& request) -> std::optional<FakeAnswer> {
    const Json body = request.json();
    const Json& messages = body["messages"];
    std::vector<std::string> words;
    std::size_t steps = 0;
    for (const Json& m : messages) {
      if (m.value("role", "") == "user") {
        words.clear();
        steps = 0;
        std::string text = m.value("content", "");
        for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
          end = text.find(' ', at);
          if (end == std::string::npos) end = text.size();
          words.push_back(text.substr(at, end - at));
        }
      }
      steps += m.value("role", "") == "assistant" && m.contains("tool_calls");
    }
    auto id = [&] { return "call_" + std::to_string(++*calls); };
    std::string word = steps < words.size() ? words[steps] : "";
    if (word == "alone")
      return openai_tool_calls_stream({{id(), "memory_search", {{"query", "q"}}}});
    if (word == "batch") {
      return openai_tool_calls_stream(
          {{id(), "memory_search", {{"query", "a"}}}, {id(), "memory_search", {{"query", "b"}}}});
    }
    if (word == "held") return openai_tool_calls_stream({{id(), kHeldTool, {{"query", "h"}}}});
    if (word == "mixed") {
      return openai_tool_calls_stream(
          {{id(), "memory_search", {{"query", "m"}}}, {id(), kHeldTool, {{"query", "h"}}}});
    }
    if (word == "wait") return answer_step("done").held(wait);
    return answer_step("done");
  };
}

// What a session left: its successful calls by the audit journal, and the
// memories written back of its calls by the memory journal.
struct Left {
  int successful = 0;
  int memories = 0;
  bool operator==(const Left&) const = default;
};
void PrintTo(const Left& left, std::ostream* out) {
  *out << left.successful << " successful call(s), " << left.memories << " memory(ies)";
}

class MemoryWritebackTest : public ProviderDaemonTest {
 protected:
  void SetUp() override {
    fake_.set_responder(kOpenAiChatPath, script(wait_));
    // A post hook on every call: it answers at once, but keeps the calls of
    // sessions named "hooked..." waiting until the test lets them go.
    hooks_.set_responder("/hook", [this](const ReceivedRequest& r) -> std::optional<FakeAnswer> {
      if (r.json().value("session_id", "").starts_with("hooked")) {
        return FakeAnswer::json(200, Json::object()).held(hook_hold_);
      }
      return FakeAnswer::json(200, Json::object());
    });
    Json hook = {
        {"event", "PostToolUse"},
        {"tool_name_pattern", "memory_*"},
        {"action",
         {{"action", "http_post"}, {"url", hooks_.base_url() + "/hook"}, {"timeout_ms", 60000}}}};
    daemon_ = start_daemon_on_fake_provider(fake_.base_url(), {{"hooks", {hook}}});
    ASSERT_TRUE(daemon_);
    client_ = std::make_unique<SessionClient>(*daemon_);
    ASSERT_EQ(client().register_confirming_search_host().status, 200);
  }
  void TearDown() override {
    wait_->release();
    hook_hold_->release();
    ProviderDaemonTest::TearDown();
  }

  void restart() {
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
    ASSERT_EQ(client().register_confirming_search_host().status, 200);
  }

  // Posts the message and waits until the run asks the hook of its first
  // call, which waits.
  void until_hooked(const std::string& session, const std::string& message) {
    std::size_t asked = hooks_.requests_to("/hook").size();
    ASSERT_EQ(client().post_message(session, message).status, 202);
    ASSERT_TRUE(hooks_.wait_for_requests(asked + 1, 10s));
  }
  // Posts the message and waits until the run asks for its "wait" step and
  // has stored the step before it, with its call's result.
  void until_waiting(const std::string& session, const std::string& message, int requests) {
    std::size_t asked = fake_.requests_to(kOpenAiChatPath).size();
    ASSERT_EQ(client().post_message(session, message).status, 202);
    ASSERT_TRUE(fake_.wait_for_requests(asked + requests, 10s));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (client().scalar("SELECT count(*) FROM messages WHERE role = 'tool' AND session_id = '" +
                           session + "'") == "0") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << session;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Waits until the session's runs sent `count` `done` events.
  void until_done(const std::string& session, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::string done =
          client().scalar("SELECT count(*) FROM session_events WHERE session_id = '" + session +
                          "' AND json_extract(event_json, '$.type') = 'done'");
      if (std::stoul(done) >= count) return;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << session << " sent " << done << " done event(s)";
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // The id of the session's held call.
  std::string held_action(const std::string& session) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::string id = client().scalar("SELECT id FROM pending_actions WHERE session_id = '" +
                                       session + "' AND status = 'pending'");
      if (!id.empty() || std::chrono::steady_clock::now() > deadline) return id;
      std::this_thread::sleep_for(5ms);
    }
  }

  // What every session left, read from the journals of a stopped daemon.
  std::map<std::string, Left> left() {
    std::map<std::string, Left> out;
    const std::filesystem::path dir = daemon_->data_dir();
    for (const Json& line : read_json_lines(dir / "audit" / "tool_calls.jsonl")) {
      if (line.value("decision", "") == "allow" && line.value("result_status", "") == "ok") {
        ++out[line.value("session_id", "")].successful;
      }
    }
    for (const Json& line : read_json_lines(dir / "memory" / "memories.jsonl")) {
      std::string ns = line.value("namespace", "");
      if (ns.starts_with("session:") &&
          line["tags"].dump().find("tool_outcome") != std::string::npos) {
        ++out[ns.substr(std::string("session:").size())].memories;
      }
    }
    return out;
  }

  std::shared_ptr<FakeHold> wait_ = std::make_shared<FakeHold>();
  std::shared_ptr<FakeHold> hook_hold_ = std::make_shared<FakeHold>();
  FakeProvider hooks_;
};

TEST_F(MemoryWritebackTest, ACallRunAloneAndAuditedOkLeavesAMemoryWhateverCutItsRunOff) {
  // Calls run alone, reads run together, a call next to a held one, and the
  // call an approval resumes.
  client().run_message("alone", "alone alone alone");
  client().run_message("batch", "batch");
  client().run_message("mixed", "mixed");
  ASSERT_EQ(client().call("POST", "/api/pending/" + held_action("mixed") + "/reject", "{}").status,
            200);
  client().run_message("approved", "held");
  ASSERT_EQ(
      client().call("POST", "/api/pending/" + held_action("approved") + "/approve", "{}").status,
      200);
  until_done("approved", 2);

  // Ended while the model thinks about the next step: the call's result was
  // in, and so is its memory.
  until_waiting("after-abort", "alone wait", 2);
  ASSERT_EQ(client().call("POST", "/api/sessions/after-abort/abort", "{}").status, 200);
  until_waiting("after-switch", "alone wait", 2);
  ASSERT_EQ(client().call("POST", "/api/kill_switch", "{}").status, 200);
  ASSERT_EQ(client().call("DELETE", "/api/kill_switch").status, 200);

  // Ended while the call's post hook runs: its result was not in.
  until_hooked("hooked-abort", "alone");
  ASSERT_EQ(client().call("POST", "/api/sessions/hooked-abort/abort", "{}").status, 200);
  until_hooked("hooked-delete", "alone");
  ASSERT_EQ(client().call("DELETE", "/api/sessions/hooked-delete").status, 200);
  until_hooked("hooked-switch", "alone");
  ASSERT_EQ(client().call("POST", "/api/kill_switch", "{}").status, 200);
  ASSERT_EQ(client().call("DELETE", "/api/kill_switch").status, 200);

  // A stopped daemon (kill -9) after the result was in, and before.
  until_waiting("after-kill", "alone wait", 2);
  daemon_->kill();
  restart();
  until_hooked("hooked-kill", "alone");
  daemon_->kill();
  restart();

  // A memory the journal cannot take: found until the daemon stops.
  const std::filesystem::path journal = daemon_->data_dir() / "memory" / "memories.jsonl";
  std::filesystem::rename(journal, journal.string() + ".aside");
  std::filesystem::create_directory(journal);
  client().run_message("refused", "alone");
  HttpResult found = client().call("POST", "/api/memory/search",
                                   R"({"query":"session=refused tool=memory_search","limit":50})");
  std::filesystem::remove(journal);
  std::filesystem::rename(journal.string() + ".aside", journal);
  EXPECT_NE(found.body.find("session=refused tool=memory_search"), std::string::npos) << found.body;

  daemon_->stop();
  std::map<std::string, Left> got = left();
  // Cut off while the post hook ran, an abort, a delete and a stopped
  // daemon answer and audit the call as one that may have run; the kill
  // switch keeps the call's own record.
  const std::map<std::string, Left> expected = {
      {"alone", {3, 3}},         {"batch", {2, 0}},        {"mixed", {1, 1}},
      {"approved", {1, 0}},      {"after-abort", {1, 1}},  {"after-switch", {1, 1}},
      {"after-kill", {1, 1}},    {"hooked-abort", {0, 0}}, {"hooked-delete", {0, 0}},
      {"hooked-switch", {1, 0}}, {"hooked-kill", {0, 0}},  {"refused", {1, 0}},
  };
  for (const auto& [session, want] : expected) EXPECT_EQ(got[session], want) << session;
}

}  // namespace
}  // namespace korvend::testing
