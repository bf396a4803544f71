// Broadcast<T>: a bounded multi-producer, multi-consumer channel in which
// every receiver sees every value sent while it exists.
//
// A Broadcast object is a sending handle; copies are further senders of the
// same channel and are cheap (a shared pointer and a counter). The channel
// keeps the last `capacity` values (capacity rounded up to a power of two).
// send() never waits: it stores the value for every receiver existing at that
// moment and returns how many there are. With no receiver it returns 0 and
// drops the value (nobody could ever read it).
//
// A Receiver (from subscribe()) starts with the next value sent. recv()
// yields, in order:
//   - the next value (a copy; the last receiver to read a value gets it moved),
//   - Lagged{n} when the receiver fell more than `capacity` values behind:
//     the n oldest values it had not read were overwritten; it goes on with
//     the oldest value still kept,
//   - Closed once every sender is gone and the receiver has read everything
//     still kept for it (or after the Receiver was destroyed).
// A value is freed as soon as every receiver it was stored for has read it or
// been destroyed.
//
// Thread-safety: all members may be called from any thread. A Receiver may be
// destroyed at any time, also while a recv() on it is suspended on another
// thread: that recv() then returns Closed. A suspended recv() is cancellable
// (it can lose a `||` race against a timer or a socket read) and then leaves
// the channel untouched: the next recv() yields the value it would have had.
// Note that Asio's `||` flattens variants: `co_await (rx.recv() || timer)`
// gives std::variant<T, Lagged, Closed, std::monostate>.
//
// A sender that would rather wait than overwrite a value some receiver has
// not read yet asks has_room() and waits with wait_for_room(patience): a
// receiver that reads frees room as it goes. The patience is one budget for
// all the waits while the receivers stay behind, refilled only when a sender
// finds room without waiting: a receiver that reads nothing, or reads too
// slowly, holds the senders up for at most that long in all, is then given
// up on, and senders stop waiting for it (has_room() holds) until it reads
// again (it then gets Lagged) or goes away. send() itself never waits.
//
// A sender of several values in a row may hold the wake-ups back
// (send(value, held)) and hand them over together (HeldWakeups): each
// waiting receiver's thread is then resumed once for all of them, and reads
// them all at once, instead of waking for the first value and again for
// each next one (and, when the scheduler runs it on the sender's CPU,
// breaking into the sends each time).
//
// A receiver's Waker (from waker()) lets a timer of its own interrupt the
// receiver's recv_or_woken() without racing it against the timer on every
// wait: a stream arms one timer for its keep-alives instead of one per wait.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/async/wait_queue.hpp"

namespace korvend {

// The receiver fell behind and `missed` values were lost to it.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

// Every sender is gone and nothing is left to read.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

template <class T>
class Broadcast {
  struct Shared;
  struct Cursor;

 public:
  using Item = std::variant<T, Lagged, Closed>;

  class Receiver;

  // The wake-ups of sends made with it, handed to the receivers' threads when
  // it is destroyed or release() is called. Move-only; any thread, but not
  // while the sender holds a lock its receivers take.
  class HeldWakeups {
   public:
    HeldWakeups() = default;
    void release() { wakeups_.post(); }

   private:
    friend class Broadcast;
    async_internal::Wakeups wakeups_;
  };

  // Interrupts its receiver's recv_or_woken(): the pending call, or else the
  // next one, returns nothing. Holds the receiver weakly; waking a receiver
  // that is gone does nothing. Copyable; any thread.
  class Waker {
   public:
    Waker() = default;
    void wake() const;

   private:
    friend class Receiver;
    explicit Waker(std::weak_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}
    std::weak_ptr<Cursor> cursor_;
  };

  class Receiver {
   public:
    // An empty receiver: recv() yields Closed.
    Receiver() = default;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        cursor_ = std::move(other.cursor_);
      }
      return *this;
    }
    ~Receiver() { release(); }

