#include "mcp/src/stdio_transport.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>

#include "base/src/async/runtime.hpp"
#include "base/src/async/sleep.hpp"
#include "base/src/async/within.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "base/src/net/http_client.hpp"
#include "base/src/text.hpp"
#include "mcp/src/log_target.hpp"
#include "mcp/src/messages.hpp"
#include "mcp/src/sandbox_profile.hpp"

#ifndef KORVEND_SANDBOX_EXEC_DEFAULT
#error "KORVEND_SANDBOX_EXEC_DEFAULT must name the built sandbox program"
#endif

namespace korvend::mcp {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// Reads of the server's streams go through buffers of this size.
constexpr size_t kReadBufferBytes = 8192;

Json closed_output_message(const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -1}, {"message", message}}}};
}

// What a request needs of its session once the state's lock is released.
struct Channel {
  std::shared_ptr<McpStdioPending> pending;
  std::shared_ptr<McpStdioInput> input;
};

Channel channel_of(const McpStdioSession& session) { return {session.pending, session.input}; }

// Writes the message as compact JSON and a newline while holding the input,
// so messages never interleave.
asio::awaitable<Status> write_line(McpStdioInput& input, const Json& message) {
  std::string line = korvend::json::compact(message);
  line += '\n';
  auto locked = co_await input.lock();
  co_return co_await (*locked)->write(line);
}

// How one exchange ended.
struct Exchanged {
  enum class Outcome { kAnswer, kTimedOut, kClosed };
  Outcome outcome = Outcome::kAnswer;
  Json answer;
};

// Registers the request (with its progress sink when given and the request
// carries a progress token), writes it and waits for its answer at most
// `limit` from the write on. A failed write is the system's error, unless
// the session ends within kMcpStdioEndGrace (the server is gone): then the
// request is answered as the session's end says. Neither leaves the
// request's entry behind, nor does a time-out.
asio::awaitable<Result<Exchanged>> exchange(const Channel& channel, const Json& request,
                                            std::chrono::milliseconds limit,
                                            const NotificationSink& sink = nullptr) {
  const std::string id = request.at("id").get<std::string>();
  std::optional<McpStdioPending::Progress> progress;
  if (const Json* token = mcp_request_progress_token(request); token != nullptr && sink) {
    progress = McpStdioPending::Progress{*token, sink};
  }
  OneShotReceiver<Json> answer = channel.pending->add(id, std::move(progress));
  // However the wait ends (a cancelled caller included), the request stops
  // waiting and its progress sink gets nothing more.
  struct Unregister {
    McpStdioPending& pending;
    const std::string& id;
    ~Unregister() { pending.remove(id); }
  } unregister{*channel.pending, id};
  Status written = co_await write_line(*channel.input, request);
  if (!written) {
    std::optional<std::optional<Json>> ended = co_await within(kMcpStdioEndGrace, answer.recv());
    if (ended && *ended) co_return Exchanged{Exchanged::Outcome::kAnswer, std::move(**ended)};
    co_return std::unexpected(std::move(written.error()));
  }
  std::optional<std::optional<Json>> received = co_await within(limit, answer.recv());
  if (!received) co_return Exchanged{Exchanged::Outcome::kTimedOut, nullptr};
  if (!*received) co_return Exchanged{Exchanged::Outcome::kClosed, nullptr};
  co_return Exchanged{Exchanged::Outcome::kAnswer, std::move(**received)};
}

// The program and arguments that start the server, and its environment.
Result<process::ChildProcess::Options> start_options(const McpStdioState& state) {
  process::ChildProcess::Options options;
  options.read_buffer_bytes = kReadBufferBytes;
  if (!state.sandbox) {
    options.program = state.command;
    options.args = state.args;
    return options;
  }
  options.program = sandbox_exec_program();
  struct stat st;
  if (::stat(options.program.c_str(), &st) != 0) {
    return failf("stdio sandbox requested for `{}` but /usr/bin/sandbox-exec is not available",
                 state.command);
  }
  options.args = {"-p", sandbox_profile(state.command, *state.sandbox), state.command};
  options.args.insert(options.args.end(), state.args.begin(), state.args.end());
  options.inherit_environment = false;
  std::set<std::string> passed;
  for (const std::string& name : state.sandbox->env) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || !text::is_valid_utf8(name) || !text::is_valid_utf8(value)) continue;
    if (!passed.insert(name).second) continue;
    options.environment.emplace_back(name, value);
  }
  return options;
}

