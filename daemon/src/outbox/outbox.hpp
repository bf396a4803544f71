// The commit is the truth. What an act decides is stored in its one commit;
// nothing outside the store (settings.json, a journal line, a file, a
// client host's queue) is written before that commit, so a failed commit
// leaves nothing to take back and a crash at any point leaves an act whole
// or absent. What the act owes outside the store is stored with the commit
// (or follows from the rows it stores), carried out by the daemon after the
// commit, and carried out again at start-up when a stop came first. Every
// effect can be carried out twice without harm, and none is ever taken
// back.
//
// Every effect outside the store, where it is owed and who carries it out:
//
// clang-format off
// effect              owed by (in the         after the commit         at start-up
//                     commit)
// ------------------  ----------------------  -----------------------  ----------------------------
// an `always`         an `outbox` row of      carry_out_owed_effects,  carry_out_owed_effects
// approval's rule in  kind "always_rule"      in the approval's step   (once per decision: see
// settings.json       (owe_always_rule)                                "An `always` rule" below)
// the lines of the    the chain rows past     the store's              write_owed_journal_lines_now:
// audit journals      each journal's mark,    `after_use`, under the   cuts each journal to the
// (tool calls, plan   and its byte length     connection lock, at the  length stored with its mark,
// transitions)        (`journal_marks`;       journal's length (a      then writes the rows' lines
//                     audit/                  failed write is cut
//                     chain_journals.hpp)     back by the next)
// a deleted           its session row is      the delete, after its    remove_unreferenced_results
// session's kept      gone                    commit (1)               (1)
// full results
// (tool-results/
// <id>/)
// withdrawing the     the act's audit rows    withdraw_settled_calls   nothing: the queues live in
// calls an act        of those calls          (2)                      memory and end with the
// settled from the                                                     process
// hosts' queues
// a run's close the   the run's slot, kept    retry_refused_close,     settle_calls_out, then
// store refused (its  until the close         in a step as that        close_abandoned_runs
// `error`s, `done`,   commits; the notes of   run (3)                  (start_up_waits.hpp)
// status)             its calls (calls_out)
// the audit record    its call's note         the run's close, or      settle_calls_out: audited
// of a call that      (calls_out), dropped    its retry (3)            from its note as a call
// came back, refused  only in the commit                               that may have run
// with its step or    that stores the record
// close
// kill_switch.json    an `outbox` row of      the change itself, in    carry_out_owed_kill_switch,
// after an arming or  kind "kill_switch_file" the order of the         before the other effects
// a disarming         with the change's       changes (4); never by
//                     chain entry             carry_out_owed_effects
// the audit record of its note, a             the call, when it        settle_calls_out (2)
// a direct invocation `calls_out` row stored  comes back, then the
// or a research       before the call leaves  note's drop (5)
// expert's call
// the journal record  its `open_runs` row,    the run's own append,    journal_cut_research_and_
// of a research or    stored when the run     then the row's drop      subagent_runs (startup.cpp)
// subagent run a stop starts (its record      (6)
// cut short           replaced by the run's
//                     own when the journal
//                     refuses that)
// (1) sessions/calls/full_result.hpp (2) sessions/calls/call_settlement.hpp
// (3) sessions/runs/run_close.hpp (4) tools/kill_switch_control.hpp
// (5) sessions/calls/noted_call.hpp (6) runs/open_runs.hpp
// clang-format on
//
// What a run owes the store itself (its close, its calls' records) is not
// an outbox kind: a store that refuses the close may refuse an outbox row
// written after it as well, so the row that owes it must be there before
// the refusal. It is: each call's note is stored before the call leaves
// and is dropped only by the commit that stores the call's record (a step,
// or the run's own close, which drops its own notes and no other run's),
// and a run whose close is refused keeps its session's slot until a retry
// commits it, so no message starts a run in between and no act drops what
// is owed; an abort or a delete that ends the run answers and audits its
// calls from those notes, and start-up does the same after a stop. The
// price: a message is refused busy until the store takes writes, and a
// stop before then audits a call that came back as one that may have run,
// as its answer in the history then says.
//
// Two writes outside the store come before a commit, and are not
// decisions: a kept full result is written before the step that refers to
// it (a row must never point to a missing file; start-up removes a file no
// row refers to), and a memory's line goes to memory/memories.jsonl, the
// memories' own record, before its row and audit entry (start-up writes a
// missing row from the journal).
//
// An `always` rule is carried out once per decision, and a rule the user
// removed after it was written stays removed, wherever a stop came and
// whatever the store refused. Carrying a rule out leaves its row marked
// before the file changes: under the settings file's writers' lock, the
// file is read, the row's `under_way` is stored (one write of the store)
// as the file's fingerprint (settings_fingerprint: the SHA-256 of its
// bytes, its inode and its modification time), the file is replaced whole
// (atomically) with only `permission_allow_rules` changed, and the row is
// dropped after that. A carrying out that finds a row marked compares the
// file with the mark: a file that differs was written by that carrying
// out, or changed by the user since, and either way the decision is done,
// so the row is dropped and nothing written (a rule the user took out by
// hand or through `DELETE /api/rules/{tool_name}` while the row stayed, a
// stop or a refused drop, stays out); a file that matches was never
// written, and the rule is. A mark the store refuses writes nothing: the
// rule stays owed, tried again by the next carrying out. A write that
// fails replaces nothing, so its mark comes off again (else a later change
// by someone else would pass for this write). A missing file is first
// created as `{}`, so that a file deleted after the write differs from its
// mark. A rule found listed already is done too; its row is marked before
// it is dropped, so that a removal meanwhile is kept as well. What is left
// open: a mark that could not be taken off after a failed write (the store
// refusing that too) makes a later change of the file by someone else pass
// for the write. The fingerprint holds the file's identity and time beside
// its digest because a user's edit that takes the rule out again may leave
// the very bytes the file had before it (the rule's key deleted from a
// file the daemon wrote): an atomic replace gives the file a new inode,
// and an edit in place a new modification time.
//
// Thread-safety: the carrying out of owed effects is serialised in the
// process (the carriers' lock, then the settings file's writers' lock,
// then the store's connection); any thread of the blocking pool may call
// it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>