    // Waits for the next item. Does not refer to this Receiver once called,
    // so the Receiver may go away while the returned awaitable is pending.
    boost::asio::awaitable<Item> recv() const { return recv_on(cursor_); }
    // As recv(), or nothing once `deadline` has passed with no item ready.
    boost::asio::awaitable<std::optional<Item>> recv_until(
        std::chrono::steady_clock::time_point deadline) const {
      return recv_until_on(cursor_, deadline);
    }
    // As recv(), or nothing once the receiver's Waker was used. A ready item
    // wins over a wake-up, which then stays for the next call.
    boost::asio::awaitable<std::optional<Item>> recv_or_woken() const {
      return recv_or_woken_on(cursor_);
    }
    // The next item if one is ready, without waiting.
    std::optional<Item> try_recv() const;
    // The items ready now, up to `max`, appended to `out` in order, taken
    // under one hold of the channel's mutex (a receiver that fell behind
    // catches up without taking it per item); stops after Closed. Returns
    // how many were appended.
    std::size_t try_recv_many(std::vector<Item>& out, std::size_t max) const;
    Waker waker() const { return Waker(cursor_); }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}
    static boost::asio::awaitable<Item> recv_on(std::shared_ptr<Cursor> cursor);
    static boost::asio::awaitable<std::optional<Item>> recv_until_on(
        std::shared_ptr<Cursor> cursor, std::chrono::steady_clock::time_point deadline);
    static boost::asio::awaitable<std::optional<Item>> recv_or_woken_on(
        std::shared_ptr<Cursor> cursor);
    void release();

    std::shared_ptr<Cursor> cursor_;
  };

  // A channel keeping `capacity` values (rounded up to a power of two);
  // a capacity of 0 or above 2^30 is a programming error and aborts.
  explicit Broadcast(std::size_t capacity);
  Broadcast(const Broadcast& other);
  Broadcast(Broadcast&& other) noexcept = default;
  Broadcast& operator=(Broadcast other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Broadcast();

  std::size_t send(T value) const;
  // As send(), the receivers it wakes resumed only once `held` is released.
  std::size_t send(T value, HeldWakeups& held) const;
  // True when a value sent now would overwrite none that a receiver still
  // has to read, or when senders gave up on such a receiver (see
  // wait_for_room()). Room found while no receiver is given up on refills
  // the senders' patience.
  bool has_room() const;
  // Waits until has_room() holds, for at most what is left of `patience`
  // since the patience was last refilled. When it runs out, gives up on the
  // receivers that still hold the oldest value: has_room() then holds until
  // a receiver reads past the values it lost or goes away. May be cancelled.
  boost::asio::awaitable<void> wait_for_room(std::chrono::steady_clock::duration patience) const;
  Receiver subscribe() const;
  std::size_t receiver_count() const;
  std::size_t capacity() const { return shared_ ? shared_->ring.size() : 0; }

 private:
  struct Slot {
    // Receivers that still have to read this value.
    std::size_t rem = 0;
    // Shared so that readers copy it after releasing the channel's mutex.
    std::shared_ptr<T> value;
  };

  // What poll() takes under the channel's mutex; made an Item (the value
  // copied, or moved by its last holder) after the mutex is released.
  using Polled = std::variant<std::shared_ptr<T>, Lagged, Closed>;

  struct Shared {
    explicit Shared(std::size_t capacity) : ring(capacity) {}
    std::mutex mu;
    std::vector<Slot> ring;
    std::uint64_t tail = 0;  // position of the next value sent
    // Changed under `mu`; receiver_count() reads it without.
    std::atomic<std::size_t> receivers{0};
    std::size_t senders = 1;
    async_internal::WaitQueue waiters;
    // Copies of `tail` and of `senders == 0`, written under `mu` and read
    // without it: a receiver that finds nothing new by them skips the mutex
    // (see nothing_new()).
    std::atomic<std::uint64_t> published{0};
    std::atomic<bool> closed{false};
    // Senders waiting for room (wait_for_room), woken when a receiver reads
    // or lets go of the value the next send would overwrite.
    async_internal::WaitQueue room_waiters;
    bool room_wanted = false;  // someone waits in room_waiters
    // A wait for room ran out: no sender waits again until a receiver reads
    // past what it lost, or one goes away.
    bool gave_up_waiting = false;
    // Time senders have waited for room since one last found room at once.
    std::chrono::steady_clock::duration waited{0};

    // The value the next send would overwrite is read by every receiver.
    bool room() const { return gave_up_waiting || ring[tail & (ring.size() - 1)].rem == 0; }
    // After `slot` lost a reader: wakes the senders waiting for room once
    // the slot the next send overwrites is free.
    void note_read(const Slot& slot) {
      if (room_wanted && slot.rem == 0 && &slot == &ring[tail & (ring.size() - 1)]) {
        room_wanted = false;
        room_waiters.wake_all();
      }
    }

    std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }
    Slot& slot(std::uint64_t pos) { return ring[pos & (ring.size() - 1)]; }
  };

  // A receiver's position; shared with its pending recv() calls. Guarded by
  // the channel's mutex; `next` is also read without it (nothing_new()).
  struct Cursor {
    std::shared_ptr<Shared> shared;
    std::atomic<std::uint64_t> next{0};
    bool dropped = false;
    bool woken = false;  // set by its Waker, cleared by recv_or_woken()
  };

  static constexpr std::size_t kMaxCapacity = std::size_t{1} << 30;
  // Times send() tries the channel's mutex before blocking on it.
  static constexpr int kSendLockTries = 128;

  // The channel's mutex for send(), tried for a moment before blocking: many
  // receivers hold it for a few instructions each, and a sender put to
  // sleep behind them (and woken again) waits far longer than they hold it.
  static std::unique_lock<std::mutex> lock_for_send(std::mutex& mu) {
    std::unique_lock lock(mu, std::try_to_lock);
    for (int i = 1; !lock.owns_lock() && i < kSendLockTries; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      (void)lock.try_lock();
    }
    if (!lock.owns_lock()) lock.lock();
    return lock;
  }

  // The next item for `cursor`, or nothing yet. Channel mutex held.
  static std::optional<Polled> poll(Shared& shared, Cursor& cursor);
  // True when poll() would surely find nothing for `cursor`: no value sent
  // since its position and a sender left. Without the channel mutex, so a
  // receiver that is keeping up looks without taking it; a receiver about to
  // wait still polls under the mutex as it registers, so no wake-up is lost.
  // Does not see a receiver dropped or woken by its Waker (their waits look
  // under the mutex).
  static bool nothing_new(const Shared& shared, const Cursor& cursor) {
    return cursor.next.load(std::memory_order_relaxed) ==
               shared.published.load(std::memory_order_acquire) &&
           !shared.closed.load(std::memory_order_acquire);
  }
  // Channel mutex not held.
  static Item to_item(Polled polled);
  // wait_until_ready() on the channel, skipping the first look under the
  // mutex when nothing_new() says it would find nothing.
  static boost::asio::awaitable<void> wait(Shared& shared, const Cursor& cursor,
                                           std::function<bool()> ready) {
    if (nothing_new(shared, cursor)) {
      return async_internal::wait_until_ready_after_miss(shared.mu, shared.waiters,
                                                         std::move(ready));
    }
    return async_internal::wait_until_ready(shared.mu, shared.waiters, std::move(ready));
  }

  std::shared_ptr<Shared> shared_;
};

