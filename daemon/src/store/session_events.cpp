/*
 * Stores the events of each session as numbered JSON rows and reads them back in number order. An
 * append takes the next number from `seq_cache`, or from the table when the session is not cached,
 * stamps it into the event, writes the row in a transaction and moves the cache only after the
 * commit, so a rollback leaves the cache at the last stored number. Single, batched and closing
 * appends share these steps and differ in what one transaction covers. The event loads read page
 * by page through `with_reader`, apart from the connection that writes.
 */
#include "daemon/src/store/session_events.hpp"

#include <algorithm>
#include <exception>
#include <map>

#include "base/src/clock.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"

namespace korvend::store {
namespace {

constexpr std::string_view kInsertEvent =
    "INSERT INTO session_events(session_id, seq, ts_ms, event_json)\n"
    "                 VALUES (?1, ?2, ?3, ?4)";

// Numbers start at 1: without rows COALESCE gives 0, and one is added. The number is only worked
// out, not reserved, so a second call before `cache_seq` or a stored row returns the same one. A
// cached value is used without comparing it with the table.
Result<std::int64_t> next_seq(OpenStore& open, std::string_view session_id) {
  if (auto cached = open.seq_cache.find(session_id); cached != open.seq_cache.end()) {
    return cached->second + 1;
  }
  Result<Statement> stmt =
      open.conn.prepare("SELECT COALESCE(MAX(seq), 0) FROM session_events WHERE session_id = ?1");
  if (!stmt) return fail(stmt.error());
  if (Status bound = stmt->bind(1, session_id); !bound) return fail(bound.error());
  Result<bool> row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("MAX(seq) returned no row");
  Result<std::int64_t> max = stmt->column_integer(0);
  // The reset comes after the value is read, since the row is gone once the statement is reset.
  stmt->reset();
  if (!max) return fail(max.error());
  return *max + 1;
}

// Caches the session's last number, the cache kept within its bound.
void cache_seq(OpenStore& open, std::string_view session_id, std::int64_t seq) {
  auto it = open.seq_cache.find(session_id);
  if (it != open.seq_cache.end()) {
    it->second = seq;
    return;
  }
  // Dropping every entry loses nothing, because `next_seq` finds a missing number again from the
  // table at the cost of one query per session. Updating a session already cached returns above
  // and never empties the cache.
  if (open.seq_cache.size() >= kMaxCachedEventSeqs) open.seq_cache.clear();
  open.seq_cache.emplace(std::string(session_id), seq);
}

// Opens no transaction; the callers do, and decide what is undone together with this row. The
// primary key on session and number turns a number used twice into a failure here.
Status insert_row(OpenStore& open, std::string_view session_id, std::int64_t seq,
                  std::int64_t ts_ms, std::string_view text) {
  Result<Statement*> stmt = prepare_cached(open, kInsertEvent);
  if (!stmt) return fail(stmt.error());
  if (Status bound = (*stmt)->bind_all(session_id, seq, ts_ms, text); !bound) {
    return fail(bound.error());
  }
  Result<std::int64_t> inserted = (*stmt)->execute();
  if (!inserted) return fail(inserted.error());
  return {};
}

// Sets `seq` (and a missing `session_id`) on an object event and serialises
// it.
Result<std::string> stamp_and_serialise(nlohmann::json& event, std::string_view session_id,
                                        std::int64_t seq) {
  // The given number replaces any `seq` the caller set, while a `session_id` already present is
  // kept. An event that is no object is stored as it is, and its number then exists only in the
  // row's own column.
  if (event.is_object()) {
    event["seq"] = seq;
    if (!event.contains("session_id")) event["session_id"] = std::string(session_id);
  }
  try {
    return json::compact(event);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("序列化会话事件"));
  }
}

// The text is made before the transaction begins, so an event that cannot be serialised touches no
// row. `stored_text` is filled only after the commit and keeps its old value on failure. The
// returned event carries the stamped fields.
Result<nlohmann::json> append_one(OpenStore& open, std::string_view session_id,
                                  nlohmann::json event, std::int64_t ts_ms,
                                  std::string* stored_text = nullptr) {
  Result<std::int64_t> seq = next_seq(open, session_id);
  if (!seq) return fail(seq.error());
  Result<std::string> text = stamp_and_serialise(event, session_id, *seq);
  if (!text) return fail(text.error());
  // A failure rolls the transaction back as it goes.
  Result<Transaction> tx = Transaction::begin(open.conn);
  if (!tx) return fail(tx.error());
  if (Status inserted = insert_row(open, session_id, *seq, ts_ms, *text); !inserted) {
    return fail(inserted.error());
  }
  if (Status committed = tx->commit(); !committed) return fail(committed.error());
  cache_seq(open, session_id, *seq);
  if (stored_text != nullptr) *stored_text = std::move(*text);
  return event;
}

// There is no overall status: each item's outcome goes into its own `stored`. An item that fails
// before the writing starts is left out and the others go on.
void append_batch(OpenStore& open, std::span<EventAppend> batch, std::int64_t ts_ms) {
  if (batch.size() == 1) {
    batch[0].stored =
        append_one(open, batch[0].session_id, std::move(batch[0].event), ts_ms, &batch[0].text);
    return;
  }
  struct Row {
    EventAppend* item;
    std::int64_t seq;
    std::string text;
  };
  std::vector<Row> rows;
  rows.reserve(batch.size());
  // Numbers taken by earlier rows of this batch, ahead of the cache.
  std::map<std::string_view, std::int64_t> taken;
  for (EventAppend& item : batch) {
    Result<std::int64_t> seq;
    // With 7 cached, two events of one session get 8 from `next_seq` and 9 from `taken`. Without
    // the map both would get 8, as the cache does not move until the commit, and the second insert
    // would break the primary key.
    if (auto it = taken.find(item.session_id); it != taken.end()) {
      seq = it->second + 1;
    } else {
      seq = next_seq(open, item.session_id);
    }
    if (!seq) {
      item.stored = fail(seq.error());
      continue;
    }
    Result<std::string> text = stamp_and_serialise(item.event, item.session_id, *seq);
    if (!text) {
      // Like a failed single append: the number stays free for the next one.
      item.stored = fail(text.error());
      continue;
    }
    taken.insert_or_assign(item.session_id, *seq);
    rows.push_back(Row{&item, *seq, std::move(*text)});
  }
  if (rows.empty()) return;
  // One transaction for them all; a failure rolls it back as it goes.
  auto write_all = [&open, &rows, ts_ms]() -> bool {
    Result<Transaction> tx = Transaction::begin(open.conn);
    if (!tx) return false;
    for (const Row& row : rows) {
      if (!insert_row(open, row.item->session_id, row.seq, ts_ms, row.text)) return false;
    }
    return tx->commit().has_value();
  };
  // `write_all` works from the serialised texts and leaves the events and the cache alone, so the
  // retry starts clean. Numbers are worked out afresh: if three events of a session were planned
  // as 8, 9 and 10 and the second fails again, the third is stored as 9.
  if (!write_all()) {
    // Appending again from the start gives each event the outcome of its own
    // append (stamping it again changes nothing).
    for (Row& row : rows) {
      row.item->stored = append_one(open, row.item->session_id, std::move(row.item->event), ts_ms,
                                    &row.item->text);
    }
    return;
  }
  // Rows are in batch order, so the last one of a session leaves its highest number in the cache.
  for (Row& row : rows) {
    cache_seq(open, row.item->session_id, row.seq);
    row.item->stored = std::move(row.item->event);
    row.item->text = std::move(row.text);
  }
}

// `after` is exclusive: passing the last number read continues without repeating a row. The rows
// are collected in full before returning, so the connection is not needed while they are used.
Result<std::vector<SessionEventRow>> query_page(Connection& conn, std::string_view session_id,
                                                std::int64_t after, std::int64_t rows) {
  Result<Statement> stmt = conn.prepare(
      "SELECT seq, ts_ms, event_json FROM session_events\n"
      "WHERE session_id = ?1 AND seq > ?2\n"
      "ORDER BY seq ASC\n"
      "LIMIT ?3");
  if (!stmt) return fail(stmt.error());
  if (Status bound = stmt->bind_all(session_id, after, rows); !bound) {
    return fail(bound.error());
  }
  return collect_rows(*stmt, map_session_event_row);
}

// A row that does not parse still yields an entry, with its number and the read error, and the
// caller decides what to do with it. `ts_ms` is not stamped on append, so an event without one of
// its own gets it here from the column.
LoadedEvent load_row(const SessionEventRow& row, std::string_view session_id) {
  json::ReadResult<nlohmann::json> value = json::parse(row.event_json);
  if (value && value->is_object()) {
    // Keys already stored win over the row's values.
    value->emplace("seq", row.seq);
    value->emplace("session_id", std::string(session_id));
    value->emplace("ts_ms", row.ts_ms);
  }
  return LoadedEvent{row.seq, std::move(value)};
}

}  // namespace

