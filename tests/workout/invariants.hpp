// The promises of the documentation the workout checks, one function each,
// named as the README names them. Each reads what a client can read (the
// routes, the answers the workout got, kept in the Ledger) and the store,
// never the daemon's log, and adds what it finds to `found` as
// "<name>: <what>".
//
//   one-run-per-slot   the model never gets two requests of one session at
//                      once (the model sees it: model.cpp)
//   answered-calls     no model request holds a tool call without its answer
//                      (the fake provider refuses it)
//   result-limit       no tool answer over the result limit reaches the model
//                      whole (model.cpp)
//   status-is-done     a session's stored status is what its last `done` says
//   done-ends-run      after a `done`, events come only from a run (or a
//                      close) that a client started after it
//   abort-wins         after an answered abort the session stays aborted until
//                      a new run is started
//   ended-not-held     no held call of a run that ended stays approvable
//   held-wait          no session waits for an approval with nothing to approve
//   one-decision       of decisions of one held call sent at once, one decides
//   busy-means-race    an approval is refused `session_busy` only in a race
//                      with another decision or a message
//   withdrawn-host     a client host is not handed calls of a session aborted
//                      or deleted before they were queued, and no call is
//                      withdrawn from a run that no abort or delete ended
//   acked-stored       a 2xx is only given for what is stored, and is found
//                      again after a restart
//   audit-chain        the audit chain verifies
//   start-up           a restart comes up, settles every wait it can, and
//                      leaves nothing half done, a write fault during
//                      start-up included: a wait whose settlement the store
//                      refused stays as the stop left it, and the daemon says
//                      so
//   armed-asks-none    no run a client started after the kill switch's arming
//                      was answered asks the model, and its answer names the
//                      switch; a run going when it was armed asks no more
//   ran-told           a call whose resume a crash cut short after it ran is
//                      answered as one that may have run
//   switch-cancels     every run the kill switch found going ends aborted,
//                      unless it was past its last model answer then
//   expiry             a held call older than its time to live is not approved
#pragma once

#include "tests/workout/ledger.hpp"
#include "tests/workout/model.hpp"

namespace korvend::testing::workout {

void check_status_is_done(const Reader& r, Found& found);
void check_done_ends_run(const Reader& r, const Ledger& l, Found& found);
void check_abort_wins(const Reader& r, const Ledger& l, Found& found);
void check_ended_not_held(const Reader& r, Found& found);
// Sessions stored waiting (`pending`, their last event a `done` "pending")
// with no held call the pending route lists; `settle` re-reads for a while
// before a session counts, so that a decision's run that is just starting
// is not one. A session a faulted start left unsettled (Ledger::unsettled)
// is not one while it stays as it was.
void check_held_wait(const Reader& r, const Ledger& l, Found& found, bool settle);
void check_one_decision(const std::string& action, int deciding, Found& found);
void check_busy_means_race(const Ledger& l, Found& found);
// `handed`: one call a host was just handed.
void check_withdrawn_host(const Json& handed, const Ledger& l, Found& found);
void check_withdrawn_from_ended(const Reader& r, Found& found);
void check_deleted_stay_deleted(const Reader& r, const Ledger& l, Found& found);
void check_audit_chain(const Reader& r, Found& found);
void check_armed_asks_none(const Ledger& l, ModelState& model, Found& found);
void check_switch_cancels(const Reader& r, const Ledger& l, Found& found);
void check_expiry(const std::string& action, const std::string& owner, int64_t age_ms, int ttl_ms,
                  Found& found);
// What the store holds of a session's wait: its status, its last event and
// its calls' statuses.
std::string stored_wait(const Reader& r, const std::string& id);
// The sessions stored waiting for an approval with no held call, each with
// its stored_wait.
std::map<std::string, std::string> waits_on_nothing(const Reader& r);
// After a restart: what was answered 2xx is found again, start-up settled
// what it could and left no session waiting on nothing. With `faulted` (the
// start met a write fault), a session of Ledger::unsettled that is stored as
// it was may still wait on nothing when the daemon said that a settlement
// failed.
void check_start_up(const Reader& r, const Ledger& l, bool faulted, Found& found);
void check_ran_told(const Reader& r, Found& found);

}  // namespace korvend::testing::workout