template <class T>
Broadcast<T>::Broadcast(std::size_t capacity) {
  if (capacity == 0 || capacity > kMaxCapacity) {
    std::fprintf(stderr, "korvend: invalid broadcast capacity %zu\n", capacity);
    std::abort();
  }
  shared_ = std::make_shared<Shared>(std::bit_ceil(capacity));
}

template <class T>
Broadcast<T>::Broadcast(const Broadcast& other) : shared_(other.shared_) {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  ++shared_->senders;
}

template <class T>
Broadcast<T>::~Broadcast() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  // Receivers waiting now will find the channel closed once drained.
  if (--shared_->senders == 0) {
    shared_->closed.store(true, std::memory_order_release);
    shared_->waiters.wake_all();
  }
}

template <class T>
std::size_t Broadcast<T>::send(T value) const {
  // Waiting receivers are handed to their threads once the lock is released.
  HeldWakeups held;
  return send(std::move(value), held);
}

template <class T>
std::size_t Broadcast<T>::send(T value, HeldWakeups& held) const {
  if (!shared_) return 0;
  std::shared_ptr<T> overwritten;  // destroyed after the lock is released
  auto stored = std::make_shared<T>(std::move(value));
  std::unique_lock lock = lock_for_send(shared_->mu);
  if (shared_->receivers == 0) return 0;
  Slot& slot = shared_->slot(shared_->tail);
  overwritten.swap(slot.value);
  slot.value = std::move(stored);
  slot.rem = shared_->receivers;
  ++shared_->tail;
  shared_->published.store(shared_->tail, std::memory_order_release);
  held.wakeups_.merge(shared_->waiters.take_all());
  return shared_->receivers;
}