// ---- the session's tasks

// Drops the session of `generation` if it is still the client's, with the
// tools cache.
asio::awaitable<void> end_session(const std::weak_ptr<McpStdioShared>& shared,
                                  uint64_t generation) {
  std::shared_ptr<McpStdioShared> state = shared.lock();
  if (!state) co_return;
  auto locked = co_await state->lock();
  if (locked->session && locked->session->generation == generation) {
    locked->session.reset();
    locked->tools->clear();
  }
}

// Reaps the child and tells the session. The end of the output normally
// ends the session; when it has not come soon after the exit (a helper the
// server left outside its process group holds the output), the session ends
// here.
asio::awaitable<void> exit_waiter(process::ChildProcess child, std::weak_ptr<McpStdioShared> shared,
                                  uint64_t generation, std::shared_ptr<McpStdioPending> pending) {
  Result<process::ExitStatus> status = co_await child.wait();
  pending->exited(status ? std::optional<process::ExitStatus>(*status) : std::nullopt);
  if (!status || co_await pending->closed_within(kMcpStdioEndGrace)) co_return;
  pending->close(mcp_stdio_exited_text(*status));
  co_await end_session(shared, generation);
}

asio::awaitable<void> stderr_reader(std::unique_ptr<process::ChildOutput> err,
                                    std::string command) {
  while (true) {
    Result<std::optional<std::string>> line = co_await err->read_line(net::kMaxBufferedBodyBytes);
    if (!line || !*line) co_return;
    log::debug(kLogTarget, fmt::format("stderr: {}", text::utf8_lossy(**line)),
               {{"server", command}});
  }
}

// One line of the server's output.
void handle_line(const std::string& line, McpStdioPending& pending, McpStdioTools& tools) {
  korvend::json::ReadResult<Json> parsed = korvend::json::parse(line);
  if (!parsed) {
    log::warn(kLogTarget, fmt::format("MCP stdio server sent non-JSON line: {}: {}", line,
                                      parsed.error().text()));
    return;
  }
  const Json& message = *parsed;
  if (!message.is_object()) return;
  auto id = message.find("id");
  auto method = message.find("method");
  if (id != message.end()) {
    if (method != message.end()) {
      // A request of the server's own: this client answers none, and it is
      // never taken for the answer of a request that bears the same id.
      log::debug(kLogTarget, fmt::format("MCP stdio ignored a request from the server: {}",
                                         method->is_string() ? method->get<std::string>() : ""));
      return;
    }
    std::string key = id->is_string() ? id->get<std::string>() : std::string();
    if (!pending.deliver(key, std::move(*parsed))) {
      log::debug(kLogTarget,
                 fmt::format("MCP stdio received response with no pending request: id={}", key));
    }
    return;
  }
  if (method != message.end() && *method == "notifications/tools/list_changed") {
    tools.mark_changed();
  } else if (method != message.end() && *method == kMcpProgressMethod) {
    // Reaches the request that sent its token, if it still waits.
    pending.progress(message);
  }
}

asio::awaitable<void> stdout_reader(std::unique_ptr<process::ChildOutput> out,
                                    std::weak_ptr<McpStdioShared> shared, uint64_t generation,
                                    std::shared_ptr<McpStdioPending> pending,
                                    std::shared_ptr<McpStdioTools> tools, size_t max_line_bytes) {
  std::optional<Error> read_error;
  while (true) {
    // A server that never ends its line may not fill the daemon's memory.
    Result<std::optional<std::string>> line = co_await out->read_line(max_line_bytes);
    if (!line) {
      read_error = std::move(line.error());
      break;
    }
    if (!*line) break;
    if (!text::is_valid_utf8(**line)) {
      read_error = Error("stream did not contain valid UTF-8");
      break;
    }
    handle_line(**line, *pending, *tools);
  }
  // The waiting requests are answered before the state is locked: a
  // handshake holds it while it waits for its answer.
  if (read_error) {
    log::warn(kLogTarget, fmt::format("MCP stdio read error: {}", read_error->message()));
    pending->close();
  } else {
    // The output of a server that exits ends with it: its status, which
    // the exit waiter learns a moment later, says what happened.
    std::optional<process::ExitStatus> status = co_await pending->exit_within(kMcpStdioEndGrace);
    pending->close(status ? mcp_stdio_exited_text(*status) : kMcpStdioClosedStdout);
  }
  co_await end_session(shared, generation);
}

}  // namespace