Result<nlohmann::json> append_session_event(const Store& store, std::string_view session_id,
                                            nlohmann::json event) {
  // Read before the store is entered, so a wait for the store does not shift the event's time.
  const std::int64_t ts_ms = now_ms();
  return with_open_store(store, [&](OpenStore& open) {
    return append_one(open, session_id, std::move(event), ts_ms);
  });
}

// `decide` runs inside the transaction, so what it writes through `open` is kept or undone
// together with the events it returns. When it returns none, the transaction is still committed
// and its own writes stay.
ClosingAppend append_closing_events(OpenStore& open, std::string_view session_id,
                                    const ClosingDecision& decide) {
  const std::int64_t ts_ms = now_ms();
  ClosingAppend out;
  std::vector<nlohmann::json> stored;
  std::vector<std::string> texts;
  std::int64_t last = 0;
  auto together = [&]() -> Status {
    // A failure rolls the transaction back as it goes.
    Result<Transaction> tx = Transaction::begin(open.conn);
    if (!tx) return fail(tx.error());
    Result<std::vector<nlohmann::json>> events = decide(open);
    if (!events) return fail(events.error());
    // With no events the lookup is skipped; the 0 is then never used, as the loop does not run.
    Result<std::int64_t> seq =
        events->empty() ? Result<std::int64_t>(0) : next_seq(open, session_id);
    if (!seq) return fail(seq.error());
    for (nlohmann::json& event : *events) {
      Result<std::string> text = stamp_and_serialise(event, session_id, *seq);
      if (!text) return fail(text.error());
      if (Status inserted = insert_row(open, session_id, *seq, ts_ms, *text); !inserted) {
        return inserted;
      }
      // Starting at 8 with two events, the rows get 8 and 9, `last` ends at 9 and `seq` at 10;
      // `last` is what the cache needs.
      last = (*seq)++;
      stored.push_back(std::move(event));
      texts.push_back(std::move(*text));
    }
    return tx->commit();
  };
  Status written = together();
  // By now `stored` and `texts` may hold events whose rows were rolled back, so they are handed
  // out only on success.
  if (!written) {
    out.stored = fail(written.error());
    return out;
  }
  // Without events `last` is still 0. Caching that would make the next append take number 1 again
  // and collide with a stored row.
  if (!stored.empty()) cache_seq(open, session_id, last);
  out.stored = std::move(stored);
  out.texts = std::move(texts);
  return out;
}

