#include "daemon/src/tools/kill_switch_control.hpp"

#include <gtest/gtest.h>

#include "base/src/async/test_support.hpp"
#include "daemon/src/state_testing.hpp"

namespace korvend::daemon {
namespace {

using boost::asio::awaitable;
using store::testing::TempDir;

// Arming fires every signal still held, whatever kind of work holds it, and
// counts only the work that was still listening; the entries stay.
TEST(KillSwitchControlTest, ArmingCountsOnlyTheRunsThatStillListened) {
  TempDir tmp;
  Runtime rt({.workers = 2});
  AppState state = testing::make_test_state(tmp.path());
  RunRegistry& runs = *state.runs;
  auto seed = [&]() -> awaitable<std::pair<RunCancelReceiver, RunCancelReceiver>> {
    RunKey a{RunKind::kSession, "a"}, b{RunKind::kResearch, "b"}, c{RunKind::kSession, "c"},
        d{RunKind::kSubagent, "d"};
    RunTicket session = std::get<RunTicket>(co_await runs.try_register(a));
    RunTicket research = co_await runs.register_replacing(b);
    // Its receiving end is dropped: the run no longer listens.
    (void)co_await runs.try_register(c);
    (void)co_await runs.register_replacing(d);
    (void)co_await runs.cancel(d);  // signal taken earlier
    co_return std::pair{std::move(session.cancel), std::move(research.cancel)};
  };
  auto [session_rx, research_rx] = async_test::run_with_deadline(rt, seed());

  KillSwitchChange first = async_test::run_with_deadline(rt, arm_kill_switch(state, "stop", 5));
  EXPECT_EQ(first.cancelled_active, 2u);
  EXPECT_TRUE(session_rx.is_complete());
  EXPECT_TRUE(research_rx.is_complete());
  EXPECT_TRUE(async_test::run_with_deadline(rt, session_rx.recv()).has_value());

  // Every entry stays registered, none with a signal left.
  auto signals_left = [&]() -> awaitable<std::pair<std::size_t, std::size_t>> {
    std::vector<ActiveRunInfo> entries = co_await runs.list();
    std::size_t held = 0;
    for (const ActiveRunInfo& entry : entries) held += entry.cancellable ? 1 : 0;
    co_return std::pair{entries.size(), held};
  };
  EXPECT_EQ(async_test::run_with_deadline(rt, signals_left()),
            (std::pair<std::size_t, std::size_t>{4, 0}));
  // Arming again finds no signal left.
  EXPECT_EQ(async_test::run_with_deadline(rt, arm_kill_switch(state, "again", 6)).cancelled_active,
            0u);
}

}  // namespace
}  // namespace korvend::daemon
