// RequestGate: what every request of a model client passes right before it
// leaves. It carries the token counter the daemon sizes model requests with
// (the agent setting `token_counter`): the send path refuses a request
// larger than the window of the profile that sends it before it enters
// (transport.hpp, request_fits_window). While the gate is open a request
// enters and holds a pass for as long as its transfer lasts. Closing the
// gate refuses every later request with the closer's reason and fires the
// `cut` signal of every pass held, so that their transfers stop and their
// answers go unused; the closer may then wait until each of them has let
// go. The gate opens and closes any number of times.
//
// The daemon builds every model client with its one gate and closes it when
// the kill switch is armed, before the arming is answered: a request that
// entered earlier is cut, and none enters after it.
//
// Thread-safety: every member may be called from any thread, and a pass may
// go on any thread. A pass keeps what it needs of the gate alive. A
// request's transfer runs on its caller's executor (Pass::run_until_cut).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/src/async/cancel_signal.hpp"
#include "core/src/tokens/token_counter.hpp"

namespace korvend::llm {

class RequestGate {
  struct Shared;
  struct Round;

 public:
  // One request's hold on the open gate, from its entry to the end of its
  // transfer.
  class Pass {
   public:
    Pass(Pass&& other) noexcept = default;
    Pass& operator=(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { leave(); }

    // Fires when the gate closes after the request entered.
    const CancelSignal& cut() const;
    // Why the gate closed once `cut` fired: the closer's reason.
    std::string reason() const;

    // Runs `transfer` until it ends, on the caller's executor, which one
    // thread must run. The gate's closing while it runs cancels it through
    // Asio's cancellation, as the caller's own cancellation does; a gate
    // closed already cancels it as it starts. Throws what the transfer
    // throws, and Asio's operation_aborted for a caller cancelled before.
    // Costs one spawned task and no second one beside it waiting for `cut`.
    boost::asio::awaitable<void> run_until_cut(boost::asio::awaitable<void> transfer);

   private:
    friend class RequestGate;
    Pass(std::shared_ptr<Shared> shared, std::shared_ptr<Round> round, std::uint64_t id)
        : shared_(std::move(shared)), round_(std::move(round)), id_(id) {}
    void leave();
    // Calls `hook` once, on the closing thread, when the gate closes while
    // the pass is held (at once when it has closed since the pass was
    // taken). It may still run just after the pass went, when the closing
    // took it first.
    void on_cut(std::function<void()> hook);

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Round> round_;
    std::uint64_t id_ = 0;
  };

  // Requests are sized with `counter`; null: with the default counter
  // (cl100k_base).
  explicit RequestGate(std::shared_ptr<const core::TokenCounter> counter = nullptr);

  // The counter requests that pass the gate are sized with.
  const core::TokenCounter& counter() const { return *counter_; }

  // A pass while the gate is open, else the reason it was closed with.
  std::expected<Pass, std::string> enter() const;

  // Closes the gate (or, closed already, replaces its reason) and cuts every
  // request holding a pass.
  void close(std::string reason) const;

  // Opens the gate; requests enter again. Nothing when it is open.
  void open() const;

  // Waits, at most `limit`, until no pass taken before the gate's last
  // closing is held any more, and returns how many still are: 0 once none
  // is (at once when the gate is open, or opens meanwhile), else the passes
  // whose transfers had not stopped when the time ran out.
  boost::asio::awaitable<std::size_t> held_after(std::chrono::steady_clock::duration limit) const;

 private:
  // The requests of one opening of the gate share its cut signal.
  struct Round {
    CancelSignal cut;
    std::string reason;  // set under Shared::mu before `cut` fires
    // Guarded by Shared::mu: whether the closing took the hooks, and the
    // hooks of the passes held (Pass::on_cut) by their passes' numbers.
    bool closed = false;
    std::map<std::uint64_t, std::function<void()>> on_cut;
  };
  struct Shared {
    std::mutex mu;
    std::optional<std::string> closed;  // the reason while closed
    std::shared_ptr<Round> round = std::make_shared<Round>();
    std::size_t held = 0;      // passes not yet gone
    std::uint64_t passes = 0;  // passes ever taken: the next pass's number
    // Fires once `held` is 0 after the last closing; replaced at each one.
    CancelSignal emptied;
  };

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const core::TokenCounter> counter_;
};

}  // namespace korvend::llm
