// The settlement of a session's calls that left the daemon, for an act or a
// close that ends the run waiting for them (an abort, a delete, a run's own
// close, a resume's close). One order for all of them:
//
// 1. In the act's step, before its commit (settle_calls): the session's
//    calls queued for a client host are held (no host is handed one), and
//    each call is given its audit record and its history answer from what
//    was read: a call no host had taken never ran ("client_host_call_
//    withdrawn: <why>", denied), any other may have run.
// 2. In the act's commit (SettlementAudits::store): the journal lines of
//    those records, written before their chain rows the way start-up's
//    are, and their chain rows in the commit's transaction. A line an
//    earlier try journaled for the same record of the same call (a failed
//    commit of the same act, or of one that settles it alike, such as the
//    close of the run a failed abort cancelled) is taken as it is: a retry
//    never writes a second line for a call.
// 3. After the commit (withdraw_settled_calls): the calls are taken out of
//    the hosts' queues and the hold is lifted. An act whose commit failed
//    drops its settlement instead: the hold is lifted, and the calls stay
//    queued for the run that still waits for them.
//
// Coroutines for the shared runtime; the AppState must outlive the awaits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/records/tool_audit_record.hpp"
#include "core/src/tools/tool_call.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/store.hpp"
#include "daemon/src/tools/tool_audit.hpp"

namespace korvend::daemon {

// The reason a call withdrawn from the client hosts' queues before a host
// took it is audited with.
inline constexpr char kHostCallWithdrawn[] = "client_host_call_withdrawn";

// The audit records of the calls one act settles, stored in its commit.
class SettlementAudits {
 public:
  explicit SettlementAudits(AppState state) : state_(std::move(state)) {}

  // A record to store, for a call that left no earlier than `not_before_ms`.
  void add(records::ToolAuditRecord record, std::int64_t not_before_ms);
  bool empty() const { return records_.empty(); }

  // Reads the tool-call journal and takes, for each record, a line already
  // journaled for its call (the same record but for its time, stamped no
  // earlier than its call left) in its place. Blocking. A journal that
  // cannot be read matches nothing.
  void match_journal();

  // In the commit's transaction: journals the lines of the records no line
  // matched (once, at the first try: a retried transaction appends none),
  // then appends every record's chain row. A journal failure is kept
  // (journaled()) and the chain rows still go in; a chain failure fails the
  // commit.
  Status store(store::OpenStore& open);

  // How the journal lines went; a success before store().
  const Status& journaled() const { return journaled_; }

 private:
  struct ToStore {
    records::ToolAuditRecord record;
    std::int64_t not_before_ms = 0;
  };
  AppState state_;
  std::vector<ToStore> records_;
  // Chain payloads of the lines journaled already (match_journal) and of
  // those store() journaled.
  std::vector<nlohmann::json> matched_;
  std::optional<std::vector<nlohmann::json>> written_;
  Status journaled_;
};

// What settle_calls decided for a session's calls.
struct CallSettlement {
  // The tool call ids of the calls withdrawn before a client host took
  // them: they never ran.
  std::set<std::string> never_ran;
  // The calls held in the hosts' queues, by tool call id.
  std::set<std::string> held;
  HostCallHold hold;
  // Their records and those of the other calls settled; null when there
  // was nothing to settle.
  std::shared_ptr<SettlementAudits> audits;
  std::string why;
};

// A call the act settles that is not queued for a host (or may be): the
// request, when it left, and the answer its history gets.
struct CallToSettle {
  tools::ToolCallRequest request;
  std::int64_t left_at_ms = 0;
};

// A call the act settles with a record of its own (an approved call that
// never left the daemon), unless it is queued for a host.
struct RecordToSettle {
  std::string tool_call_id;
  records::ToolAuditRecord record;
  std::int64_t left_at_ms = 0;
};

// The answer a call that may have run gets, by tool call id.
using MayHaveRunAnswer = std::function<std::string(const std::string& tool_call_id)>;

// Step 1 above: holds the session's calls queued for a client host and
// builds the record of each (withdrawn before a host took it, or, taken, a
// call that may have run whose answer is `answer(id)`), then of each call
// of `calls` that is not queued (a call that may have run), and of each of
// `own` that is neither; then matches them against the journal.
boost::asio::awaitable<CallSettlement> settle_calls(const AppState& state,
                                                    const std::string& session_id,
                                                    std::vector<CallToSettle> calls,
                                                    std::string why, MayHaveRunAnswer answer,
                                                    std::vector<RecordToSettle> own = {});

// Step 3 above, after a commit that stored the settlement: takes the
// session's calls out of the hosts' queues and lifts the hold. A call
// queued after the hold was taken (none is audited yet) is audited now, as
// one withdrawn before a host took it.
boost::asio::awaitable<void> withdraw_settled_calls(const AppState& state,
                                                    const std::string& session_id,
                                                    CallSettlement& settlement);

// The request of a call queued for a client host.
tools::ToolCallRequest host_call_request(const HostToolCallLease& lease);

// The record of a call withdrawn before a client host took it: denied, with
// the reason "client_host_call_withdrawn: <why>".
records::ToolAuditRecord withdrawn_call_record(const tools::ToolCallRequest& request,
                                               const std::string& why,
                                               std::string_view source = kSourceChat);

}  // namespace korvend::daemon
