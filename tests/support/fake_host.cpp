/*
 * Plays a client host against a running daemon. The constructor registers it; follow() starts a
 * thread that reads the host's event stream and queues the tool calls it finds, and next_call()
 * takes them from that queue. One mutex guards the queue and the answered flag, and one condition
 * variable signals changes to both.
 */
#include "tests/support/fake_host.hpp"

#include <gtest/gtest.h>

#include "tests/support/sse_client.hpp"

namespace korvend::testing {

namespace {

constexpr std::chrono::seconds kAnswerWait{10};
// A followed stream lives at most this long.
constexpr std::chrono::minutes kStreamLife{5};

}  // namespace

FakeHost::FakeHost(const DaemonProcess& daemon, std::string host_id,
                   std::vector<std::string> capabilities)
    : daemon_(daemon),
      id_(std::move(host_id)),
      registration_(
          {{"host_id", id_}, {"device_label", "test desk"}, {"capabilities", capabilities}}) {
  HttpResult registered = register_again();
  EXPECT_EQ(registered.status, 200) << registered.body;
}

HttpResult FakeHost::register_again() const {
  return daemon_.api_call("POST", "/api/hosts/register", registration_.dump());
}

FakeHost::~FakeHost() {
  // Set before the join: the stream thread ends only once sse_follow returns, and both this flag
  // and the callback's result tell it to stop.
  stop_ = true;
  if (stream_.joinable()) stream_.join();
}

void FakeHost::follow() {
  stream_ = std::thread([this] { run_stream(); });
  std::unique_lock lock(mu_);
  // answered_ also turns true when the stream ends, so a stream that closes at once ends this wait
  // without a failure.
  if (!changed_.wait_for(lock, kAnswerWait, [this] { return answered_; })) {
    ADD_FAILURE() << "host stream of " << id_ << " did not answer";
  }
}

void FakeHost::run_stream() {
  // Kept across callbacks, so a frame already handled is not queued again.
  std::size_t seen = 0;
  auto on_frames = [this, &seen](const std::vector<SseFrame>& frames) {
    std::lock_guard lock(mu_);
    answered_ = true;
    for (; seen < frames.size(); ++seen) {
      if (!frames[seen].data) continue;
      // Text that is not JSON parses to a discarded value instead of throwing, and is_object()
      // then skips it.
      nlohmann::json event = nlohmann::json::parse(*frames[seen].data, nullptr, false);
      if (event.is_object() && event.value("type", "") == "tool_call") {
        calls_.push_back(std::move(event));
      }
    }
    changed_.notify_all();
    return stop_.load();
  };
  sse_follow(daemon_.base_url() + "/api/hosts/" + id_ + "/stream", {daemon_.auth_header()},
             on_frames, stop_, kStreamLife);
  std::lock_guard lock(mu_);
  answered_ = true;
  changed_.notify_all();
}

nlohmann::json FakeHost::next_call(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, wait, [this] { return !calls_.empty(); })) return nullptr;
  nlohmann::json call = std::move(calls_.front());
  calls_.pop_front();
  return call;
}

HttpResult FakeHost::poll() const {
  return daemon_.api_call("GET", "/api/hosts/" + id_ + "/tool_calls");
}

HttpResult FakeHost::push_snapshot(const nlohmann::json& snapshot) const {
  return daemon_.api_call("POST", "/api/hosts/" + id_ + "/workspace_snapshot", snapshot.dump());
}

HttpResult FakeHost::post_result(const std::string& session, const nlohmann::json& body) const {
  return daemon_.api_call("POST", "/api/sessions/" + session + "/tool_result", body.dump());
}

}  // namespace korvend::testing
