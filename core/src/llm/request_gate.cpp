#include "core/src/llm/request_gate.hpp"

#include <utility>

#include "base/src/async/within.hpp"

namespace korvend::llm {

namespace {

boost::asio::awaitable<bool> fired(CancelSignal signal) {
  co_await signal.cancelled();
  co_return true;
}

}  // namespace

RequestGate::Pass& RequestGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    leave();
    shared_ = std::move(other.shared_);
    round_ = std::move(other.round_);
  }
  return *this;
}

const CancelSignal& RequestGate::Pass::cut() const { return round_->cut; }

std::string RequestGate::Pass::reason() const {
  std::lock_guard lock(shared_->mu);
  return round_->reason;
}

void RequestGate::Pass::leave() {
  if (!shared_) return;
  std::optional<CancelSignal> emptied;
  {
    std::lock_guard lock(shared_->mu);
    if (--shared_->held == 0 && shared_->closed) emptied = shared_->emptied;
  }
  if (emptied) emptied->cancel();
  shared_.reset();
  round_.reset();
}

RequestGate::RequestGate() : shared_(std::make_shared<Shared>()) {}

std::expected<RequestGate::Pass, std::string> RequestGate::enter() const {
  std::lock_guard lock(shared_->mu);
  if (shared_->closed) return std::unexpected(*shared_->closed);
  ++shared_->held;
  return Pass(shared_, shared_->round);
}

void RequestGate::close(std::string reason) const {
  CancelSignal cut;
  std::optional<CancelSignal> emptied;
  {
    std::lock_guard lock(shared_->mu);
    // A closing of the closed gate keeps the waits for its passes.
    if (!shared_->closed) shared_->emptied = CancelSignal();
    shared_->closed = reason;
    shared_->round->reason = std::move(reason);
    cut = shared_->round->cut;
    if (shared_->held == 0) emptied = shared_->emptied;
  }
  // The signals wake their waiters outside the gate's lock.
  cut.cancel();
  if (emptied) emptied->cancel();
}

void RequestGate::open() const {
  CancelSignal emptied;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->closed) return;
    shared_->closed.reset();
    shared_->round = std::make_shared<Round>();
    emptied = shared_->emptied;
  }
  // Whoever waits for the passes of the closing is done waiting.
  emptied.cancel();
}

boost::asio::awaitable<bool> RequestGate::drained(std::chrono::steady_clock::duration limit) const {
  CancelSignal emptied;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->closed) co_return true;
    emptied = shared_->emptied;
  }
  std::optional<bool> done = co_await within(limit, fired(std::move(emptied)));
  co_return done.has_value();
}

}  // namespace korvend::llm
