// The session workout: from a seed, a few sessions of a real daemon (with the
// suite's write faults armable at a chosen write) are driven through random
// sequences of what a client, a client host and the user's machine can do
// to them, some of them sent at once from separate clients, on a scripted
// model whose answers the seed chooses. After every step, and after every
// restart, the promises of the documentation are checked from what a client
// can read (routes) and from the store.
//
// Where to look: steps.hpp (the steps and their generator), model.hpp (the
// scripted model), invariants.hpp (each promise, one function, by the name
// a failure prints), workout.hpp (the driver: the daemon, the steps, what
// the client was told; together.cpp sends requests at once). This file runs,
// shrinks and reports.
//
// A failure names the seed and the shortest sequence of steps (found by
// dropping steps while the same check still fails) that shows it, as a line
// to replay: KORVEND_WORKOUT_REPLAY='<seed>:<step>;<step>;...'.
//
// Tests: FixedSeeds (a bounded run for `make test`), FixedSequences (the
// sequences it printed once, kept), Fresh (fresh seeds for
// KORVEND_WORKOUT_SECONDS, `make workout`) and Replay (a printed sequence).
#include "tests/workout/workout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_provider_client.hpp"
#include "tests/workout/steps.hpp"

namespace korvend::testing::workout {
namespace {

// ---------------------------------------------------------------------------
// Running, shrinking and reporting

// The check a violation names: the text before its first colon.
std::string check_name(const std::string& violation) {
  return violation.substr(0, violation.find(':'));
}

std::optional<std::string> run_once(uint64_t seed, const std::vector<Step>& steps, bool verbose) {
  Workout workout(seed, verbose);
  std::optional<std::string> v = workout.run(steps);
  if (verbose) std::fprintf(stderr, "daemon stderr:\n%s\n", workout.daemon_output().c_str());
  return v;
}

// Drops steps, larger chunks first, while the same check still fails, until
// no single step can go or the time is spent.
std::vector<Step> shrink(uint64_t seed, std::vector<Step> steps, const std::string& check,
                         std::string& last_violation, Clock::time_point deadline) {
  for (size_t chunk = std::max<size_t>(steps.size() / 2, 1); chunk >= 1;) {
    bool dropped = false;
    for (size_t at = 0; at < steps.size() && Clock::now() < deadline;) {
      std::vector<Step> candidate = steps;
      candidate.erase(candidate.begin() + static_cast<long>(at),
                      candidate.begin() + static_cast<long>(std::min(at + chunk, steps.size())));
      std::optional<std::string> v = run_once(seed, candidate, false);
      if (v && check_name(*v) == check) {
        steps = std::move(candidate);
        last_violation = *v;
        dropped = true;
      } else {
        at += chunk;
      }
    }
    if (Clock::now() >= deadline) break;
    if (chunk == 1 && !dropped) break;
    if (!dropped || chunk > 1) chunk = std::max<size_t>(chunk / 2, 1);
  }
  return steps;
}

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// Runs one seed; on a violation shrinks it and fails the test with the seed,
// the violation and the replay line.
bool workout_seed(uint64_t seed, size_t steps_count, int shrink_seconds) {
  std::vector<Step> steps = generate(seed, steps_count);
  std::optional<std::string> v = run_once(seed, steps, false);
  if (!v) return true;
  std::string check = check_name(*v);
  std::string last = *v;
  auto deadline = Clock::now() +
                  std::chrono::seconds(env_int("KORVEND_WORKOUT_SHRINK_SECONDS", shrink_seconds));
  std::vector<Step> shrunk = shrink(seed, steps, check, last, deadline);
  std::string report = "workout seed " + std::to_string(seed) + " failed: " + *v +
                       "\nshortest sequence found (" + std::to_string(shrunk.size()) + " of " +
                       std::to_string(steps.size()) + " steps) fails with: " + last +
                       "\nreplay: KORVEND_WORKOUT_REPLAY='" + format_steps(seed, shrunk) + "'";
  ADD_FAILURE() << report;
  return false;
}

class WorkoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workout's daemon: the daemon's own code with write faults that
    // start dormant.
    if (const char* binary = std::getenv("KORVEND_WORKOUT_DAEMON")) {
      ::setenv("KORVEND_DAEMON_BINARY", binary, 1);
    }
  }
};

// A bounded run with fixed seeds, for `make test`.
TEST_F(WorkoutTest, FixedSeeds) {
  for (uint64_t seed : {1u, 2u, 3u}) workout_seed(seed, 40, 30);
}

