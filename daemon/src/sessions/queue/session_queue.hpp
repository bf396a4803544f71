// The session queue: every act that changes a session is one step in that
// session's own queue, decided one at a time in the order the steps asked
// for their turn. A step holds its session's turn while it reads what it
// decides on and commits (or refuses); the model calls of a run happen
// outside any step. Steps of different sessions go side by side.
//
// The turn is a fair lock per session (AsyncMutex): a newcomer never
// overtakes a step that waits. It is not reentrant: a step never asks for
// its own session's turn again.
//
// Thread-safety: every member may be called from any thread; a Turn may be
// dropped on any thread. The queue must outlive its turns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/src/async/async_mutex.hpp"

namespace korvend::daemon {

class SessionQueue {
  struct Lane;

 public:
  // A session's turn, held until dropped or released. Move-only.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }

    // Ends the step: the next step of the session takes its turn.
    void release();
    bool held() const { return lane_ != nullptr; }

   private:
    friend class SessionQueue;
    Turn(SessionQueue* queue, std::string session_id, std::shared_ptr<Lane> lane,
         AsyncMutex::Guard guard);
    SessionQueue* queue_ = nullptr;
    std::string session_id_;
    std::shared_ptr<Lane> lane_;
    AsyncMutex::Guard guard_;
  };

  // Waits for the session's turn, behind every step that asked for it
  // before.
  boost::asio::awaitable<Turn> enter(std::string session_id);

  // The number of steps that hold or wait for the session's turn. Tests use
  // it to let acts arrive in a chosen order behind a turn they hold.
  std::size_t queued(const std::string& session_id);

 private:
  struct Lane {
    AsyncMutex mutex;
    std::size_t users = 0;  // guarded by SessionQueue::mu_
  };

  std::shared_ptr<Lane> join(const std::string& session_id);
  void leave(const std::string& session_id);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Lane>> lanes_;  // guarded by mu_
};

}  // namespace korvend::daemon
