// The session event bus: the one road every session event takes. Publishing
// stamps the event (`v`, `session_id`), stores a durable one with the next
// number of its session, and broadcasts it to the session's live streams.
// Deltas and ephemeral traces are broadcast only.
//
// Durable events of all sessions are numbered, stored and broadcast under
// `event_persist_lock`, held from before the numbers are chosen until the
// broadcast is done, so per session the stored order, the numbering and the
// broadcast order agree, and agree with the order of the publish calls.
// Events published while the lock is held queue up; the next holder stores
// them all in one transaction and broadcasts them in that order, and each
// publisher returns once its own event is committed and broadcast.
// Ephemeral events take no lock and may overtake a durable event that is
// still being stored. Lock order: event_persist_lock, then the store's
// connection lock (on the runtime's serial thread), and event_persist_lock,
// then session_channels.mu (a plain lock, never held across a suspension).
//
// Broadcast-only events wait, before they are sent, while the session's
// channel holds 1024 events a follower has not read, until that follower
// reads; the waits of one session add up to at most kFollowerPatience until
// a publish finds room at once again. Then the follower is given up on (it
// lags, and is waited for again once it reads), so a follower that stops
// reading or reads too slowly holds a run up for at most that long.
// Durable events never wait: they are sent under event_persist_lock.
//
// A session's channel (capacity 1024) exists only while someone follows it:
// entries without receivers are dropped on the next lookup, or right after a
// send that reached nobody; the store forgets the cached last event number of
// a session whose channel was dropped at its next store of events. What a
// channel carries is the event with its SSE frame, made once per event for
// all the session's streams. All functions may be called from any runtime
// thread; the AppState must outlive the awaits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/events/event_frame.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/session_events.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::daemon {

// How long broadcast-only events wait in all for a follower that has 1024
// events unread before that follower is given up on.
inline constexpr std::chrono::milliseconds kFollowerPatience{1000};

// True exactly for "text_delta", "reasoning_delta" and "tool_arguments_delta".
bool is_ephemeral_event_type(std::string_view type);

// True when the event is broadcast only: it has no string `type`, its type is
// ephemeral, or it is a "trace" whose data.ephemeral is the boolean true.
bool is_broadcast_only(const nlohmann::json& event);

// Stamps, stores (unless broadcast only) and broadcasts the event; returns it
// as broadcast: with `seq` when stored, without when ephemeral. An event the
// store refuses is not broadcast (a live follower sees only what a replay
// shows): the refusal is logged ("failed to persist session event") and
// returned.
boost::asio::awaitable<Result<nlohmann::json>> publish_session_event(const AppState& state,
                                                                     std::string session_id,
                                                                     nlohmann::json event);

// Whether a publish first lets the other tasks of its thread run: a
// producer publishing in a loop must, so that it cannot keep the streams
// that share its thread from reading what it sent. A caller that lets them
// run between its publishes itself, and holds what another task of its
// thread may wait for (its session's turn), publishes without yielding.
enum class FirstYield { kYield, kCallerYields };

// Publishes the events in order, as publish_session_event would one after
// the other, except that durable events following each other are stored in
// one transaction and broadcast together. Stops at the first group with a
// refused event (the refused events are not sent) and returns that refusal.
boost::asio::awaitable<Status> publish_session_events(const AppState& state, std::string session_id,
                                                      std::vector<nlohmann::json> events,
                                                      FirstYield first = FirstYield::kYield);

// Publishes the event as publish_session_event does; when the store refuses
// it, still sends it to the session's live followers, without `seq` (a
// replay will not show it): for an event that tells of a loss a follower
// must learn of even then. Returns the refusal.
boost::asio::awaitable<Status> publish_or_broadcast_session_event(const AppState& state,
                                                                  std::string session_id,
                                                                  nlohmann::json event);

// What publish_closing_session_events awaits between storing the events and
// broadcasting them; told whether they were stored.
using BeforeBroadcast = std::function<boost::asio::awaitable<void>(bool stored)>;

// Publishes the events that close a run (its errors and its `done`), after
// every durable event published before them: `decide` runs on the open
// store inside one transaction, makes the closing writes (the session's
// final status, the held calls it rejects) and returns the events, which
// are stored in the same transaction; then `before_broadcast` (the release
// of the run slot) is awaited, then the events are broadcast, all under
// event_persist_lock, so that a follower who reads them finds the run's
// record complete and the session free. A follower that connects between
// the commit and the broadcast reads them from the store and skips their
// live copies. A transaction that fails stores nothing of it and is tried
// once more; when that fails too, the failure is logged and returned, and `unstored` is sent to
// live followers instead (without `seq`), so that none waits for a run that has ended;
// `before_broadcast` runs whatever happens.
boost::asio::awaitable<Status> publish_closing_session_events(const AppState& state,
                                                              std::string session_id,
                                                              store::ClosingDecision decide,
                                                              BeforeBroadcast before_broadcast,
                                                              std::vector<nlohmann::json> unstored);

// The same for an act's one commit that stores events among its writes (a
// message's acceptance): `decide` makes the writes and returns the events,
// stored in its transaction, tried once; once it is stored the events are
// broadcast. A failure is returned and nothing is sent.
boost::asio::awaitable<Status> publish_committed_session_events(const AppState& state,
                                                                std::string session_id,
                                                                store::ClosingDecision decide);

// The session's sender, its channel created when missing; entries without
// receivers are dropped first.
EventFrameBroadcast session_event_sender(const AppState& state, std::string session_id);

// A receiver on the session's channel, subscribed while the channel map is
// locked, so no concurrent lookup can drop the entry between getting the
// sender and subscribing (which would leave the stream on a channel nobody
// publishes to).
EventFrameBroadcast::Receiver subscribe_session_events(const AppState& state,
                                                       std::string session_id);

// Drops the entry of every session that `drop` names, followed or not: with
// its sender gone, each live stream of the session ends once it has read
// what was sent.
void drop_session_channels(const AppState& state,
                           std::function<bool(const std::string& session_id)> drop);

// The text of an MCP progress notification: params.message when a string,
// else "P/T" or "P" from non-negative integer progress (and total, when not
// 0), else "working".
std::string mcp_progress_text(const nlohmann::json& message);

// The gap between two progress traces of one MCP tool call.
inline constexpr std::chrono::milliseconds kMcpProgressGap{250};

// The progress of one MCP tool call on its way to the session: its
// notifications become ephemeral traces "tool <name>: <text>", coalesced: at
// most one every kMcpProgressGap, each with the latest text, published from
// one short task at a time. Once the call is answered, finish() publishes at
// once the text still held back, so the last text received precedes the
// call's result, and ends the forwarding: notifications after it are
// ignored. Copies share one forwarding. The call operator (the MCP client's
// notification sink) must be called on a runtime thread (worker or
// blocking pool).
class McpProgressForward {
 public:
  void operator()(const nlohmann::json& message) const;
  boost::asio::awaitable<void> finish() const;
  // Ends the forwarding without a wait, dropping the text held back: for a
  // call whose run was cut short, whose coroutine may await nothing more.
  void abandon() const;

  struct Relay;

 private:
  friend McpProgressForward forward_mcp_progress(AppState state, std::string session_id,
                                                 std::string tool_name);
  explicit McpProgressForward(std::shared_ptr<Relay> relay) : relay_(std::move(relay)) {}
  std::shared_ptr<Relay> relay_;
};

McpProgressForward forward_mcp_progress(AppState state, std::string session_id,
                                        std::string tool_name);

}  // namespace korvend::daemon
