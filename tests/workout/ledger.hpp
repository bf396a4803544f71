// What the workout knows a client was told (the answers it got) and a
// reader of what a client can read (the routes) and of the store: the two
// things the checks compare.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/daemon_process.hpp"

namespace korvend::testing::workout {

using Json = nlohmann::json;
using Rows = std::vector<std::vector<std::optional<std::string>>>;
using Found = std::vector<std::string>;

// Leave to store events after a `done`: a run's, or a close's alone (an
// `error` and a `done`).
struct Licence {
  int64_t at_ms;
  bool run;
};

struct Ledger {
  std::map<std::string, std::vector<Licence>> licences;
  std::map<std::string, int64_t> aborted_at;
  std::map<std::string, int64_t> deleted_at;
  struct Armed {
    int64_t seq;         // the session's last stored event when the switch was armed
    std::size_t arming;  // its index in armings
    // Whether its run was past its last model answer when the switch was
    // armed (that answer text or a held call): its close may be under way,
    // and it may end as it would have.
    bool closing;
  };
  std::map<std::string, Armed> cancelled_by_switch;
  struct Arming {
    int64_t at_ms;  // the daemon's armed_at_ms
  };
  std::vector<Arming> armings;
  // Wall-clock time the last arming was answered 200 while it holds; 0 when
  // the switch is off.
  int64_t armed_answered_ms = 0;
  bool armed = false;
  // Runs a client started (sent) after the arming was answered: their key,
  // when the start was sent and when the disarm was (or INT64_MAX).
  struct ArmedStart {
    std::string key;
    std::string what;
    int64_t sent_ms;
    int64_t until_ms;
  };
  std::vector<ArmedStart> armed_starts;
  std::vector<std::pair<std::string, std::string>> acked_messages;
  std::set<std::string> approved;
  std::set<std::string> rejected;
  // Before a start that meets a write fault: the sessions that wait for an
  // approval with nothing to approve (a stop cut their run short), each with
  // what the store holds of it (stored_wait). Start-up may fail to settle
  // them, and leaves them as they were then; a start without a fault must.
  std::map<std::string, std::string> unsettled;
  // Approvals answered 409 session_busy though nothing raced them.
  std::vector<std::string> lone_busy;
};

// Reads the daemon's routes and store; with `verbose`, prints each call.
class Reader {
 public:
  Reader(const std::unique_ptr<DaemonProcess>& daemon, bool verbose)
      : daemon_(daemon), verbose_(verbose) {}

  HttpResult call(const std::string& method, const std::string& path,
                  const std::string& body = {}) const;
  Rows query(const std::string& sql) const;
  static Json json_of(const HttpResult& r);
  static std::string quoted(const std::string& text);

  std::string db_path() const;
  int session_rows(const std::string& id) const;
  int stored_message_count(const std::string& id, const std::string& text) const;
  std::optional<std::string> action_status(const std::string& action) const;
  // The status and time of the first `done` the session stored after `seq`.
  std::optional<std::pair<std::string, int64_t>> done_after(const std::string& id,
                                                            int64_t seq) const;
  const DaemonProcess& daemon() const { return *daemon_; }

 private:
  const std::unique_ptr<DaemonProcess>& daemon_;
  bool verbose_;
};

}  // namespace korvend::testing::workout
