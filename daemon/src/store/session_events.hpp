// The stored events of sessions (`session_events`): numbering and storing one
// event, reading them back after a cursor, and the two facts the event
// stream asks of a session (its status, whether it ever stored an event).
//
// Blocking functions over the store handle; each holds the store's
// connection only for its own statements (see store.hpp). The event bus
// serialises appends under its own lock, which is what keeps numbers unique.
// Appends run their inserts through the store's prepared-statement cache, in
// transactions whose BEGIN and COMMIT stay prepared too (Transaction).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/json_error.hpp"
#include "daemon/src/store/columns.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::store {

struct SessionEventRow {
  std::int64_t seq = 0;
  std::int64_t ts_ms = 0;
  std::string event_json;  // as stored

  bool operator==(const SessionEventRow&) const = default;
};
// Columns: seq, ts_ms, event_json.
inline constexpr auto kSessionEventColumns = row_columns<SessionEventRow>(
    column(0, &SessionEventRow::seq), column(1, &SessionEventRow::ts_ms),
    column(2, &SessionEventRow::event_json));
Result<SessionEventRow> map_session_event_row(const Statement& row);
Result<std::optional<SessionEventRow>> next_session_event_row(Statement& stmt);

// Rows read per statement when loading events.
inline constexpr std::int64_t kSessionEventPage = 500;

// Numbers and stores one event: the next number is the session's cached last
// number plus one, else the table's MAX(seq) plus one (1 for a new session).
// An object event gets `seq` set (replacing any) and `session_id` when it has
// none. The number is cached only after the commit, so a failed append leaves
// nothing behind and the next one reuses the number. Returns the stored
// event. Errors: the store's open error, the MAX query's, "序列化会话事件"
// around a serialisation failure, and those of BEGIN, INSERT and COMMIT.
Result<nlohmann::json> append_session_event(const Store& store, std::string_view session_id,
                                            nlohmann::json event);

// What closes a session's run, decided on the open store inside the
// closing transaction: its further writes are made, and the events it
// returns (in order, possibly none) are appended after them.
using ClosingDecision = std::function<Result<std::vector<nlohmann::json>>(OpenStore& open)>;

// The outcome of append_closing_events: the stored events with their rows'
// texts, or the error that rolled everything back.
struct ClosingAppend {
  Result<std::vector<nlohmann::json>> stored;
  std::vector<std::string> texts;
};

// Runs `decide` and appends the events it returns, numbered as
// append_session_event numbers them, all in one transaction, so that the
// writes of `decide` and the events are stored together or not at all.
ClosingAppend append_closing_events(OpenStore& open, std::string_view session_id,
                                    const ClosingDecision& decide);

// The type of the session's last stored event ("done:<status>" for a `done`
// event), on a connection the caller holds; nothing when it has none or it
// does not read.
Result<std::optional<std::string>> last_session_event_type(Connection& conn,
                                                           std::string_view session_id);

// Sessions whose last event number the store keeps at most; past that the
// cache starts over (a session missing from it reads MAX(seq) once).
inline constexpr std::size_t kMaxCachedEventSeqs = 4096;

// One event of a batch for append_session_events: the input, and the outcome
// that append_session_event would have returned for it.
struct EventAppend {
  std::string session_id;
  nlohmann::json event;
  Result<nlohmann::json> stored;
  // With a stored event: its row's text, the stored value's compact JSON.
  std::string text;
};

// Appends the events in order with the numbers and outcomes that as many
// append_session_event calls in a row would give, holding the connection
// once and committing every row in one transaction. When a statement of
// that transaction fails, it is rolled back and the events are appended one
// by one instead, so a failing event costs the others nothing and every
// outcome is that of its own append. All rows share one `ts_ms`. First
// forgets the cached last event number of each session in `forget`: their
// next append reads it from the table again.
void append_session_events(const Store& store, std::span<EventAppend> batch,
                           std::span<const std::string> forget = {});
// The same on the open store of a connection slot the caller holds (see
// try_with_open_store).
void append_session_events(OpenStore& open, std::span<EventAppend> batch,
                           std::span<const std::string> forget = {});

// One stored event as read back: the parsed value (an object gets `seq`,
// `session_id` and `ts_ms` from its row when it lacks them), or the reader's
// error when the stored text no longer parses.
struct LoadedEvent {
  std::int64_t row_seq = 0;
  json::ReadResult<nlohmann::json> value;
};

// Every stored event of the session with a row seq above `after`, in seq
// order, read in pages of kSessionEventPage rows through the store's
// read-only connection (with_reader). Pages follow the rows'
// own numbers, so stored JSON that carries a different `seq`, or rows that
// do not parse, can neither repeat a page nor end the reading early. A row
// whose columns have the wrong types fails the whole call.
Result<std::vector<LoadedEvent>> load_session_events_after(const Store& store,
                                                           std::string_view session_id,
                                                           std::int64_t after);

// One page of a session's events for a reader that pages through them.
struct SessionEventPage {
  // Parsed values in seq order; rows that do not parse are skipped.
  std::vector<nlohmann::json> events;
  // The row seq of the last event of the page when more parsed events follow
  // it (the cursor of the next page); nothing on the last page.
  std::optional<std::int64_t> next_after_seq;
};

// At most `limit` (0 counts as 1) parsed events with a row seq above
// `after`, read as load_session_events_after reads them, and where the next
// page starts. Reads one row beyond the page's last event (and any rows that
// do not parse before it), whatever the length of the session.
Result<SessionEventPage> load_session_event_page(const Store& store, std::string_view session_id,
                                                 std::int64_t after, std::size_t limit);

// The parsed values only, rows that do not parse skipped.
std::vector<nlohmann::json> parsed_events(std::vector<LoadedEvent> loaded);

// The session's stored status, or nothing when it has no row.
Result<std::optional<std::string>> read_session_status(const Store& store,
                                                       std::string_view session_id);
// The same on a connection the caller holds (inside its transaction).
Result<std::optional<std::string>> session_status(Connection& conn, std::string_view session_id);

// The session's highest stored event number, 0 when it has none.
Result<std::int64_t> last_session_event_seq(const Store& store, std::string_view session_id);

// True when the session has at least one stored event.
Result<bool> session_has_events(const Store& store, std::string_view session_id);

}  // namespace korvend::store