#include "base/src/error.hpp"
#include "core/src/settings/settings.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::daemon {

// The outbox kind of an `always` approval's rule.
inline constexpr char kAlwaysRuleEffect[] = "always_rule";

// Stores, in the caller's transaction, that the rule is owed to
// settings.json. Its row's id.
Result<std::int64_t> owe_always_rule(store::OpenStore& open, const settings::ToolAllowRule& rule);

// Whether settings.json can take a rule as it stands: it reads as a JSON
// object (or is missing) whose `agent` member, when present, reads as agent
// settings. The reason when it cannot. Blocks on the file.
Status settings_can_take_rule(const std::filesystem::path& data_dir);

// What a rule's mark keeps of settings.json as it stands: "none" when there
// is no file, else the SHA-256 of its bytes with its size, identity (device
// and inode) and modification time. Blocks on the file.
Result<std::string> settings_fingerprint(const std::filesystem::path& data_dir);

// What one carrying out of the outbox did.
struct CarriedOut {
  // The first error met: an effect not carried out, or a row not dropped.
  Status status;
  // Each effect not carried out (its row kept for the next carrying out),
  // by row id, and why. An effect carried out whose row could not be
  // dropped is not among them.
  std::map<std::int64_t, Error> left_owed;
};

// Carries out every effect the outbox holds, oldest first, and drops each
// once it is done: an effect that cannot be carried out keeps its row (the
// others are still tried). An `always` rule is added to
// `permission_allow_rules` of settings.json unless an equal rule is listed,
// every other key of the file and of its `agent` object kept as written; a
// file that does not read, or whose `agent` value does not read as agent
// settings, is left untouched and the rule stays owed. Blocking.
CarriedOut carry_out_owed_effects_reporting(const store::Store& store,
                                            const std::filesystem::path& data_dir);

// The same, telling only its first error.
Status carry_out_owed_effects(const store::Store& store, const std::filesystem::path& data_dir);

// The same on the blocking pool.
boost::asio::awaitable<CarriedOut> carry_out_owed(const AppState& state);

}  // namespace korvend::daemon
