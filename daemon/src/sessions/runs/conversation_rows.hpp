// A conversation as the `messages` table keeps it: the rows a run's
// conversation is stored as, and the history a new run loads back.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/src/records/session_message.hpp"
#include "daemon/src/store/sessions.hpp"

namespace korvend::daemon {

// A new run sees at most this many of the stored messages.
inline constexpr std::size_t kHistoryWindow = 50;

// One row per message, seq from 0: kind "summary" for a summary message;
// usage, tool-use and thinking blocks as compact JSON, NULL when absent or
// empty.
std::vector<store::MessageRow> message_rows(const chat::Conversation& conversation);
// The row of one message, under `seq`, as message_rows makes it.
store::MessageRow message_row(const chat::SessionMessage& message, std::int64_t seq);

// The last 50 rows, without leading tool rows and assistant rows with
// tool-use blocks (their calls' requests or answers fell outside the
// window), as messages; unreadable JSON columns read as absent. The rows
// before them are counted in `stored_before`, the window's older rows
// (store/history_window.hpp), so that storing the run's conversation keeps
// them: `rows` must be the session's messages as the store holds them.
chat::Conversation conversation_from_rows(std::string session_id,
                                          const std::vector<store::MessageRow>& rows);

// Puts `answer` (a tool message) into the conversation where the store
// keeps it (store::tool_answer_position): right after the assistant message
// that asked for its call and the answers of the calls it lists before it.
void place_tool_answer(chat::Conversation& conversation, chat::SessionMessage answer);

// The answer a call gets when its history lost the real one.
inline constexpr char kAnswerNotStoredText[] = "interrupted: the call's answer was not stored";

// The rows with every tool call of an assistant row answered right after
// it, in the order of its tool-use blocks, so that no model refuses the
// history: an answer stored further down is moved up, and a call without
// one gets the synthetic answer kAnswerNotStoredText, except the calls in
// `awaiting` (still held or being resumed), which keep waiting for theirs.
// Seq is renumbered from 0. Nothing when the rows are already so.
std::optional<std::vector<store::MessageRow>> place_tool_answers(
    const std::vector<store::MessageRow>& rows, const std::set<std::string>& awaiting);

}  // namespace korvend::daemon
