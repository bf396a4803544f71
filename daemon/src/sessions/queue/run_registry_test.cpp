#include "daemon/src/sessions/queue/run_registry.hpp"

#include <gtest/gtest.h>

#include "base/src/async/test_support.hpp"
#include "daemon/src/sessions/queue/session_queue.hpp"
#include "daemon/src/state_testing.hpp"

namespace korvend::daemon {
namespace {

using boost::asio::awaitable;
using store::testing::TempDir;

struct RunRegistryTest : ::testing::Test {
  RunRegistryTest() : state(testing::make_test_state(tmp.path())) {}

  template <class T>
  T run(awaitable<T> task) {
    return async_test::run_with_deadline(rt, std::move(task));
  }
  SessionRunReservation reserve(const std::string& session_id) {
    auto reserved = run(reserve_session_run(state, session_id));
    EXPECT_TRUE(std::holds_alternative<SessionRunReservation>(reserved));
    return std::get<SessionRunReservation>(std::move(reserved));
  }
  // The run id holding the session's slot, if any.
  std::optional<std::string> holder(const std::string& session_id) {
    for (const ActiveRunInfo& entry : run(state.runs->list())) {
      if (entry.key == RunKey{RunKind::kSession, session_id}) return entry.run_id;
    }
    return std::nullopt;
  }
  std::optional<CancelSignal> completion(const std::string& session_id) {
    return run(state.runs->completion(RunKey{RunKind::kSession, session_id}));
  }

  TempDir tmp;
  Runtime rt{{.workers = 2}};
  AppState state;
};

// One run per session: a second reservation is told who holds the slot; a
// release naming another run leaves the slot (and its completion signal)
// alone; the holder's release frees it and fires the signal.
TEST_F(RunRegistryTest, OneRunPerSessionUntilItsOwnRelease) {
  SessionRunReservation first = reserve("s1");
  EXPECT_EQ(first.session_id(), "s1");
  EXPECT_EQ(first.run_id().size(), 36u);
  auto busy = run(reserve_session_run(state, "s1"));
  ASSERT_TRUE(std::holds_alternative<SessionBusy>(busy));
  EXPECT_EQ(std::get<SessionBusy>(busy).run_id, first.run_id());
  SessionRunReservation other = reserve("s2");  // other sessions are free

  std::optional<CancelSignal> finished = completion("s1");
  ASSERT_TRUE(finished);
  run(release_session_run(state, "s1", other.run_id()));
  EXPECT_EQ(holder("s1"), first.run_id());
  EXPECT_FALSE(finished->is_cancelled());

  run(first.release());
  EXPECT_EQ(holder("s1"), std::nullopt);
  EXPECT_TRUE(finished->is_cancelled());
  EXPECT_EQ(completion("s1"), std::nullopt);
  // The slot's removal dropped the cancel sender: the run sees a cancel.
  EXPECT_TRUE(first.cancel().is_complete());
  SessionRunReservation again = reserve("s1");
  EXPECT_NE(again.run_id(), first.run_id());
}

// cancel_session_run answers whether a run still listened, and fires each
// signal once; the entry stays registered.
TEST_F(RunRegistryTest, CancelTellsWhetherTheRunStillListened) {
  EXPECT_FALSE(run(cancel_session_run(state, "none")));

  SessionRunReservation listening = reserve("s1");
  EXPECT_TRUE(run(cancel_session_run(state, "s1")));
  EXPECT_TRUE(listening.cancel().is_complete());
  EXPECT_FALSE(run(cancel_session_run(state, "s1")));  // the sender was taken
  EXPECT_EQ(holder("s1"), listening.run_id());

  // A run whose receiving end is gone no longer listens; sending to it
  // answers "no longer listened".
  auto [sender, receiver] = make_oneshot<RunCancel>();
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(send_cancel_signal(std::move(sender)));
  // Registered without a reservation, its receiving end dropped at once.
  ASSERT_TRUE(std::holds_alternative<RunTicket>(
      run(state.runs->try_register(RunKey{RunKind::kSession, "deaf"}))));
  EXPECT_FALSE(run(cancel_session_run(state, "deaf")));
}

// A closer shuts its run off from cancels before its commit: a cancel sent
// before that makes it close "aborted"; one sent after finds no run to
// cancel, so neither an abort nor the kill switch counts it, and the run is
// not cut short. The slot stays held until its release.
TEST_F(RunRegistryTest, ARunShutOffFromCancelsIsNeitherCancelledNorCounted) {
  SessionRunReservation closing = reserve("s1");
  SessionRunReservation other = reserve("s2");
  EXPECT_FALSE(run(closing.was_cancelled()));
  EXPECT_FALSE(run(closing.was_cancelled()));    // asked again, the same answer
  EXPECT_EQ(run(state.runs->cancel_all()), 1u);  // only s2's run
  EXPECT_FALSE(run(cancel_session_run(state, "s1")));
  EXPECT_FALSE(closing.cancel().is_complete());
  EXPECT_TRUE(other.cancel().is_complete());
  EXPECT_EQ(holder("s1"), closing.run_id());

  // Cancelled first (the sender is on its way or sent): it closes aborted.
  EXPECT_TRUE(run(other.was_cancelled()));
  // A take naming another run leaves the sender where it is.
  SessionRunReservation third = reserve("s3");
  ASSERT_TRUE(run(state.runs->take_cancel(RunKey{RunKind::kSession, "s3"}, "another run")) ==
              std::nullopt);
  EXPECT_FALSE(run(third.was_cancelled()));

  run(closing.release());
  EXPECT_EQ(holder("s1"), std::nullopt);
}

// A reservation dropped while it holds the slot frees it from a background
// task and fires its completion signal, in a step of the session's queue:
// while another step holds the session's turn (the step that dropped it,
// say), the slot stays as that step saw it.
TEST_F(RunRegistryTest, ADroppedReservationReleasesItselfInAStep) {
  std::optional<SessionRunReservation> held = reserve("s1");
  const std::string run_id = held->run_id();
  std::optional<CancelSignal> finished = completion("s1");
  ASSERT_TRUE(finished);
  std::optional<SessionQueue::Turn> turn = run(state.session_queue->enter("s1"));
  run([](std::optional<SessionRunReservation>& r) -> awaitable<void> {
    r.reset();  // on a runtime thread, as when a run's task ends early
    co_return;
  }(held));
  async_test::wait_until([&] { return state.session_queue->queued("s1") == 2; },
                         "the release queued behind the turn");
  EXPECT_EQ(holder("s1"), run_id);
  EXPECT_FALSE(finished->is_cancelled());

  turn.reset();
  async_test::wait_until([&] { return finished->is_cancelled(); }, "background release");
  EXPECT_EQ(holder("s1"), std::nullopt);
}

}  // namespace
}  // namespace korvend::daemon