std::string sandbox_exec_program() {
  const char* chosen = std::getenv(kSandboxExecVariable);
  if (chosen != nullptr && *chosen != '\0') return chosen;
  return KORVEND_SANDBOX_EXEC_DEFAULT;
}

std::chrono::seconds mcp_stdio_backoff(uint32_t failures) {
  return std::chrono::seconds(std::min<int64_t>(int64_t{1} << std::min<uint32_t>(failures, 5), 30));
}

std::string mcp_stdio_exited_text(const process::ExitStatus& status) {
  if (status.code) {
    return fmt::format("MCP stdio server exited with status {} before answering", *status.code);
  }
  return fmt::format("MCP stdio server was ended by signal {} before answering",
                     status.signal_text());
}

// ---- pending requests

OneShotReceiver<Json> McpStdioPending::add(const std::string& id,
                                           std::optional<Progress> progress) {
  auto [sender, receiver] = make_oneshot<Json>();
  std::lock_guard lock(mu_);
  if (closed_) {
    std::move(sender).send(closed_output_message(*closed_));
    return std::move(receiver);
  }
  (void)take_locked(id);
  Waiting& waiting =
      waiting_.insert_or_assign(id, Waiting{std::move(sender), std::nullopt}).first->second;
  if (progress) {
    waiting.token = progress->token;
    routes_.insert_or_assign(
        std::move(progress->token),
        Route{id, std::make_shared<const NotificationSink>(std::move(progress->sink))});
  }
  return std::move(receiver);
}

std::optional<OneShotSender<Json>> McpStdioPending::take_locked(const std::string& id) {
  auto found = waiting_.find(id);
  if (found == waiting_.end()) return std::nullopt;
  if (found->second.token) {
    // A later request may have taken the token over; its route stays.
    auto route = routes_.find(*found->second.token);
    if (route != routes_.end() && route->second.id == id) routes_.erase(route);
  }
  OneShotSender<Json> sender = std::move(found->second.sender);
  waiting_.erase(found);
  return sender;
}

bool McpStdioPending::deliver(const std::string& id, Json answer) {
  std::optional<OneShotSender<Json>> sender;
  {
    std::lock_guard lock(mu_);
    sender = take_locked(id);
  }
  if (!sender) return false;
  std::move(*sender).send(std::move(answer));
  return true;
}

void McpStdioPending::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  (void)take_locked(id);
}

bool McpStdioPending::progress(const Json& message) {
  const Json* token = mcp_notification_progress_token(message);
  if (token == nullptr) return false;
  std::shared_ptr<const NotificationSink> sink;
  {
    std::lock_guard lock(mu_);
    auto route = routes_.find(*token);
    if (route == routes_.end()) return false;
    sink = route->second.sink;
  }
  if (*sink) (*sink)(message);
  return true;
}

void McpStdioPending::close(std::string message) {
  std::map<std::string, Waiting> waiting;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = message;
    waiting.swap(waiting_);
    routes_.clear();
  }
  for (auto& [id, entry] : waiting) std::move(entry.sender).send(closed_output_message(message));
}

size_t McpStdioPending::size() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void McpStdioPending::exited(std::optional<process::ExitStatus> status) {
  {
    std::lock_guard lock(mu_);
    exited_ = true;
    exit_status_ = std::move(status);
  }
}

namespace {

// The end waits look again every few milliseconds instead of registering a
// waiter here: the waiting coroutine holds this object, so a waiter it held
// would keep both alive past a runtime's shutdown (a reference cycle). They
// wait only at a server's end, for at most kMcpStdioEndGrace.
constexpr std::chrono::milliseconds kEndLookInterval{5};

}  // namespace

