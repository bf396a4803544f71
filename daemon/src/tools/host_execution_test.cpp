/*
 * Drives tool calls through the executor on a background runtime while the test thread plays the
 * client host: it registers hosts, sometimes opens a stream, and delivers answers to the registry
 * in the shared state. A case first calls start, then polls the registry until the call is queued,
 * acts on it, and waits for the call to be done before reading its outcome. The cases end by
 * checking what stays behind in the host's queue, since timeout, takeover, cancellation and a
 * normal answer clean up differently.
 */
#include "daemon/src/tools/host_execution.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/src/async/cancel_signal.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/state_testing.hpp"
#include "daemon/src/tools/executor.hpp"
#include "tests/support/daemon_process.hpp"

namespace korvend::daemon {
namespace {

using boost::asio::awaitable;
using records::ToolResultStatus;
using Json = nlohmann::json;

// The host id is left unset here; register_host fills it in.
ClientHostRegistration host(std::vector<std::string> capabilities) {
  ClientHostRegistration r;
  r.device_label = "desk";
  r.capabilities = std::move(capabilities);
  return r;
}

// One call started on the runtime, to be answered by the test.
struct RunningCall {
  // Set by a runtime worker as its last write and polled by the test thread. The other two fields
  // are plain, so they may be read only once this is true.
  std::atomic<bool> done{false};
  bool cancelled = false;
  Result<tools::ToolCallResult> outcome;
};

// Members are destroyed in reverse order: the state first, then the runtime, and last the
// directory the state was made with.
struct HostExecutionTest : ::testing::Test {
  store::testing::TempDir tmp;
  Runtime rt{{.workers = 2}};
  AppState state;

  // Has to run before the other helpers, which use state.hosts. Tests pass 60000 so that a call
  // ends only through what the test does, or 0 so that its wait runs out at once.
  void start(std::uint64_t timeout_ms) {
    settings::AgentSettings agent;
    agent.host_tool_timeout_ms = timeout_ms;
    state = testing::make_test_state(tmp.path(), agent);
  }

  template <class T>
  T run(awaitable<T> task) {
    return async_test::run_with_deadline(rt, std::move(task));
  }

  void register_host(std::string id, std::vector<std::string> capabilities) {
    ClientHostRegistration r = host(std::move(capabilities));
    r.host_id = std::move(id);
    run(state.hosts->register_host(std::move(r)));
  }

  // The session defaults to "s1" here and in deliver, so a test that names no session posts its
  // answer to the session that made the call.
  static tools::ToolCallRequest request(std::string tool_call_id = "call-1",
                                        std::string session_id = "s1") {
    return {.connector_id = kClientHostConnector,
            .tool_name = "widget_get_state",
            .tool_call_id = std::move(tool_call_id),
            .session_id = std::move(session_id),
            .args = Json::object(),
            .decision = records::PermissionDecision::kAllow,
            .execution_class = records::ToolOwnershipClass::kFrontendLocal,
            .execution_policy = records::ExecutionPolicy::kAuto};
  }

  // Starts the call; `cancel`, when given, stops it from outside.
  std::shared_ptr<RunningCall> start_call(tools::ToolCallRequest req,
                                          std::optional<CancelSignal> cancel = std::nullopt) {
    // Shared by the test and the coroutine, so it lives until the later of the two lets go of it.
    auto call = std::make_shared<RunningCall>();
    // The lambda takes its data as parameters and captures nothing: parameters are kept in the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement.
    rt.spawn([](AppState state, tools::ToolCallRequest req, std::optional<CancelSignal> cancel,
                std::shared_ptr<RunningCall> call) -> awaitable<void> {
      // Creating the awaitable does not start it; it runs when awaited below, either directly or
      // under the cancel signal.
      auto execution = execute_recorded_tool_call(state, kSourceChat, std::move(req));
      if (cancel) {
        std::optional<RecordedToolCall> got =
            co_await cancel->until_cancelled(std::move(execution));
        // No value means the cancel came first. The outcome then keeps its initial value and says
        // nothing about the call.
        call->cancelled = !got;
        if (got) call->outcome = std::move(got->outcome);
      } else {
        call->outcome = (co_await std::move(execution)).outcome;
      }
      call->done = true;
    }(state, std::move(req), std::move(cancel), call));
    return call;
  }

