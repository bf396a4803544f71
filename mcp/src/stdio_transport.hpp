// The MCP client over a child process's standard streams ("stdio"): the
// client writes one compact JSON message per line to the server's input and
// reads one message per line from its output; its standard error is logged
// at debug level.
//
// A client's server is started by its first request, made ready with the
// initialize handshake, and killed when the client is dropped. While it
// runs, three tasks serve it: the output reader (hands each answer to the
// request waiting for its id, and each progress notification to the sink of
// the waiting request whose progress token it carries), the error reader
// and the exit waiter (reaps the child). When the server's output ends, the
// session ends with it: the requests still waiting are answered at once
// (with the server's exit status when it has exited, which the output
// reader waits for a moment), before the state is touched, so a handshake
// that holds the state learns it too. When the server exits and its output
// does not end soon after (a helper of its own keeps it open), the exit
// waiter ends the session the same way. The next request starts the server
// again at once. Starts that fail arm a backoff of 2, 4, 8, 16, then 30 s,
// during which no start is tried.
//
// A server that asks for the sandbox is started through the sandbox program
// (sandbox_exec_program) with the profile of sandbox_profile.hpp, in an
// environment holding only the variables its `env` names.
//
// Locks, in this order: the state (async; held across a start and the
// handshake, and only for bookkeeping otherwise), then the pending map
// (plain), then the server's input (async; held for one whole message). The
// pending map and the input are never held together; the output reader and
// the exit waiter take the pending map and the state one at a time, the
// pending map first. The tools cache has a
// plain lock of its own, so the output reader never waits for the state
// while answers are due (a handshake holds the state until its answer has
// been read).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/async/async_locked.hpp"
#include "base/src/async/oneshot.hpp"
#include "base/src/error.hpp"
#include "base/src/process/child_process.hpp"
#include "mcp/src/client.hpp"
#include "mcp/src/tool.hpp"

namespace korvend::mcp {

// Names the sandbox program in place of the built one (tests point it at a
// recording script or at a missing file).
inline constexpr char kSandboxExecVariable[] = "KORVEND_SANDBOX_EXEC";

// The sandbox program: $KORVEND_SANDBOX_EXEC when set and not empty, else
// korvend-sandbox, built beside the daemon (its build path).
std::string sandbox_exec_program();

// The wait before the next start after `failures` failed starts in a row:
// 2 to the power min(failures, 5) seconds, at most 30.
std::chrono::seconds mcp_stdio_backoff(uint32_t failures);

// How long the end of a server's output and its exit wait for each other,
// and a request whose write failed waits for the end of the session.
inline constexpr std::chrono::seconds kMcpStdioEndGrace{2};

// What the requests of a session that ended are answered:
// "MCP stdio server closed stdout", or, once the server has exited, "MCP
// stdio server exited with status <n> before answering" ("... was ended by
// signal <n> (SIG<name>) before answering").
inline constexpr char kMcpStdioClosedStdout[] = "MCP stdio server closed stdout";
std::string mcp_stdio_exited_text(const process::ExitStatus& status);

// The requests of one session waiting for their answers, by request id,
// and where the progress notifications of those that sent a progress token
// go, by token.
class McpStdioPending {
 public:
  // Where a request's progress notifications go.
  struct Progress {
    nlohmann::json token;
    NotificationSink sink;
  };

  // Registers `id`, with its progress token and sink when given. Once the
  // session's output has ended, the answer is the closed-output message at
  // once.
  OneShotReceiver<nlohmann::json> add(const std::string& id,
                                      std::optional<Progress> progress = std::nullopt);
  // Hands `answer` to the request of `id`; false when none waits. From then
  // on its progress notifications go nowhere.
  bool deliver(const std::string& id, nlohmann::json answer);
  void remove(const std::string& id);
  // Hands a "notifications/progress" message to the sink of the waiting
  // request whose token it carries (outside the lock); false when no waiting
  // request sent that token.
  bool progress(const nlohmann::json& message);
  // At the end of the session: answers every waiting request with
  // {"error":{"code":-1,"message":<message>},"id":null,"jsonrpc":"2.0"}
  // and answers later ones the same. Only the first call counts.
  void close(std::string message = kMcpStdioClosedStdout);
  size_t size() const;