template <class Seen>
asio::awaitable<void> McpStdioPending::wait_to_see(std::chrono::steady_clock::duration limit,
                                                   Seen seen) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (seen()) co_return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return;
    co_await sleep_for(
        std::min<std::chrono::steady_clock::duration>(kEndLookInterval, deadline - now));
  }
}

asio::awaitable<std::optional<process::ExitStatus>> McpStdioPending::exit_within(
    std::chrono::steady_clock::duration limit) {
  co_await wait_to_see(limit, [this] { return exited_; });
  std::lock_guard lock(mu_);
  co_return exit_status_;
}

asio::awaitable<bool> McpStdioPending::closed_within(std::chrono::steady_clock::duration limit) {
  co_await wait_to_see(limit, [this] { return closed_.has_value(); });
  std::lock_guard lock(mu_);
  co_return closed_.has_value();
}

// ---- tools cache

std::optional<std::vector<McpTool>> McpStdioTools::cached() const {
  std::lock_guard lock(mu_);
  return cache_;
}

void McpStdioTools::keep(const std::vector<McpTool>& tools) {
  std::lock_guard lock(mu_);
  if (list_changed_) {
    list_changed_ = false;
    return;
  }
  cache_ = tools;
}

void McpStdioTools::mark_changed() {
  std::lock_guard lock(mu_);
  cache_.reset();
  list_changed_ = true;
}

void McpStdioTools::clear() {
  std::lock_guard lock(mu_);
  cache_.reset();
  list_changed_ = false;
}

// ---- sessions

McpStdioSession::McpStdioSession(uint64_t generation, std::shared_ptr<McpStdioPending> pending,
                                 std::shared_ptr<McpStdioInput> input, process::ChildKiller killer)
    : generation(generation),
      pending(std::move(pending)),
      input(std::move(input)),
      killer_(std::move(killer)) {}

McpStdioSession::~McpStdioSession() { killer_.kill(); }

std::shared_ptr<McpStdioShared> make_mcp_stdio_state(const McpStdioServer& server) {
  auto shared = std::make_shared<McpStdioShared>();
  McpStdioShared::Guard state = *shared->try_lock();
  state->command = server.command;
  state->args = server.args;
  state->sandbox = server.sandbox;
  return shared;
}

Status mcp_stdio_spawn(const McpClient& client, McpStdioState& state) {
  const auto& shared = std::get<McpClient::Stdio>(client.transport).state;
  const auto now = std::chrono::steady_clock::now();
  if (state.respawn_not_before && now < *state.respawn_not_before) {
    return failf("MCP stdio server `{}` is in respawn backoff", state.command);
  }
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) async_internal::no_runtime("mcp_stdio_spawn");

  Result<process::ChildProcess> child = [&]() -> Result<process::ChildProcess> {
    Result<process::ChildProcess::Options> options = start_options(state);
    if (!options) return std::unexpected(std::move(options.error()));
    std::string program = options->program;
    Result<process::ChildProcess> started =
        process::ChildProcess::start(runtime->executor(), std::move(*options));
    if (!started) {
      return fail(Error(
          fmt::format("failed to spawn MCP stdio server `{}` via `{}`", state.command, program),
          std::move(started.error())));
    }
    return started;
  }();
  if (!child) {
    if (state.spawn_failures < std::numeric_limits<uint32_t>::max()) ++state.spawn_failures;
    std::chrono::seconds backoff = mcp_stdio_backoff(state.spawn_failures);
    state.respawn_not_before = now + backoff;
    log::warn(kLogTarget, fmt::format("MCP stdio respawn failed: {}", child.error().message()),
              {{"server", state.command},
               {"attempts", state.spawn_failures},
               {"backoff_secs", static_cast<int64_t>(backoff.count())}});
    return std::unexpected(std::move(child.error()));
  }

  // The three streams are always piped.
  std::unique_ptr<process::ChildInput> in = child->take_stdin();
  std::unique_ptr<process::ChildOutput> out = child->take_stdout();
  std::unique_ptr<process::ChildOutput> err = child->take_stderr();
  const uint64_t generation = ++state.sessions_started;
  auto pending = std::make_shared<McpStdioPending>();
  auto input = std::make_shared<McpStdioInput>(std::in_place, std::move(in));
  process::ChildKiller killer = child->killer();
  runtime->spawn(exit_waiter(std::move(*child), shared, generation, pending),
                 "mcp stdio exit waiter");
  runtime->spawn(stderr_reader(std::move(err), state.command), "mcp stdio stderr reader");
  runtime->spawn(stdout_reader(std::move(out), shared, generation, pending, state.tools,
                               client.limits.stdio_line_bytes),
                 "mcp stdio stdout reader");
  state.session.reset();
  state.session.emplace(generation, std::move(pending), std::move(input), std::move(killer));
  state.spawn_failures = 0;
  state.respawn_not_before.reset();
  return {};
}

