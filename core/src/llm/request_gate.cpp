#include "core/src/llm/request_gate.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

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
    id_ = other.id_;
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
    round_->on_cut.erase(id_);
    if (--shared_->held == 0 && shared_->closed) emptied = shared_->emptied;
  }
  if (emptied) emptied->cancel();
  shared_.reset();
  round_.reset();
}

void RequestGate::Pass::on_cut(std::function<void()> hook) {
  {
    std::lock_guard lock(shared_->mu);
    if (!round_->closed) {
      round_->on_cut[id_] = std::move(hook);
      return;
    }
  }
  hook();
}

boost::asio::awaitable<void> RequestGate::Pass::run_until_cut(
    boost::asio::awaitable<void> transfer) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  // Emitted on the executor only, as Asio wants. The transfer is spawned
  // with the signal's slot; the caller's cancellation goes through the
  // signal too.
  auto cut = std::make_shared<asio::cancellation_signal>();
  on_cut([executor, cut] {
    asio::post(executor, [cut] { cut->emit(asio::cancellation_type::terminal); });
  });
  asio::cancellation_slot caller = (co_await asio::this_coro::cancellation_state).slot();
  if (caller.is_connected()) {
    caller.assign([cut](asio::cancellation_type type) { cut->emit(type); });
  }
  struct Unhook {
    asio::cancellation_slot& slot;
    ~Unhook() {
      if (slot.is_connected()) slot.clear();
    }
  } unhook{caller};
  co_await asio::co_spawn(executor, std::move(transfer),
                          asio::bind_cancellation_slot(cut->slot(), asio::use_awaitable));
}

RequestGate::RequestGate(std::shared_ptr<const core::TokenCounter> counter)
    : shared_(std::make_shared<Shared>()),
      counter_(counter ? std::move(counter)
                       : core::make_token_counter(core::kCl100kBaseCounterName)) {}

std::expected<RequestGate::Pass, std::string> RequestGate::enter() const {
  std::lock_guard lock(shared_->mu);
  if (shared_->closed) return std::unexpected(*shared_->closed);
  ++shared_->held;
  return Pass(shared_, shared_->round, shared_->passes++);
}

void RequestGate::close(std::string reason) const {
  CancelSignal cut;
  std::optional<CancelSignal> emptied;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(shared_->mu);
    // A closing of the closed gate keeps the waits for its passes.
    if (!shared_->closed) shared_->emptied = CancelSignal();
    shared_->closed = reason;
    shared_->round->reason = std::move(reason);
    shared_->round->closed = true;
    for (auto& [id, hook] : shared_->round->on_cut) hooks.push_back(std::move(hook));
    shared_->round->on_cut.clear();
    cut = shared_->round->cut;
    if (shared_->held == 0) emptied = shared_->emptied;
  }
  // The signals wake their waiters, and the hooks cut the transfers,
  // outside the gate's lock.
  cut.cancel();
  for (const std::function<void()>& hook : hooks) hook();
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

boost::asio::awaitable<std::size_t> RequestGate::held_after(
    std::chrono::steady_clock::duration limit) const {
  CancelSignal emptied;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->closed) co_return 0;
    emptied = shared_->emptied;
  }
  std::optional<bool> done = co_await within(limit, fired(std::move(emptied)));
  if (done) co_return 0;
  // No pass is taken while the gate stays closed: those held are the cut
  // ones. Opened meanwhile, the closing's wait is over.
  std::lock_guard lock(shared_->mu);
  co_return shared_->closed ? shared_->held : 0;
}

}  // namespace korvend::llm
