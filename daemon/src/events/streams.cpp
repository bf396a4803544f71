#include "daemon/src/events/streams.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/src/events/sse.hpp"

namespace korvend::daemon {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using JsonReceiver = Broadcast<nlohmann::json>::Receiver;

// Frames gathered into one chunk at most; a reader that fell far behind
// still gets its backlog in pieces of reasonable size.
constexpr std::size_t kMaxChunk = 256 * 1024;
// Items taken from the channel per look while gathering a chunk.
constexpr std::size_t kItemsPerLook = 64;

// What one channel item becomes: a frame to send, nothing (dropped), or the
// end of the stream. A frame the item itself holds (a shared event's) is
// pointed to, valid while the item lives, rather than copied.
struct Framed {
  std::optional<std::string> frame;
  bool closed = false;
  const std::string* held = nullptr;
};

// A stream's keep-alive clock: one timer for the stream's whole life, re-armed
// each time it fires. Firing marks a keep-alive due and wakes the stream's
// pending wait on its channel, so waiting for the next event needs no timer
// of its own. Shared with the timer's handler, which holds it weakly: the
// stream going away cancels the timer and the handler then does nothing.
template <class T>
class KeepAliveClock : public std::enable_shared_from_this<KeepAliveClock<T>> {
 public:
  KeepAliveClock(boost::asio::any_io_executor executor, Clock::duration interval,
                 typename Broadcast<T>::Waker waker)
      : timer_(std::move(executor)), interval_(interval), waker_(std::move(waker)) {}

  void start() { arm(); }
  // True once when a keep-alive is due.
  bool take_due() { return due_.exchange(false, std::memory_order_acq_rel); }

 private:
  void arm() {
    timer_.expires_after(interval_);
    timer_.async_wait([weak = this->weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      std::shared_ptr<KeepAliveClock> self = weak.lock();
      if (!self) return;
      self->due_.store(true, std::memory_order_release);
      self->waker_.wake();
      self->arm();
    });
  }

  boost::asio::steady_timer timer_;
  Clock::duration interval_;
  typename Broadcast<T>::Waker waker_;
  std::atomic<bool> due_{false};
};

// A stream that follows a channel live after sending what it starts with.
// frame() turns each item into a frame (lag reports included); with a
// keep-alive interval, a comment goes out every interval, whatever else was
// sent.
template <class T>
class LiveStream : public http::BodyStream {
 protected:
  using Receiver = typename Broadcast<T>::Receiver;
  using Item = typename Broadcast<T>::Item;

  LiveStream(Receiver receiver, std::optional<Clock::duration> keepalive)
      : receiver_(std::move(receiver)), keepalive_(keepalive) {}

  awaitable<std::optional<std::string>> follow() {
    if (closed_) co_return std::nullopt;
    if (keepalive_ && !clock_) {
      clock_ = std::make_shared<KeepAliveClock<T>>(co_await boost::asio::this_coro::executor,
                                                   *keepalive_, receiver_.waker());
      clock_->start();
    }
    for (;;) {
      if (clock_ && clock_->take_due()) co_return keepalive_frame();
      Batch batch = co_await next_batch();
      closed_ = batch.closed;
      if (!batch.chunk.empty()) co_return std::move(batch.chunk);
      if (closed_) co_return std::nullopt;
      // Woken for a keep-alive, or everything ready was dropped: look again.
    }
  }

  virtual Framed frame(Item& item) = 0;

 private:
  struct Batch {
    std::string chunk;
    bool closed = false;  // the channel closed after the chunk
  };

  // The frames of every item ready now, waiting (until the keep-alive clock
  // wakes it, when there is one) only while nothing has been gathered yet.
  // Gathering what is ready into one chunk spares the reader a wake-up and
  // the connection a write per event. Waiting happens only with an empty
  // batch, so a cancelled call loses nothing.
  awaitable<Batch> next_batch() {
    Batch batch;
    std::vector<Item> ready;
    while (batch.chunk.size() < kMaxChunk) {
      ready.clear();
      if (receiver_.try_recv_many(ready, kItemsPerLook) == 0) {
        if (!batch.chunk.empty()) break;
        if (clock_) {
          std::optional<Item> item = co_await receiver_.recv_or_woken();
          if (!item) break;
          ready.push_back(std::move(*item));
        } else {
          ready.push_back(co_await receiver_.recv());
        }
      }
      for (Item& item : ready) {
        Framed framed = frame(item);
        if (framed.closed) {
          batch.closed = true;
          co_return batch;
        }
        if (framed.held != nullptr) {
          batch.chunk += *framed.held;
        } else if (framed.frame) {
          batch.chunk += *framed.frame;
        }
      }
    }
    co_return batch;
  }

  Receiver receiver_;
  std::optional<Clock::duration> keepalive_;
  std::shared_ptr<KeepAliveClock<T>> clock_;
  bool closed_ = false;
};

class SessionStream final : public LiveStream<SharedEventFrame> {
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
  Framed frame(Item& item) override {
    if (auto* shared = std::get_if<0>(&item)) {
      const EventFrame& event = **shared;
      if (event.seq() && *event.seq() <= in_.last_seq) return {};  // replayed already
      return {std::nullopt, false, &event.frame()};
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

class DashboardStream final : public LiveStream<nlohmann::json> {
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
  Framed frame(Item& item) override {
    if (auto* value = std::get_if<0>(&item)) return {sse_data_frame(*value)};
    if (auto* lag = std::get_if<Lagged>(&item)) {
      return {sse_data_frame({{"missed", lag->missed}, {"type", "refresh"}})};
    }
    return {std::nullopt, true};
  }

  bool connected_ = false;
};

class HostStream final : public LiveStream<nlohmann::json> {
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
  Framed frame(Item& item) override {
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

class ResearchRunStream final : public LiveStream<nlohmann::json> {
 public:
  explicit ResearchRunStream(JsonReceiver receiver)
      : LiveStream(std::move(receiver), std::nullopt) {}

  awaitable<std::optional<std::string>> next() override { co_return co_await follow(); }

 private:
  Framed frame(Item& item) override {
    if (auto* value = std::get_if<0>(&item)) return {sse_data_frame(*value)};
    if (auto* lag = std::get_if<Lagged>(&item)) {
      return {sse_data_frame(
          {{"content", fmt::format("research stream lagged by {} messages", lag->missed)},
           {"type", "error"}})};
    }
    return {std::nullopt, true};
  }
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

std::shared_ptr<http::BodyStream> research_run_stream(JsonReceiver receiver) {
  return std::make_shared<ResearchRunStream>(std::move(receiver));
}

}  // namespace korvend::daemon