asio::awaitable<Status> mcp_stdio_initialize(const McpClient& client, McpStdioState& state) {
  if (!state.session) co_return fail("MCP stdio session missing during initialize");
  const uint64_t generation = state.session->generation;
  Channel channel = channel_of(*state.session);
  Json request = mcp_request_message("initialize", mcp_initialize_params());
  Result<Exchanged> exchanged = co_await exchange(channel, request, client.limits.stdio_response);
  if (!exchanged) co_return std::unexpected(std::move(exchanged.error()));
  switch (exchanged->outcome) {
    case Exchanged::Outcome::kTimedOut:
      co_return fail("MCP stdio initialize timed out");
    case Exchanged::Outcome::kClosed:
      co_return fail("MCP stdio initialize response channel closed");
    case Exchanged::Outcome::kAnswer:
      break;
  }
  McpAnswerParts answer = mcp_answer_parts(exchanged->answer);
  if (!answer.jsonrpc_2) co_return fail("MCP initialize response must be JSON-RPC 2.0");
  if (answer.error) co_return failf("MCP initialize failed: {}", *answer.error);
  if (answer.result == nullptr) co_return fail("MCP initialize response missing result");
  const Json& result = *answer.result;
  Status notified = co_await write_line(*channel.input, mcp_initialized_notification());
  if (!notified) co_return notified;
  if (!state.session || state.session->generation != generation) {
    co_return fail("MCP stdio session missing after initialize");
  }
  auto version = result.find("protocolVersion");
  state.session->protocol_version = version != result.end() && version->is_string()
                                        ? std::optional<std::string>(version->get<std::string>())
                                        : std::nullopt;
  state.session->server_info = result;
  state.session->initialized = true;
  co_return Status{};
}

namespace {

// Under the state's lock: starts the server when none runs and, unless
// `initialize` is the request itself, makes sure the handshake succeeded.
asio::awaitable<Status> ready_locked(const McpClient& client, McpStdioState& state,
                                     bool handshake) {
  if (!state.session) {
    Status spawned = mcp_stdio_spawn(client, state);
    if (!spawned) co_return spawned;
  }
  if (handshake && !state.session->initialized)
    co_return co_await mcp_stdio_initialize(client, state);
  co_return Status{};
}

}  // namespace

asio::awaitable<Result<std::optional<Json>>> mcp_stdio_ensure_ready(const McpClient& client) {
  auto state = co_await std::get<McpClient::Stdio>(client.transport).state->lock();
  Status ready = co_await ready_locked(client, *state, true);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  co_return state->session->server_info;
}

asio::awaitable<Result<Json>> mcp_stdio_request(const McpClient& client, std::string_view method,
                                                const std::optional<Json>& params,
                                                const NotificationSink& sink) {
  Json request = mcp_request_message(method, params);
  Channel channel;
  {
    auto state = co_await std::get<McpClient::Stdio>(client.transport).state->lock();
    Status ready = co_await ready_locked(client, *state, method != "initialize");
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    channel = channel_of(*state->session);
  }
  Result<Exchanged> exchanged =
      co_await exchange(channel, request, client.limits.stdio_response, sink);
  if (!exchanged) co_return std::unexpected(std::move(exchanged.error()));
  switch (exchanged->outcome) {
    case Exchanged::Outcome::kTimedOut:
      co_return failf("MCP stdio response timed out for method `{}` on `{}`", method, client.name);
    case Exchanged::Outcome::kClosed:
      co_return failf("MCP stdio response channel closed for `{}`", client.name);
    case Exchanged::Outcome::kAnswer:
      break;
  }
  co_return mcp_check_response(client.name, method, exchanged->answer);
}

}  // namespace korvend::mcp
