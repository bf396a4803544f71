// The names of what a run (or an action that took effect) could not store,
// and the texts that say so: "<what> could not be stored: <reason>", and
// the error that ends a run whose record is incomplete.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/src/error.hpp"

namespace korvend::chat {

// What a run could not store, in the error that then ends it.
inline constexpr char kHeldCallRecord[] = "held call";
inline constexpr char kConversationRecord[] = "conversation";
inline constexpr char kGoalsRecord[] = "goals";
inline constexpr char kRunStepRecord[] = "run step";
inline constexpr char kToolAuditRecord[] = "tool call audit record";
inline constexpr char kPlanTransitionRecord[] = "plan transition";
inline constexpr char kApprovedCallRecord[] = "approved call";
inline constexpr char kEventRecord[] = "session event";
inline constexpr char kCallOutRecord[] = "call hand-off";

// "<what> could not be stored: <the store's or the file system's reason>".
std::string record_not_stored(std::string_view what, const Error& cause);

// The error of a run whose record is incomplete: "run record incomplete:
// <what> could not be stored: <the store's reason>".
Error run_record_incomplete(std::string_view what, const Error& cause);

}  // namespace korvend::chat