template <class T>
bool Broadcast<T>::has_room() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mu);
  if (!shared_->room()) return false;
  if (!shared_->gave_up_waiting) shared_->waited = {};
  return true;
}

template <class T>
boost::asio::awaitable<void> Broadcast<T>::wait_for_room(
    std::chrono::steady_clock::duration patience) const {
  if (!shared_) co_return;
  std::shared_ptr<Shared> shared = shared_;
  Shared* s = shared.get();
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lock(s->mu);
    deadline = start + std::max(patience - s->waited, std::chrono::steady_clock::duration{0});
  }
  bool room = false;
  while (!room) {
    const bool woken = co_await async_internal::wait_until_ready(
        s->mu, s->room_waiters,
        [s] {
          if (s->room()) return true;
          s->room_wanted = true;
          return false;
        },
        deadline);
    std::lock_guard lock(s->mu);
    room = s->room();
    if (!woken) break;
    // Woken without room: another sender filled it first.
  }
  std::lock_guard lock(s->mu);
  s->waited += std::chrono::steady_clock::now() - start;
  if (!room && !s->room()) {
    s->gave_up_waiting = true;
    // The other senders waiting stop waiting too.
    s->room_wanted = false;
    s->room_waiters.wake_all();
  }
}

template <class T>
typename Broadcast<T>::Receiver Broadcast<T>::subscribe() const {
  if (!shared_) return Receiver();
  auto cursor = std::make_shared<Cursor>();
  cursor->shared = shared_;
  std::lock_guard lock(shared_->mu);
  cursor->next.store(shared_->tail, std::memory_order_relaxed);
  ++shared_->receivers;
  return Receiver(std::move(cursor));
}

template <class T>
std::size_t Broadcast<T>::receiver_count() const {
  if (!shared_) return 0;
  // Without the mutex: pruning a map of channels asks this of every channel
  // on every publish, and must not queue up behind the receivers.
  return shared_->receivers.load(std::memory_order_relaxed);
}

template <class T>
std::optional<typename Broadcast<T>::Polled> Broadcast<T>::poll(Shared& shared, Cursor& cursor) {
  if (cursor.dropped) return Polled(Closed{});
  const std::uint64_t oldest = shared.oldest();
  const std::uint64_t next = cursor.next.load(std::memory_order_relaxed);
  if (next < oldest) {
    cursor.next.store(oldest, std::memory_order_relaxed);
    // A receiver given up on reads again: senders may wait for it again.
    shared.gave_up_waiting = false;
    return Polled(Lagged{oldest - next});
  }
  if (next == shared.tail) {
    if (shared.senders == 0) return Polled(Closed{});
    return std::nullopt;
  }
  cursor.next.store(next + 1, std::memory_order_relaxed);
  Slot& slot = shared.slot(next);
  if (--slot.rem > 0) return Polled(slot.value);
  shared.note_read(slot);
  // The last reader: the slot lets go of the value.
  return Polled(std::move(slot.value));
}

template <class T>
typename Broadcast<T>::Item Broadcast<T>::to_item(Polled polled) {
  if (auto* lag = std::get_if<Lagged>(&polled)) return Item(*lag);
  if (std::holds_alternative<Closed>(polled)) return Item(Closed{});
  std::shared_ptr<T>& value = std::get<0>(polled);
  // Only the holder of the last reference may move: the slot has let go,
  // and no other reader still copies from it.
  if (value.use_count() == 1) {
    // Orders the other readers' copies (finished before they let go of their
    // references) before the move.
    std::atomic_thread_fence(std::memory_order_acquire);
    return Item(std::in_place_index<0>, std::move(*value));
  }
  return Item(std::in_place_index<0>, *value);
}

template <class T>
std::optional<typename Broadcast<T>::Item> Broadcast<T>::Receiver::try_recv() const {
  if (!cursor_) return Item(Closed{});
  if (nothing_new(*cursor_->shared, *cursor_)) return std::nullopt;
  std::optional<Polled> polled;
  {
    std::lock_guard lock(cursor_->shared->mu);
    polled = poll(*cursor_->shared, *cursor_);
  }
  if (!polled) return std::nullopt;
  return to_item(std::move(*polled));
}

