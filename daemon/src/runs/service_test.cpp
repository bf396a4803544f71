/*
 * Checks the run registry through its coroutine interface, with each call driven to its end before
 * the next begins. The fixture gives every test a new runtime and an empty registry, and reads
 * ownership back from the registry's own listing. One test covers separation by kind, the other
 * what replacement and release do to the cancel signal and the completion signal.
 */
#include "daemon/src/runs/service.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"

namespace korvend::daemon {
namespace {

using boost::asio::awaitable;

struct RunRegistryServiceTest : ::testing::Test {
  template <class T>
  T run(awaitable<T> task) {
    return async_test::run_with_deadline(rt, std::move(task));
  }
  // Scans a fresh listing for the key, so the answer reflects the registry at the time of the
  // call; nullopt means no entry has it.
  std::optional<std::string> holder(const RunKey& key) {
    for (const ActiveRunInfo& entry : run(runs.list())) {
      if (entry.key == key) return entry.run_id;
    }
    return std::nullopt;
  }

  // Declared before the registry, so it is destroyed after it.
  Runtime rt{{.workers = 2}};
  RunRegistry runs;
};

// Keys of different kinds never meet, though their ids are equal.
TEST_F(RunRegistryServiceTest, KindsKeepTheirOwnKeys) {
  // If the key were busy, std::get would throw and the test would fail here.
  RunTicket session = std::get<RunTicket>(run(runs.try_register({RunKind::kSession, "x"})));
  RunTicket subagent = run(runs.register_replacing({RunKind::kSubagent, "x"}));
  RunTicket research = run(runs.register_replacing({RunKind::kResearch, "x"}));
  EXPECT_FALSE(session.cancel.is_complete());
  EXPECT_FALSE(subagent.cancel.is_complete());
  EXPECT_EQ(holder({RunKind::kSession, "x"}), session.run_id);
  EXPECT_EQ(holder({RunKind::kSubagent, "x"}), subagent.run_id);
  EXPECT_EQ(holder({RunKind::kResearch, "x"}), research.run_id);

  std::variant<RunTicket, RunBusy> again = run(runs.try_register({RunKind::kSession, "x"}));
  ASSERT_TRUE(std::holds_alternative<RunBusy>(again));
  EXPECT_EQ(std::get<RunBusy>(again).run_id, session.run_id);

  RunTicket other = std::get<RunTicket>(run(runs.try_register({RunKind::kSession, "y"})));
  // The vector comparison is order-sensitive: x must come before y.
  EXPECT_EQ(run(runs.active_ids(RunKind::kSession)), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(run(runs.active_ids(RunKind::kResearch)), (std::vector<std::string>{"x"}));

  EXPECT_TRUE(run(runs.remove_and_cancel({RunKind::kSubagent, "x"})));
  EXPECT_TRUE(subagent.cancel.is_complete());
  EXPECT_FALSE(session.cancel.is_complete());
  EXPECT_TRUE(run(runs.is_active({RunKind::kSession, "x"})));
  EXPECT_FALSE(run(runs.is_active({RunKind::kSubagent, "x"})));
  EXPECT_FALSE(run(runs.remove_and_cancel({RunKind::kSubagent, "x"}))) << "no entry left";
}

// A newer run under a key cancels the earlier one; the earlier run's release
// leaves the newer entry alone, the newer run's own release frees it.
TEST_F(RunRegistryServiceTest, ReplacingCancelsTheEarlierHolderWhoseReleaseIsThenANoOp) {
  RunKey key{RunKind::kResearch, "r1"};
  RunTicket first = run(runs.register_replacing(key));
  // Taken before the replacement, because afterwards the same key would yield the second run's
  // signal.
  std::optional<CancelSignal> first_done = run(runs.completion(key));
  ASSERT_TRUE(first_done);
  RunTicket second = run(runs.register_replacing(key));
  EXPECT_TRUE(first.cancel.is_complete());
  EXPECT_TRUE(run(first.cancel.recv()).has_value()) << "a sent cancel, not a dropped sender";
  EXPECT_TRUE(first_done->is_cancelled());
  EXPECT_NE(first.run_id, second.run_id);

  // The key now belongs to the second run, so the first run's id no longer matches and nothing may
  // be removed.
  run(runs.release(key, first.run_id));
  EXPECT_EQ(holder(key), second.run_id);
  EXPECT_FALSE(second.cancel.is_complete());

  // Fetched while the entry exists; after the release, the lookup by key gives nullopt.
  std::optional<CancelSignal> second_done = run(runs.completion(key));
  ASSERT_TRUE(second_done);
  run(runs.release(key, second.run_id));
  EXPECT_EQ(holder(key), std::nullopt);
  EXPECT_TRUE(second_done->is_cancelled());
  EXPECT_EQ(run(runs.completion(key)), std::nullopt);
}

}  // namespace
}  // namespace korvend::daemon