// Gives the `type` of the newest event, with the status joined on for "done": type "done" and
// status "completed" give "done:completed". No rows, a text that is not a JSON object and a
// missing or non-string `type` all give an empty optional; only a failing query is an error.
Result<std::optional<std::string>> last_session_event_type(Connection& conn,
                                                           std::string_view session_id) {
  Result<Statement> stmt = conn.prepare(
      "SELECT event_json FROM session_events WHERE session_id = ?1 ORDER BY seq DESC LIMIT 1");
  if (!stmt) return fail(stmt.error());
  if (Status bound = stmt->bind(1, session_id); !bound) return fail(bound.error());
  Result<std::optional<std::string>> text =
      next_row(*stmt, [](const Statement& row) { return row.column_text(0); });
  stmt->reset();
  if (!text) return fail(text.error());
  if (!*text) return std::optional<std::string>();
  json::ReadResult<nlohmann::json> value = json::parse(**text);
  if (!value || !value->is_object()) return std::optional<std::string>();
  auto type = value->find("type");
  if (type == value->end() || !type->is_string()) return std::optional<std::string>();
  std::string word = type->get<std::string>();
  if (word == "done") {
    auto status = value->find("status");
    if (status != value->end() && status->is_string()) word += ":" + status->get<std::string>();
  }
  return std::optional<std::string>(std::move(word));
}

