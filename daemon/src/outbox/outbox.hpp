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
// approval's rule in  kind "always_rule"      in the approval's step
// settings.json       (owe_always_rule)
// the lines of the    the chain rows past     the store's              write_owed_journal_lines_now
// audit journals      each journal's mark     `after_use`, under the
// (tool calls, plan   (audit/                 connection lock
// transitions)        chain_journals.hpp)
// a deleted           its session row is      the delete, after its    remove_unreferenced_results
// session's kept      gone                    commit (1)               (1)
// full results
// (tool-results/
// <id>/)
// withdrawing the     the act's audit rows    withdraw_settled_calls   nothing: the queues live in
// calls an act        of those calls          (2)                      memory and end with the
// settled from the                                                     process
// hosts' queues
// (1) sessions/calls/full_result.hpp (2) sessions/calls/call_settlement.hpp
// clang-format on
//
// Two writes outside the store come before a commit, and are not
// decisions: a kept full result is written before the step that refers to
// it (a row must never point to a missing file; start-up removes a file no
// row refers to), and a memory's line goes to memory/memories.jsonl, the
// memories' own record, before its row and audit entry (start-up writes a
// missing row from the journal).
//
// Thread-safety: the carrying out of owed effects is serialised in the
// process; any thread of the blocking pool may call it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "base/src/error.hpp"
#include "core/src/settings/settings.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::daemon {

// The outbox kind of an `always` approval's rule.
inline constexpr char kAlwaysRuleEffect[] = "always_rule";

// Stores, in the caller's transaction, that the rule is owed to
// settings.json.
Status owe_always_rule(store::OpenStore& open, const settings::ToolAllowRule& rule);

// Whether settings.json can take a rule as it stands: it reads as a JSON
// object (or is missing) whose `agent` member, when present, reads as agent
// settings. The reason when it cannot. Blocks on the file.
Status settings_can_take_rule(const std::filesystem::path& data_dir);

// Adds the rule to `permission_allow_rules` of settings.json unless an equal
// rule is listed (then nothing changes): the file's "agent" object is read
// as agent settings (missing keys take their defaults) and written back
// whole, other keys of the file kept. A file that does not read, or whose
// "agent" value does not read, is left untouched and the error returned.
// True when the rule was added. Blocks on the file.
Result<bool> add_always_rule(const std::filesystem::path& data_dir,
                             const settings::ToolAllowRule& rule);

// Carries out every effect the outbox holds, oldest first, and drops each
// once it is done: an effect that cannot be carried out keeps its row, and
// its error is the first returned (the others are still tried). Blocking.
Status carry_out_owed_effects(const store::Store& store, const std::filesystem::path& data_dir);

// The same on the blocking pool.
boost::asio::awaitable<Status> carry_out_owed(const AppState& state);

}  // namespace korvend::daemon
