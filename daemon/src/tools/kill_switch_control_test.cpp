#include "daemon/src/tools/kill_switch_control.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/src/async/test_support.hpp"
#include "core/src/llm/request_gate.hpp"
#include "daemon/src/state_testing.hpp"
#include "daemon/src/store/outbox.hpp"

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

// The runs' cancels are out before the model gate closes: a run whose
// request the closing cuts finds its cancel on its way. The answer counts
// the cut requests whose transfers had not stopped when the wait for them
// ran out (here a pass that is never let go, with no time to wait), and
// none once they have.
TEST(KillSwitchControlTest, ArmingCancelsBeforeItCutsAndCountsTransfersNotStopped) {
  TempDir tmp;
  Runtime rt({.workers = 2});
  AppState state = testing::make_test_state(tmp.path());
  const std::shared_ptr<const llm::RequestGate>& gate = state.models->gate;
  auto registered = [&]() -> awaitable<RunTicket> {
    RunKey key{RunKind::kSession, "s"};
    co_return std::get<RunTicket>(co_await state.runs->try_register(key));
  };
  RunTicket run = async_test::run_with_deadline(rt, registered());
  std::optional<llm::RequestGate::Pass> in_flight;
  {
    auto pass = gate->enter();
    ASSERT_TRUE(pass.has_value());
    in_flight.emplace(std::move(*pass));
  }
  // What the run's request sees when it is cut.
  auto cut_seen = [&]() -> awaitable<bool> {
    co_await in_flight->cut().cancelled();
    co_return run.cancel.is_complete();
  };
  std::future<bool> cancel_out_at_cut =
      boost::asio::co_spawn(rt.executor(), cut_seen(), boost::asio::use_future);

  KillSwitchChange armed = async_test::run_with_deadline(
      rt, arm_kill_switch(state, "stop", 5, std::chrono::milliseconds(0)));
  EXPECT_EQ(armed.cancelled_active, 1u);
  EXPECT_EQ(armed.model_requests_not_stopped, 1u);
  EXPECT_TRUE(cancel_out_at_cut.get());
  EXPECT_EQ(gate->enter().error(), "kill switch engaged: stop");

  in_flight.reset();
  EXPECT_EQ(async_test::run_with_deadline(rt, arm_kill_switch(state, "again", 6))
                .model_requests_not_stopped,
            0u);
}

// The kill_switch_file rows of the outbox, oldest first: the states owed.
std::vector<KillSwitchState> owed_files(const store::Store& store) {
  std::vector<KillSwitchState> owed;
  Result<std::vector<store::OwedEffect>> rows =
      store::with_connection(store, store::list_owed_effects);
  EXPECT_TRUE(rows.has_value());
  for (const store::OwedEffect& row : rows.value_or(std::vector<store::OwedEffect>{})) {
    if (row.kind == kKillSwitchFileEffect) {
      owed.push_back(json::from_value<KillSwitchState>(row.payload).value());
    }
  }
  return owed;
}

void owe_file(const store::Store& store, const KillSwitchState& owed) {
  ASSERT_TRUE(store::with_connection(store, [&](store::Connection& conn) {
    return store::owe_effect(conn, kKillSwitchFileEffect, json::to_value(owed), 1);
  }));
}

std::optional<bool> last_chained_armed(const store::Store& store) {
  Result<std::optional<bool>> armed =
      store::with_connection(store, [](store::Connection& conn) -> Result<std::optional<bool>> {
        Result<store::Statement> stmt = conn.prepare(
            "SELECT json_extract(payload_json, '$.armed') FROM audit WHERE stream = "
            "'kill_switch' ORDER BY id DESC LIMIT 1");
        if (!stmt) return fail(stmt.error());
        Result<bool> row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) return std::optional<bool>();
        Result<std::int64_t> value = stmt->column_integer(0);
        if (!value) return fail(value.error());
        return std::optional<bool>(*value != 0);
      });
  EXPECT_TRUE(armed.has_value());
  return armed.value_or(std::nullopt);
}

// Each change commits its chain entry with the file it owes, then writes the
// file and drops what it owed. Start-up writes the last file a stop left
// owed, makes it the switch's state and the gate's, and drops every owed
// file.
TEST(KillSwitchControlTest, AChangeOwesItsFileUntilWrittenAndStartUpWritesWhatAStopLeft) {
  TempDir tmp;
  Runtime rt({.workers = 2});
  AppState state = testing::make_test_state(tmp.path());
  const std::shared_ptr<const llm::RequestGate>& gate = state.models->gate;

  KillSwitchChange armed = async_test::run_with_deadline(rt, arm_kill_switch(state, "stop", 5));
  EXPECT_TRUE(armed.persisted);
  EXPECT_FALSE(armed.missing_record);
  EXPECT_EQ(last_chained_armed(state.store), std::optional<bool>(true));
  EXPECT_TRUE(load_kill_switch(tmp.path()).armed);
  EXPECT_TRUE(owed_files(state.store).empty());

  // A stop after two committed changes, the last a disarming: the file
  // still says armed.
  owe_file(state.store, {true, 7, "later"});
  owe_file(state.store, {false, 7, std::nullopt});
  ASSERT_TRUE(carry_out_owed_kill_switch(state));
  EXPECT_FALSE(load_kill_switch(tmp.path()).armed);
  EXPECT_FALSE(state.kill_switch->state.armed);
  EXPECT_TRUE(gate->enter().has_value());
  EXPECT_TRUE(owed_files(state.store).empty());

  // And an arming whose file a stop cut off.
  owe_file(state.store, {true, 9, "cut"});
  ASSERT_TRUE(carry_out_owed_kill_switch(state));
  KillSwitchState loaded = load_kill_switch(tmp.path());
  EXPECT_TRUE(loaded.armed);
  EXPECT_EQ(loaded.reason, std::optional<std::string>("cut"));
  EXPECT_TRUE(state.kill_switch->state.armed);
  EXPECT_EQ(gate->enter().error(), "kill switch engaged: cut");
  EXPECT_TRUE(owed_files(state.store).empty());
}

// A store that refuses the change's entry refuses the file it owes with it;
// the switch is still written, and the change says its entry is missing.
TEST(KillSwitchControlTest, ARefusedEntryStillWritesTheFileAndIsNamedMissing) {
  TempDir tmp;
  Runtime rt({.workers = 2});
  AppState state = testing::make_test_state(tmp.path());
  ASSERT_TRUE(store::with_connection(state.store, [](store::Connection& conn) -> Status {
    Result<std::int64_t> made = conn.execute(
        "CREATE TRIGGER refuse_kill_switch BEFORE INSERT ON audit WHEN NEW.stream = "
        "'kill_switch' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    if (!made) return fail(made.error());
    return {};
  }));
  KillSwitchChange armed = async_test::run_with_deadline(rt, arm_kill_switch(state, "stop", 5));
  EXPECT_TRUE(armed.persisted);
  ASSERT_TRUE(armed.missing_record);
  EXPECT_NE(armed.missing_record->find("refused"), std::string::npos) << *armed.missing_record;
  EXPECT_TRUE(load_kill_switch(tmp.path()).armed);
  EXPECT_EQ(last_chained_armed(state.store), std::nullopt);
  EXPECT_TRUE(owed_files(state.store).empty());
}

}  // namespace
}  // namespace korvend::daemon
