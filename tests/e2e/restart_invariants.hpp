// What a daemon's data directory must hold whatever moment a crash stopped
// it at, once the daemon has started again on it and made its start-up
// repairs: read from outside, from the store's file, the audit journal,
// settings.json, the kept result files and the daemon's own routes.
//
//   one-answer       each tool call a session's history asks for has exactly
//                    one answer (a `tool` row with its id) in its place: after
//                    the assistant message that asked for it and before the
//                    next message that is not an answer; a call that still
//                    waits for a decision has none; no answer is of a call
//                    its history does not ask for
//   one-record       each such call has exactly one record on the audit
//                    chain's stream `tool_call` (a call held and never
//                    approved has none: its decision is its record); records
//                    carry no call id, so they are matched as start-up
//                    matches them: session, tool (with or without its
//                    connector's prefix), source "chat" and arguments digest;
//                    no record of a stored session matches no call
//   record-says-answer a call's one record holds the result its answer in
//                    the history holds (an error's text, or the result; a
//                    result shortened for the model, or an answer saying
//                    the result was not stored, is not compared)
//   journal-is-chain audit/tool_calls.jsonl holds exactly the chain's
//                    `tool_call` rows: the same records in the same order
//                    and nothing else (no torn line, no bytes past the last
//                    line feed)
//   plan-journal-is-chain
//                    audit/plan_transitions.jsonl holds exactly the chain's
//                    `plan_transition` rows, in the same way
//   rule-has-decision an `always` rule in settings.json
//                    (agent.permission_allow_rules) is listed once and has
//                    a stored approval of a call of that tool with those
//                    arguments (a pending action approved, executing,
//                    executed or orphaned); a delete of the approving
//                    session takes that approval with it, so a test that
//                    deletes one does not use this check
//   kept-file        every file under tool-results/ is of a stored session
//                    and is referred to by a stored tool message
//                    (`__full_result_ref__`), and every such reference names
//                    a file that is there
//   status-is-done   a session's status is that of its last stored `done`;
//                    one waiting ("pending") has a call awaiting a decision;
//                    one without a `done` is "open" and was never sent a
//                    message (start-up closes the others)
//   events-end-in-done a session with stored events has its `done` last:
//                    nothing of a run or an act is stored after the end
//                    that closed it
//   chain-verifies   GET /api/audit/chain/verify answers "valid"
//   kill-switch-is-chain kill_switch.json and the daemon's switch
//                    (GET /api/kill_switch) are armed exactly when the
//                    chain's last `kill_switch` entry armed it (not armed
//                    without an entry), and no file of a change is owed
//   nothing-left-open no call is left noted out (`calls_out`) and no
//                    research or subagent run open (`open_runs`): start-up
//                    audited the one and journaled the other
//
// Each check appends what it finds broken to `found`, one text each,
// "<invariant>: <what>". The daemon must be up (the chain's check asks it);
// nothing here changes the data directory.
#pragma once

#include <string>
#include <vector>

#include "tests/support/daemon_process.hpp"

namespace korvend::testing {

using Findings = std::vector<std::string>;

void check_one_answer(const DaemonProcess& daemon, Findings& found);
void check_one_record(const DaemonProcess& daemon, Findings& found);
void check_journal_is_chain(const DaemonProcess& daemon, Findings& found);
void check_plan_journal_is_chain(const DaemonProcess& daemon, Findings& found);
void check_rule_has_decision(const DaemonProcess& daemon, Findings& found);
void check_kept_files(const DaemonProcess& daemon, Findings& found);
void check_status_is_done(const DaemonProcess& daemon, Findings& found);
void check_events_end_in_done(const DaemonProcess& daemon, Findings& found);
void check_chain_verifies(const DaemonProcess& daemon, Findings& found);
void check_kill_switch_is_chain(const DaemonProcess& daemon, Findings& found);
void check_nothing_left_open(const DaemonProcess& daemon, Findings& found);

// Every check above, in that order.
Findings restart_invariant_faults(const DaemonProcess& daemon);

}  // namespace korvend::testing
