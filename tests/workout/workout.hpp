// One workout: a daemon (with the suite's write faults armable at a chosen
// write), the scripted model, the hosts a client registers, and what the
// client knows it was told. It runs steps and, after each, the checks of
// invariants.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/workout/ledger.hpp"
#include "tests/workout/model.hpp"
#include "tests/workout/steps.hpp"

namespace korvend::testing::workout {

using Clock = std::chrono::steady_clock;

inline constexpr char kHost[] = "desk";
inline constexpr char kSecondHost[] = "desk-2";
inline constexpr char kIdleHost[] = "desk-idle";
inline constexpr int kTtlSeconds = 2;
inline constexpr int kHostTimeoutMs = 1500;
inline constexpr int kSessions = 3;  // the sessions a workout starts with

class Workout {
 public:
  Workout(uint64_t seed, bool verbose);
  ~Workout();

  // Runs the steps until the first violation (with `verbose`, to the end,
  // gathering each violation once); none when every check held.
  std::optional<std::string> run(const std::vector<Step>& steps);

  std::string daemon_output() const { return daemon_ ? daemon_->stderr_text() : std::string(); }

 private:
  // ---- the daemon
  std::optional<std::string> start_daemon(bool first, bool fault_at_start = false);
  std::optional<std::string> register_host(const std::string& id);
  void dump_events() const;

  const std::string& session(int index) const { return pool_[index % pool_.size()]; }
  std::string key(const std::string& session) const;
  // Leave for `session` to store events after its last `done`.
  void licence(const std::string& session, bool run);
  // A run of `key` a client sent at `sent_ms`: one the switch forbids to ask
  // when its arming was answered before.
  void started(const std::string& key, const std::string& what, int64_t sent_ms);
  // The held calls the pending route lists, of `session` first.
  std::optional<Json> pending_of(const std::string& session, int index);
  // A held call of `session`: one listed, or one a new message makes (when
  // the scripted model answers it with a held call).
  std::optional<Json> held_of(const std::string& session, int index, Found& found);

  // ---- the steps, one at a time
  void do_step(const Step& s, Found& found);
  // The message's answer status.
  long post(const std::string& id, Found& found);
  // `look`: whether the message must be stored now.
  void after_post(const std::string& id, const std::string& text, int64_t sent, const HttpResult& r,
                  Found& found, bool look = true);
  bool timed_out_last(const std::string& id) const;
  void approve(const Step& s, Found& found);
  // The bookkeeping of an approval's answer; true when it decided the call.
  bool after_approve(const Json& item, int64_t sent, const HttpResult& r, bool lone, Found& found);
  bool after_reject(const Json& item, const HttpResult& r, Found& found);
  void reject(const Step& s, Found& found);
  void expire(const Step& s, Found& found);
  void quick(const std::string& id, const std::string& scope, Found& found);
  void abort(const std::string& id, Found& found);
  void after_abort(const std::string& id, const HttpResult& r, Found& found);
  void remove(const std::string& id, Found& found);
  void after_remove(const std::string& id, const HttpResult& r, Found& found);
  void forget(const std::string& id);
  void remove_all(Found& found);
  void after_remove_all(const HttpResult& r, Found& found);
  // The sessions with a run going, before an arming.
  std::map<std::string, Ledger::Armed> going();
  void arm(bool on, Found& found);
  void after_arm(bool on, const std::map<std::string, Ledger::Armed>& running, const HttpResult& r);
  std::string make_trigger();
  void fire();
  void join_pool_from_trigger(const std::string& trigger, const std::string& label);
  void scenario(bool judged);
  std::set<std::string> scenario_sessions() const;
  void own_session(int index, Found& found);
  void registration(int which, Found& found);
  void install_research_plugin();
  std::vector<std::string> json_headers() const;
  void research(Found& found);
  void subagent(Found& found);
  void host_result(const Step& s, Found& found);
  // The host answer for one handed call, in `mode`.
  std::string host_answer(const Json& handed, const std::string& mode) const;
  void poll_host(Found& found);
  void restart(Found& found, const Step* fault = nullptr);
  void write_fault(const Step& s);
  void slow_disk(int ms);
  void fault(const Step& s);

  // ---- the steps sent at once
  void together(const Step& s, Found& found);
  // Sends each request from its own thread and connection, released at the
  // same instant; their answers in the same order.
  std::vector<HttpResult> at_once(const std::vector<std::function<HttpResult()>>& requests) const;
  std::function<HttpResult()> request(const std::string& method, const std::string& path,
                                      const std::string& body) const;

  // ---- the checks
  void check_all(Found& found, bool settle);

  uint64_t seed_;
  bool verbose_;
  ModelState state_;
  FakeProvider fake_;
  TempDir fault_dir_;
  std::unique_ptr<DaemonProcess> daemon_;
  Reader reader_{daemon_, verbose_};
  Ledger ledger_;
  std::vector<std::string> pool_;
  std::map<std::string, std::string> key_;
  std::set<std::string> hosts_;  // registered since the last start, polled at host steps
  // The sessions of loop triggers since the last start: a delete-all keeps
  // them (the daemon knows them until it restarts), rows or none.
  std::set<std::string> loop_sessions_;
  int messages_sent_ = 0;
  int loops_ = 0;
  int scenarios_ = 0;
  int owned_ = 0;
  int researches_ = 0;
  int subagents_ = 0;
  std::vector<Json> handed_;
  std::set<std::string> refusals_seen_;
  std::vector<std::thread> background_;  // subagent runs, answered when they end
};

}  // namespace korvend::testing::workout