  // The exit waiter saw the server end (nothing when the wait failed).
  void exited(std::optional<process::ExitStatus> status);
  // Waits at most `limit` for exited(); the status when there is one.
  boost::asio::awaitable<std::optional<process::ExitStatus>> exit_within(
      std::chrono::steady_clock::duration limit);
  // Waits at most `limit` for close(); true when it happened.
  boost::asio::awaitable<bool> closed_within(std::chrono::steady_clock::duration limit);

 private:
  struct Waiting {
    OneShotSender<nlohmann::json> sender;
    std::optional<nlohmann::json> token;
  };
  struct Route {
    std::string id;
    std::shared_ptr<const NotificationSink> sink;
  };
  // Takes the entry of `id` out of both maps (mu_ held).
  std::optional<OneShotSender<nlohmann::json>> take_locked(const std::string& id);
  // Returns once `seen()` (called with mu_ held) is true, or after `limit`.
  template <class Seen>
  boost::asio::awaitable<void> wait_to_see(std::chrono::steady_clock::duration limit, Seen seen);

  mutable std::mutex mu_;
  std::map<std::string, Waiting> waiting_;
  std::map<nlohmann::json, Route> routes_;
  std::optional<std::string> closed_;  // the message of close()
  bool exited_ = false;
  std::optional<process::ExitStatus> exit_status_;
};

// The tools cache of a client and the flag of the server's
// "notifications/tools/list_changed".
class McpStdioTools {
 public:
  std::optional<std::vector<McpTool>> cached() const;
  // Keeps a listing unless the server announced a change since the last
  // one: then the flag is cleared and nothing is kept.
  void keep(const std::vector<McpTool>& tools);
  // The server's tools changed: the cache goes, the flag is set.
  void mark_changed();
  // The session ended: the cache and the flag go.
  void clear();

 private:
  mutable std::mutex mu_;
  std::optional<std::vector<McpTool>> cache_;
  bool list_changed_ = false;
};

using McpStdioInput = AsyncLocked<std::unique_ptr<process::ChildInput>>;

// One running server process.
struct McpStdioSession {
  McpStdioSession(uint64_t generation, std::shared_ptr<McpStdioPending> pending,
                  std::shared_ptr<McpStdioInput> input, process::ChildKiller killer);
  McpStdioSession(const McpStdioSession&) = delete;
  McpStdioSession& operator=(const McpStdioSession&) = delete;
  // Dropping the session kills the server; its tasks end as its output
  // closes and its exit is reaped.
  ~McpStdioSession();

  uint64_t generation;  // tells this session from a later one of the client
  std::optional<std::string> protocol_version;
  std::optional<nlohmann::json> server_info;  // the whole initialize result
  std::shared_ptr<McpStdioPending> pending;
  std::shared_ptr<McpStdioInput> input;
  bool initialized = false;

 private:
  process::ChildKiller killer_;
};

// What a client knows of its stdio server; shared by the client's copies
// and reached (weakly) by the output reader.
struct McpStdioState {
  std::string command;
  std::vector<std::string> args;
  std::optional<McpStdioSandbox> sandbox;
  std::shared_ptr<McpStdioTools> tools = std::make_shared<McpStdioTools>();
  std::optional<McpStdioSession> session;
  std::optional<std::chrono::steady_clock::time_point> respawn_not_before;
  uint32_t spawn_failures = 0;  // failed starts in a row, saturating
  uint64_t sessions_started = 0;
};

std::shared_ptr<McpStdioShared> make_mcp_stdio_state(const McpStdioServer& server);

// Starts the server of `client` (its state locked, given as `state`): the
// backoff check, the program (the sandbox program when the server asks for
// it), the environment, the pipes and the three tasks; stores the new
// session, not initialized. Needs the runtime of the calling thread.
Status mcp_stdio_spawn(const McpClient& client, McpStdioState& state);

// The initialize handshake of the stored session (the state locked).
boost::asio::awaitable<Status> mcp_stdio_initialize(const McpClient& client, McpStdioState& state);

// The stdio branches of mcp_ensure_ready and mcp_request.
boost::asio::awaitable<Result<std::optional<nlohmann::json>>> mcp_stdio_ensure_ready(
    const McpClient& client);
boost::asio::awaitable<Result<nlohmann::json>> mcp_stdio_request(
    const McpClient& client, std::string_view method, const std::optional<nlohmann::json>& params,
    const NotificationSink& sink = nullptr);

}  // namespace korvend::mcp
