// A client that reads a run's `done` on the live stream acts on the session
// the instant it does: the run has stored what it leaves and the session's
// status, and freed the session, before any live follower gets `done`. The
// next message is accepted (202, never 409 "session_busy"), and so is the
// approval of the call a run held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/provider_daemon_test.hpp"
#include "tests/support/session_client.hpp"
#include "tests/support/sse_client.hpp"

namespace korvend::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The number of posts, and of approvals, each made the instant `done` was read.
constexpr int kPostsAfterDone = 200;
constexpr int kApprovalsAfterDone = 50;

class AfterDoneTest : public ProviderDaemonTest {
 protected:
  // Starts the daemon on the fake provider with a client host whose
  // memory search asks for a confirmation (memory__memory_search).
  void start() {
    daemon_ = start_daemon_on_fake_provider(fake_.base_url(), {{"goal_decompose", false}});
    ASSERT_TRUE(daemon_);
    client_ = std::make_unique<SessionClient>(*daemon_);
    HttpResult registered = client().register_confirming_search_host();
    ASSERT_EQ(registered.status, 200) << registered.body;
  }

  // Posts a message the moment it is called; a 409 is counted in `refused`
  // and the message posted again once the session is free.
  void post_at_once(const std::string& session, const std::string& message, int& refused) {
    HttpResult posted = client().post_message(session, message);
    if (posted.status == 409) {
      ++refused;
      posted = client().post_when_idle(session, message);
    }
    EXPECT_EQ(posted.status, 202) << posted.body;
  }

  // Follows a new session's live stream (a session without a row or an
  // event is live); calls `act` with the status of
  // each `done` as it arrives (on the stream's thread, before the next frame
  // is read) and stops once `act` answers false. `first` is called once the
  // stream is open.
  void follow(const std::string& session, const std::function<void()>& first,
              const std::function<bool(const std::string& done)>& act) {
    std::size_t seen = 0;
    bool opened = false;
    std::atomic<bool> cancel = false;
    SseCapture capture = sse_follow(
        daemon_->base_url() + "/api/sessions/" + session + "/stream", {daemon_->auth_header()},
        [&](const std::vector<SseFrame>& frames) {
          if (!opened) {
            opened = true;
            first();
          }
          for (; seen < frames.size(); ++seen) {
            Json event = Json::parse(frames[seen].data.value_or("{}"), nullptr, false);
            if (event.is_object() && event.value("type", "") == "done") {
              if (!act(event.value("status", ""))) return true;
            }
          }
          return false;
        },
        cancel, 120s);
    EXPECT_TRUE(capture.stopped) << "ended " << capture.ended << ", timed out "
                                 << capture.timed_out;
  }
};

TEST_F(AfterDoneTest, TheNextMessageIsAcceptedTheInstantDoneIsRead) {
  fake_.set_default(kOpenAiChatPath, openai_text_stream({"noted"}, 5, 2));
  start();
  int posts = 0;
  int busy = 0;
  auto post = [&] { post_at_once("free-1", "note " + std::to_string(posts), busy); };
  follow("free-1", post, [&](const std::string& done) {
    EXPECT_EQ(done, "completed");
    if (++posts > kPostsAfterDone) return false;
    post();
    return true;
  });
  std::printf("%d of %d messages posted the instant `done` was read were refused 409\n", busy,
              kPostsAfterDone);
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(client().scalar("SELECT status FROM sessions WHERE id = 'free-1'"), "completed");
}

// A run that holds a call ends `done` "pending": the call is approved the
// moment that `done` is read, and its resumed run's `done` is followed at
// once by the next message, which holds the next call.
TEST_F(AfterDoneTest, AHeldCallIsApprovedTheInstantDoneIsRead) {
  // A user message asks for the held search; a search's result is answered.
  fake_.set_responder(kOpenAiChatPath, [](const ReceivedRequest& request) {
    Json messages = request.json()["messages"];
    if (!messages.empty() && messages.back().value("role", "") == "tool") {
      return std::optional<FakeAnswer>(openai_text_stream({"found it"}, 5, 2));
    }
    static std::atomic<int> calls = 0;
    return std::optional<FakeAnswer>(openai_tool_calls_stream(
        {{"call_" + std::to_string(calls++), "memory__memory_search", {{"query", "x"}}}}));
  });
  start();
  int approvals = 0;
  int refused_approvals = 0;
  int posts = 0;
  int refused_posts = 0;
  auto post = [&] { post_at_once("held-1", "search " + std::to_string(posts), refused_posts); };
  follow("held-1", post, [&](const std::string& done) {
    if (done == "pending") {
      Json items = client().get_json("/api/pending")["items"];
      EXPECT_EQ(items.size(), 1u) << items.dump();
      if (items.empty()) return false;
      std::string path = "/api/pending/" + items[0].value("id", "") + "/approve";
      HttpResult approved = client().call("POST", path, "{}");
      ++approvals;
      if (approved.status == 409) {
        ++refused_approvals;
        // The action went back to waiting; it is approved again once the
        // session is free.
        client().wait_until_idle("held-1");
        approved = client().call("POST", path, "{}");
      }
      EXPECT_EQ(approved.status, 200) << approved.body;
      return true;
    }
    EXPECT_EQ(done, "completed");
    ++posts;
    if (approvals >= kApprovalsAfterDone) return false;
    post();
    return true;
  });
  std::printf(
      "%d of %d approvals and %d of %d messages sent the instant `done` was read were "
      "refused 409\n",
      refused_approvals, approvals, refused_posts, posts);
  EXPECT_EQ(approvals, kApprovalsAfterDone);
  EXPECT_EQ(refused_approvals, 0);
  EXPECT_EQ(refused_posts, 0);
  EXPECT_EQ(client().scalar("SELECT count(*) FROM pending_actions WHERE status = 'executed'"),
            std::to_string(kApprovalsAfterDone));
}

}  // namespace
}  // namespace korvend::testing
