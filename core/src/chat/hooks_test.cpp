/*
 * Exercises hook matching, single hook runs and the runner's walk over a list. The fixture builds
 * shell hooks and a fixed call context, then drives each coroutine to its end under a deadline on
 * its own runtime. Shell hooks start real processes, and HTTP hooks talk to a fake server whose
 * queued answers are used in order. Failures are compared by their full text, so a change of
 * wording in the hook code shows up here.
 */
#include "core/src/chat/hooks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::chat {
namespace {

using settings::HttpPostAction;
using settings::RunShellAction;
using settings::UserHook;

// The processes this one started that are still there, those that ended
// and wait to be reaped included.
std::set<pid_t> own_children() {
  std::set<pid_t> children;
  // With an error code passed in, a /proc that cannot be opened gives an empty walk instead of an
  // exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Process directories have all-digit names; other entries of /proc are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can vanish between being listed and being read, so a missing stat line is skipped
    // rather than failed on.
    if (!std::getline(stat, line)) continue;
    // "<pid> (<command>) <state> <parent> ...", the command holding any bytes.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    // The parent id is the second field after the command. A process that ended but was not reaped
    // keeps its entry, which is how a forgotten wait would be noticed.
    if (rest >> state >> parent && parent == ::getpid()) children.insert(std::stoi(name));
  }
  return children;
}

TEST(HookPatternTest, Matching) {
  struct Case {
    const char* pattern;
    const char* tool;
    bool matches;
  };
  // The "*mem*" rows show that only one star acts at a time. As a prefix it is "*mem", which
  // "*memory" begins with; as a suffix it is "mem*", which "x_mem*" ends with. Plain
  // "memory_search" satisfies neither. Names are compared with case, so "Memory_*" does not match
  // either.
  for (const Case& c : std::vector<Case>{
           {"", "memory_search", true},
           {"  *  ", "anything", true},
           {"memory_search", "memory_search", true},
           {" memory_search\t", "memory_search", true},
           {"memory_search", "memory_searchx", false},
           {"memory_*", "memory_search", true},
           {"memory_*", "memory_", true},
           {"memory_*", "xmemory_search", false},
           {"*_search", "memory_search", true},
           {"*_search", "memory_search_v2", false},
           // A star at both ends is no contains-match.
           {"*mem*", "memory_search", false},
           {"*mem*", "a_mem", false},
           {"*mem*", "*memory", true},
           {"*mem*", "x_mem*", true},
           {"Memory_*", "memory_search", false},
       }) {
    EXPECT_EQ(hook_pattern_matches(c.pattern, c.tool), c.matches) << c.pattern << " " << c.tool;
  }
}

class HookRunTest : public ::testing::Test {
 protected:
  // The arguments are listed with query first, but nlohmann::json sorts object keys, so the
  // expected texts have limit before query.
  HookContext context(std::string event = kPreToolUseContext) {
    return {"s1", "memory", "memory_search", {{"query", "x"}, {"limit", 2}}, std::move(event)};
  }
  // Passes the default context whatever event the hook names: run_user_hook does not look at the
  // hook's event, only the runner does.
  Status run(const UserHook& hook) {
    return async_test::run_with_deadline(rt, run_user_hook(hook, context()));
  }
  // With sh -c, the words after the script become $0, $1 and so on, which lets a test see how its
  // extra arguments were filled in.
  static UserHook shell(std::string script, std::vector<std::string> extra = {},
                        std::uint32_t timeout_ms = 5000) {
    std::vector<std::string> args = {"-c", std::move(script)};
    for (std::string& arg : extra) args.push_back(std::move(arg));
    return {.event = kPreToolUseEvent,
            .tool_name_pattern = "*",
            .action = RunShellAction{.command = "/bin/sh", .args = args, .timeout_ms = timeout_ms}};
  }

  Runtime rt;
  korvend::testing::TempDir tmp;
};

// The script prints the four variables, then $0 and $1, which hold the two extra arguments after
// replacement: "x{tool_name}" arrives as "xmemory_search". The trailing blank and newline it also
// prints must be trimmed from the failure text.
TEST_F(HookRunTest, AProgramSeesTheCallAndItsFailureCarriesItsStandardError) {
  Status failed =
      run(shell(R"(printf '%s|%s|%s|%s|%s|%s' "$KORVEND_HOOK_CONTEXT" "$KORVEND_SESSION_ID" )"
                R"("$KORVEND_TOOL_NAME" "$KORVEND_TOOL_ARGS" "$0" "$1" >&2; echo ' ' >&2; exit 3)",
                {"x{tool_name}", "{connector_id}/{session_id}/{context}"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            R"(hook command `/bin/sh` exited with exit status: 3: )"
            R"(pre_tool_use|s1|memory_search|{"limit":2,"query":"x"}|xmemory_search|)"
            R"(memory/s1/pre_tool_use)");
  EXPECT_TRUE(run(shell("exit 0")));
}

TEST_F(HookRunTest, AProgramThatCannotStartOrOverstays) {
  UserHook missing = shell("");
  // A path inside the fresh temporary directory is sure not to exist, so the start itself fails
  // and the system's error text comes through unchanged.
  std::get<RunShellAction>(missing.action).command = (tmp.path() / "no-such-hook").string();
  Status failed = run(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "No such file or directory (os error 2)");

  // The command is run as written: a placeholder in it is not replaced.
  UserHook placeholder = shell("");
  std::get<RunShellAction>(placeholder.action).command = "{tool_name}";
  EXPECT_EQ(run(placeholder).error().message(), "No such file or directory (os error 2)");

  // Killed and reaped, however far it got in its 100 ms: no process of it
  // is left, not even one waiting to be reaped.
  const std::set<pid_t> before = own_children();
  // exec turns the shell into the 30-second sleep, so the program far outlasts the 100 ms limit.
  failed = run(shell("exec sleep 30", {}, 100));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "hook command timed out: /bin/sh");
  const std::set<pid_t> after = own_children();
  // Asks for a subset, not equality: a child counted before may have gone since, but no new one
  // may remain. std::includes needs sorted ranges, which std::set gives.
  EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()))
      << after.size() << " children, " << before.size() << " before";
}

