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
  auto [session_tx, session_rx] = make_oneshot<RunCancel>();
  auto [research_tx, research_rx] = make_oneshot<RunCancel>();
  auto [gone_tx, gone_rx] = make_oneshot<RunCancel>();
  { auto dropped = std::move(gone_rx); }
  auto seed = [&]() -> awaitable<void> {
    auto runs = co_await state.sessions->active_runs.lock();
    runs->emplace("sess_a", ActiveRun{"r1", std::move(session_tx)});
    runs->emplace("res_b", ActiveRun{"r2", std::move(research_tx)});
    runs->emplace("sess_c", ActiveRun{"r3", std::move(gone_tx)});
    runs->emplace("sub_d", ActiveRun{"r4", std::nullopt});  // signal taken earlier
  };
  async_test::run_with_deadline(rt, seed());

  KillSwitchChange first = async_test::run_with_deadline(rt, arm_kill_switch(state, "stop", 5));
  EXPECT_EQ(first.cancelled_active, 2u);
  EXPECT_TRUE(session_rx.is_complete());
  EXPECT_TRUE(research_rx.is_complete());
  EXPECT_TRUE(async_test::run_with_deadline(rt, session_rx.recv()).has_value());

  // Every entry stays registered, none with a signal left.
  auto signals_left = [&]() -> awaitable<std::pair<std::size_t, std::size_t>> {
    auto runs = co_await state.sessions->active_runs.lock();
    std::size_t held = 0;
    for (const auto& [key, run] : *runs) held += run.cancel ? 1 : 0;
    co_return std::pair{runs->size(), held};
  };
  EXPECT_EQ(async_test::run_with_deadline(rt, signals_left()),
            (std::pair<std::size_t, std::size_t>{4, 0}));
  // Arming again finds no signal left.
  EXPECT_EQ(async_test::run_with_deadline(rt, arm_kill_switch(state, "again", 6)).cancelled_active,
            0u);
}

}  // namespace
}  // namespace korvend::daemon
