#include "daemon/src/events/streams.hpp"

#include <functional>
#include <utility>
#include <variant>

#include "daemon/src/events/sse.hpp"

namespace korvend::daemon {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using JsonReceiver = Broadcast<nlohmann::json>::Receiver;
using JsonItem = Broadcast<nlohmann::json>::Item;

// Frames gathered into one chunk at most; a reader that fell far behind
// still gets its backlog in pieces of reasonable size.
constexpr std::size_t kMaxChunk = 256 * 1024;

// What one channel item becomes: a frame to send, nothing (dropped), or the
// end of the stream.
struct Framed {
  std::optional<std::string> frame;
  bool closed = false;
};

struct Batch {
  std::string chunk;
  bool closed = false;     // the channel closed after the chunk
  bool timed_out = false;  // nothing arrived before the deadline
};

// The frames of every item ready now, waiting (until `deadline`, when given)
// only while nothing has been gathered yet. Gathering what is ready into one
// chunk spares the reader a wake-up and the connection a write per event.
// Waiting happens only with an empty batch, so a cancelled call loses
// nothing.
awaitable<Batch> next_batch(const JsonReceiver& receiver, std::optional<Clock::time_point> deadline,
                            const std::function<Framed(JsonItem&)>& frame_of) {
  Batch batch;
  while (batch.chunk.size() < kMaxChunk) {
    std::optional<JsonItem> item = receiver.try_recv();
    if (!item) {
      if (!batch.chunk.empty()) break;
      if (deadline) {
        item = co_await receiver.recv_until(*deadline);
        if (!item) {
          batch.timed_out = true;
          break;
        }
      } else {
        item = co_await receiver.recv();
      }
    }
    Framed framed = frame_of(*item);
    if (framed.closed) {
      batch.closed = true;
      break;
    }
    if (framed.frame) batch.chunk += *framed.frame;
  }
  co_return batch;
}

// A stream that follows a channel live after sending what it starts with.
// `frame_of` turns each item into a frame (lag reports included);
// `keepalive` (when set) sends a comment after that long without a
// keep-alive, whatever else was sent.
class LiveStream : public http::BodyStream {
 protected:
  LiveStream(JsonReceiver receiver, std::optional<Clock::duration> keepalive)
      : receiver_(std::move(receiver)), keepalive_(keepalive) {}

  awaitable<std::optional<std::string>> follow() {
    if (closed_) co_return std::nullopt;
    if (keepalive_ && !deadline_) deadline_ = Clock::now() + *keepalive_;
    const std::function<Framed(JsonItem&)> frame_of = [this](JsonItem& item) {
      return frame(item);
    };
    for (;;) {
      Batch batch = co_await next_batch(receiver_, deadline_, frame_of);
      if (batch.timed_out) {
        deadline_ = Clock::now() + *keepalive_;
        co_return keepalive_frame();
      }
      closed_ = batch.closed;
      if (!batch.chunk.empty()) co_return std::move(batch.chunk);
      if (closed_) co_return std::nullopt;
      // Everything ready was dropped: wait again.
    }
  }

  virtual Framed frame(JsonItem& item) = 0;

 private:
  JsonReceiver receiver_;
  std::optional<Clock::duration> keepalive_;
  std::optional<Clock::time_point> deadline_;
  bool closed_ = false;
};

class SessionStream final : public LiveStream {
 public:
  SessionStream(SessionStreamInputs inputs, Clock::duration keepalive)
      : LiveStream(std::move(inputs.receiver), keepalive), in_(std::move(inputs)) {}

  awaitable<std::optional<std::string>> next() override {
    if (replayed_ < in_.replay_first.size() + in_.replay_second.size()) {
      const std::size_t i = replayed_++;
      const nlohmann::json& event = i < in_.replay_first.size()
                                        ? in_.replay_first[i]
                                        : in_.replay_second[i - in_.replay_first.size()];
      co_return sse_frame_from_event(event);
    }
    if (in_.terminal_status) {
      if (ended_) co_return std::nullopt;
      ended_ = true;
      if (in_.done_seen) co_return std::nullopt;
      // Meant for this client only: neither stored nor published.
      co_return sse_frame_from_event(done_event_value(in_.session_id, *in_.terminal_status));
    }
    co_return co_await follow();
  }

 private:
  Framed frame(JsonItem& item) override {
    if (auto* event = std::get_if<0>(&item)) {
      std::optional<std::int64_t> seq = event_seq(*event);
      if (seq && *seq <= in_.last_seq) return {};  // replayed already
      return {sse_frame_from_event(*event)};
    }
    if (auto* lag = std::get_if<Lagged>(&item)) {
      nlohmann::json error = {
          {"content", fmt::format("session stream lagged by {} events", lag->missed)},
          {"session_id", in_.session_id},
          {"status", "error"},
          {"type", "error"}};
      return {sse_frame_from_event(error)};
    }
    return {std::nullopt, true};
  }

  SessionStreamInputs in_;  // its receiver moved to the base
  std::size_t replayed_ = 0;
  bool ended_ = false;
};

class DashboardStream final : public LiveStream {
 public:
  explicit DashboardStream(JsonReceiver receiver) : LiveStream(std::move(receiver), std::nullopt) {}

  awaitable<std::optional<std::string>> next() override {
    if (!connected_) {
      connected_ = true;
      const nlohmann::json connected = {{"type", "connected"}};
      co_return sse_data_frame(connected);
    }
    co_return co_await follow();
  }

 private:
  Framed frame(JsonItem& item) override {
    if (auto* value = std::get_if<0>(&item)) return {sse_data_frame(*value)};
    if (auto* lag = std::get_if<Lagged>(&item)) {
      return {sse_data_frame({{"missed", lag->missed}, {"type", "refresh"}})};
    }
    return {std::nullopt, true};
  }

  bool connected_ = false;
};

class HostStream final : public LiveStream {
 public:
  HostStream(std::vector<HostToolCallLease> leases, JsonReceiver receiver,
             Clock::duration keepalive)
      : LiveStream(std::move(receiver), keepalive), leases_(std::move(leases)) {}

  awaitable<std::optional<std::string>> next() override {
    if (sent_leases_ < leases_.size()) {
      co_return sse_frame_from_event(host_tool_call_to_json(leases_[sent_leases_++]));
    }
    co_return co_await follow();
  }

 private:
  Framed frame(JsonItem& item) override {
    if (auto* value = std::get_if<0>(&item)) return {sse_frame_from_event(*value)};
    if (auto* lag = std::get_if<Lagged>(&item)) {
      nlohmann::json error = {
          {"content", fmt::format("host stream lagged by {} tool calls", lag->missed)},
          {"type", "error"},
          {"v", 1}};
      return {sse_frame_from_event(error)};
    }
    return {std::nullopt, true};
  }

  std::vector<HostToolCallLease> leases_;
  std::size_t sent_leases_ = 0;
};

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
