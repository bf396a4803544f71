// User hooks: the checks and side effects the person running the daemon
// attaches to the tool calls of agentic runs through the `hooks` setting —
// a local program run without a shell, or an HTTP POST. A failing hook before
// a call blocks it; a failing hook after a call only wraps its result with a
// warning.
//
// UserHookRunner is immutable once built and may be shared by the tasks of
// a run. run_user_hook is a coroutine for a strand of the shared runtime;
// cancelling it ends the hook's program (its whole process group) or its
// HTTP transfer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/chat/hook_runner.hpp"
#include "core/src/settings/settings.hpp"

namespace korvend::chat {

inline constexpr char kPreToolUseEvent[] = "PreToolUse";
inline constexpr char kPostToolUseEvent[] = "PostToolUse";
// The event names a hook run is given.
inline constexpr char kPreToolUseContext[] = "pre_tool_use";
inline constexpr char kPostToolUseContext[] = "post_tool_use";

// What a hook run is told about the call.
struct HookContext {
  std::string session_id;
  std::string connector_id;
  std::string tool_name;
  nlohmann::json args;
  std::string event;  // "pre_tool_use" or "post_tool_use"
};

// The pattern trimmed of white space: empty or "*" matches every name; else
// an equal name, a name beginning with the pattern less a last "*", or (for
// a pattern beginning with "*") a name ending with the pattern less that
// "*".
bool hook_pattern_matches(std::string_view pattern, std::string_view tool_name);

// Runs one hook; the error text says why it failed.
// run_shell: `command` (as written, no shell) with the arguments after the
// "{tool_name}", "{connector_id}", "{session_id}" and "{context}"
// placeholders are replaced, and KORVEND_HOOK_CONTEXT, KORVEND_SESSION_ID,
// KORVEND_TOOL_NAME and KORVEND_TOOL_ARGS added to the daemon's environment;
// it fails when it cannot start (the system's text), does not end within
// max(timeout_ms, 1) ms ("hook command timed out: <command>"; its process
// group is killed and reaped) or exits unsuccessfully ("hook command
// `<command>` exited with <status>: <stderr trimmed>").
// http_post: the JSON body {"args", "connector_id", "context", "session_id",
// "tool_name"} to `url` with the hook's headers within max(timeout_ms, 1)
// ms; fails with the client's text, or "hook HTTP POST `<url>` returned
// <status>" for an answer outside 2xx.
boost::asio::awaitable<Status> run_user_hook(const settings::UserHook& hook,
                                             const HookContext& context);

// The daemon's hook runner over the `hooks` list of the agent settings.
class UserHookRunner final : public ToolHookRunner {
 public:
  explicit UserHookRunner(std::shared_ptr<const std::vector<settings::UserHook>> hooks)
      : hooks_(std::move(hooks)) {}

  // Runs the matching "PreToolUse" hooks in list order; the first failure's
  // text blocks the call and ends the walk.
  boost::asio::awaitable<std::optional<std::string>> pre_tool_use(
      std::string session_id, std::string connector_id, std::string tool_name,
      nlohmann::json args) const override;

  // Runs the matching "PostToolUse" hooks in list order; each failure E
  // wraps the result as {"hook_warning": E, "result": <result so far>}.
  // Never an error.
  boost::asio::awaitable<Result<nlohmann::json>> post_tool_use(
      std::string session_id, std::string connector_id, std::string tool_name, nlohmann::json args,
      nlohmann::json result) const override;

 private:
  std::shared_ptr<const std::vector<settings::UserHook>> hooks_;
};

}  // namespace korvend::chat
