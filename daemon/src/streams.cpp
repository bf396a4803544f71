/*
 * Turns stored events and live broadcasts into the frames of server-sent event bodies, one frame
 * for each call of next(). A stream first sends what it already holds, if anything, then waits on
 * its receiver; an empty optional ends the body. A broadcast receiver that fell behind does not
 * end its stream: the client gets a frame with the number of missed items, and the next call reads
 * on. The position in a stream lives in plain members without a lock, so calls of next() must
 * follow one another.
 */
#include "daemon/src/streams.hpp"

#include <utility>
#include <variant>

#include "daemon/src/sse.hpp"

namespace korvend::daemon {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using JsonReceiver = Broadcast<nlohmann::json>::Receiver;

// Runs in a fixed order: the replay, then either the end of a session that already has a terminal
// status or the live events. A session with a terminal status never reaches the receiver.
class SessionStream final : public http::BodyStream {
 public:
  SessionStream(SessionStreamInputs inputs, Clock::duration keepalive)
      : in_(std::move(inputs)), keepalive_(keepalive) {}

  awaitable<std::optional<std::string>> next() override {
    if (replayed_ < in_.replay_first.size() + in_.replay_second.size()) {
      // One index runs over both lists: with 3 events in replay_first and 2 in replay_second, i =
      // 3 gives replay_second[0], and after i = 4 the replay is over.
      const std::size_t i = replayed_++;
      const nlohmann::json& event = i < in_.replay_first.size()
                                        ? in_.replay_first[i]
                                        : in_.replay_second[i - in_.replay_first.size()];
      co_return sse_frame_from_event(event);
    }
    if (in_.terminal_status) {
      // Set before the choice below, ended_ limits the body to one done event; with done_seen the
      // body ends without one.
      if (ended_) co_return std::nullopt;
      ended_ = true;
      if (in_.done_seen) co_return std::nullopt;
      // Meant for this client only: neither stored nor published.
      co_return sse_frame_from_event(done_event_value(in_.session_id, *in_.terminal_status));
    }
    // Kept across calls and moved on only when a keepalive goes out, so neither a sent event nor a
    // skipped one postpones it.
    if (!deadline_) deadline_ = Clock::now() + keepalive_;
    for (;;) {
      std::optional<Broadcast<nlohmann::json>::Item> item =
          co_await in_.receiver.recv_until(*deadline_);
      if (!item) {
        deadline_ = Clock::now() + keepalive_;
        co_return keepalive_frame();
      }
      if (auto* event = std::get_if<0>(&*item)) {
        std::optional<std::int64_t> seq = event_seq(*event);
        // With last_seq 7, a live event of seq 7 is dropped and one of seq 8 is sent. An event
        // without a seq cannot be compared and is sent.
        if (seq && *seq <= in_.last_seq) continue;  // replayed already
        co_return sse_frame_from_event(*event);
      }
      if (auto* lag = std::get_if<Lagged>(&*item)) {
        nlohmann::json error = {
            {"content", fmt::format("session stream lagged by {} events", lag->missed)},
            {"session_id", in_.session_id},
            {"status", "error"},
            {"type", "error"}};
        co_return sse_frame_from_event(error);
      }
      co_return std::nullopt;  // closed
    }
  }

 private:
  SessionStreamInputs in_;
  Clock::duration keepalive_;
  std::size_t replayed_ = 0;
  bool ended_ = false;
  std::optional<Clock::time_point> deadline_;
};

// Keeps no deadline, unlike the session and host streams: it waits in recv() for as long as
// nothing is published and sends no keepalive.
class DashboardStream final : public http::BodyStream {
 public:
  explicit DashboardStream(JsonReceiver receiver) : receiver_(std::move(receiver)) {}

  awaitable<std::optional<std::string>> next() override {
    // Sent before the first wait, so the client gets a frame even when nothing is published.
    if (!connected_) {
      connected_ = true;
      const nlohmann::json connected = {{"type", "connected"}};
      co_return sse_data_frame(connected);
    }
    Broadcast<nlohmann::json>::Item item = co_await receiver_.recv();
    if (auto* value = std::get_if<0>(&item)) co_return sse_data_frame(*value);
    if (auto* lag = std::get_if<Lagged>(&item)) {
      const nlohmann::json refresh = {{"missed", lag->missed}, {"type", "refresh"}};
      co_return sse_data_frame(refresh);
    }
    co_return std::nullopt;
  }

 private:
  JsonReceiver receiver_;
  bool connected_ = false;
};

class HostStream final : public http::BodyStream {
 public:
  HostStream(std::vector<HostToolCallLease> leases, JsonReceiver receiver,
             Clock::duration keepalive)
      : leases_(std::move(leases)), receiver_(std::move(receiver)), keepalive_(keepalive) {}

  awaitable<std::optional<std::string>> next() override {
    // The leases go out first, in their order and one a call; the receiver is not read until
    // sent_leases_ reaches their number.
    if (sent_leases_ < leases_.size()) {
      co_return sse_frame_from_event(host_tool_call_to_json(leases_[sent_leases_++]));
    }
    if (!deadline_) deadline_ = Clock::now() + keepalive_;
    std::optional<Broadcast<nlohmann::json>::Item> item = co_await receiver_.recv_until(*deadline_);
    if (!item) {
      deadline_ = Clock::now() + keepalive_;
      co_return keepalive_frame();
    }
    if (auto* value = std::get_if<0>(&*item)) co_return sse_frame_from_event(*value);
    if (auto* lag = std::get_if<Lagged>(&*item)) {
      nlohmann::json error = {
          {"content", fmt::format("host stream lagged by {} tool calls", lag->missed)},
          {"type", "error"},
          {"v", 1}};
      co_return sse_frame_from_event(error);
    }
    co_return std::nullopt;
  }

 private:
  std::vector<HostToolCallLease> leases_;
  JsonReceiver receiver_;
  Clock::duration keepalive_;
  std::size_t sent_leases_ = 0;
  std::optional<Clock::time_point> deadline_;
};

// Has no lag branch, as its queue is unbounded: recv() gives a value or nothing, and nothing ends
// the body.
class ResearchRunStream final : public http::BodyStream {
 public:
  explicit ResearchRunStream(UnboundedQueue<nlohmann::json>::Receiver queue)
      : queue_(std::move(queue)) {}

  awaitable<std::optional<std::string>> next() override {
    std::optional<nlohmann::json> value = co_await queue_.recv();
    if (!value) co_return std::nullopt;
    co_return sse_data_frame(*value);
  }

 private:
  UnboundedQueue<nlohmann::json>::Receiver queue_;
};

}  // namespace

std::shared_ptr<http::BodyStream> session_stream(SessionStreamInputs inputs,
                                                 Clock::duration keepalive) {
  return std::make_shared<SessionStream>(std::move(inputs), keepalive);
}

std::shared_ptr<http::BodyStream> dashboard_stream(JsonReceiver receiver) {
  return std::make_shared<DashboardStream>(std::move(receiver));
}

std::shared_ptr<http::BodyStream> host_stream(std::vector<HostToolCallLease> leases,
                                              JsonReceiver receiver, Clock::duration keepalive) {
  return std::make_shared<HostStream>(std::move(leases), std::move(receiver), keepalive);
}

std::shared_ptr<http::BodyStream> research_run_stream(
    UnboundedQueue<nlohmann::json>::Receiver queue) {
  return std::make_shared<ResearchRunStream>(std::move(queue));
}

}  // namespace korvend::daemon