TEST_F(HookRunTest, HttpPostSendsTheCallAndFailsOutsideSuccess) {
  korvend::testing::FakeProvider server;
  std::string url = server.base_url() + "/hook";
  // The first run gets the 500 and fails; the second gets the 204, which is within 2xx and so
  // passes even with an empty body.
  server.enqueue("/hook", korvend::testing::FakeAnswer::text(500, "no"));
  server.enqueue("/hook", korvend::testing::FakeAnswer::text(204, ""));
  UserHook hook{.event = kPostToolUseEvent,
                .tool_name_pattern = "*",
                .action = HttpPostAction{.url = url, .headers = {{"x-hook", "yes"}}}};

  Status failed = run(hook);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "hook HTTP POST `" + url + "` returned 500 Internal Server Error");
  EXPECT_TRUE(run(hook));
  std::vector<korvend::testing::ReceivedRequest> received = server.requests_to("/hook");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].header("x-hook"), "yes");
  EXPECT_EQ(received[0].header("content-type"), "application/json");
  // The context reads "pre_tool_use" although the hook is a post one, because the body is filled
  // from the fixture's context and not from the hook.
  EXPECT_EQ(received[0].body,
            R"({"args":{"limit":2,"query":"x"},"connector_id":"memory",)"
            R"("context":"pre_tool_use","session_id":"s1","tool_name":"memory_search"})");

  UserHook bad_header = hook;
  std::get<HttpPostAction>(bad_header.action).headers = {{"bad header", "v"}};
  EXPECT_EQ(run(bad_header).error().message(), "invalid header name `bad header`");
  UserHook bad_url = hook;
  std::get<HttpPostAction>(bad_url.action).url = "ftp://x";
  EXPECT_EQ(run(bad_url).error().message(), "invalid URL `ftp://x`: scheme is not http or https");
  // The count is still 2, so the bad header and the bad URL were both refused before a request was
  // sent.
  EXPECT_EQ(server.requests_to("/hook").size(), 2u);
}

TEST_F(HookRunTest, RunnerWalksMatchingHooksOfItsEvent) {
  UserHook pass = shell("exit 0");
  UserHook block = shell("echo first >&2; exit 1");
  UserHook never = shell("echo second >&2; exit 1");
  UserHook lower_case = shell("exit 1");
  lower_case.event = "pre_tool_use";
  UserHook other_tool = shell("exit 1");
  other_tool.tool_name_pattern = "workspace_*";
  // For memory_search the first two are skipped, one by its event and one by its pattern. The
  // third passes, the fourth blocks, and the last is not reached although it matches.
  auto hooks = std::make_shared<const std::vector<UserHook>>(
      std::vector<UserHook>{lower_case, other_tool, pass, block, never});
  UserHookRunner runner(hooks);
  std::optional<std::string> reason = async_test::run_with_deadline(
      rt, runner.pre_tool_use("s1", "memory", "memory_search", nlohmann::json::object()));
  // For workspace_x below, the hook with the "workspace_*" pattern fails first. It prints nothing,
  // so its text ends right after the colon.
  EXPECT_EQ(reason, "hook command `/bin/sh` exited with exit status: 1: first");
  // Only the hook of that pattern blocks another tool.
  EXPECT_EQ(async_test::run_with_deadline(
                rt, runner.pre_tool_use("s1", "host", "workspace_x", nlohmann::json::object())),
            "hook command `/bin/sh` exited with exit status: 1: ");

  // Post hooks: each failure wraps what the result has become.
  UserHook post_one = shell("echo one >&2; exit 1");
  post_one.event = kPostToolUseEvent;
  UserHook post_two = shell("echo two >&2; exit 2");
  post_two.event = kPostToolUseEvent;
  UserHook post_pass = shell("exit 0");
  post_pass.event = kPostToolUseEvent;
  // The second hook is for the other event and is skipped; the third succeeds and leaves the
  // result as it was. The wrappers come from the first and last alone, the last one outermost.
  UserHookRunner post(std::make_shared<const std::vector<UserHook>>(
      std::vector<UserHook>{post_one, pass, post_pass, post_two}));
  Result<nlohmann::json> result = async_test::run_with_deadline(
      rt, post.post_tool_use("s1", "memory", "memory_search", nlohmann::json::object(),
                             {{"ok", true}}));
  ASSERT_TRUE(result);
  EXPECT_EQ(json::compact(*result),
            R"({"hook_warning":"hook command `/bin/sh` exited with exit status: 2: two",)"
            R"("result":{"hook_warning":"hook command `/bin/sh` exited with exit status: 1: one",)"
            R"("result":{"ok":true}}})");
}

}  // namespace
}  // namespace korvend::chat