void append_session_events(OpenStore& open, std::span<EventAppend> batch,
                           std::span<const std::string> forget) {
  // Comes before the append so that a forgotten session is numbered from the table again. If its
  // rows were deleted while 12 was cached, the next event would get 13 without this and gets 1
  // with it.
  for (const std::string& id : forget) open.seq_cache.erase(id);
  if (!batch.empty()) append_batch(open, batch, now_ms());
}

void append_session_events(const Store& store, std::span<EventAppend> batch,
                           std::span<const std::string> forget) {
  if (batch.empty() && forget.empty()) return;
  Status done = with_open_store(store, [&](OpenStore& open) -> Status {
    append_session_events(open, batch, forget);
    return {};
  });
  // The lambda reports success whatever happens to single items, so a failure here comes from
  // `with_open_store` itself and is given to every item.
  if (!done) {
    for (EventAppend& item : batch) item.stored = fail(done.error());
  }
}

namespace {

// Hands `take` the session's rows with a seq above `after` in seq order, read
// in pages of at most `page_rows` rows through the store's read-only
// connection (with_reader), one page per hold, so a long read never holds up
// the appends. Pages follow the rows' own numbers. Stops when the rows end or
// `take` returns false.
template <class Take>
Status read_event_rows(const Store& store, std::string_view session_id, std::int64_t after,
                       std::int64_t page_rows, Take take) {
  for (;;) {
    Result<std::vector<SessionEventRow>> page = with_reader(
        store, [&](Connection& conn) { return query_page(conn, session_id, after, page_rows); });
    if (!page) return fail(page.error());
    // The page is handled after `with_reader` has returned, so parsing in `take` does not hold the
    // reader.
    for (const SessionEventRow& row : *page) {
      if (!take(row)) return {};
    }
    // A short page means the rows have ended. Ten rows in pages of five take a third, empty read
    // to find that out. The test also keeps `back()` off an empty page, which needs `page_rows` to
    // be at least 1.
    if (static_cast<std::int64_t>(page->size()) < page_rows) return {};
    after = page->back().seq;
  }
}

}  // namespace

// Keeps rows that do not parse as entries with their error, unlike the paged load below, which
// passes over them. An `after` of 0 reads from the first event.
Result<std::vector<LoadedEvent>> load_session_events_after(const Store& store,
                                                           std::string_view session_id,
                                                           std::int64_t after) {
  std::vector<LoadedEvent> out;
  Status read =
      read_event_rows(store, session_id, after, kSessionEventPage, [&](const SessionEventRow& row) {
        out.push_back(load_row(row, session_id));
        return true;
      });
  if (!read) return fail(read.error());
  return out;
}