// Sequences that once showed a fault (or a check that misread a documented
// rule), replayed as they were printed.
TEST_F(WorkoutTest, FixedSequences) {
  const char* const sequences[] = {
      // A resumed run whose event write and then closing commit the store
      // refuses: the session is owed that end, stored by its next step.
      "222651973734:abort 7;fault sqlite 27 3;post+delete 4;fire;quick 0;approve 2 once",
      // A delete that fails on a store fault after it marked the session:
      // an abort then closes the session, which is still stored, as aborted.
      "366149358412:post 6;fault sqlite 2 2;delete 6;scenario;fire;abort 5",
      // A kill after the resumed call's answer was stored, before its close.
      "745569422380:post 3;abort 6;post 0;fire;approve 5 session;kill",
      // Runs that end at once with only `error` and `done` (a record they
      // cannot store, the kill switch) beside aborts and rejects.
      "436072514514:fault file 2 3;scenario;post 5;arm;post 1;post 1;kill;post 7;post 5;"
      "reject 7;disarm;reject 3",
      "526108578461:arm;scenario;post 0;fault file 0 3;post 4;abort 4",
      "369205340732:approve 0 session_all;post 2;fault file 3 2;post 1;wait 1000;host 6 unknown;"
      "host 3 late;post 1;expire 7;abort 4;post 2;abort 6;fault sqlite 17 3",
      // A run the kill switch cancelled while its event loop was busy went
      // on to ask the model before the cancel reached it.
      "60499343408:post 4;arm;post 3;post 5;post 1;disarm;post 1;post 2;post 2;wait 1100",
      // Delete-all after a run that left a call queued for a client host
      // ended (the kill switch, a scenario turn's time-out): no host is
      // handed the call.
      "864004588628:post 1;post 5;reject 5;arm;delete_all",
      "728813735900:scenario;wait 1000;delete_all",
      // An abort of a session whose last message's run a kill cut short
      // before it stored an event (stored `open`, its last done the
      // `aborted` of a reject before) stores it aborted.
      "830983367819:approve+reject 3 once;post 3;kill;abort 0",
      // A kill after a resumed call's answer was stored, then a start whose
      // store refuses every settlement: the session stays as the kill left
      // it (the daemon says so), and the next start settles it.
      "264218326103:quick 2;approve+approve 5 once;restart_fault sqlite 3 0",
      "264218326103:quick 2;approve+approve 5 once;restart_fault sqlite 3 0;kill",
      // A run whose step cannot be stored cuts the model request it sent
      // meanwhile and ends; the session's next run asks while the model
      // would still have been answering the cut one.
      "175239467995:fault sqlite 34 2;disarm;post 7;fault file 0 3;reject+abort 4;subagent;"
      "abort 2;arm+approve 7 once;scenario judged;reject+abort 1",
  };
  for (const char* sequence : sequences) {
    auto [seed, steps] = parse_steps(sequence);
    std::optional<std::string> v = run_once(seed, steps, false);
    EXPECT_FALSE(v) << sequence << "\n" << v.value_or("");
  }
}

// Requests sent at the same instant from separate clients, each sequence
// repeating its race on a few sessions so that one try in it meets the gap.
struct RaceCase {
  const char* name;
  const char* sequence;
};

// The case's name as its test's name shows it.
void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.name; }

class WorkoutRaceTest : public WorkoutTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(WorkoutRaceTest, StoresOneOutcome) {
  auto [seed, steps] = parse_steps(GetParam().sequence);
  std::optional<std::string> v = run_once(seed, steps, false);
  EXPECT_FALSE(v) << GetParam().sequence << "\n" << v.value_or("");
}

