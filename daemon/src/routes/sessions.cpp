/*
 * Serves the session requests: a handler reads its body or query, awaits a session act, the host
 * service or a store read, and maps the outcome to a status and JSON. Bad input is answered before
 * that work starts. Store reads go through read_store to the blocking pool, and their failures
 * through store_failure. Handlers hold `state`, `request` and `captures` by reference and use them
 * after an await, so the caller must keep these alive until the coroutine has ended.
 */
#include "daemon/src/routes/sessions.hpp"

#include <algorithm>
#include <limits>

#include "base/src/async/runtime.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/text.hpp"
#include "daemon/src/events/session_stream.hpp"
#include "daemon/src/events/sse.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/http/query.hpp"
#include "daemon/src/sessions/acts/creation.hpp"
#include "daemon/src/sessions/acts/deletion.hpp"
#include "daemon/src/sessions/acts/messages.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/goals.hpp"
#include "daemon/src/store/session_events.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/tools/host_execution.hpp"

namespace korvend::daemon {

namespace {

// Used by the two session lists when list_limit gives nothing; get_session_events takes a missing
// limit as a wish for the whole list instead.
constexpr std::uint64_t kDefaultListLimit = 100;
// A larger limit is cut down without an error, so a client that asks for 9000 must expect a
// shorter list than it asked for.
constexpr std::uint64_t kMaxListLimit = 500;

// A list route's `limit`: nothing when absent; 0 counts as 1 and more than
// kMaxListLimit as kMaxListLimit.
http::Extracted<std::optional<std::int64_t>> list_limit(const http::Request& request) {
  http::Extracted<std::optional<std::uint64_t>> limit = http::query_u64(request, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  // Absence is handed on rather than replaced by the default, because the callers treat it
  // differently.
  if (!*limit) return std::optional<std::int64_t>();
  // Clamped while still unsigned, so the cast cannot give a negative number: 0 becomes 1, 7 stays
  // 7, and 2^63 becomes 500.
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(**limit, 1, kMaxListLimit));
}

http::Response store_failure(const Error& error) {
  return json_response_with_status(500, {{"error", error.message()}, {"ok", false}});
}

// Runs a store read on the blocking pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, const store::Store&>> read_store(
    const AppState& state, F read) {
  const store::Store& store = state.store;
  // The job holds `read` and the store by reference. That works because this coroutine stays
  // suspended, with `read` alive in its frame, until the result is back. For the same reason the
  // callers' lambdas may capture their local `id` by reference.
  auto job = [&store, &read] { return read(store); };
  co_return co_await run_blocking(std::move(job));
}

nlohmann::json goal_value(const store::GoalRow& goal) {
  // Both arms are made JSON values so that the conditional has one type; the default-constructed
  // one is null. A goal without a parent therefore still has the key `parent_id`, with null as its
  // value.
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json();
  };
  // `metadata_json` goes out as the stored text, so a client gets a string that it has to parse
  // itself, not a nested object.
  return {{"created_at_ms", goal.created_at_ms},
          {"id", goal.id},
          {"kind", goal.kind},
          {"metadata_json", text_or_null(goal.metadata_json)},
          {"parent_id", text_or_null(goal.parent_id)},
          {"status", goal.status},
          {"summary", goal.summary}};
}

}  // namespace

boost::asio::awaitable<http::Response> create_session_route(const AppState& state,
                                                            http::Request& request,
                                                            const http::Captures&) {
  http::Extracted<CreateSessionBody> body = http::typed_body<CreateSessionBody>(request);
  if (!body) co_return std::move(body.error());
  // The body is moved from here on, so anything needed from it later must come out of the outcome.
  // The two refusals are tested before the std::get below, which throws if the outcome holds
  // something other than a CreatedSession.
  CreateSessionOutcome created = co_await create_session(state, std::move(*body));
  if (auto* unknown = std::get_if<HostNotRegistered>(&created)) {
    co_return json_response_with_status(
        404, {{"error", "host_not_registered"}, {"host_id", unknown->host_id}, {"ok", false}});
  }
  if (auto* unstored = std::get_if<SessionNotStored>(&created)) {
    co_return json_failure(500, unstored->error);
  }
  // Goes through the ordered form because a plain nlohmann::json object sorts its keys, which
  // would put `client_label` and `host_id` ahead of `session_id`.
  co_return http::Response::json_text(
      200, json::compact(json::to_ordered(std::get<CreatedSession>(created))));
}