template <class T>
std::size_t Broadcast<T>::Receiver::try_recv_many(std::vector<Item>& out, std::size_t max) const {
  if (max == 0) return 0;
  if (!cursor_) {
    out.emplace_back(Closed{});
    return 1;
  }
  if (nothing_new(*cursor_->shared, *cursor_)) return 0;
  std::vector<Polled> polled;
  {
    std::lock_guard lock(cursor_->shared->mu);
    while (polled.size() < max) {
      std::optional<Polled> next = poll(*cursor_->shared, *cursor_);
      if (!next) break;
      polled.push_back(std::move(*next));
      if (std::holds_alternative<Closed>(polled.back())) break;
    }
  }
  for (Polled& p : polled) out.push_back(to_item(std::move(p)));
  return polled.size();
}

template <class T>
boost::asio::awaitable<typename Broadcast<T>::Item> Broadcast<T>::Receiver::recv_on(
    std::shared_ptr<Cursor> cursor) {
  if (!cursor) co_return Item(Closed{});
  Shared& shared = *cursor->shared;
  std::optional<Polled> item;
  Cursor* c = cursor.get();
  // Every send and every change of senders or receivers wakes all waiters;
  // each then looks again.
  for (;;) {
    co_await wait(shared, *c, [&item, c] {
      item = poll(*c->shared, *c);
      return item.has_value();
    });
    if (item) co_return to_item(std::move(*item));
  }
}

template <class T>
boost::asio::awaitable<std::optional<typename Broadcast<T>::Item>>
Broadcast<T>::Receiver::recv_until_on(std::shared_ptr<Cursor> cursor,
                                      std::chrono::steady_clock::time_point deadline) {
  if (!cursor) co_return Item(Closed{});
  Shared& shared = *cursor->shared;
  std::optional<Polled> item;
  Cursor* c = cursor.get();
  for (;;) {
    // The channel is polled first on every round, so a ready item wins over
    // a deadline that has already passed.
    const bool woken = co_await async_internal::wait_until_ready(
        shared.mu, shared.waiters,
        [&item, c] {
          item = poll(*c->shared, *c);
          return item.has_value();
        },
        deadline);
    if (item) co_return to_item(std::move(*item));
    if (!woken) co_return std::nullopt;
  }
}

template <class T>
boost::asio::awaitable<std::optional<typename Broadcast<T>::Item>>
Broadcast<T>::Receiver::recv_or_woken_on(std::shared_ptr<Cursor> cursor) {
  if (!cursor) co_return Item(Closed{});
  Shared& shared = *cursor->shared;
  std::optional<Polled> item;
  bool woken = false;
  Cursor* c = cursor.get();
  for (;;) {
    co_await wait(shared, *c, [&item, &woken, c] {
      item = poll(*c->shared, *c);
      if (!item && c->woken) {
        c->woken = false;
        woken = true;
      }
      return item.has_value() || woken;
    });
    if (item) co_return to_item(std::move(*item));
    if (woken) co_return std::nullopt;
  }
}

template <class T>
void Broadcast<T>::Waker::wake() const {
  std::shared_ptr<Cursor> cursor = cursor_.lock();
  if (!cursor) return;
  Shared& shared = *cursor->shared;
  std::lock_guard lock(shared.mu);
  if (cursor->dropped) return;
  cursor->woken = true;
  shared.waiters.wake_all();
}

template <class T>
void Broadcast<T>::Receiver::release() {
  if (!cursor_) return;
  std::shared_ptr<Cursor> cursor = std::move(cursor_);
  Shared& shared = *cursor->shared;
  std::vector<std::shared_ptr<T>> freed;  // destroyed after the lock is released
  std::lock_guard lock(shared.mu);
  cursor->dropped = true;
  --shared.receivers;
  // Give up this receiver's claim on the values it has not read.
  for (std::uint64_t pos = std::max(cursor->next.load(std::memory_order_relaxed), shared.oldest());
       pos < shared.tail; ++pos) {
    Slot& slot = shared.slot(pos);
    if (--slot.rem == 0) freed.push_back(std::move(slot.value));
  }
  // The receiver given up on may be this one; senders look again.
  shared.gave_up_waiting = false;
  shared.note_read(shared.slot(shared.tail));
  // A recv() still pending on this receiver returns Closed.
  shared.waiters.wake_all();
}

}  // namespace korvend