  void wait_done(const RunningCall& call) {
    async_test::wait_until([&] { return call.done.load(); }, "host call ended");
  }

  // "{tool_call_id}@{leased}" of the host's queued calls.
  std::vector<std::string> queued(const std::string& host_id) {
    std::vector<std::string> out;
    ClientHostEntry entry = run(state.hosts->host(host_id)).value();
    for (const HostToolCallLease& lease : entry.pending_tool_calls) {
      // The mark is set when the host's stream has a listener for the call; with no listener the
      // entry stays "@queued".
      out.push_back(lease.tool_call_id + (lease.leased_at_ms ? "@leased" : "@queued"));
    }
    return out;
  }
  std::size_t waiter_count() { return run(state.hosts->waiter_count()); }
  // Counts leased and unleased calls alike. A call's waiter is registered before the call is
  // queued, so once this returns an answer can be delivered without racing the call's start.
  void wait_queued(const std::string& host_id, std::size_t count) {
    async_test::wait_until([&] { return queued(host_id).size() == count; }, "call queued");
  }
  // In the returned value, `found` says that session and id matched a queued call, and `delivered`
  // that a waiter took the answer. A call left by a cancelled run gives the first without the
  // second.
  HostResultDelivery deliver(std::string tool_call_id, Json result,
                             ToolResultStatus status = ToolResultStatus::kOk,
                             std::string session_id = "s1") {
    return run(state.hosts->deliver(std::move(session_id), std::move(tool_call_id),
                                    {std::move(result), status}));
  }
  // The call ended with the executor's own failure `error` for host "h".
  static void expect_host_failure(const RunningCall& call, const std::string& error) {
    // A failed assertion returns from this helper only; the calling test goes on.
    ASSERT_TRUE(call.outcome);
    // Comparing the whole text also rules out extra keys. nlohmann::json sorts object keys, hence
    // error, host_id, ok, tool_name, and the doubled braces are fmt's escape for single ones.
    EXPECT_EQ(json::compact(call.outcome->result),
              fmt::format(R"({{"error":"{}","host_id":"h","ok":false,)"
                          R"("tool_name":"widget_get_state"}})",
                          error));
    EXPECT_EQ(call.outcome->status, ToolResultStatus::kError);
  }
  std::vector<Json> journal() {
    std::vector<Json> lines;
    for (const std::string& line : korvend::testing::read_lines(state.config->tool_audit_path)) {
      lines.push_back(Json::parse(line));
    }
    return lines;
  }
};

TEST_F(HostExecutionTest, TheFirstOfferingHostRunsTheCallAndItsAnswerIsTheOutcome) {
  start(60000);
  // Host "a" offers a different tool, "b" names the tool itself, and "c" lists the call's class
  // and is registered after "b". Only "b" may get the call.
  register_host("a", {"watchlist.add"});
  register_host("b", {"widget_get_state"});
  register_host("c", {"frontend_local"});
  // Opened before the call starts, so that the announcement has a listener when the call is
  // queued.
  std::optional<HostStreamStart> stream = run(state.hosts->open_stream("b"));
  ASSERT_TRUE(stream);
  JsonBroadcast::Receiver& listener = stream->receiver;

  std::shared_ptr<RunningCall> call = start_call(request());
  wait_queued("b", 1);
  EXPECT_TRUE(queued("a").empty());
  EXPECT_TRUE(queued("c").empty());
  // The listener got the call, so it counts as leased.
  auto announced = run(listener.recv());
  ASSERT_TRUE(std::holds_alternative<Json>(announced));
  // The announced event lacks the lease mark that the registry's own entry gets, so the mark is
  // polled for separately below.
  EXPECT_FALSE(std::get<Json>(announced).contains("leased_at_ms"));
  EXPECT_EQ(std::get<Json>(announced)["tool_call_id"], "call-1");
  async_test::wait_until([&] { return queued("b") == std::vector<std::string>{"call-1@leased"}; },
                         "lease marked");

  EXPECT_FALSE(deliver("call-1", {{"p", 1}}, ToolResultStatus::kOk, "s2").found)
      << "another session's path finds nothing";
  EXPECT_FALSE(call->done);
  // A status other than the default kOk shows that the host's own status reaches the outcome.
  HostResultDelivery delivery = deliver("call-1", {{"p", 1}}, ToolResultStatus::kDenied);
  EXPECT_TRUE(delivery.found);
  EXPECT_TRUE(delivery.delivered);
  wait_done(*call);
  ASSERT_TRUE(call->outcome);
  EXPECT_EQ(json::compact(call->outcome->result), R"({"p":1})");
  EXPECT_EQ(call->outcome->status, ToolResultStatus::kDenied);
  EXPECT_TRUE(queued("b").empty());
  EXPECT_EQ(waiter_count(), 0u);
  EXPECT_FALSE(deliver("call-1", nullptr).found) << "a second post finds nothing";

  std::vector<Json> lines = journal();
  ASSERT_EQ(lines.size(), 1u);
  // The journal keeps the two apart: the permission decision was allow, while the host reported
  // denied.
  EXPECT_EQ(lines[0]["decision"], "allow");
  EXPECT_EQ(lines[0]["result_status"], "denied");
}

TEST_F(HostExecutionTest, ALaterCallUnderTheSameIdTakesTheAnswerOver) {
  start(60000);
  register_host("h", {"widget_get_state"});
  std::shared_ptr<RunningCall> first = start_call(request("dup"));
  wait_queued("h", 1);
  // Same session and same id, so this call replaces the first one's waiter. The first ends at once
  // with a closed channel instead of waiting out its 60 seconds.
  std::shared_ptr<RunningCall> second = start_call(request("dup"));
  wait_done(*first);
  expect_host_failure(*first, "client_host_result_channel_closed");

  // Losing its waiter does not take the first call off the queue, so both entries are there until
  // the post.
  wait_queued("h", 2);
  EXPECT_EQ(waiter_count(), 1u) << "the first call's end leaves the second's waiter";
  HostResultDelivery delivery = deliver("dup", {{"second", true}});
  EXPECT_TRUE(delivery.delivered);
  wait_done(*second);
  ASSERT_TRUE(second->outcome);
  EXPECT_EQ(json::compact(second->outcome->result), R"({"second":true})");
  EXPECT_TRUE(queued("h").empty()) << "both leases of the id went with the post";
}

// Models reuse ids such as "call_0" in every conversation: two sessions
// waiting on one host under the same id each get the answer posted to their
// own session's route.
TEST_F(HostExecutionTest, TwoSessionsCallsUnderOneIdEachGetTheirOwnAnswer) {
  start(60000);
  register_host("h", {"widget_get_state"});
  std::optional<HostStreamStart> stream = run(state.hosts->open_stream("h"));
  ASSERT_TRUE(stream);
  std::shared_ptr<RunningCall> a = start_call(request("call_0", "A"));
  // Waiting for A's call before starting B's fixes the queue order that the comparisons of
  // `leases()` below rely on.
  wait_queued("h", 1);
  std::shared_ptr<RunningCall> b = start_call(request("call_0", "B"));
  wait_queued("h", 2);
  // "{session}@{leased}" of the host's queued calls.
  auto leases = [&] {
    // Both calls have the id "call_0", so the entries are told apart by session here, which
    // `queued` cannot do.
    std::vector<std::string> out;
    ClientHostEntry entry = run(state.hosts->host("h")).value();
    for (const HostToolCallLease& lease : entry.pending_tool_calls) {
      out.push_back(lease.session_id + (lease.leased_at_ms ? "@leased" : "@queued"));
    }
    return out;
  };
  // The stream is held open but not read in this test; an open listener is enough for both calls
  // to be marked.
  async_test::wait_until(
      [&] {
        return leases() == std::vector<std::string>{"A@leased", "B@leased"};
      },
      "each session's call marked leased");
  EXPECT_EQ(waiter_count(), 2u);
  EXPECT_FALSE(a->done) << "B's call left A's waiting";

  // Session C has no call under this id, so its post must match neither A's nor B's.
  EXPECT_FALSE(deliver("call_0", {{"for", "C"}}, ToolResultStatus::kOk, "C").found);
  HostResultDelivery to_a = deliver("call_0", {{"for", "A"}}, ToolResultStatus::kOk, "A");
  EXPECT_TRUE(to_a.found);
  EXPECT_TRUE(to_a.delivered);
  wait_done(*a);
  ASSERT_TRUE(a->outcome);
  EXPECT_EQ(json::compact(a->outcome->result), R"({"for":"A"})");
  EXPECT_EQ(leases(), std::vector<std::string>{"B@leased"});
  EXPECT_FALSE(b->done) << "A's answer did not reach B";

  EXPECT_TRUE(deliver("call_0", {{"for", "B"}}, ToolResultStatus::kDenied, "B").delivered);
  wait_done(*b);
  ASSERT_TRUE(b->outcome);
  EXPECT_EQ(json::compact(b->outcome->result), R"({"for":"B"})");
  EXPECT_EQ(b->outcome->status, ToolResultStatus::kDenied);
  EXPECT_EQ(waiter_count(), 0u);
  EXPECT_TRUE(queued("h").empty());
}

TEST_F(HostExecutionTest, WithoutTimeTheCallEndsAndLeavesNothingBehind) {
  // With a limit of 0 ms the wait ends without an answer. Unlike a cancelled run, a timed-out call
  // takes its queue entry away together with its waiter.
  start(0);
  register_host("h", {"widget_get_state"});
  std::shared_ptr<RunningCall> call = start_call(request());
  wait_done(*call);
  expect_host_failure(*call, "client_host_timeout");
  EXPECT_TRUE(queued("h").empty());
  EXPECT_EQ(waiter_count(), 0u);
  EXPECT_FALSE(deliver("call-1", nullptr).found);
  EXPECT_EQ(run(state.hosts->channel_count()), 0u) << "the channel nobody listened on was dropped";
}

TEST_F(HostExecutionTest, ACancelledRunsWaiterGoesButItsQueuedCallStays) {
  start(60000);
  register_host("h", {"widget_get_state"});
  CancelSignal cancel;
  // The call gets a copy of the signal; cancelling the test's own object still reaches it.
  std::shared_ptr<RunningCall> call = start_call(request(), cancel);
  wait_queued("h", 1);
  EXPECT_EQ(queued("h"), std::vector<std::string>{"call-1@queued"}) << "nobody listened";
  EXPECT_EQ(waiter_count(), 1u);
  cancel.cancel();
  wait_done(*call);
  EXPECT_TRUE(call->cancelled);
  // Polled, because the waiter's removal may be seen only after the call is reported done.
  async_test::wait_until([&] { return waiter_count() == 0; }, "waiter removed");

  // The late answer still matches the queued entry and clears it, though no run is left to receive
  // it.
  HostResultDelivery late = deliver("call-1", {{"p", 1}});
  EXPECT_TRUE(late.found);
  EXPECT_FALSE(late.delivered);
  EXPECT_TRUE(queued("h").empty());
}

}  // namespace
}  // namespace korvend::daemon