boost::asio::awaitable<http::Response> list_sessions_route(const AppState& state,
                                                           http::Request& request,
                                                           const http::Captures&) {
  http::Extracted<std::optional<std::int64_t>> limit = list_limit(request);
  if (!limit) co_return std::move(limit.error());
  // The limit is already within 1 to 500 if it was given, so the default is the one value added
  // here.
  std::int64_t rows_to = limit->value_or(kDefaultListLimit);
  auto list = [rows_to](const store::Store& store) { return store::list_sessions(store, rows_to); };
  Result<std::vector<store::SessionRow>> rows = co_await read_store(state, std::move(list));
  if (!rows) co_return store_failure(rows.error());
  // The rows are written straight to the body's text, so the form of the list is set by
  // session_list_text, which the incomplete list uses too.
  co_return http::Response::json_text(200, records::session_list_text(*rows));
}

boost::asio::awaitable<http::Response> get_incomplete_sessions_route(const AppState& state,
                                                                     http::Request& request,
                                                                     const http::Captures&) {
  http::Extracted<std::optional<std::int64_t>> limit = list_limit(request);
  if (!limit) co_return std::move(limit.error());
  http::Extracted<std::optional<std::uint64_t>> offset = http::query_u64(request, "offset");
  if (!offset) co_return std::move(offset.error());
  std::int64_t rows_to = limit->value_or(kDefaultListLimit);
  // Capped before the cast: an offset of 2^63 or more would otherwise turn negative. Capped at the
  // largest signed value, it skips past the end and reads as an empty list.
  auto skip = static_cast<std::int64_t>(std::min<std::uint64_t>(
      offset->value_or(0), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  auto list = [rows_to, skip](const store::Store& store) {
    return store::list_incomplete_sessions(store, rows_to, skip);
  };
  Result<std::vector<store::SessionRow>> rows = co_await read_store(state, std::move(list));
  if (!rows) co_return store_failure(rows.error());
  co_return http::Response::json_text(200, records::session_list_text(*rows));
}

boost::asio::awaitable<http::Response> delete_all_sessions_route(const AppState& state,
                                                                 http::Request&,
                                                                 const http::Captures&) {
  Result<DeleteAllOutcome> deleted = co_await delete_all_sessions(state);
  // This covers a failure of the act as a whole. A session that could not be deleted on its own
  // does not come this way but is listed in `failed`.
  if (!deleted) co_return store_failure(deleted.error());
  nlohmann::json body = {{"deleted", deleted->deleted}, {"ok", true}};
  // The key is added only when there is something to name, so a client tests for its presence.
  // Status and `ok` stay 200 and true even if `deleted` is 0 and each session failed.
  if (!deleted->failed.empty()) {
    nlohmann::json failed = nlohmann::json::array();
    for (const FailedDelete& one : deleted->failed) {
      failed.push_back({{"error", one.error}, {"session_id", one.session_id}});
    }
    body["failed"] = std::move(failed);
  }
  co_return json_ok(std::move(body));
}

boost::asio::awaitable<http::Response> delete_session_route(const AppState& state, http::Request&,
                                                            const http::Captures& captures) {
  const std::string& id = captures.at("id");
  Result<DeleteOutcome> deleted = co_await delete_session(state, id);
  if (!deleted) co_return store_failure(deleted.error());
  // An outcome without a store error is answered 200 with `ok` true; what became of the session is
  // told by `deleted` alone.
  nlohmann::json body = {{"deleted", deleted->deleted}, {"ok", true}, {"session_id", id}};
  co_return json_ok(std::move(body));
}

boost::asio::awaitable<http::Response> post_session_message_route(const AppState& state,
                                                                  http::Request& request,
                                                                  const http::Captures& captures) {
  http::Extracted<MessageBody> body = http::typed_body<MessageBody>(request);
  if (!body) co_return std::move(body.error());
  const std::string& id = captures.at("id");
  // The act decides between four outcomes, tested one by one below. The checks must cover the
  // three refusals before the last std::get, which throws on an alternative that was not handled.
  PostMessageOutcome outcome = co_await post_session_message(state, id, std::move(*body));
  if (std::holds_alternative<SessionDeleted>(outcome)) {
    co_return json_response_with_status(
        404, {{"error", "session_deleted"}, {"ok", false}, {"session_id", id}});
  }
  // `run_id` here names the run that holds the session, not one started for this message, which
  // was refused.
  if (auto* busy = std::get_if<SessionBusy>(&outcome)) {
    co_return json_response_with_status(
        409, {{"error", "session_busy"}, {"ok", false}, {"run_id", busy->run_id}});
  }
  if (auto* unstored = std::get_if<MessageNotStored>(&outcome)) {
    co_return json_failure(500, unstored->error);
  }
  const MessageAccepted& accepted = std::get<MessageAccepted>(outcome);
  // 202 rather than 200, because the message is stored but its run may still be going. Given as
  // `after_seq` to the events or stream route, `last_seq` leads to what comes after this point.
  co_return json_response_with_status(202, {{"last_seq", accepted.last_seq},
                                            {"ok", true},
                                            {"run_id", accepted.run_id},
                                            {"session_id", id}});
}

boost::asio::awaitable<http::Response> abort_session_route(const AppState& state, http::Request&,
                                                           const http::Captures& captures) {
  const std::string& id = captures.at("id");
  Result<AbortOutcome> aborted = co_await abort_session(state, id);
  if (!aborted) co_return json_failure(500, aborted.error().message());
  // `aborted` is fixed at true once the abort is stored, also for a session that was idle. Whether
  // something was stopped can be read from `cancelled_running` and `rejected_pending`.
  nlohmann::json body = {{"aborted", true},
                         {"cancelled_running", aborted->cancelled_running},
                         {"ok", true},
                         {"rejected_pending", aborted->rejected_pending},
                         {"session_id", id}};
  co_return json_ok(std::move(body));
}

boost::asio::awaitable<http::Response> post_tool_result_route(const AppState& state,
                                                              http::Request& request,
                                                              const http::Captures& captures) {
  http::Extracted<ToolResultBody> body = http::typed_body<ToolResultBody>(request);
  if (!body) co_return std::move(body.error());
  // Trimming serves this test alone: an id of blanks is refused, but " c1 " passes and is looked
  // up with its blanks.
  if (text::trim(body->tool_call_id).empty()) {
    co_return json_failure(400, "tool_call_id_required");
  }
  std::string tool_call_id = body->tool_call_id;
  // A host that sends no status is taken to report success, so a failed call must say so
  // explicitly.
  tools::ToolCallResult outcome{std::move(body->result),
                                body->status.value_or(records::ToolResultStatus::kOk)};
  HostResultDelivery delivery =
      co_await state.hosts->deliver(captures.at("id"), tool_call_id, std::move(outcome));
  nlohmann::json answer = {{"delivered", delivery.delivered},
                           {"ok", delivery.delivered},
                           {"tool_call_id", tool_call_id}};
  // The status follows `found` and both flags follow `delivered`. A call that was found but had
  // stopped listening is thus 200 with `ok` false, and clients have to check both.
  co_return json_response_with_status(delivery.found ? 200 : 404, answer);
}

boost::asio::awaitable<http::Response> get_session_events(const AppState& state,
                                                          http::Request& request,
                                                          const http::Captures& captures) {
  http::Extracted<std::optional<std::int64_t>> after_seq = http::query_i64(request, "after_seq");
  if (!after_seq) co_return std::move(after_seq.error());
  http::Extracted<std::optional<std::int64_t>> limit = list_limit(request);
  if (!limit) co_return std::move(limit.error());
  const std::string& id = captures.at("id");
  // The cursor is exclusive, so the default 0 starts with the event numbered 1.
  const std::int64_t after = after_seq->value_or(0);
  // Leaving out the limit chooses another form of answer, not a default page size: the result is
  // unbounded and has no `next_after_seq`.
  if (!*limit) {
    // Without a limit, every event after the cursor, as the route always
    // answered.
    auto load = [&id, after](const store::Store& store) {
      return store::load_session_events_after(store, id, after);
    };
    Result<std::vector<store::LoadedEvent>> loaded = co_await read_store(state, std::move(load));
    if (!loaded) co_return store_failure(loaded.error());
    // The rows loaded here are still to be parsed, which happens after the read and outside the
    // blocking pool. A page, by contrast, arrives with its events ready for the answer.
    co_return json_ok(
        {{"events", store::parsed_events(std::move(*loaded))}, {"ok", true}, {"session_id", id}});
  }
  // list_limit has put the value within 1 to 500, so the change to an unsigned type keeps it and a
  // page has room for at least one event.
  const auto page_size = static_cast<std::size_t>(**limit);
  auto load = [&id, after, page_size](const store::Store& store) {
    return store::load_session_event_page(store, id, after, page_size);
  };
  Result<store::SessionEventPage> page = co_await read_store(state, std::move(load));
  if (!page) co_return store_failure(page.error());
  nlohmann::json answer = {{"events", std::move(page->events)}, {"ok", true}, {"session_id", id}};
  // A missing key tells the client to stop. With events 1 to 5 and a limit of 2, the pages are 1
  // and 2 with cursor 2, 3 and 4 with cursor 4, then 5 without a cursor.
  if (page->next_after_seq) answer["next_after_seq"] = *page->next_after_seq;
  co_return json_ok(std::move(answer));
}

boost::asio::awaitable<http::Response> get_session_goals_route(const AppState& state,
                                                               http::Request&,
                                                               const http::Captures& captures) {
  const std::string& id = captures.at("id");
  auto load = [&id](const store::Store& store) { return store::load_session_goals(store, id); };
  Result<std::vector<store::GoalRow>> goals = co_await read_store(state, std::move(load));
  if (!goals) co_return store_failure(goals.error());
  nlohmann::json items = nlohmann::json::array();
  for (const store::GoalRow& goal : *goals) items.push_back(goal_value(goal));
  // The answer has no `session_id`, unlike those of the events and user message routes. `items`
  // starts as an array so that a session without goals gives [] and not null.
  co_return json_ok({{"items", std::move(items)}, {"ok", true}});
}

boost::asio::awaitable<http::Response> get_user_messages_route(const AppState& state,
                                                               http::Request&,
                                                               const http::Captures& captures) {
  const std::string& id = captures.at("id");
  auto load = [&id](const store::Store& store) { return store::load_session_messages(store, id); };
  Result<std::vector<store::MessageRow>> messages = co_await read_store(state, std::move(load));
  if (!messages) co_return store_failure(messages.error());
  nlohmann::json items = nlohmann::json::array();
  for (const store::MessageRow& row : *messages) {
    // The session's messages are loaded whatever their role and filtered here, so the cost grows
    // with the full history and the `seq` values sent can have gaps.
    if (row.role != "user") continue;
    // `content` is the stored column as text; it is not parsed on the way out.
    items.push_back({{"content", row.content_json}, {"seq", row.seq}, {"ts_ms", row.ts_ms}});
  }
  co_return json_ok({{"items", std::move(items)}, {"ok", true}, {"session_id", id}});
}

boost::asio::awaitable<http::Response> stream_session_events(const AppState& state,
                                                             http::Request& request,
                                                             const http::Captures& captures) {
  http::Extracted<std::optional<std::int64_t>> after_seq = http::query_i64(request, "after_seq");
  if (!after_seq) co_return std::move(after_seq.error());
  // An event-stream client that reconnects sends the id of the last event it saw in this header,
  // which lets it resume without a new query.
  std::int64_t cursor = stream_cursor(*after_seq, request.header("last-event-id"));
  SessionStreamInputs inputs = co_await open_session_stream(state, captures.at("id"), cursor);
  // The inputs are moved into the stream because they are local to this coroutine, while the
  // stream goes on after it has returned.
  co_return sse_response(session_stream(std::move(inputs)));
}

}  // namespace korvend::daemon
