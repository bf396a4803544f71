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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/src/async/async_mutex.hpp"
#include "base/src/error.hpp"
#include "core/src/chat/turn_ports.hpp"
#include "core/src/records/tool_audit_record.hpp"

namespace korvend::daemon {

// What a run's close the store refused owes its session: the ending its
// live followers were told, and the audit records of its calls that came
// back and that no commit stored.
struct OwedClose {
  chat::RunEnd end;
  std::vector<records::ToolAuditRecord> records;
};

struct AppState;

class SessionQueue {
  struct Lane;

 public:
  // Stores the ending a refused close owes a session, from a step that
  // holds its turn, and answers the store's failure (run_close.hpp,
  // store_owed_close). The runs sit above the queue: start-up hands it in
  // (startup/build_app_state.cpp).
  using OwedCloseWriter = std::function<boost::asio::awaitable<Status>(
      const AppState& state, const std::string& session_id)>;

  explicit SessionQueue(OwedCloseWriter store_owed_close = nullptr)
      : store_owed_close_(std::move(store_owed_close)) {}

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

  // The ending a run's close owes its session when the store refused it (as
  // its live followers were told it): stored by the session's next step
  // before its own work, or by a retry after a back-off (run_close.hpp),
  // and dropped once a newer ending or run takes the session.
  // A second refused close of the session replaces the ending and adds its
  // records to those owed.
  void owe_close(const std::string& session_id, OwedClose owed);
  std::optional<OwedClose> owed_close(const std::string& session_id);
  void drop_owed_close(const std::string& session_id);
  // Stores what is owed through the writer start-up gave. Only a run's
  // close owes anything, and start-up builds every queue a run closes
  // through with a writer: asked without one, it ends the process.
  boost::asio::awaitable<Status> store_owed_close(const AppState& state,
                                                  const std::string& session_id) const;

 private:
  struct Lane {
    AsyncMutex mutex;
    std::size_t users = 0;  // guarded by SessionQueue::mu_
  };

  std::shared_ptr<Lane> join(const std::string& session_id);
  void leave(const std::string& session_id);

  const OwedCloseWriter store_owed_close_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Lane>> lanes_;  // guarded by mu_
  std::map<std::string, OwedClose> owed_closes_;        // guarded by mu_
};

}  // namespace korvend::daemon