const RaceCase kRaces[] = {
    // Two stops of one held call (two rejects, a reject and an abort, two
    // approvals of an expired call) store one ending.
    {"TwoStopsOneEnding",
     "13:reject+reject 0;reject+reject 1;reject+reject 2;reject+abort 0;reject+abort 1;"
     "reject+abort 2;stale+stale 0;reject+reject 0;reject+reject 1;reject+reject 2"},
    // An approval that saves its rule while a rejection comes leaves no
    // session waiting on nothing.
    {"ApproveAlwaysBesideReject",
     "13:approve+reject 0 always;approve+reject 1 always;approve+reject 2 always;"
     "approve+reject 0 always;approve+reject 1 always;approve+reject 2 always"},
    // A message during a delete never brings the session back.
    {"MessageBesideDelete",
     "13:post 0;post 1;post 2;wait 1500;post+delete 0;post+delete 1;post+delete 2;kill;"
     "post+delete 0;post+delete 1;post+delete 2"},
    // An abort beside a message withdraws no host call of the message's run.
    {"AbortBesideMessage",
     "13:post 0;post 1;post 2;abort+post 0;abort+post 1;abort+post 2;wait 1600;host 0 right;"
     "abort+post 0;abort+post 1;abort+post 2;wait 1600"},
    // An abort beside an approval wins: the approval's run, when it started,
    // ends aborted.
    {"ApproveBesideAbort",
     "542228004717:reject 0;approve+abort 7 session;approve+abort 0 session;"
     "approve+abort 1 session;approve+abort 2 session;approve+abort 0 once;approve+abort 1 once;"
     "approve+abort 2 once;wait 1500"},
    // An approval sent as soon as the call is listed, while the run that held
    // it still closes on a slow disk, is not refused as busy.
    {"ApproveOnListing", "13:slow 30;quick 0;quick 1;quick 2;quick 0;quick 1;quick 2"},
};

INSTANTIATE_TEST_SUITE_P(Races, WorkoutRaceTest, ::testing::ValuesIn(kRaces),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                           return std::string(info.param.name);
                         });

// A scenario turn started under the armed switch, on a seed whose messages
// a triage model grades first: the turn asks no model, the triage model
// included.
TEST_F(WorkoutTest, ArmedScenarioAsksNoTriage) {
  auto [seed, steps] = parse_steps("3:arm;scenario;wait 1500");
  std::optional<std::string> v = run_once(seed, steps, false);
  EXPECT_FALSE(v) << v.value_or("");
}

// The scripted model takes a request for over once its client hung up (a
// run cuts its request when its step cannot be stored, and then ends), and
// not while its client still waits for the answer.
TEST(WorkoutModelTest, ARequestIsOverOnceItsClientHungUp) {
  FakeProvider fake;
  std::mutex mu;
  std::vector<std::function<bool()>> probes;
  auto hold = std::make_shared<FakeHold>();
  fake.set_responder(kOpenAiChatPath, [&](const ReceivedRequest&) {
    std::lock_guard lock(mu);
    probes.push_back(answered_client_gone());
    return std::optional<FakeAnswer>(answer_step("a").held(hold));
  });
  const std::string url = fake.base_url() + kOpenAiChatPath;
  // The first client gives up after a moment; the second waits.
  HttpResult cut = http_call("POST", url, {}, "{}", std::chrono::milliseconds(200));
  EXPECT_EQ(cut.status, 0);
  std::thread waiting([&] { http_call("POST", url, {}, "{}", std::chrono::seconds(20)); });
  ASSERT_TRUE(fake.wait_for_requests(2, std::chrono::seconds(10)));
  std::function<bool()> first;
  std::function<bool()> second;
  {
    std::lock_guard lock(mu);
    first = probes.at(0);
    second = probes.at(1);
  }
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!first() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(first());
  EXPECT_FALSE(second());
  hold->release();
  waiting.join();
  until = Clock::now() + std::chrono::seconds(10);
  while (!second() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(second());
}

// Fresh seeds for KORVEND_WORKOUT_SECONDS (`make workout SECONDS=600`).
TEST_F(WorkoutTest, Fresh) {
  int seconds = env_int("KORVEND_WORKOUT_SECONDS", 0);
  if (seconds <= 0) GTEST_SKIP() << "KORVEND_WORKOUT_SECONDS is not set";
  auto until = Clock::now() + std::chrono::seconds(seconds);
  std::random_device device;
  int runs = 0;
  int failed = 0;
  while (Clock::now() < until) {
    uint64_t seed = (uint64_t{device()} << 32) | device();
    seed %= 1000000000000ULL;
    std::fprintf(stderr, "workout seed %llu\n", static_cast<unsigned long long>(seed));
    ++runs;
    failed += !workout_seed(seed, 60, 300);
  }
  std::fprintf(stderr, "workout: %d seeds, %d failed\n", runs, failed);
}

// A printed sequence again: KORVEND_WORKOUT_REPLAY='<seed>:<step>;...'.
TEST_F(WorkoutTest, Replay) {
  const char* replay = std::getenv("KORVEND_WORKOUT_REPLAY");
  if (replay == nullptr || *replay == '\0') GTEST_SKIP() << "KORVEND_WORKOUT_REPLAY is not set";
  auto [seed, steps] = parse_steps(replay);
  std::optional<std::string> v = run_once(seed, steps, true);
  EXPECT_FALSE(v) << *v;
}

}  // namespace
}  // namespace korvend::testing::workout
