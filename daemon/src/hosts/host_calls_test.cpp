#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "daemon/src/hosts/service.hpp"

namespace korvend::daemon {
namespace {

using boost::asio::awaitable;
using records::ToolResultStatus;

// The registry's call protocol driven directly: enqueue, deliver,
// await_result, and the waiters a call leaves or removes.
struct HostCallsTest : ::testing::Test {
  // One worker: tasks spawned one after the other start in that order.
  Runtime rt{{.workers = 1}};
  std::shared_ptr<HostRegistry> hosts = std::make_shared<HostRegistry>(60000);

  template <class T>
  T run(awaitable<T> task) {
    return async_test::run_with_deadline(rt, std::move(task));
  }

  void register_widget_host() {
    ClientHostRegistration r;
    r.host_id = "h";
    r.device_label = "desk";
    r.capabilities = {"widget_get_state"};
    EXPECT_TRUE(run(hosts->register_host(std::move(r))));
  }

  static HostToolCallLease widget_call(std::string tool_call_id) {
    HostToolCallLease call;
    call.tool_call_id = std::move(tool_call_id);
    call.session_id = "s1";
    call.connector_id = "client_host";
    call.tool_name = "widget_get_state";
    call.args = nlohmann::json::object();
    return call;
  }

  std::size_t waiters() { return run(hosts->waiter_count()); }

  // Drops the call on a runtime thread, as a cancelled run unwinding does.
  void drop(std::optional<HostCall> call) {
    run([](std::optional<HostCall> dropped) -> awaitable<void> {
      dropped.reset();
      co_return;
    }(std::move(call)));
  }
};

TEST_F(HostCallsTest, WithoutAnOfferingHostNothingIsLeftBehind) {
  EXPECT_FALSE(run(hosts->enqueue(widget_call("c1"))));
  EXPECT_EQ(waiters(), 0u);
  EXPECT_EQ(run(hosts->channel_count()), 0u);
}

TEST_F(HostCallsTest, AnOutcomeDeliveredBeforeTheWaitStartsIsKept) {
  register_widget_host();
  std::optional<HostCall> call = run(hosts->enqueue(widget_call("c1")));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->host_id(), "h");
  std::optional<ClientHostEntry> entry = run(hosts->host("h"));
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->pending_tool_calls.size(), 1u);
  EXPECT_GT(entry->pending_tool_calls[0].requested_at_ms, 0);
  EXPECT_FALSE(entry->pending_tool_calls[0].leased_at_ms) << "nobody listened";
  EXPECT_EQ(run(hosts->channel_count()), 0u) << "the unheard channel was dropped";

  HostResultDelivery delivery =
      run(hosts->deliver("s1", "c1", {{{"p", 1}}, ToolResultStatus::kOk}));
  EXPECT_TRUE(delivery.found);
  EXPECT_TRUE(delivery.delivered);
  auto outcome = run(hosts->await_result(*call));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(json::compact(outcome->result), R"({"p":1})");
  EXPECT_EQ(waiters(), 0u);
  EXPECT_TRUE(run(hosts->host("h"))->pending_tool_calls.empty());
}

// A call dropped without waiting (its run was cancelled) removes its own
// waiter, never the waiter a later call under the same id put in its place.
TEST_F(HostCallsTest, ADroppedCallRemovesOnlyItsOwnWaiter) {
  register_widget_host();
  std::optional<HostCall> first = run(hosts->enqueue(widget_call("dup")));
  std::optional<HostCall> second = run(hosts->enqueue(widget_call("dup")));
  std::optional<HostCall> lone = run(hosts->enqueue(widget_call("lone")));
  ASSERT_TRUE(first && second && lone);
  EXPECT_EQ(waiters(), 2u) << "the second call's waiter replaced the first's";

  drop(std::move(first));
  drop(std::move(lone));
  // The lone call's removal started after the first call's, on the same
  // worker, and waited behind it for the lock.
  async_test::wait_until([&] { return waiters() == 1; }, "lone waiter removed");

  HostResultDelivery delivery =
      run(hosts->deliver("s1", "dup", {{{"second", true}}, ToolResultStatus::kOk}));
  EXPECT_TRUE(delivery.delivered);
  auto outcome = run(hosts->await_result(*second));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(json::compact(outcome->result), R"({"second":true})");
  EXPECT_EQ(waiters(), 0u);
}

// While an act holds a session's calls, no host is handed one: a poll and
// a stream connect lease none of them, a call queued meanwhile is not
// announced to a following host, and each stays as the hold read it (a call
// not taken then is not taken later). Other sessions' calls go on. Once the
// hold goes, the next poll hands them out.
TEST_F(HostCallsTest, AHeldSessionsCallsAreHandedToNoHostUntilTheHoldGoes) {
  register_widget_host();
  std::optional<HostCall> queued = run(hosts->enqueue(widget_call("c1")));
  HostToolCallLease other_session = widget_call("o1");
  other_session.session_id = "s2";
  std::optional<HostCall> other = run(hosts->enqueue(other_session));
  ASSERT_TRUE(queued && other);
  std::optional<HeldHostCalls> held = run(hosts->hold_session("s1"));
  ASSERT_EQ(held->leases.size(), 1u);
  EXPECT_EQ(held->leases[0].tool_call_id, "c1");
  EXPECT_FALSE(held->leases[0].taken);
  EXPECT_TRUE(hosts->is_held("s1"));

  // A host that follows its stream: its connect leases only the other
  // session's call, and a call the held session queues now is not sent.
  std::optional<HostStreamStart> stream = run(hosts->open_stream("h"));
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream->leases.size(), 1u);
  EXPECT_EQ(stream->leases[0].tool_call_id, "o1");
  std::optional<HostCall> meanwhile = run(hosts->enqueue(widget_call("c2")));
  ASSERT_TRUE(meanwhile);
  std::optional<std::vector<HostToolCallLease>> polled = run(hosts->lease("h"));
  ASSERT_TRUE(polled);
  EXPECT_TRUE(polled->empty());
  std::optional<ClientHostEntry> entry = run(hosts->host("h"));
  ASSERT_TRUE(entry);
  for (const HostToolCallLease& call : entry->pending_tool_calls) {
    if (call.session_id == "s1") {
      EXPECT_FALSE(call.taken) << call.tool_call_id;
    }
  }

  held.reset();
  EXPECT_FALSE(hosts->is_held("s1"));
  polled = run(hosts->lease("h"));
  ASSERT_TRUE(polled);
  ASSERT_EQ(polled->size(), 2u);
  EXPECT_EQ((*polled)[0].tool_call_id, "c1");
  EXPECT_EQ((*polled)[1].tool_call_id, "c2");
  drop(std::move(queued));
  drop(std::move(other));
  drop(std::move(meanwhile));
}

}  // namespace
}  // namespace korvend::daemon
