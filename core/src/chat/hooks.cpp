/*
 * Runs the user's hooks around a tool call. UserHookRunner gathers the call into one HookContext,
 * walks its hook list in order, and uses applies to pick those for the event and tool.
 * run_user_hook then sends each picked hook to run_shell or http_post, which report success or a
 * failure text through the same Status. The two runner methods differ in what they do with that
 * text: one returns it at once, the other folds it into the result and goes on.
 */
#include "core/src/chat/hooks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <utility>

#include "base/src/async/within.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "base/src/net/async_send.hpp"
#include "base/src/net/http_client.hpp"
#include "base/src/net/http_status.hpp"
#include "base/src/process/child_process.hpp"
#include "base/src/text.hpp"

namespace korvend::chat {

namespace asio = boost::asio;

namespace {

constexpr char kHooksLogTarget[] = "korvend_core::chat::hooks";
// More standard error than this is not kept for the failure text.
constexpr std::size_t kMaxHookStderrBytes = 64 * 1024;

using HookResult = Status;

// A limit of 0 becomes 1 ms, so a hook always has a finite deadline and 0 never means "no limit".
std::chrono::milliseconds hook_limit(std::uint32_t timeout_ms) {
  return std::chrono::milliseconds(std::max<std::uint32_t>(timeout_ms, 1));
}

// The search resumes after the inserted value, so a value that itself contains the placeholder is
// not expanded again and the loop ends. In "x{tool_name}" the match is at 1; with "memory_search"
// (13 characters) put in, the next search starts at 14.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

struct Ended {
  process::ExitStatus status;
  std::string stderr_text;
};

// Reads the program's standard error to its end, then reaps it.
asio::awaitable<Result<Ended>> collect(process::ChildProcess& child,
                                       process::ChildOutput* stderr_stream) {
  Ended ended;
  // Reading comes before waiting because a program that fills the pipe blocks until someone reads
  // it, and would then never exit. A failed read leaves the text empty and is not a hook failure;
  // the exit status decides.
  if (stderr_stream != nullptr) {
    // A standard error too long to keep still lets the program end.
    if (Result<std::string> text = co_await stderr_stream->read_all(kMaxHookStderrBytes)) {
      ended.stderr_text = std::move(*text);
    }
  }
  Result<process::ExitStatus> status = co_await child.wait();
  if (!status) co_return fail(std::move(status.error()));
  ended.status = *status;
  co_return ended;
}

asio::awaitable<HookResult> run_shell(const settings::RunShellAction& action,
                                      const HookContext& context) {
  process::ChildProcess::Options options;
  options.program = action.command;
  // Each argument is copied, so the stored action keeps its placeholders for the next call.
  for (std::string arg : action.args) {
    replace_all(arg, "{tool_name}", context.tool_name);
    replace_all(arg, "{connector_id}", context.connector_id);
    replace_all(arg, "{session_id}", context.session_id);
    replace_all(arg, "{context}", context.event);
    options.args.push_back(std::move(arg));
  }
  // The tool's arguments reach the program only through KORVEND_TOOL_ARGS, as compact JSON, since
  // no placeholder stands for them. The connector id is the reverse: it has a placeholder but no
  // variable.
  options.environment = {{"KORVEND_HOOK_CONTEXT", context.event},
                         {"KORVEND_SESSION_ID", context.session_id},
                         {"KORVEND_TOOL_NAME", context.tool_name},
                         {"KORVEND_TOOL_ARGS", json::compact(context.args)}};
  options.pipe_stdin = false;
  options.pipe_stdout = false;  // standard output is not read
  Result<process::ChildProcess> started =
      process::ChildProcess::start(co_await asio::this_coro::executor, std::move(options));
  if (!started) co_return fail(std::move(started.error()));
  // The child and its error stream stay in this coroutine's frame because collect only borrows
  // them; they must outlive the wait below.
  process::ChildProcess& child = *started;
  std::unique_ptr<process::ChildOutput> stderr_stream = child.take_stderr();

  // One deadline covers both reading standard error and waiting for the exit. The outcome has
  // three layers, checked in turn below: no value when time ran out, an error when waiting failed,
  // else the exit status.
  std::optional<Result<Ended>> ended =
      co_await within(hook_limit(action.timeout_ms), collect(child, stderr_stream.get()));
  // The second wait reaps the killed process before the failure is reported. Its own result is
  // dropped, as the timeout is the failure to tell.
  if (!ended) {
    // A hook that overstays is ended with everything it started.
    child.kill();
    (void)co_await child.wait();
    co_return fail("hook command timed out: " + action.command);
  }
  if (!*ended) co_return fail(std::move(ended->error()));
  if (!(*ended)->status.success()) {
    // A program may write any bytes, but this text can end up as "hook_warning" in a JSON result,
    // where strings must be UTF-8.
    std::string stderr_text = text::utf8_lossy((*ended)->stderr_text);
    co_return failf("hook command `{}` exited with {}: {}", action.command, (*ended)->status.text(),
                    text::trim(stderr_text));
  }
  co_return HookResult();
}

asio::awaitable<HookResult> http_post(const settings::HttpPostAction& action,
                                      const HookContext& context) {
  net::HttpClient::Options client_options;
  client_options.total_timeout = hook_limit(action.timeout_ms);
  Result<std::shared_ptr<net::HttpClient>> client = net::HttpClient::create(client_options);
  if (!client) co_return fail(std::move(client.error()));
  net::HttpRequest request = net::client_post(action.url);
  for (const auto& [name, value] : action.headers) request.headers.emplace_back(name, value);
  net::set_json_body(request, {{"args", context.args},
                               {"connector_id", context.connector_id},
                               {"context", context.event},
                               {"session_id", context.session_id},
                               {"tool_name", context.tool_name}});
  std::expected<net::HttpResponse, net::HttpError> response =
      co_await net::send_async(**client, request);
  // Only a failure to get an answer lands here. An answer with an error status, such as 500,
  // counts as a response and is caught by the next check.
  if (!response) co_return fail(std::move(response.error().error));
  if (!response->is_success()) {
    co_return failf("hook HTTP POST `{}` returned {}", action.url,
                    net::status_text(response->status));
  }
  co_return HookResult();
}

bool applies(const settings::UserHook& hook, std::string_view event, std::string_view tool_name) {
  // The event is compared exactly with "PreToolUse" or "PostToolUse". The context names, such as
  // "pre_tool_use", select nothing here.
  return hook.event == event && hook_pattern_matches(hook.tool_name_pattern, tool_name);
}

}  // namespace

bool hook_pattern_matches(std::string_view pattern, std::string_view tool_name) {
  pattern = text::trim(pattern);
  if (pattern.empty() || pattern == "*" || pattern == tool_name) return true;
  // "memory_*" is cut to "memory_", which matches "memory_search" and also "memory_" itself. A
  // pattern that fails here may still match by its leading star below, where a last star counts as
  // an ordinary character.
  if (pattern.ends_with('*') && tool_name.starts_with(pattern.substr(0, pattern.size() - 1))) {
    return true;
  }
  if (pattern.starts_with('*')) return tool_name.ends_with(pattern.substr(1));
  return false;
}

// Both arguments are references held across suspension, so the caller must keep them alive until
// the coroutine ends, as the runner methods do by awaiting it directly.
asio::awaitable<HookResult> run_user_hook(const settings::UserHook& hook,
                                          const HookContext& context) {
  if (const auto* shell = std::get_if<settings::RunShellAction>(&hook.action)) {
    co_return co_await run_shell(*shell, context);
  }
  // Whatever is not a shell action is taken to be an HTTP one; std::get would throw
  // std::bad_variant_access for a further kind of action, so a new one needs its own branch.
  co_return co_await http_post(std::get<settings::HttpPostAction>(hook.action), context);
}

asio::awaitable<std::optional<std::string>> UserHookRunner::pre_tool_use(
    std::string session_id, std::string connector_id, std::string tool_name,
    nlohmann::json args) const {
  HookContext context{std::move(session_id), std::move(connector_id), std::move(tool_name),
                      std::move(args), kPreToolUseContext};
  // The list is read through this object between suspensions, so the runner must outlive the
  // awaited call.
  for (const settings::UserHook& hook : *hooks_) {
    if (!applies(hook, kPreToolUseEvent, context.tool_name)) continue;
    HookResult ran = co_await run_user_hook(hook, context);
    if (!ran) co_return ran.error().message();
  }
  co_return std::nullopt;
}

asio::awaitable<Result<nlohmann::json>> UserHookRunner::post_tool_use(std::string session_id,
                                                                      std::string connector_id,
                                                                      std::string tool_name,
                                                                      nlohmann::json args,
                                                                      nlohmann::json result) const {
  HookContext context{std::move(session_id), std::move(connector_id), std::move(tool_name),
                      std::move(args), kPostToolUseContext};
  for (const settings::UserHook& hook : *hooks_) {
    if (!applies(hook, kPostToolUseEvent, context.tool_name)) continue;
    HookResult ran = co_await run_user_hook(hook, context);
    if (ran) continue;
    log::warn(kHooksLogTarget, "post tool hook failed", {{"error", ran.error().message()}});
    // The new object is built in full, taking over the old result, before it is assigned. After
    // failures A and then B the value is B's warning around A's warning around the original
    // result.
    result = {{"hook_warning", ran.error().message()}, {"result", std::move(result)}};
  }
  co_return result;
}

}  // namespace korvend::chat