Result<SessionEventPage> load_session_event_page(const Store& store, std::string_view session_id,
                                                 std::int64_t after, std::size_t limit) {
  // A limit of 0 would fill the page before any event was taken, leaving no number to continue
  // from.
  limit = std::max<std::size_t>(limit, 1);
  SessionEventPage out;
  std::optional<std::int64_t> last_taken;
  // One row more than the page holds tells whether more follow, unless rows
  // that do not parse are in the way; the reading then goes on past them.
  const auto page_rows = static_cast<std::int64_t>(
      std::min<std::size_t>(limit, static_cast<std::size_t>(kSessionEventPage)) + 1);
  Status read =
      read_event_rows(store, session_id, after, page_rows, [&](const SessionEventRow& row) {
        LoadedEvent loaded = load_row(row, session_id);
        if (!loaded.value) return true;
        // Reached only by a further event that parses. With limit 2 and rows 1 to 3, events 1 and
        // 2 are taken, row 3 finds the page full and `next_after_seq` becomes 2, so the next call
        // starts at row 3. Unreadable rows at the end do not announce another page.
        if (out.events.size() == limit) {
          out.next_after_seq = last_taken;
          return false;
        }
        out.events.push_back(std::move(*loaded.value));
        last_taken = row.seq;
        return true;
      });
  if (!read) return fail(read.error());
  return out;
}

// Keeps the order and drops entries that failed to parse without reporting them. The list is taken
// by value so that the events can be moved out.
std::vector<nlohmann::json> parsed_events(std::vector<LoadedEvent> loaded) {
  std::vector<nlohmann::json> out;
  out.reserve(loaded.size());
  for (LoadedEvent& event : loaded) {
    if (event.value) out.push_back(std::move(*event.value));
  }
  return out;
}

// An empty optional means there is no session with this id, which is not an error; the column is
// NOT NULL, so a stored session always has a status.
Result<std::optional<std::string>> session_status(Connection& conn, std::string_view session_id) {
  Result<Statement> stmt = conn.prepare("SELECT status FROM sessions WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (Status bound = stmt->bind(1, session_id); !bound) return fail(bound.error());
  Result<std::optional<std::string>> status =
      next_row(*stmt, [](const Statement& row) { return row.column_text(0); });
  stmt->reset();
  return status;
}

Result<std::optional<std::string>> read_session_status(const Store& store,
                                                       std::string_view session_id) {
  return with_connection(store, [&](Connection& conn) -> Result<std::optional<std::string>> {
    return session_status(conn, session_id);
  });
}

// Asks the table and not the cache. A session without events gives 0, which also works as `after`
// for reading from the start.
Result<std::int64_t> last_session_event_seq(const Store& store, std::string_view session_id) {
  return with_connection(store, [&](Connection& conn) -> Result<std::int64_t> {
    Result<Statement> stmt =
        conn.prepare("SELECT COALESCE(MAX(seq), 0) FROM session_events WHERE session_id = ?1");
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind(1, session_id); !bound) return fail(bound.error());
    Result<std::optional<std::int64_t>> last =
        next_row(*stmt, [](const Statement& row) { return row.column_integer(0); });
    stmt->reset();
    if (!last) return fail(last.error());
    return last->value_or(0);
  });
}

// EXISTS can stop at the first matching row, so the cost does not grow with the number of events.
Result<bool> session_has_events(const Store& store, std::string_view session_id) {
  return with_connection(store, [&](Connection& conn) -> Result<bool> {
    Result<Statement> stmt =
        conn.prepare("SELECT EXISTS(SELECT 1 FROM session_events WHERE session_id = ?1)");
    if (!stmt) return fail(stmt.error());
    if (Status bound = stmt->bind(1, session_id); !bound) return fail(bound.error());
    Result<std::optional<std::int64_t>> found =
        next_row(*stmt, [](const Statement& row) { return row.column_integer(0); });
    stmt->reset();
    if (!found) return fail(found.error());
    return found->value_or(0) != 0;
  });
}

// A query mapped by this has to select the columns `kSessionEventColumns` describes; `query_page`
// selects `seq`, `ts_ms` and `event_json`.
Result<SessionEventRow> map_session_event_row(const Statement& row) {
  return read_row(row, kSessionEventColumns);
}

// Takes one row per call and does not reset the statement here; that is left to the caller.
Result<std::optional<SessionEventRow>> next_session_event_row(Statement& stmt) {
  return next_row(stmt, map_session_event_row);
}

}  // namespace korvend::store
